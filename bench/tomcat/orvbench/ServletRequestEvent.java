package orvbench;

import jdk.jfr.Category;
import jdk.jfr.Description;
import jdk.jfr.Label;
import jdk.jfr.Name;
import jdk.jfr.StackTrace;

/**
 * What a JFR user would record for a servlet request in place of the probe's start
 * and finish records: the same texts, JFR's own start time and duration, and the
 * thread's CPU time at both ends. No stack trace, like the probe's records.
 */
@Name("orvbench.TomcatServletRequest")
@Label("Servlet request")
@Category("Benchmark")
@Description("A servlet request recorded the way a JFR user would")
@StackTrace(false)
public final class ServletRequestEvent extends jdk.jfr.Event {
    @Label("Request name")
    String name;

    @Label("Application")
    String application;

    @Label("URL")
    String url;

    @Label("User")
    String user;

    @Label("Thread CPU time at start (ns)")
    long cpuStart;

    @Label("Thread CPU time at end (ns)")
    long cpuEnd;
}
