import com.orvela.probe.ProbeController;
import com.orvela.probe.ThreadManager;
import com.orvela.probe.runtime.ProbeRuntime;

/**
 * How many events per second the probe delivers into the publish receiver: THREADS
 * threads record servlet start+finish pairs as fast as they can for SECONDS
 * seconds; the agents publish with the short periods of the benchmark's
 * properties. Prints the pairs issued; the run script compares them with what the
 * receiver decoded (anything the agents could not keep up with is dropped and
 * reported, not lost).
 *
 * Usage: DeliveryRateBench <home> <unused> <seconds> <threads>
 */
public final class DeliveryRateBench {
    private DeliveryRateBench() {}

    public static void main(String[] args) throws Exception {
        String home = args[0];
        int seconds = Integer.parseInt(args[2]);
        int threads = Integer.parseInt(args[3].split(",")[0]);
        if (!ProbeRuntime.start(home, "benchnode", "benchserver", 20000)) {
            System.out.println("probe did not become ready");
            return;
        }
        final long end = System.nanoTime() + seconds * 1_000_000_000L;
        final long[] issued = new long[threads];
        Thread[] ts = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int id = t;
            ts[t] = new Thread(() -> {
                long n = 0;
                while (System.nanoTime() < end) {
                    ThreadManager.startNativeHttpRequest(null, "RateServlet", "rateapp", "/rate/" + (n & 1023), "u");
                    ThreadManager.finishNativeHttpRequest("RateServlet");
                    n++;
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
        System.out.println("probe pairs issued: " + total);
        System.out.println("seconds: " + seconds + " threads: " + threads + " enabled: "
                + ProbeController.isNativeProbeEnabled());
        Thread.sleep(3000);  // let the agents publish what is queued
        ProbeRuntime.stop();
    }
}
