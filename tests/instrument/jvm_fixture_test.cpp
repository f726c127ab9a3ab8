// A real class through the rewrite: a small class-loader-like class compiled by
// javac for release 8 (nothing newer than version-48 constants), its major
// version lowered to 48, rewritten with a configured define method, re-parsed by
// the reader, and then loaded, verified and run by the installed JDK with a stub
// instrumenter, which proves the wrapper passes the JVM's verifier and behaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "instrument/class_file_reader.h"
#include "instrument/define_method_rewriter.h"
#include "instrument/injector_config.h"

using namespace orv;

namespace {

// The class to rewrite. defineClass0 has the name and descriptor configured below, and it records
// the offset and length it receives so Main can print which byte range reached it.
const char kFakeLoader[] = R"(package orvtest.fixture;
public class FakeLoader extends ClassLoader {
  public int lastOffset = -1;
  public int lastLength = -1;
  private Class defineClass0(String name, byte[] b, int off, int len) throws ClassFormatError {
    lastOffset = off;
    lastLength = len;
    return getClass();  // no class literal: ldc of a class needs version 49
  }
  public Class load(String name, byte[] b, int off, int len) {
    return defineClass0(name, b, off, len);
  }
}
)";

// The class the rewritten wrapper calls. It counts calls and returns a three-byte array for "swap"
// and null for any other name.
const char kStub[] = R"(package com.orvela.bcm.bootstrap;
public class BcmBootstrap {
  public static int calls;
  public static byte[] instrumentClassStatic(ClassLoader l, String n, byte[] b, int off, int len) {
    calls++;
    return n.equals("swap") ? new byte[] {1, 2, 3} : null;
  }
}
)";

// Expected trace: for "keep" the stub returns null, so defineClass0 sees the original 2 and 5. For
// "swap" it sees offset 0 and length 3 of the replacement array. Both loads pass through the stub,
// so the count is 2.
const char kMain[] = R"(package orvtest.fixture;
public class Main {
  public static void main(String[] a) {
    FakeLoader f = new FakeLoader();
    Class c = f.load("keep", new byte[10], 2, 5);
    System.out.println("keep " + f.lastOffset + " " + f.lastLength + " " + (c == f.getClass()));
    f.load("swap", new byte[10], 2, 5);
    System.out.println("swap " + f.lastOffset + " " + f.lastLength);
    System.out.println("calls " + com.orvela.bcm.bootstrap.BcmBootstrap.calls);
  }
}
)";

// Collects the command's whole output and appends a marker on a non-zero exit status, so one
// string shows both what ran and whether it failed. Returns an empty string when the pipe cannot
// be opened.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (pclose(p) != 0) out += "<exit status non-zero>";
  return out;
}

class JvmFixtureTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv_fixture_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_TRUE(initConfig());
  }
  void TearDown() override {
    freeConfig();
    const std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  std::string dir_;
};

}  // namespace

TEST_F(JvmFixtureTest, Version48ClassRewrittenVerifiedAndRun) {
  std::ofstream(dir_ + "/FakeLoader.java") << kFakeLoader;
  std::ofstream(dir_ + "/BcmBootstrap.java") << kStub;
  std::ofstream(dir_ + "/Main.java") << kMain;
  const std::string compile = std::string(ORV_JAVAC) + " -nowarn --release 8 -d '" + dir_ + "/out' '" + dir_ +
                              "/FakeLoader.java' '" + dir_ + "/BcmBootstrap.java' '" + dir_ + "/Main.java' 2>&1";
  const std::string javacOut = run(compile);
  if (javacOut.find("<exit status non-zero>") != std::string::npos) GTEST_SKIP() << "javac failed: " << javacOut;

  const std::string classFile = dir_ + "/out/orvtest/fixture/FakeLoader.class";
  std::ifstream in(classFile, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ASSERT_GT(bytes.size(), 8u);
  // Bytes 6 and 7 hold the major version, big-endian. --release 8 yields 52, which is then set to
  // 48 in place.
  ASSERT_EQ(52, (bytes[6] << 8) | bytes[7]);
  bytes[6] = 0;
  bytes[7] = 48;

  // The property value lists the loader class twice, then the method name and descriptor of
  // defineClass0, then five numbers, all separated by ':'.
  std::string props =
      "com.vor.vurivu.vovi.jvmpi.classLoader=orvtest.fixture.FakeLoader:orvtest.fixture.FakeLoader:defineClass0:"
      "(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4\n";
  ASSERT_TRUE(parseConfig(&props[0]));
  testing::internal::CaptureStdout();
  // The rewriter logs on stdout; the log is captured so it can be shown if no new class comes
  // back.
  DefineRewriteResult r = rewriteClassBytes(bytes.data(), bytes.size(), true, true);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, r.newClass) << log;
  EXPECT_TRUE(r.wrappedClassLoader);

  ClassFileView view;
  // Re-parsing proves the output is a well-formed class that keeps the lowered version 48.
  ASSERT_EQ(ClassParseStatus::Ok, parseClassFile(r.newClass->classData, r.newClass->classDataLen, &view));
  EXPECT_EQ(48, view.majorVersion);
  releaseClassFileView(&view);

  // Overwrites the compiled class so the JVM loads the rewritten one from the output directory.
  std::ofstream(classFile, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(r.newClass->classData), r.newClass->classDataLen);
  freeClassData(r.newClass);

  // The application class path is verified by default; ask for it anyway.
  const std::string out = run(std::string(ORV_JAVA) + " -XX:+UnlockDiagnosticVMOptions -XX:+BytecodeVerificationRemote -cp '" + dir_ +
                              "/out' orvtest.fixture.Main 2>&1");
  // Stderr is merged into this output, so any verifier error or exception appears here and breaks
  // the exact match.
  EXPECT_EQ("keep 2 5 true\nswap 0 3\ncalls 2\n", out);
}
