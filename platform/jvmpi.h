// The profiler interface the probe is written against (version 1.1 of the JVM's
// profiler interface), declared here by the project itself: only what the probe
// uses. No JVM on this platform provides it any more; platform/jvmti_jvmpi.*
// implements it on top of JVMTI and tests/support/fake_jvmpi.* is a scriptable
// double for unit tests.
#ifndef ORV_PLATFORM_JVMPI_H
#define ORV_PLATFORM_JVMPI_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asked for through JavaVM::GetEnv.
#define JVMPI_VERSION_1_1 ((jint)0x10000002)

// Event type codes.
#define JVMPI_EVENT_METHOD_ENTRY ((jint)1)
#define JVMPI_EVENT_METHOD_EXIT ((jint)3)
#define JVMPI_EVENT_THREAD_START ((jint)33)
#define JVMPI_EVENT_THREAD_END ((jint)34)
#define JVMPI_EVENT_CLASS_LOAD_HOOK ((jint)35)
#define JVMPI_EVENT_HEAP_DUMP ((jint)37)
#define JVMPI_EVENT_CLASS_LOAD ((jint)42)
#define JVMPI_EVENT_CLASS_UNLOAD ((jint)43)
#define JVMPI_EVENT_JVM_INIT_DONE ((jint)46)
#define JVMPI_EVENT_JVM_SHUT_DOWN ((jint)47)
#define JVMPI_EVENT_GC_START ((jint)60)
#define JVMPI_EVENT_GC_FINISH ((jint)61)
// Added to the type of an event delivered because RequestEvent asked for it.
#define JVMPI_REQUESTED_EVENT ((jint)0x10000000)

// Result codes.
#define JVMPI_SUCCESS ((jint)0)
#define JVMPI_NOT_AVAILABLE ((jint)1)
#define JVMPI_FAIL ((jint)-1)

// Thread status (GetThreadStatus): one state plus the two flag bits.
#define JVMPI_THREAD_RUNNABLE ((jint)1)
#define JVMPI_THREAD_MONITOR_WAIT ((jint)2)
#define JVMPI_THREAD_CONDVAR_WAIT ((jint)3)
#define JVMPI_THREAD_SUSPENDED ((jint)0x8000)
#define JVMPI_THREAD_INTERRUPTED ((jint)0x4000)

// Heap dumps: the level asked for, and the record tags of a level-2 dump.
#define JVMPI_DUMP_LEVEL_2 ((jint)2)

#define JVMPI_GC_ROOT_JNI_GLOBAL 0x01
#define JVMPI_GC_ROOT_JNI_LOCAL 0x02
#define JVMPI_GC_ROOT_JAVA_FRAME 0x03
#define JVMPI_GC_ROOT_NATIVE_STACK 0x04
#define JVMPI_GC_ROOT_STICKY_CLASS 0x05
#define JVMPI_GC_ROOT_THREAD_BLOCK 0x06
#define JVMPI_GC_ROOT_MONITOR_USED 0x07
#define JVMPI_GC_ROOT_UNKNOWN 0xff
#define JVMPI_GC_CLASS_DUMP 0x20
#define JVMPI_GC_INSTANCE_DUMP 0x21
#define JVMPI_GC_OBJ_ARRAY_DUMP 0x22
#define JVMPI_GC_PRIM_ARRAY_DUMP 0x23

// Basic-type codes used for static field values and primitive arrays in a dump.
#define JVMPI_CLASS ((jint)2)
#define JVMPI_BOOLEAN ((jint)4)
#define JVMPI_CHAR ((jint)5)
#define JVMPI_FLOAT ((jint)6)
#define JVMPI_DOUBLE ((jint)7)
#define JVMPI_BYTE ((jint)8)
#define JVMPI_SHORT ((jint)9)
#define JVMPI_INT ((jint)10)
#define JVMPI_LONG ((jint)11)

// An object (or class) identity as the interface hands it out. Object ids in a
// heap dump are sizeof(jobjectID) bytes wide, in the machine's byte order.
typedef struct OpaqueObjectId* jobjectID;

typedef struct OpaqueRawMonitor* JVMPI_RawMonitor;

typedef struct {
  jint lineno;  // -1 when unknown (native and synthetic frames)
  jmethodID method_id;
} JVMPI_CallFrame;

typedef struct {
  JNIEnv* env_id;  // the thread whose stack is asked for
  jint num_frames;  // out: frames filled in
  JVMPI_CallFrame* frames;  // caller-provided, room for the requested depth
} JVMPI_CallTrace;

typedef struct {
  char* field_name;
  char* field_signature;
} JVMPI_Field;

typedef struct {
  char* method_name;
  char* method_signature;
  jint start_lineno;
  jint end_lineno;
  jmethodID method_id;
} JVMPI_Method;

typedef struct {
  jint event_type;  // one of the JVMPI_EVENT_* codes, plus JVMPI_REQUESTED_EVENT
  JNIEnv* env_id;  // the thread the event belongs to

  union {
    struct {
      const char* class_name;
      const char* source_name;
      jint num_interfaces;
      jint num_methods;
      JVMPI_Method* methods;
      jint num_static_fields;
      JVMPI_Field* statics;
      jobjectID class_id;
    } class_load;

    struct {
      unsigned char* class_data;
      jint class_data_len;
      unsigned char* new_class_data;  // out: replacement, from malloc_f
      jint new_class_data_len;  // out
      void* (*malloc_f)(unsigned int size);
    } class_load_hook;

    struct {
      jobjectID class_id;
    } class_unload;

    struct {
      jint dump_level;
      char* begin;  // first byte of the dump
      char* end;  // one past its last byte
    } heap_dump;

    struct {
      jmethodID method_id;
    } method;

    struct {
      char* thread_name;
      char* group_name;
      char* parent_name;
      jobjectID thread_id;
      JNIEnv* thread_env_id;
    } thread_start;

    struct {
      jlong used_objects;
      jlong used_object_space;
      jlong total_object_space;
    } gc_info;
  } u;
} JVMPI_Event;

// Argument of RequestEvent(JVMPI_EVENT_HEAP_DUMP, ...).
typedef struct {
  jint heap_dump_level;
} JVMPI_HeapDumpArg;

typedef struct {
  jint version;

  // Installed by the profiler: every enabled or requested event arrives here,
  // on the thread the event belongs to.
  void (*NotifyEvent)(JVMPI_Event* event);

  jint (*EnableEvent)(jint event_type, void* arg);
  jint (*DisableEvent)(jint event_type, void* arg);
  // Delivers one event synchronously to NotifyEvent on the calling thread.
  // CLASS_LOAD takes the class's jobjectID as arg; HEAP_DUMP a JVMPI_HeapDumpArg*
  // (or null for level 2).
  jint (*RequestEvent)(jint event_type, void* arg);

  void (*GetCallTrace)(JVMPI_CallTrace* trace, jint depth);
  jobjectID (*GetMethodClass)(jmethodID method);
  jint (*GetThreadStatus)(JNIEnv* env);

  void (*DisableGC)(void);
  void (*EnableGC)(void);

  JVMPI_RawMonitor (*RawMonitorCreate)(char* name);
  void (*RawMonitorEnter)(JVMPI_RawMonitor monitor);
  void (*RawMonitorExit)(JVMPI_RawMonitor monitor);
  void (*RawMonitorWait)(JVMPI_RawMonitor monitor, jlong millis);
  void (*RawMonitorNotifyAll)(JVMPI_RawMonitor monitor);
  void (*RawMonitorDestroy)(JVMPI_RawMonitor monitor);
} JVMPI_Interface;

#ifdef __cplusplus
}
#endif

#endif  // ORV_PLATFORM_JVMPI_H
