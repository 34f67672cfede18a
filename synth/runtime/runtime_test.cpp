// The runtime library loaded with dlopen and bound by name, exactly as the
// engine's native-instrument path loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "synth/runtime/runtime_api.h"
#include "synth/state/codec.h"

namespace {

using GetApi = const ZS_RuntimeApi* (*)(uint32_t);
using GetStream = const ZS_RuntimeStreamApi* (*)(uint32_t);
using GetControl = const ZS_RuntimeControlApi* (*)(uint32_t);
using GetPort = const ZS_RuntimePortApi* (*)(uint32_t);
using GetSidechain = const ZS_RuntimeSidechainApi* (*)(uint32_t);

constexpr char kIdentity[] = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11";

struct Library {
  void* handle = dlopen(ZENDRI_SYNTH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  template <typename F>
  F get(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

const Library& library() {
  static Library lib;
  return lib;
}
const ZS_RuntimeApi& api() { return *library().get<GetApi>("zs_runtime_get_api")(1); }

ZS_RuntimeConfig config(uint32_t streams = 0, double rate = 48000.0) {
  ZS_RuntimeConfig c{};
  c.size = sizeof c;
  c.max_frames = 1024;
  c.voices = 16;
  c.streams = streams;
  c.sample_rate = rate;
  c.stream_bindings[0] = {0x10, 0, 1};
  c.stream_bindings[1] = {0x10, 1, 2};
  return c;
}

struct Instance {
  ZS_RuntimeBank* bank = nullptr;
  ZS_Runtime* runtime = nullptr;
  std::vector<float> left = std::vector<float>(1024), right = std::vector<float>(1024);
  ZS_RuntimeReadback readback{};

  Instance() {
    EXPECT_EQ(api().create_bank(&bank), 0u);
    EXPECT_EQ(api().create(bank, kIdentity, &runtime), 0u);
  }
  ~Instance() {
    api().destroy(runtime);
    api().destroy_bank(bank);
  }
  ZS_RuntimeBlock block(uint32_t frames) {
    ZS_RuntimeBlock b{};
    b.size = sizeof b;
    b.frames = frames;
    b.left = left.data();
    b.right = right.data();
    return b;
  }
  uint32_t run(const ZS_RuntimeBlock& b) { return api().process(runtime, &b, &readback); }
  double energy(uint32_t frames) const {
    double e = 0.0;
    for (uint32_t i = 0; i < frames; ++i) e += double(left[i]) * left[i] + double(right[i]) * right[i];
    return e;
  }
};

ZS_Event note(uint32_t kind, uint32_t frame, uint32_t key, uint64_t source = 1, uint32_t group = 0) {
  ZS_Event e{};
  e.size = sizeof e;
  e.frame = frame;
  e.kind = kind;
  e.note.address = {source, 0, group, 0, key, 0};
  e.note.velocity = kind == ZS_EVENT_NOTE_ON ? 0.8 : 0.0;
  return e;
}

TEST(SynthRuntime, ExportsOnlyItsTables) {
  ASSERT_NE(library().handle, nullptr) << dlerror();
  const auto control = library().get<GetControl>("zs_runtime_get_control_api");
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control(1), control(2));
  EXPECT_EQ(control(1)->version, 2u);
  EXPECT_EQ(control(0), nullptr);
  EXPECT_EQ(library().get<GetApi>("zs_runtime_get_api")(2), nullptr);
  EXPECT_EQ(library().get<GetStream>("zs_runtime_get_stream_api")(0), nullptr);
  EXPECT_EQ(library().get<GetPort>("zs_runtime_get_port_api")(1)->size, 80u);
  EXPECT_EQ(library().get<GetSidechain>("zs_runtime_get_sidechain_api")(1)->size, 24u);
  EXPECT_EQ(api().size, 208u);
  EXPECT_NE(library().get<void*>("zs_v1_validate_events"), nullptr);
  EXPECT_EQ(library().get<void*>("zs_v1_parameters"), nullptr);
  const ZS_RuntimeInfo* info = api().get_info();
  EXPECT_STREQ(info->plugin_id, "studio.zendri.synth");
  EXPECT_EQ(std::strlen(info->build_identity), 64u);
  EXPECT_EQ(info->capabilities, 0x1fffu);
}

TEST(SynthRuntime, BanksShareOneSetOfTablesAndInstancesStartFromTheInitialSound) {
  ZS_RuntimeBank *a = nullptr, *b = nullptr;
  ASSERT_EQ(api().create_bank(&a), 0u);
  ASSERT_EQ(api().create_bank(&b), 0u);
  ZS_Runtime* runtime = nullptr;
  EXPECT_EQ(api().create(a, "too-short", &runtime), 1u);
  ASSERT_EQ(api().create(a, kIdentity, &runtime), 0u);
  api().destroy_bank(a);
  api().destroy_bank(b);
  uint64_t length = 0;
  ASSERT_EQ(api().save_state(runtime, 1, nullptr, 0, &length), 0u);
  std::vector<uint8_t> bytes(length);
  EXPECT_EQ(api().save_state(runtime, 1, bytes.data(), length - 1, &length), 4u);
  ASSERT_EQ(api().save_state(runtime, 1, bytes.data(), length, &length), 0u);
  zendri_synth::state::Patch patch;
  ASSERT_EQ(zendri_synth::state::decode_patch(bytes, patch), 0);
  double level = 0.0;
  ASSERT_EQ(zendri_synth::state::parameter_value(patch, 1, level), 0);
  EXPECT_EQ(level, -6.0);
  // The runtime keeps the tables alive after its bank is gone.
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(runtime, &c), 0u);
  EXPECT_EQ(api().activate(runtime, &c), 256u);
  api().destroy(runtime);
}

TEST(SynthRuntime, ActivationRefusals) {
  Instance in;
  for (double rate : {22050.0, 88200.0, 192000.0, 47999.0}) {
    ZS_RuntimeConfig c = config(0, rate);
    EXPECT_EQ(api().activate(in.runtime, &c), 1u) << rate;
  }
  ZS_RuntimeConfig shared = config(2);
  shared.stream_bindings[1] = shared.stream_bindings[0];
  shared.stream_bindings[1].protocol = 2;
  EXPECT_EQ(api().activate(in.runtime, &shared), 1u);
  ZS_RuntimeConfig two = config(2);
  EXPECT_EQ(api().activate(in.runtime, &two), 0u);
  EXPECT_EQ(api().deactivate(in.runtime), 0u);
  EXPECT_EQ(api().deactivate(in.runtime), 0u);
}

TEST(SynthRuntime, FullBlockWith1024EventsAnd32Segments) {
  Instance in;
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  std::vector<ZS_Event> events;
  for (uint32_t i = 0; i < 512; ++i) {
    events.push_back(note(ZS_EVENT_NOTE_ON, i * 2, 36 + i % 48, 1 + i / 48));
    events.push_back(note(ZS_EVENT_NOTE_OFF, i * 2 + 1, 36 + i % 48, 1 + i / 48));
  }
  std::vector<ZS_TransportSegment> segments(32);
  for (uint32_t s = 0; s < 32; ++s) {
    ZS_TransportSegment& g = segments[s];
    g = {};
    g.start_frame = s * 32;
    g.flags = ZS_TRANSPORT_PLAYING | ZS_TRANSPORT_TEMPO | ZS_TRANSPORT_POSITION | ZS_TRANSPORT_BEAT;
    g.position = 10000 + s * 32;
    g.tempo_origin = g.position;
    g.tempo = 100.0 + s;
    g.beat = s * 0.1;
  }
  ZS_RuntimeBlock b = in.block(1024);
  b.events = events.data();
  b.event_count = 1024;
  b.segments = segments.data();
  b.segment_count = 32;
  ASSERT_EQ(in.run(b), 0u);
  EXPECT_EQ(in.readback.status, 0u);
  EXPECT_GT(in.energy(1024), 0.0);
  EXPECT_EQ(in.readback.transport_position, 10000 + 31 * 32 + 32);
  EXPECT_DOUBLE_EQ(in.readback.transport_tempo, 131.0);

  // One frame more than the activation allows: refused, outputs untouched.
  std::vector<float> big(1025, 7.0f), big_right(1025, 7.0f);
  ZS_RuntimeBlock over = in.block(1025);
  over.left = big.data();
  over.right = big_right.data();
  EXPECT_EQ(api().process(in.runtime, &over, &in.readback), 1u);
  EXPECT_EQ(in.readback.status, 3u);
  EXPECT_EQ(big[0], 7.0f);
  // Outputs that overlap.
  ZS_RuntimeBlock same = in.block(64);
  same.right = same.left + 10;
  EXPECT_EQ(in.run(same), 1u);
  EXPECT_EQ(in.readback.status, 2u);
}

TEST(SynthRuntime, RawMidiStreams) {
  Instance in;
  ZS_RuntimeConfig c = config(2);
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  ZS_RawMidi raw[2] = {};
  raw[0] = {10, 0, 1, 3, {}};
  raw[0].data.bytes[0] = 0x90;
  raw[0].data.bytes[1] = 60;
  raw[0].data.bytes[2] = 100;
  raw[1] = {20, 1, 2, 2, {}};
  raw[1].data.words[0] = 0x41923E00;  // group 1, channel 2, note 62
  raw[1].data.words[1] = 0x80000000;
  ZS_RuntimeBlock b = in.block(256);
  b.raw = raw;
  b.raw_count = 2;
  ASSERT_EQ(in.run(b), 0u);
  EXPECT_EQ(in.readback.active_voices, 2u);
  EXPECT_EQ(in.energy(10), 0.0);
  EXPECT_GT(in.energy(256), 0.0);
  uint32_t idle = 1;
  ASSERT_EQ(library().get<GetStream>("zs_runtime_get_stream_api")(1)->idle(in.runtime, 0, &idle), 0u);
  EXPECT_EQ(idle, 0u);
  // A stream's notes belong to its adapter.
  const ZS_Event owned = note(ZS_EVENT_NOTE_ON, 0, 64, 0x10, 0);
  ZS_RuntimeBlock e = in.block(256);
  e.events = &owned;
  e.event_count = 1;
  EXPECT_EQ(in.run(e), 3u);
  EXPECT_EQ(in.readback.status, 5u);
  EXPECT_EQ(in.readback.active_voices, 0u);
  // A song position pointer in the stream is skipped, not a failure.
  ZS_RawMidi spp{0, 0, 1, 3, {}};
  spp.data.bytes[0] = 0xF2;
  spp.data.bytes[1] = 0x10;
  spp.data.bytes[2] = 0x00;
  ZS_RuntimeBlock s = in.block(64);
  s.raw = &spp;
  s.raw_count = 1;
  EXPECT_EQ(in.run(s), 0u);
  // 1024 events and one raw entry are too many.
  std::vector<ZS_Event> full(1024, note(ZS_EVENT_NOTE_OFF, 0, 1, 5));
  ZS_RuntimeBlock f = in.block(64);
  f.events = full.data();
  f.event_count = 1024;
  f.raw = &spp;
  f.raw_count = 1;
  EXPECT_EQ(in.run(f), 3u);
  EXPECT_EQ(in.readback.status, 4u);
}

TEST(SynthRuntime, PatchSwapsAndSnapshots) {
  Instance in;
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  ASSERT_EQ(api().request_snapshot(in.runtime), 0u);
  EXPECT_EQ(api().request_snapshot(in.runtime), 257u);
  ZS_RuntimeBlock b = in.block(128);
  ASSERT_EQ(in.run(b), 0u);
  uint64_t length = 0;
  ZS_RuntimeReadback readback{};
  ASSERT_EQ(api().take_snapshot(in.runtime, 1, nullptr, 0, &length, &readback), 0u);
  std::vector<uint8_t> bytes(length);
  ASSERT_EQ(api().take_snapshot(in.runtime, 1, bytes.data(), length, &length, &readback), 0u);
  EXPECT_EQ(api().take_snapshot(in.runtime, 1, bytes.data(), length, &length, &readback), 258u);

  uint64_t generation = 0;
  ASSERT_EQ(api().submit_patch(in.runtime, bytes.data(), length, &generation), 0u);
  EXPECT_EQ(generation, 2u);
  EXPECT_EQ(api().submit_patch(in.runtime, bytes.data(), length, &generation), 257u);
  EXPECT_EQ(library().get<GetControl>("zs_runtime_get_control_api")(2)->accepted_generation(in.runtime), 2u);
  // A block meant for the old sound renders with its events dropped.
  const ZS_Event on = note(ZS_EVENT_NOTE_ON, 0, 60);
  b.events = &on;
  b.event_count = 1;
  b.expected_generation = 1;
  EXPECT_EQ(in.run(b), 261u);
  EXPECT_EQ(in.readback.status, 14u);
  EXPECT_EQ(in.readback.playing_generation, 2u);
  EXPECT_EQ(in.readback.active_voices, 0u);
  b.expected_generation = 2;
  EXPECT_EQ(in.run(b), 0u);
  for (int i = 0; i < 10; ++i) in.run(b = in.block(128));
  EXPECT_EQ(api().service(in.runtime), 0u);
  EXPECT_EQ(api().submit_patch(in.runtime, bytes.data(), length, &generation), 0u);
}

TEST(SynthRuntime, PanicFromAnotherThreadReachesTheNextBlock) {
  Instance in;
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  const ZS_Event on = note(ZS_EVENT_NOTE_ON, 0, 60, 9);
  ZS_RuntimeBlock b = in.block(128);
  b.events = &on;
  b.event_count = 1;
  ASSERT_EQ(in.run(b), 0u);
  EXPECT_EQ(in.readback.held_notes, 1u);
  ZS_RuntimeParameterValue value{};
  ASSERT_EQ(api().parameter_value(in.runtime, 0, 1026, &value), 0u);
  EXPECT_EQ(value.has_effective, 1u);
  EXPECT_GT(value.effective, 0.0);
  ASSERT_EQ(api().parameter_value(in.runtime, 1, 1, &value), 0u);
  EXPECT_EQ(value.base, -6.0);
  EXPECT_EQ(value.has_effective, 0u);
  EXPECT_EQ(api().parameter_value(in.runtime, 0, 3000, &value), 2u);
  EXPECT_EQ(api().parameter_value(in.runtime, 16, 1, &value), 2u);
  ZS_RuntimeVoice voice{};
  ASSERT_EQ(api().voice(in.runtime, 0, &voice), 0u);
  EXPECT_EQ(voice.active, 1u);
  EXPECT_EQ(voice.address.note, 60u);
  const ZS_RuntimeControlApi* control = library().get<GetControl>("zs_runtime_get_control_api")(2);
  std::thread editor([&] { EXPECT_EQ(control->panic_source(in.runtime, 9), 0u); });
  editor.join();
  ASSERT_EQ(in.run(in.block(128)), 0u);
  EXPECT_EQ(in.readback.held_notes, 0u);
  EXPECT_EQ(control->panic_source(in.runtime, 0), 1u);
}

TEST(SynthRuntime, NotePortMakesRoomAt112Notes) {
  Instance in;
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  const ZS_RuntimePortApi* ports = library().get<GetPort>("zs_runtime_get_port_api")(1);
  ZS_NotePort* port = nullptr;
  EXPECT_EQ(ports->create(in.runtime, 5, 5, &port), 1u);
  ASSERT_EQ(ports->create(in.runtime, 5, 6, &port), 0u);
  EXPECT_EQ(ports->begin(nullptr), 256u);
  ASSERT_EQ(ports->begin(port), 0u);
  const ZS_Event* out = nullptr;
  uint32_t count = 0;
  for (uint32_t i = 0; i < 112; ++i) {
    ZS_Event e = note(ZS_EVENT_NOTE_ON, 0, i, 5);
    e.note.address.channel = i / 100;
    e.note.address.note = i % 100;
    e.note.address.note_serial = 1000 + i;
    ASSERT_EQ(ports->event(port, &e, 64, &out, &count), 0u) << i;
  }
  ZS_Event next = note(ZS_EVENT_NOTE_ON, 3, 120, 5);
  next.note.address.note_serial = 5000;
  ASSERT_EQ(ports->event(port, &next, 64, &out, &count), 0u);
  ASSERT_GE(count, 2u);
  EXPECT_EQ(out[0].kind, ZS_EVENT_NOTE_CHOKE);
  EXPECT_EQ(out[0].frame, 3u);
  EXPECT_EQ(out[1].kind, ZS_EVENT_NOTE_ON);
  EXPECT_TRUE(ports->contains(port, 5000, 0, 120));
  ZS_MidiPacket packet{0, 1, 1, 3, {}};
  EXPECT_EQ(ports->packet(port, &packet, 64, &out, &count), 3u);
  ports->destroy(port);
}

}  // namespace
