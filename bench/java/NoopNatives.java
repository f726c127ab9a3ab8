/**
 * Empty static natives with the argument lists of the servlet start and finish
 * natives: what the JNI transitions alone cost. Implemented by noop_natives.cpp,
 * a small library of its own loaded with System.load.
 */
final class NoopNatives {
    private NoopNatives() {}

    static native void start(Object unused, String name, String application, String url, String userName);

    static native void finish(String name);
}
