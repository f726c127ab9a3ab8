package orvtest.core;

/** Configuration and machine facts with the "totalMemory" field missing. */
public final class NoTotalMemory extends FullConfig {
    public static int processId;
    public static int numberOfCPUs;
    public static int numberOnline;
    public static int cpuSpeed;
    public static String cpuType;
    public static int platform;
    public static int probeLevel;
    public static String MOD_FILE;
}
