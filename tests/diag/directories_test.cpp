// Directory helpers in a private temporary directory. None of them may change
// the process's working directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "diag/directories.h"
#include "tests/diag/output_capture.h"

using namespace orv;

namespace {

// Returns the working directory, or an empty string if getcwd fails, for example for a path longer
// than PATH_MAX.
std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

// Each test runs in a fresh temporary directory with umask 022, so that created modes are
// predictable. TearDown restores the mask, fails the test if the working directory differs from
// the one seen in SetUp, and deletes the tree.
class DirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv_diag_dirs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    startCwd_ = cwd();
    // A 022 mask leaves 0744 unchanged (0744 & ~022 = 0744), so the mode check sees exactly the
    // bits makeDir asked for.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    EXPECT_EQ(cwd(), startCwd_) << "working directory changed";
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Uses stat, so a symbolic link to a directory counts as a directory. When asked, it returns the
  // permission and special bits, masked with 07777.
  static bool isDir(const std::string& p, mode_t* mode = nullptr) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (mode != nullptr) *mode = st.st_mode & 07777;
    return true;
  }

  std::string root_;
  std::string startCwd_;
  mode_t oldMask_ = 022;
};

TEST_F(DirFixture, IsDirExistsTellsDirectoriesApart) {
  std::string file = path("plain");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A link back to the temporary root, to show that isDirExists follows links.
  ASSERT_EQ(symlink(root_.c_str(), path("link").c_str()), 0);

  struct Case {
    std::string p;
    bool dir;
  };
  const Case cases[] = {
      {root_, true},
      {path("link"), true},  // a link to a directory counts
      {file, false},
      {path("missing"), false},
      {"relative-name-that-is-not-there", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    OutputCapture cap;
    ASSERT_TRUE(cap.start());
    bool got = isDirExists(c.p.c_str());
    std::string out = cap.stop();
    EXPECT_EQ(got, c.dir);
    // The answer's note goes to the probe log (standard output here, with no log file).
    if (c.dir) {
      EXPECT_EQ(out, "");
    } else {
      // The note for a missing path ends with a space before the newline, and the test matches
      // that exactly.
      EXPECT_NE(out.find("INFO: " + c.p + " doesn't exist. \n"), std::string::npos) << out;
    }
  }
  EXPECT_FALSE(isDirExists(nullptr));
}

TEST_F(DirFixture, MakeDirCreatesMissingParentsWithMode0744) {
  std::string deep = path("a/b/c");
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  EXPECT_TRUE(makeDir(deep.c_str()));
  cap.stop();
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    mode_t mode = 0;
    ASSERT_TRUE(isDir(path(rel), &mode)) << rel;
    EXPECT_EQ(mode, 0744u) << rel;
  }
  // Existing directory, trailing slash, doubled slashes.
  EXPECT_TRUE(makeDir(deep.c_str()));
  // A trailing slash must not leave an empty last component that fails to be created.
  EXPECT_TRUE(makeDir((path("a/b/d") + "/").c_str()));
  EXPECT_TRUE(isDir(path("a/b/d")));
  ASSERT_TRUE(cap.start());
  EXPECT_TRUE(makeDir(path("x//y").c_str()));
  cap.stop();
  EXPECT_TRUE(isDir(path("x/y")));
}

TEST_F(DirFixture, MakeDirReportsFailures) {
  std::string file = path("plain");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  EXPECT_FALSE(makeDir((file + "/sub").c_str()));  // the parent is a file
  EXPECT_FALSE(makeDir(file.c_str()));             // the path itself is a file
  // An empty path and a null path both fail.
  EXPECT_FALSE(makeDir(""));
  EXPECT_FALSE(makeDir(nullptr));
  std::string out = cap.stop();
  // The parent is the one that cannot be made: that is the failure named.
  EXPECT_NE(out.find("makeDir: Failed to create directory " + file + ", error code = 17 \n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("makeDir: Failed to create directory " + file + ", error code = 17"), std::string::npos)
      << out;
}

// The test moves into root_ itself, so relative paths must resolve there. It moves back at the
// end; otherwise TearDown's working-directory check would fail.
TEST_F(DirFixture, MakeDirResolvesRelativePathsAgainstTheUnchangedCwd) {
  ASSERT_EQ(chdir(root_.c_str()), 0);
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  isDirExists("/");                  // must not move us to "/"
  isDirExists(path("missing").c_str());
  EXPECT_TRUE(makeDir("rel/one"));
  cap.stop();
  EXPECT_TRUE(isDir(path("rel/one")));
  EXPECT_EQ(cwd(), root_);
  ASSERT_EQ(chdir(startCwd_.c_str()), 0);
}

TEST_F(DirFixture, GetcwdGrowsPastItsFirstBuffer) {
  char* here = orvela_getcwd();
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(std::string(here), cwd());
  // The caller owns the returned buffer and releases it with delete[].
  delete[] here;

  // A working directory longer than the first 256-byte try.
  std::string deep = root_;
  // Six components of 100 characters, each with its slash, add 606 bytes to root_, well past the
  // 256-byte first try.
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(100, static_cast<char>('a' + i));
  OutputCapture cap;
  ASSERT_TRUE(cap.start());
  bool made = makeDir(deep.c_str());
  cap.stop();
  ASSERT_TRUE(made);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  here = orvela_getcwd();
  // Moving back before checking the result means a null result cannot leave the process inside the
  // deep directory.
  ASSERT_EQ(chdir(startCwd_.c_str()), 0);
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(std::string(here), deep);
  delete[] here;
}

}  // namespace
