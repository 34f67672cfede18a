// The plug-in node's own logic over a backend the test steers: events and
// notes, bypass crossfade, quarantine delay, watchdogs, diagnostics,
// gestures, state retries and restart back-off.
#include "engine/hosting/plugin_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

#include "engine/hosting/plugin_node_test_seam.h"
#include "engine/hosting/test_plugin_backend.h"
#include "engine/hosting/vst3_backend.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using test::TestPluginBackend;
using EndNotes = PluginNode::EndNotes;

// A node holding an active test backend, activated for `max_frames`.
struct Rig {
    // Builds the fixture in an order the tests rely on: the raw pointer is taken before ownership
    // moves to the node, the latency is set before activate() so that activation meets it, and the
    // node is active for 48,000 frames a second when the constructor returns.
    explicit Rig(int max_frames = 512, std::int64_t latency = 0) {
        auto owned = std::make_unique<TestPluginBackend>();
        // Non-owning. The node holds the backend from attach_backend() on; the pointer lets a test
        // steer the backend and read what it recorded.
        plugin = owned.get();
        plugin->latency_now = latency;
        node.attach_backend(std::move(owned));
        // The sleep switch is not part of the node but shared by the process, so a test starts
        // from a known state here. Tests that arm it do so after building their Rig.
        set_plugin_sleep_armed(false);
        EXPECT_TRUE(node.activate(max_frames, 48000.0));
    }
    // Runs one block of `frames` stereo frames whose sample i of channel c is
    // `signal(i, c)`; returns the block after the node.
    template <class F>
    std::vector<float> run(std::size_t frames, F signal) {
        // Interleaved stereo: sample i of channel c is at 2 * i + c, which is how the tests below
        // index the returned block. The vector allocates, so tests that count allocations call
        // process() directly.
        std::vector<float> block(2 * frames);
        for (std::size_t i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c) block[2 * i + c] = signal(i, c);
        AudioBuffer buffer{block.data(), frames, 2};
        node.process(buffer, frames);
        return block;
    }
    // Constant-level variant. The level has to be passed as a float: a double literal would match
    // the template above better and fail to compile, since a number cannot be called as a signal.
    std::vector<float> run(std::size_t frames, float level = 0.5f) {
        return run(frames, [&](std::size_t, int) { return level; });
    }
    // Sleep armed, the transport stopped at 1,000 frames a second: a quiet
    // window of 5,000 frames.
    void arm_sleep_stopped() {
        // The node is handed the address of the transport block, so the block is a member of the
        // Rig and not a local of this method. At 1,000 frames a second, ten blocks of 500 frames
        // fill the window.
        set_plugin_sleep_armed(true);
        stopped.valid = stopped.stopped = true;
        stopped.sample_rate = 1000.0;
        node.set_host_transport(&stopped);
    }
    // Declared before the node, so it is destroyed after it and the pointer given to the node does
    // not outlive its target.
    HostTransportBlock stopped;
    PluginNode node;
    TestPluginBackend* plugin = nullptr;
};

// Builds an event of any type; for a controller, `key` and `velocity` carry the controller number
// and its value. The numbers are narrowed to bytes, so callers keep them within 0 to 255. A
// note_id of -1 stands for a note without an id of its own.
ScheduledEvent note(EventType type, int key, int velocity = 100, int channel = 0, int note_id = -1) {
    ScheduledEvent e;
    e.type = type;
    e.data1 = static_cast<std::uint8_t>(key);
    e.data2 = static_cast<std::uint8_t>(velocity);
    e.channel = static_cast<std::uint8_t>(channel);
    e.note_id = note_id;
    return e;
}

TEST(PluginNodeEvents, BypassDropsNotesKeepsControllersAndQueueIsBounded) {
    Rig r;
    // Switching bypass on queues a request to end the notes already sounding, in the same queue as
    // the events. The note-on that follows is refused while the controller is taken, so the queue
    // holds two entries and not three.
    r.node.bypass_changes(true);
    r.node.handle_event(note(EventType::NoteOn, 60), 0, true);
    ScheduledEvent cc = note(EventType::CC, 7, 64);
    r.node.handle_event(cc, 5, true);
    ASSERT_EQ(r.node.pending_count, 2) << "the AllNotes request of the bypass switch, then the controller";
    EXPECT_EQ(r.node.pending[0].end_notes, EndNotes::AllNotes);
    EXPECT_EQ(r.node.pending[1].event.type, EventType::CC);
    r.node.bypass_changes(false);

    // Queuing needs neither a backend nor an activation, so a bare node is enough to fill the
    // queue.
    PluginNode full;
    for (int i = 0; i < 513; ++i) full.handle_event(cc, i % 64, true);
    EXPECT_EQ(full.pending_count, 512);
    // The offset tells the last kept entry from the dropped one: entry 511 was queued at 511 % 64
    // = 63, while the 513th event came with 512 % 64 = 0. Had it overwritten the last slot, the
    // offset would read 0.
    EXPECT_EQ(full.pending[511].offset, 511 % 64) << "the 513th is dropped";

    PluginNode merged;
    // Two requests to end notes fold into one entry that keeps the wider kind and the earlier
    // offset: SongNotes at 100 and AllNotes at 40 become AllNotes at 40.
    merged.end_sounding_notes(100, EndNotes::SongNotes);
    merged.end_sounding_notes(40, EndNotes::AllNotes);
    ASSERT_EQ(merged.pending_count, 1);
    EXPECT_EQ(merged.pending[0].end_notes, EndNotes::AllNotes);
    EXPECT_EQ(merged.pending[0].offset, 40);
}

TEST(PluginNodeEvents, OffsetsAreOrderedAndOverflowIsCarriedToTheNextBlock) {
    Rig r;
    // All 70 events ask for the same offset. The value i goes into data2, so the order they arrive
    // in can be checked after the carry.
    for (int i = 0; i < 70; ++i) r.node.handle_event(note(EventType::CC, 1, i), 10, true);
    r.run(64);
    // Events sharing an offset are spread over consecutive frames, one to a frame. From offset 10
    // a 64-frame block has 64 - 10 = 54 positions, so 54 events are placed and 70 - 54 = 16 are
    // carried.
    ASSERT_EQ(r.plugin->queued.size(), 54u);
    for (int i = 0; i < 54; ++i) EXPECT_EQ(r.plugin->queued[static_cast<std::size_t>(i)].offset, 10 + i);
    EXPECT_EQ(r.node.events_carried.load(), 16u);
    // The backend keeps adding to its record across blocks, so it is emptied to look at the second
    // block alone.
    r.plugin->queued.clear();
    r.node.handle_event(note(EventType::CC, 2, 0), 30, true);
    r.run(64);
    // The 16 carried events take offsets 0 to 15 ahead of the new one. The new event asked for 30,
    // which is still free, so it stays there; the total is 17.
    ASSERT_EQ(r.plugin->queued.size(), 17u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r.plugin->queued[static_cast<std::size_t>(i)].data2, 54 + i) << "carried in order";
        EXPECT_EQ(r.plugin->queued[static_cast<std::size_t>(i)].offset, i) << "from offset 0";
    }
    EXPECT_EQ(r.plugin->queued[16].offset, 30);
}

// Carried, an event plays at the next block's first frame: late. A song
// event carried in a render fails it through the render's record, naming the
// node; what fits, and live events, fail nothing.
TEST(PluginNodeEvents, ASongEventCarriedInARenderFailsIt) {
    // Each row is an event count, whether the events come from the song, and whether the render
    // must fail. 54 events from offset 10 just fit in 64 frames; 70 leave 16 over, which fails the
    // render for song events but not for live ones.
    for (const auto& [count, song, fails] : {std::tuple{54, true, false}, {70, true, true}, {70, false, false}}) {
        Rig r;
        RenderFailureRecord record;
        // The record is attached before the block runs, since the failure is written from inside
        // process().
        r.node.render_failures = &record;
        for (int i = 0; i < count; ++i) r.node.handle_event(note(EventType::CC, 1, i), 10, song);
        r.run(64);
        // The carry is counted for live events too, although they leave the render's record
        // untouched.
        EXPECT_EQ(r.node.events_carried.load(), static_cast<std::uint64_t>(count - 54 > 0 ? count - 54 : 0));
        ASSERT_EQ(record.failed(), fails) << count << " song " << song;
        if (!fails) continue;
        EXPECT_EQ(record.first().kind, RenderSourceKind::PlugIn);
        EXPECT_EQ(record.first().code, static_cast<std::uint8_t>(PlugInFault::EventRefused));
        EXPECT_EQ(record.first().node, &r.node);
    }
}

TEST(PluginNodeEvents, PanicWaitsForRoomAndOverflowedNotesEndWithControllers) {
    Rig r;
    r.plugin->bounded_events = false;  // a format with unbounded positions records every note
    // i / 128 moves to the next channel whenever the keys run out: 128 notes on channel 0, 128 on
    // channel 1 and 44 on channel 2. No two share both key and channel, so 300 distinct notes
    // sound.
    for (int i = 0; i < 300; ++i) r.node.handle_event(note(EventType::NoteOn, i % 128, 100, i / 128), 0, true);
    r.run(512);
    // The list of sounding notes holds 256. The other 300 - 256 = 44 still reach the plug-in but
    // are kept as a bare count, with no key or channel to end them by.
    EXPECT_EQ(r.node.sounding_count, 256);
    EXPECT_EQ(r.node.sounding_overflow, 44);
    EXPECT_EQ(r.node.sounding_note_count.load(), 256);
    r.plugin->queued.clear();
    r.node.end_sounding_notes(0, EndNotes::AllNotes);
    r.run(512);
    // The 256 listed notes get a note-off each ('f'). The 44 that were merely counted cannot, so
    // 32 controllers ('c') follow, beginning with 120 and 123, MIDI's All Sound Off and All Notes
    // Off. 32 is that pair on each of MIDI's 16 channels.
    ASSERT_EQ(r.plugin->queued.size(), 256u + 32u);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(r.plugin->queued[i].kind, 'f');
    EXPECT_EQ(r.plugin->queued[256].kind, 'c');
    EXPECT_EQ(r.plugin->queued[256].data1, 120);
    EXPECT_EQ(r.plugin->queued[257].data1, 123);
    // The request clears both the list and the overflow count; a count left over would send the
    // controllers again for notes that have ended.
    EXPECT_EQ(r.node.sounding_count, 0);
    EXPECT_EQ(r.node.sounding_overflow, 0);

    // A panic behind other events in a bounded block with fewer than 32
    // positions left waits for the next block.
    r.plugin->bounded_events = true;
    r.plugin->queued.clear();
    r.node.handle_event(note(EventType::CC, 1, 1), 40, true);
    r.node.end_sounding_notes(40, EndNotes::Panic);
    r.run(64);
    // The controller takes offset 40, which leaves 41 to 63, or 23 positions, for a panic that
    // needs 32. The panic is held back whole and not split over two blocks, so the controller is
    // the single event here.
    ASSERT_EQ(r.plugin->queued.size(), 1u);
    r.run(64);
    // The record was not cleared in between: 1 event from the first block and 32 from the panic
    // make 33, and entry 1 is the first of the panic.
    EXPECT_EQ(r.plugin->queued.size(), 33u);
    EXPECT_EQ(r.plugin->queued[1].offset, 0) << "carried to the front of the next block";
}

TEST(PluginNodeEvents, SongNotesKeepLiveNotesAndNoteOffFindsItsNote) {
    Rig r;
    // Notes 7 and 8 share key 60 and channel 0, so the note-off for id 8 must be matched by id. A
    // match by key alone would end the older note 7 and leave the wrong one sounding.
    r.node.handle_event(note(EventType::NoteOn, 60, 100, 0, 7), 0, true);
    r.node.handle_event(note(EventType::NoteOn, 62, 100, 0, -1), 0, false);  // live
    r.node.handle_event(note(EventType::NoteOn, 60, 100, 0, 8), 0, true);
    r.node.handle_event(note(EventType::NoteOff, 60, 0, 0, 8), 1, true);
    r.run(64);
    // Left sounding are note 7 and the live note on key 62.
    ASSERT_EQ(r.node.sounding_count, 2);
    EXPECT_EQ(r.node.sounding[0].note_id, 7);
    r.plugin->queued.clear();
    // SongNotes ends what the song started and spares what a player holds: note 7 gets its
    // note-off, and the live note stays in the list.
    r.node.end_sounding_notes(3, EndNotes::SongNotes);
    r.run(64);
    ASSERT_EQ(r.plugin->queued.size(), 1u);
    EXPECT_EQ(r.plugin->queued[0].kind, 'f');
    EXPECT_EQ(r.plugin->queued[0].data1, 60);
    EXPECT_EQ(r.plugin->queued[0].note_id, 7);
    EXPECT_EQ(r.node.sounding_count, 1) << "the live note stays";
}

TEST(PluginNodeBlock, BypassCrossfadeSpansBlocksAndEndsExactlyDry) {
    Rig r;
    r.plugin->gain = 0.0f;  // processed = silence, dry = input: the output is the mix
    // The second argument asks for a crossfade. With it the mix moves over 64 frames, whatever the
    // block length; without it, as at the end of this test, the mix jumps at once.
    r.node.switch_bypass(true, true);
    const auto a = r.run(32, 1.0f);
    // Half of the ramp is done after 32 frames, and the rest is kept in the node for the next
    // block.
    EXPECT_EQ(r.node.bypass_ramp_left.load(), 32);
    // The ramp steps before it mixes, so frame 0 already has 1/64 of the dry signal and frame 31
    // has 32/64 = 0.5.
    for (std::size_t i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(a[2 * i], static_cast<float>(i + 1) / 64.0f) << i;
    const auto b = r.run(32, 1.0f);
    // Compared exactly and not within a tolerance: the 64th frame of the ramp must be the dry
    // sample itself, without a rounding remainder of the plug-in's signal.
    EXPECT_EQ(b[2 * 31], 1.0f);
    EXPECT_EQ(r.node.bypass_mix.load(), 1.0f);
    EXPECT_EQ(r.node.bypass_ramp_left.load(), 0);
    const int blocks = r.plugin->blocks;
    const auto c = r.run(32, 0.25f);
    EXPECT_EQ(r.plugin->blocks, blocks) << "fully bypassed: the plug-in is not called";
    EXPECT_EQ(c[0], 0.25f);
    r.node.switch_bypass(false, false);
    // No block has run since the switch, so the mix was set by switch_bypass() itself.
    EXPECT_EQ(r.node.bypass_mix.load(), 0.0f);
}

TEST(PluginNodeBlock, QuarantineDelaySizedWithSpareRoomAndHoldsDryInTime) {
    Rig sized(512, 1000);
    // Room is kept for half as much latency again and 1,024 frames: 1000 x 1.5 + 1024 = 2,524
    // frames, times two channels, gives 5,048 samples. The two checks below sit on either side of
    // that capacity.
    EXPECT_EQ(sized.node.quarantine_delay.size(), 5048u);
    EXPECT_TRUE(sized.node.quarantine_fits(2524));
    EXPECT_FALSE(sized.node.quarantine_fits(2525));

    Rig r(512, 100);
    // Puts the node in the auto-bypassed state without a fault having happened. The plug-in is not
    // called, and the dry signal goes through the delay so that it stays aligned with the other
    // tracks.
    r.node.restore_auto_bypass();
    // Frame i carries i + 1 on the left and its negative on the right. No input sample is zero, so
    // a zero in the output can come from the empty delay alone, and swapped channels would show as
    // a wrong sign.
    const auto out = r.run(256, [](std::size_t i, int c) { return static_cast<float>(i + 1) * (c ? -1.0f : 1.0f); });
    EXPECT_EQ(r.plugin->blocks, 0);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
    EXPECT_EQ(out[200], 1.0f) << "frame 100 carries input frame 0";
    EXPECT_EQ(out[201], -1.0f);
    // 255 - 100 = 155, and input frame 155 carries 156.
    EXPECT_EQ(out[2 * 255], 156.0f);

    // A latency published within the room (100 x 1.5 + 1,024 frames) never
    // reallocates on the audio thread.
    std::vector<float> block(2 * 256, 0.5f);
    // process() is called directly because run() allocates a vector of its own, which the trap
    // would count. The block and its buffer exist before the trap is set.
    AudioBuffer buffer{block.data(), 256, 2};
    test::AllocTrap trap;
    r.node.publish_latency(1174);
    r.node.process(buffer, 256);
    EXPECT_EQ(trap.count(), 0u);
    // 1,174 is the full room for the latency of 100 given at activation: 150 + 1,024. One frame
    // more no longer fits, so the length stays where it was.
    EXPECT_EQ(r.node.quarantine_length, 1174);
    r.node.publish_latency(1175);
    EXPECT_EQ(r.node.quarantine_length, 1174) << "capped at the capacity; the engine takes the locked path";
}

TEST(PluginNodeBlock, ExceptionAutoBypassesAndIsReportedOnce) {
    Rig r;
    // Makes the backend throw from its processing. The exception must not leave process(), which
    // is called on the audio thread.
    r.plugin->throws = true;
    r.node.plugin_name = "Thrower";
    const auto out = r.run(64, 0.5f);
    EXPECT_EQ(out[0], 0.5f) << "the block passes dry";
    EXPECT_TRUE(r.node.is_auto_bypassed.load());
    // Reading the diagnostics also clears them, so the second read comes back empty and the
    // message is said once.
    EXPECT_EQ(r.node.consume_diagnostics(), "PluginNode 'Thrower': auto-bypassed after an exception in process()");
    EXPECT_EQ(r.node.consume_diagnostics(), "");
    r.node.handle_event(note(EventType::NoteOn, 60), 0, true);
    EXPECT_EQ(r.node.pending_count, 0) << "auto-bypass refuses notes";
    // Clearing the state lets the plug-in run again. The order with the next line does not matter,
    // as no block runs between the two.
    r.node.clear_auto_bypass();
    r.plugin->throws = false;
    EXPECT_EQ(r.run(64, 0.5f)[0], 0.5f);
    // After a clear the watchdogs hold off for a number of blocks, so that a plug-in just let back
    // in is not bypassed at once. 63 are left after the one block run since.
    EXPECT_EQ(PluginNodeTestSeam::watchdog_grace_blocks(r.node), 63);
}

TEST(PluginNodeBlock, NonFiniteOutputIsScrubbedCountedAndSilentSuccessWatched) {
    Rig r;
    r.node.plugin_name = "Bad";
    // Reports success while giving silence, apart from one NaN on the left and one infinity on the
    // right. Once those are scrubbed the block is wholly silent although its input is not, so both
    // watches see the same block.
    r.plugin->on_process = [](float**, float** out, std::int32_t frames) {
        for (int c = 0; c < 2; ++c)
            for (std::int32_t i = 0; i < frames; ++i) out[c][i] = 0.0f;
        out[0][3] = std::numeric_limits<float>::quiet_NaN();
        out[1][5] = -std::numeric_limits<float>::infinity();
        return true;
    };
    // The silent-success watch needs 64 such blocks in a row: 63 leave the flag down and the next
    // one raises it. Planar [0][3] and [1][5] are interleaved samples 2 * 3 = 6 and 2 * 5 + 1 =
    // 11.
    for (int i = 0; i < 63; ++i) {
        const auto out = r.run(32, 0.5f);
        ASSERT_EQ(out[6], 0.0f);
        ASSERT_EQ(out[11], 0.0f);
    }
    EXPECT_FALSE(r.node.silent_success_active.load());
    r.run(32, 0.5f);
    EXPECT_TRUE(r.node.silent_success_active.load());
    // Two samples scrubbed in each of 64 blocks make 128. Both findings share one message, in this
    // order.
    EXPECT_EQ(r.node.consume_diagnostics(),
              "PluginNode 'Bad': sanitized 128 non-finite output sample(s) (NaN/Inf scrubbed to 0); reports success "
              "but outputs silence on hot input (silent-success watchdog) \xE2\x80\x94 check the plugin's "
              "routing/state");
    // With the hook gone the backend's normal processing gives finite, audible output, so there is
    // nothing new to report.
    r.plugin->on_process = nullptr;
    r.run(32, 0.5f);
    EXPECT_EQ(r.node.consume_diagnostics(), "");
}

// The block's split into planar channels and its scrubbed interleave run
// eight, four and one frame at a time: every length's output, count of
// replaced samples and peak match a per-sample reference, whichever lanes
// hold the non-finite samples and the largest magnitude.
TEST(PluginNodeBlock, SplitAndScrubAreExactAtEveryLength) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    Rig r;
    // Lengths up to 67 cover whole groups of eight frames as well as each possible remainder; 67,
    // for one, is eight groups of eight and three single frames.
    for (std::size_t frames = 1; frames <= 67; ++frames) {
        SCOPED_TRACE(frames);
        const auto input = [&](std::size_t i, int c) { return 0.01f * static_cast<float>(i) * (c ? -1.0f : 1.0f); };
        std::vector<float> seen(2 * frames);
        // The hook captures locals of this pass by reference, so it is set anew for each length
        // before the node runs. It records the planar input in interleaved order, for comparison
        // with the signal that was sent.
        r.plugin->on_process = [&](float** in, float** out, std::int32_t n) {
            for (std::int32_t i = 0; i < n; ++i)
                for (int c = 0; c < 2; ++c) {
                    seen[2 * static_cast<std::size_t>(i) + static_cast<std::size_t>(c)] = in[c][i];
                    out[c][i] = 0.001f * static_cast<float>((7 * i + 3 * c) % 23) - 0.01f;
                }
            out[0][(frames * 5) % n] = nan;
            out[1][(frames * 3) % n] = -inf;
            // Written last on purpose: at one frame, n - 1 is 0 and this replaces the infinity
            // just stored there. The reference below applies its overrides in the same order. The
            // pattern itself stays between -0.01 and 0.012, so 0.5 is the largest magnitude.
            out[1][n - 1] = -0.5f;  // the peak, last in the block
            return true;
        };
        // Starts the peak afresh for this length. end_output_watch() returns the largest magnitude
        // since this call, measured after scrubbing.
        r.node.begin_output_watch();
        const auto out = r.run(frames, input);
        float peak = 0.0f;
        std::uint32_t replaced = 0;
        for (std::size_t i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c) {
                ASSERT_EQ(seen[2 * i + static_cast<std::size_t>(c)], input(i, c)) << "input frame " << i;
                // The same float expression as in the hook, so the two round alike and can be
                // compared exactly.
                float want = 0.001f * static_cast<float>((7 * static_cast<int>(i) + 3 * c) % 23) - 0.01f;
                if (c == 0 && i == (frames * 5) % frames) want = nan;
                if (c == 1 && i == (frames * 3) % frames) want = -inf;
                if (c == 1 && i == frames - 1) want = -0.5f;
                // NaN compares unequal even to itself, so the reference has to replace it as the
                // node does before the two are compared.
                if (!std::isfinite(want)) {
                    ++replaced;
                    want = 0.0f;
                }
                peak = std::max(peak, std::fabs(want));
                ASSERT_EQ(out[2 * i + static_cast<std::size_t>(c)], want) << "output frame " << i << " channel " << c;
            }
        EXPECT_EQ(r.node.end_output_watch(), peak);
        // Read and reset in one step, because the same node serves the next length and its count
        // would otherwise add up.
        EXPECT_EQ(r.node.scrubbed_samples.exchange(0), static_cast<std::int32_t>(replaced));
    }
}

// The plug-in's output channels are cleared for it: one that writes nothing
// gives silence, never what it wrote in an earlier block, however that block
// ended and whatever its length.
TEST(PluginNodeBlock, APluginThatWritesNothingGivesSilence) {
    // How the earlier block ended. In each case the plug-in has first written non-zero values to
    // both channels, which a later block must not bring back.
    enum class Before { Succeeds, Fails, Throws, MonoBlock };
    for (const Before before : {Before::Succeeds, Before::Fails, Before::Throws, Before::MonoBlock}) {
        SCOPED_TRACE(static_cast<int>(before));
        Rig r;
        r.plugin->on_process = [&](float**, float** out, std::int32_t n) {
            for (int c = 0; c < 2; ++c)
                for (std::int32_t i = 0; i < n; ++i) out[c][i] = 0.25f + 0.001f * static_cast<float>(i);
            if (before == Before::Throws) throw std::runtime_error("after writing");
            return before != Before::Fails;
        };
        if (before == Before::MonoBlock) {
            // A one-channel block reaches the plug-in by another route than the stereo blocks of
            // run(), yet the hook writes both of its output channels here as well.
            std::vector<float> mono(96, 0.5f);
            AudioBuffer buffer{mono.data(), 96, 1};
            r.node.process(buffer, 96);
        } else {
            r.run(96, 0.5f);
        }
        // The exception left the node auto-bypassed. Without the clear, the next blocks would pass
        // the dry 0.5 and not reach the plug-in.
        if (before == Before::Throws) r.node.clear_auto_bypass();
        r.plugin->on_process = [](float**, float**, std::int32_t) { return true; };
        // 128 frames run past the 96 written before, and 40 stop short of them, so clearing must
        // follow the length of the current block and not that of the last one.
        for (const std::size_t frames : {std::size_t{128}, std::size_t{40}}) {
            const auto out = r.run(frames, 0.5f);
            for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << frames << " frames, sample " << i;
        }
    }
}

TEST(PluginNodeBlock, RealTimeTraceWhenAskedForAtConstruction) {
    EXPECT_EQ(Rig().node.debug_rt_trace(4), "");
    // Set before the second Rig is built, since a node settles at construction whether it keeps a
    // trace. The Rig on the line above was built without it and gives an empty trace.
    test::ScopedEnv trace("ZENDRI_DEBUG_PLUGIN_RT", "");
    Rig r;
    r.plugin->gain = 0.5f;
    r.node.handle_event(note(EventType::CC, 1, 1), 0, true);
    r.run(64, 0.5f);
    r.plugin->throws = true;
    r.run(32, 1.0f);
    // Five blocks are asked for and the two that ran are returned. The first shows a gain of 0.5
    // and its one event. The second threw, which the trace gives as res=-1 with a silent output,
    // although the node passes such a block dry.
    EXPECT_EQ(r.node.debug_rt_trace(5),
              "rt_trace 'Test Backend' total_blocks=2\n"
              "  #0 f=64 in(rms=5.000e-01 pk=5.000e-01 nf=0) out(rms=2.500e-01 pk=2.500e-01 nf=0) res=1 ev=1\n"
              "  #1 f=32 in(rms=1.000e+00 pk=1.000e+00 nf=0) out(rms=0.000e+00 pk=0.000e+00 nf=0) res=-1 ev=0\n");
}

TEST(PluginNodeBlock, ScrubbingAndPeaksAgreeWithAPlainLoopAtEveryBlockLength) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The lengths mix whole groups with leftovers: 37 frames, for example, are four groups of
    // eight, one of four and a single frame. A new Rig for each length starts the count of
    // scrubbed samples at zero.
    for (std::size_t frames : {1u, 3u, 4u, 7u, 37u, 64u}) {
        Rig r;
        // The plug-in's output: a ramp with non-finite samples sprinkled in.
        r.plugin->on_process = [&](float**, float** out, std::int32_t n) {
            for (std::int32_t i = 0; i < n; ++i) {
                out[0][i] = i % 5 == 2 ? nan : -0.01f * static_cast<float>(i);
                // The two patterns meet at frame 17, where 17 % 7 = 3 and 17 % 11 = 6. That sample
                // is one infinity and counts once, which is why the reference joins the two
                // conditions with an or.
                out[1][i] = i % 7 == 3 ? -inf : i % 11 == 6 ? inf : 0.02f * static_cast<float>(i);
            }
            return true;
        };
        r.node.begin_output_watch();
        const auto out = r.run(frames, 0.5f);
        std::int32_t bad = 0;
        float peak = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            const float l = i % 5 == 2 ? 0.0f : -0.01f * static_cast<float>(i);
            const float rr = i % 7 == 3 || i % 11 == 6 ? 0.0f : 0.02f * static_cast<float>(i);
            // Frame 17 adds two: the left sample is a NaN, as 17 % 5 = 2, and the right one an
            // infinity.
            bad += (i % 5 == 2) + (i % 7 == 3 || i % 11 == 6);
            peak = std::max({peak, std::fabs(l), std::fabs(rr)});
            ASSERT_EQ(out[2 * i], l) << frames << " " << i;
            ASSERT_EQ(out[2 * i + 1], rr) << frames << " " << i;
        }
        EXPECT_EQ(r.node.scrubbed_samples.load(), bad) << frames;
        EXPECT_EQ(r.node.end_output_watch(), peak) << frames;
    }
}

TEST(PluginNodeBlock, BudgetWatchdogCountsOnlyOverrunsOfTheWholeCallback) {
    // One case of the watchdog: how long the engine says its last whole callback took, and whether
    // three slow blocks in a row then bypass the node.
    struct Case {
        double last_callback_us;  // < 0: no engine link
        bool bypassed_after_three;
    };
    // The budget is 5,800 microseconds and the plug-in takes at least 6,500. A callback of 12,000
    // overran, so the plug-in is to blame; one of 5,000 kept its deadline, so the slow plug-in is
    // spared. With no link to the engine, the plug-in's own time decides.
    for (const Case c : {Case{12000.0, true}, Case{5000.0, false}, Case{-1.0, true}}) {
        Rig r;
        const double callback = c.last_callback_us;
        r.node.set_callback_budget(5800.0, callback >= 0 ? &callback : nullptr);
        r.plugin->on_process = [](float**, float**, std::int32_t) {
            // Spins and does not sleep, so the thread stays busy for the whole time. A preemption
            // can lengthen the block but not shorten it below 6,500 microseconds.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(6500);
            while (std::chrono::steady_clock::now() < until) {
            }
            return true;
        };
        r.run(64);
        r.run(64);
        // Two overruns are tolerated; the third in a row takes the plug-in out.
        EXPECT_FALSE(r.node.is_auto_bypassed.load());
        r.run(64);
        EXPECT_EQ(r.node.is_auto_bypassed.load(), c.bypassed_after_three) << callback;
        EXPECT_EQ(r.node.budget_flag.load(), c.bypassed_after_three);
    }
}

TEST(PluginNodeBlock, OversizedBlocksPassDryAndTheAudioPathDoesNotAllocate) {
    Rig r(64);
    r.node.plugin_name = "Small";
    for (int i = 0; i < 8; ++i) r.node.handle_event(note(EventType::NoteOn, 60 + i), i, true);
    std::vector<float> block(2 * 128, 0.25f);
    // The buffer is made for the larger block. The first call uses 64 of its frames, exactly the
    // activated maximum, and the second uses 128, which the node must not hand to a plug-in
    // prepared for 64.
    AudioBuffer buffer{block.data(), 128, 2};
    test::AllocTrap trap;
    r.node.process(buffer, 64);
    r.node.process(buffer, 128);
    EXPECT_EQ(trap.count(), 0u);
    // The eight notes reached the plug-in in the first call, so the allocation count covers the
    // event path as well as the audio. The message below is built after the count was read.
    EXPECT_EQ(r.plugin->queued.size(), 8u);
    EXPECT_EQ(r.node.consume_diagnostics(),
              "PluginNode 'Small': dropped 1 block(s) exceeding the activated max (Bug 21 guard)");
}

TEST(PluginNodeSleep, SilentStoppedNodeSleepsAndAParameterWakesIt) {
    Rig r;
    set_plugin_sleep_armed(true);
    HostTransportBlock t;
    t.valid = t.stopped = true;
    t.sample_rate = 1000.0;  // a quiet window of 5,000 frames
    r.node.set_host_transport(&t);
    // The first block uses up the wake-up left by the activation and does not count as quiet. The
    // next ten give 10 x 500 = 5,000 quiet frames, so the window is full after the eleventh block
    // and sleep begins with the twelfth.
    for (int i = 0; i < 11; ++i) r.run(500, 0.0f);  // the activation's poke, then ten quiet blocks
    EXPECT_EQ(r.plugin->blocks, 11);
    EXPECT_FALSE(r.node.asleep());
    const auto out = r.run(500, 0.0f);
    EXPECT_TRUE(r.node.asleep());
    // A sleeping node answers with silence itself, so the plug-in's block count stands still.
    EXPECT_EQ(r.plugin->blocks, 11);
    EXPECT_EQ(out[0], 0.0f);
    // The change is accepted while the node sleeps and wakes it at the next block, so the plug-in
    // gets to process it.
    ASSERT_TRUE(r.node.set_parameter(3, 0.5, false, 0, false));
    r.run(500, 0.0f);
    EXPECT_FALSE(r.node.asleep());
    EXPECT_EQ(r.plugin->blocks, 12);
    r.run(500, 0.25f);  // a signal keeps it awake
    EXPECT_EQ(r.plugin->blocks, 13);
    // The switch outlives this test, so it is put back for tests that build a node without a Rig.
    set_plugin_sleep_armed(false);
}

// Disarming the switch wakes a sleeping node at its next block and stops the
// quiet count; armed again, the node runs a whole quiet window before it
// sleeps again.
TEST(PluginNodeSleep, DisarmingWakesTheNodeAndRearmingWaitsAWholeQuietWindow) {
    Rig r;
    r.arm_sleep_stopped();
    // Eleven blocks reach the plug-in, and the node sleeps through the twelfth.
    for (int i = 0; i < 12; ++i) r.run(500, 0.0f);
    ASSERT_TRUE(r.node.asleep());
    ASSERT_EQ(r.plugin->blocks, 11);

    set_plugin_sleep_armed(false);
    for (int i = 0; i < 20; ++i) r.run(500, 0.0f);
    EXPECT_FALSE(r.node.asleep());
    // 11 + 20 = 31: the first block after the switch is disarmed already runs, and none of the
    // twenty is skipped, though they hold twice the quiet window.
    EXPECT_EQ(r.plugin->blocks, 31);

    // Disarmed again halfway through the window: the count starts over.
    set_plugin_sleep_armed(true);
    // Five blocks are half the window, 2,500 frames. Were they kept over the disarmed stretch, the
    // node would fall asleep five blocks into the last run of ten.
    for (int i = 0; i < 5; ++i) r.run(500, 0.0f);
    set_plugin_sleep_armed(false);
    for (int i = 0; i < 10; ++i) r.run(500, 0.0f);
    set_plugin_sleep_armed(true);
    for (int i = 0; i < 10; ++i) r.run(500, 0.0f);
    EXPECT_FALSE(r.node.asleep()) << "silence while disarmed does not count";
    // 31 + 5 + 10 + 10 = 56: every block since the switch was disarmed has reached the plug-in,
    // and the last ten have just filled a new window. The next block is the first one slept
    // through.
    EXPECT_EQ(r.plugin->blocks, 56);
    r.run(500, 0.0f);
    EXPECT_TRUE(r.node.asleep());
    EXPECT_EQ(r.plugin->blocks, 56);
    set_plugin_sleep_armed(false);
}

// An editor keeps its node awake whichever side holds it: the node's own
// (a view the host attached) or the backend's (a created CLAP editor, an
// attached native editor channel).
TEST(PluginNodeSleep, AnyOpenEditorKeepsTheNodeAwake) {
    for (const bool backend_holds : {false, true}) {
        SCOPED_TRACE(backend_holds ? "the backend's editor" : "the node's editor");
        Rig r;
        set_plugin_sleep_armed(true);
        HostTransportBlock t;
        t.valid = t.stopped = true;
        t.sample_rate = 1000.0;
        r.node.set_host_transport(&t);
        if (backend_holds)
            r.plugin->editor = true;
        else
            PluginNodeTestSeam::set_editor_open(r.node, true);
        // One question covers both holders, so the sleep check needs no knowledge of which side
        // owns the view.
        ASSERT_TRUE(r.node.editor_in_use());
        // Without an editor the node would sleep from the twelfth block on; twenty blocks go well
        // past that.
        for (int i = 0; i < 20; ++i) r.run(500, 0.0f);
        EXPECT_FALSE(r.node.asleep());
        EXPECT_EQ(r.plugin->blocks, 20);
        set_plugin_sleep_armed(false);
    }
}

TEST(PluginNodeParameters, GesturesClaimSlotsAndResumeFreesThem) {
    PluginNode node;
    EXPECT_TRUE(node.begin_parameter_gesture(7));
    // False means that the gesture is already under way: the slot held for parameter 7 is found
    // again and no second one is taken. Resuming automation gives the slot up, so the next begin
    // claims it anew.
    EXPECT_FALSE(node.begin_parameter_gesture(7));
    node.resume_parameter_automation(7);
    EXPECT_TRUE(node.begin_parameter_gesture(7));
    // 31 further ids join parameter 7 and fill the 32 slots. A refused gesture claims nothing.
    for (std::uint32_t id = 100; id < 131; ++id) EXPECT_TRUE(node.begin_parameter_gesture(id));
    EXPECT_FALSE(node.begin_parameter_gesture(999)) << "the 33rd";
}

// The host moves a parameter while a block places an older queued value of
// it: the block sends the move again after its own, and the plug-in ends on
// the move's value exactly as the host gave it (values a float cannot hold
// among them).
TEST(PluginNodeParameters, AMoveSentAgainAfterAnOlderQueuedValueArrivesExact) {
    // Numbers the moves, so that the node can tell which of two values for a parameter is the
    // later one. It is declared before the node, which keeps a pointer to it.
    MixerMoves counter;
    PluginNode node;
    node.moves = &counter;
    auto owned = std::make_unique<TestPluginBackend>();
    TestPluginBackend& plugin = *owned;
    plugin.listed = {3};
    node.attach_backend(std::move(owned));
    ASSERT_TRUE(node.activate(128, 48000.0));
    for (const double exact : {42.0 / 127.0, 0.1, 1.0 / 3.0, 0.7249999999, 0.5}) {
        // Read before the hook makes its move, which marks the queued 0.25 as the older of the two
        // even though it reaches the plug-in first.
        const std::uint64_t stamp = counter.stamp();  // the queued value was made before the move
        bool moved = false;
        // Makes the host's move from inside the block's own set. The move comes back through this
        // hook with in_block false and is let through; `moved` keeps the value that the block
        // sends again from starting another move.
        plugin.on_set_parameter = [&](std::uint32_t id, double, bool in_block) {
            if (!in_block || moved) return;
            moved = true;
            EXPECT_TRUE(node.set_parameter(id, exact, false, 0, false));
        };
        ASSERT_TRUE(node.take_queued_parameter(3, 0.25, stamp));
        // The hook refers to locals of this pass, so it is removed before they go out of scope.
        plugin.on_set_parameter = nullptr;
        ASSERT_TRUE(moved);
        // Compared as doubles: 0.1 or 1/3 sent through a float on the way would come back slightly
        // different, while 0.5 would survive and hide it.
        EXPECT_EQ(plugin.values[3], exact);
        EXPECT_EQ(node.mark_parameter(3).value, exact) << "the value waiting for a block";
    }
}

// Another control-side move of the parameter comes while the plug-in is
// still inside taking one (a plug-in that calls back into the host from its
// set, which lets the engine go for the callback, and another thread moves
// the parameter then): the move numbered last is the value the plug-in ends
// on and the node reads, so a put-back of its mark gives back what the
// plug-in held.
TEST(PluginNodeParameters, AMoveMadeWhileThePluginTakesAnotherEndsOnTheOneNumberedLast) {
    MixerMoves counter;
    PluginNode node;
    node.moves = &counter;
    auto owned = std::make_unique<TestPluginBackend>();
    TestPluginBackend& plugin = *owned;
    plugin.listed = {3};
    node.attach_backend(std::move(owned));
    ASSERT_TRUE(node.activate(128, 48000.0));
    bool inside = false;
    // Stands in for the other thread: while the plug-in takes the outer value 0.25, a second move
    // to 0.75 goes through from start to end. `inside` stops that inner call from nesting further.
    plugin.on_set_parameter = [&](std::uint32_t id, double, bool in_block) {
        if (in_block || inside) return;
        inside = true;
        EXPECT_TRUE(node.set_parameter(id, 0.75, false, 0, false));
    };
    ASSERT_TRUE(node.set_parameter(3, 0.25, false, 0, false));
    plugin.on_set_parameter = nullptr;
    ASSERT_TRUE(inside);
    // The mark holds the value together with the number of its move. It is taken before the edit
    // below, so it can serve as the undo for that edit.
    const PluginNode::ParameterMark mark = node.mark_parameter(3);
    EXPECT_EQ(mark.move, counter.stamp()) << "the outer move is numbered last";
    EXPECT_EQ(mark.value, 0.25) << "the node holds another value than the move numbered last";
    EXPECT_EQ(plugin.values[3], 0.25) << "the plug-in ends on another value than the move numbered last";
    // The engine's own edit, undone: the plug-in is given back what it held.
    const double held = plugin.values[3];
    ASSERT_TRUE(node.set_parameter(3, 0.5, false, 0, false));
    // Undoes the 0.5 from the mark. Had the node kept 0.75 while the plug-in held 0.25, the undo
    // would hand the plug-in a value it did not have before the edit.
    ASSERT_TRUE(node.put_back_parameter(mark));
    EXPECT_EQ(plugin.values[3], held) << "a put-back gave back another value than the plug-in held";
}

TEST(PluginNodeState, RestoreRetriesWithDoublingWaitsAndLastGoodStateSurvivesFailedSaves) {
    Rig r;
    r.node.plugin_name = "Slow";
    r.plugin->refusals_left = 2;
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const auto t0 = std::chrono::steady_clock::now();
    // At most four attempts, with a first wait of 20 ms that doubles. Two refusals cost 20 + 40 =
    // 60 ms, and the third attempt succeeds. The test checks a lower bound on the time, as a wait
    // may run long.
    const auto result = restore_component_state_with_retry(r.node, bytes, 4, 20);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
    EXPECT_EQ(result.outcome, 1);
    EXPECT_EQ(result.attempts, 3);
    // A state the plug-in accepted is remembered and later stands in for a save that fails.
    EXPECT_EQ(r.node.last_good_component_state, bytes);

    r.plugin->refusals_left = 10;
    // One attempt and no wait: the refusal is final, outcome 2. The state remembered from the
    // earlier success stays, as the failed save below shows.
    const auto gave_up = restore_component_state_with_retry(r.node, bytes, 1, 0);
    EXPECT_EQ(gave_up.outcome, 2);
    EXPECT_EQ(gave_up.attempts, 1);
    // With no bytes there is nothing to restore, outcome 0, even though the backend would still
    // refuse.
    EXPECT_EQ(restore_component_state_with_retry(r.node, {}, 4, 20).outcome, 0);

    r.plugin->saves_succeed = false;
    EXPECT_EQ(r.node.get_component_state(), bytes) << "the last good state";
    Rig fresh;
    fresh.plugin->saves_succeed = false;
    // This node has not accepted a state yet, so a failed save has nothing to fall back on and
    // gives an empty result.
    EXPECT_TRUE(fresh.node.get_component_state().empty());
}

TEST(PluginNodeRestarts, UnchangedRestartsBackOffUpToAMinute) {
    PluginNode node;
    // The wait in milliseconds after each restart in a row that changed nothing. The first costs
    // no wait, then one second doubles up to 32; the next doubling would give 64,000 and is held
    // at 60,000.
    const long long expected[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (long long wait : expected) {
        // The node reads the clock somewhere between these two reads: a
        // preemption around the call widens the bounds, never breaks them.
        const auto before = std::chrono::steady_clock::now();
        node.note_restart_result(false);
        const auto after = std::chrono::steady_clock::now();
        if (wait == 0) {
            // No wait means that the time is not in the future, so another restart may follow at
            // once.
            EXPECT_LE(node.restart_not_before, before);
        } else {
            EXPECT_GE(node.restart_not_before, before + std::chrono::milliseconds(wait)) << "wait " << wait;
            EXPECT_LE(node.restart_not_before, after + std::chrono::milliseconds(wait)) << "wait " << wait;
        }
    }
    // A restart that did change something ends the streak, so the back-off begins again from no
    // wait.
    node.note_restart_result(true);
    EXPECT_EQ(node.restart_streak, 0);
}

TEST(PluginNodeLoading, PlaceholdersClassIdsAndFormatsByPath) {
    PluginNode p;
    // With no name given, the file name without its extension is used, and an empty reason becomes
    // the default text, which also goes into last_error.
    EXPECT_TRUE(p.load_offline_placeholder("/x/My Synth.vst3", "", "", "", "", false, true));
    EXPECT_EQ(p.plugin_name, "My Synth");
    EXPECT_EQ(p.offline_reason, "Plugin is offline");
    EXPECT_EQ(p.last_error, "Plugin is offline");
    EXPECT_FALSE(p.is_loaded());
    PluginNode q;
    // Neither a path nor a name is given, so the generic name is left.
    q.load_offline_placeholder("", "", "", "", "gone", false, false);
    EXPECT_EQ(q.plugin_name, "Offline Plugin");
    // The same node takes a second placeholder: the format now follows the .clap extension, and a
    // given name wins over the file name.
    q.load_offline_placeholder("/x/a.clap", "", "", "Named", "", false, false);
    EXPECT_EQ(q.format, PluginFormat::CLAP);
    EXPECT_EQ(q.plugin_name, "Named");

    struct IdCase {
        std::string text;
        std::array<std::uint8_t, 16> bytes;
    };
    // Two hex digits to a byte, read from the left, with upper and lower case alike; the first and
    // second half of the text therefore give the same eight bytes.
    const std::array<std::uint8_t, 16> ascending{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::array<std::uint8_t, 16> zeroed_first = ascending;
    zeroed_first[0] = 0x00;
    // The rows pin the odd inputs: text after the 32nd digit is ignored, a pair that is not hex
    // gives a zero byte without disturbing the others, and a text one digit short gives sixteen
    // zeros.
    for (const IdCase& c : {IdCase{"0123456789ABCDEF0123456789abcdef", ascending},
                            IdCase{"0123456789ABCDEF0123456789abcdefXYZ", ascending},
                            IdCase{"zz23456789ABCDEF0123456789abcdef", zeroed_first},
                            IdCase{"0123456789ABCDEF0123456789abcde", {}}}) {
        // Left uninitialised, so the too-short text passes only if the parser writes all sixteen
        // bytes itself.
        char out[16];
        VST3Backend::parse_class_id(c.text, out);
        EXPECT_EQ(std::memcmp(out, c.bytes.data(), 16), 0) << c.text;
    }

    Rig gone(512, 100);
    // Puts the node in the state of a sandboxed plug-in whose host has failed, by setting the
    // fields directly. The empty reason passed below is replaced by a default one.
    gone.node.is_sandboxed = true;
    gone.node.fault_flag = true;
    gone.node.plugin_name = "Remote";
    gone.node.mark_sandbox_offline("");
    EXPECT_EQ(gone.node.offline_reason, "Sandboxed plugin host failed");
    EXPECT_EQ(gone.node.latency_samples(), 100) << "kept, so the dry signal stays in time";
    // An offline node refuses the change and does not pass it on to the backend.
    EXPECT_FALSE(gone.node.set_parameter(1, 0.5, false, 0, false));
    EXPECT_EQ(gone.node.consume_diagnostics(),
              "PluginNode 'Remote': sandboxed plugin went offline (Sandboxed plugin host failed)");
    EXPECT_EQ(gone.node.get_parameter_info(0).max, 1.0);

    // The extension is matched with its case: .clap selects CLAP, while .CLAP is handled as VST3.
    // The format is set even though the load fails, and each error text belongs to the format that
    // was tried.
    PluginNode clap, upper;
    EXPECT_FALSE(clap.load_plugin("/nowhere/x.clap", "id"));
    EXPECT_EQ(clap.format, PluginFormat::CLAP);
    EXPECT_EQ(clap.last_error, "Failed to load CLAP plugin");
    EXPECT_FALSE(upper.load_plugin("/nowhere/x.CLAP", "id"));
    EXPECT_EQ(upper.format, PluginFormat::VST3);
    EXPECT_EQ(upper.last_error, "Could not resolve binary inside VST3 bundle");
}

// Every path that takes a reported latency: at activation, as a change the
// engine takes, as a dirty poll, after a render-mode switch. Past the limit
// the node goes offline, keeps the last latency it accepted, delays its dry
// signal by it and says so once; 2^31 and above never turn negative.
TEST(PluginNodeLimits, ReportedLatencyPastTheLimitTakesTheNodeOffline) {
    struct Row {
        std::int64_t reported;
        bool accepted;
    };
    // 16384 is the last value accepted and 16385 the first refused. The large rows are there for
    // the narrowing to 32 bits: 2^31 would turn into a negative number and 4294967295 into -1, so
    // the limit has to be checked on the 64-bit value.
    const Row rows[] = {{0, true},           {16384, true},        {16385, false},
                        {2147483647, false}, {2147483648, false}, {4294967295, false}};
    enum class Path { Activation, TakeChange, PollDirty, RenderMode };
    for (const Path path : {Path::Activation, Path::TakeChange, Path::PollDirty, Path::RenderMode}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " latency " << row.reported);
            // On the activation path the tested latency is already in place when the Rig
            // activates, and activate() still returns true for a refused one. The other paths
            // start from an accepted latency of 100.
            Rig r(512, path == Path::Activation ? row.reported : 100);
            r.node.plugin_name = "Huge";
            // The last latency the node accepted: none yet when the first report comes at
            // activation, else the 100 from the setup.
            const std::int32_t before = path == Path::Activation ? 0 : 100;
            if (path != Path::Activation) {
                r.plugin->report_latency(row.reported);
                std::int32_t taken = -1;
                switch (path) {
                    case Path::TakeChange:
                        // The change is taken in two steps: the node first checks the reported
                        // value, and adopts it only if the check passed. A refusal takes the node
                        // offline within the first step.
                        EXPECT_EQ(r.node.take_latency_change(taken), row.accepted);
                        if (row.accepted) r.node.adopt_latency(taken);
                        break;
                    case Path::PollDirty: r.node.poll_latency_dirty(); break;
                    default: r.node.set_offline_render_mode(true); break;
                }
            }
            const std::int32_t expected = row.accepted ? static_cast<std::int32_t>(row.reported) : before;
            EXPECT_EQ(r.node.latency_samples(), expected);
            EXPECT_GE(r.node.latency_samples(), 0);
            // The room for the largest accepted latency: 16384 x 1.5 + 1,024 = 25,600 frames, or
            // 51,200 samples for two channels. A refused report must not have sized the delay.
            EXPECT_LE(r.node.quarantine_delay.size(), 2u * (16384 * 3 / 2) + 2048);
            EXPECT_EQ(r.node.is_offline_placeholder.load(), !row.accepted);
            if (row.accepted) {
                EXPECT_EQ(r.node.consume_diagnostics(), "");
                continue;
            }
            EXPECT_FALSE(r.node.is_loaded());
            EXPECT_EQ(r.node.consume_diagnostics(),
                      "PluginNode 'Huge': plugin went offline (reported latency " + std::to_string(row.reported) +
                          " samples; the engine compensates at most 16384)");
            EXPECT_EQ(r.node.consume_diagnostics(), "") << "said once";
            // The dry signal, delayed by the latency the node had.
            const int blocks_before = r.plugin->blocks;
            const auto out = r.run(256, [](std::size_t i, int) { return static_cast<float>(i + 1); });
            EXPECT_EQ(r.plugin->blocks, blocks_before) << "the plug-in no longer runs";
            // Input frame 0 carries 1. With no accepted latency it comes out at once; with 100
            // frames of delay the block opens with silence, and the 1 appears at frame 100, sample
            // 200.
            EXPECT_EQ(out[0], before == 0 ? 1.0f : 0.0f);
            if (before == 100) {
                EXPECT_EQ(out[200], 1.0f);
            }
            // Offline until replaced: a reactivation keeps the latency and the delay.
            r.node.deactivate();
            // Activation succeeds for an offline node, which goes on passing the delayed dry
            // signal. It does not ask the plug-in again, or the refused value would be met a
            // second time.
            EXPECT_TRUE(r.node.activate(512, 48000.0));
            EXPECT_EQ(r.node.latency_samples(), before);
            EXPECT_EQ(r.node.quarantine_length, before);
            EXPECT_TRUE(r.node.is_offline_placeholder.load());
        }
    }
}

// Tails, auxiliary bus counts: the same rule, one check per kind.
TEST(PluginNodeLimits, ReportedTailAndBusCountsPastTheirLimitsTakeTheNodeOffline) {
    Rig infinite(512);
    // Set after the activation and then read by refresh_tail_samples(), so the check is that of a
    // tail that changes while the node is in use.
    infinite.plugin->tail_now = -1;
    infinite.node.refresh_tail_samples();
    EXPECT_TRUE(infinite.node.infinite_tail());
    EXPECT_FALSE(infinite.node.is_offline_placeholder.load()) << "a negative tail is an infinite one, not a fault";

    // The longest the engine follows: a minute at its highest rate.
    Rig longest(512);
    // 60 seconds at 768,000 frames a second give 46,080,000, which is still accepted; the case
    // further down is one frame more.
    longest.plugin->tail_now = 46080000;
    longest.node.refresh_tail_samples();
    EXPECT_EQ(longest.node.tail_samples(), 46080000);
    EXPECT_FALSE(longest.node.is_offline_placeholder.load());

    // An offline node has no tail, whichever side took it offline.
    Rig gone(512);
    gone.plugin->tail_now = 500;
    gone.node.refresh_tail_samples();
    // Makes sure a tail was in place first, so the zero below comes from going offline.
    ASSERT_EQ(gone.node.tail_samples(), 500);
    gone.node.go_offline_in_block(3);
    EXPECT_EQ(gone.node.tail_samples(), 0);

    Rig past(512);
    past.node.plugin_name = "Tail";
    past.plugin->tail_now = 46080001;
    past.node.refresh_tail_samples();
    EXPECT_TRUE(past.node.is_offline_placeholder.load());
    EXPECT_EQ(past.node.tail_samples(), 0);
    EXPECT_EQ(past.node.consume_diagnostics(),
              "PluginNode 'Tail': plugin went offline (reported tail 46080001 samples; the engine follows at most "
              "46080000)");

    // The last count accepted, the first refused, and the largest 32-bit integer, which a node
    // that sized its taps before checking would try to allocate for.
    for (const std::int32_t buses : {64, 65, 0x7FFFFFFF}) {
        PluginNode node;
        // The name given to the backend turns up in the message below without plugin_name being
        // set here, so the node takes it over from the backend.
        auto owned = std::make_unique<TestPluginBackend>("Buses");
        owned->aux_buses = buses;
        node.attach_backend(std::move(owned));
        // Too many buses do not fail the activation: it returns true and leaves the node as an
        // offline placeholder with at most 64 taps.
        EXPECT_TRUE(node.activate(512, 48000.0));
        EXPECT_EQ(node.is_offline_placeholder.load(), buses > 64) << buses;
        EXPECT_LE(node.aux_taps.size(), 64u);
        if (buses > 64) {
            EXPECT_EQ(node.consume_diagnostics(), "PluginNode 'Buses': plugin went offline (reported " +
                                                      std::to_string(buses) +
                                                      " audio buses; the engine hosts at most 64)");
        }
    }
}

}  // namespace
}  // namespace zendri
