// Offline renders of a small session driven headlessly, read back independently
// and compared with the same session played block by block.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/media/audio_file_node.h"
#include "engine/graph/latency_test_node.h"
#include "engine/graph/node_ids.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"
#include "engine/media/offline_renderer.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "engine/sampler/sfizz_node.h"
#include "sfz/test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;

using zendri::test::TempDir;

// A decaying two-tone burst, different per clip, so that misplaced or mixed-up
// samples show.
std::vector<float> burst(std::size_t frames, double hz) {
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        const double env = std::exp(-3.0 * t);
        out[2 * i] = static_cast<float>(0.5 * env * std::sin(2.0 * M_PI * hz * t));
        out[2 * i + 1] = static_cast<float>(0.4 * env * std::sin(2.0 * M_PI * hz * 1.5 * t));
    }
    return out;
}

// Two beats at the default 120 bpm: one second.
std::uint32_t add_clip(AudioEngine& e, double start_beat, double hz, int track = -1) {
    return e.create_audio_file_node(burst(44100, hz), 2, 44100, start_beat, 2.0, 0.0, 1.0f, track, true, "");
}

// The same session played live, block by block, for `frames` frames.
std::vector<float> play_blocks(AudioEngine& e, std::size_t frames) {
    e.cmd_play();
    std::vector<float> out;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min<std::size_t>(512, frames - done);
        const std::vector<float> block = e.render_test_block(n, {}, 0);
        out.insert(out.end(), block.begin(), block.end());
        done += n;
    }
    return out;
}

// Decodes a float WAV (chunks walked by numpy) or a FLAC (decoded by flac to
// raw little-endian integers) to interleaved floats; neither path touches our
// writers' code.
std::vector<float> read_back(const std::string& path, int& channels) {
    static const char* script =
        "import sys, struct, subprocess, numpy as np\n"
        "p, out = sys.argv[1], sys.argv[2]\n"
        "if p.endswith('.flac'):\n"
        "    ch = int(subprocess.check_output(['metaflac', '--show-channels', p]))\n"
        "    bps = int(subprocess.check_output(['metaflac', '--show-bps', p]))\n"
        "    raw = subprocess.check_output(['flac', '-d', '-s', '-c', '--force-raw-format', '--endian=little', '--sign=signed', p])\n"
        "    b = np.frombuffer(raw, np.uint8).reshape(-1, bps // 8).astype(np.int32)\n"
        "    v = sum(b[:, k] << (8 * k) for k in range(bps // 8))\n"
        "    v = np.where(v >= 1 << (bps - 1), v - (1 << bps), v)\n"
        "    x = (v / float(1 << (bps - 1))).astype(np.float32)\n"
        "else:\n"
        "    d = open(p, 'rb').read(); i = 12; ch = 0; x = None\n"
        "    while i + 8 <= len(d):\n"
        "        cid, n = d[i:i + 4], struct.unpack('<I', d[i + 4:i + 8])[0]\n"
        "        if cid == b'fmt ': ch = struct.unpack('<H', d[i + 10:i + 12])[0]\n"
        "        if cid == b'data': x = np.frombuffer(d[i + 8:i + 8 + n], '<f4')\n"
        "        i += 8 + n + (n & 1)\n"
        "open(out, 'wb').write(np.asarray(x, '<f4').tobytes()); print(ch)\n";
    const std::string raw = path + ".f32";
    const std::string cmd = "/usr/bin/python3 -c \"$ZENDRI_READ_BACK\" '" + path + "' '" + raw + "'";
    ::setenv("ZENDRI_READ_BACK", script, 1);
    channels = 0;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    if (std::fscanf(p, "%d", &channels) != 1) channels = 0;
    if (::pclose(p) != 0 || !fs::exists(raw)) return {};
    std::vector<float> out(fs::file_size(raw) / sizeof(float));
    FILE* f = std::fopen(raw.c_str(), "rb");
    if (f) {
        if (std::fread(out.data(), sizeof(float), out.size(), f) != out.size()) out.clear();
        std::fclose(f);
    }
    fs::remove(raw);
    return out;
}

RenderConfig config_for(const std::string& path) {
    RenderConfig c;
    c.output_path = path;
    c.tail_seconds = 0.25;
    return c;
}

// Clips end at beat 2.5; the automatic end adds a beat, then the 0.25 s tail.
constexpr std::size_t kSessionFrames = 7 * 11025 + 11025;

// A session of one clip, a second long from the first beat.
class OneClipRender : public ::testing::Test {
protected:
    void SetUp() override {
        e.initialize();
        add_clip(e, 0.0, 440.0);
    }
    TempDir dir;
    AudioEngine e;
};

TEST(OfflineRenderer, MasterMixMatchesTheLivePathInWavAndFlac) {
    TempDir dir;
    AudioEngine e, live;
    for (AudioEngine* x : {&e, &live}) {
        x->initialize();
        add_clip(*x, 0.0, 440.0);
        add_clip(*x, 0.5, 660.0);
    }
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const std::vector<float> expected = play_blocks(live, kSessionFrames);

    struct Case {
        const char* name;
        RenderFormat format;
        RenderBitDepth depth;
        double tolerance;  // 24-bit: the writer scales by 2^23 - 1 and rounds
    };
    for (const Case& c : {Case{"mix.wav", RenderFormat::WAV, RenderBitDepth::Float32, 0.0},
                          Case{"mix.flac", RenderFormat::FLAC, RenderBitDepth::PCM24, 2.0 / 8388608.0}}) {
        SCOPED_TRACE(c.name);
        RenderConfig config = config_for(dir.file(c.name));
        config.format = c.format;
        config.bit_depth = c.depth;
        const RenderResult r = renderer->render(config);
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(r.total_frames, kSessionFrames);
        EXPECT_DOUBLE_EQ(r.duration_seconds, static_cast<double>(kSessionFrames) / 44100.0);
        int channels = 0;
        const std::vector<float> got = read_back(config.output_path, channels);
        EXPECT_EQ(channels, 2);
        ASSERT_EQ(got.size(), expected.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - expected[i]));
        EXPECT_LE(worst, c.tolerance);
        EXPECT_GT(r.peak_db, -10.0f);
    }
    EXPECT_FALSE(e.transport_state().is_playing);
    EXPECT_EQ(e.transport_state().position_samples, 0);
    EXPECT_FALSE(e.offline_render_in_progress());
}

TEST(OfflineRenderer, ExcludedClipIsSilentAndKeepsItsAudibility) {
    TempDir dir;
    AudioEngine e, live;
    e.initialize();
    live.initialize();
    add_clip(e, 0.0, 440.0);
    const std::uint32_t excluded = add_clip(e, 0.5, 660.0);
    add_clip(live, 0.0, 440.0);
    auto renderer = make_engine_offline_renderer(e, nullptr, {excluded});
    RenderConfig config = config_for(dir.file("x.wav"));
    config.end_beat = 3.0;  // with the tail: 7 quarter seconds
    const RenderResult r = renderer->render(config);
    ASSERT_TRUE(r.success) << r.error;
    int channels = 0;
    const std::vector<float> got = read_back(config.output_path, channels);
    const std::vector<float> expected = play_blocks(live, 7 * 11025);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-6) << i;
    EXPECT_EQ(e.audio_file_node(excluded)->audible_target, 1.0f);
    EXPECT_EQ(e.audio_file_node(excluded)->audible_gain, 1.0f);
}

TEST(OfflineRenderer, StemsWriteOneFilePerStemWithTheirOwnNodes) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    const std::uint32_t a = add_clip(e, 0.0, 440.0);
    const std::uint32_t b = add_clip(e, 2.0, 660.0);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config = config_for(dir.file("song.wav"));
    config.source = RenderSource::Stems;
    config.stems = {{"a", {a}, {}, {}}, {"b", {b}, {}, {}}};
    std::vector<float> percentages;
    const RenderResult r = renderer->render(config, [&](const RenderProgress& p) { percentages.push_back(p.percentage); });
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(r.output_paths, (std::vector<std::string>{dir.file("song_a.wav"), dir.file("song_b.wav")}));
    const std::vector<float> source_a = burst(44100, 440.0), source_b = burst(44100, 660.0);
    int channels = 0;
    const std::vector<float> stem_a = read_back(r.output_paths[0], channels);
    const std::vector<float> stem_b = read_back(r.output_paths[1], channels);
    ASSERT_EQ(stem_a.size(), (5 * 22050 + 11025) * 2u);
    ASSERT_EQ(stem_b.size(), stem_a.size());
    // Each stem holds its own clip where it plays and silence elsewhere.
    for (std::size_t i = 0; i < stem_a.size(); ++i) {
        const float want_a = i < source_a.size() ? source_a[i] : 0.0f;
        const float want_b = i >= 88200 && i < 88200 + source_b.size() ? source_b[i - 88200] : 0.0f;
        ASSERT_NEAR(stem_a[i], want_a, 1e-6) << i;
        ASSERT_NEAR(stem_b[i], want_b, 1e-6) << i;
    }
    ASSERT_FALSE(percentages.empty());
    for (std::size_t i = 1; i < percentages.size(); ++i) EXPECT_GE(percentages[i], percentages[i - 1]);
    EXPECT_NEAR(percentages.back(), 100.0f, 1e-3);
    EXPECT_NEAR(percentages[percentages.size() / 2], 50.0f, 1.0f);
}

// Track names become file names: none leaves the chosen folder, and two
// tracks of one name each keep their own file.
TEST_F(OneClipRender, StemFilesStayInTheFolderAndNeverShareAFile) {
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config = config_for(dir.file("song.wav"));
    config.source = RenderSource::Stems;
    config.stems = {{"../escape", {}, {}, {}}, {"Kick", {}, {}, {}}, {"Kick", {}, {}, {}}};
    const RenderResult r = renderer->render(config);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.output_paths, (std::vector<std::string>{dir.file("song_.._escape.wav"), dir.file("song_Kick.wav"),
                                                        dir.file("song_Kick (2).wav")}));
    for (const std::string& path : r.output_paths) EXPECT_TRUE(fs::is_regular_file(path)) << path;
}

TEST_F(OneClipRender, CancelStopsTheRenderAndTheNextOneRuns) {
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config = config_for(dir.file("c.wav"));
    int calls = 0;
    const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
        if (++calls == 3) std::thread([&] { renderer->cancel(); }).join();
    });
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(fs::exists(config.output_path));
    EXPECT_FALSE(renderer->is_rendering());
    EXPECT_FALSE(e.offline_render_in_progress());

    // A cancel while idle cancels the next render at once; the one after runs.
    renderer->cancel();
    EXPECT_TRUE(renderer->render(config).cancelled);
    EXPECT_TRUE(renderer->render(config).success);
}

TEST_F(OneClipRender, FailuresAreReportedNotThrown) {
    auto renderer = make_engine_offline_renderer(e, nullptr, {});

    RenderConfig bad = config_for(dir.file("missing/dir/out.wav"));
    RenderResult r = renderer->render(bad);
    EXPECT_FALSE(r.success);
    // A folder that takes no temporary file is named.
    EXPECT_EQ(r.error, "Failed to write output file: " + bad.output_path + ": cannot create a temporary file in the "
                       "folder '" + dir.file("missing/dir") + "': No such file or directory");

    // A stem that cannot be written stops the stems; those before it stay.
    RenderConfig stems = config_for(dir.file("song.wav"));
    stems.source = RenderSource::Stems;
    stems.stems = {{"a", {}, {}, {}}, {"b", {}, {}, {}}, {"c", {}, {}, {}}};
    fs::create_directories(dir.file("song_b.wav"));
    r = renderer->render(stems);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error,
              "Failed to write stem file: " + dir.file("song_b.wav") + ": cannot create the file: Is a directory");
    EXPECT_EQ(r.output_paths, std::vector<std::string>{dir.file("song_a.wav")});
    EXPECT_TRUE(fs::exists(dir.file("song_a.wav")));
    EXPECT_FALSE(fs::exists(dir.file("song_c.wav")));

    RenderConfig ok = config_for(dir.file("ok.wav"));
    ASSERT_TRUE(e.begin_offline_render());  // another render holds the engine
    r = renderer->render(ok);
    EXPECT_EQ(r.error, "Render session busy: another render is in progress");
    e.end_offline_render();

    std::string nested;
    r = renderer->render(ok, [&](const RenderProgress&) {
        if (nested.empty()) nested = renderer->render(ok).error;
    });
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(nested, "Render already in progress");

    RenderConfig empty = config_for(dir.file("empty.wav"));
    empty.start_beat = 4.0;
    empty.end_beat = 2.0;
    empty.tail_seconds = -1.0;
    EXPECT_EQ(renderer->render(empty).error, "Nothing to render (empty project or invalid range)");
}

// A loaded plug-in node whose backend the test steers.
test::TestPluginBackend* add_steered_plugin(AudioEngine& e, std::uint32_t id) {
    auto owned = std::make_unique<test::TestPluginBackend>("Steered " + std::to_string(id));
    test::TestPluginBackend* backend = owned.get();
    auto node = std::make_unique<PluginNode>();
    node->id = id;
    node->attach_backend(std::move(owned));
    EXPECT_TRUE(node->activate(512, 44100.0));
    EngineTestSeam::adopt_plugin_node(e, std::move(node));
    return backend;
}

// A render that fails at any step gives the engine back whole: no graph lock,
// no claim, plug-ins in real time, bypass, metronome and transport as they
// were, and the engine plays and renders again afterwards.
TEST_F(OneClipRender, ARenderThatFailsGivesTheEngineBack) {
    test::TestPluginBackend* plugin = add_steered_plugin(e, 7100);
    PluginNode& node = *e.plugin_node(7100);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const std::uint64_t windows = e.graph_lock_state().acquire_count.load();
    e.metronome_node()->enabled = 1;
    struct Case {
        const char* name;
        double tail_seconds;
        std::string path;
        std::function<void()> in_callback;
        std::string error;  // expected, or its start when it ends in "..."
        bool takes_engine;
    };
    const Case cases[] = {
        {"allocation", 0.25, "a.wav", [] { throw std::bad_alloc(); }, "Render failed: out of memory", true},
        {"callback", 0.25, "b.wav", [] { throw std::runtime_error("the callback broke"); },
         "Render failed: the callback broke", true},
        {"writer", 0.25, "missing/dir/c.wav", nullptr, "Failed to write output file: ", true},
        {"too long", 1e12, "d.wav", nullptr, "Render too long: ", false},
        {"not a number", std::nan(""), "e.wav", nullptr, "Invalid render settings: ", false},
        {"infinite", INFINITY, "f.wav", nullptr, "Invalid render settings: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t acquired = e.graph_lock_state().acquire_count.load();
        RenderConfig config = config_for(dir.file(c.path));
        config.tail_seconds = c.tail_seconds;
        config.bypass_fx = true;
        config.include_metronome = false;
        bool offline_seen = false;
        int calls = 0;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
            offline_seen = plugin->offline_processing && node.is_bypassed.load();
            if (++calls == 3 && c.in_callback) c.in_callback();
        });
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
        EXPECT_EQ(offline_seen, c.takes_engine);
        EXPECT_EQ(e.graph_lock_state().acquire_count.load() - acquired, c.takes_engine ? 1u : 0u);
        EXPECT_EQ(e.graph_lock_state().depth.load(), 0);
        EXPECT_FALSE(e.offline_render_in_progress());
        EXPECT_FALSE(renderer->is_rendering());
        EXPECT_FALSE(plugin->offline_processing);
        EXPECT_FALSE(node.offline_render_mode());
        EXPECT_FALSE(node.is_bypassed.load());
        EXPECT_EQ(e.metronome_node()->enabled, 1);
        EXPECT_FALSE(e.transport_state().is_playing);
        EXPECT_EQ(e.transport_state().position_samples, 0);
        EXPECT_TRUE(e.audio_graph().solo_ids.empty());
    }
    EXPECT_EQ(e.graph_lock_state().acquire_count.load() - windows, 3u);
    const RenderResult ok = renderer->render(config_for(dir.file("ok.wav")));
    EXPECT_TRUE(ok.success) << ok.error;
    const std::vector<float> live = play_blocks(e, 4096);
    EXPECT_GT(*std::max_element(live.begin(), live.end()), 0.1f);
}

// Every loaded plug-in renders in offline mode and is put back; the longest
// tail of the plug-ins that play extends the render past a shorter
// tail_seconds, and a bypassed plug-in's tail does not.
TEST_F(OneClipRender, PluginsRenderOfflineAndTheLongestTailExtendsTheRender) {
    test::TestPluginBackend* first = add_steered_plugin(e, 7200);
    test::TestPluginBackend* second = add_steered_plugin(e, 7201);
    first->tail_now = 4410;
    second->tail_now = 22050;  // half a second, longer than the 0.25 s asked for
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    std::vector<bool> modes;
    RenderResult r = renderer->render(config_for(dir.file("t.wav")), [&](const RenderProgress&) {
        if (modes.empty()) modes = {first->offline_processing, second->offline_processing};
    });
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(modes, (std::vector<bool>{true, true}));
    EXPECT_FALSE(first->offline_processing);
    EXPECT_FALSE(second->offline_processing);
    EXPECT_EQ(r.total_frames, 66150u + 22050u);

    e.plugin_node_ptrs().back()->switch_bypass(true, false);
    r = renderer->render(config_for(dir.file("u.wav")));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.total_frames, 66150u + 11025u);
    RenderConfig bypassed = config_for(dir.file("v.wav"));
    bypassed.bypass_fx = true;
    e.plugin_node_ptrs().back()->switch_bypass(false, false);
    r = renderer->render(bypassed);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.total_frames, 66150u + 11025u);
}

// Interleaved stereo floats as a 32-bit float WAV file.
void write_float_wav(const std::string& path, const std::vector<float>& samples, int rate) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    const auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    const auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(3);
    u16(2);
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate) * 8);
    u16(8);
    u16(32);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    std::fwrite(samples.data(), sizeof(float), samples.size(), f);
    std::fclose(f);
}

// How a stereo file write_float_wav made is described to the engine.
AudioFileInfo stereo_wav_info(int rate, std::size_t frames) {
    AudioFileInfo info{};
    info.channels = 2;
    info.sample_rate = rate;
    info.total_frames = frames;
    info.format = AudioFileFormat::WAV;
    return info;
}

// A stereo file at one level throughout, as the engine is told of it.
AudioFileInfo write_level_wav(const std::string& path, std::size_t frames, int rate, float level) {
    write_float_wav(path, std::vector<float>(frames * 2, level), rate);
    return stereo_wav_info(rate, frames);
}

// A streamed clip whose pages the reader never loaded ahead (its thread is
// paused) renders offline exactly as the same clip held whole: the render
// loads each page it meets. A page that cannot be read fails the render with
// the reader's own sentence instead of leaving a silent gap.
TEST(OfflineRenderer, AStreamedClipRendersAsTheSameClipHeldWhole) {
    TempDir dir;
    constexpr std::size_t kFrames = 20 * 44100;  // 27 pages
    std::vector<float> samples(kFrames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(static_cast<int>(i % 2003) - 1001) / 2048.0f;
    const std::string wav = dir.file("long.wav");
    write_float_wav(wav, samples, 44100);

    AudioEngine streamed, whole;
    streamed.initialize();
    whole.initialize();
    const AudioFileInfo info = stereo_wav_info(44100, kFrames);
    streamed.set_audio_stream_reader_paused(true);
    streamed.create_streamed_audio_file_node(wav, info, 0.0, 40.0, 0.0, 1.0f, -1, true, "");
    whole.create_audio_file_node(std::vector<float>(samples), 2, 44100, 0.0, 40.0, 0.0, 1.0f, -1, true, "");

    RenderConfig config = config_for(dir.file("streamed.wav"));
    config.tail_seconds = 0.0;
    const RenderResult a = make_engine_offline_renderer(streamed, nullptr, {})->render(config);
    ASSERT_TRUE(a.success) << a.error;
    config.output_path = dir.file("whole.wav");
    const RenderResult b = make_engine_offline_renderer(whole, nullptr, {})->render(config);
    ASSERT_TRUE(b.success) << b.error;
    int channels = 0;
    const std::vector<float> got = read_back(dir.file("streamed.wav"), channels);
    const std::vector<float> expected = read_back(dir.file("whole.wav"), channels);
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_GE(got.size(), samples.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "frame " << i / 2;
    EXPECT_EQ(streamed.audio_stream_stats().misses, 0u);
    EXPECT_FALSE(EngineTestSeam::stream_reader_blocks(streamed)) << "live playback never waits";

    // The file loses its second half under the clip; the pages there cannot
    // be read now that the render must read them again.
    const std::uint32_t again =
        streamed.create_streamed_audio_file_node(wav, info, 0.0, 40.0, 0.0, 1.0f, -1, true, "second");
    ASSERT_NE(again, 0u);
    fs::resize_file(wav, 44 + kFrames * 4);
    config.output_path = dir.file("broken.wav");
    const RenderResult c = make_engine_offline_renderer(streamed, nullptr, {})->render(config);
    EXPECT_FALSE(c.success);
    EXPECT_EQ(c.error.rfind("Could not read the streamed audio file '" + wav + "' at frame ", 0), 0u) << c.error;
    EXPECT_FALSE(fs::exists(dir.file("broken.wav")));
    EXPECT_FALSE(streamed.offline_render_in_progress());
    EXPECT_EQ(streamed.graph_lock_state().depth.load(), 0);
}

TEST_F(OneClipRender, LiveCallbackIsSilentWhileRendering) {
    e.cmd_play();
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    float loudest = -1.0f;
    const RenderResult r = renderer->render(config_for(dir.file("l.wav")), [&](const RenderProgress& p) {
        if (p.frames_rendered != 2048) return;
        std::thread([&] {
            std::vector<float> out(256 * 2, 1.0f);
            e.device_callback(nullptr, out.data(), 256, nullptr, 0);
            loudest = 0.0f;
            for (float v : out) loudest = std::max(loudest, std::fabs(v));
        }).join();
    });
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(loudest, 0.0f);
}

std::unique_ptr<std::vector<ScheduledEvent>> new_events(const ScheduledEvent& a, const ScheduledEvent& b) {
    return std::make_unique<std::vector<ScheduledEvent>>(std::vector<ScheduledEvent>{a, b});
}

// An instrument of one region: a 440 Hz sine at half scale, 16-bit, one second,
// keyed at note 69 and played at full level whatever the velocity.
std::string write_sine_instrument(const TempDir& dir) {
    const std::string out = sfz::test::python("DIR = '" + dir.path().string() + "'\n" + R"(
t = np.arange(44100) / 44100.0
pcm = np.round(0.5 * np.sin(2 * np.pi * 440 * t) * 32767).astype('<i2').tobytes()
w = wave.open(DIR + '/a.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
w.writeframes(pcm); w.close()
print('ok')
)");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
    sfz::test::write_text(dir.path() / "a.sfz", "<region> sample=a.wav pitch_keycenter=69 amp_veltrack=0\n");
    return (dir.path() / "a.sfz").string();
}

ScheduledEvent note(EventType type, int track, std::int64_t frame) {
    ScheduledEvent e;
    e.type = type;
    e.track_index = track;
    e.data1 = 69;
    e.data2 = 100;
    e.sample_position = frame;
    e.beat_position = static_cast<double>(frame) / 22050.0;
    return e;
}

// A sampler track playing a note from an instrument written here, checked
// against the instrument's own sample, and a track routed to MIDI output in
// place of its sound renders silence.
TEST(OfflineRenderer, SamplerTrackPlaysItsInstrumentAndMidiOutRoutingSilencesIt) {
    TempDir dir;
    const std::string instrument = write_sine_instrument(dir);
    const ScheduledEvent on = note(EventType::NoteOn, 0, 1000), off = note(EventType::NoteOff, 0, 20000);
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(1);
    e.cmd_setup_track_nodes(1, {1}, {instrument});
    ASSERT_TRUE(e.publish_graph_plan());
    e.cmd_set_scheduled_events({on, off});
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config = config_for(dir.file("s.wav"));
    const RenderResult r = renderer->render(config);
    ASSERT_TRUE(r.success) << r.error;
    int channels = 0;
    const std::vector<float> got = read_back(config.output_path, channels);
    ASSERT_EQ(got.size() / 2, static_cast<std::size_t>(r.total_frames));
    ASSERT_GT(r.peak_db, -12.0f);
    // Silence before the note; from its frame on, the instrument's own sample
    // at one gain (fitted), up to the note-off.
    for (std::size_t f = 0; f < 1000; ++f) ASSERT_EQ(got[2 * f], 0.0f) << f;
    double num = 0.0, den = 0.0;
    std::vector<double> source(18000);
    for (std::size_t k = 0; k < source.size(); ++k) {
        source[k] = std::round(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(k) / 44100.0) * 32767.0) / 32768.0;
        num += source[k] * got[2 * (1000 + k)];
        den += source[k] * source[k];
    }
    const double g = num / den;
    EXPECT_GT(g, 0.1);
    for (std::size_t k = 0; k < source.size(); ++k) ASSERT_NEAR(got[2 * (1000 + k)], g * source[k], 1e-4) << k;

    // The same notes handed in as a selection, over an engine timeline that
    // has none, render the same file.
    e.cmd_set_scheduled_events({});
    auto selection = make_engine_offline_renderer(e, new_events(on, off).get(), {});
    RenderConfig again = config_for(dir.file("sel.wav"));
    ASSERT_TRUE(selection->render(again).success);
    EXPECT_EQ(read_back(again.output_path, channels), got);

    e.midi_out_routes().route_words[0].store(3u);
    const RenderResult routed = selection->render(again);
    ASSERT_TRUE(routed.success) << routed.error;
    EXPECT_EQ(routed.peak_db, -100.0f);
}


// A renderer plays the engine as it is when it renders, not as it was when
// the renderer was made: the tracks set up and taken away since leave a new
// sampler playing a song without tracks, and the notes sound through it.
TEST(OfflineRenderer, ARendererMadeEarlierPlaysTheEngineAsItIsWhenItRenders) {
    TempDir dir;
    const std::string instrument = write_sine_instrument(dir);
    AudioEngine e;
    e.initialize();
    auto renderer = make_engine_offline_renderer(
        e, new_events(note(EventType::NoteOn, -1, 1000), note(EventType::NoteOff, -1, 20000)).get(), {});
    e.set_channel_strip_count(1);
    e.cmd_setup_track_nodes(1, {1}, {instrument});
    e.cmd_setup_track_nodes(0, {}, {});
    ASSERT_TRUE(e.cmd_select_sfz_bank(instrument));
    ASSERT_TRUE(e.cmd_ensure_preview_sfizz());
    ASSERT_TRUE(e.publish_graph_plan());
    const RenderResult r = renderer->render(config_for(dir.file("s.wav")));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_GT(r.peak_db, -12.0f) << "the notes sound";

    // A plug-in destroyed since the last render is no part of the next, its
    // tail included.
    add_steered_plugin(e, 7300)->tail_now = 44100;
    const RenderResult with_tail = renderer->render(config_for(dir.file("t.wav")));
    ASSERT_TRUE(with_tail.success) << with_tail.error;
    e.destroy_plugin_node(7300);
    e.collect_retired_nodes();
    const RenderResult without = renderer->render(config_for(dir.file("u.wav")));
    ASSERT_TRUE(without.success) << without.error;
    EXPECT_EQ(without.total_frames + 44100 - 11025, with_tail.total_frames);
}

// Compares two interleaved buffers sample by sample.
void expect_same(const std::vector<float>& got, const std::vector<float>& want, double tolerance = 1e-6) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << i;
}

// The latency of a path to the master is rendered and cut off, so the file
// starts with the song's first frame; switched off, the file keeps the delay.
TEST(OfflineRenderer, LeadingTrimCutsTheMasterLatency) {
    constexpr int kLatency = 300;
    TempDir dir;
    AudioEngine e, live;
    for (AudioEngine* x : {&e, &live}) {
        x->initialize();
        const std::uint32_t clip = add_clip(*x, 0.0, 440.0);
        x->create_latency_test_node(7000, kLatency);
        x->audio_graph().disconnect(clip, AudioEngine::kMasterId);
        x->audio_graph().connect(clip, 7000);
        x->audio_graph().connect(7000, AudioEngine::kMasterId);
        x->solve_and_apply_pdc();
    }
    ASSERT_EQ(live.master_strip_node()->accumulated_latency, kLatency);
    const std::vector<float> heard = play_blocks(live, kSessionFrames + kLatency);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config = config_for(dir.file("trim.wav"));
    config.end_beat = 3.0;  // with the tail: 7 quarter seconds
    const std::size_t frames = 7 * 11025;
    int channels = 0;
    ASSERT_TRUE(renderer->render(config).success);
    expect_same(read_back(config.output_path, channels),
                std::vector<float>(heard.begin() + 2 * kLatency, heard.begin() + 2 * (kLatency + frames)));

    // A pass no longer than the trim leaves a file with a header and no
    // samples; the render still succeeds.
    RenderConfig short_pass = config_for(dir.file("short.wav"));
    short_pass.start_beat = 2.0;
    short_pass.end_beat = 1.99;
    short_pass.tail_seconds = 0.0;
    const RenderResult empty = renderer->render(short_pass);
    ASSERT_TRUE(empty.success) << empty.error;
    EXPECT_EQ(empty.total_frames, 0u);
    EXPECT_EQ(empty.peak_db, -100.0f);
    EXPECT_TRUE(read_back(short_pass.output_path, channels).empty());
    EXPECT_EQ(channels, 2);

    renderer->disable_leading_trim();
    ASSERT_TRUE(renderer->render(config).success);
    expect_same(read_back(config.output_path, channels), std::vector<float>(heard.begin(), heard.begin() + 2 * frames));
}

// The loudness the listener reads is not fed by a render, and the live path
// measures again afterwards.
TEST_F(OneClipRender, LoudnessMeterIsHeldDuringARender) {
    e.master_strip_node()->set_loudness_enabled(true);
    play_blocks(e, 22050);
    const LoudnessMeter& meter = e.master_strip_node()->loudness;
    const std::int32_t hops = meter.hop_ring_filled, next_hop = meter.hop_ring_write;
    const float integrated = e.master_strip_node()->integrated_lufs.load();
    ASSERT_EQ(hops, 5);
    ASSERT_GT(integrated, -70.0f);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    bool held = true;
    const RenderResult r = renderer->render(config_for(dir.file("l.wav")), [&](const RenderProgress&) {
        held = held && e.master_strip_node()->loudness_suspended.load() != 0;
    });
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_TRUE(held);
    EXPECT_EQ(meter.hop_ring_filled, hops);
    EXPECT_EQ(meter.hop_ring_write, next_hop);
    EXPECT_EQ(e.master_strip_node()->integrated_lufs.load(), integrated);
    EXPECT_EQ(e.master_strip_node()->loudness_suspended.load(), 0);
    // Playing again would start a fresh measurement; the stopped engine's
    // blocks are measured on top of the old one.
    for (int i = 0; i < 20; ++i) e.render_test_block(441, {}, 0);  // two hops
    EXPECT_EQ(meter.hop_ring_filled, hops + 2);
}

// With freeze, a muted track's effect input renders as if it were heard; the
// override lasts only as long as the render.
TEST(OfflineRenderer, FreezeRendersAMutedTrackEffectInput) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(1);
    e.setup_track_nodes(1, {0}, {});
    add_clip(e, 0.0, 440.0, 0);
    ASSERT_TRUE(e.cmd_set_channel_mute(0, true));
    ASSERT_TRUE(e.flush_command_queue());
    ChannelFxNode* fx = e.channel_fx_node(0);
    ASSERT_NE(fx, nullptr);
    ASSERT_EQ(fx->id, 2500u);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const std::vector<float> source = burst(44100, 440.0);
    for (const bool freeze : {false, true}) {
        SCOPED_TRACE(freeze ? "freeze" : "muted");
        RenderConfig config = config_for(dir.file("f.wav"));
        config.source = RenderSource::SelectedNodes;
        config.selected_node_ids = {2500};
        config.end_beat = 2.0;
        config.tail_seconds = 0.0;
        config.freeze = freeze;
        bool forced = freeze;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
            forced = forced && fx->forced_audible.load() != 0;
        });
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(forced, freeze);
        EXPECT_EQ(fx->forced_audible.load(), 0);
        int channels = 0;
        expect_same(read_back(config.output_path, channels),
                    freeze ? source : std::vector<float>(source.size(), 0.0f));
    }
}

// Every plug-in is bypassed at once for the render, without a crossfade, and
// each gets its own bypass back afterwards.
TEST_F(OneClipRender, BypassFxBypassesEveryPluginAndRestoresEach) {
    for (const bool bypassed : {false, true}) {
        auto node = std::make_unique<PluginNode>();
        node->id = bypassed ? 7001 : 7000;
        node->switch_bypass(bypassed, false);
        EngineTestSeam::adopt_plugin_node(e, std::move(node));
    }
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    for (const bool bypass_fx : {false, true}) {
        SCOPED_TRACE(bypass_fx ? "bypass_fx" : "as set");
        RenderConfig config = config_for(dir.file("b.wav"));
        config.bypass_fx = bypass_fx;
        std::vector<bool> seen;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
            if (!seen.empty()) return;
            for (PluginNode* p : e.plugin_node_ptrs())
                seen.push_back(p->is_bypassed.load() && p->bypass_mix.load() == 1.0f && p->bypass_ramp_left.load() == 0);
        });
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(seen, (std::vector<bool>{bypass_fx, true}));
        for (std::size_t i = 0; i < 2; ++i) {
            const bool was = i == 1;
            EXPECT_EQ(e.plugin_node_ptrs()[i]->is_bypassed.load(), was);
            EXPECT_EQ(e.plugin_node_ptrs()[i]->bypass_mix.load(), was ? 1.0f : 0.0f);
            EXPECT_EQ(e.plugin_node_ptrs()[i]->bypass_mix_target.load(), was ? 1.0f : 0.0f);
            EXPECT_EQ(e.plugin_node_ptrs()[i]->bypass_ramp_left.load(), 0);
        }
    }
}

// Clicks go into the rendered mix only when asked for; the metronome's own
// switch and device output come back after the render.
TEST(OfflineRenderer, MetronomeIsRenderedOnRequestAndRestored) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    ScheduledEvent click;
    click.type = EventType::MetronomeClick;
    click.data1 = 1;
    click.sample_position = 4410;
    click.beat_position = 0.2;
    e.cmd_set_scheduled_events({click});
    ASSERT_TRUE(e.cmd_set_metronome_enabled(false));
    e.cmd_set_metronome_output_pair(1);
    ASSERT_TRUE(e.flush_command_queue());
    ASSERT_EQ(e.metronome_output_pair(), 1);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    for (const bool clicks : {false, true}) {
        SCOPED_TRACE(clicks ? "clicks" : "no clicks");
        RenderConfig config = config_for(dir.file("m.wav"));
        config.include_metronome = clicks;
        int seen_enabled = -1, seen_pair = 0;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
            seen_enabled = e.metronome_node()->enabled;
            seen_pair = e.metronome_output_pair();
        });
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(seen_enabled, clicks ? 1 : 0);
        EXPECT_EQ(seen_pair, -1);
        EXPECT_EQ(e.metronome_node()->enabled, 0);
        EXPECT_EQ(e.metronome_output_pair(), 1);
        int channels = 0;
        const std::vector<float> got = read_back(config.output_path, channels);
        ASSERT_FALSE(got.empty());
        for (std::size_t i = 0; i < 2 * 4410; ++i) ASSERT_EQ(got[i], 0.0f) << i;
        EXPECT_EQ(r.peak_db > -40.0f, clicks) << r.peak_db;
    }
}

// Without a tempo map the transport still comes back to where it stood.
TEST_F(OneClipRender, TransportPositionIsRestoredWithoutATempoMap) {
    auto built = make_engine_offline_renderer(e, nullptr, {});
    auto owned = EngineTestSeam::renderer_without_tempo_map(e, built->clip_end_beat);
    OfflineRenderer& r = *owned;
    r.lock_hook = built->lock_hook;
    r.unlock_hook = built->unlock_hook;
    ASSERT_TRUE(e.cmd_seek(3.0));
    ASSERT_TRUE(e.flush_command_queue());
    const std::int64_t before = e.transport_state().position_samples;
    ASSERT_EQ(before, 66150);
    const RenderResult result = r.render(config_for(dir.file("t.wav")));
    ASSERT_TRUE(result.success) << result.error;
    EXPECT_EQ(result.total_frames, 7 * 11025u);
    EXPECT_EQ(e.transport_state().position_samples, before);
    EXPECT_FALSE(e.transport_state().is_playing);
}

// A stem limited to some tracks also plays the tracks that key one of its
// nodes' sidechains, directly or through other nodes.
TEST(OfflineRenderer, SidechainKeysOfAStemPullInTheirTracks) {
    TempDir dir;
    const std::string instrument = write_sine_instrument(dir);
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(3);
    e.cmd_setup_track_nodes(3, {1, 1, 1}, {instrument, instrument, instrument});
    // Track 1 keys node 7000, which adds its key to what it passes on.
    e.create_latency_test_node(7000, 0);
    e.latency_test_node(7000)->set_sidechain_passthrough(true);
    e.audio_graph().connect(2501, 7000);
    e.audio_graph().set_device_sidechain(2501, 7000, 7000, {});
    ASSERT_TRUE(e.publish_graph_plan());
    auto renderer = make_engine_offline_renderer(e, nullptr, {});

    using Tracks = std::vector<std::int32_t>;
    EXPECT_EQ(renderer->sidechain_track_dependencies({}, {2}), Tracks{2});
    EXPECT_EQ(renderer->sidechain_track_dependencies({7000}, {}), Tracks{});
    EXPECT_EQ(renderer->sidechain_track_dependencies({7000}, {0}), (Tracks{0, 1}));
    EXPECT_EQ(renderer->sidechain_track_dependencies({7000}, {1, 2}), (Tracks{1, 2}));
    EXPECT_EQ(renderer->sidechain_track_dependencies({2502}, {0}), Tracks{0});
    // Keys reached through a node downstream of the stem's node, and key
    // sources fed by further tracks.
    e.audio_graph().connect(7000, 2502);
    e.audio_graph().connect(2500, 2501);
    EXPECT_EQ(renderer->sidechain_track_dependencies({2502}, {2}), (Tracks{2, 0, 1}));
    e.audio_graph().disconnect(7000, 2502);
    e.audio_graph().disconnect(2500, 2501);
    ASSERT_TRUE(e.publish_graph_plan());

    // Only track 1 plays; the stem of node 7000 for track 0 hears it as a key.
    e.cmd_set_scheduled_events({note(EventType::NoteOn, 1, 1000), note(EventType::NoteOff, 1, 20000)});
    RenderConfig config = config_for(dir.file("song.wav"));
    config.source = RenderSource::Stems;
    config.stems = {{"keyed", {7000}, {}, {0}}, {"plain", {2502}, {}, {0}}};
    const RenderResult r = renderer->render(config);
    ASSERT_TRUE(r.success) << r.error;
    int channels = 0;
    const std::vector<float> keyed = read_back(r.output_paths[0], channels);
    const std::vector<float> plain = read_back(r.output_paths[1], channels);
    float loudest = 0.0f;
    for (float v : keyed) loudest = std::max(loudest, std::fabs(v));
    EXPECT_GT(loudest, 0.1f);
    EXPECT_EQ(plain, std::vector<float>(plain.size(), 0.0f));
}

}  // namespace
}  // namespace zendri

namespace zendri {
namespace {

// A master or plug-in parameter event at the first beat.
ScheduledEvent parameter_event(EventType type, std::uint32_t node, MasterTarget target, double value) {
    ScheduledEvent ev{};
    ev.type = type;
    ev.plugin_node_id = node;
    ev.plugin_param_id = static_cast<std::uint32_t>(target);
    ev.plugin_param_value = value;
    return ev;
}

// A selection that automates the master gives the live mix its own settings
// back, however the render ends.
TEST_F(OneClipRender, MasterAutomationOfARenderIsGivenBack) {
    MasterStrip& master = *e.master_strip_node();
    master.gain.store(0.5f);
    master.width_stage.set_width_value(1.5f);
    const std::vector<ScheduledEvent> selection = {
        parameter_event(EventType::MasterParameter, 0, MasterTarget::MasterGain, 0.1),
        parameter_event(EventType::MasterParameter, 0, MasterTarget::WidthAmount, 0.0)};
    for (int exit = 0; exit < 3; ++exit) {
        SCOPED_TRACE(exit);
        auto renderer = make_engine_offline_renderer(e, &selection, {});
        RenderConfig config = config_for(dir.file(exit == 1 ? "missing/x.wav" : "x.wav"));
        int calls = 0;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
            if (exit == 2 && ++calls == 4) renderer->cancel();
        });
        EXPECT_EQ(r.success, exit == 0) << r.error;
        EXPECT_EQ(master.gain.load(), 0.5f);
        EXPECT_EQ(master.width_stage.width.load(), 1.5f);
    }
}

// Settings a render cannot honour are refused before anything is rendered.
TEST_F(OneClipRender, UnrepresentableSettingsAreRefused) {
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const std::string kRateWords = "Invalid render settings: the sample rate must be 1 to 768000 Hz";
    struct Case {
        const char* name;
        std::function<void(RenderConfig&)> set;
        std::string error;
    };
    const Case cases[] = {
        {"three channels", [](RenderConfig& c) { c.channels = 3; },
         "Invalid render settings: channels must be 1 to 2"},
        {"64 channels folded to mono", [](RenderConfig& c) { c.channels = 64, c.mono = true; },
         "Invalid render settings: channels must be 1 to 2"},
        {"start past the sample positions", [](RenderConfig& c) { c.start_beat = 1e15, c.end_beat = 1e15 + 2; },
         "Invalid render settings: the start and end beats lie past the last sample position a render can reach"},
        {"end past the sample positions", [](RenderConfig& c) { c.end_beat = 1e14; },
         "Invalid render settings: the start and end beats lie past the last sample position a render can reach"},
        {"normalisation to +1000 dB",
         [](RenderConfig& c) { c.normalize = NormalizeMode::Peak, c.normalize_target_db = 1000.0f; },
         "Invalid render settings: peak normalisation to 1000 dB needs a gain past what a sample can hold"},
        {"normalisation to 1e30 dB",
         [](RenderConfig& c) { c.normalize = NormalizeMode::Peak, c.normalize_target_db = 1e30f; },
         "Invalid render settings: peak normalisation to 1e+30 dB needs a gain past what a sample can hold"},
        {"normalisation to -1000 dB",
         [](RenderConfig& c) { c.normalize = NormalizeMode::Peak, c.normalize_target_db = -1000.0f; },
         "Invalid render settings: peak normalisation to -1000 dB needs a gain past what a sample can hold"},
        // A file's header holds the rate times the frame size in 32 bits: 2^29 Hz wraps it to 0.
        {"rate past the bound", [](RenderConfig& c) { c.sample_rate = 768001.0; }, kRateWords},
        {"rate wrapping the header", [](RenderConfig& c) { c.sample_rate = 536870912.0; }, kRateWords},
        {"rate below 1 Hz", [](RenderConfig& c) { c.sample_rate = 0.5; }, kRateWords},
        {"no rate", [](RenderConfig& c) { c.sample_rate = 0.0; }, kRateWords},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderConfig config = config_for(dir.file("x.wav"));
        c.set(config);
        int blocks = 0;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) { ++blocks; });
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(blocks, 0) << "refused before any block is rendered";
        EXPECT_FALSE(fs::exists(dir.file("x.wav")));
    }
    // At the limits: mono of two channels, and +300 dB (the gain still fits).
    RenderConfig config = config_for(dir.file("x.wav"));
    config.channels = 1;
    EXPECT_TRUE(renderer->render(config).success);
    config.sample_rate = 768000.0;
    EXPECT_TRUE(renderer->render(config).success);
    config.sample_rate = 44100.0;
    config.channels = 2;
    config.normalize = NormalizeMode::Peak;
    config.normalize_target_db = 300.0f;
    const RenderResult loud = renderer->render(config);
    ASSERT_TRUE(loud.success) << loud.error;
    int channels = 0;
    for (float v : read_back(dir.file("x.wav"), channels)) ASSERT_TRUE(std::isfinite(v));
}

// A render's callback runs on the render's own thread, yet every member that
// would change what the render holds refuses it as it refuses another thread,
// and the file is the one a render without the callback writes.
TEST_F(OneClipRender, ACallbackCannotChangeWhatTheRenderHolds) {
    const std::uint32_t other = add_clip(e, 0.5, 660.0);
    const std::uint32_t excluded = add_clip(e, 1.0, 880.0);
    test::TestPluginBackend* plugin = add_steered_plugin(e, 7100);
    (void)plugin;
    auto plain = make_engine_offline_renderer(e, nullptr, {excluded});
    ASSERT_TRUE(plain->render(config_for(dir.file("plain.wav"))).success);
    int channels = 0;
    const std::vector<float> expected = read_back(dir.file("plain.wav"), channels);
    const std::string refused = " rejected: called from an offline render's callback";
    auto prepared = e.prepare_offline_plugin_placeholder_node("/gone/Gone.vst3", "gone", "VST3", "Gone", "gone", false,
                                                              false);
    ASSERT_TRUE(prepared.has_value());
    const std::vector<std::pair<double, double>> warp = {{0.0, 0.0}, {4.0, 2.0}};
    struct Row {
        const char* name;
        std::function<void()> call;
    };
    const Row rows[] = {
        {"destroy_plugin_node", [&] { e.destroy_plugin_node(7100); }},
        {"destroy_audio_file_node", [&] { e.destroy_audio_file_node(other); }},
        {"destroy_audio_file_node", [&] { e.destroy_audio_file_node(excluded); }},
        {"destroy_all_audio_file_nodes", [&] { e.destroy_all_audio_file_nodes(); }},
        {"create_audio_file_node",
         [&] { e.create_audio_file_node(burst(4410, 220.0), 2, 44100, 0.0, 1.0, 0.0, 1.0f, -1, true, ""); }},
        {"render_test_block", [&] { e.render_test_block(512, {}, 0); }},
        {"destroy_all_plugin_chains", [&] { e.destroy_all_plugin_chains(); }},
        {"swap_prepared_plugin_node",
         [&] { e.swap_prepared_plugin_node(PluginTarget::Master, 0, 0, 7100, *prepared); }},
        {"cmd_set_plugin_bypass", [&] { e.cmd_set_plugin_bypass(7100, true); }},
        {"setup_track_nodes", [&] { e.setup_track_nodes(2, {}, {}); }},
        {"cmd_ensure_track_sfizz", [&] { e.cmd_ensure_track_sfizz(0, ""); }},
        {"cmd_set_clip_warp", [&] { e.cmd_set_clip_warp(other, warp, true, 0.0); }},
        {"compute_local_latencies", [&] { e.compute_local_latencies(); }},
        {"solve_latency", [&] { e.solve_latency(); }},
        {"set_host_transport_snapshot_for_child",
         [&] { e.set_host_transport_snapshot_for_child(true, false, 48000.0, 0, 0.0, 60.0, 3, 4, true, 100.0, 200.0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto renderer = make_engine_offline_renderer(e, nullptr, {excluded});
        std::string error;
        int calls = 0;
        const RenderResult r = renderer->render(config_for(dir.file("cb.wav")), [&](const RenderProgress&) {
            if (++calls != 10) return;
            try {
                row.call();
            } catch (const std::runtime_error& ex) {
                error = ex.what();
            }
        });
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(error, std::string("AudioEngine::") + row.name + refused);
        EXPECT_EQ(read_back(dir.file("cb.wav"), channels), expected);
    }
    // Outside a render each works again.
    EXPECT_TRUE(prepared->node) << "a refused swap leaves the record usable";
    EXPECT_TRUE(e.cmd_set_clip_warp(other, warp, true, 0.0));
    e.destroy_plugin_node(7100);
    e.destroy_audio_file_node(excluded);
    EXPECT_EQ(e.plugin_node(7100), nullptr);
}

// A streamed file cut short while the reader runs fails the render at the
// first frame it lost, whichever thread met the short read.
TEST_F(OneClipRender, ABlockTheGraphRefusesFailsTheRender) {
    // No member lets a callback or another thread dirty the graph during a
    // render, so the plan is spoiled directly: a block the graph refuses is
    // silence, and the render must fail rather than write it.
    int calls = 0;
    const RenderResult r =
        make_engine_offline_renderer(e, nullptr, {})->render(config_for(dir.file("out.wav")), [&](const RenderProgress&) {
            if (++calls == 3) e.audio_graph().dirty.store(1, std::memory_order_release);
        });
    ASSERT_FALSE(r.success);
    EXPECT_EQ(r.error.rfind("Render failed: the audio graph refused the block at sample ", 0), 0u) << r.error;
    EXPECT_FALSE(fs::exists(dir.file("out.wav")));
}

TEST(OfflineRenderer, AStreamedFileCutShortFailsTheRender) {
    TempDir dir;
    // Forty seconds: far more than the reader loads ahead of a render (five).
    constexpr std::size_t kFrames = 40 * 44100;
    constexpr std::size_t kPage = 32768;
    constexpr std::size_t kAhead = 5 * 44100 + 2 * kPage;
    std::vector<float> samples(kFrames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(static_cast<int>(i % 2003) - 1001) / 2048.0f;
    const AudioFileInfo info = stereo_wav_info(44100, kFrames);
    const double beats = static_cast<double>(kFrames) / 22050.0;
    struct Moment {
        const char* name;
        int call;  // the progress call that cuts the file; 0: before the render, after a prefill
    };
    // The latest cut still ahead of what the reader has loaded by then.
    const Moment moments[] = {{"after prefill", 0}, {"early", 2}, {"late", int((kFrames - 2 * kPage - kAhead) / 512)}};
    const std::pair<const char*, std::size_t> sizes[] = {
        {"to no audio", 0}, {"mid-page", 20 * kPage + 777}, {"one page short", kFrames - kPage}};
    for (const Moment& moment : moments)
        for (const auto& [size_name, keep] : sizes) {
            SCOPED_TRACE(std::string(moment.name) + ", " + size_name);
            const std::string wav = dir.file("cut.wav");
            write_float_wav(wav, samples, 44100);
            AudioEngine e;
            e.initialize();
            e.create_streamed_audio_file_node(wav, info, 0.0, beats, 0.0, 1.0f, -1, true, "");
            const auto cut = [&] { fs::resize_file(wav, 44 + keep * 8); };
            if (moment.call == 0) {
                e.prefill_audio_streams(0, 1.0);
                cut();
            }
            RenderConfig config = config_for(dir.file("out.wav"));
            config.tail_seconds = 0.0;
            int calls = 0;
            const RenderResult r = make_engine_offline_renderer(e, nullptr, {})->render(config, [&](const RenderProgress&) {
                if (++calls == moment.call) cut();
            });
            const std::string start = "Could not read the streamed audio file '" + wav + "' at frame ";
            ASSERT_FALSE(r.success);
            ASSERT_EQ(r.error.rfind(start, 0), 0u) << r.error;
            const long long frame = std::stoll(r.error.substr(start.size()));
            // Pages read before the cut still hold their audio: the first
            // frame lost is the cut or the start of a page read after it.
            EXPECT_GE(frame, static_cast<long long>(keep));
            EXPECT_TRUE(frame == static_cast<long long>(keep) || frame % static_cast<long long>(kPage) == 0) << frame;
            EXPECT_LT(frame, static_cast<long long>(kFrames));
            EXPECT_FALSE(fs::exists(dir.file("out.wav")));
        }
}

// What a render may touch in the live engine, read whole.
struct LiveState {
    float master_gain, width, excluded_gain, excluded_target;
    double parameter;
    bool plugin_bypassed, plugin_offline_mode;
    std::uint8_t metronome;
    std::int64_t position;
    bool operator==(const LiveState&) const = default;
};

LiveState live_state(AudioEngine& e, std::uint32_t excluded) {
    const AudioFileNode* clip = e.audio_file_node(excluded);
    const PluginNode* node = e.plugin_node(7100);
    PluginNode* steered = e.plugin_node(7100);
    return {e.master_strip_node()->gain.load(), e.master_strip_node()->width_stage.width.load(),
            clip->audible_gain, clip->audible_target, steered->get_parameter(3), node->is_bypassed.load(),
            node->offline_render_mode(),
            e.metronome_node()->enabled, e.transport_state().position_samples};
}

// Each way a render ends gives the live engine back as it was; a plug-in that
// goes offline in the middle of a render (its worker died) fails it by name,
// at the first, a middle and the last block.
TEST_F(OneClipRender, EveryExitGivesTheLiveStateBack) {
    const std::uint32_t excluded = add_clip(e, 0.5, 660.0);
    test::TestPluginBackend* steered = add_steered_plugin(e, 7100);
    // The one that dies plays on the master, where the mix meets it.
    const auto add_dying = [&] {
        add_steered_plugin(e, 7200);
        e.cmd_insert_plugin(PluginTarget::Master, 0, 0, 7200);
        ASSERT_TRUE(e.flush_command_queue());
    };
    add_dying();
    e.master_strip_node()->gain.store(0.5f);
    e.metronome_node()->enabled = 1;
    // Parameter 3 of plug-in 7100 (a plug-in's ids are not master targets; the
    // number is what counts).
    const std::vector<ScheduledEvent> selection = {
        parameter_event(EventType::MasterParameter, 0, MasterTarget::MasterGain, 0.1),
        parameter_event(EventType::PluginParameter, 7100, static_cast<MasterTarget>(3), 0.9)};
    ASSERT_TRUE(e.plugin_node(7100)->set_parameter(3, 0.25, false, 0, false));
    const LiveState before = live_state(e, excluded);
    EXPECT_EQ(before.parameter, 0.25);
    // Counted by the first (successful) render.
    std::size_t blocks = 0;
    constexpr std::size_t kMiddle = 1000000, kLast = 1000001;
    struct Exit {
        const char* name;
        std::string path;
        std::size_t call;  // the progress call that acts
        int action;        // 0 none, 1 cancel, 2 throw, 3 the plug-in dies
        std::string error;
    };
    const Exit exits[] = {
        {"success", "x.wav", 0, 0, ""},
        {"write failure", "missing/x.wav", 0, 0, "Failed to write output file: "},
        {"cancel", "x.wav", 5, 1, ""},
        {"callback exception", "x.wav", 5, 2, "Render failed: the callback broke"},
        {"plug-in dies at the first block", "x.wav", 1, 3, "Plug-in 'Steered 7200' stopped during the render: "},
        {"plug-in dies in the middle", "x.wav", kMiddle, 3, "Plug-in 'Steered 7200' stopped during the render: "},
        {"plug-in dies at the last block", "x.wav", kLast, 3,
         "Plug-in 'Steered 7200' stopped during the render: "},
    };
    for (const Exit& exit : exits) {
        SCOPED_TRACE(exit.name);
        PluginNode& dying = *e.plugin_node(7200);
        auto renderer = make_engine_offline_renderer(e, &selection, {excluded});
        std::size_t calls = 0, after_death = 0;
        double in_render = 0.0;
        const std::size_t at = exit.call == kMiddle ? blocks / 2 : exit.call == kLast ? blocks - 1 : exit.call;
        const RenderResult r = renderer->render(config_for(dir.file(exit.path)), [&](const RenderProgress&) {
            if (dying.is_offline_placeholder.load()) ++after_death;
            in_render = steered->values[3];
            if (++calls != at) return;
            if (exit.action == 1) renderer->cancel();
            if (exit.action == 2) throw std::runtime_error("the callback broke");
            if (exit.action == 3) dying.go_offline_in_block(1);
        });
        EXPECT_EQ(r.success, exit.error.empty() && exit.action != 1) << r.error;
        EXPECT_EQ(r.error.rfind(exit.error, 0), 0u) << r.error;
        EXPECT_EQ(after_death, 0u) << "the render stops at the block the plug-in went offline in";
        if (blocks == 0) blocks = calls;
        EXPECT_EQ(in_render, 0.9) << "the render's own automation played";
        EXPECT_GE(calls, at);
        EXPECT_EQ(live_state(e, excluded), before);
        EXPECT_EQ(e.graph_lock_state().depth.load(), 0);
        if (!r.success) {
            EXPECT_FALSE(fs::exists(dir.file("x.wav")));
        }
        fs::remove(dir.file("x.wav"));
        if (exit.action == 3) {
            // Back to a working plug-in for the next case.
            e.destroy_plugin_node(7200);
            add_dying();
        }
    }
}

// A renderer copies the engine's clip and plug-in lists as it is made: under
// the engine's mutex, so a clip made or destroyed on another thread meanwhile
// is either in its list or not, never half.
TEST(OfflineRendererConcurrency, MadeBesideClipEditsSeesWholeLists) {
    AudioEngine e;
    add_clip(e, 0.0, 440.0);
    std::atomic<bool> stop{false};
    std::atomic<int> edits{0};
    zendri::test::ScopedThreads editor([&] { stop.store(true); });
    editor.start([&] {
        while (!stop.load()) {
            const std::uint32_t id = add_clip(e, 8.0, 660.0);
            e.destroy_audio_file_node(id);
            edits.fetch_add(1);
        }
    });
    int made = 0;
    for (; made < 200 || edits.load() < 20; ++made) {
        auto renderer = make_engine_offline_renderer(e, nullptr, {});
        ASSERT_NE(renderer, nullptr);
    }
    stop.store(true);
    editor.join();
    EXPECT_GE(made, 200);
    // Every clip made meanwhile is gone again, and the engine still renders the first.
    EXPECT_EQ(e.audio_file_node_count(), 1u);
}

}  // namespace
}  // namespace zendri

namespace zendri {
namespace {

// A file's bytes; compared whole, never printed (a render is megabytes).
std::string file_text(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
    std::fclose(f);
    return out;
}

void put_text(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A steady 0.5 for four seconds (eight beats) from the first beat.
std::uint32_t add_steady_clip(AudioEngine& e) {
    return e.create_audio_file_node(std::vector<float>(4 * 44100 * 2, 0.5f), 2, 44100, 0.0, 8.0, 0.0, 1.0f, -1, true,
                                    "");
}

// An in-process plug-in named `name` at `gain` on the master chain; its node
// id lands in `id`.
test::TestPluginBackend* add_master_plugin(AudioEngine& e, const std::string& name, float gain, std::uint32_t& id) {
    auto owned = std::make_unique<test::TestPluginBackend>(name);
    test::TestPluginBackend* backend = owned.get();
    backend->gain = gain;
    auto node = std::make_unique<PluginNode>();
    node->attach_backend(std::move(owned));
    EXPECT_TRUE(node->activate(512, 44100.0));
    id = e.publish_plugin_node(node, 512, name);
    EXPECT_NE(id, 0u);
    e.cmd_insert_plugin(PluginTarget::Master, 0, 0, id);
    EXPECT_TRUE(e.flush_command_queue());
    return backend;
}

test::TestPluginBackend* add_master_quarter(AudioEngine& e) {
    std::uint32_t id = 0;
    return add_master_plugin(e, "Quarter", 0.25f, id);
}

// A plug-in that throws or fails in `process` at the first, a middle or the
// last block fails the render by name, for the mix and for a stem, and the
// file that was there keeps its bytes.
TEST(OfflineRenderer, APlugInThatFailsDuringTheRenderFailsIt) {
    TempDir dir;
    std::size_t blocks = 0;
    {
        AudioEngine e;
        e.initialize();
        add_steady_clip(e);
        add_master_quarter(e);
        RenderConfig config = config_for(dir.file("clean.wav"));
        config.end_beat = 8.0;
        config.tail_seconds = 0.0;
        const RenderResult clean =
            make_engine_offline_renderer(e, nullptr, {})->render(config, [&](const RenderProgress&) { ++blocks; });
        ASSERT_TRUE(clean.success) << clean.error;
        int channels = 0;
        const std::vector<float> got = read_back(dir.file("clean.wav"), channels);
        ASSERT_FALSE(got.empty());
        EXPECT_FLOAT_EQ(got[1000], 0.125f);
    }
    ASSERT_GT(blocks, 4u);
    struct Fault {
        const char* name;
        void (*set)(test::TestPluginBackend&);
        const char* error;
    };
    const Fault faults[] = {
        {"throws", [](test::TestPluginBackend& b) { b.throws = true; },
         "Plug-in 'Quarter' failed during the render: its processing threw an exception"},
        {"fails", [](test::TestPluginBackend& b) { b.succeeds = false; },
         "Plug-in 'Quarter' failed during the render: its processing reported a failure"},
        // Scrubbed to zeros, its output would be written as its sound.
        {"gives out NaN", [](test::TestPluginBackend& b) { b.gain = std::nanf(""); },
         "Plug-in 'Quarter' failed during the render: its output held samples that are not numbers"},
    };
    const std::pair<const char*, std::size_t> moments[] = {{"first block", 0}, {"middle", blocks / 2},
                                                           {"last block", blocks - 1}};
    for (const bool stem : {false, true})
        for (const Fault& fault : faults)
            for (const auto& [moment, call] : moments) {
                SCOPED_TRACE(std::string(stem ? "stem, " : "mix, ") + fault.name + ", " + moment);
                AudioEngine e;
                e.initialize();
                add_steady_clip(e);
                test::TestPluginBackend* plugin = add_master_quarter(e);
                RenderConfig config = config_for(dir.file("out.wav"));
                config.end_beat = 8.0;
                config.tail_seconds = 0.0;
                if (stem) {
                    config.source = RenderSource::Stems;
                    config.stems = {{"all", {}, {}, {}}};
                }
                const std::string written = stem ? dir.file("out_all.wav") : dir.file("out.wav");
                put_text(written, "old render");
                if (call == 0) fault.set(*plugin);
                std::size_t calls = 0;
                const RenderResult r = make_engine_offline_renderer(e, nullptr, {})->render(config, [&](const RenderProgress&) {
                    if (++calls == call) fault.set(*plugin);
                });
                EXPECT_FALSE(r.success);
                EXPECT_EQ(r.error, fault.error);
                EXPECT_EQ(calls, call) << "the render stops at the block the plug-in failed in";
                EXPECT_TRUE(file_text(written) == "old render");
                EXPECT_TRUE(r.output_paths.empty());
            }
}

// The frame that hands a plug-in back the values a render's automation moved
// is no block of the render: the plug-in is shown the transport stopped where
// the live mix stands (or none), not playing at the render's last block.
TEST(OfflineRenderer, TheGiveBackFrameShowsNoPlayingRenderTransport) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    add_steady_clip(e);
    std::uint32_t id = 0;
    test::TestPluginBackend* plugin = add_master_plugin(e, "Watcher", 1.0f, id);
    plugin->edits_waiting = true;
    struct Seen {
        std::int32_t frames = 0;
        bool valid = false, playing = false;
        std::int64_t position = -1;
    };
    std::vector<Seen> seen;
    seen.reserve(1 << 14);
    plugin->on_process = [&](float** in, float** out, std::int32_t frames) {
        const HostTransportBlock* t = plugin->transport;
        if (seen.size() < seen.capacity())
            seen.push_back({frames, t && t->valid, t && t->playing, t ? t->position_samples : -1});
        for (int c = 0; c < 2; ++c) std::copy(in[c], in[c] + frames, out[c]);
        return true;
    };
    ScheduledEvent ev = parameter_event(EventType::PluginParameter, id, static_cast<MasterTarget>(3), 0.9);
    ev.beat_position = 4.5;
    ev.sample_position = 4.5 * 22050;
    const std::vector<ScheduledEvent> selection = {ev};
    RenderConfig config = config_for(dir.file("x.wav"));
    config.start_beat = 4.0;
    config.end_beat = 6.0;
    config.tail_seconds = 0.0;
    std::size_t in_render = 0;
    const RenderResult r = make_engine_offline_renderer(e, &selection, {})->render(
        config, [&](const RenderProgress&) { in_render = seen.size(); });
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_GT(in_render, 0u);
    EXPECT_TRUE(seen[in_render - 1].valid && seen[in_render - 1].playing) << "the render's blocks play";
    ASSERT_EQ(seen.size(), in_render + 1) << "one give-back frame";
    const Seen& back = seen.back();
    EXPECT_EQ(back.frames, 1);
    EXPECT_FALSE(back.valid && back.playing) << "the give-back frame plays at " << back.position
                                             << "; the render's last block was at " << seen[in_render - 1].position;
    if (back.valid) {
        EXPECT_EQ(back.position, 0) << "the live position";
    }
}

// A plug-in that reports a latency past the limit once it processes offline
// goes offline as the render begins: the render fails by its name rather
// than play on without it.
TEST_F(OneClipRender, APlugInThatGoesOfflineAsTheRenderBeginsFailsIt) {
    test::TestPluginBackend* plugin = add_master_quarter(e);
    plugin->latency_now = 1 << 20;
    put_text(dir.file("out.wav"), "old render");
    const RenderResult r = make_engine_offline_renderer(e, nullptr, {})->render(config_for(dir.file("out.wav")));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.rfind("Plug-in 'Quarter' stopped during the render: ", 0), 0u) << r.error;
    EXPECT_TRUE(file_text(dir.file("out.wav")) == "old render");
}

// A latency past the limit announced in the middle of a pass fails the
// render, though the plug-in drops back under the limit before the pass ends.
TEST_F(OneClipRender, ALatencyPastTheLimitForPartOfThePassFailsIt) {
    test::TestPluginBackend* plugin = add_master_quarter(e);
    put_text(dir.file("out.wav"), "old render");
    std::size_t calls = 0;
    const RenderResult r =
        make_engine_offline_renderer(e, nullptr, {})->render(config_for(dir.file("out.wav")), [&](const RenderProgress&) {
            if (++calls == 2) plugin->report_latency(std::int64_t{1} << 40);
            if (calls == 3) plugin->report_latency(100);
        });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.rfind("Plug-in 'Quarter' stopped during the render: ", 0), 0u) << r.error;
    EXPECT_EQ(calls, 2u) << "the render stops at the block the latency was announced in";
    EXPECT_TRUE(file_text(dir.file("out.wav")) == "old render");
}

// A streamed file found cut short fails only a render whose clip meets the
// cut inside its range: not one that leaves the clip out, selects another
// node, renders after the clip is gone or stops before the cut, nor one
// after the file is whole again.
TEST(OfflineRenderer, AStreamedFileCutShortFailsOnlyTheRendersThatMeetTheCut) {
    TempDir dir;
    constexpr std::size_t kFrames = 40 * 44100;
    std::vector<float> samples(kFrames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(static_cast<int>(i % 2003) - 1001) / 2048.0f;
    const std::string wav = dir.file("long.wav");
    write_float_wav(wav, samples, 44100);
    const AudioFileInfo info = stereo_wav_info(44100, kFrames);
    AudioEngine e;
    e.initialize();
    const std::uint32_t a = e.create_streamed_audio_file_node(wav, info, 0.0, 80.0, 0.0, 1.0f, -1, true, "");
    const std::uint32_t b = add_clip(e, 0.0, 440.0);
    ASSERT_NE(a, 0u);
    const auto render = [&](const std::string& name, RenderSource source, std::vector<std::uint32_t> nodes,
                            std::vector<std::uint32_t> excluded, double end_beat) {
        RenderConfig config = config_for(dir.file(name));
        config.end_beat = end_beat;
        config.tail_seconds = 0.0;
        config.source = source;
        config.selected_node_ids = std::move(nodes);
        return make_engine_offline_renderer(e, nullptr, excluded)->render(config);
    };
    ASSERT_TRUE(render("clean_both.wav", RenderSource::MasterMix, {}, {}, 4.0).success);
    ASSERT_TRUE(render("clean_b.wav", RenderSource::MasterMix, {}, {a}, 4.0).success);
    ASSERT_TRUE(render("clean_selected.wav", RenderSource::SelectedNodes, {b}, {}, 4.0).success);
    ASSERT_TRUE(render("clean_past.wav", RenderSource::MasterMix, {}, {}, 24.0).success);
    // The pages that render loaded past the start are retired.
    e.prefill_audio_streams(0, 1.0);

    // Ten seconds left; the reader meets the cut filling 9.5 s to 11 s.
    fs::resize_file(wav, 44 + 441000 * 8);
    e.prefill_audio_streams(static_cast<std::int64_t>(9.5 * 44100), 1.5);
    struct Case {
        const char* name;
        RenderSource source;
        std::vector<std::uint32_t> nodes, excluded;
        const char* same_as;
    };
    const Case cases[] = {
        {"both clips", RenderSource::MasterMix, {}, {}, "clean_both.wav"},
        {"the cut clip left out", RenderSource::MasterMix, {}, {a}, "clean_b.wav"},
        {"another node selected", RenderSource::SelectedNodes, {b}, {}, "clean_selected.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderResult r = render("out.wav", c.source, c.nodes, c.excluded, 4.0);
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_TRUE(file_text(dir.file("out.wav")) == file_text(dir.file(c.same_as)));
    }
    const RenderResult past = render("past.wav", RenderSource::MasterMix, {}, {}, 24.0);
    EXPECT_FALSE(past.success);
    EXPECT_EQ(past.error, "Could not read the streamed audio file '" + wav + "' at frame 441000");
    EXPECT_FALSE(fs::exists(dir.file("past.wav")));

    // Whole again, as another program saves it: the render plays it as it
    // was made.
    write_float_wav(wav, samples, 44100);
    const RenderResult whole = render("whole.wav", RenderSource::MasterMix, {}, {}, 24.0);
    ASSERT_TRUE(whole.success) << whole.error;
    EXPECT_TRUE(file_text(dir.file("whole.wav")) == file_text(dir.file("clean_past.wav")));

    e.destroy_audio_file_node(a);
    const RenderResult gone = render("gone.wav", RenderSource::MasterMix, {}, {}, 4.0);
    ASSERT_TRUE(gone.success) << gone.error;
    EXPECT_TRUE(file_text(dir.file("gone.wav")) == file_text(dir.file("clean_b.wav")));
}

// Node ids that name no node, or one listed twice in a selection, or one
// that plays through another listed node, are refused once the render holds
// the graph (commands still queued may make the node) and before any block
// is rendered: the engine is taken once and no file is written. Ids that do
// name a node, and no ids, render.
TEST_F(OneClipRender, NodeIdsOutsideTheGraphAreRefused) {
    const std::uint32_t clip = add_clip(e, 2.0, 660.0);
    // The clip keys node 7100 on its way to the master: a key is not heard
    // through the node it keys.
    e.create_latency_test_node(7100, 0);
    e.audio_graph().connect(7100, AudioEngine::kMasterId);
    e.audio_graph().connect(clip, 7100);
    e.audio_graph().set_device_sidechain(clip, 7100, 7100, {});
    ASSERT_TRUE(e.publish_graph_plan());
    const std::string through_master =
        "node " + std::to_string(clip) + " already plays through node " + std::to_string(AudioEngine::kMasterId);
    auto plugin = std::make_unique<PluginNode>();
    plugin->attach_backend(std::make_unique<test::TestPluginBackend>("Insert"));
    ASSERT_TRUE(plugin->activate(512, 44100.0));
    const std::uint32_t insert = e.publish_plugin_node(plugin, 512, "Insert");
    ASSERT_NE(insert, 0u);
    e.cmd_insert_plugin(PluginTarget::Master, 0, 0, insert);
    ASSERT_TRUE(e.flush_command_queue());
    const std::string in_inserts = "node " + std::to_string(insert) +
                                   " plays inside a channel's inserts; choose the channel it is on";
    struct Case {
        const char* name;
        RenderSource source;
        std::vector<std::uint32_t> selected;
        std::vector<StemDescriptor> stems;
        std::string error;
    };
    const Case cases[] = {
        {"a clip", RenderSource::SelectedNodes, {clip}, {}, ""},
        {"no ids", RenderSource::SelectedNodes, {}, {}, ""},
        {"an unknown id", RenderSource::SelectedNodes, {999999}, {}, "node 999999 is not in the graph"},
        {"known and unknown", RenderSource::SelectedNodes, {clip, 424242}, {}, "node 424242 is not in the graph"},
        {"a stem with a stale id", RenderSource::Stems, {}, {{"old", {424242}, {}, {}}},
         "node 424242 is not in the graph"},
        {"a stale id in the second stem", RenderSource::Stems, {}, {{"a", {clip}, {}, {}}, {"b", {clip, 7}, {}, {}}},
         "node 7 is not in the graph"},
        // Listed twice, a node would play twice as loud.
        {"a repeated id", RenderSource::SelectedNodes, {clip, clip}, {},
         "node " + std::to_string(clip) + " is listed twice"},
        {"a repeated id in a stem", RenderSource::Stems, {}, {{"a", {clip, clip}, {}, {}}},
         "node " + std::to_string(clip) + " is listed twice"},
        {"one id in two stems", RenderSource::Stems, {}, {{"a", {clip}, {}, {}}, {"b", {clip}, {}, {}}}, ""},
        // So would a node and one it plays through.
        {"a clip and the master", RenderSource::SelectedNodes, {clip, AudioEngine::kMasterId}, {}, through_master},
        {"the master and a clip in a stem", RenderSource::Stems, {}, {{"a", {AudioEngine::kMasterId, clip}, {}, {}}},
         through_master},
        {"a clip and the node it keys", RenderSource::SelectedNodes, {clip, 7100}, {}, ""},
        // An insert has no output of its own to render.
        {"a master insert", RenderSource::SelectedNodes, {insert}, {}, in_inserts},
        {"a master insert in a stem", RenderSource::Stems, {}, {{"fx", {clip, insert}, {}, {}}}, in_inserts},
    };
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderConfig config = config_for(dir.file("ids.wav"));
        config.source = c.source;
        config.selected_node_ids = c.selected;
        config.stems = c.stems;
        fs::remove(dir.file("ids.wav"));
        const std::uint64_t acquired = e.graph_lock_state().acquire_count.load();
        const RenderResult r = renderer->render(config);
        if (c.error.empty()) {
            EXPECT_TRUE(r.success) << r.error;
            continue;
        }
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Invalid render settings: " + c.error);
        EXPECT_EQ(e.graph_lock_state().acquire_count.load(), acquired + 1) << "refused at the claim, taken once";
        EXPECT_FALSE(fs::exists(dir.file("ids.wav")));
        EXPECT_FALSE(fs::exists(dir.file("ids_old.wav")));
    }
}

// The id check and the claim see one graph: a clip another thread destroys
// just before the render claims the engine is refused, not rendered as
// silence.
TEST_F(OneClipRender, NodeDestroyedBeforeTheClaimIsRefused) {
    const std::uint32_t clip = add_clip(e, 2.0, 660.0);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const std::function<bool()> claim = renderer->begin_hook;
    renderer->begin_hook = [&] {
        e.destroy_audio_file_node(clip);
        return claim();
    };
    RenderConfig config = config_for(dir.file("gone.wav"));
    config.source = RenderSource::SelectedNodes;
    config.selected_node_ids = {clip};
    const RenderResult r = renderer->render(config);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Invalid render settings: node " + std::to_string(clip) + " is not in the graph");
    EXPECT_FALSE(fs::exists(dir.file("gone.wav")));
    EXPECT_TRUE(e.begin_offline_render()) << "the refused render gave the engine back";
    e.end_offline_render();
}

// Another thread may publish the timeline (and free the list it replaces)
// until the render holds the engine: the length is planned only after the
// claim, from the timeline the render plays, never from one that stood for a
// moment before it.
TEST_F(OneClipRender, TheLengthIsPlannedFromTheTimelineTheClaimHolds) {
    ScheduledEvent far{};
    far.type = EventType::NoteOn;
    far.beat_position = 1e9;  // days of audio: a length no machine holds
    far.sample_position = static_cast<std::int64_t>(far.beat_position * 22050.0);
    far.data1 = 60;
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const std::function<void()> settings = renderer->settings_hook;
    renderer->settings_hook = [&] {
        settings();
        e.cmd_set_scheduled_events({far});
    };
    const std::function<bool()> claim = renderer->begin_hook;
    renderer->begin_hook = [&] {
        e.cmd_set_scheduled_events({});
        return claim();
    };
    const RenderResult r = renderer->render(config_for(dir.file("mix.wav")));
    ASSERT_TRUE(r.success) << r.error;
    // The clip ends at beat 2; the automatic end adds a beat, then the 0.25 s tail.
    EXPECT_EQ(r.total_frames, 3u * 22050u + 11025u);
}

// Every pass of a stem render starts from the state the render began with:
// automation an earlier stem played does not carry into the next one, so
// each stem of the whole mix equals the mix rendered in one pass.
TEST_F(OneClipRender, EveryStemPassStartsFromTheRendersStartingState) {
    e.master_strip_node()->gain.store(0.5f);
    // Half a second in, while the clip plays.
    const auto mid_clip = [](MasterTarget target, double value) {
        ScheduledEvent ev = parameter_event(EventType::MasterParameter, 0, target, value);
        ev.beat_position = 1.0;
        return ev;
    };
    const std::vector<std::vector<ScheduledEvent>> timelines = {
        {mid_clip(MasterTarget::MasterGain, 0.1)},
        {mid_clip(MasterTarget::WidthAmount, 0.0)},
    };
    for (const bool own_timeline : {false, true})
        for (const std::vector<ScheduledEvent>& events : timelines) {
            SCOPED_TRACE(std::string(own_timeline ? "engine timeline, " : "selection, ") +
                         std::to_string(events[0].plugin_param_id));
            if (own_timeline) e.cmd_set_scheduled_events(events);
            const auto renderer = make_engine_offline_renderer(e, own_timeline ? nullptr : &events, {});
            RenderConfig config = config_for(dir.file("mix.wav"));
            ASSERT_TRUE(renderer->render(config).success);
            config.source = RenderSource::Stems;
            config.stems = {{"a", {}, {}, {}}, {"b", {}, {}, {}}, {"c", {}, {}, {}}};
            const RenderResult r = renderer->render(config);
            ASSERT_TRUE(r.success) << r.error;
            const std::string mix = file_text(dir.file("mix.wav"));
            for (const std::string& path : r.output_paths) EXPECT_TRUE(file_text(path) == mix) << path;
            EXPECT_EQ(e.master_strip_node()->gain.load(), 0.5f);
            if (own_timeline) e.cmd_set_scheduled_events({});
        }
}

// A plug-in that refuses to take back a value the render's automation moved
// would start the next pass, or the live mix after the render, at the
// render's value: the render fails saying so, the file it would have
// replaced keeps its bytes, and a stem written before stays listed.
TEST_F(OneClipRender, APlugInThatRefusesItsValueFromBeforeTheRenderFailsIt) {
    std::uint32_t id = 0;
    test::TestPluginBackend* plugin = add_master_plugin(e, "Steered", 1.0f, id);
    ASSERT_NE(id, 0u);
    PluginNode& node = *e.plugin_node(id);
    ASSERT_TRUE(node.set_parameter(3, 0.25, false, 0, false));
    const std::vector<ScheduledEvent> selection = {
        parameter_event(EventType::PluginParameter, id, static_cast<MasterTarget>(3), 0.9)};
    auto renderer = make_engine_offline_renderer(e, &selection, {});
    std::size_t blocks = 0;
    const RenderResult clean =
        renderer->render(config_for(dir.file("clean.wav")), [&](const RenderProgress&) { ++blocks; });
    ASSERT_TRUE(clean.success) << clean.error;
    ASSERT_EQ(plugin->values[3], 0.25);
    ASSERT_GT(blocks, 5u);
    const std::string at_start =
        "Plug-in 'Steered' failed during the render: it refused a parameter's value from before the render at the "
        "start of a pass";
    const std::string at_end = "Render could not restore plug-in parameters: 'Steered' refused to take back the "
                               "value parameter 3 had before the render";
    struct Case {
        const char* name;
        std::size_t stems;      // 0 for the mix
        std::size_t refuse_at;  // the progress call after which the plug-in refuses its live value
        bool cancel;
        std::string error;
    };
    const Case cases[] = {
        {"the mix, after its last block", 0, blocks, false, at_end},
        {"the second stem's start", 2, blocks, false, at_start + "; " + at_end},
        {"after the last stem", 2, 2 * blocks, false, at_end},
        {"a cancelled render", 0, 5, true, at_end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderConfig config = config_for(dir.file("out.wav"));
        std::vector<std::string> files = {dir.file("out.wav")};
        if (c.stems) {
            config.source = RenderSource::Stems;
            config.stems = {{"a", {}, {}, {}}, {"b", {}, {}, {}}};
            files = {dir.file("out_a.wav"), dir.file("out_b.wav")};
        }
        for (const std::string& f : files) put_text(f, "old render");
        std::size_t calls = 0;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
            if (++calls != c.refuse_at) return;
            plugin->refused_value = 0.25;
            if (c.cancel) renderer->cancel();
        });
        plugin->refused_value = -1.0;
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.cancelled, c.cancel);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(plugin->values[3], 0.9) << "the refused value stays at the render's";
        // The first stem was whole before the plug-in refused anything.
        const std::vector<std::string> written(files.begin(), files.begin() + (c.stems ? 1 : 0));
        EXPECT_EQ(r.output_paths, written);
        for (const std::string& f : files)
            EXPECT_EQ(file_text(f) == "old render", written.empty() || f != written[0]) << f;
        ASSERT_TRUE(node.set_parameter(3, 0.25, false, 0, false));
    }
}

// Where the output path leads, the render lands whole: names up to the
// longest a folder takes, a stem named at length, symbolic links (relative,
// to another folder, chained; each stays a link) and hard links (every link
// sees the render).
TEST_F(OneClipRender, EveryOutputLandsWhereItsPathLeads) {
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config = config_for(dir.file("reference.wav"));
    ASSERT_TRUE(renderer->render(config).success);
    const std::string reference = file_text(dir.file("reference.wav"));
    fs::create_directories(dir.file("out/shared"));
    for (const std::size_t length : {1u, 240u, 244u, 245u, 255u}) {
        SCOPED_TRACE(length);
        const std::string name = length > 4 ? std::string(length - 4, 'n') + ".wav" : std::string(length, 'n');
        const std::string path = dir.file("out/" + name);
        config.output_path = path;
        const RenderResult r = renderer->render(config);
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_TRUE(file_text(path) == reference);
    }
    config.output_path = dir.file("out/song.wav");
    config.source = RenderSource::Stems;
    config.stems = {{"Lead vocal " + std::string(300, 'x'), {}, {}, {}}};
    const RenderResult stem = renderer->render(config);
    ASSERT_TRUE(stem.success) << stem.error;
    ASSERT_EQ(stem.output_paths.size(), 1u);
    EXPECT_EQ(fs::path(stem.output_paths[0]).filename().string().size(), 255u);
    EXPECT_TRUE(file_text(stem.output_paths[0]) == reference);
    config.source = RenderSource::MasterMix;
    config.stems.clear();

    struct Link {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link path, what it holds
        std::string target;
    };
    const Link links[] = {
        {"relative", {{"out/rel.wav", "shared/mix.wav"}}, "out/shared/mix.wav"},
        {"another folder", {{"out/abs.wav", dir.file("out/shared/abs.wav")}}, "out/shared/abs.wav"},
        {"chained", {{"out/chain1.wav", "chain2.wav"}, {"out/chain2.wav", "shared/chained.wav"}},
         "out/shared/chained.wav"},
        {"to nothing yet", {{"out/new.wav", "shared/new.wav"}}, "out/shared/new.wav"},
    };
    for (const Link& link : links) {
        SCOPED_TRACE(link.name);
        if (std::string(link.name) != "to nothing yet") put_text(dir.file(link.target), "old render");
        for (const auto& [at, holds] : link.links) fs::create_symlink(holds, dir.file(at));
        config.output_path = dir.file(link.links[0].first);
        const RenderResult r = renderer->render(config);
        ASSERT_TRUE(r.success) << r.error;
        for (const auto& [at, holds] : link.links) {
            EXPECT_TRUE(fs::is_symlink(dir.file(at))) << at;
            EXPECT_EQ(fs::read_symlink(dir.file(at)).string(), holds);
        }
        EXPECT_TRUE(file_text(dir.file(link.target)) == reference);
    }

    put_text(dir.file("out/hard_a.wav"), "old render");
    fs::create_hard_link(dir.file("out/hard_a.wav"), dir.file("out/hard_b.wav"));
    config.output_path = dir.file("out/hard_a.wav");
    ASSERT_TRUE(renderer->render(config).success);
    EXPECT_EQ(fs::hard_link_count(dir.file("out/hard_a.wav")), 2u);
    EXPECT_TRUE(file_text(dir.file("out/hard_a.wav")) == reference);
    EXPECT_TRUE(file_text(dir.file("out/hard_b.wav")) == reference);
}

// Two stems whose paths lead to one file (a symbolic link, a hard link, or
// links that end at one name not made yet) would write it twice, the second
// stem over the first: the render is refused before either is written.
TEST_F(OneClipRender, StemsWhosePathsLeadToOneFileAreRefused) {
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    struct Case {
        const char* name;
        std::function<void(const std::string& a, const std::string& b)> make;
    };
    const Case cases[] = {
        {"a links to b", [](const std::string& a, const std::string& b) {
             put_text(b, "old render");
             fs::create_symlink(fs::path(b).filename(), a);
         }},
        {"a links to b, not made yet", [](const std::string& a, const std::string& b) {
             fs::create_symlink(fs::path(b).filename(), a);
         }},
        {"a hard link to b", [](const std::string& a, const std::string& b) {
             put_text(b, "old render");
             fs::create_hard_link(b, a);
         }},
        {"both link to one file not made yet", [](const std::string& a, const std::string& b) {
             fs::create_symlink("shared/one.wav", a);
             fs::create_symlink("../stems/shared/one.wav", b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("stems"));
        fs::create_directories(dir.file("stems/shared"));
        const std::string a = dir.file("stems/mix_a.wav"), b = dir.file("stems/mix_b.wav");
        c.make(a, b);
        RenderConfig config = config_for(dir.file("stems/mix.wav"));
        config.source = RenderSource::Stems;
        config.stems = {{"a", {}, {}, {}}, {"b", {}, {}, {}}};
        int blocks = 0;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) { ++blocks; });
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Invalid render settings: the stems 'a' and 'b' would both be written to one file (" + a +
                               " and " + b + " lead to it)");
        EXPECT_EQ(blocks, 0);
        EXPECT_TRUE(r.output_paths.empty());
        if (fs::exists(b)) {
            EXPECT_TRUE(file_text(b) == "old render");
        }
        EXPECT_FALSE(fs::exists(dir.file("stems/shared/one.wav")));
    }
    // Each stem at a file of its own renders.
    fs::remove_all(dir.file("stems"));
    fs::create_directories(dir.file("stems"));
    fs::create_symlink("elsewhere.wav", dir.file("stems/mix_a.wav"));
    RenderConfig config = config_for(dir.file("stems/mix.wav"));
    config.source = RenderSource::Stems;
    config.stems = {{"a", {}, {}, {}}, {"b", {}, {}, {}}};
    const RenderResult r = renderer->render(config);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_TRUE(fs::exists(dir.file("stems/elsewhere.wav")));
    EXPECT_TRUE(fs::exists(dir.file("stems/mix_b.wav")));
}

// One track playing the sine instrument written here.
// A stem's path that comes to lead to an earlier stem's file while the render
// runs (another program links it there) is met where that stem lands: the
// render fails naming both stems, and the earlier stem keeps its file.
TEST(OfflineRenderer, AStemLinkedToAnEarlierStemsFileMeanwhileLeavesThatFileAsWritten) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    const std::uint32_t a = add_clip(e, 0.0, 440.0);
    const std::uint32_t b = add_clip(e, 0.0, 660.0);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    struct Case {
        const char* name;
        std::function<void(const std::string& to, const std::string& at)> link;
    };
    const Case cases[] = {
        {"a symbolic link", [](const std::string&, const std::string& at) { fs::create_symlink("mix_a.wav", at); }},
        {"a hard link", [](const std::string& to, const std::string& at) { fs::create_hard_link(to, at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("stems"));
        fs::create_directories(dir.file("stems"));
        const std::string stem_a = dir.file("stems/mix_a.wav"), stem_b = dir.file("stems/mix_b.wav");
        RenderConfig config = config_for(dir.file("stems/mix.wav"));
        config.source = RenderSource::Stems;
        config.stems = {{"a", {a}, {}, {}}, {"b", {b}, {}, {}}};
        std::string written_a;
        const RenderResult r = renderer->render(config, [&](const RenderProgress& p) {
            // Stem b's pass: stem a has landed.
            if (written_a.empty() && p.percentage > 50.0f && fs::exists(stem_a)) {
                written_a = file_text(stem_a);
                c.link(stem_a, stem_b);
            }
        });
        ASSERT_FALSE(written_a.empty()) << "stem a never landed before stem b's pass";
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Render failed: the stems 'a' and 'b' would both be written to one file (" + stem_a +
                               " and " + stem_b + " lead to it): 'a' is left as it was written");
        EXPECT_TRUE(file_text(stem_a) == written_a) << "stem a's file was written over";
        EXPECT_EQ(r.output_paths, std::vector<std::string>{stem_a});
    }
}

// A stem written over the file a streamed clip of the render reads would have
// a later stem play it in the clip's place: refused before any pass, the
// file named. A streamed file no stem plays takes a stem as any file does.
TEST(OfflineRenderer, AStemOverAFileTheRenderStreamsIsRefused) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    const std::string take = dir.file("take.wav");
    const AudioFileInfo info = write_level_wav(take, 4 * 44100, 44100, 0.25f);
    const std::uint32_t a = add_clip(e, 0.0, 440.0);
    const std::uint32_t b = e.create_streamed_audio_file_node(take, info, 0.0, 8.0, 0.0, 1.0f, -1, true, "");
    ASSERT_NE(b, 0u);
    const std::string recorded = file_text(take);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    struct Case {
        const char* name;
        std::function<void(const std::string& stem)> make;
    };
    const Case cases[] = {
        {"a hard link", [&](const std::string& stem) { fs::create_hard_link(take, stem); }},
        {"a symbolic link", [&](const std::string& stem) { fs::create_symlink(take, stem); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.file("stems"));
        fs::create_directories(dir.file("stems"));
        c.make(dir.file("stems/mix_a.wav"));
        RenderConfig config = config_for(dir.file("stems/mix.wav"));
        config.source = RenderSource::Stems;
        config.stems = {{"a", {a}, {}, {}}, {"b", {b}, {}, {}}};
        int blocks = 0;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) { ++blocks; });
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Invalid render settings: the stem 'a' would be written over '" + take +
                               "', which the render plays");
        EXPECT_EQ(blocks, 0);
        EXPECT_TRUE(file_text(take) == recorded);
    }
    RenderConfig config = config_for(dir.file("stems/mix.wav"));
    config.source = RenderSource::Stems;
    config.stems = {{"a", {a}, {}, {}}};
    const RenderResult r = renderer->render(config);
    EXPECT_TRUE(r.success) << r.error;
}

// A stem path that comes to lead to the file a streamed clip reads after the
// render's checks (a link made during the pass before), or that led there all
// along by a name the clip's path no longer gives (the take renamed while its
// file was open): the stem is refused where it lands, before a byte of it is
// written, and the take keeps its audio.
TEST(OfflineRenderer, AStemNeverLandsOnTheFileAStreamedClipReads) {
    struct Case {
        const char* name;
        bool opened;  // the clip's decoder open before the render
        std::function<void(const std::string& take, const std::string& stem, const std::string& keep)> before, during;
        const char* error_start;
    };
    const auto nothing = [](const std::string&, const std::string&, const std::string&) {};
    const Case cases[] = {
        {"a hard link made during the pass before", false, nothing,
         [](const std::string& take, const std::string& stem, const std::string& keep) {
             fs::create_hard_link(take, keep);
             fs::create_hard_link(take, stem);
         },
         "Render failed: "},
        {"renamed to the stem's name while open", true,
         [](const std::string& take, const std::string& stem, const std::string& keep) {
             fs::create_hard_link(take, keep);
             fs::rename(take, stem);
         },
         nothing, "Invalid render settings: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        AudioEngine e;
        e.initialize();
        const std::string take = dir.file("take.wav"), keep = dir.file("keep.wav"), stem = dir.file("mix_a.wav");
        const AudioFileInfo info = write_level_wav(take, 4 * 44100, 44100, 0.25f);
        const std::uint32_t a = add_clip(e, 0.0, 440.0);
        const std::uint32_t b = e.create_streamed_audio_file_node(take, info, 0.0, 8.0, 0.0, 1.0f, -1, true, "");
        ASSERT_NE(b, 0u);
        const std::string recorded = file_text(take);
        if (c.opened) e.prefill_audio_streams(0, 1.0);
        c.before(take, stem, keep);
        RenderConfig config = config_for(dir.file("mix.wav"));
        config.source = RenderSource::Stems;
        config.stems = {{"a", {a}, {}, {}}, {"b", {b}, {}, {}}};
        int blocks = 0;
        const RenderResult r = make_engine_offline_renderer(e, nullptr, {})->render(config, [&](const RenderProgress&) {
            if (blocks++ == 0) c.during(take, stem, keep);
        });
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, std::string(c.error_start) + "the stem 'a' would be written over '" + take +
                               "', which the render plays");
        EXPECT_TRUE(r.output_paths.empty());
        EXPECT_TRUE(file_text(keep) == recorded);
        EXPECT_FALSE(fs::exists(dir.file("mix_b.wav")));
    }
}

// A track heard dry on the master and through a bus it sends to: the two
// listed together are the mix's own sum, not one signal twice. Routed to the
// bus as its only way out, the track plays through it and is refused with it.
TEST(OfflineRenderer, ATrackAndTheBusItSendsToRenderTogether) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(1);
    e.setup_track_nodes(1, {0}, {""});
    const std::uint32_t clip =
        e.create_audio_file_node(std::vector<float>(2 * 44100 * 2, 0.25f), 2, 44100, 0.0, 4.0, 0.0, 1.0f, 0, true, "");
    ASSERT_NE(clip, 0u);
    const std::uint32_t bus = e.next_bus_id();
    ASSERT_TRUE(e.cmd_create_bus(bus, "verb"));
    ASSERT_TRUE(e.cmd_set_bus_send_level(0, bus, 1.0f, false));
    ASSERT_TRUE(e.flush_command_queue());
    const std::uint32_t track = node_ids::fx_input(0);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const auto render = [&](std::vector<std::uint32_t> ids) {
        RenderConfig config = config_for(dir.file("sel.wav"));
        config.source = RenderSource::SelectedNodes;
        config.selected_node_ids = std::move(ids);
        return renderer->render(config);
    };
    for (const std::vector<std::uint32_t>& ids : {std::vector<std::uint32_t>{track, bus}, {clip, bus}}) {
        const RenderResult r = render(ids);
        EXPECT_TRUE(r.success) << ids[0] << " with the bus: " << r.error;
    }
    ASSERT_TRUE(e.cmd_set_bus_send_level(0, bus, 0.0f, false));
    ASSERT_TRUE(e.cmd_set_routing(0, bus, false));
    ASSERT_TRUE(e.flush_command_queue());
    const std::string through =
        "Invalid render settings: node " + std::to_string(track) + " already plays through node " + std::to_string(bus);
    const RenderResult routed = render({track, bus});
    EXPECT_FALSE(routed.success);
    EXPECT_EQ(routed.error, through);
    // A send elsewhere, however small, is no way out for the track's main
    // output: that still lands in the listed bus whole.
    const std::uint32_t other = e.next_bus_id();
    ASSERT_TRUE(e.cmd_create_bus(other, "other"));
    for (bool pre_fader : {false, true}) {
        ASSERT_TRUE(e.cmd_set_bus_send_level(0, other, 0.01f, pre_fader));
        ASSERT_TRUE(e.flush_command_queue());
        for (const std::vector<std::uint32_t>& ids : {std::vector<std::uint32_t>{track, bus}, {clip, bus}}) {
            const RenderResult r = render(ids);
            EXPECT_FALSE(r.success) << ids[0] << " routed to the bus, sending elsewhere, pre-fader " << pre_fader;
            EXPECT_EQ(r.error, "Invalid render settings: node " + std::to_string(ids[0]) +
                                   " already plays through node " + std::to_string(bus));
        }
    }
}

class OneSamplerTrack : public ::testing::Test {
protected:
    void SetUp() override {
        instrument = write_sine_instrument(dir);
        e.initialize();
        e.set_channel_strip_count(1);
        e.cmd_setup_track_nodes(1, {1}, {instrument});
        ASSERT_TRUE(e.publish_graph_plan());
    }
    TempDir dir;
    std::string instrument;
    AudioEngine e;
};

// Nothing a source still held as a pass ended sounds in the next one: the
// echo in a plug-in's memory (cleared, as a real plug-in's is, when it is
// activated) and a sampler's voice still playing. Every stem of the whole
// mix equals the mix, and so does a second render of it.
TEST_F(OneSamplerTrack, NoPassHearsWhatAnEarlierPassLeftSounding) {
    e.cmd_set_scheduled_events({note(EventType::NoteOn, 0, 1000)});  // a second-long note, never ended
    test::TestPluginBackend* echo = add_master_quarter(e);
    constexpr std::size_t kDelay = 4410;
    std::vector<float> line(2 * kDelay, 0.0f);
    std::size_t at = 0;
    int activations = echo->activations;
    echo->on_process = [&](float** in, float** out, std::int32_t frames) {
        if (echo->activations != activations) {
            activations = echo->activations;
            std::fill(line.begin(), line.end(), 0.0f);
            at = 0;
        }
        for (std::int32_t i = 0; i < frames; ++i, at = (at + 1) % kDelay)
            for (int c = 0; c < 2; ++c) {
                const float x = in[c][i];
                out[c][i] = x + 0.5f * line[2 * at + static_cast<std::size_t>(c)];
                line[2 * at + static_cast<std::size_t>(c)] = x;
            }
        return true;
    };
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config = config_for(dir.file("mix.wav"));
    config.end_beat = 0.5;  // a quarter second: the note and its echo go on past every pass
    config.tail_seconds = 0.0;
    ASSERT_TRUE(renderer->render(config).success);
    int channels = 0;
    const std::vector<float> mix = read_back(dir.file("mix.wav"), channels);
    ASSERT_GT(*std::max_element(mix.begin(), mix.end()), 0.2f);
    config.output_path = dir.file("again.wav");
    ASSERT_TRUE(renderer->render(config).success);
    expect_same(read_back(dir.file("again.wav"), channels), mix, 0.0);
    config.output_path = dir.file("song.wav");
    config.source = RenderSource::Stems;
    config.stems = {{"a", {}, {}, {}}, {"b", {}, {}, {}}, {"c", {}, {}, {}}};
    const RenderResult stems = renderer->render(config);
    ASSERT_TRUE(stems.success) << stems.error;
    for (const std::string& path : stems.output_paths) {
        SCOPED_TRACE(path);
        expect_same(read_back(path, channels), mix, 0.0);
    }
}

// A plug-in that stands in for one that is not there (missing, or its worker
// died) plays dry, leaving the plug-in out: a render that meets it fails
// naming it; one that does not (a stem of a clip alone, the stand-in
// bypassed) renders.
TEST_F(OneClipRender, AnOfflinePlaceholderFailsTheRendersThatMeetIt) {
    const std::uint32_t clip = add_clip(e, 0.5, 660.0);
    const std::uint32_t id = e.create_offline_plugin_placeholder_node("/gone/Gone.vst3", "gone", "VST3", "Gone",
                                                                      "not installed", false, false);
    ASSERT_NE(id, 0u);
    e.cmd_insert_plugin(PluginTarget::Master, 0, 0, id);
    ASSERT_TRUE(e.flush_command_queue());
    put_text(dir.file("song.wav"), "old render");
    put_text(dir.file("song_whole.wav"), "old render");
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config = config_for(dir.file("song.wav"));
    config.stems = {{"whole", {}, {}, {}}};
    for (const RenderSource source : {RenderSource::MasterMix, RenderSource::Stems}) {
        config.source = source;
        const RenderResult r = renderer->render(config);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Plug-in 'Gone' failed during the render: it is offline (not installed)");
    }
    EXPECT_TRUE(file_text(dir.file("song.wav")) == "old render");
    EXPECT_TRUE(file_text(dir.file("song_whole.wav")) == "old render");
    config.stems = {{"clip", {clip}, {}, {}}};
    const RenderResult stem = renderer->render(config);
    EXPECT_TRUE(stem.success) << stem.error;
    e.cmd_set_plugin_bypass(id, true);
    ASSERT_TRUE(e.flush_command_queue());
    config.source = RenderSource::MasterMix;
    const RenderResult bypassed = renderer->render(config);
    EXPECT_TRUE(bypassed.success) << bypassed.error;
}

// A sample cut short after its instrument was loaded, before a note plays
// it: the render that plays the note fails naming the sample and keeps the
// old file; one that plays no note meets nothing cut.
TEST_F(OneSamplerTrack, ASampleCutShortFailsTheRenderThatPlaysIt) {
    const std::vector<ScheduledEvent> notes = {note(EventType::NoteOn, 0, 11025), note(EventType::NoteOff, 0, 40000)};
    const std::vector<ScheduledEvent> none;
    const std::string wav = dir.file("a.wav");
    const auto full_size = fs::file_size(wav);
    put_text(dir.file("out.wav"), "old render");
    for (const std::vector<ScheduledEvent>* events : {&notes, &none}) {
        fs::resize_file(wav, full_size);
        RenderConfig config = config_for(dir.file("out.wav"));
        config.end_beat = 2.0;
        const RenderResult r = make_engine_offline_renderer(e, events, {})->render(
            config, [&](const RenderProgress&) { fs::resize_file(wav, full_size / 2); });
        if (events == &none) {
            EXPECT_TRUE(r.success) << r.error;
            continue;
        }
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Could not read the sample 'a.wav' of the SFZ instrument '" + instrument + "'");
        EXPECT_TRUE(file_text(dir.file("out.wav")) == "old render");
    }
}

// An instrument whose sample is gone from disk cannot be loaded for a
// render: the render fails naming it, and so does every later one while the
// sample is gone; the live track keeps the instrument it had, and once the
// sample is back a render plays it again.
TEST_F(OneSamplerTrack, AnInstrumentThatCannotBeLoadedFailsEveryRenderUntilItLoads) {
    const std::vector<ScheduledEvent> notes = {note(EventType::NoteOn, 0, 11025), note(EventType::NoteOff, 0, 40000)};
    const std::string wav = dir.file("a.wav"), aside = dir.file("aside.wav");
    fs::rename(wav, aside);
    put_text(dir.file("out.wav"), "old render");
    RenderConfig config = config_for(dir.file("out.wav"));
    config.end_beat = 2.0;
    for (const RenderSource source : {RenderSource::MasterMix, RenderSource::Stems, RenderSource::MasterMix}) {
        config.source = source;
        config.stems = {{"a", {}, {}, {}}};
        const RenderResult r = make_engine_offline_renderer(e, &notes, {})->render(config);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Failed to reset an SFZ instrument source for offline render: the SFZ instrument '" +
                               instrument + "' could not be loaded from disk");
        EXPECT_TRUE(file_text(dir.file("out.wav")) == "old render");
        EXPECT_FALSE(fs::exists(dir.file("out_a.wav")));
        const SfizzNode* sampler = e.track_sampler(0);
        ASSERT_NE(sampler, nullptr);
        EXPECT_TRUE(sampler->loaded);
        EXPECT_EQ(sampler->sfz_path, instrument);
    }
    fs::rename(aside, wav);
    config.source = RenderSource::MasterMix;
    const RenderResult back = make_engine_offline_renderer(e, &notes, {})->render(config);
    ASSERT_TRUE(back.success) << back.error;
    int channels = 0;
    const std::vector<float> got = read_back(dir.file("out.wav"), channels);
    ASSERT_FALSE(got.empty());
    EXPECT_GT(*std::max_element(got.begin(), got.end()), 0.2f);
}

// An instrument that cannot be loaded for a render fails only the passes
// that sound it: a selection or a stem of a clip, and the whole mix while
// its track plays no note, are the files a render with the instrument whole
// gives. A stem that sounds it fails the render naming it; the stems before
// it stay written and are listed, those from it on keep their old files.
TEST_F(OneSamplerTrack, AnInstrumentThatCannotBeLoadedFailsOnlyThePassesThatSoundIt) {
    const std::uint32_t clip = add_clip(e, 0.0, 660.0);
    const std::vector<ScheduledEvent> notes = {note(EventType::NoteOn, 0, 11025), note(EventType::NoteOff, 0, 40000)};
    const std::vector<ScheduledEvent> none;
    struct Case {
        const char* name;
        RenderSource source;
        std::vector<std::uint32_t> ids;
        const std::vector<ScheduledEvent>* events;
    };
    const Case cases[] = {{"selection", RenderSource::SelectedNodes, {clip}, &notes},
                          {"stem", RenderSource::Stems, {clip}, &notes},
                          {"mix", RenderSource::MasterMix, {}, &none}};
    const auto render = [&](const Case& c, const std::string& base) {
        RenderConfig config = config_for(dir.file(base + ".wav"));
        config.end_beat = 2.0;
        config.source = c.source;
        config.selected_node_ids = c.ids;
        config.stems = {{"x", c.ids, {}, {}}};
        const RenderResult r = make_engine_offline_renderer(e, c.events, {})->render(config);
        EXPECT_TRUE(r.success) << c.name << ": " << r.error;
        return file_text(c.source == RenderSource::Stems ? dir.file(base + "_x.wav") : dir.file(base + ".wav"));
    };
    std::vector<std::string> clean;
    for (const Case& c : cases) clean.push_back(render(c, std::string("clean_") + c.name));
    fs::rename(dir.file("a.wav"), dir.file("aside.wav"));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string got = render(cases[i], cases[i].name);
        EXPECT_TRUE(got == clean[i]);
        EXPECT_GT(got.size(), 44u);
    }

    RenderConfig config = config_for(dir.file("song.wav"));
    config.end_beat = 2.0;
    config.source = RenderSource::Stems;
    config.stems = {{"clip", {clip}, {}, {}}, {"all", {}, {}, {}}, {"again", {clip}, {}, {}}};
    for (const char* name : {"song_clip.wav", "song_all.wav", "song_again.wav"}) put_text(dir.file(name), "old render");
    const RenderResult r = make_engine_offline_renderer(e, &notes, {})->render(config);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to reset an SFZ instrument source for offline render: the SFZ instrument '" +
                           instrument + "' could not be loaded from disk");
    EXPECT_EQ(r.output_paths, std::vector<std::string>{dir.file("song_clip.wav")});
    EXPECT_TRUE(file_text(dir.file("song_clip.wav")) == clean[1]);
    EXPECT_TRUE(file_text(dir.file("song_all.wav")) == "old render");
    EXPECT_TRUE(file_text(dir.file("song_again.wav")) == "old render");
}

// An instrument that cannot be loaded for a render fails every render whose
// events start one of its voices, however the voice starts and even when it
// ends inside the block it started in (a 100-frame click); an event that
// starts none leaves the render the instrument's silence.
TEST(OfflineRenderer, AnInstrumentThatCannotBeLoadedFailsEveryRenderThatStartsAVoice) {
    const auto event = [](EventType type, int data1, int data2, std::int64_t frame) {
        ScheduledEvent ev = note(type, 0, frame);
        ev.data1 = data1;
        ev.data2 = data2;
        return ev;
    };
    const ScheduledEvent on = event(EventType::NoteOn, 69, 100, 11025), off = event(EventType::NoteOff, 69, 0, 11100);
    const ScheduledEvent raise = event(EventType::CC, 20, 127, 11025), low = event(EventType::CC, 20, 10, 11025);
    struct Case {
        const char* name;
        const char* region;
        std::vector<ScheduledEvent> events;
        bool sounds;
    };
    const Case cases[] = {
        {"note, click", "sample=click.wav key=69", {on, off}, true},
        {"controller, click", "sample=click.wav on_locc20=64 on_hicc20=127", {raise}, true},
        {"controller, long", "sample=long.wav on_locc20=64 on_hicc20=127", {raise}, true},
        {"release, click", "sample=click.wav key=69 trigger=release rt_dead=on", {on, off}, true},
        {"controller out of range", "sample=click.wav on_locc20=64 on_hicc20=127", {low}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string out = sfz::test::python("DIR = '" + dir.path().string() + "'\n" + R"(
for name, frames in (('click', 100), ('long', 44100)):
    t = np.arange(frames) / 44100.0
    pcm = np.round(0.5 * np.sin(2 * np.pi * 4410 * t) * 32767).astype('<i2').tobytes()
    w = wave.open(DIR + '/' + name + '.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(pcm); w.close()
print('ok')
)");
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
        const std::string instrument = dir.file("i.sfz");
        sfz::test::write_text(instrument, std::string("<region> ") + c.region + " amp_veltrack=0\n");
        AudioEngine e;
        e.initialize();
        e.set_channel_strip_count(1);
        e.cmd_setup_track_nodes(1, {1}, {instrument});
        ASSERT_TRUE(e.publish_graph_plan());
        RenderConfig config = config_for(dir.file("clean.wav"));
        config.end_beat = 2.0;
        const RenderResult clean = make_engine_offline_renderer(e, &c.events, {})->render(config);
        ASSERT_TRUE(clean.success) << clean.error;
        int channels = 0;
        std::vector<float> got = read_back(dir.file("clean.wav"), channels);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(*std::max_element(got.begin(), got.end()) > 0.1f, c.sounds);

        fs::rename(instrument, dir.file("moved.sfz"));
        config.output_path = dir.file("out.wav");
        put_text(config.output_path, "old render");
        const RenderResult r = make_engine_offline_renderer(e, &c.events, {})->render(config);
        if (!c.sounds) {
            EXPECT_TRUE(r.success) << r.error;
            EXPECT_TRUE(file_text(config.output_path) == file_text(dir.file("clean.wav")));
            continue;
        }
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, "Failed to reset an SFZ instrument source for offline render: the SFZ instrument '" +
                               instrument + "' could not be loaded from disk");
        EXPECT_TRUE(file_text(config.output_path) == "old render");
    }
}

// A sample cut short while a stem that leaves its track out plays the note
// (and whole again before the next stem) fails neither stem: each pass
// answers only for the samples it meets.
TEST_F(OneSamplerTrack, EachStemAnswersOnlyForTheSamplesItMeets) {
    const std::uint32_t clip = add_clip(e, 0.0, 440.0);
    const std::vector<ScheduledEvent> notes = {note(EventType::NoteOn, 0, 11025), note(EventType::NoteOff, 0, 40000)};
    const std::string wav = dir.file("a.wav");
    const std::string whole = file_text(wav);
    RenderConfig config = config_for(dir.file("song.wav"));
    config.end_beat = 2.0;
    config.source = RenderSource::Stems;
    config.stems = {{"clip", {clip}, {}, {}}, {"all", {}, {}, {}}};
    int passes_ended = 0;
    bool cut = false;
    const RenderResult r = make_engine_offline_renderer(e, &notes, {})->render(config, [&](const RenderProgress& p) {
        if (passes_ended == 0 && !cut) {
            fs::resize_file(wav, whole.size() / 2);
            cut = true;
        }
        if (p.frames_rendered == p.total_frames && passes_ended++ == 0) put_text(wav, whole);
    });
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_EQ(r.output_paths.size(), 2u);
    int channels = 0;
    const std::vector<float> all = read_back(r.output_paths[1], channels);
    ASSERT_FALSE(all.empty());
    EXPECT_GT(*std::max_element(all.begin(), all.end()), 0.2f);
}

// A plug-in no edge leads from to the master (made, never inserted) is no
// part of the whole mix: offline or faulting, it fails neither the mix nor a
// stem of it, and the file is the one rendered without it.
TEST_F(OneClipRender, APlugInOnNoPlayedPathFailsNoWholeMixRender) {
    RenderConfig config = config_for(dir.file("clean.wav"));
    ASSERT_TRUE(make_engine_offline_renderer(e, nullptr, {})->render(config).success);
    int channels = 0;
    const std::vector<float> clean = read_back(dir.file("clean.wav"), channels);
    ASSERT_FALSE(clean.empty());
    ASSERT_NE(e.create_offline_plugin_placeholder_node("/gone/Gone.vst3", "gone", "VST3", "Gone", "not installed",
                                                       false, false),
              0u);
    auto owned = std::make_unique<test::TestPluginBackend>("Thrower");
    owned->throws = true;
    auto node = std::make_unique<PluginNode>();
    node->attach_backend(std::move(owned));
    ASSERT_TRUE(node->activate(512, 44100.0));
    ASSERT_NE(e.publish_plugin_node(node, 512, "Thrower"), 0u);
    config.output_path = dir.file("mix.wav");
    config.stems = {{"whole", {}, {}, {}}};
    for (const RenderSource source : {RenderSource::MasterMix, RenderSource::Stems}) {
        config.source = source;
        const RenderResult r = make_engine_offline_renderer(e, nullptr, {})->render(config);
        ASSERT_TRUE(r.success) << r.error;
        expect_same(read_back(source == RenderSource::Stems ? dir.file("mix_whole.wav") : dir.file("mix.wav"), channels),
                    clean, 0.0);
    }
}

// Two plug-ins on one track, each within the latency limit once it processes
// offline, together delay that track past what the compensation of the
// other track can hold: the render fails by name rather than write the
// tracks apart and call it a render.
TEST(OfflineRenderer, AnOfflineLatencyPastTheCompensationFailsTheRender) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(2);
    e.cmd_setup_track_nodes(2, {0, 0}, {});
    for (int track : {0, 1})
        ASSERT_NE(e.create_audio_file_node(std::vector<float>(2 * 44100, 0.5f), 2, 44100, 0.0, 2.0, 0.0, 1.0f, track,
                                           true, ""),
                  0u);
    std::vector<test::TestPluginBackend*> plugins;
    for (std::uint32_t slot : {0u, 1u}) {
        auto owned = std::make_unique<test::TestPluginBackend>("Late " + std::to_string(slot));
        plugins.push_back(owned.get());
        auto node = std::make_unique<PluginNode>();
        node->attach_backend(std::move(owned));
        ASSERT_TRUE(node->activate(512, 44100.0));
        const std::uint32_t id = e.publish_plugin_node(node, 512, "Late");
        ASSERT_NE(id, 0u);
        e.cmd_insert_plugin(PluginTarget::Channel, 0, slot, id);
        ASSERT_TRUE(e.flush_command_queue());
    }
    ASSERT_TRUE(e.publish_graph_plan());
    for (test::TestPluginBackend* p : plugins) p->latency_now = 10000;
    const std::string out = dir.file("out.wav");
    put_text(out, "old render");
    const RenderResult r = make_engine_offline_renderer(e, nullptr, {})->render(config_for(out));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error.rfind("Render failed: the latencies of the plug-ins 'Late 0' (10000), 'Late 1' (10000) need a "
                            "compensating delay of 20000 samples into node ", 0),
              0u)
        << r.error;
    EXPECT_TRUE(file_text(out) == "old render");
    // Given back with the plug-ins in real time, the engine renders again
    // once the latencies fit.
    for (test::TestPluginBackend* p : plugins) p->latency_now = 8000;
    const RenderResult fits = make_engine_offline_renderer(e, nullptr, {})->render(config_for(out));
    EXPECT_TRUE(fits.success) << fits.error;
}

}  // namespace
}  // namespace zendri
