package com.orvela.servlet;

import com.orvela.probe.runtime.ProbeRuntime;
import jakarta.servlet.ServletContext;
import jakarta.servlet.ServletContextEvent;
import jakarta.servlet.ServletContextListener;

/**
 * Starts the probe when the first web application that declares this listener
 * starts, and stops it when the last one stops. With the probe's jar in the
 * container's lib/ (one copy for every web application) the probe starts once per
 * JVM however many applications declare the listener.
 *
 * <p>The names come from the same places as the native side's: the system
 * properties (or environment variables) {@code am.home}, {@code am.nodename} and
 * {@code am.appserver}, defaulting to "defaultnode" and "appserver". When the JVM
 * was started without the probe's native library the listener says so once in
 * the container's log and the filter passes every request on untouched.
 */
public final class ProbeListener implements ServletContextListener {
    /** How long the first application's start waits for the probe's agent pools. */
    private static final long READY_MILLIS = 15000L;

    private static final Object LOCK = new Object();
    private static int users;
    private static volatile boolean running;

    /** True while the probe is started and its natives can be called. */
    static boolean isRunning() {
        return running;
    }

    static String setting(String name, String fallback) {
        String v = System.getProperty(name);
        if (v == null || v.isEmpty()) {
            v = System.getenv(name);
        }
        return v == null || v.isEmpty() ? fallback : v;
    }

    @Override
    public void contextInitialized(ServletContextEvent sce) {
        ServletContext ctx = sce.getServletContext();
        synchronized (LOCK) {
            users++;
            if (users > 1) {
                return;
            }
            String home = setting("am.home", "");
            String node = setting("am.nodename", "defaultnode");
            String server = setting("am.appserver", "appserver");
            try {
                // The probe's own start-up line is its only one on the console;
                // requests are recorded from here on even when the agent pools
                // become ready only after the wait (the natives check that).
                if (!ProbeRuntime.start(home, node, server, READY_MILLIS)) {
                    // Started but not enabled: nothing is recorded until both agent
                    // pools are ready (their threads did not come up, or the start
                    // failed; the probe log says why).
                    ctx.log("orvprobe: the probe is not enabled " + READY_MILLIS / 1000
                            + " s after its start; requests are not recorded until it is (see the probe log in "
                            + (home.isEmpty() ? "am.home" : home) + "/logs)");
                }
                running = true;
            } catch (UnsatisfiedLinkError e) {
                ctx.log("orvprobe: the JVM runs without the probe's native library (-agentpath); not recording");
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            } catch (RuntimeException | LinkageError e) {
                ctx.log("orvprobe: could not start the probe: " + e);
            }
        }
    }

    @Override
    public void contextDestroyed(ServletContextEvent sce) {
        synchronized (LOCK) {
            users--;
            if (users > 0 || !running) {
                return;
            }
            running = false;
            try {
                ProbeRuntime.stop();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            } catch (RuntimeException | LinkageError e) {
                sce.getServletContext().log("orvprobe: stopping the probe failed: " + e);
            }
        }
    }
}
