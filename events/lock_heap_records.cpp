// Lock acquisition, release and contention, and heap allocation records.
#include "events/event_utils.h"

#include "events/event_pool.h"
#include "events/lock_heap_events.h"
#include "events/method_id.h"
#include "events/record_building.h"
#include "events/thread_data.h"
#include "events/thread_mgr.h"

namespace orv {

using namespace recording;

namespace {

// --- lock contention -----------------------------------------------------------------

enum class CpuSource { Sample, Owner, Zero };

// Finishes a contention record on td (the caller's or the owner's data, or null)
// and queues it; false when nothing was recorded (no open request on td).
void finishContention(JNIEnv* env, LockContentionEvent* e, ThreadData* td, CpuSource cpu) {
  // Any subtype other than START counts as an end.
  bool isEnd = e->getSubType() != Event::START;
  int depth = 0;
  if (td != nullptr) {
    // With no open request on td, the event is released and nothing is queued. Null td skips this
    // check and records at depth 0.
    if (td->getServletDepth() == 0) {
      releaseEvent(e);
      return;
    }
    // A start raises the depth and takes the new value; an end keeps the current depth and lowers
    // it only after queuing, below.
    depth = isEnd ? td->getServletDepth() : td->incrementServletDepth();
  }
  switch (cpu) {
    case CpuSource::Sample:
      // A fresh sample of the calling thread's CPU time, which is also stored on td as its latest
      // value.
      e->cpuTime_ = getCurrentThreadCpuTime();
      if (td != nullptr) td->setCpuTime(e->cpuTime_);
      break;
    case CpuSource::Owner:
      // The CPU time last stored on the owner's data; the calling thread's own clock would not be
      // the owner's.
      e->cpuTime_ = td != nullptr ? td->getCpuTime() : 0;
      break;
    case CpuSource::Zero:
      e->cpuTime_ = 0;
      break;
  }
  e->depth = depth;
  // Owner records take the owner's thread id and handle, so the record belongs to the owning
  // thread rather than the caller.
  if (cpu == CpuSource::Owner && td != nullptr)
    e->setThread(td->getThreadId(), td->getHandle());
  else
    bindThread(e, env, td);
  EventUtils::appendRequestEvent(env, td, e);
  if (isEnd) lowerDepth(td);
}

void recordLockContention(JNIEnv* env, Event::EventSubType st, jint methodId, jstring className,
                          jbyte owningRequestType, jstring owningRequestName, jstring owningApplicationName,
                          jint owningMethodId, jint ownerHandle) {
  // The texts are copied before any registry lock is taken.
  TextIn cls, ownerName, ownerApp;
  cls.fromJavaOrEmpty(env, className, kWholeText);
  ownerName.fromJavaOrEmpty(env, owningRequestName, kWholeText);
  ownerApp.fromJavaOrEmpty(env, owningApplicationName, kWholeText);
  // Room is the sum of the three texts plus their terminators; null strings count as empty texts
  // of one byte each.
  LockContentionEvent* e = makeEvent<LockContentionEvent>(roomFor({&cls, &ownerName, &ownerApp}), st);
  if (e == nullptr) return;
  e->method_id = methodIdFromJava(methodId);
  e->className = cls.place(e);
  e->owningRequestType = owningRequestType;
  e->owningRequestName = ownerName.place(e);
  e->owningApplicationName = ownerApp.place(e);
  e->owning_method_id = methodIdFromJava(owningMethodId);
  // The wall time is taken before choosing whose data to charge, so it is the same on every path
  // below.
  wallOnly(e);  // the wall clock first, for the end record too

  ThreadData* self = ownData(env);
  int32_t selfHandle = self != nullptr ? self->getHandle() : 0;
  // No owner, or an owner that is the caller itself: with handle 7 on both sides, the caller's own
  // data is charged with a fresh CPU sample.
  if (ownerHandle == 0 || ownerHandle == selfHandle) {
    finishContention(env, e, self, CpuSource::Sample);
    return;
  }
  // Without a registry, onBehalf stays false and the record falls to the zero-CPU path.
  ThreadMgr* mgr = gThreadMgr;
  bool onBehalf = false;
  if (mgr != nullptr) {
    // Under the registry's lock the owner's data cannot be deleted by its event
    // agent while the record is charged to it and queued.
    mgr->withThreadData(ownerHandle, [&](ThreadData* owner) {
      if (!owner->isAlive()) return;  // ended: its env may belong to another thread now
      onBehalf = true;
      finishContention(env, e, owner, CpuSource::Owner);
    });
  }
  // An owner that is not found or has ended is charged to the caller's data, with CPU time 0.
  if (!onBehalf) finishContention(env, e, self, CpuSource::Zero);  // unknown owner
}

// --- heap and lock acquisition/release -----------------------------------------------

template <class E>
void recordLockLike(JNIEnv* env, Event::EventSubType st, jint methodId, jstring className) {
  // Used for lock acquisition and release; the nested-request rule is never applied to them.
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, false) : innerBegin(env, false);
  if (!s.record) return;
  TextIn cls;
  cls.fromJavaOrEmpty(env, className, kWholeText);
  E* e = makeEvent<E>(cls.room(), st);
  // An end still lowers the depth when its record cannot be allocated, so the thread's depth does
  // not stay raised.
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->method_id = methodIdFromJava(methodId);
  e->className = cls.place(e);
  e->depth = s.depth;
  queueInner(env, s, e, isEnd);
}

// Follows the same steps as recordLockLike, but the class name goes into instantiated_class_name.
void recordHeap(JNIEnv* env, Event::EventSubType st, jint methodId, jstring className) {
  bool isEnd = st != Event::START;
  Step s = isEnd ? innerEnd(env, false) : innerBegin(env, false);
  if (!s.record) return;
  TextIn cls;
  cls.fromJavaOrEmpty(env, className, kWholeText);
  HeapEvent* e = makeEvent<HeapEvent>(cls.room(), st);
  if (e == nullptr) {
    if (isEnd) lowerDepth(s.td);
    return;
  }
  stampFor(e, st);
  e->method_id = methodIdFromJava(methodId);
  e->instantiated_class_name = cls.place(e);
  // Always 0: the line-number argument of the public heap calls is never passed in.
  e->line_number = 0;
  e->depth = s.depth;
  queueInner(env, s, e, isEnd);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Heap and lock events

void EventUtils::beginHeapAllocation(JNIEnv* env, jint methodId, jint, jstring className) {
  // The second jint argument is ignored.
  recordHeap(env, Event::START, methodId, className);
}
void EventUtils::endHeapAllocation(JNIEnv* env, jint methodId, jint, jstring className) {
  recordHeap(env, Event::END, methodId, className);
}
void EventUtils::beginLockAcquisition(JNIEnv* env, jint methodId, jstring className) {
  // Acquisition and release share recordLockLike; only the event class differs.
  recordLockLike<LockAcquisitionEvent>(env, Event::START, methodId, className);
}
void EventUtils::endLockAcquisition(JNIEnv* env, jint methodId, jstring className) {
  recordLockLike<LockAcquisitionEvent>(env, Event::END, methodId, className);
}
void EventUtils::beginLockRelease(JNIEnv* env, jint methodId, jstring className) {
  recordLockLike<LockReleaseEvent>(env, Event::START, methodId, className);
}
void EventUtils::endLockRelease(JNIEnv* env, jint methodId, jstring className) {
  recordLockLike<LockReleaseEvent>(env, Event::END, methodId, className);
}

void EventUtils::beginLockContention(JNIEnv* env, jint methodId, jstring className, jbyte owningRequestType,
                                     jstring owningRequestName, jstring owningApplicationName, jint owningMethodId,
                                     jint ownerHandle) {
  // Begin and end share one routine; the subtype alone decides whether the depth is raised or
  // lowered.
  recordLockContention(env, Event::START, methodId, className, owningRequestType, owningRequestName,
                       owningApplicationName, owningMethodId, ownerHandle);
}
void EventUtils::endLockContention(JNIEnv* env, jint methodId, jstring className, jbyte owningRequestType,
                                   jstring owningRequestName, jstring owningApplicationName, jint owningMethodId,
                                   jint ownerHandle) {
  recordLockContention(env, Event::END, methodId, className, owningRequestType, owningRequestName,
                       owningApplicationName, owningMethodId, ownerHandle);
}

}  // namespace orv
