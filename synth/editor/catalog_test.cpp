/*
 * Runs the sound catalog against real files in temporary folders and checks what it lists, what it
 * refuses and what ends up on disk. Built-in sounds come first in the list, so zs_presets_count()
 * doubles as the index of the first personal sound. Small helpers build valid personal blobs, put
 * raw bytes in place and turn a raised Failure into its text, so refusals can be compared as
 * strings. Several tests change files behind the catalog and depend on its list staying as it was
 * until scan() runs again.
 */
#include "synth/editor/catalog.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "synth/runtime/random.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zendri_synth::ui::Blob;
using zendri_synth::ui::Catalog;
using zendri_synth::ui::Failure;

using zendri::test::TempDir;

// A file that cannot be opened gives an empty blob, so a comparison with real content fails
// instead of throwing.
Blob file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Blob(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// bytes are in place before the caller's next line reads the folder.
void put_file(const std::string& path, const Blob& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

// Equal arguments have to give equal bytes: the saving test calls this twice and compares the
// second result with what the first put on disk.
Blob personal(const std::string& identity, const std::string& name) {
  const Blob base = zendri_synth::ui::factory_blob(5);
  Blob out(65536);
  size_t length = 0;
  // EXPECT, not ASSERT, because ASSERT may only be used in functions that return void.
  EXPECT_EQ(zs_presets_user(base.data(), base.size(), identity.c_str(), name.c_str(), "Pads", 1, out.data(),
                            out.size(), &length),
            0);
  out.resize(length);
  return out;
}

// The text a failing call raised, or "" when it did not fail.
template <typename F>
std::string failure_of(F&& call, uint32_t* status = nullptr) {
  // Only Failure is caught; other exceptions reach the test runner. The status is written only on
  // failure, so callers set theirs to 0 first.
  try {
    call();
  } catch (const Failure& failure) {
    if (status != nullptr) *status = failure.status;
    return failure.text;
  }
  return "";
}

// Paths are compared as whole strings, so callers must build them from the same folder text that
// the catalog was given.
std::string problem_of(const Catalog& catalog, const std::string& path) {
  for (const auto& [file, text] : catalog.problems())
    if (file == path) return text;
  return "";
}

TEST(SoundCatalog, MissingOrEmptyFolderHoldsTheBuiltInSounds) {
  TempDir temp;
  // An existing empty folder and one that does not exist must behave alike: no message, no
  // problem, built-in sounds only.
  for (const std::string& folder : {temp.path().string(), temp.file("missing")}) {
    Catalog catalog(folder.c_str());
    ASSERT_EQ(catalog.sounds().size(), zs_presets_count());
    EXPECT_EQ(catalog.message(), "");
    EXPECT_TRUE(catalog.problems().empty());
    EXPECT_EQ(catalog.sounds()[0].info.origin, 0u);
    EXPECT_EQ(catalog.sounds()[0].factory_index, 0);
    EXPECT_EQ(catalog.sounds()[64].factory_index, 64);
    EXPECT_EQ(catalog.find("studio.zendri.synth.init"), 0);
    EXPECT_EQ(catalog.find("nothing"), -1);
    // The loaded bytes must hash to the value kept in the list.
    const Blob blob = catalog.load(64);
    EXPECT_EQ(zendri_synth::fnv1a64(blob.data(), blob.size()), catalog.sounds()[64].hash);
  }
}

TEST(SoundCatalog, ScansAFolderWrittenByAnotherEncoder) {
  TempDir temp;
  const std::string command =
      "/usr/bin/python3 " + zendri::test::shell_source_path("tools/zsynstat.py") + " personal " + temp.path().string();
  // ASSERT, since every later check needs the files the script writes.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The link leads to a sound that is listed under its own name, so it is turned down for being a
  // link, not for bad content.
  fs::create_symlink(temp / "bravo.zsp", temp / "link.zsp");
  fs::create_directory(temp / "folder.zsp");
  Catalog catalog(temp.path().c_str());

  const std::size_t builtin = zs_presets_count();
  // Only alpha.zsp and bravo.zsp make it into the list; the other .zsp entries end up among the
  // problems.
  ASSERT_EQ(catalog.sounds().size(), builtin + 2);
  EXPECT_STREQ(catalog.sounds()[builtin].info.name, "Alpha");
  EXPECT_STREQ(catalog.sounds()[builtin + 1].info.name, "Bravo");
  EXPECT_EQ(catalog.sounds()[builtin].path, temp / "alpha.zsp");
  EXPECT_EQ(catalog.sounds()[builtin].factory_index, -1);
  EXPECT_EQ(catalog.find("studio.zendri.synth.init"), 0);
  // A folder file that repeats a built-in identity must not take the built-in's place.
  EXPECT_STRNE(catalog.sounds()[0].info.name, "Shadow");

  EXPECT_EQ(problem_of(catalog, temp / "factory.zsp"), "Import factory files to make personal copies.");
  const std::string duplicate = "Duplicate sound identity: import it as a new copy.";
  // Both twins are refused, not just the later one, so the outcome does not depend on the order in
  // which the folder is read.
  EXPECT_EQ(problem_of(catalog, temp / "twin-1.zsp"), duplicate);
  EXPECT_EQ(problem_of(catalog, temp / "twin-2.zsp"), duplicate);
  EXPECT_EQ(problem_of(catalog, temp / "builtin.zsp"), duplicate);
  EXPECT_NE(problem_of(catalog, temp / "damaged.zsp"), "");
  EXPECT_EQ(problem_of(catalog, temp / "link.zsp"), "Sound files must be regular files, not links.");
  EXPECT_EQ(problem_of(catalog, temp / "folder.zsp"), "Sound files must be regular files, not links.");
  // Files without the .zsp ending are passed over without a problem entry.
  EXPECT_EQ(problem_of(catalog, temp / "notes.txt"), "");
  EXPECT_NE(catalog.message(), "");

  // The file whose records stand in another order than ours loads.
  const Blob alpha = catalog.load(builtin);
  const ZS_EditorPatch form = zendri_synth::ui::decode(alpha);
  // The values are indexed by row, not by parameter id, so id 1026 is turned into its row first.
  EXPECT_EQ(form.values[zendri_synth::parameter_row(1026)], 900.0);
}

TEST(SoundCatalog, LoadRefusesAFileChangedSinceTheScan) {
  TempDir temp;
  put_file(temp / "one.zsp", personal("user.one", "One"));
  Catalog catalog(temp.path().c_str());
  const std::size_t index = zs_presets_count();
  ASSERT_EQ(catalog.sounds().size(), index + 1);
  EXPECT_NO_THROW(catalog.load(index));
  // Same identity, new name: only the content differs from what was scanned.
  put_file(temp / "one.zsp", personal("user.one", "One, changed"));
  EXPECT_EQ(failure_of([&] { catalog.load(index); }),
            "This file changed. Refresh the sound list before loading it.");
  // Now the name is the scanned one again and the identity differs.
  put_file(temp / "one.zsp", personal("user.other", "One"));
  EXPECT_EQ(failure_of([&] { catalog.load(index); }),
            "This file changed. Refresh the sound list before loading it.");
  uint32_t status = 0;
  // index + 1 equals the size of the list, the first position out of range.
  EXPECT_EQ(failure_of([&] { catalog.load(index + 1); }, &status), "Select an available sound.");
  EXPECT_EQ(status, 1u);
  catalog.scan();
  EXPECT_STREQ(catalog.sounds()[index].info.id, "user.other");
  EXPECT_NO_THROW(catalog.load(index));
}

TEST(SoundCatalog, StopsAfterTheFirst1024FolderEntries) {
  TempDir temp;
  // With the five sounds below this makes 1030 entries, six over the limit. Fillers count towards
  // it although they are not sounds.
  for (int i = 0; i < 1025; ++i) put_file(temp / ("filler-" + std::to_string(i) + ".txt"), Blob{1});
  for (int i = 0; i < 5; ++i)
    put_file(temp / ("s" + std::to_string(i) + ".zsp"), personal("user.s" + std::to_string(i), "S"));
  // What the scan may take: the sound files among the first 1024 entries in
  // the folder's own order.
  std::size_t expected = 0, seen = 0;
  // Directory order is up to the file system, so between 0 and 5 sounds may fall inside the limit.
  // The folder must not change between this read and the catalog's.
  DIR* dir = opendir(temp.path().c_str());
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > 1024) break;
    if (name.ends_with(".zsp")) ++expected;
  }
  closedir(dir);
  Catalog catalog(temp.path().c_str());
  EXPECT_EQ(catalog.message(), "Only the first 1024 folder entries were inspected.");
  EXPECT_EQ(catalog.sounds().size(), zs_presets_count() + expected);
}

TEST(SoundCatalog, SavesNewCopiesAndOverTheirOwnFiles) {
  TempDir temp;
  // Neither level of this folder exists yet, so the first save has to create both.
  const std::string folder = temp / "new/Presets";
  Catalog catalog(folder.c_str());
  const Blob init = catalog.load(0);
  uint32_t status = 0;
  EXPECT_EQ(failure_of([&] { catalog.save(init, "Mine", "", true); }, &status),
            "Use Save As to make a personal sound.");
  EXPECT_EQ(status, 1u);

  const Blob saved = catalog.save(init, "Mine", "", false);
  const ZS_PresetInfo info = zendri_synth::ui::inspect(saved);
  EXPECT_EQ(info.origin, 2u);
  EXPECT_EQ(info.revision, 1u);
  EXPECT_STREQ(info.name, "Mine");
  // An empty category keeps the one of the sound being saved.
  EXPECT_STREQ(info.category, catalog.sounds()[0].info.category);
  const std::string identity = info.id;
  ASSERT_EQ(identity.size(), 5u + 35u);
  EXPECT_EQ(identity.rfind("user.", 0), 0u);
  const std::string path = folder + "/" + identity + ".zsp";
  EXPECT_EQ(file_bytes(path), saved);
  const int64_t index = catalog.find(identity.c_str());
  ASSERT_GE(index, 0);
  EXPECT_EQ(catalog.sounds()[static_cast<std::size_t>(index)].path, path);

  // Saving over keeps identity and path and raises the level.
  const Blob again = catalog.save(saved, nullptr, "Leads", true);
  const ZS_PresetInfo over = zendri_synth::ui::inspect(again);
  EXPECT_STREQ(over.id, identity.c_str());
  EXPECT_STREQ(over.name, "Mine");
  EXPECT_STREQ(over.category, "Leads");
  EXPECT_EQ(over.revision, 2u);
  EXPECT_EQ(file_bytes(path), again);
  EXPECT_EQ(catalog.sounds().size(), zs_presets_count() + 1);

  // A file changed behind the list is not overwritten.
  put_file(path, personal(identity, "Changed"));
  // The hash in the list belongs to the second save, so the file put in its place no longer
  // matches.
  EXPECT_EQ(failure_of([&] { catalog.save(again, nullptr, nullptr, true); }),
            "This file changed. Refresh the sound list before loading it.");
  EXPECT_EQ(file_bytes(path), personal(identity, "Changed"));
}

TEST(SoundCatalog, SavingOverAMovedSoundIsRefused) {
  TempDir temp;
  const Blob moved = personal("user.moved", "Moved");
  put_file(temp / "moved.zsp", moved);
  // Without the .zsp ending this copy is not scanned and cannot count as a duplicate.
  put_file(temp / "elsewhere", moved);
  Catalog catalog(temp.path().c_str());
  ASSERT_GE(catalog.find("user.moved"), 0);
  // Replaced by a link after the scan: the file no longer lies in the folder.
  fs::remove(temp / "moved.zsp");
  fs::create_symlink(temp / "elsewhere", temp / "moved.zsp");
  uint32_t status = 0;
  // The link leads to the very bytes that were scanned, so a content check alone would pass; the
  // refusal has to come from the link.
  EXPECT_EQ(failure_of([&] { catalog.save(moved, nullptr, nullptr, true); }, &status),
            "The personal sound moved. Use Save As.");
  EXPECT_EQ(status, 10u);
  EXPECT_EQ(file_bytes(temp / "elsewhere"), moved);
}

TEST(SoundCatalog, ImportsAndExports) {
  TempDir temp;
  Catalog catalog(temp.path().c_str());
  EXPECT_EQ(failure_of([&] { catalog.import(nullptr); }), "Choose a sound file.");
  EXPECT_EQ(failure_of([&] { catalog.write(nullptr, catalog.load(1)); }), "Choose an export path.");
  // The .out ending keeps the export from being listed as a sound of this same folder.
  const std::string outside = temp / "exported.zsp.out";
  catalog.write(outside.c_str(), catalog.load(3));
  EXPECT_EQ(file_bytes(outside), catalog.load(3));
  uint32_t status = 0;
  // A different sound is written to the same path, so the comparison below would show an
  // overwrite.
  EXPECT_EQ(failure_of([&] { catalog.write(outside.c_str(), catalog.load(4)); }, &status),
            "Export could not be written. Choose a new file name; existing files are preserved.");
  EXPECT_NE(status, 0u);
  EXPECT_EQ(file_bytes(outside), catalog.load(3));

  const Blob copy = catalog.import(outside.c_str());
  const ZS_PresetInfo info = zendri_synth::ui::inspect(copy);
  EXPECT_EQ(info.origin, 2u);
  EXPECT_STREQ(info.name, catalog.sounds()[3].info.name);
  // The import keeps the name but gets an identity of its own; sharing the built-in's would make
  // it a duplicate.
  EXPECT_NE(std::string(info.id), catalog.sounds()[3].info.id);
  EXPECT_GE(catalog.find(info.id), 0);
  EXPECT_NE(failure_of([&] { catalog.import((temp / "missing.zsp").c_str()); }), "");
}

TEST(SoundCatalog, DefaultFolderNeedsAHome) {
  const char* home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may become invalid when the environment is
  // changed.
  const std::string saved_home = home != nullptr ? home : "";
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string saved_data = data != nullptr ? data : "";
  TempDir temp;
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", temp.path().c_str(), 1);
  EXPECT_EQ(Catalog(nullptr).folder(), temp.path().string() + "/.local/share/Zendri Synth/Presets");
  setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
  // An empty folder name counts as none, and XDG_DATA_HOME takes precedence over HOME.
  EXPECT_EQ(Catalog("").folder(), temp.path().string() + "/data/Zendri Synth/Presets");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  uint32_t status = 0;
  EXPECT_EQ(failure_of([&] { Catalog catalog(nullptr); }, &status), "Your personal sounds folder is unavailable.");
  EXPECT_EQ(status, 10u);
  // The environment is shared by the whole process, so it is put back for later tests. A variable
  // that was unset before is left unset.
  if (home != nullptr) setenv("HOME", saved_home.c_str(), 1);
  if (data != nullptr) setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
}

}  // namespace
