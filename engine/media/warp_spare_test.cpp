#include "engine/media/warp_spare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace zendri {
namespace {

// Interleaved source: frame f, channel c holds f + 1000 c (or a sine).
std::shared_ptr<std::vector<float>> ramp_source(int frames, int channels) {
    auto v = std::make_shared<std::vector<float>>(static_cast<std::size_t>(frames) * channels);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) (*v)[static_cast<std::size_t>(f) * channels + c] = float(f + 1000 * c);
    return v;
}

TEST(WarpGather, RateOneCopiesWithZerosOutside) {
    const auto src = ramp_source(50, 3);  // stride 3, two channels gathered
    const int stride = 64, count = 30;
    std::vector<float> dst(2 * stride, -1.0f);
    warp_gather_into(dst.data(), stride, 2, src->data(), 50, 3, 1.0, nullptr, -10, count);
    for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < count; ++j) {
            const int s = j - 10;
            EXPECT_EQ(dst[c * stride + j], s < 0 ? 0.0f : float(s + 1000 * c)) << c << " " << j;
        }
        EXPECT_EQ(dst[c * stride + count], -1.0f);  // nothing past the count
    }
    // Past the end of the source.
    warp_gather_into(dst.data(), stride, 2, src->data(), 50, 3, 1.0, nullptr, 45, 10);
    for (int j = 0; j < 10; ++j) EXPECT_EQ(dst[stride + j], j < 5 ? float(45 + j + 1000) : 0.0f);
    // A channel the source does not have reads as silence; no channel or no
    // frame writes nothing.
    const auto mono = ramp_source(50, 1);
    std::fill(dst.begin(), dst.end(), -1.0f);
    warp_gather_into(dst.data(), stride, 2, mono->data(), 50, 1, 1.0, nullptr, 0, 4);
    EXPECT_EQ(dst[3], 3.0f);
    EXPECT_EQ(dst[stride + 3], 0.0f);
    std::fill(dst.begin(), dst.end(), -1.0f);
    warp_gather_into(dst.data(), stride, 0, src->data(), 50, 3, 1.0, nullptr, 0, 4);
    warp_gather_into(dst.data(), stride, 2, src->data(), 50, 3, 1.0, nullptr, 0, 0);
    for (float v : dst) EXPECT_EQ(v, -1.0f);
}

// Other rates read through the interpolator at (first + j) x rate; a slow
// sine comes out as the sine at the scaled position.
TEST(WarpGather, OtherRatesReadThroughTheInterpolator) {
    const int frames = 4000;
    auto src = std::make_shared<std::vector<float>>(2 * frames);
    for (int f = 0; f < frames; ++f) {
        (*src)[2 * f] = static_cast<float>(std::sin(2.0 * M_PI * 200.0 * f / 48000.0));
        (*src)[2 * f + 1] = static_cast<float>(0.5 * std::cos(2.0 * M_PI * 300.0 * f / 48000.0));
    }
    const SincInterpolator interp;
    for (double rate : {0.5, 1.5, 44100.0 / 48000.0}) {
        const int count = 1000, first = 700;
        std::vector<float> dst(2 * count);
        warp_gather_into(dst.data(), count, 2, src->data(), frames, 2, rate, &interp, first, count);
        for (int j = 0; j < count; ++j) {
            const double pos = (first + j) * rate;
            ASSERT_EQ(dst[j], interp.read(src->data(), frames, 2, 0, pos, rate));
            ASSERT_EQ(dst[count + j], interp.read(src->data(), frames, 2, 1, pos, rate));
            EXPECT_NEAR(dst[j], std::sin(2.0 * M_PI * 200.0 * pos / 48000.0), 2e-3) << rate << " " << j;
            EXPECT_NEAR(dst[count + j], 0.5 * std::cos(2.0 * M_PI * 300.0 * pos / 48000.0), 2e-3) << rate;
        }
    }
    // Without an interpolator there is nothing to read with: silence.
    std::vector<float> dst(8, -1.0f);
    warp_gather_into(dst.data(), 4, 2, src->data(), frames, 2, 0.5, nullptr, 0, 4);
    for (float v : dst) EXPECT_EQ(v, 0.0f);
}

// A job as a clip node writes it.
void request(WarpSpare& s, const std::shared_ptr<std::vector<float>>& src, int file_channels, std::int64_t first,
             std::int64_t frames, int channels, double rate, double semis) {
    s.job.frame = 96000;
    s.job.source_frame = first;
    s.job.frames = frames;
    s.job.channels = channels;
    s.job.sample_rate = 48000.0;
    s.job.pitch_semitones = semis;
    s.job.rate = rate;
    s.job.file_channels = file_channels;
    s.job.total_frames = src ? static_cast<std::int64_t>(src->size()) / file_channels : 0;
    s.job.media = src.get();
    s.source = src;
    s.state.store(1);
}

TEST(WarpSpare, NewSpareIsIdleWithRateOne) {
    WarpSpare s;
    EXPECT_EQ(s.state.load(), 0);
    EXPECT_EQ(s.job.rate, 1.0);
    EXPECT_EQ(s.job.frames, 0);
    EXPECT_EQ(s.job.media, nullptr);
    EXPECT_FALSE(s.stretch);
    EXPECT_FALSE(s.interpolator);
}

// Only a requested job is serviced; every other state is left untouched.
TEST(WarpSpare, ServiceRefusesOtherStates) {
    const auto src = ramp_source(1000, 2);
    for (int st : {0, 2, 3, 4, -1}) {
        WarpSpare s;
        request(s, src, 2, 0, 500, 2, 1.0, 0.0);
        s.state.store(st);
        EXPECT_FALSE(s.service()) << st;
        EXPECT_EQ(s.state.load(), st);
        EXPECT_FALSE(s.stretch);
        EXPECT_EQ(s.source, src);
    }
}

// 0 -> 1 (request) -> 2 -> 3 (service): the stretcher is configured for the
// job, transposed, fed the gathered input through an output seek (the first
// ten frames zeros for a job starting ten frames before the source), and the
// source reference is dropped. Its output matches an engine primed directly.
TEST(WarpSpare, ServicePrimesTheStretcher) {
    const int frames = 48000;
    auto src = std::make_shared<std::vector<float>>(2 * frames);
    for (int f = 0; f < frames; ++f) {
        (*src)[2 * f] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * f / 48000.0));
        (*src)[2 * f + 1] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 660.0 * f / 48000.0));
    }
    WarpSpare s;
    StretchEngine probe;
    probe.configure(2, 48000.0);
    const int n = probe.output_seek_length(0.8);
    request(s, src, 2, -10, n, 2, 1.0, 3.0);
    EXPECT_EQ(src.use_count(), 2);
    ASSERT_TRUE(s.service());
    EXPECT_EQ(s.state.load(), 3);
    EXPECT_EQ(src.use_count(), 1);
    EXPECT_FALSE(s.source);
    ASSERT_TRUE(s.stretch && s.interpolator);
    EXPECT_TRUE(s.stretch->is_configured());
    EXPECT_EQ(s.stretch->channels(), 2);
    EXPECT_EQ(s.stretch->sample_rate(), 48000.0);
    EXPECT_FLOAT_EQ(s.stretch->stretcher().frequency_multiplier(), std::pow(2.0f, 3.0f / 12.0f));
    ASSERT_GE(s.gather_buffer.size(), 2u * n);
    for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < 10; ++j) EXPECT_EQ(s.gather_buffer[c * n + j], 0.0f);
        EXPECT_EQ(s.gather_buffer[c * n + 10], (*src)[c]);
        EXPECT_EQ(s.gather_buffer[c * n + n - 1], (*src)[2 * (n - 11) + c]);
    }

    // The same prime made by hand.
    probe.set_transpose_semitones(3.0, 8000.0);
    std::vector<float> planes(2 * n);
    warp_gather_into(planes.data(), n, 2, src->data(), frames, 2, 1.0, nullptr, -10, n);
    const float* pp[2] = {planes.data(), planes.data() + n};
    probe.output_seek(pp, n);
    std::vector<float> a(2 * 512), b(2 * 512);
    const float* ip[2] = {src->data(), src->data()};  // any continuation, the same for both
    float* oa[2] = {a.data(), a.data() + 512};
    float* ob[2] = {b.data(), b.data() + 512};
    s.stretch->process(ip, 400, oa, 512);
    probe.process(ip, 400, ob, 512);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);

    // The node takes it (3 -> 0) and asks again for a mono job: the spare's
    // stretcher is rebuilt for one channel.
    std::unique_ptr<StretchEngine> taken;
    std::swap(taken, s.stretch);
    s.state.store(0);
    const auto mono = ramp_source(20000, 1);
    request(s, mono, 1, 100, 3000, 1, 0.5, 0.0);
    ASSERT_TRUE(s.service());
    EXPECT_EQ(s.stretch->channels(), 1);
    EXPECT_EQ(s.stretch->stretcher().frequency_multiplier(), 1.0f);
    EXPECT_NEAR(s.gather_buffer[0], 50.0f, 1e-3f);  // frame 100 at rate 0.5
    EXPECT_FALSE(s.service());                      // already primed
}

// A job without a source only (re)configures and transposes the stretcher;
// a job whose frame count exceeds the media reads no further than the media.
TEST(WarpSpare, JobsWithoutOrBeyondTheSource) {
    WarpSpare s;
    request(s, nullptr, 2, 0, 5000, 2, 1.0, -2.0);
    ASSERT_TRUE(s.service());
    EXPECT_EQ(s.state.load(), 3);
    EXPECT_TRUE(s.stretch->is_configured());
    EXPECT_GE(s.gather_buffer.size(), 2u * 5000u);

    const auto src = ramp_source(100, 2);
    request(s, src, 2, 0, 300, 2, 1.0, 0.0);
    s.job.total_frames = 1000000;  // stale: the buffer is what counts
    ASSERT_TRUE(s.service());
    EXPECT_EQ(s.gather_buffer[99], 99.0f);
    EXPECT_EQ(s.gather_buffer[100], 0.0f);

    // A job the stretcher cannot be configured for leaves it unconfigured and
    // still completes.
    WarpSpare bad;
    request(bad, src, 2, 0, 300, 0, 1.0, 0.0);
    ASSERT_TRUE(bad.service());
    EXPECT_FALSE(bad.stretch->is_configured());
    // Nor one whose rate is unusable: the stretcher keeps its two channels and
    // is not fed the one plane of a mono job.
    request(s, src, 2, 0, 300, 1, 1.0, 0.0);
    s.job.sample_rate = 0.0;
    ASSERT_TRUE(s.service());
    EXPECT_EQ(s.stretch->channels(), 2);
}

}  // namespace
}  // namespace zendri
