// What leaves the audio thread: the runtime's published snapshot (three
// sequence-locked cells) and the ring of level-history points the editor draws.
// Both are written by one thread at a time and read by any number of threads
// without locks; every word is an atomic 64-bit load or store, so a torn copy
// is always caught by the sequence check.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compressor/compressor.h"

namespace zendri::compressor {

// One parameter change by the control side; also laid out in editor commands.
struct Edit {
  std::uint32_t parameter = 0;
  std::uint32_t reserved = 0;
  double value = 0;
};
static_assert(sizeof(Edit) == 16 && offsetof(Edit, value) == 8);

// The answer to one control-side command.
struct Receipt {
  enum : std::int32_t { kNone = 0, kUnfinished = 1, kApplied = 2, kFailed = 3 };
  std::int32_t status = kNone;
  std::uint32_t reserved0 = 0;
  std::uint64_t ticket = 0;
  std::uint64_t generation = 0;
  std::int32_t result = 0;
  std::uint32_t reserved1 = 0;
};
static_assert(sizeof(Receipt) == 32 && offsetof(Receipt, ticket) == 8 && offsetof(Receipt, result) == 24);

struct RuntimeSnapshot {
  Values values = defaults();
  ConfigurationSnapshot configuration;
  MeterSnapshot meters;
  RoutingSnapshot routing;
  Receipt receipt;
  std::uint64_t generation = 0;
  std::uint64_t sound_ticket = 0;
  std::uint64_t owned_bytes = 0;
  std::uint32_t latency = 0;
  std::int32_t monitor = kMonitorNormal;
};
static_assert(sizeof(RuntimeSnapshot) == 432);
static_assert(offsetof(RuntimeSnapshot, configuration) == 160);
static_assert(offsetof(RuntimeSnapshot, configuration.applied) == 200);
static_assert(offsetof(RuntimeSnapshot, configuration.generation) == 232);
static_assert(offsetof(RuntimeSnapshot, meters) == 240);
static_assert(offsetof(RuntimeSnapshot, meters.maximum_wet_reduction_db) == 336);
static_assert(offsetof(RuntimeSnapshot, routing) == 352);
static_assert(offsetof(RuntimeSnapshot, routing.external_mix) == 360);
static_assert(offsetof(RuntimeSnapshot, receipt) == 368);
static_assert(offsetof(RuntimeSnapshot, generation) == 400);
static_assert(offsetof(RuntimeSnapshot, latency) == 424);
static_assert(offsetof(RuntimeSnapshot, monitor) == 428);

struct HistoryPoint {
  std::uint64_t serial = 0;
  std::uint64_t epoch = 0;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  double rate = 0;
  double input = 0;
  double output = 0;
  double reduction = 0;
};
static_assert(sizeof(HistoryPoint) == 64);

inline constexpr std::uint32_t kHistoryPoints = 192;

struct HistoryFrame {
  std::array<HistoryPoint, kHistoryPoints> points{};
  std::uint32_t count = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(HistoryFrame) == 12296 && offsetof(HistoryFrame, count) == 12288);

inline constexpr int kSnapshotAttempts = 16;

// One cell: the words of T and a sequence that is odd while a write runs.
template <class T>
class AtomicSnapshot {
  static_assert(sizeof(T) % 8 == 0, "a snapshot is a record of whole 64-bit words");
  static constexpr std::size_t kWords = sizeof(T) / 8;

 public:
  void write(const T& value) noexcept {
    std::uint64_t words[kWords];
    std::memcpy(words, &value, sizeof(T));
    sequence_.fetch_add(1, std::memory_order_acq_rel);
    // The word stores must not move above the first increment.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_release);
  }

  bool try_read(T& out) const noexcept {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) return false;
    std::uint64_t words[kWords];
    for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_acquire) != before) return false;
    std::memcpy(&out, words, sizeof(T));
    return true;
  }

  // 0 copied, 5 gave up after 16 attempts (the point is not written).
  int read(T& out) const noexcept {
    for (int i = 0; i < kSnapshotAttempts; ++i)
      if (try_read(out)) return 0;
    return 5;
  }

 private:
  std::atomic<std::uint64_t> words_[kWords]{};
  std::atomic<std::uint64_t> sequence_{0};
};

// Three cells: the writer fills the one after the latest, so a reader fails
// only when two publications overtake one read.
template <class T>
class PublishedSnapshot {
 public:
  PublishedSnapshot() noexcept { publish(T{}); }

  void publish(const T& value) noexcept {
    const std::uint32_t next = (current_.load(std::memory_order_relaxed) + 1) % 3;
    cells_[next].write(value);
    current_.store(next, std::memory_order_release);
  }

  int read(T& out) const noexcept {
    for (int i = 0; i < kSnapshotAttempts; ++i)
      if (cells_[current_.load(std::memory_order_acquire)].try_read(out)) return 0;
    return 5;
  }

 private:
  AtomicSnapshot<T> cells_[3];
  std::atomic<std::uint32_t> current_{0};
};

// Points of at least 1/30 s of audio each; the newest one grows in place.
class MeterHistory {
 public:
  // The next block opens a new point in a new epoch; reads show nothing
  // until it has.
  void restart() noexcept;
  // Writer only: adds one processed block.
  void push(const MeterSnapshot& m, double rate) noexcept;
  void read(HistoryFrame& out) const noexcept;
  std::uint64_t latest() const noexcept { return latest_.load(std::memory_order_acquire); }

 private:
  std::array<AtomicSnapshot<HistoryPoint>, kHistoryPoints> points_;
  std::atomic<std::uint64_t> latest_{0};
  HistoryPoint current_;
  std::uint64_t last_serial_ = 0;
  std::uint64_t epoch_counter_ = 1;
  bool restart_ = true;
};

}  // namespace zendri::compressor
