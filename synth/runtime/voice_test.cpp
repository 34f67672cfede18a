#include "synth/runtime/voice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "synth/runtime/voice_patches.h"
#include "synth/runtime/vector_path.h"
#include "synth/runtime/voice_rig.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/source_dir.h"

using namespace zendri_synth;
using dsp::Stereo;
using dsp::Voice;
using test::VoiceRig;

namespace {

const Resources& resources() { return test::shared_resources(); }

Performance played(double velocity) {
  Performance p;
  p.velocity = velocity;
  return p;
}

// Plays a note from time 0, releasing it at `off` (none when negative), in
// spans cut at multiples of `split`.
std::vector<Stereo> play(const state::Patch& patch, unsigned note, double velocity, unsigned frames, int off,
                         unsigned split, uint64_t serial = 0, double smoothing = 0.0) {
  VoiceRig rig(resources(), patch, 48000.0);
  EXPECT_TRUE(rig.ok);
  auto voice = std::make_unique<Voice>();
  Performance performance = played(velocity);
  performance.smoothing = smoothing;
  rig.start(*voice, note, performance, serial);
  std::vector<Stereo> out(frames);
  unsigned done = 0;
  const unsigned release_at = off < 0 ? frames : static_cast<unsigned>(off);
  done = rig.render(*voice, out.data(), release_at, 0, split, performance);
  if (done == release_at && off >= 0) {
    rig.modulation->set_time(release_at);
    voice->release(rig.envelopes, *rig.modulation, performance);
    done += rig.render(*voice, out.data() + done, frames - done, release_at, split, performance);
  }
  return out;
}

// A note for the per-sample reference written with numpy.
struct ReferenceNote {
  state::Patch patch;
  unsigned note;
  double velocity;
  unsigned frames;
  int off;
  uint64_t serial = 0;
};

// The notes through the reference, in one run of it (loading numpy takes
// longer than rendering a short note).
std::vector<std::vector<Stereo>> reference(const std::vector<ReferenceNote>& notes) {
  std::string command = "/usr/bin/python3 " + zendri::test::shell_source_path("tools/synth_voice_reference.py");
  std::vector<std::string> paths;
  char number[64];
  const auto arg = [&](const char* key, double value) {
    std::snprintf(number, sizeof number, " %s=%.17g", key, value);
    command += number;
  };
  for (const ReferenceNote& n : notes) {
    SourceSettings sources;
    extract_sources(n.patch, sources);
    char path[] = "/tmp/synth-voice-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    paths.push_back(path);
    command += (paths.size() > 1 ? " -- " : " ") + paths.back();
    arg("rate", 48000);
    arg("note", n.note);
    arg("velocity", n.velocity);
    arg("frames", n.frames);
    arg("off", n.off);
    arg("seed", 0x5EED);
    arg("serial", static_cast<double>(n.serial));
    arg("shaped", sources.shaped);
    arg("kick", sources.kick);
    for (unsigned row = 0; row < kParameterCount; ++row) {
      const std::string key = "p" + std::to_string(parameters[row].id);
      arg(key.c_str(), n.patch.values[row]);
    }
    for (uint32_t i = 0; i < n.patch.route_count; ++i) {
      const state::Route& r = n.patch.routes[i];
      if (!r.enabled) continue;
      std::snprintf(number, sizeof number, " route=%u,%u,%.17g", r.source, r.target, r.amount);
      command += number;
    }
  }
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::vector<Stereo>> outs;
  for (std::size_t k = 0; k < notes.size(); ++k) {
    std::vector<Stereo> out(notes[k].frames);
    std::ifstream in(paths[k], std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(Stereo)));
    EXPECT_TRUE(in.good()) << paths[k];
    std::filesystem::remove(paths[k]);
    outs.push_back(std::move(out));
  }
  return outs;
}


double peak(const std::vector<Stereo>& s) {
  double p = 0.0;
  for (const Stereo& x : s) p = std::max({p, std::fabs(double(x.left)), std::fabs(double(x.right))});
  return p;
}

// The portable path against every vector path the processor has, AVX2 alone
// included, bit for bit; leaves the portable path forced.
void expect_same_bits_on_every_path(const state::Patch& patch, unsigned split, dsp::VectorPath best,
                                    const std::string& label, unsigned note = 57) {
  ASSERT_TRUE(dsp::force_vector_path(dsp::VectorPath::portable));
  const std::vector<Stereo> portable = play(patch, note, 0.8, 4000, 2500, split);
  ASSERT_GT(peak(portable), 0.001) << label;
  for (auto path = dsp::VectorPath::avx2; path <= best; path = static_cast<dsp::VectorPath>(int(path) + 1)) {
    ASSERT_TRUE(dsp::force_vector_path(path));
    const std::vector<Stereo> vector = play(patch, note, 0.8, 4000, 2500, split);
    for (unsigned i = 0; i < portable.size(); ++i) {
      ASSERT_EQ(portable[i].left, vector[i].left) << label << " path " << int(path) << " split " << split << " frame " << i;
      ASSERT_EQ(portable[i].right, vector[i].right) << label << " path " << int(path) << " split " << split << " frame " << i;
    }
  }
}

}  // namespace

// Each patch rendered through the voice and through numpy's straightforward

TEST(VoiceRender, MatchesThePerSampleReference) {
  struct Case {
    const char* name;
    state::Patch patch;
    unsigned note;
    double velocity;
    int off;
  };
  const Case cases[] = {{"initial", state::init_patch(), 60, 0.8, 3000},
                        {"heavy", test::heavy_patch(), 48, 0.9, 3000},
                        {"heavy high", test::heavy_patch(), 96, 0.5, 2000},
                        {"held", test::held_patch(), 55, 0.7, 4000},
                        {"kick", test::kick_patch(), 36, 1.0, -1}};
  constexpr unsigned kFrames = 4800;
  std::vector<ReferenceNote> notes;
  for (const Case& c : cases) notes.push_back({c.patch, c.note, c.velocity, kFrames, c.off});
  const std::vector<std::vector<Stereo>> references = reference(notes);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::vector<Stereo> ours = play(c.patch, c.note, c.velocity, kFrames, c.off, 32);
    const std::vector<Stereo>& theirs = references[k];
    ASSERT_GT(peak(theirs), 0.01) << c.name;
    double worst = 0.0;
    unsigned at = 0;
    for (unsigned i = 0; i < kFrames; ++i) {
      const double d = std::max(std::fabs(double(ours[i].left) - theirs[i].left),
                                std::fabs(double(ours[i].right) - theirs[i].right));
      if (d > worst) worst = d, at = i;
    }
    EXPECT_LT(worst, 1e-7) << c.name << " at frame " << at;
    std::printf("%-10s peak %.4f, largest difference %.3g\n", c.name, peak(theirs), worst);
  }
}

TEST(VoiceRender, BlockSplitsGiveIdenticalOutput) {
  // One-sample spans take the general control pass throughout; 32-sample
  // spans take the quiet one wherever no envelope stage ends inside them.
  // With the envelopes holding, the LFOs alone move anything. Without
  // LFO 2, LFO 1 moves oscillator 1 alone (every filter input holds, and
  // the output smoother runs), or the pan, or the cutoff too; LFO 2 as a
  // square moves the resonance and noise level only now and then, LFO 1 the
  // sub level.
  state::Patch held_random = test::held_patch();
  state::set_parameter(held_random, 1553, 4);  // LFO 2 samples and holds
  state::Patch held_still = test::held_patch();
  state::set_parameter(held_still, 1552, 0);
  state::Patch held_pan = held_still, held_cutoff = held_still, held_square = test::held_patch();
  test::route(held_pan, 6, 2, 0.5);
  test::route(held_cutoff, 6, 1026, 0.3);
  state::set_parameter(held_square, 1553, 3);
  test::route(held_square, 6, 769, 0.4);
  test::route(held_square, 7, 785, 0.3);
  // Without a routed source the sources of a span come after its control
  // pass: four-slot tables, sub and noise beside envelope- and LFO-moved
  // filter inputs, a sine; held, with LFOs on the cutoff and the pan, or
  // with every filter input holding.
  state::Patch unrouted = test::heavy_patch();
  unrouted.route_count = 0;
  test::route(unrouted, 5, 1026, 0.4);
  test::route(unrouted, 6, 1026, 0.2);
  state::Patch unrouted_sine = unrouted;
  state::set_parameter(unrouted_sine, 257, 0);
  state::set_parameter(unrouted_sine, 518, 2);
  state::Patch unrouted_still = test::held_patch();
  unrouted_still.route_count = 0;
  state::Patch unrouted_held = unrouted_still;
  test::route(unrouted_held, 6, 1026, 0.2);
  test::route(unrouted_held, 7, 2, 0.5);
  const struct {
    state::Patch patch;
    double smoothing;
  } cases[] = {{test::heavy_patch(), 0.0}, {state::init_patch(), 0.0}, {test::kick_patch(), 0.0},
               {test::held_patch(), 0.0},  {held_random, 0.0},         {held_still, 0.6},
               {held_pan, 0.0},            {held_cutoff, 0.0},         {held_square, 0.0},
               {unrouted, 0.0},            {unrouted, 0.6},            {unrouted_sine, 0.0},
               {unrouted_still, 0.3},      {unrouted_held, 0.0}};
  for (const auto& c : cases) {
    const std::vector<Stereo> whole = play(c.patch, 50, 0.7, 3000, 1700, 32, 0, c.smoothing);
    for (unsigned split : {1u, 7u, 64u, 512u}) {
      const std::vector<Stereo> cut = play(c.patch, 50, 0.7, 3000, 1700, split, 0, c.smoothing);
      for (unsigned i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(whole[i].left, cut[i].left) << "split " << split << " frame " << i;
        ASSERT_EQ(whole[i].right, cut[i].right) << "split " << split << " frame " << i;
      }
    }
  }
}

// A held voice of the initial sound takes the quiet control pass as often
// with no route at all as with one route that never moves, and in both gives
// the bits of the general pass (one-sample spans).
TEST(VoiceRender, VoicesWithoutRoutesTakeTheQuietPass) {
  state::Patch none = state::init_patch();
  none.route_count = 0;
  state::Patch still = none;
  test::route(still, 10, 2, 0.5);  // pressure, held at 0 -> pan
  const auto run = [&](const state::Patch& patch, unsigned split, uint64_t& quiet) {
    VoiceRig rig(resources(), patch, 48000.0);
    EXPECT_TRUE(rig.ok);
    auto voice = std::make_unique<Voice>();
    const Performance p = played(0.8);
    rig.start(*voice, 60, p);
    std::vector<Stereo> out(4096);
    EXPECT_EQ(rig.render(*voice, out.data(), 4096, 0, split, p), 4096u);
    quiet = voice->quiet_spans;
    return out;
  };
  uint64_t quiet[2] = {}, general = 0;
  for (int k = 0; k < 2; ++k) {
    const state::Patch& patch = k == 0 ? none : still;
    const std::vector<Stereo> spans = run(patch, 32, quiet[k]), samples = run(patch, 1, general);
    ASSERT_GT(peak(spans), 0.001);
    for (unsigned i = 0; i < spans.size(); ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>(spans[i]), std::bit_cast<uint64_t>(samples[i])) << k << " routes, frame " << i;
  }
  EXPECT_GT(quiet[1], 64u);
  EXPECT_EQ(quiet[0], quiet[1]);
}

// Pitch bends, pressure changes and cutoff glides between spans, apart: in
// one-sample spans the general control pass takes them, in 32-sample spans
// the quiet one. LFO 1 sits at 0, so that only a bend retunes oscillator 1
// (its fine tune is routed) and only pressure moves oscillator 2's spread;
// without LFO 2 nothing moves the filter's inputs inside a span.
TEST(VoiceRender, ChangesBetweenSpansGiveIdenticalOutput) {
  state::Patch lfo2 = test::held_patch();
  state::set_parameter(lfo2, 1542, 0);
  test::route(lfo2, 10, 519, 0.5);  // pressure -> oscillator 2 spread
  state::Patch still = lfo2;
  state::set_parameter(still, 1552, 0);
  // Nothing routed to a source: the bends retune every slot between spans.
  state::Patch unrouted = still;
  unrouted.route_count = 0;
  for (const state::Patch& patch : {lfo2, still, unrouted}) {
    const auto run = [&](unsigned split) {
      VoiceRig rig(resources(), patch, 48000.0);
      auto voice = std::make_unique<Voice>();
      Performance p = played(0.8);
      rig.start(*voice, 52, p);
      std::vector<Stereo> out(4000);
      for (unsigned at = 0; at < out.size(); at += 40) {
        if (at % 80 == 40) p.pitch = 0.5 * std::sin(at * 0.01);
        if (at % 80 == 0) p.pressure = 0.5 + 0.5 * std::cos(at * 0.013);
        if (at > 0) voice->perform(p, *rig.sources, at % 80 == 0 ? 1u << dsp::kSourcePressure : 0u,
                                   rig.modulation->active_mask());
        if (at % 400 == 0) voice->cutoff.glide_to(0.3f + 0.2f * std::sin(at * 0.001f), 100);
        EXPECT_EQ(rig.render(*voice, out.data() + at, 40, at, split, p), 40u);
      }
      return out;
    };
    const std::vector<Stereo> general = run(1), quiet = run(32);
    ASSERT_GT(peak(general), 0.001);
    for (unsigned i = 0; i < general.size(); ++i) {
      ASSERT_EQ(general[i].left, quiet[i].left) << "frame " << i;
      ASSERT_EQ(general[i].right, quiet[i].right) << "frame " << i;
    }
  }
}

// The AVX2 kernels and the portable ones give the same bits, for patches
// that reach every kernel: four-slot table and sine oscillators, other
// unison counts, modulated width, spread and level, glides of pitch.
TEST(VoiceRender, VectorPathsGiveTheSameBits) {
  state::Patch sine = test::heavy_patch();
  state::set_parameter(sine, 257, 0);
  state::Patch three = test::heavy_patch();
  state::set_parameter(three, 518, 3);
  state::Patch routed = test::heavy_patch();
  test::route(routed, 6, 519, 0.4);
  test::route(routed, 5, 264, -0.5);
  test::route(routed, 6, 769, 0.5);
  // Spans where only oscillator 2 is steered, and where only the sub is.
  state::Patch second = test::heavy_patch();
  second.route_count = 0;
  test::route(second, 6, 514, 0.3);
  test::route(second, 6, 516, 0.2);
  state::Patch unsteered = test::heavy_patch();
  unsteered.route_count = 1;
  test::route(unsteered, 6, 769, 0.5);
  const dsp::VectorPath best = dsp::vector_path();
  if (best == dsp::VectorPath::portable) GTEST_SKIP() << "no AVX2 here";
  for (const state::Patch& patch :
       {test::heavy_patch(), sine, three, routed, second, unsteered, test::kick_patch(), test::held_patch()})
    for (unsigned split : {32u, 3u}) expect_same_bits_on_every_path(patch, split, best, "");
  // Nothing routed to a source: the sources of a span come a slot at a
  // time, in spans of even and odd lengths.
  state::Patch unrouted = test::heavy_patch();
  unrouted.route_count = 0;
  test::route(unrouted, 5, 1026, 0.4);
  for (const state::Patch& patch : {unrouted, state::init_patch()})
    for (unsigned split : {32u, 7u}) expect_same_bits_on_every_path(patch, split, best, "unrouted");
  // The top note, where oscillator 1's slots play within an octave of the
  // band limit and read one band level, here of the saw.
  state::Patch saw = test::heavy_patch();
  state::set_parameter(saw, 258, 0.2);
  expect_same_bits_on_every_path(saw, 32, best, "top note", 127);
  dsp::force_vector_path(best);
}

// The span form of the sub and the noise with either or both left out.
TEST(VoiceRender, SubAndNoiseAloneGiveTheSameBitsOnEveryPath) {
  const dsp::VectorPath best = dsp::vector_path();
  if (best == dsp::VectorPath::portable) GTEST_SKIP() << "no AVX2 here";
  for (const auto& [sub, noise] : {std::pair{0.0, 1.0}, std::pair{1.0, 0.0}, std::pair{0.0, 0.0}}) {
    state::Patch patch = test::heavy_patch();
    state::set_parameter(patch, 768, sub);
    state::set_parameter(patch, 784, noise);
    const std::string label = "sub " + std::to_string(sub) + " noise " + std::to_string(noise);
    for (unsigned split : {32u, 5u}) expect_same_bits_on_every_path(patch, split, best, label);
  }
  dsp::force_vector_path(best);
}

TEST(VoiceRender, RendersWithoutAllocating) {
  VoiceRig rig(resources(), test::heavy_patch(), 48000.0);
  auto voice = std::make_unique<Voice>();
  const Performance performance = played(1.0);
  Stereo out[32];
  zendri::test::AllocTrap trap;
  rig.start(*voice, 60, performance);
  for (uint64_t t = 0; t < 4800; t += 32) voice->render(out, 32, *rig.sources, rig.envelopes, rig.filter, *rig.lfos,
                                                        *rig.modulation, performance, t, rig.lfos->beats.data());
  voice->release(rig.envelopes, *rig.modulation, performance);
  voice->render(out, 3, *rig.sources, rig.envelopes, rig.filter, *rig.lfos, *rig.modulation, performance, 4800,
                rig.lfos->beats.data());
  EXPECT_EQ(trap.count(), 0u);
}

TEST(VoiceRender, VoiceEndsInsideASpan) {
  // Sustain 0: the voice ends when its 50 ms decay ends, 5 + 2400 samples in.
  VoiceRig rig(resources(), test::kick_patch(), 48000.0);
  auto voice = std::make_unique<Voice>();
  const Performance performance = played(1.0);
  rig.start(*voice, 36, performance);
  std::vector<Stereo> out(2432, Stereo{9.0f, 9.0f});
  const unsigned done = rig.render(*voice, out.data(), 2432, 0, 32, performance);
  EXPECT_EQ(done, 2405u);
  EXPECT_EQ(out[2404].left, 0.0f);
  EXPECT_EQ(out[2405].left, 9.0f);  // untouched after the end
  EXPECT_FALSE(voice->sounding());
  EXPECT_EQ(voice->render(out.data(), 32, *rig.sources, rig.envelopes, rig.filter, *rig.lfos, *rig.modulation,
                          performance, 2432, nullptr),
            0u);
  EXPECT_EQ(voice->render(out.data(), 0, *rig.sources, rig.envelopes, rig.filter, *rig.lfos, *rig.modulation,
                          performance, 2432, nullptr),
            0u);
}

TEST(VoiceLifecycle, EnvelopeTimingAndVelocity) {
  state::Patch patch = state::init_patch();
  state::set_parameter(patch, 1280, 0.1);  // 5 samples at 48 kHz
  state::set_parameter(patch, 1284, 1.0);
  VoiceRig rig(resources(), patch, 48000.0);
  auto voice = std::make_unique<Voice>();
  Stereo out[32];
  rig.start(*voice, 60, played(0.5));
  EXPECT_DOUBLE_EQ(voice->amp.peak, 0.0625);
  EXPECT_EQ(voice->amp.left, 5u);
  voice->render(out, 5, *rig.sources, rig.envelopes, rig.filter, *rig.lfos, *rig.modulation, played(0.5), 0, nullptr);
  EXPECT_EQ(voice->amp.level, voice->amp.peak);
  EXPECT_EQ(voice->amp.stage, dsp::EnvelopeState::kDecay);

  state::set_parameter(patch, 1284, 0.0);
  VoiceRig flat(resources(), patch, 48000.0);
  flat.start(*voice, 60, played(0.2));
  EXPECT_DOUBLE_EQ(voice->amp.peak, 0.125);
  // Velocity 0: silent, and over after attack plus decay.
  flat.start(*voice, 60, played(0.0));
  EXPECT_EQ(voice->amp.peak, 0.0);
  std::vector<Stereo> silent(20000);
  const unsigned done = flat.render(*voice, silent.data(), 20000, 0, 32, played(0.0));
  EXPECT_EQ(done, 5u + 9600u);
  EXPECT_EQ(peak(silent), 0.0);
}

TEST(VoiceLifecycle, ReleaseAndShortenedRelease) {
  VoiceRig rig(resources(), state::init_patch(), 48000.0);
  auto voice = std::make_unique<Voice>();
  const Performance p = played(1.0);
  rig.start(*voice, 60, p);
  std::vector<Stereo> out(100);
  rig.render(*voice, out.data(), 100, 0, 32, p);
  const double level = voice->amp.level;
  voice->release(rig.envelopes, *rig.modulation, p);
  EXPECT_EQ(voice->amp.stage, dsp::EnvelopeState::kRelease);
  EXPECT_EQ(voice->amp.left, 12000u);
  EXPECT_DOUBLE_EQ(voice->amp.aim, -0.01 * level);
  const dsp::EnvelopeState before = voice->amp;
  voice->release(rig.envelopes, *rig.modulation, p);  // already releasing
  EXPECT_EQ(voice->amp.left, before.left);
  voice->shorten_release(96);
  EXPECT_EQ(voice->amp.left, 96u);
  EXPECT_EQ(voice->amp.coefficient, 0.0);
  voice->amp.left = 40;
  voice->shorten_release(96);
  EXPECT_EQ(voice->amp.left, 40u);
  // A linear release of n samples reaches exactly 0 and ends the voice.
  voice->shorten_release(10);
  EXPECT_EQ(rig.render(*voice, out.data(), 32, 100, 32, p), 10u);
  EXPECT_FALSE(voice->sounding());
}

TEST(VoiceLifecycle, RetargetGlidesOrJumps) {
  VoiceRig rig(resources(), state::init_patch(), 48000.0);
  auto voice = std::make_unique<Voice>();
  const Performance p = played(1.0);
  rig.start(*voice, 60, p);
  std::vector<Stereo> out(480);
  rig.render(*voice, out.data(), 64, 0, 32, p);
  const dsp::EnvelopeState amp = voice->amp;
  const float random = voice->random;
  ZS_NoteAddress next{1, 9, 0, 0, 72, 0};
  voice->retarget(next, p, *rig.sources, rig.envelopes, *rig.lfos, *rig.modulation, 5, 64, 480, false);
  // Legato: the envelopes run on, the note values are new.
  EXPECT_EQ(voice->amp.stage, amp.stage);
  EXPECT_EQ(voice->amp.left, amp.left);
  EXPECT_NE(voice->random, random);
  EXPECT_EQ(voice->round_robin, 5);
  EXPECT_EQ(voice->pitch, 60.0);
  rig.render(*voice, out.data(), 240, 64, 32, p);
  EXPECT_NEAR(voice->pitch, 66.0, 1e-9);
  rig.render(*voice, out.data(), 240, 304, 32, p);
  EXPECT_EQ(voice->pitch, 72.0);
  EXPECT_EQ(voice->glide_left, 0u);
  // Glide 0 jumps; restart returns the envelope to its attack.
  next.note = 48;
  voice->retarget(next, p, *rig.sources, rig.envelopes, *rig.lfos, *rig.modulation, 6, 544, 0, true);
  EXPECT_EQ(voice->pitch, 48.0);
  EXPECT_EQ(voice->amp.stage, dsp::EnvelopeState::kAttack);
}

TEST(VoiceLifecycle, EffectiveValues) {
  state::Patch patch = test::heavy_patch();
  VoiceRig rig(resources(), patch, 48000.0);
  auto voice = std::make_unique<Voice>();
  const Performance p = played(1.0);
  rig.start(*voice, 60, p);
  // Not modulated: the patch's own value.
  EXPECT_DOUBLE_EQ(voice->effective(*rig.modulation, p, dsp::kSlotResonance, 0), 2.0);
  // Velocity 1 lowers osc 2's level by 0.2 of its 60 dB range.
  EXPECT_NEAR(voice->effective(*rig.modulation, p, 8, 0), -6.0 - 12.0, 1e-9);
  // Macro 1 at 0.3 adds 0.15 to osc 2's width.
  EXPECT_NEAR(voice->effective(*rig.modulation, p, 10, 0), 0.65, 1e-12);
  EXPECT_EQ(voice->effective(*rig.modulation, p, 25, 0), 0.0);
}

TEST(VoiceFilter, FaultsDryPathAndBalance) {
  VoiceRig rig(resources(), state::init_patch(), 48000.0);
  auto voice = std::make_unique<Voice>();
  rig.start(*voice, 60, played(1.0));
  const Voice::FilterInputs unit{1.0, 0.0, 0.0, 60.0, 0.0, 0.0};
  const float gain = 1.0f;
  voice->filter_step({0.5f, 0.5f}, unit, 1.0f, rig.filter, gain);
  Stereo y = voice->filter_step({NAN, 0.0f}, unit, 1.0f, rig.filter, gain);
  EXPECT_EQ(y.left, 0.0f);
  EXPECT_EQ(y.right, 0.0f);
  EXPECT_EQ(voice->filter_faults, 1u);
  for (float s : voice->filter_state) EXPECT_EQ(s, 0.0f);
  voice->filter_faults = ~0u;
  voice->filter_step({1e13f, 0.0f}, unit, 1.0f, rig.filter, gain);
  EXPECT_EQ(voice->filter_faults, ~0u);

  // Bypassed filter: the source passes unchanged; pan 0.5 halves the left.
  dsp::PreparedFilter bypass = rig.filter;
  ASSERT_EQ(bypass.parameter(1024, 0), 0u);
  for (unsigned w = 0; w < 4; ++w) voice->weights[w] = bypass.weights[w];
  y = voice->filter_step({0.25f, -0.5f}, {1.0, 0.5, 0.0, 60.0, 0.0, 0.0}, 1.0f, bypass, gain);
  EXPECT_EQ(y.left, 0.125f);
  EXPECT_EQ(y.right, -0.5f);
  y = voice->filter_step({0.25f, -0.5f}, {1.0, -1.0, 0.0, 60.0, 0.0, 0.0}, 1.0f, bypass, gain);
  EXPECT_EQ(y.right, 0.0f);
  EXPECT_EQ(y.left, 0.25f);
  // Smoothing 1 at 48 kHz: a one-pole step of 1/33 toward the new sample.
  voice->last_output = {};
  y = voice->filter_step({0.33f, 0.0f}, unit, 1.0f / 33.0f, bypass, gain);
  EXPECT_FLOAT_EQ(y.left, 0.01f);

  // A cutoff change alone recomputes g but keeps the damping lookup.
  rig.start(*voice, 60, played(1.0));
  voice->filter_step({0.1f, 0.1f}, unit, 1.0f, rig.filter, gain);
  const double damping = voice->damping;
  const float a1 = voice->filter_a1;
  voice->filter_step({0.1f, 0.1f}, {1.0, 0.0, 0.0, 72.0, 0.0, 0.0}, 1.0f, rig.filter, gain);
  EXPECT_EQ(voice->filter_a1, a1);  // key tracking 0: pitch does not move the cutoff
  voice->key_tracking.value = 1.0f;
  voice->filter_step({0.1f, 0.1f}, {1.0, 0.0, 0.0, 72.0, 0.0, 0.0}, 1.0f, rig.filter, gain);
  EXPECT_EQ(voice->last_cutoff, static_cast<float>(rig.filter.cutoff_position + 12.0 / 119.58941141594505));
  EXPECT_EQ(voice->damping, damping);
}

TEST(VoiceRender, SampleAndHoldDrawsPerVoiceOrShared) {
  for (const bool restart : {true, false}) {
    state::Patch patch = state::init_patch();
    state::set_parameter(patch, 1537, 4);  // sample and hold
    state::set_parameter(patch, 1538, 30);
    state::set_parameter(patch, 1541, restart ? 1 : 0);
    state::set_parameter(patch, 2305, 1.0);  // macro 2 opens the LFO depth
    VoiceRig rig(resources(), patch, 48000.0);
    auto a = std::make_unique<Voice>();
    auto b = std::make_unique<Voice>();
    const Performance p = played(1.0);
    rig.start(*a, 60, p, 1);
    rig.start(*b, 60, p, 2);
    std::vector<Stereo> out(32);
    std::vector<float> first, second;
    for (uint64_t t = 0; t < 9600; t += 32) {
      rig.render(*a, out.data(), 32, t, 32, p);
      rig.render(*b, out.data(), 32, t, 32, p);
      first.push_back(a->lfos.output[0]);
      second.push_back(b->lfos.output[0]);
    }
    // 30 Hz over 0.2 s: about six held values each.
    std::set<float> held(first.begin(), first.end());
    EXPECT_GE(held.size(), 5u);
    EXPECT_LE(held.size(), 8u);
    EXPECT_EQ(first == second, !restart);
  }
}

// Voices rendering the same span with the same LFO phase origin read one
// copy of its shape; a voice with another origin, span or shape makes its
// own. Each voice of a shared rig must give the bits it gives alone.
TEST(VoiceRender, VoicesShareAnLfoShapeOnlyWhereItIsTheirs) {
  struct Player {
    unsigned note;
    uint64_t start;
    unsigned split;
    unsigned head;  // frames of each round rendered before the other players', 0: none
  };
  // a renders a few frames of each round first, the rest last; b and d
  // start with it; c has another origin under restart; d cuts other spans.
  const Player players[] = {{52, 0, 32, 5}, {48, 0, 32, 0}, {60, 45, 32, 0}, {67, 0, 13, 0}};
  constexpr uint64_t kEnd = 1600;
  for (const unsigned shape : {0u, 1u, 2u, 3u})
    for (const bool restart : {true, false}) {
      state::Patch patch = test::heavy_patch();
      state::set_parameter(patch, 1537, shape);
      state::set_parameter(patch, 1538, 9.0);
      state::set_parameter(patch, 1541, restart ? 1 : 0);
      const Performance p = played(0.9);
      // One rig for all players, or a rig each; answers each player's frames.
      const auto play = [&](bool together) {
        std::vector<std::unique_ptr<VoiceRig>> rigs;
        for (unsigned k = 0; k < (together ? 1u : 4u); ++k)
          rigs.push_back(std::make_unique<VoiceRig>(resources(), patch, 48000.0));
        std::vector<std::unique_ptr<Voice>> voices;
        std::vector<std::vector<Stereo>> out(4, std::vector<Stereo>(kEnd));
        for (unsigned k = 0; k < 4; ++k) voices.push_back(std::make_unique<Voice>());
        uint64_t at[4] = {};
        // Player k renders up to `to` of its round.
        const auto part = [&](unsigned k, uint64_t t, uint64_t to) {
          const Player& pl = players[k];
          const VoiceRig& rig = *rigs[together ? 0 : k];
          const uint64_t from = std::max({t, pl.start, at[k]});
          if (from >= to) return;
          if (from == pl.start) rig.start(*voices[k], pl.note, p, k, pl.start);
          const unsigned frames = static_cast<unsigned>(to - from);
          EXPECT_EQ(rig.render(*voices[k], out[k].data() + from, frames, from, pl.split, p), frames);
          at[k] = to;
        };
        for (uint64_t t = 0; t < kEnd; t += 32) {
          for (unsigned k = 0; k < 4; ++k) part(k, t, t + (players[k].head != 0 ? players[k].head : 32));
          for (unsigned k = 0; k < 4; ++k) part(k, t, t + 32);
        }
        return out;
      };
      const auto alone = play(false), together = play(true);
      for (unsigned k = 0; k < 4; ++k) {
        ASSERT_GT(peak(alone[k]), 0.001);
        for (uint64_t i = 0; i < kEnd; ++i) {
          ASSERT_EQ(std::bit_cast<uint32_t>(alone[k][i].left), std::bit_cast<uint32_t>(together[k][i].left))
              << "shape " << shape << " restart " << restart << " voice " << k << " frame " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>(alone[k][i].right), std::bit_cast<uint32_t>(together[k][i].right))
              << "shape " << shape << " restart " << restart << " voice " << k << " frame " << i;
        }
      }
    }
}

// Voices of one span whose envelopes hold and whose LFOs give the same
// outputs take the first one's control pass; each must still sound as it
// does alone (a rig of its own, where no other voice's pass exists). a, c,
// f and d start together, c bent half a semitone, d cutting its spans at
// other places; under restart b's LFO has another origin and it steps
// through its envelopes between a and c, rewriting the curves a claimed; e
// holds with another origin. With
// LFO 1 (sample and hold) also on the second oscillator, whose level the
// velocity moves, that oscillator's curves are each voice's own: no span
// where the LFO moves is shared.
TEST(VoiceRender, VoicesOfASpanShareItsControlsOnlyWhileTheirCurvesHold) {
  struct Player {
    unsigned note;
    double velocity;
    uint64_t start;
    unsigned split;
    double pitch;
  };
  const Player players[] = {{52, 0.9, 0, 32, 0.0},   {48, 0.5, 700, 32, 0.0}, {60, 0.7, 0, 32, 0.5},
                            {64, 0.6, 0, 32, 0.0},   {67, 0.3, 0, 13, 0.0},   {55, 0.8, 45, 32, 0.0}};
  constexpr unsigned kPlayers = 6;
  constexpr uint64_t kEnd = 2048;
  for (const bool restart : {true, false})
    for (const bool both : {false, true}) {
      state::Patch patch = test::heavy_patch();
      // Envelopes that hold within 10 ms.
      for (const auto& [id, value] : {std::pair{1280u, 1.0}, {1281u, 5.0}, {1296u, 2.0}, {1297u, 6.0}})
        state::set_parameter(patch, id, value);
      state::set_parameter(patch, 1538, 9.0);
      state::set_parameter(patch, 1541, restart ? 1 : 0);
      if (both) {
        test::route(patch, 6, 517, 0.3);  // LFO 1 -> osc 2 level
        // Sample and hold at 29 Hz steps at sample 23 of a span (frame
        // 1655), whose first sample claims no curve of the second oscillator.
        state::set_parameter(patch, 1537, 4);
        state::set_parameter(patch, 1538, 29.0);
      }
      const auto play = [&](bool together, uint64_t& taken) {
        std::vector<std::unique_ptr<VoiceRig>> rigs;
        for (unsigned k = 0; k < (together ? 1u : kPlayers); ++k)
          rigs.push_back(std::make_unique<VoiceRig>(resources(), patch, 48000.0));
        std::vector<std::unique_ptr<Voice>> voices;
        std::vector<std::vector<Stereo>> out(kPlayers, std::vector<Stereo>(kEnd));
        for (unsigned k = 0; k < kPlayers; ++k) voices.push_back(std::make_unique<Voice>());
        for (uint64_t t = 0; t < kEnd; t += 32)
          for (unsigned k = 0; k < kPlayers; ++k) {
            const Player& pl = players[k];
            const VoiceRig& rig = *rigs[together ? 0 : k];
            const uint64_t from = std::max(t, pl.start);
            if (from >= t + 32) continue;
            Performance p = played(pl.velocity);
            p.pitch = pl.pitch;
            if (from == pl.start) rig.start(*voices[k], pl.note, p, k, pl.start);
            const unsigned frames = static_cast<unsigned>(t + 32 - from);
            EXPECT_EQ(rig.render(*voices[k], out[k].data() + from, frames, from, pl.split, p), frames);
          }
        taken = 0;
        for (const auto& rig : rigs) taken += rig->sources->quiet_span.taken;
        return out;
      };
      uint64_t taken_alone = 0, taken = 0;
      const auto alone = play(false, taken_alone), together = play(true, taken);
      EXPECT_EQ(taken_alone, 0u);
      if (!both) {
        EXPECT_GT(taken, 0u) << "restart " << restart;
      }
      for (unsigned k = 0; k < kPlayers; ++k) {
        ASSERT_GT(peak(alone[k]), 0.001);
        // Both channels of a frame as one 64-bit pattern.
        uint64_t i = 0;
        while (i < kEnd && std::bit_cast<uint64_t>(alone[k][i]) == std::bit_cast<uint64_t>(together[k][i])) ++i;
        ASSERT_EQ(i, kEnd) << "restart " << restart << " both " << both << " voice " << k << ": first difference";
      }
    }
}
