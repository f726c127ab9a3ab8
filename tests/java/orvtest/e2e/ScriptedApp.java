package orvtest.e2e;

import com.orvela.probe.ProbeUtils;
import com.orvela.probe.ThreadManager;
import com.orvela.probe.runtime.ProbeRuntime;

/**
 * The application of the end-to-end test: one thread runs a fixed script of
 * requests whose records the test checks one by one; background threads record a
 * known number of servlet/SQL pairs. Every thread prints its handle.
 *
 * Usage: ScriptedApp <home> <background threads> <pairs per thread>
 */
public final class ScriptedApp {
    private ScriptedApp() {}

    static String hex(byte[] b) {
        if (b == null) {
            return "null";
        }
        StringBuilder sb = new StringBuilder();
        for (byte x : b) {
            sb.append(String.format("%02x", x & 0xff));
        }
        return sb.toString();
    }

    static void script() {
        System.out.println("SCRIPTED " + ThreadManager.getEnv());
        ThreadManager.startNativeHttpRequest(null, "ScriptedServlet", "e2eapp", "/e2e/scripted?id=1", "tester");
        ProbeUtils.beginNativeJNDIRequest("java:comp/env/jdbc/E2E", "t3://e2e:7001");
        ProbeUtils.endNativeJNDIRequest("java:comp/env/jdbc/E2E", "t3://e2e:7001");
        ProbeUtils.beginNativeSQLRequest("SELECT name FROM e2e WHERE id = 1", "E2EDS");
        ProbeUtils.endNativeSQLRequest("SELECT name FROM e2e WHERE id = 1", "E2EDS");
        ProbeUtils.startNativeGpsInvokeRequest();
        byte[] token = ProbeUtils.getNativeGpsToken();
        ProbeUtils.endNativeGpsInvokeRequest();
        ThreadManager.finishNativeHttpRequest("ScriptedServlet");
        System.out.println("TOKEN " + hex(token));
    }

    public static void main(String[] args) throws Exception {
        String home = args[0];
        int background = Integer.parseInt(args[1]);
        final int pairs = Integer.parseInt(args[2]);
        if (!ProbeRuntime.start(home, "e2enode", "e2eserver", 20000)) {
            System.out.println("NOT READY");
        }
        Thread[] threads = new Thread[background];
        for (int i = 0; i < background; i++) {
            final int id = i;
            threads[i] = new Thread(() -> {
                System.out.println("BACKGROUND " + ThreadManager.getEnv());
                for (int n = 0; n < pairs; n++) {
                    ThreadManager.startNativeHttpRequest(null, "Bg" + id, "bgapp", "/bg/" + n, "u" + id);
                    ProbeUtils.beginNativeSQLRequest("SELECT " + n, "BGDS");
                    ProbeUtils.endNativeSQLRequest("SELECT " + n, "BGDS");
                    ThreadManager.finishNativeHttpRequest("Bg" + id);
                    if (n % 50 == 0) {
                        try {
                            Thread.sleep(5);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            }, "Background-" + i);
            threads[i].start();
        }
        Thread scripted = new Thread(ScriptedApp::script, "Scripted-1");
        scripted.start();
        scripted.join();
        for (Thread t : threads) {
            t.join();
        }
        System.out.flush();
        // Give the agents a few periods to deliver everything, then stop in order.
        Thread.sleep(3000);
        ProbeRuntime.stop();
        System.out.println("STOPPED");
    }
}
