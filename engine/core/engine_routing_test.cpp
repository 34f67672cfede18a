// The mixer topology of a song-shaped session (8 tracks, 2 buses with sends,
// one bus keying a sidechain), rendered without a device, checked against a
// second engine built with only the tracks that should be heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

constexpr std::size_t kTracks = 8;
constexpr std::size_t kFrames = 256;
constexpr std::uint32_t kDrums = 100, kVerb = 101;

// A track's sound: a constant level on both channels, distinct per track.
struct DcSource : AudioNode {
    DcSource(std::uint32_t node_id, float value) : value(value) {
        id = node_id;
        num_inputs = 0;
    }
    void process(AudioBuffer& buffer, size_t frames) override {
        for (size_t i = 0; i < frames * static_cast<size_t>(buffer.channels); ++i) buffer.data[i] = value;
    }
    float value;
};

// Takes a key on its sidechain input and remembers its peak.
struct KeyProbe : AudioNode {
    KeyProbe() {
        id = 700;
        num_inputs = 2;
    }
    void set_sidechain_input(const float* data, size_t frames, int channels) override {
        peak = 0.0f;
        if (!data) return;
        for (size_t i = 0; i < frames * static_cast<size_t>(channels); ++i) peak = std::max(peak, std::fabs(data[i]));
    }
    void process(AudioBuffer& buffer, size_t frames) override {
        for (size_t i = 0; i < frames * static_cast<size_t>(buffer.channels); ++i) buffer.data[i] = 0.0f;
    }
    float peak = -1.0f;
};

float level_of(std::size_t track) { return 0.01f * static_cast<float>(track + 1); }

// The session: tracks 0 and 1 routed to the drum bus, tracks 2 (post-fader)
// and 3 (pre-fader) sending to the reverb bus, the drum bus keying a probe.
struct Song {
    explicit Song(const std::vector<std::size_t>& sounding = {0, 1, 2, 3, 4, 5, 6, 7}, bool key = true) {
        engine.initialize();
        engine.set_channel_strip_count(kTracks);
        engine.setup_track_nodes(kTracks, std::vector<std::uint8_t>(kTracks, 0), {});
        for (std::size_t t : sounding) {
            sources.push_back(std::make_unique<DcSource>(600 + static_cast<std::uint32_t>(t), level_of(t)));
            engine.audio_graph().add_node(sources.back().get());
            engine.audio_graph().connect(sources.back()->id, 2500 + static_cast<std::uint32_t>(t));
        }
        EXPECT_TRUE(engine.cmd_create_bus(kDrums, "drums"));
        EXPECT_TRUE(engine.cmd_create_bus(kVerb, "verb"));
        EXPECT_TRUE(engine.cmd_set_routing(0, kDrums, false));
        EXPECT_TRUE(engine.cmd_set_routing(1, kDrums, false));
        EXPECT_TRUE(engine.cmd_set_bus_send_level(2, kVerb, 0.5f, false));
        EXPECT_TRUE(engine.cmd_set_bus_send_level(3, kVerb, 0.25f, true));
        engine.flush_command_queue();
        if (key) {
            engine.audio_graph().add_node(&probe);
            engine.audio_graph().connect(probe.id, AudioEngine::kMasterId);
            EXPECT_TRUE(engine.cmd_set_sidechain_route(kDrums, probe.id, 1, 1.0f, true));
            engine.flush_command_queue();
        }
        settle();
    }
    void settle() {
        engine.flush_command_queue();
        engine.service_graph_plan();
        for (int i = 0; i < 40; ++i) last = engine.render_test_block(kFrames, {}, 0);
    }
    // The test's nodes outlive the engine that holds them in its graph.
    std::vector<std::unique_ptr<DcSource>> sources;
    KeyProbe probe;
    AudioEngine engine;
    std::vector<float> last;
};

bool has_edge(AudioEngine& e, std::uint32_t s, std::uint32_t d) { return e.audio_graph().has_connection(s, d); }

float edge_gain(AudioEngine& e, std::uint32_t s, std::uint32_t d) {
    for (const auto& c : e.audio_graph().connections())
        if (c.source_id == s && c.dest_id == d) return c.gain;
    return -1.0f;
}

void expect_same_output(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6f) << "sample " << i;
}

TEST(TrackNodes, SetupBuildsEachTrackGroupAndItsWiring) {
    Song song;
    AudioEngine& e = song.engine;
    EXPECT_EQ(e.active_track_count(), 8);
    EXPECT_EQ(e.track_layout_generation(), 1u);
    EXPECT_EQ(e.preview_sampler_node(), nullptr);  // tracks replace the preview sampler
    for (std::uint32_t i = 0; i < kTracks; ++i) {
        EXPECT_EQ(e.audio_graph().find_node(1500 + i), e.channel_strip(i));
        EXPECT_EQ(e.audio_graph().find_node(2500 + i), e.channel_fx_node(i));
        EXPECT_EQ(e.audio_graph().find_node(2000 + i), nullptr) << "mask 0 leaves the sampler out";
        EXPECT_TRUE(has_edge(e, 2500 + i, 1500 + i));
        EXPECT_EQ(has_edge(e, 1500 + i, 3), i >= 2) << i;  // routed tracks leave the master
    }
    EXPECT_TRUE(has_edge(e, 1500, kDrums));
    EXPECT_TRUE(has_edge(e, 1502, kVerb));  // post-fader send from the strip
    EXPECT_TRUE(has_edge(e, 2503, kVerb));  // pre-fader send from the effect input
    EXPECT_FALSE(has_edge(e, 1503, kVerb));

    // A rebuild with the same tracks restores every route and send edge.
    e.setup_track_nodes(kTracks, std::vector<std::uint8_t>(kTracks, 0), {});
    EXPECT_EQ(e.track_layout_generation(), 2u);
    EXPECT_TRUE(has_edge(e, 1500, kDrums));
    EXPECT_TRUE(has_edge(e, 1501, kDrums));
    EXPECT_FALSE(has_edge(e, 1500, 3));
    EXPECT_TRUE(has_edge(e, 1502, kVerb));
    EXPECT_TRUE(has_edge(e, 2503, kVerb));
    EXPECT_FLOAT_EQ(edge_gain(e, 1502, kVerb), 0.5f);
    EXPECT_FLOAT_EQ(edge_gain(e, 2503, kVerb), 0.25f);

    // Shrinking retires the higher tracks' nodes; the empty mask gives samplers.
    e.setup_track_nodes(3, {}, {});
    EXPECT_EQ(e.active_track_count(), 3);
    EXPECT_EQ(e.audio_graph().find_node(1503), nullptr);
    EXPECT_EQ(e.channel_strip_count(), 3u);
    EXPECT_NE(e.audio_graph().find_node(2000), nullptr);
    EXPECT_TRUE(has_edge(e, 2000, 2500));
}

TEST(TrackNodes, LimitsAndZeroTrackMode) {
    AudioEngine e;
    e.initialize();
    try {
        e.set_channel_strip_count(501);
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "AudioEngine supports at most 500 tracks");
    }
    EXPECT_THROW(e.setup_track_nodes(501, {}, {}), std::invalid_argument);
    EXPECT_EQ(e.channel_strip_count(), 0u);
    EXPECT_EQ(e.track_layout_generation(), 0u);

    e.setup_track_nodes(0, {}, {});
    ASSERT_NE(e.preview_sampler_node(), nullptr);
    EXPECT_TRUE(has_edge(e, AudioEngine::kPreviewSamplerId, 3));
    EXPECT_EQ(e.active_track_count(), 0);

    // Two tracks on one MIDI channel: the later track takes it.
    e.set_channel_strip_count(3);
    e.channel_strip(0)->midi_channel = 4;
    e.channel_strip(2)->midi_channel = 4;
    e.channel_strip(1)->midi_channel = 16;  // no channel
    e.setup_track_nodes(3, {}, {});
    EXPECT_EQ(e.channel_track_map()[4], 2);
    EXPECT_EQ(e.channel_track_map()[0], -1);
}

TEST(TrackNodes, SetupWhileTheStreamRunsTakesTheGraphLockItself) {
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(2);
    const std::uint64_t windows = e.graph_lock_state().window_count.load();
    {
        test::CallbackPace pace;
        pace.frames = kFrames;
        test::CallbackThread device(e, pace);
        e.setup_track_nodes(2, {0, 0}, {});
    }
    EXPECT_EQ(e.graph_lock_state().window_count.load(), windows + 1);
    const auto history = e.get_graph_lock_windows(0);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().lock_site, "setup_track_nodes");
    EXPECT_EQ(history.back().reason, static_cast<std::uint8_t>(GraphLockReason::TrackSetup));
    EXPECT_TRUE(has_edge(e, 2501, 1501));
}

TEST(Routing, SoloOfATrackSilencesTheOthersButKeepsTheKeyFeed) {
    Song song;
    AudioEngine& e = song.engine;
    const float key_before = song.probe.peak;
    EXPECT_GT(key_before, 0.0f) << "the drum bus keys the probe";

    ASSERT_TRUE(e.cmd_set_channel_solo(5, true));
    song.settle();
    for (std::uint32_t i = 0; i < kTracks; ++i)
        EXPECT_EQ(e.channel_strip(i)->effectively_muted.load(), i != 5) << i;
    for (std::uint32_t i = 0; i < kTracks; ++i)
        EXPECT_EQ(e.channel_fx_node(i)->solo_muted.load(), i != 5) << i;
    EXPECT_EQ(e.bus_by_id(kDrums)->effectively_muted.load(), 0) << "a strip solo leaves buses alone";

    Song alone({5}, false);
    expect_same_output(song.last, alone.last);
    EXPECT_NEAR(song.probe.peak, key_before, 1e-6f) << "the key survives the solo unchanged";

    // Un-soloing the last soloed strip clears every mark.
    ASSERT_TRUE(e.cmd_set_channel_solo(5, false));
    song.settle();
    for (std::uint32_t i = 0; i < kTracks; ++i) EXPECT_EQ(e.channel_strip(i)->effectively_muted.load(), 0);
}

TEST(Routing, BusSoloMarksOnlyBusesAndASoloMutedBusStillKeys) {
    Song song;
    AudioEngine& e = song.engine;
    const float key_before = song.probe.peak;
    ASSERT_TRUE(e.cmd_set_bus_solo(kVerb, true));
    song.settle();
    EXPECT_NEAR(song.probe.peak, key_before, 1e-6f);
    EXPECT_EQ(e.bus_by_id(kDrums)->effectively_muted.load(), 1);
    EXPECT_EQ(e.bus_by_id(kVerb)->effectively_muted.load(), 0);
    for (std::uint32_t i = 0; i < kTracks; ++i) EXPECT_EQ(e.channel_strip(i)->effectively_muted.load(), 0);
}

TEST(Routing, RouteAndSendToOneBusAndChainsMovingTheInputs) {
    Song song;
    AudioEngine& e = song.engine;
    // Track 0 is routed to the drums; a send there too makes no second edge.
    ASSERT_TRUE(e.cmd_set_bus_send_level(0, kDrums, 0.5f, false));
    e.flush_command_queue();
    e.rewire_bus_chain(kDrums);
    EXPECT_TRUE(has_edge(e, 1500, kDrums));
    EXPECT_FLOAT_EQ(edge_gain(e, 1500, kDrums), 1.0f);
    // Without the route, the next rebuild brings the send edge back.
    ASSERT_TRUE(e.cmd_remove_routing(0, kDrums, false));
    e.flush_command_queue();
    e.rewire_bus_chain(kDrums);
    EXPECT_TRUE(has_edge(e, 1500, kDrums));
    EXPECT_TRUE(has_edge(e, 1500, 3));
    EXPECT_FLOAT_EQ(edge_gain(e, 1500, kDrums), 0.5f);

    // Clearing the routing sends every routed source back to the master.
    e.clear_routing_state();
    EXPECT_TRUE(e.routings().empty());
    EXPECT_TRUE(e.sends().empty());
    EXPECT_TRUE(has_edge(e, 1501, 3));
    EXPECT_FALSE(has_edge(e, 1501, kDrums));
    EXPECT_FALSE(has_edge(e, 1502, kVerb));
    EXPECT_FALSE(has_edge(e, 2503, kVerb));
    EXPECT_TRUE(has_edge(e, kDrums, 3));
}

TEST(Routing, CycleQueryAndQueries) {
    Song song;
    AudioEngine& e = song.engine;
    ASSERT_TRUE(e.cmd_set_routing(kDrums, kVerb, true));
    e.flush_command_queue();
    EXPECT_TRUE(e.would_create_cycle(kDrums, kDrums));
    EXPECT_TRUE(e.would_create_cycle(kVerb, kDrums));
    EXPECT_FALSE(e.would_create_cycle(kDrums, kVerb));
    EXPECT_EQ(e.bus(0), e.bus_by_id(kDrums));
    EXPECT_EQ(e.bus(2), nullptr);
    EXPECT_EQ(e.bus_by_id(7), nullptr);
    EXPECT_TRUE(e.bus_plugin_chain(12345).empty());
    EXPECT_EQ(&e.channel_plugin_chain(9999), &Mixer::empty_chain);
    EXPECT_EQ(e.track_instrument_node_id(3), 0u);
    EXPECT_EQ(e.track_instrument_node_id(600), 0u);
    EXPECT_EQ(AudioEngine::send_source_node(4, true), 2504u);
    EXPECT_EQ(AudioEngine::send_source_node(4, false), 1504u);
    EXPECT_TRUE(e.strip_has_direct_route(1, kDrums));
    EXPECT_FALSE(e.strip_has_direct_route(2, kVerb));

    // Follow pan marks the bus itself while its chain is empty.
    e.cmd_set_bus_follow_pan(kVerb, true);
    e.flush_command_queue();
    EXPECT_TRUE(e.bus_follows_pan(kVerb));
    EXPECT_TRUE(e.bus_by_id(kVerb)->pans_sends);
    EXPECT_FALSE(e.bus_by_id(kDrums)->pans_sends);
}

// Route, send and unroute commands naming a track past the last: its node
// ids would be another role's (track 500's strip is track 0's sampler), so
// they must leave the graph exactly as it was.
TEST(Routing, CommandsForATrackPastTheLastLeaveEveryOtherNodeAlone) {
    Song song;
    AudioEngine& e = song.engine;
    // Track 0's sampler, in place of an instrument.
    song.sources.push_back(std::make_unique<DcSource>(2000, 0.125f));
    e.audio_graph().add_node(song.sources.back().get());
    e.audio_graph().connect(2000, 2500);
    const auto edges = [&] {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> v;
        for (const auto& c : e.audio_graph().connections()) v.emplace_back(c.source_id, c.dest_id);
        std::sort(v.begin(), v.end());
        return v;
    };
    const auto before = edges();
    const std::uint32_t past = AudioEngine::kMaxTracks;
    e.cmd_set_routing(past, kDrums, false);
    e.cmd_set_bus_send_level(past, kVerb, 0.5f, false);
    e.cmd_set_bus_send_level(past, kVerb, 0.5f, true);
    e.cmd_set_bus_send_level(past, kVerb, 0.0f, true);
    e.cmd_remove_routing(past, kDrums, false);
    e.flush_command_queue();
    EXPECT_EQ(edges(), before);
}

// The callback applies sends and routes without allocating: the lists hold
// every send and route the mix can have, and a route past that is refused
// whole, its edges included.
TEST(Routing, SendAndRouteListsHoldEveryEntryAndRefusePastIt) {
    Song song;
    AudioEngine& e = song.engine;
    const Mixer& mixer = EngineTestSeam::mixer(e);
    EXPECT_GE(mixer.sends().capacity(), std::size_t(AudioEngine::kMaxTracks) * AudioEngine::kMaxBuses);
    EXPECT_GE(mixer.routings().capacity(),
              std::size_t(AudioEngine::kMaxTracks) + std::size_t(AudioEngine::kMaxBuses) * AudioEngine::kMaxBuses);

    EngineTestSeam::fill_mix_routes(e, {9000, 9001, true});
    ASSERT_TRUE(e.cmd_set_routing(kDrums, kVerb, true));
    ASSERT_TRUE(e.cmd_set_routing(5, kVerb, false));
    e.flush_command_queue();
    EXPECT_EQ(e.mix_entries_refused(), 2u);
    EXPECT_FALSE(has_edge(e, kDrums, kVerb));
    EXPECT_TRUE(has_edge(e, kDrums, 3));
    EXPECT_FALSE(has_edge(e, 1505, kVerb));
    EXPECT_TRUE(has_edge(e, 1505, 3));
    // A routed track moving to another bus reuses its own entry.
    ASSERT_TRUE(e.cmd_set_routing(0, kVerb, false));
    e.flush_command_queue();
    EXPECT_EQ(e.mix_entries_refused(), 2u);
    EXPECT_TRUE(e.strip_has_direct_route(0, kVerb));
    EXPECT_FALSE(e.strip_has_direct_route(0, kDrums));
}

std::vector<bool> flags(std::size_t n, std::size_t set = SIZE_MAX) {
    std::vector<bool> v(n, false);
    if (set < n) v[set] = true;
    return v;
}

TEST(TrackAudibility, RequestChecksAndStaleSnapshots) {
    Song song;
    AudioEngine& e = song.engine;
    const std::uint64_t layout = e.track_layout_generation();
    try {
        e.cmd_set_track_audibility(flags(8), flags(7), layout);
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Audibility needs matching flags for at most 1024 tracks");
    }
    EXPECT_THROW(e.cmd_set_track_audibility(flags(1025), flags(1025), layout), std::invalid_argument);
    EXPECT_EQ(e.cmd_set_track_audibility(flags(1024), flags(1024), layout), 0u) << "other track count";
    EXPECT_EQ(e.cmd_set_track_audibility(flags(8), flags(8), layout + 1), 0u) << "stale layout";

    // Queued for this layout, then the tracks are rebuilt before it applies.
    const std::uint64_t stale = e.cmd_set_track_audibility(flags(8, 2), flags(8), layout);
    EXPECT_EQ(stale, 1u);
    e.setup_track_nodes(kTracks, std::vector<std::uint8_t>(kTracks, 0), {});
    e.flush_command_queue();
    auto status = e.track_audibility_status();
    EXPECT_EQ(status, (std::array<std::uint64_t, 4>{layout + 1, 1, 0, 1}));
    EXPECT_EQ(e.channel_strip(2)->muted.load(), 0);
    EXPECT_EQ(e.channel_fx_node(2)->fade_armed, 0) << "nothing of a refused snapshot is applied";

    // Two requests in one block apply in order: the second wins.
    EXPECT_EQ(e.cmd_set_track_audibility(flags(8, 2), flags(8, 6), layout + 1), 2u);
    EXPECT_EQ(e.cmd_set_track_audibility(flags(8, 3), flags(8), layout + 1), 3u);
    e.flush_command_queue();
    status = e.track_audibility_status();
    EXPECT_EQ(status[2], 3u);
    EXPECT_EQ(e.channel_strip(2)->muted.load(), 0);
    EXPECT_EQ(e.channel_strip(3)->muted.load(), 1);
    EXPECT_EQ(e.channel_fx_node(3)->muted.load(), 1);
    EXPECT_EQ(e.channel_strip(6)->solo.load(), 0);
    EXPECT_EQ(e.channel_strip(5)->effectively_muted.load(), 0);

    // No tracks and a matching layout: two empty lists are queued and applied.
    AudioEngine empty;
    empty.initialize();
    empty.setup_track_nodes(0, {}, {});
    EXPECT_EQ(empty.cmd_set_track_audibility({}, {}, 1), 1u);
    empty.flush_command_queue();
    EXPECT_EQ(empty.track_audibility_status()[2], 1u);
}

TEST(TrackAudibility, FirstSnapshotArmsAFadeSoAMuteRampsOut) {
    Song song({4}, false);
    AudioEngine& e = song.engine;
    const float steady = song.last[0];
    ASSERT_GT(steady, 0.0f);
    ASSERT_NE(e.cmd_set_track_audibility(flags(8, 4), flags(8), e.track_layout_generation()), 0u);
    const std::vector<float> block = e.render_test_block(kFrames, {}, 0);
    EXPECT_EQ(e.channel_fx_node(4)->fade_armed, 1);
    // Falls over the first 64 frames instead of cutting, silent after.
    EXPECT_GT(block[0], 0.5f * steady);
    for (std::size_t f = 1; f < 64; ++f) EXPECT_LE(block[2 * f], block[2 * f - 2] + 1e-7f) << f;
    EXPECT_LT(block[2 * 62], 0.1f * steady);
    for (std::size_t f = 64; f < kFrames; ++f) ASSERT_EQ(block[2 * f], 0.0f) << f;
}

// Emits a single 1.0 on both channels at the first frame it renders.
struct Impulse : AudioNode {
    explicit Impulse(std::uint32_t node_id) {
        id = node_id;
        num_inputs = 0;
    }
    void process(AudioBuffer& buffer, size_t frames) override {
        for (size_t i = 0; i < frames * static_cast<size_t>(buffer.channels); ++i) buffer.data[i] = 0.0f;
        if (!fired && frames) buffer.data[0] = buffer.data[1] = 1.0f;
        fired = true;
    }
    bool fired = false;
};

// A plug-in-like node that reports and really adds `latency` frames.
struct Latent : AudioNode {
    Latent(std::uint32_t node_id, std::int32_t latency) : ring(2 * static_cast<std::size_t>(latency), 0.0f) {
        id = node_id;
        local_latency = effective_latency = latency;
    }
    void process(AudioBuffer& buffer, size_t frames) override {
        const std::size_t n = ring.size() / 2;
        for (size_t f = 0; f < frames; ++f, at = (at + 1) % n)
            for (std::size_t c = 0; c < 2; ++c) std::swap(buffer.data[2 * f + c], ring[2 * at + c]);
    }
    std::vector<float> ring;
    std::size_t at = 0;
};

TEST(OutputPairs, TestSeamChannelCountsAndTheMappingFlag) {
    AudioEngine e;
    e.initialize();
    for (auto [asked, got] : {std::pair{1, 2}, {7, 6}, {100, 64}, {63, 62}, {2, 2}}) {
        e.set_test_output_channels(asked);
        EXPECT_EQ(e.output_channels(), got) << asked;
    }
    EXPECT_FALSE(e.output_mapping_active());
    e.cmd_set_metronome_output_pair(0);  // the main pair, but a pair of its own
    e.flush_command_queue();
    EXPECT_TRUE(e.output_mapping_active());
    EXPECT_EQ(e.metronome_output_pair(), 0);
    e.cmd_set_metronome_output_pair(-5);
    e.cmd_set_master_output_pair(-3);
    e.flush_command_queue();
    EXPECT_FALSE(e.output_mapping_active());
    EXPECT_EQ(e.device_outputs().master_output_pair.load(), 0);
    e.cmd_set_master_output_pair(40);
    e.flush_command_queue();
    EXPECT_EQ(e.device_outputs().master_output_pair.load(), 31);
    EXPECT_EQ(e.bus_output_pair(555), -1);
    EXPECT_EQ(e.bus_output_delay(555), 0u);

    EngineTestSeam::fake_running_stream(e, true);
    EXPECT_THROW(
        {
            try {
                e.set_test_output_channels(8);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "set_test_output_channels: close the audio stream first");
                throw;
            }
        },
        std::runtime_error);
    EngineTestSeam::fake_running_stream(e, false);
    EXPECT_EQ(e.output_channels(), 2);
}

// Track 0 plays an impulse through a node of 300 frames' latency into the
// main mix and sends it to a bus; on an 8-channel device.
struct LatentBusSession {
    static constexpr std::int32_t kLatency = 300;  // more than a block: the ring carries over
    LatentBusSession() {
        e.initialize();
        e.set_test_output_channels(8);
        e.set_channel_strip_count(2);
        e.setup_track_nodes(2, {0, 0}, {});
        e.audio_graph().add_node(&impulse);
        e.audio_graph().add_node(&latent);
        e.audio_graph().connect(600, 2500);
        e.audio_graph().disconnect(1500, 3);
        e.audio_graph().connect(1500, 601);
        e.audio_graph().connect(601, 3);
        EXPECT_TRUE(e.cmd_create_bus(kVerb, "verb"));
        EXPECT_TRUE(e.cmd_set_bus_send_level(0, kVerb, 1.0f, false));
        e.flush_command_queue();  // the ring is prepared for a bus that exists
    }
    // (frame, device channel) of every sample the impulse reaches.
    std::vector<std::pair<std::size_t, int>> render_hits() {
        e.audio_graph().reserve_block(2 * 512);
        EXPECT_TRUE(e.audio_graph().solve_latency());
        e.audio_graph().apply_edge_compensation();
        e.service_graph_plan();
        std::vector<float> device;
        for (int b = 0; b < 4; ++b) {
            const auto block = e.render_test_block(kFrames, {}, 0);
            device.insert(device.end(), block.begin(), block.end());
        }
        std::vector<std::pair<std::size_t, int>> hits;
        for (std::size_t f = 0; f < device.size() / 8; ++f)
            for (int c = 0; c < 8; ++c)
                if (std::fabs(device[8 * f + static_cast<std::size_t>(c)]) > 1e-4f) hits.emplace_back(f, c);
        return hits;
    }
    Impulse impulse{600};
    Latent latent{601, kLatency};
    AudioEngine e;
};

TEST(OutputPairs, ABusOnItsOwnPairIsAlignedWithTheLatentMainMix) {
    constexpr std::int32_t kLatency = LatentBusSession::kLatency;
    LatentBusSession session;
    AudioEngine& e = session.e;
    e.cmd_set_bus_output_pair(kVerb, 2);  // outputs 5/6
    e.flush_command_queue();
    EXPECT_EQ(e.bus_output_pair(kVerb), 2);
    EXPECT_TRUE(e.output_mapping_active());
    const auto hits = session.render_hits();
    EXPECT_EQ(e.bus_output_delay(kVerb), static_cast<std::uint32_t>(kLatency));
    // The impulse reaches outputs 1/2 and 5/6 at the same frame, nothing else.
    ASSERT_EQ(hits.size(), 4u);
    for (std::size_t k = 0; k < hits.size(); ++k) EXPECT_EQ(hits[k].first, static_cast<std::size_t>(kLatency));
    EXPECT_EQ(hits[0].second, 0);
    EXPECT_EQ(hits[1].second, 1);
    EXPECT_EQ(hits[2].second, 4);
    EXPECT_EQ(hits[3].second, 5);

    // Back to the main mix; on a stereo device the bus's pair is missing.
    e.cmd_set_bus_output_pair(kVerb, -1);
    e.flush_command_queue();
    EXPECT_EQ(e.bus_output_pair(kVerb), -1);
    EXPECT_FALSE(e.bus_follows_pan(kVerb));
}

TEST(OutputPairs, SingleOutputChannelsCarryHalfOfEachSideInTime) {
    LatentBusSession session;
    AudioEngine& e = session.e;
    e.cmd_set_bus_output_channel(kVerb, 6);  // output 7: pair 3, left side
    e.cmd_set_master_output_channel(1);      // output 2: pair 0, right side
    e.cmd_set_metronome_output_channel(3);
    e.flush_command_queue();
    EXPECT_EQ(e.bus_output_channel(kVerb), 6);
    EXPECT_EQ(e.bus_output_pair(kVerb), 3);
    EXPECT_EQ(e.master_output_channel(), 1);
    EXPECT_EQ(e.metronome_output_channel(), 3);
    EXPECT_EQ(e.bus_output_channel(555), -1);
    const auto hits = session.render_hits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0], (std::pair<std::size_t, int>{LatentBusSession::kLatency, 1}));
    EXPECT_EQ(hits[1], (std::pair<std::size_t, int>{LatentBusSession::kLatency, 6}));

    // Negative channels: the main mix back on its whole pair, the bus and the
    // metronome back in the main mix.
    e.cmd_set_master_output_channel(-1);
    e.cmd_set_bus_output_channel(kVerb, -1);
    e.cmd_set_metronome_output_channel(-2);
    e.flush_command_queue();
    EXPECT_EQ(e.master_output_channel(), -1);
    EXPECT_EQ(e.device_outputs().master_output_pair.load(), 0);
    EXPECT_EQ(e.bus_output_pair(kVerb), -1);
    EXPECT_EQ(e.bus_output_channel(kVerb), -1);
    EXPECT_EQ(e.metronome_output_pair(), -1);
}

TEST(Routing, BusInsertTakesTheBusInputsAndTrackInsertsRunInline) {
    Song song;
    AudioEngine& e = song.engine;
    e.cmd_set_bus_follow_pan(kDrums, true);
    e.flush_command_queue();
    auto plugin = std::make_unique<PluginNode>();
    plugin->id = 1048576;
    PluginNode* insert = plugin.get();
    e.audio_graph().add_node(insert);
    EngineTestSeam::adopt_plugin_node(e, std::move(plugin));
    ASSERT_TRUE(e.enqueue_command(Command::make(kCmdInsertPlugin, InsertPluginOperands{1, kDrums, 0, insert->id})));
    e.flush_command_queue();
    ASSERT_EQ(e.bus_plugin_chain(kDrums).size(), 1u);
    EXPECT_TRUE(has_edge(e, 1500, insert->id));
    EXPECT_TRUE(has_edge(e, 1501, insert->id));
    EXPECT_FALSE(has_edge(e, 1500, kDrums));
    EXPECT_TRUE(has_edge(e, insert->id, kDrums));
    EXPECT_TRUE(insert->pans_sends) << "the first insert pans the incoming sends";
    EXPECT_FALSE(e.bus_by_id(kDrums)->pans_sends);
    // The mix through the insert (a pass-through here) is unchanged.
    const std::vector<float> before = song.last;
    song.settle();
    expect_same_output(song.last, before);

    ASSERT_TRUE(e.enqueue_command(Command::make(kCmdRemovePlugin, RemovePluginOperands{1, kDrums, 0})));
    e.flush_command_queue();
    EXPECT_TRUE(e.bus_plugin_chain(kDrums).empty());
    EXPECT_TRUE(has_edge(e, 1500, kDrums));
    EXPECT_FALSE(has_edge(e, 1500, insert->id));
    EXPECT_TRUE(e.bus_by_id(kDrums)->pans_sends);

    // On a track the same plug-in runs inside the effect input, with no edges.
    ASSERT_TRUE(e.enqueue_command(Command::make(kCmdInsertPlugin, InsertPluginOperands{2, 6, 0, insert->id})));
    e.flush_command_queue();
    EXPECT_FALSE(has_edge(e, insert->id, kDrums));
    EXPECT_EQ(insert->inline_insert & 1, 1);
    EXPECT_EQ(e.channel_fx_node(6)->inserts, &e.channel_plugin_chain(6));
    EXPECT_EQ(e.channel_fx_node(6)->insert_lookup(insert->id), insert);
    EXPECT_EQ(e.channel_fx_node(6)->insert_lookup(77), nullptr);
}

TEST(TrackNodes, PreparedObjectsAreTakenBySetupAndDiscardedAfter) {
    PluginNode instrument;
    AudioEngine e;
    e.initialize();
    EXPECT_FALSE(e.prepare_track_nodes(2, {}, {"/nonexistent/a.sfz", ""}, {})) << "a failed load is reported";
    ASSERT_TRUE(e.prepare_track_nodes(3, {1, 0, 1}, {}, {}));
    EXPECT_TRUE(e.prepared_track_nodes_match(3, {1, 0, 1}, {}));
    EXPECT_FALSE(e.prepared_track_nodes_match(3, {1, 1, 1}, {}));
    SfizzNode* sampler0 = EngineTestSeam::prepared_track_sampler(e, 0);
    ChannelStrip* strip2 = EngineTestSeam::prepared_track_strip(e, 2);
    ASSERT_NE(sampler0, nullptr);
    EXPECT_EQ(EngineTestSeam::prepared_track_sampler(e, 1), nullptr) << "mask 0: no sampler";
    e.set_channel_strip_count(3);
    EXPECT_EQ(e.channel_strip(2), strip2);
    e.cmd_setup_track_nodes(3, {1, 0, 1}, {});
    EXPECT_EQ(e.track_sampler(0), sampler0);
    EXPECT_EQ(e.audio_graph().find_node(2000), sampler0);
    EXPECT_EQ(e.audio_graph().find_node(2001), nullptr);
    EXPECT_EQ(EngineTestSeam::prepared_track_count(e), -1) << "discarded after the setup";
    EXPECT_EQ(e.track_layout_generation(), 1u);

    // A track that plays through an instrument plug-in gets its sampler back
    // unconnected; an unknown track is refused.
    instrument.id = 1048600;
    EngineTestSeam::set_track_instrument(e, 1, &instrument);
    EXPECT_TRUE(e.cmd_ensure_track_sfizz(1, ""));
    EXPECT_NE(e.audio_graph().find_node(2001), nullptr);
    EXPECT_FALSE(has_edge(e, 2001, 2501));
    EXPECT_FALSE(e.cmd_ensure_track_sfizz(9, ""));
    EngineTestSeam::set_track_instrument(e, 1, nullptr);

    // Stop ends what the track samplers are sounding.
    ASSERT_TRUE(e.cmd_stop());
    e.flush_command_queue();
    EXPECT_EQ(e.track_sampler(0)->fade_requested.load(), 1);
    EXPECT_EQ(e.track_sampler(2)->fade_requested.load(), 1);
}

TEST(OutputPairs, ABusOnAMissingPairLeavesTheMixAndIsCounted) {
    Song song;
    AudioEngine& e = song.engine;
    const std::vector<float> before = song.last;
    e.cmd_set_bus_output_pair(kVerb, 1);  // a stereo device has no outputs 3/4
    song.settle();
    EXPECT_TRUE(e.output_mapping_active());
    const std::uint64_t drops = e.device_outputs().drops.load();
    EXPECT_GE(drops, 1u);
    e.render_test_block(kFrames, {}, 0);
    EXPECT_GT(e.device_outputs().drops.load(), drops);
    EXPECT_GT(std::fabs(before[0] - song.last[0]), 1e-4f) << "the reverb bus left the main mix";

    e.cmd_set_bus_output_pair(kVerb, -1);
    song.settle();
    EXPECT_FALSE(e.output_mapping_active());
    expect_same_output(song.last, before);
}

TEST(Routing, MixCommandsApplyInTheCallbackWithoutAllocating) {
    Song song;
    AudioEngine& e = song.engine;
    e.cmd_set_bus_output_pair(kVerb, 0);  // prepares the alignment ring here
    e.flush_command_queue();
    ASSERT_NE(e.cmd_set_track_audibility(flags(8, 1), flags(8, 7), e.track_layout_generation()), 0u);
    ASSERT_TRUE(e.cmd_set_channel_solo(3, true));
    ASSERT_TRUE(e.cmd_set_channel_mute(4, true));
    ASSERT_TRUE(e.cmd_set_bus_solo(kDrums, true));
    e.cmd_set_bus_follow_pan(kVerb, true);
    e.cmd_set_bus_output_pair(kVerb, 1);
    e.cmd_set_master_output_pair(0);
    ASSERT_TRUE(e.cmd_stop());
    std::vector<float> out(2 * kFrames);
    std::size_t allocations = 0;
    std::thread device([&] {
        test::AllocTrap trap;
        for (int i = 0; i < 3; ++i) e.device_callback(nullptr, out.data(), kFrames, nullptr, 0);
        allocations = trap.count();
    });
    device.join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(e.command_queue_empty());
    EXPECT_EQ(e.track_audibility_status()[2], 1u);
    EXPECT_EQ(e.channel_strip(3)->effectively_muted.load(), 0);
    EXPECT_EQ(e.channel_strip(5)->effectively_muted.load(), 1);
    EXPECT_EQ(e.bus_by_id(kVerb)->effectively_muted.load(), 1);
    EXPECT_TRUE(e.bus_by_id(kVerb)->pans_sends);
    EXPECT_EQ(e.bus_output_pair(kVerb), 1);
}

}  // namespace
}  // namespace zendri

namespace zendri {
namespace {

// Strips follow their track's automation curves in the live timeline: bound
// when they join the engine, re-bound when a timeline is swapped in.
TEST(TrackNodes, StripsBindToTheirTracksAutomationCurves) {
    AudioEngine engine;
    TrackMixTimeline& live = EngineTestSeam::scheduler(engine).parameter_history.track_mix_timeline;
    TrackMixCurves second;
    second.track = 1;
    second.gain.push_back(TrackMixPoint{});
    live.curves.push_back(second);
    engine.set_channel_strip_count(3);
    EXPECT_EQ(engine.channel_strip(0)->curves, nullptr);
    ASSERT_NE(engine.channel_strip(1)->curves, nullptr);
    EXPECT_EQ(engine.channel_strip(1)->curves->track, 1);
    EXPECT_EQ(engine.channel_strip(2)->curves, nullptr);

    live.bind(engine, false);
    EXPECT_EQ(engine.channel_strip(1)->curves, nullptr);
    TrackMixCurves third;
    third.track = 2;
    live.curves.push_back(third);
    live.bind(engine, true);
    EXPECT_EQ(engine.channel_strip(1)->curves, &live.curves[0]);
    EXPECT_EQ(engine.channel_strip(2)->curves, &live.curves[1]);
}

}  // namespace
}  // namespace zendri
