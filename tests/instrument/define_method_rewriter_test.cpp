// Define-method rewrite: the wrapper body (the worked example byte for byte), the
// slot and return-type checks, the invoke choice, the whole class rewrite of a
// class-loader-like and a proxy-like class, and the hook's pass-through cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "instrument/class_file_reader.h"
#include "instrument/define_method_rewriter.h"
#include "instrument/injector_config.h"
#include "tests/instrument/class_builder.h"

using namespace orv;

using classtest::Bytes;
using classtest::ClassBuilder;
using classtest::rd2;
using classtest::rd4;

namespace {

// Descriptor of the loader's define method. As an instance method its slots are this 0, String 1,
// byte array 2, int 3, int 4 and ProtectionDomain 5, which is where the "0:1:2:3:4" suffix of the
// loader entries points.
const char kLoaderDescriptor[] = "(Ljava/lang/String;[BIILjava/security/ProtectionDomain;)Ljava/lang/Class;";
// Static descriptor: no this, so the slots are ClassLoader 0, String 1, byte array 2, int 3 and
// int 4.
const char kProxyDescriptor[] = "(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)Ljava/lang/Class;";

// Parses a colon-separated define-method value: from-class, to-class, method, descriptor and the
// loader, name, bytes, offset and length slots. A failed parse is only recorded, and the struct is
// still returned. The caller must pass it to release.
DefineClassMethod entry(const char* value) {
  DefineClassMethod m;
  EXPECT_TRUE(parseDefineClassValue(&m, value)) << value;
  return m;
}

// Frees the four strings that parseDefineClassValue allocates. The struct itself belongs to the
// caller.
void release(DefineClassMethod* m) {
  free(m->fromClassName);
  free(m->toClassName);
  free(m->methodName);
  free(m->methodDescriptor);
}

// A class shaped like java/lang/ClassLoader of JDK 1.4: a private native define
// method and a public method that calls it.
Bytes loaderClass(bool withExceptionConstants = true, uint16_t classFlags = 0x0421) {
  ClassBuilder b;
  // Added first so the scan in the rewrite test finds this Methodref as the pool's first one.
  uint16_t ref = b.methodref("java/lang/ClassLoader", "defineClass0", kLoaderDescriptor);
  // These two constants are what the wrapper's Exceptions attribute reuses. Without them the
  // attribute is left out, as the missing-constants test checks.
  if (withExceptionConstants) {
    b.utf8("Exceptions");
    b.cls("java/lang/ClassFormatError");
  }
  // A long occupies two pool slots, so the pool count exceeds the number of entries by one.
  b.longConst(42);
  b.field(0x0002, "parent", "Ljava/lang/ClassLoader;");
  // 0x0102 is private and native, so the method has no Code attribute.
  b.method(0x0102, "defineClass0", kLoaderDescriptor, {});
  // The body loads this, name, bytes, offset and length, pushes null for the ProtectionDomain,
  // calls the define method through invokespecial and returns its result.
  b.method(0x0014, "defineClass", "(Ljava/lang/String;[BII)Ljava/lang/Class;",
           {0x2A, 0x2B, 0x2C, 0x1D, 0x15, 0x04, 0x01, 0xB7, uint8_t(ref >> 8), uint8_t(ref), 0xB0});
  // A class attribute that must come through the rewrite byte for byte.
  b.classAttribute("SourceFile", {0, 1});
  // The default 0x0421 is public, super and abstract. Passing 0x0031 makes the class final.
  return b.build("java/lang/ClassLoader", classFlags);
}

Bytes proxyClass() {
  ClassBuilder b;
  uint16_t ref = b.methodref("java/lang/reflect/Proxy", "defineClass0", kProxyDescriptor);
  b.utf8("Exceptions");
  b.cls("java/lang/ClassFormatError");
  // 0x010A is private, static and native.
  b.method(0x010A, "defineClass0", kProxyDescriptor, {});
  // The body pushes three nulls and two zeros as the five arguments, then calls the static define
  // method and returns its result.
  b.method(0x0009, "getProxyClass", "()Ljava/lang/Class;",
           {0x01, 0x01, 0x01, 0x03, 0x03, 0xB8, uint8_t(ref >> 8), uint8_t(ref), 0xB0});
  return b.build("java/lang/reflect/Proxy");
}

// One method of a parsed class.
struct MethodInfo {
  uint16_t flags = 0;
  std::string name, descriptor;
  // Keyed by attribute name, so a repeated name keeps only its last body.
  std::map<std::string, Bytes> attributes;  // name -> body
};

std::string utf8At(const ConstantPool* pool, uint16_t index) {
  const unsigned char* b;
  uint16_t n;
  // Returns a marker instead of failing, so a bad index shows up as a mismatch in the comparison.
  if (!poolUtf8(pool, index, &b, &n)) return "<bad>";
  return std::string(reinterpret_cast<const char*>(b), n);
}

// Each method_info holds flags, name index, descriptor index, attribute count and then attributes.
// Each attribute holds a 2-byte name, a 4-byte length and a body. The walk starts just past the
// 2-byte methods_count.
std::vector<MethodInfo> methodsOf(const ClassFileView& v) {
  std::vector<MethodInfo> out;
  const unsigned char* p = v.methodsCountPos + 2;
  for (int i = 0; i < v.methodsCount; ++i) {
    MethodInfo m;
    m.flags = rd2(p);
    m.name = utf8At(v.pool, rd2(p + 2));
    m.descriptor = utf8At(v.pool, rd2(p + 4));
    const unsigned char* a = p + 8;
    for (int k = 0; k < rd2(p + 6); ++k) {
      const uint32_t len = rd4(a + 2);
      m.attributes[utf8At(v.pool, rd2(a))] = Bytes(a + 6, a + 6 + len);
      a += 6 + len;
    }
    // Steps to the next method with the reader's own length routine, bounded by the end of the
    // class data.
    p += getMemberLength(p, v.data + v.length);
    out.push_back(m);
  }
  return out;
}

// Where a Methodref constant points: owner class name, method name, descriptor.
std::string methodrefText(const ConstantPool* pool, uint16_t index) {
  // A Methodref entry is a tag byte followed by the class index and the NameAndType index. The
  // NameAndType holds the name and descriptor indices at offsets 1 and 3.
  const unsigned char* e = poolEntry(pool, index, CONSTANT_Methodref);
  if (e == nullptr) return "<not a Methodref>";
  const unsigned char* b;
  uint16_t n;
  std::string owner = poolClassName(pool, rd2(e + 1), &b, &n) ? std::string(reinterpret_cast<const char*>(b), n) : "<bad>";
  const unsigned char* nat = poolEntry(pool, rd2(e + 3), CONSTANT_NameAndType);
  if (nat == nullptr) return owner + ".<bad>";
  return owner + "." + utf8At(pool, rd2(nat + 1)) + utf8At(pool, rd2(nat + 3));
}

// initConfig reloads the defaults into the global config, so the instrumented marks set by one
// test never reach the next. freeConfig releases them afterwards.
class RewriteTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(initConfig()); }
  void TearDown() override { freeConfig(); }
};

}  // namespace

TEST(WrapperMethod, WorkedExampleByteForByte) {
  DefineClassMethod m = entry(
      "java.lang.ClassLoader:java.lang.ClassLoader:defineClass0:(Ljava/lang/String;[BIILjava/security/"
      "ProtectionDomain;)Ljava/lang/Class;:0:1:2:3:4");
  const uint16_t count = 100;
  // Class flags 0x0021 and private native flags 0x0102. The instrumenter Methodref is 108 and the
  // define Methodref is 109, the indices a rewrite appends after a pool of count 100.
  MethodData* md = generateWrapperMethod(0x0021, 0x0102, &m, count + 8, count + 9);
  ASSERT_NE(nullptr, md);
  const Bytes expected = {
      0x19, 0,    0x19, 1,    0x19, 2,    0x15, 3,    0x15, 4,     // loader, name, bytes, offset, length
      0xB8, 0,    108,                                            // invokestatic count+8
      0x3A, 6,    0x19, 6,                                        // astore 6, aload 6
      0xC6, 0,    15,                                             // ifnull +15
      0x19, 6,    0x3A, 2,    0x03, 0x36, 3,    0x19, 2,    0xBE, 0x36, 4,  // replace the bytes
      0x19, 0,    0x19, 1,    0x19, 2,    0x15, 3,    0x15, 4,    0x19, 5,  // every argument
      0xB7, 0,    109,                                            // invokespecial count+9
      0xB0};
  // 10 load bytes, 3 invokestatic, 4 store and reload, 3 ifnull, 12 replacement, 12 reload of
  // every argument, 3 invokespecial and 1 areturn make 48. The ifnull offset of 15 skips itself
  // and the 12 replacement bytes. A non-null result becomes the bytes, with offset 0 and length
  // set to its array length.
  EXPECT_EQ(48u, md->code_length);
  EXPECT_EQ(expected, Bytes(md->code, md->code + md->code_length));
  // The final call pushes this plus six arguments, which occupy the six parameter slots 0 to 5.
  EXPECT_EQ(6, md->max_stack);
  // The six parameter slots plus slot 6, which holds the array the instrumenter returns.
  EXPECT_EQ(7, md->max_locals);
  EXPECT_EQ(0, md->exception_table_length);
  freeMethodData(md);
  release(&m);
}

TEST(WrapperMethod, StaticDefineMethod) {
  DefineClassMethod m = entry(
      "java.lang.reflect.Proxy:java.lang.reflect.Proxy:defineClass0:(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)"
      "Ljava/lang/Class;:0:1:2:3:4");
  // With no this, the result lands in slot 5, and both calls use invokestatic.
  MethodData* md = generateWrapperMethod(0x0021, 0x010A, &m, 8, 9);
  ASSERT_NE(nullptr, md);
  const Bytes expected = {0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0xB8, 0, 8, 0x3A, 5, 0x19, 5, 0xC6, 0, 15,
                          0x19, 5, 0x3A, 2, 0x03, 0x36, 3, 0x19, 2, 0xBE, 0x36, 4,
                          0x19, 0, 0x19, 1, 0x19, 2, 0x15, 3, 0x15, 4, 0xB8, 0, 9, 0xB0};
  EXPECT_EQ(expected, Bytes(md->code, md->code + md->code_length));
  // Five argument slots give a maximum stack of 5, and the result slot makes six locals.
  EXPECT_EQ(5, md->max_stack);
  EXPECT_EQ(6, md->max_locals);
  freeMethodData(md);
  release(&m);
}

TEST(WrapperMethod, WideArgumentsAndStackAtLeastFive) {
  // Long and double parameters take two slots each and use their own loads.
  DefineClassMethod m = entry("a.B:a.B:def:(JLjava/lang/String;[BIID)Ljava/lang/Class;:0:3:4:5:6");
  // Flags 0 mean a package-private method in a class that is not final, so the final call is
  // invokevirtual.
  MethodData* md = generateWrapperMethod(0, 0, &m, 1, 2);
  ASSERT_NE(nullptr, md);
  // n = this + J(2) + String + [B + I + I + D(2) = 9
  EXPECT_EQ(9, md->max_stack);
  // The slots are this 0, long 1-2, String 3, byte array 4, ints 5 and 6, and double 7-8. The
  // result slot 9 makes ten locals.
  EXPECT_EQ(10, md->max_locals);
  // lload (0x16) and dload (0x18) each read one two-slot argument. The slot numbers jump over the
  // second halves of the long and the double.
  const Bytes tail = {0x19, 0, 0x16, 1, 0x19, 3, 0x19, 4, 0x15, 5, 0x15, 6, 0x18, 7, 0xB6, 0, 2, 0xB0};
  ASSERT_GE(md->code_length, tail.size());
  EXPECT_EQ(tail, Bytes(md->code + md->code_length - tail.size(), md->code + md->code_length));
  freeMethodData(md);
  release(&m);

  // A static method with three argument slots still pushes five values for the
  // instrumenter call.
  m = entry("a.B:a.B:def:([BII)Ljava/lang/Class;:0:0:0:1:2");
  // The slots are 0, 1 and 2. The instrumenter call still needs five stack values, and the result
  // slot 3 makes four locals.
  md = generateWrapperMethod(0, ACC_STATIC_FLAG, &m, 1, 2);
  ASSERT_NE(nullptr, md);
  EXPECT_EQ(5, md->max_stack);
  EXPECT_EQ(4, md->max_locals);
  freeMethodData(md);
  release(&m);
}

TEST(WrapperMethod, InvokeKindFollowsTheFlags) {
  struct Case {
    uint16_t classFlags, methodFlags;
    uint8_t opcode;
  };
  const Case cases[] = {
      {0x0021, 0x0001, 0xB6},  // public method, open class: invokevirtual
      {0x0021, 0x0000, 0xB6},  // package-private
      {0x0021, 0x0002, 0xB7},  // private: invokespecial
      {0x0021, 0x0011, 0xB7},  // final method
      {0x0031, 0x0001, 0xB7},  // final class
      {0x0021, 0x0008, 0xB8},  // static: invokestatic
      {0x0031, 0x001A, 0xB8},
  };
  DefineClassMethod m = entry("a.B:a.B:def:(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)Ljava/lang/Class;:1:2:3:4:5");
  DefineClassMethod s = entry("a.B:a.B:def:(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.classFlags << "/" << c.methodFlags);
    // Bit 8 is ACC_STATIC. The static entry s counts slots from 0, and m counts from 1 because
    // slot 0 is this.
    MethodData* md = generateWrapperMethod(c.classFlags, c.methodFlags, (c.methodFlags & 8) ? &s : &m, 10, 11);
    ASSERT_NE(nullptr, md);
    // Every wrapper ends with the invoke opcode, its 2-byte index and areturn, so the opcode is
    // fourth from the end.
    EXPECT_EQ(c.opcode, md->code[md->code_length - 4]);
    EXPECT_EQ(11, rd2(md->code + md->code_length - 3));
    freeMethodData(md);
  }
  release(&m);
  release(&s);
}

TEST(WrapperMethod, RefusesSlotsThatAreNotArgumentsOfTheRightKind) {
  struct Case {
    const char* value;
    uint16_t methodFlags;
    const char* expectInLog;
  };
  // In order: slot 5 lies past the last slot 4, slot 3 is an int and not an array, slot 2 is an
  // array and not an int, and the static method has no slot 5. Slot 2 is the second half of the
  // long. 65536 is clamped to 65535, a void return is refused, and a descriptor without ')' is
  // malformed.
  const Case cases[] = {
      {"a.B:a.B:d:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:5", 0, "length slot 5"},
      {"a.B:a.B:d:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:3:3:4", 0, "byte array slot 3"},
      {"a.B:a.B:d:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:2:4", 0, "offset slot 2"},
      {"a.B:a.B:d:(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)Ljava/lang/Class;:5:1:2:3:4", 8, "class loader slot 5"},
      {"a.B:a.B:d:(JLjava/lang/String;[BII)Ljava/lang/Class;:0:2:3:4:5", 0, "class name slot 2"},
      {"a.B:a.B:d:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:65536", 0, "length slot 65535"},
      {"a.B:a.B:d:(Ljava/lang/String;[BII)V:0:1:2:3:4", 0, "does not return a reference"},
      {"a.B:a.B:d:(Ljava/lang/String;[BII:0:1:2:3:4", 0, "Malformed method descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DefineClassMethod m = entry(c.value);
    testing::internal::CaptureStdout();
    MethodData* md = generateWrapperMethod(0, c.methodFlags, &m, 1, 2);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullptr, md);
    EXPECT_NE(std::string::npos, log.find(c.expectInLog)) << log;
    freeMethodData(md);
    release(&m);
  }
}

TEST_F(RewriteTest, ClassLoaderGetsTheWrapperAndEveryCallIsRedirected) {
  const Bytes original = loaderClass();
  ClassFileView before;
  ASSERT_EQ(ClassParseStatus::Ok, parseClassFile(original.data(), original.size(), &before));
  // New constants are appended from this index, so the wrapper name sits at count and the two new
  // Methodrefs at count+8 and count+9.
  const uint16_t count = before.pool->count;
  // The reference to redirect: the builder's first Methodref.
  uint16_t ref = 0;
  for (uint16_t i = 1; i < count && ref == 0; ++i) {
    if (poolEntry(before.pool, i, CONSTANT_Methodref) != nullptr) ref = i;
  }
  ASSERT_EQ("java/lang/ClassLoader.defineClass0" + std::string(kLoaderDescriptor), methodrefText(before.pool, ref));

  testing::internal::CaptureStdout();
  // Both flags are set. The proxy test shows that with the last flag false the proxy entries are
  // not tried.
  DefineRewriteResult r = rewriteClassBytes(original.data(), original.size(), true, true);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, r.newClass);
  EXPECT_TRUE(r.wrappedClassLoader);
  EXPECT_FALSE(r.wrappedProxy);
  EXPECT_NE(std::string::npos, log.find("Instrumenting class java/lang/ClassLoader")) << log;
  // The first default entry (seven parameters) is not referenced: tried and
  // marked; the second one applied; the third not tried.
  EXPECT_TRUE(gInjectorConfig.classLoaderMethods[0].instrumented);
  EXPECT_TRUE(gInjectorConfig.classLoaderMethods[1].instrumented);
  EXPECT_FALSE(gInjectorConfig.classLoaderMethods[2].instrumented);

  ClassFileView after;
  ASSERT_EQ(ClassParseStatus::Ok, parseClassFile(r.newClass->classData, r.newClass->classDataLen, &after));
  // The rewrite appends ten constants.
  EXPECT_EQ(count + 10, after.pool->count);
  EXPECT_EQ(before.methodsCount + 1, after.methodsCount);
  EXPECT_EQ(before.thisClass, after.thisClass);
  // Magic and version bytes are copied unchanged.
  EXPECT_EQ(0, memcmp(original.data(), r.newClass->classData, 8));
  // The redirected call names this class's wrapper.
  EXPECT_EQ("java/lang/ClassLoader.orvprobe$defineClass0" + std::string(kLoaderDescriptor), methodrefText(after.pool, ref));
  // count+8 names the instrumenter's static method, and count+9 keeps a Methodref to the real
  // define method, because ref now points at the wrapper.
  EXPECT_EQ("com/orvela/bcm/bootstrap/BcmBootstrap.instrumentClassStatic"
            "(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)[B",
            methodrefText(after.pool, count + 8));
  EXPECT_EQ("java/lang/ClassLoader.defineClass0" + std::string(kLoaderDescriptor), methodrefText(after.pool, count + 9));
  EXPECT_EQ("orvprobe$defineClass0", utf8At(after.pool, count));

  const std::vector<MethodInfo> methods = methodsOf(after);
  ASSERT_EQ(3u, methods.size());
  // The existing methods keep their order, and the wrapper is appended last.
  const MethodInfo& old = methods[1];
  EXPECT_EQ("defineClass", old.name);
  const MethodInfo& w = methods[2];
  EXPECT_EQ("orvprobe$defineClass0", w.name);
  EXPECT_EQ(kLoaderDescriptor, w.descriptor);
  // Only ACC_PRIVATE is left. The native bit of the define method is dropped because the wrapper
  // has code.
  EXPECT_EQ(0x0002, w.flags);
  ASSERT_EQ(1u, w.attributes.count("Exceptions"));
  const Bytes& ex = w.attributes.at("Exceptions");
  ASSERT_EQ(4u, ex.size());
  // A single exception entry whose class index reuses the pool's ClassFormatError constant.
  EXPECT_EQ(1, rd2(ex.data()));
  const unsigned char* b;
  uint16_t n;
  ASSERT_TRUE(poolClassName(after.pool, rd2(ex.data() + 2), &b, &n));
  EXPECT_TRUE(utf8Equals(b, n, "java/lang/ClassFormatError"));
  ASSERT_EQ(1u, w.attributes.count("Code"));
  const Bytes& code = w.attributes.at("Code");
  // Code attribute layout: max_stack 2, max_locals 2, code_length 4, the code, then exception
  // table length 2 and attribute count 2. With 48 code bytes that totals 12 + 48.
  EXPECT_EQ(6, rd2(code.data()));
  EXPECT_EQ(7, rd2(code.data() + 2));
  ASSERT_EQ(48u, rd4(code.data() + 4));
  // The invokestatic opcode sits at code offset 10, so its operand starts at 11. The leading 8
  // skips the attribute header fields.
  EXPECT_EQ(count + 8, rd2(code.data() + 8 + 11));   // invokestatic operand
  // 10 + 3 + 4 + 3 + 12 + 12 puts the final invoke at code offset 44.
  EXPECT_EQ(0xB7, code[8 + 44]);                     // private define method: invokespecial
  EXPECT_EQ(count + 9, rd2(code.data() + 8 + 45));
  EXPECT_EQ(12u + 48u, code.size());

  // Fields, old methods and class attributes are carried over unchanged.
  EXPECT_EQ(Bytes(before.accessFlagsPos, before.methodsCountPos), Bytes(after.accessFlagsPos, after.methodsCountPos));
  // Byte length of the original method table, used to compare the prefix of the new table.
  const size_t oldMethods = static_cast<size_t>(before.attributesCountPos - (before.methodsCountPos + 2));
  EXPECT_EQ(Bytes(before.methodsCountPos + 2, before.attributesCountPos),
            Bytes(after.methodsCountPos + 2, after.methodsCountPos + 2 + oldMethods));
  EXPECT_EQ(Bytes(before.attributesCountPos, original.data() + original.size()),
            Bytes(after.attributesCountPos, after.data + after.length));

  releaseClassFileView(&after);
  releaseClassFileView(&before);
  freeClassData(r.newClass);

  // The entries are marked: the same class is not rewritten twice.
  r = rewriteClassBytes(original.data(), original.size(), true, true);
  EXPECT_EQ(nullptr, r.newClass);
  EXPECT_FALSE(r.wrappedClassLoader);
}

TEST_F(RewriteTest, ProxyGetsAStaticWrapper) {
  const Bytes original = proxyClass();
  testing::internal::CaptureStdout();
  DefineRewriteResult r = rewriteClassBytes(original.data(), original.size(), true, true);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, r.newClass);
  EXPECT_FALSE(r.wrappedClassLoader);
  EXPECT_TRUE(r.wrappedProxy);
  ClassFileView v;
  ASSERT_EQ(ClassParseStatus::Ok, parseClassFile(r.newClass->classData, r.newClass->classDataLen, &v));
  const std::vector<MethodInfo> methods = methodsOf(v);
  ASSERT_EQ(3u, methods.size());
  // 0x000A is private and static.
  EXPECT_EQ(0x000A, methods[2].flags);
  const Bytes& code = methods[2].attributes.at("Code");
  EXPECT_EQ(5, rd2(code.data()));
  EXPECT_EQ(6, rd2(code.data() + 2));
  // The last eight bytes are the invoke's index, areturn and the 4-byte exception and attribute
  // counts, so the invoke opcode sits at size - 8.
  EXPECT_EQ(0xB8, code[code.size() - 4 - 4]);  // invokestatic of the define method
  releaseClassFileView(&v);
  freeClassData(r.newClass);
}

TEST_F(RewriteTest, ProxyIsNotTriedWhenTheRouteIsDone) {
  const Bytes original = proxyClass();
  // With the last flag false, nothing is rewritten and the proxy entry stays unmarked.
  DefineRewriteResult r = rewriteClassBytes(original.data(), original.size(), true, false);
  EXPECT_EQ(nullptr, r.newClass);
  EXPECT_FALSE(gInjectorConfig.proxyMethods[1].instrumented);
}

TEST_F(RewriteTest, MissingExceptionConstantsLeaveTheAttributeOut) {
  const Bytes original = loaderClass(false);
  testing::internal::CaptureStdout();
  DefineRewriteResult r = rewriteClassBytes(original.data(), original.size(), true, true);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, r.newClass);
  ClassFileView v;
  ASSERT_EQ(ClassParseStatus::Ok, parseClassFile(r.newClass->classData, r.newClass->classDataLen, &v));
  const std::vector<MethodInfo> methods = methodsOf(v);
  // Without the Exceptions and ClassFormatError constants the wrapper gets no Exceptions
  // attribute, but it still has Code.
  EXPECT_EQ(0u, methods.back().attributes.count("Exceptions"));
  EXPECT_EQ(1u, methods.back().attributes.count("Code"));
  releaseClassFileView(&v);
  freeClassData(r.newClass);
}

TEST_F(RewriteTest, FinalClassUsesInvokespecialAndAnAlreadyWrappedClassIsLeftAlone) {
  const Bytes original = loaderClass(true, 0x0031);
  testing::internal::CaptureStdout();
  DefineRewriteResult r = rewriteClassBytes(original.data(), original.size(), true, true);
  ASSERT_NE(nullptr, r.newClass);
  // Marks are cleared, so the second refusal comes from finding the wrapper in the class and not
  // from the marks.
  clearInstrumentedMarks();
  DefineRewriteResult again = rewriteClassBytes(r.newClass->classData, r.newClass->classDataLen, true, true);
  // Standard output is captured across both rewrites, so the log holds the refusal message.
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nullptr, again.newClass);
  EXPECT_NE(std::string::npos, log.find("already has the define-method wrapper")) << log;
  freeClassData(r.newClass);
}

TEST_F(RewriteTest, ClassesThatAreNotTargetsPassUnchanged) {
  // A class named like the target but without any call to the define method.
  ClassBuilder b;
  // The define method is declared but never called, so there is no Methodref to redirect.
  b.method(0x0102, "defineClass0", kLoaderDescriptor, {});
  b.method(0x0001, "x", "()V", {0xB1});
  Bytes noCalls = b.build("java/lang/ClassLoader");
  EXPECT_EQ(nullptr, rewriteClassBytes(noCalls.data(), noCalls.size(), true, true).newClass);

  // Another class calling ClassLoader.defineClass0 is not rewritten (wrong name).
  clearInstrumentedMarks();
  ClassBuilder c;
  uint16_t ref = c.methodref("java/lang/ClassLoader", "defineClass0", kLoaderDescriptor);
  c.method(0x0001, "x", "()V", {0xB7, uint8_t(ref >> 8), uint8_t(ref), 0xB1});
  // The call exists, but the class name differs from the entry's from-class.
  Bytes other = c.build("com/acme/Loader");
  EXPECT_EQ(nullptr, rewriteClassBytes(other.data(), other.size(), true, true).newClass);

  // With the route switched off nothing is tried.
  clearInstrumentedMarks();
  gInjectorConfig.instrumentDefineClass = false;
  const Bytes loader = loaderClass();
  EXPECT_EQ(nullptr, rewriteClassBytes(loader.data(), loader.size(), true, true).newClass);
  // The first entry stays unmarked, which shows nothing was tried.
  EXPECT_FALSE(gInjectorConfig.classLoaderMethods[0].instrumented);
}

TEST_F(RewriteTest, HookPassThroughCases) {
  Bytes v49 = loaderClass();
  // Byte 7 is the low byte of the major version.
  v49[7] = 49;
  testing::internal::CaptureStdout();
  ClassFileView view;
  char* name = nullptr;
  EXPECT_EQ(HookClassStatus::UnsupportedVersion, inspectHookClass(v49.data(), v49.size(), &view, &name));
  EXPECT_EQ(nullptr, rewriteClassBytes(v49.data(), v49.size(), true, true).newClass);
  // An unsupported version passes through with no log output and leaves the entries unmarked.
  EXPECT_EQ("", testing::internal::GetCapturedStdout());  // silent
  EXPECT_FALSE(gInjectorConfig.classLoaderMethods[0].instrumented);

  Bytes bad = loaderClass();
  bad[0] = 0xDE;
  bad[1] = 0xAD;
  bad[2] = 0xBE;
  bad[3] = 0xEF;
  testing::internal::CaptureStdout();
  EXPECT_EQ(HookClassStatus::BadMagic, inspectHookClass(bad.data(), bad.size(), &view, &name));
  std::string log = testing::internal::GetCapturedStdout();
  // The log shows the bad magic in hexadecimal.
  EXPECT_NE(std::string::npos, log.find("Bad class file magic DEADBEEF")) << log;

  const Bytes good = loaderClass();
  ASSERT_EQ(HookClassStatus::Supported, inspectHookClass(good.data(), good.size(), &view, &name));
  // The name comes back with dots, allocated on the heap. The caller frees it and releases the
  // view.
  EXPECT_STREQ("java.lang.ClassLoader", name);
  free(name);
  releaseClassFileView(&view);
}

TEST_F(RewriteTest, CorruptPoolIsLoggedAndDumpedAsBadClass) {
  char tmpl[] = "/tmp/orv_rewrite_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  gInjectorConfig.dumpClasses = true;
  // Given with a trailing slash, so the dump file names join directly.
  gInjectorConfig.dumpPath = strdup((dir + "/").c_str());
  // Valid magic, major version 48 and a pool count of 2 are followed by bytes that do not form a
  // readable pool. The rewriter reports the class as corrupt.
  const Bytes bad = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 48, 0, 2, 2, 0, 0};
  testing::internal::CaptureStdout();
  ClassFileView view;
  // A null name pointer is accepted.
  EXPECT_EQ(HookClassStatus::Corrupt, inspectHookClass(bad.data(), bad.size(), &view, nullptr));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Class file corrupt")) << log;
  // A class whose name cannot be read is dumped under BadClass.class with its bytes unchanged.
  std::ifstream in(dir + "/BadClass.class", std::ios::binary);
  EXPECT_EQ(std::string(bad.begin(), bad.end()),
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

  // A rewritten class is dumped under its own name.
  const Bytes loader = loaderClass();
  testing::internal::CaptureStdout();
  DefineRewriteResult r = rewriteClassBytes(loader.data(), loader.size(), true, true);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, r.newClass);
  // A rewritten class is dumped under its dotted name plus .class, holding the new bytes.
  std::ifstream dumped(dir + "/java.lang.ClassLoader.class", std::ios::binary);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.newClass->classData), r.newClass->classDataLen),
            std::string((std::istreambuf_iterator<char>(dumped)), std::istreambuf_iterator<char>()));
  freeClassData(r.newClass);
  // Removes the temporary dump directory and everything in it.
  const std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
}

TEST_F(RewriteTest, PoolTooFullForTheNewConstantsIsLeftUnchanged) {
  ClassBuilder b;
  uint16_t ref = b.methodref("java/lang/ClassLoader", "defineClass0", kLoaderDescriptor);
  b.method(0x0102, "defineClass0", kLoaderDescriptor, {});
  b.method(0x0001, "x", "()V", {0xB7, uint8_t(ref >> 8), uint8_t(ref), 0xB1});
  // Each integer takes one slot. Adding at least ten more constants would pass the 16-bit pool
  // count.
  for (uint32_t i = 0; b.count() < 65527; ++i) b.integer(i);
  const Bytes full = b.build("java/lang/ClassLoader");
  testing::internal::CaptureStdout();
  DefineRewriteResult r = rewriteClassBytes(full.data(), full.size(), true, true);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(nullptr, r.newClass);
  EXPECT_NE(std::string::npos, log.find("too many constants")) << log;
}

TEST(CallbackExclusion, PlainPrefixTests) {
  struct Case {
    const char* name;
    bool excluded;
  };
  const Case cases[] = {
      {"org/acme/X", true},         {"organic/Food", true},  {"java/lang/String", true},
      {"javax/servlet/Servlet", true}, {"sun/misc/Unsafe", true}, {"com/orvela/probe/X", true},
      {"com.orvela.probe.X", true}, {"com/acme/Web", false}, {"weblogic/Server", false},
      {"Org/acme", false},          {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.excluded, classIsExcluded(c.name)) << c.name;
  EXPECT_FALSE(classIsExcluded(nullptr));
}

TEST_F(RewriteTest, FuzzSeedReachesTheRewrite) {
  // The class-file fuzzer's seed must exercise the rewrite, not only the reader.
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/class_file_fuzzer/define_target.bin",
                   std::ios::binary);
  const Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(seed.empty());
  // parseConfig cuts its input in place, so the entry is given as a writable array. It is appended
  // after the default loader entries.
  char extra[] = "com.vor.vurivu.vovi.jvmpi.classLoader=A:A:d:(LS;[BII)LC;:0:1:2:3:4\n";
  ASSERT_TRUE(parseConfig(extra));
  testing::internal::CaptureStdout();
  // The seed must produce a rewritten class, not only pass the reader.
  DefineRewriteResult r = rewriteClassBytes(seed.data(), seed.size(), true, true);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, r.newClass);
  freeClassData(r.newClass);
}
