package orvtest.vt;

import com.orvela.command.CommandAgent;
import com.orvela.probe.ProbeUtils;
import com.orvela.probe.ThreadManager;
import com.orvela.probe.runtime.ProbeRuntime;
import java.lang.reflect.Method;
import java.util.concurrent.CountDownLatch;

/**
 * Requests on virtual threads, for the end-to-end test of virtual threads.
 * Compiled against JDK 17, so virtual threads are made by reflection; on a JVM
 * without them the program prints NO VIRTUAL THREADS and ends.
 *
 * Usage: VirtualThreadApp <home> requests <threads> <requests per thread>
 *   Each virtual thread (named vt-i) records servlet start, JNDI pair, SQL pair,
 *   servlet end per request and sleeps 1 ms after the servlet start (it unmounts
 *   mid-request). Prints "VT i handle", "LOOKUP i handle" (the handle found by
 *   name and group while it runs) and "STATUS i status" (the thread state the
 *   probe reports for that handle while the thread waits).
 * Usage: VirtualThreadApp <home> cpu <work units>
 *   A platform thread records two reference requests (small: 1 unit of work,
 *   big: 3 units). Then on virtual threads: A opens a request, works 1 unit,
 *   sleeps while B opens, works 3 units and closes its own; A closes after.
 *   Prints "CPU name handle" for each.
 */
public final class VirtualThreadApp {
    private VirtualThreadApp() {}

    static volatile long sink;

    static Thread virtualThread(Runnable r) throws Exception {
        Method ofVirtual = Thread.class.getMethod("ofVirtual");
        Object builder = ofVirtual.invoke(null);
        Method unstarted = Class.forName("java.lang.Thread$Builder").getMethod("unstarted", Runnable.class);
        return (Thread) unstarted.invoke(builder, r);
    }

    // Small enough to be compiled whole after the warm-up, so that the same units
    // cost the same on every thread.
    static long chunk(long x) {
        for (int i = 0; i < 100_000; i++) {
            x = x * 6364136223846793005L + 1442695040888963407L;
        }
        return x;
    }

    static void work(long units) {
        long x = sink;
        for (long i = 0; i < units * 200; i++) {
            x = chunk(x);
        }
        sink = x;
    }

    static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static void requests(int threads, final int perThread) throws Exception {
        Thread[] ts = new Thread[threads];
        final CountDownLatch named = new CountDownLatch(threads);
        final CountDownLatch looked = new CountDownLatch(1);
        for (int i = 0; i < threads; i++) {
            final int id = i;
            ts[i] = virtualThread(() -> {
                Thread.currentThread().setName("vt-" + id);
                System.out.println("VT " + id + " " + ThreadManager.getEnv());
                named.countDown();
                for (int n = 0; n < perThread; n++) {
                    ThreadManager.startNativeHttpRequest(null, "VtServlet", "vtapp", "/vt/" + id + "/" + n, "u" + id);
                    sleep(1);
                    ProbeUtils.beginNativeJNDIRequest("java:comp/env/vt" + id, "t3://vt:7001");
                    ProbeUtils.endNativeJNDIRequest("java:comp/env/vt" + id, "t3://vt:7001");
                    ProbeUtils.beginNativeSQLRequest("SELECT " + n, "VTDS");
                    ProbeUtils.endNativeSQLRequest("SELECT " + n, "VTDS");
                    ThreadManager.finishNativeHttpRequest("VtServlet");
                    if (n == 0) {
                        try {
                            looked.await();
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            });
            ts[i].start();
        }
        named.await();
        String group = ts[0].getThreadGroup() != null ? ts[0].getThreadGroup().getName() : "";
        for (int i = 0; i < threads; i++) {
            int handle = CommandAgent.getThreadId("vt-" + i, group);
            System.out.println("LOOKUP " + i + " " + handle);
            // Parked on the latch (after its first request): its own state, not its carrier's.
            System.out.println("STATUS " + i + " " + ThreadManager.getNativeThreadStatus(handle));
        }
        looked.countDown();
        for (Thread t : ts) {
            t.join();
        }
    }

    static void cpu(final long units) throws Exception {
        for (int i = 0; i < 5; i++) {
            work(units);  // compiled before anything is timed
        }
        Thread ref = new Thread(() -> {
            System.out.println("CPU refsmall " + ThreadManager.getEnv());
            ThreadManager.startNativeHttpRequest(null, "RefSmall", "cpuapp", "/ref/small", "u");
            work(units);
            ThreadManager.finishNativeHttpRequest("RefSmall");
            ThreadManager.startNativeHttpRequest(null, "RefBig", "cpuapp", "/ref/big", "u");
            work(3 * units);
            ThreadManager.finishNativeHttpRequest("RefBig");
        }, "cpu-ref");
        ref.start();
        ref.join();
        final CountDownLatch aOpen = new CountDownLatch(1);
        final CountDownLatch bDone = new CountDownLatch(1);
        Thread a = virtualThread(() -> {
            System.out.println("CPU a " + ThreadManager.getEnv());
            ThreadManager.startNativeHttpRequest(null, "VtSmall", "cpuapp", "/vt/small", "u");
            work(units);
            aOpen.countDown();
            try {
                bDone.await();  // unmounts: B runs on the carrier meanwhile
            } catch (InterruptedException e) {
                return;
            }
            ThreadManager.finishNativeHttpRequest("VtSmall");
        });
        Thread b = virtualThread(() -> {
            try {
                aOpen.await();
            } catch (InterruptedException e) {
                return;
            }
            System.out.println("CPU b " + ThreadManager.getEnv());
            ThreadManager.startNativeHttpRequest(null, "VtBig", "cpuapp", "/vt/big", "u");
            work(3 * units);
            ThreadManager.finishNativeHttpRequest("VtBig");
            bDone.countDown();
        });
        a.start();
        b.start();
        a.join();
        b.join();
    }

    public static void main(String[] args) throws Exception {
        try {
            Thread.class.getMethod("ofVirtual");
        } catch (NoSuchMethodException e) {
            System.out.println("NO VIRTUAL THREADS");
            return;
        }
        String home = args[0];
        if (!ProbeRuntime.start(home, "vtnode", "vtserver", 20000)) {
            System.out.println("NOT READY");
        }
        if (args[1].equals("cpu")) {
            cpu(Long.parseLong(args[2]));
        } else {
            requests(Integer.parseInt(args[2]), Integer.parseInt(args[3]));
        }
        System.out.flush();
        Thread.sleep(3000);
        ProbeRuntime.stop();
        System.out.println("STOPPED");
    }
}
