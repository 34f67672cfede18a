/*
 * Sums I0 from a running term, forming no factorials.
 */
#include "engine/media/resample/bessel.h"

namespace zendri {

double bessel_i0_series(double z, double relative_tolerance, int max_terms) noexcept {
    const double z2 = z * z;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= max_terms; ++k) {
        // Leading with 4.0 keeps the divisor in double, avoiding int overflow.
        term = term * z2 / (4.0 * k * k);
        sum += term;
        if (term < relative_tolerance * sum) break;
    }
    return sum;
}

}  // namespace zendri
