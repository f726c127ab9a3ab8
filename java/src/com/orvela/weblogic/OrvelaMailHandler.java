package com.orvela.weblogic;

/** JavaMail hook. */
public class OrvelaMailHandler {
    public static native void beginMailRequest(String subject, String serverURL);

    public static native void endMailRequest(String subject, String serverURL);
}
