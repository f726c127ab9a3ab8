// OrvelaBase: the virtual base of every manager, agent and container. It carries
// the object's class name and the logging calls that prefix a message with that
// name and the caller's source position.
#ifndef ORV_BASE_ORVELA_BASE_H
#define ORV_BASE_ORVELA_BASE_H

class OrvelaBase {
 public:
  explicit OrvelaBase(const char* className);
  OrvelaBase(const OrvelaBase& other);
  OrvelaBase& operator=(const OrvelaBase& other);
  virtual ~OrvelaBase();

  const char* getClassName() const { return clsName_; }

  // Each writes "[<class> (<file>@<line>)] <msg> \n" to the native log at the
  // call's level: _log and _logInfo INFO (0), _logDebug DEBUG (1), _logWarn
  // WARNING (-1), _logError ERROR (-2). The line is built on the stack; a line
  // longer than the buffer is cut and marked.
  bool _log(const char* file, int line, const char* msg) const;
  bool _logInfo(const char* file, int line, const char* msg) const;
  bool _logDebug(const char* file, int line, const char* msg) const;
  bool _logWarn(const char* file, int line, const char* msg) const;
  bool _logError(const char* file, int line, const char* msg) const;

  // Size of the stack buffer a log line is formatted into.
  static constexpr int kLogLineSize = 3072;

 private:
  bool logAt(int level, const char* file, int line, const char* msg) const;

  char* clsName_;
};

#endif  // ORV_BASE_ORVELA_BASE_H
