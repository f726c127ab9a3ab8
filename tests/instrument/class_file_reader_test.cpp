// Class-file reader and bytecode writer: constant-pool indexing, bounds checks on
// corrupt and truncated classes, descriptors, member sizes, emitters, dumping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "instrument/bytecode_writer.h"
#include "instrument/class_file_reader.h"
#include "instrument/injector_config.h"
#include "tests/instrument/class_builder.h"
#include "tests/support/test_files.h"

using namespace orv;

using classtest::Bytes;
using classtest::ClassBuilder;

namespace {

using orvtest::readFile;

// mkdtemp replaces the XXXXXX of the writable array in place and returns null on failure, so an
// empty string reports failure; DumpClassTest::SetUp asserts against that.
std::string makeTempDir() {
  char tmpl[] = "/tmp/orv_classfile_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d != nullptr ? std::string(d) : std::string();
}

}  // namespace

// Each builder call returns the index it took: the Long takes indices 5 and 6, so the next
// constant gets 7. The parse then checks that slot 6 has no entry and that its bytes are skipped.
TEST(ConstantPool, LongTakesTwoSlotsAndNextConstantFollows) {
  ClassBuilder c;
  c.utf8("one");     // 1
  c.utf8("two");     // 2
  c.integer(3);      // 3
  c.utf8("four");    // 4
  uint16_t l = c.longConst(0x1122334455667788ull);  // 5 and 6
  uint16_t after = c.utf8("seven");                 // 7
  ASSERT_EQ(5, l);
  ASSERT_EQ(7, after);
  Bytes data = c.build("p/Q");
  // The parse starts at offset 8, after the four magic bytes and the two-byte minor and major
  // versions. pool->start is data+10 because the two-byte constant count comes before the first
  // constant.
  ConstantPool* pool = parseConstantPool(data.data() + 8, data.data() + data.size());
  ASSERT_NE(nullptr, pool);
  EXPECT_EQ(c.count(), pool->count);
  EXPECT_EQ(data.data() + 10, pool->start);
  EXPECT_EQ(CONSTANT_Long, *pool->entries[5]);
  EXPECT_EQ(nullptr, pool->entries[6]);
  ASSERT_NE(nullptr, pool->entries[7]);
  // A Long entry is one tag byte plus eight value bytes, so constant 7 starts 9 bytes after
  // constant 5. The unused slot 6 adds no bytes.
  EXPECT_EQ(pool->entries[5] + 9, pool->entries[7]);
  const unsigned char* bytes;
  uint16_t len;
  ASSERT_TRUE(poolUtf8(pool, 7, &bytes, &len));
  EXPECT_TRUE(utf8Equals(bytes, len, "seven"));
  // Index 0 and index count both lie outside the pool, and slot 6 has no entry, so each of these
  // three lookups fails.
  EXPECT_FALSE(poolUtf8(pool, 6, &bytes, &len));  // second slot of the Long
  EXPECT_FALSE(poolUtf8(pool, 0, &bytes, &len));
  EXPECT_FALSE(poolUtf8(pool, pool->count, &bytes, &len));
  // The access flags follow the last constant.
  EXPECT_EQ(0x0021, classtest::rd2(pool->end));
  freeConstantPool(pool);
}

TEST(ConstantPool, CorruptPoolsAreRefusedWithinTheData) {
  struct Case {
    const char* what;
    Bytes pool;  // the count and the constants
  };
  // Each pool starts directly at the data with its two-byte count. "Long in the last slot" has
  // count 2, which leaves room only for index 1, but the Long needs two slots. "Double in the last
  // slot" puts an empty Utf8 at 1 and a Double at 2, which needs slot 3. "fewer constants than
  // counted" claims 5 but holds only the Utf8 "x".
  const Case cases[] = {
      {"tag 2", {0, 2, 2, 0, 0}},
      {"tag 0", {0, 2, 0}},
      {"tag 13", {0, 2, 13, 0, 0, 0, 0}},
      {"tag 15 (newer format)", {0, 2, 15, 1, 0, 1}},
      {"count 0", {0, 0}},
      {"Long in the last slot", {0, 2, 5, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Double in the last slot", {0, 3, 1, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"Utf8 longer than the data", {0, 2, 1, 0, 50, 'a', 'b'}},
      {"Utf8 length cut", {0, 2, 1, 0}},
      {"Methodref cut", {0, 2, 10, 0, 1, 0}},
      {"fewer constants than counted", {0, 5, 1, 0, 1, 'x'}},
      {"no count", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copy into an exact-size heap block so that any read past it is caught.
    unsigned char* data = static_cast<unsigned char*>(malloc(c.pool.size()));
    // The block is exactly as long as the case, so a sanitizer reports any read past the end
    // instead of the read hitting neighbouring memory.
    memcpy(data, c.pool.data(), c.pool.size());
    testing::internal::CaptureStdout();
    ConstantPool* pool = parseConstantPool(data, data + c.pool.size());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, pool);
    EXPECT_NE(std::string::npos, log.find("ERROR")) << log;
    freeConstantPool(pool);
    free(data);
  }
}

// The pool has count 3: a Utf8 "x" at index 1 (tag 1, length 0 1), then tag 2 at index 2. The log
// has to name both the tag and the index where it was found.
TEST(ConstantPool, UnknownTagIsNamedInTheLog) {
  const Bytes pool = {0, 3, 1, 0, 1, 'x', 2, 0, 0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, parseConstantPool(pool.data(), pool.data() + pool.size()));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("unknown tag 2 at constant 2")) << log;
}

// The full class must parse first. Then every prefix from length 0 to size-1 is copied into its
// own exact-size block, and each one must be refused. For n=0, malloc gets 1 so the pointer is
// usable. Stdout is captured around the loop to swallow the error logs.
TEST(ClassFile, EveryTruncationOfAValidClassIsRefused) {
  ClassBuilder b;
  b.field(0x0002, "f", "I");
  b.method(0x0001, "m", "()V", {0xB1});
  b.method(0x0101, "n", "(J)V", {});
  b.classAttribute("SourceFile", {0, 1});
  const Bytes full = b.build("a/B");
  ClassFileView view;
  ASSERT_EQ(ClassParseStatus::Ok, parseClassFile(full.data(), full.size(), &view));
  EXPECT_EQ(2, view.methodsCount);
  EXPECT_TRUE(utf8Equals(view.thisName, view.thisNameLength, "a/B"));
  // attributesEnd reaching the end of the data shows that nothing follows the class attributes.
  EXPECT_EQ(full.data() + full.size(), view.attributesEnd);
  releaseClassFileView(&view);

  testing::internal::CaptureStdout();
  for (size_t n = 0; n < full.size(); ++n) {
    unsigned char* data = static_cast<unsigned char*>(malloc(n > 0 ? n : 1));
    memcpy(data, full.data(), n);
    ClassFileView v;
    EXPECT_NE(ClassParseStatus::Ok, parseClassFile(data, n, &v)) << "length " << n;
    releaseClassFileView(&v);
    free(data);
  }
  testing::internal::GetCapturedStdout();
}

TEST(ClassFile, InconsistentStructureIsReported) {
  ClassBuilder b;
  uint16_t notAClass = b.utf8("plain");
  Bytes data = b.build("a/B");
  ClassFileView view;
  uint32_t magic = 0;
  // this_class pointing at a Utf8 constant.
  Bytes bad = data;
  // The 14 tail bytes are flags, this_class, super_class and the counts of interfaces, fields,
  // methods and attributes, 2 bytes each, because the built class has none of these. So
  // afterPool+2 and afterPool+3 hold this_class, which is overwritten with the Utf8 index.
  const size_t afterPool = bad.size() - 14;  // flags this super ifaces fields methods attrs
  bad[afterPool + 2] = 0;
  bad[afterPool + 3] = static_cast<uint8_t>(notAClass);
  EXPECT_EQ(ClassParseStatus::CorruptStructure, parseClassFile(bad.data(), bad.size(), &view));
  // Bad magic is reported with the magic.
  bad = data;
  bad[0] = 0xDE;
  EXPECT_EQ(ClassParseStatus::BadMagic, parseClassFile(bad.data(), bad.size(), &view, &magic));
  // Only the first byte was replaced, so the reported magic is 0xDE followed by the other three
  // original bytes.
  EXPECT_EQ(0xDEFEBABEu, magic);
  // A method count larger than the methods present.
  bad = data;
  // The methods count sits at size-4 and size-3, so this sets its low byte to 1 while no method
  // bytes follow.
  bad[bad.size() - 3] = 1;
  EXPECT_EQ(ClassParseStatus::CorruptStructure, parseClassFile(bad.data(), bad.size(), &view));
}

TEST(ClassFile, VersionGate) {
  struct Case {
    uint16_t major, minor;
    bool supported;
  };
  // Per these cases the accepted range is 45.3 up to exactly 48.0: minors up to 65535 pass for
  // majors 46 and 47, but 48.1, 49, 61 and 44 are refused.
  const Case cases[] = {{44, 0, false}, {45, 3, true}, {46, 0, true}, {47, 65535, true},
                        {48, 0, true},  {48, 1, false}, {49, 0, false}, {61, 0, false}};
  for (const Case& c : cases) EXPECT_EQ(c.supported, isSupportedClassVersion(c.major, c.minor)) << c.major << "." << c.minor;
}

// A member is 8 header bytes (flags, name, descriptor, attribute count), followed by attributes
// that each have a 2-byte name index, a 4-byte length and a body. twoAttributes gives 8 + (6+1) +
// (6+0) = 21. A result of 0 means the member does not fit in the data.
TEST(MemberLength, CountsAttributesAndStaysInsideTheData) {
  const Bytes noAttributes = {0, 1, 0, 2, 0, 3, 0, 0};
  EXPECT_EQ(8u, getMemberLength(noAttributes.data(), noAttributes.data() + noAttributes.size()));
  const Bytes twoAttributes = {0, 1, 0, 2, 0, 3, 0, 2, 0, 4, 0, 0, 0, 1, 0xAA, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(21u, getMemberLength(twoAttributes.data(), twoAttributes.data() + twoAttributes.size()));
  // Cut by one byte, or an attribute length that runs past the data.
  EXPECT_EQ(0u, getMemberLength(twoAttributes.data(), twoAttributes.data() + twoAttributes.size() - 1));
  const Bytes huge = {0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  // A length of 0xFFFFFFFF runs past the 7 bytes of data, so the result is 0 rather than a wrapped
  // size.
  EXPECT_EQ(0u, getAttributeLength(huge.data(), huge.data() + huge.size()));
  const Bytes attr = {0, 4, 0, 0, 0, 1, 0};
  EXPECT_EQ(7u, getAttributeLength(attr.data(), attr.data() + attr.size()));
}

TEST(Descriptor, OperandTypes) {
  struct Case {
    const char* descriptor;
    const char* letters;  // null: malformed
    int paramSlots;
  };
  const Case cases[] = {
      {"(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)[B", "AAAIIA", 5},
      {"()V", "V", 0},
      {"(JD)J", "LDL", 4},
      {"(ZBCSIFJD[[JLx;)Ljava/lang/Class;", "IIIIIFLDAAA", 12},
      {"([Ljava/lang/String;)[[I", "AA", 1},
      {"", nullptr, 0},
      {"(", nullptr, 0},
      {"()", nullptr, 0},
      {"(I", nullptr, 0},
      {"(Lfoo)V", nullptr, 0},
      {"(L;)V", nullptr, 0},
      {"(V)V", nullptr, 0},
      {"(I)VX", nullptr, 0},
      {"([)V", nullptr, 0},
      {"I)V", nullptr, 0},
      {"(Q)V", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    testing::internal::CaptureStdout();
    char* letters = parseDescriptor(c.descriptor, strlen(c.descriptor));
    std::string log = testing::internal::GetCapturedStdout();
    if (c.letters == nullptr) {
      EXPECT_EQ(nullptr, letters);
      EXPECT_NE(std::string::npos, log.find("Malformed method descriptor"));
    } else {
      ASSERT_NE(nullptr, letters);
      EXPECT_STREQ(c.letters, letters);
      int slots = 0;
      // The loop stops before the last letter, so the return type does not add to the parameter
      // slots.
      for (size_t i = 0; i + 1 < strlen(letters); ++i) slots += getOperandTypeSize(letters[i]);
      EXPECT_EQ(c.paramSlots, slots);
    }
    free(letters);
  }
}

TEST(Descriptor, LengthBoundsTheParse) {
  // Only the first `length` characters count: the rest of the text is not read.
  const char text[] = "(I)Vgarbage";
  // A length of 4 covers only "(I)V", so the text after it is never parsed.
  char* letters = parseDescriptor(text, 4);
  ASSERT_NE(nullptr, letters);
  EXPECT_STREQ("IV", letters);
  free(letters);
  // getOperandType maps a single field descriptor to the same letters parseDescriptor produces.
  EXPECT_EQ('A', getOperandType("[I"));
  EXPECT_EQ('I', getOperandType("Z"));
  EXPECT_EQ('L', getOperandType("J"));
  EXPECT_EQ('F', getOperandType("F"));
}

TEST(Emitters, WriteOpcodesAndOperands) {
  struct Case {
    const char* what;
    void (*emit)(unsigned char**);
    Bytes expected;
  };
  // Each emitter writes at *cursor and moves it forward. A local index above 255 needs the wide
  // prefix 196, then the opcode, then a two-byte big-endian index: 300 is 0x012C, which gives 1
  // and 44. Branch offsets are signed 16-bit, so -3 becomes 0xFF 0xFD. No case writes more than
  // the 4 bytes the buffer can hold.
  const Case cases[] = {
      {"aload 300", [](unsigned char** c) { aload(c, 300); }, {196, 25, 1, 44}},
      {"aload 3", [](unsigned char** c) { aload(c, 3); }, {25, 3}},
      {"aload 0", [](unsigned char** c) { aload(c, 0); }, {25, 0}},
      {"iload 255", [](unsigned char** c) { iload(c, 255); }, {21, 255}},
      {"iload 256", [](unsigned char** c) { iload(c, 256); }, {196, 21, 1, 0}},
      {"astore 6", [](unsigned char** c) { astore(c, 6); }, {58, 6}},
      {"istore 1000", [](unsigned char** c) { istore(c, 1000); }, {196, 54, 3, 232}},
      {"lload", [](unsigned char** c) { xload(c, 'L', 2); }, {22, 2}},
      {"fload", [](unsigned char** c) { xload(c, 'F', 2); }, {23, 2}},
      {"dload", [](unsigned char** c) { xload(c, 'D', 2); }, {24, 2}},
      {"lstore", [](unsigned char** c) { xstore(c, 'L', 2); }, {55, 2}},
      {"fstore", [](unsigned char** c) { xstore(c, 'F', 2); }, {56, 2}},
      {"dstore wide", [](unsigned char** c) { xstore(c, 'D', 0x1234); }, {196, 57, 0x12, 0x34}},
      {"areturn", [](unsigned char** c) { areturn(c); }, {176}},
      {"athrow", [](unsigned char** c) { athrow(c); }, {191}},
      {"arraylength", [](unsigned char** c) { arraylength(c); }, {190}},
      {"iconst_0", [](unsigned char** c) { iconst_0(c); }, {3}},
      {"invokestatic", [](unsigned char** c) { invokestatic(c, 0x0102); }, {184, 1, 2}},
      {"invokespecial", [](unsigned char** c) { invokespecial(c, 0xFFFE); }, {183, 0xFF, 0xFE}},
      {"invokevirtual", [](unsigned char** c) { invokevirtual(c, 7); }, {182, 0, 7}},
      {"ifnull +15", [](unsigned char** c) { ifnull(c, 15); }, {198, 0, 15}},
      {"ifnull -3", [](unsigned char** c) { ifnull(c, -3); }, {198, 0xFF, 0xFD}},
      {"appendULONG", [](unsigned char** c) { appendULONG(c, 0xCAFEBABE); }, {0xCA, 0xFE, 0xBA, 0xBE}},
      {"appendUSHORT", [](unsigned char** c) { appendUSHORT(c, 0xBEEF); }, {0xBE, 0xEF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char buf[8] = {};
    unsigned char* cursor = buf;
    c.emit(&cursor);
    ASSERT_EQ(c.expected.size(), static_cast<size_t>(cursor - buf));
    EXPECT_EQ(c.expected, Bytes(buf, cursor));
  }
  unsigned char buf[4];
  unsigned char* cursor = buf;
  // Letters other than the typed ones make xload and xstore return false without writing, so the
  // cursor stays at buf.
  EXPECT_FALSE(xload(&cursor, 'V', 1));
  EXPECT_FALSE(xstore(&cursor, 'X', 1));
  EXPECT_EQ(buf, cursor);
}

TEST(NameForms, DotAndSlash) {
  char a[] = "a.b.C";
  EXPECT_STREQ("a/b/C", dotToSlash(a));
  EXPECT_STREQ("a.b.C", slashToDot(a));
  // A null name gives null from both conversions.
  EXPECT_EQ(nullptr, dotToSlash(nullptr));
  EXPECT_EQ(nullptr, slashToDot(nullptr));
}

// Each test gets fresh configuration and its own temporary directory. TearDown frees the
// configuration and removes the directory.
class DumpClassTest : public testing::Test {
 protected:
  void SetUp() override {
    initConfig();
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    freeConfig();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  std::string dir_;
};

// The dump goes under dumpPath, which ends in a slash, with the class name converted from slashes
// to dots plus ".class". With dumpClasses false, no file may appear. The length argument of 7 then
// cuts "a/b/FooXYZ" down to "a/b/Foo".
TEST_F(DumpClassTest, WritesOnlyWhenAskedUnderTheDottedName) {
  unsigned char bytes[] = {0xCA, 0xFE, 0xBA, 0xBE, 1, 2};
  ClassData data = {static_cast<int>(sizeof bytes), bytes};
  gInjectorConfig.dumpPath = strdup((dir_ + "/").c_str());
  gInjectorConfig.dumpClasses = false;
  dumpClass("a/b/Foo", 7, &data);
  EXPECT_NE(0, access((dir_ + "/a.b.Foo.class").c_str(), F_OK));

  gInjectorConfig.dumpClasses = true;
  dumpClass("a/b/FooXYZ", 7, &data);  // only the first 7 bytes of the name
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), sizeof bytes), readFile(dir_ + "/a.b.Foo.class"));
}

// A symbolic link named like the dump file points at victim. After dumpClass, victim must still
// hold "keep", so the dump must not have written through the link.
TEST_F(DumpClassTest, DoesNotFollowASymbolicLink) {
  unsigned char bytes[] = {1, 2, 3};
  ClassData data = {3, bytes};
  gInjectorConfig.dumpPath = strdup((dir_ + "/").c_str());
  gInjectorConfig.dumpClasses = true;
  const std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(0, symlink(victim.c_str(), (dir_ + "/x.Y.class").c_str()));
  dumpClass("x/Y", 3, &data);
  EXPECT_EQ("keep", readFile(victim));
}
