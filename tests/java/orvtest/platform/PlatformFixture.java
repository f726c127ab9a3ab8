package orvtest.platform;

import java.util.ArrayList;
import java.util.List;

/**
 * Fixture application for the platform layer's end-to-end tests. Its natives live
 * in the test consumer library (loaded with -agentpath); it prints "RESULT" lines
 * that the test script checks next to the consumer's own output file.
 */
public class PlatformFixture {
  static native boolean myEnvMatches(String threadName);
  static native String describeCaller();
  static native String stackOf(String threadName, int depth);
  static native int statusOf(String threadName);
  static native String heapCount(String className);
  static native String badRequests();
  static native String rawMonitorCheck();
  static native String waitCheck();
  static native String endedEnvCheck(String endedThreadName);
  static native boolean holdsEnvOf(String threadName, String endedThreadName);
  static native int suspendedStatusOf(Thread thread, String threadName);

  static void reuserBody() {
    try {
      Thread.sleep(60000);
    } catch (InterruptedException e) {
      // ends the thread
    }
  }

  /** Instances counted by the heap dump test. */
  static final class Marker {
    final int n;
    Marker(int n) {
      this.n = n;
    }
  }

  static final Object LOCK = new Object();
  static volatile boolean spin = true;
  static volatile long sink;

  static void sleepDeep() throws InterruptedException {
    Thread.sleep(60000); // SLEEP-LINE
  }

  static void waitFor(Thread t, Thread.State state) throws InterruptedException {
    for (int i = 0; i < 500 && t.getState() != state; i++) Thread.sleep(10);
  }

  public static void main(String[] args) throws Exception {
    String mode = args.length > 0 ? args[0] : "all";
    System.out.println("RESULT greeting=" + HookTarget.greeting());
    if (mode.equals("quick")) {
      for (int i = 0; i < 1000; i++) sink += new Marker(i).n;
      System.out.println("RESULT done");
      return;
    }

    Thread worker = new Thread(() -> System.out.println("RESULT worker_env=" + myEnvMatches("orvtest-worker")),
        "orvtest-worker");
    worker.start();
    worker.join();
    // Threads started after the worker ended may get its JNIEnv. Each one is
    // ended (and joined: its THREAD_END has been delivered by then) once the next
    // sleeps, so at the check the env belongs to nobody or to the last one, which
    // sleeps in reuserBody; a thread on its way out (out of its body, its end not
    // yet reported) would own the env with no frames. The check shows most when
    // the env was reused, so threads are started (at most 64) until the live one
    // holds it; only a few runs get it among the first eight.
    Thread reuser = null;
    for (int i = 0; i < 64; i++) {
      Thread t = new Thread(PlatformFixture::reuserBody, "orvtest-reuser-" + i);
      t.setDaemon(true);
      t.start();
      waitFor(t, Thread.State.TIMED_WAITING);
      if (reuser != null) {
        reuser.interrupt();
        reuser.join(10000);
      }
      reuser = t;
      if (i >= 7 && holdsEnvOf(t.getName(), "orvtest-worker")) break;
    }
    System.out.println("RESULT env_reuse=" + endedEnvCheck("orvtest-worker"));
    reuser.interrupt();

    System.gc();
    Thread.sleep(500); // GC events arrive from the layer's own thread

    System.out.println("RESULT caller=" + describeCaller());
    System.out.println("RESULT bad=" + badRequests());
    System.out.println("RESULT monitor=" + rawMonitorCheck());
    Thread.currentThread().interrupt();
    String waits = waitCheck();
    System.out.println("RESULT waits=" + waits + " interrupt_kept=" + Thread.interrupted());

    Thread sleeper = new Thread(() -> {
      try {
        sleepDeep();
      } catch (InterruptedException e) {
        // ends the thread
      }
    }, "orvtest-sleeper");
    sleeper.setDaemon(true);
    sleeper.start();
    waitFor(sleeper, Thread.State.TIMED_WAITING);
    System.out.println("RESULT stack=" + stackOf("orvtest-sleeper", 12));
    System.out.println("RESULT status_sleeper=" + statusOf("orvtest-sleeper"));
    System.out.println("RESULT status_sleeper_suspended=" + suspendedStatusOf(sleeper, "orvtest-sleeper"));

    Thread blocked;
    synchronized (LOCK) {
      blocked = new Thread(() -> {
        synchronized (LOCK) {
          sink++;
        }
      }, "orvtest-blocked");
      blocked.setDaemon(true);
      blocked.start();
      waitFor(blocked, Thread.State.BLOCKED);
      System.out.println("RESULT status_blocked=" + statusOf("orvtest-blocked"));
    }

    Thread spinner = new Thread(() -> {
      Thread.currentThread().interrupt();
      while (spin) sink++;
    }, "orvtest-spinner");
    spinner.setDaemon(true);
    spinner.start();
    for (int i = 0; i < 500 && !spinner.isInterrupted(); i++) Thread.sleep(10);
    Thread.sleep(50);
    System.out.println("RESULT status_spinner=" + statusOf("orvtest-spinner"));
    spin = false;
    spinner.join();

    int count = 12345;
    if (mode.startsWith("heap=")) count = Integer.parseInt(mode.substring(5));
    List<Marker> keep = new ArrayList<>();
    for (int i = 0; i < count; i++) keep.add(new Marker(i));
    long t0 = System.nanoTime();
    String counted = heapCount("orvtest/platform/PlatformFixture$Marker");
    long t1 = System.nanoTime();
    System.out.println("RESULT heapcount=" + counted + " expected=" + keep.size());
    System.out.println("RESULT heapdump_ms=" + (t1 - t0) / 1000000);
    // A second dump sees the same count: nothing is left over from the first.
    System.out.println("RESULT heapcount2=" + heapCount("orvtest/platform/PlatformFixture$Marker"));
    sink += keep.size();

    sleeper.interrupt();
    sleeper.join();
    System.out.println("RESULT done");
  }
}
