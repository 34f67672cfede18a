// The library commands on impulse responses written by sox, scanned by the
// service thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "amp/native/native_test_support.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::native::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

void sox_ir(const fs::path& path, const char* seconds) {
  // The path is put in single quotes for the shell, so names with spaces work but the path must
  // not hold a single quote. At 48000 Hz "0.05" gives 2400 mono samples, the last 0.01 seconds
  // fading out.
  const std::string command = "sox -n -r 48000 -c 1 -b 24 '" + path.string() + "' synth " + seconds +
                              " noise fade 0 " + seconds + " 0.01 2>/dev/null";
  // A fatal assertion needs a function returning void and leaves only this one; the caller goes on
  // after a failure.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

json scanned(zendri_amp_instance* instance) {
  for (int i = 0; i < 2000; ++i) {
    const json status = ask(instance, {{"op", "library.status"}});
    // A reply without the "scanning" member, such as an error, counts as still scanning and cannot
    // pass for a finished scan. The waits add up to at least four seconds before the test is
    // marked failed and a null value returned.
    if (!status.value("scanning", true)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "scan never finished";
  return {};
}

// Members are destroyed in reverse order, so the instance goes before the two temporary folders it
// may still use. The library folder is a subfolder of files_, which leaves room beside it for
// links and settings files that a scan of the root does not meet.
class AmpLibraryCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The instance already exists when SetUp runs, so the variable has to be set before the first
    // library command, which is the configure call at the end of SetUp.
    setenv("ZENDRI_AMP_USER_DATA_DIR", user_.path().c_str(), 1);
    fs::create_directories(root_ / "rooms");
    sox_ir(root_ / "rooms" / "Room - big.wav", "0.05");
    sox_ir(root_ / "rooms" / "Hall.wav", "0.08");
    ASSERT_EQ(ask(h_, {{"op", "library.configure"}, {"roots", json::array()}}).count("scan"), 1u);
  }
  zendri::test::TempDir user_;
  zendri::test::TempDir files_;
  // The initializer reads files_, so that member has to stay declared above this one.
  fs::path root_ = files_ / "library";
  Handle h_;
};

TEST_F(AmpLibraryCommand, RootsListingsAndSelection) {
  const json added = ask(h_, {{"op", "library.add_root"}, {"path", root_.string()}});
  ASSERT_TRUE(added.contains("scan")) << added;
  EXPECT_EQ(added["persisted"], true) << added;
  // Adding a root writes the settings to the user folder at once, before the scan has finished.
  ASSERT_TRUE(fs::is_regular_file(user_ / "library.json"));
  EXPECT_TRUE(fs::is_directory(user_ / "Presets"));
  scanned(h_);

  const json page = ask(h_, {{"op", "library.list"}, {"kind", "ir"}});
  ASSERT_EQ(page["entries"].size(), 2u) << page;
  EXPECT_EQ(page["total"], 2);
  // The next offset equals the total when the page holds everything: two entries, so 2.
  EXPECT_EQ(page["next"], 2);
  EXPECT_EQ(page["amp"], "");
  // The order of the entries is not assumed, so the wanted one is found by name.
  const json& room = page["entries"][0]["name"] == "Room - big" ? page["entries"][0] : page["entries"][1];
  EXPECT_EQ(room["display_name"], "Room - big");  // impulse responses keep their whole name
  EXPECT_EQ(room.size(), 15u) << room;
  EXPECT_EQ(room["status"], 0);
  EXPECT_EQ(room["sample_rate"], 48000);

  // Leaving the kind out lists everything and the answer names it "all", yet "all" is refused as a
  // value in a request, as the first row of the table below shows.
  const json all = ask(h_, {{"op", "library.list"}});
  EXPECT_EQ(all["kind"], "all");
  // A generation that is not the current one is no error for a listing. It gives an empty page
  // marked stale with the offset back at 0, so a caller starts its paging again.
  const json stale = ask(h_, {{"op", "library.list"}, {"generation", page["generation"].get<std::uint64_t>() + 7}});
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["entries"], json::array());
  EXPECT_EQ(stale["next"], 0);

  struct Case {
    json request;
    std::string error;
  };
  // The table holds paths only; the link and the files behind them are made below, before the loop
  // sends the first request.
  const Case refused[] = {
      {{{"op", "library.list"}, {"kind", "all"}}, "Invalid kind"},
      {{{"op", "library.list"}, {"status", 3}}, "Invalid status"},
      {{{"op", "library.list"}, {"limit", 0}}, "Invalid library query"},
      {{{"op", "library.list"}, {"limit", 129}}, "Invalid library query"},
      {{{"op", "library.select"}, {"id", room["id"]}, {"kind", "cabinet"}}, "Invalid asset kind"},
      {{{"op", "library.select"}, {"id", room["id"]}, {"generation", page["generation"]}, {"cabinet_origin", 3}}, "Invalid cabinet origin"},
      {{{"op", "library.add_root"}, {"path", (files_ / "link").string()}}, "Content roots must not be symbolic links"},
      {{{"op", "library.save"}, {"path", (files_ / "settings.txt").string()}}, "Library settings files end in .json"},
      {{{"op", "library.save"}, {"path", (files_ / "other.json").string()}},
       "Library settings can replace only a library settings file"},
      {{{"op", "library.save"}, {"path", (files_ / "linked.json").string()}},
       "Library settings can replace only a regular file"},
      {{{"op", "library.open"}, {"path", (files_ / "other.json").string()}}, "Library settings file is not valid JSON"},
  };
  // The link leads to a folder that was accepted as a root above, so the refusal is due to the
  // link itself. The linked settings file below is the same case: its target is a genuine one.
  fs::create_directory_symlink(root_, files_ / "link");
  std::ofstream(files_ / "other.json") << "{\"secret\": [1, 2,";
  fs::create_symlink(user_ / "library.json", files_ / "linked.json");
  for (const Case& c : refused) EXPECT_EQ(ask(h_, c.request).value("error", ""), c.error) << c.request;

  const json saved = ask(h_, {{"op", "library.save"}, {"path", (files_ / "copy.json").string()}});
  EXPECT_EQ(saved, (json{{"saved", true}}));
  // Saving again to the same path succeeds because the file there is now a settings file, unlike
  // other.json, which save has to leave alone.
  EXPECT_EQ(ask(h_, {{"op", "library.save"}, {"path", (files_ / "copy.json").string()}}), saved);

  const json favorite = ask(h_, {{"op", "library.favorite"}, {"id", room["id"]}, {"enabled", true}});
  EXPECT_EQ(favorite, (json{{"changed", true}, {"persisted", true}}));
  // The settings file is read back from disk, since "persisted" in the reply is only the command's
  // own word.
  std::ifstream settings(user_ / "library.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(settings), {}).find(room["id"].get<std::string>()),
            std::string::npos);
  const json favorites = ask(h_, {{"op", "library.list"}, {"favorites", true}});
  ASSERT_EQ(favorites["entries"].size(), 1u);
  EXPECT_EQ(favorites["entries"][0]["id"], room["id"]);

  // An unknown gain group is answered as unavailable with empty values, not as an error.
  const json unknown = ask(h_, {{"op", "library.gain"}, {"group", "nothing"}});
  EXPECT_EQ(unknown["available"], false);
  EXPECT_EQ(unknown["applied"], nullptr);
  EXPECT_EQ(unknown["values"], json::array());

  // Without a generation the selection is refused as stale, so a choice cannot be made from an
  // outdated listing. The next line reads the current generation for the requests after it.
  EXPECT_EQ(ask(h_, {{"op", "library.select"}, {"id", room["id"]}}).value("error", ""), "Stale library generation");
  const json current = scanned(h_)["generation"];
  const json chosen = ask(h_, {{"op", "library.select"}, {"id", room["id"]}, {"generation", current},
                               {"cabinet_enabled", true}});
  // The reply comes while the selection is still pending. The loop below asks until nothing is
  // pending, and the check after it compares the content hash, which shows that this file was
  // loaded.
  ASSERT_EQ(chosen.value("pending", false), true) << chosen;
  EXPECT_EQ(chosen["description"].is_string(), true);
  json preset;
  for (int i = 0; i < 200; ++i) {
    preset = ask(h_, {{"op", "preset.inspect"}});
    if (preset["pending"] == 0) break;
  }
  EXPECT_EQ(preset["ir"]["sha256"], room["sha256"]) << preset;
  const json next = ask(h_, {{"op", "library.step"}, {"kind", "ir"}, {"direction", 1}, {"generation", current}});
  EXPECT_TRUE(next["entry"].is_object()) << next;
  EXPECT_EQ(ask(h_, {{"op", "library.step"}, {"direction", 2}, {"generation", 1}}).value("error", ""),
            "Invalid library navigation");
}

// An impulse response rewritten on disk after the scan: selecting it fails
// with the cabinet's reason, the readback says the newest request failed (a
// host waiting for it to settle stops waiting), and the instance still
// starts at once.
TEST_F(AmpLibraryCommand, ASelectionWhoseFileChangedFailsWithItsReason) {
  ASSERT_TRUE(ask(h_, {{"op", "library.add_root"}, {"path", root_.string()}}).contains("scan"));
  const json current = scanned(h_)["generation"];
  const json page = ask(h_, {{"op", "library.list"}, {"kind", "ir"}, {"generation", current}});
  ASSERT_EQ(page["entries"].size(), 2u) << page;
  const json& hall = page["entries"][0]["name"] == "Hall" ? page["entries"][0] : page["entries"][1];
  // The file shrinks from 0.08 to 0.03 seconds, 3840 samples to 1440, after the scan has recorded
  // it. The library entry therefore describes content that is no longer on disk.
  sox_ir(root_ / "rooms" / "Hall.wav", "0.03");
  ASSERT_EQ(activate(h_), ZENDRI_AMP_OK);
  const json chosen = ask(h_, {{"op", "library.select"}, {"id", hall["id"]}, {"generation", current},
                               {"cabinet_enabled", true}});
  ASSERT_TRUE(chosen.contains("ticket")) << chosen;
  const auto ticket = chosen["ticket"].get<std::uint64_t>();
  zendri_amp_readback r = readback(h_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The wait ends on the failure flag, on the ticket settling, or after 120 seconds. Only the
  // first satisfies the checks below: a failed request stays the newest requested one but does not
  // count as settled.
  while (!(r.flags & ZENDRI_AMP_READBACK_REQUEST_FAILED) && r.settled < ticket &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = readback(h_);
  }
  EXPECT_TRUE(r.flags & ZENDRI_AMP_READBACK_REQUEST_FAILED);
  EXPECT_EQ(r.requested, ticket);
  EXPECT_LT(r.settled, ticket);
  const json device = ask(h_, {{"op", "device.inspect"}});
  EXPECT_EQ(device["failed_ticket"], ticket) << device;
  EXPECT_EQ(device["ir_error"], "cabinet asset could not be resolved or read") << device;
  EXPECT_EQ(api().start(h_), ZENDRI_AMP_OK);
  EXPECT_EQ(api().stop(h_), ZENDRI_AMP_OK);
}

// Captures written by our model generator; a settings file (written by
// Python's json) groups two of them as gain settings of one amp.
TEST_F(AmpLibraryCommand, ModelNamesAndGainGroups) {
  const fs::path amps = files_ / "amps";
  fs::create_directories(amps);
  // One interpreter writes all three (its start-up is the slow part).
  std::ofstream(files_ / "make_three.py") << R"(import runpy, sys
script, folder, names = sys.argv[1], sys.argv[2], sys.argv[3:]
for seed, name in enumerate(names, 1):
    sys.argv = [script, "-o", folder + "/" + name + ".nam", "--architecture", "Linear",
                "--receptive-field", "16", "--seed", str(seed)]
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit as e:
        if e.code:
            raise
)";
  // The script file is complete by now, because the temporary stream closes at the end of its
  // statement. The three names are numbered from 1 and used as seeds, so each model gets its own.
  // A nonzero exit in any run is raised again and reaches the check below.
  const std::string make = "/usr/bin/python3 '" + (files_ / "make_three.py").string() + "' " +
                           zendri::test::shell_source_path("tools/make_nam_model.py") + " '" + amps.string() +
                           "' 'Plexi - crunch capture' 'Lead low' 'Lead high'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  ask(h_, {{"op", "library.configure"}, {"roots", {amps.string()}}});
  scanned(h_);
  json models = ask(h_, {{"op", "library.list"}, {"kind", "model"}});
  ASSERT_EQ(models["entries"].size(), 3u) << models;
  // The settings file refers to captures by content hash and not by name or path, so the hashes
  // have to come from a first scan before the groups can be written.
  std::map<std::string, std::string> sha;
  for (const json& e : models["entries"]) sha[e["name"]] = e["sha256"];

  const fs::path settings = files_ / "grouped.json";
  const json grouped{{"version", 1},
                     {"roots", {amps.string()}},
                     {"factory_root", ""},
                     {"factory", json::array()},
                     {"favorites", json::array()},
                     {"gain_groups",
                      {{{"id", "lead"},
                        {"name", "Lead"},
                        {"cabinet", 0},
                        {"captures",
                         {{{"value", 25}, {"sha256", sha["Lead low"]}}, {{"value", 62.5}, {"sha256", sha["Lead high"]}}}}}}}};
  std::ofstream(settings) << grouped.dump();
  const json opened = ask(h_, {{"op", "library.open"}, {"path", settings.string()}});
  ASSERT_TRUE(opened.contains("scan")) << opened;
  scanned(h_);
  // The listing is fetched again because the opened settings now supply the group names and gain
  // values.
  models = ask(h_, {{"op", "library.list"}, {"kind", "model"}});
  ASSERT_EQ(models["entries"].size(), 3u) << models;
  std::map<std::string, json> by_name;
  for (const json& e : models["entries"]) by_name[e["name"]] = e;
  // For a model the part after " - " is dropped from the display name, while the impulse response
  // "Room - big" kept its own. A grouped capture takes the group's name and its gain value
  // instead, so 62.5 gives "Lead, gain 62.5".
  EXPECT_EQ(by_name["Plexi - crunch capture"]["display_name"], "Plexi");
  EXPECT_FALSE(by_name["Plexi - crunch capture"].contains("gain_group"));
  EXPECT_EQ(by_name["Lead low"]["display_name"], "Lead, gain 25");
  EXPECT_EQ(by_name["Lead high"]["display_name"], "Lead, gain 62.5");
  EXPECT_EQ(by_name["Lead high"]["gain_group"], "lead");
  // The file holds the integer 25, and the JSON library compares 25 and 25.0 as equal, so the
  // number's type needs a check of its own.
  EXPECT_TRUE(by_name["Lead low"]["captured_gain"].is_number_float());
  EXPECT_EQ(by_name["Lead low"]["captured_gain"], 25.0);

  const json control = ask(h_, {{"op", "library.gain"}, {"group", "lead"}});
  EXPECT_EQ(control["values"], json::array({25.0, 62.5})) << control;
  // No capture of the group has been selected, so there is no applied value to report.
  EXPECT_EQ(control["applied"], nullptr);
}

// Files that are not JSON are refused naming the file and where the parser
// stopped, never with the file's own text.
TEST_F(AmpLibraryCommand, ErrorsNeverQuoteTheFilesTheyRefuse) {
  const fs::path content = files_ / "content";
  fs::create_directories(content);
  // The opening quote is never closed, so the parser fails while reading a string. The JSON
  // library's own error message quotes the last text it read, which here would be the secret.
  const std::string secret = "\"SECRET-TOKEN-4711 and then more";
  std::ofstream(content / "catalog.json") << secret;
  std::ofstream(content / "factory.json") << secret;
  const json requests[] = {
      {{"op", "library.configure"}, {"roots", json::array()}, {"catalog", (content / "catalog.json").string()},
       {"factory_root", content.string()}},
      {{"op", "factory.open"}, {"path", content.string()}},
  };
  for (const json& request : requests) {
    const std::string error = ask(h_, request).value("error", "");
    EXPECT_FALSE(error.empty()) << request;
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
    // The message still has to help the user: it keeps the end of the file name and the byte
    // position.
    EXPECT_NE(error.find(".json: JSON syntax error at byte"), std::string::npos) << error;
  }
  // A command text that is not JSON is answered the same way.
  const std::string broken = R"({"op":"library.status","x":SECRET})";
  EXPECT_EQ(api().command(h_, broken.data(), static_cast<std::uint32_t>(broken.size())), 6u);
  // Bytes count from 1: the colon after "x" is byte 27, so the S of SECRET, where no JSON value
  // can begin, is byte 28. A command has no file, so the message names none.
  EXPECT_EQ(json::parse(reply(h_))["error"], "JSON syntax error at byte 28");
}

}  // namespace
}  // namespace zendri::amp::native::test
