/*
 * Holds the fixed tables of plug-ins and formats, and the helpers that turn a choice into message
 * text. The spans view function-local statics, built on the first call and kept until the program
 * ends, so callers may hold on to them.
 */
#include "installer/plugins.h"

#include <algorithm>
#include <array>

namespace zendri::installer {

// Compares the extension exactly, including case, and not the label: "vst3" matches, "VST3" does
// not.
bool Plugin::comesIn(const Format& f) const {
  return std::find(builtFormats.begin(), builtFormats.end(), f.extension) != builtFormats.end();
}

std::span<const Plugin> plugins() {
  static const std::array<Plugin, 4> table{{
      {"zendri-amp", "Zendri Amp", "Guitar and bass amps with cabinets", "Zendri Amp", {"vst3", "clap"}},
      {"zendri-eq", "Zendri EQ", "Equalizer", std::nullopt, {"vst3"}},
      {"zendri-compressor", "Zendri Compressor", "Compressor", std::nullopt, {"vst3"}},
      {"zendri-synth", "Zendri Synth", "Synthesizer", std::nullopt, {"vst3"}},
  }};
  return table;
}

std::span<const Format> formats() {
  static const std::array<Format, 2> table{{{"VST3", "vst3"}, {"CLAP", "clap"}}};
  return table;
}

std::vector<std::string> labelsOf(const std::vector<Format>& chosen) {
  std::vector<std::string> out;
  for (const Format& f : chosen) out.push_back(f.label);
  return out;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  // {"VST3", "CLAP"} with " and " gives "VST3 and CLAP"; an empty list gives an empty string.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

}  // namespace zendri::installer
