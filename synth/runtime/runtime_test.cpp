// The runtime library loaded with dlopen and bound by name, exactly as the
// engine's native-instrument path loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/runtime/runtime_api.h"
#include "synth/state/codec.h"

namespace {

using GetApi = const ZS_RuntimeApi* (*)(uint32_t);
using GetStream = const ZS_RuntimeStreamApi* (*)(uint32_t);
using GetControl = const ZS_RuntimeControlApi* (*)(uint32_t);
using GetPort = const ZS_RuntimePortApi* (*)(uint32_t);
using GetSidechain = const ZS_RuntimeSidechainApi* (*)(uint32_t);

// Drives the runtime through its exported tables, with the codec used directly only to build or
// inspect saved bytes. Each Instance owns a bank and an inactive runtime, and a test activates it
// with config before rendering into the instance's buffers. Statuses are compared as plain
// numbers, so these tests also fix the values callers see: a block call returns one status, while
// readback.status holds a finer code. Several case tables run against one runtime, and there the
// order of the rows matters.
constexpr char kIdentity[] = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11";

// Owns the library handle. RTLD_NOW makes unresolved symbols fail at load time, and RTLD_LOCAL
// keeps the library's symbols from satisfying other libraries.
struct Library {
  void* handle = dlopen(ZENDRI_SYNTH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  template <typename F>
  F get(const char* name) const {
    // A missing symbol comes back as null, which the export test relies on for names that must not
    // be visible.
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
};

const Library& library() {
  // Loaded once and shared by all tests, so table pointers stay valid until the process ends.
  static Library lib;
  return lib;
}
// The result is dereferenced unchecked, so a library that fails to load has to be caught by the
// handle assertion in the first test.
const ZS_RuntimeApi& api() { return *library().get<GetApi>("zs_runtime_get_api")(1); }

ZS_RuntimeConfig config(uint32_t streams = 0, double rate = 48000.0) {
  ZS_RuntimeConfig c{};
  c.size = sizeof c;
  // Matches the 1024 samples of the buffers in Instance; raising one without the other would let a
  // block write past the vectors.
  c.max_frames = 1024;
  c.voices = 16;
  c.streams = streams;
  c.sample_rate = rate;
  // Both streams share source key 0x10 and differ in group, which is enough to keep them distinct.
  // Stream 0 speaks protocol 1, stream 1 protocol 2.
  c.stream_bindings[0] = {0x10, 0, 1};
  c.stream_bindings[1] = {0x10, 1, 2};
  return c;
}

// Fixture object for one runtime that starts out inactive. Its read-back keeps the result of the
// latest block, so checks after a refused block see that block's code.
struct Instance {
  ZS_RuntimeBank* bank = nullptr;
  ZS_Runtime* runtime = nullptr;
  std::vector<float> left = std::vector<float>(1024), right = std::vector<float>(1024);
  ZS_RuntimeReadback readback{};

  Instance() {
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_EQ(api().create_bank(&bank), 0u);
    EXPECT_EQ(api().create(bank, kIdentity, &runtime), 0u);
  }
  ~Instance() {
    // Destroys the runtime even when a test leaves it active; a note port made from it must be
    // gone by then.
    api().destroy(runtime);
    api().destroy_bank(bank);
  }
  ZS_RuntimeBlock block(uint32_t frames) {
    // Zero initialisation leaves events, raw MIDI and segments absent and the expected generation
    // at 0, which accepts whichever sound plays.
    ZS_RuntimeBlock b{};
    b.size = sizeof b;
    b.frames = frames;
    b.left = left.data();
    b.right = right.data();
    return b;
  }
  uint32_t run(const ZS_RuntimeBlock& b) { return api().process(runtime, &b, &readback); }
  // One block of `frames` carrying `count` events.
  uint32_t run(const ZS_Event* events, uint32_t count, uint32_t frames = 64) {
    ZS_RuntimeBlock b = block(frames);
    b.events = events;
    b.event_count = count;
    return run(b);
  }
  double energy(uint32_t frames) const {
    double e = 0.0;
    // Sums the squares of both channels from frame 0, so exactly 0.0 means that every sample in
    // the range is zero.
    for (uint32_t i = 0; i < frames; ++i) e += double(left[i]) * left[i] + double(right[i]) * right[i];
    return e;
  }
};

ZS_Event note(uint32_t kind, uint32_t frame, uint32_t key, uint64_t source = 1, uint32_t group = 0) {
  ZS_Event e{};
  e.size = sizeof e;
  e.frame = frame;
  e.kind = kind;
  // Channel and note serial stay 0; tests that need several notes of one key or a port lookup set
  // them afterwards.
  e.note.address = {source, 0, group, 0, key, 0};
  // Only a plain note-on gets a velocity; the other kinds carry 0.
  e.note.velocity = kind == ZS_EVENT_NOTE_ON ? 0.8 : 0.0;
  return e;
}

// Checks which versions each getter accepts and that helper functions linked into the library stay
// hidden.
TEST(SynthRuntime, ExportsOnlyItsTables) {
  ASSERT_NE(library().handle, nullptr) << dlerror();
  const auto control = library().get<GetControl>("zs_runtime_get_control_api");
  ASSERT_NE(control, nullptr);
  // Asking for version 1 returns the very same table as version 2, not a reduced copy.
  EXPECT_EQ(control(1), control(2));
  EXPECT_EQ(control(1)->version, 2u);
  EXPECT_EQ(control(0), nullptr);
  EXPECT_EQ(library().get<GetApi>("zs_runtime_get_api")(2), nullptr);
  EXPECT_EQ(library().get<GetStream>("zs_runtime_get_stream_api")(0), nullptr);
  EXPECT_EQ(library().get<GetPort>("zs_runtime_get_port_api")(1)->size, 80u);
  EXPECT_EQ(library().get<GetSidechain>("zs_runtime_get_sidechain_api")(1)->size, 24u);
  EXPECT_EQ(api().size, 208u);
  // Exactly the five getters: the block validators are the editor library's.
  for (const char* name : {"zs_v1_validate_events", "zs_v1_validate_transport", "zs_v1_parameters"})
    EXPECT_EQ(library().get<void*>(name), nullptr) << name;
  const ZS_RuntimeInfo* info = api().get_info();
  EXPECT_STREQ(info->plugin_id, "studio.zendri.synth");
  EXPECT_EQ(std::strlen(info->build_identity), 64u);
  EXPECT_EQ(info->capabilities, 0x1fffu);
}

// Covers table lifetime across banks, the two-call save and the sound of a fresh runtime.
TEST(SynthRuntime, BanksShareOneSetOfTablesAndInstancesStartFromTheInitialSound) {
  ZS_RuntimeBank *a = nullptr, *b = nullptr;
  ASSERT_EQ(api().create_bank(&a), 0u);
  ASSERT_EQ(api().create_bank(&b), 0u);
  ZS_Runtime* runtime = nullptr;
  EXPECT_EQ(api().create(a, "too-short", &runtime), 1u);
  ASSERT_EQ(api().create(a, kIdentity, &runtime), 0u);
  // Both banks go while the runtime lives; the runtime holds its own shared reference to the
  // resources, so the save and activation below must still work.
  api().destroy_bank(a);
  api().destroy_bank(b);
  uint64_t length = 0;
  ASSERT_EQ(api().save_state(runtime, 1, nullptr, 0, &length), 0u);
  std::vector<uint8_t> bytes(length);
  // One byte too little is refused with 4, and length must still hold the full size for the next
  // call to succeed.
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
  // A second activation without a deactivation is a wrong state, 256, rather than a silent
  // reconfiguration.
  EXPECT_EQ(api().activate(runtime, &c), 256u);
  api().destroy(runtime);
}

// A refused activation leaves the runtime inactive and usable, which the later successful call on
// the same instance shows.
TEST(SynthRuntime, ActivationRefusals) {
  Instance in;
  for (double rate : {22050.0, 88200.0, 192000.0, 47999.0}) {
    ZS_RuntimeConfig c = config(0, rate);
    EXPECT_EQ(api().activate(in.runtime, &c), 1u) << rate;
  }
  ZS_RuntimeConfig shared = config(2);
  shared.stream_bindings[1] = shared.stream_bindings[0];
  // Changing the protocol does not help: the pair of source key and group is still shared, so the
  // activation is refused.
  shared.stream_bindings[1].protocol = 2;
  EXPECT_EQ(api().activate(in.runtime, &shared), 1u);
  ZS_RuntimeConfig two = config(2);
  EXPECT_EQ(api().activate(in.runtime, &two), 0u);
  EXPECT_EQ(api().deactivate(in.runtime), 0u);
  // Deactivating an inactive runtime also succeeds, so callers need not track whether they already
  // did it.
  EXPECT_EQ(api().deactivate(in.runtime), 0u);
}

// Fills a block to its event limit and to its largest allowed length, then goes one step over each
// buffer rule.
TEST(SynthRuntime, FullBlockWith1024EventsAnd32Segments) {
  Instance in;
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  std::vector<ZS_Event> events;
  for (uint32_t i = 0; i < 512; ++i) {
    // Each note lasts one frame: on at 2i, off at 2i + 1, so the last pair sits at 1022 and 1023.
    // Keys run from 36 to 83, and a new source begins every 48 notes, so no source and key pair
    // repeats.
    events.push_back(note(ZS_EVENT_NOTE_ON, i * 2, 36 + i % 48, 1 + i / 48));
    events.push_back(note(ZS_EVENT_NOTE_OFF, i * 2 + 1, 36 + i % 48, 1 + i / 48));
  }
  std::vector<ZS_TransportSegment> segments(32);
  for (uint32_t s = 0; s < 32; ++s) {
    ZS_TransportSegment& g = segments[s];
    g = {};
    // 32 segments of 32 frames cover the 1024 frames exactly, and their positions continue without
    // a jump.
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
  // The last segment starts at frame 992 with position 10992 and runs 32 frames, so the block ends
  // at 11024. Its tempo is 100 + 31.
  EXPECT_EQ(in.readback.transport_position, 10000 + 31 * 32 + 32);
  EXPECT_DOUBLE_EQ(in.readback.transport_tempo, 131.0);

  // One frame more than the activation allows: refused, outputs untouched.
  std::vector<float> big(1025, 7.0f), big_right(1025, 7.0f);
  ZS_RuntimeBlock over = in.block(1025);
  over.left = big.data();
  over.right = big_right.data();
  EXPECT_EQ(api().process(in.runtime, &over, &in.readback), 1u);
  EXPECT_EQ(in.readback.status, 3u);
  // The frame count is refused before the buffers are accepted, so the failure handler must not
  // clear them.
  EXPECT_EQ(big[0], 7.0f);
  // Outputs that overlap.
  ZS_RuntimeBlock same = in.block(64);
  // With 64 frames and an offset of 10 samples the two channels share 54 samples.
  same.right = same.left + 10;
  EXPECT_EQ(in.run(same), 1u);
  EXPECT_EQ(in.readback.status, 2u);
}

// Follows raw messages of both protocols into voices, then checks ownership, skipped system
// messages and the combined limit.
TEST(SynthRuntime, RawMidiStreams) {
  Instance in;
  ZS_RuntimeConfig c = config(2);
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  ZS_RawMidi raw[2] = {};
  // Frame 10, stream 0, protocol 1, three bytes: a note-on for key 60 on the first channel with
  // velocity 100.
  raw[0] = {10, 0, 1, 3, {}};
  raw[0].data.bytes[0] = 0x90;
  raw[0].data.bytes[1] = 60;
  raw[0].data.bytes[2] = 100;
  // Length counts 32-bit words for protocol 2, so this two-word packet has length 2, not 8.
  raw[1] = {20, 1, 2, 2, {}};
  raw[1].data.words[0] = 0x41923E00;  // group 1, channel 2, note 62
  raw[1].data.words[1] = 0x80000000;
  ZS_RuntimeBlock b = in.block(256);
  b.raw = raw;
  b.raw_count = 2;
  ASSERT_EQ(in.run(b), 0u);
  EXPECT_EQ(in.readback.active_voices, 2u);
  // The earliest note starts at frame 10, so frames 0 to 9 must be exact silence.
  EXPECT_EQ(in.energy(10), 0.0);
  EXPECT_GT(in.energy(256), 0.0);
  uint32_t idle = 1;
  ASSERT_EQ(library().get<GetStream>("zs_runtime_get_stream_api")(1)->idle(in.runtime, 0, &idle), 0u);
  EXPECT_EQ(idle, 0u);
  // A stream's notes belong to its adapter.
  const ZS_Event owned = note(ZS_EVENT_NOTE_ON, 0, 64, 0x10, 0);
  // The host event names key 0x10 and group 0, the binding of stream 0, and is refused with code
  // 5. The failure handler then resets the player, which is why both earlier voices are gone as
  // well.
  EXPECT_EQ(in.run(&owned, 1, 256), 3u);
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
  EXPECT_EQ(in.readback.skipped_system, 0u);
  EXPECT_EQ(in.run(s), 0u);
  EXPECT_EQ(in.readback.skipped_system, 1u);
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

// Takes a snapshot of the playing sound, submits it again as a new patch and follows the
// generation change through the blocks.
TEST(SynthRuntime, PatchSwapsAndSnapshots) {
  Instance in;
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  ASSERT_EQ(api().request_snapshot(in.runtime), 0u);
  // A second request is busy, 257, while the first still waits for a block to publish it.
  EXPECT_EQ(api().request_snapshot(in.runtime), 257u);
  ZS_RuntimeBlock b = in.block(128);
  ASSERT_EQ(in.run(b), 0u);
  uint64_t length = 0;
  ZS_RuntimeReadback readback{};
  // The size query leaves the snapshot available; the second call takes it, and the third finds
  // none and returns 258.
  ASSERT_EQ(api().take_snapshot(in.runtime, 1, nullptr, 0, &length, &readback), 0u);
  std::vector<uint8_t> bytes(length);
  ASSERT_EQ(api().take_snapshot(in.runtime, 1, bytes.data(), length, &length, &readback), 0u);
  EXPECT_EQ(api().take_snapshot(in.runtime, 1, bytes.data(), length, &length, &readback), 258u);

  uint64_t generation = 0;
  ASSERT_EQ(api().submit_patch(in.runtime, bytes.data(), length, &generation), 0u);
  // The sound playing since activation is generation 1, so the first submitted patch is 2.
  EXPECT_EQ(generation, 2u);
  // Only one patch can wait at a time; the next is busy until a block has adopted this one.
  EXPECT_EQ(api().submit_patch(in.runtime, bytes.data(), length, &generation), 257u);
  EXPECT_EQ(library().get<GetControl>("zs_runtime_get_control_api")(2)->accepted_generation(in.runtime), 2u);
  // A block meant for the old sound renders with its events dropped.
  const ZS_Event on = note(ZS_EVENT_NOTE_ON, 0, 60);
  b.events = &on;
  b.event_count = 1;
  // This block adopts generation 2 as it begins, so expecting 1 makes it stale: status 261, code
  // 14, and no voice from the note-on.
  b.expected_generation = 1;
  EXPECT_EQ(in.run(b), 261u);
  EXPECT_EQ(in.readback.status, 14u);
  EXPECT_EQ(in.readback.playing_generation, 2u);
  EXPECT_EQ(in.readback.active_voices, 0u);
  b.expected_generation = 2;
  EXPECT_EQ(in.run(b), 0u);
  // Assigning a fresh block drops the event and the expected generation, so these blocks only let
  // time pass. After them and a service call a further patch is accepted.
  for (int i = 0; i < 10; ++i) in.run(b = in.block(128));
  EXPECT_EQ(api().service(in.runtime), 0u);
  EXPECT_EQ(api().submit_patch(in.runtime, bytes.data(), length, &generation), 0u);
}

// Also covers the parameter and voice read-backs, which need a sounding voice to show anything.
TEST(SynthRuntime, PanicSilencesTheSourceAtOnce) {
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
  // Voice 0 plays the note, so the parameter has an effective value. Voice 1 is free, so the query
  // below returns just the base value.
  ASSERT_EQ(api().parameter_value(in.runtime, 0, 1026, &value), 0u);
  EXPECT_EQ(value.has_effective, 1u);
  EXPECT_GT(value.effective, 0.0);
  ASSERT_EQ(api().parameter_value(in.runtime, 1, 1, &value), 0u);
  EXPECT_EQ(value.base, -6.0);
  EXPECT_EQ(value.has_effective, 0u);
  EXPECT_EQ(api().parameter_value(in.runtime, 0, 3000, &value), 2u);
  // The configuration has 16 voices, so 15 is the last valid index.
  EXPECT_EQ(api().parameter_value(in.runtime, 16, 1, &value), 2u);
  ZS_RuntimeVoice voice{};
  ASSERT_EQ(api().voice(in.runtime, 0, &voice), 0u);
  EXPECT_EQ(voice.active, 1u);
  EXPECT_EQ(voice.address.note, 60u);
  const ZS_RuntimeControlApi* control = library().get<GetControl>("zs_runtime_get_control_api")(2);
  // Between blocks, on the audio thread: the voice readback right after the
  // call no longer shows the source's voice.
  EXPECT_EQ(control->panic_source(in.runtime, 9), 0u);
  // No block has run since the panic, so the voice table itself must already have changed.
  ASSERT_EQ(api().voice(in.runtime, 0, &voice), 0u);
  EXPECT_EQ(voice.active, 0u);
  ASSERT_EQ(in.run(in.block(128)), 0u);
  EXPECT_EQ(in.readback.held_notes, 0u);
  EXPECT_EQ(in.readback.active_voices, 0u);
  // Key 0 is refused rather than treated as all sources.
  EXPECT_EQ(control->panic_source(in.runtime, 0), 1u);
  EXPECT_EQ(control->panic_source(nullptr, 9), 1u);
}

// Private bytes count every core's heap table: a core prepared for 8192
// frames keeps a beat per frame, 64 KiB more than one prepared for one frame.
TEST(SynthRuntime, OwnedBytesCountTheCoresHeap) {
  uint64_t bytes[2] = {}, shared = 0;
  // The smallest and a large block size, so the difference isolates what grows with max_frames.
  const uint32_t frames[2] = {1, 8192};
  for (int i = 0; i < 2; ++i) {
    // A new instance for each size keeps the first core's memory out of the second count.
    Instance in;
    ZS_RuntimeConfig c = config();
    c.max_frames = frames[i];
    ASSERT_EQ(api().activate(in.runtime, &c), 0u);
    ASSERT_EQ(api().owned_bytes(in.runtime, &bytes[i], &shared), 0u);
  }
  // 8191 extra frames at 8 bytes each are 65528 bytes. It is a lower bound, so other tables may
  // grow with the block size too.
  EXPECT_GE(bytes[1] - bytes[0], 8191u * sizeof(double));
  EXPECT_GT(shared, 0u);
}

// Fills a port to its limit and checks that one more note pushes out an old one instead of
// failing.
TEST(SynthRuntime, NotePortMakesRoomAt112Notes) {
  Instance in;
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  const ZS_RuntimePortApi* ports = library().get<GetPort>("zs_runtime_get_port_api")(1);
  ZS_NotePort* port = nullptr;
  // Raw and semantic key must differ; the same pair of values is refused.
  EXPECT_EQ(ports->create(in.runtime, 5, 5, &port), 1u);
  ASSERT_EQ(ports->create(in.runtime, 5, 6, &port), 0u);
  EXPECT_EQ(ports->begin(nullptr), 256u);
  ASSERT_EQ(ports->begin(port), 0u);
  const ZS_Event* out = nullptr;
  uint32_t count = 0;
  for (uint32_t i = 0; i < 112; ++i) {
    ZS_Event e = note(ZS_EVENT_NOTE_ON, 0, i, 5);
    // Notes 0 to 99 go to channel 0 and the last twelve to channel 1, with serials 1000 to 1111,
    // so all 112 are distinct.
    e.note.address.channel = i / 100;
    e.note.address.note = i % 100;
    e.note.address.note_serial = 1000 + i;
    ASSERT_EQ(ports->event(port, &e, 64, &out, &count), 0u) << i;
  }
  ZS_Event next = note(ZS_EVENT_NOTE_ON, 3, 120, 5);
  next.note.address.note_serial = 5000;
  ASSERT_EQ(ports->event(port, &next, 64, &out, &count), 0u);
  ASSERT_GE(count, 2u);
  // One event in gives at least two out. The choke comes first and carries frame 3 of the new
  // note, so the receiver frees a note before starting the next.
  EXPECT_EQ(out[0].kind, ZS_EVENT_NOTE_CHOKE);
  EXPECT_EQ(out[0].frame, 3u);
  EXPECT_EQ(out[1].kind, ZS_EVENT_NOTE_ON);
  EXPECT_TRUE(ports->contains(port, 5000, 0, 120));
  // Adapter 1 with protocol 1: the second adapter takes only protocol 2 packets, so this is
  // refused.
  ZS_MidiPacket packet{0, 1, 1, 3, {}};
  EXPECT_EQ(ports->packet(port, &packet, 64, &out, &count), 3u);
  // The port points at the runtime, so it goes before the Instance destructor runs.
  ports->destroy(port);
}

// ---- thin tests of the tables' results, one table of cases per entry

ZS_RawMidi raw_note(uint32_t frame, uint32_t stream, uint8_t status, uint8_t key) {
  ZS_RawMidi m{frame, stream, 1, 3, {}};
  m.data.bytes[0] = status;
  m.data.bytes[1] = key;
  // A fixed velocity of 100, so a note-on status byte really starts a note.
  m.data.bytes[2] = 100;
  return m;
}

// One block of 64 frames carrying one raw MIDI entry.
uint32_t run_raw(Instance& in, const ZS_RawMidi& raw) {
  ZS_RuntimeBlock b = in.block(64);
  b.raw = &raw;
  b.raw_count = 1;
  return in.run(b);
}

const ZS_RuntimeStreamApi& streams() { return *library().get<GetStream>("zs_runtime_get_stream_api")(1); }

// Covers the stream table's refusals before activation, with a held note and after a reset.
TEST(SynthRuntime, BindRefusals) {
  Instance in;
  const ZS_MidiStream binding{0x20, 0, 1};
  // Inactive runtimes refuse with 256, before index and binding are looked at.
  EXPECT_EQ(streams().bind(in.runtime, 0, &binding), 256u);
  ZS_RuntimeConfig c = config(2);
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  // Stream 0 holds a note.
  ASSERT_EQ(run_raw(in, raw_note(0, 0, 0x90, 60)), 0u);
  struct Case {
    const char* name;
    uint32_t index;
    ZS_MidiStream binding;
    uint32_t status;
  };
  // The rows share one runtime and their order counts: the clash with the other stream needs
  // stream 1 still on key 0x10, group 1, which the last row changes. Stream 0 holds its note
  // throughout, so only a binding that differs and is otherwise valid reaches the busy result,
  // 257.
  const Case cases[] = {
      {"index past the streams", 2, {0x20, 0, 1}, 1},
      {"source key 0", 1, {0, 0, 1}, 1},
      {"group 16", 1, {0x20, 16, 1}, 1},
      {"protocol 3", 1, {0x20, 0, 3}, 1},
      {"the binding it has, notes held", 0, {0x10, 0, 1}, 0},
      {"the other stream's key and group", 0, {0x10, 1, 1}, 1},
      {"a new group while notes are held", 0, {0x10, 2, 1}, 257},
      {"the idle stream rebound", 1, {0x30, 5, 2}, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(streams().bind(in.runtime, k.index, &k.binding), k.status) << k.name;
  EXPECT_EQ(streams().bind(in.runtime, 0, nullptr), 1u);
  EXPECT_EQ(streams().bind(nullptr, 0, &binding), 1u);
  // Once the note is gone the stream rebinds; its notes then belong to the new binding.
  ASSERT_EQ(api().reset(in.runtime), 0u);
  uint32_t idle = 0;
  ASSERT_EQ(streams().idle(in.runtime, 0, &idle), 0u);
  EXPECT_EQ(idle, 1u);
  const ZS_MidiStream moved{0x10, 2, 1};
  EXPECT_EQ(streams().bind(in.runtime, 0, &moved), 0u);
  const ZS_Event owned = note(ZS_EVENT_NOTE_ON, 0, 64, 0x10, 2);
  // Group 2 now belongs to stream 0, so a host note with that address is refused; this shows that
  // the configuration was updated along with the adapter.
  EXPECT_EQ(in.run(&owned, 1), 3u);
  EXPECT_EQ(in.readback.status, 5u);
}

// Loading a device state copied from another instance must bring its settings without its
// identity, otherwise two devices would claim to be the same one.
TEST(SynthRuntime, LoadStateKeepsTheIdentity) {
  constexpr char kOther[] = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
  ZS_RuntimeBank* bank = nullptr;
  ASSERT_EQ(api().create_bank(&bank), 0u);
  ZS_Runtime* other = nullptr;
  ASSERT_EQ(api().create(bank, kOther, &other), 0u);
  uint64_t length = 0;
  ASSERT_EQ(api().save_state(other, 2, nullptr, 0, &length), 0u);
  std::vector<uint8_t> device(length);
  ASSERT_EQ(api().save_state(other, 2, device.data(), length, &length), 0u);
  // The saved bytes stand alone, so their runtime and bank can go before they are loaded
  // elsewhere.
  api().destroy(other);
  api().destroy_bank(bank);

  Instance in;
  const std::vector<uint8_t> garbage(100, 0x5a);
  struct Case {
    const char* name;
    uint32_t kind;
    const uint8_t* bytes;
    uint64_t length;
    bool refused;
  };
  // The row that is too long claims 65537 bytes from a shorter vector, so it depends on the length
  // being refused before the bytes are read.
  const Case cases[] = {
      {"kind 0", 0, device.data(), device.size(), true},
      {"kind 3", 3, device.data(), device.size(), true},
      {"no bytes", 2, nullptr, device.size(), true},
      {"no length", 2, device.data(), 0, true},
      {"too long", 2, device.data(), 65537, true},
      {"not a state", 2, garbage.data(), garbage.size(), true},
      {"another instance's device state", 2, device.data(), device.size(), false},
  };
  for (const Case& k : cases) {
    const uint32_t status = api().load_state(in.runtime, k.kind, k.bytes, k.length);
    // Only success or refusal is compared, as the refusals need not share one status; the number
    // is printed for a failing row.
    EXPECT_EQ(status != 0, k.refused) << k.name << ": " << status;
    ASSERT_EQ(api().save_state(in.runtime, 2, nullptr, 0, &length), 0u);
    std::vector<uint8_t> saved(length);
    ASSERT_EQ(api().save_state(in.runtime, 2, saved.data(), length, &length), 0u);
    zendri_synth::state::DeviceState decoded;
    ASSERT_EQ(zendri_synth::state::decode_device(saved, decoded), 0) << k.name;
    // Checked after every row, so neither a refused nor an accepted load may change the identity.
    EXPECT_STREQ(decoded.identity, kIdentity) << k.name;
  }
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  // Valid bytes are still refused while the runtime is active.
  EXPECT_EQ(api().load_state(in.runtime, 2, device.data(), device.size()), 256u);
  EXPECT_EQ(api().load_state(nullptr, 2, device.data(), device.size()), 1u);
}

// What played is what deactivation folds back: parameter events of the
// blocks and a patch submitted while active are saved afterwards.
TEST(SynthRuntime, DeactivateFoldsThePlayingPatchBack) {
  struct Case {
    const char* name;
    bool submit;
    double level;
  };
  // Both levels differ from the initial -6, so a patch that was never folded back cannot pass by
  // chance.
  for (const Case& k : {Case{"parameter event", false, -20.0}, Case{"submitted patch", true, -3.0}}) {
    Instance in;
    ZS_RuntimeConfig c = config();
    ASSERT_EQ(api().activate(in.runtime, &c), 0u);
    ZS_RuntimeBlock b = in.block(64);
    ZS_Event change{};
    change.size = sizeof change;
    // The frame stays 0, so the change applies from the start of the block.
    change.kind = ZS_EVENT_PARAMETER;
    change.parameter.parameter_id = 1;
    change.parameter.value = k.level;
    if (k.submit) {
      // Starts from the initial patch and changes one parameter, so the level alone tells whether
      // the submitted patch was kept.
      zendri_synth::state::Patch patch = zendri_synth::state::init_patch();
      ASSERT_EQ(zendri_synth::state::set_parameter(patch, 1, k.level), 0);
      std::vector<uint8_t> bytes;
      ASSERT_EQ(zendri_synth::state::encode_patch(patch, bytes), 0);
      uint64_t generation = 0;
      ASSERT_EQ(api().submit_patch(in.runtime, bytes.data(), bytes.size(), &generation), 0u);
    } else {
      b.events = &change;
      b.event_count = 1;
    }
    // In the submit case this block carries no events; it is needed because a waiting patch is
    // adopted when a block begins.
    ASSERT_EQ(in.run(b), 0u);
    ASSERT_EQ(api().deactivate(in.runtime), 0u);
    uint64_t length = 0;
    ASSERT_EQ(api().save_state(in.runtime, 1, nullptr, 0, &length), 0u);
    std::vector<uint8_t> saved(length);
    ASSERT_EQ(api().save_state(in.runtime, 1, saved.data(), length, &length), 0u);
    zendri_synth::state::Patch patch;
    ASSERT_EQ(zendri_synth::state::decode_patch(saved, patch), 0) << k.name;
    double level = 0.0;
    ASSERT_EQ(zendri_synth::state::parameter_value(patch, 1, level), 0);
    EXPECT_EQ(level, k.level) << k.name;
  }
}

// One raw note and one host note sound together, to show that a reset reaches the player and the
// stream adapter alike.
TEST(SynthRuntime, ResetSilencesVoicesAndStreams) {
  Instance in;
  EXPECT_EQ(api().reset(nullptr), 1u);
  EXPECT_EQ(api().reset(in.runtime), 256u);
  ZS_RuntimeConfig c = config(1);
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  const ZS_RawMidi on = raw_note(0, 0, 0x90, 60);
  // Source 7 is not bound to a stream, so the host may send this note even though the runtime has
  // one.
  const ZS_Event host = note(ZS_EVENT_NOTE_ON, 0, 62, 7);
  ZS_RuntimeBlock b = in.block(128);
  b.raw = &on;
  b.raw_count = 1;
  b.events = &host;
  b.event_count = 1;
  ASSERT_EQ(in.run(b), 0u);
  ASSERT_EQ(in.readback.active_voices, 2u);
  ASSERT_EQ(api().reset(in.runtime), 0u);
  ZS_RuntimeVoice voice{};
  for (uint32_t i = 0; i < 2; ++i) {
    // Read before another block runs, so the reset itself must have ended the voices.
    ASSERT_EQ(api().voice(in.runtime, i, &voice), 0u);
    EXPECT_EQ(voice.active, 0u) << i;
  }
  uint32_t idle = 0;
  ASSERT_EQ(streams().idle(in.runtime, 0, &idle), 0u);
  EXPECT_EQ(idle, 1u);
  ASSERT_EQ(in.run(in.block(128)), 0u);
  // Exact zero, so no release tail or effect tail may survive the reset.
  EXPECT_EQ(in.energy(128), 0.0);
  EXPECT_EQ(in.readback.render_state, 0u);
}

// Runs the same note and parameter change with no sidechain, a silent one and a loud one, and
// reads the gain after each.
TEST(SynthRuntime, DuckingReadback) {
  Instance in;
  const ZS_RuntimeSidechainApi& side = *library().get<GetSidechain>("zs_runtime_get_sidechain_api")(1);
  ZS_DuckingReadback out{};
  out.size = sizeof out;
  EXPECT_EQ(side.readback(in.runtime, &out), 256u);
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  ZS_DuckingReadback wrong{};
  // The caller states the record's size, and a wrong one is refused rather than partly filled.
  wrong.size = 23;
  EXPECT_EQ(side.readback(in.runtime, &wrong), 1u);
  EXPECT_EQ(side.readback(in.runtime, nullptr), 1u);
  EXPECT_EQ(side.readback(nullptr, &out), 1u);
  // Ducking on, a loud sidechain under a held note.
  ZS_Event events[2] = {note(ZS_EVENT_NOTE_ON, 0, 60), {}};
  // Both events sit at frame 0: the note to be ducked and the parameter that turns ducking on.
  events[1].size = sizeof(ZS_Event);
  events[1].kind = ZS_EVENT_PARAMETER;
  events[1].parameter.parameter_id = 2560;
  events[1].parameter.value = 1.0;
  std::vector<float> loud_left(256, 0.9f), loud_right(256, -0.9f), quiet(256, 0.0f);
  struct Case {
    const char* name;
    const std::vector<float>* sidechain;  // null: no input
    uint32_t present;
    bool ducked;
  };
  // A silent input counts as present but must leave the gain at 1, which separates being connected
  // from being loud.
  const Case cases[] = {{"no input", nullptr, 0, false}, {"silent input", &quiet, 1, false},
                        {"loud input", &loud_left, 1, true}};
  for (const Case& k : cases) {
    ZS_RuntimeBlock b = in.block(256);
    b.events = events;
    b.event_count = 2;
    ZS_SidechainInput input{sizeof(ZS_SidechainInput), 0, nullptr, nullptr};
    if (k.sidechain != nullptr) {
      input.left = k.sidechain->data();
      // The loud right channel has the opposite sign, so a detector that summed the two channels
      // would see nothing and fail the loud row.
      input.right = k.sidechain == &loud_left ? loud_right.data() : quiet.data();
    }
    // A null input takes the plain path without side buffers.
    ASSERT_EQ(side.process(in.runtime, &b, k.sidechain != nullptr ? &input : nullptr, &in.readback), 0u) << k.name;
    ASSERT_EQ(side.readback(in.runtime, &out), 0u);
    EXPECT_EQ(out.size, sizeof out) << k.name;
    EXPECT_EQ(out.input_present, k.present) << k.name;
    EXPECT_EQ(out.minimum_gain < 1.0, k.ducked) << k.name << ": " << out.minimum_gain;
    EXPECT_EQ(out.faults, 0u) << k.name;
    // Clears the voice and the ducking state, so each row starts from silence.
    ASSERT_EQ(api().reset(in.runtime), 0u);
  }
}

// At equal frames a block's segments come first, then its events, then its
// raw MIDI: a jump at frame 10 does not clear notes that start at frame 10,
// and an all-sound-off event at frame 10 does not silence a raw note at 10.
TEST(SynthRuntime, MergeOrderAtEqualFrames) {
  struct Case {
    const char* name;
    bool jump;
    bool silence;
    uint32_t voices;
  };
  // The event is either a host note or an all-sound-off, both at frame 10. With the jump alone,
  // both notes start after it and two voices remain; with all sound off, only the raw note that
  // follows it sounds.
  const Case cases[] = {{"jump, event and raw note", true, false, 2},
                        {"all sound off, then raw note", false, true, 1},
                        {"jump, all sound off, raw note", true, true, 1}};
  for (const Case& k : cases) {
    Instance in;
    ZS_RuntimeConfig c = config(1);
    ASSERT_EQ(api().activate(in.runtime, &c), 0u);
    ZS_Event events[2] = {};
    uint32_t count = 0;
    if (k.silence) {
      events[count] = {};
      events[count].size = sizeof(ZS_Event);
      // The scope stays zero, and source key 0 addresses all sources, so the stream's adapter is
      // reset too, just before the raw note arrives.
      events[count].kind = ZS_EVENT_ALL_SOUND_OFF;
      events[count++].frame = 10;
    } else {
      events[count++] = note(ZS_EVENT_NOTE_ON, 10, 62, 7);
    }
    const ZS_RawMidi raw = raw_note(10, 0, 0x90, 60);
    ZS_TransportSegment segments[2] = {};
    segments[0].flags = ZS_TRANSPORT_PLAYING;
    // The first segment covers frames 0 to 9 without a jump, so the jump takes effect inside the
    // block and not at its start.
    segments[1] = segments[0];
    segments[1].start_frame = 10;
    segments[1].flags |= ZS_TRANSPORT_JUMP;
    ZS_RuntimeBlock b = in.block(128);
    b.events = events;
    b.event_count = count;
    b.raw = &raw;
    b.raw_count = 1;
    b.segments = segments;
    // Without a jump no segments are passed at all.
    b.segment_count = k.jump ? 2 : 0;
    ASSERT_EQ(in.run(b), 0u) << k.name;
    EXPECT_EQ(in.readback.active_voices, k.voices) << k.name;
  }
}

// A jump makes the stream adapters forget their notes at once; a stop only
// ends them (the core releases them, the adapter keeps them until their
// voices end).
TEST(SynthRuntime, JumpAndStopReachTheStreamAdapters) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t idle;
    uint32_t active;
  };
  // The columns are the adapter's idle flag and the active voices. A jump frees both; after a stop
  // the voice still sounds its release, so the adapter is not idle yet.
  const Case cases[] = {{"jump", ZS_TRANSPORT_PLAYING | ZS_TRANSPORT_JUMP, 1, 0},
                        {"stop", ZS_TRANSPORT_STOPPED, 0, 1},
                        {"play on", ZS_TRANSPORT_PLAYING, 0, 1}};
  for (const Case& k : cases) {
    Instance in;
    ZS_RuntimeConfig c = config(1);
    ASSERT_EQ(api().activate(in.runtime, &c), 0u);
    // The note starts in a block of its own, so the segment of the next block meets a note that is
    // already held.
    ASSERT_EQ(run_raw(in, raw_note(0, 0, 0x90, 60)), 0u);
    ZS_TransportSegment segment{};
    segment.flags = k.flags;
    ZS_RuntimeBlock t = in.block(64);
    t.segments = &segment;
    t.segment_count = 1;
    ASSERT_EQ(in.run(t), 0u) << k.name;
    // Neither 0 nor 1, so a call that forgot to write its result would show.
    uint32_t idle = 9;
    ASSERT_EQ(streams().idle(in.runtime, 0, &idle), 0u);
    EXPECT_EQ(idle, k.idle) << k.name;
    EXPECT_EQ(in.readback.active_voices, k.active) << k.name;
    // Held and active differ after a stop: the note is no longer held while its voice is still
    // active.
    EXPECT_EQ(in.readback.held_notes, k.flags == ZS_TRANSPORT_PLAYING ? 1u : 0u) << k.name;
  }
  // The note port's transport entry acts on its two adapters the same way.
  Instance in;
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  const ZS_RuntimePortApi* ports = library().get<GetPort>("zs_runtime_get_port_api")(1);
  ZS_NotePort* port = nullptr;
  ASSERT_EQ(ports->create(in.runtime, 5, 6, &port), 0u);
  ASSERT_EQ(ports->begin(port), 0u);
  ZS_Event host = note(ZS_EVENT_NOTE_ON, 0, 60, 5);
  // A serial of its own lets contains find exactly this note.
  host.note.address.note_serial = 77;
  const ZS_Event* out = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(ports->event(port, &host, 64, &out, &count), 0u);
  EXPECT_TRUE(ports->contains(port, 77, 0, 60));
  ports->transport(port, ZS_TRANSPORT_JUMP);
  EXPECT_FALSE(ports->contains(port, 77, 0, 60));
  // A null port is ignored, as the entry has no status to return.
  ports->transport(nullptr, ZS_TRANSPORT_JUMP);
  ports->destroy(port);
}

// Walks through the refusals of a pattern, then one accepted pattern from waiting to playing.
TEST(SynthRuntime, SubmitPatternResults) {
  Instance in;
  ZS_RuntimePattern pattern{};
  for (ZS_RuntimeStep& s : pattern.steps) s = {1, 0, 100, 0, 0.5};
  uint64_t generation = 0;
  EXPECT_EQ(api().submit_pattern(in.runtime, &pattern, 1, &generation), 256u);
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  // Each copy breaks one field in a different step, the first, fourth and sixteenth, so checking
  // only some steps would let a row through.
  ZS_RuntimePattern reserved = pattern, slow = pattern, loud = pattern;
  reserved.steps[3].reserved = 1;
  slow.steps[15].gate = 0.99;
  loud.steps[0].velocity = 128;
  struct Case {
    const char* name;
    const ZS_RuntimePattern* pattern;
    uint64_t expected;
    uint32_t status;
  };
  // The last two rows depend on their order: the accepted pattern stays waiting because no block
  // runs in between, so the same call is then busy. Before that, generations 0 and 2 are stale
  // because 1 is playing.
  const Case cases[] = {
      {"no pattern", nullptr, 1, 1},
      {"reserved word set", &reserved, 1, 1},
      {"gate out of range", &slow, 1, 1},
      {"velocity out of range", &loud, 1, 1},
      {"generation 0", &pattern, 0, 261},
      {"a generation that does not play", &pattern, 2, 261},
      {"accepted", &pattern, 1, 0},
      {"one still waiting", &pattern, 1, 257},
  };
  for (const Case& k : cases)
    EXPECT_EQ(api().submit_pattern(in.runtime, k.pattern, k.expected, &generation), k.status) << k.name;
  // Without a place for the new generation the call is a bad argument, even though a pattern is
  // also waiting.
  EXPECT_EQ(api().submit_pattern(in.runtime, &pattern, 1, nullptr), 1u);
  // Taken at the next block; then the next one is accepted with the next generation.
  const uint64_t first = generation;
  ASSERT_EQ(in.run(in.block(64)), 0u);
  EXPECT_EQ(in.readback.pattern_generation, first);
  ASSERT_EQ(api().submit_pattern(in.runtime, &pattern, 1, &generation), 0u);
  EXPECT_EQ(generation, first + 1);
}

// Advancing idle time works only with nothing sounding and without overflowing the clock.
TEST(SynthRuntime, AdvanceIdleResults) {
  Instance in;
  EXPECT_EQ(api().advance_idle(nullptr, 1), 1u);
  EXPECT_EQ(api().advance_idle(in.runtime, 1), 256u);
  ZS_RuntimeConfig c = config();
  ASSERT_EQ(api().activate(in.runtime, &c), 0u);
  EXPECT_EQ(api().advance_idle(in.runtime, 48000), 0u);
  // A clock that would wrap: the core resets and the call fails.
  EXPECT_EQ(api().advance_idle(in.runtime, UINT64_MAX - 10), 260u);
  EXPECT_EQ(api().advance_idle(in.runtime, 1), 0u);
  const ZS_Event on = note(ZS_EVENT_NOTE_ON, 0, 60);
  ASSERT_EQ(in.run(&on, 1), 0u);
  // The note is still held, so skipping time is refused even for one frame.
  EXPECT_EQ(api().advance_idle(in.runtime, 1), 260u);
}

}  // namespace
