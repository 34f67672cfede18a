/*
 * Runs the preset calls through their C signatures and judges each result by its status number,
 * its bytes or the patch decoded from it. Small helpers fetch a factory blob, decode it or
 * summarise it, and the tests build their expected patches by hand and compare them whole, so an
 * unexpected change in any compared field shows. Here status 1 stands for refused arguments, 4 for
 * too small a buffer, 6 for refused content, 10 for a missing file and 11 for a file already
 * there.
 */
#include "synth/state/presets_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "synth/state/codec.h"
#include "synth/state/factory_sounds.h"

using namespace zendri_synth;
using namespace zendri_synth::state;

namespace {

using Bytes = std::vector<uint8_t>;

// Offers the full 64 KiB, then cuts the vector to the reported size, so comparing two results
// compares length and bytes. A failed call is recorded but does not stop the test.
Bytes factory(uint32_t index) {
  Bytes blob(65536);
  size_t size = 0;
  EXPECT_EQ(zs_presets_factory(index, blob.data(), blob.size(), &size), 0) << index;
  blob.resize(size);
  return blob;
}

Patch factory_patch(uint32_t index) {
  Patch p;
  EXPECT_EQ(decode_patch(factory(index), p), 0);
  return p;
}

ZS_PresetInfo inspect(const Bytes& blob) {
  ZS_PresetInfo info;
  // The nonzero fill exposes bytes the call leaves unwritten, which the zero checks in
  // InitialSound depend on.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(zs_presets_inspect(blob.data(), blob.size(), &info), 0);
  return info;
}

double value(const Patch& p, uint32_t id) {
  double v = -1;
  EXPECT_EQ(parameter_value(p, id, v), 0);
  return v;
}

// The round-robin routes every factory sound must end with, in this order.
const Route kVariation[3] = {{kRoundRobin, 1026, 0.01, true}, {kRoundRobin, 260, 0.005, true},
                             {kRoundRobin, 516, 0.005, true}};

}  // namespace

TEST(Presets, AbiAndCount) {
  const ZS_PresetsAbi* abi = zs_presets_abi();
  EXPECT_EQ(abi->version, 1u);
  EXPECT_EQ(abi->info_size, 596u);
  EXPECT_EQ(abi->max_blob, 65536u);
  EXPECT_EQ(abi->reserved, 1u);
  EXPECT_EQ(zs_presets_count(), 65u);
  size_t size = 0;
  uint8_t buffer[16];
  // Index 0 is the initial sound and 1 to 64 are the factory sounds, so 65 is the first index out
  // of range.
  EXPECT_EQ(zs_presets_factory(65, buffer, sizeof buffer, &size), 1);
  EXPECT_EQ(zs_presets_factory(65, nullptr, 0, nullptr), 1);
  // A null buffer or null size pointer is an argument error (1) even with length 0, not the
  // too-small answer (4).
  EXPECT_EQ(zs_presets_factory(0, nullptr, 0, &size), 1);
  EXPECT_EQ(zs_presets_factory(0, buffer, 0, nullptr), 1);
}

TEST(Presets, InitialSound) {
  const ZS_PresetInfo info = inspect(factory(0));
  EXPECT_EQ(info.origin, 0u);
  EXPECT_EQ(info.revision, 3u);
  EXPECT_STREQ(info.id, "studio.zendri.synth.init");
  EXPECT_STREQ(info.name, "Init");
  EXPECT_STREQ(info.bank, "studio.zendri.synth.bank.v3");
  EXPECT_STREQ(info.macro_labels[2], "Attack");
  EXPECT_STREQ(info.description, "A simple starting sound. Open Edit sound to make it your own.");
  // Every byte outside the texts is zero.
  const auto* raw = reinterpret_cast<const unsigned char*>(&info);
  const size_t desc = offsetof(ZS_PresetInfo, description);
  // The text has 61 characters, so this covers offsets 335 + 61 = 396, its terminator, through
  // 527.
  for (size_t i = desc + std::strlen(info.description); i < offsetof(ZS_PresetInfo, bank); ++i) ASSERT_EQ(raw[i], 0);
  // The bank ends at 528 + 65 = 593, leaving three padding bytes.
  for (size_t i = 593; i < 596; ++i) EXPECT_EQ(raw[i], 0);
  const Patch p = factory_patch(0);
  // The built-in sound may differ from init_patch() only in the three fields set below.
  Patch expected = init_patch();
  expected.revision = 3;
  set_text(expected.bank, kIdWidth, "studio.zendri.synth.bank.v3");
  expected.values[0] = -6.0;
  EXPECT_EQ(p, expected);
}

TEST(Presets, EveryFactorySoundFollowsTheBuildRules) {
  std::set<std::string> ids;
  for (uint32_t index = 1; index <= 64; ++index) {
    const Bytes blob = factory(index);
    const Patch p = factory_patch(index);
    // The table has no entry for the initial sound, so sound 1 is sounds[0].
    const presets::FactorySound& sound = presets::sounds[index - 1];
    const ZS_PresetInfo info = inspect(blob);
    EXPECT_EQ(info.origin, 1u);
    EXPECT_EQ(info.revision, 3u);
    EXPECT_STREQ(info.id, sound.id);
    EXPECT_STREQ(info.description, sound.description);
    EXPECT_GT(std::strlen(info.description), 20u);
    // The table may name an older bank level; the blob must carry the lifted one.
    EXPECT_STREQ(info.bank, presets::lift_bank(sound.bank).c_str());
    EXPECT_TRUE(musical_bank(info.bank));
    EXPECT_STREQ(info.macro_labels[1], "Movement");
    EXPECT_STREQ(info.macro_labels[3], "Fade out");
    // insert reports false for an id already seen, so this proves the ids unique.
    EXPECT_TRUE(ids.insert(info.id).second);
    // Stops here on a short list, since route_count - 3 below must not wrap. With 8 routes the
    // variation sits at 5 to 7.
    ASSERT_GE(p.route_count, 8u);
    EXPECT_EQ(p.routes[0], (Route{kMacro1, 1026, 0.28, true}));
    EXPECT_EQ(p.routes[1], (Route{kMacro2, 1542, 1.0, true}));
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(p.routes[p.route_count - 3 + k], kVariation[k]) << index;
    // A setting listed in the table must read back exactly, whatever the other build rules put in
    // the patch.
    for (const presets::Setting& s : sound.settings) EXPECT_EQ(value(p, s.id), s.value) << index << " " << s.id;
    // Sizes are the same for every call and fit the callers' 64 KiB buffer.
    EXPECT_EQ(factory(index), blob);
  }
}

TEST(Presets, TellingSounds) {
  Patch round = factory_patch(1);
  EXPECT_EQ(value(round, 257), 0.0);
  EXPECT_EQ(value(round, 769), -14.0);
  EXPECT_EQ(value(round, 1), -3.0);
  EXPECT_EQ(value(round, 1284), 0.8);
  EXPECT_EQ(value(round, 1538), 0.7);
  EXPECT_EQ(round.route_count, 8u);

  const ZS_PresetInfo kick = inspect(factory(53));
  EXPECT_STREQ(kick.name, "Gabber Kick");
  EXPECT_STREQ(kick.bank, "studio.zendri.synth.bank.kick.v3");
  EXPECT_STREQ(kick.macro_labels[2], "Fade in");
  EXPECT_EQ(factory_patch(53).route_count, 8u);

  const Patch wobble = factory_patch(62);
  ASSERT_EQ(wobble.route_count, 8u);
  EXPECT_EQ(wobble.routes[4], (Route{kLfo1, 1026, 0.3, true}));  // replaced in place
  EXPECT_EQ(value(wobble, 2305), 0.7);
  EXPECT_STREQ(inspect(factory(62)).bank, "studio.zendri.synth.bank.driven.v3");

  const Patch pluck = factory_patch(41);
  // Two routes more than the usual 8: they sit at 5 and 6, which moves the closing variation to 7
  // to 9.
  ASSERT_EQ(pluck.route_count, 10u);
  EXPECT_EQ(pluck.routes[5], (Route{kNoteEnvelope, 1026, 0.25, true}));
  EXPECT_EQ(pluck.routes[6], (Route{kVelocity, 1026, 0.12, true}));

  const int rising[16] = {0, 7, 12, 7, 3, 10, 15, 10, 0, 7, 12, 19, 3, 10, 7, 3};
  const int soft[4] = {0, 7, 12, 3};
  const Patch steps39 = factory_patch(39), steps40 = factory_patch(40);
  for (int i = 0; i < 16; ++i) {
    // A rest changes only the kind: step 7 still carries its 10 semitones, its gate and velocity
    // 83.
    const bool rest = i == 7 || i == 15;
    EXPECT_EQ(steps39.pattern.steps[i].kind, rest ? 0u : 1u);
    EXPECT_EQ(steps39.pattern.steps[i].semitones, rising[i]);
    EXPECT_EQ(steps39.pattern.steps[i].gate, 0.48);
    EXPECT_EQ(steps39.pattern.steps[i].velocity, (i % 4 == 0) ? 110u : 83u);
    EXPECT_EQ(steps40.pattern.steps[i].kind, rest ? 0u : 1u);
    // The four notes repeat across the bar, so step 6 takes soft[2], 12 semitones.
    EXPECT_EQ(steps40.pattern.steps[i].semitones, soft[i % 4]);
  }
  EXPECT_EQ(value(steps40, 2052), 0.12);
  const Patch kicks = factory_patch(56);
  const unsigned velocities[4] = {127, 118, 123, 118};
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(kicks.pattern.steps[i], (Step{1, 0, velocities[i % 4], 0, 0.85}));
}

TEST(Presets, OutputRule) {
  size_t needed = 0;
  Bytes small(100, 0xAB);
  // A short buffer must stay untouched while the needed size is still reported, so a caller can
  // allocate and ask again.
  EXPECT_EQ(zs_presets_factory(5, small.data(), small.size(), &needed), 4);
  EXPECT_EQ(needed, factory(5).size());
  EXPECT_EQ(small, Bytes(100, 0xAB));
  Bytes exact(needed);
  size_t size = 0;
  EXPECT_EQ(zs_presets_factory(5, exact.data(), exact.size(), &size), 0);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(exact, factory(5));
}

TEST(Presets, LiftingKeepsEverythingButTheBank) {
  Patch p = factory_patch(58);
  set_text(p.bank, kIdWidth, "studio.zendri.synth.bank.driven.v1");
  // A revision other than the factory's 3 shows whether lifting rewrites it.
  p.revision = 7;
  Bytes old;
  ASSERT_EQ(encode_patch(p, old), 0);
  Bytes out(65536);
  size_t size = 0;
  ASSERT_EQ(zs_presets_current_level(old.data(), old.size(), out.data(), out.size(), &size), 0);
  out.resize(size);
  Patch lifted;
  ASSERT_EQ(decode_patch(out, lifted), 0);
  EXPECT_EQ(std::string(lifted.bank), "studio.zendri.synth.bank.driven.v3");
  // With the bank moved forward by hand, equality covers everything lifting must preserve.
  set_text(p.bank, kIdWidth, "studio.zendri.synth.bank.driven.v3");
  EXPECT_EQ(lifted, p);
  EXPECT_EQ(presets::lift_bank("studio.zendri.synth.bank.kick.v2"), "studio.zendri.synth.bank.kick.v3");
  EXPECT_EQ(presets::lift_bank("studio.zendri.synth.bank.v2"), "studio.zendri.synth.bank.v3");
  // A name it does not recognise falls back to the plain bank, while kick above keeps its own.
  EXPECT_EQ(presets::lift_bank("anything"), "studio.zendri.synth.bank.v3");
  EXPECT_EQ(zs_presets_current_level(nullptr, 0, out.data(), out.size(), &size), 1);
  EXPECT_EQ(zs_presets_current_level(old.data(), old.size(), nullptr, 0, &size), 1);
  // Cut to 10 bytes, the blob is refused as content (6), not as an argument (1).
  EXPECT_EQ(zs_presets_current_level(old.data(), 10, out.data(), out.size(), &size), 6);
}

TEST(Presets, PersonalCopies) {
  const Bytes blob = factory(12);
  Bytes out(65536);
  size_t size = 0;
  // The calls share out and size, so refusals are tried before out is shrunk to the accepted copy.
  auto user = [&](const char* id, const char* name, const char* category, uint32_t revision) {
    return zs_presets_user(blob.data(), blob.size(), id, name, category, revision, out.data(), out.size(), &size);
  };
  EXPECT_EQ(user("my.sound", "", "Pad", 1), 1);
  EXPECT_EQ(user("my.sound", nullptr, "Pad", 1), 1);
  // A space in an id or a control character in a name is refused as content (6); empty, null or
  // overlong texts and revision 0 are argument errors (1).
  EXPECT_EQ(user("my sound", "Mine", "Pad", 1), 6);
  EXPECT_EQ(user("my.sound", "Mine\x7F", "Pad", 1), 6);
  EXPECT_EQ(user("my.sound", "Mine", "Pad", 0), 1);
  // Widths include the terminator: 65 leaves room for 64 characters, so 65 fails. Likewise a
  // category of 33 fails and the 32 below passes.
  EXPECT_EQ(user(std::string(65, 'i').c_str(), "Mine", "Pad", 1), 1);
  EXPECT_EQ(user("my.sound", std::string(97, 'n').c_str(), "Pad", 1), 1);
  EXPECT_EQ(user("my.sound", "Mine", std::string(33, 'c').c_str(), 1), 1);
  // The empty name alone would give 1; getting 6 shows the damaged blob is reported first.
  EXPECT_EQ(zs_presets_user(blob.data(), 3, "my.sound", "", "Pad", 1, out.data(), out.size(), &size), 6);
  // The two-byte UTF-8 letter must pass and come back unchanged.
  ASSERT_EQ(user("my.sound", "M\xC3\xADne", std::string(32, 'c').c_str(), 4), 0);
  out.resize(size);
  Patch copy;
  ASSERT_EQ(decode_patch(out, copy), 0);
  Patch expected = factory_patch(12);
  expected.origin = 2;
  expected.revision = 4;
  set_text(expected.id, kIdWidth, "my.sound");
  set_text(expected.name, kNameWidth, "M\xC3\xADne");
  set_text(expected.category, kCategoryWidth, std::string(32, 'c'));
  EXPECT_EQ(copy, expected);
  const ZS_PresetInfo info = inspect(out);
  EXPECT_EQ(info.origin, 2u);
  EXPECT_STREQ(info.description, "");
}

TEST(Presets, InspectRefusals) {
  ZS_PresetInfo info;
  std::memset(&info, 0x11, sizeof info);
  // Kept to prove that a refused call writes nothing into the caller's summary.
  const ZS_PresetInfo before = info;
  DeviceState d;
  set_text(d.identity, kIdentityWidth, "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  d.patch = init_patch();
  Bytes device;
  ASSERT_EQ(encode_device(d, device), 0);
  // A well-formed device state is still not a sound blob, so it gets 6.
  EXPECT_EQ(zs_presets_inspect(device.data(), device.size(), &info), 6);
  EXPECT_EQ(zs_presets_inspect(nullptr, 0, &info), 1);
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
  const Bytes blob = factory(0);
  EXPECT_EQ(zs_presets_inspect(blob.data(), blob.size(), nullptr), 1);
  Patch orphan = factory_patch(3);
  // With an id outside the factory table, the summary still succeeds but has no description, even
  // though the origin is unchanged.
  set_text(orphan.id, kIdWidth, "studio.zendri.synth.saw-bass2");
  Bytes orphan_blob;
  ASSERT_EQ(encode_patch(orphan, orphan_blob), 0);
  EXPECT_STREQ(inspect(orphan_blob).description, "");
}

TEST(Presets, SoundFiles) {
  // The process id keeps test runs side by side out of each other's folder.
  const std::string dir = ::testing::TempDir() + "/synth_presets_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/a.zsp";
  const Bytes blob = factory(20);
  // The overwrite flag takes 0 or 1 only.
  EXPECT_EQ(zs_presets_write(file.c_str(), blob.data(), blob.size(), 2), 1);
  EXPECT_EQ(zs_presets_write(file.c_str(), nullptr, 0, 0), 1);
  ASSERT_EQ(zs_presets_write(file.c_str(), blob.data(), blob.size(), 0), 0);
  EXPECT_EQ(zs_presets_write(file.c_str(), blob.data(), blob.size(), 0), 11);
  // Overwriting is allowed here, but the cut blob is refused; the read below then proves the
  // existing file survived.
  EXPECT_EQ(zs_presets_write(file.c_str(), blob.data(), 20, 1), 6);
  EXPECT_EQ(zs_presets_write("", blob.data(), blob.size(), 1), 1);
  Bytes out(65536);
  size_t size = 0;
  ASSERT_EQ(zs_presets_read(file.c_str(), out.data(), out.size(), &size), 0);
  out.resize(size);
  EXPECT_EQ(out, blob);
  EXPECT_EQ(zs_presets_read((dir + "/missing").c_str(), out.data(), out.size(), &size), 10);
  EXPECT_EQ(zs_presets_read(file.c_str(), nullptr, 0, &size), 1);
  std::filesystem::remove_all(dir);
}
