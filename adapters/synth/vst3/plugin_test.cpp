/*
 * Puts one synth plug-in instance through the call sequences a VST3 host makes, from a single test
 * thread, and checks the answers, the audio and the saved state. Instance owns the plug-in and
 * brings it to the processing state. Its run() then plays one block with the given events and
 * changes. The early tests cover set-up, playing and refused blocks. The later ones restore a
 * state, follow it with another change, and run more blocks before comparing values, because a
 * restore is held until a block takes it. Those comparisons go through normalized values read back
 * by parameter row, or through a decoded save.
 */
#include "adapters/synth/vst3/plugin.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "adapters/synth/editor.h"
#include "tests/support/vst3_test_host.h"
#include "platform/vst3/host_objects.h"
#include "tests/support/alloc_trap.h"

namespace zendri_synth::formats::vst3 {
namespace {

using namespace zendri::test::vst3_host;
// The block length start() announces as the maximum unless told otherwise. Tests derive their
// edges from it: offset 255 is the last valid sample, offset 256 is already outside, and a block
// of 257 is too long.
constexpr int32 kFrames = 256;

// The plug-in is created but not initialized here, so a test can also look at the states before
// start(), or call initialize alone when it needs no audio.
struct Instance {
  Plugin* plugin = Plugin::create();
  // The plug-in is handed this object's address in start(). Members are destroyed after the
  // destructor's body has run, so the handler still exists during terminate and release.
  Handler handler;
  // The order matters: terminate is refused while the plug-in is active, so it is deactivated
  // first. The release gives back the reference that create() returned.
  ~Instance() {
    plugin->setActive(false);
    plugin->terminate();
    plugin->release();
  }
  // Follows the order the plug-in insists on: setActive is refused before initialize and before
  // setupProcessing. A failed ASSERT returns from this function only, which is why callers wrap it
  // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start(int32 max = kFrames) {
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->initialize(nullptr), kResultOk);
    ASSERT_EQ(plugin->setComponentHandler(&handler), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, max, 48000.0};
    ASSERT_EQ(plugin->setupProcessing(setup), kResultOk);
    ASSERT_EQ(plugin->setActive(true), kResultOk);
    ASSERT_EQ(plugin->setProcessing(true), kResultOk);
  }
  // Both pointers are set on every call, so a block run without arguments does not replay the
  // events of the one before. Everything else in b.data, such as processContext or
  // outputParameterChanges, stays as the test left it.
  tresult run(InstrumentBlock& b, Events* events = nullptr, Changes* changes = nullptr) {
    b.data.inputEvents = events;
    b.data.inputParameterChanges = changes;
    return plugin->process(b.data);
  }
};

TEST(SynthPlugin, AnswersForItsSixInterfacesOnly) {
  // Held without an Instance because the test counts references down to zero itself; the Instance
  // destructor would release once more.
  Plugin* p = Plugin::create();
  ASSERT_NE(p, nullptr);
  // Eight ids for six interfaces: FUnknown and IPluginBase are bases of the others and have to be
  // answered too.
  const char* ids[] = {FUnknown::iid, IPluginBase::iid, IComponent::iid, IAudioProcessor::iid, IEditController::iid,
                       IMidiMapping::iid, INoteExpressionController::iid, IProcessContextRequirements::iid};
  for (const char* iid : ids) {
    void* obj = nullptr;
    ASSERT_EQ(p->queryInterface(iid, &obj), kResultOk);
    // A successful query adds a reference. Without this release the count at the end of the test
    // could not reach zero.
    static_cast<FUnknown*>(obj)->release();
  }
  // Starts as a non-null value so that the check for nullptr proves the refused query wrote to it.
  void* obj = reinterpret_cast<void*>(1);
  EXPECT_EQ(p->queryInterface(IConnectionPoint::iid, &obj), kNoInterface);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(p->queryInterface(IComponent::iid, nullptr), kInvalidArgument);
  EXPECT_EQ(p->queryInterface(nullptr, &obj), kNoInterface);
  EXPECT_EQ(p->getProcessContextRequirements(), 1236u);
  TUID cid;
  // One object answers for both IComponent and IEditController, so there is no separate controller
  // class to name.
  EXPECT_EQ(p->getControllerClassId(cid), kResultFalse);
  EXPECT_EQ(p->release(), 0u);
}

TEST(SynthPlugin, BusesArrangementsAndSetUp) {
  Instance i;
  Plugin& p = *i.plugin;
  EXPECT_EQ(p.getBusCount(kAudio, kInput), 1);
  EXPECT_EQ(p.getBusCount(kAudio, kOutput), 1);
  EXPECT_EQ(p.getBusCount(kEvent, kInput), 1);
  EXPECT_EQ(p.getBusCount(kEvent, kOutput), 0);
  BusInfo bus;
  ASSERT_EQ(p.getBusInfo(kAudio, kInput, 0, bus), kResultOk);
  EXPECT_EQ(bus.busType, kAux);
  // No flag means the sidechain is not active by default: a host has to switch it on with
  // activateBus before it is used.
  EXPECT_EQ(bus.flags, 0u);
  EXPECT_EQ(std::u16string(bus.name), u"Ducking sidechain");
  ASSERT_EQ(p.getBusInfo(kEvent, kInput, 0, bus), kResultOk);
  EXPECT_EQ(bus.channelCount, 16);
  EXPECT_EQ(p.getBusInfo(kAudio, kOutput, 1, bus), kInvalidArgument);
  SpeakerArrangement stereo = SpeakerArr::kStereo, mono = SpeakerArr::kMono;
  // The sidechain may be left out of the arrangement altogether, but a bus that is given must be
  // stereo. Mono is turned down on either side.
  EXPECT_EQ(p.setBusArrangements(nullptr, 0, &stereo, 1), kResultOk);
  EXPECT_EQ(p.setBusArrangements(&stereo, 1, &stereo, 1), kResultOk);
  EXPECT_EQ(p.setBusArrangements(&mono, 1, &stereo, 1), kResultFalse);
  EXPECT_EQ(p.setBusArrangements(nullptr, 0, &mono, 1), kResultFalse);
  EXPECT_EQ(p.canProcessSampleSize(kSample64), kResultFalse);
  EXPECT_EQ(p.setActive(true), kResultFalse) << "not initialized";
  ASSERT_EQ(p.initialize(nullptr), kResultOk);
  EXPECT_EQ(p.initialize(nullptr), kResultFalse);
  EXPECT_EQ(p.setActive(true), kResultFalse) << "not set up";
  // Each entry has one field that is refused while the rest are acceptable: the sample rate, the
  // sample size, an empty block, a block of 8193 and a mode beyond the three VST3 defines.
  for (ProcessSetup bad : {ProcessSetup{kRealtime, kSample32, 256, 22050.0}, ProcessSetup{kRealtime, kSample64, 256, 48000.0},
                           ProcessSetup{kRealtime, kSample32, 0, 48000.0}, ProcessSetup{kRealtime, kSample32, 8193, 48000.0},
                           ProcessSetup{3, kSample32, 256, 48000.0}})
    EXPECT_EQ(p.setupProcessing(bad), kInvalidArgument);
  ProcessSetup good{kOffline, kSample32, 256, 96000.0};
  ASSERT_EQ(p.setupProcessing(good), kResultOk);
  ASSERT_EQ(p.setActive(true), kResultOk);
  // Once active, the set-up, the arrangements and the lifetime are all locked. The Instance
  // destructor gets past this because it deactivates first.
  EXPECT_EQ(p.setupProcessing(good), kInvalidArgument) << "while active";
  EXPECT_EQ(p.terminate(), kResultFalse) << "while active";
  EXPECT_EQ(p.setBusArrangements(nullptr, 0, &stereo, 1), kResultFalse);
}

TEST(SynthPlugin, PlaysNotesReportsAnEndlessTailAndTheDuckingGain) {
  Instance i;
  ASSERT_NO_FATAL_FAILURE(i.start());
  InstrumentBlock b(kFrames);
  Events on;
  // The note starts at sample 10, so sample 5 of the same block must still be exactly zero. This
  // shows that event offsets are honoured within a block.
  on.on(10, 60, 1.0f, 5);
  Changes out;
  b.data.outputParameterChanges = &out;
  ASSERT_EQ(i.run(b, &on), kResultOk);
  EXPECT_EQ(b.out[0][5], 0.0f);
  EXPECT_GT(b.peak(), 0.01f);
  EXPECT_EQ(b.outputs[0].silenceFlags, 0u);
  EXPECT_EQ(i.plugin->getTailSamples(), 0xffffffffu);
  ASSERT_EQ(out.queues.size(), 1u);
  // The gain comes back as one queue with a single point on the block's last sample, 255. It reads
  // 1.0 here, with the sidechain bus off.
  EXPECT_EQ(out.queues[0].getParameterId(), 2816u);
  ASSERT_EQ(out.queues[0].points.size(), 1u);
  EXPECT_EQ(out.queues[0].points[0].first, kFrames - 1);
  EXPECT_EQ(out.queues[0].points[0].second, 1.0);
  // run() leaves this pointer alone, so it is cleared by hand to keep later blocks from adding to
  // the queues already checked.
  b.data.outputParameterChanges = nullptr;

  Events off;
  off.off(0, 60, 5);
  ASSERT_EQ(i.run(b, &off), kResultOk);
  // After the note-off the entry is still live with its key up, because the voice is still
  // releasing. A note's entry therefore outlasts its key.
  EXPECT_TRUE(i.plugin->notes.entries()[0].live);
  EXPECT_FALSE(i.plugin->notes.entries()[0].key_down);
  // Gives the release up to 400 blocks, 102400 samples or about 2.1 seconds at 48 kHz, and stops
  // as soon as the entry is freed.
  for (int k = 0; k < 400 && i.plugin->notes.entries()[0].live; ++k) ASSERT_EQ(i.run(b), kResultOk);
  EXPECT_FALSE(i.plugin->notes.entries()[0].live) << "the entry is freed once its voice ends";
  EXPECT_NE(i.plugin->getTailSamples(), 0xffffffffu);
}

TEST(SynthPlugin, AnUnknownParameterInvalidatesTheWholeBlock) {
  Instance i;
  ASSERT_NO_FATAL_FAILURE(i.start());
  InstrumentBlock b(kFrames);
  Events on;
  on.on(0, 60, 1.0f);
  Changes bad;
  // The valid change comes first on purpose: a block is judged as a whole, so neither it nor the
  // note-on may take effect once the unknown id is found.
  bad.add(2, {{0, 0.2}}).add(4242, {{0, 0.5}});
  ASSERT_EQ(i.run(b, &on, &bad), kResultFalse);
  EXPECT_EQ(b.peak(), 0.0f);
  // One bit per channel: 3 marks both left and right as silent.
  EXPECT_EQ(b.outputs[0].silenceFlags, 3u);
  EXPECT_FALSE(i.plugin->notes.entries()[0].live);
  EXPECT_EQ(i.plugin->getTailSamples(), 0u);
  // Points out of order or beyond the block are refused the same way.
  Changes late;
  late.add(2, {{10, 0.2}, {5, 0.3}});
  EXPECT_EQ(i.run(b, nullptr, &late), kResultFalse);
  Changes outside;
  // Valid offsets in this block run from 0 to 255, so kFrames is the first one past the end.
  outside.add(2, {{kFrames, 0.2}});
  EXPECT_EQ(i.run(b, nullptr, &outside), kResultFalse);
  // A transport context at another rate.
  ProcessContext context{};
  context.sampleRate = 44100.0;
  b.data.processContext = &context;
  EXPECT_EQ(i.run(b), kResultFalse);
  // b.data still points at this context, so correcting the rate is enough. It also shows that the
  // refused blocks before it left the instance able to play.
  context.sampleRate = 48000.0;
  EXPECT_EQ(i.run(b), kResultOk);
}

TEST(SynthPlugin, UnusableBuffersAreAnsweredWithSilence) {
  Instance i;
  ASSERT_NO_FATAL_FAILURE(i.start());
  InstrumentBlock b(kFrames);
  b.data.numSamples = kFrames + 1;
  EXPECT_EQ(i.run(b), kInvalidArgument);
  b.data.numSamples = kFrames;
  // Only the right channel is missing; the left one must still be cleared, since the host may play
  // whatever the buffer holds.
  b.out_ptrs[1] = nullptr;
  EXPECT_EQ(i.run(b), kInvalidArgument);
  EXPECT_EQ(b.out[0][0], 0.0f) << "the channel that is there is cleared";
  EXPECT_EQ(b.outputs[0].silenceFlags, 3u);
  InstrumentBlock c(kFrames, true);
  ASSERT_EQ(i.plugin->activateBus(kAudio, kInput, 0, true), kResultOk);
  // The channel count is at odds with the stereo sidechain, which matters here because the bus was
  // switched on just before.
  c.inputs[0].numChannels = 1;
  EXPECT_EQ(i.run(c), kInvalidArgument);
  // Stopping makes a block with frames invalid even though the plug-in is still active. A flush of
  // zero frames is still accepted when stopped, as a later test relies on.
  ASSERT_EQ(i.plugin->setProcessing(false), kResultOk);
  InstrumentBlock d(kFrames);
  EXPECT_EQ(i.run(d), kInvalidArgument);
}

TEST(SynthPlugin, AnInputBusWithoutTheSidechainSwitchedOnAndAnOutputBusSwitchedOff) {
  Instance i;
  ASSERT_NO_FATAL_FAILURE(i.start());
  InstrumentBlock b(kFrames, true);
  b.side_ptrs[0] = nullptr;  // never read while the sidechain bus is off
  Events on;
  on.on(0, 64, 1.0f);
  ASSERT_EQ(i.run(b, &on), kResultOk);
  EXPECT_GT(b.peak(), 0.01f);
  ASSERT_EQ(i.plugin->activateBus(kAudio, kOutput, 0, false), kResultOk);
  InstrumentBlock c(kFrames);
  ASSERT_EQ(i.run(c), kResultOk);
  EXPECT_EQ(c.peak(), 0.0f);
  EXPECT_EQ(c.outputs[0].silenceFlags, 3u);
  // Squares are added so that two samples of opposite sign cannot cancel out. One non-zero sample
  // among the two is enough.
  EXPECT_GT(i.plugin->scratch_left[0] * i.plugin->scratch_left[0] + i.plugin->scratch_left[100] * i.plugin->scratch_left[100], 0.0f)
      << "the synth keeps rendering";
  // A silent sidechain channel is read from the zero buffer.
  ASSERT_EQ(i.plugin->activateBus(kAudio, kOutput, 0, true), kResultOk);
  ASSERT_EQ(i.plugin->activateBus(kAudio, kInput, 0, true), kResultOk);
  // Bit 0 flags the first channel, whose pointer is still null from above. With the flag set the
  // pointer is not needed; with it cleared the same block is refused.
  b.inputs[0].silenceFlags = 1;
  EXPECT_EQ(i.run(b), kResultOk);
  b.inputs[0].silenceFlags = 0;
  EXPECT_EQ(i.run(b), kInvalidArgument) << "a null channel that is not flagged silent";
}

TEST(SynthPlugin, AFlushAppliesChangesAndKeepsControllerChangesForTheNextBlock) {
  Instance i;
  ASSERT_NO_FATAL_FAILURE(i.start());
  InstrumentBlock flush(0);
  Changes changes;
  double n = 0;
  ASSERT_EQ(zs_v1_to_normalized(1, &n, -20.0), 0);
  // The proxy appears twice, 1.0 and then 0.0, to show that the later value replaces the earlier
  // one instead of queueing behind it.
  changes.add(1, {{0, n}}).add(kProxyBase + 2, {{0, 1.0}}).add(kProxyBase + 2, {{0, 0.0}}).add(kPresetId, {{0, 1.0}});
  flush.data.inputParameterChanges = &changes;
  // Calls process directly because run() would overwrite the change pointer with null.
  ASSERT_EQ(i.plugin->process(flush.data), kResultOk);
  // The value is visible to the host at once, although no audio has been rendered yet.
  EXPECT_NEAR(i.plugin->host.value(1), -20.0, 1e-9);
  ASSERT_EQ(i.plugin->pending_count, 1u) << "one entry per proxy, the last value";
  EXPECT_EQ(i.plugin->pending_proxies[0].value, 0.0);
  InstrumentBlock b(kFrames);
  ASSERT_EQ(i.run(b), kResultOk);
  EXPECT_EQ(i.plugin->pending_count, 0u);
  // The flushed value first (queued at the block's opening), then the controller.
  ASSERT_EQ(i.plugin->host.event_count, 2u);
  EXPECT_EQ(i.plugin->host.events[0].kind, uint32_t(ZS_EVENT_PARAMETER));
  EXPECT_EQ(i.plugin->host.events[1].kind, uint32_t(ZS_EVENT_CONTROLLER));
  EXPECT_EQ(i.plugin->host.events[1].controller.number, 64u);
  EXPECT_EQ(i.plugin->host.events[1].controller.value, 0u);
  EXPECT_EQ(i.plugin->programs.current(), 0.0) << "a preset is chosen only through setParamNormalized";
}

TEST(SynthPlugin, StateMovesThroughStreams) {
  Instance a;
  ASSERT_NO_FATAL_FAILURE(a.start());
  double n = 0;
  ASSERT_EQ(zs_v1_to_normalized(1, &n, -18.0), 0);
  ASSERT_EQ(a.plugin->setParamNormalized(1, n), kResultOk);
  // Bypass is a switch: 0.7 goes in, and the restored instance reads back exactly 1.0.
  ASSERT_EQ(a.plugin->setParamNormalized(kBypassId, 0.7), kResultOk);
  zendri::vst3::MemoryStream saved;
  ASSERT_EQ(a.plugin->getState(&saved), kResultOk);
  EXPECT_EQ(a.plugin->getState(nullptr), kInvalidArgument);

  Instance b;
  ASSERT_EQ(b.plugin->initialize(nullptr), kResultOk);
  // Saving left the stream position at its end. Each reader moves it again, so the stream is
  // rewound before every read.
  saved.seek(0, IBStream::kIBSeekSet, nullptr);
  ASSERT_EQ(b.plugin->setComponentState(&saved), kResultOk);
  EXPECT_NE(b.plugin->getParamNormalized(1), n) << "validation only";
  saved.seek(0, IBStream::kIBSeekSet, nullptr);
  ASSERT_EQ(b.plugin->setState(&saved), kResultOk);
  EXPECT_NEAR(b.plugin->getParamNormalized(1), n, 1e-12);
  EXPECT_EQ(b.plugin->getParamNormalized(kBypassId), 1.0);

  std::vector<uint8_t> long_state = saved.bytes();
  // Pads a valid state with zeros up to a length that is refused. The two calls get a stream each
  // because the first may have consumed its own.
  long_state.resize(65553, 0);
  zendri::vst3::MemoryStream too_long(long_state);
  EXPECT_EQ(b.plugin->setState(&too_long), kResultFalse);
  zendri::vst3::MemoryStream too_long_again(long_state);
  EXPECT_EQ(b.plugin->setComponentState(&too_long_again), kResultFalse);
  EXPECT_EQ(b.plugin->setState(nullptr), kResultFalse);
  std::vector<uint8_t> damaged = saved.bytes();
  // XOR with a non-zero mask always changes the byte, whatever its value was, so the state is
  // certain to differ from the one saved.
  damaged.back() ^= 0x55;
  zendri::vst3::MemoryStream bad(damaged);
  EXPECT_EQ(b.plugin->setComponentState(&bad), kResultFalse);
}

// The synth's values as the host reads them.
std::vector<double> synth_values(Plugin* p) {
  // Index i is parameter row i in every vector built here, so two vectors can be compared position
  // by position and a single row picked out.
  std::vector<double> v;
  for (unsigned i = 0; i < kSynthParameters; ++i) v.push_back(p->getParamNormalized(parameter_info(i)->id));
  return v;
}

// Counts rows that are not exactly equal, with no tolerance: {0.1, 0.5} against {0.1, 0.4} gives
// 1. Both sides come from synth_values and so have the same length.
int differing(const std::vector<double>& a, const std::vector<double>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

// Normalizes a program number by the list's step count; with 20 steps, program 5 would give 0.25.
// The division is done in double, as integers would give 0. ADD_FAILURE is used because ASSERT
// cannot be used in a function that returns a value.
double program_value(Plugin* p, int32 program) {
  for (int32 i = 0; i < p->getParameterCount(); ++i) {
    ParameterInfo info;
    if (p->getParameterInfo(i, info) == kResultOk && info.id == kPresetId)
      return double(program) / double(info.stepCount);
  }
  ADD_FAILURE() << "no program list";
  return 0.0;
}

// The pattern is not among the parameter values, so it is read the way a project would get it:
// save, unwrap, decode.
state::Pattern saved_pattern(Plugin* p) {
  zendri::vst3::MemoryStream out;
  EXPECT_EQ(p->getState(&out), kResultOk);
  std::span<const uint8_t> sound;
  bool bypass = false;
  state::Patch patch{};
  EXPECT_TRUE(unwrap_state(out.bytes(), sound, bypass));
  EXPECT_EQ(state::decode_patch(sound, patch), 0);
  return patch.pattern;
}

// A host restores its state and at once (no block between, or with
// processing stopped) a sound or pattern of the plug-in's own follows: the
// host's program change, the editor's load, undo or pattern. The later change
// is answered as taken and plays once the state is in: VST3 has no busy
// answer, and one refused, or played over by the older state, is lost.
TEST(SynthPlugin, ASoundChangeAfterAHostStateIsTheLaterWord) {
  // Never started: it only supplies program 5 as reference values and as a saved sound for the
  // editor commands.
  Instance ref;
  ASSERT_NE(ref.plugin, nullptr);
  ASSERT_EQ(ref.plugin->initialize(nullptr), kResultOk);
  ASSERT_EQ(ref.plugin->setParamNormalized(kPresetId, program_value(ref.plugin, 5)), kResultOk);
  const std::vector<double> program = synth_values(ref.plugin);
  zendri::vst3::MemoryStream ref_state;
  ASSERT_EQ(ref.plugin->getState(&ref_state), kResultOk);
  std::span<const uint8_t> sound;
  bool bypass = false;
  ASSERT_TRUE(unwrap_state(ref_state.bytes(), sound, bypass));
  // An owned copy, since the span is only a view and the commands below keep taking pointers to
  // these bytes.
  const std::vector<uint8_t> program_blob(sound.begin(), sound.end());
  ZS_RuntimePattern pattern{};
  // The semitones cycle from -3 to 3: step 0 gets -3, step 6 gets 3 and step 7 gets -3 again.
  // Neighbouring steps differ, so a shifted or missing pattern would show.
  for (unsigned i = 0; i < state::kSteps; ++i) pattern.steps[i] = {1, int32_t(i % 7) - 3, 90, 0, 0.4};

  enum Change { kProgram, kLoad, kUndo, kPattern };
  for (const Change change : {kProgram, kLoad, kUndo, kPattern})
    for (const bool stopped : {false, true}) {
      const char* names[] = {"host program change", "editor load", "editor undo", "editor pattern"};
      SCOPED_TRACE(std::string(names[change]) + (stopped ? ", processing stopped" : ", no block between"));
      Instance a;
      ASSERT_NO_FATAL_FAILURE(a.start());
      InstrumentBlock b(kFrames);
      ASSERT_EQ(a.run(b), kResultOk);
      // The host's state: the first sound at -18 dB.
      double n = 0;
      ASSERT_EQ(zs_v1_to_normalized(1, &n, -18.0), 0);
      ASSERT_EQ(a.plugin->setParamNormalized(1, n), kResultOk);
      for (int k = 0; k < 4; ++k) ASSERT_EQ(a.run(b), kResultOk);
      zendri::vst3::MemoryStream host_state;
      ASSERT_EQ(a.plugin->getState(&host_state), kResultOk);
      const std::vector<double> stated = synth_values(a.plugin);
      // If the state and program 5 were equal, the checks at the end could not tell which of them
      // won.
      ASSERT_GT(differing(stated, program), 0);
      Editor editor(a.plugin->host, a.plugin->callbacks());
      uint64_t out = 0;
      // Gives the editor a step to undo, from program 5 to the host state. The later undo should
      // then bring program 5 back, so it shares its expected result with the program change and
      // the load.
      if (change == kUndo) {
        ZS_UIHostCommand remember{};
        remember.kind = 5;
        remember.previous = program_blob.data();
        remember.previous_size = uint32_t(program_blob.size());
        std::span<const uint8_t> now;
        ASSERT_TRUE(unwrap_state(host_state.bytes(), now, bypass));
        remember.data = now.data();
        remember.data_size = uint32_t(now.size());
        ASSERT_EQ(editor.command(remember, out), 0u);
      }
      // Another sound plays meanwhile.
      ASSERT_EQ(a.plugin->setParamNormalized(kPresetId, program_value(a.plugin, 10)), kResultOk);
      for (int k = 0; k < 20; ++k) ASSERT_EQ(a.run(b), kResultOk);

      if (stopped) ASSERT_EQ(a.plugin->setProcessing(false), kResultOk);
      zendri::vst3::MemoryStream in(host_state.bytes());
      // No block runs between this restore and the change below; that gap is the case under test.
      ASSERT_EQ(a.plugin->setState(&in), kResultOk);
      bool taken = false;
      ZS_UIHostCommand c{};
      switch (change) {
        case kProgram:
          taken = a.plugin->setParamNormalized(kPresetId, program_value(a.plugin, 5)) == kResultOk;
          break;
        case kLoad:
          c.kind = 3;
          c.data = program_blob.data();
          c.data_size = uint32_t(program_blob.size());
          taken = editor.command(c, out) == 0u;
          break;
        case kUndo:
          c.kind = 6;
          taken = editor.command(c, out) == 0u;
          break;
        case kPattern:
          c.kind = 4;
          c.data = reinterpret_cast<const uint8_t*>(&pattern);
          c.data_size = uint32_t(sizeof pattern);
          // Read after the restore, so the pattern carries the generation current at the moment it
          // is sent.
          c.tag = a.plugin->host.core_generation;
          taken = editor.command(c, out) == 0u;
          break;
      }
      if (stopped) ASSERT_EQ(a.plugin->setProcessing(true), kResultOk);
      for (int k = 0; k < 40; ++k) ASSERT_EQ(a.run(b), kResultOk);
      const std::vector<double> now = synth_values(a.plugin);
      std::printf("%s%s: %s; values differing from program 5: %d, from the host state: %d\n", names[change],
                  stopped ? " (stopped)" : "", taken ? "taken" : "refused", differing(now, program),
                  differing(now, stated));
      EXPECT_TRUE(taken) << editor.text();
      // A pattern changes no parameter, so the host state's values must survive in full and the
      // pattern is looked for in a save. The other three changes replace the whole sound.
      if (change == kPattern) {
        EXPECT_EQ(differing(now, stated), 0) << "the host state plays";
        const state::Pattern saved = saved_pattern(a.plugin);
        for (unsigned i = 0; i < state::kSteps; ++i)
          EXPECT_EQ(saved.steps[i].semitones, pattern.steps[i].semitones) << "step " << i;
      } else {
        EXPECT_EQ(differing(now, program), 0) << "the later sound plays";
      }
    }
}

// The host flushes an automated value while its state is held (stopped),
// then a change of the plug-in's own goes into that state: the host's
// program change (a whole sound) or an editor edit of the same value. The
// change is the later word, and a save holds what then plays. The host's
// value was noted as given after the state and put back over the change by
// the save, so the project reopened with the older value.
TEST(SynthPlugin, AChangeIntoAHeldStateIsLaterThanTheHostValuesBeforeIt) {
  Instance ref;
  ASSERT_EQ(ref.plugin->initialize(nullptr), kResultOk);
  ASSERT_EQ(ref.plugin->setParamNormalized(kPresetId, program_value(ref.plugin, 5)), kResultOk);
  const std::vector<double> program = synth_values(ref.plugin);
  // Holds a row, not an id: it indexes both the synth_values vectors and patch.values.
  int level = -1;  // the output level's row
  for (unsigned i = 0; i < kSynthParameters; ++i)
    if (parameter_info(i)->id == 1) level = int(i);
  ASSERT_GE(level, 0);
  double host_value = 0, stated = 0, edited = 0;
  // Three distinct levels, so the final number names its source: -30 is the host's flushed value,
  // -18 belongs to the state and -12 is the editor's edit.
  ASSERT_EQ(zs_v1_to_normalized(1, &host_value, -30.0), 0);
  ASSERT_EQ(zs_v1_to_normalized(1, &stated, -18.0), 0);
  ASSERT_EQ(zs_v1_to_normalized(1, &edited, -12.0), 0);
  // Were program 5's own level the same as the host's, the program case would pass even if the
  // older value had won.
  ASSERT_NE(program[size_t(level)], host_value);

  for (const bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "editor edit of the value" : "host program change");
    Instance a;
    ASSERT_NO_FATAL_FAILURE(a.start());
    InstrumentBlock b(kFrames);
    ASSERT_EQ(a.run(b), kResultOk);
    ASSERT_EQ(a.plugin->setParamNormalized(1, stated), kResultOk);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(a.run(b), kResultOk);
    zendri::vst3::MemoryStream host_state;
    ASSERT_EQ(a.plugin->getState(&host_state), kResultOk);
    ASSERT_EQ(a.plugin->setParamNormalized(kPresetId, program_value(a.plugin, 10)), kResultOk);
    for (int k = 0; k < 20; ++k) ASSERT_EQ(a.run(b), kResultOk);

    ASSERT_EQ(a.plugin->setProcessing(false), kResultOk);
    zendri::vst3::MemoryStream in(host_state.bytes());
    ASSERT_EQ(a.plugin->setState(&in), kResultOk);  // held: no block takes it while stopped
    Changes changes;
    changes.add(1, {{0, host_value}});
    // A zero-frame block delivers the host's value without rendering, so the restored state stays
    // held.
    InstrumentBlock flush(0);
    flush.data.numSamples = 0;
    ASSERT_EQ(a.run(flush, nullptr, &changes), kResultOk);
    if (edit) {
      Editor editor(a.plugin->host, a.plugin->callbacks());
      ZS_UIHostCommand c{};
      uint64_t out = 0;
      // Kinds 0, 1 and 2 sent in this order make up one edit. The same command is reused, so index
      // 1 applies to all three.
      c.kind = 0;  // gesture on the output level
      c.index = 1;
      ASSERT_EQ(editor.command(c, out), 0u) << editor.text();
      c.kind = 1;
      c.value = -12.0;
      ASSERT_EQ(editor.command(c, out), 0u) << editor.text();
      c.kind = 2;
      ASSERT_EQ(editor.command(c, out), 0u) << editor.text();
    } else {
      ASSERT_EQ(a.plugin->setParamNormalized(kPresetId, program_value(a.plugin, 5)), kResultOk);
    }
    // Saved while still stopped, before any block could take the held state. The save must already
    // include the later change, and what plays is checked separately afterwards.
    zendri::vst3::MemoryStream saved;
    ASSERT_EQ(a.plugin->getState(&saved), kResultOk);
    std::span<const uint8_t> sound;
    bool bypass = false;
    state::Patch patch{};
    ASSERT_TRUE(unwrap_state(saved.bytes(), sound, bypass));
    ASSERT_EQ(state::decode_patch(sound, patch), 0);
    ASSERT_EQ(a.plugin->setProcessing(true), kResultOk);
    for (int k = 0; k < 40; ++k) ASSERT_EQ(a.run(b), kResultOk);
    const std::vector<double> now = synth_values(a.plugin);  // normalized
    double saved_level = 0;
    // The patch stores plain values, while synth_values returns normalized ones, so the saved
    // level is converted before comparing.
    ASSERT_EQ(zs_v1_to_normalized(1, &saved_level, patch.values[level]), 0);
    const double chosen = edit ? edited : program[size_t(level)];
    std::printf("normalized level: saved %.6f, playing %.6f, chosen %.6f, the host's %.6f\n", saved_level,
                now[size_t(level)], chosen, host_value);
    EXPECT_NEAR(now[size_t(level)], chosen, 1e-9) << "what plays";
    EXPECT_NEAR(saved_level, chosen, 1e-9) << "the save";
    // Holds for the program change alone: after an edit of one value the other rows still come
    // from the host state.
    if (!edit) EXPECT_EQ(differing(now, program), 0);
  }
}

TEST(SynthPlugin, TheAudioPathDoesNotAllocate) {
  Instance i;
  ASSERT_NO_FATAL_FAILURE(i.start());
  InstrumentBlock b(kFrames, true);
  ASSERT_EQ(i.plugin->activateBus(kAudio, kInput, 0, true), kResultOk);
  Events events;
  // Mixes note-on, pressure, expression and note-off at different offsets, and the changes below
  // add a parameter ramp, a controller proxy and bypass, so one block takes many event paths.
  events.on(0, 60, 0.9f, 1, 50.0f).pressure(4, 60, 0.5f).expression(8, 5, 1, 0.7).off(200, 60, 1);
  Changes changes;
  changes.add(2, {{0, 0.3}, {100, 0.6}}).add(kProxyBase, {{50, 0.5}}).add(kBypassId, {{120, 0.0}});
  ProcessContext context{};
  context.sampleRate = 48000.0;
  context.state = ProcessContext::kPlaying | ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid;
  context.tempo = 120.0;
  b.data.processContext = &context;
  // Set up last, after the test's own buffers and lists have been built, so their allocations are
  // not counted.
  zendri::test::AllocTrap trap;
  for (int k = 0; k < 8; ++k) {
    ASSERT_EQ(i.run(b, &events, &changes), kResultOk);
    // Moves the transport on by one block each time, as a playing host would.
    context.projectTimeSamples += kFrames;
  }
  EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zendri_synth::formats::vst3
