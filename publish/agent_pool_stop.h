// The wait both agent pools make when they stop: after every agent of the pool
// has been told to stop, look every few milliseconds whether one is still alive,
// name a live one about once a second, and give up after the pool's limit. A
// stopped loop ends within its current step (its pause is cut short), so the
// wait mostly ends at once.
#ifndef ORV_PUBLISH_AGENT_POOL_STOP_H
#define ORV_PUBLISH_AGENT_POOL_STOP_H

#include "base/orv_lock.h"

namespace orv {

// `lock` guards `agents[0..count)` against deletion; `logAlive(id)` writes the
// pool's own "still alive" line.
template <typename Agent, typename LogAlive>
void waitForAgentPoolToEnd(OrvLock& lock, Agent* const* agents, int count, int limitMs, LogAlive logAlive) {
  constexpr int kStepMs = 10;
  OrvLock pause(true);
  int nextLog = 0;
  for (int waited = 0; waited < limitMs;) {
    int alive = -1;
    lock.enterLock();
    for (int i = 0; i < count && alive < 0; ++i) {
      if (agents[i] != nullptr && agents[i]->isAlive()) alive = i;
    }
    lock.exitLock();
    if (alive < 0) break;
    if (waited >= nextLog) {
      logAlive(alive);
      nextLog += 1000;
    }
    int step = limitMs - waited < kStepMs ? limitMs - waited : kStepMs;
    pause.wait(step);
    waited += step;
  }
}

}  // namespace orv

#endif  // ORV_PUBLISH_AGENT_POOL_STOP_H
