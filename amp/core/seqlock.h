// A single-writer seqlock over fixed atomic words. The writer never waits;
// a reader makes at most three attempts and otherwise reports failure so
// that its caller retries later instead of spinning against the audio thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zendri::amp {

namespace seqlock_detail {
// Test seam: the next N reads of any seqlock answer torn, as when the
// writer publishes through all their attempts. One variable for the
// process (seqlock.cpp), whichever image reads.
extern std::atomic<std::uint32_t> torn_reads;
inline bool take_torn_read() {
  std::uint32_t left = torn_reads.load(std::memory_order_relaxed);
  while (left != 0)
    if (torn_reads.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  return false;
}
}  // namespace seqlock_detail

inline void tear_next_seqlock_reads(std::uint32_t count) {
  seqlock_detail::torn_reads.store(count, std::memory_order_relaxed);
}

template <std::size_t Wide, std::size_t Narrow>
class SeqlockWords {
 public:
  using WideWords = std::array<std::uint64_t, Wide>;
  using NarrowWords = std::array<std::uint32_t, Narrow>;

  void publish(const WideWords& wide, const NarrowWords& narrow) {
    sequence_.fetch_add(1, std::memory_order_acq_rel);  // odd: write in progress
    for (std::size_t i = 0; i < Wide; ++i) wide_[i].store(wide[i], std::memory_order_release);
    for (std::size_t i = 0; i < Narrow; ++i) narrow_[i].store(narrow[i], std::memory_order_release);
    sequence_.fetch_add(1, std::memory_order_release);
  }

  // Leaves the outputs untouched when all three attempts are torn. A torn
  // read says nothing about the words: a caller retries or answers busy,
  // never takes it as an answer.
  [[nodiscard]] bool read(WideWords& wide, NarrowWords& narrow) const {
    if (seqlock_detail::take_torn_read()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if (before & 1u) continue;
      WideWords w;
      NarrowWords n;
      for (std::size_t i = 0; i < Wide; ++i) w[i] = wide_[i].load(std::memory_order_acquire);
      for (std::size_t i = 0; i < Narrow; ++i) n[i] = narrow_[i].load(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_acquire) == before) {
        wide = w;
        narrow = n;
        return true;
      }
    }
    return false;
  }

  std::uint64_t sequence() const { return sequence_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> sequence_{0};
  std::array<std::atomic<std::uint64_t>, Wide> wide_{};
  std::array<std::atomic<std::uint32_t>, Narrow> narrow_{};
};

}  // namespace zendri::amp
