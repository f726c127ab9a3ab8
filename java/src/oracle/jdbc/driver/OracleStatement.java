package oracle.jdbc.driver;

/** SQL statement hook: reports each statement's execution to the probe. */
public class OracleStatement {
    public static native void beginSQLRequest(String sql, String dataSourceName);

    public static native void endSQLRequest(String sql, String dataSourceName);
}
