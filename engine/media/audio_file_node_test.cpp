#include "engine/media/audio_file_node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/media/audio_file_node_test_support.h"
#include "engine/media/audio_stream.h"
#include "engine/media/audio_stream_test_support.h"
#include "engine/media/resample/rate_kernel.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/file_bytes.h"

namespace zendri {
namespace {

using test::ClipRig;
using test::index_frames;
using test::sine_frames;

// 120 bpm at 48 kHz: one beat is exactly 24000 frames.
constexpr double kRate = 48000.0;
constexpr double kFramesPerBeat = 24000.0;

TEST(AudioFileNode, ConstructionDefaultsAndSetters) {
    ClipRig rig;
    AudioFileNode& n = *rig.node;
    EXPECT_EQ(n.num_inputs, 0);
    EXPECT_EQ(n.num_outputs, 2);
    EXPECT_EQ(n.duration_beats, 4.0);
    EXPECT_EQ(n.track_index, -1);
    EXPECT_EQ(n.audible_gain, 1.0f);
    EXPECT_TRUE(n.warp_preserve_pitch);
    EXPECT_TRUE(n.pending_preserve_pitch);
    EXPECT_FALSE(n.is_loaded());
    EXPECT_EQ(n.total_frames(), 0);

    n.set_fade_params(1.0, 2.0, 2, 5);
    EXPECT_EQ(n.fade_in_type, 2);
    EXPECT_EQ(n.fade_out_type, 0);
    n.set_fade_params(1.0, 2.0, -1, 1);
    EXPECT_EQ(n.fade_in_type, 0);
    EXPECT_EQ(n.fade_out_type, 1);

    n.load(std::vector<float>(10, 0.0f), 3, 44100);  // a trailing partial frame is not a frame
    EXPECT_TRUE(n.is_loaded());
    EXPECT_EQ(n.total_frames(), 3);
    n.file_channels = 0;
    EXPECT_EQ(n.total_frames(), 0);
}

// Source frame of engine frame t is (t - start) × step + offset truncated toward
// zero; a position in (-1, 0) reads frame 0; the frame at `end` is not played.
TEST(AudioFileNode, MappedPathIsFrameExactAtFractionalEdges) {
    ClipRig rig;
    const int64_t total = 400;
    rig.node->load(index_frames(total, 1), 1, 48000);
    // Start at engine frame 10.25 (beats × 24000), 200 frames long, source
    // offset -1.25 frames.
    const double start_beat = 10.25 / kFramesPerBeat;
    rig.node->set_clip_info(start_beat, 200.0 / kFramesPerBeat, -1.25 / kRate, 1.0f);
    const double start = rig.map.beats_to_seconds(start_beat) * kRate;
    const double end = rig.map.beats_to_seconds(start_beat + 200.0 / kFramesPerBeat) * kRate;
    ASSERT_GT(start, 10.0);
    ASSERT_LT(start, 11.0);

    auto out = rig.block(0, 256, 2);
    for (int64_t t = 0; t < 256; ++t) {
        float expect = 0.0f;
        if (double(t) >= start && double(t) < end) {
            const double s = (double(t) - start) + -1.25;
            const int64_t frame = int64_t(s);  // toward zero
            if (frame >= 0 && frame < total) expect = float(frame);
        }
        ASSERT_EQ(out[size_t(t) * 2], expect) << t;
        ASSERT_EQ(out[size_t(t) * 2 + 1], expect) << t;
    }
    // t = 11 sits at s = -0.5 and t = 12 at 0.5: both read frame 0.
    EXPECT_EQ(out[22], 0.0f);
    EXPECT_EQ(out[24], 0.0f);
    EXPECT_EQ(out[26], 1.0f);

    // An integral end: beat 0 .. 0.25 ends at frame 6000 exactly.
    rig.node->set_clip_info(0.0, 0.25, 0.0, 1.0f);
    rig.node->load(std::vector<float>(8000, 0.5f), 1, 48000);
    out = rig.block(5990, 20, 1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[size_t(i)], 0.5f) << i;
    for (int i = 10; i < 20; ++i) EXPECT_EQ(out[size_t(i)], 0.0f) << i;
}

TEST(AudioFileNode, ChannelMappingIntoTheBuffer) {
    struct Case {
        int file_channels;
        int buffer_channels;
        std::vector<float> expect;  // one output frame for source frame 5
    };
    // Source frame 5 holds 5, 1005, 2005, 3005 on its channels.
    const std::vector<Case> cases = {
        {1, 2, {5, 5}},                 // mono plays on both outputs
        {1, 1, {5}},
        {2, 1, {5}},                    // stereo into one channel: the left
        {2, 2, {5, 1005}},
        {4, 2, {5, 1005}},              // channels beyond two are ignored
        {4, 4, {5, 1005, 0, 0}},
        {2, 3, {5, 1005, 0}},
    };
    for (const Case& c : cases) {
        ClipRig rig;
        rig.node->load(index_frames(64, c.file_channels), c.file_channels, 48000);
        rig.node->set_clip_info(0.0, 1.0, 0.0, 1.0f);
        const auto out = rig.block(5, 1, c.buffer_channels);
        EXPECT_EQ(out, c.expect) << c.file_channels << " into " << c.buffer_channels;
    }
    // A buffer without channels takes nothing and does not fault.
    ClipRig rig;
    rig.node->load(index_frames(64, 2), 2, 48000);
    AudioBuffer none{nullptr, 16, 0};
    rig.node->process(none, 16);
}

// Fades are shaped in beats: across a tempo change the gain follows the beat,
// not the time. 120 bpm to beat 1, then 60 bpm.
// Non-finite fade lengths and positions give a finite envelope: a ratio that
// is not a number (an endless fade-in seen from minus infinity) is the silent
// end of the fade, and a position that is not a number lies in no fade.
TEST(AudioFileNode, NonFiniteFadesGiveAFiniteEnvelope) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double duration, fade_in, fade_out, beat;
        float envelope;
    };
    for (const Case c : {Case{3.0, inf, 0.0, -inf, 0.0f}, Case{3.0, inf, 0.0, 1.0, 0.0f}, Case{3.0, 2.0, 0.5, nan, 1.0f},
                         Case{inf, 0.0, inf, 1.0, 1.0f}, Case{3.0, 2.0, 0.5, -inf, 0.0f}, Case{3.0, nan, nan, 1.0, 1.0f}}) {
        for (const int type : {0, 1}) {
            ClipRig rig;
            rig.node->set_clip_info(0.0, c.duration, 0.0, 1.0f);
            rig.node->set_fade_params(c.fade_in, c.fade_out, type, type);
            EXPECT_EQ(rig.node->fade_envelope(c.beat), c.envelope)
                << c.duration << " " << c.fade_in << " " << c.fade_out << " " << c.beat << " type " << type;
        }
    }
}

TEST(AudioFileNode, FadeShapesFollowTempoChanges) {
    struct Case {
        int type;
        bool sine;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{5, false}}) {
        ClipRig rig;
        rig.map.add_tempo_change(1.0, 60.0);
        rig.node->load(std::vector<float>(size_t(3 * kRate), 1.0f), 1, 48000);
        rig.node->set_clip_info(0.0, 3.0, 0.0, 0.5f);
        rig.node->set_fade_params(2.0, 0.5, c.type, c.type);
        // Beat of engine frame t: 2 t / sr before 0.5 s, 1 + (t / sr - 0.5) after.
        auto beat_at = [](double t) {
            const double sec = t / kRate;
            return sec < 0.5 ? 2.0 * sec : 1.0 + (sec - 0.5);
        };
        auto shape = [&](double x) {
            x = std::clamp(x, 0.0, 1.0);
            return c.sine ? std::sin(x * std::numbers::pi / 2) : x;
        };
        for (const int64_t t : {int64_t(0), int64_t(6000), int64_t(23999), int64_t(36000), int64_t(60000),
                                int64_t(71999), int64_t(72000), int64_t(100000), int64_t(110000), int64_t(119999)}) {
            const auto out = rig.block(t, 1, 1);
            const double b = beat_at(double(t));
            double g = 0.5;
            if (b < 2.0) g *= shape(b / 2.0);
            if (b > 2.5) g *= shape((3.0 - b) / 0.5);
            EXPECT_NEAR(out[0], g, 2e-6) << "type " << c.type << " frame " << t;
        }
        EXPECT_EQ(rig.node->fade_in_type, c.type == 5 ? 0 : c.type);
    }
    // Type 2 shapes exactly like type 1.
    ClipRig one, two;
    for (ClipRig* r : {&one, &two}) {
        r->node->load(std::vector<float>(48000, 1.0f), 1, 48000);
        r->node->set_clip_info(0.0, 2.0, 0.0, 1.0f);
    }
    one.node->set_fade_params(1.0, 1.0, 1, 1);
    two.node->set_fade_params(1.0, 1.0, 2, 2);
    EXPECT_EQ(one.block(0, 4096, 1), two.block(0, 4096, 1));
}

TEST(AudioFileNode, AudibilityGateRampsIn64Frames) {
    ClipRig rig;
    rig.node->load(std::vector<float>(4096, 1.0f), 1, 48000);
    rig.node->set_clip_info(0.0, 1.0, 0.0, 1.0f);

    // Silent and settled: the buffer is left exactly as it was.
    rig.node->set_audible_immediate(false);
    auto out = rig.block(0, 128, 2, 0.25f);
    for (float v : out) ASSERT_EQ(v, 0.25f);

    rig.node->begin_audibility_transition(true);
    EXPECT_EQ(rig.node->audible_ramp_left, 64);
    EXPECT_EQ(rig.node->audible_step, 1.0f / 64.0f);
    out = rig.block(0, 128, 2);
    EXPECT_EQ(out[0], 1.0f / 64.0f);
    for (int i = 0; i < 63; ++i) EXPECT_NEAR(out[size_t(i) * 2], float(i + 1) / 64.0f, 1e-6f) << i;
    EXPECT_EQ(out[63 * 2], 1.0f);
    EXPECT_EQ(out[127 * 2 + 1], 1.0f);
    EXPECT_EQ(rig.node->audible_gain, 1.0f);
    EXPECT_EQ(rig.node->audible_step, 0.0f);

    // Already at the target: no ramp.
    rig.node->begin_audibility_transition(true);
    EXPECT_EQ(rig.node->audible_ramp_left, 0);

    // Fading out gates the whole buffer, including what other sources put there.
    rig.node->begin_audibility_transition(false);
    out = rig.block(100000, 70, 1, 0.5f);  // past the clip: only the prefilled 0.5
    EXPECT_FLOAT_EQ(out[0], 0.5f * (1.0f - 1.0f / 64.0f));
    EXPECT_EQ(out[63], 0.0f);
    EXPECT_EQ(out[69], 0.0f);

    // A buffer without channels still advances the ramp.
    rig.node->begin_audibility_transition(true);
    AudioBuffer none{nullptr, 32, 0};
    rig.node->apply_audibility_gate(none, 32);
    EXPECT_EQ(rig.node->audible_ramp_left, 32);
}

TEST(AudioFileNode, StoppedOrCountingInRendersNothing) {
    ClipRig rig;
    rig.node->load(std::vector<float>(4096, 1.0f), 1, 48000);
    rig.node->set_clip_info(0.0, 1.0, 0.0, 1.0f);
    rig.transport.count_in_hold = true;
    for (float v : rig.block(0, 64, 2, 0.125f)) ASSERT_EQ(v, 0.125f);
    rig.transport.count_in_hold = false;
    rig.transport.stop();
    for (float v : rig.block(0, 64, 2)) ASSERT_EQ(v, 0.0f);
}

// The converted path must equal the kernel's own read at each source position,
// with the media zero-padded outside its frames.
std::vector<float> kernel_reference(const RateKernel& k, const std::vector<float>& mono, double start,
                                    double step, double offset, int64_t pos, size_t frames, double end) {
    const int64_t pad = k.taps + 8;
    std::vector<float> padded(mono.size() + size_t(2 * pad), 0.0f);
    std::copy(mono.begin(), mono.end(), padded.begin() + pad);
    std::vector<float> out(frames, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(pos + int64_t(i));
        if (t < start || t >= end) continue;
        const double s = (t - start) * step + offset;
        if (int64_t(s) < 0 || int64_t(s) >= int64_t(mono.size())) continue;
        const double fl = std::floor(s);
        out[i] = k.read(padded.data() + pad + int64_t(fl) - k.taps_before, s - fl);
    }
    return out;
}

TEST(AudioFileNode, ConvertedPathMatchesTheKernelAndTheContinuousSignal) {
    ClipRig rig;
    const int file_rate = 44100;
    const int64_t total = 20000;
    const auto stereo = sine_frames(total, 2, 997.0, file_rate);
    rig.node->load(std::vector<float>(stereo), 2, file_rate);
    rig.node->prepare_rate(kRate);
    ASSERT_TRUE(rig.node->converts_rate());
    const RateKernel* k = rig.node->active_rate_kernel(kRate);
    ASSERT_NE(k, nullptr);
    EXPECT_GE(rig.node->rate_scratch_frames, int64_t(std::ceil(k->ratio * 256)) + k->taps + 4);

    // Clip from engine frame 100.5 with 0.01 s into the file.
    const double start_beat = 100.5 / kFramesPerBeat;
    rig.node->set_clip_info(start_beat, 0.5, 0.01, 1.0f);
    const double start = rig.map.beats_to_seconds(start_beat) * kRate;
    const double end = rig.map.beats_to_seconds(start_beat + 0.5) * kRate;
    const double step = file_rate / kRate, offset = 0.01 * file_rate;

    const size_t frames = 1000;
    const auto out = rig.block(0, frames, 2);
    std::vector<float> left(static_cast<size_t>(total)), right(static_cast<size_t>(total));
    for (int64_t f = 0; f < total; ++f) {
        left[size_t(f)] = stereo[size_t(f) * 2];
        right[size_t(f)] = stereo[size_t(f) * 2 + 1];
    }
    const auto ref_l = kernel_reference(*k, left, start, step, offset, 0, frames, end);
    const auto ref_r = kernel_reference(*k, right, start, step, offset, 0, frames, end);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_NEAR(out[i * 2], ref_l[i], 1e-6f) << i;
        ASSERT_NEAR(out[i * 2 + 1], ref_r[i], 1e-6f) << i;
    }
    // Away from the file's start the result is the continuous sine at the
    // source position: no delay, no level change.
    for (size_t i = 300; i < frames; ++i) {
        const double s = (double(i) - start) * step + offset;
        ASSERT_NEAR(out[i * 2], 0.5 * std::sin(2 * std::numbers::pi * 997.0 * s / file_rate), 2e-3) << i;
        ASSERT_NEAR(out[i * 2 + 1], 0.5 * std::sin(2 * std::numbers::pi * 1994.0 * s / file_rate), 2e-3) << i;
    }

    // Mono conversion plays on both outputs.
    ClipRig mono_rig;
    mono_rig.node->load(std::vector<float>(left), 1, file_rate);
    mono_rig.node->prepare_rate(kRate);
    mono_rig.node->set_clip_info(start_beat, 0.5, 0.01, 1.0f);
    const auto mono_out = mono_rig.block(0, frames, 2);
    for (size_t i = 0; i < frames; ++i) {
        ASSERT_NEAR(mono_out[i * 2], ref_l[i], 1e-6f) << i;
        ASSERT_EQ(mono_out[i * 2], mono_out[i * 2 + 1]);
    }

    // A scratch too small for a chunk leaves that chunk silent.
    mono_rig.node->rate_scratch_frames = 16;
    for (float v : mono_rig.block(0, 512, 2)) ASSERT_EQ(v, 0.0f);
}

// Converted blocks carry exactly the kernel's per-frame reads at the clip's
// source positions, whatever the block length and wherever the clip's ends
// fall: the node reads whole runs of frames at once, which must not change a
// bit. Stereo and mono, up and down.
// Each frame of converted blocks is the kernel's own read at its source
// position. A file far faster than the engine converts in shorter pieces,
// its scratch bounded (a 1.5 MHz file in a 1 Hz engine once took gigabytes).
TEST(AudioFileNode, ConvertedBlocksCarryTheKernelsPerFrameReads) {
    struct Case {
        int file_rate;
        double engine_rate;
        int64_t total;          // file frames
        double start_frame;     // where the clip starts, in engine frames
        double length_frames;   // how long it plays
    };
    const Case cases[] = {{44100, kRate, 9000, 37.25, 1920.0},
                          {96000, kRate, 9000, 37.25, 1920.0},
                          {409600, 100.0, 409600 * 3, 3.25, 250.0}};
    for (const Case& c : cases) {
        for (const int channels : {2, 1}) {
            SCOPED_TRACE(std::to_string(c.file_rate) + " Hz into " + std::to_string(c.engine_rate) + " Hz, " +
                         std::to_string(channels) + " channels");
            ClipRig rig(c.engine_rate);
            const double frames_per_beat = c.engine_rate / 2.0;
            const int64_t total = c.total;
            const auto media = sine_frames(total, channels, 1234.5, c.file_rate);
            rig.node->load(std::vector<float>(media), channels, c.file_rate);
            rig.node->prepare_rate(c.engine_rate);
            EXPECT_LE(rig.node->rate_scratch.size(), size_t(2 * AudioFileNode::kMaxRateScratchFrames));
            const RateKernel* k = rig.node->active_rate_kernel(c.engine_rate);
            ASSERT_NE(k, nullptr);
            // 0.003 s into the file.
            const double start_beat = c.start_frame / frames_per_beat;
            const double beats = c.length_frames / frames_per_beat;
            rig.node->set_clip_info(start_beat, beats, 0.003, 1.0f);
            const double start = rig.map.beats_to_seconds(start_beat) * c.engine_rate;
            const double end = rig.map.beats_to_seconds(start_beat + beats) * c.engine_rate;
            const double step = c.file_rate / c.engine_rate, offset = 0.003 * c.file_rate;

            const int64_t pad = k->taps + 8;
            std::vector<float> planes[2];
            for (int ch = 0; ch < 2; ++ch) {
                planes[ch].assign(size_t(total + 2 * pad), 0.0f);
                for (int64_t f = 0; f < total; ++f)
                    planes[ch][size_t(pad + f)] = media[size_t(f * channels + (channels == 2 ? ch : 0))];
            }
            // Blocks of odd lengths across the clip's start and end.
            int64_t pos = 0;
            for (const size_t frames : {size_t(31), size_t(333), size_t(1), size_t(257), size_t(2048), size_t(999)}) {
                const auto out = rig.block(pos, frames, 2);
                for (size_t i = 0; i < frames; ++i) {
                    const double t = double(pos + int64_t(i));
                    float want[2] = {0.0f, 0.0f};
                    const double s = std::fma(t - start, step, offset);
                    if (t >= start && t < end && int64_t(s) >= 0 && int64_t(s) < total) {
                        const double whole = std::floor(s);
                        const size_t at = size_t(pad + int64_t(whole) - k->taps_before);
                        k->read2(planes[0].data() + at, planes[1].data() + at, s - whole, want[0], want[1]);
                    }
                    ASSERT_EQ(out[2 * i], want[0]) << "frame " << pos + int64_t(i);
                    ASSERT_EQ(out[2 * i + 1], want[1]) << "frame " << pos + int64_t(i);
                }
                pos += int64_t(frames);
            }
        }
    }
}

TEST(AudioFileNode, KernelIsUsedOnlyForTheRatioItWasMadeFor) {
    // Same rate as the engine: never a kernel, even one set by hand.
    ClipRig same;
    same.node->load(index_frames(2000, 1), 1, 48000);
    same.node->set_clip_info(0.0, 1.0, 0.0, 1.0f);
    same.node->rate_kernel = rate_kernel_for(44100, 48000.0);
    EXPECT_EQ(same.node->active_rate_kernel(kRate), nullptr);
    const auto direct = same.block(0, 512, 1);
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(direct[i], float(i));

    // Prepared for 48 kHz, then the engine runs at 96 kHz without prepare_rate:
    // each engine frame takes the source frame its position truncates to.
    ClipRig moved(96000.0);
    moved.node->load(index_frames(4000, 1), 1, 44100);
    moved.node->prepare_rate(48000.0);
    moved.node->set_clip_info(0.0, 1.0, 0.0, 1.0f);
    ASSERT_NE(moved.node->rate_kernel, nullptr);
    EXPECT_EQ(moved.node->active_rate_kernel(96000.0), nullptr);
    const auto out = moved.block(0, 512, 1);
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(out[i], float(int64_t(double(i) * (44100.0 / 96000.0)))) << i;

    // The scratch never shrinks.
    const int64_t before = moved.node->rate_scratch_frames;
    moved.node->file_sample_rate = 22050;
    moved.node->prepare_rate(48000.0);
    EXPECT_EQ(moved.node->rate_scratch_frames, before);
}

// Streaming: pages that are not resident play silence and count one miss per
// block; with blocking loads allowed the audio path loads them itself.
class StreamedClip : public ::testing::Test {
protected:
    static constexpr int64_t kPage = StreamedAudioFile::kPageFrames;
    static constexpr int64_t kFrames = 3 * kPage + 1000;

    void SetUp() override {
        path = test::sox_file("clip_node_stream.wav", "-r 48000 -c 2 -b 16", kFrames);
        decoded = test::whole_decode(path);
        ASSERT_EQ(int64_t(decoded.size()), kFrames * 2);
        reader = std::make_unique<AudioStreamReader>(5.0);
        reader->set_paused(true);
        cursor = std::make_shared<AudioStreamCursor>(test::open_streamed(path));
    }

    void load_page(int64_t p) {
        std::lock_guard<std::mutex> lock(cursor->file->mutex);
        ASSERT_TRUE(reader->load_page(*cursor->file, p));
    }

    std::string path;
    std::vector<float> decoded;
    std::unique_ptr<AudioStreamReader> reader;
    std::shared_ptr<AudioStreamCursor> cursor;
};

TEST_F(StreamedClip, MissingPagesPlaySilenceAndCountOneMissPerBlock) {
    ClipRig rig;
    rig.node->load_stream(cursor, reader.get(), 2, 48000);
    ASSERT_TRUE(rig.node->is_streamed());
    EXPECT_EQ(rig.node->streamed_file(), cursor->file);
    EXPECT_EQ(rig.node->total_frames(), kFrames);
    rig.node->set_clip_info(0.0, 10.0, 0.0, 1.0f);
    load_page(0);
    load_page(3);

    // One block over the end of page 0, all of pages 1 and 2 and into page 3.
    const int64_t pos = kPage - 100;
    const size_t frames = size_t(2 * kPage + 300);
    const auto out = rig.block(pos, frames, 2);
    for (size_t i = 0; i < frames; ++i) {
        const int64_t f = pos + int64_t(i);
        const bool resident = f < kPage || f >= 3 * kPage;
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(out[i * 2 + size_t(c)], resident ? decoded[size_t(f) * 2 + size_t(c)] : 0.0f) << f;
    }
    EXPECT_EQ(reader->misses.load(), 1);
    EXPECT_EQ(reader->readers_in_flight.load(), 0);
    // The next read position is published for the reader.
    EXPECT_EQ(cursor->read_frame.load(), pos + int64_t(frames));
    EXPECT_EQ(cursor->loop_frame.load(), -1);

    rig.block(kPage + 10, 64, 2);
    EXPECT_EQ(reader->misses.load(), 2);
    rig.block(10, 64, 2);  // all resident
    EXPECT_EQ(reader->misses.load(), 2);

    // With blocking loads allowed (offline render) nothing is missed.
    reader->blocking_loads_allowed = true;
    const auto loaded = rig.block(kPage + 10, 64, 2);
    EXPECT_EQ(reader->misses.load(), 2);
    EXPECT_EQ(reader->blocking_loads.load(), 1);
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(loaded[i], decoded[size_t(kPage + 10) * 2 + i]);
}

// A file found short and then whole again, saved over in place or by a
// rename: a block playing past the old end has the reader read the file
// again, and the next block plays the file's samples there.
TEST_F(StreamedClip, AFileWholeAgainPlaysPastWhereItWasFoundShort) {
    const std::string copy = test::stream_scratch_dir() + "/clip_node_restored.wav";
    const std::vector<uint8_t> bytes = test::read_bytes(path);
    const auto data = std::search(bytes.begin(), bytes.end(), std::begin("data"), std::end("data") - 1);
    ASSERT_NE(data, bytes.end());
    const int64_t kept = kPage + 7232;
    const auto overwrite = [&](const std::string& to) {
        std::filesystem::copy_file(path, to, std::filesystem::copy_options::overwrite_existing);
    };
    struct Save {
        const char* name;
        std::function<void()> write;
    };
    const Save saves[] = {
        {"in place", [&] { overwrite(copy); }},
        {"by a rename",
         [&] {
             overwrite(copy + ".new");
             std::filesystem::rename(copy + ".new", copy);
         }},
    };
    for (const Save& save : saves) {
        SCOPED_TRACE(save.name);
        overwrite(copy);
        ASSERT_EQ(::truncate(copy.c_str(), off_t((data - bytes.begin()) + 8 + kept * 4)), 0);
        auto restored = std::make_shared<AudioStreamCursor>(test::open_streamed(path));
        restored->file->path = copy;
        {
            std::lock_guard<std::mutex> lock(restored->file->mutex);
            ASSERT_TRUE(reader->load_page(*restored->file, 0));
            ASSERT_TRUE(reader->load_page(*restored->file, 1));
        }
        ASSERT_EQ(restored->file->total_frames.load(), kept);
        save.write();
        reader->add_cursor(restored);

        ClipRig rig;
        rig.node->load_stream(restored, reader.get(), 2, 48000);
        rig.node->set_clip_info(0.0, 10.0, 0.0, 1.0f);
        const int64_t pos = kept - 200;
        const auto plays = [&](const std::vector<float>& out, int64_t silent_from) {
            for (size_t i = 0; i < 512; ++i) {
                const int64_t f = pos + int64_t(i);
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(out[i * 2 + size_t(c)], f < silent_from ? decoded[size_t(f) * 2 + size_t(c)] : 0.0f)
                        << f;
            }
        };
        plays(rig.block(pos, 512, 2), kept);  // the reader has not looked again yet
        reader->fill_now();
        EXPECT_EQ(restored->file->total_frames.load(), kFrames);
        plays(rig.block(pos, 512, 2), kFrames);
    }
}

// A file found short and then saved whole in place with other content is
// another file: no page read from it before, one before the cut included,
// plays inside the new one.
TEST_F(StreamedClip, AFileSavedAgainWithOtherContentPlaysOnlyTheNewContent) {
    const std::string copy = test::stream_scratch_dir() + "/clip_node_resaved.wav";
    const std::vector<uint8_t> bytes = test::read_bytes(path);
    const auto data = std::search(bytes.begin(), bytes.end(), std::begin("data"), std::end("data") - 1);
    ASSERT_NE(data, bytes.end());
    const size_t data_at = size_t(data - bytes.begin()) + 8;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    const int64_t kept = kPage + 7232;
    ASSERT_EQ(::truncate(copy.c_str(), off_t(data_at + size_t(kept) * 4)), 0);
    auto resaved = std::make_shared<AudioStreamCursor>(test::open_streamed(path));
    resaved->file->path = copy;
    {
        std::lock_guard<std::mutex> lock(resaved->file->mutex);
        ASSERT_TRUE(reader->load_page(*resaved->file, 0));
        ASSERT_TRUE(reader->load_page(*resaved->file, 1));
    }
    ASSERT_EQ(resaved->file->total_frames.load(), kept);
    // Saved over in place, every sample's sign turned.
    std::vector<uint8_t> turned = bytes;
    for (size_t i = data_at; i + 1 < turned.size(); i += 2) {
        const auto v = int16_t(uint16_t(turned[i] | (turned[i + 1] << 8)));
        const auto w = uint16_t(v == INT16_MIN ? INT16_MAX : int16_t(-v));
        turned[i] = uint8_t(w & 0xFF);
        turned[i + 1] = uint8_t(w >> 8);
    }
    {
        std::FILE* f = std::fopen(copy.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(turned.data(), 1, turned.size(), f), turned.size());
        std::fclose(f);
    }
    const std::vector<float> now = test::whole_decode(copy);
    ASSERT_EQ(now.size(), decoded.size());
    ASSERT_NE(std::vector<float>(now.begin(), now.begin() + 1024), std::vector<float>(decoded.begin(), decoded.begin() + 1024));
    reader->add_cursor(resaved);

    ClipRig rig;
    rig.node->load_stream(resaved, reader.get(), 2, 48000);
    rig.node->set_clip_info(0.0, 10.0, 0.0, 1.0f);
    rig.block(kept - 200, 512, 2);  // past the old end: the reader looks again
    reader->fill_now();
    ASSERT_EQ(resaved->file->total_frames.load(), kFrames);
    reader->blocking_loads_allowed = true;
    for (const int64_t pos : {int64_t(0), kPage - 256, kept - 200, kPage * 2 + 100}) {
        const auto out = rig.block(pos, 512, 2);
        for (size_t i = 0; i < 1024; ++i)
            ASSERT_EQ(out[i], now[size_t(pos) * 2 + i]) << "frame " << pos + int64_t(i / 2);
    }
}

TEST_F(StreamedClip, ConvertedStreamEqualsConvertedHeldMedia) {
    for (int64_t p = 0; p < 4; ++p) load_page(p);
    ClipRig streamed(44100.0), held(44100.0);
    streamed.node->load_stream(cursor, reader.get(), 2, 48000);
    held.node->load(std::vector<float>(decoded), 2, 48000);
    for (ClipRig* r : {&streamed, &held}) {
        r->node->prepare_rate(44100.0);
        r->node->set_clip_info(0.5, 10.0, 0.25, 0.8f);
    }
    for (const int64_t pos : {int64_t(22000), int64_t(kPage - 300), int64_t(70000)})
        ASSERT_EQ(streamed.block(pos, 600, 2), held.block(pos, 600, 2)) << pos;
    EXPECT_EQ(reader->misses.load(), 0);
    // The history of the kernel is published with the read position.
    const RateKernel* k = streamed.node->active_rate_kernel(44100.0);
    ASSERT_NE(k, nullptr);
    const double start = 0.25 * 44100.0;  // beat 0.5 at 120 bpm
    const int64_t next = int64_t((70600.0 - start) * (48000.0 / 44100.0) + 0.25 * 48000.0);
    EXPECT_EQ(cursor->read_frame.load(), next - k->taps_before);

    // Nothing resident: silence and one miss per block.
    ClipRig cold(44100.0);
    cold.node->load_stream(std::make_shared<AudioStreamCursor>(test::open_streamed(path)), reader.get(), 2, 48000);
    cold.node->prepare_rate(44100.0);
    cold.node->set_clip_info(0.0, 10.0, 0.0, 1.0f);
    const int64_t misses = reader->misses.load();
    for (float v : cold.block(1000, 1024, 2)) ASSERT_EQ(v, 0.0f);
    cold.block(50000, 1024, 2);
    EXPECT_EQ(reader->misses.load(), misses + 2);
    EXPECT_EQ(reader->readers_in_flight.load(), 0);
}

TEST_F(StreamedClip, PublishesReadLoopAndPrefillWindows) {
    ClipRig rig;
    AudioFileNode& n = *rig.node;
    n.load_stream(cursor, reader.get(), 2, 48000);
    n.set_clip_info(2.0, 4.0, 0.5, 1.0f);  // engine frames 48000 .. 144000

    // Before the clip but within the reader's 5 s look-ahead: the offset.
    rig.block(0, 256, 2);
    EXPECT_EQ(cursor->read_frame.load(), 24000);
    // Loop back to beat 3: source frame (72000 - 48000) + 24000.
    rig.transport.set_loop(3.0, 5.0, true);
    rig.block(100000, 256, 2);
    EXPECT_EQ(cursor->read_frame.load(), 100256 - 48000 + 24000);
    EXPECT_EQ(cursor->loop_frame.load(), 48000);
    // After the clip: nothing.
    rig.block(200000, 256, 2);
    EXPECT_EQ(cursor->read_frame.load(), -1);

    // Prefill of one second from frame 60000: window 48000 frames at step 1.
    const int64_t before = audio_stream_now_ms();
    n.publish_stream_prefill(60000, kRate, 1.0);
    EXPECT_EQ(cursor->prefill_frame.load(), 12000 + 24000);
    EXPECT_EQ(cursor->prefill_frames.load(), 48001);
    EXPECT_GE(cursor->prefill_until_ms.load(), before + 2000);
    // Entirely before the clip and beyond the window: empty.
    n.publish_stream_prefill(0, kRate, 0.5);
    EXPECT_EQ(cursor->prefill_frame.load(), -1);
    EXPECT_EQ(cursor->prefill_frames.load(), 0);

    // With a kernel the window takes the kernel's taps on both sides.
    n.prepare_rate(44100.0);
    const RateKernel* k = n.active_rate_kernel(44100.0);
    ASSERT_NE(k, nullptr);
    const double o = 48000.0 / 44100.0;
    const double start = 2.0 * 0.5 * 44100.0;
    n.publish_stream_prefill(50000, 44100.0, 1.0);
    const int64_t first = int64_t((50000.0 - start) * o + 24000.0);
    EXPECT_EQ(cursor->prefill_frame.load(), first - k->taps_before);
    EXPECT_EQ(cursor->prefill_frames.load(),
              k->taps_before + int64_t(std::ceil(44100.0 * o)) + k->taps_after + 1);
}

TEST_F(StreamedClip, HoldingDropsTheStream) {
    ClipRig rig;
    rig.node->load_stream(cursor, reader.get(), 2, 48000);
    rig.node->load_held(std::make_shared<const std::vector<float>>(decoded));
    EXPECT_FALSE(rig.node->is_streamed());
    EXPECT_EQ(rig.node->reader, nullptr);
    EXPECT_EQ(rig.node->streamed_file(), nullptr);
    EXPECT_EQ(rig.node->file_channels, 2);
    EXPECT_EQ(rig.node->total_frames(), kFrames);
    // load keeps a cursor (only load_held drops it), and a cursor wins.
    ClipRig other;
    other.node->load_stream(cursor, reader.get(), 2, 48000);
    other.node->load(std::vector<float>(decoded), 2, 48000);
    EXPECT_TRUE(other.node->is_streamed());
}

TEST_F(StreamedClip, BlocksAllocateNothing) {
    for (int64_t p = 0; p < 4; ++p) load_page(p);
    ClipRig streamed, converted(44100.0), mapped;
    streamed.node->load_stream(cursor, reader.get(), 2, 48000);
    converted.node->load(std::vector<float>(decoded), 2, 48000);
    converted.node->prepare_rate(44100.0);
    mapped.node->load(std::vector<float>(decoded), 2, 48000);
    mapped.node->set_fade_params(0.5, 0.5, 1, 0);
    std::vector<float> out(1024 * 2, 0.0f);
    AudioBuffer buffer{out.data(), 1024, 2};
    test::AllocTrap trap;
    for (ClipRig* r : {&streamed, &converted, &mapped}) {
        r->node->begin_audibility_transition(true);
        for (int64_t pos = 0; pos < 8192; pos += 1024) {
            r->transport.position_samples = pos;
            r->node->process(buffer, 1024);
        }
    }
    EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zendri
