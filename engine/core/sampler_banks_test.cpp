// Sampler banks against instruments written at test time: bank selection and
// loading, per-track replacement through the block-boundary swap (claimed by
// a fake callback thread), effect samplers, refusals and error texts.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/sampler/sfizz_node.h"
#include "sfz/test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using namespace std::chrono_literals;
using namespace zendri::sfz::test;
using Replacements = std::vector<AudioEngine::PendingSfzReplacement>;

class SamplerBanks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Two seconds of half-scale sine per bank, looped (a whole number of
        // cycles), so a held note sounds until released, however slowly a
        // busy machine gets from the note to the bank change.
        const std::string out = python_fixture(dir_, R"(
def write(name, f):
    t = np.arange(96000) / 48000.0
    pcm = np.round(0.5 * np.sin(2 * np.pi * f * t) * 32767).astype('<i2').tobytes()
    w = wave.open(DIR + '/' + name, 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(pcm); w.close()
write('a.wav', 440); write('b.wav', 660)
print('ok')
)");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
        for (const char* name : {"a", "b"})
            write_text(dir_ / (std::string(name) + ".sfz"), std::string("<region> sample=") + name +
                                                                ".wav pitch_keycenter=69 amp_veltrack=0 "
                                                                "loop_mode=loop_continuous loop_start=0 loop_end=95999\n");
        std::filesystem::create_directories(dir_ / "resources/sfz");
        // The folder lives as long as the program: a repeated run finds these already there.
        const auto again = std::filesystem::copy_options::overwrite_existing;
        std::filesystem::copy_file(dir_ / "a.sfz", dir_ / "resources/sfz/default_gm.sfz", again);
        std::filesystem::copy_file(dir_ / "a.wav", dir_ / "resources/sfz/a.wav", again);
    }
    void TearDown() override { EngineTestSeam::fake_running_stream(engine, false); }
    static std::string path(const char* name) { return (dir_ / name).string(); }

    void setup_tracks(std::size_t n, const std::vector<std::uint8_t>& mask = {},
                      const std::vector<std::string>& paths = {}) {
        engine.set_channel_strip_count(n);
        engine.cmd_setup_track_nodes(n, mask, paths);
        ASSERT_TRUE(engine.publish_graph_plan());
    }
    bool edge(std::uint32_t from, std::uint32_t to) const {
        for (const Connection& c : engine.audio_graph().connections())
            if (c.source_id == from && c.dest_id == to) return true;
        return false;
    }
    std::uint64_t generation() const { return engine.sfz_publication_count(); }

    // A device thread that keeps the loudest sample of its latest block.
    std::unique_ptr<test::CallbackThread> start_device() {
        test::CallbackPace pace;
        pace.pause = 200us;
        pace.each_block = [this](const std::vector<float>& out) {
            float p = 0.0f;
            for (float v : out) p = std::max(p, std::fabs(v));
            last_peak.store(p);
        };
        return std::make_unique<test::CallbackThread>(engine, std::move(pace));
    }

    static inline const zendri::test::TempDir folder_;
    static inline const std::filesystem::path dir_ = folder_.path();
    AudioEngine engine;
    std::atomic<float> last_peak{0.0f};
};

TEST_F(SamplerBanks, SelectingABankChecksTheFileAndRefusesOnceTracksExist) {
    EXPECT_FALSE(engine.cmd_select_sfz_bank(""));
    EXPECT_FALSE(engine.cmd_select_sfz_bank(path("missing.sfz")));
    EXPECT_FALSE(engine.cmd_select_sfz_bank(dir_.string()));  // a folder is no bank
    EXPECT_EQ(engine.selected_sfz_bank(), "");
    EXPECT_TRUE(engine.cmd_select_sfz_bank(path("a.sfz")));
    EXPECT_EQ(engine.selected_sfz_bank(), path("a.sfz"));
    EXPECT_FALSE(engine.preview_sampler_node()->loaded);  // selecting creates or loads nothing
    EXPECT_FALSE(engine.cmd_select_sfz_bank(path("missing.sfz")));
    EXPECT_EQ(engine.selected_sfz_bank(), path("a.sfz"));

    setup_tracks(2);
    EXPECT_FALSE(engine.cmd_select_sfz_bank(path("b.sfz")));
    EXPECT_EQ(engine.selected_sfz_bank(), path("a.sfz"));
    EXPECT_FALSE(engine.cmd_ensure_preview_sfizz());  // a project with tracks has no preview
    EXPECT_EQ(engine.preview_sampler_node(), nullptr);
    for (std::uint32_t t = 0; t < 2; ++t) EXPECT_EQ(engine.track_sampler(t)->sfz_path, path("a.sfz"));
}

TEST_F(SamplerBanks, ZeroTrackBankLoadsColdThenSwapsIntoThePreview) {
    SfizzNode* preview = engine.preview_sampler_node();
    ASSERT_TRUE(engine.cmd_load_sfz_bank(path("a.sfz"), {}));
    EXPECT_EQ(engine.preview_sampler_node(), preview);  // the idle preview is reused in place
    EXPECT_EQ(preview->sfz_path, path("a.sfz"));
    EXPECT_EQ(engine.selected_sfz_bank(), path("a.sfz"));
    EXPECT_EQ(generation(), 0u);
    EXPECT_TRUE(engine.cmd_load_sfz_bank(path("a.sfz"), {}));  // same bank: nothing published
    EXPECT_EQ(generation(), 0u);

    // A loaded preview keeps its node: the new instrument is swapped in.
    ASSERT_TRUE(engine.cmd_load_sfz_bank(path("b.sfz"), {}));
    EXPECT_EQ(engine.preview_sampler_node(), preview);
    EXPECT_EQ(preview->sfz_path, path("b.sfz"));
    EXPECT_EQ(engine.selected_sfz_bank(), path("b.sfz"));
    EXPECT_EQ(generation(), 1u);
    EXPECT_TRUE(edge(AudioEngine::kPreviewSamplerId, AudioEngine::kMasterId));

    EXPECT_FALSE(engine.cmd_load_sfz_bank(path("missing.sfz"), {}));
    EXPECT_FALSE(engine.cmd_load_sfz_bank("", {}));
    EXPECT_EQ(preview->sfz_path, path("b.sfz"));
    EXPECT_EQ(engine.selected_sfz_bank(), path("b.sfz"));

    // The default bank: the same file with and without a trailing slash.
    ASSERT_TRUE(engine.load_default_sfz(dir_.string()));
    const std::string gm = path("resources/sfz/default_gm.sfz");
    EXPECT_EQ(engine.selected_sfz_bank(), gm);
    EXPECT_EQ(generation(), 2u);
    EXPECT_TRUE(engine.load_default_sfz(dir_.string() + "/"));
    EXPECT_EQ(generation(), 2u);
    // An empty base is the working directory, which has no such bank.
    EXPECT_FALSE(engine.load_default_sfz(""));
    EXPECT_EQ(engine.selected_sfz_bank(), gm);
}

TEST_F(SamplerBanks, PreviewIsRebuiltFromTheBankOnlyWithoutTracks) {
    EXPECT_FALSE(engine.cmd_ensure_preview_sfizz());  // no bank yet
    ASSERT_TRUE(engine.cmd_select_sfz_bank(path("a.sfz")));
    setup_tracks(1);
    setup_tracks(0);  // back to zero tracks: the preview was destroyed with the first track
    ASSERT_EQ(engine.preview_sampler_node(), nullptr);
    ASSERT_TRUE(engine.cmd_ensure_preview_sfizz());
    ASSERT_NE(engine.preview_sampler_node(), nullptr);
    EXPECT_EQ(engine.preview_sampler_node()->sfz_path, path("a.sfz"));
    EXPECT_NE(engine.audio_graph().find_node(AudioEngine::kPreviewSamplerId), nullptr);
    EXPECT_TRUE(edge(AudioEngine::kPreviewSamplerId, AudioEngine::kMasterId));
    EXPECT_TRUE(engine.cmd_ensure_preview_sfizz());  // already serving the bank
}

TEST_F(SamplerBanks, BankReachesEveryTrackSamplerExceptTracksWithTheirOwnPath) {
    ASSERT_TRUE(engine.cmd_select_sfz_bank(path("a.sfz")));
    setup_tracks(3);
    std::vector<SfizzNode*> live;
    for (std::size_t t = 0; t < engine.track_sampler_count(); ++t) live.push_back(engine.track_sampler(t));
    live[0]->set_gain(0.25f);

    // Track 1 keeps its own instrument (already a): only tracks 0 and 2 change.
    const std::vector<std::string> own{"", path("a.sfz"), ""};
    ASSERT_TRUE(engine.cmd_load_sfz_bank(path("b.sfz"), own));
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(engine.selected_sfz_bank(), path("b.sfz"));
    const char* expected[] = {"b.sfz", "a.sfz", "b.sfz"};
    for (std::size_t t = 0; t < 3; ++t) {
        EXPECT_EQ(engine.track_sampler(t), live[t]) << t;  // same node, same id
        EXPECT_EQ(live[t]->id, 2000u + t);
        EXPECT_EQ(live[t]->sfz_path, path(expected[t])) << t;
    }
    EXPECT_FLOAT_EQ(live[0]->gain, 0.25f);
    EXPECT_TRUE(engine.cmd_load_sfz_bank(path("b.sfz"), own));  // every track served: no publication
    EXPECT_EQ(generation(), 1u);

    // One track's instrument fails: nothing changes anywhere.
    EXPECT_FALSE(engine.cmd_load_sfz_bank(path("a.sfz"), {"", path("missing.sfz"), ""}));
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(engine.selected_sfz_bank(), path("b.sfz"));
    for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(live[t]->sfz_path, path(expected[t])) << t;
}

TEST_F(SamplerBanks, WithoutSampledTracksTheBankIsValidatedThenSelected) {
    ASSERT_TRUE(engine.cmd_select_sfz_bank(path("a.sfz")));
    setup_tracks(2, {0, 0});
    EXPECT_FALSE(engine.cmd_load_sfz_bank(path("missing.sfz"), {}));
    EXPECT_EQ(engine.selected_sfz_bank(), path("a.sfz"));
    ASSERT_TRUE(engine.cmd_load_sfz_bank(path("b.sfz"), {}));
    EXPECT_EQ(engine.selected_sfz_bank(), path("b.sfz"));
    EXPECT_EQ(generation(), 1u);  // an empty publication carries the bank
    EXPECT_TRUE(engine.cmd_load_sfz_bank(path("b.sfz"), {}));
    EXPECT_EQ(generation(), 1u);
}

TEST_F(SamplerBanks, RunningCallbackSwapsAtABlockBoundaryWhileTheOldBankRingsOut) {
    ASSERT_TRUE(engine.cmd_select_sfz_bank(path("a.sfz")));
    setup_tracks(1);
    SfizzNode* live = engine.track_sampler(0);
    ScheduledEvent on;
    on.type = EventType::NoteOn;
    on.data1 = 69;
    on.data2 = 127;
    live->handle_event(on, 0, false);
    const auto device = start_device();
    device->wait_blocks(4);
    live->wait_for_background_loading_for_test();
    device->wait_blocks(4);
    ASSERT_GT(last_peak.load(), 0.05f);  // the held note sounds

    ASSERT_TRUE(engine.cmd_load_sfz_bank(path("b.sfz"), {}));
    EXPECT_EQ(engine.graph_lock_state().acquire_count.load(), 0u);  // claimed by the callback, never forced
    EXPECT_FALSE(engine.get_device_events().stream_died);
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(engine.track_sampler(0), live);
    EXPECT_EQ(live->sfz_path, path("b.sfz"));
    // The new bank has no note; what still sounds is the old bank's held note.
    EXPECT_TRUE(live->retiring.load());
    device->wait_blocks(4);
    EXPECT_GT(last_peak.load(), 0.05f);

    // While the old generation still sounds, a further swap is abandoned whole.
    EXPECT_FALSE(engine.cmd_load_sfz_bank(path("a.sfz"), {}));
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(engine.selected_sfz_bank(), path("b.sfz"));
    EXPECT_EQ(live->sfz_path, path("b.sfz"));
}

// The callback's side of the swap, with a note sounding in the old bank: the
// blocks that claim and apply a bank's publication allocate nothing.
TEST_F(SamplerBanks, BlockBoundarySwapAllocatesNothing) {
    ASSERT_TRUE(engine.cmd_select_sfz_bank(path("a.sfz")));
    setup_tracks(1);
    SfizzNode* live = engine.track_sampler(0);
    ScheduledEvent on;
    on.data1 = 69;
    on.data2 = 127;
    live->handle_event(on, 0, false);
    std::vector<float> out(512);
    engine.device_callback(nullptr, out.data(), 256, nullptr, 0);  // warm-up

    EngineTestSeam::fake_running_stream(engine, true);
    std::atomic<bool> published{false};
    std::size_t allocations = 0;
    std::thread device([&] {
        test::AllocTrap trap;
        while (!published.load()) engine.device_callback(nullptr, out.data(), 256, nullptr, 0);
        allocations = trap.count();
    });
    const bool loaded = engine.cmd_load_sfz_bank(path("b.sfz"), {});
    published.store(true);
    device.join();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(engine.graph_lock_state().acquire_count.load(), 0u) << "the callback claimed it";
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(engine.selected_sfz_bank(), path("b.sfz"));
    EXPECT_EQ(live->sfz_path, path("b.sfz"));
    EXPECT_TRUE(live->retiring.load());
}

TEST_F(SamplerBanks, UnclaimedPublicationIsAppliedUnderTheLockAfter500ms) {
    ASSERT_TRUE(engine.cmd_select_sfz_bank(path("a.sfz")));
    setup_tracks(1);
    EngineTestSeam::fake_running_stream(engine, true);  // running, but nobody calls back
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine.cmd_load_sfz_bank(path("b.sfz"), {}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_TRUE(engine.get_device_events().stream_died);
    EXPECT_EQ(engine.track_sampler(0)->sfz_path, path("b.sfz"));
    EXPECT_EQ(engine.graph_lock_state().depth.load(), 0);
}

TEST_F(SamplerBanks, PublicationRefusesBadEntriesAndASecondPublication) {
    ASSERT_TRUE(engine.cmd_select_sfz_bank(path("a.sfz")));
    setup_tracks(1);
    const auto fresh = [&] { return engine.prepare_sfz_node(2000, path("b.sfz"), nullptr); };
    struct Case {
        std::uint8_t kind;
        std::uint64_t index;
        bool with_sampler;
    };
    for (const Case c : {Case{3, 0, true}, Case{1, 1, true}, Case{2, 0, true}, Case{1, 0, false}}) {
        Replacements list;
        list.push_back({c.kind, c.index, c.with_sampler ? fresh() : nullptr});
        EXPECT_FALSE(engine.publish_prepared_sfz_replacements(std::move(list), std::string("x")))
            << int(c.kind) << " " << c.index;
        EXPECT_EQ(list.size(), 1u);  // the caller keeps its list
        EXPECT_EQ(list[0].prepared != nullptr, c.with_sampler);
    }
    EXPECT_EQ(engine.selected_sfz_bank(), path("a.sfz"));
    EXPECT_EQ(generation(), 0u);

    // A vanished target abandons the publication when it is applied.
    Replacements list;
    list.push_back({1, 0, fresh()});
    EngineTestSeam::mark_sfz_publication_pending(engine, true);
    EXPECT_EQ(test::error_of([&] { engine.publish_prepared_sfz_replacements(std::move(list), std::nullopt); }),
              "AudioEngine SFZ publication already pending");
    EngineTestSeam::mark_sfz_publication_pending(engine, false);
    engine.audio_graph().remove_node(2000);
    EXPECT_FALSE(engine.publish_prepared_sfz_replacements(std::move(list), std::string("x")));
    EXPECT_EQ(engine.track_sampler(0)->sfz_path, path("a.sfz"));
}

TEST_F(SamplerBanks, EffectSamplersAreWiredSwappedPreparedAndCleared) {
    setup_tracks(2);
    EXPECT_FALSE(engine.cmd_set_track_effect_sfz(2, path("a.sfz")));
    EXPECT_FALSE(engine.cmd_set_track_effect_sfz(0, path("missing.sfz")));
    ASSERT_TRUE(engine.cmd_set_track_effect_sfz(0, path("a.sfz")));
    SfizzNode* fx = engine.effect_sampler(0);
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->id, 3000u);
    EXPECT_TRUE(edge(3000, 2500));
    EXPECT_TRUE(engine.cmd_set_track_effect_sfz(0, path("a.sfz")));  // a cheap repeat
    EXPECT_EQ(generation(), 0u);
    ASSERT_TRUE(engine.cmd_set_track_effect_sfz(0, path("b.sfz")));  // live: swapped in place
    EXPECT_EQ(engine.effect_sampler(0), fx);
    EXPECT_EQ(fx->sfz_path, path("b.sfz"));
    EXPECT_EQ(generation(), 1u);

    EXPECT_FALSE(engine.prepare_track_effect_sfz(1, ""));
    EXPECT_FALSE(engine.prepare_track_effect_sfz(5, path("a.sfz")));
    EXPECT_FALSE(engine.prepare_track_effect_sfz(1, path("missing.sfz")));
    ASSERT_TRUE(engine.prepare_track_effect_sfz(1, path("a.sfz")));
    ASSERT_TRUE(engine.prepare_track_effect_sfz(1, path("a.sfz")));
    ASSERT_EQ(EngineTestSeam::prepared_effect_count(engine), 1u);
    SfizzNode* parsed = EngineTestSeam::prepared_effect_sampler(engine, 0);
    ASSERT_TRUE(engine.cmd_set_track_effect_sfz(1, path("a.sfz")));
    EXPECT_EQ(engine.effect_sampler(1), parsed);  // the prepared sampler went live
    EXPECT_EQ(EngineTestSeam::prepared_effect_count(engine), 0u);
    EXPECT_TRUE(edge(3001, 2501));

    engine.cmd_clear_track_effect_sfz(0);
    engine.cmd_clear_track_effect_sfz(0);  // nothing left: no-op
    engine.cmd_clear_track_effect_sfz(9);
    EXPECT_EQ(engine.effect_sampler(0), nullptr);
    EXPECT_EQ(engine.audio_graph().find_node(3000), nullptr);
    EXPECT_FALSE(edge(3000, 2500));
    EXPECT_NE(engine.audio_graph().find_node(3001), nullptr);
}

TEST_F(SamplerBanks, BankOperationsAnswerFalseDuringAnotherThreadsRender) {
    ASSERT_TRUE(engine.begin_offline_render());
    std::thread other([&] {
        EXPECT_FALSE(engine.cmd_select_sfz_bank(path("a.sfz")));
        EXPECT_FALSE(engine.cmd_load_sfz_bank(path("a.sfz"), {}));
        EXPECT_EQ(test::error_of([&] { engine.cmd_ensure_preview_sfizz(); }),
                  "AudioEngine::cmd_ensure_preview_sfizz rejected: offline render in progress (cancel or wait for "
                  "the render, then retry)");
    });
    other.join();
    EXPECT_EQ(engine.structural_ops_rejected_count(), 3u);
    EXPECT_EQ(engine.selected_sfz_bank(), "");
    engine.end_offline_render();
}

}  // namespace
}  // namespace zendri
