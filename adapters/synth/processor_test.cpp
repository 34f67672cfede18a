#include "adapters/synth/processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/synth/processor_test_seam.h"
#include "tests/support/alloc_trap.h"

namespace zendri_synth::formats {

namespace {

constexpr unsigned kFrames = 128;

ZS_Event note(uint32_t kind, uint32_t frame, uint64_t serial, uint32_t pitch, double velocity) {
  ZS_Event e;
  std::memset(&e, 0, sizeof e);
  e.size = 64;
  e.frame = frame;
  e.kind = kind;
  e.note.address.source_key = kPublicSource;
  e.note.address.note_serial = serial;
  e.note.address.note = pitch;
  e.note.velocity = velocity;
  return e;
}

std::unique_ptr<Processor> active_processor(unsigned frames = 512) {
  auto p = std::make_unique<Processor>();
  EXPECT_NE(p->runtime, nullptr);
  EXPECT_NE(p->bridge, nullptr);
  EXPECT_TRUE(p->activate(48000.0, frames));
  return p;
}

struct Block {
  std::vector<float> left = std::vector<float>(kFrames, 0.5f), right = std::vector<float>(kFrames, 0.5f);
  uint32_t run(Processor& p) { return p.process(left.data(), right.data(), nullptr, nullptr, nullptr); }
};

TEST(Processor, StartsWithTheRuntimesInitialSoundAndRefusesASecondActivation) {
  Processor p;
  ASSERT_NE(p.runtime, nullptr);
  EXPECT_EQ(p.value(1), -6.0);
  EXPECT_EQ(p.value(kBypassId), 0.0);
  EXPECT_EQ(p.value(kDuckingGainId), 1.0);
  EXPECT_EQ(p.value(12345), 0.0);
  ASSERT_TRUE(p.activate(48000.0, 256));
  const uint64_t generation = p.core_generation;
  EXPECT_FALSE(p.activate(44100.0, 128));
  EXPECT_EQ(p.max_frames, 256u);
  EXPECT_EQ(p.core_generation, generation);
  p.deactivate();
  EXPECT_FALSE(p.active);
  EXPECT_EQ(p.value(1), -6.0);
}

TEST(Processor, ThePluginOnlyRows) {
  const ZS_ParameterInfo* bypass = parameter_info(78);
  const ZS_ParameterInfo* ducking = parameter_info(79);
  ASSERT_NE(bypass, nullptr);
  ASSERT_NE(ducking, nullptr);
  EXPECT_EQ(bypass->id, kBypassId);
  EXPECT_STREQ(bypass->choices, "Off|On");
  EXPECT_EQ(bypass->kind, 2u);
  EXPECT_EQ(ducking->id, 2816u);
  EXPECT_EQ(ducking->flags, 0u);
  EXPECT_EQ(ducking->default_value, 1.0);
  EXPECT_EQ(parameter_info(80), nullptr);
  EXPECT_EQ(parameter_info(0)->id, 1u);
}

TEST(Processor, ParsesTheHostsTextEntry) {
  struct Case {
    unsigned id;
    const char* text;
    bool ok;
    double value;
  };
  // 1 Output (dB), 1282 Amp sustain (%), 1026 Filter cutoff (Hz), 16 Voice
  // mode (choices), 2050 Pattern length (integer).
  const Case cases[] = {
      {kBypassId, "On", true, 1.0},       {kBypassId, "Off", true, 0.0},  {kBypassId, "O", false, 0},
      {1282, "50 %", true, 0.5},          {1282, "50%", true, 0.5},       {1, "-6 dB", true, -6.0},
      {1, "-6", true, -6.0},              {1026, "100 dB", false, 0},     {1026, "100 Hz", true, 100.0},
      {1, "abc", false, 0},               {1, "nan", false, 0},           {1, "-1000 dB", false, 0},
      {2050, "3.5", false, 0},            {2050, "4", true, 4.0},         {99999, "1", false, 0},
      {kDuckingGainId, "0.5", true, 0.5},
  };
  for (const Case& c : cases) {
    double v = -99;
    EXPECT_EQ(parse_parameter(c.id, c.text, v), c.ok) << c.id << " " << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.id << " " << c.text;
    }
  }
  double v = 0;
  EXPECT_FALSE(parse_parameter(1, nullptr, v));
  const ZS_ParameterInfo* mode = zs_v1_parameter(16);
  ASSERT_NE(mode, nullptr);
  const std::string first(mode->choices, std::strcspn(mode->choices, "|"));
  ASSERT_TRUE(parse_parameter(16, first.c_str(), v));
  EXPECT_EQ(v, mode->minimum);
}

TEST(Processor, TheQueueTakes1024EntriesAndTheNextInvalidatesTheBlockAsSilence) {
  auto p = active_processor(kFrames);
  p->begin(kFrames);
  for (unsigned i = 0; i < 1023; ++i) ASSERT_TRUE(p->parameter(i % kFrames, 2, 0.0)) << i;
  ASSERT_TRUE(p->parameter(5, kBypassId, 0.0));
  EXPECT_FALSE(p->invalid);
  EXPECT_FALSE(p->parameter(6, kBypassId, 1.0));
  EXPECT_FALSE(p->event(note(ZS_EVENT_NOTE_ON, 0, 1, 60, 1.0)));
  EXPECT_TRUE(p->invalid);
  Block b;
  EXPECT_EQ(b.run(*p), 4u);
  for (unsigned i = 0; i < kFrames; ++i) ASSERT_EQ(b.left[i] + b.right[i], 0.0f);
  // The next block starts clean.
  p->begin(kFrames);
  EXPECT_FALSE(p->invalid);
  EXPECT_EQ(b.run(*p), 0u);
}

TEST(Processor, RefusesWhatABlockCannotTake) {
  auto p = active_processor(kFrames);
  p->begin(kFrames + 1);
  EXPECT_TRUE(p->invalid) << "larger than the maximum block";
  p->begin(kFrames);
  EXPECT_FALSE(p->parameter(kFrames, 1, 0.0)) << "a frame outside the block";
  p->begin(kFrames);
  EXPECT_FALSE(p->parameter(0, kBypassId, 0.5));
  p->begin(kFrames);
  EXPECT_FALSE(p->parameter(0, 1, 1e9)) << "outside the row's range";
  EXPECT_TRUE(p->invalid);
  p->begin(kFrames);
  ZS_TransportSegment s{};
  for (unsigned i = 0; i < 32; ++i) {
    s.start_frame = i;
    ASSERT_TRUE(p->transport(s));
  }
  s.start_frame = 40;
  EXPECT_FALSE(p->transport(s));
  EXPECT_TRUE(p->invalid);
}

TEST(Processor, EventsAreSortedByFrameKeepingArrivalOrder) {
  auto p = active_processor(kFrames);
  p->begin(kFrames);
  ASSERT_TRUE(p->parameter(20, 2, 0.1));
  ASSERT_TRUE(p->parameter(20, 2, 0.2));
  ASSERT_TRUE(p->parameter(10, 2, 0.3));
  ASSERT_TRUE(p->parameter(20, 2, 0.4));
  EXPECT_TRUE(p->unordered);
  Block b;
  ASSERT_EQ(b.run(*p), 0u);
  const double expected[] = {0.3, 0.1, 0.2, 0.4};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(p->events[i].parameter.value, expected[i]) << i;
  }
  EXPECT_EQ(p->events[0].parameter.origin, 1u);
  EXPECT_NEAR(p->value(2), 0.4, 1e-12);
}

TEST(Processor, ASecondSegmentAtTheSameFrameReplacesTheFirstAndKeepsItsOneShotFlags) {
  auto p = active_processor(kFrames);
  p->begin(kFrames);
  ZS_TransportSegment a{};
  a.start_frame = 0;
  a.flags = ZS_TRANSPORT_POSITION | ZS_TRANSPORT_JUMP | ZS_TRANSPORT_STARTED | ZS_TRANSPORT_PLAYING;
  a.position = 100;
  ZS_TransportSegment b{};
  b.start_frame = 0;
  b.flags = ZS_TRANSPORT_POSITION | ZS_TRANSPORT_PLAYING;
  b.position = 200;
  ASSERT_TRUE(p->transport(a));
  ASSERT_TRUE(p->transport(b));
  EXPECT_EQ(p->segment_count, 1u);
  EXPECT_EQ(p->segments[0].position, 200);
  EXPECT_EQ(p->segments[0].flags, b.flags | ZS_TRANSPORT_JUMP | ZS_TRANSPORT_STARTED);
  // Stopped now: the start flag of the replaced segment does not carry over.
  ZS_TransportSegment c = b;
  c.flags = ZS_TRANSPORT_POSITION;
  ASSERT_TRUE(p->transport(c));
  EXPECT_EQ(p->segments[0].flags, ZS_TRANSPORT_POSITION | ZS_TRANSPORT_JUMP);
}

// Two runtimes play the same note; one of them is bypassed at frame 10. The
// ratio of their outputs is the fade's gain.
TEST(Processor, BypassFadesOutOver64Frames) {
  auto plain = active_processor(kFrames);
  auto faded = active_processor(kFrames);
  std::vector<float> a_left(kFrames), a_right(kFrames), b_left(kFrames), b_right(kFrames);
  for (int block = 0; block < 2; ++block) {
    for (Processor* p : {plain.get(), faded.get()}) {
      p->begin(kFrames);
      if (block == 0) {
        ASSERT_TRUE(p->event(note(ZS_EVENT_NOTE_ON, 0, 1, 60, 1.0)));
      }
    }
    if (block == 1) {
      ASSERT_TRUE(faded->parameter(10, kBypassId, 1.0));
    }
    ASSERT_EQ(plain->process(a_left.data(), a_right.data(), nullptr, nullptr, nullptr), 0u);
    ASSERT_EQ(faded->process(b_left.data(), b_right.data(), nullptr, nullptr, nullptr), 0u);
  }
  unsigned sounding = 0;
  for (unsigned f = 0; f < kFrames; ++f) sounding += std::fabs(a_left[f]) > 1e-6f;
  ASSERT_GT(sounding, kFrames / 2);
  for (unsigned f = 0; f < kFrames; ++f) {
    const float expected = f < 10 ? 1.0f : std::max(0.0f, 1.0f - float(f - 9) / 64.0f);
    if (std::fabs(a_left[f]) > 1e-6f) {
      EXPECT_NEAR(b_left[f] / a_left[f], expected, 1e-5) << f;
    }
    if (f >= 73) {
      EXPECT_EQ(b_left[f], 0.0f) << f;
    }
  }
  EXPECT_EQ(faded->value(kBypassId), 1.0);
  EXPECT_EQ(faded->bypass_gain, 0.0f);
}

TEST(Processor, BypassOnAndOffAtTheSameFrameTheLaterWins) {
  auto p = active_processor(kFrames);
  p->begin(kFrames);
  ASSERT_TRUE(p->parameter(3, kBypassId, 1.0));
  ASSERT_TRUE(p->parameter(3, kBypassId, 0.0));
  Block b;
  ASSERT_EQ(b.run(*p), 0u);
  EXPECT_EQ(p->value(kBypassId), 0.0);
  EXPECT_EQ(p->bypass_gain, 1.0f);
}

TEST(Processor, AnEditorEditShowsAtOnceAndTheRuntimesValueWinsOnceConsumed) {
  auto p = active_processor(kFrames);
  uint64_t serial = 0;
  // 2050 (pattern length) is an integer row; the runtime takes 5 as it is.
  ASSERT_TRUE(p->control_parameter(2050, 5.0, &serial));
  EXPECT_NE(serial, 0u);
  EXPECT_EQ(p->value(2050), 5.0);
  Block b;
  p->begin(kFrames);
  ASSERT_EQ(b.run(*p), 0u);
  EXPECT_GE(zs_editor_consumed(p->bridge), serial);
  EXPECT_EQ(p->value(2050), 5.0);
  EXPECT_FALSE(p->control_parameter(2050, 2.5, nullptr)) << "not whole on an integer row";
  EXPECT_FALSE(p->control_parameter(4242, 1.0, nullptr));
}

TEST(Processor, AHostWriteDuringAPublicationIsNotOverriddenByIt) {
  auto p = active_processor(kFrames);
  const unsigned i = 1;  // id 2, pan
  p->publish_sequence.fetch_add(1);  // a publication is being written
  p->audio_values[i] = -0.5;
  ASSERT_TRUE(p->cache(2, 0.25));
  p->published_values[i].store(-0.5);
  p->publish_sequence.fetch_add(1);  // and ends
  EXPECT_EQ(p->value(2), 0.25);
  p->publish_values(p->audio_generation, p->audio_serial);
  EXPECT_EQ(p->value(2), -0.5);
}

TEST(Processor, ALoadedSoundIsReportedBeforeTheAudioThreadAdoptsIt) {
  auto p = active_processor(kFrames);
  state::Patch patch{};
  ASSERT_EQ(state::decode_patch(p->patch(), patch), 0);
  patch.values[0] = -12.0;
  std::vector<uint8_t> blob;
  ASSERT_EQ(state::encode_patch(patch, blob), 0);
  uint64_t generation = 0;
  unsigned status = 99;
  ASSERT_TRUE(p->load_patch(blob, &generation, &status));
  EXPECT_EQ(status, 0u);
  EXPECT_NE(generation, 0u);
  EXPECT_EQ(p->value(1), -12.0);
  // A second sound before the first is adopted is refused and changes nothing.
  patch.values[0] = -3.0;
  ASSERT_EQ(state::encode_patch(patch, blob), 0);
  EXPECT_FALSE(p->load_patch(blob, nullptr, &status));
  EXPECT_EQ(status, 257u);
  EXPECT_EQ(p->value(1), -12.0);
  Block b;
  p->begin(kFrames);
  ASSERT_EQ(b.run(*p), 0u);
  EXPECT_EQ(p->accepted_generation.load(), generation);
  EXPECT_EQ(p->value(1), -12.0);
  // A blob the codec refuses keeps the sound.
  const std::vector<uint8_t> junk(100, 7);
  EXPECT_FALSE(p->load_patch(junk, nullptr, &status));
  EXPECT_NE(status, 0u);
  EXPECT_EQ(p->value(1), -12.0);
}

TEST(Processor, FlushedChangesReachTheNextBlock) {
  auto p = active_processor(kFrames);
  ASSERT_TRUE(p->flush_parameter(2, 0.75));
  ASSERT_TRUE(p->flush_parameter(kBypassId, 1.0));
  EXPECT_FALSE(p->flush_parameter(2, 7.0));
  EXPECT_EQ(p->value(2), 0.75);
  p->begin(kFrames);
  EXPECT_EQ(p->event_count, 1u);
  EXPECT_EQ(p->bypass_count, 1u);
  Block b;
  ASSERT_EQ(b.run(*p), 0u);
  EXPECT_EQ(p->value(2), 0.75);
  EXPECT_EQ(p->value(kBypassId), 1.0);
}

// A block refused because the control side held the runtime hands its host
// values to the next block, and the host was answered as if they played. A
// reset (the host starting or stopping processing) or a deactivation may
// come before that block: the values still play and are saved, and what the
// host does after them (a value, a state) is the later word.
TEST(Processor, ValuesARefusedBlockCarriedOutliveAResetOrDeactivationAndYieldToLaterWords) {
  std::vector<uint8_t> restored;
  {
    Processor source;
    ASSERT_TRUE(source.cache(1, -15.0));
    restored = source.save();
  }
  enum Later { kNothing, kValue, kState };
  struct Case {
    const char* name;
    bool reset, deactivate;
    Later later;
    double value, bypass;
  };
  const Case cases[] = {
      {"reset", true, false, kNothing, -20.0, 1.0},
      {"reset, a state", true, false, kState, -15.0, 0.0},
      {"reset, deactivation", true, true, kNothing, -20.0, 1.0},
      {"deactivation", false, true, kNothing, -20.0, 1.0},
      {"deactivation, a value while inactive", false, true, kValue, -30.0, 1.0},
      {"deactivation, a state while inactive", false, true, kState, -15.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = active_processor(kFrames);
    Block b;
    p->begin(kFrames);
    ASSERT_EQ(b.run(*p), 0u);
    ASSERT_EQ(p->value(1), -6.0);
    p->begin(kFrames);
    ASSERT_TRUE(p->parameter(0, 1, -20.0));
    ASSERT_TRUE(p->parameter(3, kBypassId, 1.0));
    ProcessorTestSeam::hold_runtime(*p);
    ASSERT_EQ(b.run(*p), uint32_t(ZS_STATUS_BUSY));
    ProcessorTestSeam::free_runtime(*p);
    ASSERT_TRUE(p->handed_on());
    if (c.reset) p->reset();
    if (!c.deactivate && c.later == kState) {
      ASSERT_TRUE(p->load(restored));
      p->reset();  // processing starts again
    }
    if (c.deactivate) {
      p->deactivate();
      EXPECT_EQ(p->value(1), -20.0) << "deactivated without the carried value";
      EXPECT_EQ(p->value(kBypassId), 1.0);
      if (c.later == kValue) {
        ASSERT_TRUE(p->cache(1, -30.0));
      } else if (c.later == kState) {
        ASSERT_TRUE(p->load(restored));
      }
      ASSERT_TRUE(p->activate(48000.0, kFrames));
    }
    for (int i = 0; i < 4; ++i) {
      p->begin(kFrames);
      ASSERT_EQ(b.run(*p), 0u);
    }
    EXPECT_EQ(p->value(1), c.value);
    EXPECT_EQ(p->value(kBypassId), c.bypass);
    p->deactivate();
    EXPECT_EQ(p->value(1), c.value) << "saved";
  }
}

// A value the host flushed while stopped waits for the next block; a sound
// loaded before that block (a host state, a preset) is the later word, and a
// value flushed after it still plays.
TEST(Processor, AFlushedValueYieldsToASoundLoadedBeforeTheNextBlock) {
  std::vector<uint8_t> sound;
  {
    Processor source;
    ASSERT_TRUE(source.cache(1, -15.0));
    sound = source.patch();
  }
  auto p = active_processor(kFrames);
  Block b;
  ASSERT_TRUE(p->flush_parameter(1, -20.0));
  ASSERT_TRUE(p->flush_parameter(kBypassId, 1.0));
  ASSERT_TRUE(p->load_patch(sound, nullptr, nullptr));
  ASSERT_TRUE(p->flush_parameter(2, 0.75));
  for (int i = 0; i < 4; ++i) {
    p->begin(kFrames);
    ASSERT_EQ(b.run(*p), 0u);
  }
  EXPECT_EQ(p->value(1), -15.0) << "the older flushed value played over the sound";
  EXPECT_EQ(p->value(2), 0.75);
}

// Values a refused block carried are older than a sound loaded while the
// host still plays (a host state, a preset), with or without a reset after
// it: the sound plays and is saved, as it does when the block was taken.
TEST(Processor, ValuesARefusedBlockCarriedYieldToASoundLoadedWhileActive) {
  std::vector<uint8_t> state, sound;
  {
    Processor source;
    ASSERT_TRUE(source.cache(1, -15.0));
    state = source.save();
    sound = source.patch();
  }
  struct Case {
    const char* name;
    bool preset, reset, refused;
  };
  const Case cases[] = {
      {"host state", false, false, true},       {"host state, reset", false, true, true},
      {"preset", true, false, true},            {"preset, reset", true, true, true},
      {"host state, block taken", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = active_processor(kFrames);
    Block b;
    p->begin(kFrames);
    ASSERT_EQ(b.run(*p), 0u);
    p->begin(kFrames);
    ASSERT_TRUE(p->parameter(0, 1, -20.0));
    ASSERT_TRUE(p->parameter(5, kBypassId, 1.0));
    if (c.refused) ProcessorTestSeam::hold_runtime(*p);
    ASSERT_EQ(b.run(*p), c.refused ? uint32_t(ZS_STATUS_BUSY) : 0u);
    ProcessorTestSeam::free_runtime(*p);
    if (c.preset) {
      ASSERT_TRUE(p->load_patch(sound, nullptr, nullptr));
    } else {
      ASSERT_TRUE(p->load(state));
    }
    if (c.reset) p->reset();
    for (int i = 0; i < 6; ++i) {
      p->begin(kFrames);
      ASSERT_EQ(b.run(*p), 0u);
    }
    EXPECT_EQ(p->value(1), -15.0) << "the carried -20, given before the sound, played over it";
    EXPECT_EQ(p->value(kBypassId), c.preset ? 1.0 : 0.0) << "a preset keeps the bypass, a host state sets it";
    p->deactivate();
    EXPECT_EQ(p->value(1), -15.0) << "saved";
  }
}

// A block refused while a host state is held: its automation came after that
// state and plays once it lands (the host was answered as if it played), so
// every save meanwhile holds it on top of the held state.
TEST(Processor, ValuesARefusedBlockCarriedBehindAHeldStateAreSavedOnTopOfIt) {
  std::vector<uint8_t> state;
  {
    Processor source;
    ASSERT_TRUE(source.cache(1, -15.0));
    state = source.save();
  }
  const auto saved = [](Processor& p) {
    std::span<const uint8_t> sound;
    bool bypass = false;
    state::Patch patch{};
    const std::vector<uint8_t> bytes = p.save();
    EXPECT_TRUE(unwrap_state(bytes, sound, bypass));
    EXPECT_EQ(state::decode_patch(sound, patch), 0);
    return std::pair{patch.values[0], bypass};
  };
  auto p = active_processor(kFrames);
  Block b;
  p->begin(kFrames);
  ASSERT_EQ(b.run(*p), 0u);
  ASSERT_TRUE(p->load(state));  // waits for a block
  p->begin(kFrames);
  ASSERT_TRUE(p->parameter(0, 1, -20.0));
  ASSERT_TRUE(p->parameter(3, kBypassId, 1.0));
  ProcessorTestSeam::hold_runtime(*p);
  ASSERT_EQ(b.run(*p), uint32_t(ZS_STATUS_BUSY));
  ProcessorTestSeam::free_runtime(*p);
  EXPECT_EQ(saved(*p), std::pair(-20.0, true)) << "saved without the refused block's values";
  for (int i = 0; i < 4; ++i) {
    p->begin(kFrames);
    ASSERT_EQ(b.run(*p), 0u);
    EXPECT_EQ(saved(*p), std::pair(-20.0, true)) << "block " << i;
  }
  EXPECT_EQ(p->value(1), -20.0);
  EXPECT_EQ(p->value(kBypassId), 1.0);
}

// A save while the blocks that land a held host state run: the host's
// values given after the state are on top of it in the save whichever side
// of the landing the save reads them, and when a value flushed right after
// those blocks makes the audio side start its list afresh.
TEST(Processor, ASaveBesideTheBlockThatLandsAHeldStateKeepsTheValuesGivenAfterIt) {
  std::vector<uint8_t> state;
  {
    Processor source;
    ASSERT_TRUE(source.cache(1, -15.0));
    state = source.save();
  }
  for (const bool flushed_after : {false, true}) {
    SCOPED_TRACE(flushed_after ? "a value flushed after those blocks" : "those blocks alone");
    ProcessorTestSeam::AfterLandedAsked p;
    ASSERT_TRUE(p.activate(48000.0, kFrames));
    Block b;
    p.begin(kFrames);
    ASSERT_EQ(b.run(p), 0u);
    ASSERT_TRUE(p.load(state));  // waits for a block
    p.begin(0);
    ASSERT_TRUE(p.flush_parameter(1, -20.0));
    // The save asks whether the state landed (not yet), and the blocks that
    // take it and then put the flushed value in run before the save reads on.
    p.meanwhile = [&] {
      for (int k = 0; k < 4 && (k == 0 || p.values_waiting() != 0); ++k) {
        p.begin(kFrames);
        ASSERT_EQ(b.run(p), 0u);
      }
      ASSERT_EQ(p.values_waiting(), 0u);
      if (flushed_after) EXPECT_TRUE(p.flush_parameter(2, 0.25));
    };
    const std::vector<uint8_t> saved = p.save();
    ASSERT_FALSE(p.meanwhile) << "the save never asked";
    std::span<const uint8_t> sound;
    bool bypass = false;
    state::Patch patch{};
    ASSERT_TRUE(unwrap_state(saved, sound, bypass));
    ASSERT_EQ(state::decode_patch(sound, patch), 0);
    EXPECT_EQ(patch.values[0], -20.0) << "saved the state without the value given after it";
    unsigned row = 0;
    while (parameter_info(row)->id != 2) ++row;
    if (flushed_after) EXPECT_EQ(patch.values[row], 0.25);
    EXPECT_EQ(p.value(1), -20.0);
  }
}

// A host state the plug-in refuses (a valid wrapper around a broken sound)
// replaces nothing: the host's value waiting behind a sound still on its
// way still lands.
TEST(Processor, ValuesWaitingBeforeARefusedHostStateStillLand) {
  std::vector<uint8_t> restored;
  {
    Processor source;
    ASSERT_TRUE(source.cache(1, -15.0));
    restored = source.save();
  }
  std::vector<uint8_t> broken = restored;
  for (size_t i = 16; i < broken.size(); i += 5) broken[i] ^= 0x5a;
  auto p = active_processor(kFrames);
  Block b;
  p->begin(kFrames);
  ASSERT_EQ(b.run(*p), 0u);
  ASSERT_TRUE(p->load(restored));
  p->begin(kFrames);
  ASSERT_TRUE(p->parameter(0, 1, -20.0));
  ASSERT_EQ(b.run(*p), 0u);
  EXPECT_FALSE(p->load(broken));
  for (int i = 0; i < 6; ++i) {
    p->begin(kFrames);
    ASSERT_EQ(b.run(*p), 0u);
  }
  EXPECT_EQ(p->value(1), -20.0) << "the value given before the refused state was dropped";
  p->deactivate();
}

// Blocks in a row refused, each within the block limit on its own: the
// next block still takes them all, with the last value given winning; one
// that is refused as invalid (visibly) loses its own values, not those the
// blocks before it carried.
TEST(Processor, BlocksRefusedInARowEachWithinTheLimitLoseNoValue) {
  struct Case {
    const char* name;
    int refused;       // blocks refused busy, from the first
    bool second_over;  // the second block gives more than the limit on its own
    double value;
  };
  const Case cases[] = {
      {"one refused", 1, false, -25.0},
      {"two refused", 2, false, -25.0},
      {"one refused, the second invalid", 1, true, -20.0},
      {"two refused, the second invalid", 2, true, -20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = active_processor(kFrames);
    Block b;
    p->begin(kFrames);
    ASSERT_EQ(b.run(*p), 0u);
    uint32_t status[2] = {};
    for (int block = 0; block < 2; ++block) {
      p->begin(kFrames);
      const int points = block == 1 && c.second_over ? int(kMaxQueued) + 1 : 600;
      bool taken = true;
      for (int k = 0; k < points; ++k) {
        const double v = k == points - 1 ? (block == 0 ? -20.0 : -25.0) : -30.0 + (k % 10);
        taken = p->parameter(unsigned(k * kFrames / unsigned(points)), 1, v) && taken;
      }
      EXPECT_EQ(taken, !(block == 1 && c.second_over)) << "block " << block;
      if (block < c.refused) ProcessorTestSeam::hold_runtime(*p);
      status[block] = b.run(*p);
      ProcessorTestSeam::free_runtime(*p);
    }
    EXPECT_EQ(status[0], uint32_t(ZS_STATUS_BUSY));
    if (c.second_over) {
      EXPECT_NE(status[1], 0u) << "an invalid block is refused";
      p->reset();  // the host's answer to a failed block
    } else {
      EXPECT_EQ(status[1], c.refused == 2 ? uint32_t(ZS_STATUS_BUSY) : 0u) << "a block within the limit";
    }
    for (int i = 0; i < 3; ++i) {
      p->begin(kFrames);
      ASSERT_EQ(b.run(*p), 0u);
    }
    EXPECT_EQ(p->value(1), c.value);
  }
}

// The values waiting for a block never crowd out the block's own events:
// a full block after them still plays, and they land in order.
TEST(Processor, WaitingValuesLeaveTheBlockItsWholeLimit) {
  auto p = active_processor(kFrames);
  Block b;
  ASSERT_TRUE(p->flush_parameter(1, -20.0));
  ASSERT_TRUE(p->flush_parameter(2, 0.75));
  ASSERT_TRUE(p->flush_parameter(kBypassId, 1.0));
  p->begin(kFrames);
  for (unsigned k = 0; k < kMaxQueued; ++k) ASSERT_TRUE(p->parameter(k * kFrames / kMaxQueued, 2, 0.5)) << k;
  ASSERT_EQ(b.run(*p), 0u);
  EXPECT_EQ(p->value(2), 0.5) << "the block's own value is the later word";
  EXPECT_EQ(p->value(kBypassId), 1.0);
  p->begin(kFrames);
  ASSERT_EQ(b.run(*p), 0u);
  EXPECT_EQ(p->value(1), -20.0) << "a flushed value the block had no room for waited for the next";
  EXPECT_EQ(p->value(2), 0.5) << "and one the block moved again went";
}

TEST(Processor, ThePatternStepsAreValidatedAndKept) {
  Processor p;
  ZS_RuntimePattern pattern{};
  for (auto& s : pattern.steps) s = {1, 3, 90, 0, 0.5};
  uint64_t serial = 9;
  ASSERT_TRUE(p.pattern(pattern, 0, &serial));
  EXPECT_EQ(serial, 0u) << "inactive: no runtime submission";
  EXPECT_EQ(p.public_patch.pattern.steps[7].semitones, 3);
  pattern.steps[2].reserved = 1;
  EXPECT_FALSE(p.pattern(pattern, 0, nullptr));
  pattern.steps[2].reserved = 0;
  pattern.steps[2].velocity = 0;
  EXPECT_FALSE(p.pattern(pattern, 0, nullptr));
  ASSERT_TRUE(p.activate(48000.0, 256));
  pattern.steps[2].velocity = 64;
  EXPECT_FALSE(p.pattern(pattern, p.core_generation + 7, nullptr)) << "a stale generation";
  ASSERT_TRUE(p.pattern(pattern, p.core_generation, &serial));
  EXPECT_NE(serial, 0u);
}

TEST(Processor, TheAudioPathDoesNotAllocate) {
  auto p = active_processor(kFrames);
  Block b;
  ZS_TransportSegment s{};
  s.flags = ZS_TRANSPORT_POSITION | ZS_TRANSPORT_PLAYING;
  zendri::test::AllocTrap trap;
  for (int block = 0; block < 4; ++block) {
    p->begin(kFrames);
    p->event(note(ZS_EVENT_NOTE_ON, 3, block + 1, 60 + block, 0.8));
    p->parameter(7, 2, 0.1 * block);
    p->parameter(9, kBypassId, block == 2 ? 1.0 : 0.0);
    p->transport(s);
    ASSERT_EQ(b.run(*p), 0u);
    p->flush_parameter(2, 0.2);
  }
  EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zendri_synth::formats
