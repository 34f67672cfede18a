/*
 * Exercises the standalone runtime and its audition output, from creation and start/stop rules to
 * render limits, muting and a real stream on a JACK server. Outside the JACK test no audio thread
 * runs: the tests call render themselves, so an event or panic sent to the bridge takes effect at
 * the next pull. The output backend is process-wide state, so the test that installs its own puts
 * the default back before it ends.
 */
#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "engine/core/jack_test_server.h"
#include "platform/audio_system/audio_system_turn.h"
#include "synth/editor/audition_output.h"
#include "synth/editor/bridge_test_support.h"
#include "synth/state/codec.h"
#include "synth/state/presets_api.h"
#include "tests/support/alloc_trap.h"

namespace {

using zendri_synth::editor::test::note_event;
namespace editor = zendri_synth::editor;

// An output pulled by the test itself.
struct ManualOutput {
  // The counters are static because a backend is two bare function pointers with no context of its
  // own; a test resets them before counting.
  static int opened;
  static int closed;
  static void* open(ZS_Editor* bridge) {
    ++opened;
    // A null handle would mean a failed start, so the bridge serves as a handle that is not null.
    return bridge;
  }
  static void close(void*) { ++closed; }
};
int ManualOutput::opened = 0;
int ManualOutput::closed = 0;
constexpr editor::OutputBackend kManual = {ManualOutput::open, ManualOutput::close};

// Owns one standalone bridge together with the sound saved at its creation. The constructor only
// records the status, so a test that depends on creation has to check it; the destructor also
// stops an output still running.
struct Standalone {
  Standalone() : sound(65536) {
    status = zs_editor_standalone(&bridge, sound.data(), sound.size(), &length);
    sound.resize(length);
  }
  ~Standalone() { zs_editor_destroy(bridge); }
  // One pull of `frames` frames; the largest absolute sample.
  float pull(uint32_t frames = 256) {
    // The 9.0 fill makes a channel that render left unwritten show up as a peak of 9.
    left.assign(frames, 9.0f);
    right.assign(frames, 9.0f);
    float* buffers[2] = {left.data(), right.data()};
    EXPECT_EQ(editor::render(bridge, frames, buffers, 2), 0);
    float peak = 0.0f;
    for (uint32_t i = 0; i < frames; ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    return peak;
  }
  // A fresh readback copy (an older one not yet collected is dropped).
  ZS_EditorPoll observe() {
    // An uncollected copy keeps the bridge from publishing another, so this first poll clears it.
    // The request is then served by the block that pull runs, and the second poll must find it
    // ready.
    ZS_EditorPoll poll{};
    zs_editor_poll(bridge, &poll);
    zs_editor_observe(bridge);
    pull();
    EXPECT_EQ(zs_editor_poll(bridge, &poll), 0u);
    return poll;
  }

  ZS_Editor* bridge = nullptr;
  std::vector<uint8_t> sound;
  uint64_t length = 0;
  uint32_t status = 0;
  std::vector<float> left, right;
};

// Goes to the runtime table directly, not through the bridge: it requests a snapshot, runs one
// 64-frame block, then takes the device form (2) and decodes it. The bridge's own state call takes
// form 1.
std::string device_identity(ZS_Editor* bridge) {
  const ZS_RuntimeApi* t = bridge->runtime_table;
  EXPECT_EQ(t->request_snapshot(bridge->runtime), 0u);
  std::vector<float> l(64), r(64);
  const ZS_RuntimeBlock b = zendri_synth::editor::test::make_block(64, l.data(), r.data());
  ZS_RuntimeReadback readback{};
  t->process(bridge->runtime, &b, &readback);
  std::vector<uint8_t> blob(65536);
  uint64_t length = 0;
  EXPECT_EQ(t->take_snapshot(bridge->runtime, 2, blob.data(), blob.size(), &length, &readback), 0u);
  auto device = std::make_unique<zendri_synth::state::DeviceState>();
  EXPECT_EQ(zendri_synth::state::decode_device(std::span<const uint8_t>(blob.data(), length), *device), 0);
  return device->identity;
}

TEST(Audition, StandaloneRuntimeOwnsItsRuntime) {
  Standalone a, b;
  ASSERT_EQ(a.status, 0u);
  ASSERT_EQ(b.status, 0u);
  EXPECT_EQ(a.bridge->owned, 1);
  ZS_PresetInfo info;
  ASSERT_EQ(zs_presets_inspect(a.sound.data(), a.sound.size(), &info), 0);
  EXPECT_EQ(info.origin, 0u);
  EXPECT_EQ(device_identity(a.bridge), "e4d679b1-d3af-4d5f-8f04-276d2c8a78b9");
  EXPECT_EQ(device_identity(b.bridge), "e4d679b1-d3af-4d5f-8f04-276d2c8a78b9");

  ZS_Editor* bridge = nullptr;
  // Sixteen bytes cannot hold the saved state, so creation fails before a bridge is attached and
  // the out pointer keeps its null.
  std::vector<uint8_t> small(16);
  uint64_t length = 0;
  EXPECT_EQ(zs_editor_standalone(&bridge, small.data(), small.size(), &length), 4u);
  EXPECT_EQ(bridge, nullptr);
  EXPECT_EQ(zs_editor_standalone(nullptr, small.data(), small.size(), &length), 1u);
  EXPECT_EQ(zs_editor_standalone(&bridge, nullptr, 0, &length), 1u);
}

TEST(Audition, OutputStartsOnlyForItsOwnRuntime) {
  editor::set_output_backend(&kManual);
  Standalone s;
  ManualOutput::opened = ManualOutput::closed = 0;
  EXPECT_EQ(zs_editor_audio_start(s.bridge), 0u);
  EXPECT_EQ(zs_editor_audio_start(s.bridge), 256u);
  zs_editor_audio_stop(s.bridge);
  zs_editor_audio_stop(s.bridge);
  EXPECT_EQ(zs_editor_audio_start(s.bridge), 0u);
  // The refused second start never reached open, and the second stop found no output unit, hence
  // two opens and one close.
  EXPECT_EQ(ManualOutput::opened, 2);
  EXPECT_EQ(ManualOutput::closed, 1);

  zendri_synth::editor::test::LiveRuntime foreign;
  EXPECT_EQ(zs_editor_audio_start(foreign.bridge), 256u);
  // Bypass returns early for a bridge that does not own its runtime, so it neither mutes nor
  // raises a panic or a readback request.
  zs_editor_audio_bypass(foreign.bridge, 1);
  EXPECT_EQ(foreign.bridge->muted.load(), 0u);
  ZS_EditorPoll poll;
  foreign.run();
  EXPECT_EQ(zs_editor_poll(foreign.bridge, &poll), 258u);  // no panic was asked for
  EXPECT_EQ(zs_editor_audio_start(nullptr), 256u);
  // s still has an output open here. Its destructor closes it through kManual all the same,
  // because each output remembers the backend that opened it.
  editor::set_output_backend(nullptr);
}

TEST(Audition, RenderRefusesRequestsItCannotServe) {
  Standalone s;
  std::vector<float> l(8193, 3.0f), r(8193, 3.0f);
  float* buffers[2] = {l.data(), r.data()};
  EXPECT_EQ(editor::render(s.bridge, 8193, buffers, 2), -50);
  EXPECT_EQ(editor::render(s.bridge, 256, buffers, 1), -50);
  EXPECT_EQ(editor::render(s.bridge, 256, buffers, 3), -50);
  EXPECT_TRUE(std::all_of(l.begin(), l.end(), [](float x) { return x == 3.0f; }));
  EXPECT_EQ(editor::render(s.bridge, 8192, buffers, 2), 0);
  EXPECT_EQ(l[0], 0.0f);
}

TEST(Audition, RenderDoesNotAllocate) {
  Standalone s;
  uint64_t serial = 0;
  const ZS_Event on = note_event(ZS_EVENT_NOTE_ON, 57);
  ASSERT_EQ(zs_editor_send(s.bridge, &on, 1, &serial), 0u);
  s.pull();
  std::vector<float> l(512), r(512);
  float* buffers[2] = {l.data(), r.data()};
  // Buffers are allocated and the note is taken before the trap is set, so it covers blocks with
  // the note already delivered. render is called directly because pull would grow its vectors for
  // 512 frames.
  zendri::test::AllocTrap trap;
  for (int i = 0; i < 8; ++i) editor::render(s.bridge, 512, buffers, 2);
  zs_editor_audio_bypass(s.bridge, 1);
  editor::render(s.bridge, 512, buffers, 2);
  EXPECT_EQ(trap.count(), 0u);
}

TEST(Audition, MutingReleasesTheNoteAndSilencesTheOutput) {
  Standalone s;
  uint64_t serial = 0;
  const ZS_Event on = note_event(ZS_EVENT_NOTE_ON, 57);
  ASSERT_EQ(zs_editor_send(s.bridge, &on, 1, &serial), 0u);
  float loudest = 0.0f;
  for (int i = 0; i < 8; ++i) loudest = std::max(loudest, s.pull());
  EXPECT_GT(loudest, 0.01f);
  zs_editor_audio_bypass(s.bridge, 1);
  // Muting clears the buffers after the runtime has processed the block, so this pull is silent
  // and still carries out the panic that releases the note.
  EXPECT_EQ(s.pull(), 0.0f);
  ZS_EditorPoll poll = s.observe();
  EXPECT_EQ(poll.readback.held_notes, 0u);
  zs_editor_audio_bypass(s.bridge, 0);
  // The released note only fades; it does not start again.
  for (int i = 0; i < 200; ++i) s.pull();
  // The 200 pulls cover 51,200 frames, a little over a second at 48 kHz, for the release to
  // finish.
  poll = s.observe();
  EXPECT_EQ(poll.readback.held_notes, 0u);
  EXPECT_EQ(poll.readback.active_voices, 0u);
  EXPECT_EQ(s.pull(), 0.0f);
}

TEST(Audition, PlaysThroughTheJackDummyDevice) {
  zendri::test::JackTestServer server;
  const std::string error = server.start();
  if (!error.empty()) GTEST_SKIP() << error;
  editor::set_output_backend(nullptr);
  // The default output the audition opens is the JACK server's.
  ASSERT_TRUE(zendri::test::look_again_for_jack([] {
    // A successful count is paired with a release, so this look leaves no user behind for the
    // audition's own start.
    if (zendri_audio_system_count(1, nullptr, 0) != 0) return false;
    const PaDeviceInfo* device = Pa_GetDeviceInfo(Pa_GetDefaultOutputDevice());
    const bool jack = device != nullptr && Pa_GetHostApiInfo(device->hostApi)->type == paJACK;
    zendri_audio_system_release();
    return jack;
  })) << "no default output on the JACK server " << server.name();
  Standalone s;
  ASSERT_TRUE(zendri::test::look_again_for_jack([&] { return zs_editor_audio_start(s.bridge) == 0; }))
      << "the audition found no output to start";
  uint64_t serial = 0;
  const ZS_Event on = note_event(ZS_EVENT_NOTE_ON, 60);
  ASSERT_EQ(zs_editor_send(s.bridge, &on, 1, &serial), 0u);
  // The device's own thread takes the note and reports the sound.
  // The deadline only ends a run that went wrong: a loaded machine's server
  // may take seconds to run its first cycles.
  float peak = 0.0f;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (peak == 0.0f && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ZS_EditorPoll poll;
    // Early blocks may still be silent, so a copy with a zero peak is not an answer and the loop
    // asks for another.
    if (zs_editor_poll(s.bridge, &poll) == 0) peak = std::max(poll.peak_left, poll.peak_right);
    zs_editor_observe(s.bridge);
  }
  // Only one send was made, so the last serial consumed must be its own.
  EXPECT_EQ(zs_editor_consumed(s.bridge), serial);
  EXPECT_GT(peak, 0.0f);
  zs_editor_audio_stop(s.bridge);
  EXPECT_EQ(s.bridge->output_unit, nullptr);
  // Start and stop alternate freely.
  ASSERT_TRUE(zendri::test::look_again_for_jack([&] { return zs_editor_audio_start(s.bridge) == 0; }));
  // A device that dies under the output does not hang its stop.
  server.stop();
  // Running the stop on another thread lets the test time it. The stop may abandon the dead stream
  // and strand the audio system for the process, so a test that needs a PortAudio stream should
  // not follow this one.
  auto stopped = std::async(std::launch::async, [&] { zs_editor_audio_stop(s.bridge); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(s.bridge->output_unit, nullptr);
}

}  // namespace
