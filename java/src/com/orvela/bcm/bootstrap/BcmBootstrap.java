package com.orvela.bcm.bootstrap;

import java.util.concurrent.atomic.AtomicInteger;

/**
 * Entry of instrumented define methods: the rewritten class loaders call
 * {@link #instrumentClassStatic} with the class bytes before defining a class, and
 * the native side calls {@link #instrumentClassFromJVMPI} from its class-load hook.
 * This runtime passes every class on unchanged and counts what it saw.
 */
public final class BcmBootstrap {
    private BcmBootstrap() {}

    public static final AtomicInteger staticCalls = new AtomicInteger();
    public static final AtomicInteger hookCalls = new AtomicInteger();
    public static volatile String lastClassName;

    public static byte[] instrumentClassStatic(ClassLoader loader, String name, byte[] bytes, int offset, int length) {
        staticCalls.incrementAndGet();
        lastClassName = name;
        return null;
    }

    /** Called by the class-load hook with the class file and the dotted class name ("([BLjava/lang/String;)[B"). */
    public static byte[] instrumentClassFromJVMPI(byte[] bytes, String name) {
        hookCalls.incrementAndGet();
        lastClassName = name;
        return null;
    }

    /** Registers the natives of a runtime class the Java side defined itself. */
    public static native void defineNativeMethodsForClassNative(Class<?> target, String className);
}
