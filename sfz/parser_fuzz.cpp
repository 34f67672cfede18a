// Feeds arbitrary text to the instrument parser and region builder. Includes
// resolve to the input itself, so nesting and limits are exercised too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sfz/parser.h"
#include "sfz/region.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zendri::sfz;
    const std::string text(reinterpret_cast<const char*>(data), size);
    ParseLimits limits;
    limits.max_total_bytes = 64u << 10;  // keeps runs fast; the limits themselves are what is tested
    limits.max_regions = 512;
    auto reader = [&](const std::filesystem::path&, size_t max) -> std::optional<std::string> {
        if (text.size() > max) return std::nullopt;
        return text;
    };
    ParseResult r = parse_sfz_text(text, "/nonexistent", reader, limits);
    std::vector<std::string> unsupported, problems;
    for (const auto& ops : r.regions) {
        Region reg = build_region(ops, unsupported, problems);
        (void)velocity_gain(reg, 0.5f);
    }
    (void)parse_note(text.substr(0, 8));
    return 0;
}
