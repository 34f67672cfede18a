// The file a fuzz target hands each input to a reader through: one per
// process (targets run side by side), removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zendri::fuzz {

class ScratchFile {
 public:
  // /tmp/<stem>_<process id><extension>
  ScratchFile(const std::string& stem, const std::string& extension)
      : path_("/tmp/" + stem + "_" + std::to_string(::getpid()) + extension) {}
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the content with the input.
  void write(const std::uint8_t* data, std::size_t size) const {
    if (FILE* f = std::fopen(path_.c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zendri::fuzz
