// Small shared helpers: owned string copies, Java string conversion, the prime
// table behind the hash tables' bucket counts, and the method-table chain index.
#ifndef ORV_BASE_UTILS_H
#define ORV_BASE_UTILS_H

#include <jni.h>

#include <cstdint>

namespace orv {

class Utils {
 public:
  // The first 205 primes, 2 .. 1259, in increasing order.
  static const int16_t listOfPrimes_[205];
  static constexpr int kNumPrimes = 205;

  // The first prime of the table strictly greater than n; n itself when n is
  // 1259 or more (the table's last entry).
  static int getNextBiggerPrimeNumber(int n);

  // A new copy (new[]) of s, or null for null. Free with delete[].
  static char* cstrdup(const char* s);

  // A new copy (new[]) of the string's modified-UTF-8 characters. A null string
  // or a failure to get the characters gives a new empty string, never null; a
  // pending Java exception from the failure is cleared. Free with delete[].
  static char* java2c_string(JNIEnv* env, jstring str);

  // Number of method-table chains used by the one-argument getMethHashIndex. The
  // method table sets it when it is created (default 55511).
  static void setMethodHashSize(unsigned size);
  static unsigned getMethodHashSize();
};

// Chain index of a method id: (id >> 3) mod hashSize, on the full pointer width.
// A hashSize of 0 gives chain 0.
inline unsigned getMethHashIndex(uintptr_t id, unsigned hashSize) {
  return hashSize == 0 ? 0u : static_cast<unsigned>((id >> 3) % hashSize);
}

// The same with the size set through Utils::setMethodHashSize.
unsigned getMethHashIndex(uintptr_t id);

}  // namespace orv

#endif  // ORV_BASE_UTILS_H
