#include "synth/runtime/voice_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "synth/runtime/pool_rig.h"
#include "synth/runtime/test_events.h"
#include "synth/runtime/voice_patches.h"
#include "tests/support/alloc_trap.h"

using namespace zendri_synth;
using dsp::VoicePool;
using test::control_change;
using test::note_event;
using test::PoolRig;

namespace {

constexpr uint32_t kNone = VoicePool::kNoNote;

// The slot a registered note is bound to (64: none), found by its serial.
uint32_t slot_of(const PoolRig& rig, uint64_t serial, uint64_t source = 1) {
  const uint32_t n = rig.pool->notes().lookup(source, serial, 0);
  return n == kNone ? VoicePool::kNoSlot : rig.pool->notes().entry(n).voice;
}

void run(PoolRig& rig, uint32_t frames) {
  std::vector<float> l(frames), r(frames);
  rig.render(l.data(), r.data(), 0, frames);
}

state::Patch with(std::initializer_list<std::pair<uint32_t, double>> values) {
  state::Patch p = state::init_patch();
  for (const auto& [id, v] : values) state::set_parameter(p, id, v);
  return p;
}

}  // namespace

TEST(VoicePool, StealsReleasingThenQuietestThenOldest) {
  PoolRig rig(state::init_patch(), 4);
  ASSERT_TRUE(rig.parts.ok);
  const double velocities[4] = {0.9, 0.5, 0.7, 0.5};
  for (uint64_t k = 0; k < 4; ++k) ASSERT_EQ(rig.apply(note_event(0, 60 + k, velocities[k], k + 1)), 0u);
  run(rig, 20000);  // every voice in sustain
  // Among sustaining voices the quietest, and of two equal ones the older.
  ASSERT_EQ(rig.apply(note_event(0, 70, 0.8, 5)), 0u);
  EXPECT_EQ(slot_of(rig, 5), 1u);
  EXPECT_EQ(rig.pool->counts().steals, 1u);
  EXPECT_EQ(rig.pool->counts().pending, 1u);
  // A releasing voice goes before any sustaining one.
  ASSERT_EQ(rig.apply(note_event(1, 60, 0.0, 1)), 0u);
  ASSERT_EQ(rig.apply(note_event(0, 71, 0.8, 6)), 0u);
  EXPECT_EQ(slot_of(rig, 6), 0u);
  // A second steal of a slot whose pending note has not started yet takes
  // the slot without a pending note first; then the pending ones, oldest first.
  ASSERT_EQ(rig.apply(note_event(0, 72, 0.8, 7)), 0u);
  EXPECT_NE(slot_of(rig, 7), 0u);
  EXPECT_NE(slot_of(rig, 7), 1u);
  EXPECT_EQ(rig.pool->counts().steals, 3u);
}

TEST(VoicePool, PendingNoteStartsWhereTheShortenedSoundEnds) {
  PoolRig rig(state::init_patch(), 1);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);
  run(rig, 500);
  ASSERT_EQ(rig.apply(note_event(0, 64, 0.8, 2)), 0u);
  VoiceSnapshot s;
  ASSERT_TRUE(rig.pool->snapshot(0, s));
  EXPECT_TRUE(s.has_pending);
  EXPECT_EQ(s.pending_address.note, 64u);
  // One control period (96 frames at 48 kHz) of linear fall, then the new
  // note in the same slot at the next frame; rendered one frame per call.
  float l = 0, r = 0;
  for (unsigned i = 0; i < 95; ++i) rig.render(&l, &r, 0, 1);
  EXPECT_EQ(rig.pool->counts().pending, 1u);
  rig.render(&l, &r, 0, 1);
  ASSERT_TRUE(rig.pool->snapshot(0, s));
  EXPECT_FALSE(s.has_pending);
  EXPECT_EQ(s.current_address.note, 64u);
  EXPECT_EQ(rig.pool->slot(0).voice.amp.stage, dsp::EnvelopeState::kAttack);
  EXPECT_EQ(rig.pool->slot(0).voice.amp.left, rig.parts.envelopes.amp_attack.samples);
  // The first note's entry was freed when its voice ended (its key is down
  // but it lost its slot: it stays registered as a held key).
  EXPECT_EQ(rig.pool->notes().held_count(), 2u);
}

TEST(VoicePool, PendingNotesAreReplacedOrRemovedByTheirNoteOff) {
  PoolRig rig(state::init_patch(), 1);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);
  run(rig, 100);
  ASSERT_EQ(rig.apply(note_event(0, 62, 0.8, 2)), 0u);
  ASSERT_EQ(rig.apply(note_event(1, 62, 0.0, 2)), 0u);  // never sounds
  EXPECT_EQ(rig.pool->counts().pending, 0u);
  EXPECT_EQ(rig.pool->notes().lookup(1, 2, 0), kNone);
  ASSERT_EQ(rig.apply(note_event(0, 63, 0.8, 3)), 0u);
  ASSERT_EQ(rig.apply(note_event(1, 63, 0.0, 3)), 0u);
  ASSERT_EQ(rig.apply(note_event(0, 64, 0.8, 4)), 0u);  // replaces nothing: the slot has no pending note
  ASSERT_EQ(rig.apply(note_event(0, 65, 0.8, 5)), 0u);  // replaces 64, whose key is still down
  EXPECT_EQ(slot_of(rig, 5), 0u);
  EXPECT_EQ(slot_of(rig, 4), VoicePool::kNoSlot);
  EXPECT_NE(rig.pool->notes().lookup(1, 4, 0), kNone);
  // A note-off for an unregistered serial changes nothing.
  EXPECT_EQ(rig.apply(note_event(1, 65, 0.0, 99)), 0u);
  EXPECT_EQ(rig.pool->counts().pending, 1u);
}

TEST(VoicePool, SustainPedal) {
  PoolRig rig(state::init_patch(), 8);
  ASSERT_EQ(rig.apply(control_change(64, 64)), 0u);
  ASSERT_EQ(rig.apply(control_change(64, 100)), 0u);
  EXPECT_EQ(rig.pool->hold_count, 1u);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);
  ASSERT_EQ(rig.apply(note_event(0, 62, 0.8, 2)), 0u);
  ASSERT_EQ(rig.apply(note_event(0, 64, 0.8, 3, 1, 0, 1)), 0u);  // a sequencer note
  ASSERT_EQ(rig.apply(note_event(0, 65, 0.8, 4, 1, 1)), 0u);     // another channel
  run(rig, 300);
  for (uint64_t s : {1, 3}) ASSERT_EQ(rig.apply(note_event(1, s == 1 ? 60 : 64, 0, s, 1, 0, s == 3)), 0u);
  ASSERT_EQ(rig.apply(note_event(1, 65, 0, 4, 1, 1)), 0u);
  EXPECT_NE(rig.pool->slot(0).voice.amp.stage, dsp::EnvelopeState::kRelease);  // held by the pedal
  EXPECT_EQ(rig.pool->slot(2).voice.amp.stage, dsp::EnvelopeState::kRelease);   // the sequencer's own
  EXPECT_EQ(rig.pool->slot(3).voice.amp.stage, dsp::EnvelopeState::kRelease);   // not this pedal's channel
  // Pedal up (63): only the voices whose keys are up are released.
  ASSERT_EQ(rig.apply(control_change(64, 63)), 0u);
  EXPECT_EQ(rig.pool->slot(0).voice.amp.stage, dsp::EnvelopeState::kRelease);
  EXPECT_NE(rig.pool->slot(1).voice.amp.stage, dsp::EnvelopeState::kRelease);
  EXPECT_EQ(rig.pool->hold_count, 0u);
  // A controller without a meaning here (7) is no pedal: the next note-off
  // releases at once.
  ASSERT_EQ(rig.apply(control_change(7, 127)), 0u);
  ASSERT_EQ(rig.apply(control_change(66, 127)), 0u);
  EXPECT_EQ(rig.pool->hold_count, 0u);
  ASSERT_EQ(rig.apply(note_event(1, 62, 0, 2)), 0u);
  EXPECT_EQ(rig.pool->slot(1).voice.amp.stage, dsp::EnvelopeState::kRelease);
  // 128 pedal channels fit; the 129th is refused.
  for (uint32_t c = 0; c < 128; ++c) ASSERT_EQ(rig.apply(control_change(64, 127, 100 + c)), 0u);
  EXPECT_EQ(rig.apply(control_change(64, 127, 999)), VoicePool::kHoldsFull);
}

TEST(VoicePool, ScopeEvents) {
  PoolRig rig(state::init_patch(), 1);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1, 1)), 0u);
  run(rig, 300);
  ASSERT_EQ(rig.apply(note_event(0, 62, 0.8, 2, 2)), 0u);  // another source, pending in the slot
  // Sound off for source 1 silences its voice at once; source 2's pending
  // note starts in that slot straight away.
  ZS_Event off = test::scope(ZS_EVENT_ALL_SOUND_OFF, 1, 16, 16);
  ASSERT_EQ(rig.apply(off), 0u);
  VoiceSnapshot s;
  ASSERT_TRUE(rig.pool->snapshot(0, s));
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.has_pending);
  EXPECT_EQ(s.current_address.source_key, 2u);
  EXPECT_EQ(s.current_stamp, 2u);
  // Control change 123 releases the held notes of that channel.
  ASSERT_EQ(rig.apply(control_change(123, 0, 2)), 0u);
  EXPECT_EQ(rig.pool->slot(0).voice.amp.stage, dsp::EnvelopeState::kRelease);
  // Sound off for every source: the next note gets stamp 1 again.
  ASSERT_EQ(rig.apply(test::scope(ZS_EVENT_ALL_SOUND_OFF, 0, 16, 16)), 0u);
  EXPECT_EQ(rig.pool->next_stamp, 1u);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 3)), 0u);
  ASSERT_TRUE(rig.pool->snapshot(0, s));
  EXPECT_EQ(s.current_stamp, 1u);
  EXPECT_EQ(rig.pool->slots_used, 1u);
  // Control change 120 silences the channel's notes at once.
  ASSERT_EQ(rig.apply(control_change(120, 0)), 0u);
  EXPECT_FALSE(rig.pool->slot(0).voice.sounding());
  EXPECT_FALSE(rig.pool->snapshot(1, s));
  EXPECT_FALSE(rig.pool->snapshot(64, s));
  EXPECT_EQ(rig.apply(test::event(4)), VoicePool::kUnsupportedKind);
}

TEST(VoicePool, PerNotePitchOverridesTheChannelBendUntilReset) {
  PoolRig rig(state::init_patch(), 4);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);
  ASSERT_EQ(rig.apply(note_event(0, 64, 0.8, 2)), 0u);
  ASSERT_EQ(rig.apply(test::expression_event(0, 60, 1, 0, -1.5)), 0u);
  ASSERT_EQ(rig.apply(control_change(0, 16383, 1, 0, 1)), 0u);  // full bend up: 2 semitones
  const auto& registry = rig.pool->notes();
  const auto pitch = [&](uint64_t serial) { return registry.entry(registry.lookup(1, serial, 0)).performance.pitch; };
  EXPECT_DOUBLE_EQ(pitch(1), -1.5);
  EXPECT_DOUBLE_EQ(pitch(2), 2.0);
  EXPECT_DOUBLE_EQ(rig.pool->slot(0).voice.applied_pitch, -1.5);
  EXPECT_DOUBLE_EQ(rig.pool->slot(1).voice.pitch, 66.0);
  ZS_Event reset = test::scope(ZS_EVENT_RESET_CONTROLLERS, 1, 16, 16);
  ASSERT_EQ(rig.apply(reset), 0u);
  EXPECT_DOUBLE_EQ(pitch(1), 0.0);
  EXPECT_DOUBLE_EQ(rig.pool->slot(0).voice.pitch, 60.0);
  // An expression with an index past the four values is ignored.
  ZS_Event bad = test::expression_event(0, 60, 1, 9, 1.0);
  EXPECT_EQ(rig.apply(bad), 0u);
  EXPECT_EQ(registry.entry(registry.lookup(1, 1, 0)).performance.override_mask, 0u);
}

TEST(VoicePool, MonoAndLegato) {
  for (uint32_t mode : {1u, 2u}) {
    PoolRig rig(with({{16, double(mode)}, {17, 50.0}}), 8);
    ASSERT_TRUE(rig.parts.ok);
    ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);
    run(rig, 20000);
    const dsp::Voice& v = rig.pool->slot(0).voice;
    ASSERT_EQ(v.amp.stage, dsp::EnvelopeState::kSustain);
    ASSERT_EQ(rig.apply(note_event(0, 64, 0.8, 2)), 0u);  // overlapping: glides
    EXPECT_EQ(v.glide_left, rig.pool->glide_samples);
    EXPECT_DOUBLE_EQ(v.glide_target, 64.0);
    EXPECT_EQ(v.amp.stage, mode == 1 ? dsp::EnvelopeState::kAttack : dsp::EnvelopeState::kSustain);
    run(rig, 20000);
    ASSERT_EQ(rig.apply(note_event(1, 64, 0.0, 2)), 0u);  // back to the key still down
    EXPECT_EQ(v.address.note, 60u);
    EXPECT_GT(v.glide_left, 0u);
    ASSERT_EQ(rig.apply(note_event(1, 60, 0.0, 1)), 0u);  // last key up: release
    EXPECT_EQ(v.amp.stage, dsp::EnvelopeState::kRelease);
    run(rig, 48000);
    EXPECT_FALSE(v.sounding());
    ASSERT_EQ(rig.apply(note_event(0, 67, 0.8, 3)), 0u);  // after all keys were up: no glide
    EXPECT_EQ(v.glide_left, 0u);
    EXPECT_EQ(v.amp.stage, dsp::EnvelopeState::kAttack);
    EXPECT_EQ(rig.pool->slots_used, 1u);
  }
  // Mono with the pedal down and no other key: the voice keeps sounding.
  PoolRig rig(with({{16, 1.0}}), 8);
  ASSERT_EQ(rig.apply(control_change(64, 127)), 0u);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);
  ASSERT_EQ(rig.apply(note_event(1, 60, 0.0, 1)), 0u);
  EXPECT_NE(rig.pool->slot(0).voice.amp.stage, dsp::EnvelopeState::kRelease);
}

TEST(VoicePool, StopWithSequencerNotesInMono) {
  PoolRig rig(with({{16, 1.0}}), 8);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);
  ASSERT_EQ(rig.apply(note_event(0, 72, 0.8, 2, 1, 0, 1)), 0u);
  rig.pool->stop(true);
  rig.pool->settle_mono(rig.parts.resources, *rig.parts.sources, rig.parts.seed, rig.clock);
  EXPECT_EQ(rig.pool->notes().held_count(), 1u);
  EXPECT_TRUE(rig.pool->slot(0).voice.sounding());
  EXPECT_NE(rig.pool->slot(0).voice.amp.stage, dsp::EnvelopeState::kRelease);
  EXPECT_EQ(rig.pool->slot(0).voice.address.note, 60u);
}

// The pool's sum equals each voice rendered alone times the voice gain:
// 1/8 with eight voices in Poly, 1 in Mono and for sounds of a bank with an
// output stage.
TEST(VoicePool, RenderSumsVoicesWithTheVoiceGain) {
  struct Case {
    uint32_t mode;
    const char* bank;
    float gain;
  } cases[] = {{0, ".synth.bank.v1", 0.125f}, {1, ".synth.bank.v1", 1.0f}, {0, ".synth.bank.v3", 1.0f}};
  for (const Case& c : cases) {
    state::Patch patch = test::heavy_patch();
    state::set_parameter(patch, 16, c.mode);
    state::set_text(patch.bank, state::kIdWidth, (std::string(ZS_VENDOR_DOMAIN) + c.bank).c_str());
    PoolRig rig(patch, 8);
    ASSERT_TRUE(rig.parts.ok);
    rig.clock = 1000;
    ASSERT_EQ(rig.apply(note_event(0, 57, 0.9, 1)), 0u);
    std::vector<float> l(200, 7.0f), r(200, 7.0f);
    rig.render(l.data(), r.data(), 10, 100);
    rig.render(l.data(), r.data(), 100, 200);
    // The same note alone, started with the same stamp at the same time.
    PoolRig solo(patch, 8);
    auto voice = std::make_unique<dsp::Voice>();
    Performance p;
    p.velocity = 0.9;
    ZS_NoteAddress address{1, 1, 0, 0, 57, 0};
    voice->start(address, p, *solo.parts.modulation, solo.parts.envelopes, solo.parts.filter, *solo.parts.lfos,
                 solo.parts.resources, *solo.parts.sources, solo.parts.seed, 0, 1000);
    voice->perform(p, *solo.parts.sources, dsp::Voice::kAllSources, solo.parts.modulation->active_mask());
    std::vector<dsp::Stereo> alone(190);
    solo.parts.lfos->seed = solo.parts.seed;
    ASSERT_EQ(solo.parts.render(*voice, alone.data(), 190, 1000, 190, p), 190u);
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(l[i], 7.0f);
    for (unsigned i = 0; i < 190; ++i) {
      ASSERT_EQ(l[10 + i], c.gain * alone[i].left) << i;
      ASSERT_EQ(r[10 + i], c.gain * alone[i].right) << i;
    }
  }
}

TEST(VoicePool, ClearAndCounts) {
  PoolRig rig(test::heavy_patch(), 64);
  EXPECT_EQ(rig.pool->free_mask, ~0ull);
  for (uint64_t k = 0; k < 10; ++k) ASSERT_EQ(rig.apply(note_event(0, 40 + k, 0.8, k + 1)), 0u);
  const VoiceCounts c = rig.pool->counts();
  EXPECT_EQ(c.voices, 64u);
  EXPECT_EQ(c.active, 10u);
  EXPECT_EQ(c.held, 10u);
  EXPECT_EQ(c.oscillator_slots, 80u);  // both oscillators with four unison slots
  EXPECT_EQ(c.source_slots, 90u);      // and the sub oscillator
  rig.pool->clear();
  EXPECT_EQ(rig.pool->free_mask, ~0ull);
  EXPECT_EQ(rig.pool->slots_used, 0u);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);  // a serial from before the clear is free again
  EXPECT_EQ(slot_of(rig, 1), 0u);
  EXPECT_EQ(rig.pool->slots_used, 1u);
  EXPECT_EQ(rig.pool->counts().held, 1u);
}

TEST(VoicePool, EventsAndRenderDoNotAllocate) {
  PoolRig rig(test::heavy_patch(), 16);
  std::vector<float> l(256), r(256);
  zendri::test::AllocTrap trap;
  for (int round = 0; round < 4; ++round) {
    for (uint64_t k = 0; k < 24; ++k) ASSERT_EQ(rig.apply(note_event(0, 40 + k, 0.8, 100 * round + k + 1)), 0u);
    rig.render(l.data(), r.data(), 0, 256);
    ASSERT_EQ(rig.apply(control_change(64, 127)), 0u);
    ASSERT_EQ(rig.apply(test::scope(ZS_EVENT_ALL_NOTES_OFF, 0, 16, 16)), 0u);
    ASSERT_EQ(rig.apply(control_change(64, 0)), 0u);
    rig.render(l.data(), r.data(), 0, 256);
  }
  EXPECT_EQ(trap.count(), 0u);
}

TEST(VoicePool, FilterChangesGlideOnSoundingVoices) {
  PoolRig rig(state::init_patch(), 4);
  ASSERT_EQ(rig.apply(note_event(0, 60, 0.8, 1)), 0u);
  ASSERT_EQ(rig.apply(note_event(0, 64, 0.8, 2)), 0u);
  run(rig, 2000);
  const uint32_t L = rig.parts.filter.glide_frames;
  EXPECT_EQ(L, 240u);
  EXPECT_EQ(rig.pool->filter_parameter(1028, 1.5), 2u);  // refused: nothing touched
  EXPECT_EQ(rig.pool->filter_parameter(1792, 0.5), 7u);
  EXPECT_EQ(rig.pool->slot(0).voice.key_tracking.left, 0u);
  ASSERT_EQ(rig.pool->filter_parameter(1028, 1.0), 0u);
  for (uint32_t s = 0; s < 2; ++s) {
    const dsp::Voice& v = rig.pool->slot(s).voice;
    EXPECT_EQ(v.key_tracking.left, L);
    EXPECT_EQ(v.key_tracking.target, 1.0f);
    EXPECT_EQ(v.weight_fade, 0u);
    EXPECT_EQ(v.cutoff.left, 0u);  // unchanged targets do not glide
  }
  ASSERT_EQ(rig.pool->filter_parameter(1025, 2.0), 0u);
  EXPECT_EQ(rig.pool->slot(1).voice.weight_fade, L);
  run(rig, L);
  EXPECT_EQ(rig.pool->slot(1).voice.weight_fade, 0u);
  EXPECT_EQ(rig.pool->slot(1).voice.weights[2], 1.0f);
  EXPECT_EQ(rig.pool->slot(1).voice.key_tracking.value, 1.0f);
}
