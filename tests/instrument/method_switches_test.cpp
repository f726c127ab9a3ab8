// The switches read from the properties at load: locked method lookups, the
// deferred class clean-up and nested requests.
#include <gtest/gtest.h>

#include "base/property_mgr.h"
#include "events/method_switches.h"

using namespace orv;

namespace {

// Each case lists the property values to set before f_useMethodLocks runs and the three global
// values expected after it; a null string leaves that key out of the PropertyMgr entirely, for
// cleanup and interval as well.
struct SwitchCase {
  const char* name;
  const char* useMonitors;  // null: key absent
  const char* disable;      // null: key absent
  const char* cleanup;
  const char* interval;
  bool expectLocks;
  int expectCleanup;
  int expectInterval;
};

class MethodSwitchesTest : public ::testing::TestWithParam<SwitchCase> {
 protected:
  // The switches are process-wide atomics, so every case puts back the values the Defaults case
  // expects; otherwise a case that turns locks on or sets cleanup to -1 would change the outcome
  // of the next case.
  void TearDown() override {
    gUseMethodLocks.store(false);
    gClassUnloadCleanup.store(150);
    gMethodHashWaitInterval.store(5000);
    gDisableNestedRequests.store(false);
  }
};

TEST_P(MethodSwitchesTest, PropertiesSetTheGlobals) {
  const SwitchCase& c = GetParam();
  PropertyMgr props;
  // Keys are added only when given, so an absent key and an empty value stay distinct cases;
  // DisableEmptyValueWins depends on the empty value being present.
  if (c.useMonitors) props.putProperty("internal.use.method.monitors", c.useMonitors);
  if (c.disable) props.putProperty("internal.use.method.monitors.disable", c.disable);
  if (c.cleanup) props.putProperty("method.hash.cleanup", c.cleanup);
  if (c.interval) props.putProperty("method.hash.cleanupinterval", c.interval);
  // One call reads all four keys, and all three outputs are checked together because the monitors
  // switch also moves the cleanup value: YesUpper sets no cleanup key yet expects -1.
  f_useMethodLocks(&props);
  EXPECT_EQ(gUseMethodLocks.load(), c.expectLocks);
  EXPECT_EQ(gClassUnloadCleanup.load(), c.expectCleanup);
  EXPECT_EQ(gMethodHashWaitInterval.load(), c.expectInterval);
}

// Traced cases: lowercase "yes" turns locks on and replaces a cleanup of 20 with -1; "true" is not
// accepted; a cleanup of -1 turns locks on even when the disable key is present.
INSTANTIATE_TEST_SUITE_P(
    Cases, MethodSwitchesTest,
    ::testing::Values(
        SwitchCase{"Defaults", nullptr, nullptr, nullptr, nullptr, false, 150, 5000},
        SwitchCase{"YesUpper", "YES", nullptr, nullptr, nullptr, true, -1, 5000},
        SwitchCase{"YesLowerForcesImmediateFree", "yes", nullptr, "20", nullptr, true, -1, 5000},
        SwitchCase{"OtherValueIsOff", "true", nullptr, nullptr, nullptr, false, 150, 5000},
        // The mere presence of the disable key switches locks off.
        SwitchCase{"DisablePresentWins", "yes", "NO", nullptr, nullptr, false, 150, 5000},
        SwitchCase{"DisableEmptyValueWins", "YES", "", nullptr, nullptr, false, 150, 5000},
        SwitchCase{"CleanupAndInterval", nullptr, nullptr, "20", "100", false, 20, 100},
        // Records freed at once: lookups must lock even though nobody asked.
        SwitchCase{"ImmediateFreeForcesLocks", nullptr, nullptr, "-1", nullptr, true, -1, 5000},
        SwitchCase{"ImmediateFreeWithDisableStillLocks", "YES", "x", "-1", nullptr, true, -1, 5000}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// Null means the key is absent; "yes" in any letter case sets the flag, while "no" and an empty
// value leave it false.
TEST(NestedRequestsSwitchTest, OnlyYesInAnyCase) {
  struct {
    const char* value;
    bool expect;
  } cases[] = {{nullptr, false}, {"YES", true}, {"yes", true}, {"Yes", true}, {"no", false}, {"", false}};
  for (const auto& c : cases) {
    PropertyMgr props;
    if (c.value) props.putProperty("internal.disable.nestedrequests", c.value);
    f_disableNestedRequests(&props);
    EXPECT_EQ(gDisableNestedRequests.load(), c.expect) << (c.value ? c.value : "(absent)");
  }
  // This test has no fixture, so it restores the flag itself for later tests.
  gDisableNestedRequests.store(false);
}

}  // namespace
