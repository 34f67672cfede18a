// Helpers the compressor editor's views share: the level-history display
// state, the static curve and the parameters' help texts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "compressor/parameters.h"
#include "compressor/snapshot.h"

namespace zendri::compressor::editor {

// Turns successive history frames into a live, paused or empty display.
class HistoryDisplay {
 public:
  enum : std::int32_t { kEmpty = 0, kLive = 1, kPaused = 2 };
  // `now` is seconds of a steady clock; true when the display must be redrawn.
  bool update(const HistoryFrame& frame, double now);
  std::int32_t mode() const { return mode_; }
  const HistoryFrame& samples() const { return samples_; }

 private:
  HistoryFrame samples_{};
  std::int32_t mode_ = kEmpty;
  std::uint64_t epoch_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t audible_end_ = 0;
  double last_audio_time_ = 0;
  bool observed_ = false;
};

// Output level (dB) of the static input-to-output law for an input level.
double curve_output(double input_db, const std::array<double, parameter_count>& values) noexcept;

// The parameter's help text; empty for ids outside 1 to 20.
std::string_view parameter_help(Parameter id) noexcept;

}  // namespace zendri::compressor::editor
