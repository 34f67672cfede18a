#include "installer/file_ops.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "installer/install_tree_test_support.h"

namespace zendri::installer {
namespace {

using namespace test;

// A bundle with nested folders, an executable file and a relative link inside.
void makeRichBundle(const fs::path& b) {
  makeBundle(b, "new library");
  writeFile(b / "Contents/Resources/presets/a.preset", "preset a");
  writeFile(b / "Contents/Resources/run.sh", "#!/bin/sh\n");
  fs::permissions(b / "Contents/Resources/run.sh", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("presets/a.preset", b / "Contents/Resources/current");
}

TEST(InstallerCopy, ReplacesTheOldBundleWholeAndKeepsInnerLinks) {
  TempDir t;
  makeRichBundle(t / "src/X.vst3");
  makeBundle(t / "dst/deep/X.vst3", "old library");
  writeFile(t / "dst/deep/X.vst3/stale.txt", "from the old version");

  ASSERT_EQ(installer::copy(t / "src/X.vst3", t / "dst/deep/X.vst3"), std::nullopt);
  std::string why;
  EXPECT_TRUE(sameTree(t / "src/X.vst3", t / "dst/deep/X.vst3", &why)) << why;
  EXPECT_TRUE(fs::is_symlink(t / "dst/deep/X.vst3/Contents/Resources/current"));
  EXPECT_EQ(read_text(t / "dst/deep/X.vst3/Contents/Resources/current"), "preset a");
  EXPECT_NE(fs::status(t / "dst/deep/X.vst3/Contents/Resources/run.sh").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(leftovers(t.path()), 0);

  // A missing parent chain is created; a single file copies as a file.
  writeFile(t / "src/X.clap", "clap");
  ASSERT_EQ(installer::copy(t / "src/X.clap", t / "new/a/b/X.clap"), std::nullopt);
  EXPECT_EQ(read_text(t / "new/a/b/X.clap"), "clap");
}

TEST(InstallerCopy, SourceReachedThroughALinkIsCopiedNotLinked) {
  TempDir t;
  makeRichBundle(t / "real/X.vst3");
  fs::create_directory_symlink(t / "real/X.vst3", t / "X.vst3");
  ASSERT_EQ(installer::copy(t / "X.vst3", t / "dst/X.vst3"), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(t / "dst/X.vst3"));
  EXPECT_TRUE(sameTree(t / "real/X.vst3", t / "dst/X.vst3"));
}

TEST(InstallerCopy, RefusesToCopyAFolderIntoItself) {
  TempDir t;
  makeBundle(t / "src/X.vst3", "library");
  Outcome err = installer::copy(t / "src", t / "src/inner/src");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("cannot hold a copy of itself"), std::string::npos) << *err;
  EXPECT_FALSE(fs::exists(t / "src/inner"));
  // Copying an item over itself leaves it as it was.
  ASSERT_EQ(installer::copy(t / "src/X.vst3", t / "src/X.vst3"), std::nullopt);
  EXPECT_EQ(read_text(t / "src/X.vst3/Contents/x86_64-linux/X.so"), "library");
  EXPECT_EQ(leftovers(t.path()), 0);
}

TEST(InstallerCopy, TakesThePlaceOfLinksWithoutTouchingTheirTargets) {
  TempDir t;
  makeBundle(t / "src/X.vst3", "new");
  makeBundle(t / "elsewhere/X.vst3", "someone else's");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;
  } cases[] = {
      {"link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(t / "elsewhere/X.vst3", at); }},
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(t / "nothing", at); }},
      {"plain file", [&](const fs::path& at) { writeFile(at, "file"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path at = t / "dst" / c.name / "X.vst3";
    fs::create_directories(at.parent_path());
    c.before(at);
    ASSERT_EQ(installer::copy(t / "src/X.vst3", at), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(at));
    EXPECT_TRUE(sameTree(t / "src/X.vst3", at));
  }
  EXPECT_EQ(read_text(t / "elsewhere/X.vst3/Contents/x86_64-linux/X.so"), "someone else's");
  EXPECT_EQ(leftovers(t.path()), 0);
}

TEST(InstallerCopy, LinkTakesThePlaceOfABundle) {
  TempDir t;
  makeBundle(t / "dst/X.vst3", "a real bundle");
  ASSERT_EQ(installer::link(t / "dst/X.vst3", t / "collection/X.vst3"), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(t / "dst/X.vst3"));
  EXPECT_EQ(fs::read_symlink(t / "dst/X.vst3"), t / "collection/X.vst3");  // dangling is allowed
  ASSERT_EQ(installer::link(t / "dst/X.vst3", t / "other/X.vst3"), std::nullopt);
  EXPECT_EQ(fs::read_symlink(t / "dst/X.vst3"), t / "other/X.vst3");
  EXPECT_EQ(leftovers(t.path()), 0);
}

TEST(InstallerCopy, ReplaceRemovesLinksNotTargetsAndIgnoresAbsentItems) {
  TempDir t;
  makeBundle(t / "target/X.vst3", "kept");
  fs::create_directory_symlink(t / "target/X.vst3", t / "link");
  fs::create_symlink(t / "nothing", t / "dangling");
  makeBundle(t / "folder", "gone");
  for (const char* name : {"link", "dangling", "folder", "absent"}) {
    EXPECT_EQ(replace(t / name), std::nullopt) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / name))) << name;
  }
  EXPECT_EQ(read_text(t / "target/X.vst3/Contents/x86_64-linux/X.so"), "kept");
}

// Copies of a read-only source (a package manager's store, a mounted image)
// stay replaceable by the next installation.
TEST(InstallerCopy, ReadOnlySourceGivesAReplaceableCopy) {
  TempDir t;
  makeBundle(t / "src/X.vst3", "v1");
  for (auto& e : fs::recursive_directory_iterator(t / "src/X.vst3")) fs::permissions(e.path(), fs::perms(0555));
  fs::permissions(t / "src/X.vst3", fs::perms(0555));
  withoutPermissionOverride([&] {
    ASSERT_EQ(installer::copy(t / "src/X.vst3", t / "dst/X.vst3"), std::nullopt);
    ASSERT_EQ(installer::copy(t / "src/X.vst3", t / "dst/X.vst3"), std::nullopt);
  });
  EXPECT_TRUE(sameTree(t / "src/X.vst3", t / "dst/X.vst3"));
}

TEST(InstallerCopy, UnreadableSourceFileLeavesTheEarlierInstallation) {
  TempDir t;
  makeRichBundle(t / "src/X.vst3");
  fs::permissions(t / "src/X.vst3/Contents/Resources/presets/a.preset", fs::perms::none);
  makeBundle(t / "dst/X.vst3", "old library");
  Outcome err;
  withoutPermissionOverride([&] { err = installer::copy(t / "src/X.vst3", t / "dst/X.vst3"); });
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("a.preset"), std::string::npos) << *err;
  EXPECT_NE(err->find("Permission denied"), std::string::npos) << *err;
  EXPECT_EQ(read_text(t / "dst/X.vst3/Contents/x86_64-linux/X.so"), "old library");
  EXPECT_EQ(leftovers(t.path()), 0);

  // A missing source fails the same way and leaves the old bundle too.
  err = installer::copy(t / "src/Missing.vst3", t / "dst/X.vst3");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("No such file or directory"), std::string::npos) << *err;
  EXPECT_EQ(read_text(t / "dst/X.vst3/Contents/x86_64-linux/X.so"), "old library");
}

TEST(InstallerCopy, InstallsWithTheUmaskAndNeverSetIdOrSharedWriteBits) {
  TempDir t;
  makeBundle(t / "src/X.vst3", "library");
  const fs::path so = "Contents/x86_64-linux/X.so";
  ASSERT_EQ(::chmod((t / "src/X.vst3" / so).c_str(), 04777), 0);
  ASSERT_EQ(::chmod((t / "src/X.vst3/Contents").c_str(), 02777), 0);
  ASSERT_EQ(::chmod((t / "src/X.vst3").c_str(), 0777), 0);
  writeFile(t / "src/X.clap", "clap");
  ASSERT_EQ(::chmod((t / "src/X.clap").c_str(), 06666), 0);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(002), mode_t(0)}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    const Outcome bundle = installer::copy(t / "src/X.vst3", t / "dst/X.vst3");
    const Outcome file = installer::copy(t / "src/X.clap", t / "dst/X.clap");
    ::umask(before);
    ASSERT_EQ(bundle, std::nullopt);
    ASSERT_EQ(file, std::nullopt);
    const mode_t allowed = 0777 & ~(mask | S_IWGRP | S_IWOTH);
    EXPECT_EQ(mode(t / "dst/X.vst3" / so), allowed);
    EXPECT_EQ(mode(t / "dst/X.vst3/Contents"), allowed);
    EXPECT_EQ(mode(t / "dst/X.vst3"), allowed);
    EXPECT_EQ(mode(t / "dst/X.clap"), 0666 & allowed);
  }
}

TEST(InstallerCopy, LeftoversOfAKilledRunGoAndAStuckOldTreeIsNoFailure) {
  TempDir t;
  makeBundle(t / "src/X.vst3", "new library");
  makeBundle(t / "dst/X.vst3", "old library");
  // What a run killed part-way leaves: a hidden copy that no run holds.
  const fs::path killed = t / "dst" / (".X.vst3" + std::string(kTemporaryMark) + "run-99999-0");
  makeBundle(killed / "new", "half a copy");
  // A run still at work holds a lock on its folder, whatever its name says:
  // here named after our own process id (a run in another process-id
  // namespace may carry any number) and held by a child.
  const fs::path working = t / "dst" / (".X.vst3" + std::string(kTemporaryMark) + "run-" +
                                        std::to_string(::getpid()) + "-77");
  fs::create_directories(working / "new");
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(working.c_str(), O_RDONLY | O_DIRECTORY);
    char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ASSERT_EQ(installer::copy(t / "src/X.vst3", t / "dst/X.vst3"), std::nullopt);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(working / "new"));
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  // Its lock gone, the next run takes it away.
  ASSERT_EQ(installer::copy(t / "src/X.vst3", t / "dst/X.vst3"), std::nullopt);
  EXPECT_FALSE(fs::exists(working));

  // The old tree cannot be removed after the swap (a read-only folder in it):
  // the new bundle is in place, so the installation succeeded. A child does
  // it, so that what it leaves behind belongs to a run that is gone.
  writeFile(t / "dst/X.vst3/locked/file", "x");
  ASSERT_EQ(::chmod((t / "dst/X.vst3/locked").c_str(), 0555), 0);
  writeFile(t / "src/X.vst3/Contents/x86_64-linux/X.so", "newer library");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Outcome err;
    withoutPermissionOverride([&] { err = installer::copy(t / "src/X.vst3", t / "dst/X.vst3"); });
    ::_exit(err ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a successful swap was reported as a failed installation";
  EXPECT_EQ(read_text(t / "dst/X.vst3/Contents/x86_64-linux/X.so"), "newer library");
  EXPECT_EQ(leftovers(t / "dst"), 1);  // the old tree, in the gone run's folder
  for (auto& e : fs::directory_iterator(t / "dst")) {
    if (e.path().filename().string().find(kTemporaryMark) != std::string::npos) {
      EXPECT_TRUE(fs::exists(e.path() / "old/locked/file")) << "the old tree is not named as the old one";
    }
  }
  // The next run removes what the gone one left.
  for (auto it = fs::recursive_directory_iterator(t / "dst"); it != fs::recursive_directory_iterator(); ++it)
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
  ASSERT_EQ(installer::copy(t / "src/X.vst3", t / "dst/X.vst3"), std::nullopt);
  EXPECT_EQ(leftovers(t / "dst"), 0);
}

// Two installers placing the same bundle at once, where none was yet and over
// an earlier one: both succeed, one whole bundle is in place, nothing is left.
TEST(InstallerCopy, TwoRunsPlacingTheSameBundleBothSucceed) {
  TempDir t;
  makeRichBundle(t / "src/X.vst3");
  // Links are cheap to place, so they give the many tries a narrow window
  // needs; copies go through the same placing step.
  constexpr int kLinks = 1000, kCopies = 20;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t runs[2];
  for (pid_t& run : runs) {
    run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      int failed = 0;
      auto check = [&](const Outcome& err) {
        if (err && failed++ == 0) std::fprintf(stderr, "%s\n", err->c_str());
      };
      for (int i = 0; i < kLinks; ++i) check(installer::link(t / "dst/links" / std::to_string(i) / "X.vst3", t / "src/X.vst3"));
      for (int i = 0; i < kCopies; ++i) {
        check(installer::copy(t / "src/X.vst3", t / "dst/copies" / std::to_string(i) / "X.vst3"));
        check(installer::copy(t / "src/X.vst3", t / "dst/same/X.vst3"));
      }
      ::_exit(failed ? 2 : 0);
    }
  }
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  for (pid_t run : runs) {
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a run reported a failure while the other placed the same bundle";
  }
  ::close(go[0]);
  ::close(go[1]);
  for (int i = 0; i < kLinks; ++i) ASSERT_EQ(fs::read_symlink(t / "dst/links" / std::to_string(i) / "X.vst3"), t / "src/X.vst3") << i;
  for (int i = 0; i < kCopies; ++i) ASSERT_TRUE(sameTree(t / "src/X.vst3", t / "dst/copies" / std::to_string(i) / "X.vst3")) << i;
  EXPECT_TRUE(sameTree(t / "src/X.vst3", t / "dst/same/X.vst3"));
  EXPECT_EQ(leftovers(t / "dst"), 0);
}

// Links inside a bundle are kept only when they lead to a place inside it,
// followed through the bundle's own links; any other refuses the copy,
// naming the link, and leaves the earlier installation.
TEST(InstallerCopy, KeepsOnlyLinksThatStayInsideTheBundle) {
  TempDir t;
  writeFile(t / "outside", "not part of the plug-in");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // at (inside Contents) -> to
    bool kept;
  } cases[] = {
      {"beside", {{"current", "presets/a.preset"}}, true},
      {"up and back in", {{"presets/up", "../x86_64-linux/B.so"}}, true},
      {"to the top", {{"top", ".."}}, true},
      {"dangling inside", {{"later", "presets/missing"}}, true},
      {"chained inside", {{"one", "two"}, {"two", "presets/a.preset"}}, true},
      {"escaping", {{"outside", "../../../outside"}}, false},
      {"absolute", {{"passwd", "/etc/passwd"}}, false},
      {"library in a shared folder", {{"x86_64-linux/lib.so", "/tmp/lib.so"}}, false},
      {"chained out", {{"one", "two"}, {"two", "../.."}}, false},
      // "deep/.." is the bundle's Contents by name, but deep leads elsewhere.
      {"through a link", {{"presets/deep", "../.."}, {"two", "presets/deep/../../.."}}, false},
      {"a loop", {{"one", "two"}, {"two", "one"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = t / "src" / c.name / "B.vst3";
    makeBundle(src, "library");
    writeFile(src / "Contents/presets/a.preset", "a");
    for (const auto& [at, to] : c.links) fs::create_symlink(to, src / "Contents" / at);
    const fs::path dst = t / "dst" / c.name / "B.vst3";
    makeBundle(dst, "earlier");
    Outcome err = installer::copy(src, dst);
    if (c.kept) {
      EXPECT_EQ(err, std::nullopt);
      EXPECT_TRUE(sameTree(src, dst));
      continue;
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->find("outside the bundle"), std::string::npos) << *err;
    EXPECT_NE(err->find((src / "Contents").string()), std::string::npos) << *err;
    EXPECT_EQ(read_text(dst / "Contents/x86_64-linux/B.so"), "earlier");
  }
  EXPECT_EQ(leftovers(t / "dst"), 0);
}

// An ordinary user may still mount inside a user namespace of its own.
bool mapOwnUser() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
  return true;
}

// The copy runs in a child whose target folder is a small tmpfs (a file
// system of its own, mounted in a private mount namespace), so the new copy
// runs out of space while the old one fits; and again under a file size limit,
// which makes the same write fail where no mount is allowed.
TEST(InstallerCopy, FullDiskLeavesTheEarlierInstallation) {
  TempDir t;
  makeBundle(t / "src/X.vst3", std::string(512 * 1024, 'n'));
  const std::string old(64 * 1024, 'o');
  int mounted = 0;
  for (bool tmpfs : {true, false}) {
    SCOPED_TRACE(tmpfs ? "tmpfs" : "file size limit");
    fs::path disk = t / (tmpfs ? "disk" : "limited");
    fs::create_directories(disk);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (tmpfs) {
        if (::unshare(CLONE_NEWNS) != 0 && !mapOwnUser()) ::_exit(3);
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) ::_exit(3);
      }
      makeBundle(disk / "X.vst3", old);
      if (!tmpfs) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{128 * 1024, 128 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      Outcome err = installer::copy(t / "src/X.vst3", disk / "X.vst3");
      bool ok = err && err->find(tmpfs ? "No space left on device" : "File too large") != std::string::npos &&
                read_text(disk / "X.vst3/Contents/x86_64-linux/X.so") == old && leftovers(disk) == 0;
      ::_exit(ok ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (tmpfs && WEXITSTATUS(status) == 3) continue;  // no mount allowed here
    mounted += tmpfs;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed copy did not leave the earlier bundle as it was";
  }
  if (!mounted) std::printf("no tmpfs could be mounted here; only the file size limit stood in for a full disk\n");
}

}  // namespace
}  // namespace zendri::installer
