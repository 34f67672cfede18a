/*
 * Checks the engine's tail answer, the number of frames its output may keep ringing once the input
 * falls silent. The cases separate three answers: zero when the filter states hold nothing, no
 * value before preparing or while gains, a crossfade or an audition can still move, and otherwise
 * a finite bound. checked_tail tests that bound against real output: it drives noise through an
 * engine, asks for the tail, then feeds silence and measures what is left after it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "eq/runtime/dsp.h"
#include "eq/runtime/test_support.h"

namespace zendri::eq::dsp {
namespace {

constexpr double kRate = 48000;

TEST(EqTail, NothingToRingAnswersZero) {
    auto engine = std::make_unique<Engine>();
    EXPECT_FALSE(engine->tail_frames());  // not prepared
    ASSERT_EQ(engine->prepare(test::config()), 0u);
    EXPECT_EQ(engine->tail_frames(), 0u);  // every band disabled
    ASSERT_EQ(engine->restore(test::one_band(FilterType::Bell, 1000, 0)), 0u);
    EXPECT_EQ(engine->tail_frames(), 0u);  // 0 dB without dynamics costs nothing
    Sound bypassed = test::one_band(FilterType::LowPass, 20, 0);
    bypassed.bypass() = 1;
    ASSERT_EQ(engine->restore(bypassed), 0u);
    EXPECT_EQ(engine->tail_frames(), 0u);
    // Fresh states hold nothing: the bound is -inf and the answer 0.
    ASSERT_EQ(engine->restore(test::one_band(FilterType::LowPass, 20, 0)), 0u);
    EXPECT_EQ(engine->tail_frames(), 0u);
}

TEST(EqTail, MovingGainsHaveNoBound) {
    Sound s = test::one_band(FilterType::Bell, 1000, 3);
    s.band(0, kDynamicEnabled) = 1;
    auto engine = test::prepared_engine(s);
    EXPECT_FALSE(engine->tail_frames());
    auto ramping = test::prepared_engine(test::one_band(FilterType::Bell, 1000, 3));
    ASSERT_EQ(ramping->change(test::one_band(FilterType::Bell, 1000, 6), 0, 0), 0u);
    EXPECT_FALSE(ramping->tail_frames());
    // At the default 48000 Hz, 480 ticks are 10 ms, enough for the gain ramp to finish. Only zeros
    // went in, so the settled filter holds nothing and the answer falls to 0.
    for (int i = 0; i < 480; ++i) ramping->tick(0, 0, 0, 0, 0);
    EXPECT_EQ(ramping->tail_frames(), 0u);
}

// Renders signal, asks for the tail, then feeds silence and checks that
// every output sample after the tail is at least 140 dB below the input peak.
uint64_t checked_tail(const Sound& sound, uint32_t channels = 2, double amplitude = 0.8) {
    auto engine = test::prepared_engine(sound, test::config(kRate, channels, 64, 4096));
    std::vector<std::vector<double>> in;
    for (uint32_t c = 0; c < channels; ++c) {
        // Each channel gets its own seed. With identical channels the side signal would be zero
        // and a Side band would have nothing to ring.
        in.push_back(test::noise(4096, 30 + c));
        for (double& v : in.back()) v *= amplitude;
    }
    test::process(*engine, in);
    const auto tail = engine->tail_frames();
    EXPECT_TRUE(tail);
    // EXPECT_TRUE does not stop the function, and an ASSERT cannot be used where a value is
    // returned, so the empty case leaves here before the dereference.
    if (!tail) return 0;
    // 140 dB down is a factor of 10^(-140/20) = 1e-7.
    const double floor = engine->input_peak * 1e-7;
    const uint64_t frames = *tail;
    uint64_t done = 0;
    double worst_after = 0;
    const std::vector<std::vector<double>> silence(channels, std::vector<double>(4096, 0.0));
    // Runs at least 8192 frames past the bound in whole blocks: a tail of 5000 needs 13192 frames,
    // so four blocks of 4096 are rendered.
    while (done < frames + 8192) {
        const auto out = test::process(*engine, silence);
        for (uint32_t c = 0; c < channels; ++c)
            for (size_t i = 0; i < out[c].size(); ++i)
                if (done + i >= frames) worst_after = std::max(worst_after, std::fabs(out[c][i]));
        done += 4096;
    }
    EXPECT_LE(worst_after, floor);
    return frames;
}

TEST(EqTail, BoundHoldsAndFollowsTheSlowestPole) {
    const uint64_t slow = checked_tail(test::one_band(FilterType::LowPass, 20, 0, kDefaultQ, 0, 0, 4));
    const uint64_t fast = checked_tail(test::one_band(FilterType::LowPass, 10000, 0, kDefaultQ, 0, 0, 4));
    EXPECT_GT(slow, 5000u);
    // The lower the cutoff, the closer the poles lie to the unit circle and the longer they ring.
    EXPECT_LT(fast, slow / 10);

    Sound mixed = test::one_band(FilterType::Bell, 200, 12, 8, 0, 3);      // Mid
    mixed.band(1, kEnabled) = 1, mixed.band(1, kGain) = -9, mixed.band(1, kPlacement) = 4;  // Side
    mixed.band(2, kEnabled) = 1, mixed.band(2, kType) = 5, mixed.band(2, kPlacement) = 2;   // Right notch
    mixed.band(3, kEnabled) = 1, mixed.band(3, kType) = 7, mixed.band(3, kGain) = 6;        // Tilt
    mixed.output_db() = 12;
    checked_tail(mixed);
    checked_tail(test::one_band(FilterType::HighPass, 40, 0, kDefaultQ, 0, 0, 3), 1);
}

TEST(EqTail, SilentInputStillGivesAFiniteTail) {
    auto engine = test::prepared_engine(test::one_band(FilterType::Bell, 100, 6, 10));
    // A state without any recorded input peak: the 1e-300 floor applies.
    engine->bank.bands[0].states[0][0].low = 1e-3;
    const auto tail = engine->tail_frames();
    ASSERT_TRUE(tail);
    EXPECT_GT(*tail, 10000u);
    EXPECT_LT(*tail, 10000000u);
}

TEST(EqTail, AuditionAndCrossfadeHaveNoBound) {
    auto engine = test::prepared_engine(test::one_band(FilterType::Bell, 100, 6));
    ASSERT_EQ(engine->transition_to(test::one_band(FilterType::Notch, 100)), 0u);
    EXPECT_FALSE(engine->tail_frames());
    for (int i = 0; i < 480; ++i) engine->tick(0, 0, 0, 0, 0);
    EXPECT_TRUE(engine->tail_frames());
    AuditionControl control;
    ASSERT_EQ(control.request(0, 1, 1, 3, 10, 20), 0u);
    engine->audition(control);
    EXPECT_FALSE(engine->tail_frames());
    for (int i = 0; i < 40; ++i) engine->tick(0, 0, 0, 0, 0);  // held, expired, faded out
    EXPECT_TRUE(engine->tail_frames());
}

}  // namespace
}  // namespace zendri::eq::dsp
