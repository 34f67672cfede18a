/*
 * Tests how the library scans folders into published snapshots, how it inspects single files, and
 * how it handles requests. A scan is requested by configure() or refresh() and moves forward
 * through worker_poll(), called here on the test's own thread, so a test can stop between two
 * polls and change the disk or the request. The results seen are 0 for idle, 1 for more work, 2
 * for published and 3 for cancelled. The scan() helper runs this to its end and everything() reads
 * the snapshot back. Single files go straight to library_detail::inspect(), which records a
 * problem in the entry it returns.
 */
#include "amp/core/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "amp/core/content_test_support.h"
#include "amp/core/model_admission.h"
#include "amp/core/asset_test_support.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace ct = content_testing;

// Runs the scan to its publication; returns the number of polls it took.
int scan(Library& library) {
  // The bound keeps a scan that never finishes from hanging the test; running into it returns 0.
  // Going idle without publishing returns a negative count, so a result above 0 means success.
  for (int polls = 1; polls < 100000; ++polls) {
    const int result = library.worker_poll();
    if (result == 2) return polls;
    if (result == 0) return -polls;
  }
  return 0;
}

// The result points into the page, so the page must outlive it. Keep the page in a local variable
// instead of passing a temporary. With equal names the first entry is returned.
const LibraryEntry* find(const LibraryPage& page, const std::string& name) {
  for (const LibraryEntry& e : page.entries) {
    if (e.asset.name == name) return &e;
  }
  return nullptr;
}

// 128 is the largest page a query accepts, which is plenty for the few files written here.
LibraryPage everything(const Library& library) { return library.query({}, 0, 128, 0); }

class LibraryScan : public ::testing::Test {
 protected:
  // Creates the parent folders first, and replaces the content if the file exists.
  void put(const std::string& relative, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories((root_ / relative).parent_path());
    ts::write_bytes(root_ / relative, bytes);
  }
  LibraryConfig config() const {
    LibraryConfig c;
    c.roots = {root_};
    return c;
  }

  ts::TempDir dir_;
  fs::path root_ = dir_ / "captures";
  const ct::SmallContent& content_ = ct::small_content();
};

TEST_F(LibraryScan, PublishesWhatTheFilesAre) {
  // The capital extension checks that case is ignored when files are recognized.
  put("amps/Bright.NAM", content_.models[0]);
  put("amps/broken.nam", {'{', 'x'});
  put("cabs/room.wav", content_.irs[0]);
  // The extension has to match as a whole: ".wavy" begins with ".wav" but is not a cabinet.
  put("cabs/room.wavy", content_.irs[0]);
  put("notes.txt", {'x'});
  // Neither a linked file nor a linked folder may add an entry, which is why three entries are
  // expected below and not five.
  fs::create_symlink(root_ / "amps" / "Bright.NAM", root_ / "linked.nam");
  fs::create_directories(dir_ / "elsewhere");
  ts::write_bytes(dir_ / "elsewhere" / "hidden.nam", content_.models[1]);
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "linked-folder");

  Library library;
  LibraryConfig c = config();
  // A root that does not exist is reported in the progress error, while the other root is still
  // scanned and the snapshot does not count as truncated.
  c.roots.push_back(dir_ / "absent");
  // Returns the number of the request, the first one here. Nothing is scanned until the worker is
  // polled.
  EXPECT_EQ(library.configure(c), 1u);
  EXPECT_TRUE(library.progress().scanning);
  EXPECT_GT(scan(library), 0);
  const LibraryProgress progress = library.progress();
  EXPECT_EQ(progress.generation, 1u);
  EXPECT_FALSE(progress.scanning);
  EXPECT_FALSE(progress.truncated);
  EXPECT_EQ(progress.error, "Missing or inaccessible library root: " + (dir_ / "absent").string());
  EXPECT_EQ(progress.entries, 3u);

  const LibraryPage page = everything(library);
  ASSERT_EQ(page.entries.size(), 3u);
  // Sorted by name with letters folded: Bright, broken, room.
  EXPECT_EQ(page.entries[0].asset.name, "Bright");
  EXPECT_EQ(page.entries[1].asset.name, "broken");
  EXPECT_EQ(page.entries[2].asset.name, "room");
  const LibraryEntry& model = page.entries[0];
  EXPECT_EQ(model.status, 0u);
  EXPECT_EQ(model.id, library_identity(LibraryKind::model, sha256(content_.models[0])));
  EXPECT_EQ(model.asset.location, 3u);
  EXPECT_EQ(model.asset.path, (root_ / "amps" / "Bright.NAM").string());
  EXPECT_EQ(model.asset.copy_rights, 1u);
  EXPECT_EQ(model.asset.sample_rate, 48000u);
  EXPECT_EQ(model.asset.channels, 1u);
  EXPECT_EQ(model.root, root_.string());
  const LibraryEntry& broken = page.entries[1];
  EXPECT_EQ(broken.status, 1u);
  EXPECT_EQ(broken.error, std::string(nam_load_message(NamLoadResult::malformed_json)));
  // A file that cannot be loaded still gets its identity from its bytes, as a good one does.
  EXPECT_EQ(broken.id, library_identity(LibraryKind::model, sha256(std::vector<std::uint8_t>{'{', 'x'})));
  const LibraryEntry& ir = page.entries[2];
  EXPECT_EQ(ir.status, 0u);
  EXPECT_EQ(ir.asset.format, "WAV IR");
  EXPECT_EQ(ir.asset.sample_rate, 48000u);
  EXPECT_GT(ir.asset.frames, 0u);
}

TEST_F(LibraryScan, RescansFindMissingChangedAndDuplicateFiles) {
  put("a/one.nam", content_.models[0]);
  put("a/two.nam", content_.models[1]);
  put("b/cab.wav", content_.irs[0]);
  Library library;
  LibraryConfig c = config();
  c.roots.push_back(root_ / "a");  // one root inside another: files reached twice
  library.configure(c);
  scan(library);
  // Folder "a" is reached through both roots, but its two files are listed once: 3 entries, not 5.
  EXPECT_EQ(everything(library).entries.size(), 3u);

  fs::remove(root_ / "a" / "two.nam");
  // Same path, other bytes. The entry is compared with the one from the previous snapshot and
  // marked as changed.
  put("a/one.nam", content_.models[2]);
  library.refresh();
  scan(library);
  const LibraryPage page = everything(library);
  ASSERT_EQ(page.entries.size(), 3u);
  ASSERT_NE(find(page, "one"), nullptr);
  EXPECT_TRUE(find(page, "one")->changed);
  EXPECT_FALSE(find(page, "cab")->changed);
  // A file that has vanished stays listed with status 2, so the user can still see what to look
  // for.
  const LibraryEntry* two = find(page, "two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->status, 2u);
  EXPECT_EQ(two->error, "File missing or inaccessible; locate the exact content to restore");

  // With no roots configured, the old entries are dropped instead of being kept as missing.
  library.configure(LibraryConfig{});
  scan(library);
  EXPECT_TRUE(everything(library).entries.empty());
}

TEST_F(LibraryScan, EqualNamesSortByIdentity) {
  // The three names are equal once case is folded, so their order has to come from the identity.
  put("x/Amp.nam", content_.models[0]);
  put("y/amp.nam", content_.models[1]);
  put("z/AMP.nam", content_.models[0]);
  Library library;
  library.configure(config());
  scan(library);
  const LibraryPage page = everything(library);
  ASSERT_EQ(page.entries.size(), 3u);
  // Asks that no entry sorts before its predecessor. Putting it this way round also allows
  // neighbors that compare equal, as the two copies may.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_FALSE(library_detail::ordered(page.entries[i], page.entries[i - 1]));
  // The two copies of model 0 sit together.
  EXPECT_LE(page.entries[0].id, page.entries[1].id);
  EXPECT_LE(page.entries[1].id, page.entries[2].id);
  EXPECT_TRUE(page.entries[0].id == page.entries[1].id || page.entries[1].id == page.entries[2].id);
}

TEST_F(LibraryScan, DeepFoldersAreNotEnteredAndTheSnapshotSaysSo) {
  fs::path deep = root_;
  // "deep.nam" lies 33 folders below the root and "shallow.nam" 32. The second is found and the
  // first is not, which puts the limit between them.
  for (int i = 0; i < 33; ++i) deep /= "d";
  fs::create_directories(deep);
  ts::write_bytes(deep / "deep.nam", content_.models[0]);
  ts::write_bytes(deep.parent_path() / "shallow.nam", content_.models[1]);
  Library library;
  library.configure(config());
  scan(library);
  const LibraryPage page = everything(library);
  // The cut is reported in the page as well as in the progress, so a reader of either knows that
  // the list is incomplete.
  EXPECT_TRUE(page.truncated);
  EXPECT_TRUE(library.progress().truncated);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].asset.name, "shallow");
}

// A walk that ends early leaves the entries it did not see unverified, not
// missing.
TEST_F(LibraryScan, AWalkCutShortLeavesUnseenEntriesUnverified) {
  put("d/a.nam", content_.models[0]);
  Library library;
  library.configure(config());
  scan(library);
  library.refresh();
  ASSERT_EQ(library.worker_poll(), 1);  // opens the root: the walker stands at "d"
  // The folder moves away between two polls, after the walker has noted it and before it is
  // opened, so opening it fails.
  fs::rename(root_ / "d", dir_ / "moved");
  while (library.worker_poll() == 1) {
  }
  const LibraryProgress progress = library.progress();
  EXPECT_EQ(progress.error, "Directory changed or became inaccessible: " + root_.string());
  EXPECT_TRUE(progress.truncated);
  const LibraryPage page = everything(library);
  ASSERT_EQ(page.entries.size(), 1u);
  // The status is the same as for a missing file; the error text is what tells the two cases
  // apart.
  EXPECT_EQ(page.entries[0].status, 2u);
  EXPECT_EQ(page.entries[0].error, "Not verified: scan limit reached");
}

// Folders the scanning user may not read are passed over; the rest of the
// root is still scanned. Run as an unprivileged user in a child process,
// since the superuser reads every folder.
TEST_F(LibraryScan, UnreadableFoldersArePassedOver) {
  put("a-locked/hidden.nam", content_.models[0]);
  put("b-open/seen.nam", content_.models[1]);
  put("c-open/also.nam", content_.models[2]);
  // The scanning user must be able to pass through the temporary folder to reach the root.
  fs::permissions(dir_.path(), fs::perms::all);
  // chmod() sets exact modes, whereas the modes of newly created files and folders depend on the
  // umask of the process.
  for (const char* folder : {"", "/b-open", "/c-open"}) ::chmod((root_.string() + folder).c_str(), 0755);
  for (const char* file : {"/b-open/seen.nam", "/c-open/also.nam"}) ::chmod((root_.string() + file).c_str(), 0644);
  ::chmod((root_ / "a-locked").c_str(), 0700);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit() on every path. Returning would run the fixture's cleanup, and
  // then the rest of the tests, a second time. Its exit code names the step that failed.
  if (child == 0) {
    // The group is given up before the user, because a process that is no longer the superuser may
    // not change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    Library library;
    LibraryConfig c = config();
    c.roots.push_back(root_ / "a-locked");  // a root that cannot be opened is reported
    library.configure(c);
    if (scan(library) <= 0) ::_exit(11);
    const LibraryPage page = everything(library);
    // A folder passed over for lack of permission does not make the snapshot truncated.
    if (page.entries.size() != 2 || page.truncated) ::_exit(12);
    ::_exit(library.progress().error == "Cannot scan root: " + (root_ / "a-locked").string() ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked before the exit code is read, since a child ended by a signal has none.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LibraryScan, FactoryEntriesAreVerifiedAgainstTheirCatalog) {
  LibraryConfig c;
  c.factory_root = dir_ / "factory";
  const std::vector<std::uint8_t>& model = content_.models[0];
  const std::vector<std::uint8_t>& ir = content_.irs[1];
  fs::create_directories(c.factory_root);
  ts::write_bytes(c.factory_root / "model.nam", model);
  ts::write_bytes(c.factory_root / "cab.wav", content_.irs[0]);  // not the catalogued bytes
  for (const auto& [kind, bytes, path] : {std::tuple{LibraryKind::model, &model, "model.nam"},
                                          std::tuple{LibraryKind::ir, &ir, "cab.wav"}}) {
    LibraryEntry e;
    e.kind = kind;
    // Starts as a failure, so status 0 after the scan can only come from the check of the file.
    e.status = 1;
    e.asset = ts::reference_to(*bytes, 1, path, kind == LibraryKind::model);
    // Scanned files get 1 here; a different value shows that the catalog's own is kept.
    e.asset.copy_rights = 3;
    e.asset.name = path;
    e.id = library_identity(kind, e.asset.sha256);
    c.factory.push_back(e);
  }
  Library library;
  library.configure(c);
  scan(library);
  const LibraryPage page = everything(library);
  ASSERT_EQ(page.entries.size(), 2u);
  const LibraryEntry* cab = find(page, "cab.wav");
  const LibraryEntry* amp = find(page, "model.nam");
  ASSERT_TRUE(cab && amp);
  EXPECT_EQ(amp->status, 0u);
  EXPECT_EQ(amp->asset.location, 1u);
  EXPECT_EQ(amp->asset.copy_rights, 3u);
  EXPECT_EQ(cab->status, 1u);
  EXPECT_EQ(cab->error, "Factory identity mismatch; reinstall exact content");
  // The entry keeps the identity of the catalogued bytes, not that of the bytes found on disk.
  EXPECT_EQ(cab->id, c.factory[1].id);
}

TEST(LibraryInspect, ProblemsAreRecordedNotThrown) {
  ts::TempDir dir;
  const std::string root = dir.path().string();
  const LibraryEntry missing = library_detail::inspect(dir / "gone.nam", LibraryKind::model, root, nullptr);
  EXPECT_EQ(missing.status, 2u);
  EXPECT_EQ(missing.error, "File is missing or inaccessible");
  const std::string text = (dir / "gone.nam").string();
  // Without content there is nothing to hash, so the identity is made from the path text. The
  // prefix keeps it apart from identities of real content.
  EXPECT_EQ(missing.id, "unavailable:" + hex_digest(sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})));

  // One byte over 4 MiB, 4194305 in all.
  ts::write_bytes(dir / "big.wav", std::vector<std::uint8_t>((4u << 20) + 1, 0));
  EXPECT_EQ(library_detail::inspect(dir / "big.wav", LibraryKind::ir, root, nullptr).error,
            "File exceeds byte limit or is empty");
  ts::write_bytes(dir / "in.nam", ct::small_content().models[0]);
  fs::create_directories(dir / "sub");
  // The file exists, but beside the folder given as its root and not below it.
  EXPECT_EQ(library_detail::inspect(dir / "in.nam", LibraryKind::model, (dir / "sub").string(), nullptr).error,
            "File escapes configured root");
  EXPECT_EQ(library_detail::inspect(dir / "in.nam", LibraryKind::model, (dir / "none").string(), nullptr).error,
            "Root is missing or inaccessible");
  const fs::path builtin = ct::builtin_root() / "catalog.json";
  EXPECT_EQ(library_detail::inspect(builtin, LibraryKind::model, ct::builtin_root().string(), nullptr).error,
            "Invalid built-in sound reference");
}

// A folder below a root swapped for a link to another folder while a file in
// it is inspected: whatever the timing, the file outside the root is never
// read. The swap runs on its own thread as fast as it can.
TEST(LibraryInspect, FolderSwappedForALinkNeverLeadsOutOfTheRoot) {
  ts::TempDir dir;
  const fs::path root = dir / "root", outside = dir / "outside";
  fs::create_directories(root / "real");
  fs::create_directories(outside);
  const ct::SmallContent& content = ct::small_content();
  ts::write_bytes(root / "real" / "a.nam", content.models[0]);
  ts::write_bytes(outside / "a.nam", content.models[1]);
  // The two files have different content, so the digest in an entry tells which of them was read.
  const Digest inside_digest = sha256(content.models[0]), outside_digest = sha256(content.models[1]);
  fs::create_directory_symlink(root / "real", root / "sub");
  fs::create_directory_symlink(root / "real", root / "inner");

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // rename() replaces the name atomically: "sub" always exists, as one link
    // or the other.
    for (int i = 0; !done.load(); ++i) {
      // Even rounds prepare a link to the outside folder and odd rounds one to the real folder, so
      // "sub" keeps switching between them.
      const fs::path next = root / (i % 2 ? "next-in" : "next-out");
      std::error_code ec;
      // Errors in this loop go to ec and are ignored: an exception leaving the thread function
      // would end the process.
      fs::remove(next, ec);
      fs::create_directory_symlink(i % 2 ? root / "real" : outside, next, ec);
      fs::rename(next, root / "sub", ec);
    }
  });
  int outside_reads = 0, inside_reads = 0;
  for (int i = 0; i < 300; ++i) {
    // The first path runs through the link being swapped. The second uses the real folder, so the
    // 300 reads expected below do not depend on timing.
    for (const fs::path& path : {root / "sub" / "a.nam", root / "real" / "a.nam"}) {
      const LibraryEntry e = library_detail::inspect(path, LibraryKind::model, root.string(), nullptr);
      if (e.asset.sha256 == outside_digest) ++outside_reads;
      if (e.asset.sha256 == inside_digest) ++inside_reads;
    }
  }
  // Has to come before join(), or the swapper would never stop. No fatal assertion may leave the
  // test before this point either, since destroying a joinable thread ends the process.
  done = true;
  swapper.join();
  EXPECT_EQ(outside_reads, 0);
  EXPECT_GE(inside_reads, 300);  // the real folder is always read
  // A link on the way is refused even where it stays inside the root.
  const LibraryEntry linked =
      library_detail::inspect(root / "inner" / "a.nam", LibraryKind::model, root.string(), nullptr);
  EXPECT_EQ(linked.error, "File is reached through a symbolic link or escapes configured root");
}

TEST(LibraryRequests, CancelGenerationsAndFavorites) {
  ts::TempDir dir;
  const ct::SmallContent& content = ct::small_content();
  ts::write_bytes(dir / "a.nam", content.models[0]);
  ts::write_bytes(dir / "b.nam", content.models[1]);
  LibraryConfig c;
  c.roots = {dir.path()};
  Library library;
  EXPECT_EQ(library.worker_poll(), 0);
  library.configure(c);
  EXPECT_EQ(library.worker_poll(), 1);
  library.cancel();
  // A cancelled scan is reported once with 3, after which the worker is idle again.
  EXPECT_EQ(library.worker_poll(), 3);
  EXPECT_EQ(library.worker_poll(), 0);
  EXPECT_FALSE(library.progress().scanning);
  // Nothing was published, so the generation has not moved.
  EXPECT_EQ(library.progress().generation, 0u);

  // A newer request restarts the scan; the one before is never published.
  library.refresh();
  // One poll puts the scan in the middle of its work, so that the refresh below interrupts it.
  library.worker_poll();
  const std::uint64_t second = library.refresh();
  EXPECT_EQ(library.progress().requested, second);
  scan(library);
  // Three scans were requested in this test but one was published, so the generation is 1.
  EXPECT_EQ(library.progress().generation, 1u);

  const std::string id = library_identity(LibraryKind::model, sha256(content.models[1]));
  EXPECT_TRUE(library.favorite(id, true));
  EXPECT_EQ(library.progress().generation, 2u);
  // The result tells whether anything changed; repeating the same choice does not publish again.
  EXPECT_FALSE(library.favorite(id, true));
  EXPECT_EQ(library.configuration().favorites, std::vector<std::string>{id});
  // One digit too many, then capital letters: a favorite has to be spelled exactly as
  // library_identity() writes it, in lower case.
  EXPECT_EQ(ts::error_of([&] { library.favorite(id + "0", true); }), "Invalid favorite identity");
  EXPECT_EQ(ts::error_of([&] { library.favorite("model:" + std::string(64, 'A'), true); }), "Invalid favorite identity");
  LibraryFilter favorites;
  favorites.favorites = true;
  const LibraryPage page = library.query(favorites, 0, 10, 0);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].asset.name, "b");

  // Given twice, the favorite is kept once.
  c.favorites = {id, id};
  library.configure(c);
  EXPECT_EQ(library.progress().generation, 3u);  // before any scan finishes
  EXPECT_TRUE(library.progress().scanning);
  EXPECT_EQ(library.configuration().favorites.size(), 1u);
  EXPECT_TRUE(library.favorite(id, false));
  EXPECT_TRUE(library.configuration().favorites.empty());
}

}  // namespace
}  // namespace zendri::amp
