package orvtest.core;

/** Every configuration field, but none of the machine facts. */
public class FullConfig extends ScalarConfig {
    public static Class<?> object = Object.class;
    public static Class<?> clazz = Class.class;
    public static Class<?> string = String.class;
}
