/*
 * Exercises the guarded reads, the link-free folder walk and the atomic writes against real files,
 * links, FIFOs and devices. Each test builds its own temporary folder, makes a call, compares the
 * outcome or exact error text, and in most save tests looks at the disk again to see what was kept
 * and that no staging file remains. Races are made repeatable by a hook that edits the folder, or
 * throws, at a chosen step of a save. Locking and concurrent reading are also tested with a second
 * process, which has to be running before the checked saves start and is waited for afterwards.
 */
#include "amp/core/file_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "amp/core/asset_test_support.h"

extern char** environ;

namespace zendri::amp::file_detail {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

using ts::pattern;
// Yields the message of the exception a call throws; a call that returns normally gives "(no
// error)", which the factory test compares against.
const auto read_error = [](const auto& call) { return ts::error_of(call); };

// Uses lstat, so a link reports its own inode and not its target's. A failed lookup gives 0.
ino_t inode(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Looks only at the top level of the folder, which is enough because the saves tested here stage
// next to their destination. The literal has to stay equal to kStagingPrefix, or this check would
// pass without finding anything.
bool staging_left(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".amp-save-", 0) == 0) return true;
  }
  return false;
}

// An observer whose steps run a test's own action.
struct StepHook {
  // The step, 0 to 5, at which the action runs; the other steps pass without effect.
  std::uint32_t at;
  std::function<void()> action;
  // Static because Observer holds a plain function pointer; the hook's address travels through the
  // context integer. An exception from the action leaves through here into the running save, which
  // ObserverFailuresAndLimits depends on.
  static void call(std::uint32_t step, std::uintptr_t context) {
    auto* hook = reinterpret_cast<StepHook*>(context);
    if (step == hook->at) hook->action();
  }
  // The observer carries this object's address, so the hook must stay alive and in place until the
  // save returns.
  Observer observer() { return {&StepHook::call, reinterpret_cast<std::uintptr_t>(this)}; }
};

TEST(AmpFiles, GuardedReadRefusals) {
  ts::TempDir dir;
  ts::write_bytes(dir / "ten", pattern(10, 1));
  fs::create_symlink(dir / "ten", dir / "link");
  fs::create_directory(dir / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears. A read that opened first
  // and examined later would therefore hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The limit is inclusive: ten bytes pass with a limit of 10, while the table below has the same
  // file refused with 9.
  EXPECT_EQ(read(dir / "ten", 10), pattern(10, 1));
  struct Case {
    fs::path path;
    std::size_t limit;
    const char* error;
  };
  // A missing file and a link share one message, whereas a folder, FIFO or device gets another.
  // The name with byte 0xFF, which cannot occur in UTF-8, is refused like the empty path.
  const Case cases[] = {
      {dir / "missing", 100, "File is missing, inaccessible or a symlink"},
      {dir / "link", 100, "File is missing, inaccessible or a symlink"},
      {dir / "folder", 100, "Expected a regular file"},
      {dir / "fifo", 100, "Expected a regular file"},  // and does not block
      {"/dev/null", 100, "Expected a regular file"},
      {dir / "ten", 9, "File exceeds its byte limit"},
      {"/proc/self/status", 1 << 20, "File changed while reading"},  // size 0, grows as read
      {dir / "bad\xFF", 100, "Invalid file path"},
      {"", 100, "Invalid file path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error([&] { read(c.path, c.limit); }), c.error) << c.path;
  }
  // A file that holds fewer bytes than it claims ends early.
  const fs::path short_file = "/sys/kernel/mm/transparent_hugepage/enabled";
  // This sysfs entry exists only on some kernels, so the case is skipped elsewhere. Such entries
  // report a full page as their size but deliver just a short line.
  if (fs::exists(short_file)) {
    EXPECT_EQ(read_error([&] { read(short_file, 1 << 20); }), "File read failed or changed");
  }
  // An invalid descriptor gives the missing-file message, so the result of a failed guarded open
  // can be handed straight to read_descriptor.
  EXPECT_EQ(read_error([] { read_descriptor(-1, 1); }), "File is missing, inaccessible or a symlink");

  Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(read_at(folder.get(), "ten", 10), pattern(10, 1));
  EXPECT_EQ(read_error([&] { read_at(folder.get(), "link", 10); }),
            "File is missing, inaccessible or a symlink");
}

TEST(AmpFiles, WalkNeverFollowsLinks) {
  ts::TempDir dir;
  fs::create_directories(dir / "root/a/b");
  ts::write_bytes(dir / "root/a/b/x.nam", pattern(5, 2));
  ts::write_bytes(dir / "root/a/plain", pattern(5, 3));
  fs::create_directory_symlink(dir / "root/a", dir / "root/alias");  // points inside the root
  fs::create_symlink(dir / "root/a/b/x.nam", dir / "root/a/b/linked.nam");
  ASSERT_EQ(::mkfifo((dir / "root/a/pipe").c_str(), 0600), 0);

  struct Case {
    fs::path root;
    const char* relative;
    OpenOutcome outcome;
  };
  // The alias stays within the root and is still refused, so the rule concerns the link itself and
  // not where it leads. The ".." path would resolve to an existing file, yet it ends as
  // not_directory. A folder as the last component is not_regular, while a plain file in the middle
  // is not_directory.
  const Case cases[] = {
      {dir / "root", "a/b/x.nam", OpenOutcome::opened},
      {dir / "root", "alias/b/x.nam", OpenOutcome::symlink},
      {dir / "root", "a/b/linked.nam", OpenOutcome::symlink},
      {dir / "root", "a/plain/x.nam", OpenOutcome::not_directory},
      {dir / "root", "a/pipe", OpenOutcome::not_regular},
      {dir / "root", "a/b", OpenOutcome::not_regular},
      {dir / "root", "a/missing/x.nam", OpenOutcome::missing},
      {dir / "root", "a/../a/b/x.nam", OpenOutcome::not_directory},
      {dir / "nowhere", "a/b/x.nam", OpenOutcome::missing},
      {"", "a/b/x.nam", OpenOutcome::missing},
  };
  for (const Case& c : cases) {
    // Left uninitialised on purpose of the check: open_beneath has to set the outcome on success
    // as well as on each refusal in the table.
    OpenOutcome outcome;
    Descriptor fd = open_beneath(c.root, c.relative, outcome);
    EXPECT_EQ(outcome, c.outcome) << c.relative;
    EXPECT_EQ(fd.valid(), c.outcome == OpenOutcome::opened) << c.relative;
  }
  // Absolute paths: examined before opening, so a link or device is never opened.
  OpenOutcome outcome;
  // With an absolute path the directory argument is ignored by the system, so AT_FDCWD only fills
  // the place.
  EXPECT_FALSE(open_regular_at(AT_FDCWD, (dir / "root/a/b/linked.nam").c_str(), outcome).valid());
  EXPECT_EQ(outcome, OpenOutcome::symlink);
  EXPECT_FALSE(open_regular_at(AT_FDCWD, "/dev/zero", outcome).valid());
  EXPECT_EQ(outcome, OpenOutcome::not_regular);
  Descriptor fd = open_regular_at(AT_FDCWD, (dir / "root/a/b/x.nam").c_str(), outcome);
  EXPECT_EQ(outcome, OpenOutcome::opened);
  EXPECT_EQ(read_descriptor(fd.get(), 5), pattern(5, 2));
}

TEST(AmpFiles, NewFilesArePublishedOnlyWhereNothingExists) {
  ts::TempDir dir;
  const Bytes data = pattern(1001, 4);
  const SaveResult saved = atomic_write(dir / "a.ampstate", data, std::nullopt);
  EXPECT_EQ(saved.status, 0u);
  EXPECT_TRUE(saved.published);
  EXPECT_TRUE(saved.error.empty());
  EXPECT_EQ(saved.sha256, sha256(data));
  EXPECT_EQ(ts::read_bytes(dir / "a.ampstate"), data);
  EXPECT_FALSE(staging_left(dir.path()));
  // The lock file outlives the save. It and the published file are both readable and writable by
  // the owner alone.
  struct stat lock{};
  ASSERT_EQ(::lstat((dir / ".zendri-amp-save.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  struct stat file{};
  ASSERT_EQ(::lstat((dir / "a.ampstate").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  // Passing nullopt means that the name must be free, so a second save is a conflict and the first
  // contents stay.
  const SaveResult again = atomic_write(dir / "a.ampstate", pattern(5, 5), std::nullopt);
  EXPECT_EQ(again.status, 1u);
  EXPECT_EQ(again.error, "Destination changed or already exists");
  EXPECT_EQ(ts::read_bytes(dir / "a.ampstate"), data);

  // fs::exists follows links and would call this name free. The save must count the link itself as
  // an occupant, neither replacing it nor creating the file it points to.
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  EXPECT_EQ(atomic_write(dir / "dangling", data, std::nullopt).status, 1u);
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // Someone else creates the name between the check and the publication.
  StepHook racer{2, [&] { ts::write_bytes(dir / "b.ampstate", {9}); }};
  // Step 2 comes after the name was found free, so only the publication itself can notice the new
  // file. The message differs from the earlier conflict, which shows which of the two checks
  // caught it.
  const SaveResult raced = atomic_write(dir / "b.ampstate", data, std::nullopt, racer.observer());
  EXPECT_EQ(raced.status, 1u);
  EXPECT_EQ(raced.error, "Destination was created by another writer");
  EXPECT_FALSE(raced.published);
  EXPECT_EQ(ts::read_bytes(dir / "b.ampstate"), Bytes{9});
  EXPECT_FALSE(staging_left(dir.path()));
}

TEST(AmpFiles, ReplacementRequiresTheDigestReadBefore) {
  ts::TempDir dir;
  const fs::path target = dir / "s.ampstate";
  const Bytes first = pattern(300, 1), second = pattern(400, 2);
  ts::write_bytes(target, first);
  const ino_t before = inode(target);

  // The expected digest must describe the contents now on disk. Here it is that of the new bytes,
  // so the save stops and the old file stays.
  const SaveResult wrong = atomic_write(target, second, sha256(second));
  EXPECT_EQ(wrong.status, 1u);
  EXPECT_EQ(wrong.error, "File changed since it was read; previous file retained");
  EXPECT_EQ(ts::read_bytes(target), first);

  // A digest promises an existing file; when none is there the save reports a conflict instead of
  // creating one.
  const SaveResult missing = atomic_write(dir / "none", second, sha256(first));
  EXPECT_EQ(missing.status, 1u);
  EXPECT_EQ(missing.error, "Destination changed or already exists");

  const SaveResult ok = atomic_write(target, second, sha256(first));
  EXPECT_EQ(ok.status, 0u);
  EXPECT_EQ(ts::read_bytes(target), second);
  // A new inode shows that the name was switched to another file and the old one was not
  // overwritten in place, so a reader holding the old file keeps complete contents.
  EXPECT_NE(inode(target), before);
  EXPECT_FALSE(staging_left(dir.path()));

  // The file is swapped for an identical copy (new inode), removed or rewritten mid-save.
  const std::function<void()> edits[] = {
      [&] {
        // The bytes and digest are the same as before; only the file's identity differs. Comparing
        // digests alone would miss this swap.
        ts::write_bytes(dir / "copy", second);
        fs::rename(dir / "copy", target);
      },
      [&] { fs::remove(target); },
      [&] { ts::write_bytes(target, Bytes(kMaxRereadBytes + 1, 1)); },  // too large to re-check
  };
  for (const auto& edit : edits) {
    // Restores the starting contents, since the preceding edit left the target swapped or removed.
    ts::write_bytes(target, second);
    StepHook hook{2, edit};
    // The digest matches when the save begins, so the conflict can come only from the second look
    // taken after step 2.
    const SaveResult r = atomic_write(target, first, sha256(second), hook.observer());
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.error, "File changed during save; external edit retained");
    EXPECT_FALSE(staging_left(dir.path()));
  }
}

TEST(AmpFiles, ObserverFailuresAndLimits) {
  ts::TempDir dir;
  const Bytes data = pattern(64, 3);
  struct Case {
    std::uint32_t step;
    std::uint32_t status;
    bool published;
  };
  // Failures at steps 0 and 3 leave no destination and give status 3. At step 4 the file is
  // already in place, hence status 4 with published set. At step 5 the save is complete, so the
  // status stays 0 although the error text is still reported.
  for (const Case c : {Case{0, 3, false}, Case{3, 3, false}, Case{4, 4, true}, Case{5, 0, true}}) {
    const fs::path target = dir / ("f" + std::to_string(c.step));
    StepHook hook{c.step, [] { throw std::runtime_error("observer says no"); }};
    const SaveResult r = atomic_write(target, data, std::nullopt, hook.observer());
    EXPECT_EQ(r.status, c.status) << c.step;
    EXPECT_EQ(r.published, c.published) << c.step;
    EXPECT_EQ(r.error, "observer says no") << c.step;
    EXPECT_EQ(fs::exists(target), c.published) << c.step;
    EXPECT_FALSE(staging_left(dir.path())) << c.step;
  }

  // The limit is inclusive: 12 MiB, or 12582912 bytes, is saved, and one byte more is refused with
  // status 2 and an empty digest.
  const Bytes largest(kMaxWriteBytes, 0x5A);
  EXPECT_EQ(atomic_write(dir / "big", largest, std::nullopt).status, 0u);
  const Bytes too_big(kMaxWriteBytes + 1, 0x5A);
  const SaveResult refused = atomic_write(dir / "bigger", too_big, std::nullopt);
  EXPECT_EQ(refused.status, 2u);
  EXPECT_EQ(refused.error, "Persistence byte limit exceeded");
  EXPECT_TRUE(empty_digest(refused.sha256));
  EXPECT_FALSE(fs::exists(dir / "bigger"));

  // A bad path is found only once the save is under way, so it gives status 3, unlike the
  // oversized input above or the bad names below, which give 2.
  const SaveResult dots = atomic_write(dir / "..", data, std::nullopt);
  EXPECT_EQ(dots.status, 3u);
  EXPECT_EQ(dots.error, "Invalid destination path");
  const SaveResult nodir = atomic_write(dir / "absent/x", data, std::nullopt);
  EXPECT_EQ(nodir.error, "Cannot open destination directory");

  Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* bad : {"", "a/b"}) {
    const SaveResult r = atomic_write_at(folder.get(), bad, data, std::nullopt);
    EXPECT_EQ(r.status, 2u) << bad;
    EXPECT_EQ(r.error, "Expected a single file name") << bad;
  }
  EXPECT_EQ(atomic_write_at(folder.get(), "at.wav", data, std::nullopt).status, 0u);
  EXPECT_EQ(ts::read_bytes(dir / "at.wav"), data);
  // F_GETFD fails with -1 on a closed descriptor, so a non-negative result shows that
  // atomic_write_at only borrows the folder.
  EXPECT_GE(::fcntl(folder.get(), F_GETFD), 0);  // the caller's descriptor stays open
}

TEST(AmpFiles, SaveLockRefusesASecondWriter) {
  ts::TempDir dir;
  // Another open file description behaves as another process would.
  Descriptor other(::open((dir / ".zendri-amp-save.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // Held without blocking. The save that follows must return a conflict at once and not wait for
  // the lock.
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  const SaveResult r = atomic_write(dir / "x", Bytes{1, 2}, std::nullopt);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.error, "Another save is in progress");
  EXPECT_FALSE(fs::exists(dir / "x"));
  ::flock(other.get(), LOCK_UN);
  EXPECT_EQ(atomic_write(dir / "x", Bytes{1, 2}, std::nullopt).status, 0u);

  // A real second process holding the lock until its standard input closes.
  const std::string lock_path = (dir / ".zendri-amp-save.lock").string();
  const char* argv[] = {"/usr/bin/python3", "-c",
                        "import fcntl, sys\n"
                        "f = open(sys.argv[1], 'a')\n"
                        "fcntl.flock(f, fcntl.LOCK_EX)\n"
                        "sys.stdin.read()\n",
                        lock_path.c_str(), nullptr};
  int feed[2];
  // Close-on-exec keeps the child from inheriting the write end. If it did, its standard input
  // would never end and the waitpid below would hang. The copy made onto descriptor 0 does not
  // carry that flag, so the child still gets its input.
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(feed[0]);
  Descriptor probe(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  // Getting the lock here means that the child does not hold it yet, so it is released and tried
  // again after 10 ms. 500 rounds bound the wait to about five seconds.
  for (int i = 0; i < 500 && ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0; ++i) {
    ::flock(probe.get(), LOCK_UN);  // not taken yet by the other process
    ::usleep(10000);
  }
  // The result is kept and examined only after the pipe is closed and the child reaped, so a
  // failed expectation cannot leave the holder running.
  const SaveResult blocked = atomic_write(dir / "z", Bytes{3}, std::nullopt);
  ::close(feed[1]);  // lets the holder finish
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(blocked.status, 1u);
  EXPECT_EQ(blocked.error, "Another save is in progress");
  EXPECT_FALSE(fs::exists(dir / "z"));
  EXPECT_FALSE(staging_left(dir.path()));

  fs::remove(dir / ".zendri-amp-save.lock");
  // The link leads to an ordinary file that could be opened, so the refusal is due to the link
  // itself.
  fs::create_symlink(dir / "x", dir / ".zendri-amp-save.lock");
  EXPECT_EQ(atomic_write(dir / "y", Bytes{1}, std::nullopt).error, "Cannot open save lock");
}

TEST(AmpFiles, DestinationsInsideTheFactoryAreRefused) {
  ts::TempDir dir;
  fs::create_directories(dir / "factory/presets");
  fs::create_directories(dir / "user");
  // By its text the path through this link lies in the user folder, but it leads into the factory.
  // The check therefore has to compare resolved locations.
  fs::create_directory_symlink(dir / "factory/presets", dir / "user/shortcut");
  const std::string factory_error = "Factory originals are read-only; choose a user destination";
  EXPECT_EQ(read_error([&] { validate_destination(dir / "user/shortcut/p.amppreset", dir / "factory"); }),
            factory_error);
  EXPECT_EQ(read_error([&] { validate_destination(dir / "factory/presets/p", dir / "factory/"); }),
            factory_error);
  EXPECT_EQ(read_error([&] { validate_destination(dir / "user/p.amppreset", dir / "factory"); }),
            "(no error)");
  // "factory-2" merely begins with the factory's name. It must fail for its missing parent and not
  // be taken for a factory path.
  EXPECT_EQ(read_error([&] { validate_destination(dir / "factory-2/p", dir / "factory"); }),
            "Invalid destination path");  // parent missing
  EXPECT_EQ(read_error([&] { validate_destination(dir / "user/.", {}); }), "Invalid destination path");

  // Paths are compared by whole components: a folder counts as inside itself, a trailing slash
  // makes no difference, and "/a/bc" is not inside "/a/b".
  EXPECT_TRUE(inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(inside("/a/b", "/a/b/"));
  EXPECT_FALSE(inside("/a/bc", "/a/b"));
  EXPECT_FALSE(inside("/a", "/a/b"));
}

TEST(AmpFiles, ExclusiveRenameNeverReplaces) {
  ts::TempDir dir;
  ts::write_bytes(dir / "staged", {1});
  ts::write_bytes(dir / "taken", {2});
  Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The refused rename must also leave "staged" in place, because the next call moves that same
  // file.
  EXPECT_EQ(rename_exclusive(folder.get(), "staged", folder.get(), "taken"), EEXIST);
  EXPECT_EQ(ts::read_bytes(dir / "taken"), Bytes{2});
  EXPECT_EQ(rename_exclusive(folder.get(), "staged", folder.get(), "free"), 0);
  EXPECT_EQ(ts::read_bytes(dir / "free"), Bytes{1});
  EXPECT_FALSE(fs::exists(dir / "staged"));
}

// A separate reader process keeps reading while the file is replaced again
// and again; it must only ever see one of the complete versions.
TEST(AmpFiles, ConcurrentReaderNeverSeesAPartialFile) {
  ts::TempDir dir;
  const fs::path target = dir / "live.ampstate";
  // The versions differ in length, 262144 and 393233 bytes, as well as in content, so a truncated
  // or mixed file matches neither digest.
  const Bytes a = pattern(256 << 10, 11), b = pattern((384 << 10) + 17, 12);
  ASSERT_EQ(atomic_write(target, a, std::nullopt).status, 0u);

  const std::string script = (ts::source_root() / "tools/watch_atomic_file.py").string();
  const std::string stop = (dir / "stop").string();
  const std::string out = (dir / "reader.out").string();
  const std::string da = hex_digest(sha256(a)), db = hex_digest(sha256(b));
  const char* argv[] = {"/usr/bin/python3", script.c_str(), target.c_str(), stop.c_str(),
                        da.c_str(), db.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to a file, which serves first as the sign that it has started
  // and later as its report.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Wait until the reader runs, so the writes overlap its reads.
  for (int i = 0; i < 500 && ts::read_bytes(out).empty(); ++i) ::usleep(10000);

  // A fixed count, with pauses that give the reader turns even on a loaded machine.
  Bytes current = a;
  constexpr int kWrites = 40;
  for (int i = 0; i < kWrites; ++i) {
    // The file starts as a, so even rounds write b and odd rounds a, and each save changes the
    // contents. Each also passes the digest of the version before it, so a lost or foreign write
    // would show as a conflict.
    const Bytes& next = (i % 2 == 0) ? b : a;
    ASSERT_EQ(atomic_write(target, next, sha256(current)).status, 0u) << i;
    current = next;
    ::usleep(5000);
  }
  ts::write_bytes(stop, {});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const Bytes said = ts::read_bytes(out);
  const std::string report(said.begin(), said.end());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  // A clean exit alone is not enough: the report must also count two versions, so a run that did
  // not overlap the replacements cannot pass unnoticed.
  EXPECT_NE(report.find("versions=2"), std::string::npos) << report;
  RecordProperty("reader", report);
}

}  // namespace
}  // namespace zendri::amp::file_detail
