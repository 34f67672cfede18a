/*
 * Drives AmpRuntime through whole life cycles: a request for a slot's sound, its preparation in
 * worker_poll, the hand-over inside process, and what the read calls report afterwards. The cases
 * play both the worker and the audio thread themselves, so a request moves on only when
 * worker_poll and then process are called; settle repeats that pair until a generation is reported
 * as settled. The cases share two model files in one temporary directory, but build their own
 * runtimes, whose number and modes are limited across live instances. Audio is interleaved stereo,
 * so frame j starts at index 2 * j, and RuntimeResult compares as status, event status and slot.
 */
#include "amp/core/amp_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <limits>
#include <optional>

#include "amp/core/amp_engine.h"
#include "amp/core/asset_test_support.h"
#include "amp/core/zabank_fixture.h"
#include "tests/support/fixture_cache.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

class Runtime : public ::testing::Test {
 protected:
  // Must finish before a case calls document(), which reads the model files back, or a runtime
  // prepares a request, which finds them through roots().
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir;
    // Made once per build: every case runs in a process of its own.
    ASSERT_TRUE(ts::write_zabank_models(dir_->path(), {{"a2_lite", "models/a.nam"}, {"lstm_1x16", "models/b.nam"}}));
  }
  static void TearDownTestSuite() { delete dir_; }

  // Names the model by a path relative to the suite's directory and builds the reference from the
  // file's bytes, so a case can break the path alone. The values array is what events write to: id
  // 0x1001 lands in values[0], 0x1002 in values[1] and the cabinet switch 0x4001 in values[10].
  static StateDocument document(const char* model, float output_db = 0.0f) {
    StateDocument d;
    d.state = new_instance(InstanceId{1}, 1);
    d.state.model = ts::reference_to(ts::read_bytes(*dir_ / "models" / model), 2, std::string("models/") + model, true);
    d.state.ir = {};
    d.state.values[10] = 0.0f;  // no cabinet
    d.state.values[1] = output_db;
    return d;
  }
  // The second root is the one that resolves "models/a.nam"; the first stays empty because no case
  // uses an asset from it.
  static AssetRoots roots() { return {{}, dir_->path()}; }
  // A state of a newer schema: a current one with the schema raised and its trailer remade.
  static StateDocument future_document() {
    StateDocument future;
    EXPECT_EQ(encode_state(document("a.nam"), future.future), StateStatus::ok);
    future.future[8] = 3;
    // The last 32 bytes are a SHA-256 over everything before them. Remaking it after the edit
    // leaves the schema as the only reason to refuse the document; with a stale trailer the cases
    // would test a damaged file instead.
    const Digest trailer = sha256(std::span(future.future).first(future.future.size() - 32));
    std::copy(trailer.begin(), trailer.end(), future.future.end() - 32);
    return future;
  }

  static ts::TempDir* dir_;
};

ts::TempDir* Runtime::dir_ = nullptr;

// Cuts a view out of longer buffers: at and frames count stereo frames, hence the doubling for
// offset and length. With at = 100 and frames = 16 the block covers floats 200 to 231. The block
// only points into the vectors, so they must outlive the process call and must not be resized
// meanwhile.
RuntimeBlock block(std::uint32_t slot, const std::vector<float>& in, std::vector<float>& out, std::size_t at,
                   std::uint32_t frames) {
  RuntimeBlock b;
  b.slot = slot;
  b.input = {in.data() + 2 * at, 2 * std::size_t{frames}};
  b.output = {out.data() + 2 * at, 2 * std::size_t{frames}};
  return b;
}

// Polls and runs silent periods until the slot's hand-over has settled.
void settle(AmpRuntime& runtime, std::uint32_t slot, std::uint64_t generation) {
  // Both buffers hold 512 stereo frames, one full period. At 48000 Hz a hand-over takes 79 frames
  // of latency and 480 of fade, 559 in all, so it needs a second period; 40 periods leave ample
  // room for requests that must wait their turn.
  std::vector<float> silence(1024, 0.0f), out(1024);
  for (int i = 0; i < 40; ++i) {
    // Polling comes before the audio so that a queued request can be prepared in this pass and
    // picked up by the process call right after it.
    runtime.worker_poll();
    const RuntimeBlock b = block(slot, silence, out, 0, 512);
    // A fatal assertion leaves only this helper, not the calling case, which then runs on with a
    // slot that has not settled.
    ASSERT_EQ(runtime.process({&b, 1}, 512, true).status, 0u);
    AppliedState applied;
    if (runtime.read_applied(slot, applied) && applied.settled == generation) {
      runtime.worker_poll();  // retires the old resource
      return;
    }
  }
  // Reached when the generation was refused, superseded or failed to prepare, since settled then
  // does not take its value.
  FAIL() << "generation " << generation << " never settled";
}

// Writes the same sample to both channels, which is why the cases can check the left one alone.
// The step is in radians per frame, so a small step keeps neighbouring samples close together.
std::vector<float> sine(std::size_t frames, double step = 0.021, float scale = 0.3f) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    v[2 * i] = v[2 * i + 1] = scale * static_cast<float>(std::sin(step * static_cast<double>(i)));
  return v;
}

TEST_F(Runtime, LatencyTableAndModeRegistry) {
  // A latency of 0 marks a rate that is not supported: 22050 yields it here, and the constructor
  // below refuses that same rate.
  EXPECT_EQ(AmpRuntime::latency_for_rate(44100), 264u);
  EXPECT_EQ(AmpRuntime::latency_for_rate(48000), 79u);
  EXPECT_EQ(AmpRuntime::latency_for_rate(96000), 394u);
  EXPECT_EQ(AmpRuntime::latency_for_rate(22050), 0u);
  const std::string conflict = "runtime instance capacity or coordination conflict";
  EXPECT_EQ(ts::error_of([] { AmpRuntime(48000, static_cast<RuntimeMode>(2)); }), "invalid runtime mode");
  EXPECT_EQ(ts::error_of([] { AmpRuntime(22050, RuntimeMode::single_slot); }), "invalid exchange rate/latency");
  {
    // The inner scope matters: while this multi-slot runtime lives, no second runtime of either
    // mode can be built, so it has to be destroyed before the single-slot ones are made.
    auto multi = std::make_unique<AmpRuntime>(48000, RuntimeMode::multi_slot);
    EXPECT_EQ(ts::error_of([] { AmpRuntime(48000, RuntimeMode::multi_slot); }), conflict);
    EXPECT_EQ(ts::error_of([] { AmpRuntime(48000, RuntimeMode::single_slot); }), conflict);
  }
  std::vector<std::unique_ptr<AmpRuntime>> singles;
  // Sixteen single-slot runtimes may live side by side. The seventeenth is refused, and so is a
  // multi-slot one, because that mode needs to be alone.
  for (int i = 0; i < 16; ++i) singles.push_back(std::make_unique<AmpRuntime>(48000, RuntimeMode::single_slot));
  EXPECT_EQ(ts::error_of([] { AmpRuntime(48000, RuntimeMode::single_slot); }), conflict);
  EXPECT_EQ(ts::error_of([] { AmpRuntime(48000, RuntimeMode::multi_slot); }), conflict);
  // A single-slot runtime has slot 0 only, so a request for slot 1 returns generation 0, the value
  // that stands for a refused request.
  EXPECT_EQ(singles[0]->request(1, document("a.nam"), roots(), RestorePolicy::strict, false), 0u);
  // Destroying one runtime gives its place back, which the next construction needs.
  singles.pop_back();
  EXPECT_NO_THROW(AmpRuntime(48000, RuntimeMode::single_slot));
}

// Nothing is requested here, so an empty slot must pass its input through unchanged, late by the
// latency of the rate. A host can then count on one fixed delay whether or not a sound is loaded.
TEST_F(Runtime, QuietSlotsOnlyDelay) {
  for (const auto& [rate, latency] : {std::pair{44100u, 264u}, {96000u, 394u}}) {
    // Each pass destroys its runtime before the next is built; two multi-slot runtimes alive at
    // once would conflict.
    AmpRuntime runtime(rate, RuntimeMode::multi_slot);
    const std::vector<float> in = sine(512);
    std::vector<float> out(in.size());
    const RuntimeBlock b = block(0, in, out, 0, 512);
    ASSERT_EQ(runtime.process({&b, 1}, 512, true), (RuntimeResult{0, 0, 0}));
    // At 44100 Hz frames 0 to 263 are silent and frame 264 carries input frame 0. The comparison
    // is exact because a pure delay does no arithmetic on the samples.
    for (std::size_t j = 0; j < 512; ++j) ASSERT_EQ(out[2 * j], j < latency ? 0.0f : in[2 * (j - latency)]) << j;
  }
  AmpRuntime runtime(48000, RuntimeMode::multi_slot);
  const std::vector<float> in = sine(512);
  std::vector<float> out(in.size());
  RuntimeBlock b = block(3, in, out, 0, 512);
  ASSERT_EQ(runtime.process({&b, 1}, 512, true), (RuntimeResult{0, 0, 0}));
  for (std::size_t j = 0; j < 512; ++j) ASSERT_EQ(out[2 * j], j < 79 ? 0.0f : in[2 * (j - 79)]) << j;

  std::vector<float> bad = in;
  // Index 100 is the left sample of frame 50, so the fault arises in the middle of a block that
  // began with good audio.
  bad[100] = std::numeric_limits<float>::quiet_NaN();
  b = block(3, bad, out, 0, 512);
  // A non-finite input gives status 5 and names slot 3. The output is still written with finite
  // samples, and the slot stays marked as faulted until it is reset.
  EXPECT_EQ(runtime.process({&b, 1}, 512, true), (RuntimeResult{5, 0, 3}));
  for (float x : out) ASSERT_TRUE(std::isfinite(x));
  AppliedState applied;
  ASSERT_TRUE(runtime.read_applied(3, applied));
  EXPECT_TRUE(applied.faulted);
  EXPECT_TRUE(runtime.reset_realtime(3));
}

TEST_F(Runtime, RefusedCallsWriteNothing) {
  AmpRuntime runtime(48000, RuntimeMode::multi_slot);
  // The 7.0 in the output is a marker: the last loop of this case finds it untouched only if none
  // of the refused calls wrote a sample.
  std::vector<float> in(2048, 0.5f), out(2048, 7.0f);
  std::vector<RuntimeBlock> many(17, block(0, in, out, 0, 16));
  // The slots wrap round, so each is in range but slot 0 comes twice. The result is status 4 for
  // the count and not status 2 for the duplicate, so the count is judged first.
  for (std::uint32_t i = 0; i < 17; ++i) many[i].slot = i % 16;
  EXPECT_EQ(runtime.process(many, 16, true), (RuntimeResult{4, 0, 0}));
  RuntimeBlock b = block(0, in, out, 0, 16);
  // One frame more than the 512 a call may carry. An empty block list with 512 frames is accepted
  // on the next line.
  EXPECT_EQ(runtime.process({&b, 1}, 513, true), (RuntimeResult{4, 0, 0}));
  EXPECT_EQ(runtime.process({}, 512, true), (RuntimeResult{0, 0, 0}));
  // The fields are id, value, frame, sequence, gesture, source and phase, where phase 1 begins a
  // gesture, 0 carries a value and 2 ends it.
  const ParameterEvent event{0x1001, 3.0f, 0, 1, 0, 2, 0};
  EventEffects effects;
  b.events = {&event, 1};
  b.effects = &effects;
  // With zero frames there is no frame for an event to fall on, so the events are refused with
  // event status 2 while the audio status stays 0.
  EXPECT_EQ(runtime.process({&b, 1}, 0, true), (RuntimeResult{0, 2, 0}));
  RuntimeBlock twice[2] = {block(4, in, out, 0, 16), block(4, in, out, 100, 16)};
  EXPECT_EQ(runtime.process(twice, 16, true), (RuntimeResult{2, 0, 4}));
  RuntimeBlock shifted = block(5, in, out, 0, 16);
  // The output starts one frame into the block's own input, so writing would overwrite samples not
  // yet read. Such a partial overlap gives status 3.
  shifted.output = {in.data() + 2, 32};
  EXPECT_EQ(runtime.process({&shifted, 1}, 16, true), (RuntimeResult{3, 0, 5}));
  // A later block's bad events refuse the whole call: the first block is not written either.
  RuntimeBlock pair[2] = {block(6, in, out, 0, 16), block(7, in, out, 100, 16)};
  // The sequence rises from 1 to 2 but the frame falls from 5 to 4; both have to be in order, so
  // the event status is 3.
  const ParameterEvent backwards[2] = {{0x1001, 1.0f, 5, 1, 0, 2, 0}, {0x1001, 2.0f, 4, 2, 0, 2, 0}};
  pair[1].events = backwards;
  pair[1].effects = &effects;
  EXPECT_EQ(runtime.process(pair, 16, true), (RuntimeResult{0, 3, 7}));
  ParameterEvent late = event;
  late.frame = 1;
  // A flush has no audio and so no length: events in it must sit at frame 0, and frame 1 is
  // refused.
  EXPECT_EQ(runtime.flush(0, {&late, 1}, effects), (RuntimeResult{0, 2, 0}));
  for (float x : out) ASSERT_EQ(x, 7.0f);
}

TEST_F(Runtime, AppliesAStateAndCrossfadesASwapWithoutAClick) {
  AmpRuntime runtime(48000, RuntimeMode::single_slot);
  const std::uint64_t first = runtime.request(0, document("a.nam"), roots(), RestorePolicy::strict, false);
  ASSERT_NE(first, 0u);
  settle(runtime, 0, first);
  AppliedState applied;
  ASSERT_TRUE(runtime.read_applied(0, applied));
  EXPECT_EQ(applied.availability, 1u);
  StateDocument read;
  ASSERT_TRUE(runtime.read_state(0, read));
  EXPECT_EQ(read.state.model, document("a.nam").state.model);

  // Swap to another model while a tone plays; the largest step between
  // neighbouring samples stays of the order of the signals' own.
  const std::uint64_t second = runtime.request(0, document("b.nam", -6.0f), roots(), RestorePolicy::strict, true);
  ASSERT_NE(second, 0u);
  constexpr std::size_t kFrames = 188 * 256;
  const std::vector<float> in = sine(kFrames, 0.005);
  std::vector<float> out(in.size());
  bool polled = false;
  for (std::size_t at = 0; at < kFrames; at += 256) {
    // 8192 is 32 blocks of 256, so the loop meets it exactly once. A result of 2 means a sound was
    // prepared and now waits for the audio side to take it.
    if (at == 8192 && !polled) polled = runtime.worker_poll() == 2;
    const RuntimeBlock b = block(0, in, out, at, 256);
    ASSERT_EQ(runtime.process({&b, 1}, 256, true).status, 0u);
  }
  ASSERT_TRUE(polled);
  ASSERT_TRUE(runtime.read_applied(0, applied));
  EXPECT_EQ(applied.settled, second);
  // Steady collects the largest step in frames 2001 to 8191, when the old model plays alone and
  // past its start. Everything else, the fade included, goes into swap.
  double steady = 0.0, swap = 0.0;
  for (std::size_t j = 1; j < kFrames; ++j) {
    const double step = std::abs(double{out[2 * j]} - out[2 * (j - 1)]);
    (j < 8192 && j > 2000 ? steady : swap) = std::max(j < 8192 && j > 2000 ? steady : swap, step);
  }
  EXPECT_GT(steady, 0.0);
  // The bound is relative because the models set their own levels. A hard cut between the two
  // signals would show up as one step far above the tone's own.
  EXPECT_LT(swap, 2.0 * steady + 1e-3) << "steady " << steady;
  AppliedParameters live;
  ASSERT_TRUE(runtime.read_parameters(0, live));
  // The live values must belong to the new document as well, not just the sound: its output level
  // of -6 replaces the 0 of the first.
  EXPECT_EQ(live.generation, second);
  EXPECT_EQ(live.values[1], -6.0f);
}

TEST_F(Runtime, HandOverWaitsForTheLatencyThenFadesOverTenMilliseconds) {
  AmpRuntime runtime(48000, RuntimeMode::single_slot);
  const StateDocument d = document("a.nam", 6.0f);
  ASSERT_NE(runtime.request(0, d, roots(), RestorePolicy::strict, false), 0u);
  // Prepared before the first audio block, so the wait and the fade are counted from frame 0 of
  // the loop below.
  ASSERT_EQ(runtime.worker_poll(), 2u);
  // The same chain prepared on its own gives the new resource's output; the
  // old side of the fade is the empty slot's delayed input.
  AmpEngine reference;
  ASSERT_EQ(reference.prepare_assets(d.state, roots(), 48000, 2, true), 0u);
  constexpr std::size_t kFrames = 1024;
  const std::vector<float> in = sine(kFrames, 0.05, 0.5f);
  std::vector<float> out(in.size()), wet(in.size());
  // Both chains are fed from frame 0. The new resource thus already runs during the 79 frames in
  // which it is not heard, and its filters and history match the reference when the fade begins.
  for (std::size_t at = 0; at < kFrames; at += 64) {
    const RuntimeBlock b = block(0, in, out, at, 64);
    ASSERT_EQ(runtime.process({&b, 1}, 64, true).status, 0u);
    ASSERT_EQ(reference.process({in.data() + 2 * at, 128}, {wet.data() + 2 * at, 128}, 64), 0u);
  }
  for (std::size_t j = 0; j < kFrames; ++j) {
    const double dry = j < 79 ? 0.0 : in[2 * (j - 79)];
    // The share of the new sound is 0 up to frame 78, 1/480 at frame 79 and 1 from frame 558 on.
    // At 48000 Hz 480 frames are the ten milliseconds.
    const double expected = std::clamp((static_cast<double>(j) + 1 - 79) / 480, 0.0, 1.0);
    ASSERT_NEAR(out[2 * j], (1 - expected) * dry + expected * wet[2 * j], 1e-6) << j;
  }
}

TEST_F(Runtime, OutputDoesNotDependOnBlockSplit) {
  const std::vector<float> in = sine(6000, 0.013);
  std::optional<std::vector<float>> reference;
  // The first split, 512, becomes the reference that the others must match bit for bit. A new
  // runtime for each split starts them all from the same state, as settle runs the same periods
  // before the measured part.
  for (std::uint32_t split : {512u, 1u, 7u, 37u, 255u}) {
    AmpRuntime runtime(48000, RuntimeMode::single_slot);
    const std::uint64_t g = runtime.request(0, document("a.nam"), roots(), RestorePolicy::strict, false);
    settle(runtime, 0, g);
    std::vector<float> out(in.size());
    for (std::size_t at = 0; at < 6000; at += split) {
      // The last block takes what is left, for example 368 frames after eleven blocks of 512, or a
      // single frame after 857 blocks of 7.
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(split, 6000 - at));
      const RuntimeBlock b = block(0, in, out, at, n);
      ASSERT_EQ(runtime.process({&b, 1}, n, false).status, 0u);
    }
    if (!reference) reference = out;
    else ASSERT_EQ(out, *reference) << split;
  }
}

TEST_F(Runtime, FailurePoliciesAndInertSlots) {
  AmpRuntime runtime(48000, RuntimeMode::multi_slot);
  const StateDocument future = future_document();
  // Strict refuses the document at once with generation 0, whereas tolerate_missing accepts it and
  // installs an inert resource, reported as availability 2.
  EXPECT_EQ(runtime.request(0, future, roots(), RestorePolicy::strict, false), 0u);
  const std::uint64_t inert = runtime.request(0, future, roots(), RestorePolicy::tolerate_missing, false);
  ASSERT_NE(inert, 0u);
  settle(runtime, 0, inert);
  AppliedState applied;
  ASSERT_TRUE(runtime.read_applied(0, applied));
  EXPECT_EQ(applied.availability, 2u);
  EXPECT_EQ(runtime.reset(0), 0u);  // only a ready slot can be rebuilt
  std::vector<float> in(1024, 0.1f), out(1024);
  const ParameterEvent event{0x1001, 3.0f, 0, 1, 0, 2, 0};
  EventEffects effects;
  RuntimeBlock b = block(0, in, out, 0, 512);
  b.events = {&event, 1};
  b.effects = &effects;
  // An inert resource has no parameters to set, so even a valid event comes back as unsupported,
  // event status 5.
  EXPECT_EQ(runtime.process({&b, 1}, 512, true), (RuntimeResult{0, 5, 0}));

  // A missing model: strict keeps the slot's sound and reports the failure.
  const std::uint64_t ready = runtime.request(1, document("a.nam"), roots(), RestorePolicy::strict, false);
  settle(runtime, 1, ready);
  StateDocument missing = document("a.nam");
  missing.state.model.path = "models/none.nam";
  // The request itself succeeds because the file is looked for only when the worker prepares it;
  // the failure shows in the poll result 4 and in last_failure.
  const std::uint64_t failing = runtime.request(1, missing, roots(), RestorePolicy::strict, false);
  ASSERT_NE(failing, 0u);
  EXPECT_EQ(runtime.worker_poll(), 4u);
  ASSERT_TRUE(runtime.read_applied(1, applied));
  // The failed generation was not applied, so the slot goes on playing the one before it.
  EXPECT_EQ(applied.applied, ready);
  const RuntimeFailure failure = runtime.last_failure(1);
  EXPECT_EQ(failure.generation, failing);
  EXPECT_EQ(failure.code, 7u);
  EXPECT_EQ(failure.detail, 6u);
  EXPECT_TRUE(failure.known);
  // tolerate_missing plays an inert resource instead. While that newer
  // request is on its way the superseded failure is no longer reported.
  const std::uint64_t tolerated = runtime.request(1, missing, roots(), RestorePolicy::tolerate_missing, false);
  EXPECT_EQ(runtime.last_failure(1).generation, 0u);
  EXPECT_FALSE(runtime.last_failure(1).known);
  settle(runtime, 1, tolerated);
  ASSERT_TRUE(runtime.read_applied(1, applied));
  EXPECT_EQ(applied.availability, 2u);
  // Settling does not wipe the record: the tolerated generation plays as inert and still reports
  // that its model could not be loaded.
  EXPECT_EQ(runtime.last_failure(1).generation, tolerated);

  // Rebuilding a ready slot keeps its live values.
  const std::uint64_t base = runtime.request(2, document("a.nam", -3.0f), roots(), RestorePolicy::strict, false);
  settle(runtime, 2, base);
  const std::uint64_t rebuilt = runtime.reset(2);
  ASSERT_NE(rebuilt, 0u);
  settle(runtime, 2, rebuilt);
  AppliedParameters live;
  ASSERT_TRUE(runtime.read_parameters(2, live));
  EXPECT_EQ(live.generation, rebuilt);
  EXPECT_EQ(live.values[1], -3.0f);
  // Removal is a hand-over like any other, with a generation of its own to wait for; the slot ends
  // up empty, availability 0.
  const std::uint64_t removed = runtime.remove(2);
  settle(runtime, 2, removed);
  ASSERT_TRUE(runtime.read_applied(2, applied));
  EXPECT_EQ(applied.availability, 0u);
}

TEST_F(Runtime, RequestBudgetAndSupersession) {
  AmpRuntime runtime(48000, RuntimeMode::multi_slot);
  std::vector<std::uint64_t> generations;
  // One request for each of the sixteen slots uses up the budget, which is shared by the whole
  // runtime and not counted per slot.
  for (std::uint32_t s = 0; s < 16; ++s)
    generations.push_back(runtime.request(s, document("a.nam"), roots(), RestorePolicy::strict, false));
  for (std::uint64_t g : generations) EXPECT_NE(g, 0u);
  // The worker takes slot 0's request; it stays counted until applied, so a
  // new request for slot 0 would be the seventeenth and is refused.
  ASSERT_EQ(runtime.worker_poll(), 2u);
  EXPECT_EQ(runtime.request(0, document("a.nam"), roots(), RestorePolicy::strict, false), 0u);
  // Replacing a request still queued frees its share first.
  const std::uint64_t replaced = runtime.request(1, document("b.nam"), roots(), RestorePolicy::strict, false);
  ASSERT_NE(replaced, 0u);
  EXPECT_EQ(runtime.cancel(1, generations[1]), 2u);  // superseded
  settle(runtime, 0, generations[0]);
  EXPECT_EQ(runtime.cancel(0, generations[0]), 1u);  // already claimed
  settle(runtime, 1, replaced);
  StateDocument read;
  ASSERT_TRUE(runtime.read_state(1, read));
  // The path proves that the replacement was applied and not the request for a.nam queued before
  // it.
  EXPECT_EQ(read.state.model.path, "models/b.nam");
}

// A runtime whose prepared sound waits for an audio thread that does not
// run (its host renders nothing now) holds back no other runtime: theirs
// prepare and settle meanwhile, and its own still hands over when its audio
// comes back, or goes with it when it is destroyed.
TEST_F(Runtime, AWaitingHandOverHoldsBackNoOtherRuntime) {
  AmpRuntime a(48000, RuntimeMode::single_slot);
  auto b = std::make_unique<AmpRuntime>(48000, RuntimeMode::single_slot);
  AmpRuntime c(48000, RuntimeMode::single_slot);
  const std::uint64_t ga = a.request(0, document("a.nam"), roots(), RestorePolicy::strict, false);
  const std::uint64_t gb = b->request(0, document("a.nam"), roots(), RestorePolicy::strict, false);
  const std::uint64_t gc = c.request(0, document("a.nam"), roots(), RestorePolicy::strict, false);
  // The product is zero if one of the generations is, so a single check covers all three requests.
  ASSERT_NE(ga * gb * gc, 0u);
  // The poll results used here are 2 for a sound just prepared, 1 for a hand-over still waiting
  // for audio and 0 for nothing left to do.
  ASSERT_EQ(a.worker_poll(), 2u);
  ASSERT_EQ(b->worker_poll(), 2u);
  EXPECT_EQ(a.worker_poll(), 1u);  // its own hand-over still waits
  settle(c, 0, gc);
  // This is the reset of the unique_ptr, which destroys the runtime, not the runtime's own reset
  // of a slot.
  b.reset();  // destroyed with its sound still waiting
  settle(a, 0, ga);
  EXPECT_EQ(a.worker_poll(), 0u);
}

// validate_current runs the stream check against a copy of the slot's
// current processor: the slot itself does not change.
TEST_F(Runtime, ValidateCurrentChecksAStreamAgainstTheCurrentResource) {
  AmpRuntime runtime(48000, RuntimeMode::multi_slot);
  const std::uint64_t ready = runtime.request(1, document("a.nam"), roots(), RestorePolicy::strict, false);
  settle(runtime, 1, ready);
  const std::uint64_t inert = runtime.request(2, future_document(), roots(), RestorePolicy::tolerate_failure, false);
  settle(runtime, 2, inert);

  using E = std::vector<ParameterEvent>;
  const auto value = [](std::uint32_t id, float v, std::uint32_t frame, std::uint64_t sequence) {
    return ParameterEvent{id, v, frame, sequence, 0, 2, 0};
  };
  // A gesture that begins in the first chunk of 256 and ends in the second.
  E long_gesture{{0x1001, 0.0f, 0, 1, 9, 1, 1}};
  // With sequences 1 for the start, 2 to 299 for the values and 300 for the end, the gesture has
  // 300 events. The last 44 fall in the second chunk, so the check has to carry the open gesture
  // across.
  for (std::uint64_t i = 0; i < 298; ++i) long_gesture.push_back({0x1001, -1.0f, 1, 2 + i, 9, 1, 0});
  long_gesture.push_back({0x1001, 0.0f, 2, 300, 9, 1, 2});
  // Only the final event differs: it ends gesture 8 while gesture 9 is open, which can be noticed
  // only if the state of the first chunk is kept.
  E stolen = long_gesture;
  stolen.back().gesture = 8;
  // The events all share one sequence number, which would be out of order too. The expected
  // too_many shows that the length is judged before the contents.
  const E too_many(16641, value(0x1001, 1.0f, 0, 1));
  struct Case {
    std::uint32_t slot;
    E events;
    std::uint32_t frames;
    EventStatus expected;
  };
  // Valid frames run from 0 to the frame count less one, so frame 1024 of 1024 is out of order.
  // Events on the same frame need a rising sequence. Frame 900 is accepted, so the check reaches
  // beyond a single 512-frame call.
  const Case cases[] = {
      {1, {}, 512, EventStatus::ok},
      {1, {value(0x1001, 3.0f, 0, 1), value(0x1002, -2.0f, 900, 2)}, 1024, EventStatus::ok},
      {1, {value(0x1001, 3.0f, 1024, 1)}, 1024, EventStatus::out_of_order},
      {1, {value(0x1001, 3.0f, 5, 1), value(0x1002, 1.0f, 4, 2)}, 1024, EventStatus::out_of_order},
      {1, {value(0x1001, 3.0f, 5, 2), value(0x1002, 1.0f, 5, 2)}, 1024, EventStatus::out_of_order},
      {1, {value(0x1001, 99.0f, 0, 1)}, 1024, EventStatus::invalid},
      {1, too_many, 1024, EventStatus::too_many},
      {1, {}, 16385, EventStatus::too_many},
      {1, long_gesture, 16, EventStatus::ok},
      {1, stolen, 16, EventStatus::gesture_conflict},
      // Slot 1's engine has no cabinet; the empty slot 0 has no engine to ask.
      {1, {value(0x4001, 1.0f, 3, 1)}, 16, EventStatus::unsupported},
      {0, {value(0x4001, 1.0f, 3, 1)}, 16, EventStatus::ok},
      {2, {value(0x1001, 3.0f, 0, 1)}, 16, EventStatus::unsupported},
      {2, {}, 16, EventStatus::ok},
      {16, {}, 16, EventStatus::invalid},
  };
  AppliedParameters before;
  ASSERT_TRUE(runtime.read_parameters(1, before));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(runtime.validate_current(cases[i].slot, cases[i].events, cases[i].frames), cases[i].expected) << i;
  AppliedParameters after;
  ASSERT_TRUE(runtime.read_parameters(1, after));
  // Several accepted streams above would have moved the sequence and the values had they run on
  // the slot's own processor.
  EXPECT_EQ(after.sequence, before.sequence);
  EXPECT_EQ(after.values, before.values);
  EXPECT_FALSE(runtime.gesturing(1));
}

TEST_F(Runtime, GesturingFollowsTheSlotsProcessor) {
  AmpRuntime runtime(48000, RuntimeMode::multi_slot);
  const std::uint64_t ready = runtime.request(1, document("a.nam"), roots(), RestorePolicy::strict, false);
  settle(runtime, 1, ready);
  std::vector<float> in(64, 0.0f), out(64);
  EventEffects effects;
  const auto send = [&](std::uint32_t slot, const ParameterEvent& event) {
    RuntimeBlock b = block(slot, in, out, 0, 16);
    b.events = {&event, 1};
    b.effects = &effects;
    return runtime.process({&b, 1}, 16, false);
  };
  for (std::uint32_t slot : {0u, 1u}) {  // the idle processor, then a resource's
    EXPECT_FALSE(runtime.gesturing(slot));
    // Sequences start again at 1 for the second slot although the first has reached 3, so their
    // order is kept per slot.
    ASSERT_EQ(send(slot, {0x3001, 0.0f, 0, 1, 7, 1, 1}), (RuntimeResult{0, 0, 0}));
    EXPECT_TRUE(runtime.gesturing(slot));
    // Slot ^ 1 is the other of the two slots, which shows that an open gesture belongs to its slot
    // and not to the runtime.
    EXPECT_FALSE(runtime.gesturing(slot ^ 1u));
    ASSERT_EQ(send(slot, {0x3001, 2.0f, 3, 2, 7, 1, 0}).event_status, 0u);
    EXPECT_TRUE(runtime.gesturing(slot));
    ASSERT_EQ(send(slot, {0x3001, 0.0f, 4, 3, 7, 1, 2}).event_status, 0u);
    EXPECT_FALSE(runtime.gesturing(slot));
  }
  EXPECT_FALSE(runtime.gesturing(16));
}

// The first chunk of a host block carries the host block's whole event list
// as its stream: a fault anywhere in it refuses the chunk before any audio,
// and a prepared resource that could not take it is refused at the hand-over.
TEST_F(Runtime, StreamIsCheckedWholeOnTheFirstChunk) {
  AmpRuntime runtime(48000, RuntimeMode::single_slot);
  const std::uint64_t ready = runtime.request(0, document("a.nam"), roots(), RestorePolicy::strict, false);
  settle(runtime, 0, ready);
  const std::vector<float> in = sine(1024);
  std::vector<float> out(in.size(), 7.0f);
  EventEffects effects;
  const ParameterEvent early{0x1001, 3.0f, 10, 1, 0, 2, 0};
  // Builds the first half of a 1024-frame host block: events holds what falls in these 512 frames,
  // stream the list for the whole block with frames counted from its start.
  const auto first_chunk = [&](std::span<const ParameterEvent> stream) {
    RuntimeBlock b = block(0, in, out, 0, 512);
    b.events = {&early, 1};
    b.effects = &effects;
    b.stream = stream;
    b.stream_frames = 1024;
    return runtime.process({&b, 1}, 512, true);
  };
  AppliedParameters before;
  ASSERT_TRUE(runtime.read_parameters(0, before));
  // The early event is good in each pass and the late one is bad in its own way: value out of
  // range, frame past the end, sequence repeated, and a cabinet the engine does not have.
  for (const auto& [late, expected] : {std::pair{ParameterEvent{0x1002, 99.0f, 700, 2, 0, 2, 0}, 2u},
                                       {ParameterEvent{0x1002, -4.0f, 1024, 2, 0, 2, 0}, 3u},
                                       {ParameterEvent{0x1002, -4.0f, 700, 1, 0, 2, 0}, 3u},
                                       {ParameterEvent{0x4001, 1.0f, 700, 2, 0, 2, 0}, 5u}}) {
    const ParameterEvent stream[2] = {early, late};
    EXPECT_EQ(first_chunk(stream), (RuntimeResult{0, expected, 0})) << late.id << " " << late.frame;
  }
  // Has to come before the accepted call below, which overwrites the marker.
  for (float x : out) ASSERT_EQ(x, 7.0f);
  AppliedParameters unchanged;
  ASSERT_TRUE(runtime.read_parameters(0, unchanged));
  EXPECT_EQ(unchanged.sequence, before.sequence);

  // A sound stream: the first chunk applies only its own events.
  const ParameterEvent late{0x1002, -4.0f, 700, 2, 0, 2, 0};
  const ParameterEvent stream[2] = {early, late};
  ASSERT_EQ(first_chunk(stream), (RuntimeResult{0, 0, 0}));
  AppliedParameters live;
  ASSERT_TRUE(runtime.read_parameters(0, live));
  EXPECT_EQ(live.values[0], 3.0f);
  EXPECT_EQ(live.values[1], 0.0f);
  ParameterEvent second = late;
  // Events count frames from the start of their own chunk, so frame 700 of the host block becomes
  // 188 in the second half. No stream is set here, as the first chunk has already had it checked.
  second.frame -= 512;
  RuntimeBlock rest = block(0, in, out, 512, 512);
  rest.events = {&second, 1};
  rest.effects = &effects;
  ASSERT_EQ(runtime.process({&rest, 1}, 512, false), (RuntimeResult{0, 0, 0}));
  ASSERT_TRUE(runtime.read_parameters(0, live));
  EXPECT_EQ(live.values[1], -4.0f);

  // The empty slot of a fresh runtime accepts a stream that switches the
  // cabinet on; the prepared resource has none, so the switch yields to its
  // document for the rest of that host block and the sound is taken (its
  // refusal left the sound never applied, with a model's error). The next
  // host block's switch is refused as any other.
  AmpRuntime fresh(48000, RuntimeMode::single_slot);
  const std::uint64_t g = fresh.request(0, document("a.nam"), roots(), RestorePolicy::strict, false);
  ASSERT_EQ(fresh.worker_poll(), 2u);
  const ParameterEvent cabinet{0x4001, 1.0f, 700, 2, 0, 2, 0};
  const ParameterEvent switching[2] = {early, cabinet};
  RuntimeBlock b = block(0, in, out, 0, 512);
  b.events = {&early, 1};
  b.effects = &effects;
  b.stream = switching;
  b.stream_frames = 1024;
  ASSERT_EQ(fresh.process({&b, 1}, 512, true), (RuntimeResult{0, 0, 0}));
  AppliedState applied;
  ASSERT_TRUE(fresh.read_applied(0, applied));
  // Applied takes the new generation as soon as the hand-over starts. Settled would come later,
  // since 512 frames are fewer than the 559 that the latency and the fade need.
  EXPECT_EQ(applied.applied, g);
  EXPECT_EQ(fresh.last_failure(0).generation, 0u);
  ParameterEvent again = cabinet;
  again.frame -= 512;
  RuntimeBlock tail = block(0, in, out, 512, 512);
  tail.events = {&again, 1};
  tail.effects = &effects;
  EXPECT_EQ(fresh.process({&tail, 1}, 512, false), (RuntimeResult{0, 0, 0}));
  AppliedParameters values;
  ASSERT_TRUE(fresh.read_parameters(0, values));
  // The early event survives the hand-over while the cabinet stays off: the switch was accepted
  // without an error but had no effect.
  EXPECT_EQ(values.values[0], 3.0f);
  EXPECT_EQ(values.values[10], 0.0f);
  ParameterEvent next = cabinet;
  next.frame = 0;
  next.sequence = 9;
  RuntimeBlock refused = block(0, in, out, 0, 512);
  refused.events = {&next, 1};
  refused.effects = &effects;
  refused.stream = {&next, 1};
  refused.stream_frames = 512;
  EXPECT_EQ(fresh.process({&refused, 1}, 512, true), (RuntimeResult{0, 5, 0}));
}

// A document restored in the background lands blocks after it was asked
// for; a change made meanwhile, by the host or through a flush, is the
// newer word and outlives it, while a change made before the request yields
// to the document.
TEST_F(Runtime, ChangesMadeAfterARestoreRequestOutliveIt) {
  struct Case {
    const char* name;
    bool before_request;
    bool by_flush;
    std::uint32_t source;
    float expected_input;
  };
  const Case cases[] = {
      {"host automation after", false, false, 0, 5.0f},
      {"host value after", false, false, 3, 5.0f},
      {"flushed command after", false, true, 2, 5.0f},
      {"host automation before", true, false, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AmpRuntime runtime(48000, RuntimeMode::single_slot);
    const std::uint64_t first = runtime.request(0, document("a.nam"), roots(), RestorePolicy::strict, false);
    settle(runtime, 0, first);
    std::vector<float> in(1024, 0.0f), out(1024);
    EventEffects effects;
    // Sends the same change, input to 5, by the route the case asks for. Both routes return a
    // RuntimeResult, so the callers need not tell them apart.
    const auto change_input = [&] {
      const ParameterEvent event{0x1001, 5.0f, 0, 1, 0, c.source, 0};
      if (c.by_flush) return runtime.flush(0, {&event, 1}, effects);
      RuntimeBlock b = block(0, in, out, 0, 64);
      b.events = {&event, 1};
      b.effects = &effects;
      return runtime.process({&b, 1}, 64, false);
    };
    if (c.before_request) {
      ASSERT_EQ(change_input(), (RuntimeResult{0, 0, 0}));
    }
    const std::uint64_t restore = runtime.request(0, document("b.nam", -6.0f), roots(), RestorePolicy::strict, false);
    ASSERT_NE(restore, 0u);
    // The restore is still queued at this point because no poll has run since the request, so the
    // change reaches the old resource and has to be carried over to the new one.
    if (!c.before_request) {
      ASSERT_EQ(change_input(), (RuntimeResult{0, 0, 0}));
    }
    settle(runtime, 0, restore);
    AppliedParameters live;
    ASSERT_TRUE(runtime.read_parameters(0, live));
    EXPECT_EQ(live.generation, restore);
    EXPECT_EQ(live.values[0], c.expected_input);
    EXPECT_EQ(live.values[1], -6.0f) << "the document's own values still land";
    StateDocument saved;
    ASSERT_TRUE(runtime.read_state(0, saved));
    EXPECT_EQ(saved.state.values[0], c.expected_input) << "what is saved is what plays";
  }
}

TEST_F(Runtime, ProcessDoesNotAllocate) {
  AmpRuntime runtime(48000, RuntimeMode::multi_slot);
  const std::uint64_t g = runtime.request(2, document("a.nam"), roots(), RestorePolicy::strict, false);
  settle(runtime, 2, g);
  const std::vector<float> in = sine(2048);
  std::vector<float> out(in.size());
  std::vector<float> other(in.size());
  const ParameterEvent events[2] = {{0x3003, 2.0f, 10, 1, 0, 2, 0}, {0x1003, 1.0f, 300, 2, 0, 2, 0}};
  EventEffects effects;
  // Counts from here on, so the buffers are sized and the sound is settled beforehand; preparing
  // it is work for worker_poll, not for process.
  const zendri::test::AllocTrap heap;
  for (std::size_t at = 0; at < 2048; at += 512) {
    // Slot 2 plays the model and slot 9 is empty, so one call covers both paths. Each has its own
    // output buffer, since blocks of one call must not write over each other.
    RuntimeBlock blocks[2] = {block(2, in, out, at, 512), block(9, in, other, at, 512)};
    // Both assignments hang on the condition through the comma. The events at frames 10 and 300
    // fall inside this one block, so parameter changes in mid-block are measured too.
    if (at == 512) blocks[0].events = events, blocks[0].effects = &effects;
    EXPECT_EQ(runtime.process(blocks, 512, true), (RuntimeResult{0, 0, 0}));
  }
  EXPECT_EQ(runtime.flush(2, {}, effects), (RuntimeResult{0, 0, 0}));
  EXPECT_TRUE(runtime.reset_realtime(2));
  EXPECT_EQ(heap.count(), 0u);
  // Releases are counted as well, since freeing memory on the audio thread can stall it just as
  // allocating can.
  EXPECT_EQ(heap.releases(), 0u);
}

}  // namespace
}  // namespace zendri::amp
