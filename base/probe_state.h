// The probe's run state that every layer reads: its level and whether recording
// is off. Start-up and the level commands (core/) write the level; the agent
// pools (publish/) report their readiness here, and the probe is enabled exactly
// while both pools are ready and it has not been stopped since its last start.
#ifndef ORV_BASE_PROBE_STATE_H
#define ORV_BASE_PROBE_STATE_H

namespace orv {

class ProbeState {
 public:
  // Probe (MOD) level 1..3 (2 until set).
  static int level();
  static void setLevel(int level);

  // True until both pools are ready, and from a stop until the next start has
  // both pools ready again. The state and the pools' flags are one atomic word.
  static bool isDisabled();
  // true: a stop begins (nothing is admitted until beginStart()); false: enabled
  // at once whatever the pools say (for tests that record without agents).
  static void setDisabled(bool disabled);
  // A start begins: the probe is enabled as soon as both pools are ready.
  static void beginStart();
  // True before the first start and from a stop until the next start: the probe
  // is off on purpose (a disabled probe that is not stopped is starting, or has
  // lost a pool, and what it refuses is counted as dropped).
  static bool isStopped();

  // Readiness of the event-agent and network-agent pools; a change re-derives
  // the disabled state (disabled whenever either is not ready).
  static void setEventPoolReady(bool ready);
  static void setNetworkPoolReady(bool ready);
  static bool isEventPoolReady();
  static bool isNetworkPoolReady();
};

}  // namespace orv

#endif  // ORV_BASE_PROBE_STATE_H
