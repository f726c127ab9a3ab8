// AgentLoops: how many agent objects (event and network agents) are alive, that
// is, have a loop entered or running on a Java thread. A stop that gave up
// waiting for a loop leaves it running; while any is, the managers and the
// per-thread data such a loop may reach are retired (kept) instead of freed.
#ifndef ORV_PUBLISH_AGENT_LOOPS_H
#define ORV_PUBLISH_AGENT_LOOPS_H

#include <atomic>

namespace orv {

class AgentLoops {
 public:
  // Called on every change of an agent's alive state, false -> true and back.
  static void entered() { count().fetch_add(1, std::memory_order_acq_rel); }
  static void left() { count().fetch_sub(1, std::memory_order_acq_rel); }
  static int running() { return count().load(std::memory_order_acquire); }

 private:
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
};

}  // namespace orv

#endif  // ORV_PUBLISH_AGENT_LOOPS_H
