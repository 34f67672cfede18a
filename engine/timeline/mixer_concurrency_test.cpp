/*
 * One thread processes 2000 blocks through the effects node, strip, bus and master, while the main
 * thread keeps writing their parameters and reading their meters until it finishes. The overlap
 * itself is the point: the only value checked is that the sum of the readings stays finite.
 */
#include <gtest/gtest.h>

#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace zendri {
namespace {

// The control thread writes mixer parameters and reads meters while the
// audio thread processes blocks; under ThreadSanitizer this shows that the
// shared fields are the atomic ones.
TEST(MixerThreads, ControlWritesWhileBlocksRun) {
    ChannelFxNode fx;
    ChannelStrip strip;
    BusNode bus;
    MasterStrip master;
    // Set before the audio thread starts, because the master's sample_rate is a plain double.
    master.set_sample_rate(48000.0);
    fx.strip = &strip;
    std::atomic<bool> stop{false};

    std::thread audio([&] {
        std::vector<float> block(2 * 128, 0.25f);
        AudioBuffer b{block.data(), 128, 2};
        for (int i = 0; i < 2000; ++i) {
            fx.process(b, 128);
            strip.process(b, 128);
            bus.process(b, 128);
            master.process(b, 128);
            // Processing works in place, so the refill gives each pass the same input.
            std::fill(block.begin(), block.end(), 0.25f);
        }
        stop = true;
    });

    float sink = 0.0f;
    for (int i = 0; !stop; ++i) {
        const float v = float(i % 100) / 100.0f;
        strip.gain = v;
        strip.set_pan(v - 0.5f);
        strip.muted = i % 7 == 0;
        fx.muted = i % 7 == 0;
        bus.gain = v;
        bus.pan = 0.5f - v;
        bus.effectively_muted = i % 11 == 0;
        master.gain = v;
        // v runs from 0 to 0.99, so the width sweeps 0 to 1.98 and the mono maker 0 to 198 Hz
        // while blocks run.
        master.width_stage.set_state(i % 2 == 0, v * 2.0f, -3.0f, 3.0f, v * 200.0f);
        master.width_anchor_slot = std::uint32_t(i % 3);
        master.set_loudness_enabled(i % 5 != 0);
        if (i % 13 == 0) master.request_loudness_reset();
        sink += strip.meter.peak_left + bus.meter.rms_right + master.meter.peak_right + master.momentary_lufs +
                master.true_peak;
        std::this_thread::yield();
    }
    audio.join();
    EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace zendri
