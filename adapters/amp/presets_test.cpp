/*
 * Checks the preset catalogue, the load command and the refusal text against a scripted runtime.
 * The fixture holds one canned answer for each of the two listings; a test overwrites an answer
 * and calls read again, which asks for a new instance each time. The fake's counts of created and
 * destroyed instances show that failures leave none behind.
 */
#include "adapters/amp/presets.h"

#include <gtest/gtest.h>

#include "adapters/amp/fake_runtime.h"

namespace zendri::amp::preset_catalog {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::FakeRuntime;

class PresetCatalogTest : public ::testing::Test {
protected:
    PresetCatalogTest() {
        // Looks the answers up at call time, so a test can replace factory or user between two
        // reads. An op other than the two listings is refused, which keeps a stray command from
        // passing as success.
        fake.handler = [this](const json& request) -> Answer {
            if (request["op"] == "factory.list") return factory;
            if (request["op"] == "preset.list") return user;
            return {ZENDRI_AMP_REFUSED, ""};
        };
    }

    FakeRuntime fake;
    Answer factory{ZENDRI_AMP_OK, json({{"presets",
                                         {{{"id", "f1"}, {"name", "Clean"}, {"available", true}},
                                          {{"id", "f2"}, {"name", "Crunch"}, {"available", true}},
                                          {{"id", "f3"}, {"name", "Lead"}, {"available", false}, {"error", "gone"}}}}})
                                       .dump()};
    Answer user{ZENDRI_AMP_OK,
                json({{"directory", "/home/u/presets"},
                      {"presets",
                       {{{"path", "/home/u/presets/a.json"}, {"name", "A"}, {"available", true}},
                        {{"path", "/home/u/presets/b.json"}, {"name", "B"}, {"available", true}}}}})
                    .dump()};
};

TEST_F(PresetCatalogTest, FactorySoundsComeFirstThenUserFiles) {
    const Catalog catalog = read(&FakeRuntime::get_api);
    ASSERT_EQ(catalog.presets.size(), 5u);
    const char* keys[] = {"f1", "f2", "f3", "/home/u/presets/a.json", "/home/u/presets/b.json"};
    // Indexes 0 to 2 are the factory sounds, 3 and 4 the user's; only index 2, f3, is unavailable.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(catalog.presets[i].key, keys[i]);
        EXPECT_EQ(catalog.presets[i].factory, i < 3);
        EXPECT_EQ(catalog.presets[i].available, i != 2);
    }
    EXPECT_EQ(catalog.presets[2].error, "gone");
    EXPECT_EQ(catalog.presets[3].name, "A");
    EXPECT_EQ(catalog.directory, "/home/u/presets");
    // Plain listings, sent before either is read, on an instance of its own.
    EXPECT_EQ(fake.texts, (std::vector<std::string>{R"({"op":"factory.list"})", R"({"op":"preset.list"})"}));
    EXPECT_EQ(fake.created, 1);
    EXPECT_EQ(fake.destroyed, 1);
}

TEST_F(PresetCatalogTest, EntriesWithoutKeyOrAvailabilityCannotBeLoaded) {
    // The first entry claims to be available but has an empty id; the second has a key but no
    // availability or name. Both are still listed, ahead of the two user files, hence four.
    factory.reply = json({{"presets", {{{"id", ""}, {"name", "Empty"}, {"available", true}}, {{"id", "f9"}}}}}).dump();
    const Catalog catalog = read(&FakeRuntime::get_api);
    ASSERT_EQ(catalog.presets.size(), 4u);
    EXPECT_FALSE(catalog.presets[0].available);
    EXPECT_FALSE(catalog.presets[1].available);
    EXPECT_EQ(catalog.presets[1].name, "");
}

TEST_F(PresetCatalogTest, RefusedListingsLeaveOnlyTheOtherOne) {
    factory = {ZENDRI_AMP_REFUSED, json({{"error", "no bank"}}).dump()};
    Catalog catalog = read(&FakeRuntime::get_api);
    EXPECT_EQ(catalog.presets.size(), 2u);
    EXPECT_EQ(catalog.directory, "/home/u/presets");

    factory.status = ZENDRI_AMP_OK;
    factory.reply = R"({"presets":[{"id":"f1","available":true}]})";
    // Valid JSON but not an object, so this counts as an empty listing and the factory entry
    // stays, unlike the malformed objects of the next test.
    user = {ZENDRI_AMP_OK, "[1,2]"};
    catalog = read(&FakeRuntime::get_api);
    ASSERT_EQ(catalog.presets.size(), 1u);
    EXPECT_EQ(catalog.directory, "");
}

TEST_F(PresetCatalogTest, TroubleGivesTheEmptyCatalogue) {
    // An availability that is text, an element that is no object and a "presets" that is no array
    // each throw while being read. The intact factory listing is discarded along with them.
    const std::string malformed[] = {
        R"({"presets":[{"path":"/p","available":"yes"}]})",
        R"({"presets":["not an object"]})",
        R"({"presets":{"path":"/p"}})",
    };
    for (const std::string& reply : malformed) {
        user.reply = reply;
        const Catalog catalog = read(&FakeRuntime::get_api);
        EXPECT_TRUE(catalog.presets.empty()) << reply;
        EXPECT_EQ(catalog.directory, "") << reply;
    }
    // Holds only if the instance is destroyed on the throwing path as well.
    EXPECT_EQ(fake.destroyed, fake.created);

    fake.refuse_create = true;
    EXPECT_TRUE(read(&FakeRuntime::get_api).presets.empty());
    fake.refuse_create = false;
    fake.refuse_api = true;
    EXPECT_TRUE(read(&FakeRuntime::get_api).presets.empty());
    EXPECT_TRUE(read(nullptr).presets.empty());
    EXPECT_EQ(fake.destroyed, fake.created);
}

TEST(PresetLoadCommand, NamesTheEntryInByteOrder) {
    EXPECT_EQ(load_command(true, "f1"), R"({"background":true,"id":"f1","op":"factory.select"})");
    EXPECT_EQ(load_command(false, "/p/a b.json"), R"({"background":true,"op":"preset.load","path":"/p/a b.json"})");
    EXPECT_EQ(load_command(true, ""), "");
    // The byte 0xff cannot occur in UTF-8, so the command cannot be serialised and comes back
    // empty.
    EXPECT_EQ(load_command(false, "/p/\xff.json"), "");
}

TEST_F(PresetCatalogTest, ErrorTextReadsTheLastReply) {
    zendri_amp_instance* instance = fake.instance();
    const std::pair<std::string, std::string> cases[] = {
        {R"({"error":"The preset file is damaged"})", "The preset file is damaged"},
        {R"({"error":""})", "Zendri Amp could not load that preset"},
        {R"({"ok":false})", "Zendri Amp could not load that preset"},
        {R"("text")", "Zendri Amp could not load that preset"},
        {"", "Zendri Amp could not load that preset"},
    };
    for (const auto& [reply, expected] : cases) {
        fake.last_reply = reply;
        EXPECT_EQ(error_text(fake.api, instance), expected) << reply;
    }
    // Asking for the reason reads the last reply and sends no command of its own.
    EXPECT_TRUE(fake.requests.empty());
}

}  // namespace
}  // namespace zendri::amp::preset_catalog
