package com.orvela.probe;

/**
 * The Java side's view of the native thread registry. Thread ids exchanged with
 * the native side are the registry's 32-bit thread handles.
 */
public class ThreadManager {
    /** "Approximate Orvela Native Memory consumed(bytes): N \n", or null without a memory monitor. */
    public static native String getNativeProbeStatus();

    /**
     * Ids of the threads stopped since the previous call, each as "%10d;", or null
     * when none stopped (or there is no registry).
     */
    public static native String getNativeStoppedThreadIDs();

    // --- servlet requests and thread control

    /** Begins a servlet/JSP request on the calling thread; the first argument is not used. */
    public static native void startNativeHttpRequest(Object unused, String name, String application, String url,
                                                     String userName);

    /** Records an error of the current request; "JSP_CANCEL_REQUEST" abandons the thread's whole nesting. */
    public static native void errorNativeHttpRequest(String name, String application, String url);

    /** Ends the current request; "JSP_CANCEL_REQUEST" abandons the thread's whole nesting. */
    public static native void finishNativeHttpRequest(String name);

    public static native void issueTraceRequest();

    /** The calling thread's handle: the id the two natives below take. */
    public static native int getEnv();

    /**
     * -1 unknown thread (or no profiler interface), 4 ended or cancelled; otherwise
     * 1 runnable, 2 monitor wait, 3 condition wait, plus 0x8000 suspended and 0x4000 interrupted.
     */
    public static native int getNativeThreadStatus(int threadId);

    /** 8192 resumes, 32768 suspends, 4 cancels; other values change nothing. */
    public static native void setThreadStatus(int threadId, int status);

    // --- EJB requests (request name b, application a, url c)

    public static native void beginNativeEJBRequest(String a, String b, String c);

    public static native void endNativeEJBRequest(String a, String b, String c);

    /**
     * The stack of the thread with this handle, at most {@code depth} frames: three
     * elements per frame (class, method, signature), or null when the thread is not
     * known, has ended, or the probe is disabled.
     */
    public static native String[] getStackTrace(int threadId, int depth);
}
