// The out-of-process plug-in scanner. A bundle found on disk is third-party
// code: it is probed by the `zendri_plugin_scanner` executable, which writes
// what it found as lines on its standard output, so that a plug-in that
// crashes or hangs while being probed cannot take the engine down.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hosting/clap_preset_discovery.h"
#include "engine/hosting/plugin_info.h"

namespace zendri {

// Probes one VST3 bundle in a scanner process. A scanner that crashes, exits
// without finishing its report or outlives `timeout` (it is then killed)
// gives one failure entry for the bundle.
std::vector<PluginInfo> run_plugin_scanner(const std::string& bundle_path,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The same for a bundle of either format; failure entries carry the format.
std::vector<PluginInfo> run_plugin_scanner(const std::string& bundle_path, PluginFormat format,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The scanner executable: beside the image that holds this code, else the
// one built with it; empty when neither exists.
std::string plugin_scanner_path();

// One report line (without its newline) and back. Text fields are escaped so
// that tabs and newlines in plug-in names cannot break the line.
std::string encode_plugin_info(const PluginInfo& info);
bool decode_plugin_info(std::string_view line, PluginInfo& info);

// Reads a whole report into `found`; true when every line was well formed
// and the closing "done" line was reached.
bool parse_scanner_report(std::string_view report, std::vector<PluginInfo>& found);

// Indexes a CLAP bundle's presets in a scanner process (discovery runs the
// plug-in's code). Throws std::runtime_error with the discovery's own refusal,
// or when the scanner cannot start, crashes, times out or reports garbage.
ClapPresetIndex run_clap_preset_scanner(const std::string& bundle_path, std::uint64_t limit,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(120));
// The preset report and back; false for a malformed or unfinished report.
// A report of a refusal carries it in `refusal` and nothing else.
std::string encode_clap_preset_report(const ClapPresetIndex& index, const std::string& refusal);
bool parse_clap_preset_report(std::string_view report, ClapPresetIndex& index, std::string& refusal);

// The scanner's main: `zendri_plugin_scanner --vst3|--clap <bundle>` or
// `zendri_plugin_scanner --clap-presets <bundle> <limit>`.
int plugin_scanner_main(int argc, char** argv);

}  // namespace zendri
