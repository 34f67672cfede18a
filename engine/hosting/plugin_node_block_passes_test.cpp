// The plug-in node's split and scrubbed interleave, every form against a
// per-sample reference: lengths around the vector width and the chunk, the
// largest block, non-finite samples in every position, denormals, and the
// core's denormals-are-zero mode (the graph's workers run with it).
#include "engine/hosting/plugin_node_block_passes.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"

namespace zendri {
namespace {

using block_passes::Form;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kDenormal = std::numeric_limits<float>::denorm_min() * 3.0f;
constexpr float kSentinel = 12345.0f;

const std::size_t kLengths[] = {0, 1, 7, 8, 9, 63, 64, 65, 71, 127, 129, 4096};

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Samples that reach every lane and chunk: a ramp of both signs with -0,
// denormals, and (when `spoilt`) NaN and infinities at positions that move
// with the length.
std::vector<float> samples(std::size_t n, std::size_t seed, bool spoilt) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = 0.001f * static_cast<float>((i * 37 + seed * 11) % 301) * ((i + seed) % 3 ? 1.0f : -1.0f);
        if (i % 13 == 5) v[i] = -0.0f;
        if (i % 17 == 9) v[i] = -kDenormal;
    }
    if (spoilt && n) {
        v[(seed * 7) % n] = kNan;
        v[(seed * 5 + 3) % n] = -kInf;
        v[n - 1] = kInf;
    }
    return v;
}

// Runs `body` once as the core starts and once with flush-to-zero and
// denormals-are-zero on.
template <class F>
void in_both_float_modes(F body) {
    const unsigned saved = _mm_getcsr();
    for (const bool daz : {false, true}) {
        SCOPED_TRACE(daz ? "denormals are zero" : "denormals kept");
        _mm_setcsr(daz ? saved | 0x8040u : saved & ~0x8040u);
        body();
    }
    _mm_setcsr(saved);
}

TEST(BlockPasses, SplitTakesChannelsZeroAndOneInEveryForm) {
    in_both_float_modes([] {
        for (const std::size_t stride : {2u, 3u})
            for (const std::size_t frames : kLengths)
                for (const Form form : {Form::Best, Form::Avx2, Form::Scalar}) {
                    SCOPED_TRACE(testing::Message() << "stride " << stride << " frames " << frames << " form "
                                                    << static_cast<int>(form));
                    const auto in = samples(stride * frames, stride, true);
                    std::vector<float> left(frames + 1, kSentinel), right(frames + 1, kSentinel);
                    block_passes::split(in.data(), stride, left.data(), right.data(), frames, form);
                    for (std::size_t i = 0; i < frames; ++i) {
                        ASSERT_EQ(bits(left[i]), bits(in[i * stride])) << i;
                        ASSERT_EQ(bits(right[i]), bits(in[i * stride + 1])) << i;
                    }
                    EXPECT_EQ(left[frames], kSentinel);
                    EXPECT_EQ(right[frames], kSentinel);
                }
    });
}

// Both interleave passes and the input peak give the reference's samples
// (bit for bit, -0 and denormals kept), count and peak; the clearing pass
// leaves its channels zero, the other leaves them as they were, and neither
// touches a third channel or a frame past the block.
TEST(BlockPasses, InterleaveScrubsCountsAndMeasuresAsAPlainLoop) {
    in_both_float_modes([] {
        for (const std::size_t stride : {2u, 3u})
            for (const std::size_t frames : kLengths)
                for (const bool spoilt : {false, true})
                    for (const bool clearing : {false, true})
                        for (const Form form : {Form::Best, Form::Avx2, Form::Scalar}) {
                            SCOPED_TRACE(testing::Message() << "stride " << stride << " frames " << frames
                                                            << (spoilt ? " non-finite" : "") << (clearing ? " clearing" : "")
                                                            << " form " << static_cast<int>(form));
                            const auto l0 = samples(frames, 1, spoilt), r0 = samples(frames, 2, spoilt);
                            // The reference, by magnitude bits: the float
                            // comparison would see denormals as 0 in the
                            // second mode.
                            std::vector<float> want(stride * frames + 1, kSentinel);
                            std::uint32_t replaced = 0, peak = 0;
                            for (std::size_t i = 0; i < frames; ++i)
                                for (std::size_t c = 0; c < 2; ++c) {
                                    float s = c ? r0[i] : l0[i];
                                    if (std::isnan(s) || std::isinf(s)) {
                                        s = 0.0f;
                                        ++replaced;
                                    }
                                    want[i * stride + c] = s;
                                    peak = std::max(peak, bits(s) & 0x7FFFFFFFu);
                                }
                            EXPECT_EQ(bits(block_passes::finite_peak(l0.data(), r0.data(), frames)), peak);

                            auto l = l0, r = r0;
                            std::vector<float> out(stride * frames + 1, kSentinel);
                            const block_passes::Scrubbed got =
                                clearing ? block_passes::interleave_scrubbed_clearing(l.data(), r.data(), out.data(),
                                                                                     stride, frames, form)
                                         : block_passes::interleave_scrubbed(l.data(), r.data(), out.data(), stride,
                                                                            frames, form);
                            for (std::size_t k = 0; k < out.size(); ++k)
                                ASSERT_EQ(bits(out[k]), bits(want[k])) << "sample " << k;
                            EXPECT_EQ(got.replaced, replaced);
                            EXPECT_EQ(bits(got.peak), peak);
                            for (std::size_t i = 0; i < frames; ++i) {
                                ASSERT_EQ(bits(l[i]), clearing ? 0u : bits(l0[i])) << i;
                                ASSERT_EQ(bits(r[i]), clearing ? 0u : bits(r0[i])) << i;
                            }
                        }
    });
}

// The largest magnitude may be a denormal alone, and a block of only NaN and
// infinities measures 0.
TEST(BlockPasses, PeaksOfTinyAndOfNonFiniteBlocks) {
    in_both_float_modes([] {
        for (const std::size_t frames : {1u, 8u, 16u, 64u, 65u}) {
            std::vector<float> l(frames, 0.0f), r(frames, -0.0f), out(2 * frames);
            r[frames / 2] = -kDenormal;
            EXPECT_EQ(block_passes::interleave_scrubbed(l.data(), r.data(), out.data(), 2, frames).peak, kDenormal);
            std::fill(l.begin(), l.end(), kNan);
            std::fill(r.begin(), r.end(), -kInf);
            const auto got = block_passes::interleave_scrubbed_clearing(l.data(), r.data(), out.data(), 2, frames);
            EXPECT_EQ(bits(got.peak), 0u);
            EXPECT_EQ(got.replaced, 2 * frames);
            EXPECT_EQ(bits(block_passes::finite_peak(out.data(), out.data(), 2 * frames)), 0u);
        }
    });
}

// A bypass crossfade that starts in a block mixes the dry input with the
// plug-in's scrubbed output, frame by frame, as the plain formula gives it.
TEST(PluginNodeBlock, BypassCrossfadeMidBlockMixesTheScrubbedOutput) {
    PluginNode node;
    test::TestPluginBackend* plugin = test::attach_active_backend(node, 512);
    ASSERT_TRUE(plugin);
    const auto wet = [](std::size_t i, int c) {
        if (i == 5 && c == 0) return kNan;
        if (i == 70 && c == 1) return -kInf;
        return i % 9 == 4 ? kDenormal : 0.5f - 0.01f * static_cast<float>(i) * (c ? 1.0f : -1.0f);
    };
    plugin->on_process = [&](float**, float** out, std::int32_t n) {
        for (int c = 0; c < 2; ++c)
            for (std::int32_t i = 0; i < n; ++i) out[c][i] = wet(static_cast<std::size_t>(i), c);
        return true;
    };
    const auto dry = [](std::size_t i, int c) { return 0.25f + 0.001f * static_cast<float>(i + 3 * c); };
    std::vector<float> block(2 * 99);
    for (std::size_t i = 0; i < 99; ++i)
        for (int c = 0; c < 2; ++c) block[2 * i + c] = dry(i, c);
    node.switch_bypass(true, true);
    AudioBuffer buffer{block.data(), 99, 2};
    node.process(buffer, 99);

    float mix = 0.0f;
    std::int32_t left = 64;
    for (std::size_t i = 0; i < 99; ++i) {
        if (left > 0) mix += (1.0f - mix) / static_cast<float>(left--);
        for (int c = 0; c < 2; ++c) {
            float w = wet(i, c);
            if (!std::isfinite(w)) w = 0.0f;
            ASSERT_EQ(bits(block[2 * i + c]), bits(std::fma(dry(i, c), mix, w * (1.0f - mix))))
                << "frame " << i << " channel " << c;
        }
    }
    EXPECT_EQ(node.scrubbed_samples.load(), 2);
    EXPECT_EQ(node.bypass_ramp_left.load(), 0);
}

}  // namespace
}  // namespace zendri
