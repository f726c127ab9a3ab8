package com.orvela.weblogic;

/** JMS hook. */
public class OrvelaJMSHandler {
    public static native void beginJMSRequest(String serverName, String queueOrTopicName, String selector, int action);

    public static native void endJMSRequest(String serverName, String queueOrTopicName, String selector, int action);
}
