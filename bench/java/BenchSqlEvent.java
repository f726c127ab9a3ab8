import jdk.jfr.Category;
import jdk.jfr.Description;
import jdk.jfr.Label;
import jdk.jfr.Name;
import jdk.jfr.StackTrace;

/**
 * The JFR counterpart of an SQL statement record: the statement and the data
 * source, the wall clock of begin() and commit(), and the thread's CPU time at
 * both ends. No stack trace, like the probe's record.
 */
@Name("orvbench.SqlStatement")
@Label("SQL statement")
@Category("Benchmark")
@Description("An SQL statement recorded the way a JFR user would")
@StackTrace(false)
final class BenchSqlEvent extends jdk.jfr.Event {
    @Label("Statement")
    String sql;

    @Label("Data source")
    String dataSource;

    @Label("Thread CPU time at start (ns)")
    long cpuStart;

    @Label("Thread CPU time at end (ns)")
    long cpuEnd;
}
