// The instance's preset and factory command handler, as far as the instance
// itself needs it: the editing session of slot 0 and the installed factory
// bank with the text of why none could be loaded. The commands that use them
// are served by the command router.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "amp/core/amp_runtime.h"
#include "amp/core/factory_bank.h"
#include "amp/core/preset_session.h"

namespace zendri::amp::native {

class PresetCommands {
 public:
  explicit PresetCommands(AmpRuntime& runtime) : runtime_(runtime) {}
  PresetCommands(const PresetCommands&) = delete;
  PresetCommands& operator=(const PresetCommands&) = delete;

  // The session of the runtime's one slot, made on first use. Throws
  // std::invalid_argument "Native instance owns one slot" for another slot.
  PresetSession& session(std::uint32_t slot);
  bool has_session() const { return session_ != nullptr; }

  std::optional<FactoryBank> factory;
  std::string factory_error;

 private:
  AmpRuntime& runtime_;
  std::unique_ptr<PresetSession> session_;
};

}  // namespace zendri::amp::native
