// The "Preset" list parameter of the synth plug-in: the built-in sounds, then
// the personal sounds, by which the host shows names, finds a sound by name
// and loads one. Host threads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapters/synth/processor.h"
#include "platform/vst3/interfaces.h"
#include "synth/editor/catalog.h"

namespace zendri_synth::formats::vst3 {

inline constexpr uint32_t kPresetId = 0x7f000001u;

class Programs {
 public:
  void read();
  double normalized(int64_t index) const;
  int64_t plain(double value) const;
  void info(Steinberg::Vst::ParameterInfo& info) const;
  bool name(double value, Steinberg::Vst::String128 string) const;
  bool find(const Steinberg::Vst::TChar* string, double& value) const;
  bool select(Processor& host, double value, std::string& message);

  uint32_t size() const { return factory_count_ + static_cast<uint32_t>(personal_.size()); }
  double current() const { return current_; }

 private:
  const zendri_synth::ui::Sound* entry(int64_t index) const;
  // The entry's name as a UTF-16 field of 128 units.
  void name_of(const zendri_synth::ui::Sound& sound, Steinberg::Vst::String128 out) const;

  std::vector<zendri_synth::ui::Sound> personal_;
  uint32_t factory_count_ = 0;
  double current_ = 0.0;
};

}  // namespace zendri_synth::formats::vst3
