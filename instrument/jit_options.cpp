#include "instrument/jit_options.h"
#include "base/log_printf.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "base/path_format.h"
#include "base/probe_log.h"
#include "base/safe_file.h"
#include "base/property_mgr.h"

StringList InstalledClasses = {nullptr, 0, 0};
StringList UniqClassPaths = {nullptr, 0, 0};
StringList jitcompilelist = {nullptr, 0, 0};
int traceListSize = 0;

namespace {

const char kBuiltInPatterns[] =
    "java/*;javax/*;sun/*;oracle/*;org/apache/*;org/omg/*;org/w3c/*;org/xml/*;com/vor/*;com/orvela/*;com/sun/*;"
    "COM/rsa/*;utils/version/*;weblogic/*;com/beasys/*";
constexpr int kMaxBuiltInPatterns = 50;
constexpr int kDefaultTraceListSize = 10000;
constexpr long kMaxTraceListSize = 1000000;  // each list is calloc'ed with this many entries
constexpr size_t kMaxBootstrapLine = 13000;
// Deeper trees are not scanned further (installed applications are far shallower).
constexpr int kMaxScanDepth = 128;
// The ZIP end record (22 bytes) plus the longest comment it can announce.
constexpr uint64_t kEndRecordSearch = 22u + 0xFFFFu;

const char* propertyManagerLookup(const char* key) {
  PropertyMgr* mgr = propMgr_;
  return mgr != nullptr ? mgr->getProperty(key) : nullptr;
}

JitPropertyLookup g_lookup = propertyManagerLookup;

const char* lookupProperty(const char* key) { return g_lookup(key); }

bool endsWith(const char* s, const char* suffix) {
  const size_t n = strlen(s);
  const size_t m = strlen(suffix);
  return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

// A package name component that can stand inside the option's {…} items: no
// separators of the option's syntax and no blanks or control characters.
bool fitsOptionSyntax(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= ' ' || c == 0x7F || c == '{' || c == '}' || c == ':' || c == ';' || c == '*') return false;
  }
  return true;
}

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Grows *s (malloc'd NUL-terminated) by text. False, with the message, when the
// reallocation fails; *s keeps its text then.
bool appendText(char** s, const char* text, int line) {
  const size_t have = *s != nullptr ? strlen(*s) : 0;
  const size_t add = strlen(text);
  char* grown = static_cast<char*>(realloc(*s, have + add + 1));
  if (grown == nullptr) {
    probeLogf(ProbeLog::kError, "realloc() failed (%d@%s)", line, __FILE_NAME__);
    return false;
  }
  memcpy(grown + have, text, add + 1);
  *s = grown;
  return true;
}

void removeBlanks(char* s) {
  char* w = s;
  for (const char* r = s; *r != '\0'; ++r) {
    if (*r != ' ') *w++ = *r;
  }
  *w = '\0';
}

}  // namespace

void setJitPropertyLookup(JitPropertyLookup lookup) { g_lookup = lookup != nullptr ? lookup : propertyManagerLookup; }

// ---------------------------------------------------------------------------
// String lists

bool initStringList(StringList* list, int size) {
  list->count = 0;
  list->capacity = 0;
  list->list = nullptr;
  if (size <= 0) return false;
  list->list = static_cast<char**>(calloc(static_cast<size_t>(size), sizeof(char*)));
  if (list->list == nullptr) return false;
  list->capacity = size;
  return true;
}

void freeStringList(StringList* list) {
  if (list->list != nullptr) {
    for (int i = 0; i < list->count; ++i) free(list->list[i]);
    free(list->list);
  }
  list->list = nullptr;
  list->count = 0;
  list->capacity = 0;
}

bool addStringToList(StringList* list, const char* string) {
  if (list->list == nullptr || list->count >= list->capacity || string == nullptr) return false;
  char* copy = strdup(string);
  if (copy == nullptr) return false;
  list->list[list->count++] = copy;
  return true;
}

void sortStringList(StringList* list) {
  if (list->list == nullptr || list->count < 2) return;
  qsort(list->list, static_cast<size_t>(list->count), sizeof(char*), [](const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
  });
}

char* removeClassSuffix(char* name) {
  if (name != nullptr && endsWith(name, ".class")) name[strlen(name) - 6] = '\0';
  return name;
}

bool uniqueStringList(StringList* in, StringList* out) {
  bool ok = true;
  const char* last = nullptr;
  for (int i = 0; i < in->count; ++i) {
    char* value = removeClassSuffix(in->list[i]);
    if (last != nullptr && strcmp(last, value) == 0) continue;
    if (out->count >= out->capacity) break;
    if (!addStringToList(out, value)) {
      ok = false;
      break;
    }
    last = out->list[out->count - 1];
  }
  freeStringList(in);
  return ok;
}

char* constructJitOption(StringList* list) {
  size_t size = 5;  // "SKIP" and the NUL
  for (int i = 0; i < list->count; ++i) size += strlen(list->list[i]) + 5;  // "{", "}", "{*}"
  char* option = static_cast<char*>(malloc(size));
  if (option != nullptr) {
    char* w = option;
    memcpy(w, "SKIP", 4);
    w += 4;
    for (int i = 0; i < list->count; ++i) {
      const size_t n = strlen(list->list[i]);
      *w++ = '{';
      memcpy(w, list->list[i], n);
      w += n;
      memcpy(w, "}{*}", 4);
      w += 4;
    }
    *w = '\0';
  }
  if (list->list != nullptr) {
    for (int i = 0; i < list->count; ++i) {
      free(list->list[i]);
      list->list[i] = nullptr;
    }
  }
  list->count = 0;
  return option;
}

// ---------------------------------------------------------------------------
// Patterns

bool constructJITCompileList() {
  deleteJITCompileList();
  if (!initStringList(&jitcompilelist, kMaxBuiltInPatterns)) return false;
  char text[sizeof kBuiltInPatterns];
  memcpy(text, kBuiltInPatterns, sizeof kBuiltInPatterns);
  char* save = nullptr;
  for (char* tok = strtok_r(text, ";", &save); tok != nullptr && jitcompilelist.count < kMaxBuiltInPatterns;
       tok = strtok_r(nullptr, ";", &save)) {
    if (!addStringToList(&jitcompilelist, tok)) return false;
  }
  return true;
}

void deleteJITCompileList() { freeStringList(&jitcompilelist); }

bool addToSkipList(const char* pattern) {
  for (int i = 0; i < jitcompilelist.count; ++i) {
    const char* builtIn = jitcompilelist.list[i];
    size_t n = strlen(builtIn);
    if (n > 0 && builtIn[n - 1] == '*') --n;
    if (strncasecmp(pattern, builtIn, n) == 0) return false;
  }
  return true;
}

bool addCompressedStringToList(StringList* list, const char* path) {
  if (list == nullptr || path == nullptr) return false;
  // The first two non-empty components.
  const char* comp[2] = {nullptr, nullptr};
  size_t len[2] = {0, 0};
  int components = 0;
  for (const char* p = path; *p != '\0';) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    if (components < 2) {
      comp[components] = start;
      len[components] = static_cast<size_t>(p - start);
    }
    ++components;
  }
  if (components == 0) return false;
  char pattern[1024];
  int n;
  if (components == 1) {
    const char* dot = static_cast<const char*>(memchr(comp[0], '.', len[0]));
    const size_t l = dot != nullptr ? static_cast<size_t>(dot - comp[0]) : len[0];
    if (l == 0 || !fitsOptionSyntax(comp[0], l)) return false;
    n = snprintf(pattern, sizeof pattern, "%.*s/*", static_cast<int>(l), comp[0]);
  } else {
    const char* dot = static_cast<const char*>(memchr(comp[1], '.', len[1]));
    const size_t l1 = dot != nullptr ? static_cast<size_t>(dot - comp[1]) : len[1];
    if (!fitsOptionSyntax(comp[0], len[0])) return false;
    static const char* const kTopLevel[] = {"java", "sun", "com", "org", "javax"};
    bool twoLevels = false;
    for (const char* top : kTopLevel) {
      if (strlen(top) == len[0] && strncasecmp(comp[0], top, len[0]) == 0) twoLevels = true;
    }
    if (twoLevels) {
      if (l1 == 0 || !fitsOptionSyntax(comp[1], l1)) return false;
      n = snprintf(pattern, sizeof pattern, "%.*s/%.*s/*", static_cast<int>(len[0]), comp[0], static_cast<int>(l1),
                   comp[1]);
    } else {
      n = snprintf(pattern, sizeof pattern, "%.*s/*", static_cast<int>(len[0]), comp[0]);
    }
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return false;
  for (int i = 0; i < list->count; ++i) {
    if (strcmp(list->list[i], pattern) == 0) return false;
  }
  if (!addToSkipList(pattern)) return false;
  if (list->count >= list->capacity || (traceListSize > 0 && list->count >= traceListSize)) return false;
  return addStringToList(list, pattern);
}

// ---------------------------------------------------------------------------
// Jar archives

const char* jarStatusText(JarStatus status) {
  switch (status) {
    case JarStatus::Ok: return "ok";
    case JarStatus::NoEndRecord: return "no ZIP end record";
    case JarStatus::Zip64: return "ZIP64 archive (not read)";
    case JarStatus::MultiDisk: return "multi-disk archive (not read)";
    case JarStatus::Corrupt: return "central directory inconsistent";
    case JarStatus::ReadError: return "read error";
    case JarStatus::NoMemory: return "out of memory";
  }
  return "?";
}

JarStatus forEachJarEntry(uint64_t fileSize, JarReadFn read, void* readCtx, JarNameFn onName, void* nameCtx) {
  if (fileSize < 22) return JarStatus::NoEndRecord;
  const uint64_t tailLength = fileSize < kEndRecordSearch ? fileSize : kEndRecordSearch;
  const uint64_t tailStart = fileSize - tailLength;
  unsigned char* tail = static_cast<unsigned char*>(malloc(static_cast<size_t>(tailLength)));
  if (tail == nullptr) return JarStatus::NoMemory;
  if (!read(readCtx, tailStart, tail, static_cast<size_t>(tailLength))) {
    free(tail);
    return JarStatus::ReadError;
  }
  // The last end-record signature whose record and comment fit in the file.
  int64_t at = -1;
  for (int64_t i = static_cast<int64_t>(tailLength) - 22; i >= 0; --i) {
    const unsigned char* p = tail + i;
    if (le32(p) == 0x06054b50u && static_cast<uint64_t>(i) + 22u + le16(p + 20) <= tailLength) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    free(tail);
    return JarStatus::NoEndRecord;
  }
  const unsigned char* end = tail + at;
  const uint64_t endPos = tailStart + static_cast<uint64_t>(at);
  const uint16_t thisDisk = le16(end + 4);
  const uint16_t directoryDisk = le16(end + 6);
  const uint16_t entriesHere = le16(end + 8);
  const uint16_t entries = le16(end + 10);
  const uint32_t directorySize = le32(end + 12);
  const uint32_t directoryOffset = le32(end + 16);
  const bool zip64Locator = at >= 20 && le32(end - 20) == 0x07064b50u;
  free(tail);
  if (zip64Locator || entries == 0xFFFFu || entriesHere == 0xFFFFu || directorySize == 0xFFFFFFFFu ||
      directoryOffset == 0xFFFFFFFFu) {
    return JarStatus::Zip64;
  }
  if (thisDisk != 0 || directoryDisk != 0 || entriesHere != entries) return JarStatus::MultiDisk;
  if (static_cast<uint64_t>(directoryOffset) + directorySize > endPos) return JarStatus::Corrupt;
  if (directorySize == 0) return entries == 0 ? JarStatus::Ok : JarStatus::Corrupt;

  unsigned char* dir = static_cast<unsigned char*>(malloc(directorySize));
  if (dir == nullptr) return JarStatus::NoMemory;
  if (!read(readCtx, directoryOffset, dir, directorySize)) {
    free(dir);
    return JarStatus::ReadError;
  }
  JarStatus status = JarStatus::Ok;
  uint64_t pos = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    if (pos + 46 > directorySize || le32(dir + pos) != 0x02014b50u) {
      status = JarStatus::Corrupt;
      break;
    }
    const uint16_t nameLength = le16(dir + pos + 28);
    const uint64_t whole = 46u + static_cast<uint64_t>(nameLength) + le16(dir + pos + 30) + le16(dir + pos + 32);
    if (pos + whole > directorySize) {
      status = JarStatus::Corrupt;
      break;
    }
    onName(nameCtx, reinterpret_cast<const char*>(dir + pos + 46), nameLength);
    pos += whole;
  }
  free(dir);
  return status;
}

namespace {

bool preadAll(void* ctx, uint64_t offset, void* buffer, size_t n) {
  const int fd = *static_cast<int*>(ctx);
  unsigned char* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;  // the file shrank
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

void addClassEntry(void* ctx, const char* name, size_t length) {
  static const char kSuffix[] = ".class";
  if (length < sizeof kSuffix - 1 || memcmp(name + length - (sizeof kSuffix - 1), kSuffix, sizeof kSuffix - 1) != 0) {
    return;
  }
  if (memchr(name, '\0', length) != nullptr) return;
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return;
  memcpy(copy, name, length);
  copy[length] = '\0';
  addCompressedStringToList(static_cast<StringList*>(ctx), copy);
  free(copy);
}

}  // namespace

bool readJarFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  int handle = fd;
  const JarStatus status =
      forEachJarEntry(static_cast<uint64_t>(st.st_size), preadAll, &handle, addClassEntry, &InstalledClasses);
  close(fd);
  if (status != JarStatus::Ok) {
    probeLogf(ProbeLog::kWarning, "Trace list: archive %s skipped from here on: %s", path, jarStatusText(status));
  }
  return status == JarStatus::Ok;
}

// ---------------------------------------------------------------------------
// Directory scan

namespace {

using VisitedSet = std::set<std::pair<dev_t, ino_t>>;

void scanDirAt(const char* directory, int depth, VisitedSet& visited) {
  if (depth > kMaxScanDepth) {
    probeLogf(ProbeLog::kWarning, "Trace list: directory %s is nested too deeply; not scanned", directory);
    return;
  }
  DIR* dir = opendir(directory);
  if (dir == nullptr) return;
  // Every directory is scanned once, however many links lead to it.
  struct stat st;
  if (fstat(dirfd(dir), &st) != 0 || !visited.insert(std::make_pair(st.st_dev, st.st_ino)).second) {
    closedir(dir);
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char path[PATH_MAX];
    if (!formatPathFor("scanned file", path, sizeof path, "%s/%s", directory, name)) continue;
    if (endsWith(name, ".jar")) {
      readJarFile(path);
    } else if (endsWith(name, ".class")) {
      const char* classes = strstr(path, "/classes/");
      if (classes != nullptr) addCompressedStringToList(&InstalledClasses, classes + 9);
    } else if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      scanDirAt(path, depth + 1, visited);
    }
  }
  closedir(dir);
}

}  // namespace

void scanDir(const char* directory) {
  if (directory == nullptr) return;
  try {
    VisitedSet visited;
    scanDirAt(directory, 0, visited);
  } catch (const std::bad_alloc&) {
    probeLogf(ProbeLog::kError, "calloc failed, insufficient memory");
  }
}

// ---------------------------------------------------------------------------
// Settings and the option

int setTraceListSize() {
  int size = kDefaultTraceListSize;
  const char* value = lookupProperty("internal.trace.list.size");
  if (value != nullptr) {
    char* rest = nullptr;
    errno = 0;
    const long v = strtol(value, &rest, 10);
    if (rest == value || *rest != '\0' || errno != 0 || v <= 0 || v > kMaxTraceListSize) {
      probeLogf(ProbeLog::kWarning, "Invalid value specified for environment variable %s. Using default value.",
                "OV_TRACE_LIST_SIZE");
    } else {
      size = static_cast<int>(v);
    }
  }
  probeLogf(ProbeLog::kInfo, "Trace list size: %d", size);
  return size;
}

bool f_userTraceClassesOnly() {
  const char* value = lookupProperty("internal.user.traceclasses.only");
  const bool on = value != nullptr && strcasecmp(value, "YES") == 0;
  if (on) {
    probeLogf(ProbeLog::kInfo, " using userTraceClassesOnly");
  }
  return on;
}

char* getVORJitOption(const char* directory) {
  const bool userOnly = f_userTraceClassesOnly();
  char* option = nullptr;
  if (!constructJITCompileList()) {
    probeLogf(ProbeLog::kError, "calloc failed, insufficient memory");
    deleteJITCompileList();
    return nullptr;
  }
  if (userOnly) {
    StringList placeholder;
    if (initStringList(&placeholder, 1) && addStringToList(&placeholder, "tmp/xyz")) {
      option = constructJitOption(&placeholder);
    } else {
      probeLogf(ProbeLog::kError, "calloc failed, insufficient memory");
    }
    freeStringList(&placeholder);
  } else {
    traceListSize = setTraceListSize();
    freeStringList(&InstalledClasses);
    freeStringList(&UniqClassPaths);
    if (!initStringList(&InstalledClasses, traceListSize) || !initStringList(&UniqClassPaths, traceListSize)) {
      probeLogf(ProbeLog::kError, "calloc failed, insufficient memory");
    } else {
      scanDir(directory);
      sortStringList(&InstalledClasses);
      uniqueStringList(&InstalledClasses, &UniqClassPaths);
      option = constructJitOption(&UniqClassPaths);
    }
    freeStringList(&InstalledClasses);
    freeStringList(&UniqClassPaths);
  }
  deleteJITCompileList();
  return option;
}

char* trimStr(char* string) {
  if (string == nullptr) return string;
  while (*string == ' ' || *string == '\t') ++string;
  size_t n = strlen(string);
  while (n > 0 && (string[n - 1] == ' ' || string[n - 1] == '\t')) string[--n] = '\0';
  return string;
}

bool getProperty(const char* file, const char* key, char* value, size_t valueSize) {
  if (valueSize > 0) value[0] = '\0';
  if (file == nullptr || key == nullptr) return false;
  FILE* fp = safefile::fopenRegular(file, "bootstrap file");
  if (fp == nullptr) return false;
  char* line = static_cast<char*>(malloc(kMaxBootstrapLine + 2));
  if (line == nullptr) {
    fclose(fp);
    return false;
  }
  const size_t keyLength = strlen(key);
  while (fgets(line, static_cast<int>(kMaxBootstrapLine + 2), fp) != nullptr) {
    line[strcspn(line, "\r\n")] = '\0';
    const char* eq = strchr(line, '=');
    const size_t head = eq != nullptr ? static_cast<size_t>(eq - line) : strlen(line);
    if (head != keyLength || memcmp(line, key, keyLength) != 0) continue;
    if (eq != nullptr && valueSize > 0) {
      const char* v = eq + 1;
      const size_t n = strcspn(v, "=");
      const size_t keep = n < valueSize - 1 ? n : valueSize - 1;
      memcpy(value, v, keep);
      value[keep] = '\0';
    }
    break;
  }
  free(line);
  fclose(fp);
  return true;
}

bool getSkipOption(char* tokens, char** out, char* option, bool remove) {
  bool ok = true;
  char* save = nullptr;
  for (char* tok = strtok_r(tokens, ":;", &save); tok != nullptr; tok = strtok_r(nullptr, ":;", &save)) {
    char* token = trimStr(tok);
    if (*token == '\0') continue;
    if (remove && option != nullptr) {
      char needle[kMaxBootstrapLine + 1];
      snprintf(needle, sizeof needle, "%s", token);
      const size_t n = strlen(needle);
      if (n > 0 && needle[n - 1] == '*') needle[n - 1] = '\0';
      if (needle[0] != '\0') {
        char* from = option;
        while (char* hit = strstr(from, needle)) {
          char* p = hit;
          while (*p != '\0' && *p != '}') *p++ = ' ';
          // A needle that starts with '}' blanks nothing: search on past it.
          from = p > hit ? p : hit + 1;
        }
      }
    }
    char item[kMaxBootstrapLine + 8];
    snprintf(item, sizeof item, "{%s}{*}", token);
    if (ok && !appendText(out, item, __LINE__)) ok = false;
  }
  if (option != nullptr) {
    removeBlanks(option);
    char* from = option;
    while (char* hit = strstr(from, "{}{*}")) {
      memset(hit, ' ', 5);
      from = hit + 5;
    }
    removeBlanks(option);
  }
  return ok;
}

char* buildJitCompileOption() {
  const char* dirSetting = lookupProperty("internal.app.ext.dir");
  char directory[PATH_MAX];
  if (dirSetting != nullptr) {
    if (!formatPathFor("installed applications", directory, sizeof directory, "%s", dirSetting)) return nullptr;
  } else {
    const char* wasHome = getenv("WAS_HOME");
    if (!formatPathFor("installed applications", directory, sizeof directory, "%s/installedApps",
                       wasHome != nullptr ? wasHome : ".")) {
      return nullptr;
    }
  }
  char* option = getVORJitOption(directory);
  if (option == nullptr) return nullptr;

  const char* existing = getenv(ORV_JITC_COMPILEOPT);
  if (existing != nullptr) {
    const size_t a = strlen(existing);
    const size_t b = strlen(option);
    char* joined = static_cast<char*>(malloc(a + 1 + b + 1));
    if (joined == nullptr) {
      probeLogf(ProbeLog::kError, "realloc() failed (%d@%s)", __LINE__, __FILE_NAME__);
    } else {
      memcpy(joined, existing, a);
      joined[a] = ':';
      memcpy(joined + a + 1, option, b + 1);
      free(option);
      option = joined;
    }
  }

  const char* bootstrap = lookupProperty("internal.bootstrap.file");
  if (bootstrap != nullptr) {
    char* toTrace = static_cast<char*>(malloc(kMaxBootstrapLine + 1));
    char* notToTrace = static_cast<char*>(malloc(kMaxBootstrapLine + 1));
    if (toTrace != nullptr && notToTrace != nullptr &&
        getProperty(bootstrap, "classes_to_trace", toTrace, kMaxBootstrapLine + 1) &&
        getProperty(bootstrap, "classes_not_to_trace", notToTrace, kMaxBootstrapLine + 1)) {
      char* added = nullptr;
      getSkipOption(toTrace, &added, option, false);
      if (added != nullptr && added[0] != '\0') appendText(&option, added, __LINE__);
      free(added);
      char* ignored = nullptr;
      getSkipOption(notToTrace, &ignored, option, true);
      free(ignored);
    }
    free(toTrace);
    free(notToTrace);
  }
  return option;
}

void turnOffJitOfApps() {
  char* option = buildJitCompileOption();
  if (option == nullptr) {
    probeLogf(ProbeLog::kError, "Not setting tracelist due to insufficient memory");
    return;
  }
  if (strcmp(option, "SKIP") != 0) {
    setenv(ORV_JITC_COMPILEOPT, option, 1);
    probeLogf(ProbeLog::kInfo, "Orvela skipping: <%s>", getenv(ORV_JITC_COMPILEOPT));
  }
  free(option);
}
