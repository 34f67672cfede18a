#include "installer/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/plugin_io/atomic_file.h"

namespace zendri::installer {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::string& what, const fs::path& path, int err) {
  return what + " \"" + path.string() + "\": " + std::strerror(err);
}

Outcome failure(const std::string& what, const fs::path& path, int err = errno) { return describe(what, path, err); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // close() reports write-back errors that write() did not.
  int release() { int r = ::close(fd); fd = -1; return r; }
};

constexpr const char* kLogPrefix = "plugin_installer";

// Folder syncs only make renames durable across a power loss: a failure is
// logged, never a failed installation (the one policy of every atomic write).
void syncFolder(const fs::path& folder) { plugin_io::sync_folder(folder, kLogPrefix); }

// What an installed item may carry: the source's permission bits narrowed by
// the user's umask, never set-user-id, set-group-id or sticky, and never
// writable by group or others (another local user could otherwise replace
// code the user's host loads). The owner can always read and write it, so
// that a later installation can replace it.
mode_t installedMode(mode_t source, mode_t owner) {
  const mode_t mask = plugin_io::current_umask() | S_IWGRP | S_IWOTH;
  return ((source & 0777) | owner) & ~mask & 0777;
}

Outcome copyFile(const fs::path& source, const fs::path& target, mode_t mode, bool follow) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (in.fd < 0) return failure("could not read", source);
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (out.fd < 0) return failure("could not create", target);
  std::vector<char> buffer(1 << 18);
  for (;;) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("could not read", source);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buffer.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failure("could not write", target);
      done += w;
    }
  }
  // An item that existed under this name with other bits keeps none of them.
  if (::fchmod(out.fd, mode) != 0) return failure("could not set the permissions of", target);
  if (::fsync(out.fd) != 0 || out.release() != 0) return failure("could not write", target);
  return std::nullopt;
}

// The names in a folder, read before anything in it changes.
Outcome entries(const fs::path& folder, const std::string& what, std::vector<std::string>& names) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return failure(what, folder);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) return errno != 0 ? failure(what, folder) : std::nullopt;
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
}

// top: the source path itself, which is followed when it is a link.
Outcome copyTree(const fs::path& source, const fs::path& target, bool top) {
  struct stat st;
  if ((top ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st)) != 0) return failure("could not read", source);
  const mode_t owner = S_IRUSR | S_IWUSR;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> to(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(source.c_str(), to.data(), to.size());
    if (n < 0) return failure("could not read", source);
    if (std::size_t(n) >= to.size()) return failure("could not read", source, ENAMETOOLONG);
    if (::symlink(std::string(to.data(), std::size_t(n)).c_str(), target.c_str()) != 0)
      return failure("could not create", target);
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) return copyFile(source, target, installedMode(st.st_mode, owner), top);
  if (!S_ISDIR(st.st_mode)) return "could not copy \"" + source.string() + "\": not a file or folder";
  const mode_t mode = installedMode(st.st_mode, owner | S_IXUSR);
  if (::mkdir(target.c_str(), S_IRWXU) != 0) return failure("could not create", target);
  std::vector<std::string> names;
  if (Outcome err = entries(source, "could not read", names)) return err;
  for (const auto& name : names)
    if (Outcome err = copyTree(source / name, target / name, false)) return err;
  if (::chmod(target.c_str(), mode) != 0) return failure("could not set the permissions of", target);
  syncFolder(target);
  return std::nullopt;
}

Outcome removeTree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : failure("could not remove", path);
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (Outcome err = entries(path, "could not remove", names)) return err;
    for (const auto& name : names)
      if (Outcome err = removeTree(path / name)) return err;
    if (::rmdir(path.c_str()) != 0) return failure("could not remove", path);
    return std::nullopt;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure("could not remove", path);
  return std::nullopt;
}

// A name beside the target that no other run or item holds: hidden, and not
// ending in the bundle's extension, so hosts scanning the folder skip it.
fs::path temporarySibling(const fs::path& target, const char* purpose) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() / ("." + target.filename().string() + kTemporaryMark + purpose + "-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

Outcome makeParent(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return describe("could not create the folder", target.parent_path(), ec.value());
  return std::nullopt;
}

// The new item is in place; the old one, under a temporary name, could not be
// removed. That is not a failed installation: it is said on standard error,
// and the next run removes it (removeStale).
void leftBehind(const fs::path& old, const std::string& why) {
  std::fprintf(stderr, "%s: installed; the earlier installation was left at %s: %s\n", kLogPrefix, old.c_str(),
               why.c_str());
}

// Puts the finished item at fresh in place of whatever lies at target, in
// one step where the file system can exchange two names; then removes the
// old item.
Outcome swapIn(const fs::path& fresh, const fs::path& target) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // fresh now holds the earlier installation.
    if (Outcome err = replace(fresh)) leftBehind(fresh, *err);
    return std::nullopt;
  }
  if (errno == ENOENT) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
      // Nothing to exchange with: an ordinary rename puts the item in place.
      if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
      if (errno != EINVAL) return failure("could not place", target);
    } else {
      return failure("could not place", target);
    }
  } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return failure("could not place", target);
  }
  // No exchange on this file system: the old item steps aside first, and
  // comes back if the new one cannot take its place.
  fs::path aside = temporarySibling(target, "old");
  bool moved = ::rename(target.c_str(), aside.c_str()) == 0;
  if (!moved && errno != ENOENT) return failure("could not place", target);
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    Outcome err = failure("could not place", target);
    if (moved) ::rename(aside.c_str(), target.c_str());
    return err;
  }
  if (moved)
    if (Outcome err = replace(aside)) leftBehind(aside, *err);
  return std::nullopt;
}

void syncParent(const fs::path& target) { syncFolder(target.parent_path()); }

// Hidden siblings of the target that an earlier run left when it was killed
// part-way: removed when this user owns them and the run that made them is
// gone. Anything else (another user's, a live run's, a name that does not
// parse) is left alone.
void removeStale(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + kTemporaryMark;
  std::vector<std::string> names;
  if (entries(target.parent_path(), "could not read", names)) return;
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    // <purpose>-<pid>-<n>
    const std::string rest = name.substr(prefix.size());
    const std::size_t first = rest.find('-');
    const std::size_t second = first == std::string::npos ? first : rest.find('-', first + 1);
    if (second == std::string::npos) continue;
    const std::string pid_text = rest.substr(first + 1, second - first - 1);
    if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = pid_t(std::stol(pid_text));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // that run may still be working
    const fs::path path = target.parent_path() / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (Outcome err = removeTree(path))
      std::fprintf(stderr, "%s: could not remove a leftover of an earlier run: %s\n", kLogPrefix, err->c_str());
  }
}

}  // namespace

Outcome replace(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // a failed probe counts as absent
  return removeTree(path);
}

// A folder copied into itself would walk its own growing copy without end.
static bool inside(const fs::path& target, const fs::path& source) {
  std::error_code ec;
  fs::path s = fs::canonical(source, ec);
  if (ec) return false;
  fs::path t = fs::weakly_canonical(target, ec);
  if (ec) return false;
  auto [end, _] = std::mismatch(s.begin(), s.end(), t.begin(), t.end());
  return end == s.end() && t != s;
}

Outcome copy(const fs::path& source, const fs::path& target) {
  if (inside(target, source))
    return "could not copy \"" + source.string() + "\" into \"" + target.string() + "\": a folder cannot hold a copy of itself";
  if (Outcome err = makeParent(target)) return err;
  removeStale(target);
  fs::path fresh = temporarySibling(target, "new");
  if (Outcome err = copyTree(source, fresh, true)) {
    removeTree(fresh);
    return err;
  }
  if (Outcome err = swapIn(fresh, target)) {
    removeTree(fresh);
    return err;
  }
  syncParent(target);
  return std::nullopt;
}

Outcome link(const fs::path& at, const fs::path& to) {
  if (Outcome err = makeParent(at)) return err;
  removeStale(at);
  fs::path fresh = temporarySibling(at, "new");
  if (::symlink(to.c_str(), fresh.c_str()) != 0) return failure("could not create the link", at);
  if (Outcome err = swapIn(fresh, at)) {
    removeTree(fresh);
    return err;
  }
  syncParent(at);
  return std::nullopt;
}

}  // namespace zendri::installer
