#include "amp/core/signal_controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace zendri::amp::dsp_detail {
namespace {

float db(float v) { return std::pow(10.0f, v / 20.0f); }

ParameterValues with(std::initializer_list<std::pair<Parameter, float>> changes) {
  ParameterValues v = default_parameters();
  for (auto [p, value] : changes) v[static_cast<std::size_t>(parameter_index(static_cast<std::uint32_t>(p)))] = value;
  return v;
}

// Signal at -50 dBFS, then -63 (inside the 6 dB hysteresis), then -70: the
// gate stays open through the first drop, and after the second closes once
// the envelope is 6 dB under the threshold and the 25 ms hold has run out,
// then releases to silence over gate_release_ms.
TEST(SignalControls, GateHysteresisHoldAndRelease) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    SignalControls s;
    s.prepare(rate, with({{Parameter::gate_enabled, 1.0f}, {Parameter::gate_threshold_db, -60.0f},
                          {Parameter::gate_release_ms, 100.0f}}));
    EXPECT_EQ(s.hold_frames(), rate == 48000 ? 1200u : 1103u);
    EXPECT_EQ(s.effective_gate_gain(), 0.0f);
    float sign = 1.0f;
    auto run = [&](float level_db, std::uint32_t frames) {
      for (std::uint32_t i = 0; i < frames; ++i, sign = -sign) s.pre(sign * db(level_db));
    };
    run(-50.0f, 2000);
    EXPECT_TRUE(s.gate_open());
    EXPECT_EQ(s.effective_gate_gain(), 1.0f);
    run(-63.0f, 20000);
    EXPECT_TRUE(s.gate_open());
    EXPECT_EQ(s.effective_gate_gain(), 1.0f);

    // -63 to -66 dB decays with the 20 ms envelope constant.
    const double to_below = std::log(db(-63.0f) / (db(-60.0f) * 0.5011872)) * 0.02 * rate;
    std::uint32_t closed_at = 0, silent_at = 0;
    for (std::uint32_t i = 1; i < 20000 && silent_at == 0; ++i, sign = -sign) {
      const float y = s.pre(sign * db(-70.0f));
      if (closed_at == 0 && !s.gate_open()) closed_at = i;
      if (closed_at != 0 && y == 0.0f) silent_at = i;
    }
    EXPECT_NEAR(closed_at, to_below + s.hold_frames() + 1, 2.0);
    EXPECT_NEAR(silent_at - closed_at, rate / 10, 2.0);
  }
}

TEST(SignalControls, RampLengths) {
  SignalControls s;
  s.prepare(48000, default_parameters());
  // The gate switch moves over 10 ms: with the gate closed its effect
  // reaches full after 480 frames.
  s.change(static_cast<std::uint32_t>(Parameter::gate_enabled), 1.0f);
  for (int i = 0; i < 479; ++i) s.pre(0.0f);
  EXPECT_GT(s.effective_gate_gain(), 0.0f);
  s.pre(0.0f);
  EXPECT_EQ(s.effective_gate_gain(), 0.0f);

  // Gains move over 20 ms; repeating the value does not restart the ramp.
  s.prepare(48000, default_parameters());
  s.change(static_cast<std::uint32_t>(Parameter::input_db), 6.0f);
  float y = 0.0f;
  for (int i = 0; i < 500; ++i) y = s.pre(1.0f);
  EXPECT_NEAR(y, 1.0f + (db(6.0f) - 1.0f) * 500.0f / 960.0f, 1e-5);
  s.change(static_cast<std::uint32_t>(Parameter::input_db), 6.0f);
  for (int i = 500; i < 959; ++i) y = s.pre(1.0f);
  EXPECT_LT(y, db(6.0f));
  EXPECT_EQ(s.pre(1.0f), db(6.0f));

  // Output and compensation gain multiply after the tone stack.
  s.change(static_cast<std::uint32_t>(Parameter::output_db), -6.0f);
  s.change(static_cast<std::uint32_t>(Parameter::normalization_db), 6.0f);  // compensation still off
  float l = 1.0f, r = -1.0f;
  for (int i = 0; i < 960; ++i) {
    l = 1.0f;
    r = -1.0f;
    s.post_gain(l, r);
  }
  EXPECT_EQ(l, db(-6.0f));
  EXPECT_EQ(r, -db(-6.0f));
}

TEST(SignalControls, CalibrationAppliesOnlyWhenEnabled) {
  SignalControls s;
  s.prepare(48000, default_parameters());
  s.change(static_cast<std::uint32_t>(Parameter::calibration_db), 12.0f);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(s.pre(0.5f), 0.5f);
  s.change(static_cast<std::uint32_t>(Parameter::calibration_enabled), 1.0f);
  float first = s.pre(0.5f), y = first;
  for (int i = 1; i < 960; ++i) y = s.pre(0.5f);
  EXPECT_NEAR(first, 0.5f * (1.0f + (db(12.0f) - 1.0f) / 960.0f), 1e-6);
  EXPECT_EQ(y, 0.5f * db(12.0f));
}

TEST(SignalControls, ToneStackIsExactAtZeroAndShapesBandsAsDesigned) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  SignalControls s;
  s.prepare(48000, default_parameters());
  for (int i = 0; i < 10000; ++i) {
    const float a = u(rng), b = u(rng);
    float l = a, r = b;
    s.post_tone(l, r);
    ASSERT_EQ(l, a);
    ASSERT_EQ(r, b);
  }

  // Steady-state gain of a sine (or DC) through the stack with one band set.
  auto gain = [](Parameter band, float band_db, double frequency, std::uint32_t rate) {
    SignalControls t;
    t.prepare(rate, with({{band, band_db}}));
    double peak = 0.0;
    for (std::uint32_t n = 0; n < 4 * rate; ++n) {
      const float x = static_cast<float>(std::cos(2.0 * std::numbers::pi * frequency * n / rate));
      float l = x, r = x;
      t.post_tone(l, r);
      if (n >= 3 * rate) peak = std::max(peak, std::abs(double{l}));
    }
    return 20.0 * std::log10(peak);
  };
  EXPECT_NEAR(gain(Parameter::bass_db, 12.0f, 0.0, 48000), 12.0, 0.01);
  EXPECT_NEAR(gain(Parameter::treble_db, -12.0f, 24000.0, 48000), -12.0, 0.01);
  EXPECT_NEAR(gain(Parameter::mid_db, 6.0f, 750.0, 48000), 6.0, 0.01);
  EXPECT_NEAR(gain(Parameter::mid_db, -9.0f, 750.0, 44100), -9.0, 0.01);
  EXPECT_NEAR(gain(Parameter::mid_db, 6.0f, 20.0, 96000), 0.0, 0.1);
  EXPECT_NEAR(gain(Parameter::bass_db, 12.0f, 15000.0, 48000), 0.0, 0.1);
}

TEST(SignalControls, AdoptJumpsAndIgnoresUnchangedValues) {
  SignalControls s;
  s.prepare(48000, default_parameters());
  const ParameterValues v = with({{Parameter::output_db, -6.0f}, {Parameter::input_db, 3.0f}});
  s.adopt(v);
  float l = 1.0f, r = 1.0f;
  s.post_gain(l, r);
  EXPECT_EQ(l, db(-6.0f));
  EXPECT_EQ(s.pre(1.0f), db(3.0f));
  EXPECT_EQ(s.mapped(SignalControls::gate_attack), 1000.0f / (2.0f * 48000.0f));
  EXPECT_EQ(s.mapped(99), 0.0f);
  s.change(0x7001, 1.0f);  // no such parameter
  s.change(0x1004, 1.0f);
  EXPECT_EQ(s.values(), v);
}

}  // namespace
}  // namespace zendri::amp::dsp_detail
