// The scanner's report comes from a process that runs third-party code: any
// bytes must parse without fault, and what parses must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/hosting/plugin_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<zendri::PluginInfo> found;
    zendri::parse_scanner_report(std::string_view(reinterpret_cast<const char*>(data), size), found);
    for (const zendri::PluginInfo& info : found) {
        zendri::PluginInfo back;
        if (!zendri::decode_plugin_info(zendri::encode_plugin_info(info), back)) std::abort();
        if (back.name != info.name || back.uid != info.uid || back.subcategories != info.subcategories ||
            back.error != info.error || back.module_path != info.module_path)
            std::abort();
    }
    // The preset report: what parses encodes back to the same index.
    zendri::ClapPresetIndex index, again;
    std::string refusal, refusal_again;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (zendri::parse_clap_preset_report(text, index, refusal)) {
        const std::string encoded = zendri::encode_clap_preset_report(index, refusal);
        if (!zendri::parse_clap_preset_report(encoded, again, refusal_again) || refusal_again != refusal ||
            (refusal.empty() && (again.presets.size() != index.presets.size() || again.errors != index.errors ||
                                 again.watched != index.watched || again.has_factory != index.has_factory)))
            std::abort();
    }
    return 0;
}
