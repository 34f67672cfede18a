// The real synth runtime library, loaded by path as the engine loads it,
// driven through the native instrument's queue, blocks and state paths.
#include "engine/control/native_runtime.h"

#include <gtest/gtest.h>

#include "engine/control/native_test_support.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

constexpr const char* kUuid = test::kNativeUuid;
using test::peak;
constexpr char kSynthId[] = "studio.zendri.synth";
constexpr std::uint32_t kFrames = 256;


ScheduledEvent note(EventType type, std::uint8_t key, std::uint8_t velocity, double precise = -1.0) {
    ScheduledEvent e;
    e.type = type;
    e.data1 = key;
    e.data2 = velocity;
    e.note_id = 7;
    e.precise_value = precise;
    return e;
}

MidiInEvent midi(std::uint64_t source, std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
    MidiInEvent e;
    e.source_id = source;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    return e;
}

struct Synth : ::testing::Test {
    NativeRuntime runtime;
    std::vector<float> out = std::vector<float>(2 * kFrames);
    void SetUp() override {
        ASSERT_TRUE(runtime.load(ZENDRI_SYNTH_LIBRARY, kSynthId, kUuid)) << runtime.error();
        ASSERT_TRUE(runtime.activate(48000.0, kFrames));
    }
    float block(const HostTransportBlock* t = nullptr, bool silent = false) {
        runtime.process(out.data(), kFrames, t, silent);
        return peak(out);
    }
    std::size_t held_voices() {
        std::size_t n = 0;
        for (const auto& v : runtime.voices()) n += v.held != 0;
        return n;
    }
};

TEST(NativeRuntimeLoad, RefusesWhatItCannotHost) {
    NativeRuntime missing;
    EXPECT_FALSE(missing.load("/nonexistent/libzendri_synth.so", kSynthId, kUuid));
    EXPECT_EQ(missing.error(), "native runtime missing or unsupported ABI");

    NativeRuntime other;
    EXPECT_FALSE(other.load(ZENDRI_SYNTH_LIBRARY, "studio.zendri.other", kUuid));
    EXPECT_EQ(other.error(), "native capability identity or geometry mismatch");

    NativeRuntime bad_identity;
    EXPECT_FALSE(bad_identity.load(ZENDRI_SYNTH_LIBRARY, kSynthId, "not-a-uuid"));
    EXPECT_EQ(bad_identity.error(), "native runtime creation failed");

    NativeRuntime twice;
    ASSERT_TRUE(twice.load(ZENDRI_SYNTH_LIBRARY, kSynthId, kUuid));
    EXPECT_FALSE(twice.load(ZENDRI_SYNTH_LIBRARY, kSynthId, kUuid));
    EXPECT_EQ(twice.error(), "native runtime is already loaded");
    EXPECT_TRUE(twice.loaded());
    EXPECT_EQ(twice.display_name(), "Zendri Synth");
    EXPECT_FALSE(twice.activate(48000.0, 0));
    EXPECT_FALSE(twice.activate(48000.0, 8193));
    ASSERT_TRUE(twice.activate(48000.0, 512));
    EXPECT_FALSE(twice.activate(48000.0, 512));  // already active: nothing changes
    EXPECT_EQ(twice.max_frames(), 512u);
}

TEST_F(Synth, TimelineNotesSoundAndEnd) {
    EXPECT_EQ(block(), 0.0f);
    ASSERT_TRUE(runtime.enqueue(note(EventType::NoteOn, 60, 100), 10, false));
    float loud = 0.0f;
    for (int i = 0; i < 4; ++i) loud = std::max(loud, block());
    EXPECT_GT(loud, 0.01f);
    const auto voices = runtime.voices();
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].address.note, 60u);
    EXPECT_EQ(voices[0].address.note_serial, 8u);  // note id + 1
    EXPECT_EQ(voices[0].address.source_key, kScoreSourceId);

    ASSERT_TRUE(runtime.enqueue(note(EventType::NoteOff, 60, 0), 0, false));
    block();
    EXPECT_EQ(held_voices(), 0u);
    float last = 1.0f;
    for (int i = 0; i < 400 && last > 0.0f; ++i) last = block();
    EXPECT_EQ(last, 0.0f);
    EXPECT_EQ(runtime.failures(), 0u);
    EXPECT_EQ(runtime.delivered_index(), runtime.write_index());
}

TEST_F(Synth, NoteOnVelocityRules) {
    // A note-on with velocity byte 0 and no precise value is a note-off; a
    // precise value of exactly 0 is a note-on at zero velocity (a real note
    // for the runtime); a positive precise value is the velocity.
    ScheduledEvent off = note(EventType::NoteOn, 60, 0, -1.0);
    ScheduledEvent zero = note(EventType::NoteOn, 61, 100, 0.0);
    ScheduledEvent precise = note(EventType::NoteOn, 62, 0, 0.5);
    zero.note_id = 8;
    precise.note_id = 9;
    for (const auto& e : {off, zero, precise}) runtime.enqueue(e, 0, false);
    block();
    const auto voices = runtime.voices();
    ASSERT_EQ(voices.size(), 2u);
    for (const auto& v : voices) {
        EXPECT_NE(v.address.note, 60u);
        EXPECT_DOUBLE_EQ(v.velocity, v.address.note == 61u ? 0.0 : 0.5);
    }
    EXPECT_EQ(runtime.failures(), 0u);
    // Unknown types are refused and reset the runtime at the next block.
    ScheduledEvent odd = note(EventType::MetronomeClick, 0, 0);
    EXPECT_FALSE(runtime.enqueue(odd, 0, false));
    ScheduledEvent program = note(EventType::ProgramChange, 3, 0);
    EXPECT_TRUE(runtime.enqueue(program, 0, false));
    block();
    EXPECT_EQ(runtime.voices().size(), 0u);
    EXPECT_EQ(runtime.failures(), 1u);
    EXPECT_EQ(runtime.diagnostics(), "Native input/processing failures (including the two-stream limit): 1");
    EXPECT_EQ(runtime.diagnostics(), "");
}

TEST_F(Synth, FullRingRefusesAndTheNextBlockResets) {
    runtime.enqueue(note(EventType::NoteOn, 60, 100), 0, false);
    block();
    ASSERT_EQ(held_voices(), 1u);
    for (std::uint32_t i = 0; i < NativeRuntime::kRingSlots; ++i)
        ASSERT_TRUE(runtime.enqueue(note(EventType::NoteOn, 40 + i % 40, 90), 0, false));
    EXPECT_FALSE(runtime.enqueue(note(EventType::NoteOff, 60, 0), 0, false));
    EXPECT_EQ(runtime.failures(), 1u);
    // The reset drops every queued note event, so no note can hang.
    block();
    EXPECT_EQ(runtime.voices().size(), 0u);
    EXPECT_EQ(runtime.delivered_index(), runtime.write_index());
    EXPECT_EQ(block(), 0.0f);
}

// What live input loses is counted apart from what the song and the block
// lose: a render playing the runtime blames only the latter on itself.
TEST_F(Synth, LiveRefusalsAreCountedApartFromTheSongs) {
    for (std::uint32_t i = 0; i < NativeRuntime::kRingSlots; ++i)
        ASSERT_TRUE(runtime.enqueue(note(EventType::NoteOn, 40 + i % 40, 90), 0, false));
    EXPECT_FALSE(runtime.enqueue_midi(midi(1, 0x90, 60, 100), 0));
    EXPECT_FALSE(runtime.enqueue(note(EventType::NoteOn, 60, 100), 0, true));
    EXPECT_EQ(runtime.own_failures(), 0u);
    EXPECT_FALSE(runtime.enqueue(note(EventType::NoteOff, 60, 0), 0, false));
    EXPECT_EQ(runtime.own_failures(), 1u);
    EXPECT_EQ(runtime.failures(), 3u);
}

// A render hears only its own events: while the runtime renders offline,
// live input (taken or refused, whatever the form) neither reaches its blocks
// nor resets it and cuts the render's notes. Back in real time it plays again.
TEST_F(Synth, LiveInputWhileRenderingOfflineIsNotHeardAndResetsNothing) {
    MidiInEvent sysex = midi(5, 0xF0, 1, 2);
    sysex.kind = 4;  // refused with a reset asked for
    const struct {
        const char* name;
        std::function<void(NativeRuntime&)> send;
    } cases[] = {
        {"live MIDI", [](NativeRuntime& r) { r.enqueue_midi(midi(3, 0x90, 64, 100), 0); }},
        {"a live event",
         [](NativeRuntime& r) {
             ScheduledEvent on = note(EventType::NoteOn, 64, 100);
             on.note_id = 9;
             r.enqueue(on, 0, true);
         }},
        {"refused live MIDI", [&](NativeRuntime& r) { r.enqueue_midi(sysex, 0); }},
        {"a refused live event", [](NativeRuntime& r) { r.enqueue(note(EventType::MetronomeClick, 64, 0), 0, true); }},
    };
    runtime.monitor_active(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime.set_offline(true);
        ASSERT_TRUE(runtime.enqueue(note(EventType::NoteOn, 60, 100), 0, false));
        block();
        ASSERT_EQ(held_voices(), 1u);
        c.send(runtime);
        block();
        block();
        EXPECT_EQ(held_voices(), 1u);
        for (const auto& v : runtime.voices()) EXPECT_EQ(v.address.note, 60u);
        EXPECT_EQ(runtime.own_failures(), 0u);
        runtime.set_offline(false);
        EXPECT_EQ(held_voices(), 0u);
    }
    // In real time live input plays.
    ASSERT_TRUE(runtime.enqueue_midi(midi(3, 0x90, 64, 100), 0));
    block();
    EXPECT_EQ(held_voices(), 1u);
}

// The switch resets the runtime, so a note the last block left releasing no
// longer rings: the tail read after it (what a render's length is sized by)
// is the reset runtime's, whatever played before.
TEST_F(Synth, TheSwitchEitherWayLeavesNoTailOfTheBlocksBeforeIt) {
    for (const bool offline : {true, false}) {
        SCOPED_TRACE(offline ? "to offline" : "back to real time");
        ASSERT_TRUE(runtime.enqueue(note(EventType::NoteOn, 60, 100), 0, false));
        block();
        ASSERT_TRUE(runtime.enqueue(note(EventType::NoteOff, 60, 0), 0, false));
        block();
        ASSERT_GT(runtime.tail_frames(), 0u) << "the note is releasing";
        ASSERT_NE(runtime.render_activity(), 0u);
        runtime.set_offline(offline);
        EXPECT_EQ(runtime.tail_frames(), 0u);
        EXPECT_EQ(runtime.render_activity(), 0u);
        EXPECT_EQ(block(), 0.0f);
        EXPECT_EQ(runtime.tail_frames(), 0u);
    }
}

// Either reset drops the queued note events, so no note hangs, and keeps the
// parameter values queued before it: each of them returned true.
TEST_F(Synth, AResetKeepsTheParameterValuesQueuedBeforeIt) {
    std::uint32_t count = 0;
    const ZS_ParameterInfo& p = runtime.parameters(count)[0];
    for (const bool full_ring : {true, false}) {
        SCOPED_TRACE(full_ring ? "a full ring" : "the first silent block");
        runtime.enqueue(note(EventType::NoteOn, 60, 100), 0, false);
        block();
        ASSERT_EQ(held_voices(), 1u);
        const double start = runtime.parameter(p.id) < 0.5 ? 0.6 : 0.1;
        const std::uint32_t values = full_ring ? NativeRuntime::kRingSlots - 1 : 1;
        ASSERT_TRUE(runtime.enqueue(note(EventType::NoteOn, 64, 100), 0, false));
        double last = 0.0;
        for (std::uint32_t i = 0; i < values; ++i) {
            last = start + 0.3 * (i + 1) / values;
            ASSERT_TRUE(runtime.set_parameter(p.id, 0, last));
        }
        const std::uint64_t failures = runtime.failures();
        if (full_ring) {
            EXPECT_FALSE(runtime.set_parameter(p.id, 0, 0.95));
            EXPECT_EQ(runtime.failures(), failures + 1);
        }
        block(nullptr, !full_ring);
        EXPECT_EQ(runtime.voices().size(), 0u);
        EXPECT_EQ(runtime.delivered_index(), runtime.write_index());
        EXPECT_NEAR(runtime.parameter(p.id), last, 1e-6);
        block();
    }
}

TEST_F(Synth, LiveSourcesAreReleasedWhenMonitoringEnds) {
    EXPECT_TRUE(runtime.monitor_active(true));
    EXPECT_FALSE(runtime.monitor_active(true));
    ASSERT_TRUE(runtime.enqueue_midi(midi(77, 0x90, 64, 100), 0));
    block();
    ASSERT_EQ(held_voices(), 1u);
    EXPECT_EQ(runtime.voices()[0].address.source_key, 77u);
    // A note-off queued before monitoring ends is dropped with the live epoch;
    // the source's notes are released at frame 0 of the next block instead.
    ASSERT_TRUE(runtime.enqueue_midi(midi(77, 0x80, 64, 0), 5));
    EXPECT_FALSE(runtime.monitor_active(false));
    EXPECT_TRUE(runtime.live_release_pending());
    block();
    EXPECT_FALSE(runtime.live_release_pending());
    EXPECT_EQ(held_voices(), 0u);
    EXPECT_EQ(runtime.failures(), 0u);
    // A zero source and a non-channel message are refused.
    EXPECT_FALSE(runtime.enqueue_midi(midi(0, 0x90, 60, 1), 0));
    MidiInEvent sysex = midi(5, 0xF0, 1, 2);
    sysex.kind = 4;
    EXPECT_FALSE(runtime.enqueue_midi(sysex, 0));
    EXPECT_EQ(runtime.failures(), 2u);
}

TEST_F(Synth, ReleaseOfOneSourceEndsOnlyItsNotes) {
    runtime.monitor_active(true);
    runtime.enqueue_midi(midi(11, 0x90, 60, 100), 0);
    runtime.enqueue_midi(midi(12, 0x90, 67, 100), 0);
    block();
    ASSERT_EQ(held_voices(), 2u);
    runtime.release_source(11);
    block();
    const auto voices = runtime.voices();
    std::size_t held = 0;
    for (const auto& v : voices)
        if (v.held) {
            ++held;
            EXPECT_EQ(v.address.source_key, 12u);
        }
    EXPECT_EQ(held, 1u);
}

TEST_F(Synth, AThirdRawSourceInOneBlockIsDroppedThenRebinds) {
    runtime.monitor_active(true);
    runtime.enqueue_midi(midi(1, 0x90, 60, 100), 0);
    runtime.enqueue_midi(midi(2, 0x90, 62, 100), 0);
    runtime.enqueue_midi(midi(3, 0x90, 64, 100), 0);
    block();
    EXPECT_EQ(runtime.failures(), 1u);
    EXPECT_EQ(held_voices(), 2u);
    runtime.enqueue_midi(midi(1, 0x80, 60, 0), 0);
    block();
    // Stream of source 1 idles once its note has rung out; a new source then
    // takes it, and source 1 is released first.
    for (int i = 0; i < 400; ++i) block();
    runtime.enqueue_midi(midi(3, 0x90, 64, 100), 0);
    block();
    EXPECT_EQ(runtime.failures(), 1u);
    std::size_t from_three = 0;
    for (const auto& v : runtime.voices()) from_three += v.held && v.address.source_key == 3u;
    EXPECT_EQ(from_three, 1u);
}

// A block already holding 1,023 entries meets a raw event whose source takes
// another's stream: the release and the event need two entries, so the event
// waits for the next block instead of taking the block past its limit.
TEST_F(Synth, AStreamRebindInAFullBlockWaitsForTheNextBlock) {
    runtime.monitor_active(true);
    runtime.enqueue_midi(midi(1, 0x90, 60, 100), 0);
    runtime.enqueue_midi(midi(2, 0x90, 62, 100), 0);
    block();
    runtime.enqueue_midi(midi(1, 0x80, 60, 0), 0);
    for (int i = 0; i < 400; ++i) block();  // source 1's stream idles
    const std::uint64_t failures = runtime.failures();
    for (std::uint32_t i = 0; i + 1 < NativeRuntime::kMaxStaged; ++i)
        ASSERT_TRUE(runtime.enqueue_midi(midi(2, 0xB0, 1, static_cast<std::uint8_t>(i % 128)), 0)) << i;
    ASSERT_TRUE(runtime.enqueue_midi(midi(3, 0x90, 64, 100), 0));
    block();
    EXPECT_EQ(runtime.failures(), failures);
    block();
    EXPECT_EQ(runtime.failures(), failures);
    EXPECT_EQ(runtime.delivered_index(), runtime.write_index());
    std::size_t from_three = 0, from_two = 0;
    for (const auto& v : runtime.voices()) {
        from_three += v.held && v.address.source_key == 3u;
        from_two += v.held && v.address.source_key == 2u;
    }
    EXPECT_EQ(from_three, 1u);
    EXPECT_EQ(from_two, 1u);
}

TEST_F(Synth, ParametersGoThroughTheQueueAndCache) {
    std::uint32_t count = 0;
    const ZS_ParameterInfo* table = runtime.parameters(count);
    ASSERT_EQ(count, 78u);
    const ZS_ParameterInfo& p = table[0];
    const double before = runtime.parameter(p.id);
    const double target = before < 0.5 ? 0.75 : 0.25;
    const std::uint64_t changes = runtime.parameter_changes();
    ASSERT_TRUE(runtime.set_parameter(p.id, 3, target));
    EXPECT_TRUE(runtime.changes_pending());
    block();
    EXPECT_FALSE(runtime.changes_pending());
    EXPECT_NEAR(runtime.parameter(p.id), target, 1e-6);
    EXPECT_GT(runtime.parameter_changes(), changes);
    EXPECT_FALSE(runtime.display(p.id, target).empty());
    EXPECT_EQ(runtime.parameter(0xFFFFFF), 0.0);
}

TEST_F(Synth, StateSnapshotsAndRestore) {
    std::uint32_t count = 0;
    const ZS_ParameterInfo& p = runtime.parameters(count)[0];
    const double target = runtime.parameter(p.id) < 0.5 ? 0.8 : 0.2;
    runtime.set_parameter(p.id, 0, target);
    // With the stream stopped the caller pumps: a flush, then the snapshot.
    ASSERT_TRUE(runtime.flush());
    const auto device = runtime.state(true, NativeRuntime::kStateDevice);
    ASSERT_FALSE(device.empty());
    const auto patch = runtime.state(true, NativeRuntime::kStatePatch);
    ASSERT_FALSE(patch.empty());
    EXPECT_LT(patch.size(), device.size());

    // Bytes the runtime refuses leave it active with the old sound.
    EXPECT_FALSE(runtime.restore({1, 2, 3, 4}));
    EXPECT_TRUE(runtime.active());
    EXPECT_NEAR(runtime.parameter(p.id), target, 1e-6);

    NativeRuntime other;
    ASSERT_TRUE(other.load(ZENDRI_SYNTH_LIBRARY, kSynthId, "1f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"));
    ASSERT_TRUE(other.restore(device));  // inactive: save and load need no blocks
    ASSERT_TRUE(other.activate(48000.0, kFrames));
    EXPECT_NEAR(other.parameter(p.id), target, 1e-6);
    other.deactivate();
    EXPECT_FALSE(other.state(false, NativeRuntime::kStateDevice).empty());
}

TEST_F(Synth, AReactivationKeepsTheEditsNoBlockTook) {
    std::uint32_t count = 0;
    const ZS_ParameterInfo& p = runtime.parameters(count)[0];
    const double target = runtime.parameter(p.id) < 0.5 ? 0.8 : 0.2;
    ASSERT_TRUE(runtime.set_parameter(p.id, 0, target));
    runtime.deactivate();
    ASSERT_TRUE(runtime.activate(44100.0, kFrames));
    EXPECT_NEAR(runtime.parameter(p.id), target, 1e-6);
}

TEST_F(Synth, SnapshotWaitsForTheAudioThread) {
    // Nothing runs blocks: an undelivered edit makes the snapshot give up.
    std::uint32_t count = 0;
    const ZS_ParameterInfo& p = runtime.parameters(count)[0];
    runtime.set_parameter(p.id, 0, 0.5);
    try {
        runtime.state(false, NativeRuntime::kStateDevice);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native changes are pending audio delivery");
    }
    // A thread standing in for the audio callback delivers it and publishes.
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> buffer(2 * kFrames);
        while (!stop.load()) {
            runtime.process(buffer.data(), kFrames, nullptr, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto bytes = runtime.state(false, NativeRuntime::kStateDevice);
    stop = true;
    audio.join();
    EXPECT_FALSE(bytes.empty());
}

TEST_F(Synth, SilentBlocksResetAndDeliverOnlyParameters) {
    runtime.enqueue(note(EventType::NoteOn, 60, 100), 0, false);
    block();
    ASSERT_EQ(held_voices(), 1u);
    runtime.enqueue(note(EventType::NoteOn, 64, 100), 0, false);
    EXPECT_EQ(block(nullptr, true), 0.0f);
    EXPECT_EQ(runtime.voices().size(), 0u);
    block();
    EXPECT_EQ(runtime.voices().size(), 0u);
}

TEST_F(Synth, TransportReachesTheRuntimeAndBlocksDoNotAllocate) {
    TempoMap map(120.0);
    HostTransportBlock t;
    t.tempo_map = &map;
    t.valid = true;
    t.playing = true;
    t.sample_rate = 48000.0;
    runtime.enqueue(note(EventType::NoteOn, 60, 100), 3, false);
    runtime.enqueue_midi(midi(9, 0xB0, 1, 64), 4);
    runtime.monitor_active(true);
    zendri::test::AllocTrap trap;
    for (int i = 0; i < 8; ++i) {
        block(&t);
        t.position_samples += kFrames;
        t.ppq_position += kFrames / 24000.0;
    }
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_EQ(runtime.failures(), 0u);
}

}  // namespace
}  // namespace zendri
