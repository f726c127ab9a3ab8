/*
 * Builds the value of the ORV_JITC_COMPILEOPT environment variable: "SKIP" followed by
 * "{pattern}{*}" items. The items come from the installed-applications directory, from any
 * existing value of that variable and from the bootstrap file's trace keys. turnOffJitOfApps
 * drives the work. buildJitCompileOption picks the directory, getVORJitOption scans it while the
 * built-in package list is in place, constructJitOption renders and empties a list, and
 * getSkipOption adds and blanks items. Every setting is read through a replaceable lookup that
 * defaults to gPropertyMgr. The list globals are created and freed within one getVORJitOption
 * call, so calls must not overlap.
 */
#include "instrument/jit_options.h"
#include "base/log_printf.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/path_format.h"
#include "base/probe_log.h"
#include "base/property_mgr.h"
#include "instrument/bootstrap_file.h"
#include "instrument/dir_scan.h"

namespace orv {

// Working lists of getVORJitOption: gInstalledClasses is sorted and passed with gUniqClassPaths to
// uniqueStringList, whose output becomes the option; both are freed again before getVORJitOption
// returns.
StringList gInstalledClasses = {nullptr, 0, 0};
StringList gUniqClassPaths = {nullptr, 0, 0};
// Built-in package patterns, present only while getVORJitOption runs; addToSkipList rejects
// anything under them.
StringList gJitCompileList = {nullptr, 0, 0};
// Zero until setTraceListSize runs; above zero it caps how many patterns addCompressedStringToList
// stores in a list.
int gTraceListSize = 0;

namespace {

const char kBuiltInPatterns[] =
    "java/*;javax/*;sun/*;oracle/*;org/apache/*;org/omg/*;org/w3c/*;org/xml/*;com/vor/*;com/orvela/*;com/sun/*;"
    "COM/rsa/*;utils/version/*;weblogic/*;com/beasys/*";
constexpr int kMaxBuiltInPatterns = 50;
constexpr int kDefaultTraceListSize = 10000;
constexpr long kMaxTraceListSize = 1000000;  // each list is calloc'ed with this many entries

// Default property source: yields null while gPropertyMgr is not set, which every caller treats as
// the setting being absent.
const char* propertyManagerLookup(const char* key) {
  PropertyMgr* mgr = gPropertyMgr;
  return mgr != nullptr ? mgr->getProperty(key) : nullptr;
}

// Replaceable through setJitPropertyLookup; every property read in this file goes through
// lookupProperty and so through this pointer.
JitPropertyLookup gLookup = propertyManagerLookup;

const char* lookupProperty(const char* key) { return gLookup(key); }

// A package name component that can stand inside the option's {…} items: no
// separators of the option's syntax and no blanks or control characters.
bool fitsOptionSyntax(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes are compared as unsigned, so bytes above 0x7F pass, while everything up to the blank,
    // and DEL, fails.
    if (c <= ' ' || c == 0x7F || c == '{' || c == '}' || c == ':' || c == ';' || c == '*') return false;
  }
  return true;
}

// Grows *s (malloc'd NUL-terminated) by text. False, with the message, when the
// reallocation fails; *s keeps its text then.
bool appendText(char** s, const char* text, int line) {
  // A null *s counts as empty, so the first append allocates the string.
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

// Compacts s in place, dropping only the blank character (tabs stay); e.g. "SKIP{ }{*}" becomes
// "SKIP{}{*}".
void removeBlanks(char* s) {
  char* w = s;
  for (const char* r = s; *r != '\0'; ++r) {
    if (*r != ' ') *w++ = *r;
  }
  *w = '\0';
}

}  // namespace

// A null lookup restores the gPropertyMgr-based default rather than leaving a null pointer to
// call.
void setJitPropertyLookup(JitPropertyLookup lookup) { gLookup = lookup != nullptr ? lookup : propertyManagerLookup; }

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
  // Starts from an empty list so a second call does not keep the first call's entries.
  deleteJITCompileList();
  if (!initStringList(&gJitCompileList, kMaxBuiltInPatterns)) return false;
  // strtok_r writes NULs into its input, so the constant is tokenised from a stack copy.
  char text[sizeof kBuiltInPatterns];
  memcpy(text, kBuiltInPatterns, sizeof kBuiltInPatterns);
  char* save = nullptr;
  for (char* tok = strtok_r(text, ";", &save); tok != nullptr && gJitCompileList.count < kMaxBuiltInPatterns;
       tok = strtok_r(nullptr, ";", &save)) {
    if (!addStringToList(&gJitCompileList, tok)) return false;
  }
  return true;
}

void deleteJITCompileList() { freeStringList(&gJitCompileList); }

bool addToSkipList(const char* pattern) {
  for (int i = 0; i < gJitCompileList.count; ++i) {
    const char* builtIn = gJitCompileList.list[i];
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
  // Counts all components but keeps only the first two; repeated slashes are skipped, so empty
  // components never count.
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
      // The second component is not checked here because it does not appear in the pattern.
      n = snprintf(pattern, sizeof pattern, "%.*s/*", static_cast<int>(len[0]), comp[0]);
    }
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof pattern) return false;
  for (int i = 0; i < list->count; ++i) {
    if (strcmp(list->list[i], pattern) == 0) return false;
  }
  if (!addToSkipList(pattern)) return false;
  // Bounded both by the list's own capacity and, once set, by gTraceListSize.
  if (list->count >= list->capacity || (gTraceListSize > 0 && list->count >= gTraceListSize)) return false;
  return addStringToList(list, pattern);
}

// ---------------------------------------------------------------------------
// Settings and the option

int setTraceListSize() {
  // Accepts only a whole decimal number from 1 to kMaxTraceListSize; anything else, overflow
  // included, logs a warning and keeps 10000. E.g. "500" gives 500, while "500k" and "0" give
  // 10000.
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
  // Only YES, in any case, turns the mode on; an absent property means off.
  const bool on = value != nullptr && strcasecmp(value, "YES") == 0;
  if (on) {
    probeLogf(ProbeLog::kInfo, " using userTraceClassesOnly");
  }
  return on;
}

// Returns the malloc'd SKIP option for directory, or null on allocation failure. With
// userTraceClassesOnly set, no directory is scanned and the option is just "SKIP{tmp/xyz}{*}".
char* getVORJitOption(const char* directory) {
  const bool userOnly = f_userTraceClassesOnly();
  char* option = nullptr;
  // The built-in list is built before the directory scan and deleted only at the end, so it is in
  // place for the whole scan.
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
    // Both lists are set up at the chosen size on each call; freeing first drops what an earlier
    // call left.
    gTraceListSize = setTraceListSize();
    freeStringList(&gInstalledClasses);
    freeStringList(&gUniqClassPaths);
    if (!initStringList(&gInstalledClasses, gTraceListSize) || !initStringList(&gUniqClassPaths, gTraceListSize)) {
      probeLogf(ProbeLog::kError, "calloc failed, insufficient memory");
    } else {
      scanDir(directory);
      sortStringList(&gInstalledClasses);
      uniqueStringList(&gInstalledClasses, &gUniqClassPaths);
      // constructJitOption frees gUniqClassPaths' entries and zeroes its count before the lists
      // are freed below.
      option = constructJitOption(&gUniqClassPaths);
    }
    freeStringList(&gInstalledClasses);
    freeStringList(&gUniqClassPaths);
  }
  deleteJITCompileList();
  return option;
}

// Splits tokens (cut in place) at ':' and ';', trims each and appends "{token}{*}" for every
// non-empty one to *out, which is malloc'd or null on entry. With remove set, each token minus a
// trailing '*' is searched in option and every hit is blanked up to the next '}'. False once an
// append fails; later tokens are then not appended but still blank option.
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

// Directory comes from internal.app.ext.dir, else $WAS_HOME/installedApps, else ./installedApps;
// null when the path does not format or no option is built.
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

  // An existing value of the variable is kept in front, joined by ':'; if the join cannot be
  // allocated, the generated option is used alone.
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

  // Both bootstrap keys must be read for either to apply. classes_to_trace items are appended
  // first and classes_not_to_trace then runs with remove set, so a token named in both ends up
  // blanked out of the option.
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
      // Only the blanking of option matters here; the collected items are discarded.
      getSkipOption(notToTrace, &ignored, option, true);
      free(ignored);
    }
    free(toTrace);
    free(notToTrace);
  }
  return option;
}

// Sets ORV_JITC_COMPILEOPT, overwriting any value, unless the option is bare "SKIP" (no items and
// no earlier value); on failure the environment is left as it was.
void turnOffJitOfApps() {
  char* option = buildJitCompileOption();
  if (option == nullptr) {
    probeLogf(ProbeLog::kError, "Not setting tracelist due to insufficient memory");
    return;
  }
  if (strcmp(option, "SKIP") != 0) {
    setenv(ORV_JITC_COMPILEOPT, option, 1);
    // Logs the value read back from the environment.
    probeLogf(ProbeLog::kInfo, "Orvela skipping: <%s>", getenv(ORV_JITC_COMPILEOPT));
  }
  free(option);
}

}  // namespace orv
