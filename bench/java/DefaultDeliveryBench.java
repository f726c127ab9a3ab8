import com.orvela.probe.ProbeController;
import com.orvela.probe.ThreadManager;
import com.orvela.probe.runtime.ProbeRuntime;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.concurrent.locks.LockSupport;

/**
 * Delivery at the probe's default settings: THREADS threads record servlet
 * start+finish pairs at RATE events per second each (0: as fast as they can) for
 * SECONDS seconds, then the agents get time to publish what is queued. Prints the
 * pairs issued, the rate offered and the CPU time the probe's agent threads
 * (event and network agents) used from the start of the load to the end of the
 * drain; the run script sets them against what the receiver decoded.
 *
 * Usage: DefaultDeliveryBench <home> <seconds> <threads> <rate per thread>
 */
public final class DefaultDeliveryBench {
    private DefaultDeliveryBench() {}

    private static long agentCpuNanos(ThreadMXBean mx) {
        long sum = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            String n = t.getName();
            if (n.startsWith("EventAgent-") || n.startsWith("NetworkAgent-")) {
                long c = mx.getThreadCpuTime(t.getId());
                if (c > 0) sum += c;
            }
        }
        return sum;
    }

    public static void main(String[] args) throws Exception {
        String home = args[0];
        final int seconds = Integer.parseInt(args[1]);
        final int threads = Integer.parseInt(args[2]);
        final long rate = Long.parseLong(args[3]);
        if (!ProbeRuntime.start(home, "benchnode", "benchserver", 20000)) {
            System.out.println("probe did not become ready");
            return;
        }
        ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        Thread.sleep(500);
        long cpu0 = agentCpuNanos(mx);
        final long start = System.nanoTime();
        final long end = start + seconds * 1_000_000_000L;
        // Pairs come in batches of eight, each batch due at its time on the schedule.
        final long batchNanos = rate > 0 ? 16L * 1_000_000_000L / rate : 0;
        final long[] issued = new long[threads];
        Thread[] ts = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int id = t;
            ts[t] = new Thread(() -> {
                long n = 0;
                long due = start;
                for (long now = System.nanoTime(); now < end; now = System.nanoTime()) {
                    if (batchNanos > 0) {
                        if (now < due) {
                            LockSupport.parkNanos(due - now);
                            continue;
                        }
                        due += batchNanos;
                    }
                    for (int i = 0; i < 8; i++) {
                        ThreadManager.startNativeHttpRequest(null, "RateServlet", "rateapp", "/rate/" + (n & 1023),
                                "u");
                        ThreadManager.finishNativeHttpRequest("RateServlet");
                        n++;
                    }
                }
                issued[id] = n;
            }, "Rate-" + t);
            ts[t].start();
        }
        long total = 0;
        for (int t = 0; t < threads; t++) {
            ts[t].join();
            total += issued[t];
        }
        double elapsed = (System.nanoTime() - start) / 1e9;
        Thread.sleep(5000);  // the default period is 2 s: let the agents publish what is queued
        long cpu = agentCpuNanos(mx) - cpu0;
        System.out.println("probe pairs issued: " + total);
        System.out.printf("offered events per second: %.0f%n", 2.0 * total / elapsed);
        System.out.println("agent cpu ns: " + cpu);
        System.out.println("threads: " + threads + " enabled: " + ProbeController.isNativeProbeEnabled());
        ProbeRuntime.stop();
    }
}
