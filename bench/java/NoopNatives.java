/**
 * Static natives with the argument lists of the servlet start and finish natives,
 * implemented by noop_natives.cpp, a small library of its own loaded with
 * System.load: start/finish are empty (what the JNI transitions alone cost);
 * floorStart/floorFinish read the texts and the clocks a servlet pair needs and
 * record nothing (the least any implementation of those natives costs);
 * ringStart/ringFinish keep those texts and clocks in a ring of the thread's own
 * and do nothing else a recording needs (a lower bound for any recording);
 * readStart/readFinish keep them in a ring that a thread of the library reads, as
 * an agent would (a lower bound for any recording that hands its data over), and
 * readRefused counts the records refused because that reader was too far behind.
 */
final class NoopNatives {
    private NoopNatives() {}

    static native void start(Object unused, String name, String application, String url, String userName);

    static native void finish(String name);

    static native void floorStart(Object unused, String name, String application, String url, String userName);

    static native void floorFinish(String name);

    static native void ringStart(Object unused, String name, String application, String url, String userName);

    static native void ringFinish(String name);

    static native void readStart(Object unused, String name, String application, String url, String userName);

    static native void readFinish(String name);

    static native long readRefused();
}
