// Thread dumps provoked with SIGQUIT, and stack traces of monitored threads.
#include "diag/thread_dump.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/probe_log.h"
#include "base/probe_state.h"
#include "base/safe_file.h"
#include "diag/os_linux.h"
#include "platform/jvmpi.h"
#include "platform/jvmpi_global.h"
#include "platform/virtual_threads.h"

namespace orv {

// readJavaCore sets this to the end of the standard-output file just before it signals, and
// processFile seeks here, so only the newly written dump is searched.
off_t gThreadDumpStartOffset = 0;
char* gProbeStdout = nullptr;
jclass gJavaLangString = nullptr;

namespace {

constexpr int kDefaultPollMs = 100;
constexpr int kDefaultCapMs = 5000;

// Null means kill(pid, SIGQUIT). A non-null sender also skips the check for an installed SIGQUIT
// handler in sigquitForbidden.
std::atomic<DumpSignalFn> gSignalFn{nullptr};
// While null, no thread resolves and getStackTrace returns null.
std::atomic<const StackTraceSource*> gTraceSource{nullptr};
// Both bounds are in milliseconds and stay positive: setDumpWaitForTest restores the defaults for
// zero or negative values.
std::atomic<int> gPollMs{kDefaultPollMs};
std::atomic<int> gCapMs{kDefaultCapMs};
// Serialises stringClass so that two threads cannot both create a global reference for the class.
std::mutex gStringClassMutex;

void dumpInfo(const char* msg) { ProbeLog::_logV(ProbeLog::kDebug, "NATIVE_THREADDUMP_INFO", msg); }
void dumpError(const char* msg) { ProbeLog::_logV(ProbeLog::kError, "NATIVE_THREADDUMP_ERROR", msg); }
void probeDebug(const char* msg) { ProbeLog::_logV(ProbeLog::kDebug, "PROBE_DEBUG", msg); }

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// java/lang/String as a global reference, looked up once.
jclass stringClass(JNIEnv* env) {
  // The lookup and log line run only until the first success; later calls return the cached global
  // reference under the lock.
  std::lock_guard<std::mutex> hold(gStringClassMutex);
  if (gJavaLangString != nullptr) return gJavaLangString;
  ProbeLog::_logV(ProbeLog::kInfo, "PROBE_INFO", "javastring is null");
  jclass local = env->FindClass("java/lang/String");
  if (local == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  // A global reference stays valid after this native frame returns; the local one is released
  // right away.
  gJavaLangString = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return gJavaLangString;
}

// Stores s at array[index]; false after a Java exception (cleared).
bool storeString(JNIEnv* env, jobjectArray array, jsize index, const char* s) {
  jstring js = env->NewStringUTF(s);
  if (js == nullptr) {
    env->ExceptionClear();
    return false;
  }
  // The local reference is dropped after each store, so a loop over up to 3 * kMaxStackTraceDepth
  // strings does not pile them up.
  env->SetObjectArrayElement(array, index, js);
  env->DeleteLocalRef(js);
  // SetObjectArrayElement can raise an exception, such as an index out of bounds; it is cleared
  // and reported as false.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  return true;
}

off_t fileSize(const char* path) {
  struct stat st;
  // -1 when stat fails; waitForDumpWritten compares this against the start offset.
  return stat(path, &st) == 0 ? st.st_size : -1;
}

}  // namespace

// --- the dump file ------------------------------------------------------------------

namespace {

// A file the JVM writes its thread dumps to, opened for reading only when it is
// a regular file: a FIFO would block the opening thread and a device such as
// /dev/zero would never end. Its size is not bounded; the reader seeks.
FILE* openDumpFile(const char* path) {
  // The largest off_t as the limit leaves the file size unbounded.
  return safefile::fopenRegular(path, "thread dump file", std::numeric_limits<off_t>::max());
}

}  // namespace

FILE* getProbeStdout() {
  // An empty path counts as unset.
  if (gProbeStdout == nullptr || gProbeStdout[0] == '\0') return nullptr;
  return openDumpFile(gProbeStdout);
}

off_t seekToEOF(FILE* f) {
  if (f == nullptr || fseeko(f, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(f);
  return end < 0 ? -1 : end;
}

int getProbeStdoutOffset(char* name, size_t nameSize, off_t* offset) {
  if (gProbeStdout == nullptr || gProbeStdout[0] == '\0') {
    dumpError("Can not get java system property orvela.probe.stdout");
    return -2;
  }
  ProbeLog::_logV(ProbeLog::kDebug, "getProbeStdoutOffset", gProbeStdout);
  // snprintf copies the path, cut to fit nameSize and always terminated.
  if (name != nullptr && nameSize > 0) std::snprintf(name, nameSize, "%s", gProbeStdout);
  FILE* f = openDumpFile(gProbeStdout);
  if (f == nullptr) {
    char msg[kStdoutPathSize + 64];
    std::snprintf(msg, sizeof msg, "Can not open orvela.probe.stdout:%s", gProbeStdout);
    dumpError(msg);
    return -3;
  }
  int rc = 0;
  // On a failed seek or tell rc is -1 and *offset is left as the caller set it.
  if (fseeko(f, 0, SEEK_END) != 0) {
    dumpError("fseek failed");
    rc = -1;
  } else {
    off_t end = ftello(f);
    if (end < 0) {
      dumpError("ftell failed");
      rc = -1;
    } else if (offset != nullptr) {
      *offset = end;
    }
  }
  std::fclose(f);
  return rc;
}

bool argsForbidSigquit(int argc, char* const* argv) {
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    // Only an argument equal to "-Xrs" in full counts; "-Xrs:foo" or "-Xrsx" does not.
    if (argv[i] != nullptr && std::strcmp(argv[i], "-Xrs") == 0) return true;
  }
  return false;
}

bool sigquitWouldEndProcess() {
  struct sigaction current;
  // If the current disposition cannot be read, the signal is treated as fatal, so no dump is
  // attempted.
  if (sigaction(SIGQUIT, nullptr, &current) != 0) return true;
  // With SA_SIGINFO set the handler sits in sa_sigaction, so only a plain disposition equal to
  // SIG_DFL counts as ending the process; SIG_IGN or any handler does not.
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

bool sigquitForbidden() {
  bool forbidden;
  // The JVM's own argument vector is preferred; otherwise the process command line is read and
  // freed after the check.
  if (jvmArgv() != nullptr) {
    forbidden = argsForbidSigquit(jvmArgc(), jvmArgv());
  } else {
    int argc = 0;
    char** argv = getCommandLineArgs(argc);
    forbidden = argsForbidSigquit(argc, argv);
    freeCommandLineArgs(argv);
  }
  // -Xrs may also come from an options variable or an embedding launcher: without
  // a handler the signal's default action would end the process.
  return forbidden || (gSignalFn.load() == nullptr && sigquitWouldEndProcess());
}

int sendDumpSignal() {
  DumpSignalFn fn = gSignalFn.load();
  if (fn != nullptr) return fn();
  // The result is 0 or kill's errno, while a test sender's return code is passed through
  // unchanged.
  return kill(getProcessId(), SIGQUIT) == 0 ? 0 : errno;
}

bool waitForDumpWritten(const char* path, off_t from, int pollMs, int capMs) {
  if (path == nullptr || pollMs <= 0) return false;
  off_t last = -1;
  // With the default 100 ms and 5000 ms there are at most 50 polls. It succeeds when a size beyond
  // from matches the previous poll. For example, with from=1000 and sizes 1000, 4000, 9000, 9000,
  // it is true after the fourth poll. A file that never grows, or keeps growing, gives false at
  // the cap. A capMs of zero or below polls nothing.
  for (int waited = 0; waited < capMs; waited += pollMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    off_t now = fileSize(path);
    if (now > from && now == last) return true;
    last = now;
  }
  return false;
}

int generateThreadDump(JNIEnv*, char* name, size_t nameSize, off_t* offset) {
  // The end of the file is taken before the signal, so *offset marks where the new dump will
  // start.
  int rc = getProbeStdoutOffset(name, nameSize, offset);
  if (rc != 0) return rc;
  static std::atomic<bool> toldVirtual{false};
  // exchange lets only the first caller log the note, even when several threads call at once.
  if (orvplatform::virtualThreadsFollowed() && !toldVirtual.exchange(true)) {
    // The JVM's own dump (SIGQUIT) shows each carrier with its own frames only.
    ProbeLog::_logInfo("Thread dumps list platform threads only: virtual threads and their stacks are not in them");
  }
  if (sigquitForbidden()) {
    dumpError("Thread dump refused: the JVM runs with -Xrs, so SIGQUIT would end it");
    return -1;
  }
  char msg[128];
  std::snprintf(msg, sizeof msg, "start sending sigquit to processId (%d)", getProcessId());
  dumpInfo(msg);
  int err = sendDumpSignal();
  if (err != 0) {
    std::snprintf(msg, sizeof msg, "Unable to send SIGQUIT to JVM process. Err(%d)\n", err);
    dumpError(msg);
    return -1;
  }
  dumpInfo("successfully send sigquit");
  // 0 is returned whether or not the file was seen to settle within the cap.
  waitForDumpWritten(gProbeStdout, offset != nullptr ? *offset : 0, gPollMs.load(), gCapMs.load());
  return 0;
}

// --- the dump text ------------------------------------------------------------------

long threadNidOf(const char* line) {
  // A header line begins, after blanks, with the quoted thread name.
  if (line == nullptr || *skipBlanks(line) != '"') return -1;
  // The thread name comes first and may hold anything: take the last field.
  const char* nid = nullptr;
  // The last " nid=" is kept, so a thread named "x nid=5" cannot be taken for its real id, which
  // comes later.
  for (const char* p = std::strstr(line, " nid="); p != nullptr; p = std::strstr(p + 1, " nid=")) nid = p;
  if (nid == nullptr) return -1;
  nid += 5;
  int base = 10;
  // "nid=0x1f2e" parses in base 16 and "nid=7982" in base 10, and both give 7982.
  if (nid[0] == '0' && (nid[1] == 'x' || nid[1] == 'X')) {
    base = 16;
    nid += 2;
  }
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(nid, &end, base);
  // No digits, overflow, a negative value or a trailing character other than white space, as in
  // "nid=12abc", all give -1.
  if (end == nid || errno != 0 || v < 0) return -1;
  if (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r') return -1;
  return v;
}

int parseThreadDump(FILE* f, long kernelTid, int depth, std::vector<DumpFrame>& frames) {
  frames.clear();
  // frames was cleared first, so an early return leaves the caller with none.
  if (f == nullptr || depth <= 0 || kernelTid <= 0) return 0;
  char* line = nullptr;
  size_t cap = 0;
  bool inSection = false;
  // getline allocates and grows line as needed; it is freed once after the loop.
  while (getline(&line, &cap, f) >= 0) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (!inSection) {
      // Only the first section whose header matches kernelTid, counted from the current position,
      // is collected.
      inSection = threadNidOf(line) == kernelTid;
      continue;
    }
    const char* t = skipBlanks(line);
    if (startsWith(t, "- ") || startsWith(t, "java.lang.Thread.State:")) continue;
    if (!startsWith(t, "at ")) break;  // the section ends
    // Past depth the frame lines are still read until the section ends, but they are not kept.
    if (static_cast<int>(frames.size()) >= depth) continue;
    std::string text(t + 3);
    size_t paren = text.find('(');
    if (paren == std::string::npos) continue;
    // "com.x.Foo.bar(Foo.java:12)" is cut to "com.x.Foo.bar" and split at the last dot into class
    // "com.x.Foo" and method "bar". A line with no '(' or no dot is skipped.
    text.resize(paren);
    size_t dot = text.rfind('.');
    if (dot == std::string::npos) continue;
    frames.push_back(DumpFrame{text.substr(0, dot), text.substr(dot + 1)});
  }
  std::free(line);
  return static_cast<int>(frames.size());
}

int processJavaCore(JNIEnv* env, FILE* f, long kernelTid, jobjectArray array, int depth) {
  std::vector<DumpFrame> frames;
  parseThreadDump(f, kernelTid, depth, frames);
  int stored = 0;
  for (const DumpFrame& fr : frames) {
    // Each frame takes three slots; the third is empty because a dump prints no signature.
    jsize at = static_cast<jsize>(3 * stored);
    if (!storeString(env, array, at, fr.className.c_str()) || !storeString(env, array, at + 1, fr.methodName.c_str()) ||
        !storeString(env, array, at + 2, "")) {
      break;
    }
    ++stored;
  }
  return stored;
}

int processFile(JNIEnv* env, const char* fileName, int32_t threadHandle, long kernelTid, jobjectArray array,
                int depth) {
  // A null fileName means the standard-output file.
  FILE* f = fileName != nullptr ? openDumpFile(fileName) : getProbeStdout();
  if (f == nullptr) {
    probeDebug("Cannot get probe stdout to read stack trace");
    return 0;
  }
  // The seek skips earlier dumps in the same file, which could hold an older section for the same
  // thread.
  if (fseeko(f, gThreadDumpStartOffset, SEEK_SET) != 0) {
    probeDebug("Cannot seek to starting offset for probe stdout");
    std::fclose(f);
    return 0;
  }
  int n = processJavaCore(env, f, kernelTid, array, depth);
  std::fclose(f);
  char msg[kStdoutPathSize + 96];
  std::snprintf(msg, sizeof msg, "Searched thread dump in %s for thread id %d", fileName != nullptr ? fileName : "stdout",
                static_cast<int>(threadHandle));
  probeDebug(msg);
  if (n == 0) {
    std::snprintf(msg, sizeof msg, "Stack trace for thread id %d was not found", static_cast<int>(threadHandle));
    probeDebug(msg);
  }
  return n;
}

int readJavaCore(JNIEnv* env, int32_t threadHandle, long kernelTid, jobjectArray array, int depth) {
  char msg[128];
  std::snprintf(msg, sizeof msg, "Getting stack trace for thread id %d", static_cast<int>(threadHandle));
  probeDebug(msg);
  // It is reset first, so an early return leaves it at 0.
  gThreadDumpStartOffset = 0;
  FILE* f = getProbeStdout();
  if (f == nullptr) {
    probeDebug("Cannot get probe stdout to save EOF offset");
    return 0;
  }
  off_t end = seekToEOF(f);
  std::fclose(f);
  if (end < 0) {
    probeDebug("Cannot get EOF offset from probe stdout");
    return 0;
  }
  // The end is recorded before the signal, so the parse below starts where the new dump begins.
  gThreadDumpStartOffset = end;
  if (sigquitForbidden()) {
    dumpError("Stack trace from a thread dump refused: the JVM runs with -Xrs, so SIGQUIT would end it");
    return 0;
  }
  std::snprintf(msg, sizeof msg, "Current time is %ld", static_cast<long>(std::time(nullptr)));
  probeDebug(msg);
  if (sendDumpSignal() != 0) {
    probeDebug("Signal to obtain stack trace for thread could not be sent");
    return 0;
  }
  probeDebug("Signal sent to obtain stack trace for thread");
  waitForDumpWritten(gProbeStdout, end, gPollMs.load(), gCapMs.load());
  // The file is reopened and read from gThreadDumpStartOffset, whether or not the wait saw it
  // settle.
  return processFile(env, nullptr, threadHandle, kernelTid, array, depth);
}

// --- stack traces -------------------------------------------------------------------

jobjectArray getStackTrace(JNIEnv* env, jint threadHandle, jint depth) {
  if (ProbeState::isDisabled()) {
    dumpError("Probe is Disabled, cannot return stack trace");
    return nullptr;
  }
  if (depth <= 0) return nullptr;
  // The array below has 3 * depth elements, at most 3072. Slots no frame fills stay null.
  if (depth > kMaxStackTraceDepth) depth = kMaxStackTraceDepth;
  jclass str = stringClass(env);
  if (str == nullptr) return nullptr;
  jobjectArray array = env->NewObjectArray(3 * depth, str, nullptr);
  if (array == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  JVMPI_Interface* jvmpi = currentJvmpi();
  const StackTraceSource* source = gTraceSource.load();
  long kernelTid = 0;
  // Without the profiler interface, an installed source or a live thread for the handle, target is
  // null. The array is then dropped and null is returned before any fallback.
  JNIEnv* target =
      (jvmpi != nullptr && source != nullptr) ? source->resolveThread(threadHandle, &kernelTid) : nullptr;
  std::unique_ptr<JVMPI_CallFrame[]> frames(target != nullptr ? new (std::nothrow) JVMPI_CallFrame[depth] : nullptr);
  if (!frames) {
    env->DeleteLocalRef(array);
    return nullptr;
  }
  JVMPI_CallTrace trace;
  trace.env_id = target;
  trace.num_frames = 0;
  trace.frames = frames.get();
  jvmpi->GetCallTrace(&trace, depth);
  // A negative num_frames leaves count negative, so the loop does not run.
  int count = trace.num_frames < depth ? trace.num_frames : depth;
  for (int i = 0; i < count; ++i) {
    jmethodID id = frames[i].method_id;
    if (id == nullptr) break;
    const char* className = nullptr;
    const char* methodName = nullptr;
    const char* signature = nullptr;
    // For an unknown method a class-load event is requested for its class and the table is asked
    // once more. If the method is still unknown, the trace ends there.
    if (!source->findMethod(id, &className, &methodName, &signature)) {
      jobjectID cls = jvmpi->GetMethodClass(id);
      if (cls != nullptr) jvmpi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, cls);
      if (!source->findMethod(id, &className, &methodName, &signature)) break;
    }
    if (className == nullptr || methodName == nullptr || signature == nullptr) break;
    jsize at = static_cast<jsize>(3 * i);
    if (!storeString(env, array, at, className) || !storeString(env, array, at + 1, methodName) ||
        !storeString(env, array, at + 2, signature)) {
      break;
    }
  }
  // With no frames from the call trace, the dump fallback fills the same array from index 0.
  if (trace.num_frames <= 0 && threadHandle != 0) readJavaCore(env, threadHandle, kernelTid, array, depth);
  return array;
}

// --- tests --------------------------------------------------------------------------

void setStackTraceSource(const StackTraceSource* source) { gTraceSource.store(source); }

void setDumpSignalForTest(DumpSignalFn fn) { gSignalFn.store(fn); }

void setDumpWaitForTest(int pollMs, int capMs) {
  // Zero or negative values restore the defaults.
  gPollMs.store(pollMs > 0 ? pollMs : kDefaultPollMs);
  gCapMs.store(capMs > 0 ? capMs : kDefaultCapMs);
}

}  // namespace orv
