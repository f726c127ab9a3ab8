// JIT trace-list option: package patterns, the jar central-directory reader
// (archives made by the JDK's jar tool and hand-written ZIP bytes, including a
// trailing comment, ZIP64 and corrupt offsets), the directory scan with a
// symbolic-link loop, the bootstrap file and the environment variable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "instrument/bootstrap_file.h"
#include "instrument/dir_scan.h"
#include "instrument/jit_options.h"
#include "instrument/zip_reader.h"

using namespace orv;

namespace {

// Property values that the code under test reads through testLookup. SetUp clears the map, so each
// test starts with every property unset and sets only the keys it needs, such as
// internal.app.ext.dir.
std::map<std::string, std::string> gProps;

// Installed with setJitPropertyLookup, so every property read lands here. An absent key yields
// null; a present key yields the map's own buffer, which stays valid until that entry is changed
// or the map is cleared.
const char* testLookup(const char* key) {
  auto it = gProps.find(key);
  return it != gProps.end() ? it->second.c_str() : nullptr;
}

using Bytes = std::vector<uint8_t>;

// Writes little-endian, low byte first, the byte order of every ZIP header field: le16(b, 0x1234)
// appends 0x34 then 0x12.
void le16(Bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Writes two le16 halves, low half first, so 0x06054b50 becomes the bytes 50 4B 05 06. That is the
// "PK\x05\x06" end-record signature that the comment case below also plants.
void le32(Bytes& b, uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}

// A ZIP archive of empty stored entries, optionally with a trailing comment.
Bytes makeZip(const std::vector<std::string>& names, const std::string& comment = "") {
  // Layout for {"a/B.class", "c/D.class"}: each local header is 30 bytes plus its 9-byte name, so
  // the directory starts at 78. Each directory header is 46 bytes plus the name, 110 bytes in all.
  // The 22-byte end record then starts at 188, which is the size minus 22 that the damage cases
  // rely on.
  Bytes out;
  std::vector<uint32_t> offsets;
  for (const std::string& n : names) {
    // Records the offset of this local header, which its directory entry points back to.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    // Local header: signature, version needed 10, flags, method 0 (stored), time and date. Then
    // CRC and both sizes, all zero, the name length, no extra field, and the name. No data follows
    // because every entry is empty.
    le32(out, 0x04034b50);
    le16(out, 10);
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le16(out, 0);
    le32(out, 0);
    le32(out, 0);
    le32(out, 0);
    le16(out, static_cast<unsigned>(n.size()));
    le16(out, 0);
    out.insert(out.end(), n.begin(), n.end());
  }
  // The central directory begins right after the last local name.
  const uint32_t cdStart = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Directory header: signature, version made by 20, version needed 10, four zero fields, then
    // zero CRC and sizes. The name length sits at byte 28 of the header, which the
    // name-past-the-directory case overwrites; the extra and comment lengths are zero.
    le32(out, 0x02014b50);
    le16(out, 20);
    le16(out, 10);
    for (int k = 0; k < 4; ++k) le16(out, 0);  // flags, method, time, date
    le32(out, 0);
    le32(out, 0);
    le32(out, 0);
    le16(out, static_cast<unsigned>(names[i].size()));
    le16(out, 0);  // extra
    le16(out, 0);  // comment
    // Disk start and internal attributes, then external attributes and the local header offset.
    le16(out, 0);
    le16(out, 0);
    le32(out, 0);
    le32(out, offsets[i]);
    out.insert(out.end(), names[i].begin(), names[i].end());
  }
  const uint32_t cdSize = static_cast<uint32_t>(out.size()) - cdStart;
  // End record fields sit at fixed offsets from its start: +4 disk number, +6 directory disk, +8
  // entries on this disk, +10 total entries, +12 directory size, +16 directory offset, +20 comment
  // length. The damage cases poke these offsets.
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<unsigned>(names.size()));
  le16(out, static_cast<unsigned>(names.size()));
  le32(out, cdSize);
  le32(out, cdStart);
  le16(out, static_cast<unsigned>(comment.size()));
  out.insert(out.end(), comment.begin(), comment.end());
  return out;
}

// Context for forEachJarEntry's read callback; the archive is read straight from the vector it
// points to.
struct MemFile {
  const Bytes* data;
};

bool memRead(void* ctx, uint64_t offset, void* buf, size_t n) {
  const Bytes& d = *static_cast<MemFile*>(ctx)->data;
  // Checking offset first keeps d.size() - offset from wrapping, and comparing n against the
  // remainder avoids any overflow of offset + n. Any out-of-range request fails the current test,
  // so a reader that reads past the bytes is caught even when it later reports the right status.
  if (offset > d.size() || n > d.size() - offset) {
    ADD_FAILURE() << "read outside the file: " << offset << "+" << n << " of " << d.size();
    return false;
  }
  memcpy(buf, d.data() + offset, n);
  return true;
}

// Names arrive as pointer plus length, not as C strings, so the string is built from both.
void collect(void* ctx, const char* name, size_t n) { static_cast<std::vector<std::string>*>(ctx)->emplace_back(name, n); }

// Copies only the first count entries; slots past count are never read.
std::vector<std::string> list(const StringList& l) {
  std::vector<std::string> out;
  for (int i = 0; i < l.count; ++i) out.push_back(l.list[i]);
  return out;
}

class JitOptionsTest : public testing::Test {
 protected:
  // The order matters. The lookup is installed before anything reads a property, and both
  // environment variables are removed so the shell's values cannot change results. gTraceListSize
  // is set before gInstalledClasses is sized to the same 100 entries.
  void SetUp() override {
    gProps.clear();
    setJitPropertyLookup(testLookup);
    char tmpl[] = "/tmp/orv_jit_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    savedEnv_ = getenv(ORV_JITC_COMPILEOPT) != nullptr;
    unsetenv(ORV_JITC_COMPILEOPT);
    unsetenv("WAS_HOME");
    ASSERT_TRUE(constructJITCompileList());
    gTraceListSize = 100;
    ASSERT_TRUE(initStringList(&gInstalledClasses, 100));
  }
  void TearDown() override {
    // Releases in the reverse order of SetUp and drops the lookup so no later code reads this
    // test's map. It also removes the option variable that turnOffJitOfApps may have set.
    freeStringList(&gInstalledClasses);
    deleteJITCompileList();
    setJitPropertyLookup(nullptr);
    unsetenv(ORV_JITC_COMPILEOPT);
    const std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  // Makes the parent directories through the shell first, since std::ofstream does not create
  // them; empty content gives an empty file.
  void writeFile(const std::string& rel, const std::string& content = "") {
    const std::string path = dir_ + "/" + rel;
    const std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
    ASSERT_EQ(0, system(cmd.c_str()));
    std::ofstream(path, std::ios::binary) << content;
  }
  void writeBytes(const std::string& rel, const Bytes& b) {
    writeFile(rel, std::string(b.begin(), b.end()));
  }
  std::string dir_;
  bool savedEnv_ = false;
};

}  // namespace

// The cases show the reduction rules: a path under com or org keeps two segments, and any other
// path keeps one. A class with no package becomes its own name, and a leading slash is dropped.
// Protected packages, duplicates and names with characters of the option syntax add nothing.
TEST_F(JitOptionsTest, ClassPathsReduceToPackagePatterns) {
  struct Case {
    const char* path;
    const char* pattern;  // null: nothing added
  };
  const Case cases[] = {
      {"com/acme/web/Foo.class", "com/acme/*"},
      {"acme/util/Bar.class", "acme/*"},
      {"com/vor/x/Y.class", nullptr},      // built-in never-skipped package
      {"COM/Sun/x/Y.class", nullptr},      // letter case ignored
      {"org/apache/x/Y.class", nullptr},
      {"org/acme/Z.class", "org/acme/*"},
      {"Javax/foo/Z.class", nullptr},     // javax/*, letter case ignored
      {"Top.class", "Top/*"},
      {"com/Single.class", "com/Single/*"},
      {"acme/util/Other.class", nullptr},  // already present
      {"/lead/x/Y.class", "lead/*"},
      {"bad{x}/Y.class", nullptr},         // would break the option's syntax
      {"com/a:b/Y.class", nullptr},
      {"sp ace/Y.class", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A pattern that is added must land at exactly this index, one past the old end.
    const int before = gInstalledClasses.count;
    const bool added = addCompressedStringToList(&gInstalledClasses, c.path);
    EXPECT_EQ(c.pattern != nullptr, added);
    if (c.pattern != nullptr) {
      ASSERT_EQ(before + 1, gInstalledClasses.count);
      EXPECT_STREQ(c.pattern, gInstalledClasses.list[before]);
    } else {
      EXPECT_EQ(before, gInstalledClasses.count);
    }
  }
}

TEST_F(JitOptionsTest, FullListTakesNoMore) {
  // Replaces the 100-entry list with one of capacity two, so the third distinct pattern finds no
  // room. The refusal returns false and leaves the count at two.
  freeStringList(&gInstalledClasses);
  ASSERT_TRUE(initStringList(&gInstalledClasses, 2));
  EXPECT_TRUE(addCompressedStringToList(&gInstalledClasses, "a/X.class"));
  EXPECT_TRUE(addCompressedStringToList(&gInstalledClasses, "b/X.class"));
  EXPECT_FALSE(addCompressedStringToList(&gInstalledClasses, "c/X.class"));
  EXPECT_EQ(2, gInstalledClasses.count);
}

TEST_F(JitOptionsTest, OptionTextSortAndUnique) {
  StringList in, out;
  ASSERT_TRUE(initStringList(&in, 10));
  ASSERT_TRUE(initStringList(&out, 10));
  for (const char* s : {"foo/*", "com/acme/*", "foo/*.class", "com/acme/*"}) addStringToList(&in, s);
  // Sorting comes first. uniqueStringList moves the distinct entries into out and leaves in empty,
  // as the count check after it shows.
  sortStringList(&in);
  uniqueStringList(&in, &out);
  EXPECT_EQ(0, in.count);
  EXPECT_EQ((std::vector<std::string>{"com/acme/*", "foo/*"}), list(out));
  // Each pattern becomes "{pattern}{*}" after a leading SKIP, and an empty list gives the bare
  // word. The string is heap-allocated and released with free.
  char* option = constructJitOption(&out);
  EXPECT_STREQ("SKIP{com/acme/*}{*}{foo/*}{*}", option);
  free(option);
  freeStringList(&in);
  freeStringList(&out);
  StringList empty;
  ASSERT_TRUE(initStringList(&empty, 1));
  option = constructJitOption(&empty);
  EXPECT_STREQ("SKIP", option);
  free(option);
  freeStringList(&empty);
}

TEST_F(JitOptionsTest, JarMadeByTheJdkTool) {
  writeFile("src/com/acme/web/Foo.class", "x");
  writeFile("src/acme/util/Bar.class", "x");
  writeFile("src/com/vor/x/Y.class", "x");
  writeFile("src/res/readme.txt", "x");
  // The jar is built from everything under src, so it also holds a non-class file and a class in a
  // protected package; neither may yield a pattern. Without a usable jar tool the test is skipped
  // rather than failed.
  const std::string cmd = std::string(ORV_JAR) + " cf '" + dir_ + "/app.jar' -C '" + dir_ + "/src' . 2>/dev/null";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "jar tool not usable";
  ASSERT_TRUE(readJarFile((dir_ + "/app.jar").c_str()));
  std::vector<std::string> got = list(gInstalledClasses);
  // Sorted because the archive's entry order is not part of what is checked.
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"acme/*", "com/acme/*"}), got);
}

TEST_F(JitOptionsTest, EndRecordIsFoundBehindAComment) {
  // The comment itself holds a signature whose announced comment does not fit.
  const std::string comment =
      std::string("PK\x05\x06", 4) + std::string(16, '\0') + std::string("\xFF\xFF", 2) + std::string(300, 'c');
  // The comment is 322 bytes: a fake signature, 16 zero bytes, a comment length of 65,535 and 300
  // filler bytes. A backward search meets the fake first and must reject it, because 65,535 bytes
  // cannot follow it.
  const Bytes zip = makeZip({"a/b/C.class", "d/E.class", "readme"}, comment);
  MemFile f{&zip};
  std::vector<std::string> names;
  EXPECT_EQ(JarStatus::Ok, forEachJarEntry(zip.size(), memRead, &f, collect, &names));
  EXPECT_EQ((std::vector<std::string>{"a/b/C.class", "d/E.class", "readme"}), names);
}

TEST_F(JitOptionsTest, DamagedArchivesAreRefusedWithoutReadingOutside) {
  const Bytes good = makeZip({"a/B.class", "c/D.class"});
  // Valid only because good has no comment, so its 22-byte end record is the last thing in it.
  const size_t eocd = good.size() - 22;
  struct Case {
    const char* what;
    Bytes data;
    JarStatus status;
    size_t namesBefore;  // names delivered before the damage
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, JarStatus::NoEndRecord, 0});
  cases.push_back({"no end record", Bytes(good.begin(), good.begin() + static_cast<long>(eocd)), JarStatus::NoEndRecord, 0});
  {
    Bytes b = good;
    // 0xFFFF in both entry counts is the ZIP64 marker, which is refused before any entry is read.
    b[eocd + 8] = b[eocd + 9] = b[eocd + 10] = b[eocd + 11] = 0xFF;
    cases.push_back({"ZIP64 entry count", b, JarStatus::Zip64, 0});
  }
  {
    Bytes b = good;
    for (int k = 16; k < 20; ++k) b[eocd + k] = 0xFF;
    cases.push_back({"ZIP64 offset", b, JarStatus::Zip64, 0});
  }
  {
    Bytes b = good;
    // Adding 200 to the low byte of the directory offset moves it from 78 to 278, past the end
    // record at 188.
    b[eocd + 16] = static_cast<uint8_t>(b[eocd + 16] + 200);
    cases.push_back({"directory past the end record", b, JarStatus::Corrupt, 0});
  }
  {
    Bytes b = good;
    // Sets a directory size of 0x7FFFFFF0 bytes, far more than the file holds.
    b[eocd + 12] = 0xF0;
    b[eocd + 13] = 0xFF;
    b[eocd + 14] = 0xFF;
    b[eocd + 15] = 0x7F;
    cases.push_back({"huge directory size", b, JarStatus::Corrupt, 0});
  }
  {
    Bytes b = good;
    // Both counts claim three entries while only two headers exist. The reader delivers the two
    // real names, then reports the damage.
    b[eocd + 8] = b[eocd + 10] = 3;  // one more entry than present
    cases.push_back({"more entries than headers", b, JarStatus::Corrupt, 2});
  }
  {
    Bytes b = good;
    // Only the low two bytes are read; the offset in this small archive, 78, fits in them.
    const uint32_t cd = b[eocd + 16] | (b[eocd + 17] << 8);
    // Overwrites the low byte of the first name length, turning 9 into 255, longer than the whole
    // 110-byte directory.
    b[cd + 28] = 0xFF;  // first name runs past the directory
    cases.push_back({"name past the directory", b, JarStatus::Corrupt, 0});
  }
  {
    Bytes b = good;
    b[eocd + 4] = 1;
    cases.push_back({"multi-disk", b, JarStatus::MultiDisk, 0});
  }
  {
    Bytes b = good;
    // Claims five comment bytes where none follow, so the only signature fails the fit check and
    // no end record is found at all.
    b[eocd + 20] = 5;  // comment longer than what follows: no valid record
    cases.push_back({"comment length past the end", b, JarStatus::NoEndRecord, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemFile f{&c.data};
    std::vector<std::string> names;
    // Checks both status and name count: damage found mid-directory must not hide the names
    // already handed out.
    EXPECT_EQ(c.status, forEachJarEntry(c.data.size(), memRead, &f, collect, &names));
    EXPECT_EQ(c.namesBefore, names.size());
  }
}

TEST_F(JitOptionsTest, ArchiveFilesThatAreNotArchives) {
  writeFile("plain.jar", "not a zip at all");
  // readJarFile reports on stdout; capturing it both silences the log and lets the reason be
  // checked.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(readJarFile((dir_ + "/plain.jar").c_str()));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("no ZIP end record")) << log;
  // A directory named like a jar and a missing path are refused too, and none of the three adds a
  // pattern.
  ASSERT_EQ(0, mkdir((dir_ + "/dir.jar").c_str(), 0755));
  EXPECT_FALSE(readJarFile((dir_ + "/dir.jar").c_str()));
  EXPECT_FALSE(readJarFile((dir_ + "/missing.jar").c_str()));
  EXPECT_EQ(0, gInstalledClasses.count);
}

TEST_F(JitOptionsTest, ScanFindsClassesAndJarsAndSurvivesALinkLoop) {
  writeFile("apps/web/WEB-INF/classes/com/acme/web/Foo.class", "x");
  writeFile("apps/web/WEB-INF/classes/Top.class", "x");
  writeFile("apps/web/src/other/Ignored.class", "x");  // not under /classes/
  writeBytes("apps/web/WEB-INF/lib/util.jar", makeZip({"net/util/A.class", "com/acme/web/B.class"}));
  // Two symbolic links make cycles: apps/web/loop points back to apps, and apps/again points to
  // apps/web. A scan that followed links without a guard would never end or would visit the
  // classes twice.
  ASSERT_EQ(0, symlink((dir_ + "/apps").c_str(), (dir_ + "/apps/web/loop").c_str()));
  ASSERT_EQ(0, symlink((dir_ + "/apps/web").c_str(), (dir_ + "/apps/again").c_str()));
  // buildJitCompileOption builds its own list at the trace list size it reads itself, 10,000 by
  // default as the log line shows. The fixture's list is freed first.
  freeStringList(&gInstalledClasses);
  gProps["internal.app.ext.dir"] = dir_ + "/apps";
  testing::internal::CaptureStdout();  // the probe log, which has no file here
  char* option = buildJitCompileOption();
  const std::string err = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, option);
  EXPECT_STREQ("SKIP{Top/*}{*}{com/acme/*}{*}{net/*}{*}", option);
  EXPECT_NE(std::string::npos, err.find("INFO: Trace list size: 10000 \n")) << err;
  free(option);
}

TEST_F(JitOptionsTest, BootstrapFileAddsAndRemoves) {
  writeFile("apps/x/classes/com/acme/Foo.class", "x");
  writeFile("apps/x/classes/net/Bar.class", "x");
  writeFile("boot.txt",
            "other=1\nclasses_to_trace = ignored\nclasses_to_trace=  x/y/* ; z/*:\t\nclasses_not_to_trace=com/acme/*\n");
  gProps["internal.app.ext.dir"] = dir_ + "/apps";
  gProps["internal.bootstrap.file"] = dir_ + "/boot.txt";
  testing::internal::CaptureStderr();
  char* option = buildJitCompileOption();
  testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, option);
  EXPECT_STREQ("SKIP{net/*}{*}{x/y/*}{*}{z/*}{*}", option);
  free(option);
}

TEST_F(JitOptionsTest, GetPropertyAndSkipOptionRules) {
  writeFile("boot.txt", "a=b=c\nkey=\nkey=second\n");
  char value[64];
  // "a=b=c" yields "b": the value ends at the next '='.
  ASSERT_TRUE(getProperty((dir_ + "/boot.txt").c_str(), "a", value, sizeof value));
  EXPECT_STREQ("b", value);
  ASSERT_TRUE(getProperty((dir_ + "/boot.txt").c_str(), "key", value, sizeof value));
  EXPECT_STREQ("", value);  // the first matching line wins
  // A key that no line holds still succeeds, with an empty value; only a file that cannot be read
  // gives false.
  ASSERT_TRUE(getProperty((dir_ + "/boot.txt").c_str(), "none", value, sizeof value));
  EXPECT_STREQ("", value);
  EXPECT_FALSE(getProperty((dir_ + "/missing").c_str(), "a", value, sizeof value));

  char option[] = "SKIP{com/acme/*}{*}{foo/*}{*}{com/acme2/*}{*}";
  char tokens[] = "com/acme/*";
  char* out = nullptr;
  EXPECT_TRUE(getSkipOption(tokens, &out, option, true));
  EXPECT_STREQ("SKIP{foo/*}{*}{com/acme2/*}{*}", option);
  free(out);
  // Only leading and trailing spaces and tabs go; the inner space stays.
  char trim[] = " \t a b \t";
  EXPECT_STREQ("a b", trimStr(trim));
}

// Tokens of classes_not_to_trace that start with or hold '}' (or are a '}'
// alone) end; what they name is removed only where it matches.
TEST_F(JitOptionsTest, SkipOptionRemovalEndsForEveryToken) {
  struct Case {
    const char* tokens;
    const char* expected;
  } cases[] = {
      {"}", "SKIP{com/acme/*}{*}{foo/*}{*}"},
      {"}{*}", "SKIP{com/acme/*}{*}{foo/*}{*}"},
      {"}*", "SKIP{com/acme/*}{*}{foo/*}{*}"},
      {"}{foo/*", "SKIP{com/acme/*}{*}{foo/*}{*}"},
      {"}}};foo/*", "SKIP{com/acme/*}{*}"},
      {"*", "SKIP{com/acme/*}{*}{foo/*}{*}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    char option[] = "SKIP{com/acme/*}{*}{foo/*}{*}";
    std::string tokens = c.tokens;
    char* out = nullptr;
    EXPECT_TRUE(getSkipOption(&tokens[0], &out, option, true));
    EXPECT_STREQ(c.expected, option);
    free(out);
  }
}

// The bootstrap file is read only when it is a regular file: a FIFO would block
// the JVM's start-up, /dev/zero would never end.
TEST_F(JitOptionsTest, BootstrapFileThatIsNoRegularFileIsRefused) {
  // Three paths that exist but are not regular files: a FIFO, a link to /dev/zero and the
  // temporary directory itself.
  std::string fifo = dir_ + "/boot.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir_ + "/boot.zero";
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string paths[] = {fifo, zero, dir_};
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    // Starts as "x", so the check below proves the value is emptied on refusal rather than left as
    // it was. The error on stderr must name the path.
    char value[64] = "x";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(getProperty(p.c_str(), "classes_to_trace", value, sizeof value));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ("", value);
    EXPECT_NE(err.find("bootstrap file " + p), std::string::npos) << err;
  }
}

TEST_F(JitOptionsTest, TraceListSizeSetting) {
  struct Case {
    const char* value;
    int size;
    bool complains;
  };
  // Unset gives the default 10,000 silently, and a valid number is taken as is. Trailing letters,
  // an empty string, a negative number or a number past the int range fall back to 10,000 with a
  // warning.
  const Case cases[] = {{nullptr, 10000, false}, {"50", 50, false}, {"12x", 10000, true},
                        {"", 10000, true},       {"-5", 10000, true}, {"99999999999", 10000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    gProps.clear();
    // The value is read through the property lookup under internal.trace.list.size, although the
    // warning text names an environment variable.
    if (c.value != nullptr) gProps["internal.trace.list.size"] = c.value;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.size, setTraceListSize());
    const std::string err = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.complains, err.find("WARNING: Invalid value specified for environment variable OV_TRACE_LIST_SIZE. "
                                    "Using default value. \n") != std::string::npos)
        << err;
  }
}

TEST_F(JitOptionsTest, EnvironmentIsSetOnlyWhenSomethingIsSkipped) {
  // An empty application directory gives nothing to skip, so the option variable stays unset and
  // nothing is logged.
  ASSERT_EQ(0, mkdir((dir_ + "/apps").c_str(), 0755));
  gProps["internal.app.ext.dir"] = dir_ + "/apps";
  testing::internal::CaptureStdout();
  turnOffJitOfApps();
  std::string err = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nullptr, getenv(ORV_JITC_COMPILEOPT));
  EXPECT_EQ(std::string::npos, err.find("Orvela skipping"));

  writeFile("apps/a/classes/com/acme/Foo.class", "x");
  // An existing value is kept, and the SKIP option is appended after a ':' separator; the combined
  // value is also logged on stdout.
  setenv(ORV_JITC_COMPILEOPT, "count=1", 1);
  testing::internal::CaptureStdout();
  turnOffJitOfApps();
  err = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, getenv(ORV_JITC_COMPILEOPT));
  EXPECT_STREQ("count=1:SKIP{com/acme/*}{*}", getenv(ORV_JITC_COMPILEOPT));
  EXPECT_NE(std::string::npos, err.find("INFO: Orvela skipping: <count=1:SKIP{com/acme/*}{*}> \n")) << err;
}

TEST_F(JitOptionsTest, UserTraceClassesOnlySkipsTheScan) {
  writeFile("apps/a/classes/com/acme/Foo.class", "x");
  gProps["internal.app.ext.dir"] = dir_ + "/apps";
  // With this property set, the scan does not run: the class under apps is absent, and the option
  // holds only the single entry tmp/xyz.
  gProps["internal.user.traceclasses.only"] = "yes";
  testing::internal::CaptureStdout();
  char* option = buildJitCompileOption();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, option);
  EXPECT_STREQ("SKIP{tmp/xyz}{*}", option);
  EXPECT_NE(std::string::npos, out.find(" using userTraceClassesOnly \n"));
  free(option);
}

TEST_F(JitOptionsTest, DefaultDirectoryIsUnderWasHome) {
  // No internal.app.ext.dir is set here, so the scan root comes from WAS_HOME, under its
  // installedApps directory.
  writeFile("was/installedApps/x/classes/net/Foo.class", "x");
  setenv("WAS_HOME", (dir_ + "/was").c_str(), 1);
  testing::internal::CaptureStderr();
  char* option = buildJitCompileOption();
  testing::internal::GetCapturedStderr();
  // Unset before the assertions, so a failing ASSERT cannot return early and leave the variable
  // set for later tests.
  unsetenv("WAS_HOME");
  ASSERT_NE(nullptr, option);
  EXPECT_STREQ("SKIP{net/*}{*}", option);
  free(option);
}
