package com.orvela.weblogic;

/** JNDI lookup hook. */
public class OrvelaJNDIHandler {
    public static native void beginJNDIRequest(String lookupName, String providerURL);

    public static native void endJNDIRequest(String lookupName, String providerURL);
}
