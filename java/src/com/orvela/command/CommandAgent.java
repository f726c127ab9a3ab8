package com.orvela.command;

/** Command channel of the Java side: correlation tokens, thread ids and thread dumps. */
public class CommandAgent {
    public static native void startNativeGpsInvokeRequest();

    public static native void endNativeGpsInvokeRequest();

    public static native void startNativeGpsReceiveRequest(String token);

    public static native void completeNativeGpsReceiveRequest(String name);

    public static native byte[] getNativeGpsToken();

    /** The thread handle of the named thread, or 0. */
    public static native int getThreadId(String threadName, String groupName);

    public native int generateThreadDump(ThreadDumpInfo info);
}
