// The class-load hook: makes every class the application server defines pass
// through the Java-side bytecode instrumenter (com/orvela/bcm/bootstrap/
// BcmBootstrap). Two routes share the one hook event:
//
//  - callback route: once the application server's boot class has been seen, each
//    eligible class file is handed to BcmBootstrap.instrumentClassFromJVMPI and
//    the array it returns is what the JVM defines;
//  - wrapper route: the configured class loader (and proxy) classes get their
//    define methods wrapped (instrument/define_method_rewriter.h), so that from
//    then on classes pass through BcmBootstrap.instrumentClassStatic inside the
//    define call. Once a class loader is wrapped the callback route stops; once
//    both a class loader and a proxy class are wrapped the hook is turned off.
//
// Every failure passes the class on unchanged. Only class files of major version
// 45 to 47, and 48.0, are touched; the JVM's own buffer is never written.
//
// Threads: hook events arrive on whichever thread loads a class. The callback's
// in-progress state is per thread: a class loaded on the same thread while its
// callback runs (the instrumenter's own class loads) skips the callback route, and
// when that class has the very name being instrumented the callback's result is
// dropped. Other threads are not affected. The route flags only ever go from false
// to true.
#ifndef ORV_INSTRUMENT_CLASS_LOAD_HOOK_H
#define ORV_INSTRUMENT_CLASS_LOAD_HOOK_H

#include <jni.h>

#include "platform/jvmpi.h"

namespace orv {

// JVM initialisation done: looks up BcmBootstrap and its static method
// instrumentClassFromJVMPI "([BLjava/lang/String;)[B" and keeps them (a global
// reference). If either is missing the callback route stays off.
void notifyJVMInitDone(JVMPI_Event* event);

// One class-load-hook event. Always leaves new_class_data/new_class_data_len set:
// to the JVM's own buffer when the class is passed on unchanged, else to a copy
// allocated with the event's malloc_f.
void notifyClassLoadHookEvent(JVMPI_Event* event);

// The application server's boot class test on a dotted or slashed name:
// com.vor.ws.bootstrap.WSLauncher, weblogic.Server, or the probe's configured
// boot class (RUVI.bootclassname; its default when not configured). '.' and '/'
// compare equal.
bool isBootClassName(const char* name);
// The configured boot class name ('/' separators), from the start-up settings.
void setBootClassName(const char* name);

// Route state, for diagnostics and tests.
bool isInstrumentationActive();
bool isClassLoaderInstrumented();
bool isProxyInstrumented();
// The instrumenter was found at JVM-initialisation-done.
bool isInstrumenterAvailable();

// Test seams. A replacement for the Java callback: returns a malloc'd class file
// (length in *newLength) or null for "unchanged". While installed it is used
// instead of BcmBootstrap, with or without a JVM.
using HookInstrumenterForTest = unsigned char* (*)(JNIEnv* env, const unsigned char* data, int length,
                                                  const char* dottedName, int* newLength);
void setHookInstrumenterForTest(HookInstrumenterForTest fn);
// Forgets the route flags and the instrumenter (deleting its global reference
// through env when env is not null) and clears the configuration's marks.
void resetClassLoadHookForTest(JNIEnv* env);

}  // namespace orv

#endif  // ORV_INSTRUMENT_CLASS_LOAD_HOOK_H
