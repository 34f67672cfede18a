/*
 * Checks load_factory_bank and FactoryBank against real sound-bank content, first the built-in
 * bank as it stands and then folders whose manifests or assets have been altered. The fixture
 * copies the built-in bank once per suite, gives each test its own folder and holds the parsed
 * factory.json in manifest_. SetUp does not put factory.json into that folder, so a test has to
 * write one before it loads. The refusal cases go through load_error and preset_error, which write
 * a manifest, load it and return the exception's text, or "(no error)" if nothing was thrown.
 */
#include "amp/core/factory_bank.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "amp/core/content_test_support.h"
#include "amp/core/asset_test_support.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace ct = content_testing;
using Json = nlohmann::json;

// The built-in factory content copied to a folder once; each test works on
// its own copy of the manifests beside links to the shared assets.
class FactoryBankFolder : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the fixture's first test, so the full bank is unpacked a
  // single time. The raw pointer is owned by the suite and freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    shared_ = new ts::TempDir;
    ct::copy_builtin_bank(shared_->path());
  }
  static void TearDownTestSuite() { delete shared_; }

  void SetUp() override {
    // A recursive copy without a link option writes independent files, so a test may delete or
    // overwrite an asset in dir_ without changing shared_ for the tests after it.
    for (const char* name : {"models", "irs"}) fs::copy(shared_->path() / name, dir_ / name, fs::copy_options::recursive);
    fs::copy(shared_->path() / "catalog.json", dir_ / "catalog.json");
    manifest_ = ct::read_json(shared_->path() / "factory.json");
  }

  // The first preset whose model is an LSTM capture: the cheapest to verify.
  Json small_preset() const {
    // A preset names its model as "model:" plus the SHA-256, while the readable name is found only
    // in the catalog, so the two lists are joined by hash. catalog.json must still be in dir_ when
    // this is called.
    const Json catalog = ct::read_json(dir_ / "catalog.json");
    for (const Json& preset : manifest_["presets"]) {
      for (const Json& asset : catalog["assets"]) {
        if ("model:" + asset["sha256"].get<std::string>() == preset["model"] &&
            asset["name"].get<std::string>().find("lstm") != std::string::npos) {
          return preset;
        }
      }
    }
    // ADD_FAILURE marks the test as failed but does not stop it; the caller goes on with a null
    // value.
    ADD_FAILURE() << "no LSTM preset";
    return {};
  }

  // Without gain groups a load verifies only the sounds' own files.
  Json ungroup() {
    // The catalog is returned as it was before the edit, which lets PresetRules put a single group
    // back later.
    const Json catalog = ct::read_json(dir_ / "catalog.json");
    Json ungrouped = catalog;
    ungrouped.erase("gain_groups");
    ct::write_text(dir_ / "catalog.json", ungrouped.dump());
    return catalog;
  }

  // The manifest stays in dir_ afterwards, so a direct load_factory_bank call that follows reads
  // the same text.
  std::string load_error(const std::string& text) {
    ct::write_text(dir_ / "factory.json", text);
    return ts::error_of([&] { load_factory_bank(dir_.path()); });
  }
  // Loads a manifest holding only the small preset after `change` has edited it. Each call starts
  // from a fresh copy, so edits do not build up from case to case.
  std::string preset_error(const std::function<void(Json&)>& change) {
    Json manifest{{"version", 1}, {"presets", Json::array({small_preset()})}};
    change(manifest["presets"][0]);
    return load_error(manifest.dump());
  }

  static ts::TempDir* shared_;
  ts::TempDir dir_;
  // Parsed once in SetUp; an edit here reaches the loader only after the value is dumped to
  // factory.json.
  Json manifest_;
};

ts::TempDir* FactoryBankFolder::shared_ = nullptr;

// Uses no fixture, because it reads the built-in folder in place and changes nothing.
TEST(FactoryBank, TheBuiltInBankIsCompleteAndOrdered) {
  const fs::path root = ct::builtin_root();
  const FactoryBank bank = load_factory_bank(root);
  EXPECT_TRUE(bank.complete()) << bank.error;
  EXPECT_EQ(bank.roots.factory_root, root);
  EXPECT_TRUE(bank.roots.project_root.empty());
  // These counts pin the built-in content: adding or removing a sound, an asset or a gain group
  // means updating them.
  ASSERT_EQ(bank.presets.size(), 58u);
  EXPECT_EQ(bank.factory.size(), 63u);
  EXPECT_EQ(bank.gain_groups.size(), 14u);
  // The core sounds must fill the first six places in exactly this order.
  const char* core[] = {"factory.clean", "factory.crunch", "factory.overdrive", "factory.lead", "factory.metal", "factory.bass"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(bank.presets[i].state.state.preset_id, core[i]);
  for (const FactoryPreset& p : bank.presets) {
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.state.future.empty());
    EXPECT_TRUE(p.state.state.cabinet_explicit);
    EXPECT_EQ(p.state.state.instance, InstanceId{1});
  }

  const StateDocument clean = bank.select("factory.clean");
  EXPECT_EQ(clean.state.name, "Clean");
  EXPECT_EQ(clean.state.model.sha256, bank.presets[0].state.state.model.sha256);
  EXPECT_EQ(clean.state.model.sample_rate, 48000u);  // verified: the model's own description
  EXPECT_EQ(clean.state.ir.format, "WAV IR");
  EXPECT_GT(clean.state.ir.frames, 0u);
  // Ids are matched with case, so a capital C is enough to miss "factory.clean".
  EXPECT_EQ(ts::error_of([&] { bank.select("factory.Clean"); }), "Factory sound is not installed");

  // Merging must keep the user's own roots and take the factory root, entries and gain groups from
  // the bank.
  LibraryConfig user;
  user.roots = {"/music"};
  const LibraryConfig merged = bank.library_configuration(user);
  EXPECT_EQ(merged.roots, user.roots);
  EXPECT_EQ(merged.factory_root, root);
  EXPECT_EQ(merged.factory, bank.factory);
  EXPECT_EQ(merged.gain_groups, bank.gain_groups);
}

TEST_F(FactoryBankFolder, MissingOrChangedAssetsMakeSoundsUnavailable) {
  // The core sounds and two more, with the first two gain groups: every
  // load reads and verifies each of their files.
  manifest_["presets"].erase(manifest_["presets"].begin() + 8, manifest_["presets"].end());
  Json catalog = ct::read_json(dir_ / "catalog.json");
  catalog["gain_groups"].erase(catalog["gain_groups"].begin() + 2, catalog["gain_groups"].end());
  ct::write_text(dir_ / "catalog.json", catalog.dump());
  ct::write_text(dir_ / "factory.json", manifest_.dump());
  FactoryBank bank = load_factory_bank(dir_.path());
  EXPECT_TRUE(bank.complete()) << bank.error;
  EXPECT_EQ(bank.roots.factory_root, dir_.path());

  // The model of "Crunch" is also a gain-group capture; another sound's IR is
  // rewritten with other bytes.
  const StateDocument crunch = bank.select("factory.crunch");
  fs::remove(dir_ / crunch.state.model.path);
  const std::string last = bank.presets.back().state.state.ir.path;
  // The new bytes are generated at the old file's size, so the length alone does not give the
  // change away and the mismatch has to come from the content.
  ts::write_bytes(dir_ / last, ts::pattern(ts::read_bytes(dir_ / last).size(), 3));
  // A bank is a value filled at load time, so the folder is loaded again to record the new errors.
  bank = load_factory_bank(dir_.path());
  EXPECT_FALSE(bank.complete());
  EXPECT_EQ(bank.error, "Factory amp 1: File is missing or inaccessible");
  // Several sounds may share the rewritten IR, so hits are counted; without the final check, a
  // loop that matched nothing would pass. Crunch is tested first because its missing model decides
  // its error.
  std::size_t mismatched = 0;
  for (const FactoryPreset& p : bank.presets) {
    if (p.state.state.preset_id == "factory.crunch") {
      EXPECT_EQ(p.error, "File is missing or inaccessible");
    } else if (p.state.state.ir.path == last) {
      EXPECT_EQ(p.error, "Factory identity mismatch; reinstall exact content");
      ++mismatched;
    }
  }
  EXPECT_GT(mismatched, 0u);
  EXPECT_EQ(ts::error_of([&] { bank.select("factory.crunch"); }), "File is missing or inaccessible");
  EXPECT_EQ(ts::error_of([&] { bank.select("factory.clean"); }), "(no error)");
}

TEST_F(FactoryBankFolder, ManifestLimitsAndOrder) {
  ungroup();
  // An empty preset list is a valid manifest, yet the resulting bank does not count as complete.
  Json manifest{{"version", 1}, {"presets", Json::array()}};
  EXPECT_EQ(load_error(manifest.dump()), "(no error)");
  EXPECT_FALSE(load_factory_bank(dir_.path()).complete());

  const Json base = small_preset();
  // Exactly 256 sounds load when ids and names differ, even though all share one model and IR. The
  // entry pushed afterwards is the 257th and trips the limit.
  for (int i = 0; i < 256; ++i) {
    Json p = base;
    p["id"] = "factory.s" + std::to_string(i);
    p["name"] = "Sound " + std::to_string(i);
    manifest["presets"].push_back(p);
  }
  EXPECT_EQ(load_error(manifest.dump()), "(no error)");
  manifest["presets"].push_back(base);
  EXPECT_EQ(load_error(manifest.dump()), "Factory preset limit");

  // The version must be the integer 1: 1.0 parses as a floating-point number and "1" as a string,
  // and both are refused.
  EXPECT_EQ(load_error(R"({"version":1.0,"presets":[]})"), "Unsupported factory version");
  EXPECT_EQ(load_error(R"({"version":"1","presets":[]})"), "Unsupported factory version");
  EXPECT_EQ(load_error(R"({"version":1,"presets":{}})"), "Factory preset limit");
  // Written as raw text, because a Json object cannot hold the same key twice.
  EXPECT_EQ(load_error(R"({"version":1,"presets":[],"presets":[]})"), "Duplicate factory field");
  EXPECT_EQ(load_error(R"({"version":1,"presets":[],"extra":1})"), "Unknown factory field");
  EXPECT_EQ(load_error(R"([1])"), "Expected factory object");
  EXPECT_EQ(load_error(R"({"version":1,"presets":[1]})"), "Expected factory object");
  // This input and the next differ by one level of nested arrays. The deeper one hits the
  // complexity limit; the other gets as far as the check that a preset is an object.
  EXPECT_EQ(load_error(R"({"version":1,"presets":[[[[[[[[1]]]]]]]]})"), "Factory manifest complexity limit");
  EXPECT_EQ(load_error(R"({"version":1,"presets":[[[[[[[1]]]]]]]})"), "Expected factory object");

  // The dumped object ends in "}", so inserting at size() - 1 puts a second bass_db just inside
  // the brace. The edited text then replaces the original values within the dumped preset.
  std::string values = base["values"].dump();
  values.insert(values.size() - 1, R"(,"bass_db":0)");
  std::string duplicate = base.dump();
  duplicate.replace(duplicate.find(base["values"].dump()), base["values"].dump().size(), values);
  EXPECT_EQ(load_error(R"({"version":1,"presets":[)" + duplicate + "]}"), "Duplicate factory field");

  // Given bass, custom, clean, the bank must hold clean, bass, custom: core sounds come first in
  // their own order, whatever the manifest's order, and others follow.
  Json ordered{{"version", 1}, {"presets", Json::array()}};
  for (const auto& [id, name] : {std::pair{"factory.bass", "Bass"}, {"factory.custom", "Custom"}, {"factory.clean", "Clean"}}) {
    Json p = base;
    p["id"] = id;
    p["name"] = name;
    ordered["presets"].push_back(p);
  }
  ASSERT_EQ(load_error(ordered.dump()), "(no error)");
  const FactoryBank bank = load_factory_bank(dir_.path());
  ASSERT_EQ(bank.presets.size(), 3u);
  EXPECT_EQ(bank.presets[0].state.state.preset_id, "factory.clean");
  EXPECT_EQ(bank.presets[1].state.state.preset_id, "factory.bass");
  EXPECT_EQ(bank.presets[2].state.state.preset_id, "factory.custom");
}

TEST_F(FactoryBankFolder, PresetRules) {
  const Json base = small_preset();
  // The inner lambdas capture by copy, since they are stored in the table and run after `set` has
  // returned.
  auto set = [](const char* key, Json value) { return [=](Json& p) { p[key] = value; }; };
  auto set_value = [](const char* key, Json value) { return [=](Json& p) { p["values"][key] = value; }; };
  const std::string sound = "Invalid or duplicate factory sound";
  const std::string chain = "Factory sound must enable its complete amp/IR chain";
  const Json catalog = ungroup();
  // The id cases mark the length limit: "factory." has 8 characters, so 120 more give an accepted
  // 128 and 121 more a refused 129. A core id is also tied to its name, as "Clean!" shows. In the
  // IR case substr(3) strips "ir:", so a real hash is presented under the wrong kind.
  const struct {
    std::function<void(Json&)> change;
    std::string error;
  } cases[] = {
      {set("id", "factory."), sound},
      {set("id", "factory.Ab"), sound},
      {set("id", "factory.a"), "(no error)"},
      {set("id", "factory." + std::string(120, 'x')), "(no error)"},
      {set("id", "factory." + std::string(121, 'x')), sound},
      {set("id", "preset.abc"), sound},
      {[](Json& p) { p["id"] = "factory.clean", p["name"] = "Clean!"; }, sound},
      {set("name", ""), sound},
      {set("extra", 1), "Unknown factory field"},
      {set("model", "model:" + std::string(64, '0')), "Factory sound requires an exact amp and IR from its catalog"},
      {[](Json& p) { p["model"] = "model:" + p["ir"].get<std::string>().substr(3); },
       "Factory sound requires an exact amp and IR from its catalog"},
      {[](Json& p) { p["values"].erase("reverb_tone"); }, "Factory sound needs every parameter"},
      {set_value("bass_db", "0"), "Factory values must be numeric"},
      {set_value("bass_db", 400), "Invalid factory parameter"},
      {set("channel", 1.7), "(no error)"},
      {set("channel", -1), "Invalid factory channel"},
      {set("channel", 1e30), "Invalid factory channel"},
      {set("quality", "medium"), "Invalid factory quality"},
      {set("cabinet_origin", 0), "Factory pair requires explicit cabinet provenance"},
      {set("cabinet_provenance", ""), "Factory cabinet provenance required"},
      {set("calibration_origin", 3), "Invalid factory calibration"},
      {set_value("cabinet_enabled", 0), chain},
      {set_value("bypass", 1), chain},
  };
  for (const auto& c : cases) {
    // This copy only serves the failure message; preset_error applies the change to its own
    // preset.
    Json p = base;
    c.change(p);
    EXPECT_EQ(preset_error(c.change), c.error) << p.dump().substr(0, 200);
  }
  // A gain-group capture played through another cabinet declaration.
  Json one_group = catalog;
  // One group is enough here, and it keeps the load from verifying the captures of the others.
  one_group["gain_groups"] = Json::array({catalog["gain_groups"][0]});
  ct::write_text(dir_ / "catalog.json", one_group.dump());
  const std::string capture = catalog["gain_groups"][0]["captures"][0]["sha256"];
  EXPECT_EQ(preset_error([&](Json& p) {
              p["model"] = "model:" + capture;
              p["cabinet_origin"] = 1;
            }),
            "Factory preset and gain group cabinet provenance disagree");
  // Two valid but identical presets are refused with the same text as a malformed id.
  Json twice{{"version", 1}, {"presets", Json::array({base, base})}};
  EXPECT_EQ(load_error(twice.dump()), sound);
  // "channel": 1.7 is read as 1.
  ASSERT_EQ(preset_error(set("channel", 1.7)), "(no error)");
  EXPECT_EQ(load_factory_bank(dir_.path()).presets[0].state.state.channel, 1u);
}

}  // namespace
}  // namespace zendri::amp
