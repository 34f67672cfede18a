/*
 * Scans a small folder of captures and cabinets, then checks what the published library answers:
 * pages, filters, stepping, gain groups, and the edits made by selecting or loading a file.
 * SetUp() writes the files and calls rescan(), which polls the worker until a snapshot is
 * published and records its generation. The tests hand that generation back to calls that refuse
 * an outdated one, so files or configuration changed inside a test need another rescan() before
 * the library is asked again. Each test runs on its own fixture object, so its changes do not
 * reach the others.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "amp/core/content_test_support.h"
#include "amp/core/library.h"
#include "amp/core/asset_test_support.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace ct = content_testing;

// A scanned library: three captures of one amp in the gain group "Tweed"
// (files named by their gain), a fourth standalone capture, a duplicate of
// it, two cabinets and a file that is not a model.
class LibraryQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    const ct::SmallContent& content = ct::small_content();
    fs::create_directories(root_);
    const char* names[] = {"low.nam", "mid.nam", "high.nam", "Solo Lead.nam"};
    for (int i = 0; i < 4; ++i) ts::write_bytes(root_ / names[i], content.models[i]);
    ts::write_bytes(root_ / "solo copy.nam", content.models[3]);
    ts::write_bytes(root_ / "Room.wav", content.irs[0]);
    ts::write_bytes(root_ / "hall.wav", content.irs[1]);
    // Two bytes that do not form a JSON document: the file is listed as a model, but with status 1
    // instead of 0.
    ts::write_bytes(root_ / "broken.nam", {'{', 'x'});
    for (int i = 0; i < 4; ++i) digests_[i] = sha256(content.models[i]);
    config_.roots = {root_};
    // The group names its captures by digest, not by path, so digests_ has to be filled before
    // this line. The gains 10, 50 and 90 belong to low, mid and high.
    config_.gain_groups = {{"tweed", "Tweed", 1, {{10, digests_[0]}, {50, digests_[1]}, {90, digests_[2]}}, false}};
    rescan();
  }

  void rescan() {
    library_.configure(config_);
    // Polls on this thread until 2, the result that reports a published snapshot. Other results
    // keep the loop going, so it ends only if a scan was requested first, which configure() has
    // just done.
    while (library_.worker_poll() != 2) {
    }
    generation_ = library_.progress().generation;
  }

  // Finds an entry by display name in the first 128 entries. Generation 0 asks query() for
  // whatever is current, so this also works after a favorite or a rescan has moved the generation
  // on.
  LibraryEntry entry(const std::string& name) const {
    // The loop reads a member of the temporary page directly, which keeps the whole page alive
    // until the loop ends. The match is returned as a copy because the page dies here.
    for (const LibraryEntry& e : library_.query({}, 0, 128, 0).entries) {
      if (e.asset.name == name) return e;
    }
    // Records a failure without stopping the test; the caller goes on with a default entry.
    ADD_FAILURE() << name;
    return {};
  }

  StateDocument document(const std::string& model) const {
    StateDocument d;
    d.state = new_instance(InstanceId{7}, 1);
    d.state.model = entry(model).asset;
    // Origin 2 with an explicit cabinet differs from what choosing a model produces (origin 0 or
    // 1, not explicit), so the tests can see whether an edit reset these fields or left them
    // alone.
    d.state.cabinet_origin = 2;
    d.state.cabinet_explicit = true;
    return d;
  }

  std::vector<std::string> names(const LibraryPage& page) const {
    std::vector<std::string> out;
    for (const LibraryEntry& e : page.entries) out.push_back(e.asset.name);
    return out;
  }

  ts::TempDir dir_;
  // Members are initialized in the order they are declared, so dir_ must stay above root_.
  fs::path root_ = dir_ / "captures";
  Digest digests_[4]{};
  LibraryConfig config_;
  Library library_;
  std::uint64_t generation_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(LibraryQueries, PagesFiltersAndStaleness) {
  LibraryPage page = library_.query({}, 0, 3, generation_);
  EXPECT_EQ(page.generation, generation_);
  EXPECT_EQ(page.total, 8u);
  // The offset at which the following page starts: 0 + 3 entries.
  EXPECT_EQ(page.next, 3u);
  EXPECT_EQ(names(page), (Names{"broken", "hall", "high"}));
  // The lambda sums what the entries cost beyond 328 bytes each. Adding 3 * 328 back makes the
  // expected value the plain sum of charge() over the page.
  EXPECT_EQ(page.metadata_bytes, 3 * 328 + [&] {
    std::uint64_t texts = 0;
    for (const LibraryEntry& e : page.entries) texts += library_detail::charge(e) - 328;
    return texts;
  }());
  // An offset past the end is no error: the page is empty and next is pulled back from 20 to the
  // total of 8.
  page = library_.query({}, 20, 5, 0);
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.next, 8u);

  const std::string invalid = "Invalid library query";
  // The page size may not be 0 or 129, while entry() relies on 128 being accepted.
  EXPECT_EQ(ts::error_of([&] { library_.query({}, 0, 0, 0); }), invalid);
  EXPECT_EQ(ts::error_of([&] { library_.query({}, 0, 129, 0); }), invalid);
  LibraryFilter bad;
  // One digit short: an identity carries 64 hexadecimal digits, two for each byte of a SHA-256
  // digest.
  bad.amp = "model:" + std::string(63, 'a');
  EXPECT_EQ(ts::error_of([&] { library_.query(bad, 0, 10, 0); }), invalid);
  // Cleared so that the overlong search is the one thing left to refuse.
  bad.amp.clear();
  bad.search = std::string(513, 'a');
  EXPECT_EQ(ts::error_of([&] { library_.query(bad, 0, 10, 0); }), invalid);

  LibraryFilter filter;
  filter.kind = LibraryKind::ir;
  // Letter case is folded for sorting; compared byte by byte, "Room" would come before "hall".
  EXPECT_EQ(names(library_.query(filter, 0, 10, 0)), (Names{"hall", "Room"}));
  filter = {};
  filter.status = 1;
  EXPECT_EQ(names(library_.query(filter, 0, 10, 0)), (Names{"broken"}));
  filter = {};
  filter.factory = true;
  EXPECT_EQ(library_.query(filter, 0, 10, 0).total, 0u);
  filter = {};
  filter.search = "SOLO";
  EXPECT_EQ(names(library_.query(filter, 0, 10, 0)), (Names{"solo copy", "Solo Lead"}));
  filter.search = "twe";  // the captures' group name, not their file names
  EXPECT_EQ(names(library_.query(filter, 0, 10, 0)), (Names{"high", "low", "mid"}));
  filter = {};
  // Naming one capture of a group lists the whole group, here in the order of the gains 10, 50 and
  // 90.
  filter.amp = library_identity(LibraryKind::model, digests_[2]);  // capture order, not name order
  EXPECT_EQ(names(library_.query(filter, 0, 10, 0)), (Names{"low", "mid", "high"}));
  // This digest belongs to two files, "Solo Lead" and "solo copy", yet the filter gives one entry.
  filter.amp = library_identity(LibraryKind::model, digests_[3]);
  EXPECT_EQ(library_.query(filter, 0, 10, 0).entries.size(), 1u);

  EXPECT_TRUE(library_.query({}, 0, 10, generation_ + 1).stale);
  // Marking a favorite publishes a new generation without a scan, which is what makes generation_
  // outdated for the query below.
  EXPECT_TRUE(library_.favorite(library_identity(LibraryKind::model, digests_[0]), true));
  page = library_.query({}, 0, 10, generation_);
  EXPECT_TRUE(page.stale);
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.total, 0u);
  // A stale page holds no entries but names the current generation, so a caller knows what to ask
  // for next.
  EXPECT_EQ(page.generation, generation_ + 1);
}

TEST_F(LibraryQueries, APageCutByItsChargeContinuesOnTheNext) {
  fs::path deep = dir_ / "deep";
  // Fifteen folder names of 200 characters make every path below longer than 3000 characters.
  // Forty such entries use up the byte allowance of a page before its limit of 128 entries is
  // reached.
  for (int i = 0; i < 15; ++i) deep /= std::string(200, 'a' + i);
  fs::create_directories(deep);
  for (int i = 0; i < 40; ++i) ts::write_bytes(deep / ("m" + std::to_string(100 + i) + ".nam"), ct::small_content().models[3]);
  config_.roots.push_back(deep);
  rescan();
  const LibraryPage first = library_.query({}, 0, 128, 0);
  // The 8 files of the fixture plus 40 new ones. The new files share one content, and an
  // unfiltered query still lists them separately.
  EXPECT_EQ(first.total, 48u);
  EXPECT_LT(first.entries.size(), 48u);
  EXPECT_EQ(first.next, first.entries.size());
  EXPECT_LE(first.metadata_bytes, 262144u);
  const LibraryPage second = library_.query({}, first.next, 128, 0);
  EXPECT_EQ(first.entries.size() + second.entries.size(), 48u);
  EXPECT_EQ(second.next, 48u);
  // Compares paths because the forty captures have the same bytes and therefore the same identity.
  EXPECT_NE(first.entries.back().asset.path, second.entries.front().asset.path);
}

TEST_F(LibraryQueries, SteppingHasNoWrapAndCountsAnIdentityOnce) {
  LibraryFilter models;
  models.kind = LibraryKind::model;
  models.status = 0;
  std::vector<std::string> walk;
  // Each step starts from the identity found before it, and the walk ends when step() returns
  // nothing after the last entry. If it wrapped round, this loop would not end.
  for (auto e = library_.step(models, "", 1, generation_); e; e = library_.step(models, e->id, 1, generation_)) {
    walk.push_back(e->asset.name);
  }
  // "solo copy" and "Solo Lead" hold the same bytes: one identity.
  EXPECT_EQ(walk, (Names{"high", "low", "mid", "solo copy"}));
  const std::string first = entry("high").id;
  EXPECT_FALSE(library_.step(models, first, -1, generation_));
  EXPECT_FALSE(library_.step(models, "", -1, generation_));
  EXPECT_FALSE(library_.step(models, "model:" + std::string(64, '0'), 1, generation_));
  EXPECT_EQ(library_.step(models, entry("low").id, -1, generation_)->asset.name, "high");
  // Unlike query(), step() does not take generation 0 to mean the current one.
  EXPECT_EQ(ts::error_of([&] { library_.step(models, first, 1, 0); }), "Stale library generation");
  // The distance is a direction, 1 or -1; 2 does not skip an entry.
  EXPECT_EQ(ts::error_of([&] { library_.step(models, first, 2, generation_); }), "Invalid library navigation");
}

TEST_F(LibraryQueries, GainGroupsControlAndEdit) {
  GainControl control = library_.gain_control("tweed", digests_[0]);
  EXPECT_TRUE(control.available) << control.error;
  EXPECT_EQ(control.name, "Tweed");
  EXPECT_EQ(control.values, (std::vector<double>{10, 50, 90}));
  EXPECT_EQ(control.applied, 10.0);
  EXPECT_TRUE(library_.gain_control("tweed", Digest{}).available);
  control = library_.gain_control("tweed", digests_[3]);
  EXPECT_FALSE(control.available);
  EXPECT_EQ(control.error, "The applied amp does not belong to this gain group");
  EXPECT_EQ(library_.gain_control("other", Digest{}).error, "Unknown gain group");
  // The byte 0xff cannot occur in UTF-8 text. A malformed ID is thrown as an error, while a
  // well-formed but unknown one is reported in the returned control.
  EXPECT_EQ(ts::error_of([&] { library_.gain_control("\xff", Digest{}); }), "Invalid gain group ID");

  const StateDocument low = document("low");
  const LibraryEdit edit = library_.gain("tweed", 50, generation_, low);
  EXPECT_EQ(edit.description, "Tweed gain 50.000000");
  EXPECT_EQ(edit.before, low);
  EXPECT_EQ(edit.after.state.model, entry("mid").asset);
  EXPECT_EQ(edit.after.state.cabinet_origin, 1u);
  EXPECT_EQ(edit.after.state.cabinet_provenance, "Explicit gain group: Tweed");
  EXPECT_FALSE(edit.after.state.cabinet_explicit);
  // Choosing the gain already applied changes nothing, so even the explicit cabinet set by
  // document() survives.
  EXPECT_EQ(library_.gain("tweed", 10, generation_, low).after, low);
  // 30 lies between the captures at 10 and 50 and is refused, not rounded to the nearer one.
  EXPECT_EQ(ts::error_of([&] { library_.gain("tweed", 30, generation_, low); }),
            "Select an available captured gain value");
  EXPECT_EQ(ts::error_of([&] { library_.gain("tweed", 50, generation_, document("Solo Lead")); }),
            "Gain group is unavailable or does not match the applied amp");
  EXPECT_EQ(ts::error_of([&] { library_.gain("tweed", 50, 0, low); }), "Stale library generation");

  // One lost capture makes the whole group unavailable, even though the applied one, low, is still
  // there. The control goes on listing all three gains.
  fs::remove(root_ / "high.nam");
  rescan();
  control = library_.gain_control("tweed", digests_[0]);
  EXPECT_FALSE(control.available);
  EXPECT_EQ(control.error, "A gain capture is missing, changed or unsupported; refresh or relink its exact file");
  EXPECT_EQ(control.values.size(), 3u);
}

TEST_F(LibraryQueries, SelectingEntries) {
  const StateDocument solo = document("Solo Lead");
  // Selecting a cabinet replaces the impulse response and leaves the model as it was.
  LibraryEdit edit = library_.select(entry("Room").id, generation_, solo);
  EXPECT_EQ(edit.description, "Room");
  EXPECT_EQ(edit.after.state.ir, entry("Room").asset);
  EXPECT_TRUE(edit.after.state.cabinet_explicit);
  EXPECT_EQ(edit.after.state.model, solo.state.model);

  edit = library_.select(entry("mid").id, generation_, solo);
  EXPECT_EQ(edit.after.state.model, entry("mid").asset);
  EXPECT_EQ(edit.after.state.cabinet_origin, 1u);
  EXPECT_EQ(edit.after.state.cabinet_provenance, "Explicit gain group: Tweed");
  EXPECT_FALSE(edit.after.state.cabinet_explicit);

  // Starts from "mid" so that the selection really changes the model. "Solo Lead" is in no gain
  // group, so its cabinet origin becomes 0.
  edit = library_.select(entry("Solo Lead").id, generation_, document("mid"));
  EXPECT_EQ(edit.after.state.cabinet_origin, 0u);
  EXPECT_EQ(edit.after.state.cabinet_provenance, "Local capture; cabinet content requires explicit confirmation");

  // Selecting the applied model again leaves the document untouched. Loading the same file through
  // load_file() does reset the cabinet origin, as the next test shows.
  edit = library_.select(entry("Solo Lead").id, generation_, solo);
  EXPECT_EQ(edit.after, solo);
  EXPECT_FALSE(edit.description.empty());

  EXPECT_EQ(ts::error_of([&] { library_.select(entry("broken").id, generation_, solo); }),
            "Library asset is missing, changed or unsupported");
  EXPECT_EQ(ts::error_of([&] { library_.select(entry("mid").id, 0, solo); }), "Stale library generation");
  StateDocument future = solo;
  future.future = {1, 2, 3};
  EXPECT_EQ(ts::error_of([&] { library_.select(entry("mid").id, generation_, future); }),
            "Device state is unavailable or invalid");

  // An edit is submitted to a runtime slot like any request.
  AmpRuntime runtime(48000, RuntimeMode::single_slot);
  // The refused calls above assigned nothing, so edit is still the last successful selection.
  EXPECT_NE(edit.request(runtime, 0, {}), 0u);
  EXPECT_NE(edit.undo(runtime, 0, {}), 0u);
}

TEST_F(LibraryQueries, LoadingAFileFromAnywhere) {
  // Outside the scanned root, with the same bytes as high.nam, so the digest can be checked
  // against digests_[2].
  ts::write_bytes(dir_ / "loose.nam", ct::small_content().models[2]);
  const StateDocument solo = document("Solo Lead");
  LibraryEdit edit = library_.load_file(dir_ / "loose.nam", LibraryKind::model, solo);
  EXPECT_EQ(edit.description, "loose");
  EXPECT_EQ(edit.after.state.model.location, 3u);
  EXPECT_EQ(edit.after.state.model.copy_rights, 1u);
  EXPECT_EQ(edit.after.state.model.sha256, digests_[2]);
  EXPECT_FALSE(edit.after.state.cabinet_explicit);
  // The model already applied is still a local capture needing confirmation.
  edit = library_.load_file(root_ / "Solo Lead.nam", LibraryKind::model, solo);
  EXPECT_EQ(edit.after.state.cabinet_origin, 0u);
  EXPECT_EQ(edit.after.state.cabinet_provenance, "Local capture; cabinet content requires explicit confirmation");

  // 16 bytes over 4 MiB, 4194320 in all. The content is no WAV file either, so the message
  // expected below shows that the size is judged first.
  ts::write_bytes(dir_ / "huge.wav", std::vector<std::uint8_t>((4u << 20) + 16, 1));
  EXPECT_EQ(ts::error_of([&] { library_.load_file(dir_ / "huge.wav", LibraryKind::ir, solo); }),
            "File exceeds byte limit or is empty");
  EXPECT_EQ(ts::error_of([&] { library_.load_file(dir_ / "absent.wav", LibraryKind::ir, solo); }),
            "File is missing or inaccessible");
  edit = library_.load_file(root_ / "hall.wav", LibraryKind::ir, solo);
  // document() has already set this flag; loading a cabinet must not clear it.
  EXPECT_TRUE(edit.after.state.cabinet_explicit);
  EXPECT_EQ(edit.after.state.ir.sha256, entry("hall").asset.sha256);
}

}  // namespace
}  // namespace zendri::amp
