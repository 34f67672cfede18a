// The synth's one linear step, a + (b - a) * t in double precision. Every
// read between two table entries and every blend of two values takes it, so
// that the portable and the vector forms of a reader keep to one order of
// operations and agree bit for bit.
#pragma once

#include <algorithm>

namespace zendri_synth {

constexpr double lerp(double a, double b, double t) { return a + (b - a) * t; }

// A table of `last` + 1 points over 0..1, read between its points at x
// (0 <= x <= 1).
template <class T>
inline double table_at(const T* table, double x, unsigned last) {
  const double u = x * last;
  const unsigned j = std::min(static_cast<unsigned>(u), last - 1);
  return lerp(table[j], table[j + 1], u - j);
}

}  // namespace zendri_synth
