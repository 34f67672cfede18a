/*
 * Runs the vector tanh on each path the processor offers and compares the result byte for byte
 * with Eigen's tanh, first over one long list and then over short runs.
 */
#include "amp/nam/vector_tanh.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "amp/nam/block_product.h"
#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

// The vector paths give the matrix library's bits for every value, the
// special ones included, at every length (whole vectors and masked tails).
TEST(VectorTanhTest, GivesTheMatrixLibrarysBits) {
  std::vector<float> values = test::random_floats(3000, 1, -12.0f, 12.0f);
  const float inf = std::numeric_limits<float>::infinity();
  // These 16 values end the list. The short runs start 37 values before its end and reach 33 long,
  // so they cover the first 12 of these, up to 1e-40f.
  for (float v : {0.0f, -0.0f, 0.0004f, -0.0004f, 0.00039999f, 7.90531110763549805f, -7.9053115f, 7.9053116f, inf,
                  -inf, std::nanf(""), 1e-40f, -1e-45f, 3.0e38f, 1.0f, -1.0f})
    values.push_back(v);
  std::vector<detail::TanhPath> paths;
  if (detail::best_product_path() >= detail::ProductPath::avx2) paths.push_back(detail::TanhPath::avx2);
  if (detail::best_product_path() == detail::ProductPath::avx512) paths.push_back(detail::TanhPath::avx512);
  if (paths.empty()) GTEST_SKIP() << "no vector path on this processor";

  Eigen::ArrayXf expected = Eigen::Map<const Eigen::ArrayXf>(values.data(), static_cast<long>(values.size()));
  expected = expected.tanh();
  for (auto path : paths) {
    std::vector<float> got = values;
    detail::vector_tanh_with(path, got.data(), static_cast<long>(got.size()));
    // Bytes are compared because == would take -0.0f for 0.0f and would fail a NaN that matches.
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    for (long n = 1; n <= 33; ++n) {
      std::vector<float> part(values.end() - 40, values.end());
      Eigen::ArrayXf want = Eigen::Map<const Eigen::ArrayXf>(part.data() + 3, n).tanh();
      detail::vector_tanh_with(path, part.data() + 3, n);
      EXPECT_EQ(std::memcmp(part.data() + 3, want.data(), static_cast<std::size_t>(n) * sizeof(float)), 0) << n;
      // The value just after the run must keep its input bits: part[3 + n] came from values.end()
      // - 37 + n.
      EXPECT_EQ(std::memcmp(&part[3 + n], &*(values.end() - 37 + n), sizeof(float)), 0) << "written past the end";
    }
  }
}

}  // namespace
}  // namespace nam
