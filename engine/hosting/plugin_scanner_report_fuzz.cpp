// The scanner's report comes from a process that runs third-party code: any
// bytes must parse without fault, and what parses must survive a round trip.
#include <cstdint>
#include <cstdlib>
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
    return 0;
}
