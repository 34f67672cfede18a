#include "amp/core/amp_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "amp/core/asset_test_support.h"
#include "amp/core/wav_builder_test_support.h"
#include "amp/core/zabank_fixture.h"
#include "tests/support/fixture_cache.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

class Chain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir;
    // Made once per build: every case runs in a process of its own.
    ASSERT_TRUE(ts::write_zabank_models(dir_->path(), {{"a2_lite", "a2_lite"}}));
    model_ = new Bytes(ts::read_bytes(*dir_ / "a2_lite"));
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 0.05f);
    std::vector<float> ir(2 * 3000);
    for (float& x : ir) x = n(rng);
    ir[0] = ir[1] = 1.0f;
    ir_ = new Bytes(ts::float_wav(ir, 2, 48000));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete model_;
    delete ir_;
  }

  static AmpSpec spec(std::uint32_t rate = 48000, bool reserve = true) {
    AmpSpec s;
    s.host_rate = rate;
    s.latency_reserve = reserve ? latency_reserve_ceiling(rate) : 0;
    s.values[10] = 0.0f;  // no cabinet unless a test loads one
    return s;
  }
  static CodePair prepare(AmpEngine& engine, AmpSpec s, bool cabinet = false) {
    const Bytes none;
    const Bytes& ir = cabinet ? *ir_ : none;
    return engine.prepare(*model_, sha256(*model_), ir, cabinet ? sha256(ir) : Digest{}, s);
  }

  static ts::TempDir* dir_;
  static Bytes* model_;
  static Bytes* ir_;
};

ts::TempDir* Chain::dir_ = nullptr;
Bytes* Chain::model_ = nullptr;
Bytes* Chain::ir_ = nullptr;

std::vector<float> guitar(std::size_t frames) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i);
    const double envelope = (i / 3000) % 2 ? 0.0 : 1.0;  // gaps let the gate and the sleep work
    v[2 * i] = static_cast<float>(envelope * 0.3 * std::sin(0.031 * t) * std::exp(-1e-4 * static_cast<double>(i % 3000)));
    v[2 * i + 1] = static_cast<float>(0.2 * std::sin(0.017 * t));
  }
  return v;
}

ParameterEvent value_event(Parameter id, float value, std::uint32_t frame, std::uint64_t sequence) {
  return {static_cast<std::uint32_t>(id), value, frame, sequence, 0, 2, 0};
}

// `events` at absolute frames, handed to the block that holds each.
std::vector<float> run(AmpEngine& engine, const std::vector<float>& input, std::uint32_t block,
                       const std::vector<ParameterEvent>& events = {}) {
  const std::size_t frames = input.size() / 2;
  std::vector<float> out(input.size());
  EventEffects effects;
  for (std::size_t at = 0; at < frames; at += block) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, frames - at));
    std::vector<ParameterEvent> here;
    for (ParameterEvent e : events)
      if (e.frame >= at && e.frame < at + n) {
        e.frame -= static_cast<std::uint32_t>(at);
        here.push_back(e);
      }
    const CodePair r =
        here.empty() ? engine.process({input.data() + 2 * at, 2 * n}, {out.data() + 2 * at, 2 * n}, n)
                     : engine.process({input.data() + 2 * at, 2 * n}, {out.data() + 2 * at, 2 * n}, n, here, &effects);
    EXPECT_EQ(r, 0u) << "block " << block << " at " << at;
  }
  return out;
}

// Every block split gives the same bits, with changes landing inside blocks
// (the reverb runs the frames between them as one block) or not at all.
TEST_F(Chain, OutputDoesNotDependOnBlockSplit) {
  AmpSpec s = spec();
  s.values[15] = 0.4f;  // reverb amount
  s.values[10] = 1.0f;  // cabinet on
  s.values[3] = 1.0f;   // gate on
  const std::vector<float> input = guitar(9000);
  const std::vector<ParameterEvent> changes = {
      value_event(Parameter::reverb_predelay_ms, 37.0f, 1001, 1), value_event(Parameter::reverb_decay, 0.9f, 2502, 2),
      value_event(Parameter::output_db, -3.0f, 4003, 3),         value_event(Parameter::reverb_amount, 0.0f, 5000, 4),
      value_event(Parameter::reverb_amount, 0.6f, 5301, 5),      value_event(Parameter::treble_db, 4.0f, 6001, 6),
      value_event(Parameter::reverb_tone, 0.3f, 7003, 7),        value_event(Parameter::reverb_predelay_ms, 0.0f, 7005, 8),
  };
  for (const std::vector<ParameterEvent>& events : {std::vector<ParameterEvent>{}, changes}) {
    std::vector<float> reference;
    for (std::uint32_t block : {512u, 1u, 3u, 4u, 7u, 37u, 128u, 255u}) {
      AmpEngine engine;
      ASSERT_EQ(prepare(engine, s, true), 0u);
      const std::vector<float> out = run(engine, input, block, events);
      if (reference.empty()) {
        reference = out;
        double energy = 0.0;
        for (float x : out) energy += double{x} * x;
        EXPECT_GT(energy, 1e-4);
      } else {
        ASSERT_EQ(out, reference) << "block " << block << ", " << events.size() << " changes";
      }
    }
  }
}

TEST_F(Chain, LatencyIsOneFigurePerRate) {
  for (const auto& [rate, latency] : {std::pair{44100u, 264u}, {48000u, 79u}, {96000u, 394u}}) {
    for (bool cabinet : {false, true}) {
      if (cabinet && rate != 48000) continue;  // the test IR is a 48 kHz file; other rates resample it
      AmpEngine engine;
      AmpSpec s = spec(rate);
      s.values[2] = 1.0f;  // bypass: the dry path shows the alignment sample-exactly
      s.values[10] = cabinet ? 1.0f : 0.0f;
      ASSERT_EQ(prepare(engine, s, cabinet), 0u) << rate;
      ASSERT_NE(engine.info(), nullptr);
      EXPECT_EQ(engine.info()->latency, latency) << rate;
      std::vector<float> input(2 * 1024, 0.0f);
      input[0] = input[1] = 1.0f;
      const std::vector<float> out = run(engine, input, 128);
      for (std::size_t j = 0; j < 1024; ++j) {
        const float expected = j == latency ? 1.0f : 0.0f;
        ASSERT_EQ(out[2 * j], expected) << rate << " frame " << j;
        ASSERT_EQ(out[2 * j + 1], expected) << rate << " frame " << j;
      }
    }
  }
  // Without the reserve the model's own latency is all there is.
  AmpEngine engine;
  ASSERT_EQ(prepare(engine, spec(48000, false)), 0u);
  EXPECT_EQ(engine.info()->latency, 0u);
}

TEST_F(Chain, ProcessedPathLinesUpWithTheDryPath) {
  // With the cabinet reduced to the identity alignment, an impulse through a
  // bypass crossfade held at one half shows processed and dry on the same frame
  // only if both paths carry the same latency: the processed signal of a
  // silent-before-impulse input must stay at its idle value until that frame.
  AmpEngine engine;
  AmpSpec s = spec();
  ASSERT_EQ(prepare(engine, s), 0u);
  std::vector<float> input(2 * 512, 0.0f);
  const std::vector<float> idle = run(engine, input, 512);
  AmpEngine pulsed;
  ASSERT_EQ(prepare(pulsed, s), 0u);
  input[0] = input[1] = 0.5f;
  const std::vector<float> out = run(pulsed, input, 512);
  for (std::size_t j = 0; j < 79; ++j) ASSERT_EQ(out[2 * j], idle[2 * j]) << j;
  bool moved = false;
  for (std::size_t j = 79; j < 512 && !moved; ++j) moved = out[2 * j] != idle[2 * j];
  EXPECT_TRUE(moved);
  EXPECT_NE(out[2 * 79], idle[2 * 79]);
}

TEST_F(Chain, BypassCrossfadesOverTenMilliseconds) {
  for (std::uint32_t rate : {44100u, 48000u, 96000u}) {
    AmpEngine engine;
    ASSERT_EQ(prepare(engine, spec(rate)), 0u);
    std::vector<float> input(2 * 2048, 0.0f);
    for (std::size_t j = 0; j < 2048; ++j) input[2 * j] = input[2 * j + 1] = 0.25f;
    std::vector<float> out(input.size());
    const ParameterEvent on = value_event(Parameter::bypass, 1.0f, 0, 1);
    EventEffects effects;
    // Settle, then bypass: from the ramp's end the output is exactly the (constant) dry input.
    ASSERT_EQ(engine.process({input.data(), 1024}, {out.data(), 1024}, 512), 0u);
    ASSERT_EQ(engine.process({input.data(), 1024}, {out.data(), 1024}, 512, {&on, 1}, &effects), 0u);
    ASSERT_EQ(engine.process({input.data() + 1024, 1024}, {out.data() + 1024, 1024}, 512), 0u);
    const std::uint32_t length = rate / 100;
    // The ramp's last step lands on frame length - 1.
    EXPECT_NE(out[2 * (length - 2)], 0.25f) << rate;
    for (std::size_t j = length - 1; j < 1024; ++j) ASSERT_EQ(out[2 * j], 0.25f) << rate << " frame " << j;
  }
}

TEST_F(Chain, NonFiniteInputFadesToDryAndLatches) {
  AmpEngine engine;
  ASSERT_EQ(prepare(engine, spec()), 0u);
  const std::vector<float> input = guitar(2048);
  std::vector<float> out(input.size());
  ASSERT_EQ(engine.process({input.data(), 1024}, {out.data(), 1024}, 512), 0u);
  const float last = out[1022];
  std::vector<float> bad(input.begin() + 1024, input.end());
  bad[2 * 10] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_EQ(engine.process(bad, {out.data() + 1024, 1024}, 512), 5u);
  EXPECT_TRUE(engine.faulted());
  // The first faulted frame starts from the last good output: no click.
  const double dry = input[2 * (512 - 79)];
  EXPECT_FLOAT_EQ(out[1024], static_cast<float>((1.0 - 1.0 / 480) * last + dry / 480));
  std::vector<float> after(1024);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(engine.process(input, after, 512), 5u);
  // Fully faded: the output is the input delayed by the latency.
  for (std::size_t j = 79; j < 512; ++j) ASSERT_EQ(after[2 * j], input[2 * (j - 79)]) << j;
  engine.reset_realtime(default_parameters());  // asks for a cabinet this chain lacks: ignored
  EXPECT_TRUE(engine.faulted());
  engine.reset_realtime(spec().values);
  EXPECT_FALSE(engine.faulted());
  EXPECT_EQ(engine.process(input, after, 512), 0u);
}

// The chain's wet output is bounded wherever it grew: a cabinet response of
// huge finite taps behind a sound model (the wet signal finite, up to about
// 1e9, or past float range) faults the chain, which fades to the dry input
// as for a non-finite sample; the same response at a sound scale plays.
TEST_F(Chain, WetOutputPastTheBoundFadesToDry) {
  for (const float scale : {1.0f, 1e6f, 1e12f, 1e20f}) {
    SCOPED_TRACE(scale);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> ir(2 * 3000);
    for (float& x : ir) x = scale * noise(rng);
    ir[0] = ir[1] = scale;
    const Bytes loud = ts::float_wav(ir, 2, 48000);
    AmpSpec s = spec();
    s.values[10] = 1.0f;
    AmpEngine engine;
    ASSERT_EQ(engine.prepare(*model_, sha256(*model_), loud, sha256(loud), s), 0u);
    const std::vector<float> input = guitar(8192);
    std::vector<float> out(input.size());
    std::uint32_t status = 0;
    for (std::size_t at = 0; at < 8192; at += 512)
      status |= low_code(engine.process({input.data() + 2 * at, 1024}, {out.data() + 2 * at, 1024}, 512));
    const bool plays = scale == 1.0f;
    EXPECT_EQ(status, plays ? 0u : 5u);
    EXPECT_EQ(engine.faulted(), !plays);
    float peak = 0.0f;
    for (const float x : out) peak = std::max(peak, std::fabs(x));
    EXPECT_LE(peak, 100.0f);  // up to the bound, then the fade from the last sample played
    EXPECT_GT(peak, 0.0f);
    if (plays) continue;
    // Fully faded: the output is the input delayed by the latency.
    const std::size_t latency = engine.info()->latency;
    for (std::size_t j = 8192 - 512; j < 8192; ++j) ASSERT_EQ(out[2 * j], input[2 * (j - latency)]) << j;
  }
}

TEST_F(Chain, RefusalsAndPreparationChecks) {
  AmpEngine engine;
  std::vector<float> buffer(2048, 0.0f);
  EXPECT_EQ(engine.process(buffer, buffer, 16), code_pair(1, 0));
  AmpSpec s = spec();
  s.values[11] = 1.0f;  // calibration with no calibration origin
  EXPECT_EQ(prepare(engine, s), code_pair(1, 0));
  s = spec();
  s.values[10] = 1.0f;
  EXPECT_EQ(prepare(engine, s), code_pair(0, 1));  // a cabinet to enable but no IR
  s = spec();
  s.latency_reserve = 80;
  EXPECT_EQ(prepare(engine, s), code_pair(1, 0));
  s = spec();
  s.chain_work = 1;
  EXPECT_EQ(prepare(engine, s), code_pair(1, 0));
  EXPECT_EQ(engine.prepare(*model_, sha256(*model_), {}, Digest{1}, spec()), code_pair(0, 5));
  EXPECT_EQ(engine.info(), nullptr);

  ASSERT_EQ(prepare(engine, spec()), 0u);
  EventEffects effects;
  const ParameterEvent e = value_event(Parameter::input_db, 3.0f, 0, 1);
  EXPECT_EQ(engine.process(buffer, buffer, 0, {&e, 1}, &effects), code_pair(0, 2));
  EXPECT_EQ(engine.process(buffer, buffer, 0), 0u);
  EXPECT_EQ(engine.process(buffer, buffer, 513), code_pair(4, 0));
  std::vector<ParameterEvent> many(257, e);
  for (std::size_t i = 0; i < many.size(); ++i) many[i].sequence = i + 1;
  EXPECT_EQ(engine.process(buffer, buffer, 16, many, &effects), code_pair(0, 1));
  EXPECT_EQ(engine.process({buffer.data() + 1, 32}, {buffer.data(), 32}, 16), code_pair(3, 0));
  EXPECT_EQ(engine.process({buffer.data(), 31}, {buffer.data() + 100, 32}, 16), code_pair(3, 0));
  EXPECT_EQ(engine.process(buffer, buffer, 16), 0u);  // in place
  const ParameterEvent cabinet = value_event(Parameter::cabinet_enabled, 1.0f, 0, 2);
  EXPECT_EQ(engine.process(buffer, buffer, 16, {&cabinet, 1}, &effects), code_pair(0, 5));
  EXPECT_FALSE(engine.supports([] { auto v = default_parameters(); v[10] = 1.0f; return v; }()));
  EXPECT_TRUE(engine.supports(spec().values));

  AppliedParameters applied;
  ASSERT_TRUE(engine.read_parameters(applied));
  EXPECT_EQ(applied.generation, 1u);  // one successful preparation
  EXPECT_GT(applied.sequence, 0u);
}

TEST_F(Chain, ResetCopiesAndCountsGenerations) {
  AmpEngine source;
  AmpSpec s = spec();
  s.values[10] = 1.0f;
  ASSERT_EQ(prepare(source, s, true), 0u);
  const std::vector<float> input = guitar(4096);
  const std::vector<float> first = run(source, input, 256);
  AmpEngine copy;
  ASSERT_EQ(copy.prepare_reset(source, s.values), 0u);
  EXPECT_EQ(copy.prepare_reset(source, s.values), code_pair(1, 0));  // not empty any more
  EXPECT_EQ(run(copy, input, 512), first);  // a fresh copy plays the same
  ASSERT_EQ(source.reset(), NamLoadResult::prepared);
  EXPECT_EQ(run(source, input, 64), first);
  AppliedParameters applied;
  ASSERT_TRUE(source.read_parameters(applied));
  EXPECT_EQ(applied.generation, 2u);
}

TEST_F(Chain, PreparesFromADeviceState) {
  std::filesystem::create_directories(*dir_ / "project" / "models");
  std::filesystem::create_directories(*dir_ / "project" / "irs");
  ts::write_bytes(*dir_ / "project" / "models" / "amp.nam", *model_);
  ts::write_bytes(*dir_ / "project" / "irs" / "cab.wav", *ir_);
  const AssetRoots roots{{}, *dir_ / "project"};
  DeviceState state = new_instance(InstanceId{1}, 1);
  state.model = ts::reference_to(*model_, 2, "models/amp.nam", true);
  state.ir = ts::reference_to(*ir_, 2, "irs/cab.wav", false);
  state.ir.frames = 3000;
  state.cabinet_origin = 2;
  AmpEngine engine;
  ASSERT_EQ(engine.prepare_assets(state, roots, 48000, 2, true), 0u);
  ASSERT_NE(engine.info(), nullptr);
  EXPECT_TRUE(engine.info()->has_cabinet);
  EXPECT_EQ(engine.info()->latency, 79u);
  AmpEngine next;
  ASSERT_EQ(next.prepare_replacement(state, roots, 96000, &engine, 2, true), 0u);
  EXPECT_EQ(next.info()->latency, 394u);

  DeviceState mislabelled = state;
  mislabelled.ir.frames = 2999;
  EXPECT_EQ(next.prepare_assets(mislabelled, roots, 48000, 2, true), code_pair(0, 1));
  DeviceState missing = state;
  missing.model.path = "models/none.nam";
  EXPECT_EQ(next.prepare_assets(missing, roots, 48000, 2, true), code_pair(7, 6));
  EXPECT_EQ(next.info()->latency, 394u);  // a failed preparation keeps the prepared chain

  // Refused before any file is read: the reason is the state's own, never
  // the missing-file one (which sent the user after files that were there).
  const auto with = [&](auto change) {
    DeviceState changed = state;
    change(changed);
    return next.prepare_assets(changed, roots, 48000, 2, true);
  };
  const std::uint32_t cabinet = parameter_index(static_cast<std::uint32_t>(Parameter::cabinet_enabled));
  const std::uint32_t calibration = parameter_index(static_cast<std::uint32_t>(Parameter::calibration_enabled));
  EXPECT_EQ(with([&](DeviceState& s) {
              s.calibration_origin = 0;
              s.values[calibration] = 1.0f;
            }),
            code_pair(kStateUnhonoured, 0));
  EXPECT_EQ(with([&](DeviceState& s) {
              s.cabinet_origin = 1;
              s.cabinet_explicit = false;
              s.values[cabinet] = 1.0f;
            }),
            code_pair(kStateUnhonoured, 0));
  EXPECT_EQ(with([](DeviceState& s) { s.model.sample_rate = 44100; }),
            code_pair(static_cast<std::uint32_t>(NamLoadResult::unsupported_rate), 0));
}

TEST_F(Chain, ProcessDoesNotAllocate) {
  AmpEngine engine;
  AmpSpec s = spec();
  s.values[10] = 1.0f;
  s.values[15] = 0.5f;
  ASSERT_EQ(prepare(engine, s, true), 0u);
  const std::vector<float> input = guitar(4096);
  std::vector<float> out(input.size());
  std::vector<ParameterEvent> events;
  for (std::uint32_t i = 0; i < 8; ++i) events.push_back(value_event(Parameter::treble_db, 1.0f + i, i * 30, i + 1));
  events.push_back(value_event(Parameter::bypass, 1.0f, 300, 9));
  EventEffects effects;
  const zendri::test::AllocTrap heap;
  for (std::size_t at = 0; at < 4096; at += 512) {
    const bool with_events = at == 1024;
    const CodePair r = with_events ? engine.process({input.data() + 2 * at, 1024}, {out.data() + 2 * at, 1024}, 512,
                                                    events, &effects)
                                   : engine.process({input.data() + 2 * at, 1024}, {out.data() + 2 * at, 1024}, 512);
    EXPECT_EQ(r, 0u);
  }
  engine.reset_realtime(default_parameters());
  EXPECT_EQ(heap.count(), 0u);
  EXPECT_EQ(heap.releases(), 0u);
}

}  // namespace
}  // namespace zendri::amp
