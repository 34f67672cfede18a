// Note identity, quiescence, block skipping, round-robin reset and the
// loading modes, on instruments written at test time.
#include <gtest/gtest.h>

#include <cmath>

#include "sfz/sfz.h"
#include "sfz/synth.h"
#include "sfz/test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri::sfz {
namespace {

using namespace zendri::sfz::test;

// Samples written by Python's wave module.
const char* kSamples = R"(
def write(name, x):
    w = wave.open(DIR + '/' + name, 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(np.round(np.asarray(x) * 32767).astype('<i2').tobytes()); w.close()
write('dc25.wav', np.full(48000, 0.25))
write('dc50.wav', np.full(48000, 0.5))
write('blip.wav', np.full(480, 0.5))
rng = np.random.default_rng(3)
write('noise.wav', rng.uniform(-0.5, 0.5, 3 * 48000))
print('ok')
)";

// The sample files are written once for the whole suite, while each load() makes a fresh synth and
// overwrites ext.sfz in the shared folder. Tests may load that path again themselves to check what
// a reload does to a running synth.
class SfzExtensions : public ::testing::Test {
protected:
    // The script prints ok as its last step, so finding it in the output means the sample files
    // before it were written.
    static void SetUpTestSuite() {
        const std::string out = python_fixture(dir_, kSamples);
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }
    void TearDown() override {
        if (s_) sfizz_free(s_);
    }

    // May be called repeatedly in one test: the previous synth is freed first, so no voices, held
    // keys or note ids carry over. The load is checked with EXPECT because ASSERT can't be used in
    // a function that returns a value.
    sfizz_synth_t* load(const std::string& text) {
        if (s_) sfizz_free(s_);
        s_ = sfizz_create_synth();
        sfizz_set_sample_rate(s_, 48000.0f);
        sfizz_set_samples_per_block(s_, 256);
        write_text(dir_ / "ext.sfz", text);
        EXPECT_TRUE(sfizz_load_file(s_, (dir_ / "ext.sfz").c_str()));
        return s_;
    }
    int voices() { return sfizz_get_num_active_voices(s_); }
    Synth& synth() { return *synth_of(s_); }

    // dir_ is initialised from folder_, so folder_ has to stay declared first.
    static inline const zendri::test::TempDir folder_;
    static inline const std::filesystem::path dir_ = folder_.path();
    sfizz_synth_t* s_ = nullptr;
};

// A held tone that ends 10 ms after its release.
const char* kHeld = "<region> sample=*sine ampeg_release=0.01\n";

// Two voices share key 60, one with id 5 and one without. Each kind of note-off must find its own
// voice, and the key counts as held until the identified note ends too.
TEST_F(SfzExtensions, IdentifiedNoteOffEndsOnlyItsVoiceAndKeepsTheKeyHeld) {
    load(kHeld);
    sfizz_send_note_on_with_id(s_, 0, 60, 100, 5);
    sfizz_send_note_on(s_, 0, 60, 100);
    render(s_, 256);
    EXPECT_EQ(voices(), 2);

    // The unidentified note-off leaves the identified voice and the key.
    sfizz_send_note_off(s_, 0, 60, 64);
    // 2400 frames are 50 ms at 48 kHz, well past the 10 ms (480 frame) release, so a released
    // voice is gone when the count is taken.
    render(s_, 2400);
    EXPECT_EQ(voices(), 1);
    EXPECT_TRUE(synth().key_held(60));

    EXPECT_FALSE(sfizz_send_note_off_with_id(s_, 0, 60, 64, 6));  // unknown id
    EXPECT_FALSE(sfizz_send_note_off_with_id(s_, 0, 61, 64, 5));  // id on another key
    EXPECT_FALSE(sfizz_send_note_off_with_id(s_, 0, 128, 64, 5));
    EXPECT_FALSE(sfizz_send_note_off_with_id(s_, 0, 60, 64, -1));
    // Had one of the four refused note-offs released the voice, it would now be in its tail. The
    // next checks confirm that id 5 can still be ended normally.
    render(s_, 256);
    EXPECT_EQ(voices(), 1);

    EXPECT_TRUE(sfizz_send_note_off_with_id(s_, 0, 60, 64, 5));
    EXPECT_FALSE(sfizz_has_identified_notes(s_));
    render(s_, 2400);
    EXPECT_EQ(voices(), 0);
    EXPECT_FALSE(synth().key_held(60));
    EXPECT_FALSE(sfizz_send_note_off_with_id(s_, 0, 60, 64, 5));  // already ended
}

// Two ids overlap on one key: ending id 5 removes only its own voice, and key_held turns false
// only once id 6 has ended as well.
TEST_F(SfzExtensions, KeyIsFreedByTheLastIdentifiedNoteOnIt) {
    load(kHeld);
    sfizz_send_note_on_with_id(s_, 0, 60, 100, 5);
    sfizz_send_note_on_with_id(s_, 10, 60, 90, 6);
    render(s_, 256);
    EXPECT_EQ(voices(), 2);
    EXPECT_TRUE(sfizz_send_note_off_with_id(s_, 0, 60, 64, 5));
    render(s_, 2400);
    EXPECT_EQ(voices(), 1);
    EXPECT_TRUE(synth().key_held(60));
    EXPECT_TRUE(sfizz_has_identified_notes(s_));
    EXPECT_TRUE(sfizz_send_note_off_with_id(s_, 0, 60, 64, 6));
    render(s_, 2400);
    EXPECT_EQ(voices(), 0);
    EXPECT_FALSE(synth().key_held(60));
}

// The note-off is accepted before any frame is rendered, so an id must be known from the moment
// its note-on is sent. Both events then take effect within the first 256-frame block.
TEST_F(SfzExtensions, NoteOnAndOffWithIdInsideOneBlock) {
    load(kHeld);
    sfizz_send_note_on_with_id(s_, 0, 62, 100, 1);
    EXPECT_TRUE(sfizz_send_note_off_with_id(s_, 100, 62, 0, 1));
    render(s_, 256);
    render(s_, 2400);
    EXPECT_EQ(voices(), 0);
    EXPECT_FALSE(synth().key_held(62));
}

TEST_F(SfzExtensions, IdentifiedNoteTableHoldsAtMost1024Notes) {
    load(kHeld);
    // Ids 0 to 1024 are 1025 notes, one more than the table holds. The last, id 1024 on key 0,
    // finds no room, while id 1023 on key 127 takes the final entry.
    for (int id = 0; id < 1025; ++id) sfizz_send_note_on_with_id(s_, 0, id % 128, 100, id);
    render(s_, 256);
    EXPECT_TRUE(sfizz_has_identified_notes(s_));
    EXPECT_FALSE(sfizz_send_note_off_with_id(s_, 0, 1024 % 128, 64, 1024));  // dropped
    EXPECT_TRUE(sfizz_send_note_off_with_id(s_, 0, 1023 % 128, 64, 1023));
    sfizz_send_note_on_with_id(s_, 0, 5, 100, 2000);  // room again
    EXPECT_TRUE(sfizz_send_note_off_with_id(s_, 0, 5, 64, 2000));

    // Every way of ending all notes empties the table.
    for (int way = 0; way < 3; ++way) {
        // Way 0 is the direct call, way 1 sends CC 120 (all sound off) and way 2 sends CC 123 (all
        // notes off).
        sfizz_send_note_on_with_id(s_, 0, 60, 100, 7);
        if (way == 0) sfizz_all_sound_off(s_);
        else sfizz_send_cc(s_, 0, way == 1 ? 120 : 123, 0);
        // Checked before rendering: the table must be empty as soon as the call returns, not after
        // the next block.
        EXPECT_FALSE(sfizz_has_identified_notes(s_)) << way;
        render(s_, 2400);
    }
    sfizz_send_note_on_with_id(s_, 0, 60, 100, 7);
    ASSERT_TRUE(sfizz_load_file(s_, (dir_ / "ext.sfz").c_str()));
    EXPECT_FALSE(sfizz_has_identified_notes(s_));
}

// Release samples held back by the sustain pedal play when it goes up, and
// only while the attack voice of the same note id still sounds.
TEST_F(SfzExtensions, SustainedReleaseTriggerFollowsItsNoteId) {
    struct Case {
        const char* attack;
        int attack_voices;  // still sounding when the pedal goes up
        int release_voices_at_pedal_up;
    };
    // With the pedal down the sine keeps sounding; at pedal-up it enters its 0.5 s release and the
    // release sample joins it, giving 1 + 1 voices. The blip lasts 480 frames, so it is over
    // within the first 2400 and its release sample must stay silent, giving 0 + 0.
    const Case cases[] = {
        {"<region> key=60 sample=*sine ampeg_release=0.5\n", 1, 1},
        {"<region> key=60 sample=blip.wav\n", 0, 0},  // ended by itself
    };
    for (const Case& c : cases) {
        // dc25.wav lasts a full second, so a release voice once started is sure to be counted
        // after the 256 frames rendered below.
        load(std::string(c.attack) + "<region> key=60 trigger=release sample=dc25.wav\n");
        sfizz_send_cc(s_, 0, 64, 127);
        sfizz_send_note_on_with_id(s_, 0, 60, 100, 9);
        render(s_, 2400);
        ASSERT_TRUE(sfizz_send_note_off_with_id(s_, 0, 60, 64, 9));
        render(s_, 2400);
        const int before = voices();
        EXPECT_EQ(before, c.attack_voices) << c.attack;  // nothing released while the pedal is down
        sfizz_send_cc(s_, 0, 64, 0);
        render(s_, 256);
        EXPECT_EQ(voices(), before + c.release_voices_at_pedal_up) << c.attack;
    }
}

TEST_F(SfzExtensions, ReleaseTriggerWaitsForTheAttackVoiceOfItsOwnId) {
    // Note 9's attack has ended; note 10 on the same key still sounds: the
    // release of 9 must not ride on 10's voice.
    load("<region> key=60 lovel=100 sample=blip.wav\n<region> key=60 hivel=99 sample=*sine\n"
         "<region> key=60 trigger=release sample=dc25.wav\n");
    sfizz_send_cc(s_, 0, 64, 127);
    // Velocity picks the attack: 110 plays the 480-frame blip for id 9, and 50 plays the endless
    // sine for id 10. After 2400 frames only the sine is left.
    sfizz_send_note_on_with_id(s_, 0, 60, 110, 9);
    sfizz_send_note_on_with_id(s_, 0, 60, 50, 10);
    render(s_, 2400);
    EXPECT_EQ(voices(), 1);
    ASSERT_TRUE(sfizz_send_note_off_with_id(s_, 0, 60, 64, 9));
    sfizz_send_cc(s_, 0, 64, 0);
    render(s_, 256);
    // The one voice is the sine of note 10. A count of 2 would mean that the release sample of
    // note 9 had started because of it.
    EXPECT_EQ(voices(), 1);
}

TEST_F(SfzExtensions, QuiescentOnlyAfterTailsAndQueuedEvents) {
    load(kHeld);
    EXPECT_TRUE(sfizz_is_quiescent(s_));
    sfizz_send_note_on(s_, 100, 60, 100);
    EXPECT_FALSE(sfizz_is_quiescent(s_));  // a queued note would be lost by skipping
    render(s_, 256);
    EXPECT_FALSE(sfizz_is_quiescent(s_));
    sfizz_send_note_off(s_, 0, 60, 0);
    render(s_, 256);
    EXPECT_FALSE(sfizz_is_quiescent(s_));  // in its 10 ms tail
    // With the 256 frames before it this makes 736 frames since the note-off, past the 480 of the
    // release.
    render(s_, 480);
    EXPECT_TRUE(sfizz_is_quiescent(s_));
}

TEST_F(SfzExtensions, SkipBlockAdvancesTheMidiClockOnly) {
    load(kHeld);
    sfizz_send_note_on(s_, 0, 60, 100);
    render(s_, 256);
    const int64_t clock = synth().midi_clock();
    // Zero and negative frame counts must leave the clock alone; further down a null synth must be
    // accepted without a crash.
    sfizz_skip_block(s_, 0);
    sfizz_skip_block(s_, -5);
    EXPECT_EQ(synth().midi_clock(), clock);
    sfizz_skip_block(s_, 512);
    EXPECT_EQ(synth().midi_clock(), clock + 512);
    EXPECT_EQ(voices(), 1);  // voices are left alone
    sfizz_skip_block(nullptr, 512);
}

TEST_F(SfzExtensions, IdentifiedNotesAndSkippingAllocateNothing) {
    load(kHeld + std::string("<region> key=70 trigger=release sample=blip.wav\n"));
    std::vector<float> l(256), r(256);
    float* ch[2] = {l.data(), r.data()};
    // The trap comes after the load and the buffers, whose allocations are not under test. From
    // here on, notes, pedal, rendering and skipping must not allocate on this thread.
    zendri::test::AllocTrap trap(zendri::test::AllocTrap::Scope::ThisThread);  // loads run elsewhere
    for (int round = 0; round < 4; ++round) {
        sfizz_send_cc(s_, 0, 64, round % 2 ? 127 : 0);
        // Keys run from 50 to 79 and the ids 30 to 39 reuse keys 50 to 59, so some keys carry two
        // notes. Id 20 lands on key 70 and also exercises the release region. The note-offs below
        // must use the same key formula, since an id is refused on another key.
        for (int id = 0; id < 40; ++id) sfizz_send_note_on_with_id(s_, id % 5, 50 + id % 30, 100, id);
        sfizz_render_block(s_, ch, 2, 256);
        for (int id = 0; id < 40; ++id) sfizz_send_note_off_with_id(s_, 0, 50 + id % 30, 0, id);
        sfizz_send_cc(s_, 0, 64, 0);
        // Eight blocks are 2048 frames, enough for the 480-frame tails and the 480-frame blip to
        // run out before the quiescence check.
        for (int i = 0; i < 8; ++i) sfizz_render_block(s_, ch, 2, 256);
        if (sfizz_is_quiescent(s_)) sfizz_skip_block(s_, 256);
    }
    EXPECT_EQ(trap.count(), 0u);
}

TEST_F(SfzExtensions, ResetRoundRobinStartsEverySequenceAgain) {
    load("<region> seq_length=2 seq_position=1 sample=dc25.wav\n"
         "<region> seq_length=2 seq_position=2 sample=dc50.wav\n");
    // Measures from frame 512 on, away from the note's start, and silences the voice so that it
    // can't add to the next measurement.
    auto level = [&] {
        sfizz_send_note_on(s_, 0, 60, 127);
        const Stereo out = render(s_, 1024);
        sfizz_all_sound_off(s_);
        return rms(out.l, 512, 1024);
    };
    const double first = level();
    const double second = level();
    // dc50.wav has twice the level of dc25.wav, so a ratio of 2 shows that position 1 played first
    // and position 2 second.
    EXPECT_NEAR(second / first, 2.0, 0.01);
    sfizz_reset_round_robin(s_);
    EXPECT_NEAR(level(), first, 1e-6);
}

TEST_F(SfzExtensions, RamLoadingHoldsWholeFilesAndSwitchesBack) {
    load("<region> sample=noise.wav offset=100\n");
    sfizz_set_preload_size(s_, 4096);
    const FileData* f = synth().region(0).file;
    ASSERT_NE(f, nullptr);
    for (int round = 0; round < 2; ++round) {
        sfizz_set_ram_loading(s_, true);
        EXPECT_EQ(f->preloaded_frames(), 3 * 48000);
        sfizz_set_ram_loading(s_, false);
        // The region's offset is added to the preload size, so the prefix still covers 4096 frames
        // from where playback starts: 4196 in all. The second round checks that the switch can be
        // repeated.
        EXPECT_EQ(f->preloaded_frames(), 4096 + 100);
    }
    // Whole files play exactly as streamed ones, with no stream queued.
    auto play = [&] {
        sfizz_send_note_on(s_, 0, 60, 127);
        // 96000 frames reach far beyond the 4196-frame prefix, so without RAM loading the voice
        // depends on streamed data.
        Stereo out = render(s_, 2 * 48000, 1024);
        sfizz_all_sound_off(s_);
        return out;
    };
    sfizz_set_ram_loading(s_, true);
    const Stereo whole = play();
    // The status tells the two paths apart: it stays Preloaded when the whole file is in memory
    // and ends as Done after a stream has run.
    EXPECT_EQ(f->status.load(), int(FileStatus::Preloaded));
    sfizz_set_ram_loading(s_, false);
    const Stereo reference = play();
    EXPECT_EQ(f->status.load(), int(FileStatus::Done));
    EXPECT_EQ(whole.l, reference.l);

    // Loading an instrument switches RAM loading off.
    ASSERT_TRUE(sfizz_load_file(s_, (dir_ / "ext.sfz").c_str()));
    EXPECT_FALSE(synth().pool().ram_loading());
    EXPECT_LT(synth().region(0).file->preloaded_frames(), 3 * 48000);
}

TEST_F(SfzExtensions, BankResidencyMakesPlayedSamplesWholeUntilSwitchedOff) {
    load("<region> sample=noise.wav\n");
    sfizz_set_preload_size(s_, 4096);
    sfizz_send_note_on(s_, 0, 60, 127);
    // Rendered from the short prefix plus streaming, this is what the resident and later streamed
    // playback must match sample for sample.
    const Stereo reference = render(s_, 48000, 1024);
    sfizz_all_sound_off(s_);
    synth().pool().wait_for_background_loading();

    sfizz_set_bank_residency(s_, true);
    const FileData* f = synth().region(0).file;
    EXPECT_EQ(f->preloaded_frames(), 4096);  // nothing played yet
    sfizz_send_note_on(s_, 0, 60, 127);
    const Stereo resident = render(s_, 48000, 1024, false);
    sfizz_all_sound_off(s_);
    // Only 48000 frames were rendered, yet all 144000 are now held: playing a sample brings in the
    // whole file, not just the part heard.
    EXPECT_EQ(f->preloaded_frames(), 3 * 48000);
    EXPECT_EQ(resident.l, reference.l);

    // Residency survives loading an instrument; switching it off restores
    // the prefix.
    ASSERT_TRUE(sfizz_load_file(s_, (dir_ / "ext.sfz").c_str()));
    EXPECT_TRUE(synth().pool().bank_residency());
    sfizz_send_note_on(s_, 0, 60, 127);
    render(s_, 256, 256, false);
    sfizz_all_sound_off(s_);
    // The region is looked up again after the reload instead of using the earlier pointer, which
    // belonged to the previous load.
    f = synth().region(0).file;
    EXPECT_EQ(f->preloaded_frames(), 3 * 48000);
    sfizz_set_bank_residency(s_, false);
    // This region has no offset, so the prefix is exactly the preload size, which has also
    // outlasted the reload.
    EXPECT_EQ(f->preloaded_frames(), 4096);
    // Later voices stream again.
    sfizz_send_note_on(s_, 0, 60, 127);
    EXPECT_EQ(render(s_, 48000, 1024).l, reference.l);
    EXPECT_EQ(f->status.load(), int(FileStatus::Done));
}

}  // namespace
}  // namespace zendri::sfz

namespace zendri::sfz {
namespace {

// Each getter is given only a few of its output pointers and must fill those while passing over
// the null ones.
TEST(SfzCacheStats, ReportTheProcessCachesAndSkipNullPointers) {
    int mode = -1;
    uint64_t hits = 7, capacity = 7;
    sfizz_get_shared_preload_stats(&mode, &hits, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
    EXPECT_EQ(mode, SharedPreloadRegistry::instance().mode());
    EXPECT_EQ(hits, SharedPreloadRegistry::instance().stats().hits);
    // Set back to -1 so that the second getter has to write mode itself and can't pass on the
    // value left by the first.
    mode = -1;
    sfizz_get_stream_buffer_cache_stats(&mode, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, &capacity);
    EXPECT_EQ(mode, StreamBufferCache::instance().mode());
    EXPECT_EQ(capacity, 8388608u);
}

}  // namespace
}  // namespace zendri::sfz
