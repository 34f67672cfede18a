// Texts a host's user types into a parameter field: whatever a parameter
// reads must be one of its valid values, and its own text must read back to
// exactly that value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compressor/parameters.h"

using namespace zendri::compressor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Parameter id = 0; id <= parameter_count + 1; ++id) {
    double value = 0;
    if (parse_value(id, text, value) != 0) continue;
    if (!valid(id, value)) std::abort();
    std::string shown;
    if (format_value(id, value, shown) != 0) std::abort();
    double again = 0;
    if (parse_value(id, shown, again) != 0 || again != value) std::abort();
    double normalized = 0;
    if (normalize(id, value, normalized) != 0 || !(normalized >= 0.0 && normalized <= 1.0)) std::abort();
  }
  return 0;
}
