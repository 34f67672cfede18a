#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "amp/core/parameters.h"
#include "amp/core/prepared_exchange.h"
#include "amp/core/readback.h"
#include "amp/core/state.h"

namespace zendri::amp {

enum class RuntimeMode : std::uint32_t { multi_slot = 0, single_slot = 1 };

// What a failed preparation leaves playing.
enum class RestorePolicy : std::uint32_t { strict = 0, tolerate_missing = 1, tolerate_failure = 2 };

struct RuntimeTail {
  std::uint64_t generation = 0;
  bool unbounded = false;
  std::uint32_t drain_frames = 0;
};

struct RuntimeFailure {
  std::uint64_t generation = 0;  // 0: no current failure
  std::uint32_t code = 0;
  std::uint32_t detail = 0;
  bool known = false;
};

// The code of a failure whose sound was prepared but refused at its hand-over
// (a model's own codes are NamLoadResult values, all far below it).
inline constexpr std::uint32_t kHandoverRefused = 0xff;

// Why a request failed, as the host reads it: the model's load message, or
// the hand-over's or preparation's own reason.
const char* failure_message(const RuntimeFailure& failure);

// One slot's part of an audio period: interleaved stereo in and out.
struct RuntimeBlock {
  std::uint32_t slot = 0;
  std::span<const float> input;
  std::span<float> output;
  std::span<const ParameterEvent> events;
  EventEffects* effects = nullptr;
  std::span<const ParameterEvent> stream;  // the caller's whole host block, validated up front
  std::uint32_t stream_frames = 0;
  // How many leading `events` were queued before the slot's latest request
  // was made: a document requested meanwhile is the newer word over them,
  // while changes made after the request outlive it.
  std::uint32_t earlier_events = 0;
};

struct RuntimeResult {
  std::uint32_t status = 0;
  std::uint32_t event_status = 0;
  std::uint32_t slot = 0;
  bool operator==(const RuntimeResult&) const = default;
};

// Up to 16 amp slots: control threads request device states, one worker
// prepares them, the audio thread hands them over and processes every slot.
class AmpRuntime {
 public:
  AmpRuntime(std::uint32_t host_rate, RuntimeMode mode);
  ~AmpRuntime();
  AmpRuntime(const AmpRuntime&) = delete;
  AmpRuntime& operator=(const AmpRuntime&) = delete;

  std::uint64_t request(std::uint32_t slot, const StateDocument& document, const AssetRoots& roots,
                        RestorePolicy policy, bool inherit);
  std::uint64_t reset(std::uint32_t slot);
  std::uint64_t remove(std::uint32_t slot);
  std::uint32_t cancel(std::uint32_t slot, std::uint64_t generation);
  std::uint32_t worker_poll();

  // Audio thread: never allocates, locks or throws.
  RuntimeResult process(std::span<const RuntimeBlock> blocks, std::uint32_t frames, bool allow_handover);
  // `earlier_events` as for RuntimeBlock.
  RuntimeResult flush(std::uint32_t slot, std::span<const ParameterEvent> events, EventEffects& effects,
                      std::uint32_t earlier_events = 0);
  bool reset_realtime(std::uint32_t slot);
  bool gesturing(std::uint32_t slot) const;
  EventStatus validate_current(std::uint32_t slot, std::span<const ParameterEvent> events, std::uint32_t frames) const;
  // Keeps each event that fits after those kept before it, in order, moved
  // to the front of `events` and numbered from 1; returns how many, and in
  // `kept_earlier` how many of the first `earlier` were kept. One copy of
  // the slot's event processor steps through them once: linear in the count.
  std::uint32_t fit_current(std::uint32_t slot, std::span<ParameterEvent> events, std::uint32_t frames,
                            std::uint32_t earlier, std::uint32_t& kept_earlier) const;

  [[nodiscard]] bool read_applied(std::uint32_t slot, AppliedState& out) const;
  [[nodiscard]] bool read_parameters(std::uint32_t slot, AppliedParameters& out) const;
  [[nodiscard]] bool read_committed_parameters(std::uint32_t slot, AppliedParameters& out) const;
  [[nodiscard]] bool read_meters(std::uint32_t slot, MeterSnapshot& out) const;
  [[nodiscard]] bool read_tail(std::uint32_t slot, RuntimeTail& out) const;
  [[nodiscard]] bool read_state(std::uint32_t slot, StateDocument& out) const;
  // The live values of the parameters changed after the request `generation`
  // was made (`later` their bits) that its hand-over keeps over its
  // document. `gone` once the request is gone; `busy` when a block's
  // publication tore the read of the values: nothing is known, retry.
  enum class LaterRead : std::uint32_t { read = 0, gone = 1, busy = 2 };
  [[nodiscard]] LaterRead read_later(std::uint32_t slot, std::uint64_t generation, ParameterValues& values,
                                     std::uint32_t& later) const;
  RuntimeFailure last_failure(std::uint32_t slot) const;
  std::uint64_t desired(std::uint32_t slot) const;
  // How many times the audio side changed the slot's values so far. A caller
  // that takes a command now and runs it later passes the count to
  // `asked_at` while it runs: the slot's requests made meanwhile count as
  // asked for at that point, so changes made in between are newer than their
  // documents. nullopt ends it.
  std::uint64_t change_count(std::uint32_t slot) const;
  void asked_at(std::uint32_t slot, std::optional<std::uint64_t> count);

  std::uint32_t sample_rate() const;
  std::uint32_t latency_frames() const;
  static std::uint32_t latency_for_rate(std::uint32_t rate);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zendri::amp
