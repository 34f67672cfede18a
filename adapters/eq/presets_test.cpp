// The preset catalogue: factory presets, personal files found on disk, and
// loading either into the running EQ.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "adapters/eq/test_support.h"

namespace zendri::eq::vst3::test {
namespace {

namespace fs = std::filesystem;
using namespace adapter::presets;

// Redirects the personal preset folder to a temporary tree through the environment variable. The
// process id keeps test processes running side by side apart; tests within one process share the
// path, so TearDown has to empty it for the next.
struct PersonalFolder : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("zeq-presets-" + std::to_string(::getpid()));
    fs::path folder = root / "Presets";
    void SetUp() override {
        fs::create_directories(folder);
        ::setenv("ZENDRI_EQ_USER_DATA_DIR", root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("ZENDRI_EQ_USER_DATA_DIR");
        fs::remove_all(root);
    }
    // Every preset made here has the same identity. That does not matter for personal files, which
    // are listed and loaded by path.
    static state::Bytes preset(const std::string& name, double gain) {
        state::Preset p;
        p.name = name;
        p.sound.sound.band(0, kGain) = gain;
        p.identity[0] = 0xAB;
        state::Bytes bytes;
        EXPECT_EQ(state::encode(p, bytes), 0u);
        return bytes;
    }
    void put(const fs::path& path, const state::Bytes& bytes) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
};

TEST(EqPresetKeys, HexOfTheIdentityAndRefusalTexts) {
    std::array<uint8_t, 16> id{};
    for (int i = 0; i < 16; ++i) id[i] = uint8_t(i);
    EXPECT_EQ(key(id), "000102030405060708090a0b0c0d0e0f");
    // 3 has no text of its own and shows the default, which carries the number.
    EXPECT_EQ(refused(3), "Zendri EQ could not load the preset (status 3).");
    EXPECT_EQ(refused(10), "Zendri EQ could not read the preset file (missing or not readable).");
}

TEST_F(PersonalFolder, FactoryFirstThenPersonalFilesInByteOrder) {
    put(folder / "b.zeqp", preset("lower b", 1));
    put(folder / "B.zeqp", preset("upper B", 2));
    put(folder / "sub" / "A.ZEQP", preset("upper A in sub", 3));
    // This and the next four must not be listed: a wrong extension, a folder with the right one,
    // and three files that fail to read or decode.
    put(folder / "a.zeqp.bak", preset("backup", 4));
    fs::create_directories(folder / "x.zeqp");
    put(folder / "short.zeqp", state::Bytes(31, 0));
    put(folder / "long.zeqp", state::Bytes(65537, 0));
    put(folder / "damaged.zeqp", state::Bytes(65536, 0));
    fs::create_symlink(folder / "b.zeqp", folder / "link.zeqp");
    const Catalog c = adapter::presets::read(adapter::runtime_api(), true);
    EXPECT_TRUE(c.exists);
    EXPECT_EQ(c.folder, folder.string());
    std::vector<std::string> names;
    for (const Entry& e : c.entries)
        if (!e.factory) names.push_back(e.name);
    // Full paths are compared, so the order is B.zeqp, b.zeqp, link.zeqp, sub/A.ZEQP. The link is
    // listed under its own path with its target's name, hence "lower b" twice.
    EXPECT_EQ(names, (std::vector<std::string>{"upper B", "lower b", "lower b", "upper A in sub"}));
    // Fatal on a mismatch, because the loop below indexes the entries.
    ASSERT_EQ(c.entries.size(), state::kFactoryPresetCount + 4);
    for (uint32_t i = 0; i < state::kFactoryPresetCount; ++i) {
        EXPECT_TRUE(c.entries[i].factory);
        EXPECT_EQ(c.entries[i].index, i);
        EXPECT_EQ(c.entries[i].load.size(), 32u);
    }
    EXPECT_EQ(adapter::presets::read(adapter::runtime_api(), false).entries.size(), state::kFactoryPresetCount);
    EXPECT_EQ(inspect((folder / "damaged.zeqp").string()).status, 2);
    EXPECT_EQ(inspect((folder / "long.zeqp").string()).status, 2);
    EXPECT_EQ(inspect((folder / "missing.zeqp").string()).status, 10);
}

TEST_F(PersonalFolder, AtMostTwoHundredFiftySixFilesAreListed) {
    const state::Bytes bytes = preset("many", 0);
    for (int i = 0; i < 300; ++i) {
        char name[32];
        // Zero-padded so that byte order is number order: of 000 to 299 the first 256 are kept,
        // and the last entry is 255. Their equal names and identities show that duplicates are not
        // merged.
        std::snprintf(name, sizeof name, "%03d.zeqp", i);
        put(folder / name, bytes);
    }
    const Catalog c = adapter::presets::read(adapter::runtime_api(), true);
    ASSERT_EQ(c.entries.size(), state::kFactoryPresetCount + 256);
    EXPECT_EQ(fs::path(c.entries.back().load).filename(), "255.zeqp");
}

TEST_F(PersonalFolder, LoadsQueueThroughTheCommandPath) {
    Pair p;
    adapter::Runtime& rt = p.services().runtime;
    const fs::path path = folder / "mine.zeqp";
    put(path, preset("mine", 7.5));
    Load l = file(rt, path.c_str());
    // 0 and 1 both pass: record_load treats only a status above ZEQ_STATUS_QUEUED as a refusal.
    ASSERT_LE(l.status, 1);
    EXPECT_EQ(l.preset.name, "mine");
    EXPECT_NE(rt.pending().serial, 0u);
    // The load may only be queued; the flush lets it land before the stored gain is observed.
    rt.api->flush(rt.instance, rt.current_epoch());
    EXPECT_EQ(p.observe()->base[index_of(0x10003)], 7.5);

    l = file(rt, "");
    EXPECT_EQ(l.status, 2);
    EXPECT_EQ(l.message, "A Zendri EQ preset file needs its path.");
    // Two digits can never equal a 32-digit key, so nothing is dispatched.
    l = factory(rt, "00");
    EXPECT_EQ(l.status, 8);
    EXPECT_EQ(l.message, "Zendri EQ has no factory preset with this load key.");

    const Catalog c = adapter::presets::read(rt.api, false);
    // The file load already left a non-zero serial, so only a larger one shows that the factory
    // load registered its own transaction.
    const uint64_t before = rt.pending().serial;
    l = factory(rt, c.entries[2].load);
    ASSERT_LE(l.status, 1);
    EXPECT_GT(rt.pending().serial, before);
    EXPECT_EQ(l.preset.name, c.entries[2].name);
}

}  // namespace
}  // namespace zendri::eq::vst3::test
