/*
 * Exercises state files, digests, relinking, collecting and bundle export against real files in a
 * temporary folder. The fixture builds a small project with one model and one IR, plus a document
 * whose references are relative to it. Tests copy that document, change a field or a file, and
 * check the status, the exact error text and what remains on disk. One test also runs the Python
 * writer to obtain future, older and oversized state files.
 */
#include "amp/core/state_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "amp/core/asset_test_support.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

using ts::pattern;
const auto failure = [](const auto& call) { return ts::error_of(call); };

// Counts export staging folders that were left behind. rfind with position 0 can only match at the
// start of the name, and each match adds 1.
std::size_t staging_left(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(".amp-export-", 0) == 0;
  return n;
}

// A project holding a model and an IR, and a document that refers to them.
class StateFiles : public ::testing::Test {
 protected:
  // The state must be valid as it stands, since most calls under test refuse an invalid one; hence
  // the nonzero instance and the references built from the bytes just written.
  void SetUp() override {
    fs::create_directories(project / "models");
    ts::write_bytes(project / "models" / "amp.nam", model_bytes);
    ts::write_bytes(project / "cab.wav", ir_bytes);
    doc.state = new_instance(InstanceId{7}, 2);
    doc.state.model = reference(model_bytes, "models/amp.nam", true);
    doc.state.ir = reference(ir_bytes, "cab.wav", false);
    doc.state.cabinet_origin = 2;
    roots = {{}, project};
  }

  // Location 2 makes the path project-relative, and copy_rights 3 permits both private copies and
  // sharing. Tests that need a refusal lower it.
  static AssetReference reference(const Bytes& bytes, const std::string& path, bool model) {
    AssetReference r = ts::reference_to(bytes, 2, path, model);
    r.copy_rights = 3;
    return r;
  }

  // Must precede project, which is built from it: members are initialized in declaration order.
  ts::TempDir dir;
  fs::path project = dir / "project";
  // The two assets differ in length and pattern argument, so a mix-up of model and IR shows in the
  // comparisons.
  Bytes model_bytes = pattern(3000, 1);
  Bytes ir_bytes = pattern(1244, 2);
  StateDocument doc;
  AssetRoots roots;
};

// Follows the order of checks in save_state_file: extension, then references, then the write with
// its expected digest.
TEST_F(StateFiles, SavingChecksNameAndReferencesFirst) {
  StateDocument absolute = doc;
  absolute.state.model.location = 3;
  absolute.state.model.path = (project / "models" / "amp.nam").string();
  // The rows hold references to the documents, so both must outlive the table. The last row aims
  // at the model's own file, yet the extension check answers first.
  const struct {
    const char* name;
    const StateDocument& document;
    fs::path destination;
    const char* error;
  } refused[] = {
      {"model extension", doc, project / "x.nam", "Use .ampstate or .amppreset; source assets are never overwritten"},
      {"IR extension", doc, project / "x.wav", "Use .ampstate or .amppreset; source assets are never overwritten"},
      {"own model's name", absolute, project / "models" / "amp.nam",
       "Use .ampstate or .amppreset; source assets are never overwritten"},
  };
  // Status 2 is the refusal before any writing, so published must be false as well.
  for (const auto& r : refused) {
    const SaveResult result = save_state_file(r.document, r.destination, std::nullopt, {});
    EXPECT_EQ(result.status, 2u) << r.name;
    EXPECT_EQ(result.error, r.error) << r.name;
    EXPECT_FALSE(result.published);
  }
  // With an accepted extension the reference checks speak.
  StateDocument own = absolute;
  // The model gets an accepted extension so that the call gets past the first check and reaches
  // the path comparison.
  own.state.model.path = (project / "own.amp").string();
  ts::write_bytes(project / "own.amp", model_bytes);
  // The destination is spelled through "sub/..", so the match depends on resolving both paths, not
  // on comparing their text.
  EXPECT_EQ(save_state_file(own, project / "sub" / ".." / "own.amp", std::nullopt, {}).error,
            "Cannot overwrite a referenced source asset");
  // The locator lies under "presets" while the destination lies in another folder: the shared file
  // name alone causes the refusal.
  StateDocument locator = doc;
  locator.state.ir.path = "presets/tone.state";
  EXPECT_EQ(save_state_file(locator, dir / "tone.state", std::nullopt, {}).error,
            "State file conflicts with its project asset locator");

  // Goes through each accepted extension and ties the reported digest to the bytes that reached
  // the disk.
  for (const char* name : {"a.amp", "b.state", "c.ampstate", "d.amppreset"}) {
    const SaveResult saved = save_state_file(doc, dir / name, std::nullopt, {});
    EXPECT_EQ(saved.status, 0u) << name << saved.error;
    EXPECT_EQ(saved.sha256, sha256(ts::read_bytes(dir / name)));
  }
  // A second save without the digest read is a conflict; with it, it replaces.
  const StateFile read = read_state_file(dir / "a.amp");
  // The cast drops file_sha256, which the original document does not have, and compares the
  // document part alone.
  EXPECT_EQ(static_cast<const StateDocument&>(read), doc);
  EXPECT_EQ(save_state_file(doc, dir / "a.amp", std::nullopt, {}).status, 1u);
  StateDocument renamed = doc;
  renamed.state.name = "Renamed";
  // Passing the digest from the earlier read shows that the file is still the one that was read,
  // so the save may replace it.
  EXPECT_EQ(save_state_file(renamed, dir / "a.amp", read.file_sha256, {}).status, 0u);
  EXPECT_EQ(read_state_file(dir / "a.amp").state.name, "Renamed");
}

TEST_F(StateFiles, ReadingReferenceFilesAndDigests) {
  ts::command_output("/usr/bin/python3 " + (ts::source_root() / "tools" / "zampst_build.py").string() + " cases " +
          dir.path().string() + " > /dev/null");
  // A future state comes back verbatim and is written back byte for byte.
  const StateFile future = read_state_file(dir / "future_schema3.zampst");
  // An assertion that ends the test, because the checks below would say nothing about future
  // states if this one had decoded as current.
  ASSERT_FALSE(future.future.empty());
  EXPECT_EQ(save_state_file(future, dir / "again.ampstate", std::nullopt, {}).status, 0u);
  EXPECT_EQ(ts::read_bytes(dir / "again.ampstate"), ts::read_bytes(dir / "future_schema3.zampst"));
  // The document cannot be normalized, so its sound digest is the plain hash of its bytes.
  EXPECT_EQ(sound_digest(future), sha256(future.future));
  EXPECT_EQ(failure([&] { duplicate_state(future, InstanceId{9}); }), "Newer or invalid state cannot be edited");

  // A schema-1 state encodes as schema 2: same document digest, other file digest.
  const StateFile one = read_state_file(dir / "valid_schema1.zampst");
  // Saving writes the current schema. The document digest hashes that encoding both times and
  // stays equal, while the file digest follows the differing bytes on disk.
  ASSERT_EQ(save_state_file(one, dir / "one.ampstate", std::nullopt, {}).status, 0u);
  const StateFile two = read_state_file(dir / "one.ampstate");
  EXPECT_EQ(document_digest(one), document_digest(two));
  EXPECT_NE(one.file_sha256, two.file_sha256);

  // This text comes from the step after the read, so the file passed the 8 MiB read cap and was
  // refused by decode_state with its 1 MiB limit for current schemas.
  EXPECT_EQ(failure([&] { read_state_file(dir / "too_large_schema2_1mib_plus_1.zampst"); }),
            "Invalid, corrupt or unsupported state file");
}

// Splits the fields in two groups: those sound_digest overwrites must not move the result, those
// it keeps must. A new state field belongs in one of the two lists.
TEST_F(StateFiles, SoundDigestIgnoresIdentityAndLocationOnly) {
  const Digest base = sound_digest(doc);
  const std::function<void(StateDocument&)> same[] = {
      [](StateDocument& d) { d.state.name = "Other"; },
      [](StateDocument& d) { d.state.preset_id = "user.other"; },
      [](StateDocument& d) { d.state.instance = InstanceId{9}; },
      [](StateDocument& d) { d.state.collected = 1; },
      [&](StateDocument& d) {
        // Moves the model from a relative to an absolute path and changes its metadata at once.
        // The content hash stays, so the sound is the same.
        d.state.model.location = 3;
        d.state.model.path = (project / "models" / "amp.nam").string();
        d.state.model.source_path = "/somewhere/amp.nam";
        d.state.model.copy_rights = 1;
        d.state.model.name = "Another name";
      },
  };
  for (const auto& change : same) {
    // Each change starts from a fresh copy, so one that has no effect cannot hide behind an
    // earlier one.
    StateDocument d = doc;
    change(d);
    EXPECT_EQ(sound_digest(d), base);
  }
  // Each entry alters a single setting. The last flips one bit of the IR hash without touching the
  // file, since the digest is computed from the document only.
  const std::function<void(StateDocument&)> different[] = {
      [](StateDocument& d) { d.state.values[0] = 1.5f; },
      [](StateDocument& d) { d.state.channel = 1; },
      [](StateDocument& d) { d.state.quality = 1; },
      [](StateDocument& d) { d.state.cabinet_origin = 1; },
      [](StateDocument& d) { d.state.cabinet_explicit = true; },
      [](StateDocument& d) { d.state.ir.sha256[0] ^= 1; },
  };
  for (const auto& change : different) {
    StateDocument d = doc;
    change(d);
    EXPECT_NE(sound_digest(d), base);
  }
  fs::create_directory(dir / "other");
  // Collecting rewrites location, path and the collected flag, which are among the fields the
  // digest leaves out.
  const StateDocument collected = collect_state_assets(doc, roots, dir / "other", false);
  EXPECT_EQ(sound_digest(collected), base);
}

TEST_F(StateFiles, DuplicateRelinkAndReference) {
  EXPECT_EQ(duplicate_state(doc, InstanceId{8}).state.instance, InstanceId{8});
  // The current ID is refused as well as the zero one, since a duplicate must be distinguishable
  // from its source.
  EXPECT_EQ(failure([&] { duplicate_state(doc, doc.state.instance); }),
            "Duplicate needs a new nonzero host-issued instance ID");
  EXPECT_EQ(failure([&] { duplicate_state(doc, InstanceId{}); }),
            "Duplicate needs a new nonzero host-issued instance ID");

  fs::create_directories(dir / "moved");
  ts::write_bytes(dir / "moved" / "amp.nam", model_bytes);
  // Given a source path so that the check below can see relinking clear it.
  AssetReference with_source = doc.state.model;
  with_source.source_path = "/old/amp.nam";
  // The "." component must be gone from the stored path, which shows that it is normalized and not
  // kept as typed.
  const AssetReference relinked = relink_asset(with_source, true, dir / "moved" / "." / "amp.nam");
  EXPECT_EQ(relinked.location, 3u);
  EXPECT_EQ(relinked.path, (dir / "moved" / "amp.nam").string());
  EXPECT_TRUE(relinked.source_path.empty());
  Bytes changed = model_bytes;
  // One flipped bit leaves the size at 3000 bytes, so only the hash can reveal the change.
  changed[100] ^= 1;
  ts::write_bytes(dir / "moved" / "changed.nam", changed);
  EXPECT_EQ(failure([&] { relink_asset(doc.state.model, true, dir / "moved" / "changed.nam"); }),
            "Relink requires the exact saved bytes and hash");
  // An empty reference passes validation, so this reaches the separate test for presence.
  EXPECT_EQ(failure([&] { relink_asset(AssetReference{}, true, dir / "moved" / "amp.nam"); }),
            "No valid asset to relink");

  const StateDocument absolute = reference_state(doc, roots);
  EXPECT_EQ(absolute.state.model.location, 3u);
  EXPECT_EQ(absolute.state.model.path, (project / "models" / "amp.nam").string());
  EXPECT_EQ(failure([&] { reference_state(doc, AssetRoots{}); }),
            "Project root required to preserve relative references");
  AssetRoots deep = roots;
  // The folder is never created, because rebasing works on path text. 4090 characters plus the 15
  // of "/models/amp.nam" make 4105, before the temporary folder's own prefix is added.
  deep.project_root = dir / std::string(4090, 'd');
  EXPECT_EQ(failure([&] { reference_state(doc, deep); }), "Rebased asset path exceeds state limits");
}

// Follows a sound through export, a direct read and an import, and expects the sound digest to
// survive all three.
TEST_F(StateFiles, ExportedBundlesOpenWithAbsoluteReferences) {
  const fs::path bundle = dir / "Tone.ampbundle";
  const SaveResult exported = export_state_bundle(doc, roots, bundle, true);
  ASSERT_EQ(exported.status, 0u) << exported.error;
  EXPECT_TRUE(exported.published);
  // Collected files are named after their content hash plus an extension, so the expected name can
  // be worked out without reading the bundle.
  const std::string model_name = hex_digest(sha256(model_bytes)) + ".nam";
  EXPECT_EQ(ts::read_bytes(bundle / "assets" / model_name), model_bytes);
  EXPECT_EQ(ts::read_bytes(bundle / "assets" / (hex_digest(sha256(ir_bytes)) + ".wav")), ir_bytes);
  EXPECT_EQ(exported.sha256, sha256(ts::read_bytes(bundle / "state.ampstate")));
  // Matches the 0700 mode passed when the folder is made: access for the owner and nobody else.
  EXPECT_EQ(fs::status(bundle / "assets").permissions() & fs::perms::all, fs::perms::owner_all);

  // Passing the folder works because read_state_file looks for the state file inside. The
  // references read this way are still relative to the bundle.
  const StateFile inside = read_state_file(bundle);
  EXPECT_EQ(inside.state.collected, 1u);
  EXPECT_EQ(inside.state.model.location, 2u);
  EXPECT_EQ(inside.state.model.path, "assets/" + model_name);
  // Empty roots make the import take the bundle folder as project root, which turns "assets/..."
  // into an absolute path.
  const StateFile opened = import_state_file(bundle, AssetRoots{});
  EXPECT_EQ(opened.state.model.location, 3u);
  EXPECT_EQ(opened.state.model.path, (bundle / "assets" / model_name).string());
  EXPECT_EQ(opened.file_sha256, exported.sha256);
  EXPECT_EQ(sound_digest(opened), sound_digest(doc));
  // The successful rename takes the staging name away, so none may remain.
  EXPECT_EQ(staging_left(dir.path()), 0u);
}

TEST_F(StateFiles, ExportRefusalsLeaveNothingBehind) {
  // Three ways for a name to be taken: a file, a folder and a link whose target does not exist.
  // The link would be missed by a check that follows it.
  ts::write_bytes(dir / "file.ampbundle", Bytes{1});
  fs::create_directory(dir / "folder.ampbundle");
  fs::create_symlink(dir / "nowhere", dir / "dangling.ampbundle");
  for (const char* taken : {"file.ampbundle", "folder.ampbundle", "dangling.ampbundle"}) {
    const SaveResult result = export_state_bundle(doc, roots, dir / taken, false);
    EXPECT_EQ(result.status, 1u) << taken;
    EXPECT_EQ(result.error, "Export destination already exists");
  }
  // A refused export must leave all three entries exactly as they were, the link included.
  EXPECT_EQ(ts::read_bytes(dir / "file.ampbundle"), Bytes{1});
  EXPECT_TRUE(fs::is_empty(dir / "folder.ampbundle"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.ampbundle"));

  StateDocument reference_only = doc;
  // Value 2 allows a private copy but no sharing, so the same document fails in the first export
  // and succeeds in the second.
  reference_only.state.ir.copy_rights = 2;
  EXPECT_EQ(export_state_bundle(reference_only, roots, dir / "shared.ampbundle", true).error,
            "Asset has no recorded permission for this copy/share operation");
  EXPECT_EQ(export_state_bundle(reference_only, roots, dir / "private.ampbundle", false).status, 0u);

  // The IR is gone while the model is still readable. Collecting fails after the staging folder
  // was made, so this run also tests its removal.
  fs::remove(project / "cab.wav");
  const SaveResult missing = export_state_bundle(doc, roots, dir / "missing.ampbundle", false);
  EXPECT_EQ(missing.status, 3u);
  EXPECT_EQ(missing.error, "Cannot collect a missing, changed or unreadable asset");
  EXPECT_FALSE(fs::exists(dir / "missing.ampbundle"));
  EXPECT_EQ(export_state_bundle(doc, roots, dir / "x.bundle", false).error,
            "Portable export uses a new .ampbundle directory");
  EXPECT_EQ(staging_left(dir.path()), 0u);
}

TEST_F(StateFiles, CollectingIntoAProject) {
  const fs::path other = dir / "other";
  // The assets folder exists beforehand, so collecting has to accept it instead of creating it.
  fs::create_directories(other / "assets");
  const std::string ir_name = hex_digest(sha256(ir_bytes)) + ".wav";
  ts::write_bytes(other / "assets" / ir_name, Bytes{9, 9});  // someone's file under the collected name
  EXPECT_EQ(failure([&] { collect_state_assets(doc, roots, other, false); }),
            "Collected asset collision; existing file retained");
  EXPECT_EQ(ts::read_bytes(other / "assets" / ir_name), (Bytes{9, 9}));
  // The failed attempt had already published the model, so this run finds both files in place with
  // matching bytes.
  ts::write_bytes(other / "assets" / ir_name, ir_bytes);  // the same bytes are fine
  const StateDocument collected = collect_state_assets(doc, roots, other, false);
  EXPECT_EQ(collected.state.ir.path, "assets/" + ir_name);
  EXPECT_EQ(doc.state.collected, 0u);  // the caller's document is not changed

  fs::remove_all(other / "assets");
  // The link leads to a real folder, yet it must be refused: copies would otherwise land outside
  // the chosen project.
  fs::create_directory_symlink(project, other / "assets");
  EXPECT_EQ(failure([&] { collect_state_assets(doc, roots, other, false); }), "Unsafe project assets directory");
  // The project root has to exist already; collecting creates the assets folder in it but not the
  // root.
  EXPECT_EQ(failure([&] { collect_state_assets(doc, roots, dir / "absent", false); }),
            "Cannot open collection project root");
}

}  // namespace
}  // namespace zendri::amp
