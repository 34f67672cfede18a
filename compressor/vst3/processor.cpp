/*
 * Turns the host's calls into calls on the format core and answers the controller's messages. The
 * host sets the buses, then setupProcessing() hands the layout to the core, and setActive() and
 * setProcessing() start it. For each block, process_block() turns the host's parameter points into
 * one sorted event list and passes it to the core with the audio buffers; if that fails, process()
 * writes silence. State and presets are loaded through the core too, and a changed lookahead is
 * reported to the controller. Each well-formed editor command is answered with a frame that
 * carries its status.
 */
#include "compressor/vst3/processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "compressor/presets.h"
#include "compressor/vst3/common.h"
#include "platform/plugin_io/host_stream.h"

namespace zendri::compressor::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

bool mono_or_stereo(SpeakerArrangement a) { return a == SpeakerArr::kMono || a == SpeakerArr::kStereo; }
std::uint32_t channel_count(SpeakerArrangement a) { return a == SpeakerArr::kMono ? 1 : 2; }

}  // namespace

Processor::Processor() : core_(std::make_unique<format::Core>()) { setControllerClass(kControllerId); }

FUnknown* Processor::create(void*) {
  try {
    // The cast picks one path to FUnknown. A failed construction comes back as null, so that no
    // exception reaches the host.
    return static_cast<IAudioProcessor*>(new Processor());
  } catch (...) {
    return nullptr;
  }
}

tresult Processor::initialize(FUnknown* context) {
  try {
    const tresult r = AudioEffect::initialize(context);
    if (r != kResultOk) return r;
    // The order fixes the bus indices: input 0 is the main input and input 1 the sidechain, as
    // setBusArrangements() and process_block() expect. The sidechain starts inactive.
    addAudioInput(u"Main Input", SpeakerArr::kStereo, kMain, BusInfo::kDefaultActive);
    addAudioInput(u"Sidechain", SpeakerArr::kStereo, kAux, 0);
    addAudioOutput(u"Main Output", SpeakerArr::kStereo, kMain, BusInfo::kDefaultActive);
    return r;
  } catch (...) {
    return kResultFalse;
  }
}

tresult Processor::setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                      int32 numOuts) {
  // Refused while the core is active, because layout_ must keep matching what the core was
  // prepared with while blocks run.
  if (inputs == nullptr || outputs == nullptr || numOuts != 1 || numIns < 1 || numIns > 2 || core_->active())
    return kResultFalse;
  if (!mono_or_stereo(inputs[0]) || outputs[0] != inputs[0]) return kResultFalse;
  if (numIns == 2 && !mono_or_stereo(inputs[1])) return kResultFalse;
  if (audioInputs.size() < 2 || audioOutputs.empty()) return kResultFalse;
  getAudioInput(0)->setArrangement(inputs[0]);
  getAudioOutput(0)->setArrangement(inputs[0]);
  AudioBus* side = getAudioInput(1);
  if (numIns == 2) {
    side->setArrangement(inputs[1]);
  } else {
    // With one input arrangement the sidechain bus still exists, so it goes back to inactive
    // stereo and layout_ counts two channels for it.
    side->setArrangement(SpeakerArr::kStereo);
    side->setActive(false);
  }
  layout_.channels = channel_count(inputs[0]);
  layout_.sidechain_channels = numIns == 2 ? channel_count(inputs[1]) : 2;
  return kResultOk;
}

tresult Processor::canProcessSampleSize(int32 size) { return size == kSample32 ? kResultTrue : kResultFalse; }

tresult Processor::setupProcessing(ProcessSetup& setup) {
  try {
    if (setup.symbolicSampleSize != kSample32 || setup.maxSamplesPerBlock < 1) return kResultFalse;
    // The core is prepared first, so the base class records the setup only once the core has taken
    // it.
    if (core_->prepare(setup.sampleRate, static_cast<std::uint32_t>(setup.maxSamplesPerBlock), layout_) != 0)
      return kResultFalse;
    return AudioEffect::setupProcessing(setup);
  } catch (...) {
    return kResultFalse;
  }
}

tresult Processor::setActive(TBool state) {
  try {
    const bool on = state != 0;
    // A repeated call changes nothing. Otherwise the core switches first, and the base class
    // follows only if that worked.
    if (on == core_->active()) return kResultOk;
    if ((on ? core_->activate() : core_->deactivate()) != 0) return kResultFalse;
    return AudioEffect::setActive(state);
  } catch (...) {
    return kResultFalse;
  }
}

tresult Processor::setProcessing(TBool state) {
  if (state == 0) {
    core_->stop();
    return kResultOk;
  }
  // The reset has to succeed before the core starts; if it fails, start() is not called.
  if (core_->reset_audio() != 0 || core_->start() != 0) return kResultFalse;
  return kResultOk;
}

uint32 Processor::getLatencySamples() { return core_->latency(); }

// Checks the buffers again for itself, because process_block() may have failed on exactly these.
// If the output's shape is wrong it writes nothing, and it skips null channels.
void Processor::silence(ProcessData& data) noexcept {
  if (data.symbolicSampleSize != kSample32 || data.numSamples < 0 ||
      static_cast<std::uint32_t>(data.numSamples) > core_->max_frames() || data.numOutputs != 1 ||
      data.outputs == nullptr)
    return;
  AudioBusBuffers& out = data.outputs[0];
  if (out.numChannels != static_cast<int32>(layout_.channels) || out.channelBuffers32 == nullptr) return;
  for (int32 c = 0; c < out.numChannels; ++c)
    if (out.channelBuffers32[c] != nullptr)
      std::fill_n(out.channelBuffers32[c], data.numSamples, 0.0f);
  // One bit for each channel: stereo gives (1 << 2) - 1 = 3.
  out.silenceFlags = (1ull << layout_.channels) - 1;
}

tresult Processor::process(ProcessData& data) {
  // These blocks are refused without writing silence, since their size is not one the core was
  // prepared for. The sign is tested before the cast, which would turn -1 into a huge count.
  if (data.symbolicSampleSize != kSample32 || data.numSamples < 0 ||
      static_cast<std::uint32_t>(data.numSamples) > core_->max_frames())
    return kResultFalse;
  const tresult r = process_block(data);
  if (r != kResultOk) silence(data);
  return r;
}

tresult Processor::process_block(ProcessData& data) noexcept {
  // Cleared first, so that last_events() is empty if the points below are refused.
  event_count_ = 0;
  RuntimeSnapshot snapshot;
  if (core_->runtime().read_snapshot(snapshot) != 0) return kResultFalse;
  const std::uint32_t frames = static_cast<std::uint32_t>(data.numSamples);

  std::size_t m = 0;
  if (IParameterChanges* changes = data.inputParameterChanges) {
    const int32 queues = changes->getParameterCount();
    if (queues < 0) return kResultFalse;
    bool seen[parameter_count + 1] = {};
    for (int32 q = 0; q < queues; ++q) {
      IParamValueQueue* queue = changes->getParameterData(q);
      if (queue == nullptr) return kResultFalse;
      const ParamID id = queue->getParameterId();
      // Skipped rather than made into an event: this side loads presets from program messages.
      if (id == kPresetParameter) continue;
      const Descriptor* d = descriptor(id);
      // One bad queue fails the whole block, as does a second queue for the same parameter. The
      // null test comes before seen[id], which has room only for catalogue ids.
      if (d == nullptr || !d->automatable || !d->realtime || seen[id]) return kResultFalse;
      const int32 points = queue->getPointCount();
      // m never exceeds kMaxEvents, so the subtraction cannot wrap.
      if (points < 0 || static_cast<std::size_t>(points) > kMaxEvents - m) return kResultFalse;
      seen[id] = true;
      std::int64_t previous_offset = -1;
      double previous = 0;
      // The current value, normalized, is where a ramp to the first point starts.
      if (normalize(id, snapshot.values[id - 1], previous) != 0) return kResultFalse;
      for (int32 i = 0; i < points; ++i) {
        int32 offset = 0;
        ParamValue value = 0;
        if (queue->getPoint(i, offset, value) != kResultOk) return kResultFalse;
        if (offset < 0) return kResultFalse;
        if (frames > 0) {
          if (static_cast<std::uint32_t>(offset) >= frames || offset < previous_offset) return kResultFalse;
        } else if (offset != 0 || previous_offset > 0) {
          return kResultFalse;
        }
        if (!std::isfinite(value) || value < 0 || value > 1) return kResultFalse;
        Event e;
        // A point becomes a step if nothing lies between it and the previous one, and otherwise a
        // ramp that begins one frame after the previous point. With points 0.2 at offset 0 and 0.8
        // at 64, the first is a step at 0 and the second a ramp from 0.2 that starts at 1 and
        // lasts 64 frames, so it ends on frame 64. A step carries a plain value, a ramp normalized
        // ones.
        if (d->stepped || frames == 0 || offset <= previous_offset + 1) {
          e.offset = static_cast<std::uint32_t>(offset);
          if (plain_value(id, value, e.value) != 0) return kResultFalse;
        } else {
          e.offset = static_cast<std::uint32_t>(previous_offset + 1);
          e.value = value;
          e.ramp_frames = static_cast<std::uint32_t>(offset - previous_offset);
          e.ramp_start = previous;
        }
        e.parameter = id;
        e.order = m + 1;
        events_[m++] = e;
        previous_offset = offset;
        previous = value;
      }
    }
  }
  // The queues were read one parameter at a time, but the core gets a single timeline. std::sort
  // is not stable, so order breaks the ties and keeps two points of one parameter at the same
  // offset in the host's sequence. Afterwards order is renumbered from 1 to match the sorted list.
  std::sort(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(m), [](const Event& a, const Event& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    if (a.parameter != b.parameter) return a.parameter < b.parameter;
    return a.order < b.order;
  });
  for (std::size_t i = 0; i < m; ++i) events_[i].order = i + 1;
  event_count_ = m;
  const std::span<const Event> events(events_.data(), m);

  // A block without frames only delivers parameter changes, so its audio buffers are not looked
  // at.
  if (frames == 0) return core_->flush(events) == 0 ? kResultOk : kResultFalse;

  if (data.numInputs < 1 || data.numInputs > 2 || data.numOutputs != 1 || data.inputs == nullptr ||
      data.outputs == nullptr)
    return kResultFalse;
  const AudioBusBuffers& in = data.inputs[0];
  AudioBusBuffers& out = data.outputs[0];
  if (in.numChannels != static_cast<int32>(layout_.channels) || out.numChannels != in.numChannels ||
      in.channelBuffers32 == nullptr || out.channelBuffers32 == nullptr)
    return kResultFalse;

  AudioBlock block;
  block.frames = frames;
  for (std::uint32_t c = 0; c < layout_.channels; ++c) {
    // For a channel flagged silent the core's own silence buffer is used, and the host's input
    // buffer is not read.
    block.inputs[c] = (in.silenceFlags >> c) & 1 ? core_->silence() : in.channelBuffers32[c];
    block.outputs[c] = out.channelBuffers32[c];
  }
  // The sidechain counts only if the host passes a second input and has activated the bus.
  if (data.numInputs == 2 && audioInputs.size() > 1 && audioInputs[1]->isActive()) {
    const AudioBusBuffers& side = data.inputs[1];
    if (side.numChannels != static_cast<int32>(layout_.sidechain_channels) || side.channelBuffers32 == nullptr)
      return kResultFalse;
    for (std::uint32_t c = 0; c < layout_.sidechain_channels; ++c)
      block.sidechains[c] = (side.silenceFlags >> c) & 1 ? core_->silence() : side.channelBuffers32[c];
    block.sidechain = true;
  }
  if (core_->process(block, events, 0, 0) != 0) return kResultFalse;

  // A channel is flagged silent only if every sample is exactly zero; the scan stops at the first
  // one that isn't.
  out.silenceFlags = 0;
  for (std::uint32_t c = 0; c < layout_.channels; ++c) {
    const float* p = out.channelBuffers32[c];
    bool zero = true;
    for (std::uint32_t i = 0; i < frames && zero; ++i) zero = p[i] == 0.0f;
    if (zero) out.silenceFlags |= 1ull << c;
  }
  return kResultOk;
}

// The snapshot must be taken before the load. Read afterwards, it could already hold the new
// lookahead, and the change would go unnoticed.
void Processor::latency_notice(double lookahead_ms, const RuntimeSnapshot& before) {
  if (lookahead_ms != before.configuration.applied.lookahead_ms) sendMessageID(kLatencyMessage);
}

tresult Processor::setState(IBStream* state) {
  try {
    std::vector<std::uint8_t> bytes;
    if (!read_stream(state, bytes)) return kResultFalse;
    SoundState sound;
    // Decoding first refuses bad bytes before the core is touched, and gives the lookahead to
    // compare.
    if (decode_state(bytes, sound) != 0) return kResultFalse;
    RuntimeSnapshot snapshot;
    if (core_->runtime().read_snapshot(snapshot) != 0) return kResultFalse;
    const int r = core_->load(bytes);
    // kPending counts as accepted, so the host sees success for it as well.
    if (r != 0 && r != kPending) return kResultFalse;
    latency_notice(sound.lookahead_ms, snapshot);
    return kResultOk;
  } catch (...) {
    return kResultFalse;
  }
}

tresult Processor::getState(IBStream* state) {
  try {
    std::vector<std::uint8_t> bytes;
    if (state == nullptr || !core_->save(bytes)) return kResultFalse;
    return plugin_io::write_host_stream(state, bytes.data(), bytes.size()) ? kResultOk : kResultFalse;
  } catch (...) {
    return kResultFalse;
  }
}

tresult Processor::notify(IMessage* message) {
  try {
    if (message == nullptr) return kInvalidArgument;
    const char* id = message->getMessageID();
    if (id != nullptr && std::strcmp(id, kProgramMessage) == 0) return program(message);
    if (id != nullptr && std::strcmp(id, kCommandMessage) == 0) return command(message);
    return AudioEffect::notify(message);
  } catch (...) {
    return kResultFalse;
  }
}

tresult Processor::program(IMessage* message) {
  IAttributeList* attributes = message->getAttributes();
  int64 factory = 0;
  if (attributes == nullptr || attributes->getInt("factory", factory) != kResultOk) return kInvalidArgument;
  RuntimeSnapshot snapshot;
  if (core_->runtime().read_snapshot(snapshot) != 0) return kResultFalse;
  format::LoadOutcome outcome;
  if (factory >= 0) {
    // The range is tested in 64 bits: cast directly, 4294967296 would become 0 and load the first
    // preset. An index past the end becomes 0xFFFFFFFF instead.
    const std::uint32_t index =
        factory < static_cast<int64>(factory_presets().size()) ? static_cast<std::uint32_t>(factory) : 0xFFFFFFFFu;
    outcome = format::load_factory(*core_, index);
  } else {
    // A personal preset travels as its bytes: this side never opens a path
    // that arrives in a message.
    const void* data = nullptr;
    uint32 size = 0;
    if (attributes->getBinary("preset", data, size) != kResultOk || size == 0 || data == nullptr)
      return kInvalidArgument;
    outcome = format::load_preset_bytes(*core_, {static_cast<const std::uint8_t*>(data), size});
  }
  if (!outcome.accepted) return kResultFalse;
  latency_notice(outcome.lookahead_ms, snapshot);
  return kResultOk;
}

int Processor::execute(const editor::Command& c, IAttributeList* attributes) {
  // Commands of another version go to the endpoint too, whatever their kind.
  if (c.version != 1 || c.kind < editor::Command::kImportFile || c.kind > editor::Command::kExportFile)
    return core_->endpoint().send(c);
  // File commands: the controller did the file work; this side gets the
  // sound's bytes and never opens the path.
  if (c.kind == editor::Command::kExportFile) return 0;
  const void* data = nullptr;
  uint32 size = 0;
  SoundState sound;
  if (attributes->getBinary("sound", data, size) != kResultOk || data == nullptr || size > kStateMaxBytes)
    return kInvalid;
  if (const int r = decode_state({static_cast<const std::uint8_t*>(data), size}, sound); r != 0) return r;
  // While the model has something pending, the sound is not applied and the editor is told kBusy.
  if (core_->model().poll() == kPending) return kBusy;
  return c.kind == editor::Command::kImportFile ? core_->model().import_sound(sound) : core_->model().mark_saved(sound);
}

tresult Processor::command(IMessage* message) {
  IAttributeList* attributes = message->getAttributes();
  const void* data = nullptr;
  uint32 size = 0;
  if (attributes == nullptr || attributes->getBinary("command", data, size) != kResultOk ||
      size != sizeof(editor::Command) || data == nullptr)
    return kResultFalse;
  editor::Command c;
  // Copied out because the attribute's bytes need not be aligned for a Command.
  std::memcpy(static_cast<void*>(&c), data, sizeof c);
  core_->settle();
  const int status = execute(c, attributes);
  editor::Frame frame = editor::Frame::initial();
  if (!core_->endpoint().read(frame)) return kResultFalse;
  // A refused command is answered as well, with its error in result.
  frame.result = status;
  IPtr<IMessage> reply(allocateMessage(), false);
  if (!reply) return kResultFalse;
  reply->setMessageID(kFrameMessage);
  IAttributeList* out = reply->getAttributes();
  if (out == nullptr || out->setBinary("frame", &frame, sizeof frame) != kResultOk) return kResultFalse;
  // The sound's own bytes, so that the controller can save and export it.
  std::vector<std::uint8_t> sound;
  // The sound is optional: if saving fails, the frame still goes out without it.
  if (core_->save(sound)) out->setBinary("sound", sound.data(), static_cast<uint32>(sound.size()));
  return sendMessage(reply.get());
}

}  // namespace zendri::compressor::vst3
