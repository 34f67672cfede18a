// The live player on its own: songs rendered block by block on a four-output
// device, with actions and paired actions at their sample, loops, the cut
// tail, the audition tone and concert prints written by sox.
#include "engine/live/live_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/live_print_stream.h"
#include "engine/live/live_test_support.h"
#include "engine/live/stage_sync.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

// Drives the player from a single thread: a test sends commands or paired actions, renders blocks,
// and compares samples and state with values worked out by hand. Each sample of the test songs
// encodes its song, frame and feed, so an output value shows which place was played. Show holds
// three short songs in memory, while PrintShow writes long files and pauses their reader to force
// a wait. A command takes effect only when a block is rendered, so the tests read the state after
// a block. In that state, entries 0 to 3 are the song, its position, the next song and the armed
// song, 5 is the loop flag, 7 the change count and 8 the last serial.
constexpr int kRate = 48000;

// Feed c of frame f of song s: distinct everywhere, exact in float.
float feed(int song, std::int64_t frame, int c) {
    // The divisor is 2^20 and the numerators stay far below 2^24, so nothing is rounded and tests
    // can compare for equality. Feed 2 of frame 10 in song 1 is 100042 / 1048576.
    return static_cast<float>(song * 100000 + frame * 4 + c) / 1048576.0f;
}

std::vector<float> song_samples(int song, std::int64_t frames) {
    std::vector<float> out(static_cast<std::size_t>(frames) * 4);
    for (std::int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < 4; ++c) out[static_cast<std::size_t>(f * 4 + c)] = feed(song, f, c);
    return out;
}

void add_song(LivePlayer& p, int song, std::int64_t frames, std::vector<std::int64_t> boundaries,
              std::vector<std::int64_t> sections) {
    const auto s = song_samples(song, frames);
    p.add(s.data(), static_cast<std::size_t>(frames), std::move(boundaries), std::move(sections));
}

// Three songs of 1000 frames with boundaries every 300 and sections at 0, 400, 1000.
struct Show {
    // The songs go in before in_use is set: add() refuses once it is true, and command() refuses
    // until it is.
    Show() {
        for (int s = 0; s < 3; ++s) add_song(player, s, 1000, {0, 300, 600, 900, 1000}, {0, 400, 1000});
        player.in_use = true;
    }
    // A host time of 0 makes pair mode read the real clock; tests that need an action at an exact
    // sample pass their own time.
    std::vector<float> block(std::size_t frames, std::int64_t host = 0) {
        std::vector<float> out(frames * 4, 0.0f);
        player.render(out.data(), frames, 4, kRate, nullptr, 0, false, host);
        return out;
    }
    LivePlayer player{kRate};
};

using live_test::expect_error;

// One player takes all the refused calls, so the good add() near the end also shows that they left
// nothing behind: the resident size is that of a single song.
TEST(LivePlayer, RefusesSetsThatDoNotSpanTheirAudio) {
    LivePlayer p(kRate);
    const auto s = song_samples(0, 100);
    const struct {
        std::vector<std::int64_t> boundaries, sections;
    } bad[] = {
        {{0, 99}, {0, 100}},        // boundaries end before the song
        {{0, 100, 200}, {0, 100}},  // the boundary before the last lies past the song
        {{1, 100}, {0, 100}},       // not from 0
        {{0, 50, 50, 100}, {0, 100}},
        {{0, 100}, {0, 101}},  // sections end exactly at the song
        {{0, 100}, {0}},
    };
    for (const auto& c : bad)
        expect_error<std::invalid_argument>("Musical boundaries must span the audio in increasing order.",
                                            [&] { p.add(s.data(), 100, c.boundaries, c.sections); });
    auto broken = s;
    // Sample 7 is feed 3 of frame 1, so the check has to cover the private feeds and not just the
    // mains.
    broken[7] = std::nanf("");
    expect_error<std::invalid_argument>("A stage feed contains a non-finite sample.",
                                        [&] { p.add(broken.data(), 100, {0, 100}, {0, 100}); });
    expect_error<std::invalid_argument>("The prepared set exceeds its 512 MiB audio budget.",
                                        [&] { p.add(s.data(), 0, {0, 100}, {0, 100}); });
    expect_error<std::runtime_error>("Prepare the show first.", [&] { p.command(LivePlayer::Go, 0); });
    // The accepted case: only the last boundary lies past the 100 frames, while the sections still
    // end exactly there.
    p.add(s.data(), 100, {0, 60, 150}, {0, 50, 100});
    // 100 frames of 4 feeds at 4 bytes each.
    EXPECT_EQ(p.resident_bytes(), 1600);
    // A player that already holds a song in memory takes no print. The refusal is not about the
    // file, although the path does not exist.
    expect_error<std::invalid_argument>("Prepare a fresh concert player.",
                                        [&] { p.add_print("/nonexistent.wav", 100, {0, 100}, {0, 100}); });
    p.in_use = true;
    expect_error<std::runtime_error>("This prepared set is in use.",
                                     [&] { p.add(s.data(), 100, {0, 100}, {0, 100}); });
    // The set holds one song, so index 1 is just past the end.
    expect_error<std::invalid_argument>("Choose a song in this set.", [&] { p.command(LivePlayer::CueSong, 1); });
    expect_error<std::invalid_argument>("Unknown feed.", [&] { p.command(LivePlayer::Audition, 3); });
    // Outputs count from 0 here and from 1 in the message, so 64 means output 65.
    expect_error<std::invalid_argument>("Outputs run from 1 to 64.", [] { LivePlayer(kRate).patch({0, 1, 64, 3}); });
    expect_error<std::invalid_argument>("Each private feed needs its own output.",
                                        [] { LivePlayer(kRate).patch({0, 1, 2, 2}); });
    expect_error<std::invalid_argument>("Invalid show sample rate.", [] { LivePlayer(7999); });
}

TEST(LivePlayer, GoArmsTheNextSongAtTheFirstBoundaryAfterThePosition) {
    Show show;
    show.player.command(LivePlayer::CueSong, 0);
    show.player.command(LivePlayer::Go, 0);  // nothing plays: song 0 starts at once
    auto out = show.block(256);
    for (std::int64_t f = 0; f < 256; ++f)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(out[static_cast<std::size_t>(f * 4 + c)], feed(0, f, c)) << f;
    EXPECT_EQ(show.player.state()[2], 1);  // next song

    // Song 0 stands at 256, so this Go arms song 1 for the boundary at 300.
    show.player.command(LivePlayer::Go, 0);
    out = show.block(256);
    auto state = show.player.state();
    // The boundary at 300 hands over to song 1 at frame 0 in the same block.
    for (std::int64_t f = 0; f < 256; ++f) {
        // 300 - 256 = 44 frames of song 0 are left in the block. The other 212 come from song 1,
        // which is the position checked below.
        const float expected = f < 44 ? feed(0, 256 + f, 0) : feed(1, f - 44, 0);
        ASSERT_EQ(out[static_cast<std::size_t>(f * 4)], expected) << f;
    }
    EXPECT_EQ(state[0], 1);
    EXPECT_EQ(state[1], 212);
    EXPECT_EQ(state[2], 2);
    // One change for the launch of song 0 and one for the handover.
    EXPECT_EQ(state[7], 2);  // song changes

    // The last song ends at its end and the player stops.
    show.player.command(LivePlayer::CueSong, -1);
    // Song 1 goes from 212 to 980 in three blocks and meets its end at 1000 within the fourth. The
    // cue of -1 left no song to follow.
    for (int i = 0; i < 4; ++i) show.block(256);
    EXPECT_EQ(show.player.state()[0], -1);
}

// Mains patched onto one output carry the mean of left and right: full-scale
// finite program (the rig's instruments, a song's feeds) stays finite there.
TEST(LivePlayer, MainsOnOneOutputFoldFullScaleProgramFinite) {
    // Twice this value exceeds the largest float, about 3.4e38, so adding the two sides before
    // halving them would give infinity.
    constexpr float big = 3.0e38f;
    LivePlayer rig(kRate);
    rig.patch({2, 2, -1, -1});
    // The rig's stereo arrives in channels 0 and 1 of the output buffer itself. The first frame
    // must fold to big on output 2 and the second, with opposite signs, to 0; the source channels
    // must end up empty.
    std::vector<float> out = {big, big, 0, 0, big, -big, 0, 0};
    rig.render(out.data(), 2, 4, kRate, nullptr, 0, true, 0);
    EXPECT_EQ(out, (std::vector<float>{0, 0, big, 0, 0, 0, 0, 0}));

    LivePlayer songs(kRate);
    const std::vector<float> feeds(4 * 100, big);
    songs.add(feeds.data(), 100, {0, 100}, {0, 100});
    songs.in_use = true;
    // Here the mains share output 0, which tests the same fold on the path that mixes a song's
    // feeds.
    songs.patch({0, 0, -1, -1});
    songs.command(LivePlayer::CueSong, 0);
    songs.command(LivePlayer::Go, 0);
    out.assign(4 * 16, 0.0f);
    songs.render(out.data(), 16, 4, kRate, nullptr, 0, false, 0);
    for (std::size_t f = 0; f < 16; ++f) ASSERT_EQ(out[4 * f], big) << f;
}

TEST(LivePlayer, LoopsASectionAndRunsOnWhenTheLoopIsLeft) {
    Show show;
    show.player.command(LivePlayer::CueSong, 0);
    show.player.command(LivePlayer::Go, 0);
    // Position 399 is the tightest case for a loop: the section found must still be 0 to 400, not
    // the one that starts a frame later.
    show.block(399);  // the last frame of section 0 is next
    show.player.command(LivePlayer::LoopSection, 0);
    auto out = show.block(3);
    EXPECT_EQ(out[0], feed(0, 399, 0));
    EXPECT_EQ(out[4], feed(0, 0, 0));  // wrapped to the section start
    EXPECT_EQ(show.player.state()[5], 1);
    // The three frames before were 399, 0 and 1, so the position is 2 and 397 more bring it back
    // to 399.
    show.block(397);
    out = show.block(2);
    EXPECT_EQ(out[4], feed(0, 0, 0));  // still looping
    show.player.command(LivePlayer::ExitLoop, 0);
    // The wrap left the position at 1; 398 frames lead to 399 again, this time with the loop
    // released.
    show.block(398);
    out = show.block(2);
    EXPECT_EQ(out[0], feed(0, 399, 0));
    EXPECT_EQ(out[4], feed(0, 400, 0));  // on into the next section
    EXPECT_EQ(show.player.state()[5], 0);
}

TEST(LivePlayer, CutLeavesAShortFadeAndDropsActionsSentBeforeIt) {
    Show show;
    show.player.command(LivePlayer::CueSong, 0);
    show.player.command(LivePlayer::Go, 0);
    show.block(100);
    show.player.command(LivePlayer::CueSong, 2);
    show.player.command(LivePlayer::LoopSection, 0);
    show.player.command(LivePlayer::CueSong, 2);
    // The cut has a higher serial than the three actions before it, so they are skipped although
    // they are still in the queue when the block starts.
    const int cut = show.player.command(LivePlayer::Cut, 0);
    const int after = show.player.command(LivePlayer::CueSong, 1);
    EXPECT_EQ(after, cut + 1);
    const auto out = show.block(128);
    const auto state = show.player.state();
    EXPECT_EQ(state[0], -1);
    // Song 2 was cued before the cut and would show here if the queue were applied in full.
    EXPECT_EQ(state[2], 1);  // only the action after the cut
    EXPECT_EQ(state[5], 0);
    EXPECT_EQ(state[8], after);
    for (std::size_t i = 0; i < 128; ++i) {
        // The tail continues from frame 100, where the song stood, and fades over 64 frames: the
        // first is scaled by 64/65, the last by 1/65, and silence follows.
        const float expected = i < 64 ? feed(0, 100 + static_cast<std::int64_t>(i), 1) *
                                            (static_cast<float>(64 - i) / 65.0f)
                                      : 0.0f;
        ASSERT_FLOAT_EQ(out[i * 4 + 1], expected) << i;
    }
}

TEST(LivePlayer, AuditionToneFollowsItsEnvelope) {
    Show show;
    show.player.command(LivePlayer::Audition, 1);
    std::vector<float> tone;
    // 50 blocks make 12800 frames: the 12000 of the quarter-second tone and 800 more that must be
    // silent.
    for (int b = 0; b < 50; ++b) {
        const auto out = show.block(256);
        for (std::size_t f = 0; f < 256; ++f) tone.push_back(out[f * 4 + 2]);  // private 1
    }
    for (std::size_t i = 0; i < tone.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Audition 1 sounds at 330 + 110 = 440 Hz. The tolerance covers the rounding to float.
        const double level = i < kRate / 4 ? std::sin(2 * M_PI * 440.0 * t) *
                                                 std::min((0.25 - t) * 100.0, std::min(t * 100.0, 1.0)) * 0.063
                                           : 0.0;
        ASSERT_NEAR(tone[i], level, 1e-6) << i;
    }
}

TEST(LivePlayer, PairedActionsTakeEffectAtTheirSample) {
    Show show;
    show.player.pair_mode(true);
    const std::int64_t t0 = 5'000'000'000;
    // Integer division drops the fraction, so 100 frames become 2083333 ns; the player has to
    // round to get back to frame 100.
    const auto ns = [](std::int64_t frames) { return frames * 1'000'000'000 / kRate; };
    // The cue and the Go share a time and rely on queue order. The 100 frames rendered before them
    // also let the player find its outputs ready, without which Go is ignored.
    show.player.schedule_pair(t0 + ns(100), LivePlayer::CueSong, 0, {});
    show.player.schedule_pair(t0 + ns(100), LivePlayer::Go, 0, {});
    show.player.schedule_pair(t0 + ns(200), LivePlayer::kPrivateLevel1, 500000, {});
    auto out = show.block(256, t0);
    EXPECT_EQ(out[99 * 4], 0.0f);
    EXPECT_EQ(out[100 * 4], feed(0, 0, 0));
    EXPECT_EQ(out[199 * 4 + 2], feed(0, 99, 2));
    // 500000 millionths halve private 1 from frame 200 on, where the song has reached its own
    // frame 100.
    EXPECT_EQ(out[200 * 4 + 2], feed(0, 100, 2) * 0.5f);
    auto pair = show.player.pair_snapshot();
    EXPECT_EQ(pair[0], 0);
    // The song started at frame 100 of 256, so it has played 156 frames.
    EXPECT_EQ(pair[1], 156);
    EXPECT_EQ(pair[7], t0 + ns(256));

    // An entry due before the block applies at its start; one queued before
    // the latest pair_mode call never applies.
    show.player.schedule_pair(t0 + ns(300), LivePlayer::CueSong, 2, {});
    // Turning pair mode on again voids the cue for song 2 queued just above, even though its time
    // is still to come.
    show.player.pair_mode(true);
    // Its time is one block in the past, so the loop applies at the first frame, at position 156
    // in section 0.
    show.player.schedule_pair(t0, LivePlayer::LoopSection, 0, {});
    show.player.schedule_pair(t0 + ns(300), LivePlayer::CueSong, 1, {});
    show.block(256, t0 + ns(256));
    auto state = show.player.state();
    EXPECT_EQ(state[5], 1);
    // Song 1 comes from the entry at frame 300, which is frame 44 of this block; a 2 would mean
    // the voided cue had been applied.
    EXPECT_EQ(state[2], 1);

    // A restore takes the other machine's place and loop.
    show.player.schedule_pair(t0 + ns(512), LivePlayer::kRestorePair, 0, {2, 450, 0, 1, -1, -1, -1});
    show.block(256, t0 + ns(512));
    state = show.player.state();
    EXPECT_EQ(state[0], 2);
    EXPECT_EQ(state[1], 450 + 256);
    EXPECT_EQ(state[5], 1);
    EXPECT_EQ(state[2], 0);
    expect_error<std::invalid_argument>("Join a rig pair before scheduling transport.",
                                        [&] { show.player.schedule_pair(0, 10, 0, {}); });
    expect_error<std::invalid_argument>("Unknown paired cue.",
                                        [&] { show.player.schedule_pair(0, LivePlayer::kRearmCue, 0, {}); });
    expect_error<std::invalid_argument>("Invalid paired feed level.",
                                        [&] { show.player.schedule_pair(0, LivePlayer::kPrivateLevel2, -1, {}); });
}

TEST(LivePlayer, AShowReturnSilencesThePlayerAndVoidsItsQueue) {
    Show show;
    show.player.command(LivePlayer::CueSong, 0);
    show.player.command(LivePlayer::Go, 0);
    show.block(64);
    show.player.return_active = true;
    const int serial = show.player.command(LivePlayer::CueSong, 2);
    auto out = show.block(64);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(show.player.state()[0], -1);
    // The serial counts as dealt with although the cue had no effect, so a caller waiting for it
    // is not left hanging.
    EXPECT_EQ(show.player.state()[8], serial);
    show.player.return_active = false;
    show.block(64);
    // Starting song 0 made song 1 the next one, and it still is; an applied cue would have made it
    // 2.
    EXPECT_EQ(show.player.state()[2], 1);  // the cue sent during the return was never applied
}

TEST(LivePlayer, RenderAllocatesNothing) {
    Show show;
    show.player.pair_mode(true);
    show.block(1);  // a first block finds the outputs ready for the paired Go
    // A time of 1 ns lies far before the host clock, so both entries fall due at the first frame.
    show.player.schedule_pair(1, LivePlayer::CueSong, 0, {});
    show.player.schedule_pair(1, LivePlayer::Go, 0, {});
    // The buffer is allocated before the trap is set, so what the trap counts comes from the
    // render calls.
    std::vector<float> out(256 * 4);
    test::AllocTrap trap;
    for (int i = 0; i < 3; ++i) show.player.render(out.data(), 256, 4, kRate, nullptr, 0, false, 0);
    EXPECT_EQ(trap.count(), 0u);
    // Confirms that a song really played under the trap; a silent player would allocate nothing
    // either.
    EXPECT_EQ(show.player.state()[0], 0);
}

TEST(LivePlayer, SectionAtOffsetFollowsLoopsAndArmedSongs) {
    Show show;
    EXPECT_EQ(show.player.section_at_offset(0), -1);
    show.player.command(LivePlayer::CueSong, 0);
    show.player.command(LivePlayer::Go, 0);
    show.block(350);
    // The result packs the section above the song: 350 + 100 = 450 lies in section 1 of song 0.
    EXPECT_EQ(show.player.section_at_offset(100), std::int64_t{1} << 32 | 0);
    show.player.command(LivePlayer::LoopSection, 0);
    show.block(1);
    // From 351 the offset leads to 451, past the loop end at 400, and folds back to 51 in section
    // 0.
    EXPECT_EQ(show.player.section_at_offset(100), 0);  // folded back into the loop
    show.player.command(LivePlayer::ExitLoop, 0);
    show.player.command(LivePlayer::Go, 0);
    show.block(1);  // armed: song 1 at the boundary at 600
    // The position is 352, so 248 frames remain to the change at 600 and the other 450 fall in
    // song 1, in its section 1.
    EXPECT_EQ(show.player.section_at_offset(600 - 352 + 450), std::int64_t{1} << 32 | 1);
}

// The last boundary may lie past the audio: the gap up to it is silent, the
// next song starts there, and nothing reads past the song's samples.
TEST(LivePlayer, ABoundaryPastTheSongEndPlaysSilenceUpToIt) {
    LivePlayer player(kRate);
    add_song(player, 0, 1000, {0, 600, 1500}, {0, 1000});
    add_song(player, 1, 1000, {0, 1000}, {0, 1000});
    player.in_use = true;
    const auto block = [&](std::size_t frames) {
        std::vector<float> out(frames * 4, 0.0f);
        player.render(out.data(), frames, 4, kRate, nullptr, 0, false, 0);
        return out;
    };
    player.command(LivePlayer::CueSong, 0);
    player.command(LivePlayer::Go, 0);
    block(700);
    // From 700 the next boundary is 1500, so the change is armed 500 frames after the last sample.
    player.command(LivePlayer::Go, 0);  // armed at 1500, past the audio
    std::vector<float> heard;
    for (int i = 0; i < 4; ++i) {
        const auto out = block(256);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    for (std::int64_t f = 0; f < 1024; ++f) {
        const std::int64_t at = 700 + f;
        // Three stretches in one run: song 0 up to 1000, silence up to 1500, then song 1 from its
        // first frame.
        const float expected = at < 1000 ? feed(0, at, 0) : at < 1500 ? 0.0f : feed(1, at - 1500, 0);
        ASSERT_EQ(heard[static_cast<std::size_t>(f * 4)], expected) << at;
    }
    EXPECT_EQ(player.state()[0], 1);
    // 700 + 4 * 256 = 1724, which is 224 frames past the boundary.
    EXPECT_EQ(player.state()[1], 224);
}

// Concert prints: four-channel float files written by sox, paged by the reader.
struct PrintShow {
    static constexpr std::int64_t kFrames = 8 * 32768;
    PrintShow() {
        for (int s = 0; s < 2; ++s) {
            const std::string path = live_test::sox_wav(dir, "song" + std::to_string(s), song_samples(s, kFrames), 4, kRate);
            player.add_print(path, kFrames, {0, kFrames / 2, kFrames}, {0, kFrames / 2, kFrames});
        }
        player.prepare_prints();
        player.in_use = true;
    }
    std::vector<float> block(std::size_t frames = 256) {
        std::vector<float> out(frames * 4, 0.0f);
        player.render(out.data(), frames, 4, kRate, nullptr, 0, false, 0);
        return out;
    }
    // Declared before the player, so it is destroyed after it and the files outlast their reader.
    live_test::TempDir dir;
    LivePlayer player{kRate};
};

TEST(LivePlayer, PrintLocatesPlayOnUntilTheTargetIsResident) {
    PrintShow show;
    auto& reader = show.player.print_stream()->reader;
    show.player.command(LivePlayer::CueSong, 0);
    show.player.command(LivePlayer::Go, 0);
    show.block();
    reader.set_paused(true);
    // Gives the pause time to take effect on the reader's side before the locate is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t target = 6 * 32768 + 5;  // far past the opening
    show.player.command(LivePlayer::LocateFrame, target);
    auto out = show.block();
    EXPECT_TRUE(show.player.waiting_for_print.load());
    EXPECT_EQ(out[0], feed(0, 256, 0));  // what played keeps playing meanwhile
    reader.set_paused(false);
    // One-frame blocks make the last rendered sample the landing frame itself, so it can be
    // compared with the target exactly.
    ASSERT_TRUE(live_test::wait_until(
        [&] {
            out = show.block(1);
            return !show.player.waiting_for_print.load();
        },
        5.0));
    EXPECT_EQ(out[0], feed(0, target, 0));
    // Giving up after two seconds would also clear the waiting flag, so the zero count shows that
    // the locate really landed.
    EXPECT_EQ(show.player.print_misses.load(), 0u);
}

TEST(LivePlayer, PairedRestoreOfAPrintWaitsInSilenceWhileTheShowClockRuns) {
    PrintShow show;
    auto& reader = show.player.print_stream()->reader;
    reader.set_paused(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    show.player.pair_mode(true);
    const std::int64_t target = 5 * 32768;
    show.player.schedule_pair(0, LivePlayer::kRestorePair, 0, {1, target, -1, 0, -1, -1, -1});
    // Each silent block moves the awaited position on by 256 frames, 1024 in all.
    for (int i = 0; i < 4; ++i) {
        const auto out = show.block();
        for (float v : out) ASSERT_EQ(v, 0.0f);
    }
    EXPECT_TRUE(show.player.waiting_for_print.load());
    reader.set_paused(false);
    std::vector<float> out;
    ASSERT_TRUE(live_test::wait_until(
        [&] {
            out = show.block(1);
            return !show.player.waiting_for_print.load();
        },
        5.0));
    // The wait did not stop the show's clock: it resumes past the target.
    const auto state = show.player.state();
    EXPECT_EQ(state[0], 1);
    // Starting at the original target would put this machine behind its partner by the length of
    // the wait.
    EXPECT_GT(state[1], target + 4 * 256);
    // The position already points past the frame just played, hence the - 1.
    EXPECT_EQ(out[0], feed(1, state[1] - 1, 0));

    // A target that stays away past two seconds is abandoned and counted.
    reader.set_paused(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    show.player.schedule_pair(0, LivePlayer::kRestorePair, 0, {0, 7 * 32768, -1, 0, -1, -1, -1});
    show.block();
    EXPECT_TRUE(show.player.waiting_for_print.load());
    // The deadline is two seconds of real time from the request, so a little more than that has to
    // pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(2050));
    show.block();
    EXPECT_FALSE(show.player.waiting_for_print.load());
    EXPECT_EQ(show.player.print_misses.load(), 1u);
    // A restore waits in silence, so giving up leaves the player stopped instead of going back to
    // song 1.
    EXPECT_EQ(show.player.state()[0], -1);
    reader.set_paused(false);
}

// The same with concert prints: the silent stretch past a print's end is no
// miss, so Go keeps working for the rest of the show.
TEST(LivePlayer, APrintBoundaryPastItsEndIsNoMiss) {
    live_test::TempDir dir;
    LivePlayer player{kRate};
    constexpr std::int64_t kFrames = 2 * 32768;
    for (int s = 0; s < 2; ++s) {
        const std::string path = live_test::sox_wav(dir, "song" + std::to_string(s), song_samples(s, kFrames), 4, kRate);
        player.add_print(path, kFrames, {0, kFrames / 2, kFrames + 1000}, {0, kFrames});
    }
    player.prepare_prints();
    player.in_use = true;
    std::vector<float> out;
    const auto block = [&](std::size_t frames) {
        out.assign(frames * 4, 0.0f);
        player.render(out.data(), frames, 4, kRate, nullptr, 0, false, 0);
    };
    player.command(LivePlayer::CueSong, 0);
    player.command(LivePlayer::Go, 0);
    block(1);
    // Lands 300 frames before the end. The block that ends the wait plays one of them, so 299
    // remain for the block after Go.
    player.command(LivePlayer::LocateFrame, kFrames - 300);
    ASSERT_TRUE(live_test::wait_until(
        [&] {
            block(1);
            return !player.waiting_for_print.load();
        },
        5.0));
    player.command(LivePlayer::Go, 0);  // armed at kFrames + 1000
    block(299);
    ASSERT_EQ(player.state()[3], 1);
    // Exactly the gap between the last sample and the boundary. No span is requested from the
    // print there, so no miss can be counted.
    block(1000);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    ASSERT_TRUE(live_test::wait_until(
        [&] {
            // Also stops on a miss, so a failure shows up in the check below and not as a timeout.
            block(1);
            return player.state()[0] == 1 || player.print_misses.load() != 0;
        },
        5.0));
    EXPECT_EQ(player.print_misses.load(), 0u);
    EXPECT_EQ(out[0], feed(1, 0, 0));
    player.command(LivePlayer::CueSong, 0);
    player.command(LivePlayer::Go, 0);
    block(1);
    // The armed song is 0. A counted miss would have made Go refuse and left -1 here.
    EXPECT_EQ(player.state()[3], 0);  // Go still arms
}

}  // namespace
}  // namespace zendri
