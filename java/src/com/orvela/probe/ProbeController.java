package com.orvela.probe;

/** Starts, stops and steers the native probe. */
public final class ProbeController {
    private ProbeController() {}

    public static native void startNativeProbe();

    public static native void stopNativeProbe();

    /** The probe level with 1000 added (1001..1003). */
    public static native int getMonitoringLevel();

    public static native boolean setModLevel(int level);

    public static native boolean restartOnToFromL1();

    public static native boolean isNativeProbeEnabled();

    public static native void setIncludeExcludeList(String[] include, String[] exclude);

    public static native boolean isJvmpiEnabled();

    public static native boolean initializeJVMPI();

    /** Configures the correlation-token generator with its region mask. */
    public static native void setupGps(String mask);
}
