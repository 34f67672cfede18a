// A bank is only ever the one linked into our own image, but its reader is a
// table walker over 32-bit fields: no byte sequence may make it read outside
// the bank, and it either refuses or returns exactly the declared bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "amp/core/sound_bank.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bank(data, size);
  for (const char* name : {"catalog.json", "factory.json", "irs/a.wav", "models/b.nam"}) {
    try {
      const zendri::amp::embedded::BankEntry entry = zendri::amp::embedded::bank_entry(bank, name);
      const auto bytes = zendri::amp::embedded::read_bank(bank, name, 1 << 20);
      if (bytes.size() != entry.size) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
