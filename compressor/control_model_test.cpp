// The control model's transactions, preview, slots and history, and the
// editor endpoint over it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "compressor/control_model.h"
#include "compressor/endpoint.h"
#include "compressor/presets.h"

namespace zendri::compressor {
namespace {

namespace fs = std::filesystem;

// Pairs a prepared runtime with a model over it. The model keeps a reference to the runtime, so
// runtime must stay declared first: it is then built earlier and destroyed later.
struct Fixture {
  Runtime runtime;
  ControlModel model;
  // The comma expression runs prepare() before the model's constructor receives the runtime, so
  // the model starts on a configured one.
  explicit Fixture(bool host_history = false, ControlModel::Delegate d = {})
      : runtime(), model((prepare(runtime), runtime), host_history, d) {}
  static void prepare(Runtime& r) {
    BusConfiguration b;
    b.main = {48000, 2, 256};
    b.sidechain_channels = 2;
    ASSERT_EQ(r.prepare(b), 0);
  }
  // Runs 64 frames of silence as the audio thread would. With an activated runtime this is what
  // lets a pending change be applied.
  void block() {
    float in[2][64] = {}, out[2][64] = {};
    AudioBlock a;
    a.frames = 64;
    for (int c = 0; c < 2; ++c) {
      a.inputs[c] = in[c];
      a.outputs[c] = out[c];
    }
    ASSERT_EQ(runtime.process(a, {}), 0);
  }
  // Reads the model's current state, not the runtime's, so a change still in flight does not show
  // here. Parameter ids start at 1 and the array at 0.
  double value(Parameter id) { return model.state().slots[model.state().slot].sound.values[id - 1]; }
};

const Values& preset_values(std::size_t i) { return factory_presets()[i].sound.values; }

TEST(ControlModel, EditsAreValidatedAndUnchangedValuesSendNothing) {
  Fixture f;
  // A fresh model already holds ratio 2, so this edit is a success that sends no transaction: the
  // runtime's ticket and the undo depth stay as they were.
  const Edit same{param::ratio, 0, 2};
  const std::uint64_t before = f.runtime.receipt().ticket;
  EXPECT_EQ(f.model.edit({&same, 1}), 0);
  EXPECT_EQ(f.runtime.receipt().ticket, before);
  EXPECT_EQ(f.model.undo_depth(), 0u);
  // One call may name a parameter only once, and an empty span is refused too. Both answer 1, as
  // does a value out of range.
  const Edit twice[2] = {{param::ratio, 0, 3}, {param::ratio, 0, 4}};
  EXPECT_EQ(f.model.edit(twice), 1);
  EXPECT_EQ(f.model.edit({}), 1);
  const Edit bad{param::ratio, 0, 50};
  EXPECT_EQ(f.model.edit({&bad, 1}), 1);
  const Edit good{param::ratio, 0, 6};
  EXPECT_EQ(f.model.edit({&good, 1}), 0);  // inactive: completes inside the call
  EXPECT_EQ(f.value(param::ratio), 6);
  EXPECT_EQ(f.model.undo_depth(), 1u);
}

TEST(ControlModel, WhileProcessingAChangeIsPendingUntilTheBlockTakesIt) {
  Fixture f;
  ASSERT_EQ(f.runtime.activate(), 0);
  const Edit e{param::knee_db, 0, 9};
  // Once activated, the runtime needs a block before it can confirm the change. The edit therefore
  // answers kPending, and the new knee shows in the state only after block() and poll().
  EXPECT_EQ(f.model.edit({&e, 1}), kPending);
  EXPECT_EQ(f.model.select_slot(1), kPending);  // a second change waits
  EXPECT_EQ(f.model.undo(), kPending);
  ControlStatus st;
  ASSERT_EQ(f.model.status(st), 0);
  EXPECT_TRUE(st.pending);
  f.block();
  EXPECT_EQ(f.model.poll(), 0);
  EXPECT_EQ(f.value(param::knee_db), 9);
  ASSERT_EQ(f.model.status(st), 0);
  EXPECT_FALSE(st.pending);
  EXPECT_EQ(st.receipt.status, Receipt::kApplied);
}

TEST(ControlModel, PreviewReturnsOrKeepsAndUndoGoesBehindThePreview) {
  Fixture f;
  const Edit e{param::attack_ms, 0, 33};
  ASSERT_EQ(f.model.edit({&e, 1}), 0);
  ASSERT_EQ(f.model.preset(3, true), 0);
  // A second preview replaces the first but must not overwrite the sound put aside before it. That
  // is why return_preview() further down brings back attack 33 and not preset 3.
  ASSERT_EQ(f.model.preset(8, true), 0);
  EXPECT_EQ(f.value(param::mix), preset_values(8)[param::mix - 1]);
  // While a preview is open, loading a preset for good, changing slot and undo answer 3, wrong
  // state. A bad index answers 1 instead: 23 is the last preset, so 24 is the first one refused.
  EXPECT_EQ(f.model.preset(2, false), 3);
  EXPECT_EQ(f.model.select_slot(1), 3);
  EXPECT_EQ(f.model.undo(), 3);
  EXPECT_EQ(f.model.preset(24, true), 1);
  ASSERT_EQ(f.model.return_preview(), 0);
  EXPECT_EQ(f.value(param::attack_ms), 33);
  EXPECT_FALSE(f.model.state().preview);
  EXPECT_EQ(f.model.return_preview(), 3);
  EXPECT_EQ(f.model.keep_preview(), 3);

  ASSERT_EQ(f.model.preset(3, true), 0);
  ASSERT_EQ(f.model.preset(8, true), 0);
  ASSERT_EQ(f.model.keep_preview(), 0);
  EXPECT_EQ(f.model.state().slots[0].preset, "zendri.parallel_drums");
  EXPECT_EQ(f.value(param::mix), 0.35);
  // Keeping makes one history step out of both previews, so a single undo lands on the edited
  // sound with attack 33 and mix 1, skipping preset 3.
  ASSERT_EQ(f.model.undo(), 0);
  EXPECT_EQ(f.value(param::attack_ms), 33);
  EXPECT_EQ(f.value(param::mix), 1);
  EXPECT_FALSE(f.model.state().preview);
  EXPECT_EQ(f.model.redo_depth(), 1u);
}

TEST(ControlModel, SlotsCopyAndUndoRestoresTheActiveSlot) {
  Fixture f;
  // Choosing the slot that is already active succeeds without leaving a history step.
  EXPECT_EQ(f.model.select_slot(0), 0);
  EXPECT_EQ(f.model.undo_depth(), 0u);
  EXPECT_EQ(f.model.select_slot(2), 1);
  ASSERT_EQ(f.model.preset(1, false), 0);
  ASSERT_EQ(f.model.copy_to_other(), 0);
  ASSERT_EQ(f.model.select_slot(1), 0);
  EXPECT_EQ(f.value(param::threshold_db), -18);
  // Only slot B moves to -40. Slot A still reading -18 afterwards shows that the copy shares
  // nothing with its source.
  const Edit e{param::threshold_db, 0, -40};
  ASSERT_EQ(f.model.edit({&e, 1}), 0);
  ASSERT_EQ(f.model.select_slot(0), 0);
  EXPECT_EQ(f.value(param::threshold_db), -18);
  ASSERT_EQ(f.model.undo(), 0);  // back to slot B, whose sound the runtime plays again
  EXPECT_EQ(f.model.state().slot, 1u);
  // Asks the runtime itself, because the model's state alone would not prove that undoing a slot
  // change also sends that slot's sound.
  RuntimeSnapshot s;
  ASSERT_EQ(f.runtime.read_snapshot(s), 0);
  EXPECT_EQ(s.values[param::threshold_db - 1], -40);
  // A new recorded change clears the redo side.
  EXPECT_EQ(f.model.redo_depth(), 1u);
  const Edit g{param::ratio, 0, 5};
  ASSERT_EQ(f.model.edit({&g, 1}), 0);
  EXPECT_EQ(f.model.redo_depth(), 0u);
}

TEST(ControlModel, HistoryIsBoundedByCountAndMemory) {
  Fixture f;
  // The thresholds run from -1 to -33, so neighbouring edits always differ and none is dropped as
  // unchanged. The 33rd step pushes the history past its limit of 32 states.
  for (int i = 0; i < 33; ++i) {
    const Edit e{param::threshold_db, 0, -1.0 - i};
    ASSERT_EQ(f.model.edit({&e, 1}), 0);
  }
  EXPECT_EQ(f.model.undo_depth(), 32u);
  // Two undos and one redo, from 32 steps: 32 - 2 + 1 leaves 31 to undo and 1 to redo.
  ASSERT_EQ(f.model.undo(), 0);
  ASSERT_EQ(f.model.undo(), 0);
  ASSERT_EQ(f.model.redo(), 0);
  EXPECT_EQ(f.model.undo_depth(), 31u);
  EXPECT_EQ(f.model.redo_depth(), 1u);

  Fixture big;
  SoundState s;
  s.extensions.push_back({0x80000010u, std::vector<std::uint8_t>(60000, 7)});
  ASSERT_EQ(big.model.restore(s, false), 0);  // every copy of the state carries it twice
  // Two copies of the 60000-byte extension make 120000 bytes a state, and 2097152 bytes hold 17 of
  // those. Twenty edits stay below the count limit, so only the byte limit can shorten this
  // history.
  for (int i = 0; i < 20; ++i) {
    const Edit e{param::ratio, 0, 2.5 + 0.5 * i};
    ASSERT_EQ(big.model.edit({&e, 1}), 0);
  }
  EXPECT_LT(big.model.undo_depth(), 20u);
  std::size_t bytes = 0;
  EXPECT_GT(ControlModel::estimate(big.model.state()), 100000u);
  bytes = big.model.undo_depth() * ControlModel::estimate(big.model.state());
  EXPECT_LE(bytes, kMaxHistoryBytes);
}

TEST(ControlModel, HostHistoryRecordsNothingAndUndoIsUnsupported) {
  // Host history with an empty delegate: edits still apply, but nothing is recorded and undo and
  // redo answer 2.
  Fixture f(true);
  const Edit e{param::ratio, 0, 4};
  ASSERT_EQ(f.model.edit({&e, 1}), 0);
  EXPECT_EQ(f.model.undo_depth(), 0u);
  EXPECT_EQ(f.model.undo(), 2);
  EXPECT_EQ(f.model.redo(), 2);

  int recorded = 0;
  ControlModel::Delegate d;
  d.context = &recorded;
  // A lambda without captures converts to the plain function pointer the delegate wants, so the
  // counter has to travel through context.
  d.record = [](void* c, const ControlModel::Slot& before, const ControlModel::Slot& after, std::uint64_t) {
    ++*static_cast<int*>(c);
    EXPECT_NE(before.sound.values[param::ratio - 1], after.sound.values[param::ratio - 1]);
  };
  // Different answers for undo and redo show that the direction reaches the delegate and that its
  // result comes back unchanged.
  d.step = [](void*, bool redo) { return redo ? 0 : 3; };
  Fixture g(true, d);
  ASSERT_EQ(g.model.edit({&e, 1}), 0);
  EXPECT_EQ(recorded, 1);
  EXPECT_EQ(g.model.undo(), 3);
  EXPECT_EQ(g.model.redo(), 0);
}

TEST(ControlModel, FilesSaveExportImportAndRestore) {
  const fs::path dir = fs::temp_directory_path() / ("zcmp-model-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Fixture f;
  ASSERT_EQ(f.model.preset(4, false), 0);
  // Moving the ratio away from the loaded preset makes the slot dirty while it keeps the preset's
  // name. Saving clears both the dirty mark and the name.
  const Edit e{param::ratio, 0, 7};
  ASSERT_EQ(f.model.edit({&e, 1}), 0);
  ControlStatus st;
  ASSERT_EQ(f.model.status(st), 0);
  EXPECT_TRUE(st.dirty);
  EXPECT_EQ(st.preset, "zendri.bass");
  ASSERT_EQ(f.model.save_file((dir / "a.zcmp").string()), 0);
  ASSERT_EQ(f.model.status(st), 0);
  EXPECT_FALSE(st.dirty);
  EXPECT_EQ(st.preset, "");

  ASSERT_EQ(f.model.preset(23, true), 0);
  // During a preview, save and import answer 3, but export is allowed because it leaves the slot's
  // own state alone.
  EXPECT_EQ(f.model.save_file((dir / "b.zcmp").string()), 3);
  ASSERT_EQ(f.model.export_file((dir / "c.zcmp").string()), 0);  // the previewed sound
  SoundState c;
  ASSERT_EQ(read_sound_file((dir / "c.zcmp").string(), c), 0);
  EXPECT_EQ(c.values, preset_values(23));
  EXPECT_EQ(f.model.import_file((dir / "a.zcmp").string()), 3);
  // A host restore ends the preview without recording anything.
  const std::size_t depth = f.model.undo_depth();
  ASSERT_EQ(f.model.restore(c, false), 0);
  EXPECT_FALSE(f.model.state().preview);
  EXPECT_EQ(f.model.undo_depth(), depth);

  ASSERT_EQ(f.model.import_file((dir / "a.zcmp").string()), 0);
  EXPECT_EQ(f.value(param::ratio), 7);
  EXPECT_EQ(f.model.import_file((dir / "missing.zcmp").string()), 1);
  fs::remove_all(dir);
}

TEST(ControlModel, ForcedRestoreOvertakesAutomation) {
  Fixture f;
  Event automation;
  automation.parameter = param::ratio;
  automation.value = 9;
  ASSERT_EQ(f.runtime.flush({&automation, 1}), 0);  // the model has not seen it yet
  SoundState s;
  s.values[param::ratio - 1] = 3;
  // The runtime has moved to ratio 9 behind the model's back. The forced restore must still go
  // through and leave the model at 3.
  EXPECT_EQ(f.model.restore(s, true), 0);
  EXPECT_EQ(f.value(param::ratio), 3);
}

// ---- Editor endpoint

editor::Command command(std::uint32_t kind) { return editor::Command::of(kind); }

TEST(LocalEndpoint, RefusesMalformedCommandsAndBusyKinds) {
  Fixture f;
  editor::LocalEndpoint ep(f.runtime, f.model, false);
  editor::Command c = command(editor::Command::kSelectSlot);
  c.version = 2;
  EXPECT_EQ(ep.send(c), 1);
  c = command(editor::Command::kEdit);
  c.edit_count = 21;
  EXPECT_EQ(ep.send(c), 1);
  EXPECT_EQ(ep.send(command(16)), kUnsupported);
  c = command(editor::Command::kImportFile);
  EXPECT_EQ(ep.send(c), 1);  // empty path
  // Fills the whole path array, leaving no zero byte to end the string.
  std::memset(c.path, 'a', sizeof c.path);
  EXPECT_EQ(ep.send(c), 1);  // no terminator

  ASSERT_EQ(f.runtime.activate(), 0);
  c = command(editor::Command::kLoadPreset);
  c.index = 5;
  EXPECT_EQ(ep.send(c), kPending);
  editor::Frame frame = editor::Frame::initial();
  ASSERT_TRUE(ep.read(frame));
  EXPECT_TRUE(frame.pending);
  EXPECT_EQ(frame.result, kPending);
  c = command(editor::Command::kSelectSlot);
  c.index = 1;
  // With a change in flight the endpoint answers kBusy to a new change, where the model itself
  // answers kPending. Polling and closing the monitor are still accepted.
  EXPECT_EQ(ep.send(c), kBusy);
  EXPECT_EQ(ep.send(command(editor::Command::kPoll)), kPending);
  EXPECT_EQ(ep.send(command(editor::Command::kCloseMonitor)), 0);

  f.block();
  // No poll command is needed after the block: reading a frame is enough to pick up the finished
  // change.
  ASSERT_TRUE(ep.read(frame));
  EXPECT_FALSE(frame.pending);
  EXPECT_EQ(frame.result, 0);
  EXPECT_STREQ(frame.preset, "zendri.drum_bus");
  EXPECT_EQ(frame.sound.values[param::highpass_hz - 1], 80);
  EXPECT_GT(frame.history.count, 0u);
  // The preset load has been applied, yet can_undo stays false on this endpoint, built with false
  // as its last argument. The next test passes true and sees it set.
  EXPECT_FALSE(frame.can_undo);
}

TEST(LocalEndpoint, EditCommandCarriesItsEdits) {
  Fixture f;
  editor::LocalEndpoint ep(f.runtime, f.model, true);
  editor::Command c = command(editor::Command::kEdit);
  c.edit_count = 2;
  c.edits[0] = {param::mix, 0, 0.5};
  c.edits[1] = {param::output_db, 0, -3};
  ASSERT_EQ(ep.send(c), 0);
  editor::Frame frame = editor::Frame::initial();
  ASSERT_TRUE(ep.read(frame));
  EXPECT_EQ(frame.sound.values[param::mix - 1], 0.5);
  EXPECT_EQ(frame.sound.values[param::output_db - 1], -3);
  EXPECT_TRUE(frame.dirty);
  EXPECT_TRUE(frame.can_undo);
  // Both edits travelled in one command, and one undo is enough to bring mix back to 1.
  ASSERT_EQ(ep.send(command(editor::Command::kUndo)), 0);
  ASSERT_TRUE(ep.read(frame));
  EXPECT_EQ(frame.sound.values[param::mix - 1], 1);
}

}  // namespace
}  // namespace zendri::compressor
