#pragma once
// What the engine's tests share: a click source node, and a thread that
// drives the device callback on a stream made to look running.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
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

// How a CallbackThread calls back: the block's frame count, a pause after
// each block, and what sees each block's output (interleaved stereo).
struct CallbackPace {
    std::size_t frames = 256;
    std::chrono::microseconds pause{0};
    std::function<void(const std::vector<float>&)> each_block;
};

// Makes the stream look running (EngineTestSeam::fake_running_stream) and
// calls the engine's device callback from a thread of its own, the only one
// that calls back, until stopped; the stream looks running until destruction.
class CallbackThread {
public:
    explicit CallbackThread(AudioEngine& e, CallbackPace pace = {}) : engine(e), pace(std::move(pace)) {
        EngineTestSeam::fake_running_stream(engine, true);
        device = std::thread([this] {
            std::vector<float> out(2 * this->pace.frames, 0.0f);
            while (!stopping.load()) {
                std::fill(out.begin(), out.end(), 0.0f);
                engine.device_callback(nullptr, out.data(), this->pace.frames, nullptr, 0);
                if (this->pace.each_block) this->pace.each_block(out);
                blocks_run.fetch_add(1);
                if (this->pace.pause.count() > 0) std::this_thread::sleep_for(this->pace.pause);
            }
        });
    }
    ~CallbackThread() {
        stop();
        EngineTestSeam::fake_running_stream(engine, false);
    }
    CallbackThread(const CallbackThread&) = delete;
    CallbackThread& operator=(const CallbackThread&) = delete;

    // No further blocks; the stream still looks running.
    void stop() {
        stopping.store(true);
        if (device.joinable()) device.join();
    }
    std::uint64_t blocks() const { return blocks_run.load(); }
    // Returns once `n` more blocks have run.
    void wait_blocks(std::uint64_t n) const {
        const std::uint64_t until = blocks() + n;
        while (blocks() < until) std::this_thread::yield();
    }

private:
    AudioEngine& engine;
    CallbackPace pace;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> blocks_run{0};
    std::thread device;
};

}  // namespace zendri::test
