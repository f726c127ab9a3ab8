package orvtest.core;

import com.orvela.bcm.bootstrap.BcmBootstrap;
import com.orvela.probe.ProbeController;
import com.orvela.probe.ProbeSystem;
import com.orvela.probe.ProbeUtils;
import com.orvela.probe.ThreadManager;
import com.orvela.probe.event.EventAgent;
import com.orvela.probe.event.NetworkAgent;
import com.orvela.probe.lock.LockAnalysisRuntime;

/**
 * The application of the probe-core end-to-end test. Prints "KEY value" lines.
 *
 * Usage: CoreApp level                       - the level and state right after load
 *        CoreApp lifecycle home node server  - the whole life of the probe in order
 */
public final class CoreApp {
    private CoreApp() {}

    static void out(String key, Object value) {
        System.out.println(key + " " + value);
    }

    public static void main(String[] args) throws Exception {
        out("LEVEL_AT_LOAD", ProbeController.getMonitoringLevel());
        out("ENABLED_AT_LOAD", ProbeController.isNativeProbeEnabled());
        out("JVMPI_AT_LOAD", ProbeController.isJvmpiEnabled());
        if (args[0].equals("lifecycle")) {
            lifecycle(args[1], args[2], args[3]);
        }
        out("DONE", true);
    }

    static void lifecycle(String home, String node, String server) throws Exception {
        out("SETMOD_WHILE_DISABLED", ProbeController.setModLevel(1003));
        out("CUSTOM_SERVICE_START", ProbeUtils.customServiceStart());

        ProbeSystem.orvelaHome = home;
        ProbeSystem.adminServerName = node;
        ProbeSystem.appServerName = server;
        ProbeSystem.commandAgentID = server + "@" + node;
        out("INITIALIZE", ProbeSystem.initializeProbe());
        out("PROCESS_ID", ProbeSystem.processId);
        out("REAL_PID", ProcessHandle.current().pid());
        out("GET_PROCESS_ID", ProbeSystem.getProcessId());
        out("CPUS", ProbeSystem.numberOfCPUs);
        out("TOTAL_MEMORY", ProbeSystem.totalMemory);
        out("PROBE_LEVEL", ProbeSystem.probeLevel);
        out("MOD_FILE", ProbeSystem.MOD_FILE);
        out("CPU_TYPE", ProbeSystem.cpuType);

        ProbeController.startNativeProbe();
        int nEvent = new EventAgent(0).getEvtAgentCount();
        int nNet = new NetworkAgent(0).getNetAgentCount();
        Thread[] threads = new Thread[nEvent + nNet];
        for (int i = 0; i < nNet; i++) {
            threads[i] = new Thread(new NetworkAgent(i), "NetworkAgent-" + i);
        }
        for (int i = 0; i < nEvent; i++) {
            threads[nNet + i] = new Thread(new EventAgent(i), "EventAgent-" + i);
        }
        for (Thread t : threads) {
            t.setDaemon(true);
            t.start();
        }
        long deadline = System.currentTimeMillis() + 20000;
        while (!ProbeController.isNativeProbeEnabled() && System.currentTimeMillis() < deadline) {
            Thread.sleep(20);
        }
        out("ENABLED", ProbeController.isNativeProbeEnabled());

        out("SETMOD_1003", ProbeController.setModLevel(1003));
        out("LEVEL_AFTER_1003", ProbeController.getMonitoringLevel());
        out("SETMOD_SAME", ProbeController.setModLevel(3));
        out("SETMOD_1000", ProbeController.setModLevel(1000));
        out("SETMOD_0", ProbeController.setModLevel(0));
        out("SETMOD_4", ProbeController.setModLevel(4));
        out("LEVEL_AFTER_REJECTS", ProbeController.getMonitoringLevel());
        out("SETMOD_1002", ProbeController.setModLevel(1002));

        ProbeController.setIncludeExcludeList(new String[] {"com/acme/*"}, new String[] {"org/skip/*", null});
        ProbeController.setIncludeExcludeList(null, null);
        out("INCLUDE_EXCLUDE", true);

        long maxMicros = 0;
        for (int i = 0; i < 2000; i++) {
            maxMicros = Math.max(maxMicros, ProbeSystem.nativeGetTimeMicroSeconds());
        }
        out("MAX_MICROS", maxMicros);
        out("THREAD_ID", ProbeSystem.nativeGetCurrentThreadID());
        out("GET_ENV", ThreadManager.getEnv());
        String[] argv = ProbeSystem.getArgumentVector();
        boolean agent = false;
        for (String a : argv == null ? new String[0] : argv) {
            agent |= a.startsWith("-agentpath:");
        }
        out("ARGV_HAS_AGENTPATH", agent);

        ProbeSystem.setNativeSamplingRates(new int[] {5, 6, 7, 8, 9, 10}, false);
        out("SAMPLING_THREAD", ThreadManager.getEnv());

        BcmBootstrap.defineNativeMethodsForClassNative(LockAnalysisRuntime.class,
                "com.orvela.probe.lock.LockAnalysisRuntime");
        out("BCM_LOCK_RUNTIME", true);
        BcmBootstrap.defineNativeMethodsForClassNative(String.class, "java.lang.String");
        out("BCM_UNKNOWN", true);
        BcmBootstrap.defineNativeMethodsForClassNative(null, null);
        out("BCM_NULLS", true);

        // A few publishing periods for the sampling record to reach the server.
        Thread.sleep(1500);
        long t0 = System.nanoTime();
        ProbeController.stopNativeProbe();
        out("STOP_MILLIS", (System.nanoTime() - t0) / 1000000);
        out("ENABLED_AFTER_STOP", ProbeController.isNativeProbeEnabled());
        out("SETMOD_AFTER_STOP", ProbeController.setModLevel(1003));
        boolean joined = true;
        for (Thread t : threads) {
            t.join(15000);
            joined &= !t.isAlive();
        }
        out("AGENTS_ENDED", joined);
        ProbeUtils.customServiceShutDown();
        // A stop after the shut-down changes nothing and does not pause.
        t0 = System.nanoTime();
        ProbeController.stopNativeProbe();
        out("LATE_STOP_MILLIS", (System.nanoTime() - t0) / 1000000);
    }
}
