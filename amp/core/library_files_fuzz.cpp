// Feeds arbitrary bytes to the capture library's two JSON formats, the
// settings file and the factory catalog. Every refusal must be an exception
// the callers catch (std::exception); whatever is accepted must pass the
// configuration rules and, as settings, survive a save and a reload of its
// text unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include "amp/core/library_config.h"

using namespace zendri::amp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const LibraryConfig config = library_detail::parse_settings(bytes);
    library_detail::validate_config(config);
    const std::string text = library_detail::settings_text(config);
    const LibraryConfig again =
        library_detail::parse_settings({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!(again == config)) std::abort();
  } catch (const std::exception&) {
  }
  try {
    const LibraryConfig catalog = library_detail::parse_catalog(bytes, "/factory");
    library_detail::validate_config(catalog);
    for (const GainGroup& group : catalog.gain_groups) {
      if (!group.factory) std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
