#include "engine/media/stretch/stft_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/media/stretch/stretch_test_support.h"

namespace zendri {
namespace {

TEST(StftFrames, GeometryOfThePresetSizes) {
    struct Case {
        std::size_t block, hop, n, offset;
    } cases[] = {
        {5760, 1440, 6144, 2880},   // 48 kHz default
        {5292, 1323, 6144, 2646},   // 44.1 kHz default
        {4800, 1920, 5120, 2400},   // 48 kHz cheaper
        {4410, 1764, 5120, 2205},   // 44.1 kHz cheaper
        {11520, 2880, 12288, 5760}, // 96 kHz default
        {9600, 3840, 10240, 4800},  // 96 kHz cheaper
    };
    for (const Case& c : cases) {
        StftFrames f;
        f.configure(2, 2, c.block, c.hop + 1);
        f.set_window(c.hop);
        EXPECT_EQ(f.transform_size(), c.n) << c.block;
        EXPECT_EQ(f.bands(), c.n / 2);
        EXPECT_EQ(f.analysis_latency(), c.block - c.offset) << c.block;
        EXPECT_EQ(f.synthesis_latency(), c.offset) << c.block;
        EXPECT_EQ(f.ring_length(), c.block + c.hop + 1);
    }
    // N / 4 is 1, 2, 3, 4, 5, 6 or 8 times a power of two, never 7.
    for (std::size_t block = 2; block < 20000; block += 37) {
        const std::size_t n = StftFrames::transform_length(block);
        std::size_t q = n / 4;
        while (q % 2 == 0 && q > 8) q /= 2;
        EXPECT_GE(n, block);
        EXPECT_TRUE(q == 1 || q == 2 || q == 3 || q == 4 || q == 5 || q == 6 || q == 8) << block;
    }
}

// The normalised windows against scipy's Kaiser window with the bandwidths
// the overlap implies (overlap 4: beta 5.7356; overlap 2.5: beta 3.2758).
TEST(StftFrames, WindowMatchesScipyKaiser) {
    stretch_test::TempDir dir;
    struct Case {
        std::size_t block, hop;
        const char* beta;
    } cases[] = {{5760, 1440, "5.7356"}, {4800, 1920, "3.2758"}};
    std::string cmd = stretch_test::reference_script() + " window";
    for (const Case& c : cases)
        cmd += " " + dir.file("w" + std::to_string(c.block)) + ":" + std::to_string(c.block) + ":" +
               std::to_string(c.hop) + ":" + c.beta;
    std::string said;
    ASSERT_EQ(stretch_test::run_command(cmd, said), 0) << said;
    for (const Case& c : cases) {
        const std::vector<double> ref = stretch_test::read_raw<double>(dir.file("w" + std::to_string(c.block)));
        ASSERT_EQ(ref.size(), c.block);
        StftFrames f;
        f.configure(1, 1, c.block, c.hop + 1);
        f.set_window(c.hop);
        double worst = 0.0, peak = 0.0;
        for (std::size_t i = 0; i < c.block; ++i) {
            worst = std::max(worst, std::abs(f.analysis_window()[i] - ref[i]));
            peak = std::max(peak, ref[i]);
        }
        EXPECT_LT(worst / peak, 2e-4) << c.block;
        EXPECT_EQ(f.analysis_window(), f.synthesis_window());
    }
}

TEST(StftFrames, ResetPrefillsAndMovesOneHop) {
    StftFrames f;
    f.configure(1, 1, 5760, 1441);
    f.set_window(1440);
    f.reset(0.1f);
    EXPECT_EQ(f.output_position(), 1440u);
    EXPECT_EQ(f.input_write_position(), 5760u);
    const float* w = f.window_products();
    for (std::size_t i = 0; i < 1440; ++i) ASSERT_EQ(w[i], 1e-30f);
    // Elsewhere a tenth of the sum of the frames that reach the position.
    const double n = 6144.0;
    for (std::size_t i : {1440u, 2000u, 2880u, 5000u, 5759u}) {
        double s = 0.0;
        for (std::size_t j = i; j < 5760; j += 1440)
            s += static_cast<double>(f.analysis_window()[j]) * f.synthesis_window()[j] * n;
        EXPECT_NEAR(w[i], 0.1 * s, 1e-4 * s) << i;
    }
}

// Analysis followed by synthesis of the unchanged spectrum, one frame per
// hop, gives back the input delayed by the two latencies (less the hop that
// is written before each frame): this ties the transform, the windows, their
// offsets and the window-product sums together.
TEST(StftFrames, AnalysisSynthesisReconstructsTheInput) {
    for (auto [block, hop] : {std::pair<std::size_t, std::size_t>{5760, 1440}, {4800, 1920}, {1001, 250}}) {
        StftFrames f;
        f.configure(1, 1, block, hop + 1);
        f.set_window(hop);
        f.reset(0.1f);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::vector<float> x(block * 8), y;
        for (float& v : x) v = d(rng);
        const std::size_t L = f.ring_length();
        for (std::size_t pos = 0; pos + hop <= x.size(); pos += hop) {
            for (std::size_t i = 0; i < hop; ++i) {
                f.input_ring(0)[f.input_write_position()] = x[pos + i];
                f.input_write_position() = (f.input_write_position() + 1) % L;
            }
            f.analyse(0, 0);
            f.synthesise(0);
            for (std::size_t i = 0; i < hop; ++i) {
                const std::size_t q = f.output_position();
                y.push_back(f.output_ring(0)[q] / f.window_products()[q]);
                f.move_output(1);
            }
        }
        ASSERT_EQ(f.analysis_latency() + f.synthesis_latency(), block);
        const std::size_t delay = block - hop;
        double worst = 0.0;
        for (std::size_t i = 2 * block; i < y.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::abs(y[i] - x[i - delay])));
        EXPECT_LT(worst, 1e-5) << block;
    }
}

}  // namespace
}  // namespace zendri
