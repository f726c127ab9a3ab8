package weblogic.ejb20.internal;

/** EJB invocation hook: application, bean method and URL of each call. */
public class BaseEJBObject {
    public static native void startBeanRequest(String application, String name, String url);

    public static native void finishBeanRequest(String application, String name, String url);
}
