package com.orvela.probe;

/**
 * System-level natives of the probe.
 */
public class ProbeUtils {
    /** Creates the native managers; call before ProbeController.startNativeProbe. */
    public static native boolean customServiceStart();

    /** Destroys the native managers and closes the native log. */
    public static native void customServiceShutDown();

    /** "TIME : ... DATE: ..." of the native library's build. */
    public static native String getBuildTime();

    /** The user id stored in the password file, or null (wrong key, missing or corrupt file). */
    public static native String getUser(String accessKey, String fileName);

    /** The password stored in the password file, or null (wrong key, missing or corrupt file). */
    public static native String getPassword(String accessKey, String fileName);

    /** Writes the password file for the pair; the outcome is reported on standard output and error. */
    public static native void genPasswordFile(String userId, String password, String fileName);

    // --- request recording (each refused while the probe is disabled or its memory limit is reached)

    /** Data-source level SQL statement begins / ends. */
    public static native void beginNativeSQLRequest(String sql, String dataSourceName);

    public static native void endNativeSQLRequest(String sql, String dataSourceName);

    public static native void beginNativeJCARequest(String eisName);

    public static native void endNativeJCARequest(String eisName);

    /** type: 1 receive, 2 browse, 4 publish; anything else is a send. */
    public static native void beginNativeJMSRequest(int type, String queueOrTopicName, String serverName, String selector);

    public static native void endNativeJMSRequest(int type, String queueOrTopicName, String serverName, String selector);

    public static native void beginNativeMailRequest(String subject, String serverURL);

    public static native void endNativeMailRequest(String subject, String serverURL);

    public static native void beginNativeJNDIRequest(String lookupName, String providerURL);

    public static native void endNativeJNDIRequest(String lookupName, String providerURL);

    public static native void beginNativeMQRequest(String queueMgrName, String queueName, int action);

    /** With hasToken, also records the correlated MQ pair carrying the token bytes (at most 65,535). */
    public static native void endNativeMQRequest(String queueMgrName, String queueName, int action, byte[] token, boolean hasToken);

    public static native void nativeSendException(String exception, String className, String methodName, String stackTrace);

    public static native void sendNativeCTGRecord(String gatewayName, String serverName, String progName,
                                                  long snapShotTime, int count, long avgTimeTaken);

    /** ctype must hold exactly arrLength entries, count and avgTimeTaken at least as many. */
    public static native void sendNativeMQIRecord(String mgrName, String queueName, long snapShotTime,
                                                  byte[] ctype, int[] count, long[] avgTimeTaken, int arrLength);

    public static native void startNativeGpsInvokeRequest();

    public static native void endNativeGpsInvokeRequest();

    public static native void startNativeGpsReceiveRequest(String token);

    public static native void completeNativeGpsReceiveRequest(String name);

    /** The calling thread's correlation token, four bytes (zeros when it has none). */
    public static native byte[] getNativeGpsToken();
}
