/*
 * Exercises the engine from outside, through its public methods, on generated model files and on
 * altered copies of a factory LSTM file. The fixture writes the generated files to a temporary
 * directory, and the cases read them back as bytes and prepare engines from them. Many cases
 * compare two engines, or one engine before and after a reset, and expect bit-identical output,
 * which holds because preparation and reset both end in the same prepared state. The rest check
 * refusals, fault fades, sleeping through silence and heap use on the audio path.
 */
#include "amp/core/nam_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "amp/core/asset_test_support.h"
#include "amp/core/zabank_fixture.h"
#include "amp/nam/dsp.h"
#include "tests/support/fixture_cache.h"
#include "tests/support/source_dir.h"

#include <nlohmann/json.hpp>

namespace zendri::amp {
namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;
using R = NamLoadResult;

// The model directory is static and shared by the suite, while engines are local to each case, so
// no model state passes from one case to another.
class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir;
    // Made once per build: every case runs in a process of its own.
    ASSERT_TRUE(ts::write_zabank_models(dir_->path(), {{"a2_lite", "a2_lite"},
                                                       {"lstm_1x16", "lstm_1x16"},
                                                       {"a2_lite", "huge", ", scale=3e38"},
                                                       {"a2_full", "a2_full"},
                                                       {"a1_standard", "a1_standard"}}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static Bytes file(const char* name) { return ts::read_bytes(*dir_ / name); }

  static NamSpec spec(std::uint32_t rate = 48000, std::uint32_t channels = 2, std::uint32_t channel = 0) {
    NamSpec s;
    s.host_rate = rate;
    s.channels = channels;
    s.channel = channel;
    return s;
  }
  // Supplies the matching digest, so the outcome depends on the spec and the model alone. Cases
  // about digests call engine.prepare directly.
  static R prepare(NamEngine& engine, const Bytes& bytes, NamSpec s) { return engine.prepare(bytes, sha256(bytes), s); }

  static ts::TempDir* dir_;
};

ts::TempDir* Engine::dir_ = nullptr;

// The phase advances per interleaved sample, not per frame, so in stereo the left and right of a
// frame differ and a mixed-up channel would show. The first sample is 0.
std::vector<float> tone(std::size_t frames, std::uint32_t channels, float scale = 0.3f) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = scale * static_cast<float>(std::sin(0.013 * static_cast<double>(i)));
  return out;
}

TEST_F(Engine, PreparationChecksInOrder) {
  const Bytes model = file("a2_lite");
  NamEngine engine;
  // The entry with both 88200 and quality 2 breaks two rules and must answer
  // invalid_configuration, which proves that the spec is checked before the host rate.
  const struct {
    const char* name;
    NamSpec spec;
    R expected;
  } specs[] = {
      {"right channel of mono", spec(48000, 1, 1), R::invalid_configuration},
      {"chain work 17", [] { NamSpec s; s.chain_work = 17; return s; }(), R::invalid_configuration},
      {"no frames", [] { NamSpec s; s.max_frames = 0; return s; }(), R::invalid_configuration},
      {"513 frames", [] { NamSpec s; s.max_frames = 513; return s; }(), R::invalid_configuration},
      {"quality 2", [] { NamSpec s; s.quality = 2; return s; }(), R::invalid_configuration},
      {"88200 and quality 2", [] { NamSpec s; s.quality = 2; s.host_rate = 88200; return s; }(), R::invalid_configuration},
      {"88200", spec(88200), R::unsupported_rate},
  };
  for (const auto& c : specs) EXPECT_EQ(prepare(engine, model, c.spec), c.expected) << c.name;
  // The digest is wrong as well, so over_limits shows that the size is checked first.
  EXPECT_EQ(engine.prepare(Bytes{}, Digest{1}, spec()), R::over_limits);
  // One byte past the limit, with its true digest, so size is the sole reason to refuse it.
  const Bytes too_big(nam_detail::kMaxModelFileBytes + 1, ' ');
  EXPECT_EQ(engine.prepare(too_big, sha256(too_big), spec()), R::over_limits);
  const Bytes largest(nam_detail::kMaxModelFileBytes, ' ');
  EXPECT_EQ(engine.prepare(largest, Digest{}, spec()), R::digest_mismatch);  // past the size check
  EXPECT_EQ(engine.prepare(model, Digest{}, spec()), R::digest_mismatch);
  Digest wrong = sha256(model);
  // A single flipped bit in the last byte, so a comparison that stopped early would miss it.
  wrong[31] ^= 1;
  EXPECT_EQ(engine.prepare(model, wrong, spec()), R::digest_mismatch);
  // None of the refusals above may leave a model behind.
  EXPECT_EQ(engine.info(), nullptr);

  NamSpec lite = spec();
  lite.quality = 1;
  EXPECT_EQ(prepare(engine, model, lite), R::unsupported);  // a plain file admits full only
  // Its digest and spec are fine; the refusal comes from running the model, whose scale of 3e38
  // pushes the output out of float range.
  EXPECT_EQ(prepare(engine, file("huge"), spec()), R::non_finite_output);
  EXPECT_EQ(engine.info(), nullptr);
}

TEST_F(Engine, InfoAtEachHostRate) {
  const Bytes model = file("a2_lite");
  // Pairs of host rate and expected latency in frames. At 48000 there is no rate path, hence 0.
  for (const auto& [rate, latency] : {std::pair{44100u, 192u}, {48000u, 0u}, {96000u, 236u}}) {
    NamEngine engine;
    NamSpec s = spec(rate);
    s.chain_work = 3;
    ASSERT_EQ(prepare(engine, model, s), R::prepared) << rate;
    const NamInfo& info = *engine.info();
    EXPECT_EQ(info.sha256, sha256(model));
    EXPECT_EQ(info.family, NamFamily::a2_lite);
    EXPECT_EQ(info.rate_latency, latency);
    EXPECT_EQ(info.host_rate, rate);
    EXPECT_EQ(info.model_rate, 48000u);
    // a2_lite is a light model: 1 + 3 = 4 at 48000, and 2 + 3 = 5 where the rate path is needed.
    EXPECT_EQ(info.work, (rate == 48000 ? 1u : 2u) + 3u);
    EXPECT_EQ(info.weight_count, 1871u);
    EXPECT_GT(info.parse_peak_bytes, 0u);

    // A copy and not a reference: reset installs a new Impl, after which info refers to freed
    // memory. That is why the next check calls engine.info() again.
    const NamInfo before = info;
    EXPECT_EQ(engine.reset(), R::prepared);
    EXPECT_EQ(*engine.info(), before);
  }
  NamEngine empty;
  // With no model there is no record to rebuild from.
  EXPECT_EQ(empty.reset(), R::invalid_configuration);
}

// Both ways of filling a second engine from a running one demand that the target is empty and that
// the source is another engine holding a model. The refusals below break these conditions one at a
// time.
TEST_F(Engine, ReplacementAndResetFromASource) {
  const Bytes model = file("lstm_1x16");
  NamEngine running, target, empty;
  ASSERT_EQ(prepare(running, model, spec()), R::prepared);
  EXPECT_EQ(running.info()->family, NamFamily::lstm_1x16);
  EXPECT_EQ(running.info()->work, 1u);
  // An engine cannot be its own current engine.
  EXPECT_EQ(running.prepare_replacement(model, sha256(model), spec(), running), R::invalid_configuration);
  // Here the engine named as current holds no model.
  EXPECT_EQ(target.prepare_replacement(model, sha256(model), spec(), empty), R::invalid_configuration);
  EXPECT_EQ(target.prepare_replacement(model, sha256(model), spec(), running), R::prepared);
  // The same call succeeded just before; now the target is occupied.
  EXPECT_EQ(target.prepare_replacement(model, sha256(model), spec(), running), R::invalid_configuration);

  NamEngine copy;
  EXPECT_EQ(copy.prepare_reset(empty), R::invalid_configuration);
  EXPECT_EQ(copy.prepare_reset(copy), R::invalid_configuration);
  EXPECT_EQ(copy.prepare_reset(running), R::prepared);
  // Compares the whole info, including the silence offset, which the rebuild measured afresh.
  EXPECT_EQ(*copy.info(), *running.info());
  EXPECT_EQ(copy.prepare_reset(running), R::invalid_configuration);  // already holds a model

  // The rebuilt engine plays exactly what the source plays.
  const std::vector<float> in = tone(256, 2);
  std::vector<float> a(in.size()), b(in.size());
  // Neither engine has played yet, so both start from their prepared state, and the outputs may be
  // compared bit for bit below.
  EXPECT_EQ(running.process(in, a, 256), 0u);
  EXPECT_EQ(copy.process(in, b, 256), 0u);
  EXPECT_EQ(a, b);
  running.release();
  EXPECT_EQ(running.info(), nullptr);
}

TEST_F(Engine, BlockArgumentsAndChannels) {
  NamEngine empty;
  std::vector<float> buffer(1024);
  // The missing model is reported even for zero frames, where a prepared engine answers ok.
  EXPECT_EQ(empty.process(buffer, buffer, 0), NamEngine::no_model);

  const Bytes model = file("a2_lite");
  NamEngine engine;
  NamSpec s = spec();
  // Below the 512 the buffers could hold, so the 257-frame call shows that the limit comes from
  // the spec.
  s.max_frames = 256;
  ASSERT_EQ(prepare(engine, model, s), R::prepared);
  // Filled with 7 so that any write by a refused or empty call shows up in the later comparisons.
  std::vector<float> untouched(1024, 7.0f);
  EXPECT_EQ(engine.process(buffer, untouched, 0), NamEngine::ok);
  EXPECT_EQ(untouched, std::vector<float>(1024, 7.0f));
  EXPECT_EQ(engine.process(buffer, untouched, 257), NamEngine::too_many_frames);
  // 128 stereo frames need 256 floats, and the input has 255.
  EXPECT_EQ(engine.process(std::span<const float>(buffer.data(), 255), untouched, 128), NamEngine::bad_buffers);
  EXPECT_EQ(engine.process({}, untouched, 16), NamEngine::bad_buffers);
  EXPECT_EQ(engine.process(std::span<const float>(buffer.data(), 256), std::span<float>(buffer.data() + 255, 256), 128),
            NamEngine::bad_buffers);  // overlapping by all but one float
  EXPECT_EQ(untouched, std::vector<float>(1024, 7.0f));

  // In place gives what a separate output gives.
  std::vector<float> in = tone(256, 2);
  std::vector<float> out(in.size());
  EXPECT_EQ(engine.process(in, out, 256), NamEngine::ok);
  // Puts the model back to its prepared state; otherwise the second run would carry on from the
  // first and differ.
  engine.reset_realtime();
  EXPECT_EQ(engine.process(in, in, 256), NamEngine::ok);
  EXPECT_EQ(in, out);
  EXPECT_EQ(out[10], out[11]);  // mono model output on both channels

  // Channel selection: the mix of (1, 0) is exactly 0.5 on the left; the right
  // channel feeds the model as the left one would.
  const auto run = [&](std::uint32_t channel, float left, float right) {
    // A new engine per call, so each result depends only on its own channel choice and input.
    NamEngine f;
    EXPECT_EQ(prepare(f, model, spec(48000, 2, channel)), R::prepared);
    std::vector<float> stereo(128);
    for (std::size_t i = 0; i < 64; ++i) {
      stereo[2 * i] = left;
      stereo[2 * i + 1] = right;
    }
    std::vector<float> y(128);
    f.process(stereo, y, 64);
    // The left sample of the last frame, 2 * 63, after the model has heard the constant input for
    // the whole block.
    return y[126];
  };
  // The comparison run carries 0.25 on the right, which channel 0 must ignore.
  EXPECT_EQ(run(2, 1.0f, 0.0f), run(0, 0.5f, 0.25f));
  EXPECT_EQ(run(1, 0.0f, 0.4f), run(0, 0.4f, 0.0f));
}

TEST_F(Engine, ANonFiniteInputFadesToTheDryInputUntilAReset) {
  const Bytes model = file("a2_lite");
  NamEngine engine, reference;
  ASSERT_EQ(prepare(engine, model, spec()), R::prepared);
  // Rebuilt from the same record, it plays what the engine would have played without the bad
  // sample.
  ASSERT_EQ(reference.prepare_reset(engine), R::prepared);
  std::vector<float> in = tone(128, 2);
  std::vector<float> clean(in.size()), out(in.size());
  reference.process(in, clean, 128);
  const std::size_t k = 40;
  // Only the left sample is bad, yet the whole frame counts as the fault.
  in[2 * k] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(engine.process(in, out, 128), NamEngine::faulted_status);
  EXPECT_TRUE(engine.faulted());
  // Frames before the bad one must be untouched, bit for bit, although they share its block.
  for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(out[2 * i], clean[2 * i]) << i;
  // The fade length at 48000, host_rate / 100.
  const double F = 480.0;
  // Left output of frame 39, the last good one. The model is mono, so it is the starting point for
  // the right channel too.
  const float last = clean[2 * (k - 1)];
  // The first faulted frame has already moved one step of 480. The NaN was replaced by zero, so
  // the left side fades towards 0.0 while the right side below fades towards its own dry sample.
  EXPECT_EQ(out[2 * k], static_cast<float>((1.0 - 1.0 / F) * last + (1.0 / F) * 0.0));
  EXPECT_EQ(out[2 * k + 1], static_cast<float>((1.0 - 1.0 / F) * last + (1.0 / F) * in[2 * k + 1]));
  EXPECT_EQ(engine.process(in, out, 128), NamEngine::faulted_status);
  engine.reset_realtime();
  EXPECT_FALSE(engine.faulted());
  // The bad sample has to go as well, or the next block would fault again.
  in[2 * k] = 0.1f;
  EXPECT_EQ(engine.process(in, out, 128), NamEngine::ok);
}

// A factory LSTM capture whose 16 head weights are scaled: each stays within
// float range, so admission takes the file, but together they give the model
// any gain. As it is it prepares and plays; scaled, preparation refuses it
// instead of letting it drive the output towards float range.
TEST_F(Engine, AModelPastTheGainBoundIsRefused) {
  const Bytes original = ts::read_bytes(zendri::test::source_path("tools/amp_factory/model54.nam"));
  // The factor 1.0 is the control: it shows that the rewritten JSON still prepares, so the other
  // two refusals come from the gain.
  for (const double factor : {1.0, 1e3, 1e30}) {
    SCOPED_TRACE(factor);
    nlohmann::json model = nlohmann::json::parse(original.begin(), original.end());
    auto& weights = model.at("weights");
    ASSERT_EQ(model.at("architecture"), "LSTM");
    // The head: 16 weights, then its bias, last.
    for (std::size_t i = weights.size() - 17; i + 1 < weights.size(); ++i)
      weights[i] = weights[i].get<double>() * factor;
    const std::string text = model.dump();
    const Bytes bytes(text.begin(), text.end());
    NamEngine engine;
    // The helper hashes the altered bytes, so the digest matches and the model gets as far as
    // being measured.
    const R result = prepare(engine, bytes, spec());
    if (factor == 1.0) {
      ASSERT_EQ(result, R::prepared);
      std::vector<float> in = tone(512, 2, 0.1f), out(in.size());
      EXPECT_EQ(engine.process(in, out, 512), NamEngine::ok);
      // Far above what a 0.1 tone should give, so this checks for a runaway output and not for an
      // exact level.
      for (const float v : out) ASSERT_LT(std::fabs(v), 10.0f);
    } else {
      EXPECT_EQ(result, R::over_limits);
      EXPECT_EQ(engine.info(), nullptr);
    }
  }
}

// A model may answer loud input otherwise than a moderate tone. The factory
// LSTM layout with two units whose output gates open only past a level (one
// for each sign) and a head of gain `head`: silent below that level, loud
// above it. Preparation measures a moderate tone and full scale, so a model
// loud at full scale is refused; one loud only past full scale (the input
// driven +24 dB) prepares, and whatever it plays is within +40 dBFS or
// faults it, fading to the dry input.
TEST_F(Engine, AModelLoudPastALevelIsRefusedOrFadesToTheDryInput) {
  const Bytes original = ts::read_bytes(zendri::test::source_path("tools/amp_factory/model54.nam"));
  // One synthetic model: the level its output gates open at, its head weight, the expected
  // preparation result, and how many of the four levels played below end in a fault.
  struct Case {
    double opens_at, head;
    R prepared;
    int faults;  // of the levels played
  } cases[] = {{0.5, 1.0, R::prepared, 0}, {0.5, 1e4, R::over_limits, 0}, {2.0, 1e4, R::prepared, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opens at " << c.opens_at << ", head " << c.head);
    nlohmann::json model = nlohmann::json::parse(original.begin(), original.end());
    auto& weights = model.at("weights");
    ASSERT_EQ(weights.size(), 1201u);  // 64 x 17 gate weights, 64 biases, 16 + 16 states, 16 + 1 head
    // Starts from nothing, so the two units set below are the entire model and the other fourteen
    // contribute zero.
    for (auto& w : weights) w = 0.0;
    // Offsets into the flat weight list: 64 rows of 17 columns put the biases at 1088, and 64
    // biases plus 32 state values put the head at 1184. Column 0 of a row is the weight on the
    // input sample.
    constexpr int kCols = 17, kBias = 64 * kCols, kHead = kBias + 64 + 32;
    for (const int unit : {0, 1}) {
      const double sign = unit == 0 ? 1.0 : -1.0;
      weights[kBias + unit] = 1000.0;                                // input gate open
      weights[kBias + 16 + unit] = -1000.0;                          // forget gate closed
      weights[(32 + unit) * kCols] = 10.0 * sign;                    // cell: tanh(10 x)
      weights[(48 + unit) * kCols] = 1000.0 * sign;                  // output gate opens past the level
      // With the line above, the gate sees 1000 * (sign * x - opens_at). For opens_at 0.5, an
      // input of 0.6 gives 100, fully open, and 0.4 gives -100, shut.
      weights[kBias + 48 + unit] = -1000.0 * c.opens_at;
      weights[kHead + unit] = c.head;
    }
    const std::string text = model.dump();
    const Bytes bytes(text.begin(), text.end());
    NamEngine engine;
    ASSERT_EQ(prepare(engine, bytes, spec()), c.prepared);
    if (c.prepared != R::prepared) continue;
    int faults = 0;
    // A gate at 2.0 stays shut for 0.1 and 1.0, the levels preparation measures, and opens for 4
    // and 16. There the head of 1e4 drives the output to about 10000, hence two faults.
    for (const float level : {0.1f, 1.0f, 4.0f, 16.0f}) {
      SCOPED_TRACE(level);
      // Clears the fault of the previous level, which would otherwise turn the next one into a
      // fade from its first frame.
      engine.reset_realtime();
      std::vector<float> in = tone(512, 2, level), out(in.size());
      const std::uint32_t status = engine.process(in, out, 512);
      if (status == NamEngine::ok) {
        for (const float v : out) ASSERT_LE(std::fabs(v), nam::kMaxModelOutput);
        continue;
      }
      ASSERT_EQ(status, NamEngine::faulted_status);
      EXPECT_TRUE(engine.faulted());
      ++faults;
      // The fade ends within a block: the next plays the dry input.
      EXPECT_EQ(engine.process(in, out, 512), NamEngine::faulted_status);
      // Holds because the fault comes early in the first block. At level 4 the tone passes 2.0 at
      // frame 21, which leaves 491 frames for the 480 of the fade.
      EXPECT_EQ(out, in);
    }
    EXPECT_EQ(faults, c.faults);
  }
}

// Two engines differ only in the sleep setting, so equal output shows that sleeping through
// silence changes nothing audible.
TEST_F(Engine, SilenceSleepAndOffset) {
  const Bytes model = file("a2_lite");
  NamEngine sleeper, awake;
  ASSERT_EQ(prepare(sleeper, model, spec()), R::prepared);
  NamSpec no_sleep = spec();
  no_sleep.sleep = false;
  ASSERT_EQ(prepare(awake, model, no_sleep), R::prepared);
  EXPECT_EQ(sleeper.info()->silence_offset, awake.info()->silence_offset);
  std::vector<float> silence(1024, 0.0f), a(1024), b(1024);
  // 200 blocks of 512 are 102400 frames, a little over two seconds, enough for the sleeper to fall
  // asleep and stay so.
  for (int block = 0; block < 200; ++block) {
    sleeper.process(silence, a, 512);
    awake.process(silence, b, 512);
    ASSERT_EQ(a, b) << block;
  }
  EXPECT_EQ(a, std::vector<float>(1024, 0.0f));  // the offset is subtracted
  EXPECT_GT(sleeper.silent_frames(), 0u);
  EXPECT_EQ(awake.silent_frames(), 0u);
  const std::uint64_t slept = sleeper.silent_frames();
  sleeper.reset_realtime();
  // A realtime reset wakes the model but keeps the running count of silent frames.
  EXPECT_EQ(sleeper.silent_frames(), slept);
}

// Only the a2 families may sleep; every family's silence ends on zero once
// its offset is subtracted, and the heavy families cost 4 work units.
TEST_F(Engine, EveryFamilyPreparesAndOnlyA2Sleeps) {
  // All are prepared at 48000 with no chain work, so the expected work is the bare cost of the
  // family.
  const struct {
    const char* file;
    NamFamily family;
    std::uint32_t work;
    bool sleeps;
  } families[] = {{"a1_standard", NamFamily::a1_standard, 4, false},
                  {"a2_full", NamFamily::a2_full, 4, true},
                  {"a2_lite", NamFamily::a2_lite, 1, true},
                  {"lstm_1x16", NamFamily::lstm_1x16, 1, false}};
  for (const auto& f : families) {
    NamEngine engine;
    ASSERT_EQ(prepare(engine, file(f.file), spec()), R::prepared) << f.file;
    EXPECT_EQ(engine.info()->family, f.family);
    EXPECT_EQ(engine.info()->work, f.work);
    std::vector<float> silence(1024, 0.0f), out(1024);
    for (int block = 0; block < 100; ++block) engine.process(silence, out, 512);
    // Compares the count with the expectation both ways, so a family that sleeps when it may not
    // fails as well.
    EXPECT_EQ(engine.silent_frames() > 0, f.sleeps) << f.file;
    if (f.sleeps) {
        EXPECT_EQ(out[1023], 0.0f) << f.file;
    }
  }
}

TEST_F(Engine, TheAudioPathDoesNotAllocate) {
  for (const char* name : {"a2_lite", "lstm_1x16"}) {
    // 48000 runs the model directly, while the other two go through the rate path, once below and
    // once above the model's rate.
    for (const std::uint32_t rate : {44100u, 48000u, 96000u}) {
      NamEngine engine;
      ASSERT_EQ(prepare(engine, file(name), spec(rate)), R::prepared);
      std::vector<float> in = tone(512, 2), out(1024);
      // Index 700 is the left sample of frame 350. Blocks of 256 frames read the first 512 floats
      // and never reach it, so the 512-frame call alone takes the fault path.
      in[700] = std::numeric_limits<float>::infinity();
      // Set up after the engine and the vectors, so their own allocations are not counted. From
      // here on the trap sees normal blocks, a fault with its fade, a reset and a block after it.
      const zendri::test::AllocTrap heap;
      for (int i = 0; i < 8; ++i) engine.process(std::span<const float>(in).first(512), out, 256);
      engine.process(in, out, 512);
      engine.reset_realtime();
      engine.process(std::span<const float>(in).first(512), out, 256);
      EXPECT_EQ(heap.count(), 0u) << name << " " << rate;
      // Releases count too, since freeing memory can block the audio thread as allocating can.
      EXPECT_EQ(heap.releases(), 0u) << name << " " << rate;
    }
  }
}

// The same engine goes through three refusals before the good reference, so the final success also
// shows that a refused asset leaves the engine usable.
TEST_F(Engine, PreparingFromAnAsset) {
  const Bytes model = file("lstm_1x16");
  ts::TempDir project;
  ts::write_bytes(project / "amp.nam", model);
  AssetReference reference;
  reference.location = 2;
  reference.path = "amp.nam";
  reference.sha256 = sha256(model);
  reference.bytes = model.size();
  reference.sample_rate = 48000;
  reference.channels = 1;
  reference.format = "NAM";
  reference.name = "amp";
  reference.copy_rights = 2;
  const AssetRoots roots{{}, project.path()};
  NamEngine engine;
  // Refused on the reference's own fields; the file it points at is present and good.
  AssetReference stereo = reference;
  stereo.channels = 2;
  EXPECT_EQ(engine.prepare_asset(stereo, roots, spec()), R::unsupported_rate);
  AssetReference absent = reference;
  absent.path = "other.nam";
  EXPECT_EQ(engine.prepare_asset(absent, roots, spec()), R::unreadable);
  AssetReference changed = reference;
  // The file is intact, but the reference expects another digest, as it would if the file had
  // changed on disk.
  changed.sha256[0] ^= 1;
  EXPECT_EQ(engine.prepare_asset(changed, roots, spec()), R::digest_mismatch);
  EXPECT_EQ(engine.prepare_asset(reference, roots, spec()), R::prepared);
  EXPECT_EQ(engine.info()->sha256, reference.sha256);
}

}  // namespace
}  // namespace zendri::amp
