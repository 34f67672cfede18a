// The compressor shared by the host's audio thread and the control side: one
// command slot carries a single control-side change at a time to the audio
// thread at a block boundary, and the published snapshot carries back what the
// audio thread plays, with the receipt of the last command.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "compressor/compressor.h"
#include "compressor/snapshot.h"
#include "compressor/state.h"

namespace zendri::compressor {

inline constexpr std::uint32_t kMaxEdits = 20;

// Edits first (set events at offset 0), then the host events renumbered after
// them. 0, or the first failing check's status.
int merge_events(std::span<const Edit> edits, std::span<const Event> host, std::uint32_t frames,
                 std::span<Event> out, std::size_t& count) noexcept;

class Runtime {
 public:
  struct Command {
    enum : std::uint32_t { kEdit = 0, kLoad = 1, kMonitor = 2 };
    std::uint32_t kind = kEdit;
    Values values{};
    Edit edits[kMaxEdits]{};
    std::uint64_t edit_count = 0;
    double lookahead_ms = 0;
    std::uint32_t monitor = 0;
    std::uint64_t base_generation = 0;
    std::uint64_t ticket = 0;
    bool force = false;
  };

  // kTaking: a block has claimed the submitted command and is applying it.
  enum : int { kIdle = 0, kSubmitted = 1, kCompleted = 2, kWaiting = 3, kTaking = 4 };

  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Control side.
  int prepare(const BusConfiguration& b);
  int activate();
  int deactivate();
  int adopt_pending();
  // While inactive the waiting change is refused at once (0); while active
  // the audio thread refuses it at its next block (5).
  int cancel_pending();
  // Takes back a submitted command no block has claimed yet; its receipt
  // reads stale. 0 when the slot holds no such command (any more), 5 while a
  // block is applying it or it waits for a restart.
  int withdraw_submitted();
  int reset();
  int edit(std::span<const Edit> edits, std::uint64_t base_generation, std::uint64_t& ticket);
  int load(const SoundState& sound, std::uint64_t base_generation, std::uint64_t& ticket, bool force);
  int monitor(std::uint32_t mode, std::uint64_t& ticket);
  void close_monitor();
  Receipt receipt();
  int applied_sound(std::uint64_t ticket, SoundState& out);
  int sound(SoundState& out, std::uint64_t& generation);

  // Audio side: never locks, allocates or waits.
  int process(const AudioBlock& block, std::span<const Event> events) noexcept;
  int flush(std::span<const Event> events) noexcept;
  int reset_audio() noexcept;

  // Lock-free readers, any thread.
  int read_snapshot(RuntimeSnapshot& out) const noexcept { return snapshots_.read(out); }
  const MeterHistory& history() const noexcept { return history_; }
  int slot_state() const noexcept { return slot_.load(std::memory_order_acquire); }
  // The ticket of the last load applied (tickets only rise): a load at or
  // after a ticket has replaced the sound it brought.
  std::uint64_t sound_landed() const noexcept { return sound_landed_.load(std::memory_order_acquire); }

 private:
  int submit(Command& command, std::uint64_t& ticket);
  int apply_inactive();
  void collect();
  void complete(int result, bool waiting) noexcept;
  // Fills the completion for the command in the slot, publishes, marks it done.
  void write_completion(std::int32_t status, int result) noexcept;
  void publish() noexcept;
  int run_block(const AudioBlock& block, std::span<const Event> events) noexcept;
  int set_keeping_monitor(const Values& values) noexcept;
  void cancel_inactive();

  Compressor processor_;
  std::mutex mutex_;
  std::atomic<int> slot_{kIdle};
  Command command_;
  Receipt completion_;
  Receipt receipt_;
  Values completed_values_ = defaults();
  Values collected_values_ = defaults();
  double completed_lookahead_ = 0;
  double collected_lookahead_ = 0;
  SoundState current_sound_;
  SoundState pending_sound_;
  std::uint64_t current_sound_ticket_ = 0;
  std::uint64_t ticket_counter_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t sound_ticket_ = 0;
  std::atomic<std::uint64_t> sound_landed_{0};
  PublishedSnapshot<RuntimeSnapshot> snapshots_;
  MeterHistory history_;
  // A command's edits merged with a block's host events: kept here so that a
  // block does not clear a stack array of every possible event.
  std::array<Event, kMaxEvents> merged_{};
  std::atomic<bool> close_monitor_request_{false};
  std::atomic<bool> cancel_request_{false};
  std::atomic<bool> active_{false};
  bool configured_ = false;
};

}  // namespace zendri::compressor
