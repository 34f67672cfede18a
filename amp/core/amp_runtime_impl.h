// The runtime's internals, shared by its control/worker side and its audio side.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "amp/core/amp_engine.h"
#include "amp/core/amp_runtime.h"
#include "amp/core/prepare_hook.h"
#include "amp/core/seqlock.h"

namespace zendri::amp {

namespace runtime_detail {

inline constexpr std::uint32_t kMaxBlocks = 16;
inline constexpr std::uint32_t kMaxFrames = 512;
inline constexpr std::uint32_t kDelayFrames = 576;

struct Request {
  StateDocument document;
  AssetRoots roots;
  Digest digest{};
  std::uint64_t generation = 0;
  std::uint64_t base_generation = 0;
  std::uint32_t slot = 0;
  std::uint32_t kind = 0;  // 0 apply, 1 reset, 2 remove
  RestorePolicy policy = RestorePolicy::strict;
  std::uint64_t cost = 0;
  bool queued = false;
  bool inherit = false;
  // The slot's change clock when the request was made: value changes stamped
  // later were made after it and outlive its document (see the claim).
  std::uint64_t changes_seen = 0;

  ~Request();
};

struct Resource : PreparedResource {
  std::uint64_t generation = 0;
  bool is_reset = false;
  bool inherit = false;
  bool accepts_events = false;
  std::uint64_t changes_seen = 0;
  std::unique_ptr<AmpEngine> engine;
  // The audio thread owns the active resource's controls.
  mutable EventProcessor processor{default_parameters()};
};

inline const Resource* as_resource(const PreparedResource* r) { return static_cast<const Resource*>(r); }

// Test seam (prepare_hook.h); null in a playing program.
extern std::atomic<HandoverHook> handover_hook;

}  // namespace runtime_detail

struct AmpRuntime::Impl {
  static constexpr std::uint64_t kNotAsked = ~std::uint64_t{0};
  struct Slot {
    EventProcessor idle_processor{default_parameters()};
    ParameterReadback live;
    ParameterReadback committed;
    MeterAccumulator meters;
    std::uint32_t delay_index = 0;
    std::array<float, 2 * runtime_detail::kDelayFrames> delay{};
    std::uint64_t publications = 0;
    bool quiet = true;
    // Counts the audio side's batches that changed a value; requests read it
    // from other threads. changed_at holds each parameter's last such count.
    std::atomic<std::uint64_t> change_clock{0};
    std::array<std::atomic<std::uint64_t>, kParameterCount> changed_at{};
    // The count a request made now takes as its own (AmpRuntime::asked_at):
    // no later than when its caller was asked for it.
    std::atomic<std::uint64_t> asked_at{kNotAsked};
    std::uint64_t changes_seen() const {
      return std::min(change_clock.load(std::memory_order_acquire), asked_at.load(std::memory_order_acquire));
    }
    // The parameters (bits of dense indices) changed after a request that
    // saw `seen` changes: they keep their values over its document, at the
    // hand-over and in a save while it waits.
    std::uint32_t changed_after(std::uint64_t seen) const {
      std::uint32_t later = 0;
      for (std::size_t i = 0; i < kParameterCount; ++i) {
        std::uint64_t at = changed_at[i].load(std::memory_order_acquire);
        if (at > seen && cancelled_at[i].load(std::memory_order_acquire) == at + 1 &&
            cancelled_begun[i].load(std::memory_order_acquire) > seen)
          at = cancelled_first_begun[i].load(std::memory_order_acquire) > seen
                   ? cancelled_first_prior[i].load(std::memory_order_acquire)
                   : cancelled_prior[i].load(std::memory_order_acquire);
        if (at > seen) later |= 1u << i;
      }
      return later;
    }
    // The later changes a sound lacking `lacks` keeps over its document: a
    // switch it cannot play yields. The hand-over and a save made while the
    // request waits both ask this, so a save holds what then plays.
    std::uint32_t kept_after(std::uint64_t seen, std::uint32_t lacks) const { return changed_after(seen) & ~lacks; }
    // A gesture begun after a request and cancelled changed nothing that
    // request must keep: the parameter is back where the request found it.
    // Begun before the request, its cancel is a later change (the value
    // from before the gesture). The audio side notes, per parameter, when
    // the open gesture began (0: before the latest request) and the stamp
    // it leaves if undone; a cancel publishes both beside its own stamp
    // (plus one: 0 for no cancel).
    std::array<std::uint64_t, kParameterCount> gesture_begun{};
    std::array<std::uint64_t, kParameterCount> gesture_prior{};
    std::uint32_t host_automates = 0;
    std::array<std::atomic<std::uint64_t>, kParameterCount> cancelled_at{};
    std::array<std::atomic<std::uint64_t>, kParameterCount> cancelled_begun{};
    std::array<std::atomic<std::uint64_t>, kParameterCount> cancelled_prior{};
    // Gestures begun and cancelled in turn with nothing changed between:
    // the first of them, undone too when it also began after the request.
    std::array<std::uint64_t, kParameterCount> first_begun{};
    std::array<std::uint64_t, kParameterCount> first_prior{};
    std::array<std::atomic<std::uint64_t>, kParameterCount> cancelled_first_begun{};
    std::array<std::atomic<std::uint64_t>, kParameterCount> cancelled_first_prior{};
    // The parameters whose events yield until the host block that brought in
    // a sound lacking them ends, and the frames of that block still to come.
    std::uint32_t yield_mask = 0;
    std::uint32_t yield_frames = 0;
  };
  struct CallRecord {
    const RuntimeBlock* blocks = nullptr;
    std::uint32_t count = 0;
    std::uint32_t frames = 0;
  };

  Impl(std::uint32_t rate, std::uint32_t latency, RuntimeMode mode);

  bool slot_allowed(std::uint32_t slot) const { return slot < kSlotCount && (mode == RuntimeMode::multi_slot || slot == 0); }
  void write_failure(std::uint32_t slot, std::uint64_t generation, std::uint32_t code, std::uint32_t detail) {
    failures[slot].publish({generation}, {code | (detail << 16)});
  }
  // Pass a stereo frame through the slot's latency line.
  void delay_frame(Slot& slot, float* pair) {
    if (latency_frames == 0) return;
    float* cell = slot.delay.data() + 2 * std::size_t{slot.delay_index};
    std::swap(cell[0], pair[0]);
    std::swap(cell[1], pair[1]);
    slot.delay_index = slot.delay_index + 1 == latency_frames ? 0 : slot.delay_index + 1;
  }
  void note_changes(std::uint32_t s, const EventEffects& effects, std::span<const ParameterEvent> events,
                    std::uint32_t earlier_events);
  void publish_live(std::uint32_t s, const runtime_detail::Resource* current, const EventProcessor& processor,
                    EventEffects* effects);
  // `skip`: parameters (bits of dense indices) whose events are checked for
  // order only, as events that yield.
  EventStatus stream_check(const runtime_detail::Resource* resource, EventProcessor& copy,
                           std::span<const ParameterEvent> events, std::uint32_t frames,
                           std::uint32_t skip = 0) const;
  static bool support_check(const runtime_detail::Resource* resource, const ParameterValues& values,
                            std::uint32_t raised);
  // The parameters whose events a resource cannot take: every one for a
  // resource that takes no events, else the switches of what its engine lacks.
  static std::uint32_t lacking(const runtime_detail::Resource* resource);
  // The same for a request not yet prepared, from its document: what its
  // sound will lack once it is (one that fails to prepare lacks nothing).
  static std::uint32_t lacking(const runtime_detail::Request& request);
  static std::uint32_t lacking_switches(bool accepts_events, bool has_cabinet, bool calibrates);
  // A block's events without those on the parameters in `yield` (in `kept`),
  // and how many of the leading `earlier` of them remain.
  std::span<const ParameterEvent> taken_events(std::uint32_t yield, std::span<const ParameterEvent> events,
                                               std::uint32_t& earlier);
  static bool claim(void* context, std::uint32_t slot, const PreparedResource* old,
                    const PreparedResource* next) noexcept;
  std::unique_ptr<PreparedResource> make_resource(std::uint32_t slot, std::uint64_t generation);
  void retire_in_flight();

  std::uint32_t sample_rate;
  std::uint32_t latency_frames;
  RuntimeMode mode;
  PreparedExchange exchange;
  mutable std::mutex request_mutex;
  std::array<std::unique_ptr<runtime_detail::Request>, kSlotCount> pending;
  std::array<std::unique_ptr<runtime_detail::Request>, kSlotCount> retained;
  std::unique_ptr<runtime_detail::Request> in_flight;
  std::atomic<bool> worker_busy{false};
  std::atomic<bool> audio_busy{false};
  std::array<SeqlockWords<1, 1>, kSlotCount> failures;
  std::array<Slot, kSlotCount> slots;

  std::array<float, 2 * runtime_detail::kMaxFrames> a{}, b{}, c{}, d{};
  EventEffects scratch_effects;
  EventEffects claim_effects;  // the claim check's own, so a saved validation survives it
  std::array<ParameterEvent, kMaxEventsPerBatch> kept{};
  CallRecord call;
  // A single-block call's processor after its events, and the resource it was validated against.
  EventProcessor saved{default_parameters()};
  const PreparedResource* saved_for = nullptr;
  bool has_saved = false;
};

}  // namespace zendri::amp
