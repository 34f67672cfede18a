/*
 * Implements the host-facing half of the plug-in object: reference counting, buses, state, the
 * audio block, the transport and the links to the host's handler and the editor. The host calls
 * initialize, setupProcessing, setActive and setProcessing in that order before blocks with frames
 * can render. Each such block feeds held-over controllers, parameter changes, events and transport
 * into the runtime host, renders, and then publishes the tail, the ducking gain and finished
 * notes. A bad block goes through fail, which resets the playing state and silences the output
 * where its layout allows. State calls and the createView method turn exceptions into result codes
 * or null, so none reaches the host from them.
 */
#include "adapters/synth/vst3/plugin.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <vector>

#include "adapters/synth/editor.h"
#include "platform/plugin_io/host_stream.h"
#include "platform/vst3/strings.h"
#include "synth/state/codec.h"

namespace zendri_synth::formats::vst3 {
namespace {

constexpr std::size_t kMaxState = 16 + kMaxSoundBytes;  // 65552

// On Linux the main thread's id equals the process id, and other threads have ids of their own.
bool main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Reads a whole state stream; false for a stream that misbehaves or is
// longer than any state record.
bool read_stream(IBStream* stream, std::vector<uint8_t>& bytes) {
  return zendri::plugin_io::read_host_stream(stream, bytes, kMaxState);
}

}  // namespace

Plugin* Plugin::create() {
  Plugin* p = new Plugin();
  // The constructor cannot report failure, so the check happens here. Releasing the single initial
  // reference runs the destructor and frees the half-usable object.
  if (p->host.runtime == nullptr || p->host.bridge == nullptr) {
    p->release();
    return nullptr;
  }
  return p;
}

Plugin::Plugin() {
  // Each run of nine follows kProxyControllers: slot 1 is expression, which starts full, and slot
  // 8 is pitch bend, which starts centred. Index 143 gives 143 % 9 = 8 and so 0.5; index 12 gives
  // slot 3 and so 0.
  for (unsigned i = 0; i < kProxyCount; ++i) proxy_values[i] = i % 9 == 1 ? 1.0 : i % 9 == 8 ? 0.5 : 0.0;
}

Plugin::~Plugin() {
  // Covers an object released without terminate. After terminate both pointers are null, so
  // nothing is released twice.
  if (handler2 != nullptr) handler2->release();
  if (handler != nullptr) handler->release();
}

tresult Plugin::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  *obj = nullptr;
  if (iid == nullptr) return kNoInterface;
  // Several bases derive from FUnknown, so the cast has to name one. Answering with the IComponent
  // base each time gives the host one stable identity pointer to compare.
  if (uid_equal(iid, FUnknown::iid) || uid_equal(iid, IPluginBase::iid) || uid_equal(iid, Vst::IComponent::iid))
    *obj = static_cast<Vst::IComponent*>(this);
  else if (uid_equal(iid, Vst::IAudioProcessor::iid))
    *obj = static_cast<Vst::IAudioProcessor*>(this);
  else if (uid_equal(iid, Vst::IEditController::iid))
    *obj = static_cast<Vst::IEditController*>(this);
  else if (uid_equal(iid, Vst::IMidiMapping::iid))
    *obj = static_cast<Vst::IMidiMapping*>(this);
  else if (uid_equal(iid, Vst::INoteExpressionController::iid))
    *obj = static_cast<Vst::INoteExpressionController*>(this);
  else if (uid_equal(iid, Vst::IProcessContextRequirements::iid))
    *obj = static_cast<Vst::IProcessContextRequirements*>(this);
  else
    return kNoInterface;
  // The caller receives a reference of its own and must release it; the failure paths above leave
  // the count untouched and the output null.
  addRef();
  return kResultOk;
}

// Relaxed order is enough because a caller must already hold a reference to be here.
uint32 Plugin::addRef() { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 Plugin::release() {
  // fetch_sub returns the count before the subtraction, hence the extra - 1. The acquire-release
  // order makes other threads' earlier writes visible to the thread that deletes. The count is
  // kept in a local because members are gone after the delete.
  const uint32 left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

tresult Plugin::initialize(FUnknown*) {
  // A second call without a terminate in between is refused, so the program list is read once per
  // initialization.
  if (initialized || host.runtime == nullptr || host.bridge == nullptr) return kResultFalse;
  programs.read();
  initialized = true;
  return kResultOk;
}

tresult Plugin::terminate() {
  // The host has to deactivate first; a refusal here leaves the handlers and the initialized flag
  // as they were.
  if (host.active) return kResultFalse;
  initialized = false;
  if (handler2 != nullptr) handler2->release();
  handler2 = nullptr;
  if (handler != nullptr) handler->release();
  handler = nullptr;
  return kResultOk;
}

// Processor and controller are this same object, so there is no separate controller class to name.
tresult Plugin::getControllerClassId(TUID) { return kResultFalse; }

tresult Plugin::setIoMode(Vst::IoMode) { return kResultOk; }

int32 Plugin::getBusCount(Vst::MediaType type, Vst::BusDirection dir) {
  if (type == Vst::kAudio && (dir == Vst::kInput || dir == Vst::kOutput)) return 1;
  if (type == Vst::kEvent && dir == Vst::kInput) return 1;
  return 0;
}

tresult Plugin::getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) {
  // Each bus kind has at most one bus, so index 0 together with a nonzero count is the whole
  // validity test.
  if (index != 0 || getBusCount(type, dir) == 0) return kInvalidArgument;
  std::memset(&bus, 0, sizeof bus);
  bus.mediaType = type;
  bus.direction = dir;
  const char* name = "Notes and expression";
  if (type == Vst::kAudio && dir == Vst::kInput) {
    bus.channelCount = 2;
    bus.busType = Vst::kAux;
    // Without the default-active flag the sidechain starts off, which matches the initial value of
    // sidechain_active.
    bus.flags = 0;
    name = "Ducking sidechain";
  } else if (type == Vst::kAudio) {
    bus.channelCount = 2;
    bus.busType = Vst::kMain;
    bus.flags = Vst::BusInfo::kDefaultActive;
    name = "Stereo output";
  } else {
    // For an event bus this counts MIDI channels, not audio channels.
    bus.channelCount = 16;
    bus.busType = Vst::kMain;
    bus.flags = Vst::BusInfo::kDefaultActive;
  }
  zendri::vst3::copy_utf16(bus.name, 128, std::string_view(name));
  return kResultOk;
}

tresult Plugin::getRoutingInfo(Vst::RoutingInfo&, Vst::RoutingInfo&) { return kNotImplemented; }

tresult Plugin::activateBus(Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state) {
  if (index != 0 || getBusCount(type, dir) == 0) return kInvalidArgument;
  const bool on = state != 0;
  if (type == Vst::kEvent)
    event_active = on;
  else if (dir == Vst::kOutput)
    output_active = on;
  else
    sidechain_active.store(on, std::memory_order_seq_cst);
  return kResultOk;
}

// Makes the next block a fresh start: no jump can be reported against an old position, and if the
// host is playing, that block counts as started.
void Plugin::forget_transport() {
  position_known = false;
  was_playing = false;
  expected_position = 0;
}

tresult Plugin::setActive(TBool state) {
  try {
    if (state) {
      // Both initialize and setupProcessing must have succeeded, since activation takes its rate
      // and block size from the latter. set_up outlives deactivation, so a host may reactivate
      // with the same setup.
      if (!initialized || !set_up) return kResultFalse;
      // Repeating the call while active succeeds without clearing notes or transport.
      if (host.active) return kResultOk;
      if (!host.activate(sample_rate, static_cast<unsigned>(max_block))) return kResultFalse;
      // Notes, transport history and held-over controllers belong to the previous run and would
      // otherwise leak into the first new block.
      notes.clear();
      forget_transport();
      pending_count = 0;
      return kResultOk;
    }
    host.deactivate();
    processing = false;
    notes.clear();
    return kResultOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

tresult Plugin::getState(IBStream* stream) {
  if (stream == nullptr) return kInvalidArgument;
  try {
    std::vector<uint8_t> bytes = host.save();
    return zendri::plugin_io::write_host_stream(stream, bytes.data(), bytes.size()) ? kResultOk : kResultFalse;
  } catch (...) {
    return kOutOfMemory;
  }
}

tresult Plugin::setState(IBStream* stream) {
  if (stream == nullptr) return kResultFalse;
  try {
    std::vector<uint8_t> bytes;
    // The sound is loaded after the whole stream has been read, so a stream that fails to read
    // changes nothing. The editor is refreshed after a successful load.
    if (!read_stream(stream, bytes) || !host.load(bytes)) return kResultFalse;
    refresh_editor();
    return kResultOk;
  } catch (...) {
    return kOutOfMemory;
  }
}

tresult Plugin::setComponentState(IBStream* stream) {
  if (stream == nullptr) return kResultFalse;
  try {
    std::vector<uint8_t> bytes;
    std::span<const uint8_t> sound;
    bool bypass = false;
    // One object serves as both halves, so setState is where the sound is applied. This call
    // checks that the state unwraps and decodes into a patch that is then dropped; the current
    // sound stays untouched.
    if (!read_stream(stream, bytes) || !unwrap_state(bytes, sound, bypass)) return kResultFalse;
    state::Patch patch{};
    return state::decode_patch(sound, patch) == 0 ? kResultOk : kResultFalse;
  } catch (...) {
    return kOutOfMemory;
  }
}

tresult Plugin::setBusArrangements(Vst::SpeakerArrangement* inputs, int32 numIns, Vst::SpeakerArrangement* outputs,
                                   int32 numOuts) {
  // The layout cannot change while active. One stereo output is required; the sidechain input may
  // be left out or be stereo.
  if (host.active) return kResultFalse;
  if (numOuts != 1 || outputs == nullptr || outputs[0] != Vst::SpeakerArr::kStereo) return kResultFalse;
  if (numIns == 0) return kResultOk;
  return numIns == 1 && inputs != nullptr && inputs[0] == Vst::SpeakerArr::kStereo ? kResultOk : kResultFalse;
}

tresult Plugin::getBusArrangement(Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arr) {
  if ((dir != Vst::kInput && dir != Vst::kOutput) || index != 0) return kInvalidArgument;
  arr = Vst::SpeakerArr::kStereo;
  return kResultOk;
}

tresult Plugin::canProcessSampleSize(int32 size) { return size == Vst::kSample32 ? kResultTrue : kResultFalse; }

tresult Plugin::setupProcessing(Vst::ProcessSetup& setup) {
  // All conditions are tested before anything is stored, so a refused setup leaves the previous
  // one in force. The frame limit also keeps a block within the scratch buffers, and a NaN rate
  // fails because it differs from all three accepted rates.
  if (host.active || setup.symbolicSampleSize != Vst::kSample32 || setup.maxSamplesPerBlock < 1 ||
      setup.maxSamplesPerBlock > ZS_MAX_BLOCK_FRAMES ||
      (setup.sampleRate != 44100.0 && setup.sampleRate != 48000.0 && setup.sampleRate != 96000.0) ||
      setup.processMode < Vst::kRealtime || setup.processMode > Vst::kOffline)
    return kInvalidArgument;
  process_mode = setup.processMode;
  sample_size = setup.symbolicSampleSize;
  max_block = setup.maxSamplesPerBlock;
  sample_rate = setup.sampleRate;
  set_up = true;
  return kResultOk;
}

tresult Plugin::setProcessing(TBool state) {
  if (!host.active) return kResultFalse;
  // Runs on starting and on stopping alike, so neither leaves notes sounding or a stale transport
  // position behind.
  host.reset();
  notes.clear();
  forget_transport();
  processing = state != 0;
  return kResultOk;
}

uint32 Plugin::getProcessContextRequirements() {
  using R = Vst::IProcessContextRequirements;
  return R::kNeedProjectTimeMusic | R::kNeedCycleMusic | R::kNeedTempo | R::kNeedTimeSignature |
         R::kNeedTransportState;
}

// Drops notes, held-over controllers, transport history and the tail, then silences the output and
// passes the answer through.
tresult Plugin::fail(Vst::ProcessData& data, tresult answer) {
  host.reset();
  notes.clear();
  pending_count = 0;
  forget_transport();
  tail_samples.store(0, std::memory_order_release);
  // This is also called for malformed blocks, so the layout is checked again before any buffer is
  // touched. Where it does not fit, the memory is left alone.
  if (data.symbolicSampleSize == Vst::kSample32 && data.numSamples >= 0 && data.numSamples <= max_block &&
      data.numOutputs == 1 && data.outputs != nullptr && data.outputs[0].numChannels == 2) {
    // One bit for each channel: binary 11 marks left and right as silent.
    data.outputs[0].silenceFlags = 3;
    float** channels = data.outputs[0].channelBuffers32;
    if (data.numSamples > 0 && channels != nullptr)
      for (int c = 0; c < 2; ++c)
        if (channels[c] != nullptr) std::memset(channels[c], 0, sizeof(float) * static_cast<std::size_t>(data.numSamples));
  }
  return answer;
}

tresult Plugin::process(Vst::ProcessData& data) {
  if (!host.active || data.numSamples < 0 || data.numSamples > static_cast<int32>(host.max_frames) ||
      data.symbolicSampleSize != Vst::kSample32)
    return fail(data, kInvalidArgument);
  // A block without frames carries parameter changes alone. It returns before the buffer checks
  // because such a call may come with no audio buses.
  if (data.numSamples == 0) {
    if (parameters(data.inputParameterChanges, 0, true)) return kResultOk;
    return fail(data, kInvalidArgument);
  }
  if (!processing || data.numInputs < 0 || data.numInputs > 1 || (data.numInputs == 1 && data.inputs == nullptr) ||
      data.numOutputs != 1 || data.outputs == nullptr || data.outputs[0].numChannels != 2)
    return fail(data, kInvalidArgument);
  const std::size_t frames = static_cast<std::size_t>(data.numSamples);
  Vst::AudioBusBuffers& out = data.outputs[0];
  // With the output bus off the synth still renders, into scratch memory, so envelopes and notes
  // keep moving and the bus can come back mid-phrase.
  float* left = scratch_left.data();
  float* right = scratch_right.data();
  if (output_active) {
    if (out.channelBuffers32 == nullptr || out.channelBuffers32[0] == nullptr || out.channelBuffers32[1] == nullptr)
      return fail(data, kInvalidArgument);
    left = out.channelBuffers32[0];
    right = out.channelBuffers32[1];
  }
  const float* side_left = nullptr;
  const float* side_right = nullptr;
  if (data.numInputs == 1 && sidechain_active.load(std::memory_order_acquire)) {
    const Vst::AudioBusBuffers& in = data.inputs[0];
    if (in.numChannels != 2 || in.channelBuffers32 == nullptr) return fail(data, kInvalidArgument);
    const float* side[2];
    for (int c = 0; c < 2; ++c) {
      // A channel the host flags as silent is read from a zeroed buffer, so its own pointer may be
      // null. With flags 2 the right channel uses the zeros and the left uses the host's samples.
      side[c] = (in.silenceFlags >> c) & 1 ? scratch_silence.data() : in.channelBuffers32[c];
      if (side[c] == nullptr) return fail(data, kInvalidArgument);
    }
    side_left = side[0];
    side_right = side[1];
  }

  host.begin(static_cast<unsigned>(frames));
  // Held-over controller values go in at frame 0, ahead of this block's own changes.
  for (uint32_t i = 0; i < pending_count; ++i)
    if (!controller(0, pending_proxies[i].id, pending_proxies[i].value)) host.invalid = true;
  pending_count = 0;
  // A refused item marks the block invalid and does not return here. The chain stops at the first
  // refusal, so after bad parameters neither events nor transport is read.
  if (!parameters(data.inputParameterChanges, data.numSamples, false) || !events(data.inputEvents, data.numSamples) ||
      !transport(data.processContext, data.numSamples))
    host.invalid = true;

  // Has to be set before rendering, because notes.finish below works from what the host gathered
  // during the block.
  host.collect_voices = notes.waiting();
  ZS_RuntimeReadback readback{};
  if (host.process(left, right, &readback, side_left, side_right) != 0) {
    // A block that met a host state cutting a sound change short is silent
    // and counted; its notes and controller values play in the next block,
    // so the notes this object tracks stay as they are.
    if (!host.handed_on()) return fail(data, kResultFalse);
    // With the bus off the rendering went to scratch memory, so the host's buffers still hold old
    // data and need clearing here.
    if (!output_active && out.channelBuffers32 != nullptr)
      for (int c = 0; c < 2; ++c)
        if (out.channelBuffers32[c] != nullptr) std::memset(out.channelBuffers32[c], 0, sizeof(float) * frames);
    out.silenceFlags = 3;
    return kResultOk;
  }

  if (output_active) {
    bool silent = true;
    // Stops at the first nonzero sample in either channel. The flags are all or nothing: sound on
    // the left alone gives 0, not a silent right channel.
    for (std::size_t i = 0; i < frames && silent; ++i) silent = left[i] == 0.0f && right[i] == 0.0f;
    out.silenceFlags = silent ? 3 : 0;
  } else {
    if (out.channelBuffers32 != nullptr)
      for (int c = 0; c < 2; ++c)
        if (out.channelBuffers32[c] != nullptr) std::memset(out.channelBuffers32[c], 0, sizeof(float) * frames);
    out.silenceFlags = 3;
  }
  tail_samples.store(readback.tail_frames, std::memory_order_release);
  if (data.outputParameterChanges != nullptr) {
    int32 index = 0;
    const Vst::ParamID id = kDuckingGainId;
    if (Vst::IParamValueQueue* queue = data.outputParameterChanges->addParameterData(id, index))
      queue->addPoint(data.numSamples - 1, host.value(kDuckingGainId), index);
  }
  notes.finish(host);
  return kResultOk;
}

bool Plugin::transport(const Vst::ProcessContext* context, int32 frames) {
  if (context == nullptr) return true;
  // Positions counted at another rate would not match the frames being rendered, so a mismatch
  // refuses the block. A missing context is accepted and leaves the transport history as it was.
  if (context->sampleRate != sample_rate) return false;
  using C = Vst::ProcessContext;
  ZS_TransportSegment s{};
  const bool playing = (context->state & C::kPlaying) != 0;
  s.flags = ZS_TRANSPORT_POSITION | (playing ? ZS_TRANSPORT_PLAYING : 0);
  s.position = context->projectTimeSamples;
  // The flags build on each other: a beat position is passed on when there is also a tempo, and a
  // loop when there is also a beat position.
  if (context->state & C::kTempoValid) {
    s.flags |= ZS_TRANSPORT_TEMPO;
    s.tempo_origin = context->projectTimeSamples;
    s.tempo = context->tempo;
    if (context->state & C::kProjectTimeMusicValid) {
      s.flags |= ZS_TRANSPORT_BEAT;
      s.beat = context->projectTimeMusic;
    }
  }
  if ((context->state & C::kCycleActive) && (context->state & C::kCycleValid) && (s.flags & ZS_TRANSPORT_BEAT)) {
    s.flags |= ZS_TRANSPORT_LOOP;
    s.loop_start = context->cycleStartMusic;
    s.loop_end = context->cycleEndMusic;
  }
  const int32 num = context->timeSigNumerator, den = context->timeSigDenominator;
  // A power of two has one bit set, so den & (den - 1) is zero: 8 & 7 = 0 passes, 6 & 5 = 4 does
  // not. An unusable meter is left out and the block continues.
  if ((context->state & C::kTimeSigValid) && num >= 1 && num <= 32 && den >= 1 && den <= 32 && (den & (den - 1)) == 0) {
    s.flags |= ZS_TRANSPORT_METER;
    s.meter_numerator = static_cast<uint32_t>(num);
    s.meter_denominator = static_cast<uint32_t>(den);
  }
  // The host gives states, not events, so starts, stops and jumps are found by comparing with the
  // previous block. Playing 512 frames from 48000 predicts 48512; a next block at 0 is a jump.
  // While stopped the prediction stays put, so moving the cursor also counts as a jump.
  if (playing && !was_playing) s.flags |= ZS_TRANSPORT_STARTED;
  if (!playing && was_playing) s.flags |= ZS_TRANSPORT_STOPPED;
  if (position_known && context->projectTimeSamples != expected_position) s.flags |= ZS_TRANSPORT_JUMP;
  expected_position = context->projectTimeSamples + (playing ? frames : 0);
  was_playing = playing;
  position_known = true;
  return host.transport(s);
}

tresult Plugin::setComponentHandler(Vst::IComponentHandler* next) {
  // The new handler is retained before the old one is released; if both are the same object, the
  // opposite order could destroy it.
  if (next != nullptr) next->addRef();
  if (handler2 != nullptr) handler2->release();
  handler2 = nullptr;
  if (handler != nullptr) handler->release();
  handler = next;
  if (handler != nullptr) {
    void* obj = nullptr;
    // A successful query returns a reference of its own, which is why handler2 is released
    // separately. Without that interface it stays null and dirty marks are skipped.
    if (handler->queryInterface(Vst::IComponentHandler2::iid, &obj) == kResultOk)
      handler2 = static_cast<Vst::IComponentHandler2*>(obj);
  }
  return kResultOk;
}

IPlugView* Plugin::createView(FIDString name) {
  if (name == nullptr || std::strcmp(name, "editor") != 0) return nullptr;
  try {
    return create_view(*this);
  } catch (...) {
    return nullptr;
  }
}

void Plugin::handlers_changed() {
  if (handler2 != nullptr) handler2->setDirty(true);
  // Asks the host to read the parameter values again, as they changed without an edit gesture.
  if (handler != nullptr) handler->restartComponent(Vst::kParamValuesChanged);
}

void Plugin::refresh_editor() {
  // Off the main thread the refresh is skipped, not queued.
  if (editor != nullptr && main_thread()) editor->refresh();
}

// The lambdas capture nothing so they can serve as plain function pointers, and the object travels
// in context. Whoever holds the result must not use it after the plugin is gone.
EditorCallbacks Plugin::callbacks() {
  EditorCallbacks c;
  c.context = this;
  c.gesture = [](void* context, uint32_t phase, uint32_t id, double value) {
    Plugin* p = static_cast<Plugin*>(context);
    if (p->handler == nullptr) return;
    if (phase == 0) {
      p->handler->beginEdit(id);
    } else if (phase == 2) {
      p->handler->endEdit(id);
    } else {
      int32_t channel = 0, number = 0;
      double normalized = value;
      // The editor speaks in plain values and the host in normalized ones. Bypass, the ducking
      // gain and MIDI proxies are passed on unchanged; channel and number merely receive midi_id's
      // outputs.
      if (id != kDuckingGainId && id != kBypassId && !midi_id(id, channel, number)) {
        normalized = 0.0;
        zs_v1_to_normalized(id, &normalized, value);
      }
      p->handler->performEdit(id, normalized);
    }
  };
  c.changed = [](void* context) { static_cast<Plugin*>(context)->handlers_changed(); };
  return c;
}

}  // namespace zendri_synth::formats::vst3
