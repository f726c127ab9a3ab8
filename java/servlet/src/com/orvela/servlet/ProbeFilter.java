package com.orvela.servlet;

import com.orvela.probe.ThreadManager;
import jakarta.servlet.FilterChain;
import jakarta.servlet.ServletException;
import jakarta.servlet.http.HttpFilter;
import jakarta.servlet.http.HttpServletMapping;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;

/**
 * Records every request it sees as one servlet request: started before the rest
 * of the chain runs, finished after it, with an error recorded when the chain
 * throws or answers with a server error (status 500 and above). The request is
 * named by the servlet the container chose for it, the application by its context
 * path, and the URL is the request URI with its query string.
 */
public class ProbeFilter extends HttpFilter {
    private static final long serialVersionUID = 1L;

    /** The name of the servlet that serves the request ("default" for static content). */
    static String servletName(HttpServletRequest req) {
        HttpServletMapping m = req.getHttpServletMapping();
        String name = m != null ? m.getServletName() : null;
        return name == null || name.isEmpty() ? req.getServletPath() : name;
    }

    static String url(HttpServletRequest req) {
        String q = req.getQueryString();
        return q == null ? req.getRequestURI() : req.getRequestURI() + "?" + q;
    }

    @Override
    protected void doFilter(HttpServletRequest req, HttpServletResponse res, FilterChain chain)
            throws IOException, ServletException {
        if (!ProbeListener.isRunning()) {
            chain.doFilter(req, res);
            return;
        }
        String name = servletName(req);
        String app = req.getContextPath().isEmpty() ? "/" : req.getContextPath();
        String url = url(req);
        String user = req.getRemoteUser();
        ThreadManager.startNativeHttpRequest(null, name, app, url, user == null ? "" : user);
        boolean failed = true;
        try {
            chain.doFilter(req, res);
            failed = res.getStatus() >= 500;
        } finally {
            if (failed) {
                ThreadManager.errorNativeHttpRequest(name, app, url);
            }
            ThreadManager.finishNativeHttpRequest(name);
        }
    }
}
