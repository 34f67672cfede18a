/*
 * Checks the FFT classes against outside references and against themselves. Planned sizes are
 * compared with hand-worked factors, results with numpy's through a script that exchanges binary
 * files, the wide kernels with the baseline bit by bit, and the half-bin transform with signals
 * whose spectrum is known in closed form. The numpy test gathers all its jobs first, so that the
 * script runs once for the whole set.
 */
#include "engine/media/stretch/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/media/stretch/stretch_test_support.h"

namespace zendri {
namespace {

using stretch_test::TempDir;

// The power of two must take up all factors of two and leave the odd rest: 6144 real samples give
// 3072 bins, and 3072 = 1024 x 3.
TEST(MixedRadixFft, PlansTheStretcherLengths) {
    struct Case {
        std::size_t n, m, p, q;
    } cases[] = {{6144, 3072, 1024, 3}, {5120, 2560, 512, 5}, {4096, 2048, 2048, 1}, {12288, 6144, 2048, 3},
                 {10240, 5120, 1024, 5}};
    for (const Case& c : cases) {
        HalfBinRealFft f(c.n);
        EXPECT_EQ(f.bins(), c.m);
        MixedRadixFft m(c.m);
        EXPECT_EQ(m.pow2(), c.p) << c.n;
        EXPECT_EQ(m.odd_factor(), c.q) << c.n;
        EXPECT_EQ(f.step_count(), m.step_count() + 2);
    }
}

// Root of the squared error over the squared reference norm, so one tolerance fits every length.
// The floor of 1e-300 avoids dividing by zero when the reference is all zeros.
double rel_error(const std::vector<float>& got, const double* ref, std::size_t count) {
    double e = 0.0, r = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = static_cast<double>(got[i]) - ref[i];
        e += d * d;
        r += ref[i] * ref[i];
    }
    return std::sqrt(e / std::max(r, 1e-300));
}

// Every transform length against numpy's FFT in double precision, on random
// inputs, forward and inverse; the error is measured against the norm of the
// reference result.
TEST(MixedRadixFft, MatchesNumpyForEveryLength) {
    TempDir dir;
    const std::string in = dir.file("in.bin"), out = dir.file("out.bin");
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

    // Kinds 0 and 1 are the complex forward and inverse, 2 and 3 the half-bin forward and inverse.
    // The length counts complex values for the first pair and real samples for the second.
    struct Job {
        int kind;
        std::size_t len;
        std::vector<float> input, result;
    };
    std::vector<Job> jobs;
    // 112 = 16 x 7 is the one length here whose odd factor is outside 1, 3 and 5, so it covers the
    // plain DFT path.
    const std::size_t complex_sizes[] = {1, 2, 3, 4, 5, 8, 12, 16, 20, 32, 48, 64, 80, 96, 112, 128, 1024, 1536,
                                         2048, 2560, 3072, 4096, 5120, 6144};
    for (std::size_t m : complex_sizes) {
        for (int kind : {0, 1}) {
            Job j{kind, m, std::vector<float>(2 * m), std::vector<float>(2 * m)};
            for (float& v : j.input) v = dist(rng);
            std::vector<float> re(m), im(m), ore(m), oim(m);
            // The files hold interleaved pairs while the transform wants split arrays, hence the
            // conversion before and after.
            for (std::size_t i = 0; i < m; ++i) {
                re[i] = j.input[2 * i];
                im[i] = j.input[2 * i + 1];
            }
            MixedRadixFft f(m);
            if (kind == 0) f.forward(re.data(), im.data(), ore.data(), oim.data());
            else f.inverse(re.data(), im.data(), ore.data(), oim.data());
            for (std::size_t i = 0; i < m; ++i) {
                j.result[2 * i] = ore[i];
                j.result[2 * i + 1] = oim[i];
            }
            jobs.push_back(std::move(j));
        }
    }
    const std::size_t real_sizes[] = {4, 8, 12, 20, 64, 4096, 5120, 6144, 8192, 10240, 12288};
    for (std::size_t n : real_sizes) {
        HalfBinRealFft f(n);
        // n real samples and n / 2 complex bins both fill n floats, so input and result have the
        // same size in either direction.
        Job fw{2, n, std::vector<float>(n), std::vector<float>(n)};
        for (float& v : fw.input) v = dist(rng);
        f.forward(fw.input.data(), reinterpret_cast<std::complex<float>*>(fw.result.data()));
        jobs.push_back(std::move(fw));
        Job inv{3, n, std::vector<float>(n), std::vector<float>(n)};
        for (float& v : inv.input) v = dist(rng);
        f.inverse(reinterpret_cast<const std::complex<float>*>(inv.input.data()), inv.result.data());
        jobs.push_back(std::move(inv));
    }
    for (const Job& j : jobs) {
        const std::int32_t head[2] = {j.kind, static_cast<std::int32_t>(j.len)};
        stretch_test::write_bytes(in, head, sizeof head);
        stretch_test::write_bytes(in, j.input.data(), j.input.size() * sizeof(float));
    }
    std::string said;
    ASSERT_EQ(stretch_test::run_command(stretch_test::reference_script() + " fft " + in + " " + out, said), 0) << said;
    const std::vector<double> ref = stretch_test::read_raw<double>(out);
    // Offset into the reference, which holds the results back to back in job order. It advances by
    // the size of each result, and the bound is checked before the pointer is formed.
    std::size_t at = 0;
    for (const Job& j : jobs) {
        ASSERT_LE(at + j.result.size(), ref.size());
        const double err = rel_error(j.result, ref.data() + at, j.result.size());
        EXPECT_LT(err, 2e-6) << "kind " << j.kind << " length " << j.len;
        at += j.result.size();
    }
    EXPECT_EQ(at, ref.size());
}

// The eight-lane kernels and the four-lane baseline give bit-identical
// results, so output does not depend on the machine.
TEST(HalfBinRealFft, WideAndBaselineKernelsAgreeExactly) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t n : {16u, 40u, 4096u, 5120u, 6144u, 10240u, 12288u}) {
        // The switch affects plans made after it, so it has to be set before each constructor. The
        // loop leaves it on, which is the default.
        set_fft_wide_vectors(false);
        HalfBinRealFft base(n);
        set_fft_wide_vectors(true);
        HalfBinRealFft wide(n);
        std::vector<float> x(n), y1(n), y2(n);
        for (float& v : x) v = dist(rng);
        std::vector<std::complex<float>> X1(n / 2), X2(n / 2);
        base.forward(x.data(), X1.data());
        wide.forward(x.data(), X2.data());
        ASSERT_EQ(std::memcmp(X1.data(), X2.data(), X1.size() * sizeof(X1[0])), 0) << n;
        // Both inverses start from the same bins, so a mismatch here can come only from the
        // inverse kernels.
        base.inverse(X1.data(), y1.data());
        wide.inverse(X1.data(), y2.data());
        ASSERT_EQ(std::memcmp(y1.data(), y2.data(), n * sizeof(float)), 0) << n;
    }
}

TEST(HalfBinRealFft, ImpulseCosineAndRoundTrip) {
    const std::size_t n = 6144, m = n / 2;
    HalfBinRealFft f(n);
    std::vector<float> x(n, 0.0f), y(n);
    std::vector<std::complex<float>> X(m);
    x[0] = 1.0f;
    f.forward(x.data(), X.data());
    // At n = 0 the transform's exponent is zero for each k, so a unit impulse there gives 1 + 0i
    // in all bins.
    for (std::size_t k = 0; k < m; ++k) ASSERT_NEAR(std::abs(X[k] - std::complex<float>(1, 0)), 0.0, 1e-6);

    // A cosine half a bin above bin k0 lands in that one bin with |X| = N / 2.
    const std::size_t k0 = 700;
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(std::cos(2.0 * M_PI * (k0 + 0.5) * static_cast<double>(i) / n));
    f.forward(x.data(), X.data());
    EXPECT_NEAR(std::abs(X[k0]), n / 2.0, 1e-3 * n);
    double leak = 0.0;
    for (std::size_t k = 0; k < m; ++k)
        if (k != k0) leak = std::max(leak, static_cast<double>(std::abs(X[k])));
    EXPECT_LT(leak, 1e-3);

    // The pair is unscaled, so the output is compared with n times the input.
    f.inverse(X.data(), y.data());
    double e = 0.0, r = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        e += std::pow(y[i] - static_cast<double>(n) * x[i], 2.0);
        r += std::pow(static_cast<double>(n) * x[i], 2.0);
    }
    EXPECT_LT(std::sqrt(e / r), 2e-6);
}

}  // namespace
}  // namespace zendri
