// Texts a host's user types into a parameter field: whatever a row reads must
// lie in its range (a whole number for an integer row), and the bytes past a
// text's end are never read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "adapters/synth/processor.h"

using namespace zendri_synth::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A text ends at its first zero; an exact-size copy lets the sanitizer see
  // any read past it.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  for (unsigned index = 0;; ++index) {
    const ZS_ParameterInfo* row = parameter_info(index);
    if (row == nullptr) break;
    double value = NAN;
    if (!parse_parameter(row->id, text.data(), value)) continue;
    if (!(value >= row->minimum && value <= row->maximum)) std::abort();
    if (row->kind == 2 && value != std::floor(value)) std::abort();
  }
  double value = 0;
  if (parse_parameter(0xFFFFFFFFu, text.data(), value)) std::abort();
  return 0;
}
