// Guarded access to the user's files: reads take exactly one regular file,
// never through a symbolic link, within a byte limit, and notice a file that
// changes while it is read; writes are atomic, flushed, serialised per folder
// by a lock file, and never destroy a file someone else changed meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amp/core/digest.h"

namespace zendri::amp {

struct SaveResult {
  // 0 saved; 1 conflict, nothing changed; 2 refused before anything was
  // tried; 3 failed before publication; 4 failed after publication.
  std::uint32_t status = 3;
  bool published = false;
  Digest sha256{};
  std::string error;
};

namespace file_detail {

inline constexpr std::size_t kMaxWriteBytes = 12u << 20;
inline constexpr std::size_t kMaxRereadBytes = 8u << 20;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::string_view kSaveLockName = ".zendri-amp-save.lock";
inline constexpr std::string_view kStagingPrefix = ".amp-save-";

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ != -1; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Called at the six numbered steps (0..5) of an atomic write.
struct Observer {
  void (*step)(std::uint32_t step, std::uintptr_t context) = nullptr;
  std::uintptr_t context = 0;
};

// Why a guarded open gave no descriptor.
enum class OpenOutcome : std::uint32_t {
  opened = 0,
  missing = 1,        // absent, inaccessible, or a root that cannot be opened
  symlink = 2,        // a symbolic link where a file or folder was expected
  not_directory = 3,  // something other than a folder on the way
  not_regular = 4,    // the final entry is not a regular file
  replaced = 5,       // the entry changed between examination and opening
};

// Opens the entry `name` of `directory` (AT_FDCWD for a path) for reading
// only after fstatat without following links shows a regular file, then
// checks that the opened file has the same device and inode, so neither a
// link nor a device or FIFO is ever opened.
Descriptor open_regular_at(int directory, const char* name, OpenOutcome& outcome);
// Opens `root` as a folder, then walks the "/"-separated `relative` path one
// folder at a time without following links, and opens its last component as
// open_regular_at does.
Descriptor open_beneath(const std::filesystem::path& root, std::string_view relative,
                        OpenOutcome& outcome);

std::vector<std::uint8_t> read(const std::filesystem::path& path, std::size_t limit);
std::vector<std::uint8_t> read_at(int directory, const std::string& name, std::size_t limit);
std::vector<std::uint8_t> read_descriptor(int fd, std::size_t limit);


void validate_destination(const std::filesystem::path& destination,
                          const std::filesystem::path& factory_root);
bool inside(const std::filesystem::path& path, const std::filesystem::path& root);

void sync_file(int fd);
void sync_directory(int fd);

SaveResult atomic_write(const std::filesystem::path& destination,
                        std::span<const std::uint8_t> bytes,
                        const std::optional<Digest>& expected, Observer observer = {});
SaveResult atomic_write_at(int directory, const std::string& name,
                           std::span<const std::uint8_t> bytes,
                           const std::optional<Digest>& expected);

// Moves `from` to `to` only when `to` does not exist. Returns 0 or an errno
// (EEXIST when the name is taken). File systems without an exclusive rename
// fail with their error; there is deliberately no fallback to plain rename.
int rename_exclusive(int from_directory, const char* from, int to_directory, const char* to);

void require(bool condition, const char* text);
void write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace file_detail
}  // namespace zendri::amp
