#pragma once
// Small helpers shared by the engine's test files.
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/graph/audio_node.h"
#include "tests/support/error_text.h"

namespace zendri::test {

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

// Makes the engine's stream look open and running and calls its device
// callback from a thread of its own until destroyed.
class CallbackThread {
public:
    explicit CallbackThread(AudioEngine& e) : engine(e) {
        EngineTestSeam::fake_running_stream(engine, true);
        device = std::thread([this] {
            std::vector<float> out(512, 0.0f);
            while (!stop.load()) engine.device_callback(nullptr, out.data(), 256, nullptr, 0);
        });
    }
    ~CallbackThread() {
        stop.store(true);
        device.join();
        EngineTestSeam::fake_running_stream(engine, false);
    }
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

private:
    AudioEngine& engine;
    std::atomic<bool> stop{false};
    std::thread device;
};

}  // namespace zendri::test
