package orvtest.platform;

/** Heap contents for the heap-dump benchmark (driven from C++ through JNI). */
public class HeapBench {
  static Object[] keep;

  /** Keeps n small live objects reachable. */
  public static void fill(int n) {
    keep = new Object[n];
    for (int i = 0; i < n; i++) keep[i] = new PlatformFixture.Marker(i);
  }

  /** Requests one level-2 heap dump; answers the dump's size in bytes (-1 on failure). */
  public static native long dumpBytes();
}
