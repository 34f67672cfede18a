// The standalone runtime (a runtime of the editor's own, owned by its bridge)
// and its audition output through the default audio device.
#include <portaudio.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "platform/audio_system/audio_system_turn.h"
#include "synth/editor/audition_output.h"

namespace zendri_synth::editor {
namespace {

constexpr char kStandaloneIdentity[] = "e4d679b1-d3af-4d5f-8f04-276d2c8a78b9";

// What a stream's callback renders through. A stream given up (its server
// never answered) may still call back after its bridge is gone: its feed is
// cut first and kept for the process.
struct AuditionFeed {
  std::atomic<ZS_Editor*> bridge;
  std::atomic<int> readers{0};
  explicit AuditionFeed(ZS_Editor* editor) : bridge(editor) {}
};

int portaudio_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* context) {
  auto* feed = static_cast<AuditionFeed*>(context);
  auto* const* buffers = static_cast<float* const*>(output);
  // Sequentially consistent, as abandon's store and look: a count taken and
  // a bridge cut must not both go unseen by the other side.
  feed->readers.fetch_add(1, std::memory_order_seq_cst);
  ZS_Editor* bridge = feed->bridge.load(std::memory_order_seq_cst);
  // An oversize request cannot be rendered in one block: it is heard as
  // silence and the stream goes on.
  if (bridge == nullptr || frames > kAuditionMaxFrames ||
      render(bridge, static_cast<uint32_t>(frames), buffers, kAuditionChannels) != 0) {
    for (uint32_t c = 0; c < kAuditionChannels; ++c) std::memset(buffers[c], 0, frames * sizeof(float));
  }
  feed->readers.fetch_sub(1, std::memory_order_acq_rel);
  return paContinue;
}

// Set once a stream had to be given up: terminating the audio system would
// wait for it, so this process no longer gives its count back.
std::atomic<bool> portaudio_abandoned{false};

// The stream is left as it is, its feed cut and kept: whatever the audio
// system still does with it reaches no bridge. Its client is one the server
// may have dropped or never answer again: the audio system is stranded, so no
// user of the process (an engine on a server restarted under the same name)
// opens through it.
void abandon(AuditionFeed* feed, const char* why) {
  portaudio_abandoned.store(true);
  zendri_audio_system_strand();
  feed->bridge.store(nullptr, std::memory_order_seq_cst);
  while (feed->readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  std::fprintf(stderr, "zendri_synth_editor: %s; its audition stream is abandoned\n", why);
}

struct PortAudioOutput {
  PaStream* stream;
  bool jack;
  AuditionFeed* feed;
};

// The audio system is the process's: an engine that opened this library beside
// it may set it up or take it down at the same time, so the audition counts
// itself a user through the one process-wide turn, and joins the JACK server
// the audio system is on. Its stream opens, starts and closes through the
// audio system too: a stranded one opens none, and a call its server never
// answers strands it.
void* portaudio_open(ZS_Editor* bridge) {
  if (zendri_audio_system_count(1, nullptr, 0) != 0) return nullptr;
  PaStreamParameters out{};
  out.device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* info = out.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(out.device);
  auto* feed = new (std::nothrow) AuditionFeed(bridge);
  PaStream* stream = nullptr;
  int err = paNoError;
  if (info != nullptr && feed != nullptr) {
    out.channelCount = kAuditionChannels;
    out.sampleFormat = paFloat32 | paNonInterleaved;
    out.suggestedLatency = info->defaultLowOutputLatency;
    err = zendri_audio_system_open_stream(&stream, nullptr, &out, kAuditionRate, paFramesPerBufferUnspecified,
                                          paNoFlag, portaudio_callback, feed);
    if (err == paNoError && (err = zendri_audio_system_start_stream(stream)) != paNoError) {
      // Stranded meanwhile, or given up, its client is asked nothing more.
      if (err != ZENDRI_AUDIO_SYSTEM_STUCK && err != ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP)
        zendri_audio_system_close_stream(stream);
      stream = nullptr;
    }
    if (err == ZENDRI_AUDIO_SYSTEM_STUCK)
      std::fprintf(stderr, "zendri_synth_editor: %s\n", ZENDRI_AUDIO_SYSTEM_STRANDED_TEXT);
    if (err == ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP) {
      abandon(feed, "the audio device did not answer");
      feed = nullptr;  // kept for the process
    }
  }
  auto* output = stream != nullptr ? new (std::nothrow) PortAudioOutput{stream, false, feed} : nullptr;
  if (output == nullptr) {
    if (stream != nullptr) zendri_audio_system_close_stream(stream);
    delete feed;
    if (!portaudio_abandoned.load()) zendri_audio_system_release();
    return nullptr;
  }
  const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
  output->jack = api != nullptr && api->type == paJACK;
  return output;
}

void portaudio_close(void* handle) {
  auto* output = static_cast<PortAudioOutput*>(handle);
  // The stream only stops by itself when its device died. Closing a stream
  // whose JACK server died waits for ever for the server's thread.
  if (output->jack && Pa_IsStreamActive(output->stream) == 0) {
    abandon(output->feed, "the audio device died");
  } else {
    const int err = zendri_audio_system_close_stream(output->stream);
    if (err == ZENDRI_AUDIO_SYSTEM_STUCK || err == ZENDRI_AUDIO_SYSTEM_STREAM_GIVEN_UP) {
      abandon(output->feed, err == ZENDRI_AUDIO_SYSTEM_STUCK ? "the audio system is stranded"
                                                             : "the audio device did not answer");
    } else {
      delete output->feed;
      if (!portaudio_abandoned.load()) zendri_audio_system_release();
    }
  }
  delete output;
}

constexpr OutputBackend kPortAudio = {portaudio_open, portaudio_close};
std::atomic<const OutputBackend*> backend{&kPortAudio};

// What a bridge's output unit points at: the output closes through the
// backend that opened it.
struct Output {
  const OutputBackend* backend;
  void* handle;
};

}  // namespace

void set_output_backend(const OutputBackend* chosen) {
  backend.store(chosen != nullptr ? chosen : &kPortAudio, std::memory_order_release);
}

int render(ZS_Editor* bridge, uint32_t frames, float* const* buffers, uint32_t buffer_count) {
  if (bridge == nullptr || frames > kAuditionMaxFrames || buffer_count != kAuditionChannels || buffers == nullptr)
    return kParameterError;
  ZS_RuntimeBlock block{};
  block.size = sizeof(ZS_RuntimeBlock);
  block.frames = frames;
  block.left = buffers[0];
  block.right = buffers[1];
  ZS_RuntimeReadback readback{};
  zs_editor_process(bridge, &block, &readback);
  if (bridge->muted.load(std::memory_order_acquire) != 0 && frames > 0) {
    std::memset(buffers[0], 0, frames * sizeof(float));
    std::memset(buffers[1], 0, frames * sizeof(float));
  }
  return 0;
}

}  // namespace zendri_synth::editor

using namespace zendri_synth::editor;

extern "C" {

uint32_t zs_editor_standalone(ZS_Editor** out, uint8_t* buffer, uint64_t capacity, uint64_t* out_size) {
  if (out == nullptr || buffer == nullptr || out_size == nullptr) return ZS_STATUS_BAD_ARGUMENT;
  const ZS_RuntimeApi* table = zs_runtime_get_api(1);
  if (table == nullptr) return ZS_STATUS_UNSUPPORTED_VERSION;
  ZS_RuntimeBank* bank = nullptr;
  if (const uint32_t status = table->create_bank(&bank)) return status;
  ZS_Runtime* runtime = nullptr;
  const uint32_t created = table->create(bank, kStandaloneIdentity, &runtime);
  table->destroy_bank(bank);
  if (created != ZS_STATUS_OK) return created;
  const ZS_RuntimeConfig config = {sizeof(ZS_RuntimeConfig), 8192, 64, 0, 48000.0, {}};
  ZS_Editor* bridge = nullptr;
  uint32_t status = table->save_state(runtime, 1, buffer, capacity, out_size);
  if (status == ZS_STATUS_OK) status = table->activate(runtime, &config);
  if (status == ZS_STATUS_OK) status = zs_editor_attach(table, runtime, &bridge);
  if (status != ZS_STATUS_OK) {
    table->destroy(runtime);
    return status;
  }
  bridge->owned = 1;
  *out = bridge;
  return ZS_STATUS_OK;
}

uint32_t zs_editor_audio_start(ZS_Editor* bridge) {
  if (bridge == nullptr || bridge->owned != 1 || bridge->output_unit != nullptr) return ZS_STATUS_WRONG_STATE;
  auto* output = new (std::nothrow) Output{backend.load(std::memory_order_acquire), nullptr};
  if (output == nullptr) return ZS_STATUS_IO_FAILURE;
  output->handle = output->backend->open(bridge);
  if (output->handle == nullptr) {
    delete output;
    return ZS_STATUS_IO_FAILURE;
  }
  bridge->output_unit = output;
  return ZS_STATUS_OK;
}

void zs_editor_audio_bypass(ZS_Editor* bridge, uint32_t flag) {
  if (bridge == nullptr || bridge->owned != 1) return;
  if (flag != 0) {
    zs_editor_panic(bridge);
    bridge->muted.store(1, std::memory_order_release);
  } else {
    bridge->muted.store(0, std::memory_order_release);
  }
}

void zs_editor_audio_stop(ZS_Editor* bridge) {
  if (bridge == nullptr || bridge->output_unit == nullptr) return;
  auto* output = static_cast<Output*>(bridge->output_unit);
  output->backend->close(output->handle);
  delete output;
  bridge->output_unit = nullptr;
}

}  // extern "C"
