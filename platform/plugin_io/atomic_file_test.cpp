#include "platform/plugin_io/atomic_file.h"
#include "platform/plugin_io/atomic_file_test_seam.h"
#include "platform/plugin_io/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_threads.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace zendri::plugin_io {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// mix.wav holding `old`, hard-linked as kept.wav, with another program's
// lock on it: a second descriptor of this process on the file is then the
// copy's, waiting for that lock.
struct LockedLinkedFile {
    explicit LockedLinkedFile(const test::TempDir& dir, const std::vector<uint8_t>& old) {
        EXPECT_EQ(write_file_atomically(dir / "mix.wav", old, "test"), 0);
        fs::create_hard_link(dir / "mix.wav", dir / "kept.wav");
        holder = ::open((dir / "mix.wav").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(holder, 0);
        EXPECT_EQ(::flock(holder, LOCK_EX), 0);
        EXPECT_EQ(::fstat(holder, &held), 0);
    }
    ~LockedLinkedFile() { release(); }
    void unlock() const { ::flock(holder, LOCK_UN); }
    void release() {
        if (holder >= 0) ::close(holder);
        holder = -1;
    }
    int opened() const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino) ++n;
        }
        return n;
    }
    int holder = -1;
    struct stat held {};
};

// How a child process ended: its exit code, or -1 (killed by a signal).
int exit_status(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AtomicFile, ReplacesWholeFilesAndLeavesNothingBehind) {
    test::TempDir dir;
    const fs::path target = dir / "preset.bin";
    const std::vector<uint8_t> first = {1, 2, 3}, second(70000, 9);
    ASSERT_EQ(write_file_atomically(target, first, "test"), 0);
    ASSERT_EQ(write_file_atomically(target, second, "test"), 0);
    EXPECT_EQ(contents(target), second);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A failure before the rename keeps the old file: here the target is a
    // folder that the rename cannot replace.
    fs::create_directory(dir / "taken");
    EXPECT_NE(write_file_atomically(dir / "taken", first, "test"), 0);
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    EXPECT_NE(write_file_atomically(dir / "missing" / "x.bin", first, "test"), 0);
    EXPECT_EQ(write_file_atomically(dir.path() / "", first, "test"), EINVAL);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The temporary's name does not grow with the target's: a name of the
// longest length a folder takes is written. A symbolic link (a chain too)
// leads to the file that is replaced, in its own folder, and stays a link.
// A file with another hard link is written in place when asked, else parted.
TEST(AtomicFile, LongNamesAndLinksLandWhereThePathLeads) {
    test::TempDir dir;
    const std::vector<uint8_t> bytes = {7, 7, 7};
    const fs::path longest = dir / std::string(255, 'n');
    ASSERT_EQ(write_file_atomically(longest, bytes, "test"), 0);
    EXPECT_EQ(contents(longest), bytes);

    fs::create_directory(dir / "shared");
    ASSERT_EQ(write_file_atomically(dir / "shared" / "real.bin", {}, "test"), 0);
    fs::create_symlink("shared/real.bin", dir / "second");
    fs::create_symlink("second", dir / "first");
    ASSERT_EQ(write_file_atomically(dir / "first", bytes, "test"), 0);
    EXPECT_TRUE(fs::is_symlink(dir / "first"));
    EXPECT_TRUE(fs::is_symlink(dir / "second"));
    EXPECT_EQ(contents(dir / "shared" / "real.bin"), bytes);
    fs::create_symlink("shared/new.bin", dir / "dangling");
    ASSERT_EQ(write_file_atomically(dir / "dangling", bytes, "test"), 0);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(contents(dir / "shared" / "new.bin"), bytes);
    fs::create_symlink("loop_b", dir / "loop_a");
    fs::create_symlink("loop_a", dir / "loop_b");
    EXPECT_EQ(write_file_atomically(dir / "loop_a", bytes, "test"), ELOOP);
    AtomicReplacement looped;  // its failure names the link's folder
    EXPECT_EQ(looped.open(dir / "loop_a"), ELOOP);
    EXPECT_EQ(looped.folder(), dir.path());

    const std::vector<uint8_t> old = {1}, fresh = {2, 2};
    for (const auto links : {AtomicReplacement::HardLinks::Separate, AtomicReplacement::HardLinks::InPlace}) {
        const bool in_place = links == AtomicReplacement::HardLinks::InPlace;
        SCOPED_TRACE(in_place);
        fs::remove(dir / "hard_a");
        fs::remove(dir / "hard_b");
        ASSERT_EQ(write_file_atomically(dir / "hard_a", old, "test"), 0);
        fs::create_hard_link(dir / "hard_a", dir / "hard_b");
        {
            // A write that fails before the commit (a full disk) leaves
            // every link with the old bytes.
            AtomicReplacement failed;
            ASSERT_EQ(failed.open(dir / "hard_a", AtomicReplacement::Access::Private, links), 0);
            ASSERT_EQ(::write(failed.fd(), fresh.data(), 1), 1);
            failed.abandon();
            EXPECT_EQ(contents(dir / "hard_a"), old);
            EXPECT_EQ(contents(dir / "hard_b"), old);
        }
        AtomicReplacement file;
        ASSERT_EQ(file.open(dir / "hard_a", AtomicReplacement::Access::Private, links), 0);
        EXPECT_EQ(file.in_place(), in_place);
        ASSERT_EQ(::write(file.fd(), fresh.data(), fresh.size()), 2);
        ASSERT_EQ(file.commit("test"), 0);
        EXPECT_EQ(contents(dir / "hard_a"), fresh);
        EXPECT_EQ(contents(dir / "hard_b"), in_place ? fresh : old);
        EXPECT_EQ(fs::hard_link_count(dir / "hard_a"), in_place ? 2u : 1u);
    }
    // Nothing but the files and links above is left behind.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename().string().rfind(".zr", 0), 0u) << entry.path();
        ++entries;
    }
    EXPECT_EQ(entries, 9u);
}

// Two writers replacing one hard-linked file at once (two renders to one
// path): each copy lands whole, one after the other, never a file holding
// parts of both.
TEST(AtomicFile, CopiesIntoOneSharedFileLandWholeOneAfterTheOther) {
    test::TempDir dir;
    ASSERT_EQ(write_file_atomically(dir / "mix.wav", std::vector<uint8_t>{0}, "test"), 0);
    fs::create_hard_link(dir / "mix.wav", dir / "kept.wav");
    constexpr std::size_t kBytes = 4 << 20;
    for (int trial = 0; trial < 8; ++trial) {
        SCOPED_TRACE(trial);
        AtomicReplacement files[2];
        for (uint8_t w = 0; w < 2; ++w) {
            ASSERT_EQ(files[w].open(dir / "mix.wav", AtomicReplacement::Access::Private,
                                    AtomicReplacement::HardLinks::InPlace),
                      0);
            ASSERT_TRUE(files[w].in_place());
            const std::vector<uint8_t> bytes(kBytes, uint8_t(w + 1));
            ASSERT_EQ(::write(files[w].fd(), bytes.data(), bytes.size()), ssize_t(kBytes));
        }
        std::atomic<int> ready{0};
        int results[2] = {-1, -1};
        {
            test::ScopedThreads threads;
            for (int w = 0; w < 2; ++w)
                threads.start([&, w] {
                    ready.fetch_add(1);
                    while (ready.load() < 2) std::this_thread::yield();
                    results[w] = files[w].commit("test");
                });
            threads.join();
        }
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        const std::vector<uint8_t> got = contents(dir / "kept.wav");
        ASSERT_EQ(got.size(), kBytes);
        std::size_t ones = 0;
        for (uint8_t b : got) ones += b == 1;
        EXPECT_TRUE(ones == 0 || ones == kBytes) << ones << " of " << kBytes << " bytes from the first writer";
    }
}

// Another program renames something over a shared file while its new bytes
// go to the temporary: the commit neither waits on a FIFO for a reader, nor
// writes into whatever now has the name; the file open found keeps its bytes.
TEST(AtomicFile, ASharedFileSwappedBeforeItsCopyIsLeftAsItIs) {
    test::TempDir dir;
    const std::vector<uint8_t> old = {'o', 'l', 'd'}, other = {'o', 't', 'h'}, fresh(70000, 7);
    enum class Swap { FifoWithReader, FifoWithoutReader, AnotherFile };
    for (const Swap swap : {Swap::FifoWithReader, Swap::FifoWithoutReader, Swap::AnotherFile}) {
        SCOPED_TRACE(int(swap));
        fs::remove(dir / "mix.wav");
        fs::remove(dir / "kept.wav");
        ASSERT_EQ(write_file_atomically(dir / "mix.wav", old, "test"), 0);
        fs::create_hard_link(dir / "mix.wav", dir / "kept.wav");
        AtomicReplacement file;
        ASSERT_EQ(file.open(dir / "mix.wav", AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace),
                  0);
        ASSERT_TRUE(file.in_place());
        ASSERT_EQ(::write(file.fd(), fresh.data(), fresh.size()), ssize_t(fresh.size()));
        if (swap == Swap::AnotherFile) {
            ASSERT_EQ(write_file_atomically(dir / "swapped", other, "test"), 0);
        } else {
            ASSERT_EQ(::mkfifo((dir / "swapped").c_str(), 0600), 0);
        }
        fs::rename(dir / "swapped", dir / "mix.wav");
        const int reader =
            swap == Swap::FifoWithReader ? ::open((dir / "mix.wav").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        std::atomic<bool> done{false};
        int result = -1;
        {
            test::ScopedThreads threads;
            threads.start([&] {
                result = file.commit("test");
                done.store(true);
            });
            const bool returned = test::wait_until([&] { return done.load(); });
            if (!returned) {
                // Blocked opening the FIFO: a reader lets it go.
                const int late = ::open((dir / "mix.wav").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                char sink[65536];
                while (!done.load())
                    if (::read(late, sink, sizeof sink) <= 0) std::this_thread::yield();
                ::close(late);
            }
            threads.join();
            EXPECT_TRUE(returned) << "the commit waited on the FIFO renamed over the file";
        }
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes reached the FIFO";
            ::close(reader);
        }
        EXPECT_EQ(result, kTargetReplaced) << std::strerror(result);
        EXPECT_EQ(contents(dir / "kept.wav"), old);
        if (swap == Swap::AnotherFile)
            EXPECT_EQ(contents(dir / "mix.wav"), other);
        else
            EXPECT_TRUE(fs::is_fifo(dir / "mix.wav"));
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().filename().string().rfind(".zr", 0), 0u) << entry.path();
    }
}

// A copy waiting for a lock another program holds on the shared file ends
// when its stop flag is set, the file as it was and nothing left behind.
TEST(AtomicFile, AStopEndsTheWaitForTheSharedFilesLock) {
    test::TempDir dir;
    const std::vector<uint8_t> old = {'o', 'l', 'd'}, fresh(1000, 7);
    LockedLinkedFile locked(dir, old);
    const auto opened = [&] { return locked.opened(); };
    AtomicReplacement file;
    ASSERT_EQ(file.open(dir / "mix.wav", AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace), 0);
    ASSERT_EQ(::write(file.fd(), fresh.data(), fresh.size()), ssize_t(fresh.size()));
    std::atomic<bool> stop{false}, done{false};
    int result = -1;
    {
        test::ScopedThreads threads([&] { stop.store(true); });
        threads.start([&] {
            result = file.commit("test", &stop);
            done.store(true);
        });
        EXPECT_TRUE(test::wait_until([&] { return opened() == 2 || done.load(); }));
        stop.store(true);
        EXPECT_TRUE(test::wait_until([&] { return done.load(); }));
        threads.join();
    }
    locked.release();
    EXPECT_EQ(result, ECANCELED) << std::strerror(result);
    EXPECT_EQ(contents(dir / "mix.wav"), old);
    EXPECT_EQ(contents(dir / "kept.wav"), old);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

// Another program saves over a shared file (renames its own file over the
// path) while the copy waits for a third program's lock on it: the copy,
// once it holds the lock, neither writes into the file no longer at the path
// nor reports success; the file open found keeps its bytes.
TEST(AtomicFile, ASharedFileSwappedWhileItsCopyWaitsForTheLockIsLeftAsItIs) {
    test::TempDir dir;
    const std::vector<uint8_t> old = {'o', 'l', 'd'}, other = {'o', 't', 'h'}, fresh(1000, 7);
    LockedLinkedFile locked(dir, old);
    const auto opened = [&] { return locked.opened(); };
    AtomicReplacement file;
    ASSERT_EQ(file.open(dir / "mix.wav", AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace), 0);
    ASSERT_EQ(::write(file.fd(), fresh.data(), fresh.size()), ssize_t(fresh.size()));
    std::atomic<bool> stop{false}, done{false};
    int result = -1;
    bool waited = false;
    {
        test::ScopedThreads threads([&] { stop.store(true); });
        threads.start([&] {
            result = file.commit("test", &stop);
            done.store(true);
        });
        waited = test::wait_until([&] { return opened() == 2 || done.load(); }) && !done.load();
        EXPECT_EQ(write_file_atomically(dir / "saved", other, "test"), 0);
        fs::rename(dir / "saved", dir / "mix.wav");
        locked.unlock();
        EXPECT_TRUE(test::wait_until([&] { return done.load(); }));
        threads.join();
    }
    locked.release();
    EXPECT_TRUE(waited) << "the copy did not wait for the lock";
    EXPECT_EQ(result, kTargetReplaced) << std::strerror(result);
    EXPECT_EQ(contents(dir / "kept.wav"), old);
    EXPECT_EQ(contents(dir / "mix.wav"), other);
}

// A process that ends while its copy waits for that lock (a script whose
// render is still writing) leaves nothing in the folder: the bytes to copy
// were never under a name of their own there.
TEST(AtomicFile, AProcessEndingWhileItsCopyWaitsLeavesNoTemporary) {
    test::TempDir dir;
    const std::vector<uint8_t> old = {'o', 'l', 'd'}, fresh(100000, 7);
    ASSERT_EQ(write_file_atomically(dir / "mix.wav", old, "test"), 0);
    fs::create_hard_link(dir / "mix.wav", dir / "kept.wav");
    const int holder = ::open((dir / "mix.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    enum { kEndedWaiting = 0, kNotOpened = 20, kNoWait = 21 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct stat held {};
        if (::fstat(holder, &held) != 0) ::_exit(kNotOpened);
        AtomicReplacement file;
        if (file.open(dir / "mix.wav", AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace) != 0 ||
            ::write(file.fd(), fresh.data(), fresh.size()) != ssize_t(fresh.size()))
            ::_exit(kNotOpened);
        std::thread([&] { file.commit("test"); }).detach();
        // The inherited holder and the copy's own descriptor: the copy waits.
        const auto opened = [&] {
            int n = 0;
            for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                struct stat st {};
                if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino)
                    ++n;
            }
            return n;
        };
        ::_exit(test::wait_until([&] { return opened() == 2; }) ? kEndedWaiting : kNoWait);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(holder);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kEndedWaiting);
    EXPECT_EQ(contents(dir / "mix.wav"), old);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir.path())) entries.push_back(entry.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"kept.wav", "mix.wav"}));
}

// A process killed while it writes a replacement (no destructor runs)
// leaves no temporary in the folder: it has a name only from the commit on.
TEST(AtomicFile, AProcessEndingMidWriteLeavesNoTemporary) {
    test::TempDir dir;
    const std::vector<uint8_t> old = {'o', 'l', 'd'}, fresh(100000, 7);
    ASSERT_EQ(write_file_atomically(dir / "mix.wav", old, "test"), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AtomicReplacement file;
        if (file.open(dir / "mix.wav", AtomicReplacement::Access::Shared) != 0 ||
            ::write(file.fd(), fresh.data(), fresh.size()) != ssize_t(fresh.size()))
            ::_exit(10);
        ::_exit(0);
    }
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(contents(dir / "mix.wav"), old);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(dir.path())) entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"mix.wav"});
}

// Run as an unprivileged user in a child process, since the superuser may
// write every file.
// A file system that takes no space reservation (ext2, NFSv3, FUSE) and has
// room for the shared file to grow to `room` bytes: the blocks it already
// holds are overwritten without taking more.
struct NoReservation {
    static inline off_t room = 0;
    static int reserve(int, int, off_t, off_t) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static ssize_t write_at(int fd, const void* data, std::size_t bytes, off_t at) {
        if (at >= room) {
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, data, std::min<std::size_t>(bytes, std::size_t(room - at)), at);
    }
};

// The disk fills while the copy grows the shared file: every link keeps its
// old bytes whole, whatever size the new ones have.
TEST(AtomicFile, ACopyWithoutReservationMeetsAFullDiskBeforeTheOldBytes) {
    test::TempDir dir;
    const fs::path file = dir / "mix.wav", other = dir / "other.wav";
    const std::vector<uint8_t> old(100000, 1);
    {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(old.data()), old.size());
    }
    fs::create_hard_link(file, other);
    auto commit = [&](const std::vector<uint8_t>& bytes, off_t room) {
        AtomicReplacement out;
        if (const int err = out.open(file, AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace))
            return err;
        EXPECT_TRUE(out.in_place());
        AtomicReplacementTestSeam::set_copy_calls(out, &NoReservation::reserve, &NoReservation::write_at);
        NoReservation::room = room;
        EXPECT_EQ(::write(out.fd(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
        return out.commit("test");
    };
    for (const off_t room : {off_t(100000), off_t(100001), off_t(250000)}) {
        SCOPED_TRACE(room);
        EXPECT_EQ(commit(std::vector<uint8_t>(300000, 2), room), ENOSPC);
        const std::vector<uint8_t> kept = contents(file);
        EXPECT_TRUE(kept == old) << "the file holds " << kept.size() << " bytes, "
                                 << std::count(kept.begin(), kept.end(), 1) << " of them old";
        EXPECT_EQ(fs::hard_link_count(file), 2u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
    const std::vector<uint8_t> grown(300000, 2), shrunk(50000, 3);
    EXPECT_EQ(commit(grown, 300000), 0);
    EXPECT_TRUE(contents(other) == grown);
    EXPECT_EQ(commit(shrunk, 300000), 0);
    EXPECT_TRUE(contents(other) == shrunk && contents(file) == shrunk);
}

// The same file system, holding the shared file sparse: a write into one of
// its holes takes new blocks as a write past its end does. `left` bytes of
// room remain; a write that needs more lands as far as they reach.
struct SparseNoReservation {
    static inline off_t left = 0;
    static ssize_t write_at(int fd, const void* data, std::size_t bytes, off_t at) {
        const off_t end = at + off_t(bytes);
        off_t fits = at, budget = left;
        while (fits < end) {
            off_t data_at = ::lseek(fd, fits, SEEK_DATA);
            if (data_at < 0) data_at = end;  // past the last data: all hole
            if (data_at > fits) {
                const off_t hole_end = std::min(data_at, end);
                const off_t taken = std::min(hole_end - fits, budget);
                budget -= taken;
                fits += taken;
                if (fits < hole_end) break;
            } else {
                const off_t hole_at = ::lseek(fd, fits, SEEK_HOLE);
                fits = hole_at > fits ? std::min(hole_at, end) : end;
            }
        }
        if (fits == at) {
            errno = ENOSPC;
            return -1;
        }
        const ssize_t n = ::pwrite(fd, data, std::size_t(fits - at), at);
        if (n > 0) left = budget;
        return n;
    }
    static off_t free_space(int) { return left; }
};

// A file system that cannot say where a file's holes are (FUSE without
// lseek, NFSv3): the file reads as data up to its end, as lseek then says.
struct NoHoleReports {
    static off_t seek(int fd, off_t at, int whence) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        if (at >= st.st_size) {
            errno = ENXIO;
            return -1;
        }
        return whence == SEEK_HOLE ? st.st_size : at;
    }
};

// An old file with holes (4 KiB of data, the rest never written): its holes
// take space as the copy fills them, so a disk that fills there fails the
// copy with every link's old bytes whole, whether the new bytes are longer,
// as long or shorter (then the holes past their end take nothing), and
// whether or not the file system says where the holes are.
TEST(AtomicFile, ACopyWithoutReservationBacksTheOldFilesHolesFirst) {
    test::TempDir dir;
    const fs::path file = dir / "mix.wav", other = dir / "other.wav";
    struct Case {
        off_t old_size, new_size, room;
        int result;
    };
    const Case cases[] = {
        {352888, 352888, 200000, ENOSPC},  // as long: the holes alone need more
        {200000, 352888, 200000, ENOSPC},  // longer: the growth fits, the holes do not
        {352888, 100000, 95904, 0},        // shorter: only the holes it overwrites
        {352888, 352888, 348792, 0},       // exactly the room the holes take
    };
    for (const bool holes_reported : {true, false})
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "old " << c.old_size << ", new " << c.new_size << ", room " << c.room
                                        << (holes_reported ? "" : ", holes not reported"));
        fs::remove(file);
        fs::remove(other);
        std::vector<uint8_t> old(std::size_t(c.old_size), 0);
        for (std::size_t i = 0; i < 4096; ++i) old[i] = uint8_t(i * 7 + 1);
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, old.data(), 4096, 0), 4096);
            ASSERT_EQ(::ftruncate(fd, c.old_size), 0);
            ASSERT_EQ(::lseek(fd, 0, SEEK_HOLE), 4096) << "the test folder's file system keeps no holes";
            ::close(fd);
        }
        fs::create_hard_link(file, other);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const std::vector<uint8_t> fresh(std::size_t(c.new_size), 2);
        AtomicReplacement out;
        ASSERT_EQ(out.open(file, AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace), 0);
        ASSERT_TRUE(out.in_place());
        AtomicReplacementTestSeam::set_copy_calls(out, &NoReservation::reserve, &SparseNoReservation::write_at);
        if (!holes_reported) AtomicReplacementTestSeam::set_hole_seek(out, &NoHoleReports::seek);
        SparseNoReservation::left = c.room;
        ASSERT_EQ(::write(out.fd(), fresh.data(), fresh.size()), ssize_t(fresh.size()));
        EXPECT_EQ(out.commit("test"), c.result) << std::strerror(c.result);
        const std::vector<uint8_t>& want = c.result == 0 ? fresh : old;
        const std::vector<uint8_t> kept = contents(other);
        EXPECT_TRUE(kept == want) << "the file holds " << kept.size() << " bytes, "
                                  << std::count(kept.begin(), kept.end(), 2) << " of them new";
        EXPECT_TRUE(contents(file) == kept);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
        if (c.result != 0) {
            // The zeros put into the holes before the disk filled are given back.
            struct stat after {};
            ASSERT_EQ(::stat(file.c_str(), &after), 0);
            EXPECT_EQ(after.st_blocks, before.st_blocks)
                << "the file keeps " << (after.st_blocks - before.st_blocks) * 512 << " bytes more of the disk";
        }
    }
}

// A copy-on-write file system (btrfs, or XFS over blocks shared with a
// reflinked copy) with `left` bytes of room: its reservation succeeds and
// covers the growth past the old end, but every old byte overwritten takes
// a new block, as far as the room reaches.
struct CopyOnWrite {
    static inline off_t left = 0, old_end = 0;
    static int reserve(int, int, off_t, off_t) { return 0; }
    static ssize_t write_at(int fd, const void* data, std::size_t bytes, off_t at) {
        if (at >= old_end) return ::pwrite(fd, data, bytes, at);
        if (left == 0) {
            errno = ENOSPC;
            return -1;
        }
        const std::size_t n = std::min({bytes, std::size_t(old_end - at), std::size_t(left)});
        const ssize_t w = ::pwrite(fd, data, n, at);
        if (w > 0) left -= w;
        return w;
    }
    static bool copy_on_write(int, off_t) { return true; }
    static off_t free_space(int) { return left; }
};

// A copy-on-write file system too full to overwrite the shared file's old
// bytes, though its reservation succeeded: the copy fails before the first
// old byte with every link whole; with room for the old range it lands,
// grown or cut short.
// Where the file system beneath cannot be seen (a FUSE mount over btrfs, a
// share), an overwrite is taken to need room as on one that copies on write.
TEST(AtomicFile, FileSystemsThatMayCopyOnWriteIncludeThoseOverAnother) {
    const struct {
        const char* name;
        unsigned long type;
        bool may;
    } cases[] = {{"btrfs", 0x9123683e, true}, {"fuse", 0x65735546, true},     {"nfs", 0x6969, true},
                 {"smb2", 0xfe534d42, true},  {"overlay", 0x794c7630, true}, {"ext4", 0xef53, false},
                 {"tmpfs", 0x01021994, false}, {"xfs (by its extents)", 0x58465342, false}};
    for (const auto& c : cases) EXPECT_EQ(file_system_may_copy_on_write(c.type), c.may) << c.name;
}

TEST(AtomicFile, ACopyOnWriteFileSystemOverwritesOnlyWithRoomForTheOldBytes) {
    test::TempDir dir;
    const fs::path file = dir / "mix.wav", other = dir / "other.wav";
    struct Case {
        off_t old_size, new_size, room;
        int result;
    };
    const Case cases[] = {
        {300000, 300000, 299999, ENOSPC},  // one byte short
        {100000, 300000, 60000, ENOSPC},   // the growth is reserved, the overwrite is not
        {300000, 300000, 300000, 0},
        {300000, 100000, 100000, 0},       // only the bytes overwritten need room
        {100000, 300000, 100000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "old " << c.old_size << ", new " << c.new_size << ", room " << c.room);
        fs::remove(file);
        fs::remove(other);
        std::vector<uint8_t> old(std::size_t(c.old_size));
        for (std::size_t i = 0; i < old.size(); ++i) old[i] = uint8_t(i % 251 + 1);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(old.data()), old.size());
        fs::create_hard_link(file, other);
        const std::vector<uint8_t> fresh(std::size_t(c.new_size), 0);
        AtomicReplacement out;
        ASSERT_EQ(out.open(file, AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace), 0);
        ASSERT_TRUE(out.in_place());
        AtomicReplacementTestSeam::set_copy_calls(out, &CopyOnWrite::reserve, &CopyOnWrite::write_at);
        AtomicReplacementTestSeam::set_space_calls(out, &CopyOnWrite::copy_on_write, &CopyOnWrite::free_space);
        CopyOnWrite::left = c.room;
        CopyOnWrite::old_end = c.old_size;
        ASSERT_EQ(::write(out.fd(), fresh.data(), fresh.size()), ssize_t(fresh.size()));
        const int committed = out.commit("test");
        EXPECT_EQ(committed, c.result) << std::strerror(committed);
        const std::vector<uint8_t>& want = c.result == 0 ? fresh : old;
        const std::vector<uint8_t> kept = contents(other);
        EXPECT_TRUE(kept == want) << "the file holds " << kept.size() << " bytes, "
                                  << std::count(kept.begin(), kept.end(), 0) << " of them new";
        EXPECT_TRUE(contents(file) == kept);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
}

// A file its user may write but not read, on a file system that reports no
// holes: the copy cannot find its holes, and its block count cannot rule
// them out (it counts blocks reserved past the end too, and the file
// system's own), so it goes on only where the disk's free space covers
// every old byte, holes or not; otherwise it is refused before any byte
// lands, every link keeping its old bytes. Run as an unprivileged user in a
// child process, since the superuser reads every file.
TEST(AtomicFile, AWriteOnlyFileWithHolesNoneCanFindIsKept) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const fs::path file = dir / "mix.wav", other = dir / "other.wav";
    constexpr off_t kOld = 352888;
    // Sparse: 4 KiB of data, the rest a hole; Covered: the same, with space
    // reserved past the end, so its blocks cover its length; Dense: no hole.
    enum class Layout { Sparse, Covered, Dense };
    struct Case {
        Layout layout;
        off_t room;
        int result;
    };
    const Case cases[] = {
        {Layout::Sparse, 200000, kHolesUnseen}, {Layout::Covered, 200000, kHolesUnseen},
        {Layout::Dense, 200000, kHolesUnseen},  {Layout::Sparse, 400000, 0},
        {Layout::Dense, 400000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layout " << int(c.layout) << ", room " << c.room);
        fs::remove(file);
        fs::remove(other);
        const bool sparse = c.layout != Layout::Dense;
        std::vector<uint8_t> old(std::size_t(kOld), sparse ? 0 : 5);
        for (std::size_t i = 0; i < 4096; ++i) old[i] = uint8_t(i * 7 + 1);
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const std::size_t written = sparse ? 4096 : old.size();
            ASSERT_EQ(::pwrite(fd, old.data(), written, 0), ssize_t(written));
            ASSERT_EQ(::ftruncate(fd, kOld), 0);
            if (sparse) {
                ASSERT_EQ(::lseek(fd, 0, SEEK_HOLE), 4096) << "the test folder's file system keeps no holes";
            }
            if (c.layout == Layout::Covered) {
                ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, kOld, kOld), 0) << std::strerror(errno);
                struct stat st {};
                ASSERT_EQ(::fstat(fd, &st), 0);
                ASSERT_GE(off_t(st.st_blocks) * 512, kOld);
            }
            ::close(fd);
        }
        ::chmod(file.c_str(), 0222);
        fs::create_hard_link(file, other);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
            if (::open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0) ::_exit(11);  // it must not be readable
            const std::vector<uint8_t> fresh(std::size_t(kOld), 2);
            AtomicReplacement out;
            if (out.open(file, AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace) != 0 ||
                !out.in_place())
                ::_exit(12);
            AtomicReplacementTestSeam::set_copy_calls(out, &NoReservation::reserve, &SparseNoReservation::write_at);
            AtomicReplacementTestSeam::set_hole_seek(out, &NoHoleReports::seek);
            AtomicReplacementTestSeam::set_space_calls(
                out, [](int, off_t) { return false; }, &SparseNoReservation::free_space);
            SparseNoReservation::left = c.room;
            if (::write(out.fd(), fresh.data(), fresh.size()) != ssize_t(fresh.size())) ::_exit(13);
            const int committed = out.commit("test");
            if (committed != c.result) {
                std::fprintf(stderr, "the commit returned %d (%s)\n", committed, std::strerror(committed));
                ::_exit(14);
            }
            ::_exit(0);
        }
        EXPECT_EQ(exit_status(child), 0);
        const std::vector<uint8_t> kept = contents(other);
        EXPECT_TRUE(kept == (c.result == 0 ? std::vector<uint8_t>(std::size_t(kOld), 2) : old))
            << "the file holds " << kept.size() << " bytes, " << std::count(kept.begin(), kept.end(), 2)
            << " of them new";
        EXPECT_TRUE(contents(file) == kept);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
        if (c.result != 0) {
            struct stat after {};
            ASSERT_EQ(::stat(file.c_str(), &after), 0);
            EXPECT_EQ(after.st_blocks, before.st_blocks);
        }
    }
}

// A disk too full for the new bytes: the reservation takes half of what it
// asked for, then fails, as fallocate does when the disk fills part way.
struct ReservationFillsUp {
    static int reserve(int fd, int mode, off_t at, off_t bytes) {
        if (::fallocate(fd, mode, at, bytes / 2) != 0) return -1;
        errno = ENOSPC;
        return -1;
    }
};

// The copy's reservation fails part way: the render fails with every link's
// old bytes, and the file takes no more of the disk than it took before,
// whether the reservation took blocks past its end or in its holes.
TEST(AtomicFile, AFailedReservationGivesBackTheSpaceItTook) {
    test::TempDir dir;
    const fs::path file = dir / "mix.wav", other = dir / "other.wav";
    {
        const int probe = ::open((dir / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(probe, 0);
        const bool reserves = ::fallocate(probe, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
        ::close(probe);
        fs::remove(dir / "probe");
        if (!reserves) GTEST_SKIP() << "the test folder's file system takes no space reservation";
    }
    struct Case {
        const char* what;
        std::size_t old_size, data, new_size;
    };
    const Case cases[] = {
        {"dense, growing", 200000, 200000, 1000000},
        {"sparse, as long", 1000000, 4096, 1000000},
        {"sparse, growing", 600000, 4096, 1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        fs::remove(other);
        std::vector<uint8_t> old(c.old_size, 0);
        for (std::size_t i = 0; i < c.data; ++i) old[i] = uint8_t(i * 13 + 5);
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, old.data(), c.data, 0), ssize_t(c.data));
            ASSERT_EQ(::ftruncate(fd, off_t(c.old_size)), 0);
            ::close(fd);
        }
        fs::create_hard_link(file, other);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        const std::vector<uint8_t> fresh(c.new_size, 2);
        AtomicReplacement out;
        ASSERT_EQ(out.open(file, AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace), 0);
        ASSERT_TRUE(out.in_place());
        AtomicReplacementTestSeam::set_copy_calls(out, &ReservationFillsUp::reserve, nullptr);
        ASSERT_EQ(::write(out.fd(), fresh.data(), fresh.size()), ssize_t(fresh.size()));
        EXPECT_EQ(out.commit("test"), ENOSPC);
        EXPECT_TRUE(contents(other) == old);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_blocks, before.st_blocks)
            << "the file keeps " << (after.st_blocks - before.st_blocks) * 512 << " bytes more of the disk";
    }
}

// Every temporary left anywhere under `root`.
std::vector<std::string> temporaries_under(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind(".zr", 0) == 0) found.push_back(entry.path().string());
    return found;
}

// Another program moves the output's folder while the render is written.
// With nothing put in its place, the render lands in the folder under its
// name, wherever the folder went (a link of a hard-linked file too), and an
// abandoned one leaves no temporary there. With another folder put in its
// place (a new one, or a link to one) the path no longer leads to the folder
// the render went to: the commit says so, writes nothing anywhere and leaves
// no temporary.
TEST(AtomicFile, AFolderMovedWhileWrittenKeepsItsFileOrFailsWhenReplaced) {
    test::TempDir dir;
    const std::vector<uint8_t> old = {'o', 'l', 'd'}, other = {'o', 't', 'h'}, fresh(70000, 7);
    enum class Then { Abandoned, Committed, NewFolder, Link };
    for (const auto links : {AtomicReplacement::HardLinks::Separate, AtomicReplacement::HardLinks::InPlace}) {
        for (const Then then : {Then::Abandoned, Then::Committed, Then::NewFolder, Then::Link}) {
            const bool in_place = links == AtomicReplacement::HardLinks::InPlace;
            const bool replaced = then == Then::NewFolder || then == Then::Link;
            SCOPED_TRACE(testing::Message() << (in_place ? "in place" : "renamed over") << ", case " << int(then));
            for (const char* name : {"moved", "out", "elsewhere"}) fs::remove_all(dir / name);
            fs::create_directory(dir / "out");
            fs::create_directory(dir / "elsewhere");
            ASSERT_EQ(write_file_atomically(dir / "out" / "mix.wav", old, "test"), 0);
            ASSERT_EQ(write_file_atomically(dir / "elsewhere" / "mix.wav", other, "test"), 0);
            if (in_place) fs::create_hard_link(dir / "out" / "mix.wav", dir / "out" / "kept.wav");
            AtomicReplacement file;
            ASSERT_EQ(file.open(dir / "out" / "mix.wav", AtomicReplacement::Access::Shared, links), 0);
            ASSERT_EQ(file.in_place(), in_place);
            ASSERT_EQ(::write(file.fd(), fresh.data(), fresh.size()), ssize_t(fresh.size()));
            fs::rename(dir / "out", dir / "moved");
            if (then == Then::Link) fs::create_directory_symlink("elsewhere", dir / "out");
            if (then == Then::NewFolder) fs::copy(dir / "elsewhere", dir / "out");
            if (then == Then::Abandoned) {
                file.abandon();
            } else {
                const int result = file.commit("test");
                EXPECT_EQ(result, replaced ? kFolderReplaced : 0) << std::strerror(result);
            }
            const std::vector<uint8_t>& want = then == Then::Committed ? fresh : old;
            EXPECT_TRUE(contents(dir / "moved" / "mix.wav") == want);
            if (in_place) {
                EXPECT_TRUE(contents(dir / "moved" / "kept.wav") == want);
            }
            if (replaced) {
                EXPECT_TRUE(contents(dir / "out" / "mix.wav") == other);
            } else {
                EXPECT_FALSE(fs::exists(dir / "out"));
            }
            EXPECT_TRUE(contents(dir / "elsewhere" / "mix.wav") == other);
            EXPECT_EQ(temporaries_under(dir.path()), std::vector<std::string>{});
        }
    }
}

// A relative path names the folder the working folder held at the open:
// another thread changing the working folder before the commit moves no
// folder, so the file lands where the path led then, whether renamed over
// or copied into (another hard link), and the other folder is untouched.
TEST(AtomicFile, ARelativePathLandsInTheFolderOpenedWhenTheWorkingFolderChanges) {
    test::TempDir dir;
    for (const char* side : {"A", "B"}) fs::create_directories(dir / side / "out");
    const fs::path home = fs::current_path();
    const std::vector<uint8_t> old = {'o', 'l', 'd'}, fresh(5000, 7);
    for (const char* name : {"out/mix.wav", "mix.wav"})
    for (const auto links : {AtomicReplacement::HardLinks::Separate, AtomicReplacement::HardLinks::InPlace}) {
        const bool in_place = links == AtomicReplacement::HardLinks::InPlace;
        SCOPED_TRACE(testing::Message() << name << (in_place ? ", hard-linked" : ""));
        const fs::path file = dir / "A" / name, link = dir / "linked.wav";
        fs::remove(link);
        ASSERT_EQ(write_file_atomically(file, old, "test"), 0);
        if (in_place) fs::create_hard_link(file, link);
        fs::current_path(dir / "A");
        AtomicReplacement out;
        const int opened = out.open(name, AtomicReplacement::Access::Shared, links);
        const bool copied = out.in_place();
        fs::current_path(dir / "B");
        int committed = -1;
        if (opened == 0 && ::write(out.fd(), fresh.data(), fresh.size()) == ssize_t(fresh.size()))
            committed = out.commit("test");
        fs::current_path(home);
        ASSERT_EQ(opened, 0) << std::strerror(opened);
        EXPECT_EQ(copied, in_place);
        EXPECT_EQ(committed, 0) << std::strerror(committed);
        EXPECT_TRUE(contents(file) == fresh);
        if (in_place) {
            EXPECT_TRUE(contents(link) == fresh);
        }
        EXPECT_FALSE(fs::exists(dir / "B" / name));
        EXPECT_EQ(temporaries_under(dir.path()), std::vector<std::string>{});
    }
}

// An output path just short of the system's length limit, with a short
// name: the path can be made, so it is written, whether renamed over or
// copied into (another hard link).
TEST(AtomicFile, APathJustShortOfTheLengthLimitIsWritten) {
    test::TempDir dir;
    fs::path folder = dir.path();
    // 4094 bytes with a name of one byte: the limit of 4096 holds the NUL.
    while (folder.string().size() < 4092 - 201) folder /= std::string(200, 'f');
    folder /= std::string(4092 - folder.string().size() - 1, 'g');
    ASSERT_EQ(folder.string().size(), 4092u);
    fs::create_directories(folder);
    const fs::path path = folder / "n";
    ASSERT_EQ(path.string().size(), 4094u);
    const std::vector<uint8_t> old = {'o', 'l', 'd'}, fresh(5000, 7);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << "the path cannot be made: " << std::strerror(errno);
        ASSERT_EQ(::write(fd, old.data(), old.size()), 3);
        ::close(fd);
    }
    EXPECT_EQ(write_file_atomically(path, fresh, "test"), 0);
    EXPECT_TRUE(contents(path) == fresh);
    ASSERT_EQ(::link(path.c_str(), (folder / "k").c_str()), 0);
    AtomicReplacement file;
    ASSERT_EQ(file.open(path, AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace), 0);
    ASSERT_TRUE(file.in_place());
    ASSERT_EQ(::write(file.fd(), old.data(), old.size()), 3);
    EXPECT_EQ(file.commit("test"), 0);
    EXPECT_TRUE(contents(path) == old);
    EXPECT_TRUE(contents(folder / "k") == old);
    EXPECT_EQ(temporaries_under(dir.path()), std::vector<std::string>{});
}

// A file mounted over its name (a bind-mounted file, as a container's
// configuration files are) can be written but never renamed over: it is
// written in place, whether it comes from another file system or from the
// same one. The mounts are made in a mount namespace of a child of its own.
TEST(AtomicFile, AMountedFileIsWrittenInPlace) {
    test::TempDir dir;
    enum { kLanded = 0, kNoNamespace = 77 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without the superuser's rights, a user namespace of one's own gives
        // them over its mounts (the user keeps its own id there).
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        const auto write_text = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.close();
            return bool(out);
        };
        if (uid != 0 && (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_text("/proc/self/setgroups", "deny") ||
                         !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                         !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
            ::_exit(kNoNamespace);
        if ((uid == 0 && ::unshare(CLONE_NEWNS) != 0) || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kNoNamespace);
        fs::create_directory(dir / "other");
        if (::mount("tmpfs", (dir / "other").c_str(), "tmpfs", 0, "size=4m") != 0) ::_exit(kNoNamespace);
        const std::vector<uint8_t> old = {'o', 'l', 'd'}, fresh(70000, 7);
        int step = 1;
        for (const char* source : {"other/real.wav", "same.wav"}) {
            const fs::path real = dir / source, out = dir / (std::string("mounted_") + source[0] + ".wav");
            if (write_file_atomically(real, old, "test") != 0 || write_file_atomically(out, {}, "test") != 0)
                ::_exit(step);
            if (::mount(real.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
            AtomicReplacement file;
            const int opened = file.open(out, AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace);
            const bool in_place = file.in_place();
            int committed = -1;
            if (opened == 0 && ::write(file.fd(), fresh.data(), fresh.size()) == ssize_t(fresh.size()))
                committed = file.commit("test");
            const bool landed = contents(real) == fresh;
            if (!in_place || committed != 0 || !landed) {
                std::fprintf(stderr, "%s: open %d, in place %d, commit %d (%s), the mounted file holds the render: %d\n",
                             source, opened, int(in_place), committed, std::strerror(committed), int(landed));
                ::_exit(10 + step);
            }
            ::umount(out.c_str());
            ++step;
        }
        ::umount((dir / "other").c_str());
        ::_exit(kLanded);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace to be had here";
    EXPECT_EQ(WEXITSTATUS(status), kLanded);
    std::vector<std::string> temporaries = temporaries_under(dir.path());
    EXPECT_EQ(temporaries, std::vector<std::string>{});
}

TEST(AtomicFile, AReadOnlySharedFileIsRefusedAndKept) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const char* name : {"locked.wav", "open.wav"}) {
        std::ofstream(dir / name, std::ios::binary).write("old", 3);
    }
    ::chmod((dir / "locked.wav").c_str(), 0444);
    ::chmod((dir / "open.wav").c_str(), 0666);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        AtomicReplacement locked;
        if (locked.open(dir / "locked.wav", AtomicReplacement::Access::Shared,
                        AtomicReplacement::HardLinks::InPlace) != EACCES)
            ::_exit(11);
        AtomicReplacement open;
        if (open.open(dir / "open.wav", AtomicReplacement::Access::Shared, AtomicReplacement::HardLinks::InPlace) != 0)
            ::_exit(12);
        if (::write(open.fd(), "new", 3) != 3 || open.commit("test") != 0) ::_exit(13);
        ::_exit(0);
    }
    EXPECT_EQ(exit_status(child), 0);
    EXPECT_EQ(contents(dir / "locked.wav"), old);
    EXPECT_EQ(contents(dir / "open.wav"), (std::vector<uint8_t>{'n', 'e', 'w'}));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

// A file its user may write, in a folder it may not: one with other hard
// links is written in place, so its temporary is made elsewhere; a file
// with one link would need a rename in the folder, so it is refused as the
// folder refuses. Run as an unprivileged user in a child process.
TEST(AtomicFile, ALinkedFileInAFolderThatRefusesTemporariesIsWrittenInPlace) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path folder = dir / "locked";
    fs::create_directory(folder);
    for (const char* name : {"mix.wav", "single.wav"}) std::ofstream(folder / name, std::ios::binary).write("old", 3);
    fs::create_hard_link(folder / "mix.wav", folder / "kept.wav");
    for (const char* name : {"mix.wav", "single.wav"}) ::chmod((folder / name).c_str(), 0666);
    ::chmod(folder.c_str(), 0555);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        AtomicReplacement linked;
        const int opened = linked.open(folder / "mix.wav", AtomicReplacement::Access::Shared,
                                       AtomicReplacement::HardLinks::InPlace);
        if (opened != 0) {
            std::fprintf(stderr, "the linked file: %s\n", std::strerror(opened));
            ::_exit(11);
        }
        if (::write(linked.fd(), "new", 3) != 3 || linked.commit("test") != 0) ::_exit(12);
        AtomicReplacement single;
        if (single.open(folder / "single.wav", AtomicReplacement::Access::Shared,
                        AtomicReplacement::HardLinks::InPlace) != EACCES)
            ::_exit(13);
        ::_exit(0);
    }
    const int status = exit_status(child);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(status, 0);
    const std::vector<uint8_t> fresh = {'n', 'e', 'w'}, old = {'o', 'l', 'd'};
    EXPECT_EQ(contents(folder / "mix.wav"), fresh);
    EXPECT_EQ(contents(folder / "kept.wav"), fresh);
    EXPECT_EQ(contents(folder / "single.wav"), old);
    EXPECT_EQ(temporaries_under(dir.path()), std::vector<std::string>{});
}

TEST(AtomicFile, TheUmaskIsReadWithoutChangingIt) {
    const mode_t before = ::umask(027);
    EXPECT_EQ(current_umask(), 027u);
    EXPECT_EQ(::umask(before), 027u);
}

TEST(RegularFile, ReadsRegularFilesWithinTheBoundOnly) {
    test::TempDir dir;
    const std::vector<uint8_t> bytes(100, 3);
    ASSERT_EQ(write_file_atomically(dir / "ok.bin", bytes, "test"), 0);
    std::vector<uint8_t> out = {9};
    EXPECT_EQ(read_regular_file(dir / "ok.bin", 100, out), 0);
    EXPECT_EQ(out, bytes);
    ASSERT_EQ(write_file_atomically(dir / "empty.bin", {}, "test"), 0);
    EXPECT_EQ(read_regular_file(dir / "empty.bin", 100, out), 0);
    EXPECT_TRUE(out.empty());

    out = {9};
    EXPECT_EQ(read_regular_file(dir / "ok.bin", 99, out), EFBIG);  // one byte over
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(dir / "fifo", 100, out), EINVAL);  // and no wait for a writer
    EXPECT_EQ(read_regular_file("/dev/zero", 100, out), EINVAL);
    EXPECT_EQ(read_regular_file(dir.path(), 100, out), EINVAL);
    EXPECT_EQ(read_regular_file(dir / "missing", 100, out), ENOENT);
    fs::create_symlink(dir / "ok.bin", dir / "link");
    EXPECT_EQ(out, std::vector<uint8_t>{9});  // untouched by every failure
    EXPECT_EQ(read_regular_file(dir / "link", 100, out), 0);
}

}  // namespace
}  // namespace zendri::plugin_io
