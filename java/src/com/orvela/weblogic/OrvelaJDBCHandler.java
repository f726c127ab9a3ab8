package com.orvela.weblogic;

/** Data-source level SQL hook. */
public class OrvelaJDBCHandler {
    public static native void beginJDBCRequest(String sql, String dataSourceName);

    public static native void endJDBCRequest(String sql, String dataSourceName);
}
