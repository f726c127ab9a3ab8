// OrvList<T>: a singly linked list with head and tail, used as queue, set and
// work list. Elements are raw pointers (or pointer-like values) that the list
// never copies or frees. With locking enabled one OrvLock guards every change;
// size() and iteration take no lock (a caller walking a shared list holds the
// list's lock around the whole walk).
#ifndef ORV_BASE_ORV_LIST_H
#define ORV_BASE_ORV_LIST_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/orv_lock.h"
#include "base/orvela_base.h"

namespace orv {

template <typename T>
struct OrvBucket {
  T key_;
  OrvBucket<T>* next_;
  OrvBucket() : key_(), next_(nullptr) {}
};

template <typename T>
class OrvList;

template <typename T>
class OrvListIter {
 public:
  explicit OrvListIter(OrvList<T>* list) : list_(list), curr_(list ? list->head_ : nullptr), started_(false) {}

  bool hasNext() const { return curr_ != nullptr; }

  T next() {
    if (curr_ == nullptr) return T();
    T e = curr_->key_;
    curr_ = curr_->next_;
    return e;
  }

 private:
  OrvList<T>* list_;
  OrvBucket<T>* curr_;
  bool started_;
};

template <typename T>
class OrvList : public virtual OrvelaBase {
  friend class OrvListIter<T>;

 public:
  explicit OrvList(bool enableLocking) : OrvList(enableLocking, false) {}

  OrvList(bool enableLocking, bool useStrCmp)
      : OrvelaBase("OrvList"),
        size_(0),
        array_(nullptr),
        useStrCmp_(useStrCmp),
        head_(nullptr),
        hashLock_(enableLocking ? new OrvLock() : nullptr),
        enableLocking_(enableLocking) {}

  OrvList(const OrvList&) = delete;
  OrvList& operator=(const OrvList&) = delete;

  ~OrvList() override {
    freeChain(head_);
    head_ = nullptr;
    array_ = nullptr;
    size_.store(0, std::memory_order_relaxed);
    delete hashLock_;
    hashLock_ = nullptr;
  }

  // Appends e at the tail. False (list unchanged) for a null element.
  bool append(const T& e) {
    if (isNull(e)) return false;
    OrvBucket<T>* node = new OrvBucket<T>();
    node->key_ = e;
    enterLock();
    if (array_ == nullptr) {
      head_ = node;
    } else {
      array_->next_ = node;
    }
    array_ = node;
    size_.fetch_add(1, std::memory_order_relaxed);
    exitLock();
    return true;
  }

  // Detaches and returns the head element; null for an empty list.
  T pop() {
    enterLock();
    OrvBucket<T>* node = nullptr;
    if (size_.load(std::memory_order_relaxed) >= 1 && head_ != nullptr) {
      node = head_;
      head_ = node->next_;
      if (head_ == nullptr) array_ = nullptr;
      size_.fetch_sub(1, std::memory_order_relaxed);
    }
    exitLock();
    if (node == nullptr) return T();
    T e = node->key_;
    delete node;
    return e;
  }

  // Unlinks the first node whose element equals e (strcmp in string mode,
  // identity otherwise). True when one was removed.
  bool remove(const T& e) {
    if (isNull(e) || size_.load(std::memory_order_relaxed) == 0) return false;
    OrvBucket<T>* found = nullptr;
    enterLock();
    OrvBucket<T>* prev = nullptr;
    for (OrvBucket<T>* cur = head_; cur != nullptr; prev = cur, cur = cur->next_) {
      if (equals(cur->key_, e)) {
        if (prev == nullptr) {
          head_ = cur->next_;
        } else {
          prev->next_ = cur->next_;
        }
        if (array_ == cur) array_ = prev;
        size_.fetch_sub(1, std::memory_order_relaxed);
        found = cur;
        break;
      }
    }
    exitLock();
    delete found;
    return found != nullptr;
  }

  // Frees every node (never the elements).
  void clear() {
    enterLock();
    OrvBucket<T>* chain = head_;
    head_ = nullptr;
    array_ = nullptr;
    size_.store(0, std::memory_order_relaxed);
    exitLock();
    freeChain(chain);
  }

  // Moves other's whole chain in front of this list's chain in one step and
  // leaves other empty. Locks this list, then other.
  void prependAll(OrvList<T>* other) {
    if (other == nullptr || other == this) return;
    enterLock();
    other->enterLock();
    if (other->head_ != nullptr) {
      other->array_->next_ = head_;
      if (array_ == nullptr) array_ = other->array_;
      head_ = other->head_;
      size_.fetch_add(other->size_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      other->head_ = nullptr;
      other->array_ = nullptr;
      other->size_.store(0, std::memory_order_relaxed);
    }
    other->exitLock();
    exitLock();
  }

  int size() const { return size_.load(std::memory_order_relaxed); }

  // A new iterator at the head; the caller deletes it.
  OrvListIter<T>* iterator() { return new OrvListIter<T>(this); }

  // Makes the lock's underlying monitor exist now. False without locking.
  bool preInitLocks() {
    if (!enableLocking_) return false;
    hashLock_->enterLock();
    return hashLock_->exitLock();
  }

  bool enterLock() { return enableLocking_ ? hashLock_->enterLock() : false; }
  bool exitLock() { return enableLocking_ ? hashLock_->exitLock() : false; }

  bool isLocking() const { return enableLocking_; }

 private:
  static bool isNull(const T& e) { return e == T(); }

  bool equals(const T& a, const T& b) const {
    if constexpr (std::is_convertible<T, const char*>::value) {
      if (useStrCmp_) return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
    }
    return a == b;
  }

  static void freeChain(OrvBucket<T>* node) {
    while (node != nullptr) {
      OrvBucket<T>* next = node->next_;
      delete node;
      node = next;
    }
  }

  std::atomic<int32_t> size_;
  OrvBucket<T>* array_;  // the tail node
  bool useStrCmp_;
  OrvBucket<T>* head_;
  OrvLock* hashLock_;
  bool enableLocking_;
};

}  // namespace orv

#endif  // ORV_BASE_ORV_LIST_H
