/*
 * Drives a session against a real runtime without threads: a test issues a call, settle runs
 * worker passes and silent blocks by hand, and status then reconciles the result. Until settle
 * runs, a request stays pending, which the tests use to check refusals, busy answers and
 * cancelling. Output level serves as the marker for where in the history the slot stands, and the
 * model path as the marker for a changed amp.
 */
#include "amp/core/preset_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "amp/core/content_test_support.h"
#include "amp/core/impulse_response.h"
#include "amp/core/library.h"
#include "amp/core/model_admission.h"
#include "amp/core/state_files.h"
#include "amp/core/asset_test_support.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace ct = content_testing;

// The ID goes into events and the index into ParameterValues; both must name the same parameter,
// as the tests send by one and read by the other.
constexpr std::uint32_t kOutput = 0x1002;
constexpr std::size_t kOutputIndex = 1;
const std::string kWait = "Wait for the pending command to apply or cancel it";

// One runtime slot with a session over it, playing small captures from a
// project folder; the test plays the audio thread and the worker.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    const ct::SmallContent& content = ct::small_content();
    fs::create_directories(project_ / "models");
    // Two different models, so a test can tell a changed amp from a changed level.
    for (int i = 0; i < 2; ++i) ts::write_bytes(project_ / "models" / (std::to_string(i) + ".nam"), content.models[i]);
    ts::write_bytes(project_ / "cab.wav", content.irs[0]);
  }

  StateDocument document(int model = 0, float output_db = 0.0f) const {
    StateDocument d;
    // The same instance ID every time, because an edit to another instance is refused.
    d.state = new_instance(InstanceId{1}, 1);
    const std::string path = "models/" + std::to_string(model) + ".nam";
    // The reference is made from the bytes on disk with a path relative to the project, so roots()
    // must go with this document.
    d.state.model = ts::reference_to(ts::read_bytes(project_ / path), 2, path, true);
    d.state.values[10] = 0.0f;  // no cabinet
    d.state.values[kOutputIndex] = output_db;
    return d;
  }
  AssetRoots roots() const { return {{}, project_}; }

  // One silent period of the audio thread, with control events.
  void play(std::span<const ParameterEvent> events = {}, EventEffects* effects = nullptr) {
    std::vector<float> silence(1024, 0.0f), out(1024);
    RuntimeBlock b;
    b.input = silence;
    b.output = out;
    b.events = events;
    b.effects = effects;
    // Every block must be processed without error, in all tests that use this.
    EXPECT_EQ(runtime_.process({&b, 1}, 512, true).status, 0u);
  }

  // Runs the worker and silent periods until the slot settles on the newest
  // request, then lets the session reconcile.
  PresetSession::Status settle() {
    // The limit of 60 passes ends the loop if the slot does not settle; the checks after it then
    // fail instead of hanging.
    for (int i = 0; i < 60; ++i) {
      runtime_.worker_poll();
      play();
      AppliedState applied;
      if (runtime_.read_applied(0, applied) && applied.settled == runtime_.desired(0)) break;
    }
    runtime_.worker_poll();
    // status runs sync, so this is where history, baselines and messages are updated.
    return session_.status();
  }

  float output_db() {
    // Goes through snapshot, which waits or throws if the state cannot be read.
    return session_.snapshot().state.values[kOutputIndex];
  }

  ts::TempDir dir_;
  // Members are built in this order and depend on it: the project path needs dir_, and the session
  // holds a reference to runtime_, which must outlive it.
  fs::path project_ = dir_ / "project";
  AmpRuntime runtime_{48000, RuntimeMode::single_slot};
  PresetSession session_{runtime_, 0};
};

// With the defaults it is a single move without a gesture; the held-gesture test passes a gesture
// and phase 1.
ParameterEvent output_event(float value, std::uint64_t sequence, std::uint64_t gesture = 0, std::uint32_t phase = 0) {
  return {kOutput, value, 0, sequence, gesture, 1, phase};
}

// Follows one step through its whole life: pending, applied, undone, redone, and finally dropped
// from redo by a different edit.
TEST_F(Session, OpenEditUndoRedo) {
  // Slot numbers stop below kSlotCount, so 16 is refused in the constructor.
  EXPECT_EQ(ts::error_of([&] { PresetSession(runtime_, 16); }), "Invalid session slot");
  EXPECT_EQ(ts::error_of([&] { session_.snapshot(); }),
            "No coherent applied state available; retry after audio acknowledgement");
  const std::uint64_t opened = session_.open(document(), roots(), RestorePolicy::tolerate_failure);
  ASSERT_NE(opened, 0u);
  // The ticket from open is the generation status reports until the request is settled.
  EXPECT_EQ(session_.status().pending, opened);
  PresetSession::Status status = settle();
  EXPECT_TRUE(status.has_state);
  EXPECT_FALSE(status.modified || status.dirty || status.preview);
  EXPECT_EQ(status.pending, 0u);
  EXPECT_EQ(status.availability, 1u);
  EXPECT_EQ(session_.roots(), roots());

  ASSERT_NE(session_.edit(document(0, -6.0f), roots(), "Output"), 0u);
  // The first edit has not been settled, so the second is refused instead of queued or replacing
  // it.
  EXPECT_EQ(ts::error_of([&] { session_.edit(document(0, -3.0f), roots(), "Output"); }), kWait);
  status = settle();
  EXPECT_EQ(status.undo, 1u);
  EXPECT_TRUE(status.modified && status.dirty);
  EXPECT_EQ(output_db(), -6.0f);
  // An edit that lands where it started adds nothing.
  session_.edit(document(0, -6.0f), roots(), "Output");
  EXPECT_EQ(settle().undo, 1u);

  EXPECT_EQ(ts::error_of([&] { session_.edit(document(), roots(), "\xff"); }), "Invalid edit description");
  StateDocument other = document();
  // Everything else equals a valid edit; the instance ID alone causes the refusal.
  other.state.instance = InstanceId{2};
  EXPECT_EQ(ts::error_of([&] { session_.edit(other, roots(), "x"); }), "Editing cannot change the device instance ID");
  EXPECT_EQ(ts::error_of([&] { session_.redo(); }), "No redo available or preview is active");

  // The list holds the one step 0 to -6. Undo requests 0 and moves it to redo, and redo requests
  // -6 and moves it back, so the counts swap each time.
  session_.undo();
  status = settle();
  EXPECT_EQ(output_db(), 0.0f);
  EXPECT_EQ(status.undo, 0u);
  EXPECT_EQ(status.redo, 1u);
  // The level is back at the opened sound, so its digest equals the baseline again.
  EXPECT_FALSE(status.modified);
  session_.redo();
  status = settle();
  EXPECT_EQ(output_db(), -6.0f);
  EXPECT_EQ(status.undo, 1u);
  EXPECT_EQ(status.redo, 0u);
  session_.undo();
  settle();
  session_.edit(document(1), roots(), "Other amp");  // a new step clears the redo list
  status = settle();
  EXPECT_EQ(status.undo, 1u);
  EXPECT_EQ(status.redo, 0u);
  EXPECT_EQ(session_.snapshot().state.model.path, "models/1.nam");
}

// "Retry" is the answer only while a request is on its way: with nothing
// applied and nothing asked for, a caller that retries (a control receipt
// kept for the next pass) would wait for good.
TEST_F(Session, NothingAppliedIsBusyOnlyWhileARequestIsOnItsWay) {
  // SessionBusy derives from std::runtime_error, so it must be caught first or both answers would
  // look the same.
  const auto answer = [&]() -> std::string {
    try {
      session_.snapshot();
      return "read";
    } catch (const SessionBusy& e) {
      return std::string("busy: ") + e.what();
    } catch (const std::runtime_error& e) {
      return std::string("refused: ") + e.what();
    }
  };
  const std::string none = "No coherent applied state available; retry after audio acknowledgement";
  EXPECT_EQ(answer(), "refused: " + none);
  ASSERT_NE(session_.open(document(), roots(), RestorePolicy::tolerate_failure), 0u);
  EXPECT_EQ(answer(), "busy: " + none);
  // Cancelling clears the pending request, so nothing is on its way any more and the plain refusal
  // returns.
  ASSERT_EQ(session_.cancel(), 0u);
  EXPECT_EQ(answer(), "refused: " + none);
  ASSERT_NE(session_.open(document(), roots(), RestorePolicy::tolerate_failure), 0u);
  EXPECT_EQ(settle().pending, 0u);
  EXPECT_EQ(answer(), "read");
}

TEST_F(Session, HistoryKeepsTheNewestThirtyTwoSteps) {
  session_.open(document(), roots(), RestorePolicy::strict);
  settle();
  // Makes the steps 0 to -1, -1 to -2 and so on up to -32 to -33. The 33rd push finds 32 steps
  // stored and drops the first.
  for (int i = 1; i <= 33; ++i) {
    session_.edit(document(0, -static_cast<float>(i)), roots(), "Output");
    settle();
  }
  EXPECT_EQ(session_.status().undo, 32u);
  for (int i = 0; i < 32; ++i) {
    session_.undo();
    settle();
  }
  // 32 undos lead from -33 back to -1; the step that would reach 0 is gone.
  EXPECT_EQ(output_db(), -1.0f);  // the first step fell out of the history
  EXPECT_EQ(ts::error_of([&] { session_.undo(); }), "No undo available or preview is active");
}

TEST_F(Session, PreviewIsOneStepOrNone) {
  session_.open(document(), roots(), RestorePolicy::strict);
  settle();
  EXPECT_EQ(ts::error_of([&] { session_.keep_preview(); }), "No preview to keep");
  session_.begin_preview();
  // Edits inside a preview land as usual but add no undo step.
  session_.edit(document(0, -2.0f), roots(), "a");
  settle();
  session_.begin_preview();  // keeps the first starting point
  session_.edit(document(0, -4.0f), roots(), "b");
  PresetSession::Status status = settle();
  EXPECT_TRUE(status.preview);
  EXPECT_EQ(status.undo, 0u);
  EXPECT_EQ(ts::error_of([&] { session_.undo(); }), "No undo available or preview is active");
  // Records one step from the first begin, 0 to -4, with -2 left out; the undo below therefore
  // goes straight to 0.
  session_.keep_preview();
  status = session_.status();
  EXPECT_FALSE(status.preview);
  EXPECT_EQ(status.undo, 1u);
  session_.undo();
  settle();
  EXPECT_EQ(output_db(), 0.0f);

  session_.begin_preview();
  session_.edit(document(1), roots(), "try");
  settle();
  session_.revert_preview();
  status = settle();
  EXPECT_FALSE(status.preview);
  EXPECT_EQ(session_.snapshot().state.model.path, "models/0.nam");
  EXPECT_EQ(status.undo, 0u);
  // The redo step is the one undone above. Neither the previewed edit nor the revert recorded
  // anything, so nothing cleared it.
  EXPECT_EQ(status.redo, 1u);
}

TEST_F(Session, ControlReceiptsBecomeUndoSteps) {
  session_.open(document(), roots(), RestorePolicy::strict);
  settle();
  // Three moves in one block: the applied values show just -3, and the two points between must be
  // rebuilt from the receipts.
  const ParameterEvent events[] = {output_event(-1, 1), output_event(-2, 2), output_event(-3, 3)};
  EventEffects effects;
  play(events, &effects);
  ASSERT_EQ(effects.receipt_count, 3u);
  session_.record_controls(effects);
  EXPECT_EQ(session_.status().undo, 3u);
  // The sequence of this batch has been recorded, so it no longer counts as newer.
  EXPECT_EQ(ts::error_of([&] { session_.record_controls(effects); }), "Stale control receipt");
  // Undoing through -2 and -1 shows that the three steps join up; a gap would make matches refuse
  // the next undo.
  for (float expected : {-2.0f, -1.0f, 0.0f}) {
    session_.undo();
    settle();
    EXPECT_EQ(output_db(), expected);
  }

  // A gesture that is still held blocks undo.
  session_.redo();
  settle();
  const ParameterEvent begin = output_event(0, 4, 9, 1);
  EventEffects held;
  play({&begin, 1}, &held);
  // The gesture is checked before the values are compared, so this message comes whatever value
  // the gesture has set.
  EXPECT_EQ(ts::error_of([&] { session_.undo(); }), "Finish the current gesture before undo or redo");
}

// Host automation owns its parameters: an undo that comes back with the
// automated value instead of the recorded one still completes.
TEST_F(Session, AutomatedParametersBelongToTheHost) {
  session_.open(document(), roots(), RestorePolicy::strict);
  settle();
  session_.edit(document(0, -6.0f), roots(), "Output");
  settle();
  // Differs from output_event in the sixth field, 0 instead of 1. The undo that follows works only
  // if this event puts the parameter in the automation mask.
  const ParameterEvent automation{kOutput, -2.0f, 0, 1, 0, 0, 0};
  EventEffects effects;
  play({&automation, 1}, &effects);
  ASSERT_EQ(output_db(), -2.0f);
  // Two comparisons must overlook the automated level: the slot plays -2 where the step ended at
  // -6, and it lands on -2 where 0 was asked. The step then moves to redo without a message.
  session_.undo();
  const PresetSession::Status status = settle();
  EXPECT_EQ(output_db(), -2.0f);
  EXPECT_EQ(status.undo, 0u);
  EXPECT_EQ(status.redo, 1u);
  EXPECT_EQ(status.error, "");
}

TEST_F(Session, OutsideChangesFailuresAndCancel) {
  session_.open(document(), roots(), RestorePolicy::strict);
  settle();
  session_.edit(document(0, -5.0f), roots(), "x");
  EXPECT_EQ(settle().undo, 1u);
  // A state applied without the session starts a new history.
  runtime_.request(0, document(1), roots(), RestorePolicy::strict, true);
  PresetSession::Status status = settle();
  EXPECT_EQ(status.undo, 0u);
  // The baselines are taken from the outside state itself, so it counts as unmodified and saved.
  EXPECT_FALSE(status.modified || status.dirty);

  // Refused before the worker saw it.
  session_.edit(document(1, -1.0f), roots(), "x");
  // No worker pass has run since the edit, so the runtime can still withdraw it and returns 0.
  EXPECT_EQ(session_.cancel(), 0u);
  status = session_.status();
  EXPECT_EQ(status.pending, 0u);
  EXPECT_EQ(status.error, "Request cancelled; previous sound retained");
  EXPECT_EQ(ts::error_of([&] { session_.cancel(); }), "No pending session request");

  // A strict edit whose model is missing fails and changes nothing.
  StateDocument missing = document(1, -1.0f);
  missing.state.model.path = "models/none.nam";
  session_.edit(missing, roots(), "x");
  // The request does not land; sync finds its failure and drops it. The outside state keeps
  // playing and the history stays empty.
  status = settle();
  EXPECT_EQ(status.error, "Request failed or was superseded; previous applied sound and undo history retained");
  EXPECT_EQ(status.undo, 0u);
  EXPECT_EQ(session_.snapshot().state.model.path, "models/1.nam");

  // Opened tolerantly, the same state plays inert and says why.
  session_.open(missing, roots(), RestorePolicy::tolerate_failure);
  status = settle();
  EXPECT_EQ(status.availability, 2u);
  EXPECT_EQ(status.error, std::string("Saved resources are unavailable: ") +
                              nam_load_message(NamLoadResult::unreadable) + " / " + ir_load_message(6));
}

TEST_F(Session, SavingWritesTheAppliedDocument) {
  session_.open(document(), roots(), RestorePolicy::strict);
  settle();
  session_.edit(document(0, -2.0f), roots(), "x");
  // The edit moved the document away from the opened baseline; the save below sets a new one.
  EXPECT_TRUE(settle().dirty);

  // Inside the project references stay relative; elsewhere they become absolute.
  SaveResult saved = session_.save(project_ / "a.ampstate", std::nullopt);
  ASSERT_EQ(saved.status, 0u) << saved.error;
  EXPECT_FALSE(session_.status().dirty);
  // The project root and the file's folder are the same here, so the reference is written as the
  // document holds it.
  EXPECT_EQ(read_state_file(project_ / "a.ampstate").state.model.location, 2u);
  saved = session_.save(dir_ / "b.ampstate", std::nullopt);
  ASSERT_EQ(saved.status, 0u) << saved.error;
  const StateFile outside = read_state_file(dir_ / "b.ampstate");
  EXPECT_EQ(outside.state.model.location, 3u);
  // The path is absolute, so the file can find its model without the project root.
  EXPECT_EQ(outside.state.model.path, (project_ / "models" / "0.nam").string());

  session_.edit(document(0, -3.0f), roots(), "x");
  settle();
  saved = session_.save(project_ / "a.ampstate", std::nullopt);  // exists, no expected digest
  EXPECT_NE(saved.status, 0u);
  // The refused save must not move the baseline, or the edit to -3 would look saved.
  EXPECT_TRUE(session_.status().dirty);
  // This name is new, so the refusal comes from something other than an existing file, and nothing
  // is published.
  saved = session_.save(project_ / "a.txt", std::nullopt);
  EXPECT_EQ(saved.status, 2u);
  EXPECT_FALSE(saved.published);
}

TEST_F(Session, VariationsTakeANewIdentity) {
  session_.open(document(), roots(), RestorePolicy::strict);
  settle();
  session_.edit(document(0, -2.0f), roots(), "x");
  settle();
  // Five characters, one short of the minimum. The refusal comes before any file is written.
  EXPECT_EQ(ts::error_of([&] { session_.save_variation(dir_ / "v.amppreset", "Mine", "user."); }),
            "Variation requires a user ID");
  EXPECT_EQ(ts::error_of([&] { session_.save_variation(dir_ / "v.amppreset", "", "user.a"); }),
            "Variation name required");
  // The preview is checked ahead of the ID and the name, so valid ones are used to show that it
  // alone blocks the call.
  session_.begin_preview();
  EXPECT_EQ(ts::error_of([&] { session_.save_variation(dir_ / "v.amppreset", "Mine", "user.a"); }),
            "Keep or revert the preview before saving a variation");
  // Nothing changed during the preview, so this adds no undo step; the count of 2 further down
  // relies on that.
  session_.keep_preview();

  // The folder does not exist, so the write fails. No request follows, hence ticket 0, an empty
  // apply_error and the old name in the slot.
  PresetSession::Variation failed = session_.save_variation(dir_ / "none" / "v.amppreset", "Mine", "user.a");
  EXPECT_NE(failed.status, 0u);
  EXPECT_EQ(failed.ticket, 0u);
  EXPECT_EQ(failed.apply_error, "");
  EXPECT_EQ(session_.snapshot().state.name, "Clean");

  const PresetSession::Variation made = session_.save_variation(dir_ / "v.amppreset", "Mine", "user.0123");
  ASSERT_EQ(made.status, 0u) << made.error;
  EXPECT_TRUE(made.published);
  ASSERT_NE(made.ticket, 0u);
  const PresetSession::Status status = settle();
  EXPECT_FALSE(status.modified || status.dirty);
  // The level edit and the variation. A variation is recorded like an edit, so the old name and ID
  // can be undone.
  EXPECT_EQ(status.undo, 2u);
  const StateDocument applied = session_.snapshot();
  EXPECT_EQ(applied.state.preset_id, "user.0123");
  EXPECT_EQ(applied.state.name, "Mine");
  EXPECT_EQ(read_state_file(dir_ / "v.amppreset").state.name, "Mine");
}

TEST_F(Session, RelinkAndCollectAreUndoableEdits) {
  StateDocument withIr = document();
  withIr.state.ir = library_detail::inspect(project_ / "cab.wav", LibraryKind::ir, project_.string(), nullptr).asset;
  // The inspected reference is rewritten to be relative to the project, matching the root the
  // document is opened with.
  withIr.state.ir.location = 2;
  withIr.state.ir.path = "cab.wav";
  withIr.state.ir.copy_rights = 2;
  session_.open(withIr, roots(), RestorePolicy::tolerate_failure);
  settle();
  fs::create_directories(dir_ / "moved");
  // An exact copy at another place; relink_asset gets the old reference along with the new file.
  fs::copy(project_ / "cab.wav", dir_ / "moved" / "cab.wav");
  ASSERT_NE(session_.relink(false, dir_ / "moved" / "cab.wav"), 0u);
  PresetSession::Status status = settle();
  EXPECT_EQ(status.undo, 1u) << status.error;
  const StateDocument relinked = session_.snapshot();
  EXPECT_EQ(relinked.state.ir.location, 3u);
  // Relinking the impulse response leaves the model reference untouched.
  EXPECT_EQ(relinked.state.model, withIr.state.model);

  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  ASSERT_NE(session_.collect(other, false), 0u);
  status = settle();
  EXPECT_EQ(status.undo, 2u);
  // The edit carries the new project root, and the session adopts it once the edit is applied.
  EXPECT_EQ(session_.roots().project_root, other);
  EXPECT_EQ(session_.snapshot().state.model.location, 2u);
  EXPECT_TRUE(fs::exists(other / "assets"));

  // Comes after the collect has settled, so it exports the collected state with the new root. No
  // settle follows, as an export makes no request.
  const SaveResult exported = session_.export_bundle(dir_ / "x.ampbundle", false);
  EXPECT_EQ(exported.status, 0u) << exported.error;
}

}  // namespace
}  // namespace zendri::amp
