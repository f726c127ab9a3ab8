package orvsample;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import java.io.IOException;

/** The sample application's one page: a short text, or a server error for /fail. */
public class HelloServlet extends HttpServlet {
    private static final long serialVersionUID = 1L;

    @Override
    protected void doGet(HttpServletRequest req, HttpServletResponse res) throws IOException {
        if ("/fail".equals(req.getServletPath())) {
            res.sendError(HttpServletResponse.SC_INTERNAL_SERVER_ERROR, "failing on purpose");
            return;
        }
        res.setContentType("text/plain");
        res.getWriter().println("hello from " + req.getContextPath());
    }
}
