// Temporary folders, small stand-in bundles and tree comparisons for the
// installer's tests.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "installer/folders.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace zendri::installer::test {

namespace fs = std::filesystem;

using zendri::test::TempDir;

using zendri::test::read_text;
// Writes the text, making the folders above the file first.
void writeFile(const fs::path& path, const std::string& content);

// A folder laid out as a bundle: Contents/x86_64-linux/<base>.so holding the
// text given.
void makeBundle(const fs::path& bundle, const std::string& content);

// The built compressor bundle, or an empty path when this build has none.
fs::path builtCompressorBundle();

// A source folder with the installer's layout: the amp's collection (VST3
// and CLAP bundles and the native library bundle) and the VST3 bundles of
// the EQ, the compressor and the synth. The compressor is a link to the
// built bundle when there is one, as the build tree's own source folder has.
void makeSource(const fs::path& root);

// The folders of an installation into `home` with no overrides.
Folders foldersFor(const fs::path& home, const fs::path& source);

// True when the trees hold the same names, kinds, link targets and file bytes.
bool sameTree(const fs::path& a, const fs::path& b, std::string* why = nullptr);

// Names beginning with the installer's temporary mark anywhere below root.
int leftovers(const fs::path& root);

// Runs fn with the file-permission override of the super-user switched off on
// this thread (nothing to switch off for other users), so permission errors
// happen as they would for an ordinary user.
void withoutPermissionOverride(const std::function<void()>& fn);

}  // namespace zendri::installer::test
