package orvtest.platform;

/** A class whose constant the platform test's class-load hook rewrites. */
public class HookTarget {
  public static String greeting() {
    return "ORIGINAL-GREETING";
  }
}
