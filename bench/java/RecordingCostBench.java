import com.orvela.probe.ThreadManager;
import com.orvela.probe.ProbeUtils;
import com.orvela.probe.runtime.ProbeRuntime;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicLong;
import jdk.jfr.Recording;

/**
 * What recording one servlet request costs the application thread, in one JVM run
 * with the probe loaded (-agentpath) and running:
 *
 *   probe  ThreadManager.startNativeHttpRequest + finishNativeHttpRequest
 *   noop   (a) the same two calls into empty static natives (NoopNatives)
 *   jfr    (b) a JFR event with the same texts, begin() + commit(), with a
 *          recording running, plus two ThreadMXBean.getCurrentThreadCpuTime()
 *          reads: what a JFR user pays for the same data
 *   cpu2   two ThreadMXBean.getCurrentThreadCpuTime() reads alone (context)
 *   sql    ProbeUtils.beginNativeSQLRequest + endNativeSQLRequest
 *   jfrsql (c) a JFR event with the same statement and data source, plus two
 *          CPU reads: the JFR counterpart of the SQL pair
 *   floor  (d), ring (e), read (f): see NoopNatives
 *
 * For every thread count, each variant runs in batches on that many threads at
 * once. Two figures per batch: CPU time per operation (the CPU time the worker
 * threads spent in the batch, summed, over all their operations - what the
 * recording costs the application, unaffected by other processes sharing the
 * machine) and wall time per operation of one thread (start barrier to the last
 * thread done, over the operations of one thread). Variants alternate batch by
 * batch; after a warm-up, the medians of the rounds are reported. The ratios are
 * taken on CPU time.
 *
 * Memory stays bounded: a probe batch is at most kMaxProbePairs pairs per thread
 * (inside the queue limit the installation sets), and after each batch the run
 * waits until the probe's memory estimate is back at its idle level, i.e. the
 * event agents have drained the queues. The other variants wait the same way, so
 * that every batch starts after the same kind of pause. Drops, if any, show in the publish
 * receiver's summary, which run_java_benchmark.sh compares with the pair count
 * printed at the end.
 *
 * Usage: RecordingCostBench HOME NOOP_LIBRARY [ROUNDS] [THREADS,...]
 */
public final class RecordingCostBench {
    private RecordingCostBench() {}

    static final String NAME = "OrderServlet";
    static final String APP = "shop";
    static final String URL = "/shop/order?id=42";
    static final String USER = "alice";
    static final String SQL = "SELECT id, total, status FROM orders WHERE customer_id = ? AND status <> 'CLOSED'";
    static final String DATA_SOURCE = "jdbc/ShopDS";

    /** Pairs per thread in one probe batch: 2 events each, inside the queue limit. */
    static final int kMaxProbePairs = 4000;
    /** Aimed duration of one batch. */
    static final long kBatchNanos = 15_000_000L;

    static final ThreadMXBean MX = ManagementFactory.getThreadMXBean();
    static final AtomicLong probePairs = new AtomicLong();
    static final AtomicLong sqlPairs = new AtomicLong();
    static volatile long blackhole;

    enum Variant {
        PROBE("probe pair"), NOOP("(a) empty native pair"), JFR("(b) JFR event + 2 CPU reads"), CPU2("2 CPU reads"),
        SQL("probe SQL pair"), JFRSQL("(c) JFR SQL event + 2 CPU reads"),
        FLOOR("(d) texts and clocks only"), RING("(e) texts and clocks kept in a ring"),
        READ("(f) the ring read by another thread");

        final String label;

        Variant(String label) {
            this.label = label;
        }
    }

    static void run(Variant v, int n) {
        switch (v) {
            case PROBE:
                for (int i = 0; i < n; i++) {
                    ThreadManager.startNativeHttpRequest(null, NAME, APP, URL, USER);
                    ThreadManager.finishNativeHttpRequest(NAME);
                }
                probePairs.addAndGet(n);
                break;
            case NOOP:
                for (int i = 0; i < n; i++) {
                    NoopNatives.start(null, NAME, APP, URL, USER);
                    NoopNatives.finish(NAME);
                }
                break;
            case JFR:
                for (int i = 0; i < n; i++) {
                    BenchRequestEvent e = new BenchRequestEvent();
                    e.begin();
                    e.cpuStart = MX.getCurrentThreadCpuTime();
                    e.name = NAME;
                    e.application = APP;
                    e.url = URL;
                    e.cpuEnd = MX.getCurrentThreadCpuTime();
                    e.commit();
                }
                break;
            case SQL:
                for (int i = 0; i < n; i++) {
                    ProbeUtils.beginNativeSQLRequest(SQL, DATA_SOURCE);
                    ProbeUtils.endNativeSQLRequest(SQL, DATA_SOURCE);
                }
                sqlPairs.addAndGet(n);
                break;
            case JFRSQL:
                for (int i = 0; i < n; i++) {
                    BenchSqlEvent e = new BenchSqlEvent();
                    e.begin();
                    e.cpuStart = MX.getCurrentThreadCpuTime();
                    e.sql = SQL;
                    e.dataSource = DATA_SOURCE;
                    e.cpuEnd = MX.getCurrentThreadCpuTime();
                    e.commit();
                }
                break;
            case FLOOR:
                for (int i = 0; i < n; i++) {
                    NoopNatives.floorStart(null, NAME, APP, URL, USER);
                    NoopNatives.floorFinish(NAME);
                }
                break;
            case RING:
                for (int i = 0; i < n; i++) {
                    NoopNatives.ringStart(null, NAME, APP, URL, USER);
                    NoopNatives.ringFinish(NAME);
                }
                break;
            case READ:
                for (int i = 0; i < n; i++) {
                    NoopNatives.readStart(null, NAME, APP, URL, USER);
                    NoopNatives.readFinish(NAME);
                }
                break;
            case CPU2: {
                long s = 0;
                for (int i = 0; i < n; i++) {
                    s += MX.getCurrentThreadCpuTime();
                    s += MX.getCurrentThreadCpuTime();
                }
                blackhole += s;
                break;
            }
        }
    }

    // --- worker threads driven batch by batch ---------------------------------------

    /** One batch's figures, in nanoseconds per operation. */
    static final class Sample {
        final double cpu;
        final double wall;

        Sample(double cpu, double wall) {
            this.cpu = cpu;
            this.wall = wall;
        }
    }

    static final class Crew {
        final int size;
        final CyclicBarrier start;
        final CyclicBarrier done;
        final List<Thread> threads = new ArrayList<>();
        final AtomicLong cpuNanos = new AtomicLong();
        volatile Variant variant;
        volatile int ops;
        volatile boolean quit;

        Crew(int size) {
            this.size = size;
            this.start = new CyclicBarrier(size + 1);
            this.done = new CyclicBarrier(size + 1);
            for (int i = 0; i < size; i++) {
                Thread t = new Thread(this::work, "BenchWorker-" + size + "-" + i);
                t.setDaemon(true);
                threads.add(t);
                t.start();
            }
        }

        void work() {
            try {
                while (true) {
                    start.await();
                    if (quit) {
                        return;
                    }
                    long c0 = MX.getCurrentThreadCpuTime();
                    run(variant, ops);
                    cpuNanos.addAndGet(MX.getCurrentThreadCpuTime() - c0);
                    done.await();
                }
            } catch (Exception e) {
                throw new RuntimeException(e);
            }
        }

        /** A batch of `n` operations on every thread. */
        Sample batch(Variant v, int n) throws Exception {
            variant = v;
            ops = n;
            cpuNanos.set(0);
            long t0 = System.nanoTime();
            start.await();
            done.await();
            long t1 = System.nanoTime();
            // Every variant's batch starts from the same state: the probe's queues
            // drained and its agents idle, after the same kind of pause.
            waitForDrain();
            return new Sample((double) cpuNanos.get() / ((long) n * size), (double) (t1 - t0) / n);
        }

        void close() throws Exception {
            quit = true;
            start.await();
            for (Thread t : threads) {
                t.join(5000);
            }
        }
    }

    // --- pacing -------------------------------------------------------------------------

    static long idleMemory = -1;
    static int drainTimeouts;

    static long probeMemory() {
        String s = ThreadManager.getNativeProbeStatus();
        if (s == null) {
            return -1;
        }
        String digits = s.replaceAll("[^0-9]", "");
        return digits.isEmpty() ? -1 : Long.parseLong(digits);
    }

    /** Waits until the memory estimate is back near its idle level on two readings in a row. */
    static void waitForDrain() throws InterruptedException {
        long deadline = System.nanoTime() + 10_000_000_000L;
        int low = 0;
        while (System.nanoTime() < deadline) {
            Thread.sleep(25);
            long m = probeMemory();
            if (m < 0) {
                return;
            }
            if (m <= idleMemory + 64 * 1024) {
                if (++low >= 2) {
                    return;
                }
            } else {
                low = 0;
            }
        }
        drainTimeouts++;
    }

    // --- driver ---------------------------------------------------------------------------

    static double median(double[] xs) {
        double[] s = xs.clone();
        Arrays.sort(s);
        int n = s.length;
        return n % 2 == 1 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }

    static int batchSize(Variant v, double nsPerOp) {
        long n = (long) (kBatchNanos / Math.max(nsPerOp, 1.0));
        n = Math.max(n, 100);
        n = Math.min(n, v == Variant.PROBE || v == Variant.SQL ? kMaxProbePairs : 2_000_000);
        return (int) n;
    }

    /**
     * The variants to run: all four, or those named in the system property
     * "bench.variants" (e.g. -Dbench.variants=probe to profile the probe alone).
     */
    static Variant[] selectedVariants() {
        String only = System.getProperty("bench.variants");
        if (only == null || only.isEmpty()) {
            return Variant.values();
        }
        List<Variant> vs = new ArrayList<>();
        for (String name : only.split(",")) {
            vs.add(Variant.valueOf(name.trim().toUpperCase(Locale.ROOT)));
        }
        return vs.toArray(new Variant[0]);
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: RecordingCostBench HOME NOOP_LIBRARY [ROUNDS] [THREADS,...]");
            System.exit(2);
        }
        String home = args[0];
        System.load(args[1]);
        int rounds = args.length > 2 ? Integer.parseInt(args[2]) : 15;
        String threadList = args.length > 3 ? args[3] : "1,2,8";
        Variant[] vs = selectedVariants();

        if (!ProbeRuntime.start(home, "benchnode", "benchserver", 15000)) {
            System.err.println("the probe did not become ready");
            System.exit(1);
        }
        if (!MX.isCurrentThreadCpuTimeSupported()) {
            System.err.println("no thread CPU time in this JVM");
            System.exit(1);
        }
        MX.setThreadCpuTimeEnabled(true);

        Recording rec = new Recording();
        rec.setName("recording-cost-bench");
        rec.enable(BenchRequestEvent.class).withoutStackTrace().withThreshold(Duration.ZERO);
        rec.enable(BenchSqlEvent.class).withoutStackTrace().withThreshold(Duration.ZERO);
        rec.setToDisk(true);
        rec.setMaxSize(64L << 20);
        rec.start();

        Thread.sleep(1000);
        idleMemory = Long.MAX_VALUE;
        for (int i = 0; i < 5; i++) {
            idleMemory = Math.min(idleMemory, probeMemory());
            Thread.sleep(100);
        }

        System.out.printf(Locale.ROOT, "rounds %d, batches of about %d ms, probe batches at most %d pairs per thread%n",
                rounds, kBatchNanos / 1_000_000, kMaxProbePairs);
        Map<Integer, double[][]> results = new LinkedHashMap<>();  // threads -> {cpu medians, wall medians}
        for (String ts : threadList.split(",")) {
            int threads = Integer.parseInt(ts.trim());
            Crew crew = new Crew(threads);
            // Warm-up: compiles the loops and sizes the batches.
            int[] sizes = new int[vs.length];
            for (int k = 0; k < vs.length; k++) {
                int n = 200;
                for (int w = 0; w < 8; w++) {
                    n = batchSize(vs[k], crew.batch(vs[k], n).wall);
                }
                sizes[k] = n;
            }
            double[][] cpu = new double[vs.length][rounds];
            double[][] wall = new double[vs.length][rounds];
            for (int r = 0; r < rounds; r++) {
                for (int k = 0; k < vs.length; k++) {
                    Sample s = crew.batch(vs[k], sizes[k]);
                    cpu[k][r] = s.cpu;
                    wall[k][r] = s.wall;
                }
            }
            crew.close();
            double[][] med = new double[2][vs.length];
            for (int k = 0; k < vs.length; k++) {
                med[0][k] = median(cpu[k]);
                med[1][k] = median(wall[k]);
            }
            results.put(threads, med);
            System.out.printf(Locale.ROOT, "threads %d, CPU ns/op: %s%n", threads, describe(vs, med[0], cpu));
            System.out.printf(Locale.ROOT, "threads %d, wall ns/op: %s%n", threads, describe(vs, med[1], wall));
        }

        rec.stop();
        rec.close();

        if (vs.length == Variant.values().length) {
            System.out.println();
            System.out.println("CPU time per operation (median ns), and the wall time of one thread's operation");
            System.out.printf(Locale.ROOT, "| %-7s | %10s | %9s | %13s | %11s | %9s | %9s | %10s | %13s |%n",
                    "threads", "probe pair", "(a) empty", "(b) JFR+2 CPU", "2 CPU reads", "probe/(a)", "probe/(b)",
                    "wall probe", "wall (b)");
            System.out.printf(Locale.ROOT, "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%n", "-".repeat(9), "-".repeat(12),
                    "-".repeat(11), "-".repeat(15), "-".repeat(13), "-".repeat(11), "-".repeat(11), "-".repeat(12),
                    "-".repeat(15));
            for (Map.Entry<Integer, double[][]> e : results.entrySet()) {
                double[] c = e.getValue()[0];
                double[] w = e.getValue()[1];
                System.out.printf(Locale.ROOT, "| %7d | %10.0f | %9.1f | %13.0f | %11.0f | %8.0fx | %8.2fx | %10.0f | %13.0f |%n",
                        e.getKey(), c[0], c[1], c[2], c[3], c[0] / c[1], c[0] / c[2], w[0], w[2]);
            }
            System.out.println();
            System.out.println("SQL pair: CPU time per operation (median ns)");
            System.out.printf(Locale.ROOT, "| %-7s | %14s | %17s | %9s |%n", "threads", "probe SQL pair",
                    "(c) JFR SQL+2 CPU", "SQL/(c)");
            System.out.printf(Locale.ROOT, "|%s|%s|%s|%s|%n", "-".repeat(9), "-".repeat(16), "-".repeat(19),
                    "-".repeat(11));
            for (Map.Entry<Integer, double[][]> e : results.entrySet()) {
                double[] c = e.getValue()[0];
                System.out.printf(Locale.ROOT, "| %7d | %14.0f | %17.0f | %8.2fx |%n", e.getKey(), c[4], c[5],
                        c[4] / c[5]);
            }
            System.out.println();
            System.out.println("The natives' floor: (d) reads the servlet pair's texts and clocks and records nothing;"
                    + " (e) keeps them in a ring; (f) in a ring that another thread reads");
            System.out.printf(Locale.ROOT, "| %-7s | %10s | %13s | %8s | %8s | %13s | %9s | %9s | %9s | %9s |%n",
                    "threads", "probe pair", "(d) floor", "(e) ring", "(f) read", "(b) JFR+2 CPU", "probe/(d)",
                    "(d)/(b)", "(e)/(b)", "(f)/(b)");
            System.out.printf(Locale.ROOT, "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%n", "-".repeat(9), "-".repeat(12),
                    "-".repeat(15), "-".repeat(10), "-".repeat(10), "-".repeat(15), "-".repeat(11), "-".repeat(11),
                    "-".repeat(11), "-".repeat(11));
            for (Map.Entry<Integer, double[][]> e : results.entrySet()) {
                double[] c = e.getValue()[0];
                System.out.printf(Locale.ROOT,
                        "| %7d | %10.0f | %13.0f | %8.0f | %8.0f | %13.0f | %8.2fx | %8.2fx | %8.2fx | %8.2fx |%n",
                        e.getKey(), c[0], c[6], c[7], c[8], c[2], c[0] / c[6], c[6] / c[2], c[7] / c[2], c[8] / c[2]);
            }
            System.out.println("(f) records refused because the reader was behind: " + NoopNatives.readRefused());
            System.out.println();
        }
        System.out.println("probe pairs issued: " + probePairs.get());
        System.out.println("probe SQL pairs issued: " + sqlPairs.get());
        System.out.println("pacing waits that timed out: " + drainTimeouts);
        System.out.flush();

        ProbeRuntime.stop();
    }

    static String describe(Variant[] vs, double[] med, double[][] samples) {
        StringBuilder b = new StringBuilder();
        for (int k = 0; k < vs.length; k++) {
            double[] s = samples[k].clone();
            Arrays.sort(s);
            b.append(String.format(Locale.ROOT, "%s %.1f [%.1f..%.1f]", vs[k].name().toLowerCase(Locale.ROOT), med[k],
                    s[0], s[s.length - 1]));
            if (k + 1 < vs.length) {
                b.append("; ");
            }
        }
        return b.toString();
    }
}
