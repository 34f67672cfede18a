#include "platform/ui/preferences.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace zendri::ui {
namespace {

namespace fs = std::filesystem;

using zendri::test::TempDir;

TEST(Preferences, ValuesSurviveANewInstance) {
  TempDir dir;
  fs::path file = dir.path() / "sub" / "preferences";
  {
    Preferences p(file);
    EXPECT_FALSE(p.string("ZendriAmpLightTheme"));
    EXPECT_TRUE(p.setBool("ZendriAmpLightTheme", true));
    EXPECT_TRUE(p.set("odd key = x", "two\nlines \\ and = sign"));
    EXPECT_TRUE(p.setNumber("scale", 1.25));
    EXPECT_TRUE(p.set("gone", "1"));
    EXPECT_TRUE(p.remove("gone"));
    EXPECT_FALSE(p.set("", "empty keys are refused"));
  }
  Preferences q(file);
  EXPECT_TRUE(q.boolValue("ZendriAmpLightTheme"));
  EXPECT_EQ(q.string("odd key = x"), "two\nlines \\ and = sign");
  EXPECT_EQ(q.number("scale"), 1.25);
  EXPECT_FALSE(q.string("gone"));
  EXPECT_TRUE(q.boolValue("missing", true));
  for (auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), "preferences");  // no temporary left behind
}

TEST(Preferences, DamagedLinesAreSkippedNotFatal) {
  TempDir dir;
  fs::path file = dir.path() / "preferences";
  std::ofstream(file) << "good=1\nno separator\nbad=\\q\n=nokey\nalso=yes\n";
  Preferences p(file);
  EXPECT_EQ(p.string("good"), "1");
  EXPECT_EQ(p.string("also"), "yes");
  EXPECT_FALSE(p.string("bad"));
  EXPECT_FALSE(p.number("also"));  // not a number
}

TEST(Preferences, LivesInTheUserDataFolder) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string keep = saved ? saved : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(Preferences::standardPath(), fs::path("/data/home/studio.zendri/preferences"));
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  setenv("HOME", getenv("HOME") ? getenv("HOME") : "/root", 1);
  EXPECT_EQ(Preferences::standardPath(), fs::path(getenv("HOME")) / ".local/share/studio.zendri/preferences");
  if (saved) setenv("XDG_DATA_HOME", keep.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
}

TEST(Preferences, UnwritableFolderKeepsTheValueInMemory) {
  // A folder below a regular file cannot exist, even for root.
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  Preferences p(dir.path() / "file" / "preferences");
  EXPECT_FALSE(p.set("k", "v"));
  EXPECT_EQ(p.string("k"), "v");
}

// Two editors of one process keep their own copy of the file and may save
// at the same moment: each save must succeed and leave one whole file.
TEST(Preferences, SavesFromTwoThreadsEachLandWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "preferences";
  constexpr int kSaves = 300;
  int failed[2] = {0, 0};
  // Both read the still empty file before either saves, so the file ends
  // holding exactly one editor's last save.
  Preferences editors[2] = {Preferences(file), Preferences(file)};
  auto saver = [&](int who) {
    const std::string key = who == 0 ? "a" : "b";
    for (int i = 0; i < kSaves; ++i)
      if (!editors[who].set(key, std::to_string(i))) ++failed[who];
  };
  std::thread first(saver, 0), second(saver, 1);
  first.join();
  second.join();
  EXPECT_EQ(failed[0], 0);
  EXPECT_EQ(failed[1], 0);
  Preferences q(file);
  const bool a_last = q.string("a") == std::to_string(kSaves - 1) && !q.string("b");
  const bool b_last = q.string("b") == std::to_string(kSaves - 1) && !q.string("a");
  EXPECT_TRUE(a_last || b_last);
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "preferences");
}

}  // namespace
}  // namespace zendri::ui
