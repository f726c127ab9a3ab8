// EventQueue: one thread's queue of events, linked through the events themselves
// (Event::queueNext_), so queueing allocates nothing and takes no lock.
//
// Producers push onto an inbox with one compare-and-swap. Mostly that is the
// owning thread alone; now and then another thread charges a record to it, and
// an agent's special queue has many producers, so the push stays safe for
// several. The one consumer (the event agent serving the thread; tests and the
// thread data's destructor when no agent runs) takes the whole inbox with one
// exchange, reverses it into its private FIFO and works on that: pop, cut, put
// events back at the front. Events from one producer keep their order; events of
// different producers are ordered by their pushes.
//
// The length is pushed - taken: each side counts on its own cache line, so a
// producer reads the consumer's count without writing to it. Pushes are counted
// before the event is visible and takes after it left, so a reading is never
// below what the consumer can still take. The owning thread counts its pushes
// apart (ownPushed_), with plain stores: it is their only writer, and a locked
// add per event costs about as much as a cache miss.
#ifndef ORV_EVENTS_EVENT_QUEUE_H
#define ORV_EVENTS_EVENT_QUEUE_H

#include <atomic>
#include <cstdint>

#include "events/event.h"

namespace orv {

class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  // Events still queued belong to whoever destroys the queue: take them first.
  ~EventQueue() = default;

  // --- any thread --------------------------------------------------------------
  // Queues e (not null) at the tail. ownThread: the caller is the queue's owner
  // (one thread, always the same), which counts without a locked add.
  void push(Event* e, bool ownThread = false) {
    if (ownThread) {
      ownPushed_.store(ownPushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      pushed_.fetch_add(1, std::memory_order_relaxed);
    }
    Event* head = inbox_.load(std::memory_order_relaxed);
    do {
      e->queueNext_ = head;
    } while (!inbox_.compare_exchange_weak(head, e, std::memory_order_release, std::memory_order_relaxed));
  }

  // Events queued and not yet taken by the consumer.
  long size() const {
    // Taken first: pushed_ only grows, so the difference cannot go below zero.
    uint64_t taken = taken_.load(std::memory_order_acquire);
    uint64_t pushed = pushed_.load(std::memory_order_acquire) + ownPushed_.load(std::memory_order_acquire);
    return pushed > taken ? static_cast<long>(pushed - taken) : 0;
  }
  bool empty() const { return size() == 0; }

  // --- the consumer (one thread at a time) --------------------------------------
  // Detaches and returns the oldest event; null when none is queued.
  Event* pop() {
    if (head_ == nullptr && !collect()) return nullptr;
    Event* e = head_;
    head_ = e->queueNext_;
    if (head_ == nullptr) tail_ = nullptr;
    e->queueNext_ = nullptr;
    markTaken(1);
    return e;
  }

  // Puts a chain of n events the consumer took (first..last, linked through
  // queueNext_, in their order) back in front of everything queued.
  void pushFront(Event* first, Event* last, long n) {
    if (first == nullptr || n <= 0) return;
    last->queueNext_ = head_;
    if (head_ == nullptr) tail_ = last;
    head_ = first;
    taken_.store(taken_.load(std::memory_order_relaxed) - static_cast<uint64_t>(n), std::memory_order_release);
  }
  void pushFront(Event* e) {
    if (e != nullptr) pushFront(e, e, 1);
  }

  // Calls f(Event*) for every event queued now, oldest first, leaving them queued.
  template <class F>
  void forEach(F f) {
    collect();
    for (Event* e = head_; e != nullptr; e = e->queueNext_) f(e);
  }

  // The newest event queued now (null when empty), leaving it queued.
  Event* back() {
    collect();
    return tail_;
  }

 private:
  // Moves the inbox (newest first) into the private FIFO (oldest first). False
  // when both are empty.
  bool collect() {
    if (inbox_.load(std::memory_order_relaxed) == nullptr) return head_ != nullptr;
    Event* newest = inbox_.exchange(nullptr, std::memory_order_acquire);
    if (newest == nullptr) return head_ != nullptr;
    Event* oldest = nullptr;
    for (Event* e = newest; e != nullptr;) {
      Event* next = e->queueNext_;
      e->queueNext_ = oldest;
      oldest = e;
      e = next;
    }
    if (tail_ == nullptr) {
      head_ = oldest;
    } else {
      tail_->queueNext_ = oldest;
    }
    tail_ = newest;
    return true;
  }

  void markTaken(uint64_t n) {
    // One writer: a plain store keeps the producers' reads cheap.
    taken_.store(taken_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }

  // Written by the producers.
  std::atomic<Event*> inbox_{nullptr};
  std::atomic<uint64_t> pushed_{0};
  std::atomic<uint64_t> ownPushed_{0};  // the owning thread's pushes: its only writer
  // Written by the consumer only, on a line of its own.
  alignas(64) std::atomic<uint64_t> taken_{0};
  Event* head_ = nullptr;
  Event* tail_ = nullptr;
};

}  // namespace orv

#endif  // ORV_EVENTS_EVENT_QUEUE_H
