// Typed field text against arbitrary bytes: every text gives a value the
// parameter accepts, or nothing; never a crash or a value out of range.
#include <cstdlib>
#include <string_view>

#include "eq/editor/controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the parameter: the output, or one field of band 0.
    const uint32_t id = data[0] % 18 == 17 ? zendri::eq::kOutputId : zendri::eq::band_id(0, data[0] % 18);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto value = zendri::eq::editor::Controller::parse(id, text);
    if (value && !zendri::eq::valid_value(*zendri::eq::descriptor(id), *value)) std::abort();
    return 0;
}
