/*
 * Exercises the UI controller through its C entry points against FakeHost, a headless host that
 * keeps a sound and records each command it receives. A test sends numbered commands through the
 * Controller wrapper, then compares the returned status, the state read back and the kinds the
 * host recorded. The two numberings differ: command 18 here reaches the host as kind 8. The last
 * live-runtime test adds a bridge, where changes settle only as the runtime runs and the
 * controller polls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "synth/editor/bridge_test_support.h"
#include "synth/editor/catalog.h"
#include "synth/editor/ui_controller.h"
#include "synth/editor/ui_test_support.h"
#include "tests/support/temp_dir.h"

namespace {

using zendri_synth::ui::Blob;

using zendri_synth::ui::test::FakeHost;

// Ties a controller to a scope. Creation failure is only recorded in status, so a test checks that
// before using ui. The host record carries the address of host, so the FakeHost must be declared
// before this object and outlive it.
class Controller {
 public:
  // The default folder does not exist, so the sound list holds just the factory sounds and counts
  // can be compared with zs_presets_count().
  explicit Controller(FakeHost& host, ZS_Editor* bridge = nullptr, const char* folder = nullptr)
      : folder_(folder != nullptr ? folder : "/nonexistent/zendri-ui-test") {
    const ZS_UIHost record = host.record();
    status = zs_ui_create(bridge, &record, folder_.c_str(), &ui);
  }
  ~Controller() { zs_ui_destroy(ui); }

  uint32_t run(ZS_UICommand c) { return zs_ui_command(ui, &c); }
  // Fields not given here stay zero or null, which is enough for commands that carry no text,
  // data, route or step.
  uint32_t run(uint32_t kind, uint32_t index = 0, double value = 0.0) {
    ZS_UICommand c{};
    c.kind = kind;
    c.index = index;
    c.value = value;
    return run(c);
  }
  // The size field must be filled in before the read, which refuses a size it does not accept. A
  // failed read is reported but does not stop the test, and the zeroed state is returned.
  ZS_UIState state() {
    ZS_UIState s{};
    s.size = sizeof s;
    EXPECT_EQ(zs_ui_read(ui, &s), 0u);
    return s;
  }
  // Copies the text into a string before the temporary state that holds it goes away.
  std::string message() { return state().message; }

  uint32_t status = 0;
  ZS_UIController* ui = nullptr;

 private:
  std::string folder_;
};

// A parameter id, not a position: indexing patch.values needs parameter_row(kCutoff).
constexpr uint32_t kCutoff = 1026;

TEST(UIController, CreationChecksTheHostRecord) {
  FakeHost host;
  ZS_UIHost record = host.record();
  ZS_UIController* ui = nullptr;
  // FakeHost fills in version 2. Each refused record below changes one field of a fresh copy, so
  // only that field can cause the refusal.
  record.version = 1;
  EXPECT_EQ(zs_ui_create(nullptr, &record, nullptr, &ui), 1u);
  record = host.record();
  record.command = nullptr;
  EXPECT_EQ(zs_ui_create(nullptr, &record, nullptr, &ui), 1u);
  record = host.record();
  record.size = 40;
  EXPECT_EQ(zs_ui_create(nullptr, &record, nullptr, &ui), 1u);
  EXPECT_EQ(zs_ui_create(nullptr, nullptr, nullptr, &ui), 1u);
  EXPECT_EQ(ui, nullptr);

  Controller c(host);
  ASSERT_EQ(c.status, 0u);
  const ZS_UIState s = c.state();
  EXPECT_STREQ(s.message, "Ready to play");
  EXPECT_EQ(s.generation, 1u);
  // FakeHost starts with factory_blob(0), hence catalog entry 0.
  EXPECT_EQ(s.catalog_index, 0);
  EXPECT_STREQ(s.patch.name, "New sound");
  EXPECT_EQ(zs_ui_sound_count(c.ui), zs_presets_count());
  ZS_UISound sound;
  EXPECT_EQ(zs_ui_sound(c.ui, 3, &sound), 0u);
  EXPECT_STREQ(sound.path, "");
  // The index equal to the count is one past the last sound.
  EXPECT_EQ(zs_ui_sound(c.ui, zs_presets_count(), &sound), 1u);

  ZS_UIState small;
  // Fills the struct with a known byte so that a write by the refused read would show: flags must
  // still be four 0x3c bytes.
  std::memset(&small, 0x3c, sizeof small);
  small.size = 2575;
  EXPECT_EQ(zs_ui_read(c.ui, &small), 1u);
  EXPECT_EQ(small.flags, 0x3c3c3c3cu);

  FakeHost failing;
  // Three bytes do not decode as a sound, so creation itself fails, with a status other than the 1
  // given for a bad record.
  failing.sound = Blob{1, 2, 3};
  Controller broken(failing);
  EXPECT_EQ(broken.status, 6u);
}

// A value sent with no open gesture is wrapped in one of its own, so the host sees begin, value,
// end as kinds 0, 1, 2. Inside an open gesture only the value goes out, and other controls are
// refused until it ends.
TEST(UIController, GesturesWrapValuesAndGuardOtherControls) {
  FakeHost host;
  Controller c(host);
  host.commands.clear();
  ASSERT_EQ(c.run(0, kCutoff, 1000.0), 0u);
  EXPECT_EQ(host.kinds(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(c.state().patch.values[zendri_synth::parameter_row(kCutoff)], 1000.0);

  host.commands.clear();
  EXPECT_EQ(zendri_synth::ui::open_gesture(c.ui), 0u);
  ASSERT_EQ(c.run(1, kCutoff), 0u);
  EXPECT_EQ(zendri_synth::ui::open_gesture(c.ui), kCutoff);
  EXPECT_EQ(c.run(1, 1027), 1u);
  EXPECT_EQ(c.message(), "Finish the current control first.");
  EXPECT_EQ(c.run(0, 1027, 2.0), 1u);
  ASSERT_EQ(c.run(0, kCutoff, 1500.0), 0u);
  ASSERT_EQ(c.run(0, kCutoff, 1600.0), 0u);
  ASSERT_EQ(c.run(2), 0u);
  // Two values share one begin and one end, because the gesture was opened explicitly.
  EXPECT_EQ(host.kinds(), (std::vector<uint32_t>{0, 1, 1, 2}));

  // Bad values and unknown ids answer 2, which sets them apart from the 1 of a blocked gesture.
  EXPECT_EQ(c.run(0, kCutoff, 5.0), 2u);
  EXPECT_EQ(c.message(), "This value is outside the control's range.");
  EXPECT_EQ(c.run(1, 3), 2u);
  EXPECT_EQ(c.message(), "Unknown sound control.");
  EXPECT_EQ(c.run(23, 3), 2u);

  // A failing value closes the gesture it opened, with the host's own text.
  host.commands.clear();
  // FakeHost records a command before failing it, so the rejected value still appears between
  // begin and end below, while the controller's copy stays at 1600.
  host.fail_kind = 1;
  host.failure_text = "The host is busy recording.";
  EXPECT_EQ(c.run(0, kCutoff, 900.0), 10u);
  EXPECT_EQ(c.message(), "The host is busy recording.");
  EXPECT_EQ(host.kinds(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(c.state().patch.values[zendri_synth::parameter_row(kCutoff)], 1600.0);
  // With no text from the host, its message callback writes nothing and the controller falls back
  // to its own wording.
  host.failure_text = nullptr;
  EXPECT_EQ(c.run(0, kCutoff, 900.0), 10u);
  EXPECT_EQ(c.message(), "The host could not apply this change.");
}

// With adopt_later the host answers a load with a new generation but keeps reporting the old
// serial. The change is pending until the two agree, and commands that would alter the sound
// answer 257 meanwhile.
TEST(UIController, SoundChangesWaitUntilTheHostAdoptsThem) {
  FakeHost host;
  Controller c(host);
  host.adopt_later = true;
  ASSERT_EQ(c.run(29, 5), 0u);
  ASSERT_EQ(host.loads.size(), 1u);
  EXPECT_TRUE(c.state().flags & ZS_UI_CHANGE_PENDING);
  EXPECT_EQ(c.run(0, kCutoff, 1000.0), 257u);
  EXPECT_EQ(c.message(), "Wait for the current sound change to finish.");
  EXPECT_EQ(c.run(29, 6), 257u);
  // Kinds that run at once still do.
  EXPECT_EQ(c.run(2), 0u);
  EXPECT_EQ(c.run(19, 60), 0u);
  EXPECT_EQ(c.run(20), 0u);
  EXPECT_EQ(c.run(25), 0u);
  // No refresh is called after this: the next command notices the adopted serial by itself.
  host.adopt();
  ASSERT_EQ(c.run(0, kCutoff, 1000.0), 0u);
  const ZS_UIState s = c.state();
  EXPECT_FALSE(s.flags & ZS_UI_CHANGE_PENDING);
  EXPECT_EQ(s.catalog_index, 5);
  EXPECT_EQ(s.generation, host.serial);
}

// Command 18 presses a key and 19 releases it. The controller remembers what is held, so pressing
// 60 twice and releasing 61, which was never pressed, gives the host one note-on and nothing else.
TEST(UIController, AuditionNotes) {
  FakeHost host;
  Controller c(host);
  host.commands.clear();
  ASSERT_EQ(c.run(18, 60), 0u);
  ASSERT_EQ(c.run(18, 60), 0u);
  ASSERT_EQ(c.run(19, 61), 0u);
  EXPECT_EQ(host.kinds(), (std::vector<uint32_t>{8}));
  EXPECT_EQ(host.commands[0].value, 0.75);
  // The tag pairs a release with its press, so it must be nonzero and come back unchanged in the
  // note-off.
  const uint64_t serial = host.commands[0].tag;
  EXPECT_NE(serial, 0u);
  ASSERT_EQ(c.run(19, 60), 0u);
  EXPECT_EQ(host.commands.back().kind, 9u);
  EXPECT_EQ(host.commands.back().tag, serial);
  // Notes run from 0 to 127, for release as well as press.
  EXPECT_EQ(c.run(19, 128), 1u);
  EXPECT_EQ(c.message(), "Invalid note.");
  EXPECT_EQ(c.run(18, 128), 1u);
  ASSERT_EQ(c.run(20), 0u);
  EXPECT_EQ(c.message(), "All notes stopped");

  // Bypass releases held notes and open gestures first.
  ASSERT_EQ(c.run(18, 64), 0u);
  ASSERT_EQ(c.run(1, kCutoff), 0u);
  // A refused bypass releases nothing: the note and gesture are still open afterwards, as the 9
  // and 2 sent by the valid command show.
  EXPECT_EQ(c.run(21, 0, 0.5), 1u);
  EXPECT_EQ(c.message(), "Bypass must be on or off.");
  host.commands.clear();
  ASSERT_EQ(c.run(21, 0, 1.0), 0u);
  EXPECT_EQ(host.kinds(), (std::vector<uint32_t>{9, 2, 11}));
  // The host's flags reach the state unchanged, and the exact comparison also shows that no
  // pending or preview flag is left over.
  host.flag_bits = ZS_UI_BYPASSED | ZS_UI_UNDO_AVAILABLE;
  EXPECT_EQ(c.state().flags, static_cast<uint32_t>(ZS_UI_BYPASSED | ZS_UI_UNDO_AVAILABLE));
}

// A variation level is stored as three extra connections in the patch's sixteen slots. The second
// argument selects reading the level (0) or writing it (1).
TEST(UIController, VariationLevels) {
  ZS_EditorPatch p{};
  uint32_t level = 0;
  EXPECT_EQ(zs_ui_variation(&p, 0, &level), 0u);
  EXPECT_EQ(level, 0u);
  for (uint32_t i = 0; i < 14; ++i) p.routes[i] = {i % 4, 1026 + 0u * i, 0.1, 1, 0};
  // The sources set above run from 0 to 3, so none is 15, the source a variation connection
  // carries below.
  for (uint32_t i = 0; i < 14; ++i) p.routes[i].destination = i < 4 ? 1026 : i < 8 ? 261 : i < 12 ? 517 : 2;
  p.route_count = 14;
  level = 2;
  // 14 + 3 = 17 exceeds the sixteen slots, so the call answers 4 and leaves the patch as it was.
  // With 13 the sum is exactly 16 and fits.
  EXPECT_EQ(zs_ui_variation(&p, 1, &level), 4u);
  EXPECT_EQ(p.route_count, 14u);
  p.route_count = 13;
  p.routes[13] = {};
  ASSERT_EQ(zs_ui_variation(&p, 1, &level), 0u);
  EXPECT_EQ(p.route_count, 16u);
  EXPECT_EQ(p.routes[13].source, 15u);
  EXPECT_EQ(p.routes[13].destination, 1026u);
  EXPECT_EQ(p.routes[14].destination, 260u);
  EXPECT_EQ(p.routes[15].destination, 516u);
  // The 9 is a marker that the read must overwrite.
  level = 9;
  ASSERT_EQ(zs_ui_variation(&p, 0, &level), 0u);
  EXPECT_EQ(level, 2u);
  // All sixteen slots are taken now, so changing the level can succeed only by replacing the three
  // connections in place.
  level = 1;
  ASSERT_EQ(zs_ui_variation(&p, 1, &level), 0u);
  ASSERT_EQ(zs_ui_variation(&p, 0, &level), 0u);
  EXPECT_EQ(level, 1u);
  // A small difference in one amount matches no level, which reads as 0xFFFFFFFF.
  p.routes[14].amount += 0.001;
  ASSERT_EQ(zs_ui_variation(&p, 0, &level), 0u);
  EXPECT_EQ(level, 0xFFFFFFFFu);
  p.routes[14].enabled = 0;
  ASSERT_EQ(zs_ui_variation(&p, 0, &level), 0u);
  EXPECT_EQ(level, 0xFFFFFFFFu);
  // Level 0 removes the three connections even after they were altered by hand, and clears the
  // freed slots.
  level = 0;
  ASSERT_EQ(zs_ui_variation(&p, 1, &level), 0u);
  EXPECT_EQ(p.route_count, 13u);
  EXPECT_EQ(p.routes[13].source, 0u);
  // Levels end at 3, and the operation must be 0 or 1.
  level = 4;
  EXPECT_EQ(zs_ui_variation(&p, 1, &level), 1u);
  EXPECT_EQ(zs_ui_variation(&p, 2, &level), 1u);
  EXPECT_EQ(zs_ui_variation(nullptr, 0, &level), 1u);
  p.route_count = 17;
  EXPECT_EQ(zs_ui_variation(&p, 0, &level), 1u);
}

// Command 7 previews a sound, 8 keeps it and 9 reverts. However many sounds are previewed in a
// row, the one from before the first preview is what a revert restores and what an undo step
// stores.
TEST(UIController, PreviewKeepAndRevert) {
  FakeHost host;
  Controller c(host);
  const Blob first = host.sound;
  ASSERT_EQ(c.run(7, 5), 0u);
  ZS_UIState s = c.state();
  EXPECT_TRUE(s.flags & ZS_UI_PREVIEWING);
  EXPECT_EQ(c.message(), "Previewing sound · editing keeps it; Revert restores your previous sound");
  EXPECT_EQ(s.catalog_index, 5);
  // Saving, undo (16) and reset (14) are refused while a preview is undecided.
  EXPECT_EQ(c.run(10), 1u);
  EXPECT_EQ(c.message(), "Keep or revert the sound before saving.");
  EXPECT_EQ(c.run(16), 1u);
  EXPECT_EQ(c.run(14), 1u);
  ASSERT_EQ(c.run(7, 6), 0u);
  ASSERT_EQ(c.run(9), 0u);
  s = c.state();
  EXPECT_FALSE(s.flags & ZS_UI_PREVIEWING);
  EXPECT_EQ(s.catalog_index, 0);
  EXPECT_EQ(host.sound, first);
  // A reverted preview leaves no trace in the undo history.
  EXPECT_TRUE(host.undo_steps.empty());

  ASSERT_EQ(c.run(7, 5), 0u);
  ASSERT_EQ(c.run(7, 6), 0u);
  ASSERT_EQ(c.run(8), 0u);
  ASSERT_EQ(host.undo_steps.size(), 1u);
  // Each pair holds the new sound first and the previous one second. The previous one is the
  // starting sound, not the intermediate preview of 5.
  EXPECT_EQ(host.undo_steps[0].second, first);
  EXPECT_EQ(host.undo_steps[0].first, host.sound);
  EXPECT_FALSE(c.state().flags & ZS_UI_PREVIEWING);

  // An edit keeps a running preview; reset returns to the previewed sound.
  ASSERT_EQ(c.run(7, 9), 0u);
  const Blob previewed = host.sound;
  ASSERT_EQ(c.run(0, kCutoff, 333.0), 0u);
  EXPECT_EQ(host.undo_steps.size(), 2u);
  EXPECT_FALSE(c.state().flags & ZS_UI_PREVIEWING);
  ASSERT_EQ(c.run(14), 0u);
  EXPECT_EQ(host.sound, previewed);
  // Reset is itself an undoable step.
  EXPECT_EQ(host.undo_steps.size(), 3u);

  // Closing the editor reverts a running preview.
  ASSERT_EQ(c.run(7, 12), 0u);
  host.commands.clear();
  ASSERT_EQ(c.run(22), 0u);
  // The old sound is loaded back before the closing command 12 goes out.
  EXPECT_EQ(host.kinds(), (std::vector<uint32_t>{3, 12}));
  EXPECT_EQ(host.sound, previewed);
}

TEST(UIController, HostChangesEndThePreviewAndMoveTheReference) {
  FakeHost host;
  Controller c(host);
  ASSERT_EQ(c.run(7, 5), 0u);
  // The serial is the one the preview load returned, so this refresh does not count as a change
  // from outside.
  ASSERT_EQ(zs_ui_refresh(c.ui), 0u);  // the host adopted the previewed sound
  ASSERT_TRUE(c.state().flags & ZS_UI_PREVIEWING);
  // The host loads another sound by itself (its own undo, a preset menu).
  host.sound = zendri_synth::ui::factory_blob(10);
  // A serial the controller did not ask for marks a sound as the host's own change. Raising
  // next_serial along with it keeps later loads from reusing the number.
  host.serial = ++host.next_serial;
  ASSERT_EQ(zs_ui_refresh(c.ui), 0u);
  ZS_UIState s = c.state();
  EXPECT_FALSE(s.flags & ZS_UI_PREVIEWING);
  EXPECT_STREQ(s.message, "Ready to play");
  // The host supplies only bytes and a serial, so the catalog position is found from the sound
  // itself.
  EXPECT_EQ(s.catalog_index, 10);
  EXPECT_EQ(s.generation, host.serial);
  // Reset edits returns to the catalog's copy of the host's sound.
  ASSERT_EQ(c.run(0, kCutoff, 444.0), 0u);
  ASSERT_EQ(c.run(14), 0u);
  EXPECT_EQ(host.sound, zendri_synth::ui::factory_blob(10));

  host.fail_kind = 3;
  host.failure_text = nullptr;
  EXPECT_EQ(c.run(29, 2), 10u);
  // A failed load leaves the selection where it was.
  EXPECT_EQ(c.state().catalog_index, 10);
  // FakeHost's patch callback answers 4 when the sound is larger than the buffer offered, and
  // refresh passes that status on.
  host.sound = Blob(70000, 1);
  EXPECT_EQ(zs_ui_refresh(c.ui), 4u);
  EXPECT_EQ(c.message(), "The current sound could not be read.");
}

TEST(UIController, ConnectionsPatternsAndWholeSounds) {
  FakeHost host;
  Controller c(host);
  const uint32_t routes = c.state().patch.route_count;
  ZS_UICommand add{};
  add.kind = 3;
  // An index equal to the count appends; one more would leave a gap and is refused.
  add.index = routes + 1;
  add.route = {8, 1026, 0.25, 1, 0};
  EXPECT_EQ(c.run(add), 1u);
  EXPECT_EQ(c.message(), "Choose one of the sixteen connections.");
  add.index = routes;
  ASSERT_EQ(c.run(add), 0u);
  EXPECT_EQ(c.state().patch.route_count, routes + 1);
  EXPECT_EQ(host.undo_steps.size(), 1u);
  EXPECT_EQ(c.run(4, routes + 1), 1u);
  EXPECT_EQ(c.message(), "Select an existing connection.");
  ASSERT_EQ(c.run(4, 0), 0u);
  EXPECT_EQ(c.state().patch.route_count, routes);
  // Removing connection 0 moves the rest down one place, so the one just appended is now last, at
  // routes - 1.
  EXPECT_EQ(c.state().patch.routes[routes - 1].source, 8u);

  // Without a bridge the host's success adopts the pattern.
  ZS_UICommand step{};
  step.kind = 5;
  step.index = 3;
  step.step = {0, 0, 100, 0, 0.5};
  ASSERT_EQ(c.run(step), 0u);
  ZS_UIState s = c.state();
  EXPECT_NE(s.pattern_serial, 0u);
  EXPECT_FALSE(s.flags & ZS_UI_CHANGE_PENDING);
  EXPECT_EQ(s.patch.steps[3].kind, 0u);
  EXPECT_EQ(host.commands[host.commands.size() - 2].kind, 4u);
  // The whole pattern is sent even for one changed step: 16 steps of 24 bytes make 384. One more
  // command follows it, hence the second from the end.
  EXPECT_EQ(host.commands[host.commands.size() - 2].data_size, 384u);
  ASSERT_EQ(c.run(0, kCutoff, 800.0), 0u);
  // Step indexes are 0 to 15, while the message counts from 1.
  step.index = 16;
  EXPECT_EQ(c.run(step), 1u);
  EXPECT_EQ(c.message(), "Choose a step from 1 to 16.");
  ZS_UICommand pattern{};
  pattern.kind = 27;
  ZS_RuntimePattern steps = {};
  for (auto& st : steps.steps) st = {2, 0, 90, 0, 0.3};
  pattern.data = reinterpret_cast<const uint8_t*>(&steps);
  pattern.data_size = 383;
  EXPECT_EQ(c.run(pattern), 1u);
  EXPECT_EQ(c.message(), "Invalid pattern.");
  pattern.data_size = 384;
  ASSERT_EQ(c.run(pattern), 0u);
  EXPECT_EQ(c.state().patch.steps[15].kind, 2u);

  ZS_UICommand whole{};
  whole.kind = 26;
  const Blob other = zendri_synth::ui::factory_blob(20);
  whole.data = other.data();
  // The size claims more bytes than the blob has, so it must be refused before the data is read.
  // The 10 bytes tried next pass that check and fail in decoding, with another message.
  whole.data_size = 65537;
  EXPECT_EQ(c.run(whole), 1u);
  EXPECT_EQ(c.message(), "Invalid patch.");
  whole.data_size = 10;
  EXPECT_NE(c.run(whole), 0u);
  EXPECT_EQ(c.message(), "This sound is damaged or unsupported.");
  whole.data_size = other.size();
  ASSERT_EQ(c.run(whole), 0u);
  EXPECT_EQ(host.sound, other);

  ZS_UICommand both{};
  both.kind = 28;
  // NaN lies outside the range 0 to 1, yet the command succeeds and sets the variation level from
  // index, whereas 1.5 is refused.
  both.value = std::nan("");
  both.index = 2;
  ASSERT_EQ(c.run(both), 0u);
  EXPECT_EQ(c.state().variation, 2u);
  both.value = 1.5;
  EXPECT_EQ(c.run(both), 1u);
  EXPECT_EQ(c.message(), "Velocity response must be between 0 and 1.");
  EXPECT_EQ(c.run(6, 4), 1u);
  EXPECT_EQ(c.message(), "There is no room for three variation connections. Remove a connection first.");
  ASSERT_EQ(c.run(6, 3), 0u);
  EXPECT_EQ(c.state().variation, 3u);
  const size_t steps_before = host.undo_steps.size();
  // Sending the current value back with 0xFFFFFFFF as the level changes nothing, so no undo step
  // may appear.
  both.value = c.state().patch.values[zendri_synth::parameter_row(1284)];
  both.index = 0xFFFFFFFF;
  ASSERT_EQ(c.run(both), 0u);
  EXPECT_EQ(host.undo_steps.size(), steps_before);
  EXPECT_EQ(c.run(99), 1u);
  EXPECT_EQ(c.message(), "Unknown editor command.");

  ASSERT_EQ(c.run(16), 0u);
  EXPECT_EQ(host.commands.back().kind, 6u);
}

TEST(UIController, SavesImportsAndExportsThroughTheCatalog) {
  const zendri::test::TempDir scratch;
  const std::string temp = scratch.path().string();
  FakeHost host;
  // The wrapper copies the path, so the temporary string may end with this statement. The scratch
  // directory is declared first and therefore outlives the controller using it.
  Controller c(host, nullptr, (temp + "/sounds").c_str());
  ZS_UICommand save{};
  save.kind = 10;
  save.text = "My lead";
  save.category = "Leads";
  ASSERT_EQ(c.run(save), 0u);
  ZS_UIState s = c.state();
  EXPECT_STREQ(s.info.name, "My lead");
  EXPECT_EQ(s.info.origin, 2u);
  // Saved sounds are listed after the factory ones, so the first takes the index equal to their
  // count.
  EXPECT_EQ(s.catalog_index, static_cast<int32_t>(zs_presets_count()));
  EXPECT_EQ(zs_ui_sound_count(c.ui), zs_presets_count() + 1);
  ZS_UISound sound;
  ASSERT_EQ(zs_ui_sound(c.ui, zs_presets_count(), &sound), 0u);
  EXPECT_TRUE(std::string(sound.path).ends_with(std::string(s.info.id) + ".zsp"));
  // Command 11 saves over the current sound: the null text is accepted and the revision rises to
  // 2.
  save.kind = 11;
  save.text = nullptr;
  ASSERT_EQ(c.run(save), 0u);
  EXPECT_EQ(c.state().info.revision, 2u);

  ZS_UICommand file{};
  file.kind = 13;
  const std::string exported = temp + "/exported.zsp";
  file.text = exported.c_str();
  ASSERT_EQ(c.run(file), 0u);
  // Exporting again to the same path fails, since the file is already there.
  EXPECT_NE(c.run(file), 0u);
  // An import adds the sound to the list and starts it as a preview, which is why a second import
  // is refused until keep or revert.
  file.kind = 12;
  ASSERT_EQ(c.run(file), 0u);
  s = c.state();
  EXPECT_TRUE(s.flags & ZS_UI_PREVIEWING);
  EXPECT_EQ(zs_ui_sound_count(c.ui), zs_presets_count() + 2);
  EXPECT_EQ(c.run(file), 1u);
  EXPECT_EQ(c.message(), "Keep or revert the sound before importing.");
  ASSERT_EQ(c.run(9), 0u);
  EXPECT_STREQ(c.state().info.name, "My lead");
  ASSERT_EQ(c.run(25), 0u);
  EXPECT_EQ(c.message(), "Sound list refreshed");
}

TEST(UIController, MirrorsTheLiveRuntimeThroughTheBridge) {
  zendri_synth::editor::test::LiveRuntime live;
  live.run();
  FakeHost host;
  host.bridge = live.bridge;
  // Starts the host on the generation the runtime is already playing, so nothing is pending at
  // creation.
  host.serial = live.readback.playing_generation;
  Controller c(host, live.bridge);
  ASSERT_EQ(c.status, 0u);
  ASSERT_EQ(c.run(29, 7), 0u);
  // A change crosses to the runtime and back as a readback, so each round needs a run before the
  // poll.
  live.run();
  ASSERT_EQ(zs_ui_poll(c.ui), 0u);
  live.run();
  ASSERT_EQ(zs_ui_poll(c.ui), 0u);
  ZS_UIState s = c.state();
  EXPECT_EQ(s.generation, host.serial);
  EXPECT_FALSE(s.flags & ZS_UI_CHANGE_PENDING);
  EXPECT_EQ(zendri_synth::ui::sequence_step(c.ui), -1);

  // A pattern stays pending until the runtime reports it.
  ZS_UICommand step{};
  step.kind = 5;
  step.index = 0;
  step.step = {1, 7, 100, 0, 0.5};
  ASSERT_EQ(c.run(step), 0u);
  EXPECT_TRUE(c.state().flags & ZS_UI_CHANGE_PENDING);
  EXPECT_EQ(c.run(0, kCutoff, 700.0), 257u);
  for (int i = 0; i < 3; ++i) {
    live.run();
    ASSERT_EQ(zs_ui_poll(c.ui), 0u);
  }
  EXPECT_FALSE(c.state().flags & ZS_UI_CHANGE_PENDING);

  // Values changed on the audio side show in the editor.
  uint64_t serial = 0;
  const ZS_Event automation = zendri_synth::editor::test::parameter_event(kCutoff, 4321.0);
  // Sent straight to the bridge, past the controller, so the new value can reach the editor only
  // through a readback.
  ASSERT_EQ(zs_editor_send(live.bridge, &automation, 1, &serial), 0u);
  for (int i = 0; i < 3; ++i) {
    live.run();
    ASSERT_EQ(zs_ui_poll(c.ui), 0u);
  }
  EXPECT_EQ(c.state().patch.values[zendri_synth::parameter_row(kCutoff)], 4321.0);

  // A held key runs the step sequencer; the controller keeps its step.
  const ZS_Event sequence[2] = {zendri_synth::editor::test::parameter_event(2048, 1.0),
                                zendri_synth::editor::test::note_event(ZS_EVENT_NOTE_ON, 60)};
  ASSERT_EQ(zs_editor_send(live.bridge, sequence, 2, &serial), 0u);
  for (int i = 0; i < 40; ++i) {
    live.run();
    ASSERT_EQ(zs_ui_poll(c.ui), 0u);
  }
  EXPECT_GE(zendri_synth::ui::sequence_step(c.ui), 0);

  // With the runtime stopped no readback comes: a pattern change does not
  // leave every later command waiting.
  ASSERT_EQ(live.table->deactivate(live.runtime), 0u);
  // Only the host loses its bridge; the controller still has one. FakeHost then writes the pattern
  // into the sound at once, and the controller must accept that success without waiting for a
  // report.
  host.bridge = nullptr;
  ASSERT_EQ(zs_ui_poll(c.ui), 0u);
  step.step.semitones = 3;
  ASSERT_EQ(c.run(step), 0u);
  EXPECT_FALSE(c.state().flags & ZS_UI_CHANGE_PENDING);
  ASSERT_EQ(c.run(0, kCutoff, 650.0), 0u);
}

}  // namespace
