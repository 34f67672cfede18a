// The JSON command protocol through the flat interface's command entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "amp/native/native_test_support.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_dir.h"

namespace zendri::amp::native::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Pairs the entry's status with the parsed reply. error() yields an empty string where the reply
// has no "error" member, so an unexpected success shows up as a text mismatch in the refusal
// tables.
struct Answer {
  std::uint32_t status;
  json reply;
  std::string error() const { return reply.value("error", std::string()); }
};

// The instance keeps one reply, replaced by its next command, so it is read at once, after the
// call has returned. A reply that is not JSON makes json::parse throw, which fails the test.
Answer send(zendri_amp_instance* instance, const std::string& text) {
  const std::uint32_t status = api().command(instance, text.data(), static_cast<std::uint32_t>(text.size()));
  return {status, json::parse(reply(instance))};
}
// Without this overload a string literal would be ambiguous: it converts equally well to
// std::string and to json.
Answer send(zendri_amp_instance* instance, const char* text) { return send(instance, std::string(text)); }
// dump() writes object keys in sorted order. Cases that depend on the order or repetition of keys,
// or on malformed text, must be sent as raw strings instead.
Answer send(zendri_amp_instance* instance, const json& request) { return send(instance, request.dump()); }

// Lets the instance apply what it was asked (the idle path runs the engine).
json inspect_settled(zendri_amp_instance* instance) {
  // The loop needs no sleep, because each inspection is itself a foreground command and so ends in
  // idle_apply. The bound turns a request that never lands into a test failure rather than a hang.
  for (int i = 0; i < 200; ++i) {
    Answer a = send(instance, R"({"op":"device.inspect"})");
    // A command's reply is stored before its own idle step runs, so what that step applies becomes
    // visible only at the next poll. Both conditions must hold: nothing pending, and the applied
    // ticket equal to the settled one.
    if (a.status == 0 && a.reply["pending"] == 0 && a.reply["applied"] == a.reply["settled"]) return a.reply;
  }
  // The fatal gtest macros need a void function, so this records the failure and returns a null
  // value. Callers that go on to index the result should first check that it is not empty.
  ADD_FAILURE() << "device never settled";
  return {};
}

// Gives each test its own user data folder and a second folder for files outside it, so no test
// sees presets left by another.
class AmpCommand : public ::testing::Test {
 protected:
  // Runs before the test body makes its Handle, so the instance finds the temporary folder from
  // its first command on.
  void SetUp() override { setenv("ZENDRI_AMP_USER_DATA_DIR", user_.path().c_str(), 1); }
  zendri::test::TempDir user_;
  zendri::test::TempDir files_;
};

// Covers the refusals of the parser, the envelope checks and the routing, then the nearest texts
// that must still pass.
TEST_F(AmpCommand, ParseBoundsAndEnvelope) {
  Handle h;
  struct Case {
    std::string text;
    std::string error;
  };
  // The limit is 32 enclosures and the request object counts as one. In deep31 the number sits
  // inside 31 arrays plus the object, exactly 32; in deep32 it sits inside 33 and is refused.
  // empty32 also opens 32 arrays, but the innermost is empty and is itself enclosed only 32 times,
  // so it passes.
  const std::string deep31 = std::string(31, '[') + "1" + std::string(31, ']');
  const std::string deep32 = std::string(32, '[') + "1" + std::string(32, ']');
  const std::string empty32 = std::string(32, '[') + std::string(32, ']');
  const Case cases[] = {
      {std::string(65537, ' '), "Command limit is 64 KiB"},
      {"[1]", "Expected a command object"},
      {"\"op\"", "Expected a command object"},
      {R"({"op":"reset","op":"reset"})", "Duplicate command key"},
      {R"({"op":"reset","\u006fp":"reset"})", "Duplicate command key"},
      {R"({"op":"library.worker","x":)" + deep32 + "}", "Command nesting limit"},
      {R"({"op":"library.worker","slot":1})", "Native instance owns one slot"},
      {R"({"op":"library.worker","slot":"0"})", "Native instance owns one slot"},
      {R"({"op":"library.worker","slot":false})", "Native instance owns one slot"},
      {R"({"op":"preset.duplicate","instance":"x","target_slot":1})",
       "Use another instance with a new host ID for duplicate"},
      {R"({"op":"factory"})", "Unknown runtime command"},
      {R"({"op":"device.nothing"})", "Unknown device operation"},
      {R"({"op":"factory."})", "Unknown factory operation"},
      {R"({"op":"preset.nothing"})", "Unknown preset operation"},
      {R"({"op":"library.nothing"})", "Unknown library operation"},
  };
  // All cases share one instance, so this also shows that a refusal does not stop it from
  // answering the next command. The messages are cut to 80 characters because one case is 64 KiB
  // long.
  for (const Case& c : cases) {
    const Answer a = send(h, c.text);
    EXPECT_EQ(a.status, 6u) << c.text.substr(0, 80);
    EXPECT_EQ(a.error(), c.error) << c.text.substr(0, 80);
  }
  // The length argument decides, not the text: a valid object passed with length 0 gets the same
  // refusal as an oversized one.
  EXPECT_EQ(api().command(h, "{}", 0), 6u);
  EXPECT_EQ(json::parse(reply(h))["error"], "Command limit is 64 KiB");

  // The missing member is reported by the JSON library's own exception, so only the quoted key is
  // matched and not the whole wording.
  const Answer missing = send(h, R"({"slot":0})");
  EXPECT_EQ(missing.status, 6u);
  EXPECT_NE(missing.error().find("'op'"), std::string::npos) << missing.error();
  EXPECT_EQ(send(h, R"({"op":"library.worker",})").status, 6u);  // strict JSON

  for (const std::string& nested : {deep31, empty32}) {
    const Answer a = send(h, R"({"op":"library.worker","x":)" + nested + "}");
    EXPECT_EQ(a.status, 0u) << a.reply;
  }
  // The same key in two objects, a 0.0 slot and a non-boolean background.
  const Answer ok = send(h, R"({"op":"library.worker","slot":0.0,"background":"yes","o":{"op":1}})");
  // The slot passes because JSON numbers compare by value, 0.0 equal to 0. A background member
  // that is not a boolean counts as false and is dropped, not refused.
  ASSERT_EQ(ok.status, 0u) << ok.reply;
  EXPECT_TRUE(ok.reply.contains("scheduled"));
  EXPECT_TRUE(ok.reply.contains("work"));

  // The opening text is 30 characters and the closing quote and brace take 2, so 65504 letters of
  // padding bring the request to exactly 65536 bytes, the largest accepted. One byte more is the
  // first case of the table above.
  std::string exact = R"({"op":"library.worker","pad":")";
  exact += std::string(65536 - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(send(h, exact).status, 0u);
}

// Before an engine exists, run_command answers the two listings and returns ahead of its slot
// check, which is why slot 5 is accepted here.
TEST_F(AmpCommand, ListingsNeedNoEngineUntilOneExists) {
  Handle h;
  const Answer presets = send(h, R"({"op":"preset.list","slot":5})");
  ASSERT_EQ(presets.status, 0u) << presets.reply;
  // Compares the whole object, so an added or renamed member fails too. A Presets folder that does
  // not exist yet gives an empty list, not an error.
  EXPECT_EQ(presets.reply, (json{{"directory", (user_.path() / "Presets").string()},
                                 {"presets", json::array()},
                                 {"truncated", false}}));
  const Answer factory = send(h, R"({"op":"factory.list","slot":5})");
  ASSERT_EQ(factory.status, 0u) << factory.reply;
  EXPECT_EQ(factory.reply.size(), 3u);
  // Only the type is checked, since a build without a factory bank may list no sounds.
  EXPECT_TRUE(factory.reply["presets"].is_array());

  ASSERT_EQ(send(h, R"({"op":"library.worker"})").status, 0u);  // prepares the instance
  // The same text that succeeded above is refused now: with a control runtime present the command
  // no longer takes the early return and meets the slot check.
  EXPECT_EQ(send(h, R"({"op":"preset.list","slot":5})").error(), "Native instance owns one slot");
  EXPECT_EQ(send(h, R"({"op":"preset.list"})").status, 0u);
}

// Follows parameter_change through its refusals, then its two outcomes: applied at once on an
// inactive instance, queued on an active one.
TEST_F(AmpCommand, ParameterChanges) {
  Handle h;
  struct Case {
    json request;
    std::string error;
  };
  // 4294967297 is 2^32 + 1 and would become id 1 if narrowed, so the range check has to come
  // before the cast. The gesture case leaves out "gesture", which defaults to 0 and is refused for
  // parameter.gesture; kind 4 is one past the highest accepted value, 3.
  const Case refused[] = {
      {{{"op", "parameter.set"}, {"id", 0x1004}, {"value", 0}}, "Invalid parameter value"},
      {{{"op", "parameter.set"}, {"id", 0x7001}, {"value", 0}}, "Invalid parameter value"},
      {{{"op", "parameter.set"}, {"id", 0x1003}, {"value", 0.5}}, "Invalid parameter value"},
      {{{"op", "parameter.set"}, {"id", 0x6001}, {"value", 2.0}}, "Invalid parameter value"},
      {{{"op", "parameter.set"}, {"id", 0x1001}, {"value", 1e300}}, "Invalid parameter value"},
      {{{"op", "parameter.gesture"}, {"id", 0x6001}, {"value", 0.5}, {"kind", 1}}, "Invalid gesture"},
      {{{"op", "parameter.set"}, {"id", 0x6001}, {"value", 0.5}, {"kind", 4}}, "Invalid gesture"},
      // Unsigned members are whole numbers in range, never converted.
      {{{"op", "parameter.set"}, {"id", 24577.5}, {"value", 0.5}}, "\"id\" must be an unsigned integer"},
      {{{"op", "parameter.set"}, {"id", -1}, {"value", 0.5}}, "\"id\" must be an unsigned integer"},
      {{{"op", "parameter.set"}, {"id", true}, {"value", 0.5}}, "\"id\" must be an unsigned integer"},
      {{{"op", "parameter.set"}, {"id", 4294967297ull}, {"value", 0.5}}, "\"id\" must be an unsigned integer"},
      {{{"op", "parameter.set"}, {"id", 0x6001}, {"value", 0.5}, {"kind", -1}}, "\"kind\" must be an unsigned integer"},
  };
  for (const Case& c : refused) {
    const Answer a = send(h, c.request);
    EXPECT_EQ(a.status, 6u) << c.request;
    EXPECT_EQ(a.error(), c.error) << c.request;
  }
  // A boolean counts as 0 or 1, for switches and for any other parameter.
  for (const char* text : {R"({"op":"parameter.set","id":4099,"value":true})",
                           R"({"op":"parameter.gesture","id":4099,"value":false,"kind":1,"gesture":3})",
                           R"({"op":"parameter.gesture","id":4099,"value":false,"kind":2,"gesture":3})",
                           R"({"op":"parameter.set","id":24577,"value":true})"}) {
    const Answer a = send(h, text);
    EXPECT_EQ(a.status, 0u) << text << " " << a.reply;
  }
  // Id 24577 is 0x6001 and appears under the key reverb_amount. The last request of the loop set
  // it to true, which reads back as 1.0.
  EXPECT_EQ(inspect_settled(h)["values"]["reverb_amount"], 1.0);
  const Answer applied = send(h, R"({"op":"parameter.set","id":24577,"value":0.1})");
  ASSERT_EQ(applied.status, 0u) << applied.reply;
  // Compares the raw text to pin the number's form: 0.1 is narrowed to a 32-bit float and widened
  // again, so the reply shows the value held and not the one asked for.
  EXPECT_EQ(reply(h), R"({"applied":true,"id":24577,"value":0.10000000149011612})");
  const json device = inspect_settled(h);
  EXPECT_FLOAT_EQ(device["values"]["reverb_amount"].get<float>(), 0.1f);
  // Only a lower bound, so the test does not depend on how many undo steps the earlier edits make.
  EXPECT_GE(device["undo"].get<int>(), 1);

  // From here the instance is active, so the same kind of change goes through enqueue and is
  // answered with "queued". 0.25 is exact in 32 bits and therefore compares equal after widening.
  ASSERT_EQ(activate(h), 0u);
  const Answer queued = send(h, R"({"op":"parameter.gesture","id":24577,"value":0.25,"kind":1,"gesture":7})");
  ASSERT_EQ(queued.status, 0u) << queued.reply;
  EXPECT_EQ(queued.reply, (json{{"queued", true}, {"id", 24577}, {"value", 0.25}}));
}

TEST_F(AmpCommand, DeviceInspectAndConfigure) {
  Handle h;
  const json device = inspect_settled(h);
  ASSERT_FALSE(device.empty());
  // The member counts here and below pin the reply's shape, so adding a device field or a
  // parameter means updating them on purpose.
  EXPECT_EQ(device.size(), 20u) << device;
  EXPECT_EQ(device["failed_ticket"], 0);
  EXPECT_EQ(device["load_error"], "prepared");
  EXPECT_EQ(device["ir_error"], "cabinet prepared");
  EXPECT_EQ(device["values"].size(), 19u);

  struct Case {
    std::string request;
    std::string error;
  };
  // The first request has two bad settings and the expected error names the channel, though
  // quality comes first in the text. "Bypass" shows that parameter keys are case sensitive.
  const Case refused[] = {
      {R"({"op":"device.configure","quality":"best","channel":5})", "Channel must be 0=left, 1=right or 2=mix"},
      {R"({"op":"device.configure","quality":"best"})", "Quality must be full or lite"},
      {R"({"op":"device.configure","cabinet_origin":3})", "Invalid cabinet origin"},
      {R"({"op":"device.configure","calibration_origin":3})", "Invalid calibration origin"},
      {R"({"op":"device.configure","values":[]})", "Expected parameter values object"},
      {R"({"op":"device.configure","values":{"Bypass":1}})", "Unknown parameter key"},
      {R"({"op":"device.configure","values":{"bypass":0.5}})", "Invalid parameter value"},
      {R"({"op":"device.configure","colour":"red"})", "Unknown device setting"},
  };
  for (const Case& c : refused) {
    const Answer a = send(h, c.request);
    EXPECT_EQ(a.status, 6u) << c.request;
    EXPECT_EQ(a.error(), c.error) << c.request;
  }
  const Answer edit =
      send(h, R"({"op":"device.configure","channel":0,"values":{"bypass":true,"reverb_amount":0.5}})");
  ASSERT_EQ(edit.status, 0u) << edit.reply;
  // The change is only accepted at this point. Its values are checked after inspect_settled, where
  // "applied" must equal the ticket handed out here.
  EXPECT_EQ(edit.reply["pending"], true);
  const json after = inspect_settled(h);
  EXPECT_EQ(after["channel"], 0);
  EXPECT_EQ(after["values"]["bypass"], 1.0);
  EXPECT_EQ(after["values"]["reverb_amount"], 0.5);
  EXPECT_EQ(after["applied"], edit.reply["ticket"]);

  // The built-in capture has no lite form: the request fails and says why.
  const Answer lite = send(h, R"({"op":"device.configure","quality":"lite"})");
  // Status 0 means the request was taken, not that it worked. The failure arrives later, through
  // the inspection's failed_ticket and load_error.
  ASSERT_EQ(lite.status, 0u) << lite.reply;
  const json failed = inspect_settled(h);
  EXPECT_EQ(failed["failed_ticket"], lite.reply["ticket"]);
  EXPECT_NE(failed["load_error"], "prepared");
  // A failed request leaves the previous setting in force.
  EXPECT_EQ(failed["quality"], "full");

  const Answer overview = send(h, R"({"op":"device.overview"})");
  ASSERT_EQ(overview.status, 0u) << overview.reply;
  for (const char* key : {"device", "preset", "library", "gain", "factory"}) EXPECT_TRUE(overview.reply.contains(key));
  // This member is added by overview() itself to the library handler's status, so it checks the
  // merging as well as the parts.
  EXPECT_TRUE(overview.reply["library"].contains("settings_error"));
  EXPECT_EQ(overview.reply["preset"]["has_state"], true);
}

TEST_F(AmpCommand, PresetCommands) {
  Handle h;
  inspect_settled(h);
  const fs::path file = files_ / "mine.amppreset";
  const Answer save_as = send(h, json{{"op", "preset.save_as"}, {"path", file.string()}, {"name", "Mine"}});
  ASSERT_EQ(save_as.status, 0u) << save_as.reply;
  // The reply has its own members for the file's outcome, so the test does not take status 0 alone
  // as proof of a saved file.
  EXPECT_EQ(save_as.reply["saved"], true) << save_as.reply;
  for (const char* key : {"saved", "published", "status", "sha256", "error", "ticket", "pending", "apply_error"})
    EXPECT_TRUE(save_as.reply.contains(key)) << key;
  // Saving under a new name hands out a ticket as well, so the session must settle before the new
  // name and ID are inspected.
  inspect_settled(h);
  const json preset = send(h, R"({"op":"preset.inspect"})").reply;
  const std::string id = preset["preset_id"];
  // 37 characters are the 5 of "user." plus 32 lowercase hex digits, which is why the digit search
  // below starts at position 5.
  EXPECT_EQ(id.size(), 37u);
  EXPECT_EQ(id.rfind("user.", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(preset["name"], "Mine");
  EXPECT_EQ(preset["model"].size(), 10u);

  struct Case {
    json request;
    std::string error;
  };
  // A digest of 63 characters fails on length and one of 64 capitals on case, with different
  // texts. The three rename IDs fail on prefix, length and case in turn. The cancel is refused
  // because the session has settled, and slot 16 is stopped in run_command before any preset
  // handler sees it.
  const Case refused[] = {
      {{{"op", "preset.save"}, {"path", file.string()}, {"expected_sha256", std::string(63, 'a')}}, "Expected SHA-256"},
      {{{"op", "preset.save"}, {"path", file.string()}, {"expected_sha256", std::string(64, 'A')}},
       "Expected lowercase SHA-256"},
      {{{"op", "preset.rename"}, {"name", "X"}, {"id", "factory.clean"}}, "User presets require a user. ID"},
      {{{"op", "preset.rename"}, {"name", "X"}, {"id", "user.1"}}, "User presets require a user. ID"},
      {{{"op", "preset.rename"}, {"name", "X"}, {"id", "user." + std::string(32, 'A')}}, "User presets require a user. ID"},
      {{{"op", "preset.relink"}, {"kind", "cabinet"}, {"path", "x"}}, "Invalid asset kind"},
      {{{"op", "preset.cancel"}}, "No pending session request"},
      {{{"op", "preset.inspect"}, {"slot", 16}}, "Native instance owns one slot"},
  };
  for (const Case& c : refused) {
    const Answer a = send(h, c.request);
    EXPECT_EQ(a.status, 6u) << c.request;
    EXPECT_EQ(a.error(), c.error) << c.request;
  }

  // The saved file lists as a user preset once it is in the Presets folder.
  fs::create_directories(user_ / "Presets");
  fs::copy_file(file, user_ / "Presets" / "mine.amppreset");
  std::ofstream(user_ / "Presets" / "broken.amppreset") << "not a state";
  std::ofstream(user_ / "Presets" / "other.txt") << "x";
  // Symbolic links are left out of the listing, even when they point to a valid preset.
  fs::create_symlink(file, user_ / "Presets" / "link.amppreset");
  // A name in another encoding (Latin-1 "Brücke") is listed, never read, and
  // never fails the listing of the others.
  fs::copy_file(file, user_ / "Presets" / "Br\xfc" "cke.amppreset");
  const Answer listed = send(h, R"({"op":"preset.list"})");
  ASSERT_EQ(listed.status, 0u) << listed.reply;
  const json& listing = listed.reply;
  // The folder holds five entries; the text file and the link are dropped, while the unreadable
  // preset and the badly named one stay listed as unavailable. The expected order is by file name
  // bytes, with capital "B" before "b" and "m".
  ASSERT_EQ(listing["presets"].size(), 3u) << listing;
  EXPECT_EQ(listing["presets"][0]["path"], "Unavailable: invalid or oversized path");
  EXPECT_EQ(listing["presets"][0]["name"], "Unavailable: invalid or oversized file name");
  EXPECT_EQ(listing["presets"][0]["available"], false);
  EXPECT_EQ(listing["presets"][0]["error"], "Invalid UTF-8 or path/name too long");
  EXPECT_EQ(listing["presets"][1]["name"], "broken");
  EXPECT_EQ(listing["presets"][1]["available"], false);
  EXPECT_FALSE(listing["presets"][1]["error"].get<std::string>().empty());
  // A readable preset shows the name stored inside it, "Mine", and not its file name, "mine".
  EXPECT_EQ(listing["presets"][2]["name"], "Mine");
  EXPECT_EQ(listing["presets"][2]["id"], id);

  // Opening it again takes its folder as the project root.
  const Answer open = send(h, json{{"op", "preset.open"}, {"path", file.string()}});
  ASSERT_EQ(open.status, 0u) << open.reply;
  // The digest reported on opening matches the one from saving, so the caller can tell that the
  // file has not changed in between.
  EXPECT_EQ(open.reply["file_sha256"], save_as.reply["sha256"]);
  EXPECT_EQ(inspect_settled(h)["applied"], open.reply["ticket"]);
}

// One instance gives different folders as the variables change, so the location is worked out anew
// for each listing. These first listings run without an engine.
TEST_F(AmpCommand, UserPresetFolderAndListingBounds) {
  Handle h;
  const char* home = std::getenv("HOME");
  // Copied at once, because a later setenv may invalidate the pointer getenv returned. data_home
  // is afterwards used only to tell whether the variable was set at all.
  const std::string saved_home = home ? home : "";
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const std::string saved_data_home = data_home ? data_home : "";
  setenv("ZENDRI_AMP_USER_DATA_DIR", "", 1);
  setenv("HOME", files_.path().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(send(h, R"({"op":"preset.list"})").reply["directory"],
            (files_ / ".local/share/Zendri Amp/Presets").string());
  setenv("XDG_DATA_HOME", (files_ / "data").c_str(), 1);
  EXPECT_EQ(send(h, R"({"op":"preset.list"})").reply["directory"], (files_ / "data/Zendri Amp/Presets").string());
  // A relative XDG_DATA_HOME is ignored and the folder under HOME is used again.
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(send(h, R"({"op":"preset.list"})").reply["directory"],
            (files_ / ".local/share/Zendri Amp/Presets").string());
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "", 1);
  EXPECT_EQ(send(h, R"({"op":"preset.list"})").error(), "User content directory unavailable");
  setenv("ZENDRI_AMP_USER_DATA_DIR", "relative/amp", 1);
  EXPECT_EQ(send(h, R"({"op":"preset.list"})").error(), "User content directory unavailable");
  setenv("HOME", saved_home.c_str(), 1);
  if (data_home)
    setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  // The fixture's folder has to be back before the next line, whose command prepares the engine.
  setenv("ZENDRI_AMP_USER_DATA_DIR", user_.path().c_str(), 1);

  inspect_settled(h);
  const fs::path one = files_ / "one.amppreset";
  ASSERT_EQ(send(h, json{{"op", "preset.save_as"}, {"path", one.string()}, {"name", "One"}}).reply["saved"], true);
  const fs::path folder = user_ / "Presets";
  fs::create_directories(folder);
  // The numbers run from 1000 to 1299, all four digits, so name order equals numeric order. All
  // copies hold the same preset ID, and the listing does not merge them.
  for (int i = 0; i < 300; ++i) fs::copy_file(one, folder / ("p" + std::to_string(1000 + i) + ".amppreset"));
  json listing = send(h, R"({"op":"preset.list"})").reply;
  ASSERT_EQ(listing["presets"].size(), 256u);
  EXPECT_EQ(listing["truncated"], true);
  EXPECT_EQ(listing["presets"][0]["path"], (folder / "p1000.amppreset").string());
  // At most 256 presets are listed, the first by name: 1000 + 255 = 1255 is the last one kept.
  EXPECT_EQ(listing["presets"][255]["path"], (folder / "p1255.amppreset").string());
  // Removes 44 of the 300 copies to leave exactly 256, the boundary where the list is full but not
  // truncated.
  for (int i = 256; i < 300; ++i) fs::remove(folder / ("p" + std::to_string(1000 + i) + ".amppreset"));
  listing = send(h, R"({"op":"preset.list"})").reply;
  EXPECT_EQ(listing["presets"].size(), 256u);
  EXPECT_EQ(listing["truncated"], false);

  for (int i = 0; i < 4000; ++i) std::ofstream(folder / ("x" + std::to_string(i)));
  listing = send(h, R"({"op":"preset.list"})").reply;
  EXPECT_EQ(listing["truncated"], true);  // 4256 entries, only 4096 examined
  // Directory order is unspecified, so how many presets fall among the examined entries cannot be
  // known; only the upper bound holds.
  EXPECT_LE(listing["presets"].size(), 256u);
}

TEST_F(AmpCommand, FactoryCommands) {
  Handle h;
  inspect_settled(h);
  const json before = send(h, R"({"op":"factory.list"})").reply;
  ASSERT_EQ(before.size(), 3u);
  // An existing folder without a factory bank is refused. Only the status is checked, as the
  // wording is not part of this test.
  const Answer bad = send(h, json{{"op", "factory.open"}, {"path", files_.path().string()}});
  EXPECT_EQ(bad.status, 6u);
  fs::create_directory_symlink(files_.path(), files_ / "link");
  EXPECT_EQ(send(h, json{{"op", "factory.open"}, {"path", (files_ / "link").string()}}).error(),
            "Content roots must not be symbolic links");
  // Neither refused open may change the bank in use, so the listing must equal the one taken at
  // the start.
  EXPECT_EQ(send(h, R"({"op":"factory.list"})").reply, before);
  // The skip comes after the refusal checks, so those still run in builds without a bank.
  if (before["presets"].empty()) GTEST_SKIP() << "no factory bank in this build";
  for (const json& sound : before["presets"]) EXPECT_EQ(sound.size(), 8u) << sound;
  const Answer select = send(h, json{{"op", "factory.select"}, {"id", before["presets"][0]["id"]}});
  ASSERT_EQ(select.status, 0u) << select.reply;
  EXPECT_EQ(select.reply["pending"], true);
}

// Checks the protocol against a separate client: the Python peer writes the requests, this test
// replays them on one instance, and the peer judges the replies.
TEST_F(AmpCommand, PythonClientRequestsAndReplies) {
  const fs::path requests = files_ / "requests.txt", replies = files_ / "replies.txt";
  const std::string peer = "/usr/bin/python3 " + zendri::test::shell_source_path("amp/native/command_peer.py");
  ASSERT_EQ(std::system((peer + " write '" + requests.string() + "'").c_str()), 0);
  Handle h;
  std::ifstream in(requests);
  std::ofstream out(replies);
  // One request per line and one reply per line, in the same order. This works because dump()
  // without indentation writes no line breaks. The status is not looked at, since refusals are
  // replies for the peer to judge too.
  for (std::string line; std::getline(in, line);) {
    api().command(h, line.data(), static_cast<std::uint32_t>(line.size()));
    out << reply(h) << "\n";
  }
  // Closing flushes the buffered replies; otherwise the peer could read a file cut short.
  out.close();
  EXPECT_EQ(std::system((peer + " check '" + replies.string() + "'").c_str()), 0);
}

}  // namespace
}  // namespace zendri::amp::native::test
