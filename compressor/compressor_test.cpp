/*
 * Checks the compressor from the outside: configuration rules, event validation, the block
 * contract, the sound itself and the processor's lifecycle. The signal tests share one path: a
 * sine and a set of changed defaults go into Rig, which prepares and activates a processor, feeds
 * it block by block and hands back whole output signals to compare with a formula, a hand-run
 * filter or envelope, SoX or a second processor. State carries over between runs of one Rig, and
 * some tests rely on that. Status 0 means success throughout, and the refusals are checked by
 * their exact code.
 */
#include "compressor/compressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "compressor/test_reference.h"
#include "tests/support/alloc_trap.h"

namespace zendri::compressor {
namespace {

using Signal = std::vector<float>;

constexpr double kPi = 3.14159265358979323846;

// The phase is computed afresh from the index in double, so long signals gather no rounding drift.
// Sample 0 is always 0.
Signal sine(std::size_t n, double amplitude, double frequency, double rate) {
  Signal s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(amplitude * std::sin(2 * kPi * frequency * i / rate));
  return s;
}

// Mean square of the half-open range [first, last) in dB, with no correction for sines: amplitude
// 0.5 gives 0.125, or -9.03 dB. The range must not be empty, since the sum is divided by its
// length.
double rms_db(const Signal& s, std::size_t first, std::size_t last) {
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(s[i]) * s[i];
  return 10 * std::log10(sum / static_cast<double>(last - first));
}

// The default limit of 512 frames leaves room for the 256-frame blocks that Rig::run uses by
// default. A test that runs larger blocks must raise max_frames here as well.
BusConfiguration bus(double rate = 48000, std::uint32_t channels = 2, std::uint32_t sidechain = 0,
                     double lookahead_ms = 0, std::uint32_t max_frames = 512) {
  return BusConfiguration{{rate, channels, max_frames}, sidechain, lookahead_ms};
}

// Parameter ids count from 1 while Values is indexed from 0, hence the id - 1 here and in every
// lookup below. If an id is listed twice, the later value wins.
Values with(std::initializer_list<std::pair<Parameter, double>> changes) {
  Values v = defaults();
  for (const auto& [id, value] : changes) v[id - 1] = value;
  return v;
}

// A prepared, active processor and a way to push whole signals through it.
struct Rig {
  Compressor c;

  // Parameters go in first and activation comes last, because an active processor refuses both
  // set_parameters and prepare_buses with 3. The checks are EXPECT because gtest's ASSERT macros
  // return from the function, which a constructor does not allow.
  explicit Rig(const BusConfiguration& b = bus(), const Values& values = defaults()) {
    EXPECT_EQ(c.set_parameters(values), 0);
    EXPECT_EQ(c.prepare_buses(b), 0);
    EXPECT_EQ(c.activate(), 0);
  }

  // Events apply to the first block only.
  std::vector<Signal> run(const std::vector<Signal>& in, const std::vector<Signal>& sidechain = {},
                          std::uint32_t block = 256, std::span<const Event> events = {}) {
    // The length comes from the first channel, so the other inputs and the sidechain signals must
    // be at least as long. The last block may be short: 9600 samples in blocks of 256 end with one
    // of 128.
    const std::size_t n = in[0].size();
    std::vector<Signal> out(in.size(), Signal(n));
    for (std::size_t at = 0; at < n; at += block) {
      AudioBlock b;
      b.frames = static_cast<std::uint32_t>(std::min<std::size_t>(block, n - at));
      for (std::size_t ch = 0; ch < in.size(); ++ch) {
        b.inputs[ch] = in[ch].data() + at;
        b.outputs[ch] = out[ch].data() + at;
      }
      // An empty sidechain vector means that no sidechain audio is delivered, even if the bus
      // configuration has sidechain channels. The missing-source test depends on this difference.
      b.sidechain = !sidechain.empty();
      for (std::size_t ch = 0; ch < sidechain.size(); ++ch) b.sidechains[ch] = sidechain[ch].data() + at;
      // Event offsets count from the start of a block, so handing the same events to later blocks
      // would apply them again.
      EXPECT_EQ(c.process(b, at == 0 ? events : std::span<const Event>{}), 0);
    }
    return out;
  }
};

// Probes both sides of the limits: 4096 frames pass and 4097 fail, 10 ms of lookahead passes and
// 10.5 fails, and negative zero counts as zero. Latency is the lookahead in whole samples, so 1 ms
// at 44100 Hz is 44.1 and gives 44. An invalid configuration reports 0 instead of a length.
TEST(CompressorConfiguration, FreeFunctions) {
  EXPECT_TRUE(supported({44100, 1, 1}));
  EXPECT_TRUE(supported({192000, 2, 4096}));
  EXPECT_FALSE(supported({32000, 2, 512}));
  EXPECT_FALSE(supported({48000, 3, 512}));
  EXPECT_FALSE(supported({48000, 2, 0}));
  EXPECT_FALSE(supported({48000, 2, 4097}));
  EXPECT_TRUE(valid_configuration(bus(48000, 2, 2, -0.0)));
  EXPECT_FALSE(valid_configuration(bus(48000, 2, 3)));
  EXPECT_FALSE(valid_configuration(bus(48000, 2, 0, 10.5)));
  EXPECT_FALSE(valid_configuration(bus(48000, 2, 0, NAN)));
  EXPECT_EQ(latency_samples(bus(192000, 2, 0, 10)), 1920u);
  EXPECT_EQ(latency_samples(bus(44100, 2, 0, 1)), 44u);
  EXPECT_EQ(latency_samples(bus(44100, 2, 0, 11)), 0u);
}

// Walks one processor through its configuration states. Code 3 means the call does not fit the
// present state, 2 an unsupported configuration and 5 a request that was stored to wait. An
// inactive processor applies a request at once, while an active one needs deactivate() followed by
// adopt_configuration().
TEST(CompressorConfiguration, RequestsWhileActiveWaitForAdoption) {
  Compressor c;
  EXPECT_EQ(c.configuration().status, ConfigurationSnapshot::kNever);
  EXPECT_FALSE(c.prepared());
  EXPECT_EQ(c.activate(), 3);
  EXPECT_EQ(c.request_configuration(bus(48000, 2, 0, 20)), 2);
  ASSERT_EQ(c.request_configuration(bus()), 0);
  EXPECT_EQ(c.configuration().status, ConfigurationSnapshot::kApplied);
  EXPECT_EQ(c.configuration().generation, 1u);
  ASSERT_EQ(c.activate(), 0);

  // The configuration in use is answered at once, anything else waits.
  EXPECT_EQ(c.request_configuration(bus()), 0);
  EXPECT_EQ(c.configuration().status, ConfigurationSnapshot::kApplied);
  EXPECT_EQ(c.request_configuration(bus(96000, 1, 1, 5)), 5);
  EXPECT_EQ(c.configuration().status, ConfigurationSnapshot::kWaiting);
  // A request is waiting, yet adoption is still refused because the processor is active. Of the
  // calls tried here only reset_audio() is allowed in that state.
  EXPECT_EQ(c.adopt_configuration(), 3);
  EXPECT_EQ(c.prepare_buses(bus()), 3);
  EXPECT_EQ(c.set_parameters(defaults()), 3);
  EXPECT_EQ(c.reset(), 3);
  EXPECT_EQ(c.reset_audio(), 0);
  ASSERT_EQ(c.deactivate(), 0);
  ASSERT_EQ(c.adopt_configuration(), 0);
  EXPECT_EQ(c.main().sample_rate, 96000);
  // 5 ms at 96000 Hz is 480 samples.
  EXPECT_EQ(c.latency(), 480u);
  EXPECT_EQ(c.configuration().applied, bus(96000, 1, 1, 5));
  EXPECT_EQ(c.configuration().generation, 2u);

  // A waiting request can be refused.
  ASSERT_EQ(c.activate(), 0);
  EXPECT_EQ(c.request_configuration(bus()), 5);
  ASSERT_EQ(c.deactivate(), 0);
  EXPECT_EQ(c.reject_configuration(), 0);
  EXPECT_EQ(c.configuration().status, ConfigurationSnapshot::kRejected);
  // Rejection ends the request, so there is nothing left to reject or adopt, and the configuration
  // adopted earlier stays in force.
  EXPECT_EQ(c.reject_configuration(), 3);
  EXPECT_EQ(c.adopt_configuration(), 3);
  EXPECT_EQ(c.main().sample_rate, 96000);
}

// The listener hears about the first preparation, even with a latency of 0, and afterwards only
// about changes of latency. Going from two channels to one with a sidechain leaves the latency at
// 0 and makes no call, while 2.5 ms at 48000 Hz makes it 120 and does.
TEST(CompressorConfiguration, LatencyListener) {
  struct Calls {
    int count = 0;
    std::uint32_t latency = 0;
    std::uint64_t generation = 0;
  } calls;
  // The lambda captures nothing, so it converts to a plain function pointer and reaches its
  // counters through the context pointer. The counters are declared before the processor and
  // therefore outlive it.
  auto listener = [](void* ctx, std::uint32_t latency, std::uint64_t generation) {
    auto* c = static_cast<Calls*>(ctx);
    ++c->count;
    c->latency = latency;
    c->generation = generation;
  };
  Compressor c;
  ASSERT_EQ(c.set_latency_listener(listener, &calls), 0);
  EXPECT_EQ(calls.count, 0);
  ASSERT_EQ(c.prepare_buses(bus()), 0);
  EXPECT_EQ(calls.count, 1);
  ASSERT_EQ(c.prepare_buses(bus()), 0);  // identical: no change
  ASSERT_EQ(c.prepare_buses(bus(48000, 1, 2)), 0);
  EXPECT_EQ(calls.count, 1);
  ASSERT_EQ(c.prepare_buses(bus(48000, 1, 2, 2.5)), 0);
  EXPECT_EQ(calls.count, 2);
  EXPECT_EQ(calls.latency, 120u);
  EXPECT_EQ(calls.generation, c.latency_generation());
  ASSERT_EQ(c.set_latency_listener(listener, &calls), 0);  // told at once when prepared
  EXPECT_EQ(calls.count, 3);
  const std::size_t small = c.owned_bytes();
  // The lookahead grows from 2.5 to 10 ms, so the delay line gains 480 - 120 = 360 frames. The
  // channel count also goes from one to two, which accounts for the two other terms.
  ASSERT_EQ(c.prepare_buses(bus(48000, 2, 2, 10)), 0);
  // The second channel adds its detector tree and input copy.
  EXPECT_EQ(c.owned_bytes(), small + (480 - 120) * sizeof(DelayFrame) + 2 * 8192 * sizeof(float) + 512 * sizeof(float));
  ASSERT_EQ(c.activate(), 0);
  EXPECT_EQ(c.set_latency_listener(nullptr, nullptr), 3);
}

// Each table row breaks one rule, or sits just inside it, so a wrong status points at that rule.
// Offsets must lie below the frame count, except that a zero-frame flush takes sets at offset 0.
// Events sharing an offset need strictly rising order values. A set carries the parameter's own
// unit, a ramp a normalised value of at most 1.
TEST(CompressorEvents, Validation) {
  auto set = [](std::uint32_t offset, Parameter p, double v, std::uint64_t order) {
    Event e;
    e.offset = offset;
    e.parameter = p;
    e.value = v;
    e.order = order;
    return e;
  };
  // Order stays 0 for ramps, which is enough because no row holds more than one of them.
  auto ramp = [&](std::uint32_t offset, Parameter p, double v, std::uint32_t frames, std::uint32_t position) {
    Event e = set(offset, p, v, 0);
    e.ramp_frames = frames;
    e.ramp_position = position;
    return e;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::uint32_t frames;
    int status;
  } cases[] = {
      {"none", {}, 64, 0},
      {"flush with a set", {set(0, 2, -10, 1)}, 0, 0},
      {"flush with a ramp", {ramp(0, 2, 0.5, 10, 0)}, 0, 1},
      {"flush with a late offset", {set(1, 2, -10, 1)}, 0, 1},
      {"offset at the block end", {set(64, 2, -10, 1)}, 64, 1},
      {"equal order at one offset", {set(3, 2, -10, 1), set(3, 1, 2, 1)}, 64, 1},
      {"rising order at one offset", {set(3, 2, -10, 1), set(3, 1, 2, 2)}, 64, 0},
      {"offsets out of order", {set(5, 2, -10, 1), set(3, 1, 2, 2)}, 64, 1},
      {"unknown parameter", {set(0, 21, 0, 1)}, 64, 1},
      {"invalid set value", {set(0, 2, 3, 1)}, 64, 1},
      {"fractional switch", {set(0, 14, 0.5, 1)}, 64, 1},
      {"ramp on a switch", {ramp(0, 14, 1, 10, 0)}, 64, 1},
      {"ramp past its end", {ramp(0, 2, 0.5, 10, 10)}, 64, 1},
      {"ramp too long", {ramp(0, 2, 0.5, 65537, 0)}, 64, 1},
      {"ramp value above 1", {ramp(0, 2, 1.5, 10, 0)}, 64, 1},
      {"good ramp", {ramp(0, 2, 0.5, 65536, 65535)}, 64, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_events(c.events, c.frames, 4096), c.status) << c.what;
  // The orders run from 0 to 256 at one offset, so the list is valid in every respect but its
  // length. Cutting it to 256 events makes it pass, which shows that status 4 came from the count
  // alone.
  std::vector<Event> many(257, set(0, 2, -10, 0));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].order = i;
  EXPECT_EQ(validate_events(many, 64, 4096), 4);
  many.resize(256);
  EXPECT_EQ(validate_events(many, 64, 4096), 0);
  // The last argument is the largest block allowed. Both that limit and a block that exceeds it
  // are reported with 4, even when there are no events.
  EXPECT_EQ(validate_events({}, 64, 65537), 4);
  EXPECT_EQ(validate_events({}, 65, 64), 4);
}

// One block is bent step by step, and each step repairs the previous defect before adding the
// next, so that only one rule is broken at a time. Bad pointers and an unconfigured sidechain give
// 1, a block above the prepared 512 frames gives 4, and an inactive processor gives 3.
TEST(CompressorBlocks, Validation) {
  Rig rig(bus(48000, 2, 0));
  float a[128] = {}, b[128] = {};
  AudioBlock blk;
  blk.frames = 64;
  blk.inputs[0] = blk.outputs[0] = a;
  blk.inputs[1] = blk.outputs[1] = a + 64;  // in place, adjacent: accepted
  EXPECT_EQ(rig.c.process(blk, {}), 0);
  blk.outputs[1] = a + 63;  // overlaps the first channel
  EXPECT_EQ(rig.c.process(blk, {}), 1);
  blk.outputs[1] = b;
  blk.inputs[1] = nullptr;
  EXPECT_EQ(rig.c.process(blk, {}), 1);
  blk.inputs[1] = b;
  blk.sidechain = true;  // no sidechain bus configured
  EXPECT_EQ(rig.c.process(blk, {}), 1);
  blk.sidechain = false;
  blk.frames = 513;
  EXPECT_EQ(rig.c.process(blk, {}), 4);
  blk.frames = 0;
  blk.inputs[0] = nullptr;  // nothing is read in a flush
  EXPECT_EQ(rig.c.process(blk, {}), 0);
  ASSERT_EQ(rig.c.deactivate(), 0);
  EXPECT_EQ(rig.c.process(blk, {}), 3);
}

TEST(CompressorSignal, SteadyToneSitsOnTheStaticCurve) {
  // A 1 kHz tone at -9 dBFS RMS through an RMS detector whose window holds
  // whole cycles: the output level is the curve's.
  const Values v = with({{param::threshold_db, -20}, {param::ratio, 4}, {param::detector_blend, 1},
                         {param::attack_ms, 5}, {param::release_ms, 50}});
  Rig rig(bus(48000, 1), v);
  const Signal in = sine(48000, 0.5, 1000, 48000);
  const Signal out = rig.run({in})[0];
  // Only the second half of the second is measured, long after the 5 ms attack has settled. The
  // tone has an RMS level of -9.03 dB, 10.97 above the threshold. Ratio 4 removes three quarters
  // of that, 8.23 dB, which leaves about -17.26 dB.
  const double level = rms_db(in, 24000, 48000);
  const double expected = level - reduction_db(level, {-20, 4, 0, 60});
  EXPECT_NEAR(rms_db(out, 24000, 48000), expected, 0.01);
  EXPECT_NEAR(rig.c.meters().end_wet_reduction_db, level - expected, 0.01);
  EXPECT_NEAR(rig.c.meters().input_peak[0], 0.5, 1e-4);
}

TEST(CompressorSignal, LooselyAgreesWithSoxCompand) {
  // Fast attack, slow release, peak detection: both settle on the gain of
  // the tone's peak level.
  const double rate = 48000;
  const Signal in = sine(96000, 0.5, 100, rate);
  testing::TempDir dir;
  testing::write_f32(dir.file("in.f32"), in);
  // Needs the sox program on the machine. The transfer points lead from -20 dB in and out to 0 dB
  // in and -15 out, a rise of 5 dB over 20, which is ratio 4 above -20. The times of 0.001 and 1
  // second match the attack and release set below, and -D turns dithering off.
  testing::command_output("sox -D -t f32 -r 48000 -c 1 " + dir.file("in.f32") + " -t f32 " + dir.file("out.f32") +
               " compand 0.001,1 -90,-90,-20,-20,0,-15 0 -90 0");
  const Signal sox = testing::read_f32(dir.file("out.f32"));
  ASSERT_EQ(sox.size(), in.size());

  const Values v = with({{param::threshold_db, -20}, {param::ratio, 4}, {param::attack_ms, 1},
                         {param::release_ms, 1000}});
  Rig rig(bus(rate, 1), v);
  const Signal ours = rig.run({in})[0];
  const double sox_db = rms_db(sox, 48000, 96000);
  const double our_db = rms_db(ours, 48000, 96000);
  // Checks the reference before the processor is compared with it. A peak of 0.5 is -6.02 dB,
  // 13.98 above the threshold, and three quarters of that is 10.5 dB of reduction.
  EXPECT_NEAR(rms_db(in, 48000, 96000) - sox_db, 10.5, 0.5);
  EXPECT_NEAR(our_db, sox_db, 0.2);
}

TEST(CompressorSignal, BypassIsTheDelayedRawInput) {
  // Lookahead 10 ms at 192 kHz: 1920 samples of latency. Bypass, reached by a
  // 5 ms crossfade, gives the input before input gain, delayed exactly.
  const Values v = with({{param::input_db, 12}, {param::threshold_db, -40}, {param::ratio, 10}});
  Rig rig(bus(192000, 2, 0, 10, 4096), v);
  ASSERT_EQ(rig.c.latency(), 1920u);
  const Signal l = sine(12000, 0.3, 440, 192000), r = sine(12000, 0.2, 1000, 192000);
  Event on;
  on.offset = 100;
  on.parameter = param::bypass;
  on.value = 1;
  const std::vector<Signal> out = rig.run({l, r}, {}, 4096, std::span(&on, 1));
  // The crossfade lasts 5 ms, 960 samples at this rate, so from 100 + 960 on only the bypass path
  // is heard. Up to sample 1919 the delay line still gives its initial silence, and after that the
  // comparison is exact.
  for (std::size_t i = 100 + 960; i < l.size(); ++i) {
    ASSERT_EQ(out[0][i], i >= 1920 ? l[i - 1920] : 0.0f) << i;
    ASSERT_EQ(out[1][i], i >= 1920 ? r[i - 1920] : 0.0f) << i;
  }
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[0][i], 0.0f);
  EXPECT_EQ(rig.c.current()[param::bypass - 1], 1);
}

TEST(CompressorSignal, LookaheadMovesTheGainAheadOfTheAudio) {
  // The same detector path runs with and without lookahead; the gain each
  // output sample gets is the same, applied to audio 240 samples older.
  const Values v = with({{param::threshold_db, -30}, {param::ratio, 8}, {param::attack_ms, 0.1}});
  Signal in = sine(9600, 0.05, 300, 48000);
  // Raises the level by 24 dB at sample 4000, from a peak of 0.05 to 0.8, so that the gain has a
  // clear change to follow.
  for (std::size_t i = 4000; i < in.size(); ++i) in[i] *= 16;
  Rig plain(bus(48000, 1), v), ahead(bus(48000, 1, 0, 5), v);
  const Signal a = plain.run({in})[0], b = ahead.run({in})[0];
  const std::uint32_t L = ahead.c.latency();
  ASSERT_EQ(L, 240u);
  int compared = 0;
  for (std::size_t i = L; i < in.size(); ++i) {
    // The gain is recovered by dividing output by input, which is useless near the zero crossings.
    // The count after the loop makes sure that this skip has not emptied the test.
    if (std::fabs(in[i]) < 1e-3f || std::fabs(in[i - L]) < 1e-3f) continue;
    ASSERT_NEAR(b[i] / in[i - L], a[i] / in[i], 1e-5) << i;
    ++compared;
  }
  EXPECT_GT(compared, 8000);
  // The loud part starts reducing before it reaches the output.
  EXPECT_LT(std::fabs(b[4000 + L - 1] / in[4000 - 1]), 0.5);
}

// The dry path gets 6 - 3 = 3 dB, a factor of about 1.41, and neither the makeup gain nor the
// reduction. The meter still shows the reduction of the wet path, which goes on being computed
// even though none of it is heard.
TEST(CompressorSignal, MixZeroKeepsOnlyInputAndOutputGain) {
  const Values v = with({{param::input_db, 6}, {param::output_db, -3}, {param::makeup_db, 12},
                         {param::threshold_db, -60}, {param::ratio, 20}, {param::mix, 0}});
  Rig rig(bus(48000, 2), v);
  const Signal in = sine(2048, 0.5, 1000, 48000);
  const std::vector<Signal> out = rig.run({in, in});
  const double gain = std::pow(10.0, 6 * 0.05) * std::pow(10.0, -3 * 0.05);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[0][i], in[i] * gain, 1e-6) << i;
  EXPECT_GT(rig.c.meters().end_wet_reduction_db, 20);
}

TEST(CompressorSignal, MonitorModes) {
  // A peak of 0.01 is -40 dBFS. The delta case relies on this lying below the default threshold,
  // so that nothing is reduced.
  const Signal in = sine(4096, 0.01, 1000, 48000);
  {
    // Delta with no gain reduction is silence.
    Rig rig(bus(48000, 2), with({{param::output_db, 6}}));
    ASSERT_EQ(rig.c.set_monitor(kMonitorDelta), 0);
    // The refused value must leave the delta mode in place, since the silence checked below
    // depends on it.
    ASSERT_EQ(rig.c.set_monitor(static_cast<Monitor>(3)), 1);
    const std::vector<Signal> out = rig.run({in, in});
    for (std::size_t i = 240; i < in.size(); ++i) ASSERT_EQ(out[0][i], 0.0f) << i;
  }
  {
    // Sidechain outputs the filtered detector signal, not scaled by the
    // output gain, after a 5 ms crossfade.
    const Values v = with({{param::output_db, -12}, {param::highpass_hz, 500}, {param::sidechain_trim_db, 6}});
    Rig rig(bus(48000, 1), v);
    ASSERT_EQ(rig.c.set_monitor(kMonitorSidechain), 0);
    const Signal out = rig.run({in})[0];
    SidechainFilter f;
    ASSERT_EQ(f.prepare(48000, 500, 0), 0);
    const double trim = std::pow(10.0, 6 * 0.05);
    // The filter has memory, so it must be stepped and fed from sample 0 although the comparison
    // only starts once the crossfade's 240 samples have passed. The trim comes before the filter.
    for (std::size_t i = 0; i < in.size(); ++i) {
      f.step();
      const float expected = static_cast<float>(f.process(in[i] * trim, 0));
      if (i >= 240) {
        ASSERT_NEAR(out[i], expected, 1e-7) << i;
      }
    }
    EXPECT_EQ(rig.c.weights()[1], 1);
  }
}

// One main channel is controlled by a two-channel sidechain. Swapping the loud and the silent
// sidechain channel must not change a single bit of the output. The loud one peaks 24 dB above the
// threshold, which at ratio 4 allows 18 dB of reduction, so the bound of 10 leaves room for the
// envelope.
TEST(CompressorSignal, MonoFollowsTheLouderSidechainChannel) {
  const Values v = with({{param::source, 1}, {param::threshold_db, -30}, {param::ratio, 4}});
  const Signal in = sine(4800, 0.1, 1000, 48000);
  const Signal quiet(4800, 0.0f), loud = sine(4800, 0.5, 200, 48000);
  Rig left(bus(48000, 1, 2), v), right(bus(48000, 1, 2), v), missing(bus(48000, 1, 2), v);
  const Signal a = left.run({in}, {loud, quiet})[0];
  const Signal b = right.run({in}, {quiet, loud})[0];
  EXPECT_EQ(a, b);
  EXPECT_GT(right.c.meters().maximum_wet_reduction_db, 10);
  EXPECT_TRUE(right.c.routing().connected);
  EXPECT_FALSE(right.c.routing().external_missing);
  // The external source with no sidechain audio delivered detects silence.
  missing.run({in});
  // The external source does not fall back to the main input when its audio is absent: its share
  // stays 1 and the detector hears silence.
  EXPECT_EQ(missing.c.meters().maximum_wet_reduction_db, 0);
  EXPECT_TRUE(missing.c.routing().external_missing);
  EXPECT_EQ(missing.c.routing().external_mix, 1);
}

TEST(CompressorSignal, StereoLink) {
  const Signal loud = sine(4800, 0.5, 1000, 48000), silent(4800, 0.0f);
  for (double link : {0.0, 0.5, 1.0}) {
    Rig rig(bus(48000, 2), with({{param::threshold_db, -30}, {param::ratio, 4}, {param::stereo_link, link}}));
    rig.run({loud, silent});
    const MeterSnapshot& m = rig.c.meters();
    EXPECT_GT(m.end_channel_reduction_db[0], 10);
    // The silent channel has no reduction of its own, so it shows exactly the linked share. If the
    // loud channel ends at 16 dB, a link of 0.5 gives the silent one 8. The wet meter reports the
    // larger of the two.
    EXPECT_NEAR(m.end_channel_reduction_db[1], link * m.end_channel_reduction_db[0], 1e-9) << link;
    EXPECT_EQ(m.end_wet_reduction_db, m.end_channel_reduction_db[0]);
  }
}

TEST(CompressorSignal, LevelsAtTheKneeFootFollowTheCurveExactly) {
  // Steady levels a float step or a few around the power where the curve
  // starts to reduce, the threshold also gliding across them: every output
  // sample is the one the curve and the envelope give for the level.
  struct Case {
    double threshold, knee, glide_to;
  };
  for (const Case k : {Case{-20, 0, -20}, Case{-20, 6, -20}, Case{-37.3, 11, -37.3}, Case{-20, 0, -20.5},
                       Case{-31, 4, -30.2}}) {
    // The curve leaves the straight line half a knee below the threshold: threshold -20 with a
    // knee of 6 starts at -23 dB, an amplitude of about 0.0708. The steps below move the input
    // from there by single representable floats, to either side.
    const double foot = std::pow(10.0, (k.threshold - k.knee / 2) / 20);
    for (int step : {-3, -1, 0, 1, 3}) {
      float x = static_cast<float>(foot);
      for (int n = 0; n < std::abs(step); ++n) x = std::nextafter(x, step < 0 ? 0.0f : 1.0f);
      const Values v = with({{param::threshold_db, k.threshold}, {param::ratio, 4}, {param::knee_db, k.knee},
                             {param::attack_ms, 1}, {param::release_ms, 20}});
      Rig rig(bus(48000, 1, 0, 0, 1024), v);
      Event glide;
      glide.offset = 100;
      glide.parameter = param::threshold_db;
      glide.value = k.glide_to;
      glide.order = 1;
      const Signal out = rig.run({Signal(1024, x)}, {}, 1024, std::span(&glide, 1))[0];

      // Rebuilds the expected output sample by sample from the same curve and envelope functions,
      // with attack, release and hold as in the processor. A constant input makes every difference
      // a matter of the gain.
      GainEnvelope envelope;
      ASSERT_EQ(envelope.prepare(48000, {1, 20, defaults()[param::hold_ms - 1]}), 0);
      const std::uint32_t ramp = five_ms_samples(48000);
      double threshold = k.threshold, step_db = 0;
      std::uint32_t left = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        // The processor glides over 240 samples, beginning with the event's own sample: from -20
        // to -20.5 each step is about -0.0021 dB and sample 100 already has the first one. A glide
        // to the same value is left out, as it would change nothing.
        if (i == 100 && k.glide_to != k.threshold) {
          left = ramp;
          step_db = (k.glide_to - threshold) / ramp;
        }
        // The last step takes the target itself instead of adding once more, so rounding errors
        // from the earlier steps do not remain in the threshold.
        if (left > 0) threshold = --left == 0 ? k.glide_to : threshold + step_db;
        const double power = static_cast<double>(x) * x;
        const double e = envelope.process(reduction_db(10 * std::log10(power), {threshold, 4, k.knee, 60}), 60, 0);
        // Compared bit for bit, so the arithmetic must stay in double and be narrowed to float
        // once, at the end.
        ASSERT_EQ(out[i], static_cast<float>(attenuation_gain(e) * x)) << k.threshold << " " << step << " " << i;
      }
    }
  }
}

TEST(CompressorSignal, QuietBlocksMatchTheSampleBySampleLoop) {
  // Quiet, then loud, then quiet again while the release dies away, in
  // 64-frame blocks: once without events, so that blocks below the curve take
  // the short way, and once with an event that changes nothing in every
  // block, which keeps every block on the sample-by-sample loop. Both runs
  // give the same bits, meters and state.
  Signal l = sine(48000, 0.05, 440, 48000), r = sine(48000, 0.04, 660, 48000);
  for (std::size_t i = 9600; i < 14400; ++i) {
    l[i] *= 12;
    r[i] *= 12;
  }
  // Both bad samples lie in the quiet stretch after the loud part. The mono case uses only the
  // left signal and therefore counts one fault where the stereo cases count two.
  l[30000] = NAN;
  r[30001] = 3e6f;
  struct Case {
    Values values;
    std::uint32_t channels;
  };
  const Case cases[] = {
      {with({{param::threshold_db, -20}, {param::ratio, 4}, {param::knee_db, 6}, {param::makeup_db, 4},
             {param::output_db, -2}, {param::mix, 0.7}, {param::stereo_link, 0.5}, {param::hold_ms, 3},
             {param::release_ms, 5}}),
       2},
      {with({{param::threshold_db, -30}, {param::input_db, 3}, {param::sidechain_trim_db, -2},
             {param::auto_release, 1}, {param::release_ms, 5}}),
       1},
      {with({{param::ratio, 1}, {param::mix, 0}}), 2},
  };
  for (const Case& c : cases) {
    Rig plain(bus(48000, c.channels), c.values), stepped(bus(48000, c.channels), c.values);
    // Sets the makeup gain to the value it already has. Each call of run() below gets a single
    // block, so the event reaches every block of the stepped processor although run() passes
    // events to its first block only.
    Event same;
    same.parameter = param::makeup_db;
    same.value = c.values[param::makeup_db - 1];
    same.order = 1;
    const std::vector<Signal> in = c.channels == 2 ? std::vector<Signal>{l, r} : std::vector<Signal>{l};
    for (std::size_t at = 0; at < l.size(); at += 64) {
      std::vector<Signal> block;
      for (const Signal& s : in) block.emplace_back(s.begin() + at, s.begin() + at + 64);
      const std::vector<Signal> a = plain.run(block, {}, 64);
      const std::vector<Signal> b = stepped.run(block, {}, 64, std::span(&same, 1));
      for (std::size_t ch = 0; ch < in.size(); ++ch)
        for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(a[ch][i], b[ch][i]) << at + i;
      // Running one block per call lets the meters be compared after each of the 750 blocks, not
      // just at the end.
      const MeterSnapshot &ma = plain.c.meters(), &mb = stepped.c.meters();
      for (int ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(ma.input_peak[ch], mb.input_peak[ch]) << at;
        ASSERT_EQ(ma.output_peak[ch], mb.output_peak[ch]) << at;
        ASSERT_EQ(ma.maximum_channel_reduction_db[ch], mb.maximum_channel_reduction_db[ch]) << at;
        ASSERT_EQ(ma.end_channel_reduction_db[ch], mb.end_channel_reduction_db[ch]) << at;
      }
      ASSERT_EQ(ma.end_wet_reduction_db, mb.end_wet_reduction_db) << at;
      ASSERT_EQ(plain.c.faults(), stepped.c.faults()) << at;
    }
    EXPECT_EQ(plain.c.faults(), c.channels == 2 ? 2u : 1u);
    // The detectors took every quiet sample: an RMS detector switched on now
    // reads the same window in both.
    Event rms[2];
    rms[0].parameter = param::detector_blend;
    rms[0].value = 1;
    rms[0].order = 1;
    rms[1].parameter = param::threshold_db;
    rms[1].value = -45;
    rms[1].order = 2;
    for (std::size_t at = 0; at < 1024; at += 64) {
      std::vector<Signal> block;
      for (const Signal& s : in) block.emplace_back(s.begin() + at, s.begin() + at + 64);
      const std::vector<Signal> a = plain.run(block, {}, 64, at == 0 ? std::span(rms) : std::span<const Event>{});
      // The first block already carries the RMS events, which keep it on the long loop. The
      // neutral event takes over from the second.
      const std::vector<Signal> b = stepped.run(block, {}, 64, at == 0 ? std::span(rms) : std::span(&same, 1));
      for (std::size_t ch = 0; ch < in.size(); ++ch)
        for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(a[ch][i], b[ch][i]) << "RMS " << at + i;
    }
  }
}

// NaN and infinity become 0, and 1e9 is limited to 1e6, as the input peak shows. Each counts as a
// fault, which makes 3. The tiny 1e-35 also becomes 0 but is not counted. There is no lookahead
// here, so input and output indices match.
TEST(CompressorSignal, RepairsBadSamples) {
  Rig rig(bus(48000, 2), with({{param::makeup_db, 6}}));
  Signal l = sine(512, 0.25, 1000, 48000), r = l;
  l[100] = NAN;
  r[200] = INFINITY;
  r[300] = 1e9f;
  l[400] = 1e-35f;
  const std::vector<Signal> out = rig.run({l, r});
  EXPECT_EQ(out[0][100], 0.0f);
  EXPECT_EQ(out[1][200], 0.0f);
  EXPECT_EQ(out[0][400], 0.0f);
  EXPECT_TRUE(std::isfinite(out[1][300]));
  EXPECT_EQ(rig.c.faults(), 3u);
  EXPECT_EQ(rig.c.meters().faults, 3u);
  EXPECT_EQ(rig.c.meters().input_peak[1], 1e6);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_TRUE(std::isfinite(out[0][i]) && std::isfinite(out[1][i]));
}

// The glide begins on the event's own sample. Sample 100 has -6 / 240 = -0.025 dB, sample 219 has
// the 120th step and so -3 dB, and sample 339 the 240th and last. The generation goes up by one
// for the event.
TEST(CompressorEvents, SetsAndRampsAreSampleAccurate) {
  Rig rig(bus(48000, 1, 0, 0, 1024));
  const Signal ones(1024, 0.5f);
  Event e;
  e.offset = 100;
  e.parameter = param::output_db;
  e.value = -6;
  e.order = 1;
  const std::uint64_t generation = rig.c.generation();
  const Signal out = rig.run({ones}, {}, 1024, std::span(&e, 1))[0];
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.5f) << i;
  // The output gain moves linearly in dB over 240 samples, then settles.
  EXPECT_NEAR(out[100], 0.5 * std::pow(10.0, -6.0 / 240 * 0.05), 1e-6);
  EXPECT_NEAR(out[219], 0.5 * std::pow(10.0, -3 * 0.05), 1e-6);
  for (std::size_t i = 339; i < 1024; ++i) ASSERT_NEAR(out[i], 0.5 * std::pow(10.0, -6 * 0.05), 1e-7) << i;
  EXPECT_EQ(rig.c.generation(), generation + 1);
  EXPECT_EQ(rig.c.meters().generation, generation + 1);
  EXPECT_EQ(rig.c.meters().first_sample, 0u);
  EXPECT_EQ(rig.c.meters().end_sample, 1024u);

  // A host ramp of the mix over 100 samples, continued into the next block.
  Rig ramped(bus(48000, 1), with({{param::threshold_db, -60}, {param::ratio, 20}, {param::mix, 0}}));
  Event ramp;
  ramp.offset = 0;
  ramp.parameter = param::mix;
  ramp.value = 1;
  ramp.ramp_start = 0;
  ramp.ramp_frames = 100;
  // 40 of the 100 ramp frames are already past, so 60 remain and the 64-frame block runs beyond
  // the end.
  ramp.ramp_position = 40;
  ramped.run({Signal(64, 0.5f)}, {}, 64, std::span(&ramp, 1));
  EXPECT_NEAR(ramped.c.values()[param::mix - 1], 1.0, 1e-12);  // position 40 + 64 passes the end
  // A ramp applied as a zero-frame flush is refused.
  AudioBlock flush;
  EXPECT_EQ(ramped.c.process(flush, std::span(&ramp, 1)), 1);
  // A flush has no frames, so offset 0 is the only one it accepts. The value is stored without any
  // audio being processed.
  e.offset = 0;
  e.value = 3;
  EXPECT_EQ(ramped.c.process(flush, std::span(&e, 1)), 0);
  EXPECT_EQ(ramped.c.values()[param::output_db - 1], 3);
}

TEST(CompressorEvents, TimeParametersReconfigureWithoutGlide) {
  Rig rig(bus(48000, 2));
  Event events[2];
  events[0].parameter = param::attack_ms;
  events[0].value = 50;
  events[0].order = 1;
  events[1].parameter = param::highpass_hz;
  events[1].value = 120;
  events[1].order = 2;
  // 64 frames are fewer than the 240 of a glide. Finding the final values in current() right after
  // this block shows that these parameters jump.
  rig.run({Signal(64, 0.1f), Signal(64, 0.1f)}, {}, 64, events);
  EXPECT_EQ(rig.c.current()[param::attack_ms - 1], 50);
  EXPECT_EQ(rig.c.current()[param::highpass_hz - 1], 120);
  EXPECT_TRUE(rig.c.filter().active());
  EXPECT_EQ(rig.c.filter().highpass().frequency, 120);
}

TEST(CompressorLifecycle, ParametersResetAndNoAllocation) {
  Compressor c;
  Values bad = defaults();
  bad[param::lowpass_hz - 1] = 500;
  EXPECT_EQ(c.set_parameters(bad), 1);
  EXPECT_EQ(c.set_parameters(with({{param::source, 1}})), 0);  // unprepared: stored only
  EXPECT_EQ(c.values()[param::source - 1], 1);
  ASSERT_EQ(c.prepare_buses(bus(48000, 2, 2, 3)), 0);
  EXPECT_TRUE(c.routing().external_requested);
  ASSERT_EQ(c.activate(), 0);

  std::vector<float> l(512, 0.3f), r(512, -0.3f), sl(512, 0.9f), sr(512, 0.1f);
  AudioBlock b;
  b.frames = 512;
  b.inputs[0] = b.outputs[0] = l.data();
  b.inputs[1] = b.outputs[1] = r.data();
  b.sidechains[0] = sl.data();
  b.sidechains[1] = sr.data();
  b.sidechain = true;
  // Builds the heaviest legal list: 256 events, one on each sample, cycling through the ids 1 to
  // 20. Stepped parameters do not accept ramps, so they get a plain set to 1 instead. The
  // catalogue counts from 0, so i % 20 there is the same parameter as id 1 + i % 20.
  std::vector<Event> events(256);
  for (std::uint32_t i = 0; i < 256; ++i) {
    events[i].offset = i;
    events[i].parameter = 1 + i % 20;
    events[i].value = 0.5;
    events[i].ramp_frames = 1000;
    events[i].order = i;
    if (catalogue[i % 20].stepped) {
      events[i].ramp_frames = 0;
      events[i].value = 1;
    }
  }
  int status, second;
  {
    // Only the audio calls run inside the trap. The results are kept and checked after the block
    // ends, because gtest's own bookkeeping may allocate.
    zendri::test::AllocTrap trap;
    status = c.process(b, events);
    c.set_monitor(kMonitorDelta);
    second = c.process(b, {});
    EXPECT_EQ(trap.count(), 0u);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(c.position(), 1024u);

  ASSERT_EQ(c.deactivate(), 0);
  // reset() needs an inactive processor. It takes the position back to 0, drops the delta monitor
  // chosen above and ends any glide by making the current values equal to the stored ones.
  ASSERT_EQ(c.reset(), 0);
  EXPECT_EQ(c.position(), 0u);
  EXPECT_EQ(c.monitor(), kMonitorNormal);
  EXPECT_EQ(c.current(), c.values());
}

}  // namespace
}  // namespace zendri::compressor
