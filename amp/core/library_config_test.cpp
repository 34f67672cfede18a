/*
 * Checks the settings and catalog readers, the writer, the validation and the merge against JSON
 * built in the tests. Many cases start from one valid settings document: they change a member,
 * write the text to a temporary folder, load it and compare the exact error text, with "(no
 * error)" standing for success. Where a text breaks several rules, the expected message also pins
 * which rule is checked first. The in-memory cases skip the file and call validate_config on a
 * changed LibraryConfig. Saved output is read back both by Python and by the loader.
 */
#include "amp/core/library_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "amp/core/content_test_support.h"
#include "amp/core/asset_test_support.h"
#include "tests/support/source_dir.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace ct = content_testing;
using Json = nlohmann::json;

// Digests of the sample content: a is the factory model, b a second gain capture without a factory
// entry, c the IR.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kHexC(64, 'c');

// Leaves out members such as copy_rights and license, so that loading shows how the reader fills
// them in.
Json asset(const std::string& kind, const std::string& path, const std::string& hex) {
  return Json{{"kind", kind}, {"path", path}, {"sha256", hex}, {"bytes", 100}, {"name", "Asset " + path}};
}

// captures starts as an explicit array so that a group without captures is written as [] and not
// as null.
Json group(const std::string& id, std::uint32_t cabinet, std::vector<std::pair<double, std::string>> captures) {
  Json out{{"id", id}, {"name", "Group " + id}, {"cabinet", cabinet}, {"captures", Json::array()}};
  for (const auto& [value, hex] : captures) out["captures"].push_back(Json{{"value", value}, {"sha256", hex}});
  return out;
}

// Passes every rule, so a case that changes one member fails because of that member. In nlohmann's
// brace lists a single value such as {"/music/captures"} becomes a one-element array. The capture
// at 50 has no factory entry, which settings allow.
Json settings() {
  return Json{{"version", 1},
              {"roots", {"/music/captures"}},
              {"factory_root", "/opt/factory"},
              {"factory", {asset("model", "models/a.nam", kHexA), asset("ir", "irs/c.wav", kHexC)}},
              {"favorites", {"model:" + kHexA}},
              {"gain_groups", {group("amp", 1, {{10, kHexA}, {50, kHexB}})}}};
}

// Parses the sample in memory, without a file. The span points into text, so text has to live
// until parse_settings returns.
LibraryConfig load_config_template() {
  const std::string text = settings().dump();
  return library_detail::parse_settings({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A settings text whose unknown member "x" holds `value`: the parser passes
// it when the member check is what refuses it.
std::string with_x(const std::string& value) { return R"({"version":1,"x":)" + value + "}"; }
// A number nested in `depth` arrays; inside "x" it sits at depth + 1.
std::string nested(int depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }
// An array of `count` numbers; inside "x" the document has 7 + count events.
std::string wide(int count) {
  // The leading 0 counts, so wide(3) gives [0,0,0]. The seven further events are the start and end
  // of the object and of the array, two keys and the version number.
  std::string out = "[0";
  for (int i = 1; i < count; ++i) out += ",0";
  return out + "]";
}

// The helpers overwrite the same file on each call, so one test can run a whole table of cases.
class LibraryFiles : public ::testing::Test {
 protected:
  std::string load_error(const std::string& text) {
    ct::write_text(dir_ / "library.json", text);
    return ts::error_of([&] { load_library_config(dir_ / "library.json"); });
  }
  std::string catalog_error(const Json& catalog) {
    ct::write_text(dir_ / "catalog.json", catalog.dump());
    return ts::error_of([&] { load_factory_library(dir_ / "catalog.json"); });
  }
  ts::TempDir dir_;
};

TEST_F(LibraryFiles, SettingsRoundTripThroughAnIndependentReader) {
  LibraryConfig config;
  ct::write_text(dir_ / "library.json", settings().dump(2));
  ASSERT_NO_THROW(config = load_library_config(dir_ / "library.json"));
  ASSERT_EQ(config.roots, std::vector<fs::path>{"/music/captures"});
  ASSERT_EQ(config.factory.size(), 2u);
  const LibraryEntry& model = config.factory[0];
  EXPECT_EQ(model.status, 1u);
  EXPECT_EQ(model.id, "model:" + kHexA);
  // Location 1 marks installed content. The sample gives neither location, format nor copy_rights;
  // the loader supplies them.
  EXPECT_EQ(model.asset.location, 1u);
  EXPECT_EQ(model.asset.format, "NAM");
  EXPECT_EQ(model.asset.copy_rights, 3u);
  EXPECT_EQ(config.factory[1].asset.format, "WAV IR");
  ASSERT_EQ(config.gain_groups.size(), 1u);
  EXPECT_FALSE(config.gain_groups[0].factory);

  // A factory group never reaches the file; non-ASCII text stays UTF-8.
  config.gain_groups[0].name = "Gr\xc3\xbcn";
  // These digests differ from those of the user's captures; a shared one would make the merge at
  // the end drop this group.
  GainGroup installed{"installed", "Installed", 2, {{1, Digest{9}}, {2, Digest{8}}}, true};
  config.gain_groups.push_back(installed);
  save_library_config(config, dir_ / "saved.json");
  const std::vector<std::uint8_t> bytes = ts::read_bytes(dir_ / "saved.json");
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("\"Gr\xc3\xbcn\""), std::string::npos);
  // The sample's own texts hold no comma or colon followed by a space, so a hit would come from
  // the writer's separators. A new sample name containing one would break this check.
  EXPECT_EQ(text.find(", "), std::string::npos) << text;
  EXPECT_EQ(text.find(": "), std::string::npos) << text;
  // Python's json reads it, finds every object's keys sorted and the value a float.
  const std::string check = ts::command_output(
      "/usr/bin/python3 -c \"import json,sys\n"
      "def walk(v):\n"
      "    if isinstance(v, dict):\n"
      "        assert list(v) == sorted(v, key=lambda k: k.encode()), list(v)\n"
      "        [walk(x) for x in v.values()]\n"
      "    elif isinstance(v, list): [walk(x) for x in v]\n"
      "d = json.load(open(sys.argv[1], encoding='utf-8')); walk(d)\n"
      "print(d['version'], len(d['factory'][0]), type(d['gain_groups'][0]['captures'][0]['value']).__name__,"
      " len(d['gain_groups']))\" " + (dir_ / "saved.json").string());
  // Version 1, nine members in the saved asset although the sample gives five, a gain value kept
  // as a float, and one gain group because the installed one was left out.
  EXPECT_EQ(check, "1 9 float 1\n");

  const LibraryConfig back = load_library_config(dir_ / "saved.json");
  LibraryConfig expected = config;
  expected.gain_groups.pop_back();
  EXPECT_EQ(back, expected);
  // Merging the catalog brings the factory group back.
  LibraryConfig factory;
  // The merge takes root and entries from the catalog, so they repeat the user's here. The factory
  // group lands after the user's group, which is the order config has.
  factory.factory_root = "/opt/factory";
  factory.factory = config.factory;
  factory.gain_groups = {installed};
  EXPECT_EQ(merge_factory_library(back, factory), config);
}

TEST_F(LibraryFiles, GuardedReadRefusesWhatIsNotOneBoundedRegularFile) {
  std::string text = settings().dump();
  // Trailing spaces are valid JSON, so size is the one thing under test: 262144 bytes pass and
  // 262145 do not.
  text.append(library_detail::kMaxJsonBytes - text.size(), ' ');
  ct::write_text(dir_ / "full.json", text);
  EXPECT_NO_THROW(load_library_config(dir_ / "full.json"));
  ct::write_text(dir_ / "over.json", text + " ");
  ct::write_text(dir_ / "empty.json", "");
  // The target is a file that loads, so the refusal is due to the link itself.
  fs::create_symlink(dir_ / "full.json", dir_ / "link.json");
  const std::string limit = "File exceeds byte limit or is empty";
  const std::string open = "Cannot open file (missing, permission denied or symlink)";
  EXPECT_EQ(ts::error_of([&] { load_library_config(dir_ / "over.json"); }), limit);
  EXPECT_EQ(ts::error_of([&] { load_library_config(dir_ / "empty.json"); }), limit);
  EXPECT_EQ(ts::error_of([&] { load_library_config(dir_ / "link.json"); }), open);
  EXPECT_EQ(ts::error_of([&] { load_library_config(dir_ / "absent.json"); }), open);
  EXPECT_EQ(ts::error_of([&] { load_library_config(dir_.path()); }), "Expected a regular file");
  // Under a higher maximum of 1048576 the result still has the file's real 262144 bytes.
  EXPECT_EQ(library_detail::read_file(dir_ / "full.json", 1 << 20).size(), library_detail::kMaxJsonBytes);
}

TEST_F(LibraryFiles, SettingsFileRefusals) {
  const std::string version = "Unsupported library version; existing settings preserved";
  auto with = [](const char* key, Json value) {
    Json s = settings();
    s[key] = std::move(value);
    return s.dump();
  };
  Json child = settings();
  child["factory"][0]["extra"] = 1;
  Json too_many_roots = settings();
  // One root is already present, so this makes 34.
  for (int i = 0; i < 33; ++i) too_many_roots["roots"].push_back("/r" + std::to_string(i));
  Json capital = settings();
  capital["factory"][0]["sha256"] = std::string(64, 'A');
  // The version must be the integer 1: 1.0 is refused, and a document that is not an object gets
  // the same message. Repeated keys are written as raw text because a Json object cannot hold
  // them. nested(11) puts the number at depth 12 and wide(16378) makes 16385 events, each one past
  // its limit.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {with("version", 1.0), version},
      {with("version", -1), version},
      {with("version", "1"), version},
      {with("version", 2), version},
      {"[1]", version},
      {with("extra", 1), "Unknown library field"},
      {child.dump(), "Unknown library field"},
      {with("factory", Json::array({1})), "Expected an object"},
      {too_many_roots.dump(), "Root limit"},
      {capital.dump(), "Expected lowercase SHA-256"},
      {with("favorites", Json::array({"model:" + kHexA.substr(1)})), "Invalid favorite identity"},
      {R"({"version":1,"version":1})", "Duplicate library key"},
      {R"({"version":1,"roots":[],"factory_root":"","factory":[],"favorites":[],"gain_groups":[)"
       R"({"id":"a","id":"b"}]})",
       "Duplicate library key"},
      {with_x(nested(11)), "Library JSON nesting/node limit"},
      {with_x(wide(16378)), "Library JSON nesting/node limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text.substr(0, 200);

  // Keys repeat freely across sibling objects; depth 11 and 16384 events pass the parser.
  EXPECT_EQ(load_error(settings().dump()), "(no error)");
  // The unknown-field error is the sign of success here, since it shows that the parser let the
  // text through.
  EXPECT_EQ(load_error(with_x(nested(10))), "Unknown library field");
  EXPECT_EQ(load_error(with_x(wide(16377))), "Unknown library field");
  Json missing = settings();
  missing.erase("favorites");
  // The comma operator writes the file first and then yields its path. An absent required member
  // surfaces as nlohmann's own exception, so the type is checked and not the text.
  EXPECT_THROW(load_library_config((ct::write_text(dir_ / "m.json", missing.dump()), dir_ / "m.json")),
               nlohmann::json::out_of_range);
}

TEST_F(LibraryFiles, AssetAndGainGroupObjects) {
  auto with_asset = [](const char* key, Json value) {
    Json s = settings();
    s["factory"][0][key] = std::move(value);
    return s.dump();
  };
  // Replaces the whole list, so the group under test cannot clash with the sample's group over a
  // capture.
  auto with_group = [](Json g) {
    Json s = settings();
    s["gain_groups"] = Json::array({std::move(g)});
    return s.dump();
  };
  Json many_groups = settings();
  // With the sample's group these make 65. Having no captures is an error too, so the expected
  // text shows that the group count is checked first.
  for (int i = 0; i < 64; ++i) many_groups["gain_groups"].push_back(group("g" + std::to_string(i), 0, {}));
  Json many_captures = group("x", 0, {});
  // Repeating one digest is an error as well; the capture count has to be refused before that.
  for (int i = 0; i < 33; ++i) many_captures["captures"].push_back(Json{{"value", i}, {"sha256", kHexA}});
  // Gain values must rise strictly, so 10 then 10 fails just as 10 then 5 does. A copy_rights of
  // 1.0 fails by type, while the integer 2 has the right type but is not an accepted value.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {with_asset("kind", "cabinet"), "Invalid factory kind"},
      {with_asset("copy_rights", 1.0), "Invalid content rights type"},
      {with_asset("copy_rights", 2), "Installed content must declare reference-only or redistribution rights"},
      {with_asset("sha256", kHexA + "a"), "Expected SHA-256"},
      {with_asset("bytes", -5), "Invalid asset byte count"},
      {with_asset("license", 3), "Invalid asset text"},
      {with_asset("path", "../escape.nam"), "Installed content needs exact identity"},
      {many_groups.dump(), "Gain group limit"},
      {with_group(group("x", 3, {{1, kHexA}, {2, kHexB}})), "Invalid cabinet declaration"},
      {with_group(many_captures), "Capture limit"},
      {with_group(group("x", 0, {{1, kHexA}})), "Gain groups require 2..32 explicitly mapped captures"},
      {with_group(group("x", 0, {{10, kHexA}, {10, kHexB}})), "Gain values must increase within 0..100 with exact model hashes"},
      {with_group(group("x", 0, {{10, kHexA}, {5, kHexB}})), "Gain values must increase within 0..100 with exact model hashes"},
      {with_group(group("x", 0, {{10, kHexA}, {101, kHexB}})), "Gain values must increase within 0..100 with exact model hashes"},
      {with_group(group("x", 0, {{10, kHexA}, {20, kHexA}})), "Duplicate gain capture"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text.substr(0, 300);
  Json string_value = settings();
  string_value["gain_groups"][0]["captures"][0]["value"] = "10";
  EXPECT_NE(load_error(string_value.dump()), "(no error)");
}

TEST(LibraryConfigValidation, RulesOfAConfigurationInMemory) {
  auto refused = [](auto change) {
    LibraryConfig config = load_config_template();
    change(config);
    return ts::error_of([&] { library_detail::validate_config(config); });
  };
  // The unchanged template passes, so the errors below come from the changes.
  EXPECT_EQ(refused([](LibraryConfig&) {}), "(no error)");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.roots.assign(33, "/x"); }), "Library configuration limit exceeded");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.roots = {"/a/../b"}; }), "Library root must be an absolute normalized UTF-8 path");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.roots = {"relative"}; }), "Library root must be an absolute normalized UTF-8 path");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.roots = {"/a", "/b", "/a"}; }), "Duplicate library root");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.factory_root.clear(); }), "Factory catalog needs a root");
  // The enum has a fixed underlying type, so it can hold 2 although no enumerator has that value.
  EXPECT_EQ(refused([](LibraryConfig& c) { c.factory[0].kind = static_cast<LibraryKind>(2); }), "Invalid asset kind");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.factory[0].asset.location = 3; }), "Installed content needs exact identity");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.factory[0].id = "model:" + kHexB; }), "Invalid factory identity");
  // The two entries differ in kind, yet they may not share a path.
  EXPECT_EQ(refused([](LibraryConfig& c) { c.factory[1].asset.path = c.factory[0].asset.path; }), "Duplicate factory locator");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.favorites = {"model:" + std::string(64, 'A')}; }), "Invalid favorite identity");
  EXPECT_EQ(refused([](LibraryConfig& c) { c.favorites = {"ir:" + kHexA.substr(1)}; }), "Invalid favorite identity");
  // The copy repeats both the ID and the captures, and the ID is reported. The next case renames
  // the copy so that the shared captures are left to refuse.
  EXPECT_EQ(refused([](LibraryConfig& c) { c.gain_groups.push_back(c.gain_groups[0]); }), "Duplicate gain group ID");
  EXPECT_EQ(refused([](LibraryConfig& c) {
              c.gain_groups.push_back(c.gain_groups[0]);
              c.gain_groups[1].id = "other";
            }),
            "Capture already belongs to a gain group");
  // Each identity has 67 characters, so 8000 of them hold 536000, more than the budget of 524288.
  EXPECT_EQ(refused([](LibraryConfig& c) { c.favorites.assign(8000, "ir:" + kHexC); }),
            "Library settings exceed metadata budget");
}

TEST_F(LibraryFiles, SaveRefusalsLeaveTheTargetAndOthersFilesAlone) {
  const LibraryConfig config = load_config_template();
  save_library_config(config, dir_ / "library.json");
  const std::vector<std::uint8_t> saved = ts::read_bytes(dir_ / "library.json");

  // Appending an empty name leaves a path that ends in a separator and names no file.
  EXPECT_EQ(ts::error_of([&] { save_library_config(config, dir_.path() / ""); }), "Settings file path required");
  // Staging names that someone else already holds: creation fails, and
  // their files stay where they are.
  for (int i = 1; i <= 200; ++i) {
    // The names have to match those the save builds from the process ID and a running number. The
    // save above has already used a number, so a whole range is occupied instead of one name.
    ct::write_text(dir_ / (".library.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i)), "theirs");
  }
  EXPECT_EQ(ts::error_of([&] { save_library_config(config, dir_ / "library.json"); }),
            "Cannot create settings staging file");
  EXPECT_EQ(ts::read_bytes(dir_ / "library.json"), saved);
  std::size_t theirs = 0;
  for (const auto& item : fs::directory_iterator(dir_.path())) theirs += item.path().filename().native().find(".tmp-") != std::string::npos;
  EXPECT_EQ(theirs, 200u);
  LibraryConfig big = config;
  // Each identity takes 70 characters, so 4000 need over 280000 bytes of JSON, above the file
  // limit of 262144. They still fit the metadata budget, or validation would give its own error.
  big.favorites.assign(4000, "model:" + kHexA);
  EXPECT_EQ(ts::error_of([&] { save_library_config(big, dir_ / "other.json"); }), "Library settings file limit");
  EXPECT_FALSE(fs::exists(dir_ / "other.json"));
}

TEST_F(LibraryFiles, FactoryCatalogWrittenByPython) {
  ct::copy_builtin_bank(dir_ / "factory");
  const LibraryConfig catalog = load_factory_library(dir_ / "factory" / "catalog.json");
  EXPECT_EQ(catalog.factory_root, dir_ / "factory");
  EXPECT_TRUE(catalog.roots.empty() && catalog.favorites.empty());
  // These counts belong to the built-in bank and have to follow it when its content changes.
  ASSERT_EQ(catalog.factory.size(), 63u);
  ASSERT_EQ(catalog.gain_groups.size(), 14u);
  for (const GainGroup& g : catalog.gain_groups) EXPECT_TRUE(g.factory);
  EXPECT_EQ(load_factory_catalog(dir_ / "factory" / "catalog.json"), catalog.factory);

  Json document = ct::read_json(dir_ / "factory" / "catalog.json");
  Json no_cabinet = document;
  no_cabinet["gain_groups"][0]["cabinet"] = 0;
  EXPECT_EQ(catalog_error(no_cabinet), "Factory gain group requires cabinet provenance");
  Json ir_capture = document;
  // This digest is in the catalog, but not as a model. Being listed is not enough for a gain
  // capture.
  ir_capture["gain_groups"][0]["captures"][0]["sha256"] = document["assets"].back()["sha256"];
  EXPECT_EQ(catalog_error(ir_capture), "Factory gain capture must be in its installed catalog");
  Json extra = document;
  extra["favorites"] = Json::array();
  EXPECT_EQ(catalog_error(extra), "Unknown library field");
  // A catalog may lack gain_groups. This one also loads although the assets are not below its
  // root: reading a catalog does not look for the files.
  document.erase("gain_groups");
  EXPECT_EQ(catalog_error(document), "(no error)");
}

TEST(LibraryConfigMerge, UserGroupsWinOverFactoryGroups) {
  LibraryConfig user = load_config_template();
  user.gain_groups[0].id = "shared-id";
  LibraryConfig factory;
  factory.factory_root = "/opt/other";
  factory.factory = {user.factory[1]};
  // The first group repeats the user group's ID, the second has a new ID but holds the user's
  // kHexB capture, and the third shares neither. Either clash drops the factory group as a whole.
  factory.gain_groups = {{"shared-id", "Same id", 2, {{1, Digest{5}}, {2, Digest{6}}}, true},
                         {"fresh", "Shares a capture", 2, {{1, user.gain_groups[0].captures[1].sha256}, {2, Digest{7}}}, true},
                         {"kept", "Kept", 1, {{1, Digest{8}}, {2, Digest{9}}}, true}};
  // A factory group already in the user's configuration is dropped by the merge, so groups of a
  // replaced catalog do not stay behind.
  user.gain_groups.push_back({"stale", "Old factory", 1, {{1, Digest{11}}, {2, Digest{12}}}, true});
  const LibraryConfig merged = merge_factory_library(user, factory);
  EXPECT_EQ(merged.factory_root, "/opt/other");
  EXPECT_EQ(merged.factory, factory.factory);
  EXPECT_EQ(merged.roots, user.roots);
  EXPECT_EQ(merged.favorites, user.favorites);
  ASSERT_EQ(merged.gain_groups.size(), 2u);
  EXPECT_EQ(merged.gain_groups[0].id, "shared-id");
  EXPECT_FALSE(merged.gain_groups[0].factory);
  EXPECT_EQ(merged.gain_groups[1].id, "kept");
}

}  // namespace
}  // namespace zendri::amp
