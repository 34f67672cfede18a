#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/media/audio_file_node.h"
#include "engine/media/audio_file_node_test_support.h"
#include "engine/media/resample/sinc_interpolator.h"
#include "engine/media/stretch/stretch_engine.h"
#include "engine/media/warp_spare.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using test::ClipRig;
using test::sine_frames;

constexpr double kRate = 48000.0;
constexpr int64_t kClipStart = 24000;  // beat 1 at 120 bpm, 48 kHz
constexpr int64_t kClipEnd = 120000;   // beat 5
const std::vector<std::pair<double, double>> kNatural = {{0.0, 0.0}, {4.0, 2.0}};  // ratio 1
const std::vector<std::pair<double, double>> kDouble = {{0.0, 0.0}, {4.0, 4.0}};   // twice as fast

// A clip from beat 1 to beat 5 over a 5 s source, warped and published.
struct WarpRig : ClipRig {
    explicit WarpRig(int channels = 1, const std::vector<std::pair<double, double>>& anchors = kNatural,
                     bool preserve = true, double semitones = 0.0) {
        node->load(sine_frames(int64_t(5 * kRate), channels, 500.0, kRate), channels, 48000);
        node->set_clip_info(1.0, 4.0, 0.0, 1.0f);
        prepared = node->prepare_warp(anchors, preserve, semitones);
        node->apply_prepared_warp(false);
    }
    void enable_spares() { node->spares_enabled = &spares_on; }
    bool prepared = false;
    bool spares_on = true;
};

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AudioFileNodeWarp, PreparationBuildsThePendingSetOnly) {
    ClipRig rig;
    rig.node->load(sine_frames(48000, 2, 500.0, kRate), 2, 48000);
    AudioFileNode& n = *rig.node;
    ASSERT_TRUE(n.prepare_warp(kNatural, true, 3.0));
    EXPECT_FALSE(n.has_warp());  // the live set is untouched
    EXPECT_EQ(n.stretch, nullptr);
    ASSERT_NE(n.pending_stretch, nullptr);
    EXPECT_TRUE(n.pending_stretch->is_configured());
    EXPECT_EQ(n.pending_stretch->channels(), 2);
    EXPECT_EQ(n.pending_stretch->sample_rate(), kRate);
    EXPECT_NE(n.pending_interpolator, nullptr);
    ASSERT_NE(n.spare, nullptr);
    EXPECT_EQ(n.spare->state.load(), 0);
    EXPECT_EQ(n.pending_warp_channels, 2);
    // round(output latency × 16) + input latency, at least 4096, plus 16.
    const int64_t expect = int64_t(std::llround(n.pending_stretch->output_latency() * 16.0)) +
                           n.pending_stretch->input_latency() + 16;
    EXPECT_EQ(n.pending_gather_capacity, std::max<int64_t>(expect, 4096 + 16));
    EXPECT_EQ(n.pending_gather_capacity, 2880 * 16 + 2880 + 16);
    EXPECT_EQ(n.pending_gather_buffer.size(), size_t(n.pending_gather_capacity) * 2);
    EXPECT_EQ(n.pending_stretch_output.size(), 2u * 256u);

    n.apply_prepared_warp(false);
    EXPECT_TRUE(n.has_warp());
    EXPECT_EQ(n.warp_anchor_count(), 2);
    EXPECT_EQ(n.warp_pitch_semitones, 3.0);
    EXPECT_EQ(n.warp_channels, 2);
    EXPECT_NE(n.stretch, nullptr);
    EXPECT_EQ(n.pending_stretch, nullptr);  // the old live set, kept for reuse
    EXPECT_FALSE(n.primed);
    EXPECT_EQ(n.warp.anchors(), kNatural);

    // Varispeed: no stretcher and no spare.
    ClipRig vari;
    vari.node->load(sine_frames(48000, 1, 500.0, kRate), 1, 48000);
    ASSERT_TRUE(vari.node->prepare_warp(kDouble, false, 0.0));
    EXPECT_EQ(vari.node->pending_stretch, nullptr);
    EXPECT_EQ(vari.node->spare, nullptr);
    EXPECT_NE(vari.node->pending_interpolator, nullptr);
    EXPECT_EQ(vari.node->pending_warp_channels, 1);

    // No media, or no engine rate: refused, pending map cleared.
    ClipRig empty;
    EXPECT_FALSE(empty.node->prepare_warp(kNatural, true, 0.0));
    EXPECT_FALSE(empty.node->pending_warp.is_valid());
    ClipRig no_rate(0.0);
    no_rate.node->load(std::vector<float>(100, 0.0f), 1, 48000);
    EXPECT_FALSE(no_rate.node->prepare_warp(kNatural, true, 0.0));
}

// An empty list turns warping off (true); fewer than two valid anchors is
// refused (false). Either way the clip then plays unwarped.
TEST(AudioFileNodeWarp, DegenerateAnchorListsPlayUnwarped) {
    ClipRig plain;
    plain.node->load(sine_frames(int64_t(5 * kRate), 1, 500.0, kRate), 1, 48000);
    plain.node->set_clip_info(1.0, 4.0, 0.0, 1.0f);
    const auto expect = plain.block(30000, 512);

    struct Case {
        std::vector<std::pair<double, double>> anchors;
        bool result;
    };
    for (const Case& c : {Case{{}, true}, Case{{{0.0, 0.0}}, false}, Case{{{0.0, 1.0}, {1.0, 0.5}}, false},
                          Case{{{0.0, NAN}, {1.0, 1.0}}, false}}) {
        WarpRig rig;
        ASSERT_TRUE(rig.node->has_warp());
        EXPECT_EQ(rig.node->prepare_warp(c.anchors, true, 0.0), c.result) << c.anchors.size();
        rig.node->apply_prepared_warp(false);
        EXPECT_FALSE(rig.node->has_warp());
        EXPECT_EQ(rig.node->warp_anchor_count(), 0);
        EXPECT_EQ(rig.block(30000, 512), expect);
    }
}

// Varispeed reads the source through the interpolator at the warp's position
// and rate: at twice the speed a 500 Hz source plays at 1 kHz.
TEST(AudioFileNodeWarp, VarispeedFollowsTheMapThroughTheInterpolator) {
    WarpRig rig(2, kDouble, false);
    ASSERT_TRUE(rig.prepared);
    rig.node->set_fade_params(0.25, 0.0, 1, 0);
    const std::vector<float> source = sine_frames(int64_t(5 * kRate), 2, 500.0, kRate);
    const SincInterpolator reference;

    const int64_t pos = kClipStart - 100;
    const auto out = rig.block(pos, 12000, 2);
    for (int64_t i = 0; i < 12000; ++i) {
        const int64_t t = pos + i;
        if (t < kClipStart) {
            ASSERT_EQ(out[size_t(i) * 2], 0.0f);
            continue;
        }
        // Beat b within the clip is (t - start) / 24000; the map gives 1 s of
        // source per beat; the fade-in is a quarter sine over 0.25 beat.
        const double b = double(t - kClipStart) / 24000.0;
        const double position = b * kRate;
        const float fade = b < 0.25 ? std::sin(float(b / 0.25) * 1.5707964f) : 1.0f;
        for (int c = 0; c < 2; ++c) {
            const float expect = reference.read(source.data(), int64_t(5 * kRate), 2, c, position, 2.0) * fade;
            ASSERT_NEAR(out[size_t(i) * 2 + size_t(c)], expect, 1e-6f) << t;
        }
        if (i > 8000) {
            // b seconds of the 500 Hz source after b / 2 seconds of playback.
            const double want = 0.5 * std::sin(2 * std::numbers::pi * 500.0 * b);
            ASSERT_NEAR(out[size_t(i) * 2], want, 2e-3) << t;
        }
    }
}

// Pitch-preserving: a block that continues the previous one needs no prime
// and gives exactly what one longer block gives; a jump primes again.
TEST(AudioFileNodeWarp, StretchContinuesWithoutPrimeAndRestartsOnAJump) {
    WarpRig whole, split;
    ASSERT_TRUE(whole.prepared);
    const auto one = whole.block(kClipStart, 1024);
    const auto first = split.block(kClipStart, 300);
    const auto two = concat(first, split.block(kClipStart + 300, 724));
    EXPECT_EQ(one, two);
    EXPECT_EQ(split.node->warp_inline_primes.load(), 1u);
    EXPECT_EQ(split.node->primed_at, kClipStart + 1024);

    split.block(60000, 256);  // seek
    EXPECT_EQ(split.node->warp_inline_primes.load(), 2u);
    split.block(60256, 256);
    EXPECT_EQ(split.node->warp_inline_primes.load(), 2u);

    // At ratio 1 without transposition the output follows the source from the
    // clip's source position: frame t plays source frame t - start.
    const auto out = whole.block(kClipStart + 1024, 4096);
    double dot = 0.0, energy_out = 0.0, energy_ref = 0.0;
    for (int64_t i = 0; i < 4096; ++i) {
        const double ref = 0.5 * std::sin(2 * std::numbers::pi * 500.0 * double(1024 + i) / kRate);
        const double v = out[size_t(i) * 2];
        dot += v * ref;
        energy_out += v * v;
        energy_ref += ref * ref;
    }
    EXPECT_GT(dot / std::sqrt(energy_out * energy_ref), 0.98);
    EXPECT_NEAR(std::sqrt(energy_out / energy_ref), 1.0, 0.1);

    // The clip's end frame and everything after it stay silent.
    const auto tail = whole.block(kClipEnd - 10, 20);
    for (size_t i = 20; i < 40; ++i) EXPECT_EQ(tail[i], 0.0f);
}

TEST(AudioFileNodeWarp, SparePrimedForTheRestartFrameIsTakenThere) {
    WarpRig inline_rig, spare_rig;
    spare_rig.enable_spares();
    AudioFileNode& n = *spare_rig.node;

    // Stopped: the restart is predicted at the clip start (or the position).
    spare_rig.transport.stop();
    spare_rig.block(0, 256);
    ASSERT_EQ(n.spare->state.load(), 1);
    const WarpPrimeJob& job = n.spare->job;
    EXPECT_EQ(job.frame, kClipStart);
    EXPECT_EQ(job.source_frame, 0);
    EXPECT_EQ(job.frames, n.stretch->output_seek_length(1.0));
    EXPECT_EQ(job.channels, 1);
    EXPECT_EQ(job.sample_rate, kRate);
    EXPECT_EQ(job.rate, 1.0);
    EXPECT_EQ(job.total_frames, n.total_frames());
    EXPECT_EQ(job.media, n.samples.get());
    EXPECT_EQ(n.spare->source, n.samples);

    // A pending request is not replaced; the primer serves it.
    spare_rig.block(50000, 256);
    EXPECT_EQ(n.spare->job.frame, kClipStart);
    ASSERT_TRUE(n.spare->service());
    ASSERT_EQ(n.spare->state.load(), 3);
    // The same prediction leaves the ready spare alone.
    spare_rig.block(0, 256);
    EXPECT_EQ(n.spare->state.load(), 3);

    spare_rig.transport.play();
    const auto from_spare = spare_rig.block(kClipStart, 1024);
    EXPECT_EQ(n.warp_spare_primes_used.load(), 1u);
    EXPECT_EQ(n.warp_inline_primes.load(), 0u);
    EXPECT_EQ(n.spare->state.load(), 0);
    EXPECT_EQ(from_spare, inline_rig.block(kClipStart, 1024));

    // Primed for another frame: ignored, the restart primes inline and the
    // ready spare stays.
    spare_rig.transport.stop();
    spare_rig.block(kClipStart + 4800, 256);
    ASSERT_TRUE(n.spare->service());
    spare_rig.transport.play();
    spare_rig.block(kClipStart + 4801, 256);
    EXPECT_EQ(n.warp_inline_primes.load(), 1u);
    EXPECT_EQ(n.warp_spare_primes_used.load(), 1u);
    EXPECT_EQ(n.spare->state.load(), 3);

    // A changed ratio at the same frame does not match either.
    spare_rig.transport.stop();
    spare_rig.block(kClipStart + 4801 + 256, 256);  // re-requested for the new frame
    ASSERT_TRUE(n.spare->service());
    ASSERT_TRUE(n.prepare_warp(kDouble, true, 0.0));
    n.apply_prepared_warp(false);
    spare_rig.transport.play();
    spare_rig.block(kClipStart + 4801 + 256, 256);
    EXPECT_EQ(n.warp_spare_primes_used.load(), 1u);
    EXPECT_EQ(n.warp_inline_primes.load(), 2u);

    // Spares switched off by the engine: neither requested nor taken.
    spare_rig.spares_on = false;
    n.spare->state = 0;
    spare_rig.transport.stop();
    spare_rig.block(0, 256);
    EXPECT_EQ(n.spare->state.load(), 0);
}

TEST(AudioFileNodeWarp, NoPredictionWhileSilentOrCountingIn) {
    WarpRig rig;
    rig.enable_spares();
    rig.transport.count_in_hold = true;
    for (float v : rig.block(kClipStart, 256, 2, 0.25f)) ASSERT_EQ(v, 0.25f);
    EXPECT_EQ(rig.node->spare->state.load(), 0);
    EXPECT_EQ(rig.node->warp_inline_primes.load(), 0u);
    rig.transport.count_in_hold = false;

    rig.node->set_audible_immediate(false);
    rig.transport.stop();
    for (float v : rig.block(0, 256, 2, 0.25f)) ASSERT_EQ(v, 0.25f);
    EXPECT_EQ(rig.node->spare->state.load(), 0);
}

// While playing, the next restart is the clip start when it is still ahead,
// else the loop start (or the clip start if later), and none when that lies at
// or past the clip end or the loop end.
TEST(AudioFileNodeWarp, PredictedRestartFollowsTheLoop) {
    struct Case {
        bool loop;
        double loop_start, loop_end;
        int64_t pos;
        int64_t expect;  // -1: nothing requested
    };
    const std::vector<Case> cases = {
        {false, 0, 0, 0, kClipStart},        // clip ahead
        {false, 0, 0, 60000, -1},            // started, no loop
        {true, 2.0, 3.0, 60000, 48000},      // loop start inside the clip
        {true, 0.5, 3.0, 60000, kClipStart}, // loop starts before the clip
        {true, 5.0, 6.0, 130000, -1},        // loop start at the clip end
        {true, 0.0, 1.0, 12000, -1},         // loop ends where the clip starts
        {true, 2.0, 4.0, 0, kClipStart},     // clip ahead, starting inside the loop
        {true, 0.25, 0.75, 0, -1},           // clip ahead, starting after the loop end
    };
    for (const Case& c : cases) {
        WarpRig rig;
        rig.enable_spares();
        rig.transport.set_loop(c.loop_start, c.loop_end, c.loop);
        rig.node->predict_warp_restart(c.pos, 256, kRate, true);
        if (c.expect < 0) {
            EXPECT_EQ(rig.node->spare->state.load(), 0) << c.pos;
        } else {
            EXPECT_EQ(rig.node->spare->state.load(), 1) << c.pos;
            EXPECT_EQ(rig.node->spare->job.frame, c.expect) << c.pos;
        }
    }
}

TEST(AudioFileNodeWarp, PublicationPrePrimeIsAdoptedOnlyAtItsFrame) {
    WarpRig inline_rig;
    const auto expect = inline_rig.block(kClipStart + 2400, 1024);

    ClipRig rig;
    AudioFileNode& n = *rig.node;
    n.load(sine_frames(int64_t(5 * kRate), 1, 500.0, kRate), 1, 48000);
    n.set_clip_info(1.0, 4.0, 0.0, 1.0f);
    ASSERT_TRUE(n.prepare_warp(kNatural, true, 0.0));
    EXPECT_FALSE(n.preprime_pending_warp(kClipStart - 1, 0, 0));  // before the clip
    EXPECT_FALSE(n.preprime_pending_warp(kClipEnd, 0, 0));        // at its end
    ASSERT_TRUE(n.preprime_pending_warp(kClipStart + 2400, 5, 7));
    EXPECT_EQ(n.preprime_frame, kClipStart + 2400);
    EXPECT_EQ(n.preprime_frames, n.pending_stretch->output_seek_length(1.0));
    EXPECT_EQ(n.preprime_gather_frame, 2400 + n.preprime_frames);
    EXPECT_EQ(n.preprime_seek_count, 5);
    EXPECT_EQ(n.preprime_loop_count, 7);

    n.apply_prepared_warp(true);
    EXPECT_TRUE(n.primed);
    EXPECT_FALSE(n.preprimed);
    EXPECT_EQ(n.primed_at, kClipStart + 2400);
    EXPECT_EQ(n.warp_publication_primes_used.load(), 1u);
    EXPECT_EQ(rig.block(kClipStart + 2400, 1024), expect);
    EXPECT_EQ(n.warp_inline_primes.load(), 0u);

    // Not adopted: the next block primes inline.
    ASSERT_TRUE(n.prepare_warp(kNatural, true, 0.0));
    ASSERT_TRUE(n.preprime_pending_warp(kClipStart + 2400, 5, 7));
    n.apply_prepared_warp(false);
    EXPECT_FALSE(n.primed);
    EXPECT_EQ(n.warp_publication_primes_used.load(), 1u);
    EXPECT_EQ(rig.block(kClipStart + 2400, 1024), expect);
    EXPECT_EQ(n.warp_inline_primes.load(), 1u);

    // Varispeed and streamed clips are not pre-primed.
    ASSERT_TRUE(n.prepare_warp(kNatural, false, 0.0));
    EXPECT_FALSE(n.preprime_pending_warp(kClipStart, 0, 0));
}

TEST(AudioFileNodeWarp, WarpedBlocksAllocateNothing) {
    WarpRig stretched(2), vari(2, kDouble, false), spare_rig;
    spare_rig.enable_spares();
    spare_rig.transport.stop();
    spare_rig.block(0, 256);
    ASSERT_TRUE(spare_rig.node->spare->service());  // the primer's allocations happen outside
    spare_rig.transport.play();

    std::vector<float> out(512 * 2, 0.0f);
    AudioBuffer buffer{out.data(), 512, 2};
    test::AllocTrap trap;
    for (WarpRig* r : {&stretched, &vari, &spare_rig}) {
        for (int64_t pos : {kClipStart, kClipStart + 512, int64_t(70000), kClipStart}) {  // jumps prime again
            r->transport.position_samples = pos;
            r->node->process(buffer, 512);
        }
    }
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_EQ(spare_rig.node->warp_spare_primes_used.load(), 1u);
    EXPECT_GE(stretched.node->warp_inline_primes.load(), 3u);
}

}  // namespace
}  // namespace zendri
