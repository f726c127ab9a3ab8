package com.orvela.probe.heap;

/** Heap-allocation events from instrumented code; natives registered at run time. */
public final class HeapAnalysisRuntime {
    private HeapAnalysisRuntime() {}

    public static native void nativeHeapAllocationStart(int methodId, int line, String className);

    public static native void nativeHeapAllocationEnd(int methodId, int line, String className);
}
