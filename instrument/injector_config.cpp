#include "instrument/injector_config.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log_printf.h"
#include "base/probe_log.h"
#include "base/safe_file.h"

namespace orv {

namespace {

// The record's values before anything is read.
InjectorConfig initialConfig() {
  // Value-initialised, so every pointer is null and every count and flag zero, except the two
  // flags set to true. freeConfig restores exactly this state.
  InjectorConfig c = {};
  c.instrumentDefineClass = true;
  c.loggingException = true;
  return c;
}

}  // namespace

InjectorConfig gInjectorConfig = initialConfig();

namespace {

const char kDefaultHookClassName[] = "com.vor.vurivu.vovi.injector.JVMPIClassLoadHook";

// Each entry has nine colon-separated fields: from class, to class, method name, descriptor, then
// the argument slots of loader, name, bytes, offset and length. The trailing ":0:1:2:3:4" gives
// loader slot 0 through length slot 4. A colon inside a descriptor would change the field count
// and fail the parse.
const char* const kDefaultClassLoaderMethods[] = {
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClass0:(Ljava/lang/String;[BIILjava/security/"
    "ProtectionDomain;[Ljava/security/cert/Certificate;[B)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClass0:(Ljava/lang/String;[BIILjava/security/"
    "ProtectionDomain;)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.ClassLoader:java.lang.ClassLoader:defineClass0:(Ljava/lang/String;[BII)Ljava/lang/Class;:0:1:2:3:4",
};

const char* const kDefaultProxyMethods[] = {
    "java.lang.reflect.Proxy:java.lang.reflect.Proxy:defineClass0:(Ljava/lang/ClassLoader;Ljava/lang/String;[BII"
    "Ljava/lang/Object;[Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Class;:0:1:2:3:4",
    "java.lang.reflect.Proxy:java.lang.reflect.Proxy:defineClass0:(Ljava/lang/ClassLoader;Ljava/lang/String;[BII)"
    "Ljava/lang/Class;:0:1:2:3:4",
};

// Dotted prefixes; addFilter turns them into slash form, so "java." is stored as "java/".
const char* const kDefaultExcludes[] = {
    "java.", "sun.", "com.vor.jvm.", "com.sun.rsajca.", "com.vor.vurivu.vovi.",
    "COM.jrockit.", "weblogic.", "com.bea.", "com.beasys.", "com.weblogic.",
};

const char kKeyPrefix[] = "com.vor.vurivu.vovi.";

// Replaces *slot by a malloc'd copy of value. False on allocation failure (the
// old value stays).
bool storeString(char** slot, const char* value) {
  // The old string is freed only after the copy succeeds.
  char* copy = strdup(value);
  if (copy == nullptr) return false;
  free(*slot);
  *slot = copy;
  return true;
}

bool parseBool(const char* value) { return strcmp(value, "true") == 0; }

// Leading decimal digits as a slot number; no digits give 0. A number beyond the
// 16-bit range saturates at 0xFFFF, so it can never wrap onto a valid slot.
uint16_t parseSlot(const char* s) {
  // Worked numbers: "12x" gives 12, "" gives 0, and "65536" reaches 65536 on its fifth digit and
  // returns 0xFFFF.
  uint32_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10u + static_cast<uint32_t>(*s - '0');
    if (v > 0xFFFFu) return 0xFFFFu;
  }
  return static_cast<uint16_t>(v);
}

void freeDefineClassMethod(DefineClassMethod* m) {
  free(m->fromClassName);
  free(m->toClassName);
  free(m->methodName);
  free(m->methodDescriptor);
  // Zeroing leaves null pointers, so a later free of the same entry, as in freeConfig, does
  // nothing.
  memset(m, 0, sizeof *m);
}

// Appends one parsed entry to a method array. False when the value does not parse
// or memory runs out; the array is unchanged then.
bool appendDefineClassMethod(DefineClassMethod** array, int* count, const char* value) {
  // The array grows before the value is parsed. If the parse fails, the pointer may have moved but
  // the count is not raised, so the zeroed slot is only spare room. parseDefineClassValue frees
  // its own partial strings, so nothing leaks.
  DefineClassMethod* grown =
      static_cast<DefineClassMethod*>(realloc(*array, sizeof(DefineClassMethod) * static_cast<size_t>(*count + 1)));
  if (grown == nullptr) {
    ProbeLog::_logError("malloc failed");
    return false;
  }
  *array = grown;
  DefineClassMethod* m = &grown[*count];
  memset(m, 0, sizeof *m);
  if (!parseDefineClassValue(m, value)) return false;
  ++*count;
  return true;
}

bool appendClassPath(const char* value) {
  char* copy = strdup(value);
  if (copy == nullptr) return false;
  // The string is copied before the array grows, so either failure frees what was made. The count
  // rises only when both steps succeed.
  char** grown = static_cast<char**>(realloc(gInjectorConfig.classPaths, sizeof(char*) * static_cast<size_t>(gInjectorConfig.classPathCount + 1)));
  if (grown == nullptr) {
    free(copy);
    return false;
  }
  gInjectorConfig.classPaths = grown;
  gInjectorConfig.classPaths[gInjectorConfig.classPathCount++] = copy;
  return true;
}

bool setDumpPath(const char* value) {
  const size_t n = strlen(value);
  // An empty value means the current directory, as with no dump path at all.
  if (n == 0 || value[n - 1] == '/' || value[n - 1] == '\\') return storeString(&gInjectorConfig.dumpPath, value);
  char* path = static_cast<char*>(malloc(n + 2));
  if (path == nullptr) return false;
  memcpy(path, value, n);
  path[n] = '/';
  path[n + 1] = '\0';
  free(gInjectorConfig.dumpPath);
  gInjectorConfig.dumpPath = path;
  return true;
}

// "boot", "extension" and "system" map to 0, 1 and 2. "@name" stores the name in slash form, maps
// to 3 and also turns instrumentDefineClass on. Any other value leaves delegateTo unchanged and
// still returns true.
bool setDelegateTo(const char* value) {
  if (strcmp(value, "boot") == 0) {
    gInjectorConfig.delegateTo = 0;
  } else if (strcmp(value, "extension") == 0) {
    gInjectorConfig.delegateTo = 1;
  } else if (strcmp(value, "system") == 0) {
    gInjectorConfig.delegateTo = 2;
  } else if (value[0] == '@') {
    if (!storeString(&gInjectorConfig.delegateToClassName, value + 1)) return false;
    for (char* p = gInjectorConfig.delegateToClassName; *p != '\0'; ++p) {
      if (*p == '.') *p = '/';
    }
    gInjectorConfig.delegateToClassNameLength = static_cast<int>(strlen(gInjectorConfig.delegateToClassName));
    gInjectorConfig.delegateTo = 3;
    gInjectorConfig.instrumentDefineClass = true;
  }
  return true;
}

// Applies one key/value pair. False stops the parse.
bool applyProperty(const char* key, const char* value) {
  // Keys outside the prefix are accepted and ignored. Example:
  // "com.vor.vurivu.vovi.jvmpi.statistics" leaves k as "jvmpi.statistics", and after the jvmpi
  // check "statistics". Any unknown key also returns true.
  if (strncmp(key, kKeyPrefix, sizeof kKeyPrefix - 1) != 0) return true;
  const char* k = key + sizeof kKeyPrefix - 1;
  if (strcmp(k, "injector.IJVMPIClassLoadHook") == 0) return storeString(&gInjectorConfig.hookClassName, value);
  if (strncmp(k, "jvmpi.", 6) != 0) return true;
  k += 6;
  if (strcmp(k, "classpath") == 0) return appendClassPath(value);
  if (strcmp(k, "include") == 0) return addFilter(true, value);
  if (strcmp(k, "exclude") == 0) return addFilter(false, value);
  if (strcmp(k, "instrumentDefineClass") == 0) {
    gInjectorConfig.instrumentDefineClass = parseBool(value);
    return true;
  }
  if (strcmp(k, "delegateTo") == 0) return setDelegateTo(value);
  if (strcmp(k, "includeInterfaces") == 0) {
    gInjectorConfig.includeInterfaces = parseBool(value);
    return true;
  }
  if (strcmp(k, "statistics") == 0) {
    gInjectorConfig.statistics = parseBool(value);
    return true;
  }
  if (strcmp(k, "logging.loggingEntryExit") == 0) {
    gInjectorConfig.loggingEntryExit = parseBool(value);
    return true;
  }
  if (strcmp(k, "logging.loggingException") == 0) {
    gInjectorConfig.loggingException = parseBool(value);
    return true;
  }
  if (strcmp(k, "logging.loggingMessage") == 0) {
    gInjectorConfig.loggingMessage = parseBool(value);
    return true;
  }
  if (strcmp(k, "logging.loggingText") == 0) {
    gInjectorConfig.loggingText = parseBool(value);
    return true;
  }
  if (strcmp(k, "logging.logFile") == 0) return storeString(&gInjectorConfig.logFileName, value);
  if (strcmp(k, "dumpClasses") == 0) {
    gInjectorConfig.dumpClasses = parseBool(value);
    return true;
  }
  if (strcmp(k, "dumpPath") == 0) return setDumpPath(value);
  if (strcmp(k, "classLoader") == 0 || strcmp(k, "proxy") == 0) {
    // The two keys differ in their first letter, so 'c' selects the class-loader list.
    const bool loader = k[0] == 'c';
    const bool ok = loader ? appendDefineClassMethod(&gInjectorConfig.classLoaderMethods, &gInjectorConfig.classLoaderMethodCount, value)
                           : appendDefineClassMethod(&gInjectorConfig.proxyMethods, &gInjectorConfig.proxyMethodCount, value);
    if (!ok) {
      probeLogf(ProbeLog::kError, "Injector configuration: bad value for %s (need 9 fields): %.400s", key, value);
    }
    // False makes parseConfig stop, so later lines are not applied; earlier lines stay applied.
    return ok;
  }
  return true;
}

}  // namespace

char* skipWhitespace(char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

char* skipEndOfLineChars(char* p) {
  while (*p == '\r' || *p == '\n') ++p;
  return p;
}

char* findEndOfLine(char* p) {
  while (*p != '\0' && *p != '\r' && *p != '\n') ++p;
  return p;
}

// Skips leading blanks, blank lines, and lines whose first non-blank character is '#' or '!'. A
// '#' later in a line is not treated as a comment.
char* skipComments(char* p) {
  p = skipWhitespace(p);
  while (*p == '#' || *p == '!' || *p == '\r' || *p == '\n') {
    p = findEndOfLine(p);
    p = skipEndOfLineChars(p);
    p = skipWhitespace(p);
  }
  return p;
}

// A key ends at '=', ':', a space or a tab.
char* findEndOfKey(char* p) {
  while (*p != '\0' && *p != '=' && *p != ':' && *p != ' ' && *p != '\t') ++p;
  return p;
}

// A value ends at the first space or tab, so values cannot contain blanks; the rest of the line is
// dropped.
char* findEndOfValue(char* p) {
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  return p;
}

// Splits in place: each separator becomes NUL, and the returned pointers point into string. The
// field count is separators plus one, so "" gives one empty field and "a::b" gives three. The
// caller frees only the array.
char** split(char* string, char separator, int* count) {
  int n = 1;
  for (const char* p = string; *p != '\0'; ++p) {
    if (*p == separator) ++n;
  }
  char** fields = static_cast<char**>(malloc(sizeof(char*) * static_cast<size_t>(n)));
  if (fields == nullptr) {
    *count = 0;
    return nullptr;
  }
  int i = 0;
  fields[i++] = string;
  for (char* p = string; *p != '\0'; ++p) {
    if (*p == separator) {
      *p = '\0';
      fields[i++] = p + 1;
    }
  }
  *count = n;
  return fields;
}

// The record is zeroed first, so on failure its string pointers are null or freed. Exactly nine
// fields are required, as in the default entries. Dots are turned into slashes in all four name
// fields. Slot fields go through parseSlot, so a non-numeric slot reads as 0.
bool parseDefineClassValue(DefineClassMethod* method, const char* value) {
  if (method == nullptr || value == nullptr) return false;
  memset(method, 0, sizeof *method);
  char* copy = strdup(value);
  if (copy == nullptr) return false;
  int count = 0;
  char** fields = split(copy, ':', &count);
  if (fields == nullptr || count != 9) {
    free(fields);
    free(copy);
    return false;
  }
  char** targets[4] = {&method->fromClassName, &method->toClassName, &method->methodName,
                       &method->methodDescriptor};
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    *targets[i] = strdup(fields[i]);
    if (*targets[i] == nullptr) {
      ok = false;
    } else {
      for (char* p = *targets[i]; *p != '\0'; ++p) {
        if (*p == '.') *p = '/';
      }
    }
  }
  if (ok) {
    method->fromClassNameLength = static_cast<uint32_t>(strlen(method->fromClassName));
    method->toClassNameLength = static_cast<uint32_t>(strlen(method->toClassName));
    method->parameterIndex.classLoader = parseSlot(fields[4]);
    method->parameterIndex.className = parseSlot(fields[5]);
    method->parameterIndex.byteArray = parseSlot(fields[6]);
    method->parameterIndex.offset = parseSlot(fields[7]);
    method->parameterIndex.length = parseSlot(fields[8]);
    method->instrumented = false;
  } else {
    // Frees whichever of the four strings were already copied; the rest are still null.
    freeDefineClassMethod(method);
  }
  free(fields);
  free(copy);
  return ok;
}

// Filters are appended in call order, so the defaults from initConfig come before any read from
// the file. An empty string gives a filter of length 0, as initConfig's final include.
bool addFilter(bool isInclude, const char* string) {
  if (string == nullptr) return false;
  char* copy = strdup(string);
  if (copy == nullptr) return false;
  InjectorFilter* grown = static_cast<InjectorFilter*>(realloc(gInjectorConfig.filters, sizeof(InjectorFilter) * static_cast<size_t>(gInjectorConfig.filterCount + 1)));
  if (grown == nullptr) {
    free(copy);
    return false;
  }
  for (char* p = copy; *p != '\0'; ++p) {
    if (*p == '.') *p = '/';
  }
  gInjectorConfig.filters = grown;
  InjectorFilter& f = gInjectorConfig.filters[gInjectorConfig.filterCount++];
  f.filterString = copy;
  f.filterLength = static_cast<int>(strlen(copy));
  f.isInclude = isInclude;
  return true;
}

// Releases every owned string and array, then resets the record to initialConfig. This makes
// repeated calls harmless; initConfig starts with one.
void freeConfig() {
  free(gInjectorConfig.hookClassName);
  for (int i = 0; i < gInjectorConfig.classPathCount; ++i) free(gInjectorConfig.classPaths[i]);
  free(gInjectorConfig.classPaths);
  for (int i = 0; i < gInjectorConfig.filterCount; ++i) free(gInjectorConfig.filters[i].filterString);
  free(gInjectorConfig.filters);
  free(gInjectorConfig.delegateToClassName);
  free(gInjectorConfig.logFileName);
  free(gInjectorConfig.dumpPath);
  for (int i = 0; i < gInjectorConfig.classLoaderMethodCount; ++i) freeDefineClassMethod(&gInjectorConfig.classLoaderMethods[i]);
  free(gInjectorConfig.classLoaderMethods);
  for (int i = 0; i < gInjectorConfig.proxyMethodCount; ++i) freeDefineClassMethod(&gInjectorConfig.proxyMethods[i]);
  free(gInjectorConfig.proxyMethods);
  gInjectorConfig = initialConfig();
}

// ok is placed on the right of each && so every step still runs after an earlier failure. The
// result is false if any step failed.
bool initConfig() {
  freeConfig();
  bool ok = storeString(&gInjectorConfig.hookClassName, kDefaultHookClassName);
  for (const char* v : kDefaultClassLoaderMethods) {
    ok = appendDefineClassMethod(&gInjectorConfig.classLoaderMethods, &gInjectorConfig.classLoaderMethodCount, v) && ok;
  }
  for (const char* v : kDefaultProxyMethods) {
    ok = appendDefineClassMethod(&gInjectorConfig.proxyMethods, &gInjectorConfig.proxyMethodCount, v) && ok;
  }
  for (const char* f : kDefaultExcludes) ok = addFilter(false, f) && ok;
  ok = addFilter(true, "") && ok;
  return ok;
}

char* readConfig(const char* path) {
  if (path == nullptr) return nullptr;
  // Opened without blocking and only as a regular file: a FIFO would hold the
  // class-load hook forever, a device would never end.
  FILE* fp = safefile::fopenRegular(path, "injector configuration");
  if (fp == nullptr) return nullptr;
  char* buffer = nullptr;
  long size = -1;
  // If seeking or ftell fails, size stays -1 and the function returns null.
  if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
  if (size >= 0 && fseek(fp, 0, SEEK_SET) == 0) {
    buffer = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (buffer != nullptr) {
      const size_t n = fread(buffer, 1, static_cast<size_t>(size), fp);
      // A short read discards the whole buffer rather than parsing part of the file.
      if (n != static_cast<size_t>(size)) {
        free(buffer);
        buffer = nullptr;
      } else {
        for (size_t i = 0; i < n; ++i) {
          // Embedded NUL bytes become spaces, so the string-based parse does not stop early.
          if (buffer[i] == '\0') buffer[i] = ' ';
        }
        buffer[n] = '\0';
      }
    }
  }
  fclose(fp);
  return buffer;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool convert8859_1ToUTF8(char* buffer) {
  if (buffer == nullptr) return false;
  const char* r = buffer;
  char* w = buffer;
  while (*r != '\0') {
    if (r[0] == '\\' && r[1] == 'u') {
      unsigned value = 0;
      for (int i = 2; i < 6; ++i) {
        const int h = hexValue(r[i]);  // stops at the NUL too
        // On a bad escape the text so far is terminated and false returned, and getConfig then
        // ignores the file.
        if (h < 0) {
          *w = '\0';
          return false;
        }
        value = value * 16u + static_cast<unsigned>(h);
      }
      r += 6;
      if (value == 0) {
        *w++ = ' ';
      } else if (value <= 0x7F) {
        *w++ = static_cast<char>(value);
      } else if (value <= 0x7FF) {
        *w++ = static_cast<char>(0xC0 | (value >> 6));
        *w++ = static_cast<char>(0x80 | (value & 0x3F));
      } else {
        *w++ = static_cast<char>(0xE0 | (value >> 12));
        *w++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (value & 0x3F));
      }
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
  return true;
}

// Each line is cut at its end in place before splitting. Example: "key = value" first ends the key
// at the space, then skips the blanks and the '='. A line holding only a key gives an empty value.
// With CRLF endings, next points at the '\n', which skipComments skips.
bool parseConfig(char* buffer) {
  if (buffer == nullptr) return false;
  char* p = buffer;
  while (*p != '\0') {
    p = skipComments(p);
    if (*p == '\0') break;
    char* lineEnd = findEndOfLine(p);
    char* next = lineEnd;
    if (*lineEnd != '\0') {
      *lineEnd = '\0';
      next = lineEnd + 1;
    }
    char* key = p;
    char* keyEnd = findEndOfKey(p);
    char* value = keyEnd;
    const char stop = *keyEnd;
    if (stop == '=' || stop == ':') {
      *keyEnd = '\0';
      value = skipWhitespace(keyEnd + 1);
    } else if (stop == ' ' || stop == '\t') {
      *keyEnd = '\0';
      value = skipWhitespace(keyEnd + 1);
      if (*value == '=' || *value == ':') value = skipWhitespace(value + 1);
    }
    *findEndOfValue(value) = '\0';
    if (!applyProperty(key, value)) return false;
    p = next;
  }
  return true;
}

// The defaults are always applied first. A non-empty environment variable overrides defaultPath. A
// missing or unreadable file leaves only the defaults, and the result is then whether they loaded.
// A malformed escape keeps the defaults but ignores the whole file.
bool getConfig(const char* defaultPath) {
  const bool defaultsOk = initConfig();
  const char* env = getenv(ORV_INJECTOR_PROPS_ENV);
  const char* path = (env != nullptr && env[0] != '\0') ? env : defaultPath;
  if (path == nullptr || path[0] == '\0') return defaultsOk;
  char* buffer = readConfig(path);
  if (buffer == nullptr) return defaultsOk;
  bool result = defaultsOk;
  if (convert8859_1ToUTF8(buffer)) {
    result = parseConfig(buffer) && defaultsOk;
  } else {
    probeLogf(ProbeLog::kWarning, "Injector configuration %.500s has a malformed \\u escape; file ignored", path);
  }
  free(buffer);
  return result;
}

}  // namespace orv
