package com.orvela.probe;

/**
 * The Java side's system facade. The static fields are handed to the native side by
 * {@link #initializeProbe()}; the native side fills in the machine facts.
 */
public final class ProbeSystem {
    private ProbeSystem() {}

    // Configuration read by the native side.
    public static String orvelaHome = "";
    public static String adminServerName = "";
    public static String appServerName = "";
    public static int methodHashSize;
    public static int publishFrequency;
    public static int eventPacketSize;
    public static int eventQueueSizeLimit;
    public static long psRetryFrequency;
    public static int wakeupQueueLength;
    public static String probeStdout;
    public static String commandAgentID = "";
    public static int adminServerPort;
    public static String jvmVersion = System.getProperty("java.version");
    public static Class<?> object = Object.class;
    public static Class<?> clazz = Class.class;
    public static Class<?> string = String.class;

    // Machine facts written by the native side.
    public static int processId;
    public static int numberOfCPUs;
    public static int numberOnline;
    public static int cpuSpeed;
    public static long totalMemory;
    public static String cpuType;
    public static int platform;
    public static int probeLevel;
    public static String MOD_FILE;

    /** Product version of the application server, as the server reports it. */
    public static String appServerVersion = "1.0.0";

    public static String getAppServerProductVersion() {
        return appServerVersion;
    }

    public static String getAppServerName() {
        return appServerName;
    }

    public static native boolean initializeProbe();

    public static native long nativeGetCurrentThreadCPUTime();

    public static native int nativeGetCurrentThreadID();

    public static native long nativeGetTimeMicroSeconds();

    public static native long nativeUpdateAppServerCPUTime();

    public static native double nativeUpdateAppServerCPU();

    public static native double nativeUpdatePlatformCPU();

    public static native long nativeUpdatePlatformCPUTime();

    public static native void stopNative();

    public static native int getProcessId();

    public static native String[] getArgumentVector();

    public static native void setNativeSamplingRates(int[] rates, boolean useDefault);
}
