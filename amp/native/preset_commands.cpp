#include "amp/native/preset_commands.h"

#include <stdexcept>

namespace zendri::amp::native {

PresetSession& PresetCommands::session(std::uint32_t slot) {
  if (slot != 0) throw std::invalid_argument("Native instance owns one slot");
  if (!session_) session_ = std::make_unique<PresetSession>(runtime_, 0);
  return *session_;
}

}  // namespace zendri::amp::native
