package orvtest.heap;

import com.orvela.command.CommandAgent;
import com.orvela.command.ThreadDumpInfo;
import com.orvela.command.heap.HeapUtil;
import com.orvela.probe.ProbeSystem;
import com.orvela.probe.ThreadManager;
import com.orvela.probe.runtime.ProbeRuntime;
import java.io.InputStream;
import java.io.RandomAccessFile;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;

/**
 * Fixture for the heap-snapshot and thread-dump end-to-end tests. Starts the probe
 * (with a publish "server" inside this process that accepts and discards), then
 * runs one mode: snapshot, million, trace, dump or xrs. Results go to standard
 * error as "RESULT ..." lines; standard output is the JVM's dump file.
 */
public final class HeapFixture {
    /** Instances of these are counted exactly in the snapshot. */
    public static final class Marker {
        int a;
        long b;
    }

    public static final class Other {
        Object x;
    }

    static Object[] keep;
    public static final CountDownLatch release = new CountDownLatch(1);
    public static volatile int targetHandle;

    static void parkHere(CountDownLatch ready) throws InterruptedException {
        targetHandle = ProbeSystem.nativeGetCurrentThreadID();
        ready.countDown();
        release.await();
    }

    static void result(String s) {
        System.err.println("RESULT " + s);
        System.err.flush();
    }

    static void startSink() throws Exception {
        ServerSocket server = new ServerSocket(0, 50, InetAddress.getByName("127.0.0.1"));
        System.setProperty("orvela.ps.port", Integer.toString(server.getLocalPort()));
        Thread t = new Thread(() -> {
            while (true) {
                try {
                    Socket s = server.accept();
                    Thread r = new Thread(() -> {
                        byte[] buf = new byte[65536];
                        try (InputStream in = s.getInputStream()) {
                            while (in.read(buf) >= 0) {
                                // discard
                            }
                        } catch (Exception e) {
                            // connection ended
                        }
                    }, "ps-sink-reader");
                    r.setDaemon(true);
                    r.start();
                } catch (Exception e) {
                    return;
                }
            }
        }, "ps-sink");
        t.setDaemon(true);
        t.start();
    }

    /** The count column of the summary line of a class, or -1. */
    static long countOf(String summary, String className) {
        for (String line : summary.split("\n")) {
            String[] f = line.split(",");
            if (f.length == 5 && f[0].equals(className)) {
                return Long.parseLong(f[3]);
            }
        }
        return -1;
    }

    static void snapshot(int markers, int others) {
        keep = new Object[markers + others];
        for (int i = 0; i < markers; i++) {
            keep[i] = new Marker();
        }
        for (int i = 0; i < others; i++) {
            keep[markers + i] = new Other();
        }
        StringBuffer sb = new StringBuffer();
        long t0 = System.nanoTime();
        int rc = HeapUtil.getHeapSnapShotData(sb);
        long ms = (System.nanoTime() - t0) / 1_000_000;
        String s = sb.toString();
        String first = s.isEmpty() ? "" : s.substring(0, s.indexOf('\n'));
        result("snapshot rc=" + rc + " marker=" + countOf(s, "orvtest/heap/HeapFixture$Marker") + " other="
                + countOf(s, "orvtest/heap/HeapFixture$Other") + " ms=" + ms + " summary_bytes=" + s.length()
                + " totals=" + first + " env=" + HeapUtil.testHeapDumpEnvironmentNative());
    }

    public static Thread startTarget() throws InterruptedException {
        CountDownLatch ready = new CountDownLatch(1);
        Thread t = new Thread(() -> {
            try {
                parkHere(ready);
            } catch (InterruptedException e) {
                // end
            }
        }, "orv-target");
        t.setDaemon(true);
        t.start();
        ready.await();
        Thread.sleep(200);  // let it reach the wait
        return t;
    }

    public static void main(String[] args) throws Exception {
        String home = args[0];
        String mode = args[1];
        startSink();
        boolean started = ProbeRuntime.start(home, "node1", "server1", 20000);
        result("started=" + started);
        switch (mode) {
            case "snapshot":
                snapshot(12345, 777);
                break;
            case "million":
                snapshot(1_000_000, 10);
                break;
            case "trace": {
                startTarget();
                result("target_handle=" + targetHandle);
                String[] st = ThreadManager.getStackTrace(targetHandle, 32);
                boolean found = false;
                int frames = 0;
                if (st != null) {
                    for (int i = 0; i + 2 < st.length && st[i] != null; i += 3) {
                        frames++;
                        System.err.println("FRAME " + st[i] + " " + st[i + 1] + " " + st[i + 2]);
                        found |= st[i].equals("orvtest/heap/HeapFixture") && st[i + 1].equals("parkHere")
                                && st[i + 2].equals("(Ljava/util/concurrent/CountDownLatch;)V");
                    }
                }
                result("trace frames=" + frames + " parkHere=" + found);
                result("unknown_trace=" + (ThreadManager.getStackTrace(0x7ffffff0, 5) == null ? "null" : "array"));
                release.countDown();
                break;
            }
            case "dump":
            case "xrs": {
                startTarget();
                ThreadDumpInfo info = new ThreadDumpInfo();
                int rc = new CommandAgent().generateThreadDump(info);
                boolean section = false;
                if (rc == 0) {
                    try (RandomAccessFile f = new RandomAccessFile(info.getFileName(), "r")) {
                        f.seek(info.getOffSet());
                        byte[] rest = new byte[(int) (f.length() - info.getOffSet())];
                        f.readFully(rest);
                        String text = new String(rest, StandardCharsets.UTF_8);
                        int at = text.indexOf("\"orv-target\"");
                        section = text.startsWith("20") || text.contains("Full thread dump");
                        section &= at >= 0 && text.indexOf("orvtest.heap.HeapFixture.parkHere", at) > at;
                    }
                }
                result(mode + " rc=" + rc + " file=" + info.getFileName() + " offset=" + info.getOffSet()
                        + " section=" + section);
                release.countDown();
                break;
            }
            default:
                result("unknown mode " + mode);
        }
        result("alive=true");
        System.exit(0);
    }
}
