package com.orvela.publish;

/**
 * Tells the network agents where the publish server is. The product asks its central
 * server; here the address comes from the system properties "orvela.ps.host" (an IPv4
 * address, default 127.0.0.1), "orvela.ps.port" and "orvela.ps.sendbuffer".
 */
public final class pe_lookup {
    private pe_lookup() {}

    public static String hostName_;
    public static int port_;
    public static int sendBuffSize_;

    /** 1 when the publish server's details are known, else 0. */
    public static int initialize() {
        String host = System.getProperty("orvela.ps.host", "127.0.0.1");
        int port = Integer.getInteger("orvela.ps.port", 0);
        if (port <= 0 || port > 65535) {
            return 0;
        }
        hostName_ = host;
        port_ = port;
        sendBuffSize_ = Integer.getInteger("orvela.ps.sendbuffer", 65536);
        return 1;
    }
}
