// Track mix automation across timeline publications: the channel strips follow
// only the live timeline, which the audio thread swaps in at a block boundary;
// preparing, refusing or failing a publication on the control thread leaves
// them alone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"

namespace zendri {
namespace {

constexpr std::size_t kTracks = 2;

ScheduledEvent mix_point(std::int32_t track, std::uint32_t parameter, std::int64_t sample, double value) {
    ScheduledEvent e;
    e.type = EventType::TrackParameter;
    e.track_index = track;
    e.plugin_param_id = parameter;
    e.sample_position = sample;
    e.plugin_param_value = value;
    return e;
}

// Gain and pan lanes on every track; `round` moves the values and the number
// of points so that each timeline lives in storage of its own.
std::vector<ScheduledEvent> mix_timeline(int round) {
    std::vector<ScheduledEvent> events;
    for (std::int32_t t = 0; t < static_cast<std::int32_t>(kTracks); ++t) {
        for (int k = 0; k <= round % 5; ++k) {
            const double step = 0.1 * ((round + k + t) % 10);
            events.push_back(mix_point(t, 0, 512 * k, 0.2 + step));
            events.push_back(mix_point(t, 1, 512 * k + 64, step - 0.5));
        }
    }
    return events;
}

struct Session {
    Session() {
        engine.initialize();
        engine.set_channel_strip_count(kTracks);
        engine.setup_track_nodes(kTracks, std::vector<std::uint8_t>(kTracks, 0), {});
        engine.service_graph_plan();
    }
    ~Session() { EngineTestSeam::fake_running_stream(engine, false); }
    const TrackMixCurves* live_curves(std::size_t track) const {
        return engine.event_scheduler().parameter_history.track_mix_timeline.find(static_cast<std::int32_t>(track));
    }
    AudioEngine engine;
};

// A publication that never goes live must not touch the strips: they keep
// reading the live timeline's curves (not a prepared timeline that is then
// destroyed, nor nothing at all).
TEST(TimelinePublication, RefusedOrFailedPublicationKeepsStripsOnTheLiveCurves) {
    struct Case {
        const char* name;
        std::function<void(AudioEngine&)> publish;
    };
    const std::vector<Case> cases = {
        {"refused while one is pending",
         [](AudioEngine& e) {
             EngineTestSeam::hand_over_flag(e, EngineTestSeam::HandOver::Timeline).store(1);
             try {
                 e.cmd_publish_timeline({}, {}, 120.0, mix_timeline(3));
             } catch (...) {
                 EngineTestSeam::hand_over_flag(e, EngineTestSeam::HandOver::Timeline).store(0);
                 throw;
             }
         }},
        {"invalid pan value",
         [](AudioEngine& e) {
             std::vector<ScheduledEvent> events = mix_timeline(3);
             events.push_back(mix_point(1, 1, 4096, 1.5));
             e.cmd_publish_timeline({}, {}, 120.0, events);
         }},
        {"invalid events alone",
         [](AudioEngine& e) {
             e.cmd_set_scheduled_events({mix_point(0, 0, 0, 0.5), mix_point(500, 0, 10, 0.5)});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.engine.cmd_publish_timeline({}, {}, 120.0, mix_timeline(1));
        ASSERT_NE(s.live_curves(0), nullptr);
        ASSERT_EQ(s.engine.channel_strip(0)->curves, s.live_curves(0));
        const std::uint64_t generation = s.engine.timeline_generation_count();

        EXPECT_THROW(c.publish(s.engine), std::exception);
        EXPECT_EQ(s.engine.timeline_generation_count(), generation);
        for (std::size_t t = 0; t < kTracks; ++t) {
            EXPECT_EQ(s.engine.channel_strip(t)->curves, s.live_curves(t)) << "track " << t;
            ASSERT_NE(s.live_curves(t), nullptr);
            EXPECT_FLOAT_EQ(s.live_curves(t)->gain.front().value, 0.2f + 0.1f * static_cast<float>(1 + t));
        }
    }
}

// Timelines published back to back while a device thread runs blocks with
// the transport playing: the strips and their effect inputs read the curves
// every block, and only the audio thread may re-point them.
TEST(TimelinePublicationConcurrency, TimelinesPublishedWhileBlocksRun) {
    Session s;
    AudioEngine& e = s.engine;
    ASSERT_TRUE(e.cmd_play());
    const std::uint64_t locks = e.graph_lock_state().acquire_count.load();
    test::CallbackThread device(e);

    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0)
            e.cmd_publish_timeline({{0.0, 100.0 + round, false}}, {{0.0, 4, 4}}, 120.0, mix_timeline(round));
        else
            e.cmd_set_scheduled_events(mix_timeline(round));
        device.wait_blocks(3);  // a few blocks on the new timeline before the next one
    }
    device.stop();

    EXPECT_EQ(e.timeline_generation_count(), static_cast<std::uint64_t>(kRounds));
    EXPECT_EQ(e.graph_lock_state().acquire_count.load(), locks);  // every publication was claimed by the callback
    EXPECT_TRUE(e.transport_state().is_playing);
    for (std::size_t t = 0; t < kTracks; ++t) {
        ASSERT_NE(s.live_curves(t), nullptr);
        EXPECT_EQ(e.channel_strip(t)->curves, s.live_curves(t));
        EXPECT_EQ(s.live_curves(t)->gain.size(), static_cast<std::size_t>((kRounds - 1) % 5 + 1));
    }
}

}  // namespace
}  // namespace zendri
