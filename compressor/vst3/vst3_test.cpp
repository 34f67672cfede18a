// The compressor's VST3 processor and controller driven as a host drives them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "compressor/editor/main_queue.h"
#include "compressor/presets.h"
#include "compressor/vst3/common.h"
#include "compressor/vst3/controller.h"
#include "compressor/vst3/editor_view.h"
#include "compressor/vst3/processor.h"
#include "tests/support/vst3_test_host.h"
#include "platform/ui/run_loop.h"

namespace zendri::compressor::vst3 {
namespace {

using namespace zendri::test::vst3_host;
namespace fs = std::filesystem;

// Joins one processor and one controller through two connections, one for each direction. The
// connections take the raw pointers, so they are declared after them. Host and handler come first
// and are therefore destroyed last.
struct Pair {
  Host host;
  Handler handler;
  Processor* processor = new Processor();
  Controller* controller = new Controller();
  Connection to_controller{controller};
  Connection to_processor{processor};

  // Both halves are initialized before they are connected, and the handler is set last.
  Pair() {
    ui::RunLoop::main().useManualClock();  // delayed receipt polls run when a test advances the clock
    EXPECT_EQ(processor->initialize(&host), kResultOk);
    EXPECT_EQ(controller->initialize(&host), kResultOk);
    processor->connect(&to_controller);
    controller->connect(&to_processor);
    controller->setComponentHandler(&handler);
  }
  // Terminate runs on both halves while the host, handler and connections still exist. The
  // releases then give up the references held since construction, and the members go afterwards.
  ~Pair() {
    processor->terminate();
    controller->terminate();
    processor->release();
    controller->release();
  }
  // Follows the order a VST3 host has to keep: setup while inactive, then activation, then
  // processing. A failed assertion leaves only this method, not the test that called it.
  void start(int32 frames = 512, double rate = 48000) {
    ProcessSetup setup{kRealtime, kSample32, frames, rate};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(processor->setActive(1), kResultOk);
    ASSERT_EQ(processor->setProcessing(1), kResultOk);
  }
  // The pointer is written on every call, so a Block used again without changes does not keep the
  // list of its previous run.
  tresult run(Block& b, Changes* changes = nullptr) {
    b.data.inputParameterChanges = changes;
    return processor->process(b.data);
  }
  // Reads the values from the processor's runtime rather than from the controller, so tests can
  // tell what really reached the sound side.
  RuntimeSnapshot snapshot() {
    RuntimeSnapshot s;
    EXPECT_EQ(processor->core().runtime().read_snapshot(s), 0);
    return s;
  }
  // Switches both directions together. Messages already waiting stay in their queues until deliver
  // is called.
  void queued(bool on) { to_controller.queued = to_processor.queued = on; }
  // Delivering in one direction can produce answers in the other, so the two are emptied in turn
  // until both are empty. It ends only if the two sides stop answering each other.
  void deliver() {
    while (to_controller.waiting() + to_processor.waiting() > 0) {
      to_processor.deliver();
      to_controller.deliver();
    }
  }
};

// Converts a plain value, such as a ratio of 4, to the normalized value that VST3 queues carry.
double normalized(compressor::Parameter id, double plain) {
  double n = 0;
  EXPECT_EQ(normalize(id, plain, n), 0);
  return n;
}

editor::Command command(std::uint32_t kind) { return editor::Command::of(kind); }

// Five events come from seven points' worth of input less the preset: two for threshold, two for
// bypass and one for ratio. The preset queue adds none. Threshold is ramped between its points,
// while bypass, a switch, gets a plain set at each of its points.
TEST(Vst3Processor, AutomationBecomesSetAndRampEvents) {
  Pair p;
  p.start();
  Block b(64);
  Changes ch;
  ch.queues.push_back(Queue(param::threshold_db, {{0, normalized(param::threshold_db, -10)},
                                                  {10, normalized(param::threshold_db, -20)}}));
  ch.queues.push_back(Queue(param::bypass, {{0, 0.0}, {10, 1.0}}));
  ch.queues.push_back(Queue(kPresetParameter, {{0, 0.5}}));
  ch.queues.push_back(Queue(param::ratio, {{0, normalized(param::ratio, 4)}}));
  ASSERT_EQ(p.run(b, &ch), kResultOk);
  const auto e = p.processor->last_events();
  ASSERT_EQ(e.size(), 5u);
  // Offset 0: threshold, ratio and bypass by id, then the ramp at 1, bypass at 10.
  EXPECT_EQ(e[0].parameter, param::threshold_db);
  EXPECT_DOUBLE_EQ(e[0].value, -10);
  EXPECT_EQ(e[1].parameter, param::ratio);
  EXPECT_EQ(e[2].parameter, param::bypass);
  EXPECT_EQ(e[2].value, 0);
  EXPECT_EQ(e[3].parameter, param::threshold_db);
  // The ramp starts on the frame after the first point and lasts 10 frames, from 1 to 10, so it
  // reaches the second point's value exactly on that point's frame.
  EXPECT_EQ(e[3].offset, 1u);
  EXPECT_EQ(e[3].ramp_frames, 10u);
  // Ramp ends are given as normalized values, unlike the set events above, whose values are plain:
  // -10 there is decibels.
  EXPECT_EQ(e[3].ramp_start, normalized(param::threshold_db, -10));
  EXPECT_EQ(e[3].value, normalized(param::threshold_db, -20));
  EXPECT_EQ(e[4].parameter, param::bypass);
  EXPECT_EQ(e[4].offset, 10u);
  EXPECT_EQ(e[4].value, 1);
  // Order numbers start at 1 and follow the sorted sequence, not the order in which the queues
  // were added.
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i].order, i + 1);
  // The values array is indexed by id minus one. After the block it holds the end of the ramp, not
  // its start.
  EXPECT_DOUBLE_EQ(p.snapshot().values[param::threshold_db - 1], -20);
  EXPECT_DOUBLE_EQ(p.snapshot().values[param::ratio - 1], 4);
}

// One bad point refuses the whole block: the output is cleared and flagged silent, and none of the
// changes take effect.
TEST(Vst3Processor, BadAutomationSilencesTheBlock) {
  Pair p;
  p.start();
  // The list is taken by value, so each run works on its own copy and the caller's list is left as
  // it was.
  const auto refused = [&](Changes ch) {
    Block b(64);
    EXPECT_EQ(p.run(b, &ch), kResultFalse);
    // One bit for each channel: 3 marks channels 0 and 1 as silent.
    EXPECT_EQ(b.outputs[0].silenceFlags, 3u);
    for (int c = 0; c < 2; ++c)
      for (float v : b.out[c]) ASSERT_EQ(v, 0.0f);
  };
  // Two queues for the same parameter are refused even though their points lie at different
  // offsets.
  Changes dup;
  dup.queues.push_back(Queue(param::ratio, {{0, 0.5}}));
  dup.queues.push_back(Queue(param::ratio, {{5, 0.6}}));
  refused(dup);
  Changes many;
  std::vector<std::pair<int32, ParamValue>> points;
  // Offsets 0 to 63 all fit the 64-frame block, so the number of points is the only thing wrong
  // here. Four full queues make 4 x 64 = 256, and the single point added next goes over the limit.
  for (int i = 0; i < 64; ++i) points.push_back({i, 0.5});
  for (compressor::Parameter id : {1u, 2u, 3u, 4u}) many.queues.push_back(Queue(id, points));
  many.queues.push_back(Queue(5, {{0, 0.5}}));  // the 257th point
  refused(many);
  // In turn: an offset one past the last frame, 63; an offset before the block; a value above 1;
  // and a value that is not a number.
  for (auto bad : std::vector<std::pair<int32, ParamValue>>{{64, 0.5}, {-1, 0.5}, {3, 1.5}, {3, std::nan("")}}) {
    Changes ch;
    ch.queues.push_back(Queue(param::knee_db, {bad}));
    refused(ch);
  }
  Changes unknown;
  unknown.queues.push_back(Queue(21, {{0, 0.5}}));
  refused(unknown);
  EXPECT_EQ(p.snapshot().values[param::ratio - 1], 2);  // nothing of a refused block applied

  Block wrong(64);
  // With the wrong sample size the block is refused before the output is touched, so the fill
  // value 7 is still there. This differs from bad automation, where the output is cleared.
  wrong.data.symbolicSampleSize = kSample64;
  EXPECT_EQ(p.processor->process(wrong.data), kResultFalse);
  EXPECT_EQ(wrong.out[0][0], 7.0f);  // untouched
}

// A host may send a block without frames just to pass on parameter changes. They must be applied
// although no audio is processed.
TEST(Vst3Processor, ZeroFrameBlockFlushesItsChanges) {
  Pair p;
  ProcessSetup setup{kRealtime, kSample32, 512, 48000};
  // Only the setup is done here. Neither setActive nor setProcessing is called before the first
  // block.
  ASSERT_EQ(p.processor->setupProcessing(setup), kResultOk);
  Block b(0);
  Changes ch;
  ch.queues.push_back(Queue(param::makeup_db, {{0, normalized(param::makeup_db, 6)}}));
  EXPECT_EQ(p.run(b, &ch), kResultOk);  // even before activation
  EXPECT_EQ(p.snapshot().values[param::makeup_db - 1], 6);
  Changes late;
  // With no frames only offset 0 is acceptable, so a point at offset 1 is refused.
  late.queues.push_back(Queue(param::makeup_db, {{1, 0.5}}));
  EXPECT_EQ(p.run(b, &late), kResultFalse);
}

// Silence flags hold one bit for each channel, on the way in and on the way out.
TEST(Vst3Processor, SilenceFlagsInAndOut) {
  Pair p;
  p.start();
  Block b(64, 2, 0.7f);
  b.inputs[0].silenceFlags = 1;  // channel 0 is declared silent whatever it holds
  ASSERT_EQ(p.run(b), kResultOk);
  // Only bit 0 is set: channel 0 comes out silent although its buffer held 0.7, and channel 1 is
  // processed as usual.
  EXPECT_EQ(b.outputs[0].silenceFlags, 1u);
  EXPECT_NE(b.out[1][10], 0.0f);
  Block tiny(64, 2, 0.0f);
  // A single sample of 1e-30 is not zero, so channel 1 must not be flagged. Channel 0 holds only
  // zeros and is flagged without the host having said so.
  tiny.in[1][5] = 1e-30f;
  ASSERT_EQ(p.run(tiny), kResultOk);
  EXPECT_EQ(tiny.outputs[0].silenceFlags, 1u);
}

// Covers which bus layouts and setups are accepted and in which state. The steps build on each
// other: the mono sidechain chosen here is still in use for the block at the end.
TEST(Vst3Processor, BusArrangementsAndSetup) {
  Pair p;
  // An arrangement is a mask with one bit for each speaker. 0x3F has six bits set, so it describes
  // six channels.
  SpeakerArrangement mono = SpeakerArr::kMono, stereo = SpeakerArr::kStereo, surround = 0x3F;
  EXPECT_EQ(p.processor->setBusArrangements(&mono, 1, &mono, 1), kResultOk);
  EXPECT_EQ(p.processor->layout().channels, 1u);
  // Only the main input was given, so the sidechain is still reported with two channels.
  EXPECT_EQ(p.processor->layout().sidechain_channels, 2u);
  BusInfo info{};
  ASSERT_EQ(p.processor->getBusInfo(kAudio, kInput, 1, info), kResultOk);
  // Without the default-active flag the host has to switch the sidechain on itself, as activateBus
  // does further down.
  EXPECT_EQ(info.flags, 0);
  // Main input and output must have the same number of channels.
  EXPECT_EQ(p.processor->setBusArrangements(&mono, 1, &stereo, 1), kResultFalse);
  SpeakerArrangement ins[2] = {stereo, surround};
  EXPECT_EQ(p.processor->setBusArrangements(ins, 2, &stereo, 1), kResultFalse);
  // The sidechain may differ from the main bus: mono beside stereo is accepted, six channels were
  // not.
  ins[1] = mono;
  EXPECT_EQ(p.processor->setBusArrangements(ins, 2, &stereo, 1), kResultOk);
  EXPECT_EQ(p.processor->layout().sidechain_channels, 1u);

  // The sample rate is what gets this refused. The same 8192 frames and sample size are accepted
  // at 48000 by start below.
  ProcessSetup setup{kRealtime, kSample32, 8192, 22050};
  EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse);
  setup = {kRealtime, kSample64, 8192, 48000};
  EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse);
  EXPECT_EQ(p.processor->canProcessSampleSize(kSample64), kResultFalse);
  p.start(8192);
  EXPECT_EQ(p.processor->setBusArrangements(&stereo, 1, &stereo, 1), kResultFalse);  // active
  // The values are the ones other tests start with. The refusal comes from the processor being
  // active.
  setup = {kRealtime, kSample32, 512, 48000};
  EXPECT_EQ(p.processor->setupProcessing(setup), kResultFalse);
  EXPECT_EQ(p.processor->setProcessing(1), kResultFalse);  // already started

  p.processor->activateBus(kAudio, kInput, 1, 1);
  Block big(8192, 2, 0.5f, true);
  // Block sets up two sidechain channels, so the count is lowered to match the mono arrangement
  // accepted above.
  big.inputs[1].numChannels = 1;
  ASSERT_EQ(p.run(big), kResultOk);
  EXPECT_EQ(p.processor->getTailSamples(), p.processor->getLatencySamples());
}

// Moves one state through both halves: set on one processor, read back, then loaded into the other
// pair's processor and controller.
TEST(Vst3Processor, StateRoundTripsAndALookaheadChangeAsksForARestart) {
  Pair a, b;
  SoundState s;
  s.values[param::ratio - 1] = 5;
  s.lookahead_ms = 3;
  zendri::vst3::MemoryStream in(encode_state(s).bytes);
  EXPECT_EQ(a.processor->setState(&in), kResultOk);
  // The processor's setState reached the controller through the connection, and the handler was
  // asked exactly once to restart for the new latency.
  EXPECT_EQ(a.handler.restarts, (std::vector<int32>{kLatencyChanged}));
  zendri::vst3::MemoryStream out;
  ASSERT_EQ(a.processor->getState(&out), kResultOk);
  // The state read back is identical byte for byte, so a host that compares saved states sees no
  // change.
  EXPECT_EQ(out.bytes(), encode_state(s).bytes);
  // Writing left the stream at its end. It is rewound before each reader, since the first reader
  // moves the position as well.
  out.seek(0, IBStream::kIBSeekSet, nullptr);
  EXPECT_EQ(b.processor->setState(&out), kResultOk);
  out.seek(0, IBStream::kIBSeekSet, nullptr);
  EXPECT_EQ(b.controller->setComponentState(&out), kResultOk);
  EXPECT_EQ(b.controller->getParamNormalized(param::ratio), normalized(param::ratio, 5));
  // No setup was done on this pair, and 3 ms of lookahead gives 3 x 48 = 144 samples, as at 48
  // kHz.
  EXPECT_EQ(b.processor->getLatencySamples(), 144u);

  zendri::vst3::MemoryStream empty;
  EXPECT_EQ(a.processor->setState(&empty), kResultFalse);
  // 65537 bytes is one more than 64 KiB.
  zendri::vst3::MemoryStream huge(std::vector<std::uint8_t>(65537, 0));
  EXPECT_EQ(a.processor->setState(&huge), kResultFalse);
  EXPECT_EQ(a.processor->setState(nullptr), kResultFalse);
  EXPECT_EQ(a.controller->setComponentState(&huge), kResultFalse);
}

// A program message names a factory preset by index, or carries -1 and the bytes of a preset. The
// same message object is reused, so attributes set earlier stay in it.
TEST(Vst3Messages, ProgramMessagesAndTheirRefusals) {
  Pair p;
  // create returns a message that already holds a reference. Passing false lets the smart pointer
  // take that one over instead of adding another.
  IPtr<IMessage> m(static_cast<IMessage*>(zendri::vst3::Message::create()), false);
  m->setMessageID(kProgramMessage);
  EXPECT_EQ(p.processor->notify(m.get()), kInvalidArgument);  // no "factory"
  // An index outside the list gives kResultFalse, while a missing attribute gives
  // kInvalidArgument. With 24 factory presets, 23 is the last index.
  m->getAttributes()->setInt("factory", 24);
  EXPECT_EQ(p.processor->notify(m.get()), kResultFalse);
  m->getAttributes()->setInt("factory", -1);
  EXPECT_EQ(p.processor->notify(m.get()), kInvalidArgument);  // no preset bytes
  // A path is never opened by the processor.
  const std::string path = (fs::temp_directory_path() / ("zcmp-" + std::to_string(::getpid()) + ".zcmp")).string();
  SoundState s;
  s.values[param::ratio - 1] = 9;
  // The file exists and holds a good preset, so the refusal below cannot come from a missing or
  // broken file.
  ASSERT_EQ(write_sound_file(path, s), 0);
  m->getAttributes()->setBinary("path", path.data(), static_cast<uint32>(path.size()));
  EXPECT_EQ(p.processor->notify(m.get()), kInvalidArgument);
  const auto bytes = encode_state(s).bytes;
  m->getAttributes()->setBinary("preset", bytes.data(), static_cast<uint32>(bytes.size()));
  EXPECT_EQ(p.processor->notify(m.get()), kResultOk);
  EXPECT_EQ(p.snapshot().values[param::ratio - 1], 9);
  // The preset bytes are still in the message, but an index of 0 or more takes precedence: the mix
  // now comes from factory preset 8.
  m->getAttributes()->setInt("factory", 8);
  EXPECT_EQ(p.processor->notify(m.get()), kResultOk);
  EXPECT_EQ(p.snapshot().values[param::mix - 1], 0.35);

  // The command that carries a path for import reaches the processor without
  // the preset's bytes: refused, the file is not read.
  editor::Command c = command(editor::Command::kImportFile);
  std::memcpy(c.path, path.c_str(), path.size() + 1);
  IPtr<IMessage> cm(static_cast<IMessage*>(zendri::vst3::Message::create()), false);
  cm->setMessageID(kCommandMessage);
  cm->getAttributes()->setBinary("command", &c, sizeof c);
  // Counts what the processor sends back, so the test can tell whether a command was answered with
  // a frame.
  const int frames_before = p.to_controller.sent;
  // The message itself was understood, hence kResultOk. That the command was refused is told by
  // result 1 in the frame sent to the controller.
  EXPECT_EQ(p.processor->notify(cm.get()), kResultOk);
  EXPECT_EQ(p.to_controller.sent, frames_before + 1);
  EXPECT_EQ(p.controller->frame().result, 1);
  EXPECT_EQ(p.snapshot().values[param::mix - 1], 0.35);
  // A command one byte short is rejected as a message, and no frame is sent for it.
  cm->getAttributes()->setBinary("command", &c, sizeof c - 1);
  EXPECT_EQ(p.processor->notify(cm.get()), kResultFalse);
  EXPECT_EQ(p.to_controller.sent, frames_before + 1);
  fs::remove(path);
}

TEST(Vst3Controller, ParametersAndTheirTexts) {
  Pair p;
  Controller& c = *p.controller;
  // Twenty sound parameters and the preset selector, which has the last index, 20.
  ASSERT_EQ(c.getParameterCount(), 21);
  ParameterInfo info{};
  ASSERT_EQ(c.getParameterInfo(13, info), kResultOk);
  EXPECT_EQ(info.id, param::bypass);
  EXPECT_EQ(std::u16string(info.title), u"Bypass");
  EXPECT_EQ(info.stepCount, 1);
  EXPECT_EQ(info.flags, ParameterInfo::kCanAutomate | ParameterInfo::kIsBypass);
  ASSERT_EQ(c.getParameterInfo(20, info), kResultOk);
  EXPECT_EQ(info.id, kPresetParameter);
  EXPECT_EQ(info.flags, ParameterInfo::kIsProgramChange | ParameterInfo::kIsList);
  // The step count is one less than the number of choices, because it counts the steps between
  // them.
  EXPECT_EQ(info.stepCount, static_cast<int32>(c.presets().size()) - 1);

  String128 text;
  ASSERT_EQ(c.getParamStringByValue(param::bypass, 1.0, text), kResultOk);
  std::string expected;
  ASSERT_EQ(format_value(param::bypass, 1, expected), 0);
  // The formatted text is plain ASCII, so widening it character by character gives the same UTF-16
  // text.
  EXPECT_EQ(std::u16string(text), std::u16string(expected.begin(), expected.end()));
  for (compressor::Parameter id : {param::threshold_db, param::ratio, param::attack_ms, param::mix}) {
    const double n = 0.37;
    ASSERT_EQ(c.getParamStringByValue(id, n, text), kResultOk);
    ParamValue back = 0;
    ASSERT_EQ(c.getParamValueByString(id, text, back), kResultOk) << id;
    // The text has rounded digits, so the value read back only has to be close.
    EXPECT_NEAR(back, n, 0.01) << id;
  }
  // The text ends in a letter outside ASCII and must be refused rather than read as the number
  // before it.
  TChar accented[] = {u'-', u'1', 0xE9, 0};
  ParamValue v = 0;
  EXPECT_NE(c.getParamValueByString(param::ratio, accented, v), kResultOk);
  EXPECT_EQ(c.normalizedParamToPlain(param::ratio, 1.0), 20);
}

// Found by the torture host: a text read back gave a value whose own text
// differed in the last digits ("4.47213595499958:1" came back as
// "4.4721359549995805:1").
TEST(Vst3Controller, ATextReadBackShowsTheSameText) {
  Pair p;
  Controller& c = *p.controller;
  for (int32 i = 0; i < c.getParameterCount(); ++i) {
    ParameterInfo info{};
    ASSERT_EQ(c.getParameterInfo(i, info), kResultOk);
    // The preset selector is left out because its texts are preset names rather than formatted
    // numbers.
    if (info.flags & ParameterInfo::kIsProgramChange) continue;
    for (double n : {0.0, 0.5, 0.77388883748766002, 0.99421407971154774, 0.35094199067456444, 1.0}) {
      String128 text{}, again{};
      ASSERT_EQ(c.getParamStringByValue(info.id, n, text), kResultOk);
      ParamValue back = -1;
      ASSERT_EQ(c.getParamValueByString(info.id, text, back), kResultOk) << info.id;
      ASSERT_EQ(c.getParamStringByValue(info.id, back, again), kResultOk);
      EXPECT_EQ(std::u16string(again), std::u16string(text)) << info.id << " at " << n;
    }
  }
}

// Choosing a program on the controller must change the sound in the processor too. Messages are
// delivered at once and processing is not started, so the results can be read right after each
// call.
TEST(Vst3Controller, ProgramChangesLoadPresetsInTheProcessor) {
  const std::string dir = (fs::temp_directory_path() / ("zcmp-user-" + std::to_string(::getpid()))).string();
  fs::create_directories(dir + "/Presets");
  SoundState mine;
  mine.values[param::knee_db - 1] = 11;
  ASSERT_EQ(write_sound_file(dir + "/Presets/Mine.zcmp", mine), 0);
  ::setenv("ZENDRI_COMPRESSOR_USER_DATA_DIR", dir.c_str(), 1);
  // The variable is set only while the pair is built, which is when the controller collects its
  // list of presets.
  Pair p;
  ::unsetenv("ZENDRI_COMPRESSOR_USER_DATA_DIR");
  // The 24 factory presets come first and the personal one follows.
  ASSERT_EQ(p.controller->presets().size(), 25u);
  EXPECT_EQ(p.controller->presets().back().name, "Mine");

  EXPECT_EQ(p.controller->setParamNormalized(kPresetParameter, std::nan("")), kResultFalse);
  // A normalized value picks index value x 24 in a list of 25, so 1.0 means index 24, the personal
  // preset.
  ASSERT_EQ(p.controller->setParamNormalized(kPresetParameter, 1.0), kResultOk);  // the last one
  EXPECT_EQ(p.snapshot().values[param::knee_db - 1], 11);
  EXPECT_EQ(p.controller->getParamNormalized(param::knee_db), normalized(param::knee_db, 11));
  EXPECT_EQ(p.handler.restarts.back(), kParamValuesChanged);

  // 3/24 picks index 3, which sets the source to 1.
  ASSERT_EQ(p.controller->setParamNormalized(kPresetParameter, 3.0 / 24), kResultOk);
  EXPECT_EQ(p.snapshot().values[param::source - 1], 1);  // "External Dip"

  fs::remove_all(dir);  // the personal preset is gone: refused, nothing sent
  const int sent = p.to_processor.sent;
  // The list still has the entry, but its file is read when it is chosen. The failure shows on the
  // controller's side, so the processor keeps the sound it had.
  EXPECT_EQ(p.controller->setParamNormalized(kPresetParameter, 1.0), kResultFalse);
  EXPECT_EQ(p.to_processor.sent, sent);
  EXPECT_EQ(p.snapshot().values[param::source - 1], 1);
}

// An edit is reported to the host only after the audio thread has taken it and a receipt has come
// back. Both kinds of delivery must end in the same calls.
TEST(Vst3Controller, EditorCommandsConfirmedAsHostGestures) {
  for (const bool queued : {false, true}) {
    Pair p;
    p.start();
    p.queued(queued);
    editor::Command c = command(editor::Command::kEdit);
    c.edit_count = 1;
    // The edit carries the plain value, a ratio of 4. The handler is given the normalized one.
    c.edits[0] = {param::ratio, 0, 4};
    const int status = p.controller->send(c);
    EXPECT_EQ(status, queued ? kPending : kPending);  // the audio thread has not taken it yet
    EXPECT_TRUE(p.controller->awaiting_receipt());
    // One command may wait for its receipt at a time; a second one is turned away until then.
    EXPECT_EQ(p.controller->send(c), kBusy);  // not sent
    Block b(64);
    // In the queued case the command has to reach the processor before the block runs, or the
    // audio thread would find nothing to take.
    p.deliver();
    ASSERT_EQ(p.run(b), kResultOk);
    // The block has taken the edit, but the controller has not heard of it yet, so the host must
    // not have either.
    EXPECT_TRUE(p.handler.calls.empty());
    // The scheduled receipt poll runs on the main loop.
    ASSERT_GT(editor::metrics().pending_completions, 0u);
    // The clock is manual, so the poll runs only when the test moves time forward.
    ui::RunLoop::main().advance(0.1);
    p.deliver();
    if (p.controller->awaiting_receipt()) {  // queued: the poll's frame came after
      ui::RunLoop::main().advance(0.1);
      p.deliver();
    }
    EXPECT_FALSE(p.controller->awaiting_receipt()) << queued;
    // The edit sits between begin and end, inside one group, so that the host can treat it as a
    // single gesture. 3 is the id of the ratio.
    EXPECT_EQ(p.handler.calls, (std::vector<std::string>{"group", "begin 3", "perform 3", "end 3", "finish"}));
    EXPECT_TRUE(p.handler.dirty);
    EXPECT_EQ(p.controller->getParamNormalized(param::ratio), normalized(param::ratio, 4));
    // The main loop outlives the pair, so callbacks that are still due get their turn while the
    // pair exists.
    ui::RunLoop::main().advance(1);
  }
}

// First an edit refused at once, then one whose answer never arrives, which must not block later
// commands for good.
TEST(Vst3Controller, RefusedEditsReportNothingAndTheWaitHasALimit) {
  Pair p;
  editor::Command c = command(editor::Command::kEdit);
  c.edit_count = 1;
  // The ratio ends at 20.
  c.edits[0] = {param::ratio, 0, 99};  // out of range: refused by the processor
  EXPECT_EQ(p.controller->send(c), 1);
  EXPECT_FALSE(p.controller->awaiting_receipt());
  EXPECT_TRUE(p.handler.calls.empty());

  p.start();
  p.queued(true);  // the processor's answers never arrive
  c.edits[0].value = 3;
  // No new frame has arrived, so the 1 is left over from the refused edit above and says nothing
  // about this one.
  EXPECT_EQ(p.controller->send(c), 1);  // the status of the latest frame it holds
  EXPECT_TRUE(p.controller->awaiting_receipt());
  EXPECT_EQ(p.controller->send(c), kBusy);
  // With a limit of zero, the short sleep is enough to make the wait overdue, and the next send no
  // longer returns kBusy.
  p.controller->set_receipt_limit(0);
  ::usleep(1000);
  c.edits[0].value = 5;
  EXPECT_EQ(p.controller->send(c), p.controller->frame().result);  // sent again after resynchronising
  ui::RunLoop::main().advance(1);
}

// A new lookahead changes the latency, which a running processor cannot adopt by itself. The host
// is asked to restart, and the change waits until it does.
TEST(Vst3Controller, PendingConfigurationAsksForOneRestart) {
  Pair p;
  p.start();
  editor::Command c = command(editor::Command::kLookahead);
  c.lookahead_ms = 2;
  EXPECT_EQ(p.controller->send(c), kPending);
  Block b(64);
  ASSERT_EQ(p.run(b), kResultOk);
  // Several polls see the same pending change, yet the request must go out once only.
  for (int i = 0; i < 3; ++i) p.controller->send(command(editor::Command::kPoll));
  EXPECT_EQ(std::count(p.handler.restarts.begin(), p.handler.restarts.end(), kLatencyChanged), 1);
  // The host restarts: the change is adopted and the latency follows.
  ASSERT_EQ(p.processor->setProcessing(0), kResultOk);
  // The change is adopted on deactivation: 2 ms at 48 kHz is 96 samples.
  ASSERT_EQ(p.processor->setActive(0), kResultOk);
  EXPECT_EQ(p.processor->getLatencySamples(), 96u);
  // This poll brings the receipt for the adopted change. Without it the controller would still be
  // waiting and the next command could not be sent.
  p.controller->send(command(editor::Command::kPoll));
  EXPECT_FALSE(p.controller->awaiting_receipt());
  c.lookahead_ms = 0;
  ASSERT_EQ(p.processor->setActive(1), kResultOk);
  ASSERT_EQ(p.processor->setProcessing(1), kResultOk);
  EXPECT_EQ(p.controller->send(c), kPending);
  ASSERT_EQ(p.run(b), kResultOk);
  p.controller->send(command(editor::Command::kPoll));
  // The count covers the whole test: one request for each of the two changes.
  EXPECT_EQ(std::count(p.handler.restarts.begin(), p.handler.restarts.end(), kLatencyChanged), 2);
  ui::RunLoop::main().advance(1);
}

// The controller reads and writes the files, and the processor is sent only the resulting sound.
// Processing is not started, so each command is finished when send returns and gives 0 rather than
// kPending.
TEST(Vst3Controller, FileCommandsAreDoneOnTheControllerSide) {
  const fs::path dir = fs::temp_directory_path() / ("zcmp-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Pair p;
  const auto with_path = [](std::uint32_t kind, const fs::path& path) {
    editor::Command c = command(kind);
    std::strcpy(c.path, path.c_str());
    return c;
  };
  editor::Command e = command(editor::Command::kEdit);
  e.edit_count = 1;
  e.edits[0] = {param::hold_ms, 0, 12};
  ASSERT_EQ(p.controller->send(e), 0);
  ASSERT_EQ(p.controller->send(with_path(editor::Command::kSaveFile, dir / "s.zcmp")), 0);
  // Saving makes the current sound the stored one, so the frame is no longer dirty.
  EXPECT_FALSE(p.controller->frame().dirty);
  SoundState s;
  ASSERT_EQ(read_sound_file((dir / "s.zcmp").string(), s), 0);
  EXPECT_EQ(s.values[param::hold_ms - 1], 12);
  ASSERT_EQ(p.controller->send(with_path(editor::Command::kExportFile, dir / "x.zcmp")), 0);
  EXPECT_TRUE(fs::exists(dir / "x.zcmp"));
  // The imported file differs from the current sound, 30 against 12, so the check below shows that
  // the import reached the processor.
  s.values[param::hold_ms - 1] = 30;
  ASSERT_EQ(write_sound_file((dir / "i.zcmp").string(), s), 0);
  ASSERT_EQ(p.controller->send(with_path(editor::Command::kImportFile, dir / "i.zcmp")), 0);
  EXPECT_EQ(p.snapshot().values[param::hold_ms - 1], 30);
  // A failed import reports 1 and leaves the sound alone: the frame read next still holds 30.
  EXPECT_EQ(p.controller->send(with_path(editor::Command::kImportFile, dir / "none.zcmp")), 1);
  editor::Frame f = editor::Frame::initial();
  ASSERT_TRUE(p.controller->read(f));
  EXPECT_EQ(f.sound.values[param::hold_ms - 1], 30);
  fs::remove_all(dir);
}

// Covers where a view may be created and how its size is kept to the 13:10 shape, between 832x640
// and 1560x1200.
TEST(Vst3Controller, EditorViewOnlyOnTheMainThreadAndIn13To10Shapes) {
  Pair p;
  EXPECT_EQ(p.controller->createView("other"), nullptr);
  // Starts as a pointer that is not null, so the null found afterwards must have come from
  // createView on the other thread.
  IPlugView* elsewhere = reinterpret_cast<IPlugView*>(1);
  std::thread([&] { elsewhere = p.controller->createView("editor"); }).join();
  EXPECT_EQ(elsewhere, nullptr);
  IPtr<IPlugView> view(p.controller->createView("editor"), false);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID), kResultTrue);
  EXPECT_EQ(view->isPlatformTypeSupported("NSView"), kResultFalse);
  // The platform type is supported, but there is no parent window to attach to.
  EXPECT_EQ(view->attached(nullptr, kPlatformTypeX11EmbedWindowID), kResultFalse);
  EXPECT_EQ(view->canResize(), kResultTrue);
  ViewRect size;
  ASSERT_EQ(view->getSize(&size), kResultTrue);
  EXPECT_EQ(size.getWidth(), 1040);
  EXPECT_EQ(size.getHeight(), 800);
  struct Proposal {
    int w, h, fw, fh;
  } proposals[] = {{1000, 1000, 1000, 769}, {2000, 2000, 1560, 1200}, {100, 100, 832, 640}, {1300, 500, 832, 640}};
  for (auto [w, h, fw, fh] : proposals) {
    // The rectangle starts away from the origin, which shows that only its size is adjusted and
    // its left edge stays in place.
    ViewRect r(10, 20, 10 + w, 20 + h);
    ASSERT_EQ(view->checkSizeConstraint(&r), kResultTrue);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.getWidth(), fw) << w << "x" << h;
    EXPECT_EQ(r.getHeight(), fh) << w << "x" << h;
  }
  EXPECT_EQ(view->checkSizeConstraint(nullptr), kResultFalse);
  struct Size {
    int w, h;
    tresult result;
  } sizes[] = {{1040, 800, kResultOk}, {1040, 801, kResultFalse}, {1561, 1201, kResultFalse}, {832, 640, kResultOk},
               {1560, 1200, kResultOk}, {831, 639, kResultFalse}};
  for (auto [w, h, result] : sizes) {
    ViewRect r(0, 0, w, h);
    EXPECT_EQ(view->onSize(&r), result) << w << "x" << h;
  }
  // The last accepted size was 1560x1200. The refused one after it must not have replaced it.
  ASSERT_EQ(view->getSize(&size), kResultTrue);
  EXPECT_EQ(size.getWidth(), 1560);
}

}  // namespace
}  // namespace zendri::compressor::vst3
