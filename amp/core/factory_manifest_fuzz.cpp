// Feeds arbitrary bytes to the factory bank loader as "factory.json", beside
// a fixed catalog of one model and one impulse response whose files are
// absent. Every refusal must be an exception the callers catch; a loaded
// bank's sounds must be valid device states in core-first order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "amp/core/factory_bank.h"
#include "tests/support/temp_dir.h"

using namespace zendri::amp;

namespace {

// One folder for the whole run, removed when the fuzzer exits.
const std::filesystem::path& folder() {
  static const zendri::test::TempDir dir;
  static const bool written = [] {
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    std::ofstream(dir / "catalog.json")
        << R"({"version":1,"assets":[)"
        << R"({"kind":"model","path":"a.nam","sha256":")" << a << R"(","bytes":10,"name":"Amp"},)"
        << R"({"kind":"model","path":"c.nam","sha256":")" << c << R"(","bytes":10,"name":"Amp 2"},)"
        << R"({"kind":"ir","path":"b.wav","sha256":")" << b << R"(","bytes":10,"name":"Cab"}],)"
        << R"("gain_groups":[{"id":"g","name":"G","cabinet":2,"captures":[{"value":1,"sha256":")" << a
        << R"("},{"value":2,"sha256":")" << c << R"("}]}]})";
    return true;
  }();
  (void)written;
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(folder() / "factory.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const FactoryBank bank = load_factory_bank(folder());
    // The catalogued files are absent: every sound loads as unavailable.
    for (const FactoryPreset& preset : bank.presets) {
      if (!valid_state(preset.state.state) || !preset.state.future.empty() || preset.error.empty()) std::abort();
    }
    if (bank.complete()) std::abort();
  } catch (const std::exception&) {
  }
  return 0;
}
