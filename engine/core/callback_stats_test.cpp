#include "engine/core/callback_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/callback_wait.h"
#include "engine/core/engine_test_seam.h"

namespace zendri {
namespace {

TEST(CallbackStats, HistogramPercentilesAndDeadlines) {
    CallbackStats stats;
    AudioStats empty;
    stats.fill(empty, 0.0);
    EXPECT_EQ(empty.callback_count, 0u);
    EXPECT_EQ(empty.callback_p99_us, 0.0);
    EXPECT_EQ(empty.buffer_utilization, 0.0);

    // 98 fast blocks, then two that land in the last bucket (16384 µs and up).
    for (int i = 0; i < 98; ++i) stats.record(100.0, 256, 44100.0);
    stats.record(16384.0, 256, 44100.0);
    stats.record(20000.0, 256, 44100.0);
    EXPECT_EQ(stats.callback_histogram[3].load(), 98u);  // [96, 128) µs
    EXPECT_EQ(stats.callback_histogram[512].load(), 2u);

    AudioStats out;
    stats.fill(out, 5805.0);
    EXPECT_EQ(out.callback_count, 100u);
    EXPECT_EQ(out.callback_p95_us, 128.0);                // the bucket's upper edge
    EXPECT_EQ(out.callback_p99_us, 20000.0);              // the last bucket reports the maximum
    EXPECT_EQ(out.callback_max_since_reset_us, 20000.0);
    EXPECT_EQ(out.callback_max_us, 20000.0);
    EXPECT_EQ(out.deadline_miss_count, 2);  // 256 frames at 44.1 kHz last 5805 µs
    EXPECT_EQ(stats.last_callback_us, 20000.0);
    // The moving average, weight 1/1024, against its closed form.
    double avg = 0;
    for (int i = 0; i < 98; ++i) avg += (100.0 - avg) / 1024.0;
    avg += (16384.0 - avg) / 1024.0;
    avg += (20000.0 - avg) / 1024.0;
    EXPECT_DOUBLE_EQ(out.callback_avg_us, avg);
    EXPECT_DOUBLE_EQ(out.buffer_utilization, avg / 5805.0);

    // The largest of the last 1024 only: once both slow blocks left the ring
    // the maximum falls back, while the maximum since reset stays.
    for (int i = 0; i < 1024; ++i) stats.record(50.0 + (i == 1000 ? 10.0 : 0.0), 256, 44100.0);
    EXPECT_EQ(stats.callback_max_us, 60.0);
    for (int i = 0; i < 1000; ++i) stats.record(50.0, 256, 44100.0);
    EXPECT_EQ(stats.callback_max_us, 60.0);
    for (int i = 0; i < 24; ++i) stats.record(50.0, 256, 44100.0);
    EXPECT_EQ(stats.callback_max_us, 50.0);
    stats.fill(out, 5805.0);
    EXPECT_EQ(out.callback_max_since_reset_us, 20000.0);

    stats.reset();
    stats.fill(out, 5805.0);
    EXPECT_EQ(out.callback_count, 0u);
    EXPECT_EQ(out.callback_max_since_reset_us, 0.0);
    EXPECT_EQ(out.deadline_miss_count, 0);
}

TEST(CallbackStats, TelemetryKeepsTheLast4096Records) {
    TelemetryRing ring;
    for (std::uint64_t i = 1; i <= 5000; ++i) ring.record(i * 1000, 256, 48000.0, nullptr, 0, false, 0, 0);
    const auto all = ring.since(0);
    ASSERT_EQ(all.size(), 4096u);
    EXPECT_EQ(all.front().seq, 905u);
    EXPECT_EQ(all.back().seq, 5000u);
    EXPECT_DOUBLE_EQ(all.back().inter_arrival_us, 1.0);
    EXPECT_NEAR(all.back().expected_period_us, 256.0 / 48000.0 * 1e6, 1e-9);
    EXPECT_EQ(ring.since(4990).size(), 10u);
    EXPECT_TRUE(ring.since(5000).empty());

    DeviceTimeInfo times{1.0, 2.0, 2.5};
    ring.forget_previous();
    ring.record(10, 64, 0.0, &times, 0x4, true, 3, 9);
    const auto last = ring.since(5000);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].inter_arrival_us, 0.0);  // fresh interval
    EXPECT_EQ(last[0].expected_period_us, 0.0);
    EXPECT_TRUE(last[0].time_info_valid);
    EXPECT_EQ(last[0].output_buffer_dac_time, 2.5);
    EXPECT_EQ(last[0].status_flags, 0x4u);
    EXPECT_EQ(last[0].graph_window_seq, 3u);
    EXPECT_EQ(last[0].operation_id, 9u);
}

// The engine's statistics carry the last callback's frame count in 32 unsigned
// bits, the largest value standing for a count that does not fit.
TEST(CallbackStats, LastFrameCountUsesAllThirtyTwoBits) {
    AudioEngine engine;
    for (const auto& [frames, reported] :
         {std::pair<size_t, std::uint32_t>{256, 256}, {0x80000005u, 0x80000005u}, {0xFFFFFFFFu, 0xFFFFFFFFu},
          {size_t{1} << 40, 0xFFFFFFFFu}}) {
        EngineTestSeam::telemetry(engine).record(1, frames, 48000.0, nullptr, 0, false, 0, 0);
        EXPECT_EQ(engine.get_audio_stats().last_callback_frame_count, reported) << frames;
    }
}

TEST(ContinuityProbe, ConfigurationIsClampedAndRefusedWhileInUse) {
    AudioEngine engine;
    engine.configure_continuity_probe(std::numeric_limits<double>::quiet_NaN(), 0.9f, 100, -1.0f, 50);
    EXPECT_EQ(engine.continuity_probe().tone_hz, 997.0);
    EXPECT_EQ(engine.continuity_probe().tone_amplitude, 0.45f);
    EXPECT_EQ(engine.continuity_probe().click_interval_frames, 100u);
    EXPECT_EQ(engine.continuity_probe().click_amplitude, 0.0f);
    EXPECT_EQ(engine.continuity_probe().click_width_frames, 25u);
    engine.configure_continuity_probe(0.2, 0.1f, 10, 0.3f, 1);
    EXPECT_EQ(engine.continuity_probe().tone_hz, 1.0);
    EXPECT_EQ(engine.continuity_probe().click_interval_frames, 64u);
    EXPECT_EQ(engine.continuity_probe().click_width_frames, 2u);

    engine.set_continuity_probe_enabled(true);
    EXPECT_THROW(engine.configure_continuity_probe(997, 0.18f, 4093, 0.45f, 16), std::runtime_error);
    EXPECT_THROW(engine.reset_continuity_probe(), std::runtime_error);
    engine.set_continuity_probe_enabled(false);
    engine.start_continuity_capture(16);
    EXPECT_THROW(engine.reset_continuity_probe(), std::runtime_error);
    EXPECT_THROW(engine.get_continuity_capture(), std::runtime_error);
    engine.stop_continuity_capture();
    engine.stop_continuity_capture();  // twice is harmless
    EXPECT_THROW(engine.start_continuity_capture(0), std::invalid_argument);
    EXPECT_THROW(engine.start_continuity_capture(30'000'001), std::invalid_argument);
}

TEST(ContinuityProbe, CaptureRetainsTheNewestFramesInOrder) {
    AudioEngine engine;
    engine.start_continuity_capture(48000);
    std::vector<float> block(2 * 500);
    for (std::uint64_t b = 0; b < 120; ++b) {  // 60000 frames
        for (size_t f = 0; f < 500; ++f) block[2 * f] = static_cast<float>(b * 500 + f);
        engine.capture_continuity_block(nullptr, block.data(), 500, 0, b + 1);
    }
    engine.stop_continuity_capture();
    const auto snap = engine.get_continuity_capture();
    EXPECT_EQ(snap.total_frames, 60000u);
    EXPECT_EQ(snap.retained_start_frame, 12000u);
    EXPECT_EQ(snap.dropped_frames, 12000u);
    EXPECT_EQ(snap.callback_seq_start, 0u);
    EXPECT_EQ(snap.callback_seq_end, 120u);
    EXPECT_FALSE(snap.loopback_available);
    EXPECT_TRUE(snap.loopback_input.empty());
    ASSERT_EQ(snap.internal_output.size(), 48000u);
    for (size_t i = 0; i < 48000; ++i) ASSERT_EQ(snap.internal_output[i], static_cast<float>(12000 + i)) << i;
}

}  // namespace
}  // namespace zendri

namespace zendri {
namespace {

// The gate's close in its steps, with the blocks placed by this thread: a
// close is withdrawn only while the block inside is the only one since it
// closed; a block that found it closed makes it hold.
TEST(CallbackGate, CloseIsWithdrawnOnlyWhileNoBlockFoundItClosed) {
    CallbackGate gate;
    EXPECT_FALSE(gate.is_open());
    EXPECT_FALSE(gate.enter());  // closed until something is set up behind it
    EXPECT_TRUE(gate.close());   // closing a closed gate waits for nothing

    gate.open();
    ASSERT_TRUE(gate.enter());
    EXPECT_FALSE(gate.begin_close());  // a block inside
    EXPECT_TRUE(gate.withdraw_close());
    EXPECT_TRUE(gate.is_open());
    gate.leave();

    ASSERT_TRUE(gate.enter());
    EXPECT_FALSE(gate.begin_close());
    gate.leave();
    EXPECT_FALSE(gate.enter());           // this block is missing from what the gate feeds,
    EXPECT_FALSE(gate.withdraw_close());  // so the close holds
    EXPECT_FALSE(gate.is_open());

    gate.open();
    EXPECT_TRUE(gate.begin_close());  // none inside: closed at once
    EXPECT_FALSE(gate.withdraw_close());
    EXPECT_FALSE(gate.enter());
}

// A stop that a block stays inside the capture through (a stalled callback)
// is refused and leaves the capture running; the blocks after it land next
// to those before, and the capture spans what it holds.
TEST(ContinuityProbe, RefusedStopLeavesTheCaptureWhole) {
    AudioEngine engine;
    EngineTestSeam::fake_running_stream(engine, true);
    engine.start_continuity_capture(48000);
    std::vector<float> block(2 * 100);
    std::uint64_t seq = 0;
    const auto play = [&] {
        ++seq;
        for (size_t f = 0; f < 100; ++f) block[2 * f] = static_cast<float>((seq - 1) * 100 + f);
        engine.capture_continuity_block(nullptr, block.data(), 100, 0, seq);
    };
    for (int b = 0; b < 3; ++b) play();
    CallbackGate& gate = EngineTestSeam::continuity_probe(engine).gate;
    ASSERT_TRUE(gate.enter());  // the stalled block
    try {
        engine.stop_continuity_capture();
        ADD_FAILURE() << "a stop with a block inside the capture for its whole wait was taken";
    } catch (const std::runtime_error& refused) {
        EXPECT_STREQ(refused.what(), "Audio callback did not quiesce; continuity capture remains active");
    }
    EXPECT_TRUE(engine.continuity_capture_active());
    gate.leave();
    for (int b = 0; b < 2; ++b) play();
    engine.stop_continuity_capture();  // no block inside: taken at once, stream running or not
    EXPECT_FALSE(engine.continuity_capture_active());
    play();  // after the stop: not captured
    EngineTestSeam::fake_running_stream(engine, false);

    const auto snap = engine.get_continuity_capture();
    EXPECT_EQ(snap.callback_seq_start, 0u);
    EXPECT_EQ(snap.callback_seq_end, 5u);
    EXPECT_EQ(snap.total_frames, 500u);
    EXPECT_EQ(snap.dropped_frames, 0u);
    ASSERT_EQ(snap.internal_output.size(), 500u);
    for (size_t i = 0; i < 500; ++i) ASSERT_EQ(snap.internal_output[i], static_cast<float>(i)) << i;
}

// A disable that a block stays inside the probe's rendering through is
// refused: settings and phase stay the callback's until it has left.
TEST(ContinuityProbe, RefusedDisableKeepsTheProbeEnabled) {
    AudioEngine engine;
    engine.set_continuity_probe_enabled(true);
    CallbackGate& gate = EngineTestSeam::continuity_probe(engine).render_gate;
    ASSERT_TRUE(gate.enter());  // the stalled block
    try {
        engine.set_continuity_probe_enabled(false);
        ADD_FAILURE() << "a disable with a block rendering the probe for its whole wait was taken";
    } catch (const std::runtime_error& refused) {
        EXPECT_STREQ(refused.what(), "Audio callback did not quiesce; continuity probe remains enabled");
    }
    EXPECT_TRUE(engine.continuity_probe_enabled());
    EXPECT_THROW(engine.reset_continuity_probe(), std::runtime_error);
    gate.leave();
    engine.set_continuity_probe_enabled(false);
    EXPECT_FALSE(engine.continuity_probe_enabled());
    EXPECT_FALSE(gate.enter());  // later blocks render nothing
    engine.reset_continuity_probe();
}

TEST(ContinuityProbe, StreamModeKeepsWhatFitsAndCountsTheRest) {
    AudioEngine engine;
    EXPECT_THROW(engine.start_continuity_stream(1023), std::invalid_argument);
    EXPECT_TRUE(engine.read_continuity_stream(16).output.empty());
    engine.start_continuity_stream(1024);
    EXPECT_TRUE(engine.continuity_capture_active());
    std::vector<float> block(2 * 300);
    for (std::uint64_t b = 0; b < 10; ++b) {  // 3000 frames into a ring that holds 1023
        for (size_t f = 0; f < 300; ++f) block[2 * f] = static_cast<float>(b * 300 + f);
        engine.capture_continuity_block(nullptr, block.data(), 300, 0, 0);
    }
    const auto chunk = engine.read_continuity_stream(2000);
    EXPECT_EQ(chunk.total_frames, 3000u);
    EXPECT_EQ(chunk.dropped_frames, 3000u - 1023u);
    ASSERT_EQ(chunk.output.size(), 1023u);
    for (size_t i = 0; i < chunk.output.size(); ++i) ASSERT_EQ(chunk.output[i], static_cast<float>(i));
    EXPECT_THROW(engine.read_continuity_stream(0), std::invalid_argument);
    engine.stop_continuity_capture();
    EXPECT_FALSE(engine.continuity_capture_active());
}

}  // namespace
}  // namespace zendri
