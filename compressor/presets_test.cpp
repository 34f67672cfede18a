// Factory presets, preset files (against an independent Python writer) and
// the personal preset folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <vector>

#include "compressor/presets.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

namespace zendri::compressor {
namespace {

namespace fs = std::filesystem;

using zendri::test::TempDir;

// Sets or removes an environment variable for one scope and puts the old state back at its end.
// Nested objects unwind in reverse order, so an inner one for the same variable hands back the
// outer one's value. name_ is kept as a bare pointer and must outlive the object, as string
// literals do.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may change or free the text getenv points at. had_
    // tells an empty variable from an unset one, so the destructor restores the right one of the
    // two.
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Env() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Runs the independent writer once for all files: each entry is the file
// and the writer's arguments.
void python_presets(const std::vector<std::pair<fs::path, std::string>>& files) {
  std::FILE* p = ::popen(("/usr/bin/python3 " + zendri::test::shell_source_path("tools/write_compressor_preset.py") + " --batch").c_str(), "w");
  ASSERT_NE(p, nullptr);
  for (const auto& [path, args] : files) std::fprintf(p, "'%s' %s\n", path.c_str(), args.c_str());
  // pclose waits for the writer to exit, so the files are complete once this returns. A failed
  // ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_EQ(::pclose(p), 0);
}

void write_bytes(const fs::path& p, std::size_t n, char c = 'x') {
  std::ofstream(p, std::ios::binary) << std::string(n, c);
}

TEST(FactoryPresets, TableMatchesItsRows) {
  const auto t = factory_presets();
  ASSERT_EQ(t.size(), 24u);
  EXPECT_EQ(t[0].id, "zendri.init");
  EXPECT_EQ(t[0].sound.values, defaults());
  // Parameter ids start at 1 and the value array at 0, hence the "- 1".
  EXPECT_EQ(t[8].sound.values[param::mix - 1], 0.35);
  EXPECT_EQ(t[23].id, "zendri.sidechain_pulse");
  EXPECT_EQ(t[23].sound.values[param::attack_ms - 1], 1);
  for (const FactoryPreset& p : t) {
    EXPECT_TRUE(valid_sound(p.sound)) << p.id;
    EXPECT_EQ(p.id.substr(0, 7), "zendri.");
    EXPECT_FALSE(p.description.empty());
  }
  EXPECT_EQ(factory_presets().data(), t.data());  // built once
}

TEST(PresetFiles, IndependentWriterLoadsAndDamageIsRefused) {
  TempDir dir;
  // Pairs the writer's options with the status the read must give. The last row asks for no damage
  // but sets parameter 3, the ratio, to 50: refused with 1, where 4.5 loads.
  const struct {
    const char* args;
    int result;
  } damaged[] = {{"--damage check", 1}, {"--damage truncate", 1}, {"--damage magic", 1}, {"--version 2", 2},
                 {"--set 3=50", 1}};
  std::vector<std::pair<fs::path, std::string>> files{
      {dir.path() / "a.zcmp", "--set 2=-18 --set 3=4.5 --lookahead 2.5 --extension 0x80000007=0a0b0c"}};
  for (std::size_t i = 0; i < std::size(damaged); ++i)
    files.push_back({dir.path() / ("d" + std::to_string(i) + ".zcmp"), damaged[i].args});
  python_presets(files);
  SoundState s;
  ASSERT_EQ(read_sound_file((dir.path() / "a.zcmp").string(), s), 0);
  EXPECT_EQ(s.values[param::threshold_db - 1], -18);
  EXPECT_EQ(s.values[param::ratio - 1], 4.5);
  EXPECT_EQ(s.lookahead_ms, 2.5);
  ASSERT_EQ(s.extensions.size(), 1u);
  EXPECT_EQ(s.extensions[0].bytes, (std::vector<std::uint8_t>{10, 11, 12}));

  // Our writer produces the same bytes as the independent one.
  ASSERT_EQ(write_sound_file((dir.path() / "ours.zcmp").string(), s), 0);
  std::ifstream a(dir.path() / "a.zcmp", std::ios::binary), b(dir.path() / "ours.zcmp", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));

  // s still holds the good sound, so a refused read shows whether it left the values alone. The
  // good file is files[0], which puts damaged[i] at files[i + 1].
  const SoundState before = s;
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    EXPECT_EQ(read_sound_file(files[i + 1].first.string(), s), damaged[i].result) << damaged[i].args;
    EXPECT_EQ(s.values, before.values);
  }
}

TEST(PresetFiles, SizeLimitsPathsAndAtomicWrites) {
  TempDir dir;
  SoundState s;
  write_bytes(dir.path() / "max.zcmp", 65536);
  EXPECT_EQ(read_sound_file((dir.path() / "max.zcmp").string(), s), 1);  // read, not a sound
  // One byte over the limit is refused for its size with 4, where the 65536-byte file gets as far
  // as its content and gives 1.
  write_bytes(dir.path() / "big.zcmp", 65537);
  EXPECT_EQ(read_sound_file((dir.path() / "big.zcmp").string(), s), 4);
  write_bytes(dir.path() / "empty.zcmp", 0);
  EXPECT_EQ(read_sound_file((dir.path() / "empty.zcmp").string(), s), 1);
  // The explicit length keeps the NUL and the "b"; without it the string would end after "a" and
  // name an ordinary file.
  const std::string zero("a\0b", 3);
  EXPECT_EQ(read_sound_file(zero, s), 1);
  EXPECT_EQ(write_sound_file(zero, s), 1);
  EXPECT_EQ(read_sound_file("", s), 1);

  EXPECT_EQ(write_sound_file((dir.path() / "no" / "such.zcmp").string(), s), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
  SoundState invalid;
  invalid.lookahead_ms = 11;
  EXPECT_EQ(write_sound_file((dir.path() / "bad.zcmp").string(), invalid), 1);

  s.values[param::ratio - 1] = 3;
  ASSERT_EQ(write_sound_file((dir.path() / "ok.zcmp").string(), s), 0);
  s.values[param::ratio - 1] = 5;
  ASSERT_EQ(write_sound_file((dir.path() / "ok.zcmp").string(), s), 0);  // replaces
  SoundState back;
  ASSERT_EQ(read_sound_file((dir.path() / "ok.zcmp").string(), back), 0);
  EXPECT_EQ(back.values[param::ratio - 1], 5);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  EXPECT_EQ(fs::status(dir.path() / "ok.zcmp").permissions() & fs::perms::others_all, fs::perms::none);
}

TEST(PersonalPresets, FolderFromTheEnvironment) {
  {
    Env a("ZENDRI_COMPRESSOR_USER_DATA_DIR", "/x/data/");
    EXPECT_EQ(personal_preset_folder(), "/x/data/Presets");
  }
  // Set but empty counts as not given, so the lookup goes on to XDG_DATA_HOME and then to HOME.
  Env a("ZENDRI_COMPRESSOR_USER_DATA_DIR", "");
  Env x("XDG_DATA_HOME", nullptr);
  {
    Env h("HOME", "/home/u");
    EXPECT_EQ(personal_preset_folder(), "/home/u/.local/share/Zendri Compressor/Presets");
    Env d("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(personal_preset_folder(), "/xdg/Zendri Compressor/Presets");
  }
  Env h("HOME", "");
  EXPECT_EQ(personal_preset_folder(), "");
  EXPECT_TRUE(personal_presets().empty());
}

TEST(PersonalPresets, ListsValidFilesInPathOrderWithinTheLimit) {
  TempDir dir;
  Env a("ZENDRI_COMPRESSOR_USER_DATA_DIR", dir.path().c_str());
  const fs::path presets = dir.path() / "Presets";
  fs::create_directories(presets / "Kit");
  SoundState s;
  // Must be found although it lies in a subfolder and has an upper-case extension.
  ASSERT_EQ(write_sound_file((presets / "Kit" / "Drums.ZCMP").string(), s), 0);
  write_bytes(presets / "notes.txt", 10);
  write_bytes(presets / "damaged.zcmp", 100);
  // With Drums there are 301 valid files, of which 256 are listed. "K" sorts before "p", so Drums
  // takes index 0 and p000 to p254 take 1 to 255. damaged.zcmp would sort to index 1 if it were
  // accepted.
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p%03d.zcmp", i);
    fs::copy_file(presets / "Kit" / "Drums.ZCMP", presets / name);
  }
  const std::vector<PersonalPreset> list = personal_presets();
  ASSERT_EQ(list.size(), 256u);
  EXPECT_EQ(list[0].name, "Drums");
  EXPECT_EQ(list[0].path, (presets / "Kit" / "Drums.ZCMP").string());
  EXPECT_EQ(list[1].name, "p000");
  EXPECT_EQ(list[255].name, "p254");
}

}  // namespace
}  // namespace zendri::compressor
