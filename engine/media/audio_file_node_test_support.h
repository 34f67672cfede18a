#pragma once
// Shared set-up of the clip node tests: a transport over a tempo map, a node
// over them, and one block rendered into a fresh interleaved buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/media/audio_file_node.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace zendri::test {

struct ClipRig {
    explicit ClipRig(double engine_rate = 48000.0, double bpm = 120.0)
        : map(bpm), transport(&map, engine_rate), node(std::make_unique<AudioFileNode>(&transport, &map)) {
        transport.play();
    }

    // Renders one block at `pos` into a buffer of `channels` prefilled with `fill`.
    std::vector<float> block(int64_t pos, size_t frames, int channels = 2, float fill = 0.0f) {
        std::vector<float> out(frames * size_t(channels), fill);
        transport.position_samples = pos;
        AudioBuffer buffer{out.data(), frames, channels};
        node->process(buffer, frames);
        return out;
    }

    TempoMap map;
    Transport transport;
    std::unique_ptr<AudioFileNode> node;
};

// Interleaved sines: channel c at freq × (c + 1) Hz, amplitude 0.5.
inline std::vector<float> sine_frames(int64_t frames, int channels, double freq, double rate) {
    std::vector<float> v(size_t(frames) * size_t(channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            v[size_t(f) * size_t(channels) + size_t(c)] =
                float(0.5 * std::sin(2.0 * std::numbers::pi * freq * (c + 1) * double(f) / rate));
    return v;
}

// Frame f, channel c holds f + 1000 × c: a read shows which frame it came from.
inline std::vector<float> index_frames(int64_t frames, int channels) {
    std::vector<float> v(size_t(frames) * size_t(channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) v[size_t(f) * size_t(channels) + size_t(c)] = float(f + 1000 * c);
    return v;
}

}  // namespace zendri::test
