/*
 * Keeps one process-wide registry of named locks, created lazily and owned by the table. start
 * must run before concurrent use: until then the table lock is null and lookups run unguarded.
 * stop empties the table. destroy deletes the instance, then the global lock.
 */
#include "core/lock_agent_mgr.h"

#include <cstdlib>
#include <cstring>

#include "base/utils.h"

namespace orv {

LockAgentMgr* LockAgentMgr::instance_ = nullptr;

LockAgentMgr* LockAgentMgr::getInstance() {
  if (instance_ == nullptr) instance_ = new LockAgentMgr();
  return instance_;
}

void LockAgentMgr::destroy() {
  delete instance_;
  instance_ = nullptr;
  OrvLock::destroyGlobalLock();
}

LockAgentMgr::LockAgentMgr()
    : OrvelaBase("LockAgentMgr"), locks_(new OrvHashTable<char*, OrvLock*>(11, false, true)) {}

LockAgentMgr::~LockAgentMgr() {
  clearTable();
  delete locks_;
  delete tableLock_;
  delete stateLock_;
}

void LockAgentMgr::start() {
  OrvLock::populateGlobalLock();
  // Repeated starts reuse the existing locks rather than leaking new ones.
  if (tableLock_ == nullptr) tableLock_ = new OrvLock();
  if (stateLock_ == nullptr) stateLock_ = new OrvLock();
}

void LockAgentMgr::stop() {
  if (tableLock_ != nullptr) tableLock_->enterLock();
  clearTable();
  if (tableLock_ != nullptr) tableLock_->exitLock();
}

OrvLock* LockAgentMgr::getLock(const char* name) {
  if (name == nullptr) return nullptr;
  if (tableLock_ != nullptr) tableLock_->enterLock();
  OrvLock* lock = locks_->get(const_cast<char*>(name));
  if (lock == nullptr) {
    // The table owns a copied key, so the caller's string may change or go away after the call.
    char* key = strdup(name);
    lock = new OrvLock();
    // If the copy or the insert fails, both the key and the new lock are freed and null is
    // returned; a later call for the same name tries again.
    if (key == nullptr || !locks_->put(key, lock)) {
      free(key);
      delete lock;
      lock = nullptr;
    }
  }
  if (tableLock_ != nullptr) tableLock_->exitLock();
  return lock;
}

void LockAgentMgr::clearTable() {
  char** keys = locks_->getKeys();
  OrvLock** vals = locks_->getVals();
  int n = locks_->size();
  // Keys and values are taken before clearing, so they can still be freed afterwards.
  locks_->clear();
  for (int i = 0; i < n; ++i) {
    if (keys != nullptr) free(keys[i]);
    if (vals != nullptr) delete vals[i];
  }
  delete[] keys;
  delete[] vals;
}

}  // namespace orv
