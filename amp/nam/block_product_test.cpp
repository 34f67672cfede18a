#include "amp/nam/block_product.h"

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using detail::ProductPath;

// Every path, on shapes that exercise whole and partial vectors and panels,
// gives the same bits as the others, for every column wherever it sits, and
// the product to single-precision accuracy.
TEST(BlockProductTest, PathsAgreeBitForBitAndWithTheProduct) {
  const std::pair<int, int> shapes[] = {{1, 1},  {3, 5},  {4, 4},  {8, 16}, {12, 7},
                                        {16, 16}, {20, 3}, {33, 9}, {56, 4}};
  std::vector<ProductPath> paths = {ProductPath::scalar, ProductPath::sse2};
  if (detail::best_product_path() >= ProductPath::avx2) paths.push_back(ProductPath::avx2);
  if (detail::best_product_path() == ProductPath::avx512) paths.push_back(ProductPath::avx512);
  uint32_t seed = 1;
  for (const auto& [rows, depth] : shapes) {
    const auto wv = test::random_floats(static_cast<std::size_t>(rows * depth), seed++);
    const Eigen::MatrixXf w = Eigen::Map<const Eigen::MatrixXf>(wv.data(), rows, depth);
    // Input and output inside larger matrices, as the convolutions' blocks are.
    const auto iv = test::random_floats(static_cast<std::size_t>((depth + 2) * 11), seed++);
    const Eigen::MatrixXf in = Eigen::Map<const Eigen::MatrixXf>(iv.data(), depth + 2, 11);
    const Eigen::MatrixXf start = Eigen::MatrixXf::Constant(rows + 1, 11, 0.5f);
    const Eigen::MatrixXd exact = w.cast<double>() * in.topRows(depth).cast<double>();
    const Eigen::VectorXf bias = Eigen::VectorXf::LinSpaced(rows, -1.0f, 1.0f);
    for (const auto& [accumulate, with_bias] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
      const float* b = with_bias ? bias.data() : nullptr;
      std::vector<Eigen::MatrixXf> results;
      for (ProductPath path : paths) {
        Eigen::MatrixXf out = start;
        detail::block_product_with(path, w, in.data(), in.outerStride(), out.data(), out.outerStride(), 11,
                                   accumulate, b);
        results.push_back(out);
        // One column at a time, at another position, gives the same bits.
        Eigen::MatrixXf single = start;
        for (int j = 0; j < 11; ++j)
          detail::block_product_with(path, w, in.col(j).data(), in.outerStride(), single.col(j).data(),
                                     single.outerStride(), 1, accumulate, b);
        EXPECT_EQ(single, out) << rows << "x" << depth;
      }
      for (const auto& r : results) EXPECT_EQ(r, results[0]) << rows << "x" << depth;
      Eigen::MatrixXd want = exact.array() + (accumulate ? 0.5 : 0.0);
      if (with_bias) want.colwise() += bias.cast<double>();
      EXPECT_LT((results[0].topRows(rows).cast<double>() - want).cwiseAbs().maxCoeff(), 1e-5 * depth);
      EXPECT_EQ(results[0].row(rows), start.row(rows));  // nothing written past the rows
    }
  }
}

}  // namespace
}  // namespace nam
