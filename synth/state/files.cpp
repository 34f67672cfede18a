#include "synth/state/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "synth/state/parameters.h"

namespace zendri_synth::state {

namespace {

constexpr char kTemporaryName[] = ".zendri-synth-XXXXXX";

// Closes its descriptor when it goes away.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Removes the temporary file when it goes away, unless released.
class Temporary {
 public:
  explicit Temporary(std::string path) : path_(std::move(path)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::string parent_folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// Not the shared regular-file reader: the preset interface passes on this
// reader's statuses, and a file that grows past the limit while it is read
// is "too large" (4) here, where the shared reader refuses any change.
int read_file(const char* path, std::vector<uint8_t>& out) {
  if (!path || !*path) return kBadArgument;
  // Non-blocking, so that a FIFO or a device node cannot hold the caller.
  Descriptor fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return kIoFailure;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return kIoFailure;
  if (static_cast<unsigned long long>(info.st_size) > kMaxFile) return kTooLarge;
  std::vector<uint8_t> buffer(kMaxFile + 1);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kIoFailure;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxFile) return kTooLarge;  // grew past the limit while read
  buffer.resize(filled);
  out.swap(buffer);
  return kOk;
}

// Not the shared atomic writer: a new sound is published exclusively (link,
// 11 when the name exists) and a folder sync that fails is reported as 12,
// statuses the synth's preset interface passes on.
int write_file_atomic(const char* path, std::span<const uint8_t> data, bool overwrite) {
  if (!path || !*path) return kBadArgument;
  if (data.size() > kMaxFile) return kTooLarge;
  const std::string target(path);
  const std::string folder = parent_folder(target);
  Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return kIoFailure;

  std::string name = folder;
  if (name.back() != '/') name += '/';
  name += kTemporaryName;
  // mkostemp sets close-on-exec atomically with the creation, so no child
  // started by another thread of the host inherits the descriptor.
  Descriptor temp_fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!temp_fd.valid()) return kIoFailure;
  Temporary temporary(name);

  if (!write_all(temp_fd.get(), data.data(), data.size())) return kIoFailure;
  if (::fsync(temp_fd.get()) != 0) return kIoFailure;
  if (overwrite) {
    if (::rename(temporary.path().c_str(), path) != 0) return kIoFailure;
    temporary.release();
  } else {
    if (::link(temporary.path().c_str(), path) != 0) return errno == EEXIST ? kExists : kIoFailure;
    const bool unlinked = ::unlink(temporary.path().c_str()) == 0;
    temporary.release();
    if (!unlinked) return kNotDurable;
  }
  if (::fsync(folder_fd.get()) != 0) return kNotDurable;
  return kOk;
}

}  // namespace zendri_synth::state
