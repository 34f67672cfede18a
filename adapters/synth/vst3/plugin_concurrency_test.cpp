// A host restoring and saving state on one thread while its audio thread
// plays notes and moves a parameter in every other block: a block that meets
// a restore cutting a sound change short is counted and hands what it
// carried to the next block; nothing the host sent is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <span>
#include <thread>
#include <vector>

#include "adapters/synth/editor.h"
#include "adapters/synth/presets.h"
#include "adapters/synth/vst3/plugin.h"
#include "platform/vst3/host_objects.h"
#include "synth/state/codec.h"
#include "tests/support/vst3_test_host.h"
#include "tests/support/scoped_threads.h"

namespace zendri_synth::formats::vst3 {
namespace {

using namespace zendri::test::vst3_host;
constexpr int32 kFrames = 64;
constexpr uint32_t kCutoff = 1026;

unsigned row_of(uint32_t id) {
  for (unsigned i = 0; i < kSynthParameters; ++i)
    if (parameter_info(i)->id == id) return i;
  return kSynthParameters;
}

TEST(SynthPluginConcurrency, BlocksMeetingRestoresLoseNoNoteOrValue) {
  std::vector<std::vector<uint8_t>> states;
  for (int k = 0; k < 3; ++k) {
    Processor source;
    ASSERT_TRUE(source.cache(1, -10.0 - 5.0 * k));
    states.push_back(source.save());
  }
  Plugin* plugin = Plugin::create();
  ASSERT_NE(plugin, nullptr);
  Handler handler;
  ASSERT_EQ(plugin->initialize(nullptr), kResultOk);
  ASSERT_EQ(plugin->setComponentHandler(&handler), kResultOk);
  ProcessSetup setup{kOffline, kSample32, kFrames, 48000.0};
  ASSERT_EQ(plugin->setupProcessing(setup), kResultOk);
  ASSERT_EQ(plugin->setActive(true), kResultOk);
  ASSERT_EQ(plugin->setProcessing(true), kResultOk);
  const unsigned cutoff = row_of(kCutoff);
  ASSERT_LT(cutoff, kSynthParameters);

  std::atomic<bool> done{false};
  std::atomic<int> blocks{0};
  int failed = 0, handed_on = 0, lost_values = 0, lost_notes = 0, checked = 0, waited = 0;
  zendri::test::ScopedThreads audio([&] { done.store(true, std::memory_order_release); });
  audio.start([&] {
    InstrumentBlock b(kFrames);
    double expected = 0.0;
    bool sent_since_played = false;
    uint64_t generation = 0, superseded = 0;
    // Even blocks start a note and move the cutoff; odd blocks end the note
    // of three blocks before, so a note started in a lost block would leave
    // nothing held behind it.
    for (int n = 0; !done.load(std::memory_order_acquire) || n < 400; ++n) {
      Events events;
      Changes changes;
      const int16 key = static_cast<int16>(20 + n % 80);
      if (n % 2 == 0) {
        events.on(n % kFrames, key, 0.8f, n);
        double normalized = 0.0;
        ASSERT_EQ(zs_v1_to_normalized(kCutoff, &normalized, 200.0 + (n % 1000) * 10.0), 0);
        changes.add(kCutoff, {{(n * 7) % kFrames, normalized}});
        expected = plain(kCutoff, normalized);
        sent_since_played = true;
      } else if (n >= 3) {
        events.off(0, static_cast<int16>(20 + (n - 3) % 80), n - 3);
      }
      b.data.inputEvents = &events;
      b.data.inputParameterChanges = &changes;
      if (plugin->process(b.data) != kResultOk) ++failed;
      if (plugin->host.handed_on()) {
        ++handed_on;
        continue;
      }
      // Values given while a restore is held wait behind it and play once
      // it is in; those still waiting when a newer restore comes go with it.
      if (plugin->host.values_waiting() > 0) {
        ++waited;
      } else {
        if (plugin->host.values_superseded() != superseded && n % 2 != 0) {
          expected = plugin->host.audio_values[cutoff];
          sent_since_played = false;
        }
        superseded = plugin->host.values_superseded();
      }
      // What the block played: the cutoff last sent, unless a restore landed
      // in a block that moved nothing.
      const uint64_t now = plugin->host.accepted_generation.load(std::memory_order_acquire);
      if (plugin->host.values_waiting() > 0) {
        // Checked at the block that plays them.
      } else if (sent_since_played || now == generation) {
        ++checked;
        if (plugin->host.audio_values[cutoff] != expected) ++lost_values;
      } else {
        expected = plugin->host.audio_values[cutoff];
      }
      generation = now;
      if (plugin->host.values_waiting() == 0) sent_since_played = false;
      // The note the last even block started is held by the host's tracker.
      const int started = n % 2 == 0 ? n : n - 1;
      bool held = false;
      for (const auto& e : plugin->notes.entries()) held = held || (e.live && e.key_down && e.note_id == started);
      if (!held) ++lost_notes;
      blocks.fetch_add(1, std::memory_order_release);
    }
  });
  for (int i = 0; i < 600 || blocks.load(std::memory_order_acquire) < 400; ++i) {
    zendri::vst3::MemoryStream in(states[static_cast<size_t>(i) % states.size()]);
    ASSERT_EQ(plugin->setState(&in), kResultOk);
    zendri::vst3::MemoryStream out;
    ASSERT_EQ(plugin->getState(&out), kResultOk);
    // The restore, or what plays since it landed: the audio thread moves
    // only the cutoff.
    std::span<const uint8_t> sound;
    bool bypass = true;
    state::Patch saved{};
    ASSERT_TRUE(unwrap_state(out.bytes(), sound, bypass));
    ASSERT_EQ(state::decode_patch(sound, saved), 0);
    ASSERT_EQ(saved.values[row_of(1)], -10.0 - 5.0 * static_cast<double>(i % 3)) << i;
    if (i % 16 == 0) std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  audio.join();
  EXPECT_EQ(failed, 0) << "every block answers";
  EXPECT_EQ(static_cast<uint64_t>(handed_on), plugin->host.refused_blocks.load()) << "and a refused one is counted";
  EXPECT_EQ(lost_values, 0) << checked << " blocks checked, " << handed_on << " handed on, " << waited
                            << " waited behind a restore";
  EXPECT_EQ(lost_notes, 0);
  plugin->setProcessing(false);
  plugin->setActive(false);
  plugin->terminate();
  plugin->release();
}

std::vector<double> synth_values(Plugin* p) {
  std::vector<double> v;
  for (unsigned i = 0; i < kSynthParameters; ++i) v.push_back(p->getParamNormalized(parameter_info(i)->id));
  return v;
}

// With the host's audio thread running blocks back to back: the editor loads
// a sound (it waits for its block), the host restores its state at once (the
// runtime busy: the state is held, perhaps not yet sent) and then changes
// the program. The program change is taken and, as the later word, plays in
// the end: the held state never lands over it.
TEST(SynthPluginConcurrency, AProgramChangeBehindAHeldStateRacingBlocks) {
  const auto program_value = [](Plugin* p, int32 program) {
    for (int32 i = 0; i < p->getParameterCount(); ++i) {
      ParameterInfo info;
      if (p->getParameterInfo(i, info) == kResultOk && info.id == kPresetId)
        return double(program) / double(info.stepCount);
    }
    return -1.0;
  };
  Plugin* ref = Plugin::create();
  ASSERT_NE(ref, nullptr);
  ASSERT_EQ(ref->initialize(nullptr), kResultOk);
  const double five = program_value(ref, 5);
  ASSERT_GT(five, 0.0);
  ASSERT_EQ(ref->setParamNormalized(kPresetId, five), kResultOk);
  const std::vector<double> program = synth_values(ref);
  ref->terminate();
  ref->release();
  std::vector<uint8_t> other;
  std::string error;
  ASSERT_TRUE(presets::factory_patch(7, other, error)) << error;

  int refused = 0, lost = 0;
  for (int round = 0; round < 60; ++round) {
    Plugin* plugin = Plugin::create();
    ASSERT_NE(plugin, nullptr);
    Handler handler;
    ASSERT_EQ(plugin->initialize(nullptr), kResultOk);
    ASSERT_EQ(plugin->setComponentHandler(&handler), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, kFrames, 48000.0};
    ASSERT_EQ(plugin->setupProcessing(setup), kResultOk);
    ASSERT_EQ(plugin->setActive(true), kResultOk);
    ASSERT_EQ(plugin->setProcessing(true), kResultOk);
    InstrumentBlock b(kFrames);
    b.data.inputEvents = nullptr;
    b.data.inputParameterChanges = nullptr;
    ASSERT_EQ(plugin->process(b.data), kResultOk);
    double n = 0;
    ASSERT_EQ(zs_v1_to_normalized(1, &n, -18.0), 0);
    ASSERT_EQ(plugin->setParamNormalized(1, n), kResultOk);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(plugin->process(b.data), kResultOk);
    zendri::vst3::MemoryStream host_state;
    ASSERT_EQ(plugin->getState(&host_state), kResultOk);
    tresult changed = kResultFalse;
    {
      Editor editor(plugin->host, plugin->callbacks());
      std::atomic<bool> done{false};
      std::atomic<uint64_t> blocks{0};
      zendri::test::ScopedThreads audio([&] { done.store(true, std::memory_order_release); });
      audio.start([&] {
        InstrumentBlock ab(kFrames);
        ab.data.inputEvents = nullptr;
        ab.data.inputParameterChanges = nullptr;
        while (!done.load(std::memory_order_acquire)) {
          plugin->process(ab.data);
          blocks.fetch_add(1, std::memory_order_release);
        }
      });
      ZS_UIHostCommand c{};
      c.kind = 3;
      c.data = other.data();
      c.data_size = uint32_t(other.size());
      uint64_t out = 0;
      editor.command(c, out);
      zendri::vst3::MemoryStream in(host_state.bytes());
      ASSERT_EQ(plugin->setState(&in), kResultOk);
      changed = plugin->setParamNormalized(kPresetId, five);
      // Blocks enough for whatever was on its way to land, and the hold's
      // retry thread time to send what it still holds.
      const uint64_t until = blocks.load(std::memory_order_acquire) + 200;
      while (blocks.load(std::memory_order_acquire) < until) std::this_thread::yield();
      audio.stop_and_join();
    }
    // Whatever the hold still has is sent now, and plays.
    zendri::vst3::MemoryStream saved;
    ASSERT_EQ(plugin->getState(&saved), kResultOk);
    for (int k = 0; k < 20; ++k) ASSERT_EQ(plugin->process(b.data), kResultOk);
    const std::vector<double> now = synth_values(plugin);
    int differ = 0;
    for (size_t i = 0; i < now.size(); ++i) differ += now[i] != program[i];
    if (changed != kResultOk) {
      ++refused;
    } else if (differ != 0) {
      ++lost;
      std::printf("round %d: program change taken, yet %d values differ from the program\n", round, differ);
    }
    plugin->setProcessing(false);
    plugin->setActive(false);
    plugin->terminate();
    plugin->release();
  }
  EXPECT_EQ(refused, 0) << "program changes refused behind the held state";
  EXPECT_EQ(lost, 0) << "program changes taken, then played over by the older state";
}

}  // namespace
}  // namespace zendri_synth::formats::vst3
