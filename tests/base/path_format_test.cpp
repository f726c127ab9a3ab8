// Bounded path building: a path either fits whole or is refused with an ERROR line.
#include "base/path_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/probe_log.h"

using namespace orv;

namespace {

TEST(PathFormatTest, FitsWholeOrIsRefusedEmpty) {
  struct Case {
    size_t room;  // buffer size
    std::string name;
    bool fits;
  } cases[] = {
      {32, "short", true},
      {16, std::string(10, 'x'), true},   // "/h/" + 10 + "\0" = 14 bytes
      {14, std::string(10, 'x'), true},   // exactly full
      {13, std::string(10, 'x'), false},  // one byte short
      {4096, std::string(5000, 'x'), false},
  };
  for (const Case& c : cases) {
    char out[8192];
    // Filling with '#' lets refused cases check that out[room], just past the given room, was left
    // alone.
    memset(out, '#', sizeof out);
    testing::internal::CaptureStdout();
    // c.room, not sizeof out, is the size formatPath is told, so it must stay inside it.
    bool ok = formatPath(out, c.room, "/h/%s", c.name.c_str());
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.fits) << c.room;
    if (c.fits) {
      EXPECT_EQ(std::string(out), "/h/" + c.name);
      EXPECT_EQ(logged, "");
    } else {
      // A refused path leaves an empty string, not a truncated one.
      EXPECT_STREQ(out, "");
      EXPECT_EQ(out[c.room], '#') << "wrote past the buffer";
      EXPECT_NE(logged.find("##ERROR: Path for /h/%s refused"), std::string::npos) << logged;
    }
  }
}

TEST(PathFormatTest, PurposeIsNamedAndNoBufferIsAnError) {
  char out[8];
  testing::internal::CaptureStdout();
  EXPECT_FALSE(formatPathFor("MOD file", out, sizeof out, "%s/etc/am.mod", "/opt/orvela"));
  // A null buffer and a zero size both give the "Cannot build" line.
  EXPECT_FALSE(formatPathFor("log file", nullptr, 10, "x"));
  EXPECT_FALSE(formatPathFor("log file", out, 0, "x"));
  std::string logged = testing::internal::GetCapturedStdout();
  // "/opt/orvela/etc/am.mod" is 22 characters; the limit of 7 is the 8-byte buffer less its
  // terminator.
  EXPECT_NE(logged.find("Path for MOD file refused: it needs 22 bytes, the limit is 7"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Cannot build the path for log file"), std::string::npos);
}

}  // namespace
