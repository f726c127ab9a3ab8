package orvtest;

/** Loads the probe library for the in-process JNI tests (app class loader). */
public final class NativeLoader {
    private NativeLoader() {}

    public static void load(String path) {
        System.load(path);
    }
}
