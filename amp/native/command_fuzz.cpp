// The whole command entry on one instance: whatever text arrives, the entry
// answers with one of its statuses and leaves a reply that is one JSON
// object. Operations that write files named by the request are skipped so
// that the fuzzer cannot write outside its scratch folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "amp/native/command.h"
#include "amp/native/instance.h"

namespace {

bool writes_files(const std::string& op) {
  static const char* const kWriters[] = {"preset.save",  "preset.save_as", "preset.import",    "preset.export",
                                         "preset.collect", "library.save", "library.open", "library.add_root",
                                         "library.favorite", "factory.open"};
  for (const char* writer : kWriters)
    if (op == writer) return true;
  return false;
}

zendri::amp::native::Instance& instance() {
  static const std::shared_ptr<zendri::amp::native::Instance> made = [] {
    const auto scratch = std::filesystem::temp_directory_path() / "zendri-amp-command-fuzz";
    std::filesystem::create_directories(scratch);
    setenv("ZENDRI_AMP_USER_DATA_DIR", scratch.c_str(), 1);
    return std::make_shared<zendri::amp::native::Instance>();
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 70000) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  try {
    const nlohmann::json request = zendri::amp::native::parse_command(text, static_cast<std::uint32_t>(size));
    if (const auto op = request.find("op"); op != request.end() && op->is_string() && writes_files(*op)) return 0;
  } catch (const std::exception&) {
  }
  auto& amp = instance();
  const std::uint32_t status = zendri::amp::native::command_entry(amp, text, static_cast<std::uint32_t>(size));
  if (status != 0 && status != 4 && status != 6 && status != 8) std::abort();
  const nlohmann::json reply = nlohmann::json::parse(amp.reply);
  if (!reply.is_object() || amp.reply.size() > zendri::amp::native::kMaxReplyBytes) std::abort();
  return 0;
}
