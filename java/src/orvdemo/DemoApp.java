package orvdemo;

import com.orvela.command.CommandAgent;
import com.orvela.command.MethodLevelModule;
import com.orvela.probe.ProbeSystem;
import com.orvela.probe.ProbeUtils;
import com.orvela.probe.ThreadManager;
import com.orvela.probe.heap.HeapAnalysisRuntime;
import com.orvela.probe.lock.LockAnalysisRuntime;
import com.orvela.probe.runtime.ProbeRuntime;
import com.orvela.weblogic.OrvelaJMSHandler;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import weblogic.ejb20.internal.BaseEJBObject;

/**
 * A small "application server" under the probe: worker threads serve servlet
 * requests that run SQL, JNDI, JMS, JCA, mail and MQ calls and EJB calls; one thread
 * makes correlated calls out and in; method-level, heap and lock events, a sampling
 * rate change and a few garbage collections complete the picture.
 *
 * Usage: DemoApp <home> <seconds> [threads]
 */
public final class DemoApp {
    private DemoApp() {}

    static final AtomicLong requests = new AtomicLong();
    static volatile boolean running = true;

    static final int[] METHOD_IDS = {101, 102, 103};

    static void servletRequest(int worker, long n) {
        String app = "shop";
        String url = "/shop/cart/" + (n % 17) + "?item=" + n;
        ThreadManager.startNativeHttpRequest(null, "CartServlet", app, url, "user" + worker);
        ProbeUtils.beginNativeJNDIRequest("jdbc/ShopDS", "t3://localhost:7001");
        ProbeUtils.endNativeJNDIRequest("jdbc/ShopDS", "t3://localhost:7001");
        String sql = "SELECT id, name, price FROM item WHERE cart_id = ? AND qty > " + (n % 5);
        ProbeUtils.beginNativeSQLRequest(sql, "ShopDS");
        ProbeUtils.endNativeSQLRequest(sql, "ShopDS");
        if (n % 3 == 0) {
            BaseEJBObject.startBeanRequest(app, "CartBean.addItem", "ejb://shop/CartBean");
            ProbeUtils.beginNativeSQLRequest("UPDATE cart SET total = total + ? WHERE id = ?", "ShopDS");
            ProbeUtils.endNativeSQLRequest("UPDATE cart SET total = total + ? WHERE id = ?", "ShopDS");
            BaseEJBObject.finishBeanRequest(app, "CartBean.addItem", "ejb://shop/CartBean");
        }
        if (n % 4 == 0) {
            OrvelaJMSHandler.beginJMSRequest("jms-server-1", "queue/orders", null, 3);
            OrvelaJMSHandler.endJMSRequest("jms-server-1", "queue/orders", null, 3);
        }
        if (n % 5 == 0) {
            ProbeUtils.beginNativeJCARequest("SAP-ERP");
            ProbeUtils.endNativeJCARequest("SAP-ERP");
        }
        if (n % 7 == 0) {
            ProbeUtils.beginNativeMailRequest("Order " + n + " confirmed", "smtp://mail.local:25");
            ProbeUtils.endNativeMailRequest("Order " + n + " confirmed", "smtp://mail.local:25");
        }
        if (n % 6 == 0) {
            ProbeUtils.beginNativeMQRequest("QM1", "ORDERS.IN", 10);
            ProbeUtils.endNativeMQRequest("QM1", "ORDERS.IN", 10, null, false);
        }
        if (n % 9 == 0) {
            HeapAnalysisRuntime.nativeHeapAllocationStart(METHOD_IDS[0], 42, "demo/Cart");
            HeapAnalysisRuntime.nativeHeapAllocationEnd(METHOD_IDS[0], 42, "demo/Cart");
            LockAnalysisRuntime.appendEvent((byte) 1, "demo/Cart", METHOD_IDS[1], (byte) 0, null, null, 0, 0);
            LockAnalysisRuntime.appendEvent((byte) 2, "demo/Cart", METHOD_IDS[1], (byte) 0, null, null, 0, 0);
        }
        MethodLevelModule.beforeMethod(METHOD_IDS[(int) (n % 3)]);
        MethodLevelModule.afterMethod(METHOD_IDS[(int) (n % 3)]);
        if (n % 11 == 0) {
            ThreadManager.errorNativeHttpRequest("CartServlet", app, url);
        }
        ThreadManager.finishNativeHttpRequest("CartServlet");
        requests.incrementAndGet();
    }

    static void correlatedCalls(long n) {
        // A call out: the token travels with the request to the remote side.
        ThreadManager.startNativeHttpRequest(null, "CheckoutServlet", "shop", "/shop/checkout", "user0");
        ProbeUtils.startNativeGpsInvokeRequest();
        byte[] token = ProbeUtils.getNativeGpsToken();
        ProbeUtils.endNativeGpsInvokeRequest();
        ThreadManager.finishNativeHttpRequest("CheckoutServlet");
        // A call in, carrying a token from another process.
        String remote = "R" + (n % 1000);
        ProbeUtils.startNativeGpsReceiveRequest(remote);
        ProbeUtils.completeNativeGpsReceiveRequest(remote);
        if (token == null) {
            System.err.println("no correlation token");
        }
    }

    public static void main(String[] args) throws Exception {
        String home = args.length > 0 ? args[0] : System.getProperty("am.home", ".");
        int seconds = args.length > 1 ? Integer.parseInt(args[1]) : 20;
        int workers = args.length > 2 ? Integer.parseInt(args[2]) : 4;
        if (!ProbeRuntime.start(home, "demonode", "demoserver", 15000)) {
            System.err.println("probe did not become ready");
        }
        MethodLevelModule.initializeClass("demo/Cart", METHOD_IDS, new String[] {"add", "remove", "total"},
                new String[] {"(I)V", "(I)V", "()J"});

        List<Thread> threads = new ArrayList<>();
        for (int w = 0; w < workers; w++) {
            final int worker = w;
            Thread t = new Thread(() -> {
                long n = 0;
                while (running) {
                    servletRequest(worker, n++);
                    try {
                        Thread.sleep(5);
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }, "ExecuteThread-" + w);
            threads.add(t);
            t.start();
        }
        Thread gps = new Thread(() -> {
            long n = 0;
            while (running) {
                correlatedCalls(n++);
                try {
                    Thread.sleep(50);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "CorrelatedCalls");
        threads.add(gps);
        gps.start();

        // A request that is cancelled from outside while it runs.
        Thread slow = new Thread(() -> {
            ThreadManager.startNativeHttpRequest(null, "ReportServlet", "shop", "/shop/report", "admin");
            int id = ThreadManager.getEnv();
            ThreadManager.setThreadStatus(id, 4);
            ThreadManager.finishNativeHttpRequest("ReportServlet");
        }, "SlowRequest");
        slow.start();
        threads.add(slow);

        long end = System.currentTimeMillis() + seconds * 1000L;
        int tick = 0;
        while (System.currentTimeMillis() < end) {
            Thread.sleep(1000);
            tick++;
            if (tick % 5 == 0) {
                System.gc();
            }
            if (tick == 3) {
                ProbeSystem.setNativeSamplingRates(new int[] {1, 2, 3, 4}, false);
            }
        }
        running = false;
        for (Thread t : threads) {
            t.join(5000);
        }
        MethodLevelModule.unloadClass("demo/Cart");
        System.out.println("demo: " + requests.get() + " servlet requests");
        ProbeRuntime.stop();
    }
}
