#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "adapters/synth/presets.h"
#include "adapters/synth/processor.h"
#include "synth/state/presets_api.h"

namespace zendri_synth::formats {
namespace {

namespace fs = std::filesystem;

struct Env {
  const char* name;
  std::string old;
  bool had;
  Env(const char* n, const char* value) : name(n), had(getenv(n) != nullptr) {
    if (had) old = getenv(n);
    if (value) setenv(n, value, 1); else unsetenv(n);
  }
  ~Env() {
    if (had) setenv(name, old.c_str(), 1); else unsetenv(name);
  }
};

TEST(PluginState, SaveAndLoadCarryTheSoundAndTheBypass) {
  auto a = std::make_unique<Processor>();
  ASSERT_TRUE(a->cache(1, -20.0));
  ASSERT_TRUE(a->cache(kBypassId, 1.0));
  const std::vector<uint8_t> saved = a->save();
  ASSERT_GE(saved.size(), 16u);
  EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), "ZSPF");
  EXPECT_EQ(saved[4], 1);
  EXPECT_EQ(saved[8] | saved[9] << 8 | saved[10] << 16, static_cast<int>(saved.size() - 16));
  EXPECT_EQ(saved[12], 1);
  auto b = std::make_unique<Processor>();
  ASSERT_TRUE(b->load(saved));
  EXPECT_EQ(b->value(1), -20.0);
  EXPECT_EQ(b->value(kBypassId), 1.0);
  // While active the sound goes through the runtime's submission.
  ASSERT_TRUE(b->activate(48000.0, 128));
  ASSERT_TRUE(b->cache(kBypassId, 0.0));
  ASSERT_TRUE(b->load(saved));
  EXPECT_EQ(b->value(kBypassId), 1.0);
}

TEST(PluginState, RefusesMalformedRecordsWithoutChange) {
  Processor p;
  std::vector<uint8_t> good = p.save();
  std::span<const uint8_t> sound;
  bool bypass = true;
  ASSERT_TRUE(unwrap_state(good, sound, bypass));
  EXPECT_FALSE(bypass);
  EXPECT_EQ(sound.size(), good.size() - 16);

  auto mutate = [&](auto change) {
    std::vector<uint8_t> bad = good;
    change(bad);
    return bad;
  };
  const std::vector<std::vector<uint8_t>> bad = {
      mutate([](auto& b) { b[0] = 'X'; }),
      mutate([](auto& b) { b[4] = 2; }),
      mutate([](auto& b) { b[8] += 1; }),
      mutate([](auto& b) { b[12] = 2; }),
      mutate([](auto& b) { b.pop_back(); }),
      {'Z', 'S', 'P', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // passes the wrapper, empty sound
      std::vector<uint8_t>(good.begin() + 16, good.end()),      // a bare sound blob
  };
  ASSERT_TRUE(p.cache(1, -30.0));
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(p.load(bad[i])) << i;
    EXPECT_EQ(p.value(1), -30.0) << i;
  }
  // The size limit holds even when the length field agrees.
  std::vector<uint8_t> large = {'Z', 'S', 'P', 'F', 1, 0, 0, 0};
  put32(large, 65537);
  put32(large, 0);
  large.resize(65553, 0);
  EXPECT_FALSE(unwrap_state(large, sound, bypass));
  large.resize(65552);
  large[8] = 0;
  large[9] = 0;
  large[10] = 1;  // 65536
  EXPECT_TRUE(unwrap_state(large, sound, bypass));
}

// A processor's state with the first parameter (the output level) set.
std::vector<uint8_t> state_with_level(double level) {
  Processor p;
  EXPECT_TRUE(p.cache(1, level));
  return p.save();
}

// Renders `blocks` blocks of 128 frames.
void run(Processor& p, int blocks) {
  std::vector<float> left(128), right(128);
  for (int b = 0; b < blocks; ++b) {
    p.begin(128);
    ASSERT_EQ(p.process(left.data(), right.data(), nullptr, nullptr, nullptr), 0u);
  }
}

// The runtime takes one sound at a time on its way to the audio thread (and
// through the crossfade after): a second restore meanwhile is not refused
// (it cuts that change short, or is held while a block runs), and is the one
// that plays and saves in the end.
TEST(PluginState, SecondRestoreWhileTheFirstWaitsForABlockWins) {
  const std::vector<uint8_t> first = state_with_level(-20.0), second = state_with_level(-30.0),
                             third = state_with_level(-40.0);
  Processor p;
  ASSERT_TRUE(p.activate(48000.0, 128));
  ASSERT_TRUE(p.load(first));
  ASSERT_TRUE(p.load(second));
  EXPECT_EQ(p.save(), second);
  // Refused bytes replace nothing: the held state stays the one to land.
  std::vector<uint8_t> damaged = third;
  damaged[40] ^= 0xFF;
  EXPECT_FALSE(p.load(damaged));
  EXPECT_EQ(p.save(), second);
  // Once the first has played through its crossfade the held one lands; a
  // block later it is what the runtime plays.
  for (int b = 0; b < 200 && p.value(1) != -30.0; ++b) {
    run(p, 1);
    p.save();
  }
  EXPECT_EQ(p.value(1), -30.0);
  run(p, 1);
  ZS_RuntimeParameterValue playing{};
  ASSERT_EQ(p.api->parameter_value(p.runtime, 0, 1, &playing), 0u);
  EXPECT_EQ(playing.base, -30.0);
  EXPECT_EQ(p.save(), second);

  // Held at deactivation: it lands in the idle runtime and survives a new
  // activation.
  run(p, 2);
  ASSERT_TRUE(p.load(first));
  ASSERT_TRUE(p.load(third));
  p.deactivate();
  EXPECT_EQ(p.value(1), -40.0);
  ASSERT_TRUE(p.activate(48000.0, 128));
  run(p, 1);
  EXPECT_EQ(p.value(1), -40.0);
  EXPECT_EQ(p.save(), third);

  // Edits after a held restore stay on top of it when it lands.
  run(p, 2);
  ASSERT_TRUE(p.load(first));
  ASSERT_TRUE(p.load(second));
  ASSERT_TRUE(p.cache(1, -33.0));
  ASSERT_TRUE(p.control_parameter(kBypassId, 1.0, nullptr));
  std::vector<uint8_t> saved = p.save();
  std::span<const uint8_t> sound;
  bool bypass = false;
  state::Patch held{};
  ASSERT_TRUE(unwrap_state(saved, sound, bypass));
  ASSERT_EQ(state::decode_patch(sound, held), 0);
  EXPECT_EQ(held.values[0], -33.0);
  EXPECT_TRUE(bypass);
  p.deactivate();
  EXPECT_EQ(p.value(1), -33.0);
  EXPECT_EQ(p.value(kBypassId), 1.0);
}

// The host's values given after a state still held (a flush, a block of no
// frames, or a block's automation) are the later word over it: they play
// once the state lands, at a block or at a deactivation, and every save
// meanwhile holds them on top of the state.
TEST(PluginState, HostValuesAfterAHeldStateAreNeverSavedWithoutThem) {
  const std::vector<uint8_t> held = state_with_level(-20.0);
  const auto level = [](const std::vector<uint8_t>& saved) {
    std::span<const uint8_t> sound;
    bool bypass = false;
    state::Patch patch{};
    EXPECT_TRUE(unwrap_state(saved, sound, bypass));
    EXPECT_EQ(state::decode_patch(sound, patch), 0);
    return patch.values[0];
  };
  struct Case {
    const char* name;
    bool flush, deactivated;
  };
  for (const Case c : {Case{"a flush, landing at a block", true, false}, Case{"a flush, landing at a deactivation", true, true},
                       Case{"a block's automation, landing at a block", false, false}}) {
    SCOPED_TRACE(c.name);
    Processor p;
    ASSERT_TRUE(p.activate(48000.0, 128));
    ASSERT_TRUE(p.load(held));  // waits for a block
    if (c.flush) {
      p.begin(0);
      ASSERT_TRUE(p.flush_parameter(1, -33.0));
    } else {
      // The block that takes the state: its automation waits behind it.
      std::vector<float> left(128), right(128);
      p.begin(128);
      ASSERT_TRUE(p.parameter(5, 1, -33.0));
      ASSERT_EQ(p.process(left.data(), right.data(), nullptr, nullptr, nullptr), 0u);
    }
    EXPECT_EQ(level(p.save()), -33.0) << "saved without the host's later value";
    if (c.deactivated) p.deactivate();
    for (int b = 0; b < 4 && !c.deactivated; ++b) {
      run(p, 1);
      EXPECT_EQ(level(p.save()), -33.0) << "saved without the host's later value, block " << b;
    }
    EXPECT_EQ(p.value(1), -33.0);
    EXPECT_EQ(level(p.save()), -33.0);
    if (!c.deactivated) continue;
    ASSERT_TRUE(p.activate(48000.0, 128));
    run(p, 1);
    EXPECT_EQ(p.value(1), -33.0) << "after a new activation";
  }
}

// Two instances given the same calls must play the same: a restore that
// meets an earlier sound change still under way lands at a block fixed by
// the calls, not whenever a retry finds the runtime free. One only prepared
// is cut short and the restore lands at the next block; one crossfading
// plays its 20 ms to the end (960 frames, the first 128 of them in the
// block between) and the restore lands at the block after.
TEST(PluginState, ARestoreDuringASoundChangeLandsAtABlockTheCallsFix) {
  const std::vector<uint8_t> first = state_with_level(-20.0), second = state_with_level(-30.0);
  struct Case {
    const char* name;
    int blocks_between;  // 0: the first is prepared only, 1: it is crossfading
    int blocks_before;   // blocks after the restore that still play the first
  };
  for (const Case c : {Case{"prepared", 0, 0}, Case{"crossfading", 1, 7}}) {
    SCOPED_TRACE(c.name);
    Processor p;
    ASSERT_TRUE(p.activate(48000.0, 128));
    ASSERT_TRUE(p.load(first));
    run(p, c.blocks_between);
    ASSERT_TRUE(p.load(second));
    ZS_RuntimeParameterValue playing{};
    if (c.blocks_before > 0) {
      run(p, c.blocks_before);
      ASSERT_EQ(p.api->parameter_value(p.runtime, 0, 1, &playing), 0u);
      EXPECT_EQ(playing.base, -20.0);
    }
    run(p, 1);
    ASSERT_EQ(p.api->parameter_value(p.runtime, 0, 1, &playing), 0u);
    EXPECT_EQ(playing.base, -30.0);
    EXPECT_EQ(p.save(), second);
    EXPECT_EQ(p.refused_blocks.load(), 0u);
  }
}

TEST(PluginState, TheUserSoundsFolder) {
  {
    Env own("ZENDRI_SYNTH_USER_DATA_DIR", "/tmp/zs-own");
    EXPECT_EQ(user_sounds_directory(), "/tmp/zs-own/Presets");
  }
  Env own("ZENDRI_SYNTH_USER_DATA_DIR", "");
  {
    Env data("XDG_DATA_HOME", "/tmp/zs-data");
    EXPECT_EQ(user_sounds_directory(), "/tmp/zs-data/Zendri Synth/Presets");
  }
  Env data("XDG_DATA_HOME", nullptr);
  Env home("HOME", "/tmp/zs-home");
  EXPECT_EQ(user_sounds_directory(), "/tmp/zs-home/.local/share/Zendri Synth/Presets");
  EXPECT_EQ(presets::folder(), fs::path("/tmp/zs-home/.local/share/Zendri Synth/Presets"));
}

TEST(Presets, BuiltInSoundsLoadAndTheIndexPastTheBankIsRefused) {
  EXPECT_EQ(presets::factory().size(), 65u);
  std::vector<uint8_t> blob{1, 2, 3};
  std::string error;
  EXPECT_FALSE(presets::factory_patch(65, blob, error));
  EXPECT_EQ(error, "Select an available sound.");
  EXPECT_EQ(blob, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_TRUE(presets::factory_patch(5, blob, error));
  Processor p;
  EXPECT_FALSE(p.load(blob)) << "a sound blob is not a plug-in state";
  ASSERT_TRUE(presets::apply(p, blob, error));
  ZS_PresetInfo info{};
  ASSERT_EQ(zs_presets_inspect(blob.data(), blob.size(), &info), 0);
  EXPECT_STREQ(presets::factory()[5].info.id, info.id);
  const std::vector<uint8_t> junk(64, 9);
  EXPECT_FALSE(presets::apply(p, junk, error));
  EXPECT_EQ(error, "This sound is damaged or unsupported.");
}

TEST(Presets, PersonalSoundsAndFilesChangedSinceTheListing) {
  const fs::path root = fs::temp_directory_path() / ("zs-personal-" + std::to_string(getpid()));
  fs::remove_all(root);
  EXPECT_FALSE(presets::personal(root).available);
  fs::create_directories(root);
  std::vector<uint8_t> factory;
  std::string error;
  ASSERT_TRUE(presets::factory_patch(3, factory, error));
  std::vector<uint8_t> user(65536);
  size_t size = 0;
  ASSERT_EQ(zs_presets_user(factory.data(), factory.size(), "user.one", "My pad", "Pads", 1, user.data(), user.size(), &size), 0);
  user.resize(size);
  const fs::path file = root / "My pad.zsp";
  ASSERT_EQ(zs_presets_write(file.c_str(), user.data(), user.size(), 0), 0);
  std::ofstream(root / "broken.zsp") << "not a sound";

  const presets::Personal listed = presets::personal(root);
  EXPECT_TRUE(listed.available);
  ASSERT_EQ(listed.sounds.size(), 1u);
  EXPECT_STREQ(listed.sounds[0].info.name, "My pad");
  EXPECT_EQ(listed.problems.size(), 1u);

  std::vector<uint8_t> blob;
  ASSERT_TRUE(presets::file_patch(listed.sounds[0].path, blob, error, listed.sounds[0].info.id)) << error;
  Processor p;
  ASSERT_TRUE(presets::apply(p, blob, error));

  std::vector<uint8_t> other(65536);
  ASSERT_EQ(zs_presets_user(factory.data(), factory.size(), "user.two", "My pad", "Pads", 1, other.data(), other.size(), &size), 0);
  ASSERT_EQ(zs_presets_write(file.c_str(), other.data(), size, 1), 0);
  EXPECT_FALSE(presets::file_patch(listed.sounds[0].path, blob, error, listed.sounds[0].info.id));
  EXPECT_EQ(error, "This file changed. Refresh the sound list before loading it.");
  EXPECT_FALSE(presets::file_patch("", blob, error, nullptr));
  EXPECT_EQ(error, "Choose a sound file.");
  EXPECT_FALSE(presets::file_patch(root / "gone.zsp", blob, error, nullptr));
  EXPECT_EQ(error, "The sound file is missing or cannot be read.");
  EXPECT_FALSE(presets::file_patch(root / "broken.zsp", blob, error, nullptr));
  EXPECT_EQ(error, "This sound is damaged or unsupported.");
  fs::remove_all(root);
}

}  // namespace
}  // namespace zendri_synth::formats
