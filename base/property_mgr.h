// PropertyMgr: the native side's configuration. String key-value pairs read once
// at load from the property file under the installation directory, with typed
// getters that take a default. A number read for a key of the settings catalogue
// (base/settings.h) must be a whole number inside that setting's range; any other
// value gives the caller's default and one warning per stored value.
#ifndef ORV_BASE_PROPERTY_MGR_H
#define ORV_BASE_PROPERTY_MGR_H

#include <limits.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "base/orv_hash_table.h"
#include "base/orv_list.h"
#include "base/orv_lock.h"
#include "base/orvela_base.h"

namespace orv {

class PropertyListener {
 public:
  virtual ~PropertyListener() = default;
  virtual void propertyChanged(const char* key, const char* value) = 0;
};

class PropertyMgr : public virtual OrvelaBase {
 public:
  // Longest property line read (characters, line end not counted). Longer lines
  // are ignored whole.
  static constexpr size_t kMaxLine = 12999;

  static PropertyMgr* getInstance();
  static void destroy();

  // A private, empty manager (tests and tools); the process-wide one comes from
  // getInstance().
  PropertyMgr();
  ~PropertyMgr() override;
  PropertyMgr(const PropertyMgr&) = delete;
  PropertyMgr& operator=(const PropertyMgr&) = delete;

  bool initialize() { return loadProperties(); }
  void initializeAfterJVMPI();
  void start();
  void stop() {}

  // Reads the property file named by the probe manager's identity.
  bool loadProperties();
  // The same with an explicit identity: "<home>/etc/<node>.<server>.datacollector.properties"
  // when node and server are both non-empty, else (or when that file is missing)
  // "<home>/etc/datacollector.properties".
  bool loadProperties(const char* home, const char* node, const char* server);
  // Parses every line of an open property file into the table. Returns the number
  // of pairs stored. A key that is not a setting of base/settings.h is stored
  // too, with one warning per key naming the nearest known key.
  int loadFromStream(FILE* f);
  // The setting key nearest to `key` by edit distance.
  static const char* nearestKnownKey(const char* key);
  // Hands the probe log its settings (rotation, SQL texts); the process-wide
  // manager does so once it has loaded.
  void applyLogSettings();
  // Parses one line (modified in place) and stores its pair. True when stored.
  bool parseLine(char* line);
  // The parsing step alone: trims the line, skips comments and empty lines, and
  // splits it into a trimmed key and value (pointers into line). False when the
  // line holds no pair.
  static bool splitLine(char* line, char** key, char** value);

  const char* getProperty(const char* key);
  const char* getStringProperty(const char* key, const char* def);
  // def when the key is null or absent. A key of the settings catalogue: the
  // value when it is a whole number inside the setting's range, else def (with
  // one warning naming key, value and def). Any other key: leading-digits
  // conversion (no digits: 0), clamped to the 32-bit range.
  int getIntProperty(const char* key, int def);
  long getLongProperty(const char* key, long def);
  double getFloatProperty(const char* key, double def);

  bool putProperty(const char* key, const char* value);
  bool putIntProperty(const char* key, int v);
  bool putLongProperty(const char* key, long v);
  bool putFloatProperty(const char* key, double v);

  const char* getInternalProp(const char* key);
  bool putInternalProp(const char* key, const char* value);
  void updateProperty(const char* key, const char* value);

  bool addPropertyListener(PropertyListener* listener);
  void removePropertyListener(PropertyListener* listener);

  bool enterLock() { return lock_->enterLock(); }
  bool exitLock() { return lock_->exitLock(); }

  const char* getFileName() const { return fileName_; }
  int size() const { return props_->size(); }

  // An older fixed list of keys (not consulted while loading: settings::find
  // decides what is known).
  static const char* const knownKeys_[];
  static const int numKnownKeys_;
  static bool isKnownKey(const char* key);

  // Shared conversion behind getIntProperty/getLongProperty.
  static int parseInt32(const char* text);

 private:
  static PropertyMgr* instance_;

  // For a number of the settings catalogue: 1 with *out set when text is valid,
  // 0 when it is not (one warning naming def). -1 for any other key.
  int checkedNumber(const char* key, const char* text, double def, long long* out);

  OrvList<PropertyListener*>* list_;
  OrvHashTable<char*, char*>* props_;
  // Values replaced after load: a reader may still hold one, so they are kept
  // until the manager is deleted.
  OrvList<char*>* retired_;
  OrvLock* lock_;
  // Per catalogue setting: the stored value last reported as not valid. Stored
  // values stay allocated while the manager lives, so a new value has a new
  // address and is reported once again.
  std::atomic<const char*>* reported_;
  char fileName_[PATH_MAX];
};

extern PropertyMgr* gPropertyMgr;

}  // namespace orv

#endif  // ORV_BASE_PROPERTY_MGR_H
