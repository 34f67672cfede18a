// The processor: host parameter queues turned into runtime events, refused
// blocks, bus layouts, state through host streams, and the services registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <utility>

#include "adapters/eq/test_support.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace zendri::eq::vst3 {

// The one seam into the processor: its host-state hold without a retry
// thread that fires on its own time, so only the host's calls try a held
// state again and a test decides when that happens.
struct ProcessorTestSeam {
    static void keep_retries_still(Processor& p) {
        p.host_state_ = std::make_unique<plugin_io::HostStateHold>(*p.restorer_, 24 * 3600 * 1000);
    }
};

}  // namespace zendri::eq::vst3

namespace zendri::eq::vst3::test {
namespace {

constexpr uint32_t kGain0 = 0x10003, kType0 = 0x10001;

// A stream that hands out its bytes in pieces of at most `piece`.
class Stream final : public IBStream {
public:
    explicit Stream(std::vector<uint8_t> bytes, int32 piece = 1000) : bytes_(std::move(bytes)), piece_(piece) {}
    tresult queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
    tresult read(void* buffer, int32 n, int32* got) override {
        const int32 k = std::min<int32>({n, piece_, int32(bytes_.size() - at_)});
        std::memcpy(buffer, bytes_.data() + at_, size_t(k));
        at_ += size_t(k);
        if (got) *got = k;
        return kResultOk;
    }
    tresult write(void*, int32, int32*) override { return kResultFalse; }
    tresult seek(int64, int32, int64*) override { return kResultFalse; }
    tresult tell(int64*) override { return kResultFalse; }

private:
    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
    int32 piece_;
};

// Started, with a hold that tries a held state again only at the host's
// calls (never on its own time), after a first block.
struct StillPair : Pair {
    Block block{64};
    StillPair() {
        ProcessorTestSeam::keep_retries_still(*processor.get());
        start(64);
        run();
    }
    void run() { ASSERT_EQ(processor->process(block.data), kResultOk); }
};

struct Started : ::testing::Test {
    Pair p;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(p.start(64));
        Recorder::install(p.services().runtime);
    }
    tresult run(Changes& changes, int32 frames = 64) {
        Block block(frames);
        block.data.inputParameterChanges = &changes;
        return p.processor->process(block.data);
    }
};

TEST_F(Started, PointsBecomeRampsFromTheCurrentValue) {
    const double from = normalized(kGain0, 0.0);
    Changes changes;
    changes.queues.push_back(
        Queue(kGain0, {{10, normalized(kGain0, 3.0)}, {10, normalized(kGain0, 6.0)}, {20, normalized(kGain0, 9.0)}}));
    ASSERT_EQ(run(changes), kResultOk);
    ASSERT_EQ(Recorder::events.size(), 2u);
    const ZEQ_Event& a = Recorder::events[0];
    const ZEQ_Event& b = Recorder::events[1];
    EXPECT_EQ(a.kind, 1u);
    EXPECT_EQ(a.frame, 0u);
    EXPECT_EQ(a.frames, 11u);
    EXPECT_DOUBLE_EQ(a.start, from);
    EXPECT_DOUBLE_EQ(a.value, normalized(kGain0, 6.0));
    EXPECT_EQ(b.frame, 11u);
    EXPECT_EQ(b.frames, 10u);
    EXPECT_DOUBLE_EQ(b.start, normalized(kGain0, 6.0));
    EXPECT_DOUBLE_EQ(b.value, normalized(kGain0, 9.0));
    EXPECT_EQ(a.size, 64u);
    EXPECT_EQ(a.flags, 0u);
    EXPECT_EQ(a.origin, 0u);
    EXPECT_EQ(b.sequence, a.sequence + 1);
}

// A type and a Q sent for the same offset: the Q's ramp starts with the type
// change, so the Q meets the type it was sent with (a shelf refuses Q 4).
TEST_F(Started, ARampMeetsTheTypeItLandsOn) {
    const uint32_t on0 = 0x10000, q0 = 0x10004;
    ASSERT_LE(p.command(0, {{kType0, 0, double(FilterType::LowShelf)}, {q0, 0, 1}, {on0, 0, 1}}), 1u);
    Changes settle;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(run(settle), kResultOk);
    Changes changes;
    changes.queues.push_back(Queue(kType0, {{5, normalized(kType0, double(FilterType::Bell))}}));
    changes.queues.push_back(Queue(q0, {{5, normalized(q0, 4)}}));
    ASSERT_EQ(run(changes), kResultOk);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(run(settle), kResultOk);
    const auto o = p.observe();
    EXPECT_EQ(o->applied[index_of(kType0)], double(FilterType::Bell));
    EXPECT_NEAR(o->applied[index_of(q0)], 4, 1e-9);
    EXPECT_EQ(o->dropped_refused_values, 0u);
    EXPECT_EQ(o->dropped_malformed_events, 0u);
}

// A block the runtime refuses as busy (another thread held it) is counted
// there, and what it carried opens the next block in its order: a ramp as
// the value it was heading for, a set as itself.
TEST_F(Started, ARefusedBlockHandsItsChangesToTheNext) {
    ASSERT_EQ(p.services().runtime.api, &Recorder::table);
    RefusingRuntime::install(p.services().runtime, 2);
    const uint32_t q0 = 0x10004;
    Changes first;
    first.queues.push_back(Queue(kGain0, {{10, normalized(kGain0, 3.0)}, {40, normalized(kGain0, 6.0)}}));
    first.queues.push_back(Queue(kType0, {{20, normalized(kType0, double(FilterType::Notch))}}));
    EXPECT_EQ(run(first), kResultFalse);
    Changes flush;
    flush.queues.push_back(Queue(q0, {{0, normalized(q0, 2.0)}}));
    EXPECT_EQ(run(flush, 0), kResultFalse);
    Changes next;
    next.queues.push_back(Queue(kGain0, {{30, normalized(kGain0, -2.0)}}));
    ASSERT_EQ(run(next), kResultOk);
    ASSERT_EQ(Recorder::events.size(), 5u);
    // The carried ones first at frame 0, as the refused blocks had them (the
    // second gain ramp started with the type change at 20).
    const std::pair<uint32_t, double> carried[] = {
        {kGain0, 3.0}, {kType0, double(FilterType::Notch)}, {kGain0, 6.0}, {q0, 2.0}};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Recorder::events[i].frame, 0u) << i;
        EXPECT_EQ(Recorder::events[i].kind, 0u) << i;
        EXPECT_EQ(Recorder::events[i].id, carried[i].first) << i;
        EXPECT_NEAR(Recorder::events[i].value, carried[i].second, 1e-9) << i;
    }
    EXPECT_EQ(Recorder::events[4].kind, 1u);
    for (uint32_t i = 1; i < 5; ++i) EXPECT_GT(Recorder::events[i].sequence, Recorder::events[i - 1].sequence);
    Changes settle;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(run(settle), kResultOk);
    const auto o = p.observe();
    EXPECT_EQ(o->applied[index_of(kType0)], double(FilterType::Notch));
    EXPECT_NEAR(o->applied[index_of(q0)], 2.0, 1e-9);
    EXPECT_NEAR(o->applied[index_of(kGain0)], -2.0, 1e-9);
}

TEST_F(Started, SteppedParametersAreSetsAndEventsAreSortedBeforeTheirSerials) {
    Changes changes;
    changes.queues.push_back(Queue(kType0, {{5, normalized(kType0, 3)}}));
    changes.queues.push_back(Queue(1, {{5, normalized(1, -6)}}));
    changes.queues.push_back(Queue(kPresetParameter, {{0, 0.5}}));  // ignored
    ASSERT_EQ(run(changes), kResultOk);
    ASSERT_EQ(Recorder::events.size(), 2u);
    EXPECT_EQ(Recorder::events[0].id, 1u);
    EXPECT_EQ(Recorder::events[1].id, kType0);
    EXPECT_EQ(Recorder::events[1].kind, 0u);
    EXPECT_EQ(Recorder::events[1].frame, 5u);
    EXPECT_EQ(Recorder::events[1].value, 3.0);
    EXPECT_LT(Recorder::events[0].sequence, Recorder::events[1].sequence);
}

TEST_F(Started, MalformedBlocksAreRefusedWholeAndStillWriteTheirOutputs) {
    struct Case {
        const char* what;
        std::vector<Queue> queues;
    };
    const std::vector<Case> cases = {
        {"unknown id", {Queue(0x10000 + 24 * 256, {{0, 0.5}})}},
        {"two queues for one parameter", {Queue(kGain0, {{0, 0.5}}), Queue(kGain0, {{1, 0.6}})}},
        {"offset beyond the block", {Queue(kGain0, {{64, 0.5}})}},
        {"offsets going back", {Queue(kGain0, {{9, 0.5}, {8, 0.5}})}},
        {"value out of range", {Queue(kGain0, {{0, 1.5}})}},
    };
    for (const Case& c : cases) {
        Changes changes;
        changes.queues = c.queues;
        Block block(64, 2, 0.25f);
        block.data.inputParameterChanges = &changes;
        Recorder::blocks.clear();
        EXPECT_EQ(p.processor->process(block.data), kInvalidArgument) << c.what;
        EXPECT_TRUE(Recorder::blocks.empty()) << c.what;
        EXPECT_EQ(block.out[0][63], 0.25f) << c.what;  // the dry signal, not what the buffer held
        EXPECT_EQ(block.out[1][0], 0.25f) << c.what;
    }
    // An input event list with one event: this plug-in takes no events.
    struct Events final : IEventList {
        tresult queryInterface(const TUID, void**) override { return kNoInterface; }
        uint32 addRef() override { return 1; }
        uint32 release() override { return 1; }
        int32 getEventCount() override { return 1; }
        tresult getEvent(int32, Event&) override { return kResultFalse; }
        tresult addEvent(Event&) override { return kResultFalse; }
    } events;
    Block block(64);
    block.data.inputEvents = &events;
    EXPECT_EQ(p.processor->process(block.data), kInvalidArgument);
    // Too many frames, or the wrong sample size.
    Block big(65);
    EXPECT_EQ(p.processor->process(big.data), kInvalidArgument);
    EXPECT_EQ(big.out[0][0], 0.5f);
}

TEST_F(Started, TheAudioPathDoesNotAllocate) {
    Changes changes;
    changes.queues.push_back(Queue(kGain0, {{3, 0.2}, {40, 0.7}}));
    changes.queues.push_back(Queue(kType0, {{0, normalized(kType0, 1)}}));
    Block block(64);
    block.data.inputParameterChanges = &changes;
    p.services().runtime.api = adapter::runtime_api();  // without the recorder's vector
    zendri::test::AllocTrap trap;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(p.processor->process(block.data), kResultOk);
    EXPECT_EQ(trap.count(), 0u);
}

// A value written by a block of no frames and no buses, as hosts send while
// stopped.
tresult write_while_stopped(Pair& p, uint32_t id, double plain) {
    Changes changes;
    changes.queues.push_back(Queue(id, {{0, normalized(id, plain)}}));
    Block block(0);
    block.data.numInputs = block.data.numOutputs = 0;
    block.data.inputParameterChanges = &changes;
    return p.processor->process(block.data);
}

TEST(EqProcessor, EmptyBlocksApplyChangesWhileInactive) {
    Pair p;
    Recorder::install(p.services().runtime);
    ASSERT_EQ(write_while_stopped(p, kGain0, 4.0), kResultOk);
    ASSERT_EQ(Recorder::events.size(), 1u);
    EXPECT_EQ(Recorder::events[0].kind, 0u);
    EXPECT_EQ(Recorder::events[0].flags, 1u);
    EXPECT_EQ(Recorder::events[0].value, 4.0);
    EXPECT_EQ(Recorder::blocks.back().frames, 0u);
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 4.0);
}

TEST(EqProcessor, SixtyFourBitBlocksAndAMonoSidechain) {
    Pair p;
    using namespace SpeakerArr;
    SpeakerArrangement ins[2] = {kStereo, kMono}, out = kStereo;
    ASSERT_EQ(p.processor->setBusArrangements(ins, 2, &out, 1), kResultOk);
    ASSERT_EQ(p.processor->activateBus(kAudio, kInput, 1, 1), kResultTrue);
    ProcessSetup setup{kRealtime, kSample64, 128, 96000};
    ASSERT_EQ(p.processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(p.processor->setActive(1), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
    std::vector<double> in_l(128, 0.5), in_r(128, 0.5), out_l(128, 7), out_r(128, 7), side(128, 0.1);
    double* ins64[2] = {in_l.data(), in_r.data()};
    double* outs64[2] = {out_l.data(), out_r.data()};
    double* side64[1] = {side.data()};
    AudioBusBuffers inputs[2], outputs[1];
    inputs[0].numChannels = 2;
    inputs[0].channelBuffers64 = ins64;
    inputs[1].numChannels = 1;
    inputs[1].channelBuffers64 = side64;
    outputs[0].numChannels = 2;
    outputs[0].channelBuffers64 = outs64;
    ProcessData data;
    data.symbolicSampleSize = kSample64;
    data.numSamples = 128;
    data.numInputs = 2;
    data.numOutputs = 1;
    data.inputs = inputs;
    data.outputs = outputs;
    ASSERT_EQ(p.processor->process(data), kResultOk);
    EXPECT_EQ(out_l[127], 0.5);  // flat EQ: the input through
    EXPECT_EQ(out_r[0], 0.5);
    inputs[1].numChannels = 2;  // not the arranged sidechain
    std::fill(out_l.begin(), out_l.end(), 7.0);
    EXPECT_EQ(p.processor->process(data), kInvalidArgument);
    EXPECT_EQ(out_l[5], 0.5);
}

TEST(EqProcessor, BusArrangements) {
    Pair p;
    using namespace SpeakerArr;
    SpeakerArrangement mono = kMono, stereo = kStereo;
    SpeakerArrangement three[3] = {kStereo, kStereo, kStereo};
    EXPECT_EQ(p.processor->setBusArrangements(&mono, 1, &stereo, 1), kResultFalse);
    EXPECT_EQ(p.processor->setBusArrangements(three, 3, &stereo, 1), kResultFalse);
    EXPECT_EQ(p.processor->setBusArrangements(three, 1, three, 2), kResultFalse);
    SpeakerArrangement ins[2] = {kMono, kStereo};
    ASSERT_EQ(p.processor->setBusArrangements(ins, 2, &mono, 1), kResultOk);
    const ZEQ_Config& c = p.services().runtime.config;
    EXPECT_EQ(c.input_channels, 1u);
    EXPECT_EQ(c.output_channels, 1u);
    EXPECT_EQ(c.sidechain_channels, 2u);
    SpeakerArrangement a = 0;
    ASSERT_EQ(p.processor->getBusArrangement(kOutput, 0, a), kResultTrue);
    EXPECT_EQ(a, kMono);
    ASSERT_EQ(p.processor->setBusArrangements(&stereo, 1, &stereo, 1), kResultOk);
    EXPECT_EQ(c.sidechain_channels, 0u);
    ASSERT_EQ(p.processor->getBusArrangement(kInput, 1, a), kResultTrue);
    EXPECT_EQ(a, kStereo);
    ASSERT_NO_FATAL_FAILURE(p.start());
    EXPECT_EQ(p.processor->setBusArrangements(&stereo, 1, &stereo, 1), kResultFalse);  // active
    ProcessSetup setup{kRealtime, kSample64, 512, 48000};
    EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse);
}

TEST(EqProcessor, SetupIsCheckedByTheRuntime) {
    Pair p;
    ProcessSetup setup{kRealtime, kSample64, 512, 22050};
    EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse);  // rate outside 44100..192000
    setup.sampleRate = 96000;
    setup.maxSamplesPerBlock = 65537;
    EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse);
    setup.maxSamplesPerBlock = 512;
    ASSERT_EQ(p.processor->setupProcessing(setup), kResultOk);
    EXPECT_EQ(p.services().runtime.config.sample_bits, 64u);
    EXPECT_EQ(p.processor->canProcessSampleSize(kSample64), kResultTrue);
    EXPECT_EQ(p.processor->canProcessSampleSize(7), kResultFalse);
    EXPECT_EQ(p.processor->setProcessing(1), kResultFalse);  // not active
    EXPECT_NE(p.processor->getTailSamples(), 0u);
}

TEST(EqProcessor, StateThroughHostStreams) {
    Pair p;
    ASSERT_LE(p.command(0, {{kGain0, 0, -2.0}}), 1u);
    p.observe();  // not processing: the observation flushes the change in
    zendri::vst3::MemoryStream saved;
    ASSERT_EQ(p.processor->getState(&saved), kResultOk);
    state::Device device;
    ASSERT_EQ(state::decode(saved.bytes(), device), 0u);
    EXPECT_EQ(device.slots[device.active].sound.band(0, kGain), -2.0);

    Pair other;
    Stream in(saved.bytes(), 7);
    ASSERT_EQ(other.processor->setState(&in), kResultOk);
    EXPECT_EQ(other.observe()->base[index_of(kGain0)], -2.0);
    Stream mirror(saved.bytes());
    ASSERT_EQ(other.controller->setComponentState(&mirror), kResultOk);
    EXPECT_DOUBLE_EQ(other.controller->getParamNormalized(kGain0), normalized(kGain0, -2.0));

    // Sizes: below 32 and above 65536 fail before the runtime sees them; a
    // stream of exactly 65536 bytes that then ends is read whole.
    Stream shorter(std::vector<uint8_t>(31, 0));
    EXPECT_EQ(other.processor->setState(&shorter), kResultFalse);
    Stream longer(std::vector<uint8_t>(65537, 0));
    EXPECT_EQ(other.processor->setState(&longer), kResultFalse);
    std::vector<uint8_t> blob;
    Stream exact(std::vector<uint8_t>(65536, 1), 4096);
    EXPECT_TRUE(read(&exact, blob));
    EXPECT_EQ(blob.size(), 65536u);
    EXPECT_FALSE(read(nullptr, blob));
    // getState writes the current state, not the bytes last restored.
    zendri::vst3::MemoryStream again;
    ASSERT_LE(other.command(0, {{kGain0, 0, 1.0}}), 1u);
    other.observe();
    ASSERT_EQ(other.processor->getState(&again), kResultOk);
    ASSERT_EQ(state::decode(again.bytes(), device), 0u);
    EXPECT_EQ(device.slots[device.active].sound.band(0, kGain), 1.0);
}

double saved_gain(const std::vector<uint8_t>& bytes) {
    state::Device device;
    EXPECT_EQ(state::decode(bytes, device), 0u);
    return device.slots[device.active].sound.band(0, kGain);
}

TEST(EqProcessor, RestoresWhileProcessingAreSavedBackAndNeverRefused) {
    const auto first = state_with_gain(-2.0), second = state_with_gain(5.0);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    Block block(64);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    auto save = [&] {
        zendri::vst3::MemoryStream out;
        EXPECT_EQ(p.processor->getState(&out), kResultOk);
        return saved_gain(out.bytes());
    };
    // Queued for the audio thread: a save before the next block already
    // stores the restored sound, not the previous one.
    Stream in(first);
    ASSERT_EQ(p.processor->setState(&in), kResultOk);
    EXPECT_EQ(save(), -2.0);
    // A second restore while the first is still on its way replaces it.
    Stream again(second);
    ASSERT_EQ(p.processor->setState(&again), kResultOk);
    EXPECT_EQ(save(), 5.0);
    // Blocks bring both in, in order; the last one is what plays and saves.
    for (int i = 0; i < 200 && p.observe()->base[index_of(kGain0)] != 5.0; ++i) {
        ASSERT_EQ(p.processor->process(block.data), kResultOk);
        save();
    }
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 5.0);
    EXPECT_EQ(save(), 5.0);
}

// Found by the torture host: while processing, a restore waits for the next
// block, and a save in between returned the state from before the restore.
TEST(EqProcessor, ASaveRightAfterARestoreWhileProcessingIsTheRestoredState) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    auto save = [&] {
        zendri::vst3::MemoryStream out;
        EXPECT_EQ(p.processor->getState(&out), kResultOk);
        return out.bytes();
    };
    auto block = [&] {
        Block b(64);
        EXPECT_EQ(p.processor->process(b.data), kResultOk);
    };
    const std::vector<uint8_t> before = save();
    ASSERT_LE(p.command(0, {{kGain0, 0, -2.0}}), 1u);
    block();
    const std::vector<uint8_t> edited = save();
    ASSERT_NE(edited, before);

    Stream in(before);
    ASSERT_EQ(p.processor->setState(&in), kResultOk);
    EXPECT_EQ(save(), before);
    block();
    EXPECT_EQ(save(), before);
    // Once the block took the restore, edits show again.
    ASSERT_LE(p.command(0, {{kGain0, 0, 1.0}}), 1u);
    block();
    state::Device device;
    ASSERT_EQ(state::decode(save(), device), 0u);
    EXPECT_EQ(device.slots[device.active].sound.band(0, kGain), 1.0);
}

// Found by the torture host (restore, restore-save): without audio, a host
// restore right after an edit still waiting for a block was refused as busy
// and left to a retry timer, so it landed whenever that fired.
TEST(EqProcessor, RestoreRightAfterAnEditWhileInactiveLandsAtOnce) {
    const auto restored = state_with_gain(5.0);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(0), kResultOk);
    ASSERT_LE(p.command(0, {{kGain0, 0, -2.0}}), 1u);
    Stream in(restored);
    ASSERT_EQ(p.processor->setState(&in), kResultOk);
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 5.0);
    zendri::vst3::MemoryStream out;
    ASSERT_EQ(p.processor->getState(&out), kResultOk);
    EXPECT_EQ(out.bytes(), restored);
}

// Found by the torture host (twins, twins-state): a restore that landed at a
// block was still held until the hold's retry thread next looked; after a
// reactivation (a new epoch) it could no longer tell that the restore had
// landed, took it for dropped and sent it again over the automation that came
// after it. Two instances fed the same calls parted on that thread's timing.
TEST(EqProcessor, TwinsStateARestoreThatLandedIsNotSentAgainAfterReactivation) {
    const auto restored = state_with_gain(-2.0);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    Block block(64);
    Stream in(restored);
    ASSERT_EQ(p.processor->setState(&in), kResultOk);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(1), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
    ASSERT_EQ(write_while_stopped(p, kGain0, 5.0), kResultOk);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    zendri::vst3::MemoryStream out;
    ASSERT_EQ(p.processor->getState(&out), kResultOk);
    state::Device device;
    ASSERT_EQ(state::decode(out.bytes(), device), 0u);
    EXPECT_EQ(device.slots[device.active].sound.band(0, kGain), 5.0) << "the change after the restore stays";
}

// Found by the torture host (twins-state): while processing, a host restore
// behind a change still waiting for a block was busy and left to the hold's
// retry thread, so it landed at whichever block followed that thread's next
// try. The change is applied between the blocks, as the next block would
// first, and the restore lands at the next block.
TEST(EqProcessor, TwinsStateARestoreBehindAWaitingChangeLandsAtTheNextBlock) {
    const auto restored = state_with_gain(5.0);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    Block block(64);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    ASSERT_EQ(p.command(0, {{kGain0, 0, -2.0}}), ZEQ_STATUS_QUEUED);
    // Damaged bytes are refused and leave the waiting change waiting.
    const double before = p.observe()->base[index_of(kGain0)];
    const std::vector<uint8_t> damaged(restored.begin(), restored.begin() + std::ptrdiff_t(restored.size() / 2));
    Stream bad(damaged);
    EXPECT_NE(p.processor->setState(&bad), kResultOk);
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], before);
    Stream in(restored);
    ASSERT_EQ(p.processor->setState(&in), kResultOk);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 5.0);
    EXPECT_EQ(p.observe()->refused_blocks, 0u);
}

// A restore that landed at a block stays landed however many receipts come
// after it: the hold asks the runtime's restore identity, which no later
// command pushes out, and a save then returns the live state.
TEST(EqProcessor, ARestoreThatLandedIsKnownAfterManyLaterCommands) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    Block block(64);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    Stream in(state_with_gain(5.0));
    ASSERT_EQ(p.processor->setState(&in), kResultOk);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    ASSERT_EQ(p.observe()->base[index_of(kGain0)], 5.0);
    for (int i = 0; i < 40; ++i) {
        ASSERT_LE(p.command(0, {{kGain0, 0, i == 39 ? 4.0 : -1.0 - i % 3}}), 1u);
        ASSERT_EQ(p.processor->process(block.data), kResultOk);
    }
    auto save = [&] {
        zendri::vst3::MemoryStream out;
        EXPECT_EQ(p.processor->getState(&out), kResultOk);
        return saved_gain(out.bytes());
    };
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 4.0);
    EXPECT_EQ(save(), 4.0);
    ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(1), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 4.0) << "the landed restore was sent again";
    EXPECT_EQ(save(), 4.0);
}

// A restore replaced before any block took it never plays: the newer one
// lands at the first block.
TEST(EqProcessor, ARestoreReplacedBeforeAnyBlockNeverPlays) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    Block block(64);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    Stream first(state_with_gain(5.0)), second(state_with_gain(7.0));
    ASSERT_EQ(p.processor->setState(&first), kResultOk);
    ASSERT_EQ(p.processor->setState(&second), kResultOk);
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 0.0) << "the replaced restore was applied";
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 7.0);
    zendri::vst3::MemoryStream out;
    ASSERT_EQ(p.processor->getState(&out), kResultOk);
    EXPECT_EQ(saved_gain(out.bytes()), 7.0);
}

// A host state the runtime could not take at once (busy) stays held; a
// change the engine's control table makes after it (a command, or a restore
// of its own) must not overtake it. Before, the change was taken first and
// the held state, sent later, landed over it: playing and saved, the later
// change was lost.
TEST(EqProcessor, ALaterControlTableChangeNeverOvertakesAHeldRestore) {
    constexpr uint32_t kGain2 = 0x10203;
    const std::vector<uint8_t> host_state = state_with_gain(5.0), engine_state = state_with_gain(3.0);
    struct Case {
        const char* later;
        std::function<ZEQ_Status(Pair&)> send;
        double gain0, gain2;  // what plays and is saved in the end
    };
    const Case cases[] = {
        {"command", [](Pair& p) { return p.command(0, {{kGain2, 0, -5.0}}); }, 5.0, -5.0},
        {"restore",
         [&](Pair& p) {
             ZEQ_Receipt r{};
             r.size = sizeof r;
             return p.table()->restore(p.table()->context, engine_state.data(), uint32_t(engine_state.size()),
                                       p.observe()->epoch, &r);
         },
         3.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.later);
        StillPair p;
        Block& block = p.block;
        // The runtime's command ring full (automation released 16 times), so
        // the host's state is answered busy and held.
        for (int i = 0; i < 16; ++i) ASSERT_EQ(p.command(12, {}), ZEQ_STATUS_QUEUED) << i;
        Stream in(host_state);
        ASSERT_EQ(p.processor->setState(&in), kResultOk);
        ASSERT_EQ(p.processor->process(block.data), kResultOk);  // the ring has room again
        // Answered busy until the host's state is in, and repeated after a
        // block, as a busy change is.
        ZEQ_Status taken = c.send(p);
        for (int i = 0; i < 10 && taken == ZEQ_STATUS_BUSY; ++i) {
            ASSERT_EQ(p.processor->process(block.data), kResultOk);
            taken = c.send(p);
        }
        ASSERT_LE(taken, 1u);
        // Past the 10 ms transition a restore waits for before the next.
        for (int i = 0; i < 20; ++i) {
            zendri::vst3::MemoryStream out;
            ASSERT_EQ(p.processor->getState(&out), kResultOk);  // a host call: what is held is tried again
            ASSERT_EQ(p.processor->process(block.data), kResultOk);
        }
        const auto o = p.observe();
        EXPECT_EQ(o->base[index_of(kGain0)], c.gain0) << "the held state landed after the later change";
        EXPECT_EQ(o->base[index_of(kGain2)], c.gain2);
        zendri::vst3::MemoryStream out;
        ASSERT_EQ(p.processor->getState(&out), kResultOk);
        state::Device device;
        ASSERT_EQ(state::decode(out.bytes(), device), 0u);
        EXPECT_EQ(device.slots[device.active].sound.band(0, kGain), c.gain0);
        EXPECT_EQ(device.slots[device.active].sound.band(2, kGain), c.gain2);
    }
}

double factory_gain(uint32_t index) {
    state::Preset preset;
    EXPECT_EQ(state::factory_preset(index, preset), 0u);
    return preset.sound.sound.band(0, kGain);
}

double live_gain(Pair& p) { return p.observe()->base[index_of(kGain0)]; }

double saved_now(Pair& p) {
    zendri::vst3::MemoryStream out;
    EXPECT_EQ(p.processor->getState(&out), kResultOk);
    return saved_gain(out.bytes());
}

// Two changes from any two of the host's state, the host's program list,
// the editor (a patch, a factory preset, a preset file) and the engine's
// control table, in either order, made with the runtime free, behind an
// editor's capture, while an earlier restore's sound change settles, or
// followed by more receipts than the runtime remembers before the host next
// calls: the later word plays and is saved, and the bridge reports the user's
// edits to the host and none of the host's own values.
TEST(EqProcessor, AChangeAfterAHeldHostStateIsTheLaterWord) {
    const std::vector<uint8_t> earlier = state_with_gain(-2.0), host_state = state_with_gain(5.0);
    enum Taken { kTaken, kBusy, kRefused };
    struct Change {
        const char* what;
        std::function<Taken(Pair&)> send;
        double gain0;
        bool user;  // an edit the host hears of: the editor's, or the engine's control table's
    };
    const auto status = [](ZEQ_Status s) { return s <= 1u ? kTaken : s == ZEQ_STATUS_BUSY ? kBusy : kRefused; };
    const Change changes[] = {
        {"host state",
         [&](Pair& p) {
             Stream in(host_state);
             return p.processor->setState(&in) == kResultOk ? kTaken : kRefused;
         },
         5.0, false},
        {"program change",
         [](Pair& p) {
             const double step = 1.0 / double(p.controller->presets().size() - 1);
             return p.controller->setParamNormalized(kPresetParameter, step) == kResultOk ? kTaken : kRefused;
         },
         factory_gain(1), false},
        {"editor patch", [&](Pair& p) { return status(p.editor(0, {{kGain0, 0, 3.0}})); }, 3.0, true},
        {"editor factory preset", [&](Pair& p) { return status(p.editor(16, {}, 2)); }, factory_gain(2), true},
        {"editor preset file",
         [&](Pair& p) {
             std::vector<uint8_t> bytes(65536);
             uint32_t size = 0;
             adapter::Runtime& rt = p.services().runtime;
             EXPECT_EQ(rt.api->factory(3, bytes.data(), uint32_t(bytes.size()), &size), 0u);
             ZEQ_Receipt r{};
             r.size = sizeof r;
             return status(
                 adapter::runtime_api()->preset_dispatch(rt.instance, bytes.data(), size, rt.current_epoch(), &r));
         },
         factory_gain(3), true},
        {"control table patch", [&](Pair& p) { return status(p.command(0, {{kGain0, 0, -4.0}})); }, -4.0, true},
    };
    for (size_t i = 0; i < std::size(changes); ++i)
        for (size_t k = 0; k < i; ++k) ASSERT_NE(changes[i].gain0, changes[k].gain0) << "rows must tell changes apart";
    enum class Moment { Free, Capture, Settling, Receipts };
    const std::pair<const char*, Moment> moments[] = {{"runtime free", Moment::Free},
                                                      {"behind a capture", Moment::Capture},
                                                      {"while a restore settles", Moment::Settling},
                                                      {"then 40 later receipts", Moment::Receipts}};
    constexpr uint32_t kGain2 = 0x10203;
    for (const auto& [when, moment] : moments)
    for (const Change& first : changes)
    for (const Change* second : [&] {
             std::vector<const Change*> later{nullptr};  // nothing after the first
             for (const Change& c : changes)
                 if (&c != &first) later.push_back(&c);
             return later;
         }()) {
        SCOPED_TRACE(std::string(first.what) + " then " + (second ? second->what : "nothing") + ", " + when);
        StillPair p;
        bool capturing = false;
        if (moment == Moment::Capture) {
            ASSERT_LE(p.editor(9), 1u);
            capturing = true;
        } else if (moment == Moment::Settling) {
            Stream in(earlier);
            ASSERT_EQ(p.processor->setState(&in), kResultOk);
            p.run();  // lands, and its 10 ms sound change begins
        }
        p.handler.performed.clear();
        // The editor finishes its capture at the block after the first
        // change; a busy change is given again after a block, as the
        // editor and the engine do.
        const auto next_block = [&] {
            p.run();
            if (!capturing) return;
            zendri::test::TempDir dir;
            adapter::Runtime& rt = p.services().runtime;
            ASSERT_EQ(rt.api->save_file(rt.instance, dir.file("capture.zeq").c_str()), 0u);
            capturing = false;
        };
        const auto deliver = [&](const Change& c) {
            Taken taken = c.send(p);
            for (int i = 0; i < 40 && taken == kBusy; ++i) {
                next_block();
                taken = c.send(p);
            }
            EXPECT_EQ(taken, kTaken) << c.what;
        };
        deliver(first);
        next_block();
        if (second) deliver(*second);
        p.run();
        if (moment == Moment::Receipts) {
            // Once what is held is in, another band's edits between blocks,
            // with no host call that would look at the restore again.
            saved_now(p);
            p.run();
            for (int i = 0; i < 40; ++i) {
                ZEQ_Status s = p.editor(0, {{kGain2, 0, -1.0 - i % 3}});
                for (int b = 0; b < 40 && s == ZEQ_STATUS_BUSY; ++b) {
                    p.run();
                    s = p.editor(0, {{kGain2, 0, -1.0 - i % 3}});
                }
                ASSERT_LE(s, 1u) << i;
                p.run();
                p.run();
            }
        }
        for (int i = 0; i < 30; ++i) {
            saved_now(p);  // a host call: what is held is tried again
            p.run();
        }
        p.services().bridge.changed(*p.observe());  // the editor's poll
        const double last = second ? second->gain0 : first.gain0;
        EXPECT_EQ(live_gain(p), last) << "an older change landed over the later one";
        EXPECT_EQ(saved_now(p), last);
        // The user's edits reach the host, the host's own values never; the
        // last the host hears is the user's later word.
        std::vector<double> reported;
        for (const auto& [id, value] : p.handler.performed)
            if (id == kGain0) reported.push_back(value);
        std::vector<double> user;
        for (const Change* c : {&first, second})
            if (c && c->user) user.push_back(normalized(kGain0, c->gain0));
        for (const double r : reported)
            EXPECT_NE(std::find(user.begin(), user.end(), r), user.end()) << "a host value reported as an edit: " << r;
        if (second && second->user) {
            EXPECT_FALSE(reported.empty()) << "the user's edit never reached the host";
            if (!reported.empty()) { EXPECT_EQ(reported.back(), user.back()); }
        }
    }
}

// The host's automation in one block, given after a host state the plug-in
// still holds: it is the later word and plays once the state is in; the
// state stays what is saved. Held behind a capture the editor finished, one
// the engine's control table never finished, or queued behind the sound
// change of an earlier restore still under way.
TEST(EqProcessor, HostAutomationAfterAHeldHostStatePlaysOnceItIsIn) {
    const std::vector<uint8_t> earlier = state_with_gain(-2.0), host_state = state_with_gain(5.0);
    enum class Hold { Capture, CaptureNeverFinished, Transition };
    const std::pair<const char*, Hold> holds[] = {{"behind a finished capture", Hold::Capture},
                                                  {"behind a capture never finished", Hold::CaptureNeverFinished},
                                                  {"behind a sound change under way", Hold::Transition}};
    for (const auto& [what, hold] : holds) {
        SCOPED_TRACE(what);
        StillPair p;
        if (hold == Hold::Transition) {
            Stream first(earlier);
            ASSERT_EQ(p.processor->setState(&first), kResultOk);
            p.run();  // lands, and its 10 ms change begins
        } else {
            ASSERT_LE(hold == Hold::Capture ? p.editor(9) : p.command(9, {}), 1u);
        }
        Stream in(host_state);
        ASSERT_EQ(p.processor->setState(&in), kResultOk);
        Changes changes;
        changes.queues.push_back(Queue(kGain0, {{0, normalized(kGain0, 3.0)}}));
        Block automated(64);
        automated.data.inputParameterChanges = &changes;
        ASSERT_EQ(p.processor->process(automated.data), kResultOk);
        if (hold == Hold::Capture) {
            zendri::test::TempDir dir;
            adapter::Runtime& rt = p.services().runtime;
            ASSERT_EQ(rt.api->save_file(rt.instance, dir.file("capture.zeq").c_str()), 0u);
        }
        for (int i = 0; i < 30; ++i) {
            saved_now(p);  // a host call: what is held is tried again
            p.run();
        }
        const auto o = p.observe();
        EXPECT_EQ(o->base[index_of(kGain0)], 5.0) << "the held state never landed";
        EXPECT_EQ(o->applied[index_of(kGain0)], 3.0) << "the state took the later automation back";
        EXPECT_EQ(saved_now(p), 5.0);
    }
}

// An offline bounce right after a host state: the block that takes the state
// holds the automation back, the next one gives it again, with no host call
// or retry in between. Every later ramp point reaches the runtime.
TEST(EqProcessor, AutomationWaitsNoLongerThanTheHeldState) {
    Pair p;
    ProcessorTestSeam::keep_retries_still(*p.processor.get());
    ProcessSetup setup{kOffline, kSample32, 64, 48000};
    ASSERT_EQ(p.processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(p.processor->setActive(1), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
    Recorder::install(p.services().runtime);
    Block block(64);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    Stream in(state_with_gain(5.0));
    ASSERT_EQ(p.processor->setState(&in), kResultOk);
    int withheld = 0;
    double last = 0;
    for (int b = 0; b < 200; ++b) {
        last = 4.0 - b * 0.01;
        Changes changes;
        changes.queues.push_back(Queue(kGain0, {{63, normalized(kGain0, last)}}));
        Block automated(64);
        automated.data.inputParameterChanges = &changes;
        ASSERT_EQ(p.processor->process(automated.data), kResultOk);
        if (Recorder::events.empty()) ++withheld;
    }
    EXPECT_LE(withheld, 1) << "automation kept back after the state was in";
    const auto o = p.observe();
    EXPECT_EQ(o->base[index_of(kGain0)], 5.0);
    EXPECT_NEAR(o->applied[index_of(kGain0)], last, 1e-9);
}

// Automation kept back behind one host state, then a newer host state:
// the automation is older than that state and never plays over it, whether
// the host keeps playing, stops processing or deactivates in between.
TEST(EqProcessor, AutomationKeptBehindAStateNeverOutlivesANewerOne) {
    const std::vector<uint8_t> earlier = state_with_gain(-2.0), s5 = state_with_gain(5.0), s7 = state_with_gain(7.0);
    enum class Pause { None, Processing, Active };
    const std::pair<const char*, Pause> pauses[] = {
        {"playing on", Pause::None}, {"processing stopped", Pause::Processing}, {"deactivated", Pause::Active}};
    for (const auto& [what, pause] : pauses) {
        SCOPED_TRACE(what);
        StillPair p;
        Stream first(earlier);
        ASSERT_EQ(p.processor->setState(&first), kResultOk);
        p.run();  // its sound change keeps the next state waiting
        Stream in5(s5);
        ASSERT_EQ(p.processor->setState(&in5), kResultOk);
        Changes changes;
        changes.queues.push_back(Queue(kGain0, {{0, normalized(kGain0, 3.0)}}));
        Block automated(64);
        automated.data.inputParameterChanges = &changes;
        ASSERT_EQ(p.processor->process(automated.data), kResultOk);
        if (pause != Pause::None) {
            ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
        }
        if (pause == Pause::Active) {
            ASSERT_EQ(p.processor->setActive(0), kResultOk);
        }
        Stream in7(s7);
        ASSERT_EQ(p.processor->setState(&in7), kResultOk);
        if (pause == Pause::Active) {
            ASSERT_EQ(p.processor->setActive(1), kResultOk);
        }
        if (pause != Pause::None) {
            ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
        }
        for (int i = 0; i < 30; ++i) {
            saved_now(p);
            p.run();
        }
        const auto o = p.observe();
        EXPECT_EQ(o->base[index_of(kGain0)], 7.0);
        EXPECT_EQ(o->applied[index_of(kGain0)], 7.0) << "automation older than the state plays over it";
        EXPECT_EQ(saved_now(p), 7.0);
    }
}

// An editor's preset after a host restore, then more than 32 later receipts
// before the hold next looks (offline, or its thread starved): the restore
// that landed reads as landed, so a save and a reactivation keep the edits.
TEST(EqProcessor, AHostRestoreBeforeAnEditorPresetStaysLandedPastItsReceipt) {
    StillPair p;
    Block& block = p.block;
    Stream in(state_with_gain(5.0));
    ASSERT_EQ(p.processor->setState(&in), kResultOk);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    ZEQ_Status preset = p.editor(16, {}, 1);
    for (int i = 0; i < 20 && preset == ZEQ_STATUS_BUSY; ++i) {
        ASSERT_EQ(p.processor->process(block.data), kResultOk);  // the restore's transition
        preset = p.editor(16, {}, 1);
    }
    ASSERT_LE(preset, 1u);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    for (int i = 0; i < 60; ++i) {
        ZEQ_Status s = p.editor(0, {{kGain0, 0, i == 59 ? 3.0 : -1.0 - i % 3}});
        for (int k = 0; k < 20 && s == ZEQ_STATUS_BUSY; ++k) {
            ASSERT_EQ(p.processor->process(block.data), kResultOk);
            s = p.editor(0, {{kGain0, 0, i == 59 ? 3.0 : -1.0 - i % 3}});
        }
        ASSERT_LE(s, 1u) << i;
        ASSERT_EQ(p.processor->process(block.data), kResultOk);
        ASSERT_EQ(p.processor->process(block.data), kResultOk);
    }
    EXPECT_EQ(live_gain(p), 3.0);
    EXPECT_EQ(saved_now(p), 3.0);
    ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(1), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    EXPECT_EQ(live_gain(p), 3.0) << "the landed restore was sent again";
    EXPECT_EQ(saved_now(p), 3.0);
}

// A host's program change in the moments after a restore (queued for the
// next block, or landed and still settling) is kept and lands after it: a
// VST3 host has no busy answer, and the list keeps showing the program.
TEST(EqProcessor, AProgramChangeRightAfterARestoreIsKept) {
    for (int blocks_between : {0, 1}) {
        SCOPED_TRACE(blocks_between);
        StillPair p;
        Block& block = p.block;
        Stream in(state_with_gain(5.0));
        ASSERT_EQ(p.processor->setState(&in), kResultOk);
        for (int i = 0; i < blocks_between; ++i) ASSERT_EQ(p.processor->process(block.data), kResultOk);
        const double step = 1.0 / double(p.controller->presets().size() - 1);
        EXPECT_EQ(p.controller->setParamNormalized(kPresetParameter, step), kResultOk);
        EXPECT_DOUBLE_EQ(p.controller->getParamNormalized(kPresetParameter), step);
        for (int i = 0; i < 30; ++i) {
            saved_now(p);
            ASSERT_EQ(p.processor->process(block.data), kResultOk);
        }
        EXPECT_EQ(live_gain(p), factory_gain(1));
        EXPECT_EQ(saved_now(p), factory_gain(1));
    }
}

TEST(EqProcessor, ChangesWhileDeactivatedAreKept) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    Block block(64);
    Changes playing;
    playing.queues.push_back(Queue(kGain0, {{0, normalized(kGain0, 1.0)}, {10, normalized(kGain0, 2.0)}}));
    playing.queues.push_back(Queue(kType0, {{5, normalized(kType0, 2.0)}}));
    block.data.inputParameterChanges = &playing;
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(0), kResultOk);

    // Zero-frame writes while inactive: the runtime keeps its epoch, so the
    // serials must go on from where they were.
    ASSERT_EQ(write_while_stopped(p, kGain0, 4.0), kResultOk);
    auto o = p.observe();
    EXPECT_EQ(o->base[index_of(kGain0)], 4.0);
    EXPECT_EQ(o->dropped_unordered_events + o->dropped_malformed_events + o->dropped_foreign_events, 0u);

    ASSERT_EQ(p.processor->setActive(1), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
    block.data.inputParameterChanges = nullptr;
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    EXPECT_EQ(p.observe()->base[index_of(kGain0)], 4.0);
    zendri::vst3::MemoryStream out;
    ASSERT_EQ(p.processor->getState(&out), kResultOk);
    EXPECT_EQ(saved_gain(out.bytes()), 4.0);
}

// A host flush the runtime answered busy while the host is stopped carries
// its value, and no block may come to put it in: a save puts it in first,
// and so does the deactivation (each refused while the runtime is still
// busy, never answering the older sound), so a change made while inactive
// is the later word after the reactivation. A flush that comes while the
// save puts the value in follows it.
TEST(EqProcessor, AValueABusyFlushCarriedIsSavedAndYieldsToLaterChanges) {
    static int refusals;
    static std::function<void()> inside;  // what the host does while the runtime takes a flush
    static const ZEQ_Api* real;
    static ZEQ_Api refusing;
    for (const bool save_first : {true, false}) {
        SCOPED_TRACE(save_first ? "saved, then deactivated" : "deactivated, then saved");
        Pair p;
        ASSERT_NO_FATAL_FAILURE(p.start(64));
        Block block(64);
        ASSERT_EQ(p.processor->process(block.data), kResultOk);
        ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
        real = p.services().runtime.api;
        refusing = *real;
        refusing.process = [](ZEQ_Instance* i, const ZEQ_Audio* a, const ZEQ_Event* e, uint32_t n, uint64_t epoch) {
            if (refusals > 0) {
                --refusals;
                return ZEQ_Status(ZEQ_STATUS_BUSY);  // another thread (editor, capture) holds the runtime
            }
            if (auto during = std::exchange(inside, nullptr)) during();
            return real->process(i, a, e, n, epoch);
        };
        p.services().runtime.api = &refusing;
        refusals = 2;  // the flush, then the first try to put its value in
        ASSERT_EQ(write_while_stopped(p, kGain0, 4.0), kResultFalse);
        zendri::vst3::MemoryStream refused, saved;
        if (save_first) {
            EXPECT_EQ(p.processor->getState(&refused), kResultFalse) << "a save without the carried value";
            inside = [&] { write_while_stopped(p, kGain0, 6.0); };  // waits behind the save's value
            ASSERT_EQ(p.processor->getState(&saved), kResultOk);
            EXPECT_EQ(saved_gain(saved.bytes()), 4.0);
            ASSERT_EQ(p.processor->setActive(0), kResultOk);
        } else {
            EXPECT_EQ(p.processor->setActive(0), kResultFalse) << "a deactivation without the carried value";
            ASSERT_EQ(p.processor->setActive(0), kResultOk);
        }
        zendri::vst3::MemoryStream inactive;
        ASSERT_EQ(p.processor->getState(&inactive), kResultOk);
        EXPECT_EQ(saved_gain(inactive.bytes()), save_first ? 6.0 : 4.0) << "saved after the deactivation";
        ASSERT_LE(p.command(0, {{kGain0, 0, -1.0}}), 1u);  // the engine's change while inactive, newer
        p.observe();
        ASSERT_EQ(p.processor->setActive(1), kResultOk);
        ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(p.processor->process(block.data), kResultOk);
        EXPECT_EQ(p.observe()->applied[index_of(kGain0)], -1.0) << "an older carried value played over it";
        p.services().runtime.api = real;
    }
}

// Carried while inactive, where no block comes before the engine's next
// change: the change puts the value in first, and stays the later word.
TEST(EqProcessor, AValueABusyFlushCarriedWhileInactiveYieldsToALaterChange) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    Block block(64);
    ASSERT_EQ(p.processor->process(block.data), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
    ASSERT_EQ(p.processor->setActive(0), kResultOk);
    RefusingRuntime::install(p.services().runtime, 1);  // another thread holds the runtime
    ASSERT_EQ(write_while_stopped(p, kGain0, 4.0), kResultFalse);
    ASSERT_LE(p.command(0, {{kGain0, 0, -1.0}}), 1u);
    p.observe();
    ASSERT_EQ(p.processor->setActive(1), kResultOk);
    ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(p.processor->process(block.data), kResultOk);
    EXPECT_EQ(p.observe()->applied[index_of(kGain0)], -1.0) << "the older carried 4 dB played over it";
    RefusingRuntime::remove(p.services().runtime);
}

// While the host plays, a block the runtime refused as busy carries its
// values into the next block, and only a block may put them in. A change
// made meanwhile through the engine's control table or the editor is newer:
// it stays, the carried values of the parameters it moves go (all of them
// for a change of the whole sound), and the others still land.
TEST(EqProcessor, AChangeWhilePlayingIsNewerThanTheValuesABusyBlockCarried) {
    constexpr uint32_t kGain1 = 0x10103;
    struct Case {
        const char* name;
        bool editor;
        uint32_t kind;  // 0: band 0's gain to -1 dB; 6: the sound reset
        double gain0, gain1;
    };
    const Case cases[] = {
        {"control table patch", false, 0, -1.0, 3.0},
        {"editor patch", true, 0, -1.0, 3.0},
        {"control table reset", false, 6, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_NO_FATAL_FAILURE(p.start(64));
        Block block(64);
        ASSERT_EQ(p.processor->process(block.data), kResultOk);
        RefusingRuntime::install(p.services().runtime, 1);  // another thread holds the runtime
        Changes changes;
        changes.queues.push_back(Queue(kGain0, {{0, normalized(kGain0, 4.0)}}));
        changes.queues.push_back(Queue(kGain1, {{0, normalized(kGain1, 3.0)}}));
        Block busy(64);
        busy.data.inputParameterChanges = &changes;
        p.processor->process(busy.data);
        ASSERT_EQ(RefusingRuntime::refusals, 0);
        std::vector<ZEQ_Value> values;
        if (c.kind == 0) values.push_back({kGain0, 0, -1.0});
        const ZEQ_Status s = c.editor ? p.editor(c.kind, values) : p.command(c.kind, values);
        ASSERT_LE(s, 1u) << "the change was refused";
        for (int i = 0; i < 20; ++i) ASSERT_EQ(p.processor->process(block.data), kResultOk);
        const auto o = p.observe();
        EXPECT_EQ(o->applied[index_of(kGain0)], c.gain0) << "the older carried 4 dB played over the change";
        EXPECT_EQ(o->applied[index_of(kGain1)], c.gain1);
        zendri::vst3::MemoryStream saved;
        ASSERT_EQ(p.processor->getState(&saved), kResultOk);
        EXPECT_EQ(saved_gain(saved.bytes()), c.gain0);
        RefusingRuntime::remove(p.services().runtime);
    }
}

// Plays the host's blocks (`play`, on a thread of its own, answering how
// many were refused) while a change at the gate (band 1's gain 3, made
// behind a value a busy block carried) holds the turn: the change is judged
// only once the host has played them all.
uint32_t play_beside_a_held_change(Pair& p, const std::function<uint32_t()>& play) {
    static std::atomic<bool> judging, played;
    constexpr uint32_t kGain1 = 0x10103;
    Block block(64);
    EXPECT_EQ(p.processor->process(block.data), kResultOk);
    judging = false;
    played = false;
    RefusingRuntime::install(p.services().runtime, 1);  // another thread holds the runtime
    // A dispatch reaches the runtime's front, whose gate (the turn held)
    // dispatches it again: that inner call waits.
    RefusingRuntime::table.dispatch = [](ZEQ_Instance* i, const ZEQ_Command* c, ZEQ_Receipt* r) {
        static int depth = 0;
        if (++depth == 2 && !played.load()) {
            judging.store(true);
            EXPECT_TRUE(zendri::test::wait_until([] { return played.load(); }));
        }
        const ZEQ_Status status = RefusingRuntime::real->dispatch(i, c, r);
        --depth;
        return status;
    };
    Changes carried;
    carried.queues.push_back(Queue(kGain0, {{0, normalized(kGain0, 4.0)}}));
    Block busy(64);
    busy.data.inputParameterChanges = &carried;
    p.processor->process(busy.data);
    EXPECT_EQ(RefusingRuntime::refusals, 0);
    uint32_t refused = 0;
    std::thread host([&] {
        if (zendri::test::wait_until([] { return judging.load(); })) refused = play();
        played = true;
    });
    const ZEQ_Status s = p.command(0, {{kGain1, 0, 3.0}});
    host.join();
    RefusingRuntime::remove(p.services().runtime);
    EXPECT_LE(s, 1u) << "the change was refused";
    return refused;
}

// One block of the host's setting band 5's gain; a flush (no audio) sets
// the device's own value.
tresult play_gain5(Pair& p, double value, bool flush) {
    constexpr uint32_t kGain5 = 0x10503;
    Changes changes;
    changes.queues.push_back(Queue(kGain5, {{0, normalized(kGain5, value)}}));
    Block b(flush ? 0 : 64);
    b.data.inputParameterChanges = &changes;
    return p.processor->process(b.data);
}

// While the main thread holds the turn (a change judged at the gate here)
// the host may play on for a long time: a machine under load can keep that
// thread off the processor. Every block still renders, none is refused, and
// each parameter's last value from those blocks lands once the turn is back,
// however many blocks came, with the change and the carried value kept.
TEST(EqProcessor, BlocksBesideAChangeThatHoldsTheTurnLongRenderAndLoseNoValue) {
    constexpr uint32_t kGain1 = 0x10103, kGain5 = 0x10503;
    constexpr uint32_t kBlocks = Processor::kMaxEvents + 16;
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(64));
    double last = 0, flushed = 0;
    const uint32_t refused = play_beside_a_held_change(p, [&] {
        uint32_t refused = 0;
        for (uint32_t i = 0; i < kBlocks; ++i) {
            // Now and then a flush, whose value is the device's own: the
            // automation after it must not take it away, even where the
            // values kept are cut down to what can still matter.
            const bool flush = i % 4096 == 7 && i < Processor::kMaxEvents - 100;
            last = flush ? double(i % 5) + 5.0 : double(i % 9) - 4.0;
            if (flush) flushed = last;
            if (play_gain5(p, last, flush) != kResultOk) ++refused;
        }
        return refused;
    });
    EXPECT_EQ(refused, 0u) << "blocks were refused while the change held the turn";
    Block block(64);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(p.processor->process(block.data), kResultOk) << i;
    const auto o = p.observe();
    EXPECT_EQ(o->applied[index_of(kGain5)], last) << "the host's last value never landed";
    EXPECT_EQ(o->base[index_of(kGain5)], flushed) << "the last flushed value was not kept as the device's";
    EXPECT_EQ(o->applied[index_of(kGain1)], 3.0);
    EXPECT_EQ(o->applied[index_of(kGain0)], 4.0) << "the value the busy block carried was lost";
}

// What the blocks beside a long-held change kept is older than whatever the
// host does once they stop: a change made while stopped or inactive, or a
// save. Past the first list's room the values spill, and the spill must be
// put in wherever the first list is, not only by the next block.
TEST(EqProcessor, ValuesKeptBesideAHeldChangeAreOlderThanWhatFollowsTheBlocks) {
    constexpr uint32_t kGain5 = 0x10503;
    enum class Then { DeactivateChangeReactivate, StopChangeStart, FlushesThenStopAndSave };
    for (const Then then : {Then::DeactivateChangeReactivate, Then::StopChangeStart, Then::FlushesThenStopAndSave})
        for (const uint32_t blocks : {uint32_t(1000), Processor::kMaxEvents + 16}) {
            SCOPED_TRACE(testing::Message() << "case " << int(then) << ", " << blocks << " blocks");
            Pair p;
            ASSERT_NO_FATAL_FAILURE(p.start(64));
            const bool flushes = then == Then::FlushesThenStopAndSave;
            double last = 0;
            const uint32_t refused = play_beside_a_held_change(p, [&] {
                uint32_t refused = 0;
                for (uint32_t i = 0; i < blocks; ++i)
                    if (play_gain5(p, last = double(int(i % 9) - 4), flushes) != kResultOk) ++refused;
                return refused;
            });
            EXPECT_EQ(refused, 0u);
            ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
            if (then == Then::FlushesThenStopAndSave) {
                zendri::vst3::MemoryStream saved;
                ASSERT_EQ(p.processor->getState(&saved), kResultOk);
                state::Device device;
                ASSERT_EQ(state::decode(saved.bytes(), device), 0u);
                EXPECT_EQ(device.slots[device.active].sound.band(5, kGain), last) << "the save lost the last flush";
                EXPECT_EQ(p.observe()->base[index_of(kGain5)], last);
                continue;
            }
            const bool deactivates = then == Then::DeactivateChangeReactivate;
            if (deactivates) {
                ASSERT_EQ(p.processor->setActive(0), kResultOk);
            }
            ASSERT_LE(p.command(0, {{kGain5, 0, 7.0}}), 1u);
            if (deactivates) {
                ASSERT_EQ(p.processor->setActive(1), kResultOk);
            }
            ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
            Block block(64);
            for (int i = 0; i < 10; ++i) ASSERT_EQ(p.processor->process(block.data), kResultOk);
            const auto o = p.observe();
            EXPECT_EQ(o->applied[index_of(kGain5)], 7.0) << "an older host value landed over the change";
            EXPECT_EQ(o->base[index_of(kGain5)], 7.0);
            EXPECT_EQ(o->applied[index_of(0x10103)], 3.0);
        }
}

// A host state restored while a change at the gate holds the turn splits
// what the blocks beside the change kept: the host's automation given before
// it is older and goes with the value a busy block carried, and that given
// after it lands behind it, whether it waited in the first list or, past
// that list's room, in the spill, and whether a block or, with processing
// stopped, a save puts it in.
TEST(EqProcessor, AutomationKeptBesideAHeldChangeAfterARestoreLandsBehindIt) {
    constexpr uint32_t kGain4 = 0x10403, kGain5 = 0x10503;
    const std::vector<uint8_t> restored = state_with_gain(-2.0);
    struct Case {
        const char* where;
        uint32_t before;  // blocks before the restore
        bool stops;       // processing stops and the host saves, rather than playing on
    };
    const Case cases[] = {{"kept in the first list", 3, false},
                          {"kept in the spill", Processor::kMaxEvents + 16, false},
                          {"kept in the first list, put in by a save", 3, true},
                          {"kept in the spill, put in by a save", Processor::kMaxEvents + 16, true}};
    for (const auto& [where, before, stops] : cases) {
        SCOPED_TRACE(where);
        Pair p;
        ASSERT_NO_FATAL_FAILURE(p.start(64));
        tresult set = kResultFalse;
        const uint32_t refused = play_beside_a_held_change(p, [&] {
            uint32_t refused = 0;
            Changes older;
            older.queues.push_back(Queue(kGain4, {{0, normalized(kGain4, 5.0)}}));
            for (uint32_t i = 0; i < before; ++i) {
                Block b(64);
                b.data.inputParameterChanges = &older;
                if (p.processor->process(b.data) != kResultOk) ++refused;
            }
            Stream in(restored);
            set = p.processor->setState(&in);
            for (int i = 0; i < 3; ++i)
                if (play_gain5(p, 6.0, false) != kResultOk) ++refused;
            return refused;
        });
        EXPECT_EQ(refused, 0u);
        ASSERT_EQ(set, kResultOk);
        if (stops) {
            ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
            EXPECT_EQ(saved_now(p), -2.0);
        } else {
            Block block(64);
            for (int i = 0; i < 30; ++i) {
                saved_now(p);  // a host call: what is held is tried again
                ASSERT_EQ(p.processor->process(block.data), kResultOk);
            }
        }
        const auto o = p.observe();
        EXPECT_EQ(o->base[index_of(kGain0)], -2.0) << "the restore never landed";
        EXPECT_EQ(o->applied[index_of(kGain0)], -2.0) << "the value carried before the restore played over it";
        EXPECT_EQ(o->applied[index_of(kGain4)], 0.0) << "automation given before the restore played over it";
        EXPECT_EQ(o->applied[index_of(kGain5)], 6.0) << "automation given after the restore was lost";
    }
}

// A host state the plug-in refuses (setState answers kResultFalse) replaces
// nothing: automation the host gave before it, waiting behind a restore
// still on its way or played beside a change that holds the turn, still
// lands.
TEST(EqProcessor, AutomationWaitingBeforeARefusedStateStillLands) {
    constexpr uint32_t kGain5 = 0x10503;
    const std::vector<uint8_t> restored = state_with_gain(-2.0);
    std::vector<uint8_t> corrupted = state_with_gain(1.0);
    for (size_t i = 16; i < corrupted.size(); i += 7) corrupted[i] ^= 0x5a;
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "played beside a held change" : "waiting behind a restore");
        Pair p;
        ASSERT_NO_FATAL_FAILURE(p.start(64));
        tresult first = kResultFalse, refused_state = kResultOk;
        uint32_t refused_blocks = 0;
        const auto play = [&] {
            uint32_t refused = 0;
            Stream in(restored);
            first = p.processor->setState(&in);
            if (play_gain5(p, 6.0, false) != kResultOk) ++refused;
            Stream bad(corrupted);
            refused_state = p.processor->setState(&bad);
            return refused;
        };
        if (beside) {
            refused_blocks = play_beside_a_held_change(p, play);
        } else {
            Block block(64);
            ASSERT_EQ(p.processor->process(block.data), kResultOk);
            refused_blocks = play();
        }
        EXPECT_EQ(refused_blocks, 0u);
        EXPECT_EQ(first, kResultOk);
        EXPECT_EQ(refused_state, kResultFalse);
        Block block(64);
        for (int i = 0; i < 40; ++i) {
            saved_now(p);  // a host call: what is held is tried again
            ASSERT_EQ(p.processor->process(block.data), kResultOk);
        }
        const auto o = p.observe();
        EXPECT_EQ(o->applied[index_of(kGain0)], -2.0) << "the restore the host kept never landed";
        EXPECT_EQ(o->applied[index_of(kGain5)], 6.0) << "automation given before the refused state was dropped";
    }
}

// A host's flush (a block of no frames) writes the values a save holds. One
// whose values wait, behind a held host state or for the block after a busy
// one, is not in the runtime's state yet: every save meanwhile holds them on
// top of the state it stores (never the state without them, nor a refusal
// while the host plays), and they land.
TEST(EqProcessor, ASaveNeverLeavesOutAFlushStillWaiting) {
    const std::vector<uint8_t> host_state = state_with_gain(5.0);
    enum class Wait { Held, HeldThenStopped, Busy };
    const std::pair<const char*, Wait> waits[] = {{"behind a held state", Wait::Held},
                                                  {"behind a held state, then deactivated", Wait::HeldThenStopped},
                                                  {"after a busy flush", Wait::Busy}};
    for (const auto& [what, wait] : waits) {
        SCOPED_TRACE(what);
        StillPair p;
        if (wait != Wait::Busy) {
            ASSERT_LE(p.editor(9), 1u);  // a capture keeps the state held
            Stream in(host_state);
            ASSERT_EQ(p.processor->setState(&in), kResultOk);
        } else {
            RefusingRuntime::install(p.services().runtime, 1);
        }
        write_while_stopped(p, kGain0, 3.0);
        EXPECT_EQ(saved_now(p), 3.0) << "saved without the flushed value";
        if (wait != Wait::Busy) {
            zendri::test::TempDir dir;
            adapter::Runtime& rt = p.services().runtime;
            ASSERT_EQ(rt.api->save_file(rt.instance, dir.file("capture.zeq").c_str()), 0u);
        }
        if (wait == Wait::HeldThenStopped) {
            ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
            ASSERT_EQ(p.processor->setActive(0), kResultOk);
            EXPECT_EQ(saved_now(p), 3.0) << "saved without the flushed value, deactivated";
            ASSERT_EQ(p.processor->setActive(1), kResultOk);
            ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
        }
        for (int i = 1; i <= 30; ++i) {
            p.run();
            EXPECT_EQ(saved_now(p), 3.0) << "saved without the flushed value after block " << i;
        }
        EXPECT_EQ(live_gain(p), 3.0);
        if (wait == Wait::Busy) RefusingRuntime::remove(p.services().runtime);
    }
}

// A flush whose values break one band's rules (a bell given a slope) and
// not another's: the runtime lands the good band and keeps the broken one as
// it was; a save while they wait behind a held state holds the same.
TEST(EqProcessor, ASaveHoldsAWaitingFlushAsItLandsBandByBand) {
    constexpr uint32_t kSlope1 = 0x10000 + 256 + kSlope;  // band 1 is a bell: its slope stays 1
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "behind a held state" : "nothing held");
        StillPair p;
        if (held) {
            ASSERT_LE(p.editor(9), 1u);  // a capture keeps the state held
            Stream in(state_with_gain(5.0));
            ASSERT_EQ(p.processor->setState(&in), kResultOk);
        }
        Changes changes;
        changes.queues.push_back(Queue(kGain0, {{0, normalized(kGain0, 3.0)}}));
        changes.queues.push_back(Queue(kSlope1, {{0, normalized(kSlope1, 2.0)}}));
        Block flush(0);
        flush.data.numInputs = flush.data.numOutputs = 0;
        flush.data.inputParameterChanges = &changes;
        ASSERT_EQ(p.processor->process(flush.data), kResultOk);
        EXPECT_EQ(saved_now(p), 3.0) << "saved without the good band's flushed value";
        if (held) {
            zendri::test::TempDir dir;
            adapter::Runtime& rt = p.services().runtime;
            ASSERT_EQ(rt.api->save_file(rt.instance, dir.file("capture.zeq").c_str()), 0u);
        }
        for (int i = 0; i < 30; ++i) p.run();
        EXPECT_EQ(live_gain(p), 3.0);
        EXPECT_EQ(saved_now(p), 3.0);
        EXPECT_EQ(p.observe()->base[index_of(kSlope1)], 1.0) << "the broken band took a value";
    }
}

TEST(EqProcessor, RegistryFindsLiveServicesOnly) {
    int64_t token = 0;
    std::weak_ptr<Services> weak;
    {
        Pair p;
        token = p.processor->token();
        EXPECT_EQ(find_service(token), p.processor->services());
        EXPECT_EQ(p.controller->services(), p.processor->services());  // through the reply
        weak = p.processor->services();
        Pair q;
        EXPECT_GT(q.processor->token(), token);
    }
    EXPECT_EQ(find_service(token), nullptr);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zendri::eq::vst3::test
