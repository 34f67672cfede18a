#include "amp/core/sound_bank.h"

#include <stdexcept>

namespace zendri::amp::embedded {

bool contains(const std::filesystem::path& path) {
  for (const std::filesystem::path& component : path) {
    if (component.native() == kRootComponent) return true;
  }
  return false;
}

std::vector<std::uint8_t> read(const std::filesystem::path&, std::size_t) {
  // An image without a bank section yields an empty bank, which no table
  // rule accepts.
  throw std::runtime_error("Built-in sound bank is invalid; reinstall the plugin");
}

}  // namespace zendri::amp::embedded
