// The standalone audition output: a two-channel float stream at 48 kHz that
// pulls blocks from a bridge's render callback. The default backend is a
// PortAudio output stream on the default output device; tests install a
// backend they pull by hand.
#pragma once

#include <cstdint>

#include "synth/editor/bridge_record.h"

namespace zendri_synth::editor {

inline constexpr uint32_t kAuditionRate = 48000;
inline constexpr uint32_t kAuditionChannels = 2;
inline constexpr uint32_t kAuditionMaxFrames = 8192;
// The render callback's answer to a request it cannot serve.
inline constexpr int kParameterError = -50;

// Opens and starts an output that calls render(bridge, ...) from its own
// thread; null when that failed. close stops the output and releases it.
struct OutputBackend {
  void* (*open)(ZS_Editor* bridge);
  void (*close)(void* output);
};

// The backend that later starts use; null restores PortAudio. Editor thread.
void set_output_backend(const OutputBackend* backend);

// One pull of the output: renders `frames` frames into the buffers (one per
// channel). 0, or kParameterError for more than 8192 frames or a buffer count
// other than 2, then nothing is rendered.
int render(ZS_Editor* bridge, uint32_t frames, float* const* buffers, uint32_t buffer_count);

}  // namespace zendri_synth::editor
