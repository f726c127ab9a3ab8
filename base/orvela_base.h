// OrvelaBase: the virtual base of every manager, agent and container. It carries
// the object's class name and the logging calls that prefix a message with that
// name and the caller's source position.
#ifndef ORV_BASE_ORVELA_BASE_H
#define ORV_BASE_ORVELA_BASE_H

#include <cstdarg>

namespace orv {

// The caller's source position for the logging calls below: the file's name
// without its folders, and the line. Every call site passes this one macro.
#define ORV_HERE __FILE_NAME__, __LINE__

class OrvelaBase {
 public:
  explicit OrvelaBase(const char* className);
  OrvelaBase(const OrvelaBase& other);
  OrvelaBase& operator=(const OrvelaBase& other);
  virtual ~OrvelaBase();

  const char* getClassName() const { return clsName_; }

  // Each formats its printf text and writes "[<class> (<file>@<line>)] <text> \n"
  // to the native log at the call's level: _log and _logInfo INFO (0), _logDebug
  // DEBUG (1), _logWarn WARNING (-1), _logError ERROR (-2). Call them with
  // ORV_HERE for file and line. The line is built on the stack (nothing is
  // formatted below the log's level); a line longer than the buffer is cut and
  // marked. Texts from elsewhere go in as an argument ("%s"), never as fmt.
  bool _log(const char* file, int line, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
  bool _logInfo(const char* file, int line, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
  bool _logDebug(const char* file, int line, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
  bool _logWarn(const char* file, int line, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
  bool _logError(const char* file, int line, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));

  // Size of the stack buffer a log line is formatted into.
  static constexpr int kLogLineSize = 3072;

 private:
  bool logAt(int level, const char* file, int line, const char* msg) const;
  bool logAtV(int level, const char* file, int line, const char* fmt, va_list args) const
      __attribute__((format(printf, 5, 0)));

  char* clsName_;
};

}  // namespace orv

#endif  // ORV_BASE_ORVELA_BASE_H
