package com.orvela.network;

/** Network-side hook kept for the Java side's start-up sequence. */
public class NetworkAgent {
    public native void initCppSide();
}
