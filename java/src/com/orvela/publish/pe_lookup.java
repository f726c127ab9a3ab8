package com.orvela.publish;

/**
 * Tells the network agents where the publish server is. The product asks its central
 * server; here the address comes from the system properties "orvela.ps.host" (a host
 * name, an IPv4 address or an IPv6 address, with or without brackets; default
 * 127.0.0.1), "orvela.ps.port" (1 to 65535, no default) and "orvela.ps.sendbuffer".
 * The native side resolves the host and tries each of its addresses, IPv4 and IPv6,
 * in the order the resolver gives them.
 */
public final class pe_lookup {
    private pe_lookup() {}

    public static String hostName_;
    public static int port_;
    public static int sendBuffSize_;
    /**
     * Why the last {@link #initialize()} returned 0, naming the system property that
     * fixes it; null after a success. Logged once by the native side per reason.
     */
    public static String problem_;

    /** 1 when the publish server's details are known, else 0 (see {@link #problem_}). */
    public static int initialize() {
        String host = System.getProperty("orvela.ps.host", "127.0.0.1").trim();
        if (host.isEmpty()) {
            problem_ = "orvela.ps.host is empty (a host name or address is needed); set -Dorvela.ps.host=<host>";
            return 0;
        }
        String text = System.getProperty("orvela.ps.port");
        if (text == null || text.trim().isEmpty()) {
            problem_ = "orvela.ps.port is not set (a port 1-65535 is needed); set -Dorvela.ps.port=<port>";
            return 0;
        }
        int port;
        try {
            port = Integer.parseInt(text.trim());
        } catch (NumberFormatException e) {
            problem_ = "orvela.ps.port \"" + text + "\" is not a number (a port 1-65535 is needed); "
                    + "set -Dorvela.ps.port=<port>";
            return 0;
        }
        if (port < 1 || port > 65535) {
            problem_ = "orvela.ps.port " + port + " is out of range (a port 1-65535 is needed); "
                    + "set -Dorvela.ps.port=<port>";
            return 0;
        }
        hostName_ = host;
        port_ = port;
        sendBuffSize_ = Integer.getInteger("orvela.ps.sendbuffer", 65536);
        problem_ = null;
        return 1;
    }
}
