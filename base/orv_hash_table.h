// OrvHashTable<K,V>: a fixed-size chained hash table. The bucket count is the
// next prime above the requested capacity and never changes. Keys and values are
// raw pointers (or pointer-sized integers) that the table never copies or frees.
// In string mode keys are NUL-terminated texts hashed (ELF hash) and compared by
// content; otherwise keys are hashed and compared by their full value. With
// locking enabled every bucket has its own OrvLock and an operation on a key holds
// only that key's bucket lock; the entry count is atomic, so it stays right when
// threads work on different buckets at once.
#ifndef ORV_BASE_ORV_HASH_TABLE_H
#define ORV_BASE_ORV_HASH_TABLE_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/orv_lock.h"
#include "base/orvela_base.h"
#include "base/utils.h"

namespace orv {

template <typename K, typename V>
struct HashBucket {
  K key_;
  V val_;
  HashBucket<K, V>* next_;
  HashBucket() : key_(), val_(), next_(nullptr) {}
};

template <typename K, typename V>
class OrvHashTable : public virtual OrvelaBase {
 public:
  OrvHashTable(int capacity, bool enableLocking) : OrvHashTable(capacity, enableLocking, false) {}

  OrvHashTable(int capacity, bool enableLocking, bool useStrCmp)
      : OrvelaBase("OrvHashTable"),
        size_(bucketCountFor(capacity)),
        propSize_(0),
        array_(new HashBucket<K, V>*[size_ + 1]()),
        useStrCmp_(useStrCmp),
        enableLocking_(enableLocking),
        hashLock_(enableLocking ? new OrvLock[size_] : nullptr) {}

  OrvHashTable(const OrvHashTable&) = delete;
  OrvHashTable& operator=(const OrvHashTable&) = delete;

  ~OrvHashTable() override {
    for (int i = 0; i < size_; ++i) {
      enterLock(i);
      HashBucket<K, V>* chain = array_[i];
      array_[i] = nullptr;
      exitLock(i);
      freeChain(chain);
    }
    delete[] array_;
    array_ = nullptr;
    propSize_.store(0, std::memory_order_relaxed);
    delete[] hashLock_;  // destroys the bucket locks in reverse order
    hashLock_ = nullptr;
  }

  // Stores v under k. An existing key keeps its stored key and gets v (the old
  // value is not freed). False for a null key.
  bool put(const K& k, const V& v) { return put(k, v, nullptr, nullptr); }

  // As put(k, v); also reports the replaced value (V() when the key was new) and
  // whether k itself was stored, so an owner of copies can free what the table
  // no longer holds.
  bool put(const K& k, const V& v, V* oldValue, bool* keyStored) {
    if (oldValue != nullptr) *oldValue = V();
    if (keyStored != nullptr) *keyStored = false;
    if (isNullKey(k)) {
      _logWarn(ORV_HERE, "Inserting NULL Key into Hashtable, so ignoring");
      return false;
    }
    int index = hash(k);
    enterLock(index);
    HashBucket<K, V>* node = lookup_bucket(k, index);
    if (node != nullptr) {
      if (oldValue != nullptr) *oldValue = node->val_;
      node->val_ = v;
    } else {
      node = new HashBucket<K, V>();
      node->key_ = k;
      node->val_ = v;
      node->next_ = array_[index];
      array_[index] = node;
      propSize_.fetch_add(1, std::memory_order_relaxed);
      if (keyStored != nullptr) *keyStored = true;
    }
    exitLock(index);
    return true;
  }

  V get(const K& k) {
    if (isNullKey(k)) {
      _logWarn(ORV_HERE, "trying to get with NULL Key, so ignoring");
      return V();
    }
    int index = hash(k);
    enterLock(index);
    HashBucket<K, V>* node = lookup_bucket(k, index);
    V v = node != nullptr ? node->val_ : V();
    exitLock(index);
    return v;
  }

  bool contains(const K& k) {
    if (isNullKey(k)) {
      _logWarn(ORV_HERE, "checking contains with NULL Key, so ignoring");
      return false;
    }
    int index = hash(k);
    enterLock(index);
    bool found = lookup_bucket(k, index) != nullptr;
    exitLock(index);
    return found;
  }

  // Unlinks and frees the first node matching k (key and value are not freed).
  bool remove(const K& k) { return remove(k, nullptr, nullptr); }

  // As remove(k); also hands back the stored key and value of the removed entry.
  bool remove(const K& k, K* storedKey, V* storedValue) {
    if (storedKey != nullptr) *storedKey = K();
    if (storedValue != nullptr) *storedValue = V();
    if (isNullKey(k)) {
      _logWarn(ORV_HERE, "trying to remove with NULL Key, so ignoring");
      return false;
    }
    int index = hash(k);
    HashBucket<K, V>* found = nullptr;
    enterLock(index);
    HashBucket<K, V>* prev = nullptr;
    for (HashBucket<K, V>* cur = array_[index]; cur != nullptr; prev = cur, cur = cur->next_) {
      if (keyEquals(cur->key_, k)) {
        if (prev == nullptr) {
          array_[index] = cur->next_;
        } else {
          prev->next_ = cur->next_;
        }
        propSize_.fetch_sub(1, std::memory_order_relaxed);
        found = cur;
        break;
      }
    }
    exitLock(index);
    if (found == nullptr) return false;
    if (storedKey != nullptr) *storedKey = found->key_;
    if (storedValue != nullptr) *storedValue = found->val_;
    delete found;
    return true;
  }

  // A new array (delete[] by the caller) of count + 1 slots, all zeroed, filled
  // bucket by bucket (newest entry of a chain first). The walk stops when the
  // array is full; entries added meanwhile may be missed and removed ones leave
  // trailing null slots, so the last slot is always null.
  K* getKeys() { return collect<K>(true); }
  V* getVals() { return collect<V>(false); }

  // Frees every node (not keys or values).
  void clear() {
    for (int i = 0; i < size_; ++i) {
      enterLock(i);
      HashBucket<K, V>* chain = array_[i];
      array_[i] = nullptr;
      int removed = 0;
      for (HashBucket<K, V>* n = chain; n != nullptr; n = n->next_) ++removed;
      propSize_.fetch_sub(removed, std::memory_order_relaxed);
      exitLock(i);
      freeChain(chain);
    }
  }

  int size() const { return propSize_.load(std::memory_order_relaxed); }
  int bucketCount() const { return size_; }

  bool preInitLocks() {
    if (!enableLocking_) return false;
    bool r = false;
    for (int i = 0; i < size_; ++i) {
      hashLock_[i].enterLock();
      r = hashLock_[i].exitLock();
    }
    return r;
  }

  // Bucket index of a key (see the header comment for the two modes).
  int hash(const K& k) {
    if (useStrCmp_) {
      const char* s = keyText(k);
      if (s == nullptr) {
        _logError(ORV_HERE, "Using strcmp for NON Char * data \n");
        s = "";
      }
      uint32_t h = 0;
      for (const signed char* p = reinterpret_cast<const signed char*>(s); *p != 0; ++p) {
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(*p));
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
          h ^= g >> 24;
          h ^= g;
        }
      }
      return static_cast<int>(h % static_cast<uint32_t>(size_));
    }
    return static_cast<int>((keyBits(k) >> 3) % static_cast<uintptr_t>(size_));
  }

  // The node holding k in bucket `index`, or null. Called with the bucket held.
  HashBucket<K, V>* lookup_bucket(const K& k, int index) {
    if (isNullKey(k)) {
      _logWarn(ORV_HERE, "Internal error: Trying to lookup for bucket with NULL Key, so ignoring");
      return nullptr;
    }
    if (index < 0 || index >= size_) return nullptr;
    for (HashBucket<K, V>* cur = array_[index]; cur != nullptr; cur = cur->next_) {
      if (keyEquals(cur->key_, k)) return cur;
    }
    return nullptr;
  }

  bool enterLock(int index) {
    if (!enableLocking_ || index < 0 || index >= size_) return false;
    return hashLock_[index].enterLock();
  }
  bool exitLock(int index) {
    if (!enableLocking_ || index < 0 || index >= size_) return false;
    return hashLock_[index].exitLock();
  }

 private:
  static int bucketCountFor(int capacity) {
    int n = Utils::getNextBiggerPrimeNumber(capacity);
    return n > 0 ? n : 2;  // a capacity of 0 or less still gets the smallest table
  }

  static bool isNullKey(const K& k) { return k == K(); }

  static uintptr_t keyBits(const K& k) {
    if constexpr (std::is_pointer<K>::value) {
      return reinterpret_cast<uintptr_t>(k);
    } else {
      return static_cast<uintptr_t>(k);
    }
  }

  // The key as text in string mode, or null when K is not a character pointer.
  static const char* keyText(const K& k) {
    if constexpr (std::is_convertible<K, const char*>::value) {
      return static_cast<const char*>(k);
    } else {
      (void)k;
      return nullptr;
    }
  }

  bool keyEquals(const K& a, const K& b) const {
    if (useStrCmp_) {
      const char* sa = keyText(a);
      const char* sb = keyText(b);
      if (sa != nullptr && sb != nullptr) return strcmp(sa, sb) == 0;
    }
    return a == b;
  }

  template <typename X>
  X* collect(bool keys) {
    (void)keys;
    int capacity = propSize_.load(std::memory_order_relaxed);
    if (capacity < 0) capacity = 0;
    X* out = new X[capacity + 1]();
    int filled = 0;
    for (int i = 0; i < size_ && filled < capacity; ++i) {
      enterLock(i);
      for (HashBucket<K, V>* n = array_[i]; n != nullptr && filled < capacity; n = n->next_) {
        if constexpr (std::is_same<X, K>::value && std::is_same<X, V>::value) {
          out[filled++] = keys ? n->key_ : n->val_;
        } else if constexpr (std::is_same<X, K>::value) {
          out[filled++] = n->key_;
        } else {
          out[filled++] = n->val_;
        }
      }
      exitLock(i);
    }
    return out;
  }

  static void freeChain(HashBucket<K, V>* n) {
    while (n != nullptr) {
      HashBucket<K, V>* next = n->next_;
      delete n;
      n = next;
    }
  }

  int size_;                        // bucket count
  std::atomic<int32_t> propSize_;   // entry count
  HashBucket<K, V>** array_;        // size_ + 1 zeroed slots; the last is unused
  bool useStrCmp_;
  bool enableLocking_;
  OrvLock* hashLock_;               // one per bucket, or null
};

}  // namespace orv

#endif  // ORV_BASE_ORV_HASH_TABLE_H
