package orvtest.core;

import java.io.File;
import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;

/**
 * Web applications that each carry the probe's classes in their own class loader
 * (a kit jar in WEB-INF/lib), started, used, stopped and redeployed as a servlet
 * container would. Prints "KEY value" lines.
 *
 * Usage: RedeployApp kitClassesDir home node server redeploys
 */
public final class RedeployApp {
    private RedeployApp() {}

    static void out(String key, Object value) {
        System.out.println(key + " " + value);
    }

    /** One web application: its own copy of the probe's classes. */
    static final class WebApp {
        final URLClassLoader loader;

        WebApp(URL kit, String name) {
            // No parent but the platform loader: the copy is this application's own.
            loader = new URLClassLoader(name, new URL[] {kit}, ClassLoader.getPlatformClassLoader());
        }

        Object call(String cls, String method, Class<?>[] types, Object... args) throws Exception {
            Method m = Class.forName(cls, true, loader).getMethod(method, types);
            return m.invoke(null, args);
        }

        boolean start(String home, String node, String server) throws Exception {
            return (Boolean) call("com.orvela.probe.runtime.ProbeRuntime", "start",
                    new Class<?>[] {String.class, String.class, String.class, long.class}, home, node, server,
                    20000L);
        }

        void stop() throws Exception {
            call("com.orvela.probe.runtime.ProbeRuntime", "stop", new Class<?>[0]);
        }

        boolean enabled() throws Exception {
            return (Boolean) call("com.orvela.probe.ProbeController", "isNativeProbeEnabled", new Class<?>[0]);
        }

        /** n servlet requests on a new thread, through this application's classes. */
        void requests(String name, int n) throws Exception {
            Method start = Class.forName("com.orvela.probe.ThreadManager", true, loader).getMethod(
                    "startNativeHttpRequest", Object.class, String.class, String.class, String.class,
                    String.class);
            Method finish = Class.forName("com.orvela.probe.ThreadManager", true, loader)
                    .getMethod("finishNativeHttpRequest", String.class);
            Throwable[] failed = new Throwable[1];
            Thread t = new Thread(() -> {
                try {
                    for (int i = 0; i < n; i++) {
                        start.invoke(null, null, name, "redeploy", "/" + name + "/" + i, "tester");
                        finish.invoke(null, name);
                    }
                } catch (Throwable e) {
                    failed[0] = e;
                }
            }, "requests-" + name);
            t.start();
            t.join();
            if (failed[0] != null) {
                throw new RuntimeException(failed[0]);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        URL kit = new File(args[0]).toURI().toURL();
        String home = args[1];
        String node = args[2];
        String server = args[3];
        int redeploys = Integer.parseInt(args[4]);
        List<WeakReference<ClassLoader>> stopped = new ArrayList<>();

        WebApp a = new WebApp(kit, "appA");
        WebApp b = new WebApp(kit, "appB");
        out("START_A", a.start(home, node, server));
        out("START_B", b.start(home, node, server));
        a.requests("A", 50);
        b.requests("B", 50);
        long t0 = System.nanoTime();
        a.stop();
        out("STOP_A_MILLIS", (System.nanoTime() - t0) / 1000000);
        out("ENABLED_AFTER_A", b.enabled());
        b.requests("B", 100);
        b.stop();
        out("ENABLED_AFTER_B", b.enabled());
        stopped.add(new WeakReference<>(a.loader));
        stopped.add(new WeakReference<>(b.loader));
        a.loader.close();
        b.loader.close();
        a = null;
        b = null;

        int started = 0;
        for (int i = 0; i < redeploys; i++) {
            WebApp c = new WebApp(kit, "appC" + i);
            if (c.start(home, node, server)) {
                started++;
            }
            c.requests("C", 10);
            c.stop();
            stopped.add(new WeakReference<>(c.loader));
            c.loader.close();
        }
        out("REDEPLOYS_STARTED", started);

        // Every application is stopped: none of their loaders may stay reachable.
        int collected = 0;
        for (int round = 0; round < 50 && collected < stopped.size(); round++) {
            System.gc();
            Thread.sleep(100);
            collected = 0;
            for (WeakReference<ClassLoader> r : stopped) {
                collected += r.get() == null ? 1 : 0;
            }
        }
        out("LOADERS", stopped.size());
        out("LOADERS_COLLECTED", collected);
        out("DONE", true);
    }
}
