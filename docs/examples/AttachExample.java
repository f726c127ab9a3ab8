import com.orvela.probe.ProbeUtils;
import com.orvela.probe.ThreadManager;
import com.orvela.probe.runtime.ProbeRuntime;

public final class AttachExample {
    public static void main(String[] args) throws Exception {
        String node = System.getProperty("am.nodename", "defaultnode");
        String server = System.getProperty("am.appserver", "appserver");
        // Starts the probe and its agent threads; waits up to 15 s for them.
        if (!ProbeRuntime.start(System.getProperty("am.home"), node, server, 15000)) {
            System.err.println("the probe did not start; see its log");
        }
        for (int i = 0; i < 100; i++) {
            // One request: start and finish on the same thread, calls in between.
            ThreadManager.startNativeHttpRequest(null, "OrderJob", "orders", "/orders/run?n=" + i, "batch");
            ProbeUtils.beginNativeSQLRequest("SELECT total FROM orders WHERE id = ?", "OrdersDS");
            ProbeUtils.endNativeSQLRequest("SELECT total FROM orders WHERE id = ?", "OrdersDS");
            ThreadManager.finishNativeHttpRequest("OrderJob");
        }
        ProbeRuntime.stop();  // sends what is queued, then stops the probe
    }
}
