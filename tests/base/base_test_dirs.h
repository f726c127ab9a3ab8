// Temporary installation directories for the log and property tests.
#ifndef ORV_TESTS_BASE_BASE_TEST_DIRS_H
#define ORV_TESTS_BASE_BASE_TEST_DIRS_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace basetest {

// A fresh "<tmp>/orvhome.XXXXXX" with etc/ and logs/ inside; removed on destruction.
class TempHome {
 public:
  // mkdtemp fills in the XXXXXX of the local buffer and returns it, so path_ takes a copy before
  // the buffer goes away; when mkdtemp returns null, path_ is "/tmp".
  TempHome() {
    char tmpl[] = "/tmp/orvhome.XXXXXX";
    char* d = mkdtemp(tmpl);
    path_ = d != nullptr ? d : "/tmp";
    mkdir((path_ + "/etc").c_str(), 0755);
    mkdir((path_ + "/logs").c_str(), 0755);
  }
  ~TempHome() {
    // The path is single-quoted for the shell; a non-zero exit status of the removal is ignored.
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

  // Creates or truncates the file in binary mode; the parent directory must already exist, since
  // ofstream creates none, and a failed open is silent.
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream out(path_ + "/" + rel, std::ios::binary);
    out << content;
  }

  // Entry names come back in readdir order, not sorted; a missing directory gives an empty vector.
  std::vector<std::string> list(const std::string& rel) const {
    std::vector<std::string> names;
    DIR* d = opendir((path_ + "/" + rel).c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
  }

 private:
  std::string path_;
};

// An unreadable or missing file gives an empty string.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace basetest

#endif  // ORV_TESTS_BASE_BASE_TEST_DIRS_H
