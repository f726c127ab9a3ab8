package com.orvela.probe.runtime;

import com.orvela.probe.ProbeController;
import com.orvela.probe.ProbeSystem;
import com.orvela.probe.ProbeUtils;
import com.orvela.probe.event.EventAgent;
import com.orvela.probe.event.NetworkAgent;

/**
 * Drives the native probe through its life in the order it needs: custom service,
 * configuration, probe start, one thread per event agent and per network agent,
 * and at the end an orderly stop and shut-down.
 */
public final class ProbeRuntime {
    private ProbeRuntime() {}

    private static Thread[] eventThreads = new Thread[0];
    private static Thread[] networkThreads = new Thread[0];
    private static EventAgent[] eventAgents = new EventAgent[0];
    private static NetworkAgent[] networkAgents = new NetworkAgent[0];
    private static boolean started;

    /**
     * Starts the probe and waits up to {@code readyMillis} for both agent pools to
     * report ready. Returns true when the probe is enabled.
     */
    public static synchronized boolean start(String home, String node, String server, long readyMillis)
            throws InterruptedException {
        if (started) {
            return ProbeController.isNativeProbeEnabled();
        }
        if (!ProbeUtils.customServiceStart()) {
            return false;
        }
        if (ProbeController.isNativeProbeEnabled()) {
            // Another copy of these classes (a web application carrying the probe
            // in its own WEB-INF/lib) started the probe, which is one per JVM: its
            // agents serve this copy too, and the native side counts this user.
            started = true;
            return true;
        }
        ProbeSystem.orvelaHome = home;
        ProbeSystem.adminServerName = node;
        ProbeSystem.appServerName = server;
        ProbeSystem.probeStdout = System.getProperty("orvela.probe.stdout");
        if (ProbeSystem.commandAgentID == null || ProbeSystem.commandAgentID.isEmpty()) {
            ProbeSystem.commandAgentID = server + "@" + node;
        }
        if (!ProbeSystem.initializeProbe()) {
            return false;
        }
        ProbeController.startNativeProbe();

        int nEvent = new EventAgent(0).getEvtAgentCount();
        int nNet = new NetworkAgent(0).getNetAgentCount();
        networkAgents = new NetworkAgent[nNet];
        networkThreads = new Thread[nNet];
        for (int i = 0; i < nNet; i++) {
            networkAgents[i] = new NetworkAgent(i);
            networkThreads[i] = new Thread(networkAgents[i], "NetworkAgent-" + i);
            networkThreads[i].setDaemon(true);
            networkThreads[i].start();
        }
        eventAgents = new EventAgent[nEvent];
        eventThreads = new Thread[nEvent];
        for (int i = 0; i < nEvent; i++) {
            eventAgents[i] = new EventAgent(i);
            eventThreads[i] = new Thread(eventAgents[i], "EventAgent-" + i);
            eventThreads[i].setDaemon(true);
            eventThreads[i].start();
        }
        started = true;
        long deadline = System.currentTimeMillis() + readyMillis;
        while (!ProbeController.isNativeProbeEnabled() && System.currentTimeMillis() < deadline) {
            Thread.sleep(20);
        }
        return ProbeController.isNativeProbeEnabled();
    }

    /** Stops the probe (the native stop pauses about ten seconds) and shuts it down. */
    public static synchronized void stop() throws InterruptedException {
        if (!started) {
            return;
        }
        ProbeController.stopNativeProbe();
        // Still enabled: other users keep the probe running, and these agent
        // threads (if this copy started any) go on serving them.
        if (!ProbeController.isNativeProbeEnabled()) {
            for (Thread t : eventThreads) {
                t.join(15000);
            }
            for (Thread t : networkThreads) {
                t.join(15000);
            }
        }
        ProbeUtils.customServiceShutDown();
        eventThreads = new Thread[0];
        networkThreads = new Thread[0];
        eventAgents = new EventAgent[0];
        networkAgents = new NetworkAgent[0];
        started = false;
    }
}
