// Where an instance finds the amp's factory content, and the process-wide
// cache of the built-in bank (reading it verifies every entry, so it is read
// once per content root).
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <system_error>

#include "amp/core/sound_bank.h"
#include "amp/native/service.h"

namespace zendri::amp::native {

namespace fs = std::filesystem;

fs::path content_root() {
  const void* anchor = reinterpret_cast<const void*>(&content_root);
  if (fs::path root = embedded::root_for_image(anchor); !root.empty()) return root;
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code error;
  const fs::path image = fs::absolute(info.dli_fname, error);
  if (error) return {};
  const fs::path folder = image.parent_path();
  const fs::path resources = folder.parent_path() / "Resources" / "content";
  if (fs::is_regular_file(resources / "factory.json", error)) return resources;
  return folder / "content";
}

FactoryBank factory_bank(const fs::path& root) {
  if (!embedded::contains(root)) return load_factory_bank(root);
  // Kept for the process's life: the service thread may still read it while
  // statics are destroyed at exit.
  static std::mutex* const mutex = new std::mutex;
  static auto* const cache = new std::map<std::string, FactoryBank>;
  std::lock_guard lock(*mutex);
  if (const auto found = cache->find(root.string()); found != cache->end()) return found->second;
  FactoryBank bank = load_factory_bank(root);
  cache->emplace(root.string(), bank);
  return bank;
}

}  // namespace zendri::amp::native
