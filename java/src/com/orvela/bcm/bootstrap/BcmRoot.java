package com.orvela.bcm.bootstrap;

/** Root of the byte-code instrumenter's runtime on the Java side. */
public final class BcmRoot {
    private BcmRoot() {}

    /** Number of times the native side asked for the class events to be re-sent. */
    public static volatile int resendRequests;

    /**
     * Called by the leader event agent after a reconnection: re-announces every class
     * the Java side instrumented. This runtime keeps no such classes of its own.
     */
    public static void sendAllClassEvents() {
        resendRequests++;
    }
}
