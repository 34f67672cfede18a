/*
 * Drives the editor bridge from a single thread. A typical test queues events with zs_editor_send,
 * pushes a block through LiveRuntime::run, and then looks at the consumed serial, the runtime's
 * readback or the copy taken by zs_editor_poll. That order matters: a queued event has no effect
 * until a block with frames is processed, and a poll answers 258 until a block has published a
 * copy. Statuses are compared as plain numbers, so renumbering them breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "synth/editor/bridge_test_support.h"
#include "tests/support/alloc_trap.h"

namespace {

using zendri_synth::editor::test::LiveRuntime;
using zendri_synth::editor::test::note_event;
using zendri_synth::editor::test::parameter_event;

// The copy holds values by table row, not by id, so the id is translated first. The reference
// points into the caller's poll and shows new values after the next poll into the same record.
const ZS_RuntimeParameterValue& poll_value(const ZS_EditorPoll& poll, uint32_t id) {
  return poll.parameters[zendri_synth::parameter_row(id)];
}

// Pins the record sizes both sides of the interface must agree on, so a changed field layout fails
// here first. With a null bridge, calls that return a status answer 1, the consumed serial reads
// 0, and the void calls simply have to return.
TEST(EditorBridge, AbiRecordAndNullBridge) {
  const ZS_EditorAbi* abi = zs_editor_abi();
  EXPECT_EQ(abi->version, 2u);
  EXPECT_EQ(abi->event_size, 64u);
  EXPECT_EQ(abi->poll_size, 2648u);
  EXPECT_EQ(abi->patch_size, 1632u);
  EXPECT_EQ(abi->block_size, 72u);
  ZS_EditorPoll poll;
  uint64_t serial = 0;
  const ZS_Event e = note_event(ZS_EVENT_NOTE_ON, 60);
  EXPECT_EQ(zs_editor_send(nullptr, &e, 1, &serial), 1u);
  EXPECT_EQ(zs_editor_poll(nullptr, &poll), 1u);
  EXPECT_EQ(zs_editor_service(nullptr), 1u);
  EXPECT_EQ(zs_editor_consumed(nullptr), 0u);
  zs_editor_observe(nullptr);
  zs_editor_panic(nullptr);
  zs_editor_destroy(nullptr);
}

// Hands out the real rows with a false count, so the count is the one thing attach can object to.
const ZS_ParameterInfo* short_table(uint32_t* count) {
  const ZS_ParameterInfo* rows = zs_v1_parameters(count);
  *count = 77;
  return rows;
}

TEST(EditorBridge, AttachRefusesBadTables) {
  LiveRuntime live;
  ZS_Editor* bridge = nullptr;
  EXPECT_EQ(zs_editor_attach(nullptr, live.runtime, &bridge), 1u);
  EXPECT_EQ(zs_editor_attach(live.table, nullptr, &bridge), 1u);
  EXPECT_EQ(zs_editor_attach(live.table, live.runtime, nullptr), 1u);
  // Each fault is made in a new copy of the working table; otherwise an earlier fault could be the
  // one refused. Version and size faults give 1, a wrong or missing parameter table gives 5.
  ZS_RuntimeApi copy = *live.table;
  copy.version = 2;
  EXPECT_EQ(zs_editor_attach(&copy, live.runtime, &bridge), 1u);
  copy = *live.table;
  copy.size = 200;
  EXPECT_EQ(zs_editor_attach(&copy, live.runtime, &bridge), 1u);
  copy = *live.table;
  copy.parameters = short_table;
  EXPECT_EQ(zs_editor_attach(&copy, live.runtime, &bridge), 5u);
  copy.parameters = nullptr;
  EXPECT_EQ(zs_editor_attach(&copy, live.runtime, &bridge), 5u);
  // This local pointer is separate from live.bridge. Refused attaches leave it null, so there is
  // nothing to destroy.
  EXPECT_EQ(bridge, nullptr);
}

TEST(EditorBridge, SendChecksBatchesAndFillsTheRing) {
  LiveRuntime live;
  uint64_t serial = 0;
  // One event more than the ring's 128 slots: the whole vector is too long a batch, and its first
  // 128 events fill the ring exactly.
  std::vector<ZS_Event> batch(129, note_event(ZS_EVENT_NOTE_ON, 60));
  EXPECT_EQ(zs_editor_send(live.bridge, batch.data(), 0, &serial), 1u);
  EXPECT_EQ(zs_editor_send(live.bridge, batch.data(), 129, &serial), 1u);
  EXPECT_EQ(zs_editor_send(live.bridge, batch.data(), 1, nullptr), 1u);

  // Refused batches queue nothing, whichever event is wrong.
  struct Case {
    const char* what;
    ZS_Event event;
    uint32_t status;
  };
  std::vector<Case> cases;
  ZS_Event foreign = note_event(ZS_EVENT_NOTE_ON, 60);
  foreign.note.address.source_key = 42;
  cases.push_back({"foreign source", foreign, 3});
  ZS_Event flagged = note_event(ZS_EVENT_NOTE_OFF, 60, 0.0);
  flagged.note.address.note_flag = 1;
  cases.push_back({"sequencer flag", flagged, 3});
  ZS_Event origin = parameter_event(1026, 1000.0);
  origin.parameter.origin = 1;
  cases.push_back({"parameter origin", origin, 3});
  ZS_Event late = note_event(ZS_EVENT_NOTE_ON, 60);
  late.frame = 1;
  cases.push_back({"frame 1", late, 1});
  ZS_Event out_of_range = parameter_event(1026, 5.0);
  cases.push_back({"value out of range", out_of_range, 1});
  ZS_Event scope{};
  scope.size = sizeof(ZS_Event);
  scope.kind = ZS_EVENT_ALL_NOTES_OFF;
  cases.push_back({"other kind", scope, 3});
  // The valid note goes first on purpose. A send that stored events while still checking would
  // leave note 61 behind, and the 128-event batch below would no longer fit.
  for (const Case& c : cases) {
    const ZS_Event pair[2] = {note_event(ZS_EVENT_NOTE_ON, 61), c.event};
    EXPECT_EQ(zs_editor_send(live.bridge, pair, 2, &serial), c.status) << c.what;
  }
  // 128 events fill the empty ring; one more overflows.
  EXPECT_EQ(zs_editor_send(live.bridge, batch.data(), 128, &serial), 0u);
  // A batch takes one serial whatever its length, and the refused batches used none, so the first
  // accepted one gets 1.
  EXPECT_EQ(serial, 1u);
  EXPECT_EQ(zs_editor_send(live.bridge, batch.data(), 1, &serial), 4u);
  EXPECT_EQ(serial, 1u);
  // The next block drops the queue and releases every editor note.
  EXPECT_EQ(live.run(), 0u);
  // Dropped events count as consumed too; an editor waiting for its serial would otherwise wait
  // forever.
  EXPECT_EQ(zs_editor_consumed(live.bridge), 1u);
  EXPECT_EQ(live.readback.held_notes, 0u);
  ZS_EditorPoll poll;
  // No observe was requested, yet a copy is ready after the block that handled the overflow.
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);
  EXPECT_EQ(poll.overflow_count, 1u);
  EXPECT_EQ(poll.consumed_serial, 1u);
}

TEST(EditorBridge, SerialsAndConsumption) {
  LiveRuntime live;
  uint64_t first = 0, second = 0;
  const ZS_Event two[2] = {note_event(ZS_EVENT_NOTE_ON, 60), note_event(ZS_EVENT_NOTE_ON, 64)};
  // Both notes share one serial, so the third note, sent alone, gets the next one.
  ASSERT_EQ(zs_editor_send(live.bridge, two, 2, &first), 0u);
  const ZS_Event third = note_event(ZS_EVENT_NOTE_ON, 67);
  ASSERT_EQ(zs_editor_send(live.bridge, &third, 1, &second), 0u);
  EXPECT_EQ(second, first + 1);
  // A block without frames leaves the queue alone.
  EXPECT_EQ(live.run(0), 0u);
  EXPECT_EQ(zs_editor_consumed(live.bridge), 0u);
  EXPECT_EQ(live.run(), 0u);
  EXPECT_EQ(zs_editor_consumed(live.bridge), second);
  EXPECT_EQ(live.readback.held_notes, 3u);
  // Panic releases every editor note at the next block.
  zs_editor_panic(live.bridge);
  live.run();
  live.run();
  EXPECT_EQ(live.readback.held_notes, 0u);
}

TEST(EditorBridge, PollPublishesOnceAfterARequest) {
  LiveRuntime live;
  ZS_EditorPoll poll;
  EXPECT_EQ(zs_editor_poll(live.bridge, &poll), 258u);
  live.run();
  // A block by itself publishes nothing: there was neither a request nor a queued event.
  EXPECT_EQ(zs_editor_poll(live.bridge, &poll), 258u);
  zs_editor_observe(live.bridge);
  live.run();
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);
  EXPECT_EQ(poll.status, 0u);
  EXPECT_EQ(poll.ducking.size, 24u);
  EXPECT_EQ(poll_value(poll, 1).base, -6.0);  // the runtime's initial output level
  EXPECT_DOUBLE_EQ(poll_value(poll, 1026).base, 6000.0);
  // A successful poll takes the copy. The second poll finds none, and a further block does not
  // bring it back without a new request.
  EXPECT_EQ(zs_editor_poll(live.bridge, &poll), 258u);
  live.run();
  EXPECT_EQ(zs_editor_poll(live.bridge, &poll), 258u);

  // Parameter edits and notes reach the runtime and show in the next copy.
  uint64_t serial = 0;
  const ZS_Event edits[2] = {parameter_event(1026, 1200.0), note_event(ZS_EVENT_NOTE_ON, 69)};
  ASSERT_EQ(zs_editor_send(live.bridge, edits, 2, &serial), 0u);
  live.run();
  // No observe is needed here, because the block that consumes a batch publishes a copy as well.
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);
  EXPECT_EQ(poll.consumed_serial, serial);
  EXPECT_DOUBLE_EQ(poll_value(poll, 1026).base, 1200.0);
  // Eight blocks of 256 frames are 2048 frames, about 43 ms at 48 kHz, which gives the note time
  // to sound before its peaks are read.
  for (int i = 0; i < 8; ++i) live.run();
  zs_editor_observe(live.bridge);
  live.run();
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);
  EXPECT_GT(poll.peak_left, 0.0f);
  EXPECT_GT(poll.peak_right, 0.0f);
  EXPECT_EQ(poll.readback.render_state, 1u);
}

TEST(EditorBridge, UnreadableBlocksGoToTheRuntimeUnchanged) {
  LiveRuntime live;
  uint64_t serial = 0;
  const ZS_Event on = note_event(ZS_EVENT_NOTE_ON, 60);
  ASSERT_EQ(zs_editor_send(live.bridge, &on, 1, &serial), 0u);
  ZS_RuntimeBlock b = live.block(256);
  // One byte short of the 72 the interface states. The runtime refuses the block, and the queued
  // note must stay in the ring: no copy appears and the consumed serial remains 0.
  b.size = 71;
  EXPECT_NE(zs_editor_process(live.bridge, &b, &live.readback), 0u);
  ZS_EditorPoll poll;
  EXPECT_EQ(zs_editor_poll(live.bridge, &poll), 258u);
  EXPECT_EQ(zs_editor_consumed(live.bridge), 0u);
  EXPECT_EQ(zs_editor_process(live.bridge, nullptr, &live.readback), 1u);
  EXPECT_EQ(zs_editor_process(live.bridge, &b, nullptr), 1u);
}

TEST(EditorBridge, CrowdedBlockDropsTheQueue) {
  LiveRuntime live;
  uint64_t serial = 0;
  const ZS_Event on = note_event(ZS_EVENT_NOTE_ON, 60);
  ASSERT_EQ(zs_editor_send(live.bridge, &on, 1, &serial), 0u);
  // The block brings 1000 events and 24 raw messages, 1024 in all. The queued note would make
  // 1025, and the call answers 4, the status a full ring gives.
  std::vector<ZS_Event> own(1000, parameter_event(1026, 1000.0));
  std::vector<ZS_RawMidi> raw(24);
  ZS_RuntimeBlock b = live.block(256, own.data(), 1000);
  b.raw = raw.data();
  b.raw_count = 24;
  EXPECT_EQ(zs_editor_process(live.bridge, &b, &live.readback), 4u);
  // The note was dropped, not postponed: its serial counts as consumed, and the next block holds
  // no note.
  EXPECT_EQ(zs_editor_consumed(live.bridge), serial);
  live.run();
  EXPECT_EQ(live.readback.held_notes, 0u);
  ZS_EditorPoll poll;
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);
  EXPECT_EQ(poll.overflow_count, 1u);
}

TEST(EditorBridge, EditsForAReplacedSoundAreSkipped) {
  LiveRuntime live;
  live.run();
  // Kept from before the patch, to stamp an edit that belongs to the sound about to be replaced.
  const uint64_t before = zs_runtime_get_control_api(2)->accepted_generation(live.runtime);
  ASSERT_NE(before, 0u);
  std::vector<uint8_t> blob(65536);
  uint64_t length = 0, generation = 0;
  ZS_RuntimeReadback snap{};
  // The state is requested, a block runs, and only then is it taken; the block between the two
  // calls is needed.
  ASSERT_EQ(zs_editor_state_request(live.bridge), 0u);
  live.run();
  ASSERT_EQ(zs_editor_state_take(live.bridge, blob.data(), blob.size(), &length, &snap), 0u);
  // The same sound goes back in, so its values stay the same and only the generation differs. That
  // is why 6000 is still expected after the skipped edit to 500.
  ASSERT_EQ(zs_editor_patch(live.bridge, blob.data(), length, &generation), 0u);
  live.run();
  ASSERT_EQ(live.readback.playing_generation, generation);
  uint64_t serial = 0;
  const ZS_Event old_edit = parameter_event(1026, 500.0);
  // Sending a stale edit succeeds. The skip becomes visible only after a block, as status 261 in
  // the poll.
  ASSERT_EQ(zs_editor_send_generation(live.bridge, &old_edit, 1, before, &serial), 0u);
  live.run();
  ZS_EditorPoll poll;
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);
  EXPECT_EQ(poll.status, 261u);
  EXPECT_DOUBLE_EQ(poll_value(poll, 1026).base, 6000.0);
  // Generation 0 means the sound now playing.
  const ZS_Event edit = parameter_event(1026, 700.0);
  ASSERT_EQ(zs_editor_send(live.bridge, &edit, 1, &serial), 0u);
  live.run();
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);
  EXPECT_EQ(poll.status, 0u);
  EXPECT_DOUBLE_EQ(poll_value(poll, 1026).base, 700.0);
}

TEST(EditorBridge, FailedBlockPublishesZeroPeaksAndKeepsValues) {
  LiveRuntime live(256);
  uint64_t serial = 0;
  const ZS_Event edits[2] = {parameter_event(1026, 900.0), note_event(ZS_EVENT_NOTE_ON, 60)};
  ASSERT_EQ(zs_editor_send(live.bridge, edits, 2, &serial), 0u);
  for (int i = 0; i < 4; ++i) live.run();
  ZS_EditorPoll poll;
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);  // the copy of the first block
  zs_editor_observe(live.bridge);
  live.run();
  ASSERT_EQ(zs_editor_poll(live.bridge, &poll), 0u);
  ASSERT_GT(poll.peak_left, 0.0f);
  // More frames than the runtime was activated for: the runtime refuses.
  zs_editor_observe(live.bridge);
  EXPECT_NE(live.run(512), 0u);
  ZS_EditorPoll failed;
  // Filled with 0xff so that the zero peaks and the kept parameter values can only come from the
  // poll, not from memory that happened to match.
  std::memset(&failed, 0xff, sizeof failed);
  ASSERT_EQ(zs_editor_poll(live.bridge, &failed), 0u);
  EXPECT_NE(failed.status, 0u);
  EXPECT_EQ(failed.peak_left, 0.0f);
  EXPECT_EQ(failed.peak_right, 0.0f);
  EXPECT_EQ(std::memcmp(failed.parameters, poll.parameters, sizeof poll.parameters), 0);
}

TEST(EditorBridge, AudioPathDoesNotAllocate) {
  LiveRuntime live;
  uint64_t serial = 0;
  const ZS_Event edits[3] = {parameter_event(1026, 900.0), note_event(ZS_EVENT_NOTE_ON, 60),
                             note_event(ZS_EVENT_NOTE_ON, 67)};
  live.run();
  ASSERT_EQ(zs_editor_send(live.bridge, edits, 3, &serial), 0u);
  // Set after the setup, the first block and the send, so the count covers only the blocks,
  // observes, polls and the panic below. The first round still has the three queued events to
  // merge.
  zendri::test::AllocTrap trap;
  for (int i = 0; i < 4; ++i) {
    zs_editor_observe(live.bridge);
    live.run();
    ZS_EditorPoll poll;
    zs_editor_poll(live.bridge, &poll);
  }
  zs_editor_panic(live.bridge);
  live.run();
  EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
