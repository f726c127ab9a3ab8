package com.orvela.probe;

/** Reports changes of the publish server's status into the event stream. */
public final class PSStatusThread {
    private PSStatusThread() {}

    public static native void sendStatusEvent(String status);
}
