// The zeroth-order modified Bessel function of the first kind, summed as its
// power series. Kaiser windows divide two of these, so the result only needs
// to be smooth and consistent, which the plain series is at the arguments
// our windows use (|z| <= 9).
#pragma once

namespace zendri {

// I0(z) = sum of t_k with t_0 = 1 and t_k = t_(k-1) * z^2 / (4 k^2). Each term
// is added before the stopping test: the sum ends once a term falls below
// `relative_tolerance` times the running sum, or after `max_terms` terms
// beyond t_0.
double bessel_i0_series(double z, double relative_tolerance, int max_terms) noexcept;

}  // namespace zendri
