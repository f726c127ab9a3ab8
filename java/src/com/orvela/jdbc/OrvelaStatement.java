package com.orvela.jdbc;

/** SQL statement hook: reports each statement's execution to the probe. */
public class OrvelaStatement {
    public static native void beginSQLRequest(String sql, String dataSourceName);

    public static native void endSQLRequest(String sql, String dataSourceName);
}
