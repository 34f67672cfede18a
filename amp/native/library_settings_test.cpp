// The library settings file as a process sees it once: its own program, so
// that the first instance of the process is the one that reads the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "amp/native/native_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::native::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(AmpLibrarySettings, AnUnreadableFileIsKeptUntilMovedAway) {
  zendri::test::TempDir user, files;
  setenv("ZENDRI_AMP_USER_DATA_DIR", user.path().c_str(), 1);
  const std::string broken = "{\"roots\": [\"/private/words\"";
  std::ofstream(user / "library.json") << broken;
  fs::create_directories(files / "a");
  fs::create_directories(files / "b");

  Handle first;
  const json overview = ask(first, {{"op", "device.overview"}});
  const std::string load_error = overview["library"]["settings_error"];
  EXPECT_EQ(load_error, "Library settings file is not valid JSON");  // never the file's own bytes

  const json refused = ask(first, {{"op", "library.add_root"}, {"path", (files / "a").string()}});
  ASSERT_TRUE(refused.contains("scan")) << refused;  // the library took the change
  EXPECT_EQ(refused["persisted"], false);
  EXPECT_EQ(refused["settings_error"], "the saved library.json could not be read (" + load_error +
                                           "), so it is kept unchanged. Move it away to save library settings again.");
  EXPECT_EQ(zendri::test::read_text(user / "library.json"), broken);
  EXPECT_EQ(ask(first, {{"op", "library.save"}, {"path", (files / "copy.json").string()}}), (json{{"saved", true}}));
  EXPECT_NE(ask(first, {{"op", "device.overview"}})["library"]["settings_error"], "");

  fs::rename(user / "library.json", files / "kept.json");
  Handle second;  // the same library: the file is not read again
  const json written = ask(second, {{"op", "library.add_root"}, {"path", (files / "b").string()}});
  EXPECT_EQ(written["persisted"], true) << written;
  const std::string saved = zendri::test::read_text(user / "library.json");
  EXPECT_NE(saved.find((files / "a").string()), std::string::npos);
  EXPECT_NE(saved.find((files / "b").string()), std::string::npos);
  EXPECT_EQ(ask(first, {{"op", "device.overview"}})["library"]["settings_error"], "");
}

}  // namespace
}  // namespace zendri::amp::native::test
