#include "engine/sampler/sfizz_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "engine/graph/sleep.h"
#include "sfz/test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using namespace zendri::sfz::test;

// Samples written by Python's wave module: a 440 Hz sine at half scale, a
// 660 Hz one for a second bank, and a constant 0.5 at 44.1 kHz for fades.
const char* kFixtures = R"(
def write(name, rate, x):
    pcm = np.clip(np.round(np.asarray(x) * 32767), -32768, 32767).astype('<i2').tobytes()
    w = wave.open(DIR + '/' + name, 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    w.writeframes(pcm); w.close()
t = np.arange(96000) / 48000.0
write('sine440.wav', 48000, 0.5 * np.sin(2 * np.pi * 440 * t))
write('sine660.wav', 48000, 0.5 * np.sin(2 * np.pi * 660 * t))
write('dc.wav', 44100, np.full(44100, 0.5))
print('ok')
)";

constexpr size_t kBlock = 256;

class SamplerNode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string out = python_fixture(dir_, kFixtures);
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
        // One region per key range; a short release so note-offs end quickly.
        write_text(dir_ / "sine.sfz",
                   "<region> sample=sine440.wav pitch_keycenter=69 amp_veltrack=0 ampeg_release=0.001\n");
        write_text(dir_ / "sine660.sfz",
                   "<region> sample=sine660.wav pitch_keycenter=69 amp_veltrack=0 ampeg_release=0.001\n");
        write_text(dir_ / "dc.sfz", "<region> sample=dc.wav pitch_keycenter=60 amp_veltrack=0 loop_mode=one_shot\n");
    }

    static std::string path(const char* name) { return (dir_ / name).string(); }

    static ScheduledEvent note(EventType type, int key, int velocity = 127, int note_id = -1) {
        ScheduledEvent e;
        e.type = type;
        e.data1 = static_cast<std::uint8_t>(key);
        e.data2 = static_cast<std::uint8_t>(velocity);
        e.note_id = note_id;
        return e;
    }

    // Runs one block into a zeroed stereo buffer; returns the left channel.
    static std::vector<float> block(SfizzNode& node, size_t frames = kBlock, std::vector<float>* right = nullptr,
                                    float fill = 0.0f) {
        std::vector<float> inter(frames * 2, fill);
        AudioBuffer buffer{inter.data(), frames, 2};
        node.process(buffer, frames);
        std::vector<float> left(frames);
        if (right) right->resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            left[i] = inter[2 * i];
            if (right) (*right)[i] = inter[2 * i + 1];
        }
        return left;
    }

    static std::vector<float> blocks(SfizzNode& node, size_t count) {
        std::vector<float> out;
        for (size_t b = 0; b < count; ++b) {
            auto l = block(node);
            // Let streaming keep up, as it does in real time.
            node.wait_for_background_loading_for_test();
            out.insert(out.end(), l.begin(), l.end());
        }
        return out;
    }

    static double peak(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX) {
        double p = 0;
        for (size_t i = from; i < std::min(to, v.size()); ++i) p = std::max(p, double(std::fabs(v[i])));
        return p;
    }

    void load(SfizzNode& node, const char* name, double rate = 48000.0) {
        node.prepare(kBlock, rate);
        ASSERT_TRUE(node.load_sfz(path(name)));
        node.wait_for_background_loading_for_test();
    }

    static inline const zendri::test::TempDir folder_;
    static inline const std::filesystem::path dir_ = folder_.path();
};

TEST_F(SamplerNode, SineAtItsRootKeyMatchesTheLibraryAndTheClosedForm) {
    SfizzNode node;
    load(node, "sine.sfz");
    EXPECT_TRUE(node.loaded);
    EXPECT_EQ(node.sfz_path, path("sine.sfz"));

    // The library driven directly, the note at the start of its first call.
    sfizz_synth_t* direct = sfizz_create_synth();
    sfizz_set_sample_rate(direct, 48000.0f);
    sfizz_set_samples_per_block(direct, kBlock);
    ASSERT_TRUE(sfizz_load_file(direct, path("sine.sfz").c_str()));
    sfizz_send_note_on(direct, 0, 69, 127);
    const Stereo ref = render(direct, 48000 - 100, kBlock);
    sfizz_free(direct);

    node.handle_event(note(EventType::NoteOn, 69), 100, true);
    std::vector<float> out;
    std::vector<float> right;
    for (int b = 0; b < 48000 / int(kBlock) + 1; ++b) {
        auto l = block(node, kBlock, &right);
        node.wait_for_background_loading_for_test();
        if (b == 0) {
            for (size_t i = 0; i < kBlock; ++i) ASSERT_EQ(l[i], right[i]) << i;  // centred mono sample
        }
        out.insert(out.end(), l.begin(), l.end());
    }
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0.0f) << "before the note's offset, frame " << i;
    for (size_t i = 0; i < ref.l.size(); ++i) ASSERT_EQ(out[100 + i], ref.l[i]) << i;

    // 440 Hz at half scale: count rising zero crossings over 0.5 s and take the RMS.
    int crossings = 0;
    for (size_t i = 1101; i < 1100 + 24000; ++i) crossings += out[i - 1] < 0.0f && out[i] >= 0.0f;
    EXPECT_NEAR(crossings, 220, 1);
    EXPECT_NEAR(rms(out, 1100, 1100 + 24000), 0.5 / std::sqrt(2.0), 2e-3);
    EXPECT_NEAR(peak(out, 1100, 1100 + 24000), 0.5, 2e-3);

    // A note-off mid-block ends the note; then the node is silent.
    node.handle_event(note(EventType::NoteOff, 69, 0), 10, true);
    auto tail = blocks(node, 4);
    EXPECT_GT(peak(tail, 0, 10), 0.1);
    EXPECT_EQ(peak(tail, 200), 0.0);
    EXPECT_EQ(node.song_note_count, 0);

    node.set_gain(0.5f);
    node.handle_event(note(EventType::NoteOn, 69), 0, false);
    auto half = blocks(node, 20);
    EXPECT_NEAR(peak(half), 0.25, 2e-3);
}

TEST_F(SamplerNode, EventsInABlockKeepOffsetAndArrivalOrder) {
    SfizzNode node;
    load(node, "sine.sfz");
    // On then off at one offset ends the note; off then on leaves it sounding.
    node.handle_event(note(EventType::NoteOn, 69), 100, false);
    node.handle_event(note(EventType::NoteOff, 69, 0), 100, false);
    auto a = blocks(node, 4);
    EXPECT_EQ(peak(a, 0, 100), 0.0);
    EXPECT_LT(peak(a, 100, 200), 0.1);  // only the short release
    EXPECT_EQ(peak(a, 200), 0.0);

    node.handle_event(note(EventType::NoteOff, 69, 0), 100, false);
    node.handle_event(note(EventType::NoteOn, 69), 100, false);
    node.handle_event(note(EventType::CC, 1, 0), 0, false);  // sorted ahead of both
    auto b = blocks(node, 4);
    EXPECT_EQ(peak(b, 0, 100), 0.0);
    EXPECT_GT(peak(b, 100, 200), 0.4);
    EXPECT_TRUE(node.live.cc_seen[1]);
    node.all_sound_off();
    blocks(node, 1);

    // An offset past the block is dispatched after the whole block.
    node.handle_event(note(EventType::NoteOn, 69), 300, false);
    EXPECT_EQ(peak(block(node)), 0.0);
    EXPECT_GT(peak(block(node), 0, 20), 0.0);
    EXPECT_EQ(node.held_count, 1);

    // A 513th event in one block is dropped.
    for (int i = 0; i < 513; ++i) node.handle_event(note(EventType::CC, 7, 100), 0, false);
    EXPECT_EQ(node.events.dropped.load(), 1u);
    blocks(node, 1);
}

TEST_F(SamplerNode, IdentifiedNotesEndOnlyByTheirId) {
    SfizzNode node;
    load(node, "sine.sfz");
    node.handle_event(note(EventType::NoteOn, 69, 127, 7), 0, true);
    node.handle_event(note(EventType::NoteOff, 69, 0, 8), 10, true);
    EXPECT_GT(peak(blocks(node, 4), 800), 0.4);
    EXPECT_EQ(node.song_note_count, 1);
    EXPECT_EQ(node.held_count, 0);  // identified notes stay out of the key tables
    node.handle_event(note(EventType::NoteOff, 69, 0, 7), 0, true);
    EXPECT_EQ(peak(blocks(node, 4), 200), 0.0);
    EXPECT_EQ(node.song_note_count, 0);
    EXPECT_FALSE(sfizz_has_identified_notes(node.synth));
}

TEST_F(SamplerNode, OldBankRingsOutAfterASwap) {
    SfizzNode live;
    load(live, "sine.sfz");
    live.handle_event(note(EventType::NoteOn, 69), 0, false);
    blocks(live, 2);

    auto prepared = std::make_unique<SfizzNode>();
    load(*prepared, "sine660.sfz");
    sfizz_synth_t* old_bank = live.synth;
    sfizz_synth_t* new_bank = prepared->synth;
    live.swap_prepared_bank(*prepared);
    EXPECT_EQ(live.synth, new_bank);
    EXPECT_EQ(live.retiring_synth, old_bank);
    EXPECT_TRUE(live.retiring.load());
    EXPECT_EQ(live.retiring_held_count, 1);
    EXPECT_EQ(live.held_count, 0);
    EXPECT_EQ(live.sfz_path, path("sine660.sfz"));
    EXPECT_EQ(prepared->sfz_path, path("sine.sfz"));
    EXPECT_GT(peak(blocks(live, 2)), 0.4);  // the old note still sounds

    live.handle_event(note(EventType::NoteOff, 69, 0), 0, false);
    blocks(live, 4);
    EXPECT_FALSE(live.retiring.load());
    EXPECT_EQ(sfizz_get_num_active_voices(old_bank), 0);
    EXPECT_EQ(live.retiring_held_count, 0);

    // New notes play the new bank: 660 Hz.
    live.handle_event(note(EventType::NoteOn, 69), 0, false);
    auto out = blocks(live, 100);
    int crossings = 0;
    for (size_t i = 1001; i < 1000 + 24000; ++i) crossings += out[i - 1] < 0.0f && out[i] >= 0.0f;
    EXPECT_NEAR(crossings, 330, 1);

    // A silent old bank is handed to the prepared node to be freed with it.
    auto third = std::make_unique<SfizzNode>();
    load(*third, "sine.sfz");
    live.all_sound_off();
    blocks(live, 1);
    sfizz_synth_t* second = live.synth;
    live.swap_prepared_bank(*third);
    EXPECT_FALSE(live.retiring.load());
    EXPECT_TRUE(third->synth == second || live.retiring_synth == second);
    third.reset();
    prepared.reset();
}

TEST_F(SamplerNode, FadeScalesLinearlyThenSilences) {
    SfizzNode node;
    load(node, "dc.sfz", 44100.0);
    ASSERT_EQ(node.fade_length, 265);
    node.handle_event(note(EventType::NoteOn, 60), 0, false);
    blocks(node, 1);
    node.all_sound_off_faded();
    std::vector<float> out = blocks(node, 2);
    for (int k = 0; k < 265; ++k) ASSERT_NEAR(out[size_t(k)], 0.5f * float(265 - k) / 265.0f, 1e-6f) << k;
    EXPECT_EQ(peak(out, 265), 0.0);
    EXPECT_EQ(sfizz_get_num_active_voices(node.synth), 0);

    // A note-on during a fade cuts it to silence before the note starts.
    node.handle_event(note(EventType::NoteOn, 60), 0, false);
    blocks(node, 1);
    node.all_sound_off_faded();
    node.handle_event(note(EventType::NoteOn, 60), 50, false);
    out = block(node);
    EXPECT_NEAR(out[0], 0.5f, 1e-6f);
    EXPECT_EQ(peak(out, 50, 51), 0.5);  // the new note at full level
    EXPECT_EQ(node.fade_remaining, 0);
}

TEST_F(SamplerNode, SongNotesEndInBulkAndOverflowIsCounted) {
    SfizzNode node;
    load(node, "sine.sfz");
    for (int i = 0; i < 300; ++i) node.handle_event(note(EventType::NoteOn, i % 128, 100, i), 0, true);
    blocks(node, 1);
    EXPECT_EQ(node.song_note_count, 256);
    EXPECT_EQ(node.song_note_overflow, 44);
    node.end_song_notes();
    blocks(node, 1);
    EXPECT_EQ(node.song_note_count, 0);
    EXPECT_EQ(node.song_note_overflow, 0);
    EXPECT_TRUE(sfizz_has_identified_notes(node.synth));  // the 44 beyond the list keep sounding
    // Live notes are never song notes.
    node.handle_event(note(EventType::NoteOn, 60), 0, false);
    blocks(node, 1);
    EXPECT_EQ(node.song_note_count, 0);
}

TEST_F(SamplerNode, IdleGateRecordsRenderSkipAndSleep) {
    SleepControl control;
    control.armed.store(1);
    control.epoch.store(3);
    SfizzNode node;
    node.id = 0;  // no stagger
    load(node, "sine.sfz");
    node.sleep_control = &control;

    // First block after the load renders (unflushed), then the node sleeps
    // with the buffer untouched.
    blocks(node, 1);
    EXPECT_EQ(node.sleep_cell()->state.load(), 0);
    EXPECT_EQ(node.sleep_cell()->holds[2].load(), 1u);  // unflushed
    auto left = block(node, kBlock, nullptr, 7.0f);
    EXPECT_EQ(peak(left), 7.0);
    EXPECT_EQ(node.sleep_cell()->state.load(), 2);
    EXPECT_EQ(node.sleep_cell()->slept.load(), 1u);

    // A note wakes it; its voice holds it awake.
    node.handle_event(note(EventType::NoteOn, 69), 0, false);
    blocks(node, 2);
    EXPECT_EQ(node.sleep_cell()->wakes.load(), 1u);
    EXPECT_GE(node.sleep_cell()->holds[0].load(), 1u);

    // With reverb on, the tail rings as state 1 until it is digitally silent
    // for 0.2 s and the space is quiescent, then the node sleeps.
    SpaceParams space;
    space.enabled = true;
    space.reverb_send = 1.0f;
    space.reverb_level = 0.5f;
    node.set_space(space);
    blocks(node, 2);
    node.handle_event(note(EventType::NoteOff, 69, 0), 0, false);
    bool saw_tail = false;
    int b = 0;
    for (; b < 48000 * 60 / int(kBlock) && node.sleep_cell()->state.load() != 2; ++b) {
        auto out = block(node);
        if (node.sleep_cell()->state.load() == 1 && peak(out) > 0.0) saw_tail = true;
    }
    EXPECT_TRUE(saw_tail);
    EXPECT_EQ(node.sleep_cell()->state.load(), 2);
    EXPECT_TRUE(node.space_asleep);
    EXPECT_TRUE(node.space.is_quiescent());
    EXPECT_GE(node.sleep_cell()->scans.load(), 1u);
    EXPECT_GE(node.sleep_cell()->holds[5].load(), 1u);  // space_tail

    // A new epoch restarts the counters.
    control.epoch.store(4);
    blocks(node, 1);
    EXPECT_EQ(node.sleep_cell()->evaluated.load(), 1u);

    // Disarmed, every block renders and nothing is recorded.
    control.armed.store(0);
    blocks(node, 3);
    EXPECT_EQ(node.sleep_cell()->evaluated.load(), 1u);
}

TEST_F(SamplerNode, OfflineResetReloadsAndRestoresControllers) {
    SfizzNode node;
    load(node, "sine.sfz");
    node.handle_event(note(EventType::CC, 74, 90), 0, false);
    blocks(node, 1);
    ScheduledEvent bend = note(EventType::PitchBend, 0, 80);  // queued, not yet played
    node.handle_event(bend, 0, false);
    node.handle_event(note(EventType::NoteOn, 69), 0, true);

    ASSERT_TRUE(node.reset_for_offline_render());
    EXPECT_TRUE(node.live_state_saved);
    EXPECT_TRUE(node.saved.cc_seen[74]);
    EXPECT_EQ(node.saved.cc_values[74], 90);
    EXPECT_EQ(node.saved.pitch_bend, 80 * 128 - 8192);
    EXPECT_FALSE(node.live.cc_seen[74]);
    EXPECT_TRUE(node.offline_loading_switched);
    EXPECT_TRUE(node.offline_used_residency);
    EXPECT_EQ(peak(blocks(node, 2)), 0.0);  // the queued note was dropped

    node.finish_offline_render();
    EXPECT_FALSE(node.live_state_saved);
    EXPECT_FALSE(node.offline_loading_switched);
    EXPECT_TRUE(node.live.cc_seen[74]);
    EXPECT_EQ(node.live.pitch_bend, 80 * 128 - 8192);

    // A bank that can no longer be read fails the reset, every time, and
    // leaves the instrument the node had, marked for the render until it
    // ends: it still plays.
    const auto copy = dir_ / "gone.sfz";
    std::filesystem::copy_file(dir_ / "sine.sfz", copy);
    ASSERT_TRUE(node.load_sfz(copy.string()));
    std::filesystem::remove(copy);
    for (int reset = 0; reset < 2; ++reset) {
        EXPECT_FALSE(node.reset_for_offline_render());
        EXPECT_TRUE(node.loaded);
        EXPECT_EQ(node.sfz_path, copy.string());
        EXPECT_TRUE(node.offline_reload_failed);
        EXPECT_FALSE(node.offline_loading_switched);
        node.finish_offline_render();
        EXPECT_FALSE(node.offline_reload_failed);
        EXPECT_FALSE(node.live_state_saved);
    }
    node.handle_event(note(EventType::NoteOn, 69), 0, false);
    EXPECT_GT(peak(blocks(node, 2)), 0.1);
    SfizzNode empty;
    EXPECT_TRUE(empty.reset_for_offline_render());  // nothing loaded: nothing to do

    EXPECT_FALSE(node.load_sfz(path("missing.sfz")));
    EXPECT_FALSE(node.loaded);
}

// A render that asks for the whole bank in memory and finds a sample cut
// short on disk (a FLAC file whose header still gives its whole length)
// fails its reset, and the live node keeps the bank that holds the sample
// whole: after the render it plays the sample to its end.
TEST_F(SamplerNode, AReloadFoundShortLeavesTheWholeLiveBank) {
    const zendri::test::TempDir own;
    const auto flac = own.path() / "held.flac";
    const std::string out = python("import subprocess\nsubprocess.run(['flac', '-s', '-f', '" +
                                   (dir_ / "sine440.wav").string() + "', '-o', '" + flac.string() +
                                   "'], check=True)\nprint('ok')\n");
    ASSERT_NE(out.find("ok"), std::string::npos) << out;
    write_text(own.path() / "held.sfz", "<region> sample=held.flac pitch_keycenter=69 amp_veltrack=0 ampeg_release=0.001\n");
    SfizzNode node;
    node.prepare(kBlock, 48000.0);
    ASSERT_TRUE(node.load_sfz((own.path() / "held.sfz").string()));
    node.hold_bank_in_ram_for_test();
    node.offline_whole_bank = true;
    const sfizz_synth_t* live = node.synth;
    std::filesystem::resize_file(flac, std::filesystem::file_size(flac) / 2);

    EXPECT_FALSE(node.reset_for_offline_render());
    EXPECT_TRUE(node.offline_reload_failed);
    EXPECT_EQ(node.synth, live);
    node.finish_offline_render();

    node.handle_event(note(EventType::NoteOn, 69), 0, false);
    const std::vector<float> played = blocks(node, 96000 / kBlock);
    EXPECT_GT(peak(played, 80000, 95000), 0.4);  // the second half of the two-second sample
    EXPECT_EQ(sfizz_get_unread_samples(node.synth), 0u);
}

TEST_F(SamplerNode, PreloadFramesFromTheEnvironment) {
    struct Case {
        const char* text;
        std::uint32_t frames;
        bool message;
    };
    const Case cases[] = {{"63", 0, true},      {"1048577", 0, true}, {"12x", 0, true},    {"-5", 0, true},
                          {"64", 64, false},    {"1048576", 1048576, false}, {"", 0, false}};
    for (const Case& c : cases) {
        setenv("ZENDRI_SFIZZ_PRELOAD_FRAMES", c.text, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(sfizz_preload_frames_from_env(), c.frames) << c.text;
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.message)
            EXPECT_EQ(err, std::string("SfizzNode: ignoring invalid ZENDRI_SFIZZ_PRELOAD_FRAMES=") + c.text +
                               " (want 64..1048576)\n");
        else
            EXPECT_TRUE(err.empty()) << err;
    }
    unsetenv("ZENDRI_SFIZZ_PRELOAD_FRAMES");
    EXPECT_EQ(sfizz_preload_frames_from_env(), 0u);
}

// Events, space settings and requests arrive from another thread while the
// audio thread processes; each acts once, nothing is lost below the queue's
// capacity.
TEST_F(SamplerNode, RequestsFromAnotherThreadWhileProcessing) {
    SfizzNode node;
    load(node, "sine.sfz");
    std::atomic<bool> done{false};
    std::thread control([&] {
        SpaceParams space;
        space.enabled = true;
        space.reverb_send = 0.5f;
        for (int i = 0; i < 2000; ++i) {
            node.handle_event(note(i % 2 ? EventType::NoteOff : EventType::NoteOn, 60 + i % 7), size_t(i % 256), true);
            space.reverb_level = float(i % 10) / 10.0f;
            node.set_space(space);
            if (i % 50 == 0) node.all_sound_off_faded();
            if (i % 97 == 0) node.end_song_notes();
        }
        done.store(true);
    });
    std::vector<float> inter(kBlock * 2);
    AudioBuffer buffer{inter.data(), kBlock, 2};
    while (!done.load()) node.process(buffer, kBlock);
    control.join();
    node.process(buffer, kBlock);
    EXPECT_EQ(node.events_received.load() + node.events.dropped.load(), 2000u);
    EXPECT_EQ(node.space_params().reverb_level, 0.9f);
    EXPECT_EQ(node.space.params.reverb_level, 0.9f);
}

TEST_F(SamplerNode, ProcessDoesNotAllocate) {
    // Samples held whole. Starting voices still hands loads to the library's
    // own threads, which may allocate: only the processing thread counts.
    SfizzNode live;
    sfizz_set_preload_size(live.synth, 1u << 17);
    load(live, "sine.sfz");
    SfizzNode prepared;
    sfizz_set_preload_size(prepared.synth, 1u << 17);
    load(prepared, "sine660.sfz");
    SpaceParams space;
    space.enabled = true;
    space.reverb_send = 0.5f;
    space.reverb_level = 0.3f;
    space.chorus_enabled = true;
    space.chorus_level = 0.4f;
    live.set_space(space);
    SleepControl control;
    control.armed.store(1);
    live.sleep_control = &control;
    std::vector<float> inter(kBlock * 2);
    AudioBuffer buffer{inter.data(), kBlock, 2};
    live.process(buffer, kBlock);

    zendri::test::AllocTrap trap(zendri::test::AllocTrap::Scope::ThisThread);
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < 40; ++k) live.handle_event(note(EventType::NoteOn, 40 + k, 100, k % 3 ? -1 : k), k * 5, true);
        live.handle_event(note(EventType::PitchBend, 0, 70), 33, false);
        live.handle_event(note(EventType::CC, 64, 127), 90, false);
        for (int b = 0; b < 4; ++b) live.process(buffer, kBlock);
        if (round == 1) live.swap_prepared_bank(prepared);
        live.end_song_notes();
        live.all_sound_off_faded();
        live.reset_space();
        for (int b = 0; b < 4; ++b) live.process(buffer, kBlock);
    }
    EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zendri
