// The matrix product of the convolutions: out = (or +=) bias + W x in over
// the first n columns, where every output value is summed over the input
// channels in order, starting from the bias (or zero), whatever the column count or the
// column's position. Output therefore does not depend on how a host splits
// its blocks, which Eigen's general product (it changes kernels with the
// column count) does not give.
#pragma once

#include <Eigen/Dense>

namespace nam {
namespace detail {

enum class ProductPath { scalar, sse2, avx2, avx512 };
// The widest path this processor runs (decided once).
ProductPath best_product_path();
// One path, for tests: every path gives the same bits.
void block_product_with(ProductPath path, const Eigen::MatrixXf& w, const float* in, long ld_in, float* out,
                        long ld_out, long n, bool accumulate, const float* bias = nullptr);

// W: rows x depth, column-major. in: depth rows, columns ld_in floats
// apart; out: rows rows, columns ld_out floats apart; bias: rows values, or
// null. Allocates nothing.
void block_product(const Eigen::MatrixXf& w, const float* in, long ld_in, float* out, long ld_out, long n,
                   bool accumulate, const float* bias = nullptr);

// out = addend + (bias + W x in), column by column; addend may be out itself.
void block_product_add(const Eigen::MatrixXf& w, const float* in, long ld_in, const float* addend, long ld_add,
                       float* out, long ld_out, long n, const float* bias);

template <typename In, typename Out>
void block_product(const Eigen::MatrixXf& w, const In& in, Out&& out, bool accumulate, const float* bias = nullptr) {
  block_product(w, in.data(), in.outerStride(), out.data(), out.outerStride(), out.cols(), accumulate, bias);
}

}  // namespace detail
}  // namespace nam
