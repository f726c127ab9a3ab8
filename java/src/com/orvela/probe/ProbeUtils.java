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
}
