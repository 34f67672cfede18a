// The record of one discovered plug-in class, shared by every plug-in format,
// and the ordering of plug-in lists.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zendri {

enum class PluginFormat : std::uint8_t { VST3 = 0, CLAP = 1, Native = 2 };

struct PluginInfo {
    std::array<std::uint8_t, 16> uid{};  // VST3 class id; zero for failures and CLAP
    std::string name;
    std::string vendor;
    std::string category;
    std::vector<std::string> subcategories;
    std::string module_path;  // the bundle path as given to the probe
    bool is_instrument = false;
    PluginFormat format = PluginFormat::VST3;
    std::string clap_id;
    bool ok = false;    // false: the entry only reports a bundle that could not be opened
    std::string error;  // why it could not be opened
};

// One parameter as every backend describes it to the host.
struct ParameterInfoResult {
    std::uint32_t id = 0;
    std::string title;
    std::string short_title;
    std::string units;
    std::int32_t step_count = 0;  // 0 continuous, n: n + 1 discrete values
    double default_normalized_value = 0.0;
    std::int32_t flags = 0;
    double min = 0.0;  // plain value of normalized 0
    double max = 1.0;  // plain value of normalized 1
    double plain_value = 0.0;
    std::string display_string;
};

// One audio bus of a hosted plug-in.
struct PluginBusInfo {
    bool is_input = false;
    std::int32_t index = 0;
    std::int32_t channels = 0;
    bool is_main = false;
    bool active = false;
    std::string name;
};

// The buses a plug-in lists when asked. A count past the engine's limits
// lists nothing and says why: the node goes offline with those words.
struct PluginBusLayout {
    std::vector<PluginBusInfo> buses;
    std::string refusal;
};

// 32 uppercase hexadecimal digits, bytes in stored order, high nibble first.
std::string tuid_to_hex(const std::uint8_t* bytes16);
inline std::string tuid_to_hex(const std::array<std::uint8_t, 16>& uid) { return tuid_to_hex(uid.data()); }

// Orders by name, bytes compared as unsigned values; no secondary key.
bool plugin_info_name_less(const PluginInfo& a, const PluginInfo& b);

// The loader's message as shown in a failure entry.
std::string short_load_error(const char* message);

// Whether a path names a CLAP plug-in: its file name has the extension
// ".clap" (compared exactly). A file or folder named ".clap" alone is not one,
// so a walk through a home folder does not take its hidden ".clap" folder for a
// bundle.
bool is_clap_path(const std::string& path);

}  // namespace zendri
