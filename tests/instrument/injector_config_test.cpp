// Injector configuration: defaults, the properties-file parser's rules, escapes,
// define-method values and the environment variable that names the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "instrument/injector_config.h"

using namespace orv;

namespace {

// Prefix shared by every configuration key.
const std::string P = "com.vor.vurivu.vovi.jvmpi.";

class InjectorConfigTest : public testing::Test {
 protected:
  // The variable is cleared first, so an outside setting cannot point getConfig at another file.
  void SetUp() override {
    unsetenv(ORV_INJECTOR_PROPS_ENV);
    ASSERT_TRUE(initConfig());
  }
  void TearDown() override {
    unsetenv(ORV_INJECTOR_PROPS_ENV);
    freeConfig();
    if (!file_.empty()) unlink(file_.c_str());
  }
  // Parses text as a properties file on top of the defaults.
  bool parse(const std::string& text) {
    std::string copy = text;
    return parseConfig(&copy[0]);
  }
  // Makes a unique temporary file. Only the last path is kept for TearDown to remove.
  std::string writeFile(const std::string& text) {
    char tmpl[] = "/tmp/orv_injector_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    file_ = tmpl;
    return file_;
  }
  std::string file_;
};

}  // namespace

TEST_F(InjectorConfigTest, DefaultsWithoutAFile) {
  // With no variable and an empty path, only the defaults apply.
  ASSERT_TRUE(getConfig(""));
  EXPECT_STREQ("com.vor.vurivu.vovi.injector.JVMPIClassLoadHook", gInjectorConfig.hookClassName);
  ASSERT_EQ(3, gInjectorConfig.classLoaderMethodCount);
  ASSERT_EQ(2, gInjectorConfig.proxyMethodCount);
  ASSERT_EQ(11, gInjectorConfig.filterCount);
  EXPECT_TRUE(gInjectorConfig.instrumentDefineClass);
  EXPECT_TRUE(gInjectorConfig.loggingException);
  EXPECT_FALSE(gInjectorConfig.dumpClasses);
  EXPECT_EQ(nullptr, gInjectorConfig.dumpPath);

  const DefineClassMethod& m = gInjectorConfig.classLoaderMethods[1];
  EXPECT_STREQ("java/lang/ClassLoader", m.fromClassName);
  // 21 is the length of "java/lang/ClassLoader".
  EXPECT_EQ(21u, m.fromClassNameLength);
  EXPECT_STREQ("java/lang/ClassLoader", m.toClassName);
  EXPECT_STREQ("defineClass0", m.methodName);
  EXPECT_STREQ("(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;", m.methodDescriptor);
  EXPECT_EQ(0, m.parameterIndex.classLoader);
  EXPECT_EQ(4, m.parameterIndex.length);
  EXPECT_FALSE(m.instrumented);
  EXPECT_STREQ("java/lang/reflect/Proxy", gInjectorConfig.proxyMethods[0].fromClassName);

  const char* excludes[] = {"java/", "sun/", "com/vor/jvm/", "com/sun/rsajca/", "com/vor/vurivu/vovi/",
                            "COM/jrockit/", "weblogic/", "com/bea/", "com/beasys/", "com/weblogic/"};
  // Ten exclude prefixes come first. The last filter, an empty include, matches every remaining
  // name.
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(excludes[i], gInjectorConfig.filters[i].filterString);
    EXPECT_EQ(static_cast<int>(strlen(excludes[i])), gInjectorConfig.filters[i].filterLength);
    EXPECT_FALSE(gInjectorConfig.filters[i].isInclude);
  }
  EXPECT_STREQ("", gInjectorConfig.filters[10].filterString);
  EXPECT_TRUE(gInjectorConfig.filters[10].isInclude);
}

TEST_F(InjectorConfigTest, KeyValueSeparatorsAndValues) {
  struct Case {
    const char* what;
    std::string text;
    bool dumpClasses;
  };
  // The key may be followed by blanks, '=', ':' or a mix. The value must be exactly lowercase
  // "true" up to the next blank, so "true false" counts but "truex" and "TRUE" do not. Lines
  // starting with # or ! are comments, even after leading blanks.
  const Case cases[] = {
      {"blank colon blank", P + "dumpClasses : true\n", true},
      {"equals", P + "dumpClasses=true", true},
      {"colon", P + "dumpClasses:true\r\n", true},
      {"blank only", P + "dumpClasses true", true},
      {"tab and equals", P + "dumpClasses\t=\ttrue", true},
      {"leading blanks", "   " + P + "dumpClasses=true", true},
      {"capitals", P + "dumpClasses=TRUE", false},
      {"no value", P + "dumpClasses", false},
      {"no value after equals", P + "dumpClasses=", false},
      {"trailing text after a blank", P + "dumpClasses=true false", true},
      {"value glued to text", P + "dumpClasses=truex", false},
      {"comment", "# " + P + "dumpClasses=true", false},
      {"bang comment", "  ! " + P + "dumpClasses=true", false},
      {"unknown key", "com.vor.vurivu.vovi.jvmpi.dumpClassesX=true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The global persists across iterations, so each case starts from false.
    gInjectorConfig.dumpClasses = false;
    EXPECT_TRUE(parse(c.text));
    EXPECT_EQ(c.dumpClasses, gInjectorConfig.dumpClasses);
  }
}

TEST_F(InjectorConfigTest, LinesCommentsAndLastValueWins) {
  // A lone \r ends a line just as \n does. Blank lines and comments are skipped, and a repeated
  // key keeps its last value.
  ASSERT_TRUE(parse("# heading\n\n\r\n!other\n" + P + "instrumentDefineClass=false\r" + P +
                    "statistics=true\n   \t\n" + P + "logging.logFile=/var/log/x y\n" + P +
                    "logging.logFile=/tmp/second\n" + P + "includeInterfaces=true"));
  EXPECT_FALSE(gInjectorConfig.instrumentDefineClass);
  EXPECT_TRUE(gInjectorConfig.statistics);
  EXPECT_TRUE(gInjectorConfig.includeInterfaces);
  EXPECT_STREQ("/tmp/second", gInjectorConfig.logFileName);
}

TEST_F(InjectorConfigTest, DumpPathGetsOneSeparator) {
  struct Case {
    const char* value;
    const char* stored;
  };
  // A '/' is appended unless the path already ends in '/' or '\'. An empty path stays empty.
  const Case cases[] = {{"/tmp/dump", "/tmp/dump/"}, {"/tmp/dump/", "/tmp/dump/"}, {"c:\\dump\\", "c:\\dump\\"},
                        {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(parse(P + "dumpPath=" + c.value));
    EXPECT_STREQ(c.stored, gInjectorConfig.dumpPath);
  }
}

TEST_F(InjectorConfigTest, RepeatableKeysAppendAfterTheDefaults) {
  // Repeatable keys append after the defaults. Dotted include and exclude prefixes are stored with
  // slashes.
  ASSERT_TRUE(parse(P + "classpath=/a.jar\n" + P + "classpath=/b.jar\n" + P + "include=com.acme.\n" + P +
                    "exclude=com.acme.internal.\n" + P +
                    "classLoader=a.B:a.B:def:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4\n" + P +
                    "proxy=p.Q:p.R:mk:(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4\n"));
  ASSERT_EQ(2, gInjectorConfig.classPathCount);
  EXPECT_STREQ("/b.jar", gInjectorConfig.classPaths[1]);
  // Eleven default filters plus the include and the exclude.
  ASSERT_EQ(13, gInjectorConfig.filterCount);
  EXPECT_STREQ("com/acme/", gInjectorConfig.filters[11].filterString);
  EXPECT_TRUE(gInjectorConfig.filters[11].isInclude);
  EXPECT_STREQ("com/acme/internal/", gInjectorConfig.filters[12].filterString);
  EXPECT_FALSE(gInjectorConfig.filters[12].isInclude);
  ASSERT_EQ(4, gInjectorConfig.classLoaderMethodCount);
  EXPECT_STREQ("a/B", gInjectorConfig.classLoaderMethods[3].fromClassName);
  ASSERT_EQ(3, gInjectorConfig.proxyMethodCount);
  EXPECT_STREQ("p/R", gInjectorConfig.proxyMethods[2].toClassName);
  EXPECT_EQ(3u, gInjectorConfig.proxyMethods[2].toClassNameLength);
}

TEST_F(InjectorConfigTest, DelegateTo) {
  struct Case {
    const char* value;
    int delegateTo;
    const char* className;
  };
  // boot, extension and system map to 0, 1 and 2. "@name" gives 3 and a slashed class name. The
  // unknown "other" leaves the earlier setting, which is why it still expects 3.
  const Case cases[] = {{"boot", 0, nullptr}, {"extension", 1, nullptr}, {"system", 2, nullptr},
                        {"@com.acme.Loader", 3, "com/acme/Loader"}, {"other", 3, "com/acme/Loader"}};
  // Turned off here, so the check that a delegate class name turns it back on is meaningful.
  gInjectorConfig.instrumentDefineClass = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(parse(P + "delegateTo=" + c.value));
    EXPECT_EQ(c.delegateTo, gInjectorConfig.delegateTo);
    if (c.className != nullptr) {
      EXPECT_STREQ(c.className, gInjectorConfig.delegateToClassName);
      EXPECT_EQ(static_cast<int>(strlen(c.className)), gInjectorConfig.delegateToClassNameLength);
      EXPECT_TRUE(gInjectorConfig.instrumentDefineClass);
    }
  }
}

TEST_F(InjectorConfigTest, BadDefineValueStopsTheParseAndKeepsWhatCameBefore) {
  testing::internal::CaptureStdout();
  // The second line has eight fields. The parse stops there: statistics is set, but dumpClasses
  // after it is never applied.
  EXPECT_FALSE(parse(P + "statistics=true\n" + P + "classLoader=a.B:a.B:def:(I)V:0:1:2:3\n" + P +
                     "loggingText=true\n" + P + "dumpClasses=true\n"));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("need 9 fields")) << log;
  EXPECT_TRUE(gInjectorConfig.statistics);
  EXPECT_FALSE(gInjectorConfig.dumpClasses);
  EXPECT_EQ(3, gInjectorConfig.classLoaderMethodCount);
  // Ten fields fail too, so exactly nine are needed.
  EXPECT_FALSE(parse(P + "proxy=a:b:c:d:1:2:3:4:5:6"));
}

TEST_F(InjectorConfigTest, DefineValueFields) {
  DefineClassMethod m;
  // Dots become slashes in the four name fields, descriptor included. A slot takes its leading
  // digits, so no digits or an empty field gives 0, and a value above 65535 gives 0xFFFF.
  ASSERT_TRUE(parseDefineClassValue(&m, "a.b.C:d.E:my.name:(La.b;)V:7:x:12abc:99999999:"));
  EXPECT_STREQ("a/b/C", m.fromClassName);
  EXPECT_STREQ("d/E", m.toClassName);
  EXPECT_STREQ("my/name", m.methodName);
  EXPECT_STREQ("(La/b;)V", m.methodDescriptor);
  EXPECT_EQ(7, m.parameterIndex.classLoader);
  EXPECT_EQ(0, m.parameterIndex.className);    // no digits
  EXPECT_EQ(12, m.parameterIndex.byteArray);   // leading digits
  EXPECT_EQ(0xFFFF, m.parameterIndex.offset);  // too large: never a valid slot
  EXPECT_EQ(0, m.parameterIndex.length);       // empty field
  free(m.fromClassName);
  free(m.toClassName);
  free(m.methodName);
  free(m.methodDescriptor);
  EXPECT_FALSE(parseDefineClassValue(&m, "a:b:c:d:1:2:3:4"));
  EXPECT_FALSE(parseDefineClassValue(&m, ""));
}

TEST(InjectorSplit, CutsInPlace) {
  char text[] = "a::b:";
  int count = 0;
  // The text is cut in place. A trailing separator adds an empty last field, so "a::b:" gives
  // four. The fields point into text, so only the array is freed.
  char** fields = split(text, ':', &count);
  ASSERT_EQ(4, count);
  EXPECT_STREQ("a", fields[0]);
  EXPECT_STREQ("", fields[1]);
  EXPECT_STREQ("b", fields[2]);
  EXPECT_STREQ("", fields[3]);
  free(fields);
}

TEST(InjectorEscapes, UnicodeEscapesBecomeUtf8) {
  struct Case {
    const char* in;
    const char* out;  // null: conversion fails
  };
  const Case cases[] = {
      {"a\\u0041b", "aAb"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\u20AC", "\xE2\x82\xAC"},
      {"\\u07FF", "\xDF\xBF"},
      {"x\\u0000y", "x y"},
      {"back\\slash", "back\\slash"},
      {"\\\\u0041", "\\A"},
      {"\xE9 high bytes", "\xE9 high bytes"},
      {"\\u00G1", nullptr},
      {"end\\u12", nullptr},
      {"end\\u", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    const bool ok = convert8859_1ToUTF8(&buf[0]);
    if (c.out == nullptr) {
      EXPECT_FALSE(ok);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_STREQ(c.out, buf.c_str());
    }
  }
}

TEST_F(InjectorConfigTest, FileNamedByTheEnvironment) {
  const std::string path = writeFile(P + "dumpClasses : true\n" + P + "dumpPath=/tmp/d\n");
  setenv(ORV_INJECTOR_PROPS_ENV, path.c_str(), 1);
  ASSERT_TRUE(getConfig(""));
  EXPECT_TRUE(gInjectorConfig.dumpClasses);
  // The path from the file gets its separator appended.
  EXPECT_STREQ("/tmp/d/", gInjectorConfig.dumpPath);
  // Defaults stay underneath.
  EXPECT_EQ(3, gInjectorConfig.classLoaderMethodCount);
}

TEST_F(InjectorConfigTest, EnvironmentWinsOverTheDefaultPathAndUnreadableFilesAreSkipped) {
  const std::string path = writeFile(P + "statistics=true\n");
  // A variable naming a missing file leaves only the defaults and does not fall back to the
  // argument path. getConfig still succeeds.
  setenv(ORV_INJECTOR_PROPS_ENV, "/nonexistent/orv/injector.props", 1);
  EXPECT_TRUE(getConfig(path.c_str()));
  EXPECT_FALSE(gInjectorConfig.statistics);
  unsetenv(ORV_INJECTOR_PROPS_ENV);
  EXPECT_TRUE(getConfig(path.c_str()));
  EXPECT_TRUE(gInjectorConfig.statistics);
  // An empty variable counts as unset, so the argument path is read.
  setenv(ORV_INJECTOR_PROPS_ENV, "", 1);  // empty: the default path
  EXPECT_TRUE(getConfig(path.c_str()));
  EXPECT_TRUE(gInjectorConfig.statistics);
  // A directory cannot be read as the file.
  setenv(ORV_INJECTOR_PROPS_ENV, "/tmp", 1);
  // A directory cannot be read, so only the defaults apply and the call still succeeds.
  EXPECT_TRUE(getConfig(nullptr));
  EXPECT_FALSE(gInjectorConfig.statistics);
}

TEST_F(InjectorConfigTest, MalformedEscapeIgnoresTheWholeFile) {
  const std::string path = writeFile(P + "statistics=true\n" + P + "logging.logFile=bad\\uZZZZ\n");
  setenv(ORV_INJECTOR_PROPS_ENV, path.c_str(), 1);
  testing::internal::CaptureStdout();
  // A malformed escape drops the whole file, lines before it included, yet getConfig returns true.
  EXPECT_TRUE(getConfig(""));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(gInjectorConfig.statistics);
  EXPECT_EQ(nullptr, gInjectorConfig.logFileName);
}

TEST_F(InjectorConfigTest, BadClassLoaderValueMakesGetConfigFail) {
  const std::string path = writeFile(P + "classLoader=a.B:a.B:def:(I)V:0:1:2:3\n");
  setenv(ORV_INJECTOR_PROPS_ENV, path.c_str(), 1);
  testing::internal::CaptureStdout();
  // A bad define value makes getConfig fail, unlike an unreadable file or a bad escape.
  EXPECT_FALSE(getConfig(""));
  testing::internal::GetCapturedStdout();
}

TEST_F(InjectorConfigTest, NulBytesInTheFileReadAsBlanks) {
  const std::string text = P + "dumpClasses=true" + std::string(1, '\0') + "junk\n";
  const std::string path = writeFile(text);
  char* buffer = readConfig(path.c_str());
  ASSERT_NE(nullptr, buffer);
  // Each NUL is read as a blank, so the buffer's string length equals the file size and the value
  // ends at "true".
  EXPECT_EQ(text.size(), strlen(buffer));
  EXPECT_TRUE(parseConfig(buffer));
  EXPECT_TRUE(gInjectorConfig.dumpClasses);
  free(buffer);
  EXPECT_EQ(nullptr, readConfig("/nonexistent/orv"));
}

// A FIFO or a link to /dev/zero named as the configuration: refused at once
// (the class-load hook would block on the FIFO, /dev/zero never ends).
TEST_F(InjectorConfigTest, ConfigurationThatIsNoRegularFileIsRefused) {
  char dir[] = "/tmp/orv_injector_dir_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string fifo = std::string(dir) + "/fifo";
  const std::string zero = std::string(dir) + "/zero";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
  // Both are refused before any read, each with a stderr message naming the path.
  for (const std::string& p : {fifo, zero}) {
    SCOPED_TRACE(p);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, readConfig(p.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("injector configuration " + p + " is ")) << err;
  }
  unlink(fifo.c_str());
  unlink(zero.c_str());
  rmdir(dir);
}
