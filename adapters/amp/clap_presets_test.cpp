// The amp's CLAP preset provider against a scripted runtime and a small
// host-side indexer and metadata receiver.
#include "adapters/amp/clap_presets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/amp/clap_ids.h"
#include "adapters/amp/fake_runtime.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::clap_presets {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeRuntime;

// What the host side heard, one line per call.
struct Indexer {
    clap_preset_discovery_indexer record{};
    std::vector<std::string> heard;
    // Copies of the records, since init passes the user location as a local. The strings inside
    // are still borrowed: a user folder's path points into the provider's catalogue, so read it
    // only while that provider lives.
    std::vector<clap_preset_discovery_location> locations;
    Indexer() {
        record.clap_version = {1, 2, 10};
        record.name = "test indexer";
        // The callbacks find this object through its address, so an Indexer must not be copied or
        // moved once it is in use.
        record.indexer_data = this;
        record.declare_filetype = [](const clap_preset_discovery_indexer* i, const clap_preset_discovery_filetype* f) {
            of(i).heard.push_back(std::string("filetype ") + f->name + " ." + f->file_extension);
            return true;
        };
        record.declare_location = [](const clap_preset_discovery_indexer* i,
                                     const clap_preset_discovery_location* l) {
            of(i).heard.push_back(std::string("location ") + l->name);
            of(i).locations.push_back(*l);
            return true;
        };
    }
    // The lambdas capture nothing, as they must to convert to C function pointers, so they reach
    // their state through this lookup.
    static Indexer& of(const clap_preset_discovery_indexer* i) { return *static_cast<Indexer*>(i->indexer_data); }
};

// Logs each metadata callback as one line of text, in call order, so a test can compare a whole
// conversation with a single vector.
struct Receiver {
    clap_preset_discovery_metadata_receiver record{};
    std::vector<std::string> heard;
    // How many begin_preset calls are answered with true. The default is far above what the tests
    // here list, so only a test that lowers it sees a refusal.
    int presets_accepted = 1000;
    Receiver() {
        record.receiver_data = this;
        record.on_error = [](const clap_preset_discovery_metadata_receiver* r, std::int32_t os_error,
                             const char* message) {
            of(r).heard.push_back("error " + std::to_string(os_error) + " " + message);
        };
        record.begin_preset = [](const clap_preset_discovery_metadata_receiver* r, const char* name,
                                 const char* key) {
            // The "(none)" text makes a null load key visible and distinct from an empty one.
            of(r).heard.push_back(std::string("preset ") + name + " " + (key ? key : "(none)"));
            // The line above has already logged the preset, so a refused one still shows up in
            // heard. Starting from 2, the counter goes to 1, 0 and -1, so the third preset is
            // refused.
            return --of(r).presets_accepted >= 0;
        };
        record.add_plugin_id = [](const clap_preset_discovery_metadata_receiver* r, const clap_universal_plugin_id* id) {
            of(r).heard.push_back(std::string("plugin ") + id->abi + ":" + id->id);
        };
        record.add_creator = [](const clap_preset_discovery_metadata_receiver* r, const char* creator) {
            of(r).heard.push_back(std::string("creator ") + creator);
        };
        record.add_feature = [](const clap_preset_discovery_metadata_receiver* r, const char* feature) {
            of(r).heard.push_back(std::string("feature ") + feature);
        };
    }
    static Receiver& of(const clap_preset_discovery_metadata_receiver* r) {
        return *static_cast<Receiver*>(r->receiver_data);
    }
};

// Plays the runtime with two JSON documents that a test may edit. A change reaches only providers
// initialised afterwards, because each one keeps the catalogue it read in init.
class ClapPresetsTest : public ::testing::Test {
protected:
    ClapPresetsTest() {
        // The documents are serialised on each request, not when the handler is set, which is what
        // lets a test change them midway. Other operations are refused.
        fake.handler = [this](const json& request) -> Answer {
            if (request["op"] == "factory.list") return {ZENDRI_AMP_OK, factory.dump()};
            if (request["op"] == "preset.list") return {ZENDRI_AMP_OK, user.dump()};
            return {ZENDRI_AMP_REFUSED, ""};
        };
    }

    // A provider that has read the catalogue.
    const clap_preset_discovery_provider* provider() {
        // All providers of a test share one indexer, so clear its heard list before creating
        // another if only the new calls matter.
        const clap_preset_discovery_provider* p = factory_record->create(factory_record, &indexer.record,
                                                                        clap::kPresetProviderId);
        EXPECT_NE(p, nullptr);
        EXPECT_TRUE(p->init(p));
        providers.push_back(p);
        return p;
    }
    // The body runs before any member is destroyed, so providers are released while the indexer
    // and the fake runtime still exist.
    ~ClapPresetsTest() override {
        for (auto* p : providers) p->destroy(p);
    }

    FakeRuntime fake;
    zendri::test::TempDir folder;
    // The entries cover a name without a separator, an unavailable sound, one separator, and two
    // separators with a family in capitals.
    json factory = {{"presets",
                     {{{"id", "clean"}, {"name", "Clean"}, {"available", true}},
                      {{"id", "gone"}, {"name", "Gone - Lost"}, {"available", false}},
                      {{"id", "crunch"}, {"name", "Crunch - Bright Lead"}, {"available", true}},
                      {{"id", "lead"}, {"name", "LEAD - Hot - Wet"}, {"available", true}}}}};
    // The directory is a real temporary folder, so its location gets declared. The preset paths
    // need not lie in it, as the provider only compares them as text. "Odd" has no error text,
    // which brings out the default message.
    json user = {{"directory", folder.path().string()},
                 {"presets",
                  {{{"path", "/u/Mine.amppreset"}, {"name", "Mine"}, {"available", true}},
                   {{"path", "/u/New.amppreset"}, {"name", "New"}, {"available", false},
                    {"error", "Preset needs a newer version"}},
                   {{"path", "/u/Odd.amppreset"}, {"name", "Odd"}, {"available", false}}}}};
    const clap_preset_discovery_factory* factory_record = clap_presets::factory();
    Indexer indexer;
    std::vector<const clap_preset_discovery_provider*> providers;
};

TEST_F(ClapPresetsTest, OneProviderUnderItsOwnId) {
    EXPECT_EQ(factory_record->count(factory_record), 1u);
    const auto* descriptor = factory_record->get_descriptor(factory_record, 0);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_STREQ(descriptor->id, "audio.zendri.amp.presets");
    EXPECT_STREQ(descriptor->name, "Zendri Amp sounds");
    EXPECT_EQ(factory_record->get_descriptor(factory_record, 1), nullptr);
    // The plug-in's own id is valid elsewhere but does not name this provider, so create returns
    // null. The next two lines do the same for a missing indexer and a missing id.
    EXPECT_EQ(factory_record->create(factory_record, &indexer.record, clap::kPluginId), nullptr);
    EXPECT_EQ(factory_record->create(factory_record, nullptr, clap::kPresetProviderId), nullptr);
    EXPECT_EQ(factory_record->create(factory_record, &indexer.record, nullptr), nullptr);
    const auto* p = provider();
    EXPECT_STREQ(p->desc->vendor, "Zendri");
    EXPECT_EQ(p->get_extension(p, "anything"), nullptr);
}

TEST_F(ClapPresetsTest, InitDeclaresTheFileTypeAndTheLocationsThatExist) {
    provider();
    EXPECT_EQ(indexer.heard, (std::vector<std::string>{"filetype Zendri Amp preset .amppreset",
                                                       "location Zendri Amp sounds", "location My Zendri Amp sounds"}));
    EXPECT_EQ(indexer.locations[0].kind, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN);
    EXPECT_EQ(indexer.locations[0].flags, CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT);
    EXPECT_EQ(indexer.locations[0].location, nullptr);
    EXPECT_EQ(indexer.locations[1].flags, CLAP_PRESET_DISCOVERY_IS_USER_CONTENT);
    // One side is a std::string, so this compares the text of the paths, not their addresses.
    EXPECT_EQ(indexer.locations[1].location, folder.path().string());

    // No factory sounds; then a user folder that does not exist.
    factory = {{"presets", json::array()}, {"error", "Factory sounds are not installed"}};
    // Only heard is reset; locations keeps growing, and the indexes checked above belong to the
    // first provider.
    indexer.heard.clear();
    provider();
    EXPECT_EQ(indexer.heard,
              (std::vector<std::string>{"filetype Zendri Amp preset .amppreset", "location My Zendri Amp sounds"}));
    // The path is not empty but leads nowhere, so the directory check itself has to drop the
    // location.
    user["directory"] = (folder.path() / "missing").string();
    indexer.heard.clear();
    provider();
    EXPECT_EQ(indexer.heard, (std::vector<std::string>{"filetype Zendri Amp preset .amppreset"}));

    // Without a runtime: only the file type, and an empty factory listing.
    fake.refuse_api = true;
    indexer.heard.clear();
    const auto* p = provider();
    // The single entry is the file type. provider() has also checked that init returned true
    // without a runtime.
    EXPECT_EQ(indexer.heard.size(), 1u);
    Receiver receiver;
    // An empty listing is a success, not a failure: the call returns true and reports no error.
    EXPECT_TRUE(p->get_metadata(p, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, &receiver.record));
    EXPECT_TRUE(receiver.heard.empty());
}

TEST_F(ClapPresetsTest, FactorySoundsCarryTheirIdsAsLoadKeys) {
    const auto* p = provider();
    Receiver receiver;
    // For the plug-in kind the location text plays no part, so any value gives the same listing.
    ASSERT_TRUE(p->get_metadata(p, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, "ignored", &receiver.record));
    // "Gone - Lost" is missing because it is unavailable, and no error line takes its place.
    // "Clean" has no separator and so no feature line.
    EXPECT_EQ(receiver.heard, (std::vector<std::string>{
                                  "preset Clean clean", "plugin clap:audio.zendri.amp", "creator Zendri",
                                  "preset Crunch - Bright Lead crunch", "plugin clap:audio.zendri.amp",
                                  "creator Zendri", "feature crunch",
                                  "preset LEAD - Hot - Wet lead", "plugin clap:audio.zendri.amp", "creator Zendri",
                                  "feature lead"}));
    Receiver stopping;
    // "Clean" and "Crunch - Bright Lead" use up the two acceptances, so "LEAD - Hot - Wet" is
    // offered and refused.
    stopping.presets_accepted = 2;
    ASSERT_TRUE(p->get_metadata(p, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, &stopping.record));
    EXPECT_EQ(stopping.heard.back(), "preset LEAD - Hot - Wet lead") << "refused: not described, nothing after";
}

TEST_F(ClapPresetsTest, AUserFileIsDescribedOnlyWhenListedAndLoadable) {
    // Added before provider() so that init reads it. The name starts with the separator, so the
    // expected lines hold no feature.
    user["presets"].push_back({{"path", "/u/ - Dash.amppreset"}, {"name", " - Dash"}, {"available", true}});
    const auto* p = provider();
    struct Case {
        const char* path;
        bool ok;
        std::vector<std::string> heard;
    };
    // The failing cases are, in order: a path differing only in case, a factory id used as a path,
    // a preset with its own error text, and one without.
    const Case cases[] = {
        {"/u/Mine.amppreset", true, {"preset Mine (none)", "plugin clap:audio.zendri.amp", "creator Zendri"}},
        {"/u/ - Dash.amppreset", true, {"preset  - Dash (none)", "plugin clap:audio.zendri.amp", "creator Zendri"}},
        {"/u/mine.amppreset", false, {"error 0 Not a Zendri Amp preset this version lists"}},
        {"clean", false, {"error 0 Not a Zendri Amp preset this version lists"}},
        {"/u/New.amppreset", false, {"error 0 Preset needs a newer version"}},
        {"/u/Odd.amppreset", false, {"error 0 This preset cannot be loaded"}},
    };
    for (const Case& c : cases) {
        // A fresh receiver for each case keeps earlier lines out of the comparison.
        Receiver receiver;
        EXPECT_EQ(p->get_metadata(p, CLAP_PRESET_DISCOVERY_LOCATION_FILE, c.path, &receiver.record), c.ok) << c.path;
        EXPECT_EQ(receiver.heard, c.heard) << c.path;
    }
    Receiver receiver;
    // A null path and a kind that is neither file nor plug-in are turned down before any lookup,
    // so they return false without an error line.
    EXPECT_FALSE(p->get_metadata(p, CLAP_PRESET_DISCOVERY_LOCATION_FILE, nullptr, &receiver.record));
    EXPECT_FALSE(p->get_metadata(p, 2, "/u/Mine.amppreset", &receiver.record));
    EXPECT_TRUE(receiver.heard.empty());
}

TEST(ClapPresetLoadCommand, OnlyForThePluginsSoundsAndFiles) {
    // The text is compared exactly, so the order of the keys and the spacing count as well as the
    // values.
    EXPECT_EQ(load_command(CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "clean"),
              R"({"background":true,"id":"clean","op":"factory.select"})");
    // The quotes in the path must come out escaped, or the command would not be valid JSON.
    EXPECT_EQ(load_command(CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/u/a \"b\".amppreset", nullptr),
              R"({"background":true,"op":"preset.load","path":"/u/a \"b\".amppreset"})");
    // Here the argument given belongs to the other kind. It must not be used instead, so the
    // command is empty.
    EXPECT_EQ(load_command(CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, "/u/x", nullptr), "");
    EXPECT_EQ(load_command(CLAP_PRESET_DISCOVERY_LOCATION_FILE, nullptr, "clean"), "");
    EXPECT_EQ(load_command(2, "/u/x", "clean"), "");
}

}  // namespace
}  // namespace zendri::amp::clap_presets
