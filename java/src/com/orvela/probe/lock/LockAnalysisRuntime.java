package com.orvela.probe.lock;

/** Lock events from instrumented code; natives registered at run time. */
public final class LockAnalysisRuntime {
    private LockAnalysisRuntime() {}

    public static native boolean appendEvent(byte kind, String className, int methodId, byte owningRequestType,
            String owningRequestName, String owningApplicationName, int owningMethodId, int ownerThreadId);
}
