// CLAP preset discovery and preset loading, through the control test
// plug-in's discovery factory and preset-load extension.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/control/clap_preset_access.h"
#include "engine/control/testing/test_control_fixture.h"
#include "engine/core/audio_engine.h"
#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/clap_preset_discovery.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/hosting/plugin_node.h"
#include "tests/support/limited_child.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;

ControlFixture& fixture() {
    // Keeps the bundle loaded so the fixture outlives each discovery.
    static void* h = ::dlopen(ZENDRI_TEST_CONTROL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    return *static_cast<ControlFixture*>(::dlsym(h, "fixture_control"));
}

struct Presets : ::testing::Test {
    ControlFixture& fx = fixture();
    fs::path dir;
    void SetUp() override {
        fx = ControlFixture{};
        dir = fs::temp_directory_path() / ("zendri_presets_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
    }
    void TearDown() override { fs::remove_all(dir); }
    void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    void set(char* field, std::size_t size, const std::string& value) {
        std::strncpy(field, value.c_str(), size - 1);
    }
};

TEST_F(Presets, FolderFilesInByteOrderWithExtensionsWithoutTheirDot) {
    for (const char* f : {"b.preset", "A.preset", "a.PRESET", "notes.txt"}) touch(dir / f);
    touch(dir / "sub" / "Warm Pad.preset");
    fs::create_directory_symlink(dir, dir / "sub" / "loop");  // never walked
    set(fx.extension, sizeof fx.extension, ".preset");
    set(fx.folder, sizeof fx.folder, dir.string());
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    EXPECT_TRUE(index.has_factory);
    ASSERT_EQ(index.presets.size(), 5u);
    EXPECT_EQ(index.presets[0].location, (dir / "A.preset").string());
    EXPECT_EQ(index.presets[1].location, (dir / "a.PRESET").string());
    EXPECT_EQ(index.presets[2].location, (dir / "b.preset").string());
    EXPECT_EQ(index.presets[3].name, "Warm Pad");
    EXPECT_EQ(index.presets[3].collection, "User");
    EXPECT_EQ(index.presets[3].soundpack, "unknown");
    const ClapPreset& init = index.presets[4];
    EXPECT_EQ(init.name, "Init");
    EXPECT_EQ(init.load_key, "init");
    EXPECT_EQ(init.location_kind, 1u);
    EXPECT_EQ(init.location, "");
    EXPECT_EQ(init.plugin_ids, (std::vector<std::string>{"x", "vst3:x"}));
    EXPECT_EQ(init.soundpack, "Sound Pack One");
    EXPECT_EQ(init.creators, std::vector<std::string>{"Ann"});
    EXPECT_EQ(init.description, "The first sound");
    EXPECT_EQ(index.watched, std::vector<std::string>{dir.string()});
    EXPECT_TRUE(index.errors.empty());
    EXPECT_EQ(fx.destroyed, 2u);
}

// A provider that declares locations while it reports metadata: the walk
// goes over what init declared, unmoved, and nothing more.
TEST_F(Presets, LocationsDeclaredDuringMetadataDoNotMoveTheWalk) {
    for (const char* f : {"a.preset", "b.preset", "c.preset"}) touch(dir / f);
    set(fx.extension, sizeof fx.extension, "preset");
    set(fx.folder, sizeof fx.folder, dir.string());
    fx.late_locations = 100;
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    ASSERT_EQ(index.presets.size(), 4u);
    EXPECT_EQ(index.presets[0].location, (dir / "a.preset").string());
    EXPECT_EQ(index.presets[2].location, (dir / "c.preset").string());
    EXPECT_EQ(index.presets[2].collection, "User");
    EXPECT_EQ(index.presets[3].name, "Init");
    EXPECT_EQ(index.presets[3].collection, "Factory");
    EXPECT_EQ(index.watched, std::vector<std::string>{dir.string()});
}

// A folder declared again and again (here as often as a provider may declare
// anything) is walked once: each preset is indexed once and it is watched
// once.
TEST_F(Presets, AFolderDeclaredManyTimesIsWalkedOnce) {
    for (const char* f : {"a.preset", "b.preset", "notes.txt"}) touch(dir / f);
    set(fx.extension, sizeof fx.extension, "preset");
    set(fx.folder, sizeof fx.folder, dir.string());
    fx.folder_repeats = plugin_limits::kMaxPresetDeclarations - 8;
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    ASSERT_EQ(index.presets.size(), 3u);
    EXPECT_EQ(index.presets[0].location, (dir / "a.preset").string());
    EXPECT_EQ(index.presets[1].location, (dir / "b.preset").string());
    EXPECT_EQ(index.presets[2].name, "Init");
    EXPECT_EQ(index.watched, std::vector<std::string>{dir.string()});
    EXPECT_TRUE(index.errors.empty()) << index.errors.front();
}

// The folders a bundle's providers walk share one budget of entries: a
// bundle of hundreds of providers walking the same folder stops at it with
// one error line, and keeps what the walks before found.
TEST_F(Presets, TheWalkBudgetIsSharedByABundlesProviders) {
    // 8,192 entries a walk: "sub", a preset and 8,190 other files; 128 walks
    // take the whole budget.
    constexpr std::uint64_t entries = 8192, walks = plugin_limits::kMaxPresetWalkEntries / entries;
    static_assert(walks * entries == plugin_limits::kMaxPresetWalkEntries);
    touch(dir / "a.preset");
    for (std::uint64_t i = 0; i < entries - 2; ++i) touch(dir / ("n" + std::to_string(i) + ".txt"));
    set(fx.extension, sizeof fx.extension, "preset");
    set(fx.folder, sizeof fx.folder, dir.string());
    fx.extra_providers = 298;  // 299 providers walk the folder
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    EXPECT_EQ(index.errors,
              std::vector<std::string>{"Files: " +
                                       plugin_limits::refusal_text(plugin_limits::Kind::PresetWalkEntries,
                                                                   plugin_limits::kMaxPresetWalkEntries + 1) +
                                       ", the rest were not indexed"});
    std::uint64_t files = 0, plugin = 0;
    for (const ClapPreset& p : index.presets) (p.location_kind == 1 ? plugin : files) += 1;
    EXPECT_EQ(files, walks);
    EXPECT_EQ(plugin, 299u);
}

// Declarations too are counted for the bundle: two providers, each within
// the limit, end at it together with one error line, and the locations
// declared before it are indexed.
TEST_F(Presets, TheDeclarationBudgetIsSharedByABundlesProviders) {
    constexpr std::uint64_t declared = plugin_limits::kMaxPresetDeclarations;
    fx.extra_providers = 1;  // "files", "broken", "files"
    fx.init_locations = 3000;  // with its sound pack and its own location, 3002 a provider
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    EXPECT_EQ(index.errors, std::vector<std::string>{"Files: " + plugin_limits::refusal_text(
                                                                     plugin_limits::Kind::PresetDeclarations,
                                                                     declared + 1)});
    EXPECT_EQ(index.presets.size(), declared - 2);  // one a plug-in location; two sound packs
}

// A provider past the bundle's declarations when its turn comes says so
// under its own name: its presets are not lost without a word.
TEST_F(Presets, AProviderLeftNoDeclarationsIsNamed) {
    const std::string refused =
        plugin_limits::refusal_text(plugin_limits::Kind::PresetDeclarations, plugin_limits::kMaxPresetDeclarations + 1);
    fx.extra_providers = 1;
    set(fx.extra_name, sizeof fx.extra_name, "Later");
    fx.init_locations = plugin_limits::kMaxPresetDeclarations;  // "Files" alone takes the budget
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    EXPECT_EQ(index.errors, (std::vector<std::string>{"Files: " + refused, "Later: " + refused}));
    EXPECT_EQ(index.presets.size(), plugin_limits::kMaxPresetDeclarations - 1);  // all but the sound pack
}

// Each creator costs what it takes to hold, over the whole discovery: presets
// each within their item limit, whose empty creators would cost the host far
// more than the report limit, stop at it with one error line.
TEST_F(Presets, ListedItemsCostWhatTheyTakeToHoldOverTheWholeDiscovery) {
    constexpr std::uint64_t files = 18000;
    for (std::uint64_t i = 0; i < files; ++i) touch(dir / ("p" + std::to_string(100000 + i) + ".preset"));
    set(fx.extension, sizeof fx.extension, "preset");
    set(fx.folder, sizeof fx.folder, dir.string());
    fx.extra_creators = plugin_limits::kMaxPresetItems - 1;  // about 8,500 bytes held a preset
    const int code = test::in_limited_child(
        [&] {
            const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 100000);
            if (index.errors != std::vector<std::string>{plugin_limits::refusal_text(
                                    plugin_limits::Kind::PresetReportBytes,
                                    static_cast<std::int64_t>(plugin_limits::kMaxScannerReportBytes + 1))}) {
                for (const std::string& e : index.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
                return 1;
            }
            // The presets before the limit are kept whole.
            if (index.presets.empty() || index.presets.size() >= files) return 2;
            return index.presets.back().creators.size() == plugin_limits::kMaxPresetItems - 1 ? 0 : 3;
        },
        rlim_t{1} << 30, 240);
    EXPECT_EQ(code, 0);
}

TEST_F(Presets, NoFileTypeMeansNoFolderFilesButSingleFilesStillCount) {
    touch(dir / "one.preset");
    set(fx.folder, sizeof fx.folder, dir.string());
    set(fx.file, sizeof fx.file, (dir / "one.preset").string());
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    ASSERT_EQ(index.presets.size(), 2u);
    EXPECT_EQ(index.presets[0].name, "one");
    EXPECT_EQ(index.presets[1].name, "Init");
}

TEST_F(Presets, ErrorsAreCappedAndLimitsReported) {
    for (int i = 0; i < 60; ++i) touch(dir / ("bad" + std::to_string(100 + i) + ".preset"));
    set(fx.extension, sizeof fx.extension, "preset");
    set(fx.folder, sizeof fx.folder, dir.string());
    fx.second_fails = true;
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    // A provider that did not start is one more line against the cap.
    ASSERT_EQ(index.errors.size(), 50u);
    EXPECT_EQ(index.errors[0], (dir / "bad100.preset").string() + ": broken");
    EXPECT_EQ(index.errors[49], (dir / "bad149.preset").string() + ": broken");

    const ClapPresetIndex none = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 0);
    EXPECT_TRUE(none.presets.empty());
    EXPECT_EQ(none.errors, std::vector<std::string>{"Stopped at 0 presets"});
}

// An error text is held to the preset text limit: a provider's words never
// crowd its presets out of the report.
TEST_F(Presets, AnErrorTextIsCutAtThePresetTextLimit) {
    touch(dir / "bad.preset");
    set(fx.extension, sizeof fx.extension, "preset");
    set(fx.folder, sizeof fx.folder, dir.string());
    fx.error_bytes = 3'000'000;
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    ASSERT_EQ(index.errors.size(), 1u);
    EXPECT_EQ(index.errors[0], (dir / "bad.preset").string() + ": " +
                                   std::string(plugin_limits::kMaxPresetTextBytes, 'e'));
    EXPECT_EQ(index.presets.size(), 1u);
}

// A provider's name is held to the preset text limit wherever it is written:
// one long name never pushes the report past its limit and takes the other
// providers' presets with it.
TEST_F(Presets, AProviderNameIsCutAtThePresetTextLimit) {
    fx.second_fails = true;
    fx.broken_name_bytes = 3'000'000;
    const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
    EXPECT_EQ(index.errors, std::vector<std::string>{std::string(plugin_limits::kMaxPresetTextBytes, 'n') +
                                                     ": the preset provider did not start"});
    EXPECT_EQ(index.presets.size(), 1u);
}

// What a provider adds to one preset and what it declares are held to their
// limits: at the limit all is kept; past it the rest is dropped with one
// error line naming the count; a provider adding millions ends the same way.
// Each case runs in a child under memory and time limits.
TEST_F(Presets, WhatAProviderAddsAndDeclaresIsBounded) {
    using plugin_limits::Kind;
    // The plug-in preset holds 4 items (2 ids, a creator, a feature) and 62
    // bytes of text (15 of them its description); the provider declares a
    // sound pack and the plug-in location.
    constexpr std::uint64_t items = plugin_limits::kMaxPresetItems, bytes = plugin_limits::kMaxPresetTextBytes,
                            declared = plugin_limits::kMaxPresetDeclarations;
    struct Case {
        std::uint64_t extra_creators = 0;
        std::uint32_t description_bytes = 0, init_locations = 0;
        std::string error;  // empty: all kept
    } cases[] = {
        {items - 4, 0, 0, ""},
        {items - 3, 0, 0, "plug-in: " + plugin_limits::refusal_text(Kind::PresetItems, items + 1)},
        {5'000'000, 0, 0, "plug-in: " + plugin_limits::refusal_text(Kind::PresetItems, items + 1)},
        {0, static_cast<std::uint32_t>(bytes - 47), 0, ""},
        {0, static_cast<std::uint32_t>(bytes - 46), 0,
         "plug-in: " + plugin_limits::refusal_text(Kind::PresetTextBytes, bytes + 1)},
        {0, 0, static_cast<std::uint32_t>(declared - 2), ""},
        {0, 0, static_cast<std::uint32_t>(declared - 1),
         "Files: " + plugin_limits::refusal_text(Kind::PresetDeclarations, declared + 1)},
        {0, 0, 1'000'000, "Files: " + plugin_limits::refusal_text(Kind::PresetDeclarations, declared + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra_creators + c.description_bytes + c.init_locations);
        fx.extra_creators = c.extra_creators;
        fx.description_bytes = c.description_bytes;
        fx.init_locations = c.init_locations;
        const int code = test::in_limited_child(
            [&] {
                const ClapPresetIndex index = discover_clap_presets(ZENDRI_TEST_CONTROL_PLUGIN, 20000);
                const std::vector<std::string> errors =
                    c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error};
                if (index.errors != errors) {
                    for (const std::string& e : index.errors) std::fprintf(stderr, "error: %s\n", e.c_str());
                    return 1;
                }
                const std::uint64_t locations = std::min<std::uint64_t>(c.init_locations, declared - 2);
                if (index.presets.size() != 1 + locations) return 2;
                const ClapPreset& p = index.presets.front();
                const std::uint64_t creators = std::min<std::uint64_t>(c.extra_creators, items - 4);
                if (p.creators.size() != 1 + creators || p.features.size() != 1 || p.plugin_ids.size() != 2) return 3;
                const bool described = c.description_bytes && c.error.empty();
                return p.description == (described ? std::string(c.description_bytes, 'd') : "The first sound") ? 0 : 4;
            },
            rlim_t{1} << 30, 120);
        EXPECT_EQ(code, 0);
    }
}

TEST_F(Presets, BundlesThatCannotBeUsedThrow) {
    EXPECT_THROW(discover_clap_presets((dir / "missing.clap").string(), 10), std::runtime_error);
    touch(dir / "fake.clap");
    try {
        discover_clap_presets((dir / "fake.clap").string(), 10);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot load " + (dir / "fake.clap").string() + ": ", 0), 0u);
    }
}

TEST_F(Presets, LoadingReportsWhatThePluginSaidDuringItsLoadCall) {
    AudioEngine e;
    e.initialize();
    const std::uint32_t control = e.create_plugin_node(ZENDRI_TEST_CONTROL_PLUGIN, "test.control");
    const std::uint32_t eq = e.create_plugin_node(ZENDRI_TEST_CONTROL_PLUGIN, "test.eq");
    EXPECT_TRUE(ClapPresetAccess::available(e, control));
    EXPECT_FALSE(ClapPresetAccess::available(e, eq));
    EXPECT_FALSE(ClapPresetAccess::available(e, 777));

    auto ok = ClapPresetAccess::load(e, control, 1, "ignored", "");
    EXPECT_TRUE(ok.accepted && ok.loaded);
    EXPECT_STREQ(fx.load_location, "(null)");
    EXPECT_TRUE(fx.load_key_null);
    auto bad = ClapPresetAccess::load(e, control, 0, "/p/x.preset", "bad");
    EXPECT_FALSE(bad.loaded);
    EXPECT_EQ(bad.error, "the plug-in could not load the preset");
    EXPECT_STREQ(fx.load_location, "/p/x.preset");

    // A report after the load call has returned reaches no outcome.
    const clap_host* host = &e.plugin_node(control)->clap_instance()->host;
    clap_host_preset_load_extension()->on_error(host, 0, "", "", 0, "late");

    auto message = [&](auto f) {
        try {
            f();
        } catch (const std::runtime_error& x) {
            return std::string(x.what());
        }
        return std::string();
    };
    EXPECT_EQ(message([&] { ClapPresetAccess::load(e, control, 0, "", ""); }), "A preset file needs its path");
    EXPECT_EQ(message([&] { ClapPresetAccess::load(e, eq, 1, "", ""); }),
              "This plug-in does not let the host load its presets (clap.preset-load)");
    EXPECT_EQ(message([&] { ClapPresetAccess::load(e, 777, 1, "", ""); }),
              "Presets load only into a CLAP plug-in running in Zendri's own process");
}

}  // namespace
}  // namespace zendri
