package com.orvela.probe.l3trace;

/** Method-level events from instrumented code; natives registered at run time. */
public final class BcmRuntime {
    private BcmRuntime() {}

    public static native boolean appendL3Event(byte kind, int methodId);

    public static native boolean sendClassEventNative(int classId, String className, int[] methodIds, String[] names,
            String[] signatures);

    public static native boolean sendClassUnloadEventNative(int classId, String className, int[] methodIds);
}
