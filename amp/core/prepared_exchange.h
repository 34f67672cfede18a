// Hands resources prepared on the worker thread to the audio thread, per
// slot, without locks. The audio thread only moves pointers: every resource
// is created and destroyed on the worker (or by the exchange's destructor).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "amp/core/digest.h"
#include "amp/core/seqlock.h"

namespace zendri::amp {

namespace loading_detail {
// The one process-wide mutex serialising every preparation, asset read and
// state-file write of the amp library. Never taken on the audio thread.
std::recursive_mutex& preparation_mutex();
}  // namespace loading_detail

inline constexpr std::uint32_t kSlotCount = 16;
inline constexpr std::uint32_t kMaxExchangeLatency = 576;

class PreparedResource {
 public:
  virtual ~PreparedResource() = default;

  Digest digest{};                 // all zero is refused
  std::uint32_t availability = 0;  // 0 empty, 1 ready, 2 inert
  std::uint32_t latency = 0;
  std::uint32_t rate = 0;
  bool future = false;
};

struct AppliedState {
  std::uint64_t applied = 0;
  std::uint64_t settled = 0;
  Digest digest{};
  std::uint32_t availability = 0;
  bool fading = false;
  bool faulted = false;
  bool future = false;
};

class PreparedExchange {
 public:
  class AtomicApplied {
   public:
    void store(const AppliedState& state);
    [[nodiscard]] bool read(AppliedState& out) const;

   private:
    SeqlockWords<7, 0> words_;
  };

  struct AudioView {
    const PreparedResource* old = nullptr;
    const PreparedResource* current = nullptr;
    std::uint32_t position = 0;
    std::uint32_t length = 0;
    bool fading = false;
    bool faulted = false;
    std::uint32_t offset = 0;
  };

  using Factory = std::unique_ptr<PreparedResource> (*)(void* context, std::uint32_t slot,
                                                        std::uint64_t generation);
  using ClaimCheck = bool (*)(void* context, std::uint32_t slot, const PreparedResource* old,
                              const PreparedResource* next) noexcept;

  // Throws std::invalid_argument "invalid exchange rate/latency".
  PreparedExchange(std::uint32_t rate, std::uint32_t latency, bool crossfade_always);
  ~PreparedExchange();
  PreparedExchange(const PreparedExchange&) = delete;
  PreparedExchange& operator=(const PreparedExchange&) = delete;

  // Control side (callers serialise request per exchange).
  std::uint64_t request(std::uint32_t slot);
  std::uint32_t cancel(std::uint32_t slot, std::uint64_t generation);
  std::uint64_t desired(std::uint32_t slot) const;
  std::uint64_t last_failed(std::uint32_t slot) const;
  [[nodiscard]] bool read_applied(std::uint32_t slot, AppliedState& out) const;

  // Worker side.
  const PreparedResource* worker_active(std::uint32_t slot) const;
  std::uint32_t worker_poll(Factory factory, void* context);

  // Audio side.
  bool audio_begin(std::uint32_t frames, std::uint32_t slots, ClaimCheck check, void* context,
                   bool allow);
  AudioView audio_view(std::uint32_t slot) const;
  bool audio_finish(std::uint32_t frames);
  void audio_fault(std::uint32_t slot);
  void audio_reset(std::uint32_t slot);
  // Whoever holds the audio side, between periods: a cross-fade still under
  // way completes at once and a prepared resource no longer desired is
  // dropped, so that the worker may prepare the newest request right away.
  void audio_settle();

  std::uint32_t stage() const { return stage_.load(std::memory_order_acquire); }
  std::uint32_t active_slots() const { return active_slots_; }  // audio thread only

  static constexpr std::uint64_t kCancelled = std::uint64_t{1} << 62;
  static constexpr std::uint64_t kClaimed = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kGenerationMask = kCancelled - 1;

 private:
  enum Stage : std::uint32_t { idle = 0, preparing = 1, prepared = 2, fading = 3, retired = 4 };

  void retire_pending();
  void complete_handover();
  void publish(std::uint32_t slot);

  std::array<std::atomic<std::uint64_t>, kSlotCount> desired_{};
  std::array<std::atomic<std::uint64_t>, kSlotCount> last_failed_{};
  std::array<std::uint64_t, kSlotCount> attempted_{};
  std::uint64_t next_generation_ = 0;
  std::uint32_t cursor_ = 0;
  std::atomic<std::uint32_t> stage_{idle};
  // Raw owning pointers: ownership moves between the threads by `stage_`,
  // and only the worker and the destructor ever delete.
  PreparedResource* pending_ = nullptr;
  PreparedResource* retired_ = nullptr;
  std::uint32_t pending_slot_ = 0;
  std::uint64_t pending_generation_ = 0;
  std::array<PreparedResource*, kSlotCount> active_{};
  std::array<AppliedState, kSlotCount> working_{};
  std::array<AtomicApplied, kSlotCount> published_{};
  std::uint32_t fade_position_ = 0;
  std::uint32_t period_frames_ = 0;
  std::uint32_t period_slots_ = 0;
  std::uint32_t active_slots_ = 0;
  std::uint32_t rate_;
  std::uint32_t latency_;
  std::uint32_t fade_length_;
  std::uint32_t fade_offset_ = 0;
  bool crossfade_always_;
};

}  // namespace zendri::amp
