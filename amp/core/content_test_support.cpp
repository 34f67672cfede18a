/*
 * Gives tests the content of the sound bank linked into the program, either copied out to a real
 * folder or held in memory as bytes. Both ways take the asset paths from the bank's own
 * catalog.json, so they follow whatever it lists.
 */
#include "amp/core/content_test_support.h"

#include <fstream>

#include "amp/core/sound_bank.h"
#include "amp/core/asset_test_support.h"
#include "tests/support/source_dir.h"

namespace zendri::amp::content_testing {

namespace fs = std::filesystem;

fs::path builtin_root() { return embedded::root_for_image(reinterpret_cast<const void*>(&builtin_root)); }

void copy_builtin_bank(const fs::path& folder) {
  const fs::path root = builtin_root();
  fs::create_directories(folder);
  auto copy = [&](const std::string& name) {
    // An asset path may name subfolders, which have to exist before the file is written.
    fs::create_directories((folder / name).parent_path());
    testing_support::write_bytes(folder / name, embedded::read(root / name, 8u << 20));
  };
  copy("catalog.json");
  copy("factory.json");
  // Parsed from the copy just written, so the manifests must be copied first.
  const nlohmann::json catalog = read_json(folder / "catalog.json");
  for (const nlohmann::json& asset : catalog["assets"]) copy(asset["path"]);
}

// Built on the first call and shared by later ones; initialization of a function-local static is
// thread-safe.
const SmallContent& small_content() {
  static const SmallContent content = [] {
    SmallContent out;
    const fs::path root = builtin_root();
    const nlohmann::json catalog = nlohmann::json::parse(embedded::read(root / "catalog.json", 1 << 20));
    for (const nlohmann::json& asset : catalog["assets"]) {
      const std::string name = asset["name"];
      const std::string path = asset["path"];
      if (asset["kind"] == "ir") out.irs.push_back(embedded::read(root / path, 8u << 20));
      // Models are chosen by name rather than kind, and keep catalog order.
      if (name.find("lstm") != std::string::npos) out.models.push_back(embedded::read(root / path, 8u << 20));
    }
    return out;
  }();
  return content;
}

Digest digest_from_hex(const std::string& hex) {
  Digest d{};
  // Two digits make one byte: "1f" at position 0 gives d[0] = 31. Anything after 64 digits is
  // ignored.
  for (std::size_t i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return d;
}

void zabank(const std::string& arguments) {
  testing_support::command_output("/usr/bin/python3 " + zendri::test::shell_source_path("tools/zabank.py") + " " + arguments);
}

}  // namespace zendri::amp::content_testing
