// Voices' filter runs taken side by side must leave every voice exactly as
// its run alone does (the portable path runs each voice alone): output,
// filter state, smoother and fault count, whatever samples each run covers.
#include "synth/runtime/filter_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "synth/runtime/vector_path.h"

namespace zendri_synth {
namespace {

using FilterRun = dsp::Voice::FilterRun;
using dsp::Stereo;
using dsp::VectorPath;
using dsp::Voice;

struct Case {
  const char* name;
  std::vector<unsigned> from, to, pick;
  bool smoothed;  // every other voice runs the output smoother
  bool faults;    // voice 1 reads a NaN and a 2e12 sample, voice 2 runs an unstable filter
};

// The runs of one case: voice v's coefficients, gain, balance and inputs
// differ from every other's.
struct Voices {
  std::vector<std::unique_ptr<Voice>> voice;
  std::vector<FilterRun> run;
  std::vector<std::vector<Stereo>> out;

  explicit Voices(const Case& c) : run(c.from.size()), out(c.from.size(), std::vector<Stereo>(32)) {
    for (size_t v = 0; v < c.from.size(); ++v) {
      voice.push_back(std::make_unique<Voice>());
      FilterRun& r = run[v];
      const double g = 0.05 + 0.13 * v, k = 0.3 + 0.25 * v;
      const double a1 = 1.0 / (1.0 + g * (g + k));
      r.two_a1 = 2.0 * static_cast<float>(a1);
      r.two_a2 = 2.0 * static_cast<float>(g * a1);
      r.two_a3 = 2.0 * static_cast<float>(g * g * a1);
      r.k = static_cast<float>(k);
      if (c.faults && v == 2) r.two_a1 = 2.0 * 1.9;  // grows past the state limit
      const float weights[4] = {0.25f, 0.5f, 0.125f, 0.125f};
      for (unsigned w = 0; w < 4; ++w) r.weights[w] = c.pick[v] == 3 ? weights[w] : (w == c.pick[v] ? 1.0 : 0.0);
      r.pick = c.pick[v];
      r.gain = 0.4 + 0.1 * v;
      r.balance[0] = v % 3 == 1 ? 0.25 : 1.0;
      r.balance[1] = v % 3 == 2 ? 0.5 : 1.0;
      r.smoothing = c.smoothed && v % 2 == 1 ? 1.0f / 33.0f : 1.0f;
      for (unsigned i = 0; i < 32; ++i)
        r.raw[i] = {static_cast<float>(0.8 * std::sin(0.31 * (v + 1) * i + v)),
                    static_cast<float>(0.7 * std::cos(0.17 * (v + 2) * i))};
      if (c.faults && v == 1) {
        r.raw[c.from[v] + 1].right = NAN;
        r.raw[c.to[v] - 2].left = 2e12f;
      }
    }
  }

  // Two spans in a row over the case's samples, the second starting from
  // the state the first left.
  void play(const Case& c) {
    for (unsigned pass = 0; pass < 2; ++pass) {
      std::vector<FilterRun*> runs;
      for (size_t v = 0; v < run.size(); ++v) {
        run[v].voice = voice[v].get();
        run[v].out = out[v].data() + 0;
        run[v].from = c.from[v];
        run[v].to = c.to[v];
        runs.push_back(&run[v]);
      }
      dsp::run_filters(runs.data(), static_cast<unsigned>(runs.size()));
      if (pass == 0)
        for (auto& o : out) o.assign(32, Stereo{});
    }
  }
};

bool same_bits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

TEST(FilterRuns, SideBySideGiveEachVoiceItsBitsAlone) {
  const VectorPath best = dsp::vector_path();
  if (best == VectorPath::portable) GTEST_SKIP() << "no AVX2 here";
  const std::vector<Case> cases = {
      {"one live voice", {1}, {32}, {0}, false, false},
      {"two", {1, 1}, {32, 32}, {0, 0}, true, false},
      {"three, a lane idle", {1, 1, 1}, {32, 32, 32}, {1, 1, 1}, false, true},
      {"four, mixed outputs", {0, 0, 0, 0}, {32, 32, 32, 32}, {3, 3, 3, 3}, true, true},
      {"five: a group and one alone", {1, 1, 1, 1, 1}, {32, 32, 32, 32, 32}, {2, 2, 2, 2, 2}, true, true},
      {"starting and ending apart", {0, 3, 1, 5, 2, 0, 7}, {32, 20, 31, 32, 9, 28, 32}, {0, 0, 0, 0, 0, 0, 0},
       true, true},
      {"no sample in common", {0, 12, 3}, {10, 32, 25}, {3, 3, 3}, true, true},
      {"different outputs", {1, 1, 1, 1}, {32, 32, 32, 32}, {0, 1, 0, 2}, false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dsp::force_vector_path(VectorPath::portable));
    Voices alone(c);
    alone.play(c);
    for (auto path = VectorPath::avx2; path <= best; path = static_cast<VectorPath>(int(path) + 1)) {
      ASSERT_TRUE(dsp::force_vector_path(path));
      Voices grouped(c);
      grouped.play(c);
      for (size_t v = 0; v < c.from.size(); ++v) {
        const std::string where = std::string(c.name) + ", path " + std::to_string(int(path)) + ", voice " +
                                  std::to_string(v);
        EXPECT_TRUE(same_bits(grouped.out[v].data(), alone.out[v].data(), 32 * sizeof(Stereo))) << where;
        EXPECT_TRUE(same_bits(grouped.voice[v]->filter_state, alone.voice[v]->filter_state, sizeof(float) * 4))
            << where;
        EXPECT_TRUE(same_bits(&grouped.voice[v]->last_output, &alone.voice[v]->last_output, sizeof(Stereo)))
            << where;
        EXPECT_EQ(grouped.voice[v]->filter_faults, alone.voice[v]->filter_faults) << where;
      }
    }
    // The cases reach what they are meant to: faults counted, and the
    // samples outside each run untouched.
    if (c.faults) {
      EXPECT_EQ(alone.voice[1]->filter_faults, 4u) << c.name;  // two bad samples, two spans
      EXPECT_GT(alone.voice[2]->filter_faults, 0u) << c.name;
    }
    for (size_t v = 0; v < c.from.size(); ++v)
      for (unsigned i = 0; i < 32; ++i)
        if (i < c.from[v] || i >= c.to[v]) {
          EXPECT_EQ(alone.out[v][i].left, 0.0f) << c.name;
        } else if (i == c.from[v] + 3 && !(c.faults && v == 2)) {
          EXPECT_NE(alone.out[v][i].left, 0.0f) << c.name << " voice " << v;
        }
  }
  dsp::force_vector_path(best);
}

}  // namespace
}  // namespace zendri_synth
