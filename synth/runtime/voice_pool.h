// The polyphony manager of one synth core: 64 voice slots, the note
// registry, the channel controllers and the sustain pedals. It chooses the
// slot of each new note (a free slot, else the first in steal order, whose
// old sound is shortened while the new note waits as pending), runs the
// Mono and Legato rules on slot 0, applies the core's events one at a time
// and renders the voices in spans aligned on multiples of 32 of the sample
// clock. Audio thread only; nothing allocates.
#pragma once

#include <cstdint>

#include "synth/runtime/channel_performance.h"
#include "synth/runtime/envelopes.h"
#include "synth/runtime/lfos.h"
#include "synth/runtime/modulation.h"
#include "synth/runtime/note_registry.h"
#include "synth/runtime/patch_settings.h"
#include "synth/runtime/prepared_filter.h"
#include "synth/runtime/prepared_sources.h"
#include "synth/runtime/resources.h"
#include "synth/runtime/voice.h"

namespace zendri_synth {

struct VoiceCounts {
  uint32_t voices;
  uint32_t active;
  uint32_t held;
  uint32_t pending;
  uint32_t releasing;
  uint64_t steals;
  uint32_t oscillator_slots;
  uint32_t source_slots;
};

struct VoiceSnapshot {
  ZS_NoteAddress current_address;
  ZS_NoteAddress pending_address;
  uint64_t current_stamp;
  uint64_t pending_stamp;
  uint8_t active;
  uint8_t held;
  uint8_t releasing;
  uint8_t has_pending;
  Performance current;
  Performance pending;
};

namespace dsp {

// The core's transport: its last applied segment and the frames played since.
using Transport = LfoTransport;

class VoicePool {
 public:
  static constexpr uint32_t kSlots = 64;
  static constexpr uint32_t kNoNote = NoteRegistry::kNone;
  static constexpr uint32_t kNoSlot = NoteRegistry::kNoVoice;
  static constexpr uint32_t kHolds = 128;
  static constexpr uint32_t kAny = 16;
  // Answers of event besides 0.
  static constexpr uint32_t kControllerRefused = 4;
  static constexpr uint32_t kUnsupportedKind = 5;
  static constexpr uint32_t kDuplicateNote = 7;
  static constexpr uint32_t kRegistryFull = 8;
  static constexpr uint32_t kHoldsFull = 9;
  static constexpr uint32_t kStampsExhausted = 10;
  static constexpr uint32_t kChannelsFull = 11;

  struct Slot {
    Voice voice;
    uint32_t current = kNoNote;
    uint32_t pending = kNoNote;
    double pending_velocity = 0.0;
  };

  struct HoldEntry {
    uint64_t source_key;
    uint32_t group;
    uint32_t channel;
  };

  // Voices are summed at full level for sounds of the banks with an output
  // stage (its gain and soft limit are made for the unscaled sum); the other
  // sounds divide the Poly sum by the voice count.
  VoicePool(const PreparedEnvelopes& envelopes, PreparedFilter& filter, PreparedLfos& lfos,
            PreparedModulation& modulation, uint32_t voice_count, const VoiceSettings& settings, double sample_rate);

  void clear();
  void stop(bool sequencer_only);
  void discard_pending(Slot& slot);
  void start_pending(uint32_t slot, const Resources& resources, const PreparedSources& sources, uint64_t seed,
                     uint64_t clock);
  void ensure_heap();
  void down(uint32_t position);
  void fix_heap(uint32_t slot);
  void off(uint32_t note, double release_velocity);
  void select_mono(uint32_t note, bool legato, const Resources& resources, const PreparedSources& sources,
                   uint64_t seed, uint64_t clock);
  void settle_mono(const Resources& resources, const PreparedSources& sources, uint64_t seed, uint64_t clock);
  void configure(const Resources& resources, const PreparedSources& sources, uint64_t clock, uint32_t ramp_frames);
  void refresh(uint64_t source_key, uint32_t group, uint32_t channel, const PreparedSources& sources,
               bool clear_overrides);

  uint32_t event(const ZS_Event& e, const Resources& resources, const PreparedSources& sources, uint64_t seed,
                 uint64_t clock, uint32_t control_period);
  void render(float* left, float* right, uint32_t from, uint32_t to, const Resources& resources,
              const PreparedSources& sources, uint64_t seed, uint64_t clock, const Transport& transport);
  // Renders a block made only of per-note expressions in one pass; false,
  // with nothing changed, when the block does not qualify.
  bool render_expressions(float* left, float* right, uint32_t frames, const ZS_Event* events, uint32_t count,
                          const PreparedSources& sources, uint64_t seed, uint64_t clock, const Transport& transport);
  uint32_t filter_parameter(uint32_t parameter_id, double value);
  VoiceCounts counts() const;
  bool snapshot(uint32_t slot, VoiceSnapshot& out) const;

  const Slot& slot(uint32_t index) const { return slots[index]; }
  const NoteRegistry& notes() const { return registry; }
  const ChannelPerformance& channel_table() const { return channels; }

  Slot slots[kSlots];
  NoteRegistry registry;
  ChannelPerformance channels;
  HoldEntry holds[kHolds] = {};
  const PreparedEnvelopes* prepared_envelopes;
  PreparedFilter* prepared_filter;
  PreparedLfos* prepared_lfos;
  PreparedModulation* prepared_modulation;
  uint32_t voice_count;
  uint32_t slots_used = 0;
  uint32_t hold_count = 0;
  uint32_t heap[kSlots] = {};
  uint32_t heap_position[kSlots] = {};
  uint32_t mode = 0;
  double glide_ms = 0.0;
  bool unscaled = false;
  uint32_t glide_samples = 0;
  bool heap_valid = false;
  uint64_t free_mask = 0;
  uint64_t next_stamp = 1;
  uint64_t steal_count = 0;

 private:
  uint64_t all_slots() const { return voice_count >= 64 ? ~0ull : (1ull << voice_count) - 1; }
  bool before(uint32_t a, uint32_t b) const;
  void swap_heap(uint32_t p, uint32_t q);
  bool hold_holds(const ZS_NoteAddress& a) const;
  void pitch_catch_up(Voice& voice, const Performance& performance, const PreparedSources& sources) const;
  void start_poly(uint32_t note, const Resources& resources, const PreparedSources& sources, uint64_t seed,
                  uint64_t clock, uint32_t control_period);
  void release_voice(Slot& slot);
  uint32_t note_on(const ZS_Event& e, const Resources& resources, const PreparedSources& sources, uint64_t seed,
                   uint64_t clock, uint32_t control_period);
  uint32_t pedal(const ZS_EventController& c);
  void pedal_up(uint64_t source_key, uint32_t group, uint32_t channel);
  uint32_t scope_event(uint32_t kind, uint64_t source_key, uint32_t group, uint32_t channel,
                       const Resources& resources, const PreparedSources& sources, uint64_t seed, uint64_t clock);
  void choke(const ZS_Event& e, const Resources& resources, const PreparedSources& sources, uint64_t seed,
             uint64_t clock);
  void express(uint32_t note, uint32_t expression, double value, const PreparedSources& sources);
  void apply_expression(const ZS_Event& e, const PreparedSources& sources);
  double beat_of(uint32_t frame, uint32_t from, uint64_t clock, const Transport& transport) const;
  void voice_ended(uint32_t s);
  float gain() const;
};

// Sums a voice's span into the block's outputs with gain g.
void add_voice(float* left, float* right, const Stereo* span, uint32_t frames, float g);

}  // namespace dsp
}  // namespace zendri_synth
