// The live rig on its own: routing of live MIDI to tracks by key zones, held
// notes and pedals, patch changes by selection, section cues and paired
// schedules, and the tap node that plays routed device inputs.
#include "engine/live/live_rig.h"
#include "engine/live/live_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/live/live_player.h"
#include "engine/midi/midi_input.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

// The one is widened to 64 bits before the shift, so tracks 32 to 63 get a bit of their own too.
constexpr std::uint64_t bit(int track) { return std::uint64_t{1} << track; }

// The low four bits of the status are the channel counted from 0, so 0x92 is channel 2 in a zone.
// The default source 7 is the one released by number in the key zone test.
MidiInEvent midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint64_t source = 7) {
    MidiInEvent e;
    e.source_id = source;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

using live_test::expect_error;

TEST(LiveRig, RefusesPatchesCuesAndSchedulesItCannotHold) {
    LiveRig rig;
    // The key range 60 to 59 runs backwards.
    expect_error<std::invalid_argument>("Choose a track, an ordered key range and a MIDI channel.",
                                        [&] { rig.add_patch({{0, 60, 59, 0}}, {}); });
    // Tracks run from 0 to 63, so 64 is the first one past the rig.
    expect_error<std::invalid_argument>("Choose a track, an ordered key range and a MIDI channel.",
                                        [&] { rig.add_patch({{64, 0, 127, -1}}, {}); });
    // A pair that starts at input 127 would also need input 128.
    expect_error<std::invalid_argument>("Choose a valid Studio track and mono input or pair.",
                                        [&] { rig.add_patch({}, {{1, 127, 2}}); });
    // The two routes use different inputs, but both go to track 1, and a patch keeps one route per
    // track.
    expect_error<std::invalid_argument>("Each patch can assign one input or pair per track.",
                                        [&] { rig.add_patch({}, {{1, 0, 1}, {1, 2, 1}}); });
    expect_error<std::invalid_argument>("A rig supports 128 patches, 256 key zones and 64 input routes per patch.",
                                        [&] { rig.add_patch(std::vector<std::array<int, 4>>(257, {0, 0, 1, 0}), {}); });
    expect_error<std::invalid_argument>("Choose a prepared song section and patch.", [&] { rig.add_cue(0, 0, 0); });
    expect_error<std::invalid_argument>("Prepare a rig with at least one patch.", [&] { rig.seal(); });
    EXPECT_EQ(rig.patch_count(), 0u);  // nothing changed by a refusal
    rig.add_patch({{3, 0, 127, -1}}, {{5, 2, 2}});
    // The route takes two inputs from input 2 on, so a device block needs 2 + 2 = 4 channels.
    EXPECT_EQ(rig.required_inputs(), 4);
    rig.add_cue(0, 1, 0);
    expect_error<std::invalid_argument>("A section already has a patch.", [&] { rig.add_cue(0, 1, 0); });
    expect_error<std::invalid_argument>("Choose a patch in the rig.", [&] { rig.select(1); });
    expect_error<std::invalid_argument>("Choose a prepared patch on a paired rig.", [&] { rig.schedule_patch(0, 0); });
    rig.pairing(true);
    // No block runs here to drain the queue, so it fills up: the ring is declared with 64 entries,
    // 63 are accepted and the next one is refused.
    for (int i = 0; i < 63; ++i) rig.schedule_patch(i, 0);
    expect_error<std::runtime_error>("The paired instrument queue is full.", [&] { rig.schedule_patch(0, 0); });
    rig.seal();
    // Track 3 has a key zone but no input route, so the one tap belongs to track 5.
    ASSERT_EQ(rig.taps().size(), 1u);
    EXPECT_EQ(rig.taps()[0]->track(), 5);
    EXPECT_TRUE(rig.taps()[0]->is_live_input());
}

TEST(LiveRig, KeyZonesSendNotesAndReleasesReachTheTracksThatGotTheAttack) {
    LiveRig rig;
    // Zones may overlap: on channel 2, keys 48 to 59 reach tracks 0 and 1, and keys from 60 up
    // reach tracks 1 and 2.
    rig.add_patch({{0, 0, 59, -1}, {1, 48, 127, 2}, {2, 60, 127, 2}}, {});
    rig.add_patch({{3, 0, 127, -1}}, {});
    rig.seal();
    rig.begin(nullptr, 64, 0, nullptr, 0);
    EXPECT_EQ(rig.destinations(midi(0x9F, 40, 100)), bit(0));  // channel -1: every channel
    EXPECT_EQ(rig.destinations(midi(0x92, 50, 100)), bit(0) | bit(1));
    EXPECT_EQ(rig.destinations(midi(0x92, 70, 100)), bit(1) | bit(2));
    EXPECT_EQ(rig.destinations(midi(0x91, 70, 100)), 0u);    // no zone on channel 2 only
    EXPECT_EQ(rig.destinations(midi(0x92, 70, 90)), 0u);     // already held
    EXPECT_EQ(rig.destinations(midi(0xA2, 70, 30)), bit(1) | bit(2));  // pressure follows the held note

    // The patch changes while keys 40, 50 and 70 are down. Their releases must come from the
    // held-note table, since the new patch would send them to track 3.
    rig.select(1);
    rig.begin(nullptr, 64, 0, nullptr, 0);
    EXPECT_EQ(rig.active.load(), 1);
    EXPECT_EQ(rig.destinations(midi(0x82, 70, 0)), bit(1) | bit(2));  // to the tracks of the attack
    EXPECT_EQ(rig.destinations(midi(0x92, 50, 0)), bit(0) | bit(1));  // a note-on of velocity 0 releases
    EXPECT_EQ(rig.destinations(midi(0x82, 70, 0)), 0u);  // not held any more
    EXPECT_EQ(rig.destinations(midi(0x92, 70, 100)), bit(3));
    // Tracks 0 to 2 belong to the patch that is no longer active, yet they get the bend as well,
    // because notes begun there may still sound.
    EXPECT_EQ(rig.destinations(midi(0xE0, 0, 64)), bit(0) | bit(1) | bit(2) | bit(3));  // pitch bend: every instrument
    const auto attacks = rig.attacks(), releases = rig.releases();
    // Track 0 got keys 40 and 50, track 1 got 50 and 70, track 2 got 70, and track 3 got 70 after
    // the change. The repeated note-on that went nowhere is not counted.
    EXPECT_EQ(attacks[0], 2);
    EXPECT_EQ(attacks[1], 2);
    EXPECT_EQ(attacks[2], 1);
    EXPECT_EQ(attacks[3], 1);
    // Keys 70 and 50 were both released on track 1. The second release of key 70 found no held
    // note and added nothing.
    EXPECT_EQ(releases[1], 2);
    EXPECT_EQ(releases[2], 1);
    EXPECT_EQ(releases[3], 0);

    // Releasing one source leaves the other's notes held.
    EXPECT_EQ(rig.destinations(midi(0x90, 20, 100, 8)), bit(3));
    std::vector<std::pair<int, int>> sent;
    // Source 7 still holds key 40 on track 0 and key 70 on track 3. Key 20 from source 8 must not
    // show up here.
    rig.release(7, [&](const LiveRig::Held& h, int track, bool pedal) {
        EXPECT_FALSE(pedal);
        sent.emplace_back(track, h.note);
    });
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::pair<int, int>>{{0, 40}, {3, 70}}));
    EXPECT_EQ(rig.releases()[3], 1);
    EXPECT_EQ(rig.destinations(midi(0x80, 20, 0, 8)), bit(3));
}

TEST(LiveRig, PedalsReachTheInstrumentsThatHadThemDown) {
    LiveRig rig;
    rig.add_patch({{4, 0, 63, -1}, {9, 64, 127, -1}}, {});
    rig.seal();
    EXPECT_EQ(rig.destinations(midi(0xB0, 64, 0)), 0u);  // up without down: nobody
    // A pedal has no key, so it reaches the tracks of both halves of the keyboard split.
    EXPECT_EQ(rig.destinations(midi(0xB0, 64, 127)), bit(4) | bit(9));
    // Unlike a repeated note-on, a second pedal value above zero is passed on while the pedal is
    // already down.
    EXPECT_EQ(rig.destinations(midi(0xB0, 64, 100)), bit(4) | bit(9));
    EXPECT_EQ(rig.destinations(midi(0xB0, 64, 0)), bit(4) | bit(9));
    EXPECT_EQ(rig.destinations(midi(0xB0, 64, 0)), 0u);
    EXPECT_EQ(rig.destinations(midi(0xB0, 64, 127)), bit(4) | bit(9));
    int pedals = 0;
    // One held pedal calls back once for each track in its mask, here tracks 4 and 9, which gives
    // 2. Its entry carries note 128, outside the key range of 0 to 127.
    rig.release(0, [&](const LiveRig::Held& h, int, bool pedal) { pedals += pedal && h.note == 128; });
    EXPECT_EQ(pedals, 2);
    EXPECT_EQ(rig.releases()[4], 0);  // pedals are not counted as releases
}

TEST(LiveRig, PairedPatchChangesActInTheBlockThatPassesTheirTime) {
    LiveRig rig;
    for (int p = 0; p < 3; ++p) rig.add_patch({{p, 0, 127, -1}}, {});
    rig.seal();
    rig.pairing(true);
    // This time lies before t0, so if the entry still counted, the first block below would switch
    // to patch 2.
    rig.schedule_patch(1'000'000'000, 2);  // voided by the next pairing call
    rig.pairing(true);
    const std::int64_t t0 = 2'000'000'000;
    rig.schedule_patch(t0 + 10'000'000, 1);
    rig.release_request = true;
    rig.muted = true;
    rig.begin(nullptr, 256, 0, nullptr, t0);
    EXPECT_EQ(rig.active.load(), 0);
    EXPECT_TRUE(rig.muted.load());
    // The block's host time is one nanosecond past the scheduled time, so the change is due.
    rig.begin(nullptr, 256, 0, nullptr, t0 + 10'000'001);
    EXPECT_EQ(rig.active.load(), 1);
    EXPECT_FALSE(rig.muted.load());  // a due change unmutes
    rig.begin(nullptr, 256, 0, nullptr, t0 + 20'000'000);
    EXPECT_EQ(rig.active.load(), 1);
}

TEST(LiveRig, SectionCuesFollowThePlayer) {
    LivePlayer player(48000);
    std::vector<float> song(1000 * 4, 0.0f);
    player.add(song.data(), 1000, {0, 1000}, {0, 400, 1000});
    player.in_use = true;
    LiveRig rig;
    for (int p = 0; p < 3; ++p) rig.add_patch({{p, 0, 127, -1}}, {});
    // Section 1 of song 0 selects patch 2; sections without a cue leave the patch alone.
    rig.add_cue(0, 1, 2);
    rig.seal();
    rig.begin(nullptr, 256, 0, &player, 0);
    EXPECT_EQ(rig.active.load(), 0);
    player.command(LivePlayer::CueSong, 0);
    player.command(LivePlayer::Go, 0);
    std::vector<float> out(4 * 256);
    // One rendered block moves the player to frame 256, so an offset of 144 lands on frame 256 +
    // 144 = 400.
    player.render(out.data(), 256, 4, 48000, nullptr, 0, false, 0);
    rig.begin(nullptr, 256, 0, &player, 0);
    EXPECT_EQ(rig.active.load(), 0);
    rig.follow(&player, 143);
    EXPECT_EQ(rig.active.load(), 0);
    rig.follow(&player, 144);  // section 1 starts at frame 400
    EXPECT_EQ(rig.active.load(), 2);
    rig.select(1);
    rig.begin(nullptr, 256, 0, &player, 0);
    EXPECT_EQ(rig.active.load(), 1);  // a selection wins over the section it is in
    // With cues switched off, following the player must leave the selected patch in place.
    rig.follow_cues = false;
    rig.follow(&player, 0);
    EXPECT_EQ(rig.active.load(), 1);
}

TEST(LiveRig, TapsPlayTheirRoutedInputAcrossSlicesOfABlock) {
    LiveRig rig;
    rig.add_patch({}, {{0, 1, 1}, {1, 2, 2}});
    rig.add_patch({}, {});
    rig.seal();
    ASSERT_EQ(rig.taps().size(), 2u);
    std::vector<float> input(8 * 4);
    // Each sample holds its own index, so a wrong frame or channel shows in the value: frame 5,
    // input 1 is 5 * 4 + 1 = 21.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
    // The ones in the first buffer show that a tap adds to what is there instead of replacing it.
    std::vector<float> a(2 * 8, 1.0f), b(2 * 8, 0.0f);
    // The second slice starts at float 10, after 5 stereo frames. The tap has to remember its
    // place in the block, so this slice reads device frames 5 to 7.
    AudioBuffer first{a.data(), 5, 2}, second{a.data() + 10, 3, 2}, pair{b.data(), 8, 2};
    // Set up after the vectors are allocated, so that the count covers just the block start and
    // the taps.
    test::AllocTrap trap;
    rig.begin(input.data(), 8, 4, nullptr, 0);
    rig.taps()[0]->process(first, 5);
    rig.taps()[0]->process(second, 3);
    rig.taps()[1]->process(pair, 8);
    EXPECT_EQ(trap.count(), 0u);
    for (std::size_t f = 0; f < 8; ++f) {
        EXPECT_EQ(a[2 * f], 1.0f + input[f * 4 + 1]) << f;  // mono: both sides, added
        EXPECT_EQ(a[2 * f + 1], 1.0f + input[f * 4 + 1]) << f;
        EXPECT_EQ(b[2 * f], input[f * 4 + 2]) << f;
        EXPECT_EQ(b[2 * f + 1], input[f * 4 + 3]) << f;
    }
    // A muted rig, a block with too few inputs or a patch without the route: nothing.
    std::fill(b.begin(), b.end(), 0.0f);
    rig.muted = true;
    rig.begin(input.data(), 8, 4, nullptr, 0);
    rig.taps()[1]->process(pair, 8);
    rig.muted = false;
    // The pair uses inputs 2 and 3, which a block of three channels does not have.
    rig.begin(input.data(), 8, 3, nullptr, 0);
    rig.taps()[1]->process(pair, 8);
    // The taps exist for the whole rig, but patch 1 routes nothing, so they must add nothing while
    // it is active.
    rig.select(1);
    rig.begin(input.data(), 8, 4, nullptr, 0);
    rig.taps()[1]->process(pair, 8);
    for (float v : b) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace zendri
