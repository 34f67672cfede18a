/*
 * Exercises the editor glue mostly through the function pointers of its host record, as the UI
 * controller would, with a real Processor behind it and a Recorder standing in for the plug-in
 * format. Commands and statuses are written as plain numbers, so the tests also pin the values of
 * the interface. The last test attaches a real view to an offscreen window.
 */
#include "adapters/synth/editor.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "platform/ui/window.h"

namespace zendri_synth::formats {
namespace {

// Counts sound changes and logs gestures. The close, map_parameter and admit callbacks stay null,
// so every command is admitted while close and mapping requests fall through to their messages.
struct Recorder {
  std::vector<std::tuple<uint32_t, uint32_t, double>> gestures;
  int changes = 0;
  static EditorCallbacks callbacks(Recorder& r) {
    EditorCallbacks c;
    c.context = &r;
    c.gesture = [](void* x, uint32_t phase, uint32_t id, double v) {
      static_cast<Recorder*>(x)->gestures.emplace_back(phase, id, v);
    };
    c.changed = [](void* x) { ++static_cast<Recorder*>(x)->changes; };
    return c;
  }
};

// Value initialisation leaves the data pointers null and the tag zero; tests that need them fill
// them in afterwards.
ZS_UIHostCommand command(uint32_t kind, uint32_t index = 0, double value = 0.0) {
  ZS_UIHostCommand c{};
  c.kind = kind;
  c.index = index;
  c.value = value;
  return c;
}

// Encodes a copy of the processor's current patch with only its first value replaced. The
// processor is not changed, so two calls with the same output give equal blobs.
std::vector<uint8_t> sound(Processor& p, double output) {
  state::Patch patch{};
  EXPECT_EQ(state::decode_patch(p.patch(), patch), 0);
  patch.values[0] = output;
  std::vector<uint8_t> blob;
  EXPECT_EQ(state::encode_patch(patch, blob), 0);
  return blob;
}

struct EditorGlue : ::testing::Test {
  std::unique_ptr<Processor> processor = std::make_unique<Processor>();
  Recorder recorder;
  // Declared last because it refers to the processor and the recorder, and so is destroyed before
  // them.
  Editor editor{*processor, Recorder::callbacks(recorder)};
  uint32_t run(const ZS_UIHostCommand& c, uint64_t* out = nullptr) {
    uint64_t local = 0;
    // The record's command function refuses a null out pointer, hence the local fallback.
    return editor.host_record().command(editor.host_record().context, &c, out ? out : &local);
  }
  std::string message() {
    char text[256];
    editor.host_record().message(editor.host_record().context, text, sizeof text);
    return text;
  }
};

TEST_F(EditorGlue, AKnobMovementIsOneUndoStepAndReachesTheHost) {
  // Kinds 0, 1 and 2 are begin, value and end, here for parameter 1.
  ASSERT_EQ(run(command(0, 1)), 0u);
  ASSERT_EQ(run(command(1, 1, -12.0)), 0u);
  ASSERT_EQ(run(command(2, 1)), 0u);
  EXPECT_EQ(processor->value(1), -12.0);
  ASSERT_EQ(recorder.gestures.size(), 3u);
  EXPECT_EQ(recorder.gestures[1], std::make_tuple(1u, 1u, -12.0));
  EXPECT_EQ(editor.undo.size(), 1u);
  // Mask 3 covers the undo and redo bits; a result of 1 means undo is available and redo is not.
  EXPECT_EQ(editor.host_record().flags(editor.host_record().context) & 3u, 1u);
  EXPECT_EQ(run(command(1, 1, 1e9)), 2u) << "a value the parameter cannot take";

  ASSERT_EQ(run(command(6)), 0u);
  // The value from before the gesture, taken from the snapshot made at its begin.
  EXPECT_EQ(processor->value(1), -6.0);
  EXPECT_EQ(editor.host_record().flags(editor.host_record().context) & 3u, 2u);
  ASSERT_EQ(run(command(7)), 0u);
  EXPECT_EQ(processor->value(1), -12.0);
  // Undone once more so that redo holds a step for the new edit to clear.
  ASSERT_EQ(run(command(6)), 0u);
  // A new edit after an undo empties redo.
  editor.remember(sound(*processor, -1.0), sound(*processor, -2.0));
  EXPECT_EQ(editor.host_record().flags(editor.host_record().context) & 2u, 0u);
}

TEST_F(EditorGlue, TheHistoryKeeps64StepsAndIgnoresEqualBlobs) {
  const int before = recorder.changes;
  editor.remember(sound(*processor, -1.0), sound(*processor, -1.0));
  EXPECT_EQ(recorder.changes, before);
  EXPECT_TRUE(editor.undo.empty());
  // 65 pairs against a limit of 64: the pair of i = 0 drops out, so the oldest one left starts at
  // -0.5, from i = 1.
  for (int i = 0; i < 65; ++i) editor.remember(sound(*processor, -0.5 * i), sound(*processor, -0.5 * i - 0.25));
  EXPECT_EQ(editor.undo.size(), 64u);
  EXPECT_EQ(editor.undo.front().first, sound(*processor, -0.5));
  EXPECT_EQ(editor.host_record().flags(editor.host_record().context) & 1u, 1u);
}

TEST_F(EditorGlue, PatternsAuditionsAndUnsupportedRequests) {
  ZS_RuntimePattern pattern{};
  for (auto& s : pattern.steps) s = {1, 0, 100, 0, 0.5};
  ZS_UIHostCommand c = command(4);
  c.data = reinterpret_cast<const uint8_t*>(&pattern);
  // One byte short of the pattern struct, which must match exactly.
  c.data_size = 383;
  EXPECT_EQ(run(c), 1u);
  c.data_size = 384;
  ASSERT_EQ(run(c), 0u);
  // The processor is not active yet, so note-on reports a wrong state, while the note-off below
  // succeeds without doing anything.
  EXPECT_EQ(run(command(8, 60)), 256u);
  EXPECT_EQ(message(), "Start the host audio engine to audition this sound.");
  EXPECT_EQ(run(command(9, 60)), 0u);
  ASSERT_TRUE(processor->activate(48000.0, 128));
  c.tag = processor->core_generation + 5;
  EXPECT_EQ(run(c), 257u) << "a stale generation";
  ZS_UIHostCommand on = command(8, 60);
  on.tag = 1;
  EXPECT_EQ(run(on), 0u);
  on.index = 200;
  EXPECT_EQ(run(on), 1u) << "not a note";
  // Close and both mapping kinds end in the same status without callbacks. Kind 14 runs last, so
  // the message checked afterwards is the mapping one.
  for (uint32_t kind : {12u, 13u, 14u}) {
    EXPECT_EQ(run(command(kind)), 7u) << kind;
  }
  EXPECT_EQ(message(), "Use the host's automation or MIDI mapping for this parameter.");
  EXPECT_EQ(run(command(99)), 1u);
  EXPECT_EQ(run(command(11, 0, 1.0)), 0u);
  EXPECT_EQ(processor->value(kBypassId), 1.0);
  EXPECT_EQ(editor.host_record().flags(editor.host_record().context) & 4u, 4u);
}

TEST_F(EditorGlue, ThePatchCallbackReportsTheSizeItNeeds) {
  const ZS_UIHost& h = editor.host_record();
  uint64_t size = 0, generation = 0;
  // A size query: no buffer and no capacity give the too-many status, yet the needed size is
  // filled in.
  EXPECT_EQ(h.patch(h.context, nullptr, 0, &size, &generation), 4u);
  EXPECT_EQ(size, processor->patch().size());
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(h.patch(h.context, buffer.data(), buffer.size(), &size, &generation), 0u);
  EXPECT_EQ(buffer, processor->patch());
  // A null buffer that claims room for 10 bytes is a bad argument, unlike the query above.
  EXPECT_EQ(h.patch(h.context, nullptr, 10, &size, &generation), 1u);
  char tiny[8];
  h.message(h.context, tiny, sizeof tiny);
  // No command has run yet, so the message is still empty.
  EXPECT_EQ(std::string(tiny).size(), 0u);
  run(command(12));
  h.message(h.context, tiny, sizeof tiny);
  // Seven characters and the terminator fill the 8 bytes.
  EXPECT_EQ(std::string(tiny), "Close t");
}

// The editor library draws with its own copy of the UI layer, into a window of
// this program's copy, as inside the plug-in bundle.
TEST_F(EditorGlue, TheViewFillsItsParentAndComesBackAfterARemove) {
  // Selects Qt's offscreen platform before the window is made, so no display is needed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  zendri::ui::Window window({1060, 760});
  window.contentView()->setFlipped(true);
  window.orderFront();
  ASSERT_TRUE(editor.attach(window.contentView()));
  ASSERT_NE(editor.controller(), nullptr);
  auto* root = static_cast<zendri::ui::View*>(editor.native());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->superview(), window.contentView());
  EXPECT_FALSE(editor.attach(window.contentView())) << "one view at a time";
  editor.show(true);
  editor.resize(1200, 800);
  EXPECT_EQ(root->frame().width, 1200.0);
  EXPECT_EQ(root->frame().height, 800.0);
  editor.refresh();

  const QImage image = window.render(1.0);
  // Sampling every seventh pixel both ways is enough to tell a drawn editor from a blank or nearly
  // plain surface.
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 8u) << "the editor drew nothing";

  // Adds a step before the view goes, to show below that remove() and a new attach keep it.
  editor.remember(sound(*processor, -1.0), sound(*processor, -2.0));
  editor.remove();
  EXPECT_FALSE(editor.has_view());
  EXPECT_EQ(editor.controller(), nullptr);
  // Removal must take the root view out of its parent and leave no live view handle, or the second
  // attach would not end with exactly one subview.
  EXPECT_TRUE(window.contentView()->subviews().empty());
  EXPECT_EQ(zs_view_live_handles(), 0u);
  EXPECT_EQ(editor.native(), nullptr);

  ASSERT_TRUE(editor.attach(window.contentView()));
  EXPECT_EQ(editor.undo.size(), 1u) << "the history belongs to the glue";
  EXPECT_EQ(window.contentView()->subviews().size(), 1u);
  editor.remove();
}

}  // namespace
}  // namespace zendri_synth::formats
