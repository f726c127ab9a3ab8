package com.orvela.command.heap;

/** Heap snapshot summary. */
public final class HeapUtil {
    private HeapUtil() {}

    /** 0 success, 1 not enough memory for a snapshot, 3 a Java error while appending. */
    public static native int getHeapSnapShotData(StringBuffer out);

    /** 0 when a snapshot can be afforded, 1 when not. */
    public static native int testHeapDumpEnvironmentNative();
}
