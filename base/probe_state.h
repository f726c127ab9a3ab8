// The probe's run state that every layer reads: its level and whether recording
// is off. Start-up and the level commands (core/) write the level; the agent
// pools (publish/) report their readiness here, and the probe is enabled exactly
// while both pools are ready and it has not been stopped since.
#ifndef ORV_BASE_PROBE_STATE_H
#define ORV_BASE_PROBE_STATE_H

namespace orv {

class ProbeState {
 public:
  // Probe (MOD) level 1..3 (2 until set).
  static int level();
  static void setLevel(int level);

  // True until both pools are ready, and again after a stop.
  static bool isDisabled();
  static void setDisabled(bool disabled);

  // Readiness of the event-agent and network-agent pools; a change re-derives
  // the disabled state (disabled whenever either is not ready).
  static void setEventPoolReady(bool ready);
  static void setNetworkPoolReady(bool ready);
  static bool isEventPoolReady();
  static bool isNetworkPoolReady();
};

}  // namespace orv

#endif  // ORV_BASE_PROBE_STATE_H
