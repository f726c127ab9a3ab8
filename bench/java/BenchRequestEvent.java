import jdk.jfr.Category;
import jdk.jfr.Description;
import jdk.jfr.Label;
import jdk.jfr.Name;
import jdk.jfr.StackTrace;

/**
 * The JFR counterpart of a servlet request record: the same three texts, the wall
 * clock of begin() and commit() (JFR's own start time and duration), and the
 * thread's CPU time at both ends. No stack trace, like the probe's record.
 */
@Name("orvbench.ServletRequest")
@Label("Servlet request")
@Category("Benchmark")
@Description("A servlet request recorded the way a JFR user would")
@StackTrace(false)
final class BenchRequestEvent extends jdk.jfr.Event {
    @Label("Request name")
    String name;

    @Label("Application")
    String application;

    @Label("URL")
    String url;

    @Label("Thread CPU time at start (ns)")
    long cpuStart;

    @Label("Thread CPU time at end (ns)")
    long cpuEnd;
}
