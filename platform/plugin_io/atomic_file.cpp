#include "platform/plugin_io/atomic_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zendri::plugin_io {

void sync_folder(const std::filesystem::path& folder, std::string_view log_prefix) noexcept {
    const char* name = folder.empty() ? "." : folder.c_str();
    const int dir = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0 && ::fsync(dir) == 0) {
        ::close(dir);
        return;
    }
    const int err = errno;
    if (dir >= 0) ::close(dir);
    std::fprintf(stderr, "%.*s: folder sync failed for %s: %s\n", int(log_prefix.size()), log_prefix.data(), name,
                 std::strerror(err));
}

int follow_links(const std::filesystem::path& path, std::filesystem::path& out) noexcept {
    try {
        std::filesystem::path at = path;
        for (int hops = 0; hops <= 40; ++hops) {
            struct stat st {};
            if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                out = std::move(at);
                return 0;
            }
            std::error_code ec;
            const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
            if (ec) return ec.value();
            at = next.is_absolute() ? next : (at.has_parent_path() ? at.parent_path() : ".") / next;
        }
        return ELOOP;
    } catch (...) {
        return ENOMEM;
    }
}

bool file_system_may_copy_on_write(unsigned long type) noexcept {
    constexpr unsigned long kBcachefs = 0xca451a4e, kZfs = 0x2fc12fc1;
    // File systems that pass writes on to another whose kind this process
    // cannot see (FUSE, network shares, stacked layers): the one beneath may
    // copy on write, so an overwrite there needs room as if it did.
    constexpr unsigned long kFuse = 0x65735546, kCifs = 0xff534d42, kSmb2 = 0xfe534d42, kCeph = 0x00c36400,
                            kNineP = 0x01021997, kOverlay = 0x794c7630, kEcryptfs = 0xf15f;
    switch (type) {
        case BTRFS_SUPER_MAGIC: case kBcachefs: case kZfs: case NILFS_SUPER_MAGIC:
        case kFuse: case NFS_SUPER_MAGIC: case kCifs: case kSmb2: case kCeph: case kNineP: case kOverlay:
        case kEcryptfs:
            return true;
        default:
            return false;
    }
}

namespace {

// ".zr" and six random characters: nine bytes, whatever the target's name.
constexpr char kTemporaryPrefix[] = ".zr";
constexpr int kTemporaryRandom = 6;

// A fresh temporary name: the prefix and random characters.
std::string temporary_name() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned> counter{0};
    unsigned char random[kTemporaryRandom] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) {
        // No entropy yet (early boot): any name not taken will do.
        unsigned long mix = (unsigned long)std::chrono::steady_clock::now().time_since_epoch().count() ^
                            (unsigned long)::getpid() << 20 ^ counter.fetch_add(1) * 2654435761ul;
        for (unsigned char& r : random) r = (unsigned char)(mix >>= 5);
    }
    std::string candidate = kTemporaryPrefix;
    for (unsigned char r : random) candidate += kLetters[r % (sizeof kLetters - 1)];
    return candidate;
}

// Makes the temporary in the folder open as `dir` under a fresh name, as
// mkstemp does, but relative to the folder: the folder's own path is never
// joined to it, so a folder renamed meanwhile keeps its temporary and a path
// near the length limit still has room for one.
int make_temporary(int dir, std::string& name, int& out) noexcept {
    try {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::string candidate = temporary_name();
            const int fd = ::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                name = std::move(candidate);
                out = fd;
                return 0;
            }
            if (errno != EEXIST) return errno != 0 ? errno : EIO;
        }
        return EEXIST;
    } catch (...) {
        return ENOMEM;
    }
}

// How long a copy into a shared file waits for another writer's copy to end
// before it gives up with the old bytes kept: long enough for a copy of any
// render, short enough that a lock held by a stuck program is not waited for
// without end.
constexpr auto kCopyLockLimit = std::chrono::seconds(60);

// Two writers copying into one file at once would leave it holding parts of
// each: each copy takes the file's own lock, so one lands whole, then the
// other. flock has no timed wait, hence the short sleeps; between them a
// set `stop` ends the wait (a render cancelled while another program holds
// the file), the file untouched.
int lock_for_copy(int fd, const std::atomic<bool>* stop) noexcept {
    const auto until = std::chrono::steady_clock::now() + kCopyLockLimit;
    for (;;) {
        if (stop && stop->load(std::memory_order_seq_cst)) return ECANCELED;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno != 0 ? errno : EIO;
        if (std::chrono::steady_clock::now() >= until) return EBUSY;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Copies bytes [begin, end) of `from` to the same place in `to`.
int copy_range(int from, int to, off_t begin, off_t end,
               ssize_t (*write_at)(int, const void*, std::size_t, off_t)) noexcept {
    char buffer[65536];
    for (off_t done = begin; done < end;) {
        const ssize_t n = ::pread(from, buffer, std::size_t(std::min<off_t>(sizeof buffer, end - done)), done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 && errno != 0 ? errno : EIO;
        for (ssize_t put = 0; put < n;) {
            const ssize_t w = write_at(to, buffer + put, std::size_t(n - put), done + put);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 && errno != 0 ? errno : EIO;
            put += w;
        }
        done += n;
    }
    return 0;
}

// Ranges [first, second) of a file, in order.
using Ranges = std::vector<std::pair<off_t, off_t>>;

void note(Ranges* ranges, off_t begin, off_t end) noexcept {
    if (!ranges || begin >= end) return;
    try {
        if (!ranges->empty() && ranges->back().second == begin)
            ranges->back().second = end;
        else
            ranges->emplace_back(begin, end);
    } catch (...) {
        // Only what a failure gives back is missed: that is best effort.
    }
}

// Writes zeros over bytes [begin, end) of `fd`, noting what was written.
int write_zeros(int fd, off_t begin, off_t end, ssize_t (*write_at)(int, const void*, std::size_t, off_t),
                Ranges* written) noexcept {
    static const char zeros[65536] = {};
    for (off_t put = begin; put < end;) {
        const ssize_t w = write_at(fd, zeros, std::size_t(std::min<off_t>(sizeof zeros, end - put)), put);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 && errno != 0 ? errno : EIO;
        note(written, put, put + w);
        put += w;
    }
    return 0;
}

// Whether the file system says where the holes of `fd` (of `size` bytes)
// are: one that cannot (FUSE without lseek, NFSv3) reports the first hole
// at the end, as it does for a file that has none.
bool holes_reported(int fd, off_t size, off_t (*seek)(int, off_t, int)) noexcept {
    const off_t hole = size > 0 ? seek(fd, 0, SEEK_HOLE) : -1;
    return hole >= 0 && hole < size;
}

// The holes of bytes [begin, end) of `fd`, as its file system reports them.
int find_holes(int fd, off_t begin, off_t end, off_t (*seek)(int, off_t, int), Ranges& holes) noexcept {
    for (off_t at = begin; at < end;) {
        const off_t hole = seek(fd, at, SEEK_HOLE);
        if (hole < 0) return errno == ENXIO ? 0 : (errno != 0 ? errno : EIO);
        if (hole >= end) return 0;
        off_t data = seek(fd, hole, SEEK_DATA);
        if (data < 0 && errno != ENXIO) return errno != 0 ? errno : EIO;
        data = data < 0 ? end : std::min(data, end);
        note(&holes, hole, data);
        if (data <= hole) return EIO;
        at = data;
    }
    return 0;
}

// Whether `fd` (of `size` bytes) may have holes no one can find: open for
// writing only, its bytes cannot be read back, and its file system reports
// no holes. Its block count cannot tell: it counts the blocks the file
// system keeps for itself (indirect blocks, extent trees, extended
// attributes) and those reserved past the end, so one that covers the
// length may still leave a hole.
bool holes_unseen(int fd, off_t size, off_t (*seek)(int, off_t, int)) noexcept {
    const int access = ::fcntl(fd, F_GETFL);
    return access >= 0 && (access & O_ACCMODE) == O_WRONLY && !holes_reported(fd, size, seek);
}

// Whether any block of bytes [0, end) of `fd` is shared with another file
// (a reflinked copy), as FIEMAP reports; one that cannot be asked counts as
// shared.
bool shares_blocks(int fd, off_t end) noexcept {
    constexpr unsigned kExtents = 64;
    alignas(struct fiemap) char buffer[sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent)];
    for (off_t at = 0; at < end;) {
        std::memset(buffer, 0, sizeof buffer);
        auto* map = reinterpret_cast<struct fiemap*>(buffer);
        map->fm_start = std::uint64_t(at);
        map->fm_length = std::uint64_t(end - at);
        map->fm_extent_count = kExtents;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return true;
        if (map->fm_mapped_extents == 0) return false;
        const off_t from = at;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if (extent.fe_flags & FIEMAP_EXTENT_SHARED) return true;
            if (extent.fe_flags & FIEMAP_EXTENT_LAST) return false;
            at = std::max<off_t>(at, off_t(extent.fe_logical + extent.fe_length));
        }
        if (at <= from) return true;  // an answer that does not move on cannot be read
    }
    return false;
}

// Whether overwriting bytes [0, end) of `fd` takes new blocks, the old ones
// freed only once the overwrite is done: on a copy-on-write file system
// every overwrite does, on XFS one of blocks shared with another file. A
// reservation that succeeds there holds for the growth and the holes only.
// A file system that cannot be asked counts as one.
bool overwrites_take_blocks(int fd, off_t end) noexcept {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;
    const auto type = static_cast<unsigned long>(fs.f_type) & 0xffffffffu;
    if (file_system_may_copy_on_write(type)) return true;
    return type == XFS_SUPER_MAGIC && shares_blocks(fd, end);
}

// The bytes free on the file system of `fd` to a writer without the
// superuser's reserve; -1 when it cannot be asked. Synced first: btrfs
// counts blocks taken only once its transaction commits, so until then it
// reports the space a temporary just written (and fsynced) took as free.
off_t free_bytes(int fd) noexcept {
    ::syncfs(fd);
    struct statvfs vfs {};
    if (::fstatvfs(fd, &vfs) != 0) return -1;
    const unsigned long unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    if (unit != 0 && vfs.f_bavail > std::uint64_t(std::numeric_limits<off_t>::max()) / unit)
        return std::numeric_limits<off_t>::max();
    return off_t(vfs.f_bavail * unit);
}

// Makes every block of bytes [begin, end) of `fd` the file's own, so that a
// later overwrite takes no space, and leaves the file reading the same.
// Where the file system reports holes, zeros go into them; where it cannot
// say, the range is read back and zeros go over every 512 bytes that read
// as zeros (a hole always does, and no block is smaller), so the check holds
// whatever it reports. A range past the file's end (cut meanwhile) stops
// there. What was written is noted in `filled`.
int own_blocks(int fd, off_t begin, off_t end, ssize_t (*write_at)(int, const void*, std::size_t, off_t),
               off_t (*seek)(int, off_t, int), Ranges* filled) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno != 0 ? errno : EIO;
    end = std::min(end, st.st_size);
    if (begin >= end) return 0;
    const int access = ::fcntl(fd, F_GETFL);
    // Opened for writing only: the holes reported are all there is to go by
    // (a file that reports none went on only with free space for its whole
    // old range).
    if (holes_reported(fd, st.st_size, seek) || (access >= 0 && (access & O_ACCMODE) == O_WRONLY)) {
        Ranges holes;
        if (const int err = find_holes(fd, begin, end, seek, holes); err != 0) return err;
        for (const auto& [from, to] : holes)
            if (const int err = write_zeros(fd, from, to, write_at, filled); err != 0) return err;
        return 0;
    }
    constexpr off_t kUnit = 512;
    static const char zeros[kUnit] = {};
    char buffer[65536];
    for (off_t at = begin; at < end;) {
        const ssize_t n = ::pread(fd, buffer, std::size_t(std::min<off_t>(sizeof buffer, end - at)), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != 0 ? errno : EIO;
        if (n == 0) return 0;
        off_t run = -1;  // where the zeros found so far begin
        for (off_t u = at; u < at + n;) {
            const off_t next = std::min<off_t>(at + n, (u / kUnit + 1) * kUnit);
            const bool zero = std::memcmp(buffer + (u - at), zeros, std::size_t(next - u)) == 0;
            if (zero && run < 0) run = u;
            if (!zero && run >= 0) {
                if (const int err = write_zeros(fd, run, u, write_at, filled); err != 0) return err;
                run = -1;
            }
            u = next;
        }
        if (run >= 0)
            if (const int err = write_zeros(fd, run, at + n, write_at, filled); err != 0) return err;
        at += n;
    }
    return 0;
}

// Gives back the blocks a failed copy put where the file had none: the
// ranges hold zeros either way, so only the disk space changes. Best
// effort: a file system that cannot punch holes keeps them.
void give_back(int fd, const Ranges& ranges) noexcept {
    for (const auto& [from, to] : ranges) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from);
}

// A file grown and then cut back to `size` keeps the block its growth
// began in: where the file's bytes in that block are all zeros, the block
// goes back whole (the bytes past the end are no longer the file's).
void give_back_last_block(int fd, off_t size) noexcept {
    constexpr off_t kBlock = 4096;
    const off_t start = size / kBlock * kBlock;
    if (start == size) return;
    char bytes[kBlock];
    static const char zeros[kBlock] = {};
    if (::pread(fd, bytes, std::size_t(size - start), start) != size - start ||
        std::memcmp(bytes, zeros, std::size_t(size - start)) != 0)
        return;
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, kBlock);
}

// Opens the file an in-place commit copies into without waiting on it (a
// FIFO or device renamed over the path would otherwise block the open until
// some reader came), and only if it is still the regular file open found.
int open_same_file(int dir, const std::string& name, dev_t device, ino_t inode, int& out) noexcept {
    // Read too, where it may be, to find the blocks it lacks (a file its
    // owner may write but not read is written all the same).
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    int fd = ::openat(dir, name.c_str(), O_RDWR | kFlags);
    if (fd < 0 && errno == EACCES) fd = ::openat(dir, name.c_str(), O_WRONLY | kFlags);
    // No reader on a FIFO, a device that is not there, a symbolic link: none
    // of them is the regular file open found.
    if (fd < 0) return errno == ENXIO || errno == ELOOP ? kTargetReplaced : (errno != 0 ? errno : EIO);
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno != 0 ? errno : EIO;
    else if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) err = kTargetReplaced;
    else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0) {
        ::close(fd);
        return err;
    }
    out = fd;
    return 0;
}

// Whether the name still leads to the file open as `fd`: another program's
// save renames its own file over the path, and the file open here, no
// longer at the path, would get the render while the path shows the other.
int still_named(int dir, const std::string& name, int fd) noexcept {
    struct stat open_file {}, named {};
    if (::fstat(fd, &open_file) != 0 || ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return errno != 0 ? errno : EIO;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino ? 0 : kTargetReplaced;
}

// Whether the folder's path still leads to the folder open as `dir`: a
// folder moved away and replaced by another (or by a link to one) would get
// the render while the path asked for shows something else. A path that
// leads nowhere now (the folder moved away, nothing in its place) cannot be
// mistaken for it: the render lands in the folder where it went, and a
// folder removed fails at the rename.
int same_folder(int dir, const std::filesystem::path& folder) noexcept {
    struct stat kept {}, now {};
    if (::fstat(dir, &kept) != 0) return errno != 0 ? errno : EIO;
    if (::stat(folder.c_str(), &now) != 0) return 0;
    return now.st_dev == kept.st_dev && now.st_ino == kept.st_ino ? 0 : kFolderReplaced;
}

// A nameless temporary in the temporary folder ($TMPDIR, else /tmp).
int open_elsewhere(mode_t mode, int& out) noexcept {
    const char* folder = std::getenv("TMPDIR");
    int fd = folder && *folder ? ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode) : -1;
    if (fd < 0) fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return errno != 0 ? errno : EIO;
    out = fd;
    return 0;
}

}  // namespace

int AtomicReplacement::open(const std::filesystem::path& path, Access access, HardLinks links) noexcept {
    abandon();
    try {
        file_refused_ = true;
        target_.clear();
        target_device_ = 0;
        target_inode_ = 0;
        if (!path.has_filename()) return EINVAL;
        // Named by a failure to follow the links: the folder asked for.
        folder_ = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
        std::filesystem::path target;
        if (const int err = follow_links(path, target); err != 0) return err;
        if (!target.has_filename()) return EINVAL;
        target_ = target;
        folder_ = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        name_ = target.filename().string();
        // Every later step names the file and its temporary relative to the
        // folder as it is now: a folder renamed while the render is written
        // keeps both (the temporary is then replaced or removed there, not
        // left behind), and only the bare names reach the kernel, so a path
        // just short of the length limit has room for its temporary. A folder
        // that may be searched but not listed is still written; only its sync
        // is then refused.
        // A relative folder is made whole from the working folder of this
        // moment and opened by that name: the commit then asks whether the
        // folder it opened is still at its path, not where the relative name
        // leads once another thread changed the working folder. One too long
        // to be named whole keeps its relative name.
        if (folder_.is_relative()) {
            std::error_code ec;
            std::filesystem::path whole =
                folder_ == "." ? std::filesystem::current_path(ec) : std::filesystem::absolute(folder_, ec);
            if (!ec && whole.native().size() < PATH_MAX) folder_ = std::move(whole);
        }
        dir_fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd_ < 0 && errno == EACCES) dir_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd_ < 0) {
            const int err = errno;
            file_refused_ = false;
            return err != 0 ? err : EIO;
        }
        const auto fail = [this](int err) {
            abandon();
            return err != 0 ? err : EIO;
        };
        mode_t mode = 0600;
        struct stat st {};
        const bool exists = ::fstatat(dir_fd_, name_.c_str(), &st, 0) == 0;
        if (exists && S_ISDIR(st.st_mode)) return fail(EISDIR);
        // A shared file its owner made read-only stays as it is, as it would
        // for a writer that opens it in place: the rename would otherwise
        // replace it, since only the folder's permissions are asked.
        if (access == Access::Shared && exists && ::faccessat(dir_fd_, name_.c_str(), W_OK, AT_EACCESS) != 0) {
            const int err = errno != 0 ? errno : EACCES;
            // A read-only file system is its folder's refusal as much as the file's.
            file_refused_ = err != EROFS;
            return fail(err);
        }
        if (access == Access::Shared)
            mode = exists && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : (0666 & ~current_umask());
        // From here on a failure is the folder's: its temporary.
        file_refused_ = false;
        // A file mounted over its name (a bind-mounted file) may be written
        // but never renamed over: found now, before the render is written,
        // it is written in place as a file with other links is.
        bool mounted = false;
        if (exists) {
            struct stat folder {};
            struct statx sx {};
            mounted = (::fstat(dir_fd_, &folder) == 0 && folder.st_dev != st.st_dev) ||
                      (::statx(dir_fd_, name_.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
                       (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0);
        }
        // Replacing one link would part it from the others: the bytes go
        // to the temporary all the same and are copied into the file only
        // once complete, so a failed write leaves every link as it was.
        in_place_ = links == HardLinks::InPlace && exists && S_ISREG(st.st_mode) && (st.st_nlink > 1 || mounted);
        target_device_ = exists ? st.st_dev : 0;
        target_inode_ = exists ? st.st_ino : 0;
        // Copied from by its descriptor, never renamed, a file written in
        // place needs no name; one renamed over the target gets it only at
        // the commit: either way a process that ends first (killed, or a
        // script whose render still waits for the file's lock) leaves
        // nothing behind.
        fd_ = ::openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EACCES && errno != EPERM)
            return fail(errno);
        unnamed_ = fd_ >= 0 && !in_place_;
        if (fd_ < 0) {
            int err = make_temporary(dir_fd_, temporary_, fd_);
            // A file system without nameless files: the name goes at once.
            if (err == 0 && in_place_ && ::unlinkat(dir_fd_, temporary_.c_str(), 0) != 0) err = errno != 0 ? errno : EIO;
            if (in_place_) temporary_.clear();
            // Nothing is renamed in the folder of a file written in place: a
            // folder its user may not write still lets the file be written,
            // so the temporary goes to the temporary folder instead.
            if ((err == EACCES || err == EPERM) && in_place_ && open_elsewhere(mode, fd_) == 0) err = 0;
            if (err != 0) return fail(err);
        }
        if (::fchmod(fd_, mode) != 0) return fail(errno);
        return 0;
    } catch (...) {
        abandon();
        return ENOMEM;
    }
}

int AtomicReplacement::commit(std::string_view log_prefix, const std::atomic<bool>* stop) noexcept {
    if (fd_ < 0) return EBADF;
    int err = 0;
    if (::fsync(fd_) != 0) err = errno;
    if (in_place_) {
        // Its only way in is the descriptor: kept open for the copy.
        if (err == 0 && stop && stop->load(std::memory_order_seq_cst)) err = ECANCELED;
        if (err == 0) err = copy_into_target(stop);
        abandon();
        return err;
    }
    if (err == 0 && stop && stop->load(std::memory_order_seq_cst)) err = ECANCELED;
    if (err == 0 && unnamed_) err = name_temporary();
    if (fd_ >= 0 && ::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    if (err == 0 && stop && stop->load(std::memory_order_seq_cst)) err = ECANCELED;
    if (err == 0) err = same_folder(dir_fd_, folder_);
    if (err == 0 && ::renameat(dir_fd_, temporary_.c_str(), dir_fd_, name_.c_str()) != 0) err = errno;
    if (err != 0) {
        abandon();
        return err;
    }
    temporary_.clear();
    // The folder the file was renamed in, wherever it is now.
    int synced = ::fsync(dir_fd_) == 0 ? 0 : errno;
    if (synced == EBADF) {
        // Opened for its names only (a folder that may not be listed).
        const int readable = ::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        synced = readable < 0 ? errno : (::fsync(readable) == 0 ? 0 : errno);
        if (readable >= 0) ::close(readable);
    }
    if (synced != 0)
        std::fprintf(stderr, "%.*s: folder sync failed for %s: %s\n", int(log_prefix.size()), log_prefix.data(),
                     folder_.c_str(), std::strerror(synced));
    abandon();
    return 0;
}

int AtomicReplacement::copy_into_target(const std::atomic<bool>* stop) noexcept {
    const int from = fd_;
    int to = -1;
    if (const int err = open_same_file(dir_fd_, name_, target_device_, target_inode_, to); err != 0) return err;
    int err = lock_for_copy(to, stop);
    // Asked again once the lock is held, the last wait before the first byte
    // lands (another program may have saved over the file meanwhile).
    if (err == 0) err = still_named(dir_fd_, name_, to);
    if (err == 0) err = same_folder(dir_fd_, folder_);
    struct stat st {}, old {};
    if (err == 0 && (::fstat(from, &st) != 0 || ::fstat(to, &old) != 0)) err = errno != 0 ? errno : EIO;
    const auto reserve = reserve_ ? reserve_ : &::fallocate;
    const auto write_at = write_at_ ? write_at_ : &::pwrite;
    const auto seek = seek_ ? seek_ : &::lseek;
    const auto copy_on_write = copy_on_write_ ? copy_on_write_ : &overwrites_take_blocks;
    const auto free_space = free_space_ ? free_space_ : &free_bytes;
    // Overwriting old bytes in place needs proven room, or a full disk tears
    // every link half-way: a reservation the file system honours, the holes
    // found and filled, or free space for the whole old range. Space is
    // taken before the first byte is overwritten: a full disk fails here
    // with the old bytes whole. A file system that takes no reservation
    // (ext2, NFSv3, FUSE) gets the growth past the old end written first and
    // the old range made the file's own blocks (its holes filled with zeros,
    // found whether or not the file system reports them), so a full disk is
    // met there and the file is cut back to its old length; only then is the
    // old range overwritten, in blocks the file holds. A file that may not be
    // read and reports no holes may hide some anywhere, and a copy-on-write
    // file system takes a new block for every one overwritten whatever was
    // reserved: either goes on only with free space for every old byte it
    // overwrites (and the growth, where nothing was reserved). The old
    // range's holes before this copy are noted where the file system reports
    // them: a copy that fails before any old byte is overwritten gives back
    // the blocks it reserved or wrote zeros into there.
    const off_t common = std::min(old.st_size, st.st_size);
    Ranges holes, filled;
    if (err == 0 && common > 0 && holes_reported(to, old.st_size, seek)) find_holes(to, 0, common, seek, holes);
    bool grown_first = false;
    if (err == 0 && st.st_size > 0) {
        const bool reserved = reserve(to, FALLOC_FL_KEEP_SIZE, 0, st.st_size) == 0;
        if (!reserved && errno != EOPNOTSUPP && errno != ENOSYS) err = errno != 0 ? errno : EIO;
        // What the reservation took, whole or in part, goes back on a failure.
        const bool took_blocks = reserved || err != 0;
        if (err == 0 && common > 0) {
            const bool new_blocks = copy_on_write(to, common);
            if (new_blocks || (!reserved && holes_unseen(to, old.st_size, seek))) {
                const off_t needed = common + (reserved ? 0 : std::max<off_t>(0, st.st_size - old.st_size));
                if (free_space(to) < needed) err = new_blocks ? ENOSPC : kHolesUnseen;
            }
        }
        if (err != 0 && took_blocks) {
            give_back(to, holes);
            // A reservation that failed part way keeps the blocks it took
            // (one refused for want of room, all of them): those past the old
            // end would stay with the file, unseen by its length, until it is
            // next cut. Cutting it to the length it has gives them back
            // (ext4 punches no hole past the end; a file system that keeps
            // them across a cut may punch one).
            if (st.st_size > old.st_size) {
                ::fallocate(to, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, old.st_size, st.st_size - old.st_size);
                if (::ftruncate(to, old.st_size) != 0)
                    std::fprintf(stderr, "AtomicReplacement: giving back the space reserved past the end of %s failed: %s\n",
                                 target_.c_str(), std::strerror(errno));
                else
                    give_back_last_block(to, old.st_size);
            }
        }
        grown_first = err == 0 && !reserved;
    }
    const off_t split = grown_first ? common : 0;
    if (err == 0) err = copy_range(from, to, split, st.st_size, write_at);
    if (err == 0 && grown_first) {
        err = own_blocks(to, 0, split, write_at, seek, &filled);
        // Zeros written over zeros: where the file system cannot say which
        // were holes, all of them go back, the bytes the same either way.
        if (err != 0) give_back(to, filled);
    }
    if (err != 0 && grown_first) {
        if (::ftruncate(to, old.st_size) != 0)
            std::fprintf(stderr, "AtomicReplacement: cutting %s back to its old length failed: %s\n", target_.c_str(),
                         std::strerror(errno));
        else if (st.st_size > old.st_size)
            give_back_last_block(to, old.st_size);
    }
    if (err == 0) err = copy_range(from, to, 0, split, write_at);
    if (err == 0 && ::ftruncate(to, st.st_size) != 0) err = errno;
    if (err == 0 && ::fsync(to) != 0) err = errno;
    if (::close(to) != 0 && err == 0) err = errno;
    return err;
}

// Gives the nameless temporary its name in the folder, through the
// process's own view of its descriptor. Where that cannot be had (no /proc),
// its bytes go to a temporary made with a name.
int AtomicReplacement::name_temporary() noexcept {
    try {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        int err = EEXIST;
        for (int attempt = 0; attempt < 1000 && err == EEXIST; ++attempt) {
            std::string candidate = temporary_name();
            if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temporary_ = std::move(candidate);
                unnamed_ = false;
                return 0;
            }
            err = errno != 0 ? errno : EIO;
        }
        if (err == EEXIST) return err;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return errno != 0 ? errno : EIO;
        int named = -1;
        if (const int made = make_temporary(dir_fd_, temporary_, named); made != 0) return made;
        unnamed_ = false;
        err = ::fchmod(named, st.st_mode & 07777) == 0 ? 0 : errno;
        if (err == 0) err = copy_range(fd_, named, 0, st.st_size, &::pwrite);
        if (err == 0 && ::fsync(named) != 0) err = errno;
        ::close(fd_);
        fd_ = named;
        return err;
    } catch (...) {
        return ENOMEM;
    }
}

void AtomicReplacement::abandon() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_place_ = false;
    unnamed_ = false;
    if (!temporary_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temporary_.c_str(), 0);
    temporary_.clear();
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
}

int write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                          std::string_view log_prefix) noexcept {
    AtomicReplacement file;
    if (const int err = file.open(path); err != 0) return err;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 && errno != 0 ? errno : EIO;
        done += std::size_t(n);
    }
    return file.commit(log_prefix);
}

mode_t current_umask() noexcept {
    // /proc reports it without the set-and-restore race of umask().
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return mode_t(mask & 0777);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

}  // namespace zendri::plugin_io
