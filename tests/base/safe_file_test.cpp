// Installation files are read only when they are regular files: the helper on
// its own, then the message catalogue and the property files, each with a FIFO
// (which would block the JVM's start-up), a link to /dev/zero (which would never
// end) and a directory in the file's place.
#include "base/safe_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "tests/base/base_test_dirs.h"

using namespace orv;

namespace {

using basetest::TempHome;

// What may stand at a path, made at `path`.
struct Kind {
  const char* name;
  std::function<void(const TempHome&, const std::string&)> make;
};

const Kind kNotRegular[] = {
    {"FIFO", [](const TempHome&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    {"link to /dev/zero", [](const TempHome&, const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
    {"directory", [](const TempHome&, const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
    {"link to a FIFO",
     [](const TempHome& h, const std::string& p) {
       std::string target = h.path() + "/elsewhere.fifo";
       ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
       ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
     }},
};

TEST(SafeFileTest, OnlyRegularFilesWithinTheBoundAreOpened) {
  TempHome home;
  std::string regular = home.path() + "/regular";
  home.write("regular", "0123456789");
  std::string link = home.path() + "/link";
  ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    off_t max;
    bool follow;
    int err;  // 0: opened
    const char* logged;
  } cases[] = {
      {regular, 10, true, 0, nullptr},
      {link, 10, true, 0, nullptr},              // a link to a regular file is fine
      {link, 10, false, ELOOP, "a symbolic link"},  // unless the caller forbids links
      {regular, 9, true, EFBIG, "is larger than 9 bytes"},
      {home.path() + "/missing", 10, true, ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.max));
    testing::internal::CaptureStderr();
    errno = 0;
    int fd = safefile::openRegular(c.path.c_str(), "test file", c.max, c.follow);
    int err = errno;
    std::string out = testing::internal::GetCapturedStderr();
    if (c.err == 0) {
      ASSERT_GE(fd, 0);
      char buf[32];
      EXPECT_EQ(safefile::readAll(fd, buf, sizeof buf), 10);
      EXPECT_STREQ(buf, "0123456789");
      close(fd);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(err, c.err);
      if (c.logged != nullptr) {
        EXPECT_NE(out.find("test file " + c.path), std::string::npos) << out;
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
      } else {
        EXPECT_EQ(out, "");  // a missing file is the caller's business
      }
    }
  }

  for (const Kind& k : kNotRegular) {
    SCOPED_TRACE(k.name);
    std::string p = home.path() + "/" + k.name;
    std::replace(p.begin() + home.path().size() + 1, p.end(), '/', '_');
    k.make(home, p);
    testing::internal::CaptureStderr();
    errno = 0;
    char buf[16];
    EXPECT_EQ(safefile::readRegular(p.c_str(), "test file", buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(buf, "");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[AM]: test file " + p + " is "), std::string::npos) << out;
    EXPECT_NE(out.find("; not read"), std::string::npos) << out;
  }

  // readRegular's bound is its buffer.
  char small[10];
  testing::internal::CaptureStderr();
  EXPECT_EQ(safefile::readRegular(regular.c_str(), "test file", small, sizeof small), -1);
  testing::internal::GetCapturedStderr();
  char exact[11];
  EXPECT_EQ(safefile::readRegular(regular.c_str(), "test file", exact, sizeof exact), 10);
}

// A catalogue that is no regular file: the reason is reported, and the log file
// is opened all the same with the built-in texts.
TEST(SafeFileTest, CatalogueThatIsNoRegularFileIsRefused) {
  for (const Kind& k : kNotRegular) {
    SCOPED_TRACE(k.name);
    ProbeLog::destroy();
    TempHome home;
    std::string p = home.path() + "/etc/LogMessages";
    k.make(home, p);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ProbeLog::initialize(home.c_str(), "node1", "server1"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("message catalogue " + p + " is "), std::string::npos) << err;
    EXPECT_EQ(ProbeLog::getNumLogMsg(), 0);
    EXPECT_TRUE(ProbeLog::usesBuiltinTexts());
  }
  ProbeLog::destroy();
}

// The server's own property file that is no regular file is skipped for the
// default file; a default file that is none leaves every setting on its default.
TEST(SafeFileTest, PropertyFilesThatAreNoRegularFilesAreRefused) {
  for (const Kind& k : kNotRegular) {
    SCOPED_TRACE(k.name);
    TempHome home;
    home.write("etc/datacollector.properties", "which=default\n");
    std::string specific = home.path() + "/etc/n1.s1.datacollector.properties";
    k.make(home, specific);
    PropertyMgr pm;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(pm.loadProperties(home.c_str(), "n1", "s1"));
    std::string log = testing::internal::GetCapturedStdout();  // the log, without a log file
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(pm.getProperty("which"), "default");
    EXPECT_NE(err.find("property file " + specific + " is "), std::string::npos) << err;
    // Not "not found": the file is there, it is only no regular file.
    EXPECT_NE(log.find("Property file " + specific + " cannot be used ("), std::string::npos) << log;
    EXPECT_NE(log.find("); the defaults in"), std::string::npos) << log;

    TempHome home2;
    std::string def = home2.path() + "/etc/datacollector.properties";
    k.make(home2, def);
    PropertyMgr pm2;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pm2.loadProperties(home2.c_str(), "n1", "s1"));
    log = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pm2.size(), 0);
    EXPECT_NE(err.find("property file " + def + " is "), std::string::npos) << err;
    EXPECT_NE(log.find("Property file " + def + " cannot be used ("), std::string::npos) << log;
    EXPECT_NE(log.find("); built-in defaults are in use"), std::string::npos) << log;
  }
}

}  // namespace
