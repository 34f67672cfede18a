// Whole cores, with their voice pools, rendered on every instruction-set path
// the processor offers must give the same bits as the portable path: the
// vector kernels are only faster forms of the same per-sample algorithm, and
// voices that share a span's control pass make what each would alone.
#include "synth/runtime/vector_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "synth/runtime/core.h"
#include "synth/runtime/test_events.h"
#include "synth/runtime/voice.h"
#include "synth/runtime/voice_patches.h"

namespace zendri_synth {
namespace {

using dsp::VectorPath;

std::shared_ptr<const Resources> resources() {
  static const auto shared = std::make_shared<const Resources>();
  return shared;
}

ZS_Event note_on(uint32_t frame, uint32_t key, uint64_t serial, double velocity) {
  ZS_Event e = test::note(ZS_EVENT_NOTE_ON, frame, key, velocity);
  e.note.address.note_serial = serial;
  return e;
}

ZS_Event note_off(uint32_t frame, uint32_t key, uint64_t serial) {
  ZS_Event e = test::note(ZS_EVENT_NOTE_OFF, frame, key, 0.3);
  e.note.address.note_serial = serial;
  return e;
}

ZS_Event bend(uint32_t frame, uint32_t value) {
  ZS_Event e = test::controller(1, 1, 0, value);
  e.frame = frame;
  e.controller.source_key = test::note(ZS_EVENT_NOTE_ON, 0, 0, 1.0).note.address.source_key;
  return e;
}

ZS_Event expression(uint32_t frame, const ZS_Event& on, uint32_t kind, double value) {
  ZS_Event e = test::event(ZS_EVENT_NOTE_EXPRESSION, frame);
  e.expression.address = on.note.address;
  e.expression.expression = kind;
  e.expression.value = value;
  return e;
}

struct Block {
  uint32_t frames;
  std::vector<ZS_Event> events;
};

// Blocks that take every road through a core: chords and stolen voices,
// a block of per-note expressions only (the pool's one-pass renderer),
// sample-accurate control events, unison counts changing under sounding
// voices, a structural change behind its fade, glides between overlapping
// keys, pitch bend, releases and the tail.
std::vector<Block> script() {
  const ZS_Event chord[] = {note_on(0, 48, 1, 0.9), note_on(3, 55, 2, 0.6), note_on(17, 60, 3, 0.75),
                            note_on(40, 64, 4, 0.4)};
  std::vector<Block> blocks;
  blocks.push_back({512, {chord[0], chord[1], chord[2], chord[3]}});
  Block expressions{480, {}};
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t kind = i % 4;
    const double value = kind == 0 ? 0.07 * i - 1.0 : 0.03 * i;
    expressions.events.push_back(expression(i * 15, chord[i % 4], kind, value));
  }
  blocks.push_back(expressions);
  blocks.push_back({512,
                    {test::parameter(2304, 0.85, 5), test::parameter(1026, 2500.0, 33),
                     test::parameter(258, 2.4, 64), test::parameter(1, -18.0, 100), test::parameter(260, -40.0, 200)}});
  blocks.push_back({333,
                    {test::parameter(262, 2.0, 0), test::parameter(518, 3.0, 31), note_on(32, 67, 5, 1.0),
                     note_on(32, 71, 6, 0.2), note_off(90, 48, 1), bend(120, 12000)}});
  blocks.push_back({1, {test::parameter(263, 7.0, 0)}});
  blocks.push_back({700,
                    {test::parameter(17, 120.0, 0), test::parameter(1284, 0.3, 0), note_on(10, 50, 7, 0.8),
                     note_on(60, 57, 8, 0.5), test::parameter(257, 0.0, 100), note_on(400, 62, 9, 0.7),
                     note_off(450, 57, 8)}});
  blocks.push_back({512, {note_off(0, 55, 2), note_off(0, 60, 3), note_off(1, 64, 4), note_off(2, 67, 5)}});
  blocks.push_back({1024, {}});
  return blocks;
}

struct Scenario {
  const char* name;
  state::Patch patch;
};

std::vector<Scenario> scenarios() {
  state::Patch poly = test::heavy_patch();
  state::set_parameter(poly, 1792, 0.35);  // reverb on
  state::Patch legato = test::held_patch();
  state::set_parameter(legato, 16, 2.0);
  state::set_parameter(legato, 17, 60.0);
  state::Patch mono = test::heavy_patch();
  state::set_parameter(mono, 16, 1.0);
  state::set_parameter(mono, 17, 25.0);
  // Envelopes that hold within 10 ms and nothing moving the filter: the
  // pool runs the sounding voices' filters side by side, with voices
  // joining, releasing and being stolen between and inside spans.
  state::Patch held = test::heavy_patch();
  for (const auto& [id, value] : {std::pair{1280u, 1.0}, {1281u, 5.0}, {1296u, 2.0}, {1297u, 6.0}})
    state::set_parameter(held, id, value);
  // The same with a free-running LFO, which the voices of a span share,
  // and the first oscillator at the start of its shapes.
  state::Patch shared = held;
  state::set_parameter(shared, 1541, 0.0);
  state::set_parameter(shared, 258, 0.2);
  return {{"poly", poly},
          {"legato glide", legato},
          {"mono glide", mono},
          {"kick", test::kick_patch()},
          {"poly held", held},
          {"poly held free LFO", shared}};
}

std::vector<float> render(const Scenario& s, double rate, uint32_t voices) {
  Core core;
  EXPECT_TRUE(core.prepare_patch(1024, resources(), s.patch, voices, rate));
  std::vector<float> out, left(1024), right(1024);
  for (const Block& b : script()) {
    EXPECT_EQ(core.process(left.data(), right.data(), b.frames, b.events.data(), b.events.size(), nullptr, 0,
                           nullptr, nullptr),
              0u);
    out.insert(out.end(), left.begin(), left.begin() + b.frames);
    out.insert(out.end(), right.begin(), right.begin() + b.frames);
  }
  return out;
}

TEST(VectorPaths, WholeCoresGiveTheSameBitsOnEveryPath) {
  const VectorPath best = dsp::vector_path();
  if (best == VectorPath::portable) GTEST_SKIP() << "no AVX2 here";
  uint32_t comparisons = 0;
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    for (const Scenario& s : scenarios()) {
      // Four voices steal; seven leave groups with idle lanes; sixteen never
      // need to steal.
      for (const uint32_t voices : {4u, 7u, 16u}) {
        // The reference: the portable path, each voice making its own
        // control pass; the vector paths let the voices of a span share it.
        ASSERT_TRUE(dsp::force_vector_path(VectorPath::portable));
        dsp::set_span_sharing(false);
        const std::vector<float> portable = render(s, rate, voices);
        dsp::set_span_sharing(true);
        double energy = 0.0;
        for (const float x : portable) energy += double(x) * x;
        EXPECT_GT(energy, 0.0) << s.name;
        for (auto path = VectorPath::avx2; path <= best; path = static_cast<VectorPath>(int(path) + 1)) {
          ASSERT_TRUE(dsp::force_vector_path(path));
          const std::vector<float> vector = render(s, rate, voices);
          ASSERT_EQ(vector.size(), portable.size());
          size_t first = 0;
          while (first < vector.size() && std::memcmp(&vector[first], &portable[first], sizeof(float)) == 0) ++first;
          EXPECT_EQ(first, vector.size()) << s.name << " at " << rate << " Hz, " << voices << " voices, path "
                                          << int(path) << ": first difference at sample " << first;
          ++comparisons;
        }
      }
    }
  }
  dsp::force_vector_path(best);
  EXPECT_EQ(comparisons, best == VectorPath::avx512 ? 108u : 54u);
}

}  // namespace
}  // namespace zendri_synth
