// Virtual threads in the thread registry, with the JVM side replaced by
// VirtualThreadDouble: identity by the mounted virtual thread (not the carrier's
// env), nesting per virtual thread, the end of a virtual thread, churn, CPU time
// summed over mounted stretches, and look-up by name.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "diag/clocks.h"
#include "tests/events/thread_virtual_double.h"
#include "tests/events/threads_test_support.h"

using namespace orv;

using threadstest::fakeEnv;
using threadstest::FakeVirtualThread;
using threadstest::RegistryTest;
using threadstest::VirtualThreadDouble;

namespace {

class VirtualThreadRegistry : public RegistryTest {
 protected:
  // Ends `vt` on the carrier, then frees its data as its event agent would once
  // the queue is drained (the registry has let go of it at the end).
  void end(FakeVirtualThread* vt) {
    ThreadData* td = vt->storage != nullptr ? mgr_->getThreadDataIfPresent(vt->storage->key()) : nullptr;
    VirtualThreadDouble::end(carrier_, vt);
    if (td != nullptr) mgr_->deleteThreadData(td);
  }
  VirtualThreadDouble jvm_;
  JNIEnv* const carrier_ = fakeEnv(0x7f1000001000);
};

TEST_F(VirtualThreadRegistry, EachMountedVirtualThreadHasItsOwnDataNeverTheCarriers) {
  ThreadData* carrierData = mgr_->getThreadData(carrier_);  // also fills the carrier's look-up cache
  ASSERT_NE(carrierData, nullptr);
  FakeVirtualThread a{"vt-a"}, b{"vt-b"};

  VirtualThreadDouble::mount(carrier_, &a);
  // Never called in: it has no data, and is not taken for its carrier.
  EXPECT_EQ(mgr_->getThreadDataIfPresent(carrier_), nullptr);
  ThreadData* tdA = mgr_->getThreadData(carrier_);
  ASSERT_NE(tdA, nullptr);
  EXPECT_NE(tdA, carrierData);
  EXPECT_EQ(mgr_->getThreadData(carrier_), tdA);
  EXPECT_EQ(mgr_->getThreadDataIfPresent(carrier_), tdA);
  EXPECT_EQ(mgr_->getThreadHandle(carrier_), tdA->getHandle());
  VirtualThreadDouble::unmount();

  VirtualThreadDouble::mount(carrier_, &b);
  ThreadData* tdB = mgr_->getThreadData(carrier_);
  ASSERT_NE(tdB, nullptr);
  EXPECT_NE(tdB, tdA);
  EXPECT_NE(tdB, carrierData);
  VirtualThreadDouble::unmount();

  // Nothing mounted: the carrier is itself again.
  EXPECT_EQ(mgr_->getThreadData(carrier_), carrierData);
  std::set<int32_t> handles{carrierData->getHandle(), tdA->getHandle(), tdB->getHandle()};
  EXPECT_EQ(handles.size(), 3u);

  // A moves to another carrier: still the same data.
  JNIEnv* other = fakeEnv(0x7f1000002000);
  ThreadData* found = nullptr;
  std::thread([&] {
    VirtualThreadDouble::mount(other, &a);
    found = mgr_->getThreadData(other);
    // Another thread's env is not the mounted virtual thread.
    EXPECT_EQ(mgr_->getThreadDataIfPresent(carrier_), carrierData);
    VirtualThreadDouble::unmount();
  }).join();
  EXPECT_EQ(found, tdA);
  EXPECT_EQ(tdA->getThreadId(), a.storage->key());
  EXPECT_EQ(mgr_->resolveHandleEnv(tdA->getHandle()), a.storage->key());
  VirtualThreadDouble::mount(carrier_, &a);
  end(&a);
  VirtualThreadDouble::mount(carrier_, &b);
  end(&b);
}

TEST_F(VirtualThreadRegistry, NestingBelongsToEachVirtualThread) {
  FakeVirtualThread a{"vt-a"}, b{"vt-b"};
  VirtualThreadDouble::mount(carrier_, &a);
  mgr_->getThreadData(carrier_)->incrementServletDepth();  // A's request is open ...
  VirtualThreadDouble::unmount();
  VirtualThreadDouble::mount(carrier_, &b);  // ... while B opens its own on the same carrier
  EXPECT_EQ(mgr_->getThreadData(carrier_)->incrementServletDepth(), 1);
  mgr_->getThreadData(carrier_)->decrementServletDepth();
  VirtualThreadDouble::unmount();
  VirtualThreadDouble::mount(carrier_, &a);
  EXPECT_EQ(mgr_->getThreadData(carrier_)->getServletDepth(), 1);
  end(&a);
  VirtualThreadDouble::mount(carrier_, &b);
  end(&b);
}

TEST_F(VirtualThreadRegistry, EndRetiresTheKeyAndChurnStaysFlat) {
  const int before = mgr_->getThreadCount();
  for (int i = 0; i < 2000; ++i) {
    FakeVirtualThread vt{"churn"};
    VirtualThreadDouble::mount(carrier_, &vt);
    ThreadData* td = mgr_->getThreadData(carrier_);
    ASSERT_NE(td, nullptr);
    JNIEnv* key = vt.storage->key();
    VirtualThreadDouble::end(carrier_, &vt);
    EXPECT_FALSE(td->isAlive());
    EXPECT_EQ(mgr_->getThreadDataIfPresent(key), nullptr);
    ASSERT_TRUE(mgr_->deleteThreadData(td));  // its event agent, once drained
  }
  EXPECT_EQ(mgr_->getThreadCount(), before);
  EXPECT_EQ(mgr_->handlesForTest().boundCount(), before);
  EXPECT_EQ(orvplatform::liveVirtualThreadSlots(), 0);
  // A virtual thread that never called in ends without a trace.
  FakeVirtualThread quiet{"quiet"};
  VirtualThreadDouble::mount(carrier_, &quiet);
  end(&quiet);
  EXPECT_EQ(mgr_->getThreadCount(), before);
}

TEST_F(VirtualThreadRegistry, FoundByNameAndGroup) {
  FakeVirtualThread a{"vt-7"};
  VirtualThreadDouble::mount(carrier_, &a);
  ThreadData* td = mgr_->getThreadData(carrier_);
  ASSERT_NE(td, nullptr);
  EXPECT_EQ(mgr_->getThreadHandle(VirtualThreadDouble::kGroup, "vt-7"), td->getHandle());
  EXPECT_EQ(mgr_->getThreadHandle(VirtualThreadDouble::kGroup, "vt-8"), 0);
  end(&a);
}

// The carrier's clock runs on while other virtual threads use it: a virtual
// thread's CPU is only what passed while it was mounted with a request open.
TEST_F(VirtualThreadRegistry, CpuTimeCountsOnlyMountedStretchesOfARequest) {
  FakeVirtualThread a{"vt-a"}, b{"vt-b"}, quiet{"quiet"};
  VirtualThreadDouble::setCarrierCpu(1000);
  VirtualThreadDouble::mount(carrier_, &a);
  ThreadData* tdA = mgr_->getThreadData(carrier_);
  ASSERT_NE(tdA, nullptr);
  EXPECT_TRUE(tdA->isVirtual());
  EXPECT_EQ(tdA->incrementServletDepth(), 1);  // A's request opens at 1000
  VirtualThreadDouble::setCarrierCpu(1050);
  const int64_t aStart = getCurrentThreadCpuTime();
  VirtualThreadDouble::setCarrierCpu(1100);
  VirtualThreadDouble::unmount();

  VirtualThreadDouble::mount(carrier_, &b);
  ThreadData* tdB = mgr_->getThreadData(carrier_);
  ASSERT_NE(tdB, nullptr);
  tdB->incrementServletDepth();
  const int64_t bStart = getCurrentThreadCpuTime();
  VirtualThreadDouble::setCarrierCpu(1400);
  EXPECT_EQ(getCurrentThreadCpuTime() - bStart, 300);
  tdB->decrementServletDepth();
  VirtualThreadDouble::unmount();

  VirtualThreadDouble::setCarrierCpu(5000);  // other work of the carrier
  VirtualThreadDouble::mount(carrier_, &a);
  VirtualThreadDouble::setCarrierCpu(5020);
  EXPECT_EQ(getCurrentThreadCpuTime() - aStart, 50 + 20);
  tdA->decrementServletDepth();  // the clock stops: later readings stay
  VirtualThreadDouble::setCarrierCpu(6000);
  EXPECT_EQ(getCurrentThreadCpuTime() - aStart, 50 + 20);
  end(&a);

  // Not followed (never called in): the "not known" marker, not the carrier's time.
  VirtualThreadDouble::mount(carrier_, &quiet);
  EXPECT_EQ(getCurrentThreadCpuTime(), 0);
  end(&quiet);
  VirtualThreadDouble::mount(carrier_, &b);
  end(&b);
  // Nothing mounted: the thread's own clock.
  EXPECT_GT(getCurrentThreadCpuTime(), 0);
}

// Reading a thread CPU clock is a system call: a virtual thread pays for it at
// mount and unmount only while it has a request open.
TEST_F(VirtualThreadRegistry, ClockIsReadAtMountsOnlyWithARequestOpen) {
  FakeVirtualThread a{"vt-a"};
  VirtualThreadDouble::mount(carrier_, &a);
  ThreadData* td = mgr_->getThreadData(carrier_);
  ASSERT_NE(td, nullptr);
  int reads = VirtualThreadDouble::carrierCpuReads();
  for (int i = 0; i < 10; ++i) {
    VirtualThreadDouble::unmount();
    VirtualThreadDouble::mount(carrier_, &a);
  }
  EXPECT_EQ(VirtualThreadDouble::carrierCpuReads(), reads);
  td->incrementServletDepth();
  td->incrementServletDepth();  // nested: no second start
  reads = VirtualThreadDouble::carrierCpuReads();
  for (int i = 0; i < 10; ++i) {
    VirtualThreadDouble::unmount();
    VirtualThreadDouble::mount(carrier_, &a);
  }
  EXPECT_EQ(VirtualThreadDouble::carrierCpuReads(), reads + 20);
  td->setServletDepth(0);
  reads = VirtualThreadDouble::carrierCpuReads();
  VirtualThreadDouble::unmount();
  VirtualThreadDouble::mount(carrier_, &a);
  EXPECT_EQ(VirtualThreadDouble::carrierCpuReads(), reads);
  end(&a);
}

}  // namespace
