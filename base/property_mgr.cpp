/*
 * Keeps the probe's settings as a process-wide table of string keys and values, filled from a
 * property file and read through typed getters. getInstance builds the one manager under a mutex
 * and applies the log settings before publishing it. loadProperties picks the node- and
 * server-specific file or the default one, and loadFromStream feeds each line through splitLine
 * into putInternalProp. putInternalProp copies key and value under lock_ and keeps a replaced
 * value in retired_ until destruction, so a value pointer a getter handed out stays readable while
 * the manager lives. Numeric getters check stored texts against the settings catalogue, and
 * updateProperty tells listeners about changes to existing keys.
 */
#include "base/property_mgr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/line_reader.h"
#include "base/probe_log.h"
#include "base/log_printf.h"
#include "base/path_format.h"
#include "base/probe_identity.h"
#include "base/safe_file.h"
#include "base/settings.h"
#include "base/utils.h"

namespace orv {

// Mirrors of gInstance for older callers; set and cleared together with it, under gInstanceMutex.
PropertyMgr* PropertyMgr::instance_ = nullptr;
PropertyMgr* gPropertyMgr = nullptr;

// Consulted by isKnownKey; the unknown-key warning in loadFromStream goes by settings::find
// instead.
const char* const PropertyMgr::knownKeys_[] = {
    "kernel.codebase",
    "kernel.rfs.address",
    "probe.library.name",
    "com.orvela.jcaprops",
    "internal.probe.class.hashsize",
    "internal.probe.hashsize",
    "internal.probe.publishing.frequency",
    "internal.probe.event.queue.size.limit",
    "internal.probe.event.wakeup.queuelength",
    "internal.probe.event.packet.size",
    "internal.probe.ps.retry.frequency",
    "internal.use.monitors",
    "internal.use.applist",
    "internal.use.method.monitors",
    "internal.tracing.mode",
    "internal.app.ext.dir",
    "internal.bootstrap.file",
    "internal.stacktrace.sleep",
    "internal.trace.list.size",
    "internal.user.traceclasses.only",
    "internal.url.limit",
    "internal.sql.limit",
    "internal.memory.limit",
    "internal.memory.accept.threshold",
    "internal.counter.resettime",
};
const int PropertyMgr::numKnownKeys_ = sizeof(knownKeys_) / sizeof(knownKeys_[0]);

namespace {

// gInstance is read without the mutex on the fast path; the mutex only serialises creation and
// destroy().
std::mutex gInstanceMutex;
std::atomic<PropertyMgr*> gInstance{nullptr};

// ASCII blanks and control characters only: a byte of 128 or more is part of a
// UTF-8 (or other) character of the key or value.
inline bool isTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

// Why a property file could not be opened, after safefile's errno.
std::string whyNotUsed(const char* path, int err) {
  char reason[128];
  std::string out = std::string("Property file ") + path;
  if (err == ENOENT) return out + " not found";
  // The limit is shown in whole MiB, since the integer division drops any fraction.
  if (err == EFBIG) {
    return out + " is larger than " + std::to_string(safefile::kMaxConfigBytes / (1024 * 1024)) +
           " MiB and is ignored";
  }
  return out + " cannot be used (" + strerror_r(err, reason, sizeof reason) + ")";
}

// Edit distance (insertions, deletions, substitutions), for naming the key a
// misspelt one was meant to be.
size_t editDistance(const char* a, const char* b) {
  // Single-row Levenshtein: row[j] is the distance from the part of a read so far to the first j
  // characters of b, and diagonal holds the previous row's row[j-1]. For a="ab", b="b" the row
  // goes [0,1], then [1,1], then [2,1], giving 1.
  size_t n = strlen(b);
  std::vector<size_t> row(n + 1);
  for (size_t j = 0; j <= n; ++j) row[j] = j;
  for (const char* p = a; *p != '\0'; ++p) {
    size_t diagonal = row[0];
    row[0] += 1;
    for (size_t j = 1; j <= n; ++j) {
      size_t above = row[j];
      size_t cost = *p == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[n];
}

// Works in place and returns a pointer into s, so the caller keeps owning the original buffer; an
// all-blank string becomes "".
char* trim(char* s) {
  while (*s != '\0' && isTrimmed(*s)) ++s;
  size_t len = strlen(s);
  while (len > 0 && isTrimmed(s[len - 1])) s[--len] = '\0';
  return s;
}

// The next run of non-'=' characters, skipping '=' runs before it; null when
// none is left. Cuts the piece with a NUL (like strtok_r on "=").
char* nextPiece(char** cursor) {
  // For "a==b=c" successive calls give "a", "b", "c"; a leading run of '=' is skipped, so "=k=v"
  // gives "k" first.
  char* p = *cursor;
  while (*p == '=') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  while (*p != '\0' && *p != '=') ++p;
  if (*p == '=') *p++ = '\0';
  *cursor = p;
  return start;
}

}  // namespace

// ---------------------------------------------------------------------------

PropertyMgr* PropertyMgr::getInstance() {
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished initialize() and applyLogSettings().
  PropertyMgr* pm = gInstance.load(std::memory_order_acquire);
  if (pm != nullptr) return pm;
  std::lock_guard<std::mutex> hold(gInstanceMutex);
  // Re-read under the mutex, as another thread may have created the manager between the first
  // check and the lock.
  pm = gInstance.load(std::memory_order_relaxed);
  if (pm == nullptr) {
    pm = new PropertyMgr();
    pm->initialize();
    pm->applyLogSettings();
    instance_ = pm;
    gPropertyMgr = pm;
    gInstance.store(pm, std::memory_order_release);
  }
  return pm;
}

void PropertyMgr::destroy() {
  std::lock_guard<std::mutex> hold(gInstanceMutex);
  // The next getInstance() builds a fresh manager and reads the settings again.
  PropertyMgr* pm = gInstance.exchange(nullptr);
  instance_ = nullptr;
  gPropertyMgr = nullptr;
  delete pm;
}

PropertyMgr::PropertyMgr()
    : OrvelaBase("PropertyMgr"),
      list_(new OrvList<PropertyListener*>(false)),
      props_(new OrvHashTable<char*, char*>(21, false, true)),
      retired_(new OrvList<char*>(false)),
      lock_(new OrvLock(false)) {
  // reported_ gets one slot per catalogue setting, at the same index settings::indexOf returns,
  // holding the last rejected value text.
  size_t n = 0;
  settings::all(&n);
  reported_ = new std::atomic<const char*>[n];
  for (size_t i = 0; i < n; ++i) reported_[i].store(nullptr, std::memory_order_relaxed);
  fileName_[0] = '\0';
}

PropertyMgr::~PropertyMgr() {
  // Every key and value in the table is a Utils::cstrdup copy made by putInternalProp, hence
  // delete[] for each.
  int n = props_->size();
  char** keys = props_->getKeys();
  char** vals = props_->getVals();
  for (int i = 0; i < n; ++i) {
    delete[] keys[i];
    delete[] vals[i];
  }
  delete[] keys;
  delete[] vals;
  delete props_;
  while (retired_->size() > 0) delete[] retired_->pop();
  delete retired_;
  delete list_;
  delete lock_;
  delete[] reported_;
}

void PropertyMgr::initializeAfterJVMPI() {
  lock_->enterLock();
  lock_->exitLock();
}

void PropertyMgr::start() {
  initializeAfterJVMPI();
  _logInfo(ORV_HERE, "PropertyMgr started.");
}

// ---------------------------------------------------------------------------
// Loading

bool PropertyMgr::loadProperties() {
  return loadProperties(ProbeIdentity::home(), ProbeIdentity::node(), ProbeIdentity::server());
}

bool PropertyMgr::loadProperties(const char* home, const char* node, const char* server) {
  if (home == nullptr || home[0] == '\0') {
    fprintf(stderr, "[AM]: am.home not found, failed to initialize the Property Manager...\n");
    return false;
  }
  char defaultPath[PATH_MAX];
  if (!formatPathFor("default property file", defaultPath, sizeof defaultPath,
                     "%s/etc/datacollector.properties", home)) {
    fprintf(stderr, "[AM]: installation directory too long, failed to initialize the Property Manager...\n");
    return false;
  }
  // The specific file is used only when both names are present, safe as path parts, and the path
  // fits fileName_; otherwise the default path is used.
  bool haveNames = node != nullptr && node[0] != '\0' && server != nullptr && server[0] != '\0';
  bool useSpecific = false;
  if (haveNames) {
    if (!isSafePathComponent(node) || !isSafePathComponent(server)) {
      probeLogf(ProbeLog::kWarning, "node or server name cannot be part of a file name, using the default property file");
    } else if (formatPathFor("property file", fileName_, sizeof fileName_,
                             "%s/etc/%s.%s.datacollector.properties", home, node, server)) {
      useSpecific = true;
    }
  }
  if (!useSpecific) memcpy(fileName_, defaultPath, strlen(defaultPath) + 1);

  FILE* f = safefile::fopenRegular(fileName_, "property file");
  if (f != nullptr) {
    probeLogf(ProbeLog::kInfo, "Using property file %s", fileName_);
  } else {
    // errno is saved at once, before whyNotUsed or logging can change it.
    int firstErr = errno;
    std::string first = whyNotUsed(fileName_, firstErr);
    // When the specific path is the default one, it is not tried a second time.
    bool sameFile = strcmp(fileName_, defaultPath) == 0;
    f = sameFile ? nullptr : safefile::fopenRegular(defaultPath, "property file");
    if (f == nullptr) {
      if (sameFile) {
        probeLogf(ProbeLog::kWarning, "%s; built-in defaults are in use", first.c_str());
      } else {
        int secondErr = errno;
        // Both files missing is the usual case without a configuration, reported as one shorter
        // line.
        if (firstErr == ENOENT && secondErr == ENOENT) {
          probeLogf(ProbeLog::kWarning, "%s, nor %s; built-in defaults are in use", first.c_str(), defaultPath);
        } else {
          std::string second = whyNotUsed(defaultPath, secondErr);
          probeLogf(ProbeLog::kWarning, "%s, and %s; built-in defaults are in use", first.c_str(),
                    second.c_str());
        }
      }
      return false;
    }
    probeLogf(ProbeLog::kInfo, "%s; the defaults in %s are in use", first.c_str(), defaultPath);
    // fileName_ now names the file actually read.
    memcpy(fileName_, defaultPath, strlen(defaultPath) + 1);
  }
  // True even when the file holds no usable lines.
  loadFromStream(f);
  fclose(f);
  return true;
}

int PropertyMgr::loadFromStream(FILE* f) {
  if (f == nullptr) return 0;
  // One byte more than kMaxLine for the terminating NUL.
  char* line = new char[kMaxLine + 1];
  int stored = 0;
  long lineNo = 0;
  bool tooLong = false;
  std::set<std::string> warned;
  while (readBoundedLine(f, line, kMaxLine + 1, &tooLong) >= 0) {
    ++lineNo;
    if (tooLong) {
      // A cut line would store a wrong value (or, read on as a new line, an
      // invented pair): leave the property out altogether.
      probeLogf(ProbeLog::kWarning, "property line %ld is longer than %zu characters, ignored", lineNo, kMaxLine);
      continue;
    }
    char* key = nullptr;
    char* value = nullptr;
    if (!splitLine(line, &key, &value)) continue;
    // warned makes the warning once per distinct unknown key per stream; %.100s bounds how much of
    // a long key reaches the log.
    if (settings::find(key) == nullptr && warned.insert(key).second) {
      // Stored all the same, but nothing reads it: say so once, with the key
      // it was most likely meant to be.
      probeLogf(ProbeLog::kWarning, "property %.100s (line %ld) is not a setting of this probe and is ignored; "
                "the nearest known key is %s", key, lineNo, nearestKnownKey(key));
    }
    // Unknown keys count towards stored as well.
    if (putProperty(key, value)) ++stored;
  }
  delete[] line;
  return stored;
}

const char* PropertyMgr::nearestKnownKey(const char* key) {
  size_t n = 0;
  const settings::Setting* all = settings::all(&n);
  // With a null key the loop does not run and the first setting's key is returned; with no
  // settings, "".
  const char* best = n > 0 ? all[0].key : "";
  size_t bestDistance = SIZE_MAX;
  for (size_t i = 0; i < n && key != nullptr; ++i) {
    size_t d = editDistance(key, all[i].key);
    // Strict comparison: on equal distances the setting listed first wins.
    if (d < bestDistance) {
      bestDistance = d;
      best = all[i].key;
    }
  }
  return best;
}

void PropertyMgr::applyLogSettings() {
  // Sizes are given in MiB: the default 10 becomes 10485760 bytes, the log's own default;
  // setRotation refuses values outside its ranges with an ERROR line.
  long mib = getLongProperty("internal.log.file.size", 10);
  long keep = getLongProperty("internal.log.file.count", 3);
  ProbeLog::setRotation(static_cast<unsigned long long>(mib) * 1024 * 1024, static_cast<int>(keep));
  const char* sql = getStringProperty("internal.log.sql.text", "NO");
  // Only "YES", in any case, turns SQL texts on; any other value leaves them off.
  ProbeLog::setSqlTextLogged(sql != nullptr && strcasecmp(sql, "YES") == 0);
}

bool PropertyMgr::splitLine(char* line, char** keyOut, char** valueOut) {
  if (line == nullptr || keyOut == nullptr || valueOut == nullptr) return false;
  char* text = trim(line);
  // Checked after trimming, so an indented "#" line is a comment too.
  if (text[0] == '\0' || text[0] == '#') return false;
  char* cursor = text;
  char* key = nextPiece(&cursor);
  // Only the first two '='-separated pieces are used: "k=a=b" stores "a", and "k=" or "k" has no
  // value and is skipped.
  char* value = key != nullptr ? nextPiece(&cursor) : nullptr;
  if (key == nullptr || value == nullptr) return false;
  key = trim(key);
  value = trim(value);
  // A key made only of blanks, as in "= =v", becomes empty after trimming and is refused.
  if (key[0] == '\0') return false;
  *keyOut = key;
  *valueOut = value;
  return true;
}

bool PropertyMgr::parseLine(char* line) {
  char* key = nullptr;
  char* value = nullptr;
  if (!splitLine(line, &key, &value)) return false;
  (void)isKnownKey(key);  // unknown keys are kept as well
  return putProperty(key, value);
}

bool PropertyMgr::isKnownKey(const char* key) {
  if (key == nullptr) return false;
  for (int i = 0; i < numKnownKeys_; ++i) {
    if (strcmp(knownKeys_[i], key) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Getters

const char* PropertyMgr::getInternalProp(const char* key) {
  if (key == nullptr) return nullptr;
  // The returned pointer is the table's own copy; a later put retires rather than frees it.
  return props_->get(const_cast<char*>(key));
}

const char* PropertyMgr::getProperty(const char* key) { return getInternalProp(key); }

const char* PropertyMgr::getStringProperty(const char* key, const char* def) {
  const char* v = getInternalProp(key);
  return v != nullptr ? v : def;
}

int PropertyMgr::parseInt32(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  // Parsed as 64 bits so that overflow can be clamped: "5000000000" gives INT32_MAX. Text after
  // the digits is ignored ("12abc" gives 12), and no digits give 0.
  long long v = strtoll(text, &end, 10);
  if (end == text) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

// Returns 1 with *out set for an accepted value, 0 for a rejected one (the caller uses def), and
// -1 when the key is not a number setting of the catalogue, so the caller parses the text itself.
int PropertyMgr::checkedNumber(const char* key, const char* text, double def, long long* out) {
  int index = settings::indexOf(key);
  if (index < 0) return -1;
  const settings::Setting& s = settings::all(nullptr)[index];
  if (s.kind != settings::Kind::Number) return -1;
  long long v = 0;
  if (settings::parseWhole(text, &v) && settings::inRange(s, v)) {
    *out = v;
    return 1;
  }
  // One line per stored value, however often it is read.
  if (reported_[index].exchange(text) != text) {
    char shown[32];
    // A default of 10 shows as "10", 0.5 as "0.5".
    snprintf(shown, sizeof shown, "%.15g", def);  // whole numbers print without a fraction
    _logWarn(ORV_HERE, "%s", settings::rejectionText(s, text, shown).c_str());
  }
  return 0;
}

int PropertyMgr::getIntProperty(const char* key, int def) {
  const char* v = getInternalProp(key);
  if (v == nullptr) return def;
  long long checked = 0;
  switch (checkedNumber(key, v, def, &checked)) {
    case 1:
      return static_cast<int>(checked);  // every catalogue range lies inside 32 bits
    case 0:
      return def;
    default:
      return parseInt32(v);
  }
}

long PropertyMgr::getLongProperty(const char* key, long def) {
  const char* v = getInternalProp(key);
  if (v == nullptr) return def;
  long long checked = 0;
  switch (checkedNumber(key, v, static_cast<double>(def), &checked)) {
    case 1:
      return static_cast<long>(checked);
    case 0:
      return def;
    default:
      // Goes through parseInt32, so a non-catalogue long is also clamped to 32 bits.
      return static_cast<long>(parseInt32(v));
  }
}

double PropertyMgr::getFloatProperty(const char* key, double def) {
  const char* v = getInternalProp(key);
  if (v == nullptr) return def;
  long long checked = 0;
  switch (checkedNumber(key, v, def, &checked)) {
    case 1:
      return static_cast<double>(checked);
    case 0:
      return def;
    default:
      // strtod gives 0 for text that is not a number.
      return strtod(v, nullptr);
  }
}

// ---------------------------------------------------------------------------
// Writers

bool PropertyMgr::putInternalProp(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return false;
  // Copies are made before taking the lock to keep the locked part short.
  char* k = Utils::cstrdup(key);
  char* v = Utils::cstrdup(value);
  lock_->enterLock();
  char* oldValue = nullptr;
  bool keyStored = false;
  bool ok = props_->put(k, v, &oldValue, &keyStored);
  // The old value is kept, not freed, because a reader may still hold the pointer getInternalProp
  // returned.
  if (oldValue != nullptr) retired_->append(oldValue);
  lock_->exitLock();
  // On a failed put the value copy is freed as well, and the key copy whenever the table did not
  // keep it.
  if (!keyStored) delete[] k;  // the table keeps its first copy of the key
  if (!ok) delete[] v;
  return ok;
}

bool PropertyMgr::putProperty(const char* key, const char* value) { return putInternalProp(key, value); }

bool PropertyMgr::putIntProperty(const char* key, int v) {
  if (key == nullptr) return false;
  char text[16];
  // 16 bytes hold "-2147483648" and its NUL.
  snprintf(text, sizeof text, "%d", v);
  return putInternalProp(key, text);
}

bool PropertyMgr::putLongProperty(const char* key, long v) {
  if (key == nullptr) return false;
  char text[32];
  // 32 bytes hold any 64-bit long in decimal.
  snprintf(text, sizeof text, "%ld", v);
  return putInternalProp(key, text);
}

bool PropertyMgr::putFloatProperty(const char* key, double v) {
  if (key == nullptr) return false;
  char text[400];  // "%f" of the largest double has 309 digits before the point
  snprintf(text, sizeof text, "%f", v);
  return putInternalProp(key, text);
}

void PropertyMgr::updateProperty(const char* key, const char* value) {
  if (key == nullptr) return;
  // Listeners hear only of keys that already had a value; a new key or a failed put notifies
  // nobody.
  bool existed = getInternalProp(key) != nullptr;
  if (!putInternalProp(key, value) || !existed) return;
  // Listeners are called while lock_ is held, so the list cannot change under the iterator.
  lock_->enterLock();
  OrvListIter<PropertyListener*>* it = list_->iterator();
  while (it->hasNext()) {
    PropertyListener* l = it->next();
    if (l != nullptr) l->propertyChanged(key, value);
  }
  delete it;
  lock_->exitLock();
}

bool PropertyMgr::addPropertyListener(PropertyListener* listener) {
  if (listener == nullptr) return false;
  lock_->enterLock();
  bool ok = list_->append(listener);
  lock_->exitLock();
  return ok;
}

void PropertyMgr::removePropertyListener(PropertyListener* listener) {
  if (listener == nullptr) return;
  lock_->enterLock();
  list_->remove(listener);
  lock_->exitLock();
}

}  // namespace orv
