// An edit of the plug-in's own and a host state, one after the other while a
// host state may be held (the compressor waiting for a lookahead change, the
// EQ's restore waiting for a block, the synth's for its sound change): the
// later of the two plays and is saved, in every plug-in alike.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/eq/test_support.h"
#include "adapters/synth/processor.h"
#include "compressor/format_core.h"
#include "synth/state/codec.h"

namespace {

// One plug-in through its public interface, driven the same way for each row.
struct Driver {
  std::function<void(double)> host_state;  // the host restores a state with the value
  // The plug-in's own editor sets the value: false when answered busy (not
  // taken). A sender whose contract is to repeat a busy edit does so after
  // a block; for the others a busy answer is final.
  std::function<bool(double)> edit;
  bool repeats_busy = false;
  std::function<void()> block;
  std::function<void()> blocks;  // the host processes until nothing waits
  std::function<double()> playing;
  std::function<double()> saved;
};

// The compressor's ratio, with a lookahead change waiting for a restart.
struct Compressor {
  struct Buffers {
    std::vector<float> in[2], out[2];
    zendri::compressor::AudioBlock block;
    Buffers() {
      for (int c = 0; c < 2; ++c) {
        in[c].assign(512, 0.25f);
        out[c].assign(512, 0.0f);
        block.inputs[c] = in[c].data();
        block.outputs[c] = out[c].data();
      }
      block.frames = 512;
    }
  };
  zendri::compressor::format::Core core;
  Buffers b;
  Driver driver() {
    using namespace zendri::compressor;
    using namespace zendri::compressor::format;
    EXPECT_EQ(core.prepare(48000, 512, {2, 2}), 0);
    EXPECT_EQ(core.activate(), 0);
    EXPECT_EQ(core.start(), 0);
    editor::Command lookahead = editor::Command::of(editor::Command::kLookahead);
    lookahead.lookahead_ms = 4;
    EXPECT_EQ(core.endpoint().send(lookahead), kPending);
    EXPECT_EQ(core.process(b.block, {}, 0, 0), 0);
    Driver d;
    d.host_state = [this](double v) {
      SoundState s;
      s.values[param::ratio - 1] = v;
      const int r = core.load(encode_state(s).bytes);
      EXPECT_TRUE(r == 0 || r == kPending) << r;
    };
    d.edit = [this](double v) {
      editor::Command c = editor::Command::of(editor::Command::kEdit);
      c.edit_count = 1;
      c.edits[0] = {param::ratio, 0, v};
      const int r = core.endpoint().send(c);
      EXPECT_TRUE(r == 0 || r == kPending || r == kBusy) << r;
      return r != kBusy;
    };
    d.block = [this] { EXPECT_EQ(core.process(b.block, {}, 0, 0), 0); };
    d.blocks = [this] {
      for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(core.process(b.block, {}, 0, 0), 0);
        if (core.settle() == 0 && core.model().poll() != kPending) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    d.playing = [this] {
      RuntimeSnapshot s;
      EXPECT_EQ(core.runtime().read_snapshot(s), 0);
      return s.values[param::ratio - 1];
    };
    d.saved = [this] {
      std::vector<std::uint8_t> bytes;
      SoundState s;
      EXPECT_TRUE(core.save(bytes));
      EXPECT_EQ(decode_state(bytes, s), 0);
      return s.values[param::ratio - 1];
    };
    return d;
  }
};

// The EQ's band 0 gain through its VST3 processor, processing: a restore
// waits for the next block.
struct Eq {
  zendri::eq::vst3::test::Pair p;
  Driver driver() {
    using namespace zendri::eq::vst3::test;
    p.start(64);
    Driver d;
    d.host_state = [this](double v) {
      zendri::vst3::MemoryStream in(state_with_gain(v));
      EXPECT_EQ(p.processor->setState(&in), kResultOk);
    };
    // The engine's control table: a command answered busy is its caller's
    // to repeat.
    d.edit = [this](double v) {
      const ZEQ_Status r = p.command(0, {{0x10003, 0, v}});
      EXPECT_TRUE(r <= 1u || r == ZEQ_STATUS_BUSY) << r;
      return r != ZEQ_STATUS_BUSY;
    };
    d.repeats_busy = true;
    d.block = [this] {
      Block block(64);
      EXPECT_EQ(p.processor->process(block.data), kResultOk);
    };
    d.blocks = [this] {
      for (int i = 0; i < 40; ++i) {
        Block block(64);
        ASSERT_EQ(p.processor->process(block.data), kResultOk);
      }
    };
    d.playing = [this] { return p.observe()->applied[zendri::eq::index_of(0x10003)]; };
    d.saved = [this] {
      zendri::vst3::MemoryStream out;
      EXPECT_EQ(p.processor->getState(&out), kResultOk);
      Pair other;
      zendri::vst3::MemoryStream in(out.bytes());
      EXPECT_EQ(other.processor->setState(&in), kResultOk);
      return other.observe()->base[zendri::eq::index_of(0x10003)];
    };
    return d;
  }
};

// The synth's output level through its format core, a sound change under way.
struct Synth {
  zendri_synth::formats::Processor p;
  std::vector<float> left = std::vector<float>(128), right = std::vector<float>(128);
  Driver driver() {
    using namespace zendri_synth;
    EXPECT_TRUE(p.activate(48000.0, 128));
    state::Patch patch{};
    EXPECT_EQ(state::decode_patch(p.patch(), patch), 0);
    patch.values[0] = -30.0;
    std::vector<uint8_t> other;
    EXPECT_EQ(state::encode_patch(patch, other), 0);
    EXPECT_TRUE(p.load_patch(other, nullptr, nullptr));
    Driver d;
    d.host_state = [this](double v) {
      formats::Processor source;
      EXPECT_TRUE(source.cache(1, v));
      EXPECT_TRUE(p.load(source.save()));
    };
    d.edit = [this](double v) { return p.control_parameter(1, v, nullptr); };
    d.block = [this] {
      p.begin(128);
      p.process(left.data(), right.data(), nullptr, nullptr, nullptr);
    };
    d.blocks = [this] {
      for (int i = 0; i < 200; ++i) {
        p.begin(128);
        p.process(left.data(), right.data(), nullptr, nullptr, nullptr);
        if (i % 10 == 0) {
          p.service();
          p.save();  // a host's call: a held state is tried again
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    };
    d.playing = [this] {
      ZS_RuntimeParameterValue v{};
      EXPECT_EQ(p.api->parameter_value(p.runtime, 0, 1, &v), 0u);
      return v.base;
    };
    d.saved = [this] {
      std::span<const uint8_t> sound;
      bool bypass = false;
      const std::vector<uint8_t> bytes = p.save();
      EXPECT_TRUE(formats::unwrap_state(bytes, sound, bypass));
      state::Patch patch{};
      EXPECT_EQ(state::decode_patch(sound, patch), 0);
      return patch.values[0];
    };
    return d;
  }
};

TEST(EditWhileHeld, TheLaterOfHostStateAndEditPlaysAndIsSaved) {
  struct Row {
    const char* plugin;
    bool edit_last;
    double host, edit;
  };
  const Row rows[] = {
      {"compressor", true, 12, 3},  {"compressor", false, 12, 3}, {"eq", true, 5, 3},
      {"eq", false, 5, 3},          {"synth", true, -20, -5},     {"synth", false, -20, -5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.plugin) + (row.edit_last ? ", host state then edit" : ", edit then host state"));
    std::unique_ptr<Compressor> compressor;
    std::unique_ptr<Eq> eq;
    std::unique_ptr<Synth> synth;
    Driver d;
    if (std::string(row.plugin) == "compressor") d = (compressor = std::make_unique<Compressor>())->driver();
    if (std::string(row.plugin) == "eq") d = (eq = std::make_unique<Eq>())->driver();
    if (std::string(row.plugin) == "synth") d = (synth = std::make_unique<Synth>())->driver();
    if (row.edit_last) {
      d.host_state(row.host);
      bool taken = d.edit(row.edit);
      for (int i = 0; i < 100 && !taken && d.repeats_busy; ++i) {
        d.block();
        taken = d.edit(row.edit);
      }
      EXPECT_TRUE(taken) << "an edit after the host state is taken";
    } else {
      d.edit(row.edit);
      d.host_state(row.host);
    }
    ASSERT_NO_FATAL_FAILURE(d.blocks());
    const double later = row.edit_last ? row.edit : row.host;
    EXPECT_NEAR(d.playing(), later, 1e-9);
    EXPECT_NEAR(d.saved(), later, 1e-9);
  }
}

}  // namespace
