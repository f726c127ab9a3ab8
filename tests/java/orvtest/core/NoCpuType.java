package orvtest.core;

/** Configuration and machine facts with only the optional "cpuType" field missing. */
public final class NoCpuType extends FullConfig {
    public static int processId;
    public static int numberOfCPUs;
    public static int numberOnline;
    public static int cpuSpeed;
    public static long totalMemory;
    public static int platform;
    public static int probeLevel;
    public static String MOD_FILE;
}
