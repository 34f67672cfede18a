/*
 * Runs install against made-up source bundles and a home folder inside a temporary folder, then
 * compares what lies on disk with what was asked for. The cases cover a full installation and its
 * repetition, folders named by the environment, missing sources, formats a plug-in lacks and a
 * folder that cannot be written. Each test gets a fresh fixture, whose SetUp makes the home and
 * source folders before the first call to install.
 */
#include "installer/install.h"

#include <gtest/gtest.h>

#include "installer/install_tree_test_support.h"

namespace zendri::installer {
namespace {

using namespace test;

std::vector<Plugin> allPlugins() { return {plugins().begin(), plugins().end()}; }
std::vector<Format> allFormats() { return {formats().begin(), formats().end()}; }
// An unknown id throws, so a mistyped one fails the test at once.
const Plugin& plugin(const std::string& id) {
  for (const Plugin& p : plugins())
    if (p.id == id) return p;
  throw std::out_of_range(id);
}

// The order of the fields matters: home and source are built from t, and the paths below them from
// home, and members are initialised in the order they are declared.
struct InstallerInstall : ::testing::Test {
  TempDir t;
  fs::path home = t / "home", source = t / "source";
  fs::path vst3 = home / ".vst3", clap = home / ".clap";
  fs::path collection = home / ".local/share/Zendri Studio/Plug-Ins/Zendri Amp";
  void SetUp() override {
    fs::create_directories(home);
    makeSource(source);
  }
  // Describes the finished state in full, so that a first run and a repeated one can be held to
  // the same standard.
  void expectFullInstallation() {
    std::string why;
    EXPECT_TRUE(sameTree(source / "Zendri Amp", collection, &why)) << why;
    // read_symlink throws on anything that is not a link, so this proves both that a link was made
    // and that it holds the installed collection's path, not the source's.
    EXPECT_EQ(fs::read_symlink(vst3 / "Zendri Amp.vst3"), collection / "Zendri Amp.vst3");
    EXPECT_EQ(fs::read_symlink(clap / "Zendri Amp.clap"), collection / "Zendri Amp.clap");
    // Reading through the link shows that its target is really there.
    EXPECT_EQ(read_text(clap / "Zendri Amp.clap"), "amp clap");
    for (const char* name : {"Zendri EQ.vst3", "Zendri Compressor.vst3", "Zendri Synth.vst3"}) {
      // These three have no collection, so each must be a real copy that does not depend on the
      // source folder.
      EXPECT_FALSE(fs::is_symlink(vst3 / name)) << name;
      EXPECT_TRUE(sameTree(source / "VST3" / name, vst3 / name, &why)) << why;
    }
    // Only the amp comes as CLAP: nothing else is put there.
    std::set<std::string> inClap;
    // Comparing whole sets catches an unexpected entry as well as a missing one.
    for (auto& e : fs::directory_iterator(clap)) inClap.insert(e.path().filename().string());
    EXPECT_EQ(inClap, std::set<std::string>{"Zendri Amp.clap"});
    EXPECT_EQ(leftovers(home), 0);
  }
};

TEST_F(InstallerInstall, AllPluginsInAllFormatsIntoAFreshHomeThenAgain) {
  InstallResult r = install(foldersFor(home, source), allPlugins(), allFormats());
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.names, (std::vector<std::string>{"Zendri Amp", "Zendri EQ", "Zendri Compressor", "Zendri Synth"}));
  expectFullInstallation();
  // Runs just when builtCompressorBundle gives a path; without one the rest of the test still
  // stands.
  if (!builtCompressorBundle().empty()) {
    EXPECT_FALSE(fs::is_symlink(vst3 / "Zendri Compressor.vst3"));
    EXPECT_TRUE(sameTree(builtCompressorBundle(), vst3 / "Zendri Compressor.vst3"));
  }

  // A second run over the installation puts everything back as the source has it.
  writeFile(collection / "Zendri Amp.clap", "edited by hand");
  // A copy that merged into the existing bundle would leave this file behind, so it shows that the
  // old contents are replaced.
  writeFile(vst3 / "Zendri EQ.vst3/extra", "left over");
  fs::remove_all(vst3 / "Zendri Synth.vst3");
  // Removes the link, not the bundle it points to. Left in place, it would lead makeBundle's files
  // into the collection.
  fs::remove(vst3 / "Zendri Amp.vst3");
  makeBundle(vst3 / "Zendri Amp.vst3", "a stray real bundle where the link goes");
  r = install(foldersFor(home, source), allPlugins(), allFormats());
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.names.size(), 4u);
  expectFullInstallation();
}

TEST_F(InstallerInstall, ANamedRootKeepsOneSubFolderPerFormat) {
  // With all three variables set, the program folder is not needed for any path, so one that does
  // not exist will do.
  Folders f = resolveFolders({{"ZENDRI_BUNDLED_PLUGINS", source.string()},
                              {"ZENDRI_PLUGIN_DIR", (t / "root").string()},
                              {"ZENDRI_PLUGIN_COLLECTIONS_DIR", (t / "collections").string()}},
                             home, "/nonexistent");
  InstallResult r = install(f, {plugin("zendri-amp"), plugin("zendri-eq")}, allFormats());
  ASSERT_EQ(r.error, std::nullopt);
  // The sub-folder is the format's label, VST3, while the bundle's ending is the extension, vst3.
  EXPECT_EQ(fs::read_symlink(t / "root/VST3/Zendri Amp.vst3"), t / "collections/Zendri Amp/Zendri Amp.vst3");
  EXPECT_EQ(fs::read_symlink(t / "root/CLAP/Zendri Amp.clap"), t / "collections/Zendri Amp/Zendri Amp.clap");
  EXPECT_TRUE(sameTree(source / "VST3/Zendri EQ.vst3", t / "root/VST3/Zendri EQ.vst3"));
  // A named root replaces the per-user folders, so none may appear beside it.
  EXPECT_FALSE(fs::exists(home / ".vst3"));
}

TEST_F(InstallerInstall, AMissingSourceFailsBeforeAnythingIsTouched) {
  ASSERT_EQ(install(foldersFor(home, source), allPlugins(), allFormats()).error, std::nullopt);
  // The amp and the EQ come before the synth in the list. Changing their sources means that a run
  // which copied before checking everything would leave the new text in the home folder, where the
  // checks below would find it.
  writeFile(source / "Zendri Amp/Zendri Amp.clap", "amp clap 2");
  makeBundle(source / "VST3/Zendri EQ.vst3", "eq vst3 2");
  fs::remove_all(source / "VST3/Zendri Synth.vst3");

  InstallResult r = install(foldersFor(home, source), allPlugins(), allFormats());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find("Zendri Synth.vst3"), std::string::npos) << *r.error;
  EXPECT_NE(r.error->find("No such file or directory"), std::string::npos) << *r.error;
  EXPECT_TRUE(r.names.empty());
  // The earlier installation is as it was, the synth's included.
  EXPECT_EQ(read_text(clap / "Zendri Amp.clap"), "amp clap");
  EXPECT_EQ(read_text(vst3 / "Zendri EQ.vst3/Contents/x86_64-linux/Zendri EQ.so"), "eq vst3");
  EXPECT_EQ(read_text(vst3 / "Zendri Synth.vst3/Contents/x86_64-linux/Zendri Synth.so"), "synth vst3");

  // A bundle the collection lacks would leave a dangling link: also refused.
  fs::remove(source / "Zendri Amp/Zendri Amp.clap");
  // The collection folder still exists, so it is the check of each bundle inside it that has to
  // stop this run.
  r = install(foldersFor(home, source), {plugin("zendri-amp")}, allFormats());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find("Zendri Amp.clap"), std::string::npos) << *r.error;
  // Without CLAP chosen the same collection installs.
  r = install(foldersFor(home, source), {plugin("zendri-amp")}, {formats()[0]});
  // formatsOf leaves just VST3 here, so the absent CLAP bundle is not looked for.
  EXPECT_EQ(r.error, std::nullopt);
}

TEST_F(InstallerInstall, FormatsAPluginIsNotBuiltInAreSkipped) {
  // Relies on formats() listing VST3 first and CLAP second.
  const Format vst3Format = formats()[0], clapFormat = formats()[1];
  // One row holds the request (chosen, formats), the names that should be reported and the paths
  // that should exist afterwards.
  struct Case {
    std::vector<Plugin> chosen;
    std::vector<Format> formats;
    std::vector<std::string> names;
    std::vector<fs::path> made;
  } cases[] = {
      // Only CLAP: the EQ has none, so it is not named; the amp is.
      {{plugin("zendri-amp"), plugin("zendri-eq")}, {clapFormat}, {"Zendri Amp"}, {clap / "Zendri Amp.clap"}},
      {{plugin("zendri-synth")}, {clapFormat}, {}, {}},
      // No format at all: every plug-in counts and the collection is still copied.
      {{plugin("zendri-amp"), plugin("zendri-synth")}, {}, {"Zendri Amp", "Zendri Synth"}, {collection}},
      {{plugin("zendri-synth")}, {vst3Format}, {"Zendri Synth"}, {vst3 / "Zendri Synth.vst3"}},
  };
  for (auto& c : cases) {
    // Each row needs an empty home, or bundles from the row before would be counted again.
    fs::remove_all(home);
    fs::create_directories(home);
    InstallResult r = install(foldersFor(home, source), c.chosen, c.formats);
    ASSERT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.names, c.names);
    std::size_t items = 0;
    // Counts bundles lying directly in a format folder. Those inside a copied collection match by
    // extension too, but their parent is the collection. The folder ".vst3" itself has no
    // extension, since a leading dot does not start one, so the walk goes on into it.
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it)
      if (it->path().extension() == ".vst3" || it->path().extension() == ".clap") {
        if (it->path().parent_path() == vst3 || it->path().parent_path() == clap) ++items;
        // A bundle is a folder as well; its contents are of no interest here.
        it.disable_recursion_pending();
      }
    std::size_t expected = 0;
    for (auto& p : c.made) {
      // symlink_status looks at the entry itself, not at what a link points to.
      EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
      // The collection has to exist but is not a format folder's entry: the third row lists one
      // path and expects a count of 0, the first lists one and expects 1.
      if (p.parent_path() == vst3 || p.parent_path() == clap) ++expected;
    }
    EXPECT_EQ(items, expected);
  }
}

TEST_F(InstallerInstall, UnwritablePluginFolderFailsWithTheSystemsWords) {
  fs::create_directories(vst3);
  // 0555 allows listing and entering the folder but not creating anything in it.
  fs::permissions(vst3, fs::perms(0555));
  InstallResult r;
  // Root is not held back by mode bits, so a plain call could succeed there and the test would
  // prove nothing.
  withoutPermissionOverride([&] { r = install(foldersFor(home, source), {plugin("zendri-eq")}, allFormats()); });
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(r.error->find("Permission denied"), std::string::npos) << *r.error;
  EXPECT_NE(r.error->find(".vst3"), std::string::npos) << *r.error;
  // The EQ is the one plug-in chosen, and its name is added after its copies succeed, so the list
  // stays empty.
  EXPECT_TRUE(r.names.empty());
}

}  // namespace
}  // namespace zendri::installer
