// Thread dumps and stack traces.
//
// A full thread dump is written by the JVM itself on SIGQUIT into its standard
// output; the probe tells the Java side which file that is (the Java system
// property orvela.probe.stdout) and where the new dump starts. A stack trace of
// one monitored thread comes from the profiler interface's call trace, its
// frames named through the method table; when the interface gives no frames,
// the probe provokes a thread dump and reads the thread's section out of it.
//
// Threads are named by the registry's 32-bit handles. In a HotSpot dump a thread
// is recognised by its kernel thread id ("nid=0x..." in JDK 17, decimal in later
// JDKs), which the registry records when the thread's data is created on the
// thread itself.
//
// A JVM started with -Xrs installs no SIGQUIT handler, so the signal would end
// the process: the probe then refuses every dump that needs it.
//
// After the signal the probe waits for the dump to be written by watching the
// file grow: its size is polled every 100 ms until it has grown and stopped
// growing, for at most 5 seconds.
#ifndef ORV_DIAG_THREAD_DUMP_H
#define ORV_DIAG_THREAD_DUMP_H

#include <jni.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orv {

// Deepest stack trace handed to Java (deeper requests are cut to this).
constexpr int kMaxStackTraceDepth = 1024;
// Room for the standard-output path.
constexpr size_t kStdoutPathSize = 4096;

// The JVM's standard-output path (the Java side hands it down; owned, may stay
// null) and java/lang/String as a global reference (null until looked up).
extern char* gProbeStdout;
extern jclass gJavaLangString;

// The file offset where the last provoked dump starts.
extern off_t gThreadDumpStartOffset;

struct DumpFrame {
  std::string className;  // as the JVM prints it ('.' separators)
  std::string methodName;
};

// --- the dump file ------------------------------------------------------------
// The standard-output file opened for reading, or null (not set, cannot open).
FILE* getProbeStdout();
// Moves to the end of f: its offset, or -1.
off_t seekToEOF(FILE* f);
// The standard-output path into name and its current end into offset.
// 0, -1 (seek failed), -2 (property not set), -3 (cannot open).
int getProbeStdoutOffset(char* name, size_t nameSize, off_t* offset);

// Is SIGQUIT forbidden by these arguments (one of them is exactly "-Xrs")?
bool argsForbidSigquit(int argc, char* const* argv);
// Would SIGQUIT end this process (no handler installed, as under -Xrs)?
bool sigquitWouldEndProcess();
// Is SIGQUIT forbidden here: "-Xrs" among this process's arguments, or no
// handler for the signal (-Xrs given another way)?
bool sigquitForbidden();
// Sends the dump signal to this process: 0, or the errno of kill.
int sendDumpSignal();
// Waits until the file at path has grown beyond `from` and stopped growing,
// polling every pollMs, at most capMs. True when it did.
bool waitForDumpWritten(const char* path, off_t from, int pollMs, int capMs);

// Provokes a full thread dump: the path and start offset as getProbeStdoutOffset
// gives them. 0, or -1 (-Xrs, signal failed, seek failed), -2, -3.
int generateThreadDump(JNIEnv* env, char* name, size_t nameSize, off_t* offset);

// --- the dump text ----------------------------------------------------------------
// The thread number of a dump header line ('"name" ... nid=0x1f2e ...' or
// 'nid=7982'), or -1 when the line is no thread header.
long threadNidOf(const char* line);
// Reads f from its current position up to the section of the thread whose kernel
// id is kernelTid and collects at most depth of its frames. Annotation lines
// ("- locked", "- waiting on", any line starting with "- ") and the state line
// are passed over; any other line ends the section. Returns the frame count.
int parseThreadDump(FILE* f, long kernelTid, int depth, std::vector<DumpFrame>& frames);

// Parses f and stores the frames into array (3 elements per frame: class,
// method, ""): the number stored.
int processJavaCore(JNIEnv* env, FILE* f, long kernelTid, jobjectArray array, int depth);
// Opens fileName (the standard-output file when null) at gThreadDumpStartOffset and parses
// it as processJavaCore does.
int processFile(JNIEnv* env, const char* fileName, int32_t threadHandle, long kernelTid, jobjectArray array,
                int depth);
// The fallback: provoke a dump and read the thread's section out of it.
int readJavaCore(JNIEnv* env, int32_t threadHandle, long kernelTid, jobjectArray array, int depth);

// The stack trace native's body: 3 * depth strings, or null.
jobjectArray getStackTrace(JNIEnv* env, jint threadHandle, jint depth);

// --- tests ----------------------------------------------------------------------
// Replaces the signal sender (null restores kill(pid, SIGQUIT)) and the waiting
// bounds (0 restores 100 ms and 5000 ms).
// What a stack trace learns from the layers above diag/ (the thread registry and
// the method table); core/ installs it when the library is loaded. Without it no
// thread resolves and getStackTrace answers null.
struct StackTraceSource {
  // The JNIEnv of the live, uncancelled thread a registry handle names (its
  // kernel thread id in *kernelTid), or null.
  JNIEnv* (*resolveThread)(int32_t threadHandle, long* kernelTid);
  // False when the method table does not know id; else its class, method and
  // signature names (any of them may be null).
  bool (*findMethod)(jmethodID id, const char** className, const char** methodName, const char** signature);
};
void setStackTraceSource(const StackTraceSource* source);

using DumpSignalFn = int (*)();
void setDumpSignalForTest(DumpSignalFn fn);
void setDumpWaitForTest(int pollMs, int capMs);

}  // namespace orv

#endif  // ORV_DIAG_THREAD_DUMP_H
