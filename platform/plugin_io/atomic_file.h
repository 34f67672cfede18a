// Files that hold presets, state or settings are replaced atomically, one way
// everywhere: a temporary file in the same folder (created exclusively, mode
// 0600; nameless until the commit where the file system allows, so a process
// killed meanwhile leaves nothing), every byte written, fsync, close, rename
// over the target; then the folder is synced. A symbolic link at the path is followed (a chain too):
// the file it leads to is replaced in its own folder and the link stays. The
// temporary's name is short and of fixed length, so any name the folder takes
// can be written. A failure before the rename leaves the old file as it was
// and removes the temporary. Once the rename succeeded the new file is in
// place and complete: a folder that cannot be synced then only weakens
// durability across a power loss, so it is logged and the save counts as done
// (a caller told otherwise would keep a "dirty" state for a file that already
// holds the new bytes).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zendri::plugin_io {

// 0 when the file holds the bytes, else the errno of the step that failed
// (EINVAL for a path without a file name).
int write_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                          std::string_view log_prefix) noexcept;

// What a commit into a file with other hard links returns when the path no
// longer leads to the regular file open found there (another program renamed
// a FIFO, a device or another file over it meanwhile): nothing is written and
// the file open found keeps its bytes.
inline constexpr int kTargetReplaced = ESTALE;

// What a commit into a file with other hard links returns when the file may
// be written but not read, its file system does not say where its holes
// are and the disk's free space does not cover its old bytes: the holes
// cannot be found to be filled before the old bytes are overwritten (its
// block count cannot tell: it counts the file system's own blocks too), so
// a full disk could tear it half-way. Nothing is written and every link
// keeps its old bytes.
inline constexpr int kHolesUnseen = EMEDIUMTYPE;

// What a commit returns when the folder's path no longer leads to the folder
// the temporary was made in (another program moved it away and put another
// folder or a link in its place): nothing is written, every old file keeps
// its bytes and the temporary goes.
inline constexpr int kFolderReplaced = EXDEV;

// The same replacement for a file written over time (seeks included): open
// makes the temporary beside the target, the caller writes through fd(),
// commit flushes, closes and renames it over the target, and a replacement
// neither committed nor kept is removed (abandon, or the destructor), so a
// failure leaves the target's old bytes and no temporary behind.
class AtomicReplacement {
public:
    AtomicReplacement() = default;
    AtomicReplacement(const AtomicReplacement&) = delete;
    AtomicReplacement& operator=(const AtomicReplacement&) = delete;
    ~AtomicReplacement() { abandon(); }

    // Private: 0600, as a state file is. Shared: what a plain create would
    // give (0666 less the umask), or the mode of the regular file it replaces.
    enum class Access { Private, Shared };
    // A file with several hard links: Separate replaces the one at the path
    // (the others keep the old bytes); InPlace writes a temporary with no
    // name in the folder (nothing is left there if the process ends first)
    // and, at the commit, copies it into the file itself, so every link sees
    // the new bytes. A write that fails leaves the file as it was; only a
    // copy that fails past its space check can leave it cut short.
    enum class HardLinks { Separate, InPlace };
    // 0, or the errno of the step that failed (EINVAL for a path without a
    // file name, EISDIR for a folder at the path, ELOOP for a link chain that
    // does not end).
    int open(const std::filesystem::path& path, Access access = Access::Private,
             HardLinks links = HardLinks::Separate) noexcept;
    int fd() const noexcept { return fd_; }
    // The folder the temporary is made in (the path's own folder when its
    // links could not be followed).
    const std::filesystem::path& folder() const noexcept { return folder_; }
    // The file that is replaced: the path with its symbolic links followed.
    const std::filesystem::path& target() const noexcept { return target_; }
    // Whether the last open failed at the file the path leads to (its links
    // do not end, or it may not be written), not at its folder's temporary.
    bool file_refused() const noexcept { return file_refused_; }
    // Whether the file is written where it stands (HardLinks::InPlace met a
    // file with other links): the commit copies into it, nothing is renamed.
    bool in_place() const noexcept { return in_place_; }
    // The file at the target as the last open found it (device and inode,
    // both 0 when there was none): the one a commit lands on, renamed over
    // or copied into.
    dev_t target_device() const noexcept { return target_device_; }
    ino_t target_inode() const noexcept { return target_inode_; }
    // 0 once the target holds the new bytes, else the errno of the failed
    // step (the temporary is then gone and the target untouched). A `stop`
    // flag found set before the new bytes begin to land (while the copy
    // waits for another writer's lock, too) ends it with ECANCELED.
    int commit(std::string_view log_prefix, const std::atomic<bool>* stop = nullptr) noexcept;
    void abandon() noexcept;

private:
    friend struct AtomicReplacementTestSeam;
    int copy_into_target(const std::atomic<bool>* stop) noexcept;
    int name_temporary() noexcept;

    // What the copy into a shared file takes space and writes with (null:
    // fallocate and pwrite); a test puts a file system in their place.
    int (*reserve_)(int, int, off_t, off_t) = nullptr;
    ssize_t (*write_at_)(int, const void*, std::size_t, off_t) = nullptr;
    // How the copy asks where the file's holes are (null: lseek).
    off_t (*seek_)(int, off_t, int) = nullptr;
    // How the copy asks whether overwriting the file's first bytes takes new
    // blocks, and how many bytes the disk has free (null: the file system's
    // own answers).
    bool (*copy_on_write_)(int, off_t) = nullptr;
    off_t (*free_space_)(int) = nullptr;

    int fd_ = -1;
    // The folder as open found it: the temporary, the rename and the copy
    // all go through it.
    int dir_fd_ = -1;
    bool in_place_ = false, file_refused_ = false;
    // The temporary has no name yet: it gets one at the commit.
    bool unnamed_ = false;
    // The file an in-place commit copies into, as open found it.
    dev_t target_device_ = 0;
    ino_t target_inode_ = 0;
    std::filesystem::path target_, folder_;
    std::string temporary_, name_;
};

// Whether overwriting a file's bytes in place on a file system of this kind
// (statfs's f_type) may take new blocks before the old ones are freed: one
// that copies on write, or one whose writes land on another it cannot name.
bool file_system_may_copy_on_write(unsigned long type) noexcept;

// Syncs a folder so that renames in it survive a power loss; a failure is
// logged on standard error with the prefix, never returned: durability only.
void sync_folder(const std::filesystem::path& folder, std::string_view log_prefix) noexcept;

// The file a path leads to: its final symbolic links followed (relative ones
// from their own folder), at most 40 of them, else ELOOP. A link to nothing
// leads to the name it holds, where the file is then made.
int follow_links(const std::filesystem::path& path, std::filesystem::path& out) noexcept;

// The process's file-creation mask, read without changing it (another thread
// may be creating files meanwhile).
mode_t current_umask() noexcept;

}  // namespace zendri::plugin_io
