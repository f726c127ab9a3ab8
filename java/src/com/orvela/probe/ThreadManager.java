package com.orvela.probe;

/**
 * The Java side's view of the native thread registry. Thread ids exchanged with
 * the native side are the registry's 32-bit thread handles.
 */
public class ThreadManager {
    /** "Approximate Orvela Native Memory consumed(bytes): N \n", or null without a memory monitor. */
    public static native String getNativeProbeStatus();

    /**
     * Ids of the threads stopped since the previous call, each as "%10d;", or null
     * when none stopped (or there is no registry).
     */
    public static native String getNativeStoppedThreadIDs();
}
