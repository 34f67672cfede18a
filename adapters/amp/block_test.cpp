// block-result: a block whose events the runtime refuses is rendered again
// without them, never left silent.
#include "adapters/amp/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zendri::amp {
namespace {

constexpr std::uint32_t kCabinet = 0x4001, kCalibration = 0x5001, kBass = 0x3001;

// Refuses a block holding an enable of a feature the sound lacks or an event
// it does not take (value 99), as the runtime does; fails outright on a
// block marked by `fail`.
struct Runtime {
  std::vector<std::vector<zendri_amp_event>> calls;
  bool fail = false;
};
Runtime* current = nullptr;

std::uint32_t fake_process(zendri_amp_instance*, const zendri_amp_audio* audio) {
  current->calls.emplace_back(audio->events, audio->events + audio->event_count);
  if (current->fail) return ZENDRI_AMP_PROCESS_FAILED;
  for (std::uint32_t i = 0; i < audio->event_count; ++i) {
    const zendri_amp_event& e = audio->events[i];
    if (((e.id == kCabinet || e.id == kCalibration) && e.value != 0.0f) || e.value == 99.0f)
      return ZENDRI_AMP_INVALID_ARGUMENT;
  }
  return ZENDRI_AMP_OK;
}

zendri_amp_event at(std::uint32_t id, float value, std::uint32_t frame) { return {id, frame, 0, 0, value, 0, 0}; }

TEST(AmpBlock, RefusedEventsAreDroppedAndTheBlockRendered) {
  struct Case {
    const char* what;
    std::vector<zendri_amp_event> events;
    bool fail;
    std::uint32_t result;
    std::size_t calls;
    std::vector<std::uint32_t> kept;  // ids of the last call's events
    std::uint64_t dropped = 0;
  };
  const Case cases[] = {
      {"accepted at once", {at(kBass, 3, 0), at(kCabinet, 0, 5)}, false, ZENDRI_AMP_OK, 1, {kBass, kCabinet}},
      {"an enable the sound lacks", {at(kBass, 3, 0), at(kCabinet, 1, 5), at(kCalibration, 1, 7)}, false,
       ZENDRI_AMP_OK, 2, {kBass}, 2},
      // Only the refused event is lost: the valid bass 3 at 4 goes in.
      {"an event refused for another reason", {at(kBass, 99, 0), at(kBass, 3, 4)}, false, ZENDRI_AMP_OK, 3, {kBass}, 1},
      {"one refused among several", {at(kBass, 2, 0), at(kBass, 99, 3), at(kCabinet, 0, 5), at(kBass, 4, 6)}, false,
       ZENDRI_AMP_OK, 4, {kBass, kCabinet, kBass}, 1},
      {"both", {at(kCabinet, 1, 0), at(kBass, 99, 2)}, false, ZENDRI_AMP_OK, 3, {}, 2},
      {"two refused", {at(kBass, 99, 0), at(kBass, 99, 2), at(kBass, 3, 4)}, false, ZENDRI_AMP_OK, 5, {}, 3},
      {"another failure is passed on", {at(kBass, 3, 0)}, true, ZENDRI_AMP_PROCESS_FAILED, 1, {kBass}},
  };
  zendri_amp_api api{};
  api.process = fake_process;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime runtime;
    runtime.fail = c.fail;
    current = &runtime;
    std::vector<zendri_amp_event> events = c.events;
    float in[8] = {}, left[8], right[8];
    zendri_amp_audio audio{sizeof audio, 8, static_cast<std::uint32_t>(events.size()), 1, {in, nullptr},
                           {left, right}, events.data()};
    std::uint64_t dropped = 0;
    EXPECT_EQ(process_block(api, nullptr, audio, events.data(), &dropped), c.result);
    ASSERT_EQ(runtime.calls.size(), c.calls);
    std::vector<std::uint32_t> kept;
    std::vector<std::uint32_t> frames;
    for (const zendri_amp_event& e : runtime.calls.back()) {
      kept.push_back(e.id);
      frames.push_back(e.frame);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    EXPECT_EQ(dropped, c.dropped);
  }
}

std::uint32_t fake_flush(zendri_amp_instance*, const zendri_amp_event* events, std::uint32_t count) {
  current->calls.emplace_back(events, events + count);
  if (current->fail) return ZENDRI_AMP_BUSY;
  for (std::uint32_t i = 0; i < count; ++i) {
    const zendri_amp_event& e = events[i];
    if (e.frame != 0) return ZENDRI_AMP_INVALID_ARGUMENT;
    if (((e.id == kCabinet || e.id == kCalibration) && e.value != 0.0f) || e.value == 99.0f)
      return ZENDRI_AMP_INVALID_ARGUMENT;
  }
  return ZENDRI_AMP_OK;
}

// Found by the torture host (block-result): a host's flush (a VST3 block of no
// frames, a CLAP parameter flush) that carried an enable the sound lacks was
// refused whole, and every other change it carried was lost with it, where a
// rendered block keeps them.
TEST(AmpBlock, AFlushKeepsWhatARenderedBlockKeeps) {
  struct Case {
    const char* what;
    std::vector<zendri_amp_event> events;
    bool fail;
    std::uint32_t result;
    std::vector<std::vector<std::uint32_t>> calls;  // ids of each call's events
  };
  const Case cases[] = {
      {"accepted at once", {at(kBass, 3, 4), at(kCabinet, 0, 5)}, false, ZENDRI_AMP_OK, {{kBass, kCabinet}}},
      {"an enable the sound lacks", {at(kCalibration, 1, 0), at(kBass, 3, 2), at(kCabinet, 1, 7)}, false,
       ZENDRI_AMP_OK, {{kCalibration, kBass, kCabinet}, {kBass}}},
      {"only enables", {at(kCabinet, 1, 0)}, false, ZENDRI_AMP_OK, {{kCabinet}}},
      {"refused for another reason", {at(kBass, 99, 0), at(kCabinet, 1, 0)}, false, ZENDRI_AMP_INVALID_ARGUMENT,
       {{kBass, kCabinet}, {kBass}}},
      {"another failure is passed on", {at(kBass, 3, 0)}, true, ZENDRI_AMP_BUSY, {{kBass}}},
  };
  zendri_amp_api api{};
  api.flush = fake_flush;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime runtime;
    runtime.fail = c.fail;
    current = &runtime;
    std::vector<zendri_amp_event> events = c.events;
    EXPECT_EQ(flush_events(api, nullptr, events.data(), static_cast<std::uint32_t>(events.size())), c.result);
    std::vector<std::vector<std::uint32_t>> calls;
    for (const auto& call : runtime.calls) {
      calls.emplace_back();
      for (const zendri_amp_event& e : call) calls.back().push_back(e.id);
    }
    EXPECT_EQ(calls, c.calls);
  }
  // More than one chunk: the enable is dropped from its own chunk only.
  Runtime runtime;
  current = &runtime;
  std::vector<zendri_amp_event> events(ZENDRI_AMP_MAX_EVENTS + 3, at(kBass, 3, 1));
  events[ZENDRI_AMP_MAX_EVENTS + 1] = at(kCabinet, 1, 0);
  EXPECT_EQ(flush_events(api, nullptr, events.data(), static_cast<std::uint32_t>(events.size())), ZENDRI_AMP_OK);
  ASSERT_EQ(runtime.calls.size(), 3u);
  EXPECT_EQ(runtime.calls[0].size(), ZENDRI_AMP_MAX_EVENTS);
  EXPECT_EQ(runtime.calls[2].size(), 2u);
}

}  // namespace
}  // namespace zendri::amp
