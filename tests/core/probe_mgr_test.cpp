// The probe manager without a JVM: the MOD file, the level setter and the
// setModLevel native, readiness, and the load-time identity taken from a
// process's command line and the environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/probe_state.h"
#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "core/command_line.h"
#include "core/mod_file.h"
#include "core/probe_mgr.h"
#include "diag/os_linux.h"
#include "events/recording_scope.h"
#include "com_orvela_probe_ProbeController.h"
#include "tests/support/test_files.h"

using namespace orv;

namespace {

using orvtest::exists;
using orvtest::readFile;
using orvtest::writeFile;

// mkdtemp fills in the XXXXXX of the stack buffer in place, and the result is copied into the
// returned string before the buffer goes away; on failure the empty string comes back, which each
// SetUp rejects with ASSERT_FALSE(empty()).
std::string makeTempDir() {
  char tmpl[] = "/tmp/orv_core_XXXXXX";
  char* d = mkdtemp(tmpl);
  return d != nullptr ? d : "";
}

// Sets only the home and blanks node and app name, so FindMODFile falls back to
// "<home>/etc/am.mod"; snprintf truncates to the global buffer's size rather than overrunning it.
void setCommandLineHome(const std::string& home) {
  snprintf(gOrvelaHome, sizeof gOrvelaHome, "%s", home.c_str());
  gNodeName[0] = gAppName[0] = '\0';
}

// ---------------------------------------------------------------------------
// MOD file

class ModFileTest : public ::testing::Test {
 protected:
  // The etc directory must exist so FindMODFile can create the file there. The home is opened to
  // 0755 because mkdtemp makes it 0700, and the child that drops to the nobody user in
  // UnreadableExistingFileIsNotOverwritten must be able to pass through it.
  void SetUp() override {
    home_ = makeTempDir();
    ASSERT_FALSE(home_.empty());
    ASSERT_EQ(mkdir((home_ + "/etc").c_str(), 0755), 0);
    chmod(home_.c_str(), 0755);
    setCommandLineHome(home_);
    modPath_ = home_ + "/etc/am.mod";
  }
  // Level 2 and an empty home are restored so later tests do not inherit this fixture's level or
  // paths.
  void TearDown() override {
    gOrvelaHome[0] = '\0';
    ProbeMgr::storeProbeLevel(2);
    std::string cmd = "rm -rf '" + home_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << home_;
  }

  std::string home_;
  std::string modPath_;
};

// Contents map to a level: "1003" gives 3 and "1001" gives 1, so 1001..1003 count like 1..3.
// Everything outside those ("7", "0", "-5", "abc", a number too large for an int) gives 2. The
// padded "  2  " gives 2 whether it is parsed or not.
TEST_F(ModFileTest, ContentsGiveTheProbeLevel) {
  struct Case {
    const char* contents;  // null: no file
    int level;
  };
  const Case cases[] = {
      {"7", 2},      {"1003", 3}, {"", 2},  {"3\n", 3}, {"1001", 1}, {"1", 1},
      {"0", 2},      {"-5", 2},   {"abc", 2}, {"99999999999", 2}, {"  2  ", 2},
  };
  // The level in force before the file is read must not matter.
  for (int before : {1, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("contents '") + c.contents + "', level before " + std::to_string(before));
      writeFile(modPath_, c.contents);
      // The level is forced to 1 or 3 just before the read, so a passing case shows the file, not
      // the leftover value, decided the result.
      ProbeMgr::storeProbeLevel(before);
      FindMODFile();
      EXPECT_EQ(ProbeMgr::getProbeLevel(), c.level);
      EXPECT_EQ(gProbeLevel.load(), c.level);
      ASSERT_NE(gModFileName, nullptr);
      EXPECT_EQ(std::string(gModFileName), modPath_);
      // Even contents that yield the default are left as written; FindMODFile only writes a file
      // that was missing.
      EXPECT_EQ(readFile(modPath_), c.contents);  // read, never rewritten
    }
  }
}

// A missing file is created holding "2" and the level drops from the 3 set here to 2.
TEST_F(ModFileTest, MissingFileIsCreatedHoldingTwo) {
  ProbeMgr::storeProbeLevel(3);
  ASSERT_FALSE(exists(modPath_));
  FindMODFile();
  EXPECT_EQ(ProbeMgr::getProbeLevel(), 2);
  EXPECT_EQ(readFile(modPath_), "2");
}

// With domain "dom" and server "srv" the name becomes "<home>/etc/dom.srv.mod". The table shows
// that an empty domain or name falls back to "am.mod" under "<home>/etc", and an empty home gives
// the bare relative "am.mod".
TEST_F(ModFileTest, FileNameFollowsHomeDomainAndServer) {
  snprintf(gNodeName, sizeof gNodeName, "dom");
  snprintf(gAppName, sizeof gAppName, "srv");
  FindMODFile();
  ASSERT_NE(gModFileName, nullptr);
  EXPECT_EQ(std::string(gModFileName), home_ + "/etc/dom.srv.mod");
  EXPECT_EQ(readFile(home_ + "/etc/dom.srv.mod"), "2");

  struct Case {
    const char *home, *domain, *name, *expect;
  };
  const Case cases[] = {
      {"/h", "d", "n", "/h/etc/d.n.mod"},
      {"/h", "d", "", "/h/etc/am.mod"},
      {"/h", "", "n", "/h/etc/am.mod"},
      {"", "d", "n", "am.mod"},
  };
  for (const Case& c : cases) {
    char out[256];
    ASSERT_TRUE(buildModFileName(out, sizeof out, c.home, c.domain, c.name));
    EXPECT_STREQ(out, c.expect);
  }
  // A 300-character home cannot fit in 256 bytes, so buildModFileName refuses with false instead
  // of truncating.
  std::string longHome(300, 'h');
  char small[256];
  EXPECT_FALSE(buildModFileName(small, sizeof small, longHome.c_str(), "d", "n"));
}

// The file holds 3 but cannot be read; the expected level is 2, and the file must still hold "3"
// afterwards.
TEST_F(ModFileTest, UnreadableExistingFileIsNotOverwritten) {
  writeFile(modPath_, "3");
  const uid_t nobody = 65534;
  // Root bypasses permission checks, so the unreadable case can only be produced by a process
  // running as another user.
  if (geteuid() == 0) {
    // Root reads everything: read the file as another user who may write it
    // but not read it.
    ASSERT_EQ(chown(modPath_.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(modPath_.c_str(), 0200), 0);
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group must be dropped before the user, since after setuid the process may no longer
      // change its group; exit code 100 marks that the switch failed.
      if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(100);
      ProbeMgr::storeProbeLevel(1);
      FindMODFile();
      // The level (1 to 3) travels back as the exit status. _exit skips the test framework's exit
      // handlers in the child.
      _exit(ProbeMgr::getProbeLevel());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "could not change user";
    EXPECT_EQ(WEXITSTATUS(status), 2);
  } else {
    ASSERT_EQ(chmod(modPath_.c_str(), 0200), 0);
    ProbeMgr::storeProbeLevel(1);
    FindMODFile();
    EXPECT_EQ(ProbeMgr::getProbeLevel(), 2);
    // Readable again so readFile on the next line can check the contents.
    chmod(modPath_.c_str(), 0644);
  }
  EXPECT_EQ(readFile(modPath_), "3");
}

// A FIFO (start-up would block on it), a link to /dev/zero or a directory at the
// MOD file's path: level 2, the thing is left alone, start-up goes on.
TEST_F(ModFileTest, ModFileThatIsNoRegularFileGivesLevelTwo) {
  // Each case places a non-regular object at the MOD path; the expected level is 2 even though it
  // is forced to 3 first.
  struct Case {
    const char* what;
    int (*make)(const char* path);
  } cases[] = {
      {"FIFO", [](const char* p) { return mkfifo(p, 0600); }},
      {"link to /dev/zero", [](const char* p) { return symlink("/dev/zero", p); }},
      {"directory", [](const char* p) { return mkdir(p, 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // rm -rf clears the previous case's object, including the directory case, before the next one
    // is made.
    std::string cmd = "rm -rf '" + modPath_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(c.make(modPath_.c_str()), 0);
    ProbeMgr::storeProbeLevel(3);
    // Both streams are captured. Only stderr is checked, for the "MOD file <path> is " complaint.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    FindMODFile();
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ProbeMgr::getProbeLevel(), 2);
    EXPECT_NE(err.find("MOD file " + modPath_ + " is "), std::string::npos) << err;
    struct stat st;
    // lstat looks at the entry itself rather than its target, so this confirms the FIFO, link or
    // directory made above is still there.
    ASSERT_EQ(lstat(modPath_.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
}

// Catalogue entries for the key FindMODFile logs with that would read
// arguments it does not pass: the start-up line is written with the built-in
// text instead of crashing the JVM.
TEST_F(ModFileTest, StartUpLineSurvivesBadCatalogueEntries) {
  // The three entries ask for 16 string arguments, for '*' widths that would read int arguments,
  // and for positional arguments up to 40.
  std::string sixteen = "PROBE_INFO=";
  for (int i = 0; i < 16; ++i) sixteen += "%s ";
  const std::string entries[] = {sixteen, "PROBE_INFO=%*s %*s %*s", "PROBE_INFO=%2$s %9$s %40$s"};
  for (const std::string& entry : entries) {
    SCOPED_TRACE(entry);
    // The log is torn down before each entry so initialize reads the catalogue just written.
    ProbeLog::destroy();
    writeFile(home_ + "/etc/LogMessages", entry + "\n");
    // Where the log file is created; on later iterations mkdir fails because the directory exists,
    // which is harmless.
    mkdir((home_ + "/logs").c_str(), 0755);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ProbeLog::initialize(home_.c_str(), "node1", "server1"));
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStdout();
    FindMODFile();
    testing::internal::GetCapturedStdout();
    // The log must carry the complaint about the entry, an INFO line, and the built-in start-up
    // text naming the MOD file.
    std::string log = readFile(ProbeLog::getLogFileName());
    EXPECT_NE(log.find("does not fit the arguments its callers pass"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: " ), std::string::npos) << log;
    EXPECT_NE(log.find("using modfile: '" + modPath_ + "'"), std::string::npos) << log;
    ProbeLog::destroy();
  }
}

// ---------------------------------------------------------------------------
// Level setter, setModLevel native, readiness

TEST(ProbeLevel, SetterAcceptsOnlyChangesToOneTwoOrThree) {
  // The steps run in order on one instance, so each starts from the previous level. From 2: 1003
  // gives 3; repeating 1003 or plain 3 is refused as no change; 1000, 0, 4, -1 and 1004 are
  // refused; 1001 gives 1; plain 2 gives 2. getMonitoringLevel always answers 1000 plus the level.
  struct Step {
    int request;
    bool result;
    int levelAfter;
  };
  const Step steps[] = {
      {1003, true, 3},  {1003, false, 3}, {3, false, 3},    {1000, false, 3}, {0, false, 3},
      {4, false, 3},    {-1, false, 3},   {1004, false, 3}, {1001, true, 1},  {2, true, 2},
  };
  ProbeMgr::storeProbeLevel(2);
  ProbeMgr* pm = ProbeMgr::getInstance();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    EXPECT_EQ(pm->setProbeLevel(s.request), s.result);
    EXPECT_EQ(ProbeMgr::getProbeLevel(), s.levelAfter);
    EXPECT_EQ(gProbeLevel.load(), s.levelAfter);
    EXPECT_EQ(Java_com_orvela_probe_ProbeController_getMonitoringLevel(nullptr, nullptr), 1000 + s.levelAfter);
  }
}

// While disabled, even a valid change is refused. Once enabled, 1003 moves the level to 3, and
// plain 3 is then refused because it changes nothing.
TEST(ProbeLevel, SetModLevelIsRefusedWhileTheProbeIsDisabled) {
  ProbeMgr::storeProbeLevel(2);
  ProbeMgr::setProbeDisabledForTest(true);
  EXPECT_EQ(Java_com_orvela_probe_ProbeController_setModLevel(nullptr, nullptr, 1003), JNI_FALSE);
  EXPECT_EQ(ProbeMgr::getProbeLevel(), 2);
  ProbeMgr::setProbeDisabledForTest(false);
  EXPECT_EQ(Java_com_orvela_probe_ProbeController_setModLevel(nullptr, nullptr, 1003), JNI_TRUE);
  EXPECT_EQ(ProbeMgr::getProbeLevel(), 3);
  EXPECT_EQ(Java_com_orvela_probe_ProbeController_setModLevel(nullptr, nullptr, 3), JNI_FALSE);
  ProbeMgr::setProbeDisabledForTest(true);
  // Leaves the probe disabled at level 2 for the tests that follow.
  ProbeMgr::storeProbeLevel(2);
}

// The steps run in order. Events ready alone leaves the probe disabled; network ready too enables
// it; a repeated network-ready keeps it enabled. Either pool reporting not ready disables it until
// both are ready again.
TEST(Readiness, EnabledExactlyWhileBothPoolsAreReady) {
  struct Step {
    bool events;  // true: the event-agent pool reports, false: the network pool
    bool ready;
    bool enabled;
  };
  const Step steps[] = {
      {true, true, false},   {false, true, true},  {false, true, true},  {true, false, false},
      {true, true, true},    {false, false, false}, {false, false, false}, {true, false, false},
  };
  // Both pools start not ready, so the first step sees only the events pool report.
  ProbeMgr::setEventMgrReady(false);
  ProbeMgr::setNetworkMgrReady(false);
  ProbeMgr::setProbeDisabledForTest(true);
  ProbeState::beginStart();  // a start began: the pools decide from here
  for (const Step& s : steps) {
    if (s.events) {
      ProbeMgr::setEventMgrReady(s.ready);
    } else {
      ProbeMgr::setNetworkMgrReady(s.ready);
    }
    EXPECT_EQ(!ProbeMgr::isProbeDisabled(), s.enabled);
    EXPECT_EQ(Java_com_orvela_probe_ProbeController_isNativeProbeEnabled(nullptr, nullptr),
              s.enabled ? JNI_TRUE : JNI_FALSE);
  }
  ProbeMgr::setProbeDisabledForTest(true);
}

// ---------------------------------------------------------------------------
// Command line

TEST(CommandLine, LastOccurrenceWinsAndOverlongValuesAreRefused) {
  std::string longHome = "-Dam.home=" + std::string(1024, 'h');  // one more than fits
  std::string fitsHome = "-Dam.home=" + std::string(1023, 'h');
  std::string longExt = "-Dam.ext.dirs=" + std::string(2000, 'e');
  // Each option's last occurrence wins: home "/second", domain "d2", name "n2". "-Dam.homeless"
  // lacks the '=' and so is not read as a home. No profile option is given, so the profile name
  // stays empty.
  std::vector<std::string> args = {"java",
                                   "-Dam.home=/first",
                                   "-Dweblogic.Domain=d1",
                                   "-Dweblogic.Name=n1",
                                   "-Dam.home=/second",
                                   "-Dweblogic.Domain=d2",
                                   "-Dam.ext.dirs=/x:/y",
                                   "-Dam.homeless",
                                   "-Dweblogic.Name=n2"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  ASSERT_TRUE(scanCommandLine(argv.data(), static_cast<int>(argv.size())));
  EXPECT_STREQ(gOrvelaHome, "/second");
  EXPECT_STREQ(gNodeName, "d2");
  EXPECT_STREQ(gAppName, "n2");
  EXPECT_STREQ(gOrvelaExtDirs, "/x:/y");
  EXPECT_STREQ(gProfileName, "");

  std::vector<char*> argv2 = {const_cast<char*>("java"), const_cast<char*>(fitsHome.c_str()),
                              const_cast<char*>(longExt.c_str())};
  // A 1023-character home is kept whole. The 2000-character ext dirs value is refused, leaving the
  // field empty even though the previous scan set it to "/x:/y".
  ASSERT_TRUE(scanCommandLine(argv2.data(), 3));
  EXPECT_EQ(strlen(gOrvelaHome), 1023u);
  EXPECT_STREQ(gOrvelaExtDirs, "");
  argv2[1] = const_cast<char*>(longHome.c_str());
  argv2[2] = nullptr;  // a missing element is skipped
  // An overlong home is refused the same way and ends empty, not truncated.
  ASSERT_TRUE(scanCommandLine(argv2.data(), 3));
  EXPECT_STREQ(gOrvelaHome, "");

  // A null vector or a zero count makes scanCommandLine answer false and leaves the globals as
  // they were.
  EXPECT_FALSE(scanCommandLine(nullptr, 3));
  EXPECT_FALSE(scanCommandLine(argv2.data(), 0));
  EXPECT_STREQ(gOrvelaHome, "");
}

TEST(CommandLine, SafePathComponents) {
  struct Case {
    const char* name;
    bool safe;
  };
  // Letters, digits, '-', '_' and an inner '.' pass. A slash, a leading dot (which also covers
  // ".."), the empty string and null are refused.
  const Case cases[] = {{"node1", true}, {"my-server_2", true}, {"a.b", true}, {"a/b", false}, {".x", false},
                        {"..", false},   {"/abs", false},       {"", false},   {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(isSafePathComponent(c.name), c.safe);
  }
}

// Load-time identity from a real process's command line: a helper process with
// the wanted arguments stands in for the JVM (its /proc cmdline is read).
class LoadIdentityTest : public ::testing::Test {
 protected:
  // The real message catalogue is copied in so log lines have their texts. The four environment
  // variables are cleared so each case sets only its own. Changing into the home keeps a bare
  // "am.mod" inside the temporary directory.
  void SetUp() override {
    home_ = makeTempDir();
    ASSERT_FALSE(home_.empty());
    mkdir((home_ + "/etc").c_str(), 0755);
    mkdir((home_ + "/logs").c_str(), 0755);
    mkdir((home_ + "/lib").c_str(), 0755);
    writeFile(home_ + "/etc/LogMessages", readFile(std::string(ORV_SOURCE_DIR) + "/etc/LogMessages"));
    for (const char* v : {"am.home", "am.nodename", "am.appserver", "am.profilename"}) unsetenv(v);
    // Without -Dam.home= the MOD file is "am.mod" in the current directory.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(home_.c_str()), 0);
  }
  // The working directory is restored first, before the home it points into is removed. The pid
  // override is reset to 0 so later tests read their own process again.
  void TearDown() override {
    if (chdir(cwd_) != 0) ADD_FAILURE() << "could not return to " << cwd_;
    stopHelper();
    setProcSelfPidForTest(0);
    for (const char* v : {"am.home", "am.nodename", "am.appserver", "am.profilename"}) unsetenv(v);
    ProbeLog::destroy();
    PropertyMgr::destroy();
    ProbeMgr::storeProbeLevel(2);
    gOrvelaHome[0] = gNodeName[0] = gAppName[0] = '\0';
    std::string cmd = "rm -rf '" + home_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << home_;
  }

  // Starts a shell that waits on a pipe, with `args` on its command line.
  void startHelper(const std::vector<std::string>& args) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With -c, the word after the command string becomes $0 and the rest are positional
    // parameters: the test arguments appear in the helper's cmdline but the shell ignores them,
    // while "read x" blocks on stdin.
    std::vector<std::string> all = {"sh", "-c", "read x", "sh"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The pipe's read end becomes the helper's stdin. The child closes both originals so only
      // the parent holds the write end, and closing it in stopHelper gives the helper end-of-file.
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      execv("/bin/sh", argv.data());
      // Reached only if execv fails; 127 is the shell's usual code for a command that could not
      // run.
      _exit(127);
    }
    close(fds[0]);
    pipeWrite_ = fds[1];
    // Wait until the helper has exec'ed (its cmdline shows the arguments).
    std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
    // Polls up to 500 times at 10 ms, about 5 seconds. Until exec, the child's cmdline still shows
    // the test binary's arguments.
    for (int i = 0; i < 500; ++i) {
      if (readFile(path).find("read x") != std::string::npos) break;
      usleep(10000);
    }
    // From here the probe's own-process lookups use the helper's pid, so onLoadInitialize reads
    // the helper's command line.
    setProcSelfPidForTest(pid_);
  }
  // Resetting pid_ to -1 makes a second call (TearDown repeats it) a no-op.
  void stopHelper() {
    if (pid_ <= 0) return;
    close(pipeWrite_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string home_;
  char cwd_[4096] = "";
  pid_t pid_ = -1;
  int pipeWrite_ = -1;
};

// Every case expects the temporary home, even where the environment names another, because the
// command line or the environment supplies only that home.
TEST_F(LoadIdentityTest, IdentityFromCommandLineEnvironmentAndDefaults) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "$H" stands for the temporary home
    std::vector<std::pair<const char*, std::string>> env;
    std::string node, server, modName;  // modName "": "am.mod" in the current directory
  };
  const std::vector<Case> cases = {
      {"command line wins over the environment",
       {"-Dam.home=$H", "-Dweblogic.Domain=dom", "-Dweblogic.Name=srv"},
       {{"am.home", "/nonexistent/elsewhere"}, {"am.nodename", "envnode"}, {"am.appserver", "envsrv"}},
       "dom", "srv", "dom.srv.mod"},
      {"unsafe names fall back to the defaults",
       {"-Dam.home=$H", "-Dweblogic.Domain=a/b", "-Dweblogic.Name=.x"},
       {},
       "defaultnode", "appserver", "am.mod"},
      {"environment when the command line says nothing",
       {"-Xmx64m"},
       {{"am.home", "$H"}, {"am.nodename", "envnode"}, {"am.appserver", "envsrv"}},
       "envnode", "envsrv", ""},
      {"unsafe command-line name, safe environment name",
       {"-Dam.home=$H", "-Dweblogic.Domain=../up", "-Dweblogic.Name=srv"},
       {{"am.nodename", "envnode"}, {"am.appserver", ".hidden"}},
       "envnode", "srv", "am.mod"},
      {"the probe's own options name node and server on any server",
       {"-Dam.home=$H", "-Dam.nodename=tnode", "-Dam.appserver=tomcat1"},
       {{"am.nodename", "envnode"}, {"am.appserver", "envsrv"}},
       "tnode", "tomcat1", "tnode.tomcat1.mod"},
      {"the probe's own options win over the vendor ones, wherever they stand",
       {"-Dam.home=$H", "-Dam.appserver=own", "-Dweblogic.Domain=dom", "-Dweblogic.Name=vendor"},
       {},
       "dom", "own", "dom.own.mod"},
      {"last occurrence wins",
       {"-Dam.home=/nonexistent/first", "-Dweblogic.Name=one", "-Dam.home=$H", "-Dweblogic.Domain=d",
        "-Dweblogic.Name=two"},
       {},
       "d", "two", "d.two.mod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    // Only the first "$H" in each argument is replaced, which is all the cases use.
    for (std::string a : c.args) {
      size_t p = a.find("$H");
      if (p != std::string::npos) a.replace(p, 2, home_);
      args.push_back(a);
    }
    for (const auto& e : c.env) setenv(e.first, e.second == "$H" ? home_.c_str() : e.second.c_str(), 1);
    startHelper(args);
    ASSERT_TRUE(ProbeMgr::onLoadInitialize(nullptr, nullptr));
    EXPECT_STREQ(ProbeMgr::getOrvelaHome(), home_.c_str());
    EXPECT_STREQ(ProbeMgr::getNodeName(), c.node.c_str());
    EXPECT_STREQ(ProbeMgr::getAppServerName(), c.server.c_str());
    ASSERT_NE(gModFileName, nullptr);
    // The case without -Dam.home= gets the bare "am.mod", created in the current directory (the
    // home) holding "2", even though am.home in the environment names that same home.
    if (c.modName.empty()) {
      EXPECT_STREQ(gModFileName, "am.mod");
      EXPECT_EQ(readFile(home_ + "/am.mod"), "2");
    } else {
      EXPECT_EQ(std::string(gModFileName), home_ + "/etc/" + c.modName);
    }
    const char* log = ProbeLog::getLogFileName();
    ASSERT_NE(log, nullptr);
    // rfind from position 0 is a starts-with test: the log file name begins
    // "<home>/logs/<node>.<server>.".
    EXPECT_EQ(std::string(log).rfind(home_ + "/logs/" + c.node + "." + c.server + ".", 0), 0u) << log;
    // The directory for instrumented classes of this server.
    EXPECT_TRUE(exists(home_ + "/lib/monitored/" + c.server));
    // The argument vector is the helper's.
    ASSERT_GT(ProbeMgr::getArgc(), 4);
    // Index 2 is the command string placed there by startHelper, after "sh" and "-c".
    EXPECT_STREQ(ProbeMgr::getArgv()[2], "read x");

    // Per-case cleanup, so the next case's onLoadInitialize starts without a helper, log,
    // properties or leftover environment.
    stopHelper();
    ProbeLog::destroy();
    PropertyMgr::destroy();
    for (const auto& e : c.env) unsetenv(e.first);
  }
}

// ---------------------------------------------------------------------------
// Stop pause

// The pause waits for the recordings in progress, not for its configured time:
// with none in progress it does not wait at all whatever the bound (even the
// largest), it ends when the last one returns, and it gives up at its bound
// (0 or less: no pause) leaving the count for the caller to act on.
TEST(StopPause, WaitsForRecordingsInProgressNotForItsBound) {
  // Nothing is in flight, so even the largest bound returns at once with a count of 0.
  EXPECT_EQ(ProbeMgr::waitForRecordings(INT32_MAX), 0);

  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  // The thread holds one RecordingScope until released. holding is set only after the scope
  // exists, so the main thread's waits below see a count of 1.
  std::thread native([&] {
    RecordingScope inFlight;
    holding = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding.load()) std::this_thread::yield();
  // Every bound gives up with the recording still counted, including INT32_MIN, -1 and 0, which do
  // not pause at all.
  for (int bound : {INT32_MIN, -1, 0, 1, 30}) EXPECT_EQ(ProbeMgr::waitForRecordings(bound), 1) << bound;
  // After about 20 ms the recording ends, so the unbounded wait below must return 0 as soon as it
  // does.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  EXPECT_EQ(ProbeMgr::waitForRecordings(INT32_MAX), 0);  // ends with the recording
  releaser.join();
  native.join();
  // The count returns to 0 once the scope in the joined thread is destroyed.
  EXPECT_EQ(RecordingScope::inFlight(), 0);
}

}  // namespace
