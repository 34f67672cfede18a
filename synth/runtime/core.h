// One playable sound: everything one patch needs to render, prepared for one
// sample rate, block size and voice count. The whole state lives in its own
// anonymous mapping, built on a control thread and handed to the audio
// thread by the patch player; process never allocates or locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "synth/runtime/ducking.h"
#include "synth/runtime/parameter_ramp.h"
#include "synth/runtime/records.h"
#include "synth/runtime/reverb.h"
#include "synth/runtime/sequence_scheduler.h"
#include "synth/runtime/voice_pool.h"

namespace zendri_synth {

struct SequenceState {
  uint8_t enabled = 0;
  uint8_t running = 0;
  uint8_t free_running = 1;
  uint8_t latched = 0;
  uint8_t sounding = 0;
  uint32_t step = 0;
  uint32_t held_keys = 0;
  uint64_t pattern_generation = 0;
  uint64_t generated_events = 0;
};

struct TransportState {
  uint32_t flags = 0;
  int64_t position = 0;
  double beat = 0.0;
  double tempo = 0.0;
};

class Core {
 public:
  struct State;
  // Status codes of process and advance_idle besides 0.
  static constexpr uint32_t kEmpty = 1;
  static constexpr uint32_t kBadBuffers = 2;
  static constexpr uint32_t kTooManyFrames = 3;
  static constexpr uint32_t kBadEvents = 4;
  static constexpr uint32_t kUnsupportedEvent = 5;
  static constexpr uint32_t kClockExhausted = 10;
  static constexpr uint32_t kBadTransport = 12;
  static constexpr uint32_t kStillSounding = 13;

  Core() = default;
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool prepare(uint32_t max_frames, std::shared_ptr<const Resources> resources, const SourceSettings& sources,
               uint32_t voices, const VoiceSettings& voice, const EnvelopeSettings& envelopes,
               const FilterSettings& filter, double sample_rate, const LfosSettings& lfos,
               const ModulationSettings& modulation);
  bool prepare_patch(uint32_t max_frames, std::shared_ptr<const Resources> resources, const state::Patch& patch,
                     uint32_t voices, double sample_rate);
  void clear();
  bool empty() const { return state_ == nullptr; }
  void reset(uint64_t seed);
  uint64_t seed() const;

  uint32_t process(float* left, float* right, uint32_t frames, const ZS_Event* events, uint64_t event_count,
                   const ZS_TransportSegment* segments, uint64_t segment_count, const float* side_left,
                   const float* side_right);
  uint32_t advance_idle(uint64_t frames);
  // All sound off for one source, every group and channel, at once.
  void panic_source(uint64_t source_key);
  // Hands a pattern to the audio thread, taken at the next block: 0 with its
  // generation written, 1 while one is still waiting, 4 when the counter is
  // exhausted. Control thread.
  uint32_t hand_pattern(const state::Pattern& pattern, uint64_t& generation);

  uint64_t render_state() const;
  bool effective_parameter(uint32_t voice, uint32_t id, double& base, double& effective) const;
  bool base_parameter(uint32_t id, double& out) const;
  bool gesture(uint32_t id, uint64_t& token, uint32_t& origin) const;
  bool snapshot(state::Patch& out) const;
  SequenceState sequence_state() const;
  TransportState transport_state() const;
  VoiceCounts voice_counts() const;
  bool voice_snapshot(uint32_t index, VoiceSnapshot& out) const;
  // The serials of the notes the core still knows for one source and group
  // (voices with their queued notes, the sequencer's trigger keys and the
  // note it plays); the count written, at most `capacity`.
  uint32_t known_serials(uint64_t source_key, uint32_t group, uint64_t* out, uint32_t capacity) const;
  uint32_t wet_latency_frames() const;
  // The reverb's noise seed, derived from the core seed at every reset.
  uint32_t reverb_seed() const;
  bool ducking_input_present() const;
  double ducking_minimum_gain() const;
  uint64_t ducking_faults() const;
  uint32_t voices() const;
  // The bytes of the mapping that holds the state (0 when empty).
  std::size_t mapped_bytes() const;
  // The heap the state owns besides its mapping: the LFOs' beat table.
  std::size_t heap_bytes() const;

 private:
  State* state_ = nullptr;
};

// The sample rates a core is prepared for: 44100, 48000 and 96000 Hz.
bool supported_rate(double sample_rate);
// Two buffers of `frames` floats that share memory.
bool buffers_overlap(const float* a, const float* b, uint32_t frames);
// ceil(sample rate * ms / 1000) frames, the length every control time uses.
uint32_t frames_for_ms(double sample_rate, double ms);
// The output gain of the core's level position (0..1) over the level the
// voices already carry.
double output_level_gain(double position, double carried);

}  // namespace zendri_synth
