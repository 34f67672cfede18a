// Offline renders of a small session driven headlessly, read back independently
// and compared with the same session played block by block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/offline_renderer.h"
#include "engine/sampler/sfizz_node.h"
#include "sfz/test_support.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("zendri_render_" + std::to_string(::getpid()) + "_" +
                                                  std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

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
    EXPECT_FALSE(e.transport->is_playing);
    EXPECT_EQ(e.transport->position_samples, 0);
    EXPECT_FALSE(e.offline_render_active.load());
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

TEST(OfflineRenderer, CancelStopsTheRenderAndTheNextOneRuns) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    add_clip(e, 0.0, 440.0);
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
    EXPECT_FALSE(e.offline_render_active.load());

    // A cancel while idle cancels the next render at once; the one after runs.
    renderer->cancel();
    EXPECT_TRUE(renderer->render(config).cancelled);
    EXPECT_TRUE(renderer->render(config).success);
}

TEST(OfflineRenderer, FailuresAreReportedNotThrown) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    add_clip(e, 0.0, 440.0);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});

    RenderConfig bad = config_for(dir.file("missing/dir/out.wav"));
    RenderResult r = renderer->render(bad);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to write output file: " + bad.output_path);

    // A stem that cannot be written stops the stems; those before it stay.
    RenderConfig stems = config_for(dir.file("song.wav"));
    stems.source = RenderSource::Stems;
    stems.stems = {{"a", {}, {}, {}}, {"b", {}, {}, {}}, {"c", {}, {}, {}}};
    fs::create_directories(dir.file("song_b.wav"));
    r = renderer->render(stems);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Failed to write stem file: " + dir.file("song_b.wav"));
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

TEST(OfflineRenderer, LiveCallbackIsSilentWhileRendering) {
    TempDir dir;
    AudioEngine e;
    e.initialize();
    add_clip(e, 0.0, 440.0);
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

// A sampler track playing a note from an instrument written here, checked
// against the instrument's own sample, and a track routed to MIDI output in
// place of its sound renders silence.
TEST(OfflineRenderer, SamplerTrackPlaysItsInstrumentAndMidiOutRoutingSilencesIt) {
    TempDir dir;
    const std::string out = sfz::test::python("DIR = '" + dir.path.string() + "'\n" + R"(
t = np.arange(44100) / 44100.0
pcm = np.round(0.5 * np.sin(2 * np.pi * 440 * t) * 32767).astype('<i2').tobytes()
w = wave.open(DIR + '/a.wav', 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(44100)
w.writeframes(pcm); w.close()
print('ok')
)");
    ASSERT_NE(out.find("ok"), std::string::npos) << out;
    sfz::test::write_text(dir.path / "a.sfz", "<region> sample=a.wav pitch_keycenter=69 amp_veltrack=0\n");
    ScheduledEvent on;
    on.track_index = 0;
    on.data1 = 69;
    on.data2 = 100;
    on.sample_position = 1000;
    on.beat_position = 1000.0 / 22050.0;
    ScheduledEvent off = on;
    off.type = EventType::NoteOff;
    off.sample_position = 20000;
    off.beat_position = 20000.0 / 22050.0;
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(1);
    e.cmd_setup_track_nodes(1, {1}, {(dir.path / "a.sfz").string()});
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

    e.midi_out_router.route_words[0].store(3u);
    const RenderResult routed = selection->render(again);
    ASSERT_TRUE(routed.success) << routed.error;
    EXPECT_EQ(routed.peak_db, -100.0f);
}

}  // namespace
}  // namespace zendri
