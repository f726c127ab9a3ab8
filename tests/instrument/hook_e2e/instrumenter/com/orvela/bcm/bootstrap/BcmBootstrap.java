package com.orvela.bcm.bootstrap;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Test instrumenter placed before the product's on the class path. The hook's
 * callback records the classes it is given and, for orvtest.hook.Greeter,
 * answers a class file whose greeting text is replaced; the define-method
 * wrapper's callback answers a three-byte array for the name "swap".
 */
public final class BcmBootstrap {
  private BcmBootstrap() {}

  public static final AtomicInteger staticCalls = new AtomicInteger();
  public static final AtomicInteger hookCalls = new AtomicInteger();
  public static volatile String lastClassName;
  private static final List<String> hooked = new ArrayList<String>();

  public static synchronized String hookedNames() {
    return hooked.toString();
  }

  public static byte[] instrumentClassStatic(ClassLoader loader, String name, byte[] bytes, int offset, int length) {
    staticCalls.incrementAndGet();
    lastClassName = name;
    return "swap".equals(name) ? new byte[] {1, 2, 3} : null;
  }

  public static byte[] instrumentClassFromJVMPI(byte[] bytes, String name) {
    hookCalls.incrementAndGet();
    lastClassName = name;
    synchronized (BcmBootstrap.class) {
      hooked.add(name);
    }
    if (!"orvtest.hook.Greeter".equals(name)) return null;
    byte[] from = "ORIGINAL".getBytes();
    byte[] to = "REPLACED".getBytes();
    byte[] out = bytes.clone();
    for (int i = 0; i + from.length <= out.length; i++) {
      boolean match = true;
      for (int k = 0; k < from.length && match; k++) match = out[i + k] == from[k];
      if (match) System.arraycopy(to, 0, out, i, to.length);
    }
    return out;
  }

  public static native void defineNativeMethodsForClassNative(Class<?> target, String className);
}
