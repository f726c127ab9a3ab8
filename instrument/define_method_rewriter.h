// Define-method rewrite: the class-file transformation behind the class-load
// hook's wrapper route. When a class that declares a configured define method
// (by default java/lang/ClassLoader.defineClass0 and java/lang/reflect/Proxy.
// defineClass0) is loaded, every call inside it to that method is redirected to a
// generated private method "orvprobe$<name>", which first hands loader, name and
// bytes to BcmBootstrap.instrumentClassStatic and then calls the real method with
// the bytes that came back.
//
// Everything here is a pure function over class bytes and the injector
// configuration: no JVM is needed. The hook layer owns the route flags and the
// JNI callback; it calls inspectHookClass, then rewriteDefineMethods.
#ifndef ORV_INSTRUMENT_DEFINE_METHOD_REWRITER_H
#define ORV_INSTRUMENT_DEFINE_METHOD_REWRITER_H

#include <cstddef>
#include <cstdint>

#include "instrument/class_file_reader.h"
#include "instrument/injector_config.h"

namespace orv {

struct ExceptionTableEntry {
  uint16_t start_pc;
  uint16_t end_pc;
  uint16_t handler_pc;
  uint16_t catch_type;
};

// A generated method body.
struct MethodData {
  uint16_t max_stack;
  uint16_t max_locals;
  uint32_t code_length;
  unsigned char* code;  // malloc
  uint16_t exception_table_length;
  ExceptionTableEntry* exception_table;  // malloc, or null when empty
};

void freeMethodData(MethodData* data);

// Access flags used by the rewrite.
enum : uint16_t {
  ACC_PRIVATE_FLAG = 0x0002,
  ACC_STATIC_FLAG = 0x0008,
  ACC_FINAL_FLAG = 0x0010,
};

// Names written into rewritten classes.
#define ORV_WRAPPER_PREFIX "orvprobe$"
#define ORV_INSTRUMENTER_CLASS "com/orvela/bcm/bootstrap/BcmBootstrap"
#define ORV_INSTRUMENTER_METHOD "instrumentClassStatic"
#define ORV_INSTRUMENTER_SIGNATURE "(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)[B"

// The wrapper body for one define method: loads loader, name, bytes, offset and
// length from their configured slots, calls the instrumenter (constant
// instrumenterIndex), and when it returns an array puts it in place of the bytes
// with offset 0 and the array's length; then calls the define method (constant
// defineIndex) with all its arguments and returns its result. Null, with an ERROR
// line, when the descriptor is malformed or does not return a reference, or a
// configured slot is not an argument of the expected kind (reference for loader,
// name and bytes; int for offset and length).
MethodData* generateWrapperMethod(uint16_t classAccessFlags, uint16_t methodAccessFlags,
                                   const DefineClassMethod* method, uint16_t instrumenterIndex,
                                   uint16_t defineIndex);

// The class-file rewrite for one configured define method. `view` is the parsed
// structure of classData. Returns the new class (both the record and its bytes
// malloc'd; release with freeClassData) or null when the class is not a target
// for this entry (no "Code" constant, no reference to the method, the wrapper
// already present) or cannot be rewritten (too many constants or methods, a
// generation failure; logged).
ClassData* instrumentDefineClass(const ClassData* classData, const DefineClassMethod* method,
                                  const ClassFileView* view);

// Frees a class-data record made here (its bytes and the record).
void freeClassData(ClassData* data);

// What the hook learnt about one class file.
enum class HookClassStatus {
  Supported,           // parsed; version 45-47 or 48.0
  BadMagic,            // logged "Bad class file magic %0X"
  UnsupportedVersion,  // silent
  Corrupt,             // logged "Class file corrupt", dumped as BadClass
};

// The hook's first steps over a class file: magic, version gate, constant pool
// and structure, this class's name. On Supported, `view` holds the parsed class
// (release with releaseClassFileView) and *dottedName (when not null) a malloc'd
// NUL-terminated copy of the name with '.' separators.
HookClassStatus inspectHookClass(const unsigned char* data, size_t length, ClassFileView* view,
                                 char** dottedName);

// Result of the wrapper route for one class.
struct DefineRewriteResult {
  ClassData* newClass;      // the rewritten class (freeClassData), or null: unchanged
  bool wrappedClassLoader;  // a classLoaderMethods entry succeeded
  bool wrappedProxy;        // a proxyMethods entry succeeded
};

// The wrapper route over a class already inspected as Supported: tries the
// class-loader entries (when tryClassLoader), then, if none succeeded, the proxy
// entries (when tryProxy). Entries whose class name matches are marked
// `instrumented` and never tried again. A rewritten class whose structure does
// not parse again is dropped (newClass null) while the flags stay as they were set.
DefineRewriteResult rewriteDefineMethods(const ClassFileView* view, bool tryClassLoader, bool tryProxy);

// One class through both steps; the result's newClass is null for every class
// that is passed on unchanged (bad magic, other version, corrupt, not a target).
DefineRewriteResult rewriteClassBytes(const unsigned char* data, size_t length, bool tryClassLoader,
                                      bool tryProxy);

// The callback route's exclusion test on an internal-form (slash) name: true for
// names beginning with "org", "java", "sun", "com.orvela", "com/orvela" or
// "sun/misc" (plain prefix tests).
bool classIsExcluded(const char* name);

// Clears every entry's `instrumented` mark (for a fresh run over the same
// configuration, as in tests and benchmarks).
void clearInstrumentedMarks();

}  // namespace orv

#endif  // ORV_INSTRUMENT_DEFINE_METHOD_REWRITER_H
