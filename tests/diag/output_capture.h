// Captures everything written to standard output and standard error (file
// descriptors 1 and 2, so C stdio, the native log before it has a file, and the
// JVM's own streams alike) between start() and stop().
#ifndef ORV_TESTS_DIAG_OUTPUT_CAPTURE_H
#define ORV_TESTS_DIAG_OUTPUT_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The messages of the probe-log lines in `raw` (the log writes to standard
// output while it has no file): "<time>  <LEVEL>: <message> \n" becomes
// "<message>\n"; any other text stays as it is.
inline std::string logMessages(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    bool hasEnd = end != std::string::npos;
    std::string line = raw.substr(pos, hasEnd ? end - pos : std::string::npos);
    pos = hasEnd ? end + 1 : raw.size();
    // asctime's 24 characters, two blanks, the level word ending in ':', a blank
    size_t blank = line.size() > 26 && line.compare(24, 2, "  ") == 0 ? line.find(' ', 26) : std::string::npos;
    if (blank != std::string::npos && line[blank - 1] == ':') {
      line = line.substr(blank + 1);
      if (!line.empty() && line.back() == ' ') line.pop_back();
    }
    out += line;
    if (hasEnd) out += '\n';
  }
  return out;
}

class OutputCapture {
 public:
  OutputCapture() = default;
  ~OutputCapture() {
    if (active_) stop();
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  bool start() {
    char name[] = "/tmp/orv_diag_capture.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return false;
    path_ = name;
    fflush(stdout);
    fflush(stderr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    active_ = true;
    return true;
  }

  // Restores the streams and returns what was written meanwhile.
  std::string stop() {
    if (!active_) return text_;
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    active_ = false;
    text_.clear();
    if (FILE* f = fopen(path_.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text_.append(buf, n);
      fclose(f);
    }
    unlink(path_.c_str());
    return text_;
  }

 private:
  bool active_ = false;
  int savedOut_ = -1;
  int savedErr_ = -1;
  std::string path_;
  std::string text_;
};

#endif  // ORV_TESTS_DIAG_OUTPUT_CAPTURE_H
