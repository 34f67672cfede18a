// The format core: lifecycle, long-block splitting, state and preset loads
// with their refusal texts, and host states that supersede pending changes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "compressor/format_core.h"
#include "compressor/presets.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/source_dir.h"

namespace zendri::compressor::format {
namespace {

namespace fs = std::filesystem;

struct Buffers {
  std::vector<float> in[2], out[2];
  AudioBlock block;
  explicit Buffers(std::uint32_t frames) {
    for (int c = 0; c < 2; ++c) {
      in[c].resize(frames);
      for (std::uint32_t i = 0; i < frames; ++i) in[c][i] = 0.8f * std::sin(0.01f * i + c);
      out[c].assign(frames, 0.0f);
      block.inputs[c] = in[c].data();
      block.outputs[c] = out[c].data();
    }
    block.frames = frames;
  }
};

std::unique_ptr<Core> running(std::uint32_t frames) {
  auto core = std::make_unique<Core>();
  EXPECT_EQ(core->prepare(48000, frames, {2, 2}), 0);
  EXPECT_EQ(core->activate(), 0);
  EXPECT_EQ(core->start(), 0);
  return core;
}

TEST(FormatCore, PrepareAndLifecycleRules) {
  Core core;
  EXPECT_EQ(core.prepare(48000, 0, {2, 2}), 2);
  EXPECT_EQ(core.prepare(48000, 512, {3, 2}), 2);
  EXPECT_EQ(core.prepare(48000, 512, {2, 3}), 2);
  EXPECT_EQ(core.prepare(22050, 512, {2, 2}), 2);
  EXPECT_EQ(core.prepare(48000, 65537, {2, 2}), 2);
  EXPECT_EQ(core.prepare(44100, 65536, {2, 2}), 0);
  EXPECT_EQ(core.max_frames(), 65536u);
  RuntimeSnapshot s;
  ASSERT_EQ(core.runtime().read_snapshot(s), 0);
  EXPECT_EQ(s.configuration.applied.main.max_frames, 4096u);
  EXPECT_EQ(core.reset_audio(), 3);
  EXPECT_EQ(core.start(), 3);
  Buffers b(1);
  EXPECT_EQ(core.process(b.block, {}, 0, 0), 3);  // not started
  Event e;
  e.parameter = param::ratio;
  e.value = 5;
  EXPECT_EQ(core.process(AudioBlock{}, {&e, 1}, 0, 0), 0);  // a flush goes through
  ASSERT_EQ(core.activate(), 0);
  EXPECT_EQ(core.prepare(48000, 512, {2, 2}), 3);
  EXPECT_EQ(core.start(), 0);
  EXPECT_EQ(core.start(), 3);
}

TEST(FormatCore, LongBlocksSplitIntoPiecesWithRunningRamps) {
  // 8192 frames through the core against the runtime given the two pieces by
  // hand: a ramp at 4000 over 200 frames continues at 0 with position 96.
  auto core = running(8192);
  auto reference = running(4096);
  Buffers whole(8192), first(4096), second(4096);
  for (int c = 0; c < 2; ++c) {
    std::copy(whole.in[c].begin(), whole.in[c].begin() + 4096, first.in[c].begin());
    std::copy(whole.in[c].begin() + 4096, whole.in[c].end(), second.in[c].begin());
  }
  Event set, ramp;
  set.offset = 100;
  set.parameter = param::threshold_db;
  set.value = -30;
  set.order = 1;
  ramp.offset = 4000;
  ramp.parameter = param::makeup_db;
  ramp.value = 0.9;
  ramp.ramp_start = 0.5;
  ramp.ramp_frames = 200;
  ramp.order = 2;
  const Event events[2] = {set, ramp};
  {
    test::AllocTrap trap(test::AllocTrap::Scope::ThisThread);
    ASSERT_EQ(core->process(whole.block, events, 0, 0), 0);
    EXPECT_EQ(trap.count(), 0u);
  }
  ASSERT_EQ(reference->process(first.block, events, 0, 0), 0);
  Event rest = ramp;
  rest.offset = 0;
  rest.ramp_position = 96;
  rest.order = 1;
  ASSERT_EQ(reference->process(second.block, {&rest, 1}, 0, 0), 0);
  for (int c = 0; c < 2; ++c) {
    ASSERT_EQ(std::memcmp(whole.out[c].data(), first.out[c].data(), 4096 * sizeof(float)), 0);
    ASSERT_EQ(std::memcmp(whole.out[c].data() + 4096, second.out[c].data(), 4096 * sizeof(float)), 0);
  }
}

TEST(FormatCore, ConstantChannelsAndOverlappingBuffers) {
  auto core = std::make_unique<Core>();
  ASSERT_EQ(core->prepare(48000, 512, {1, 2}), 0);
  ASSERT_EQ(core->activate(), 0);
  ASSERT_EQ(core->start(), 0);
  Buffers b(256);
  EXPECT_EQ(core->process(b.block, {}, 2, 0), 1);  // bit 1 on a mono layout
  b.in[0][0] = 0.5f;
  ASSERT_EQ(core->process(b.block, {}, 1, 0), 0);

  auto stereo = running(512);
  std::vector<float> shared(600);
  AudioBlock overlap = b.block;
  overlap.outputs[0] = shared.data();
  overlap.outputs[1] = shared.data() + 255;
  EXPECT_EQ(stereo->process(overlap, {}, 1, 0), 1);
}

TEST(FormatCore, StateSavesAndLoads) {
  Core a, b;
  SoundState s;
  s.values[param::ratio - 1] = 6;
  s.lookahead_ms = 1.5;
  s.extensions.push_back({0x80000002u, {9}});
  const EncodedState e = encode_state(s);
  ASSERT_EQ(a.load(e.bytes), 0);
  std::vector<std::uint8_t> bytes{1, 2, 3};
  ASSERT_TRUE(a.save(bytes));
  EXPECT_EQ(bytes, e.bytes);
  ASSERT_EQ(b.load(bytes), 0);
  EXPECT_EQ(a.latency(), 72u);
  std::vector<std::uint8_t> damaged = bytes;
  damaged[30] ^= 1;
  EXPECT_EQ(b.load(damaged), 1);
}

// A lookahead change from the editor, waiting for the host to restart.
void wait_for_lookahead(Core& core, Buffers& b) {
  editor::Command c = editor::Command::of(editor::Command::kLookahead);
  c.lookahead_ms = 4;
  ASSERT_EQ(core.endpoint().send(c), kPending);
  ASSERT_EQ(core.process(b.block, {}, 0, 0), 0);
  RuntimeSnapshot s;
  ASSERT_EQ(core.runtime().read_snapshot(s), 0);
  ASSERT_EQ(s.configuration.status, ConfigurationSnapshot::kWaiting);
}

TEST(FormatCore, HostStateSupersedesAPendingLookaheadChange) {
  auto core = running(512);
  Buffers b(512);
  ASSERT_NO_FATAL_FAILURE(wait_for_lookahead(*core, b));
  RuntimeSnapshot s;

  // The host restores a project state: accepted, and it is what the next
  // save returns, even before the audio thread has taken it.
  SoundState host;
  host.values[param::ratio - 1] = 12;
  const EncodedState e = encode_state(host);
  EXPECT_EQ(core->load(e.bytes), kPending);
  std::vector<std::uint8_t> saved;
  ASSERT_TRUE(core->save(saved));
  EXPECT_EQ(saved, e.bytes);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(core->process(b.block, {}, 0, 0), 0);
    ASSERT_TRUE(core->save(saved));  // each control call moves the host state on
    EXPECT_EQ(saved, e.bytes);
  }
  ASSERT_EQ(core->runtime().read_snapshot(s), 0);
  EXPECT_EQ(s.values[param::ratio - 1], 12);
  EXPECT_EQ(s.configuration.applied.lookahead_ms, 0);
  ASSERT_EQ(core->deactivate(), 0);
  EXPECT_EQ(core->latency(), 0u);  // the withdrawn lookahead is not adopted
}

// An editor edit of the ratio to 4 on its way to the audio thread, then a
// host state with ratio 12 loaded: the state's bytes.
EncodedState host_state_behind_an_edit(Core& core) {
  editor::Command c = editor::Command::of(editor::Command::kEdit);
  c.edit_count = 1;
  c.edits[0] = {param::ratio, 0, 4};
  EXPECT_EQ(core.endpoint().send(c), kPending);
  SoundState host;
  host.values[param::ratio - 1] = 12;
  EncodedState e = encode_state(host);
  EXPECT_EQ(core.load(e.bytes), kPending);
  return e;
}

TEST(FormatCore, AHostStateKeptBehindAnEditLandsWithoutAnotherCall) {
  auto core = running(512);
  // An editor change is on its way to the audio thread: the host's state
  // goes in its place.
  const EncodedState e = host_state_behind_an_edit(*core);
  // Only audio from here on, no control-side call.
  Buffers b(512);
  RuntimeSnapshot s;
  for (int i = 0; i < 4000; ++i) {
    ASSERT_EQ(core->process(b.block, {}, 0, 0), 0);
    ASSERT_EQ(core->runtime().read_snapshot(s), 0);
    if (s.values[param::ratio - 1] == 12) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s.values[param::ratio - 1], 12);
}

// Found by the torture host (twins-state): a host state restored while a
// change was on its way to the audio thread waited for the hold's retry
// thread, so it landed at whichever block was running when that thread came,
// and two instances given the same calls parted. The change no block has
// claimed yet is taken back, and the host's state lands at the next block.
TEST(FormatCore, TwinsStateAHostStateRightAfterAnEditLandsAtTheNextBlock) {
  auto core = running(512);
  const EncodedState e = host_state_behind_an_edit(*core);
  Buffers b(512);
  ASSERT_EQ(core->process(b.block, {}, 0, 0), 0);
  RuntimeSnapshot s;
  ASSERT_EQ(core->runtime().read_snapshot(s), 0);
  EXPECT_EQ(s.values[param::ratio - 1], 12);
  std::vector<std::uint8_t> saved;
  ASSERT_TRUE(core->save(saved));
  EXPECT_EQ(saved, e.bytes);
  EXPECT_EQ(core->model().poll(), 0) << "nothing left on its way";
}

// An edit made while a host state is held is the later of the two: it plays
// and is saved, whichever thread brings the held state in.
TEST(FormatCore, AnEditWhileAHostStateIsHeldIsKept) {
  auto core = running(512);
  Buffers b(512);
  ASSERT_NO_FATAL_FAILURE(wait_for_lookahead(*core, b));
  SoundState host;
  host.values[param::ratio - 1] = 12;
  const EncodedState e = encode_state(host);
  const int loaded = core->load(e.bytes);
  ASSERT_TRUE(loaded == 0 || loaded == kPending) << loaded;
  editor::Command c = editor::Command::of(editor::Command::kEdit);
  c.edit_count = 1;
  c.edits[0] = {param::ratio, 0, 3};
  const int edited = core->endpoint().send(c);
  RuntimeSnapshot s;
  std::vector<std::uint8_t> saved;
  for (int i = 0; i < 4000; ++i) {
    ASSERT_EQ(core->process(b.block, {}, 0, 0), 0);
    ASSERT_EQ(core->runtime().read_snapshot(s), 0);
    if (core->settle() == 0 && core->model().poll() != kPending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Taken, the edit is what plays and saves; told to wait, the host's state.
  const double expected = edited == kBusy ? 12 : 3;
  EXPECT_EQ(s.values[param::ratio - 1], expected) << "edit answered " << edited;
  ASSERT_TRUE(core->save(saved));
  SoundState back;
  ASSERT_EQ(decode_state(saved, back), 0);
  EXPECT_EQ(back.values[param::ratio - 1], expected);
}

// The host's values given after a host state it restored, while the state
// is held behind a change still waiting: a flush's, or a block's automation.
// They are the later word: they play once the state is in, and every save
// meanwhile holds them. An editor edit after them is later still, and a
// newer host state replaces them; an edit the rules refuse leaves them.
TEST(FormatCore, HostValuesAfterAHeldHostStateAreTheLaterWord) {
  enum class Then { Nothing, Edit, RefusedEdit, NewerState };
  struct Case {
    const char* name;
    bool flush;
    Then then;
    double expected;
  };
  for (const Case c : {Case{"a flush", true, Then::Nothing, 3}, Case{"a block's automation", false, Then::Nothing, 3},
                       Case{"a flush, then an editor edit", true, Then::Edit, 5},
                       Case{"a flush, then an editor edit the rules refuse", true, Then::RefusedEdit, 3},
                       Case{"a flush, then a newer host state", true, Then::NewerState, 7}}) {
    SCOPED_TRACE(c.name);
    auto core = running(512);
    Buffers b(512);
    ASSERT_NO_FATAL_FAILURE(wait_for_lookahead(*core, b));
    SoundState host;
    host.values[param::ratio - 1] = 12;
    ASSERT_EQ(core->load(encode_state(host).bytes), kPending);
    Event e;
    e.parameter = param::ratio;
    e.value = 3;
    e.order = 1;
    if (c.flush) {
      ASSERT_EQ(core->flush({&e, 1}), 0);
    } else {
      e.offset = 100;
      ASSERT_EQ(core->process(b.block, {&e, 1}, 0, 0), 0);
    }
    const auto saved_ratio = [&] {
      std::vector<std::uint8_t> saved;
      EXPECT_TRUE(core->save(saved));
      SoundState back;
      EXPECT_EQ(decode_state(saved, back), 0);
      return back.values[param::ratio - 1];
    };
    if (c.then == Then::Nothing) {
      EXPECT_EQ(saved_ratio(), 3) << "saved without the host's later value";
    }
    if (c.then == Then::Edit || c.then == Then::RefusedEdit) {
      editor::Command edit = editor::Command::of(editor::Command::kEdit);
      edit.edit_count = 1;
      edit.edits[0] = {param::ratio, 0, c.then == Then::Edit ? 5.0 : 1e9};
      const int r = core->endpoint().send(edit);
      if (c.then == Then::Edit) ASSERT_TRUE(r == 0 || r == kPending) << r;
      else ASSERT_FALSE(r == 0 || r == kPending) << r;
    }
    if (c.then == Then::NewerState) {
      host.values[param::ratio - 1] = 7;
      const int r = core->load(encode_state(host).bytes);
      ASSERT_TRUE(r == 0 || r == kPending) << r;
    }
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(core->process(b.block, {}, 0, 0), 0);
      EXPECT_EQ(saved_ratio(), c.expected) << "block " << i;
    }
    RuntimeSnapshot s;
    ASSERT_EQ(core->runtime().read_snapshot(s), 0);
    EXPECT_EQ(s.values[param::ratio - 1], c.expected) << "plays";
  }
}

TEST(FormatCore, DeactivationAdoptsAPendingLookahead) {
  auto core = running(512);
  ASSERT_EQ(core->latency(), 0u);
  LoadOutcome o = load_factory(*core, 0u);
  ASSERT_TRUE(o.accepted);
  Buffers b(512);
  ASSERT_EQ(core->process(b.block, {}, 0, 0), 0);
  editor::Command c = editor::Command::of(editor::Command::kLookahead);
  c.lookahead_ms = 5;
  ASSERT_EQ(core->endpoint().send(c), kPending);
  ASSERT_EQ(core->process(b.block, {}, 0, 0), 0);
  o = load_factory(*core, 3u);
  EXPECT_FALSE(o.accepted);
  EXPECT_EQ(o.message,
            "Zendri Compressor is waiting for the host to restart it for a lookahead change; the current sound is kept");
  ASSERT_EQ(core->deactivate(), 0);
  EXPECT_EQ(core->latency(), 240u);
  EXPECT_EQ(core->cached_latency(), 240u);
}

TEST(FormatCore, PresetLoadsAndTheirRefusals) {
  Core core;
  EXPECT_EQ(load_factory(core, 24u).message, "Not a Zendri Compressor factory preset");
  EXPECT_EQ(load_factory(core, std::string_view("zendri.nothing")).message, "Not a Zendri Compressor factory preset");
  LoadOutcome o = load_factory(core, std::string_view("zendri.duck"));
  EXPECT_TRUE(o.accepted);
  EXPECT_TRUE(o.message.empty());
  EXPECT_EQ(load_file(core, "").message, "The preset's path is empty or too long");
  EXPECT_EQ(load_file(core, std::string(1024, 'a')).message, "The preset's path is empty or too long");
  EXPECT_EQ(load_file(core, "/no/such/file.zcmp").message,
            "The file is missing, unreadable or not a Zendri Compressor preset");

  const fs::path dir = fs::temp_directory_path() / ("zcmp-core-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string newer = (dir / "newer.zcmp").string();
  const std::string good = (dir / "good.zcmp").string();
  std::FILE* p = ::popen(("/usr/bin/python3 " + zendri::test::shell_source_path("tools/write_compressor_preset.py") + " --batch").c_str(), "w");
  ASSERT_NE(p, nullptr);
  std::fprintf(p, "'%s' --version 2\n'%s' --set 3=9 --lookahead 1\n", newer.c_str(), good.c_str());
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(load_file(core, newer).message, "The preset was saved by a newer Zendri Compressor");
  o = load_file(core, good);
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(o.lookahead_ms, 1);
  fs::remove_all(dir);

  // While the editor previews, loads are refused and the sound stays.
  editor::Command c = editor::Command::of(editor::Command::kPreviewPreset);
  c.index = 7;
  ASSERT_EQ(core.endpoint().send(c), 0);
  o = load_factory(core, 2u);
  EXPECT_FALSE(o.accepted);
  EXPECT_EQ(o.message,
            "Zendri Compressor is previewing a preset in its editor. Choose Keep or Return there first; the current "
            "sound is kept");
  RuntimeSnapshot s;
  ASSERT_EQ(core.runtime().read_snapshot(s), 0);
  EXPECT_EQ(s.values, factory_presets()[7].sound.values);

  EXPECT_EQ(file_refusal(4), "The file is too large to be a Zendri Compressor preset");
  const auto list = host_presets();
  ASSERT_GE(list.size(), 24u);
  EXPECT_EQ(list[3].name, "External Dip");
  EXPECT_EQ(list[3].factory, 3);
}

}  // namespace
}  // namespace zendri::compressor::format
