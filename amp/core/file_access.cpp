/*
 * Opens, reads and atomically saves files through descriptors, refusing symlinks at the final name
 * and entries swapped while in use. Reads go through open_regular_at, which reports an outcome,
 * and then read_descriptor, which throws on failure. Both atomic_write functions hold the shared
 * preparation mutex and hand over to write_into, which locks the folder, checks the destination,
 * fills a staging file and publishes it by rename or link. Their SaveResult status is 0 for saved,
 * 1 for a conflict, 2 for a refused argument, 3 for a failure before publication and 4 for one
 * after it.
 */
#include "amp/core/file_access.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "amp/core/prepared_exchange.h"
#include "amp/core/state.h"
#include "platform/plugin_io/regular_file.h"

namespace zendri::amp::file_detail {
namespace {

// O_NOFOLLOW makes opening a link fail with ELOOP, which open_regular_at relies on. O_NONBLOCK
// keeps the open from hanging if the entry has become a FIFO since it was examined.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Without O_NOFOLLOW, so a root or parent folder may itself be reached through a link;
// open_beneath adds the flag for the parts below its root.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Combined with the process id it keeps staging names apart between saves of one process.
std::atomic<std::uint64_t> staging_serial{0};

// A refusal inside a write that carries its own status (conflicts).
struct Refusal {
  std::uint32_t status;
  const char* text;
};

// Outcomes such as missing and symlink have no branch here: their descriptor is invalid, and
// read_descriptor turns that into the error.
std::vector<std::uint8_t> read_opened(Descriptor fd, OpenOutcome outcome, std::size_t limit) {
  if (outcome == OpenOutcome::not_regular) throw std::runtime_error("Expected a regular file");
  if (outcome == OpenOutcome::replaced) throw std::runtime_error("File changed while reading");
  return read_descriptor(fd.get(), limit);
}

// An inode number is unique only within its device, so both must agree.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads the destination (at most 8 MiB) and tells whether it still hashes to
// `expected`; `identity` receives its device and inode.
bool destination_matches(int directory, const std::string& name, const Digest& expected,
                         struct stat& identity) {
  OpenOutcome outcome;
  Descriptor fd = open_regular_at(directory, name.c_str(), outcome);
  if (!fd.valid() || ::fstat(fd.get(), &identity) != 0) return false;
  // A failed read, such as a file over the limit, throws instead of returning false. The first
  // check in write_into reports that as status 3; the second catches it and counts it as a change.
  return sha256(read_descriptor(fd.get(), kMaxRereadBytes)) == expected;
}

// Not the plug-ins' shared atomic writer: this one works inside a folder
// opened by descriptor, refuses a destination changed since it was read, and
// publishes a new file exclusively (link), with the save statuses callers show.
SaveResult write_into(Descriptor directory, const std::string& name,
                      std::span<const std::uint8_t> bytes, const std::optional<Digest>& expected,
                      Observer observer) {
  SaveResult result;
  std::string staging;
  Descriptor staging_fd;
  // Lives until the function returns, so the checks, the publication and the staging cleanup all
  // happen under one lock.
  Descriptor lock;
  std::uint32_t step_reached = 0;  // last observer step begun, plus one
  // The step is recorded before the observer runs, so if step 5 throws, step_reached is already 6
  // and the save still counts as done. A throw at an earlier step abandons the save.
  auto notify = [&](std::uint32_t step) {
    step_reached = step + 1;
    if (observer.step != nullptr) observer.step(step, observer.context);
  };
  // Runs on every way out. `staging` is empty until this call has created a file, and again after
  // a completed save, so only this save's own file is removed.
  auto drop_staging = [&] {
    if (!staging.empty()) ::unlinkat(directory.get(), staging.c_str(), 0);
  };
  try {
    require(directory.valid(), "Cannot open destination directory");

    // The lock file is created when absent and deliberately not deleted here: removing it would
    // let two writers lock different files under the same name.
    lock.reset(::openat(directory.get(), kSaveLockName.data(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat lock_stat{};
    require(lock.valid() && ::fstat(lock.get(), &lock_stat) == 0 && S_ISREG(lock_stat.st_mode),
            "Cannot open save lock");
    // LOCK_NB gives up at once, so a second save is told of the conflict instead of waiting.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) throw Refusal{1, "Another save is in progress"};

    struct stat identity{};
    // No expected digest means the file must be new. The entry itself is examined, so even a
    // dangling link counts as existing.
    if (!expected) {
      if (::fstatat(directory.get(), name.c_str(), &identity, AT_SYMLINK_NOFOLLOW) == 0) {
        throw Refusal{1, "Destination changed or already exists"};
      }
    } else {
      if (::fstatat(directory.get(), name.c_str(), &identity, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(identity.st_mode)) {
        throw Refusal{1, "Destination changed or already exists"};
      }
      struct stat opened{};
      // The digest check opens the name again, so its inode is compared with the one examined
      // first; otherwise the hash could belong to a different file.
      if (!destination_matches(directory.get(), name, *expected, opened) ||
          !same_file(opened, identity)) {
        throw Refusal{1, "File changed since it was read; previous file retained"};
      }
    }

    const std::string prefix = std::string(kStagingPrefix) + std::to_string(::getpid()) + "-";
    // O_EXCL never reuses an existing entry. Only a taken name, perhaps left by an earlier process
    // with the same id, leads to another try, up to 100; other errors end the loop.
    for (int attempt = 0; attempt < 100 && !staging_fd.valid(); ++attempt) {
      const std::string candidate = prefix + std::to_string(++staging_serial);
      staging_fd.reset(::openat(directory.get(), candidate.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (staging_fd.valid()) {
        staging = candidate;
      } else if (errno != EEXIST) {
        break;
      }
    }
    require(staging_fd.valid(), "Cannot create private save staging file");

    notify(0);
    // Two halves give the observer a point in mid-write. Five bytes are split into 2 and 3; with
    // no bytes both writes do nothing and an empty file is published.
    const std::size_t half = bytes.size() / 2;
    write_all(staging_fd.get(), bytes.first(half));
    notify(1);
    write_all(staging_fd.get(), bytes.subspan(half));
    notify(2);
    // The contents must reach the disk before the name points to them, or a crash could leave a
    // published file with incomplete data.
    sync_file(staging_fd.get());
    notify(3);

    // flock is advisory, so a program that ignores the lock can edit the destination while the
    // staging file is written. Name, inode and digest are therefore checked again just before the
    // replacement.
    if (expected) {
      struct stat now{};
      struct stat reopened{};
      bool unchanged = false;
      try {  // a destination that can no longer be read has changed too
        unchanged = ::fstatat(directory.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(now.st_mode) && same_file(now, identity) &&
                    destination_matches(directory.get(), name, *expected, reopened) &&
                    same_file(reopened, identity);
      } catch (const std::exception&) {
      }
      if (!unchanged) throw Refusal{1, "File changed during save; external edit retained"};
      require(::renameat(directory.get(), staging.c_str(), directory.get(), name.c_str()) == 0,
              "Atomic replacement failed");
    } else if (::linkat(directory.get(), staging.c_str(), directory.get(), name.c_str(), 0) != 0) {
      // linkat fails with EEXIST instead of overwriting, so a file that appeared after the first
      // check is kept.
      if (errno == EEXIST) throw Refusal{1, "Destination was created by another writer"};
      throw std::runtime_error("Exclusive publication failed");
    }
    // Set straight after publication, so any later failure is reported as status 4 and not as an
    // unsaved file.
    result.published = true;
    notify(4);

    // After a link the staging name is a second name for the published file and has to go. After a
    // rename it is already gone, hence ENOENT is accepted.
    if (::unlinkat(directory.get(), staging.c_str(), 0) != 0) {
      require(errno == ENOENT, "Staging cleanup failed after publication");
    }
    staging.clear();
    // Syncing the file does not cover its directory entry; this makes the new name itself durable.
    sync_directory(directory.get());
    notify(5);
    result.status = 0;
  } catch (const Refusal& refusal) {
    result.status = refusal.status;
    result.error = refusal.text;
  } catch (const std::exception& error) {
    // Only the observer can throw once step 5 is reached: the file is saved.
    result.status = step_reached == 6 ? 0 : (result.published ? 4 : 3);
    // The text is filled in even when the status is 0, so success must be judged by status, not by
    // an empty error.
    result.error = error.what();
  } catch (...) {
    result.status = step_reached == 6 ? 0 : (result.published ? 4 : 3);
    result.error = "Unexpected failure while saving";
  }
  drop_staging();
  return result;
}

SaveResult refused(std::uint32_t status, const char* text) {
  SaveResult result;
  result.status = status;
  result.error = text;
  return result;
}

}  // namespace

// Closes what is held before taking over `fd`, so `fd` must not be the descriptor already held. -1
// stands for none.
void Descriptor::reset(int fd) {
  if (fd_ != -1) ::close(fd_);
  fd_ = fd;
}

Descriptor open_regular_at(int directory, const char* name, OpenOutcome& outcome) {
  // Examining the entry first tells why it is refused without opening it; comparing with fstat
  // afterwards proves that the opened file is the one examined.
  struct stat before{};
  if (::fstatat(directory, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
    outcome = OpenOutcome::missing;
    return {};
  }
  if (S_ISLNK(before.st_mode)) {
    outcome = OpenOutcome::symlink;
    return {};
  }
  if (!S_ISREG(before.st_mode)) {
    outcome = OpenOutcome::not_regular;
    return {};
  }
  Descriptor fd(::openat(directory, name, kReadFlags));
  if (!fd.valid()) {
    // The entry was examined as a regular file; a link now means it was swapped.
    outcome = errno == ELOOP ? OpenOutcome::replaced : OpenOutcome::missing;
    return {};
  }
  struct stat after{};
  if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode) || !same_file(before, after)) {
    outcome = OpenOutcome::replaced;
    return {};
  }
  outcome = OpenOutcome::opened;
  return fd;
}

Descriptor open_beneath(const std::filesystem::path& root, std::string_view relative,
                        OpenOutcome& outcome) {
  outcome = OpenOutcome::missing;
  if (root.empty()) return {};
  if (!relative_locator(relative)) {  // "..", absolute or empty parts never walk
    outcome = OpenOutcome::not_directory;
    return {};
  }
  Descriptor directory(::open(root.c_str(), kDirectoryFlags));
  if (!directory.valid()) return {};
  // For "models/a/b.nam" the loop opens "models", then "a" inside it, and leaves "b.nam" for the
  // final open. A name without a slash skips the loop.
  std::size_t start = 0;
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    const std::string part(relative.substr(start, slash - start));
    Descriptor next(::openat(directory.get(), part.c_str(), kDirectoryFlags | O_NOFOLLOW));
    if (!next.valid()) {
      // errno has to be read here, before the fstatat below can overwrite it.
      outcome = errno == ELOOP ? OpenOutcome::symlink
                : errno == ENOTDIR ? OpenOutcome::not_directory
                                   : OpenOutcome::missing;
      // O_NOFOLLOW|O_DIRECTORY on a link may report ENOTDIR: look again.
      struct stat entry{};
      if (::fstatat(directory.get(), part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(entry.st_mode)) {
        outcome = OpenOutcome::symlink;
      }
      return {};
    }
    // The next part is looked up from this open folder, so renaming a folder higher up cannot
    // divert the walk.
    directory = std::move(next);
  }
  const std::string last(relative.substr(start));
  return open_regular_at(directory.get(), last.c_str(), outcome);
}

std::vector<std::uint8_t> read(const std::filesystem::path& path, std::size_t limit) {
  if (!valid_utf8(path.native(), kMaxPathBytes) || path.empty()) {
    throw std::runtime_error("Invalid file path");
  }
  OpenOutcome outcome;
  // Only the last component is barred from being a link; folders before it are followed as usual,
  // and a relative path starts at the working directory.
  Descriptor fd = open_regular_at(AT_FDCWD, path.c_str(), outcome);
  return read_opened(std::move(fd), outcome, limit);
}

std::vector<std::uint8_t> read_at(int directory, const std::string& name, std::size_t limit) {
  OpenOutcome outcome;
  Descriptor fd = open_regular_at(directory, name.c_str(), outcome);
  return read_opened(std::move(fd), outcome, limit);
}

std::vector<std::uint8_t> read_descriptor(int fd, std::size_t limit) {
  require(fd != -1, "File is missing, inaccessible or a symlink");
  std::vector<std::uint8_t> bytes;
  // The reader returns 0 or an errno value. Running out of memory becomes bad_alloc, so it is not
  // mistaken for a fault of the file.
  switch (plugin_io::read_regular_descriptor(fd, limit, bytes)) {
    case 0: return bytes;
    case EINVAL: throw std::runtime_error("Expected a regular file");
    case EFBIG: throw std::runtime_error("File exceeds its byte limit");
    case ESTALE: throw std::runtime_error("File changed while reading");
    case ENOMEM: throw std::bad_alloc();
    default: throw std::runtime_error("File read failed or changed");
  }
}

// Compares whole components, so "/bank2/x" is not inside "/bank" although the text begins alike. A
// path equal to the root counts as inside. Nothing is resolved here, so links and ".." must be
// dealt with beforehand.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (const auto& component : root) {
    if (component.empty()) continue;  // a trailing "/" adds an empty element
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

void validate_destination(const std::filesystem::path& destination,
                          const std::filesystem::path& factory_root) {
  const std::filesystem::path name = destination.filename();
  require(!name.empty() && name != "." && name != ".." &&
              valid_utf8(destination.native(), kMaxPathBytes),
          "Invalid destination path");
  if (factory_root.empty()) return;
  std::filesystem::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code error;
  // Resolving the parent exposes a folder link that leads into the factory root. The parent must
  // exist, while the file need not; weakly_canonical likewise accepts a factory root that does not
  // exist.
  const std::filesystem::path target = std::filesystem::canonical(parent, error) / name;
  require(!error, "Invalid destination path");
  const std::filesystem::path factory = std::filesystem::weakly_canonical(factory_root, error);
  require(!error, "Invalid destination path");
  require(!inside(target, factory), "Factory originals are read-only; choose a user destination");
}

void sync_file(int fd) {
  // On this platform fsync reaches stable storage; it is also the full flush.
  require(::fsync(fd) == 0, "File sync failed");
}

void sync_directory(int fd) { require(::fsync(fd) == 0, "Directory sync failed"); }

SaveResult atomic_write(const std::filesystem::path& destination,
                        std::span<const std::uint8_t> bytes, const std::optional<Digest>& expected,
                        Observer observer) {
  // Serialises saves within the process; being recursive, the mutex lets a thread that already
  // holds it save as well.
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  if (bytes.size() > kMaxWriteBytes) return refused(2, "Persistence byte limit exceeded");
  Digest digest = sha256(bytes);
  try {
    validate_destination(destination, {});
  } catch (const std::exception& error) {
    SaveResult result = refused(3, error.what());
    // The digest describes the bytes offered, and is returned whether or not they were saved.
    result.sha256 = digest;
    return result;
  }
  std::filesystem::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  // A failed open is not checked here; write_into reports the invalid descriptor as status 3.
  SaveResult result = write_into(Descriptor(::open(parent.c_str(), kDirectoryFlags)),
                                 destination.filename().native(), bytes, expected, observer);
  result.sha256 = digest;
  return result;
}

SaveResult atomic_write_at(int directory, const std::string& name,
                           std::span<const std::uint8_t> bytes,
                           const std::optional<Digest>& expected) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  // A slash would lead out of the given folder. "." and ".." pass this test and are refused by
  // validate_destination.
  if (name.empty() || name.find('/') != std::string::npos) {
    return refused(2, "Expected a single file name");
  }
  if (bytes.size() > kMaxWriteBytes) return refused(2, "Persistence byte limit exceeded");
  Digest digest = sha256(bytes);
  SaveResult result;
  try {
    validate_destination(name, {});
    // write_into takes ownership of its descriptor, so it gets a duplicate and the caller's own
    // stays open.
    result = write_into(Descriptor(::fcntl(directory, F_DUPFD_CLOEXEC, 0)), name, bytes, expected,
                        {});
  } catch (const std::exception& error) {
    result = refused(3, error.what());
  }
  result.sha256 = digest;
  return result;
}

int rename_exclusive(int from_directory, const char* from, int to_directory, const char* to) {
  // RENAME_NOREPLACE makes an existing target fail with EEXIST. The errno value is returned, not
  // thrown, and 0 means renamed.
  if (::renameat2(from_directory, from, to_directory, to, RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

void require(bool condition, const char* text) {
  if (!condition) throw std::runtime_error(text);
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the data: of 10 bytes it may accept 4, and the next round
    // offers the other 6. An interrupted call is repeated, while a result of 0 is an error, since
    // retrying it could loop for ever.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    require(n > 0, "State write failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zendri::amp::file_detail
