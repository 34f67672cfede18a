/*
 * Tests the coefficient table from two sides: its taps and their sums directly, and its frequency
 * response through response_db, which evaluates the transform at one frequency per call.
 */
#include "synth/runtime/fir_coefficients.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

using zendri_synth::dsp::effects::fir_coefficients;
using zendri_synth::dsp::effects::kFirTaps;

namespace {

// Magnitude response in dB at `hz` for a 96 kHz rate.
double response_db(double hz) {
  // At 0 Hz every phase factor is 1, so the result is the plain tap sum, close to 0 dB.
  std::complex<double> sum = 0;
  for (int n = 0; n < kFirTaps; ++n) sum += double(fir_coefficients[n]) * std::polar(1.0, -2 * M_PI * hz / 96000 * n);
  return 20 * std::log10(std::abs(sum));
}

}  // namespace

TEST(FirCoefficients, ShapeAndTellingTaps) {
  double total = 0, even = 0, odd = 0;
  for (int n = 0; n < kFirTaps; ++n) {
    EXPECT_EQ(fir_coefficients[n], fir_coefficients[kFirTaps - 1 - n]) << n;
    total += fir_coefficients[n];
    (n % 2 ? odd : even) += fir_coefficients[n];
  }
  EXPECT_NEAR(total, 1.0, 1e-6);
  // Each polyphase half carries half the gain: what the two-times resampler relies on.
  EXPECT_NEAR(even, 0.5, 1.4e-6);
  EXPECT_NEAR(odd, 0.5, 1.4e-6);
  // Tap 63 is the centre, (127 - 1) / 2; the symmetry check above covers the taps after it.
  EXPECT_FLOAT_EQ(fir_coefficients[63], 0.45833117f);
  EXPECT_FLOAT_EQ(fir_coefficients[62], 0.31524807f);
  EXPECT_FLOAT_EQ(fir_coefficients[61], 0.041016363f);
  EXPECT_FLOAT_EQ(fir_coefficients[60], -0.097087279f);
  EXPECT_FLOAT_EQ(fir_coefficients[0], 1.7680450e-06f);
}

TEST(FirCoefficients, ResponseAt96k) {
  for (double hz = 0; hz <= 20000; hz += 100) ASSERT_LT(std::fabs(response_db(hz)), 0.01) << hz;
  EXPECT_NEAR(response_db(22000), -6.0, 0.1);
  EXPECT_NEAR(response_db(24000), -64.0, 0.5);
  double worst = -1000;
  for (double hz = 25000; hz <= 48000; hz += 25) worst = std::max(worst, response_db(hz));
  // The two bounds hold the worst stopband level between -93 and -92 dB, so a table with more
  // attenuation fails too.
  EXPECT_LT(worst, -92.0);
  EXPECT_GT(worst, -93.0);
}
