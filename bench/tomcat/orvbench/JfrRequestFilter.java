package orvbench;

import jakarta.servlet.FilterChain;
import jakarta.servlet.FilterConfig;
import jakarta.servlet.ServletException;
import jakarta.servlet.http.HttpFilter;
import jakarta.servlet.http.HttpServletMapping;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.time.Duration;
import jdk.jfr.Recording;

/**
 * The JFR counterpart of the probe's servlet filter, for the Tomcat cost
 * benchmark: the same texts taken from the request the same way, one JFR event per
 * request begun before the rest of the chain and committed after it, and the
 * thread's CPU time read at both ends. The filter runs its own recording with only
 * this event enabled, kept on disk like a production recording (at most 64 MB).
 */
public class JfrRequestFilter extends HttpFilter {
    private static final long serialVersionUID = 1L;
    private static final ThreadMXBean MX = ManagementFactory.getThreadMXBean();
    private transient Recording recording;

    @Override
    public void init(FilterConfig config) throws ServletException {
        super.init(config);
        MX.setThreadCpuTimeEnabled(true);
        recording = new Recording();
        recording.setName("tomcat-cost");
        recording.enable(ServletRequestEvent.class).withoutStackTrace().withThreshold(Duration.ZERO);
        recording.setToDisk(true);
        recording.setMaxSize(64L << 20);
        recording.start();
    }

    @Override
    public void destroy() {
        if (recording != null) recording.close();
        super.destroy();
    }

    @Override
    protected void doFilter(HttpServletRequest req, HttpServletResponse res, FilterChain chain)
            throws IOException, ServletException {
        HttpServletMapping m = req.getHttpServletMapping();
        String name = m != null ? m.getServletName() : null;
        if (name == null || name.isEmpty()) name = req.getServletPath();
        String q = req.getQueryString();
        String user = req.getRemoteUser();
        ServletRequestEvent e = new ServletRequestEvent();
        e.begin();
        e.cpuStart = MX.getCurrentThreadCpuTime();
        e.name = name;
        e.application = req.getContextPath().isEmpty() ? "/" : req.getContextPath();
        e.url = q == null ? req.getRequestURI() : req.getRequestURI() + "?" + q;
        e.user = user == null ? "" : user;
        try {
            chain.doFilter(req, res);
        } finally {
            e.cpuEnd = MX.getCurrentThreadCpuTime();
            e.commit();
        }
    }
}
