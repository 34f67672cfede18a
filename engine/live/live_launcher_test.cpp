// The clip launcher on its own: launches quantised to grids and bars on its
// clock, scenes, the tempo map and tempo requests, clip playback, stops, tempo
// banks and a take read back by sox.
#include "engine/live/live_launcher.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/live/live_test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

constexpr int kRate = 48000;
// 48000 * 60 / 120 = 24000 frames.
constexpr double kFramesPerBeat = kRate / 2.0;  // at 120 BPM

using live_test::expect_error;

// Clip audio: left = base + frame, right = -(base + frame), scaled.
std::vector<float> clip_audio(std::size_t frames, float base) {
    std::vector<float> out(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        // Dividing by a power of two keeps every sample exact in a float, so tests can compare
        // output with == and tell from a value which frame was played.
        out[2 * f] = (base + static_cast<float>(f)) / 65536.0f;
        out[2 * f + 1] = -out[2 * f];
    }
    return out;
}

// Successive runs continue on the same launcher clock, so the tests place requests by adding up
// the frames run so far. A request takes effect at the first frame of the next run.
struct Stage {
    explicit Stage(LiveLauncher& l) : launcher(l) {}
    // Renders `frames` on a stereo device in blocks of 256; returns the output.
    std::vector<float> run(std::size_t frames) {
        std::vector<float> out(frames * 2, 0.0f);
        for (std::size_t at = 0; at < frames; at += 256) {
            // The last block may be shorter, so a run ends on exactly the frame asked for.
            const std::size_t n = std::min<std::size_t>(256, frames - at);
            launcher.render(out.data() + 2 * at, n, 2, 0, 1, true, nullptr, 0, false);
        }
        return out;
    }
    LiveLauncher& launcher;
};

// One launcher is carried through most of the refusals and must still seal and accept requests at
// the end, which shows that a refused call leaves it usable.
TEST(LiveLauncher, RefusesClocksClipsAndRequestsItCannotPlay) {
    expect_error<std::invalid_argument>("Choose a valid launcher clock and one to 32 tracks.",
                                        [] { LiveLauncher(kRate, 401, 4, {0}); });
    expect_error<std::invalid_argument>("Choose a valid launcher clock and one to 32 tracks.",
                                        [] { LiveLauncher(kRate, 120, 4, std::vector<double>(33, 0)); });
    expect_error<std::invalid_argument>("Choose a launch grid from zero to 64 beats.",
                                        [] { LiveLauncher(kRate, 120, 4, {65}); });
    LiveLauncher l(kRate, 120, 4, {1, 1});
    const auto a = clip_audio(100, 0);
    expect_error<std::invalid_argument>("Invalid clip or full 512 MiB launcher.",
                                        [&] { l.add_clip(2, a.data(), 100, 1, false, false); });
    expect_error<std::invalid_argument>("Invalid clip or full 512 MiB launcher.",
                                        [&] { l.add_clip(0, a.data(), 100, 0, false, false); });
    auto broken = a;
    // Index 3 is the right sample of the second frame, so the check has to look beyond the first
    // frame and the left channel.
    broken[3] = INFINITY;
    expect_error<std::invalid_argument>("The clip contains a non-finite sample.",
                                        [&] { l.add_clip(0, broken.data(), 100, 1, false, false); });
    expect_error<std::invalid_argument>("Prepare a fresh launcher with at least one clip.", [&] { l.seal(); });
    l.add_clip(0, a.data(), 100, 1, false, false);
    l.add_clip(1, a.data(), 100, 1, false, false);
    // Clip 1 was added to track 1, so neither track 0's arrangement nor track 0's place in a scene
    // may name it.
    expect_error<std::invalid_argument>("Each arrangement marker needs a clip on this track.",
                                        [&] { l.arrange(0, {0, 4}, {0, 1}); });
    expect_error<std::invalid_argument>("Scene references a clip on another track.", [&] { l.scene({1, -3}); });
    expect_error<std::invalid_argument>("Invalid launcher tempo change.", [&] { l.set_tempos({0, 0}, {100, 110}); });
    // Even a plain start is refused before sealing.
    expect_error<std::invalid_argument>("Invalid launcher command or track.", [&] { l.request(0, -1, -1, 0); });
    l.seal();
    expect_error<std::invalid_argument>("Choose a clip on this track.", [&] { l.request(2, 0, 1, 0); });
    expect_error<std::invalid_argument>("Choose a scene.", [&] { l.request(3, -1, 0, 0); });
    expect_error<std::invalid_argument>("Prepare the clip sounds for this tempo first.",
                                        [&] { l.request(6, -1, -1, 90); });
    // The first accepted request gets serial 1: the refused ones before it used up no numbers.
    EXPECT_EQ(l.request(0, -1, -1, 0), 1);
    EXPECT_EQ(l.request(1, -1, -1, 0), 2);
}

TEST(LiveLauncher, LaunchesWaitForTheirTrackGrid) {
    LiveLauncher l(kRate, 120, 4, {4, 0});
    const auto a = clip_audio(24000, 0), b = clip_audio(24000, 30000);
    l.add_clip(0, a.data(), 24000, 1, false, false);
    l.add_clip(1, b.data(), 24000, 1, false, false);
    l.seal();
    Stage stage(l);
    l.request(0, -1, -1, 0);
    // 5.3 beats are 127200 frames, so both launches below are applied at that frame. Track 1 has
    // grid 0 and begins there; track 0 waits for beat 8, frame 192000.
    stage.run(static_cast<std::size_t>(5.3 * kFramesPerBeat));
    l.request(2, 0, 0, 0);
    l.request(2, 1, 1, 0);
    // Runs on to beat 8.3, just far enough to include the launch at beat 8.
    stage.run(static_cast<std::size_t>(3 * kFramesPerBeat));
    const auto events = l.drain();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].lane, -1);  // started
    EXPECT_EQ(events[0].value, 0);
    EXPECT_EQ(events[1].lane, 1);  // grid 0: at once
    EXPECT_EQ(events[1].frame, 127200);
    EXPECT_NEAR(events[1].beat, 5.3, 1e-6);
    EXPECT_EQ(events[2].lane, 0);  // grid 4: at beat 8
    EXPECT_EQ(events[2].frame, 192000);
    EXPECT_NEAR(events[2].beat, 8.0, 1e-9);
    EXPECT_EQ(events[2].value, 0);
    EXPECT_TRUE(l.drain().empty());
    const auto state = l.state();
    // Five clock values plus four for each of the two tracks.
    ASSERT_EQ(state.size(), 13u);
    EXPECT_EQ(state[0], 1.0);
    EXPECT_EQ(state[4], 3.0);  // last applied request
    EXPECT_EQ(state[5], 0.0);  // track 0 plays clip 0
}

// Both clips are 100 frames long and launch at frame 0. Over 256 frames the first must fall silent
// at frame 100 while the second wraps at 100 and 200 with no frame lost or repeated.
TEST(LiveLauncher, ClipsEndOrLoopWithoutAGap) {
    LiveLauncher l(kRate, 120, 4, {0, 0});
    const auto a = clip_audio(100, 0), b = clip_audio(100, 1000);
    l.add_clip(0, a.data(), 100, 1, false, false);
    l.add_clip(1, b.data(), 100, 1, true, false);
    l.seal();
    Stage stage(l);
    l.request(2, 0, 0, 0);  // starts the launcher too
    // Applied in the same block as the request before it, with the beat still at 0, so the two
    // clips start together.
    l.request(2, 1, 1, 0);
    const auto out = stage.run(256);
    for (std::size_t f = 0; f < 256; ++f) {
        const float left = (f < 100 ? a[2 * f] : 0.0f) + b[2 * (f % 100)];
        ASSERT_EQ(out[2 * f], left) << f;
    }
    const auto state = l.state();
    EXPECT_EQ(state[6], -1.0);  // track 0 ended
    EXPECT_EQ(state[10], 1.0);  // track 1 still plays
}

// Mains patched onto one output carry the mean of left and right: a clip at
// full scale stays finite there.
TEST(LiveLauncher, MainsOnOneOutputFoldFullScaleClipsFinite) {
    LiveLauncher l(kRate, 120, 4, {0});
    // Left plus right would be 6e38, beyond the largest float, so adding first and halving
    // afterwards would give infinity.
    const std::vector<float> loud(2 * 100, 3.0e38f);
    l.add_clip(0, loud.data(), 100, 1, false, false);
    l.seal();
    l.request(2, 0, 0, 0);
    std::vector<float> out(2 * 64, 0.0f);
    // Both mains are output 0 of a two-channel buffer, which is why only the even samples are
    // checked.
    l.render(out.data(), 64, 2, 0, 0, true, nullptr, 0, false);
    for (std::size_t f = 0; f < 64; ++f) ASSERT_EQ(out[2 * f], 3.0e38f) << f;
}

TEST(LiveLauncher, ScenesLeaveTracksMarkedToStay) {
    LiveLauncher l(kRate, 120, 4, {1, 1, 1});
    const auto a = clip_audio(100, 0);
    for (int t = 0; t < 3; ++t) l.add_clip(t, a.data(), 100, 1, true, false);
    l.scene({0, 1, -1});
    // The second scene covers all three cases: keep what plays (-3), stop (-1) and launch clip 2.
    l.scene({-3, -1, 2});
    l.seal();
    Stage stage(l);
    l.request(3, -1, 0, 0);
    stage.run(256);
    l.request(3, -1, 1, 0);
    // The second scene is requested at frame 256 and waits for beat 1 at frame 24000. This run
    // ends at frame 24256, just past it.
    stage.run(static_cast<std::size_t>(kFramesPerBeat));
    const auto state = l.state();
    EXPECT_EQ(state[6], 0.0);   // track 0 left playing clip 0
    EXPECT_EQ(state[10], -1.0);  // track 1 stopped
    EXPECT_EQ(state[14], 2.0);  // track 2 plays clip 2
}

TEST(LiveLauncher, TempoRequestsWaitForTheBarAndEndTheTempoMap) {
    LiveLauncher l(kRate, 120, 4, {0});
    const auto a = clip_audio(100, 0);
    l.add_clip(0, a.data(), 100, 1, true, false);
    l.set_tempos({2, 20}, {60, 90});
    l.seal();
    // The clip does not follow the tempo, yet a tempo request is refused until its bank is
    // prepared, so 150 has to be among these.
    for (double t : {120.0, 60.0, 90.0, 150.0}) l.prepare_tempo(t);
    Stage stage(l);
    l.request(0, -1, -1, 0);
    // 2 beats at 120, then 60 BPM: beat 13 is 2 + 11 beats of 48000 frames later.
    stage.run(static_cast<std::size_t>(2 * kFramesPerBeat + 11 * 48000));
    EXPECT_NEAR(l.state()[2], 13.0, 1e-6);
    l.request(6, -1, -1, 150);
    // From beat 13 to the bar at 16 is three beats of 48000 frames at 60 BPM; the extra 100 frames
    // carry the clock past the change.
    stage.run(3 * 48000 + 100);
    auto state = l.state();
    EXPECT_EQ(state[3], 150.0);
    const auto events = l.drain();
    // The start, the map's change at beat 2 and the requested change at beat 16.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].lane, -1);
    EXPECT_EQ(events[1].value, 6);
    EXPECT_EQ(events[1].tempo, 60.0);
    EXPECT_EQ(events[2].value, 6);
    EXPECT_NEAR(events[2].beat, 16.0, 1e-9);
    EXPECT_EQ(events[2].tempo, 150.0);
    // Beat 20 of the map passes without effect: the request took over.
    stage.run(static_cast<std::size_t>(5 * 48000 * 60 / 150));
    EXPECT_EQ(l.state()[3], 150.0);
    EXPECT_TRUE(l.drain().empty());
}

TEST(LiveLauncher, ATrackRejoinsItsArrangementWhereItStands) {
    LiveLauncher l(kRate, 120, 4, {1});
    const auto verse = clip_audio(96000, 0), solo = clip_audio(24000, 200000);
    l.add_clip(0, verse.data(), 96000, 4, false, false);  // four beats at 120 BPM
    l.add_clip(0, solo.data(), 24000, 1, true, false);
    // Both markers use the verse, so a second start at beat 8 can be told from the first by its
    // samples beginning again at frame 0.
    l.arrange(0, {0, 8}, {0, 0});
    l.seal();
    Stage stage(l);
    l.request(0, -1, -1, 0);
    auto out = stage.run(static_cast<std::size_t>(kFramesPerBeat));
    EXPECT_EQ(out[2 * 100], verse[2 * 100]);  // the arrangement from the start
    // The clock stands exactly on beat 1, a line of this track's grid, so the solo starts with the
    // next frame and not at beat 2.
    l.request(2, 0, 1, 0);                     // the solo at beat 1
    stage.run(static_cast<std::size_t>(0.5 * kFramesPerBeat));
    l.request(5, -1, -1, 0);                   // back on the next beat: 2
    out = stage.run(static_cast<std::size_t>(kFramesPerBeat));
    const auto rejoin = static_cast<std::size_t>(0.5 * kFramesPerBeat);  // beat 2 in this stretch
    // The solo had played 12000 frames before this run. With rejoin at 12000, the frame before it
    // is 11999 + 12000 = 23999, the solo's last, so the switch leaves no gap.
    EXPECT_EQ(out[2 * (rejoin - 1)], solo[2 * (rejoin - 1 + static_cast<std::size_t>(0.5 * kFramesPerBeat))]);
    EXPECT_EQ(out[2 * rejoin], verse[2 * 48000]);  // two beats into the verse
    // The verse ends at its fourth beat; the next marker starts it again at beat 8.
    out = stage.run(static_cast<std::size_t>(6 * kFramesPerBeat));  // beats 2.5 to 8.5
    // Turns a beat into a sample of this run, which began at beat 2.5: beat 3.5 is frame 24000 of
    // the run and frame 84000 of the verse.
    const auto at = [&](double beat) { return out[2 * static_cast<std::size_t>((beat - 2.5) * kFramesPerBeat)]; };
    EXPECT_EQ(at(3.5), verse[2 * 84000]);
    EXPECT_EQ(at(4.5), 0.0f);
    EXPECT_EQ(at(7.99), 0.0f);
    EXPECT_EQ(at(8.0), verse[0]);
    EXPECT_EQ(l.state()[5], -2.0);  // following the arrangement
}

TEST(LiveLauncher, StopDropsRequestsQueuedBeforeIt) {
    LiveLauncher l(kRate, 120, 4, {0});
    const auto a = clip_audio(100, 0);
    l.add_clip(0, a.data(), 100, 1, true, false);
    l.seal();
    Stage stage(l);
    l.request(0, -1, -1, 0);
    stage.run(256);
    // The launch and the stop reach the launcher in the same block. Had the launch been applied
    // first, its event would stand between the start and the stop.
    l.request(2, 0, 0, 0);
    const int stop = l.request(1, -1, -1, 0);
    stage.run(256);
    auto state = l.state();
    EXPECT_EQ(state[0], 0.0);
    // The stop's serial is reported as the last applied, though it did not come through the
    // request queue.
    EXPECT_EQ(state[4], stop);
    EXPECT_EQ(state[6], -1.0);
    const auto events = l.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].value, 1);  // stopped, no launch
}

TEST(LiveLauncher, TempoBanksStretchOnlyWhatMustChangeAndRetireTheOldest) {
    LiveLauncher l(kRate, 120, 4, {0, 0});
    const auto a = clip_audio(96000, 0);
    l.add_clip(0, a.data(), 96000, 4, true, true);
    const auto tiny = clip_audio(100, 0);
    // At 120 BPM 64 beats last 32 seconds, or 1536000 frames, which would mean stretching 100
    // frames more than 15000 times.
    l.add_clip(1, tiny.data(), 100, 64, true, true);  // 64 beats of 100 frames: past the stretch range at most tempos
    const std::int64_t clips = l.used_bytes();
    // A stereo frame is two floats, eight bytes.
    EXPECT_EQ(clips, (96000 + 100) * 8);
    l.seal();
    expect_error<std::runtime_error>("The clip length and tempo exceed the available time-stretch range.",
                                     [&] { l.prepare_tempo(120); });
    // The failed preparation leaves no bytes counted and no tempo listed, even though the first
    // clip alone would have fitted.
    EXPECT_EQ(l.used_bytes(), clips);
    EXPECT_FALSE(l.has_tempo(120));
}

TEST(LiveLauncher, TempoBanksKeepTheirBudgetAndSlots) {
    LiveLauncher l(kRate, 120, 4, {0});
    const auto a = clip_audio(96000, 0);
    l.add_clip(0, a.data(), 96000, 4, true, true);
    l.prepare_tempo(120);  // exactly the clip's length: kept unstretched
    EXPECT_EQ(l.used_bytes(), 96000 * 8);
    // Preparing a tempo again adds no second entry.
    l.prepare_tempo(120);
    EXPECT_EQ(l.prepared_tempos(), std::vector<double>{120});
    l.prepare_tempo(121);
    // Four beats at 121 BPM come to 95207 frames, no longer the clip's own length, so this bank
    // holds stretched audio that counts towards the budget.
    const auto target = std::llround(4 * kRate * 60.0 / 121);
    EXPECT_EQ(l.used_bytes(), (96000 + target) * 8);
    expect_error<std::invalid_argument>("Choose a tempo between 20 and 400 BPM.", [&] { l.prepare_tempo(19); });
    // This launcher is not sealed; the clip is refused because the existing banks would not cover
    // it.
    expect_error<std::invalid_argument>("Invalid clip or full 512 MiB launcher.",
                                        [&] { l.add_clip(0, a.data(), 100, 1, false, false); });
}

TEST(LiveLauncher, AThirtyThirdTempoRetiresTheOldestThatIsNotKept) {
    LiveLauncher l(kRate, 100, 4, {0});
    const auto a = clip_audio(100, 0);
    l.add_clip(0, a.data(), 100, 1, true, false);  // not following the tempo: banks hold no audio
    l.seal();
    // Tempos 100 to 131 fill all 32 slots in order, so 100 sits in slot 0 and 101 in slot 1. The
    // base tempo is passed over, which makes 101 the oldest that can go.
    for (int i = 0; i < 32; ++i) l.prepare_tempo(100 + i);
    l.prepare_tempo(200);
    const auto tempos = l.prepared_tempos();
    ASSERT_EQ(tempos.size(), 32u);
    EXPECT_TRUE(l.has_tempo(100));  // the base tempo is kept
    EXPECT_FALSE(l.has_tempo(101));  // the oldest of the others went
    EXPECT_TRUE(l.has_tempo(200));
    EXPECT_EQ(tempos[1], 200.0);  // in the slot it freed
}

TEST(LiveLauncher, ATakeHoldsTheMainOutputsAndAnInputTake) {
    live_test::TempDir dir;
    LiveLauncher l(kRate, 120, 4, {0});
    const auto a = clip_audio(1000, 0);
    l.add_clip(0, a.data(), 1000, 1, true, false);
    l.seal();
    expect_error<std::invalid_argument>("Choose a valid mono input or stereo pair.",
                                        [&] { l.record(dir.file("p.wav"), dir.file("i.wav"), 0, 3); });
    // With no take armed, finishing returns zero frames and does not throw.
    EXPECT_EQ(l.finish_record(), 0);
    // Input channel 1 alone, the middle one of the three rendered below, so a wrong offset or
    // stride shows up in the samples.
    l.record(dir.file("p.wav"), dir.file("i.wav"), 1, 1);
    std::vector<float> input(3 * 512);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) / 4096.0f;
    std::vector<float> out(2 * 512, 0.0f);
    l.request(2, 0, 0, 0);
    {
        // The trap spans only this render call, which applies a launch, plays a clip and feeds
        // both takes.
        test::AllocTrap trap;
        l.render(out.data(), 512, 2, 0, 1, true, input.data(), 3, false);
        EXPECT_EQ(trap.count(), 0u);
    }
    // The refusal must not disturb the take under way, which still finishes with its 512 frames.
    expect_error<std::runtime_error>("Arm a new take while the launcher is stopped.",
                                     [&] { l.record(dir.file("q.wav"), "", 0, 1); });
    EXPECT_EQ(l.finish_record(), 512);
    std::string raw;
    ASSERT_EQ(live_test::run_command("sox " + dir.file("p.wav") + " -t f32 " + dir.file("p.raw"), raw), 0);
    ASSERT_EQ(live_test::run_command("sox " + dir.file("i.wav") + " -t f32 " + dir.file("i.raw"), raw), 0);
    EXPECT_EQ(live_test::read_floats(dir.file("p.raw")), out);
    const auto taken = live_test::read_floats(dir.file("i.raw"));
    ASSERT_EQ(taken.size(), 512u);
    for (std::size_t f = 0; f < 512; ++f) ASSERT_EQ(taken[f], input[3 * f + 1]) << f;

    // A take the disk refuses at once, or fills up later, says so; what was written is kept.
    l.request(1, -1, -1, 0);
    // The stop takes effect only in a rendered block; until then the launcher counts as playing
    // and no take can be armed.
    l.render(out.data(), 512, 2, 0, 1, true, nullptr, 0, false);
    expect_error<std::runtime_error>("Could not open the performance take for writing.",
                                     [&] { l.record("/dev/full", "", 0, 1); });
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with EFBIG, the error expected below.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    l.record(dir.file("full.wav"), "", 0, 1);
    // Four blocks hold 4096 samples, so with the file header they pass the 4096-byte limit at any
    // sample width.
    for (int i = 0; i < 4; ++i) l.render(out.data(), 512, 2, 0, 1, true, nullptr, 0, false);
    try {
        l.finish_record();
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EFBIG);
        EXPECT_NE(std::string(e.what()).find("The take was not written in full, and what was written is kept"),
                  std::string::npos);
    }
    // Limit and signal handler belong to the whole process, so both are put back for the tests
    // that follow.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_TRUE(std::filesystem::exists(dir.file("full.wav")));
}

}  // namespace
}  // namespace zendri
