#pragma once
// Small helpers shared by the engine's test files.
#include <cstdint>
#include <exception>
#include <string>

#include "engine/graph/audio_node.h"

namespace zendri::test {

// The text of what `fn` throws, or "<no error>".
template <typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// One click of `level` on both channels at frame `at` of its stream.
struct Click : AudioNode {
    Click(std::uint32_t node_id, float level, std::int64_t at) : level(level), at(at) {
        id = node_id;
        num_inputs = 0;
    }
    void process(AudioBuffer& buffer, size_t frames) override {
        const auto ch = static_cast<std::size_t>(buffer.channels);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t c = 0; c < ch; ++c)
                buffer.data[i * ch + c] = position + static_cast<std::int64_t>(i) == at ? level : 0.0f;
        position += static_cast<std::int64_t>(frames);
    }
    float level;
    std::int64_t at, position = 0;
};

}  // namespace zendri::test
