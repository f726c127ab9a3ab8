// LockAgentMgr: the registry of named locks that lives and dies with the other
// managers. Its start creates the process-wide raw monitor; its destroy step
// removes it again.
#ifndef ORV_CORE_LOCK_AGENT_MGR_H
#define ORV_CORE_LOCK_AGENT_MGR_H

#include "base/orv_hash_table.h"
#include "base/orv_lock.h"
#include "base/orvela_base.h"

namespace orv {

class LockAgentMgr : public virtual OrvelaBase {
 public:
  static LockAgentMgr* getInstance();
  static void destroy();
  static LockAgentMgr* peekInstance() { return instance_; }

  void start();  // creates the global monitor and the two locks
  void stop();   // empties the table of named locks

  // Named locks (created on first request).
  OrvLock* getLock(const char* name);

 private:
  LockAgentMgr();
  ~LockAgentMgr() override;
  void clearTable();

  static LockAgentMgr* instance_;
  OrvLock* tableLock_ = nullptr;
  OrvLock* stateLock_ = nullptr;
  OrvHashTable<char*, OrvLock*>* locks_ = nullptr;
};

}  // namespace orv

#endif  // ORV_CORE_LOCK_AGENT_MGR_H
