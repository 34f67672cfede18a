#include "platform/ui/preferences.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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

}  // namespace
}  // namespace zendri::ui
