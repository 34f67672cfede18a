#include "engine/timeline/metronome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/core/record_count_in.h"

namespace zendri {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// The click as its definition states it, in double precision: volume ×
// sin(phase) × exp((1 − remaining / 1323) × −6), phase stepping at 44.1 kHz.
double click_sample(double hz, int k, double volume = 0.8) {
    const double phase = std::fmod(kTwoPi * hz / 44100.0 * k, kTwoPi);
    return volume * std::sin(phase) * std::exp((1.0 - (1323.0 - k) / 1323.0) * -6.0);
}

std::vector<float> render(Metronome& m, size_t frames) {
    std::vector<float> out(2 * frames, 0.0f);
    AudioBuffer buffer{out.data(), frames, 2};
    m.process(buffer, frames);
    return out;
}

TEST(Metronome, SimultaneousClicksRestartSoTheLastQueuedDecides) {
    Metronome m;
    m.trigger_click(100, true);
    m.trigger_click(100, false);
    const auto out = render(m, 512);
    for (size_t f = 0; f < 100; ++f) ASSERT_EQ(out[2 * f], 0.0f);
    for (int k = 0; k < 412; ++k) {
        ASSERT_NEAR(out[2 * (100 + k)], click_sample(800.0, k), 2e-5) << k;
        ASSERT_EQ(out[2 * (100 + k)], out[2 * (100 + k) + 1]);
    }
    EXPECT_EQ(m.pending_count, 0);
    // The click runs on into the next block and then ends.
    const auto next = render(m, 1024);
    for (int k = 412; k < 1323; ++k) ASSERT_NEAR(next[2 * (k - 412)], click_sample(800.0, k), 2e-5) << k;
    for (size_t f = 1323 - 412; f < 1024; ++f) ASSERT_EQ(next[2 * f], 0.0f);
}

TEST(Metronome, DisabledRendersNothingAndDropsItsQueue) {
    Metronome m;
    m.enabled = 0;
    m.trigger_click(0, true);
    const auto out = render(m, 64);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(m.pending_count, 0);
}

TEST(Metronome, QueueHoldsAtMost256ClicksPerBlock) {
    Metronome m;
    for (int i = 0; i < 300; ++i) m.trigger_click(static_cast<std::uint64_t>(i), false);
    EXPECT_EQ(m.pending_count, 256);
}

TEST(Metronome, RoutedToAnOutputPairItLeavesSilenceInTheGraph) {
    Metronome m;
    m.output_tap.output_pair.store(1);
    m.trigger_click(0, true);
    const auto out = render(m, 256);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    ASSERT_EQ(m.output_tap.fill, 256u);
    EXPECT_NEAR(m.output_tap.capture[2 * 10], click_sample(1200.0, 10), 2e-5);
}

class CountIn : public ::testing::Test {
protected:
    // Renders device-free 512-frame blocks and keeps the left channel.
    void render_blocks(int blocks) {
        for (int b = 0; b < blocks; ++b) {
            const auto out = engine.render_test_block(512, {}, 0);
            for (size_t f = 0; f < 512; ++f) left.push_back(out[2 * f]);
            positions.push_back(engine.transport_state().position_samples);
        }
    }
    AudioEngine engine;
    std::vector<float> left;
    std::vector<std::int64_t> positions;
};

TEST_F(CountIn, ClicksThenStartsTheTimelineInsideTheBlockWhereItEnds) {
    ScheduledEvent note;  // the timeline's first event, at its very start
    note.sample_position = 0;
    EngineTestSeam::scheduler(engine).add_event(note);
    EngineTestSeam::scheduler(engine).sort();
    engine.metronome_node()->enabled = 0;  // the count-in clicks all the same
    engine.prepare_record_count_in(22050.0, 4, 4);
    EXPECT_TRUE(engine.transport_state().count_in_hold);
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());

    render_blocks(59);  // 30208 samples
    EXPECT_EQ(engine.record_count_in_clicks_remaining(), 3u);
    EXPECT_EQ(engine.metronome_node()->enabled, 0);  // restored after each count-in part
    render_blocks(172 - 59);  // up to the block that starts at 88064
    EXPECT_EQ(engine.transport_state().position_samples, 0);
    EXPECT_EQ(engine.preview_sampler_node()->events_received.load(), 0u);
    render_blocks(1);  // 88064 .. 88575: the count-in ends at 88200
    EXPECT_EQ(engine.transport_state().position_samples, 376);
    EXPECT_EQ(engine.preview_sampler_node()->events_received.load(), 1u);
    EXPECT_FALSE(engine.transport_state().count_in_hold);
    EXPECT_EQ(engine.record_count_in_remaining_frames(), 0);
    EXPECT_EQ(engine.record_count_in_clicks_remaining(), 0u);

    // Accented at 0, plain clicks at 22050, 44100 and 66150.
    const std::pair<size_t, double> clicks[] = {{0, 1200.0}, {22050, 800.0}, {44100, 800.0}, {66150, 800.0}};
    for (const auto& [start, hz] : clicks)
        for (int k = 0; k < 1323; ++k) ASSERT_NEAR(left[start + static_cast<size_t>(k)], click_sample(hz, k), 2e-5)
            << start << " + " << k;
    for (size_t n = 1323; n < 22050; ++n) ASSERT_EQ(left[n], 0.0f) << n;
}

// Switches the metronome as the user would from the control side, while a
// block runs (the moment a control thread's move can meet the count-in).
struct SwitchDuringBlock : AudioNode {
    explicit SwitchDuringBlock(AudioEngine& e) : engine(e) {
        id = 901;
        num_inputs = 0;
    }
    void process(AudioBuffer&, size_t) override {
        if (pending >= 0) engine.direct_move()(engine.metronome_node()->enabled, static_cast<std::uint8_t>(pending));
        pending = -1;
    }
    AudioEngine& engine;
    int pending = -1;
};

TEST_F(CountIn, AMetronomeSwitchMadeDuringTheCountInHolds) {
    // The count-in clicks whatever the switch says; a switch made while a
    // count-in block runs is the user's and stays once the count-in lets go.
    SwitchDuringBlock user(engine);
    engine.audio_graph().add_node(&user);
    engine.metronome_node()->enabled = 0;
    engine.prepare_record_count_in(22050.0, 4, 4);
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    render_blocks(1);
    user.pending = 1;
    render_blocks(1);
    EXPECT_EQ(engine.metronome_node()->enabled, 1) << "the switch made during the count-in was undone";
    user.pending = 0;
    render_blocks(1);
    EXPECT_EQ(engine.metronome_node()->enabled, 0);
    EXPECT_GT(engine.record_count_in_clicks_remaining(), 0u);  // all of it inside the count-in
    // The clicks of the count-in sounded all the same (the first at 0).
    for (int k = 0; k < 64; ++k) ASSERT_NEAR(left[static_cast<size_t>(k)], click_sample(1200.0, k), 2e-5) << k;
    engine.audio_graph().remove_node(user.id);
}

TEST_F(CountIn, InvalidSettingsAreRefusedAndChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double spacing;
        int clicks, beats;
    };
    const Case cases[] = {{22050, 257, 4}, {22050, -1, 4}, {22050, 4, 0},  {22050, 4, 129},
                          {0.5, 4, 4},     {nan, 4, 4},    {44100 * 200.0, 4, 4}};
    for (const auto& c : cases) {
        try {
            engine.prepare_record_count_in(c.spacing, c.clicks, c.beats);
            ADD_FAILURE() << "accepted " << c.spacing << " " << c.clicks << " " << c.beats;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid recording count-in");
        }
    }
    EXPECT_EQ(engine.record_count_in_remaining_frames(), 0);
    EXPECT_FALSE(engine.transport_state().count_in_hold);

    engine.prepare_record_count_in(22050.0, 0, 4);  // nothing to count
    EXPECT_FALSE(engine.transport_state().count_in_hold);
}

TEST_F(CountIn, CancelStopsTheHeldTransport) {
    engine.prepare_record_count_in(1000.0, 8, 4);
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    render_blocks(2);
    engine.cancel_record_count_in();
    EXPECT_FALSE(engine.transport_state().is_playing);
    EXPECT_FALSE(engine.transport_state().count_in_hold);
    EXPECT_EQ(engine.record_count_in_remaining_frames(), 0);
}

}  // namespace
}  // namespace zendri
