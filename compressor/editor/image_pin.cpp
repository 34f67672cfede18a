#include "compressor/editor/image_pin.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace zendri::compressor::editor {

namespace {
std::size_t retains = 0;

std::string real_path(const char* path) {
  std::unique_ptr<char, decltype(&::free)> p(::realpath(path, nullptr), &::free);
  return p ? std::string(p.get()) : std::string();
}
}  // namespace

std::size_t image_retains() noexcept { return retains; }

void pin_image_of(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == 0)
    throw std::runtime_error("editor image unavailable");
  // A standalone editor program: its executable is never unloaded.
  const std::string image = real_path(info.dli_fname);
  if (!image.empty() && image == real_path("/proc/self/exe")) return;
  // RTLD_NOLOAD takes the library already in the process under the name the
  // loader gave it; nothing is loaded from a path that may have changed.
  void* lease = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (lease == nullptr) throw std::runtime_error("cannot retain AppKit editor code");
  ++retains;  // the handle is kept for the life of the process
}

}  // namespace zendri::compressor::editor
