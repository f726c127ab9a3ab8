package com.orvela.probe.log;

/** The Java side's access to the native log. */
public final class ProbeLogger {
    private ProbeLogger() {}

    /** Writes the catalogue text of {@code key} at {@code level}. */
    public static native void write(int level, String key);

    public static native void setNativeProbeLoggingLevel(int level);

    /** Path of the native log file, or null while none is open. */
    public static native String getLogFileName();
}
