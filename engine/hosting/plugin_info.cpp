/*
 * Turns class ids, loader messages and paths into the text and yes-or-no answers used for plug-in
 * records; the functions share no state.
 */
#include "engine/hosting/plugin_info.h"

#include <cstring>

namespace zendri {

std::string tuid_to_hex(const std::uint8_t* bytes16) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        // 0xAB as the first byte puts 'A' at index 0 and 'B' at index 1.
        out[2 * i] = digits[bytes16[i] >> 4];
        out[2 * i + 1] = digits[bytes16[i] & 0x0F];
    }
    return out;
}

bool plugin_info_name_less(const PluginInfo& a, const PluginInfo& b) {
    // std::string compares through char_traits<char>, which compares as
    // unsigned char: bytes above 0x7F sort after ASCII.
    return a.name.compare(b.name) < 0;
}

std::string short_load_error(const char* message) {
    if (!message) return "load failed";
    if (std::strstr(message, "architecture")) return "incompatible architecture";
    return message;
}

bool is_clap_path(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    static constexpr char kSuffix[] = ".clap";
    constexpr std::size_t n = sizeof kSuffix - 1;
    // A bare ".clap" has a name of exactly n characters and fails the strict comparison, which
    // also keeps path.size() - n from wrapping on short paths.
    return path.size() - name > n && path.compare(path.size() - n, n, kSuffix) == 0;
}

}  // namespace zendri
