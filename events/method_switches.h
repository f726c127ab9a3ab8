// Process-wide switches read from the properties at load: locked method-table
// lookups, the deferred clean-up of unloaded classes, and nested requests. They
// live with request recording, the lowest layer that reads one; the method and
// class tables above read the others.
#ifndef ORV_EVENTS_METHOD_SWITCHES_H
#define ORV_EVENTS_METHOD_SWITCHES_H

#include <atomic>

namespace orv {

class PropertyMgr;

// Method-table lookups take their chain lock. Either on for the whole run
// (configured, or forced because unloaded classes are freed at once) or off and
// switched on only while the class-table clean-up runs.
extern std::atomic<bool> gUseMethodLocks;
// Nested request events are suppressed (read by request recording).
extern std::atomic<bool> gDisableNestedRequests;
// Number of class unloads after which the class table frees its dirty entries;
// -1: an unloaded class is unregistered and freed at once.
extern std::atomic<int> gClassUnloadCleanup;
// Milliseconds the clean-up waits, after switching method locks on, before it
// frees anything.
extern std::atomic<int> gMethodHashWaitInterval;

// Reads "internal.use.method.monitors", "internal.use.method.monitors.disable",
// "method.hash.cleanup" and "method.hash.cleanupinterval" from `props` (the
// process-wide manager when null) and sets the three globals above.
void f_useMethodLocks(PropertyMgr* props = nullptr);
// Reads "internal.disable.nestedrequests" (YES in any case: on).
void f_disableNestedRequests(PropertyMgr* props = nullptr);

// The decision behind f_useMethodLocks, from already-read values.
// `useMonitors`: value of "internal.use.method.monitors" or null;
// `disablePresent`: "internal.use.method.monitors.disable" exists.
// When lookups stay unlocked but `cleanup` is -1 (records freed at once), locked
// lookups are switched on anyway: freeing records under an unlocked reader is
// never safe.
void applyMethodLockSettings(const char* useMonitors, bool disablePresent, int cleanup,
                             int waitIntervalMs);

}  // namespace orv

#endif  // ORV_EVENTS_METHOD_SWITCHES_H
