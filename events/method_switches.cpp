/*
 * Turns load-time properties into process-wide atomics read by the method and class tables and by
 * request recording. f_useMethodLocks reads four properties and hands the raw values to
 * applyMethodLockSettings, which alone decides the locking mode. f_disableNestedRequests sets the
 * nested-request switch. Both fall back to the process-wide PropertyMgr when given none.
 */
#include "events/method_switches.h"

#include <strings.h>

#include <cstdio>

#include "base/log_printf.h"
#include "base/property_mgr.h"

namespace orv {

std::atomic<bool> gUseMethodLocks{false};
std::atomic<bool> gDisableNestedRequests{false};
std::atomic<int> gClassUnloadCleanup{150};
std::atomic<int> gMethodHashWaitInterval{5000};

namespace {

constexpr int kDefaultCleanup = 150;
constexpr int kDefaultWaitInterval = 5000;

PropertyMgr* propsOrDefault(PropertyMgr* props) {
  return props != nullptr ? props : PropertyMgr::getInstance();
}

// Matches "YES" in any case, such as "yes" or "Yes"; a null value is no.
bool isYes(const char* value) { return value != nullptr && strcasecmp(value, "YES") == 0; }

}  // namespace

void applyMethodLockSettings(const char* useMonitors, bool disablePresent, int cleanup,
                             int waitIntervalMs) {
  // Configured locking needs YES and the absence of the disable property, whatever its value.
  bool locks = isYes(useMonitors) && !disablePresent;
  // The wait interval is stored in every branch.
  gMethodHashWaitInterval.store(waitIntervalMs);
  if (locks) {
    // Configured locking sets the cleanup to -1, whatever method.hash.cleanup says.
    gClassUnloadCleanup.store(-1);
    gUseMethodLocks.store(true);
    probeLogf(ProbeLog::kInfo, "enable method level sync");
    return;
  }
  gClassUnloadCleanup.store(cleanup);
  if (cleanup == -1) {
    // Unloaded classes are freed at once, so a lookup must never walk a chain
    // without its lock.
    gUseMethodLocks.store(true);
    probeLogf(ProbeLog::kInfo,
              "method.hash.cleanup is -1, unloaded classes are freed at once: enable method level sync");
    return;
  }
  // Locks stay off only here, with the cleanup count as read; for example 150 frees dirty entries
  // after 150 unloads.
  gUseMethodLocks.store(false);
  probeLogf(ProbeLog::kInfo, "not using method level sync, cleanup interval: %d", cleanup);
}

void f_useMethodLocks(PropertyMgr* props) {
  PropertyMgr* pm = propsOrDefault(props);
  if (pm == nullptr) {
    // With no manager: no YES value, so locks are off, the cleanup is 150 and the wait is 5000 ms.
    applyMethodLockSettings(nullptr, false, kDefaultCleanup, kDefaultWaitInterval);
    return;
  }
  applyMethodLockSettings(pm->getProperty("internal.use.method.monitors"),
                          pm->getProperty("internal.use.method.monitors.disable") != nullptr,
                          pm->getIntProperty("method.hash.cleanup", kDefaultCleanup),
                          pm->getIntProperty("method.hash.cleanupinterval", kDefaultWaitInterval));
}

void f_disableNestedRequests(PropertyMgr* props) {
  PropertyMgr* pm = propsOrDefault(props);
  // Stays false when there is no property manager.
  gDisableNestedRequests.store(pm != nullptr && isYes(pm->getProperty("internal.disable.nestedrequests")));
}

}  // namespace orv
