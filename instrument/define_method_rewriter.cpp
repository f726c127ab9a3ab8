#include "instrument/define_method_rewriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "instrument/bytecode_writer.h"

namespace orv {

namespace {

// Constants appended to the pool by the rewrite, relative to the old count.
enum : uint16_t {
  kNewConstants = 10,
  kWrapperName = 0,         // Utf8 "orvprobe$<name>"
  kWrapperNameAndType = 1,  // NameAndType wrapper name, define descriptor
  kInstrumenterClassName = 2,
  kInstrumenterMethodName = 3,
  kInstrumenterSignature = 4,
  kInstrumenterClass = 5,
  kInstrumenterNameAndType = 6,
  kDefineNameAndType = 7,
  kInstrumenterMethodref = 8,
  kDefineMethodref = 9,
};

// Largest old constant_pool_count that leaves room for the new constants.
constexpr uint32_t kMaxOldCount = 0xFFFFu - kNewConstants;

// Local-variable slot of a configured argument, and the letter it must hold.
bool checkSlot(const char* slotTypes, uint32_t n, uint16_t slot, char expected, const char* what,
               const DefineClassMethod* method) {
  if (slot < n && slotTypes[slot] == expected) return true;
  probeLogf(ProbeLog::kError, "Define method %.200s.%.100s: %s slot %u is not a%s argument", method->fromClassName,
           method->methodName, what, slot, expected == 'A' ? " reference" : "n int");
  return false;
}

}  // namespace

void freeMethodData(MethodData* data) {
  if (data == nullptr) return;
  free(data->code);
  free(data->exception_table);
  free(data);
}

void freeClassData(ClassData* data) {
  if (data == nullptr) return;
  free(data->classData);
  free(data);
}

MethodData* generateWrapperMethod(uint16_t classAccessFlags, uint16_t methodAccessFlags,
                                   const DefineClassMethod* method, uint16_t instrumenterIndex,
                                   uint16_t defineIndex) {
  if (method == nullptr || method->methodDescriptor == nullptr) return nullptr;
  const size_t descLength = strlen(method->methodDescriptor);
  char* letters = parseDescriptor(method->methodDescriptor, descLength);
  if (letters == nullptr) return nullptr;
  const size_t letterCount = strlen(letters);  // parameters, then the return type
  const size_t paramCount = letterCount - 1;
  if (letters[paramCount] != 'A') {
    probeLogf(ProbeLog::kError, "Define method descriptor %.400s does not return a reference",
              method->methodDescriptor);
    free(letters);
    return nullptr;
  }
  const bool isStatic = (methodAccessFlags & ACC_STATIC_FLAG) != 0;

  // slotTypes[k]: the letter of the argument starting at local k ('-' for the
  // second half of a long or double).
  char* slotTypes = static_cast<char*>(malloc(2 * letterCount + 2));
  MethodData* md = static_cast<MethodData*>(calloc(1, sizeof(MethodData)));
  unsigned char* code = static_cast<unsigned char*>(malloc(4 * letterCount + 65));
  if (slotTypes == nullptr || md == nullptr || code == nullptr) {
    ProbeLog::_logError("malloc failed");
    free(slotTypes);
    free(md);
    free(code);
    free(letters);
    return nullptr;
  }
  uint32_t n = 0;
  if (!isStatic) slotTypes[n++] = 'A';
  for (size_t i = 0; i < paramCount; ++i) {
    slotTypes[n++] = letters[i];
    if (getOperandTypeSize(letters[i]) == 2) slotTypes[n++] = '-';
  }
  const ParameterIndex& pi = method->parameterIndex;
  const bool slotsOk = n + 1 <= 0xFFFFu && checkSlot(slotTypes, n, pi.classLoader, 'A', "class loader", method) &&
                       checkSlot(slotTypes, n, pi.className, 'A', "class name", method) &&
                       checkSlot(slotTypes, n, pi.byteArray, 'A', "byte array", method) &&
                       checkSlot(slotTypes, n, pi.offset, 'I', "offset", method) &&
                       checkSlot(slotTypes, n, pi.length, 'I', "length", method);
  free(slotTypes);
  if (!slotsOk) {
    free(code);
    free(md);
    free(letters);
    return nullptr;
  }

  const uint16_t result = static_cast<uint16_t>(n);  // first free local
  unsigned char* c = code;
  // Hand loader, name, bytes, offset and length to the instrumenter: it sees the
  // class before the JVM defines it.
  aload(&c, pi.classLoader);
  aload(&c, pi.className);
  aload(&c, pi.byteArray);
  iload(&c, pi.offset);
  iload(&c, pi.length);
  invokestatic(&c, instrumenterIndex);
  // Keep its answer in the first free local; null means "define the bytes as
  // they are", so the replacement is jumped over.
  astore(&c, result);
  aload(&c, result);
  unsigned char* branch = c;
  ifnull(&c, 0);
  // The answer replaces the bytes argument, and offset and length now cover the
  // whole new array.
  aload(&c, result);
  astore(&c, pi.byteArray);
  iconst_0(&c);
  istore(&c, pi.offset);
  aload(&c, pi.byteArray);
  arraylength(&c);
  istore(&c, pi.length);
  const int16_t offset = static_cast<int16_t>(c - branch);
  unsigned char* patch = branch + 1;
  appendUSHORT(&patch, static_cast<uint16_t>(offset));
  // Push every argument again, in order (receiver first), from the possibly
  // replaced locals.
  uint16_t slot = 0;
  if (!isStatic) aload(&c, slot++);
  for (size_t i = 0; i < paramCount; ++i) {
    xload(&c, letters[i], slot);
    slot = static_cast<uint16_t>(slot + getOperandTypeSize(letters[i]));
  }
  // Call the original define method and return its class: invokestatic for a
  // static one; invokevirtual for one a subclass may override, so the override
  // still runs; invokespecial for a private or final one (or in a final class).
  if (isStatic) {
    invokestatic(&c, defineIndex);
  } else if ((methodAccessFlags & (ACC_PRIVATE_FLAG | ACC_FINAL_FLAG)) == 0 &&
             (classAccessFlags & ACC_FINAL_FLAG) == 0) {
    invokevirtual(&c, defineIndex);
  } else {
    invokespecial(&c, defineIndex);
  }
  areturn(&c);
  free(letters);

  md->code = code;
  md->code_length = static_cast<uint32_t>(c - code);
  // The instrumenter call pushes five values; the define call pushes n slots.
  md->max_stack = static_cast<uint16_t>(n > 5 ? n : 5);
  md->max_locals = static_cast<uint16_t>(n + 1);
  md->exception_table_length = 0;
  md->exception_table = nullptr;
  return md;
}

ClassData* instrumentDefineClass(const ClassData* classData, const DefineClassMethod* method,
                                  const ClassFileView* view) {
  if (classData == nullptr || method == nullptr || view == nullptr || view->pool == nullptr ||
      classData->classData != view->data || classData->classDataLen < 0 ||
      static_cast<size_t>(classData->classDataLen) != view->length) {
    return nullptr;
  }
  const ConstantPool* pool = view->pool;
  const uint32_t count = pool->count;
  if (count > kMaxOldCount) {
    probeLogf(ProbeLog::kError, "Class %s has too many constants for the define-method wrapper; left unchanged",
              method->fromClassName);
    return nullptr;
  }
  if (view->methodsCount == 0xFFFFu) {
    probeLogf(ProbeLog::kError, "Class %s has too many methods for the define-method wrapper; left unchanged",
              method->fromClassName);
    return nullptr;
  }

  // Find the constants the wrapper reuses ("Code", "Exceptions",
  // ClassFormatError, the define method's name and descriptor) and every
  // Methodref to the configured define method: the calls to redirect.
  uint16_t codeIndex = 0;
  uint16_t exceptionsIndex = 0;
  uint16_t classFormatErrorIndex = 0;
  uint16_t targetClassIndex = 0;
  uint16_t nameIndex = 0;
  uint16_t descriptorIndex = 0;
  uint16_t* refs = static_cast<uint16_t*>(malloc(sizeof(uint16_t) * count));
  if (refs == nullptr) {
    ProbeLog::_logError("malloc failed");
    return nullptr;
  }
  uint32_t refCount = 0;
  for (uint32_t i = 1; i < count; ++i) {
    const unsigned char* e = pool->entries[i];
    if (e == nullptr) continue;
    const unsigned char* bytes;
    uint16_t length;
    switch (*e) {
      case CONSTANT_Utf8:
        length = readU2(e + 1);
        if (utf8Equals(e + 3, length, "Code")) codeIndex = static_cast<uint16_t>(i);
        if (utf8Equals(e + 3, length, "Exceptions")) exceptionsIndex = static_cast<uint16_t>(i);
        break;
      case CONSTANT_Class:
        if (poolClassName(pool, i, &bytes, &length) && utf8Equals(bytes, length, "java/lang/ClassFormatError")) {
          classFormatErrorIndex = static_cast<uint16_t>(i);
        }
        break;
      case CONSTANT_Methodref: {
        const uint16_t classIndex = readU2(e + 1);
        if (!poolClassName(pool, classIndex, &bytes, &length) || !utf8Equals(bytes, length, method->toClassName)) {
          break;
        }
        targetClassIndex = classIndex;
        const unsigned char* nat = poolEntry(pool, readU2(e + 3), CONSTANT_NameAndType);
        const unsigned char* nameBytes;
        const unsigned char* descBytes;
        uint16_t nameLength;
        uint16_t descLength;
        if (nat == nullptr || !poolUtf8(pool, readU2(nat + 1), &nameBytes, &nameLength) ||
            !poolUtf8(pool, readU2(nat + 3), &descBytes, &descLength)) {
          break;  // not a well-formed reference: never redirected
        }
        if (utf8Equals(nameBytes, nameLength, method->methodName) &&
            utf8Equals(descBytes, descLength, method->methodDescriptor)) {
          nameIndex = readU2(nat + 1);
          descriptorIndex = readU2(nat + 3);
          refs[refCount++] = static_cast<uint16_t>(i);
        }
        break;
      }
      default:
        break;
    }
  }
  // No code in the class or no call to redirect: not a target for this entry.
  if (codeIndex == 0 || refCount == 0) {
    free(refs);
    return nullptr;
  }

  // The define method's own access flags decide how the wrapper calls it; a
  // wrapper already present means this class was rewritten before: leave it.
  const size_t nameLength = strlen(method->methodName);
  const size_t wrapperNameLength = sizeof ORV_WRAPPER_PREFIX - 1 + nameLength;
  if (wrapperNameLength > 0xFFFFu) {
    free(refs);
    return nullptr;
  }
  uint16_t methodFlags = 0;
  const unsigned char* const limit = view->data + view->length;
  const unsigned char* m = view->methodsCountPos + 2;
  for (uint32_t i = 0; i < view->methodsCount; ++i) {
    const uint32_t len = getMemberLength(m, limit);  // checked by the structure parse
    const unsigned char* nb;
    const unsigned char* db;
    uint16_t nl;
    uint16_t dl;
    if (len != 0 && poolUtf8(pool, readU2(m + 2), &nb, &nl) && poolUtf8(pool, readU2(m + 4), &db, &dl) &&
        utf8Equals(db, dl, method->methodDescriptor)) {
      if (utf8Equals(nb, nl, method->methodName)) methodFlags = readU2(m);
      if (nl == wrapperNameLength && memcmp(nb, ORV_WRAPPER_PREFIX, sizeof ORV_WRAPPER_PREFIX - 1) == 0 &&
          memcmp(nb + sizeof ORV_WRAPPER_PREFIX - 1, method->methodName, nameLength) == 0) {
        probeLogf(ProbeLog::kError, "Class %s already has the define-method wrapper; left unchanged",
                  method->fromClassName);
        free(refs);
        return nullptr;
      }
    }
    if (len == 0) break;
    m += len;
  }

  // The wrapper's bytecode, calling the instrumenter and the define method
  // through two of the new constants.
  MethodData* body = generateWrapperMethod(view->accessFlags, methodFlags, method,
                                            static_cast<uint16_t>(count + kInstrumenterMethodref),
                                            static_cast<uint16_t>(count + kDefineMethodref));
  if (body == nullptr) {
    free(refs);
    return nullptr;
  }
  // An Exceptions attribute whose constants are missing would make the class
  // invalid; the attribute is optional, so it is left out then.
  const bool withExceptions = exceptionsIndex != 0 && classFormatErrorIndex != 0;
  const uint64_t codeAttributeLength = 12u + static_cast<uint64_t>(body->code_length) + 8u * body->exception_table_length;
  const uint64_t newLength = static_cast<uint64_t>(view->length) + 182u + nameLength + body->code_length +
                             8u * body->exception_table_length + (withExceptions ? 10u : 0u);
  if (newLength > 0x7FFFFFFFu) {
    freeMethodData(body);
    free(refs);
    return nullptr;
  }
  ClassData* out = static_cast<ClassData*>(malloc(sizeof(ClassData)));
  unsigned char* bytes = static_cast<unsigned char*>(malloc(static_cast<size_t>(newLength)));
  if (out == nullptr || bytes == nullptr) {
    ProbeLog::_logError("malloc failed");
    free(out);
    free(bytes);
    freeMethodData(body);
    free(refs);
    return nullptr;
  }

  const unsigned char* data = view->data;
  unsigned char* c = bytes;
  // Write the new class. Header: magic and versions unchanged, the constant
  // count grown by the new constants.
  appendBuffer(&c, data, 8);
  appendUSHORT(&c, static_cast<uint16_t>(count + kNewConstants));
  // The old constants in place, so every existing index stays valid; each
  // redirected Methodref is patched to name this class and the wrapper.
  unsigned char* const oldConstants = c;
  appendBuffer(&c, pool->start, static_cast<size_t>(pool->end - pool->start));
  for (uint32_t r = 0; r < refCount; ++r) {
    unsigned char* ref = oldConstants + (pool->entries[refs[r]] - pool->start) + 1;
    appendUSHORT(&ref, view->thisClass);
    appendUSHORT(&ref, static_cast<uint16_t>(count + kWrapperNameAndType));
  }
  free(refs);
  // The new constants, appended after the old ones (indices from count on; see
  // the enum at the top for which is which).
  appendBYTE(&c, CONSTANT_Utf8);  // count
  appendUSHORT(&c, static_cast<uint16_t>(wrapperNameLength));
  appendBuffer(&c, ORV_WRAPPER_PREFIX, sizeof ORV_WRAPPER_PREFIX - 1);
  appendBuffer(&c, method->methodName, nameLength);
  appendBYTE(&c, CONSTANT_NameAndType);  // count+1
  appendUSHORT(&c, static_cast<uint16_t>(count + kWrapperName));
  appendUSHORT(&c, descriptorIndex);
  appendBYTE(&c, CONSTANT_Utf8);  // count+2
  appendUSHORT(&c, sizeof ORV_INSTRUMENTER_CLASS - 1);
  appendBuffer(&c, ORV_INSTRUMENTER_CLASS, sizeof ORV_INSTRUMENTER_CLASS - 1);
  appendBYTE(&c, CONSTANT_Utf8);  // count+3
  appendUSHORT(&c, sizeof ORV_INSTRUMENTER_METHOD - 1);
  appendBuffer(&c, ORV_INSTRUMENTER_METHOD, sizeof ORV_INSTRUMENTER_METHOD - 1);
  appendBYTE(&c, CONSTANT_Utf8);  // count+4
  appendUSHORT(&c, sizeof ORV_INSTRUMENTER_SIGNATURE - 1);
  appendBuffer(&c, ORV_INSTRUMENTER_SIGNATURE, sizeof ORV_INSTRUMENTER_SIGNATURE - 1);
  appendBYTE(&c, CONSTANT_Class);  // count+5
  appendUSHORT(&c, static_cast<uint16_t>(count + kInstrumenterClassName));
  appendBYTE(&c, CONSTANT_NameAndType);  // count+6
  appendUSHORT(&c, static_cast<uint16_t>(count + kInstrumenterMethodName));
  appendUSHORT(&c, static_cast<uint16_t>(count + kInstrumenterSignature));
  appendBYTE(&c, CONSTANT_NameAndType);  // count+7
  appendUSHORT(&c, nameIndex);
  appendUSHORT(&c, descriptorIndex);
  appendBYTE(&c, CONSTANT_Methodref);  // count+8
  appendUSHORT(&c, static_cast<uint16_t>(count + kInstrumenterClass));
  appendUSHORT(&c, static_cast<uint16_t>(count + kInstrumenterNameAndType));
  appendBYTE(&c, CONSTANT_Methodref);  // count+9
  appendUSHORT(&c, targetClassIndex);
  appendUSHORT(&c, static_cast<uint16_t>(count + kDefineNameAndType));
  // Access flags, this and super class, interfaces and fields unchanged; the
  // method count one more, then the existing methods unchanged.
  appendBuffer(&c, view->accessFlagsPos, static_cast<size_t>(view->methodsCountPos - view->accessFlagsPos));
  appendUSHORT(&c, static_cast<uint16_t>(view->methodsCount + 1));
  appendBuffer(&c, view->methodsCountPos + 2, static_cast<size_t>(view->attributesCountPos - view->methodsCountPos - 2));
  // The wrapper method: private (and static like the define method) so it adds
  // nothing to the class's visible interface; same descriptor as the original.
  const bool isStatic = (methodFlags & ACC_STATIC_FLAG) != 0;
  appendUSHORT(&c, isStatic ? (ACC_PRIVATE_FLAG | ACC_STATIC_FLAG) : ACC_PRIVATE_FLAG);
  appendUSHORT(&c, static_cast<uint16_t>(count + kWrapperName));
  appendUSHORT(&c, descriptorIndex);
  appendUSHORT(&c, withExceptions ? 2 : 1);
  // It declares ClassFormatError, as ClassLoader.defineClass does.
  if (withExceptions) {
    appendUSHORT(&c, exceptionsIndex);
    appendULONG(&c, 4);
    appendUSHORT(&c, 1);
    appendUSHORT(&c, classFormatErrorIndex);
  }
  // Its Code attribute: stack and locals sizes, the bytecode, the exception
  // table (empty: the wrapper catches nothing), no attributes of its own.
  appendUSHORT(&c, codeIndex);
  appendULONG(&c, static_cast<uint32_t>(codeAttributeLength));
  appendUSHORT(&c, body->max_stack);
  appendUSHORT(&c, body->max_locals);
  appendULONG(&c, body->code_length);
  appendBuffer(&c, body->code, body->code_length);
  appendUSHORT(&c, body->exception_table_length);
  for (uint32_t i = 0; i < body->exception_table_length; ++i) {
    appendUSHORT(&c, body->exception_table[i].start_pc);
    appendUSHORT(&c, body->exception_table[i].end_pc);
    appendUSHORT(&c, body->exception_table[i].handler_pc);
    appendUSHORT(&c, body->exception_table[i].catch_type);
  }
  appendUSHORT(&c, 0);
  // The class attributes unchanged, to the end of the data.
  appendBuffer(&c, view->attributesCountPos, static_cast<size_t>(limit - view->attributesCountPos));
  freeMethodData(body);

  if (static_cast<uint64_t>(c - bytes) != newLength) {
    // The size formula and the writer disagree: never hand out such a class.
    ProbeLog::_logError("Define-method rewrite produced an unexpected size; class left unchanged");
    free(bytes);
    free(out);
    return nullptr;
  }
  out->classData = bytes;
  out->classDataLen = static_cast<int>(newLength);
  // Dumped under this class's name when class dumps are configured.
  dumpClass(reinterpret_cast<const char*>(view->thisName), view->thisNameLength, out);
  return out;
}

HookClassStatus inspectHookClass(const unsigned char* data, size_t length, ClassFileView* view, char** dottedName) {
  if (dottedName != nullptr) *dottedName = nullptr;
  memset(view, 0, sizeof *view);
  if (data != nullptr && length >= 4 && readU4(data) != 0xCAFEBABEu) {
    probeLogf(ProbeLog::kError, "Bad class file magic %0X", readU4(data));
    return HookClassStatus::BadMagic;
  }
  if (data != nullptr && length >= 8 && !isSupportedClassVersion(readU2(data + 6), readU2(data + 4))) {
    return HookClassStatus::UnsupportedVersion;
  }
  const ClassParseStatus st = parseClassFile(data, length, view);
  if (st != ClassParseStatus::Ok) {
    ProbeLog::_logError("Class file corrupt");
    if (data != nullptr && length <= 0x7FFFFFFFu) {
      ClassData bad = {static_cast<int>(length), const_cast<unsigned char*>(data)};
      dumpClass("BadClass", 8, &bad);
    }
    return HookClassStatus::Corrupt;
  }
  if (dottedName != nullptr) {
    char* name = static_cast<char*>(malloc(view->thisNameLength + 1u));
    if (name == nullptr) {
      ProbeLog::_logError("malloc failed");
      releaseClassFileView(view);
      return HookClassStatus::Corrupt;
    }
    memcpy(name, view->thisName, view->thisNameLength);
    name[view->thisNameLength] = '\0';
    *dottedName = slashToDot(name);
  }
  return HookClassStatus::Supported;
}

namespace {

// One configured entry against the class: null when it does not apply.
ClassData* instrumentLoader(DefineClassMethod* method, const ClassFileView* view) {
  if (method->instrumented || method->fromClassNameLength != view->thisNameLength ||
      memcmp(method->fromClassName, view->thisName, view->thisNameLength) != 0) {
    return nullptr;
  }
  probeLogf(ProbeLog::kInfo, "Instrumenting class %.400s", method->fromClassName);
  method->instrumented = true;
  ClassData original = {static_cast<int>(view->length), const_cast<unsigned char*>(view->data)};
  return instrumentDefineClass(&original, method, view);
}

}  // namespace

DefineRewriteResult rewriteDefineMethods(const ClassFileView* view, bool tryClassLoader, bool tryProxy) {
  DefineRewriteResult result = {nullptr, false, false};
  if (view == nullptr || view->pool == nullptr || view->length > 0x7FFFFFFFu || !gInjectorConfig.instrumentDefineClass) {
    return result;
  }
  if (tryClassLoader) {
    for (int i = 0; i < gInjectorConfig.classLoaderMethodCount && result.newClass == nullptr; ++i) {
      result.newClass = instrumentLoader(&gInjectorConfig.classLoaderMethods[i], view);
    }
    result.wrappedClassLoader = result.newClass != nullptr;
  }
  if (tryProxy && !result.wrappedClassLoader) {
    for (int i = 0; i < gInjectorConfig.proxyMethodCount && result.newClass == nullptr; ++i) {
      result.newClass = instrumentLoader(&gInjectorConfig.proxyMethods[i], view);
    }
    result.wrappedProxy = result.newClass != nullptr;
  }
  if (result.newClass != nullptr) {
    ClassFileView check;
    if (parseClassFile(result.newClass->classData, static_cast<size_t>(result.newClass->classDataLen), &check) !=
        ClassParseStatus::Ok) {
      ProbeLog::_logError("Rewritten class does not parse; class left unchanged");
      freeClassData(result.newClass);
      result.newClass = nullptr;
    }
    releaseClassFileView(&check);
  }
  return result;
}

DefineRewriteResult rewriteClassBytes(const unsigned char* data, size_t length, bool tryClassLoader, bool tryProxy) {
  DefineRewriteResult result = {nullptr, false, false};
  ClassFileView view;
  if (inspectHookClass(data, length, &view, nullptr) != HookClassStatus::Supported) return result;
  result = rewriteDefineMethods(&view, tryClassLoader, tryProxy);
  releaseClassFileView(&view);
  return result;
}

bool classIsExcluded(const char* name) {
  static const char* const kPrefixes[] = {"org", "java", "sun", "com.orvela", "com/orvela", "sun/misc"};
  if (name == nullptr) return false;
  for (const char* prefix : kPrefixes) {
    if (strncmp(name, prefix, strlen(prefix)) == 0) return true;
  }
  return false;
}

void clearInstrumentedMarks() {
  for (int i = 0; i < gInjectorConfig.classLoaderMethodCount; ++i) gInjectorConfig.classLoaderMethods[i].instrumented = false;
  for (int i = 0; i < gInjectorConfig.proxyMethodCount; ++i) gInjectorConfig.proxyMethods[i].instrumented = false;
}

}  // namespace orv
