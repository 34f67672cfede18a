#include "installer/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <functional>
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

// Where a link inside a bundle leads, followed through the bundle's own
// links: false when it leaves the bundle (an absolute target, ".." past the
// bundle's top, or a link met on the way that does). `at` is the link's
// folder and `to` its target, `at` relative to the bundle's top `root`.
bool staysInside(const fs::path& root, const fs::path& at, const std::string& to) {
  std::vector<std::string> where;
  for (const auto& part : at)
    if (part != "." && !part.empty()) where.push_back(part.string());
  std::vector<std::string> rest;
  auto push_front = [&](const std::string& target) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(target)) parts.push_back(part.string());
    rest.insert(rest.begin(), parts.begin(), parts.end());
  };
  if (to.empty() || to.front() == '/') return false;
  push_front(to);
  int hops = 0;
  while (!rest.empty()) {
    const std::string part = rest.front();
    rest.erase(rest.begin());
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
      continue;
    }
    where.push_back(part);
    fs::path here = root;
    for (const auto& w : where) here /= w;
    struct stat st;
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // nothing there stays a name
    if (++hops > 40) return false;
    std::vector<char> next(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(here.c_str(), next.data(), next.size());
    if (n <= 0 || std::size_t(n) >= next.size() || next[0] == '/') return false;
    where.pop_back();
    push_front(std::string(next.data(), std::size_t(n)));
  }
  return true;
}

// top: the source path itself, which is followed when it is a link; root:
// the bundle's top, which every link inside it must stay within (a link out
// of it would install whatever lies there, or whatever someone later puts
// there, as part of the plug-in); below: the path from root to source.
Outcome copyTree(const fs::path& source, const fs::path& target, bool top, const fs::path& root,
                 const fs::path& below) {
  struct stat st;
  if ((top ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st)) != 0) return failure("could not read", source);
  const mode_t owner = S_IRUSR | S_IWUSR;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> to(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(source.c_str(), to.data(), to.size());
    if (n < 0) return failure("could not read", source);
    if (std::size_t(n) >= to.size()) return failure("could not read", source, ENAMETOOLONG);
    const std::string text(to.data(), std::size_t(n));
    if (!staysInside(root, below.parent_path(), text))
      return "could not copy \"" + source.string() + "\": the link leads outside the bundle";
    if (::symlink(text.c_str(), target.c_str()) != 0) return failure("could not create", target);
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) return copyFile(source, target, installedMode(st.st_mode, owner), top);
  if (!S_ISDIR(st.st_mode)) return "could not copy \"" + source.string() + "\": not a file or folder";
  const mode_t mode = installedMode(st.st_mode, owner | S_IXUSR);
  if (::mkdir(target.c_str(), S_IRWXU) != 0) return failure("could not create", target);
  std::vector<std::string> names;
  if (Outcome err = entries(source, "could not read", names)) return err;
  for (const auto& name : names)
    if (Outcome err = copyTree(source / name, target / name, false, root, below / name)) return err;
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

Outcome makeParent(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return describe("could not create the folder", target.parent_path(), ec.value());
  return std::nullopt;
}

// A run's own hidden folder beside the target, where the new item is built
// and the old one is put aside: hidden, and not ending in the bundle's
// extension, so hosts scanning the folder skip it. The run holds a lock on
// it (flock) for as long as it works there; a folder nobody holds a lock on
// is what a run that ended or was killed left behind. The lock, not a
// process id, decides: another installer may run in another process-id
// namespace over the same home folder.
class WorkFolder {
 public:
  ~WorkFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Outcome claim(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 1000; ++tries) {
      path_ = target.parent_path() / ("." + target.filename().string() + kTemporaryMark + "run-" +
                                      std::to_string(::getpid()) + "-" + std::to_string(counter++));
      if (::mkdir(path_.c_str(), S_IRWXU) != 0) {
        if (errno == EEXIST) continue;
        return failure("could not create", path_);
      }
      fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) continue;  // a cleaner took it between the two calls
      // A cleaner that locked the folder first removes it: the name must
      // still lead to the folder this run holds.
      struct stat held, named;
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return std::nullopt;
      ::close(fd_);
      fd_ = -1;
    }
    return failure("could not create", path_, EEXIST);
  }
  const fs::path& path() const { return path_; }
  // Removes the folder with what it holds; the lock goes with the object.
  Outcome remove() { return removeTree(path_); }

 private:
  fs::path path_;
  int fd_ = -1;
};

void syncParent(const fs::path& target) { syncFolder(target.parent_path()); }

// Hidden siblings of the target that an earlier run left when it ended or
// was killed part-way: removed when this user owns them and no run holds
// their lock. Anything else (another user's, a live run's, a link) is left
// alone.
void removeStale(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + kTemporaryMark;
  std::vector<std::string> names;
  if (entries(target.parent_path(), "could not read", names)) return;
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const fs::path path = target.parent_path() / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    // Removed while the lock is held, so that a run claiming the same name
    // meanwhile sees its folder gone and takes another.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      if (Outcome err = removeTree(path))
        std::fprintf(stderr, "%s: could not remove a leftover of an earlier run: %s\n", kLogPrefix, err->c_str());
    ::close(fd);
  }
}

// Puts the finished item at fresh in place of whatever lies at target, in
// one step where the file system can exchange two names; the old item ends
// at aside (inside the run's folder, removed with it). Another run may place
// or remove the same target at any moment: a name that appeared since it was
// found absent is exchanged with, never reported as a failure.
Outcome swapIn(const fs::path& fresh, const fs::path& target, const fs::path& aside) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      // fresh now holds the earlier installation.
      if (::rename(fresh.c_str(), aside.c_str()) != 0) (void)replace(fresh);
      return std::nullopt;
    }
    if (errno == ENOENT) {
      // Nothing to exchange with (or fresh went): an ordinary rename puts
      // the item in place unless another run has just done so.
      if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
      if (errno == EEXIST) continue;
      if (errno != EINVAL) return failure("could not place", target);
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return failure("could not place", target);
    }
    // No exchange on this file system: the old item steps aside first, and
    // comes back if the new one cannot take its place.
    bool moved = ::rename(target.c_str(), aside.c_str()) == 0;
    if (!moved && errno != ENOENT) return failure("could not place", target);
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
      Outcome err = failure("could not place", target);
      if (moved) ::rename(aside.c_str(), target.c_str());
      return err;
    }
    return std::nullopt;
  }
  return failure("could not place", target, EBUSY);
}

// Builds the new item in a claimed folder and swaps it in; the folder goes
// at the end with the earlier installation in it.
Outcome place(const fs::path& target, const std::function<Outcome(const fs::path& fresh)>& build) {
  if (Outcome err = makeParent(target)) return err;
  removeStale(target);
  WorkFolder work;
  if (Outcome err = work.claim(target)) return err;
  const fs::path fresh = work.path() / "new";
  Outcome err = build(fresh);
  if (!err) err = swapIn(fresh, target, work.path() / "old");
  // The new item is in place: an earlier one that cannot be removed is not
  // a failed installation. It is said on standard error, and the next run
  // removes it (removeStale) once this run's lock is gone.
  if (Outcome left = work.remove(); left && !err)
    std::fprintf(stderr, "%s: installed; the earlier installation was left at %s: %s\n", kLogPrefix,
                 work.path().c_str(), left->c_str());
  if (!err) syncParent(target);
  return err;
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
  return place(target, [&](const fs::path& fresh) { return copyTree(source, fresh, true, source, {}); });
}

Outcome link(const fs::path& at, const fs::path& to) {
  return place(at, [&](const fs::path& fresh) -> Outcome {
    if (::symlink(to.c_str(), fresh.c_str()) != 0) return failure("could not create the link", at);
    return std::nullopt;
  });
}

}  // namespace zendri::installer
