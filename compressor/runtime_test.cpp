// The runtime's command slot, receipts and publication, and the meter history.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "compressor/runtime.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/scoped_threads.h"

namespace zendri::compressor {
namespace {

BusConfiguration bus(double lookahead_ms = 0) {
  BusConfiguration b;
  b.main = {48000, 2, 512};
  b.sidechain_channels = 2;
  b.lookahead_ms = lookahead_ms;
  return b;
}

// block points into the vectors of the same object, so a copy would still refer to the first one's
// buffers, and the object must outlive the calls that use block.
struct Audio {
  std::vector<float> in[2], out[2];
  AudioBlock block;
  explicit Audio(std::uint32_t frames) {
    for (int c = 0; c < 2; ++c) {
      in[c].assign(frames, 0.25f);
      out[c].assign(frames, 0.0f);
      block.inputs[c] = in[c].data();
      block.outputs[c] = out[c].data();
    }
    block.frames = frames;
  }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value.
RuntimeSnapshot snapshot(const Runtime& r) {
  RuntimeSnapshot s;
  EXPECT_EQ(r.read_snapshot(s), 0);
  return s;
}

TEST(MeterHistory, PointsGrowToAThirtiethOfASecondThenAGapStartsANewEpoch) {
  MeterHistory h;
  MeterSnapshot m;
  // A thirtieth of a second at 48000 Hz is 1600 samples. Blocks of 512 reach 1536 after three and
  // 2048 after four, so the first point ends at 2048 and the fifth block opens the second.
  for (std::uint64_t first = 0; first < 5 * 512; first += 512) {
    m.first_sample = first;
    m.end_sample = first + 512;
    // Only the third block, and only its second channel, is loud; the point must keep that peak of
    // 0.5 rather than the last or the average.
    m.input_peak[1] = first == 1024 ? 0.5 : 0.1;
    h.push(m, 48000);
  }
  HistoryFrame f;
  h.read(f);
  ASSERT_EQ(f.count, 2u);
  EXPECT_EQ(f.points[0].first, 0u);
  EXPECT_EQ(f.points[0].end, 2048u);
  EXPECT_EQ(f.points[0].input, 0.5);
  EXPECT_EQ(f.points[1].first, 2048u);
  EXPECT_EQ(f.points[1].epoch, f.points[0].epoch);

  m.first_sample = 0;  // the position restarted after an audio reset
  m.end_sample = 512;
  h.push(m, 48000);
  h.read(f);
  ASSERT_EQ(f.count, 1u);  // older epochs are not shown
  EXPECT_NE(f.points[0].epoch, 0u);

  m.first_sample = m.end_sample = 512;  // a flush of parameter events
  h.push(m, 48000);
  // Two points from the old epoch and one from the new make serial 3; the push of zero length adds
  // none.
  EXPECT_EQ(h.latest(), 3u);
  h.restart();
  EXPECT_EQ(h.latest(), 0u);
  h.read(f);
  EXPECT_EQ(f.count, 0u);
}

TEST(MeterHistory, FrameHoldsTheNewestPointsOfTheLastSixSeconds) {
  MeterHistory h;
  MeterSnapshot m;
  for (std::uint64_t i = 0; i < 500; ++i) {  // one 1600-frame point each
    m.first_sample = i * 1600;
    m.end_sample = m.first_sample + 1600;
    h.push(m, 48000);
  }
  HistoryFrame f;
  h.read(f);
  ASSERT_GT(f.count, 0u);
  ASSERT_LE(f.count, kHistoryPoints);
  EXPECT_EQ(f.points[f.count - 1].serial, 500u);
  // Six seconds are 288000 samples, or 180 points of 1600: the oldest of 180 ends 286400 before
  // the newest, and one more would be exactly 288000 away.
  for (std::uint32_t i = 0; i < f.count; ++i)
    EXPECT_LT(f.points[f.count - 1].end - f.points[i].end, 6u * 48000u);
  // Serials run without a gap, so a frame of 180 points, for example, would begin at 321.
  EXPECT_EQ(f.points[0].serial, 500u - f.count + 1);
}

TEST(Runtime, EditWhileActiveIsAppliedByTheNextBlock) {
  Runtime r;
  ASSERT_EQ(r.prepare(bus()), 0);
  ASSERT_EQ(r.activate(), 0);
  const std::uint64_t g = snapshot(r).generation;
  std::uint64_t ticket = 0;
  const Edit e{param::threshold_db, 0, -20};
  // While active the command is only placed in the slot; kPending is the normal answer and the
  // block below does the work.
  ASSERT_EQ(r.edit({&e, 1}, g, ticket), kPending);
  EXPECT_NE(ticket, 0u);
  std::uint64_t second = 0;
  EXPECT_EQ(r.edit({&e, 1}, g, second), kBusy);  // the slot holds the first

  Audio a(256);
  Event automation;
  automation.parameter = param::ratio;
  automation.value = 4;
  ASSERT_EQ(r.process(a.block, {&automation, 1}), 0);
  const Receipt receipt = r.receipt();
  EXPECT_EQ(receipt.status, Receipt::kApplied);
  EXPECT_EQ(receipt.ticket, ticket);
  EXPECT_EQ(receipt.result, 0);
  EXPECT_EQ(receipt.generation, g + 2);  // the block's automation and the edit
  EXPECT_EQ(snapshot(r).values[param::threshold_db - 1], -20);

  // Based on the generation before the automation: stale.
  EXPECT_EQ(r.edit({&e, 1}, g, ticket), kStale);
  const Edit twice[2] = {{param::ratio, 0, 3}, {param::ratio, 0, 4}};
  // Duplicates are refused with 1 although the base generation is current.
  EXPECT_EQ(r.edit(twice, receipt.generation, ticket), 1);
}

TEST(Runtime, StalenessSeenByTheAudioThreadFailsTheCommand) {
  Runtime r;
  ASSERT_EQ(r.prepare(bus()), 0);
  ASSERT_EQ(r.activate(), 0);
  SoundState s;
  s.values[param::ratio - 1] = 3;
  std::uint64_t ticket = 0;
  ASSERT_EQ(r.load(s, snapshot(r).generation, ticket, false), kPending);
  // 240 automation points leave no room for the load's 20 edits: the load
  // stays in the slot while the automation moves the sound on.
  std::vector<Event> automation(240);
  for (std::uint32_t i = 0; i < automation.size(); ++i) {
    automation[i].offset = i;
    automation[i].parameter = param::threshold_db;
    automation[i].value = -static_cast<double>(i % 60);
    automation[i].order = i + 1;
  }
  Audio a(256);
  ASSERT_EQ(r.process(a.block, automation), 0);
  EXPECT_EQ(r.slot_state(), Runtime::kSubmitted);
  // This block has room and claims the load, but the automation has moved generation_ past the
  // load's base, so it fails instead of being applied.
  ASSERT_EQ(r.process(a.block, {}), 0);
  const Receipt receipt = r.receipt();
  EXPECT_EQ(receipt.ticket, ticket);
  EXPECT_EQ(receipt.status, Receipt::kFailed);
  EXPECT_EQ(receipt.result, kStale);
  // Still the ratio from before the load, not its 3.
  EXPECT_EQ(snapshot(r).values[param::ratio - 1], 2);
}

TEST(Runtime, LookaheadLoadWaitsForTheHostRestart) {
  Runtime r;
  ASSERT_EQ(r.prepare(bus()), 0);
  ASSERT_EQ(r.activate(), 0);
  SoundState s;
  s.values[param::threshold_db - 1] = -30;
  s.lookahead_ms = 5;
  // Extensions do not travel to the audio thread, so finding them again below shows that the
  // control side kept them while the load waited.
  s.extensions.push_back({0x80000001u, {1, 2, 3}});
  std::uint64_t ticket = 0;
  ASSERT_EQ(r.load(s, snapshot(r).generation, ticket, false), kPending);
  Audio a(128);
  ASSERT_EQ(r.process(a.block, {}), 0);
  Receipt receipt = r.receipt();
  EXPECT_EQ(receipt.status, Receipt::kUnfinished);
  EXPECT_EQ(receipt.result, kPending);
  EXPECT_EQ(snapshot(r).configuration.status, ConfigurationSnapshot::kWaiting);
  // The block leaves the slot at kCompleted; it was the collect() inside receipt() that moved it
  // on to kWaiting.
  EXPECT_EQ(r.slot_state(), Runtime::kWaiting);

  ASSERT_EQ(r.deactivate(), 0);
  EXPECT_EQ(r.activate(), kPending);  // until the change is adopted
  ASSERT_EQ(r.adopt_pending(), 0);
  SoundState now;
  std::uint64_t generation = 0;
  ASSERT_EQ(r.sound(now, generation), 0);
  EXPECT_EQ(now.lookahead_ms, 5);
  EXPECT_EQ(now.values[param::threshold_db - 1], -30);
  EXPECT_EQ(now.extensions, s.extensions);
  // 5 ms at 48 samples per millisecond.
  EXPECT_EQ(snapshot(r).latency, 240u);
  EXPECT_EQ(r.activate(), 0);
}

TEST(Runtime, WaitingChangeCancelledInactiveAtOnceAndActiveByTheAudioThread) {
  for (const bool active : {false, true}) {
    Runtime r;
    ASSERT_EQ(r.prepare(bus()), 0);
    ASSERT_EQ(r.activate(), 0);
    SoundState s;
    s.lookahead_ms = 2;
    std::uint64_t ticket = 0;
    ASSERT_EQ(r.load(s, snapshot(r).generation, ticket, false), kPending);
    Audio a(64);
    ASSERT_EQ(r.process(a.block, {}), 0);
    if (!active) {
      ASSERT_EQ(r.deactivate(), 0);
      // deactivate() has already collected the unfinished result, so the slot is waiting and the
      // cancel is carried out on this thread.
      EXPECT_EQ(r.cancel_pending(), 0);
    } else {
      EXPECT_EQ(r.cancel_pending(), kPending);
      // The cancel only raised a flag; this block sees it, rejects the configuration and completes
      // the command as stale.
      ASSERT_EQ(r.process(a.block, {}), 0);
    }
    const Receipt receipt = r.receipt();
    EXPECT_EQ(receipt.status, Receipt::kFailed) << active;
    EXPECT_EQ(receipt.result, kStale);
    // The slot is free because receipt() collected the failure first; before that it would read
    // kCompleted.
    EXPECT_EQ(r.slot_state(), Runtime::kIdle);
    EXPECT_EQ(snapshot(r).configuration.applied.lookahead_ms, 0);
    EXPECT_EQ(snapshot(r).configuration.status, ConfigurationSnapshot::kRejected);
  }
}

TEST(Runtime, FlushWhileInactiveAppliesEventsWithoutActivating) {
  Runtime r;
  ASSERT_EQ(r.prepare(bus()), 0);
  Event e;
  e.parameter = param::makeup_db;
  e.value = 6;
  const std::uint64_t g = snapshot(r).generation;
  ASSERT_EQ(r.flush({&e, 1}), 0);
  EXPECT_EQ(snapshot(r).values[param::makeup_db - 1], 6);
  // One step for the block that carried the event; activating the processor for it adds none.
  EXPECT_EQ(snapshot(r).generation, g + 1);
  Audio a(32);
  EXPECT_EQ(r.process(a.block, {}), 3);  // still inactive
}

TEST(Runtime, CloseMonitorTakesEffectAtTheNextBlockWhileActive) {
  Runtime r;
  ASSERT_EQ(r.prepare(bus()), 0);
  std::uint64_t ticket = 0;
  ASSERT_EQ(r.monitor(kMonitorDelta, ticket), 0);
  EXPECT_EQ(snapshot(r).monitor, kMonitorDelta);
  ASSERT_EQ(r.activate(), 0);
  r.close_monitor();
  // The request is only a flag so far, so the published mode has not changed.
  EXPECT_EQ(snapshot(r).monitor, kMonitorDelta);
  Audio a(32);
  ASSERT_EQ(r.process(a.block, {}), 0);
  EXPECT_EQ(snapshot(r).monitor, kMonitorNormal);
  EXPECT_EQ(r.monitor(3, ticket), 1);
}

TEST(Runtime, AudioPathAllocatesNothing) {
  Runtime r;
  ASSERT_EQ(r.prepare(bus()), 0);
  ASSERT_EQ(r.activate(), 0);
  SoundState s;
  s.values[param::ratio - 1] = 8;
  std::uint64_t ticket = 0;
  // The load keeps the lookahead of 0, so the next block merges it as parameter edits instead of
  // leaving it to wait for a restart.
  ASSERT_EQ(r.load(s, snapshot(r).generation, ticket, false), kPending);
  Audio a(512);
  Event e;
  e.parameter = param::threshold_db;
  e.value = -12;
  {
    // Counts allocations on this thread only. The buffers, the event and the load are made before
    // it, and receipt(), which belongs to the control side, is called after it.
    test::AllocTrap trap(test::AllocTrap::Scope::ThisThread);
    ASSERT_EQ(r.process(a.block, {&e, 1}), 0);
    ASSERT_EQ(r.flush({&e, 1}), 0);
    ASSERT_EQ(r.process(a.block, {}), 0);
    EXPECT_EQ(trap.count(), 0u);
  }
  EXPECT_EQ(r.receipt().status, Receipt::kApplied);
}

// The audio thread runs blocks while the control side edits, loads and reads:
// every snapshot read is consistent and every command gets its receipt.
TEST(RuntimeConcurrency, ControlSideAndAudioThreadShareTheSlotAndSnapshots) {
  Runtime r;
  ASSERT_EQ(r.prepare(bus()), 0);
  ASSERT_EQ(r.activate(), 0);
  std::atomic<bool> stop{false};
  zendri::test::ScopedThreads audio([&] { stop = true; });
  audio.start([&] {
    Audio a(64);
    while (!stop.load()) {
      ASSERT_EQ(r.process(a.block, {}), 0);
      std::this_thread::yield();
    }
  });
  int applied = 0;
  for (int i = 0; i < 300; ++i) {
    RuntimeSnapshot s;
    if (r.read_snapshot(s) != 0) continue;
    ASSERT_EQ(s.configuration.applied.main.sample_rate, 48000);
    const Edit e{param::threshold_db, 0, -static_cast<double>(i % 60)};
    std::uint64_t ticket = 0;
    const int code = r.edit({&e, 1}, s.generation, ticket);
    ASSERT_TRUE(code == kPending || code == kBusy || code == kStale) << code;
    // Waiting for the receipt also frees the slot, since receipt() collects the result, so the
    // next round can submit again.
    if (code == kPending) {
      while (r.receipt().status == Receipt::kUnfinished) std::this_thread::yield();
      applied += r.receipt().status == Receipt::kApplied;
    }
    SoundState sound;
    std::uint64_t g = 0;
    // The result is ignored because kPending is a proper outcome here: the audio thread may
    // publish during all three attempts.
    r.sound(sound, g);
    HistoryFrame f;
    r.history().read(f);
  }
  stop = true;
  audio.join();
  // The loop accepts busy and stale answers, so without this check the test could pass with no
  // edit applied at all.
  EXPECT_GT(applied, 0);
}

}  // namespace
}  // namespace zendri::compressor
