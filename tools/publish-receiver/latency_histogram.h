// A log-linear histogram of non-negative integer values (the request report
// keeps durations in microseconds).
//
// Values below 256 have a bucket each, so they are exact. Above, every power of
// two [2^e, 2^(e+1)) is cut into 128 equal buckets, so a bucket is at most
// 1/128 of its lower bound wide. A percentile is the midpoint of the bucket
// that holds it (capped by the largest value recorded), which is within 0.4 %
// of the recorded value of that rank. Memory grows only with the largest value
// seen: at most 7,424 counters for the whole 64-bit range, 3,328 for values up
// to an hour in microseconds.
#pragma once

#include <cstdint>
#include <vector>

namespace orv::receiver {

class LatencyHistogram {
 public:
  static constexpr int kSubBits = 7;                   // 128 buckets per power of two
  static constexpr uint64_t kExactBelow = 2u << kSubBits;  // 256: one bucket per value below

  void add(uint64_t v, uint64_t n = 1) {
    if (n == 0) return;
    const size_t i = index(v);
    if (i >= counts_.size()) counts_.resize(i + 1, 0);
    counts_[i] += n;
    if (count_ == 0 || v < min_) min_ = v;
    if (v > max_) max_ = v;
    count_ += n;
    sum_ += v * n;
  }

  void merge(const LatencyHistogram& o) {
    if (o.count_ == 0) return;
    if (o.counts_.size() > counts_.size()) counts_.resize(o.counts_.size(), 0);
    for (size_t i = 0; i < o.counts_.size(); ++i) counts_[i] += o.counts_[i];
    if (count_ == 0 || o.min_ < min_) min_ = o.min_;
    if (o.max_ > max_) max_ = o.max_;
    count_ += o.count_;
    sum_ += o.sum_;
  }

  uint64_t count() const { return count_; }
  uint64_t sum() const { return sum_; }
  uint64_t max() const { return max_; }
  uint64_t min() const { return min_; }

  // The value at percentile p (0 < p <= 100) by nearest rank: the smallest
  // value with at least p % of the values at or below it. 0 when empty.
  uint64_t percentile(double p) const {
    if (count_ == 0) return 0;
    if (p >= 100) return max_;
    double r = p / 100.0 * static_cast<double>(count_);
    uint64_t rank = static_cast<uint64_t>(r);
    if (static_cast<double>(rank) < r) ++rank;
    if (rank < 1) rank = 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) {
        uint64_t v = midpoint(i);
        if (v > max_) v = max_;
        if (v < min_) v = min_;
        return v;
      }
    }
    return max_;
  }

  static size_t index(uint64_t v) {
    if (v < kExactBelow) return static_cast<size_t>(v);
    const int e = 63 - __builtin_clzll(v);  // >= 8
    const uint64_t sub = (v >> (e - kSubBits)) & ((1u << kSubBits) - 1);
    return static_cast<size_t>(kExactBelow + static_cast<uint64_t>(e - kSubBits - 1) * (1u << kSubBits) + sub);
  }
  // Lowest value of bucket i, and its width.
  static uint64_t lowest(size_t i) {
    if (i < kExactBelow) return i;
    const uint64_t k = i - kExactBelow;
    const int e = static_cast<int>(k >> kSubBits) + kSubBits + 1;
    const uint64_t sub = k & ((1u << kSubBits) - 1);
    return (uint64_t{1} << e) + (sub << (e - kSubBits));
  }
  static uint64_t width(size_t i) {
    if (i < kExactBelow) return 1;
    const int e = static_cast<int>((i - kExactBelow) >> kSubBits) + kSubBits + 1;
    return uint64_t{1} << (e - kSubBits);
  }
  static uint64_t midpoint(size_t i) { return lowest(i) + width(i) / 2; }

 private:
  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
};

}  // namespace orv::receiver
