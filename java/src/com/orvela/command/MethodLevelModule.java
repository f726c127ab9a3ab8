package com.orvela.command;

/** Method-level tracing driven from the Java side. */
public final class MethodLevelModule {
    private MethodLevelModule() {}

    public static native void initializeClass(String className, int[] methodIds, String[] names, String[] signatures);

    public static native void unloadClass(String className);

    public static native void beforeMethod(int methodId);

    public static native void afterMethod(int methodId);
}
