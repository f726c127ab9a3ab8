package orvtest.core;

/**
 * The scalar configuration fields of the probe-system class, without the three
 * class fields and without the machine facts: a class on which the native
 * initialisation must fail at the first class field.
 */
public class ScalarConfig {
    public static String orvelaHome = "/tmp/orv-core-home";
    public static String adminServerName = "node";
    public static String appServerName = "server";
    public static int methodHashSize;
    public static int publishFrequency;
    public static int eventPacketSize;
    public static int eventQueueSizeLimit;
    public static long psRetryFrequency;
    public static int wakeupQueueLength;
    public static String probeStdout;
    public static String commandAgentID = "server@node";
    public static int adminServerPort = 7001;
    public static String jvmVersion = "17";
}
