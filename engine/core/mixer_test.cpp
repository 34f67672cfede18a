// The mixer's own rules, on a mixer without an engine: chain lookup by
// target, the removal of a bus with what names it, send taps, the snapshot
// guard on the track layout, and lists that stay within their reservation.
#include "engine/core/mixer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"

namespace zendri {
namespace {

// Only the id is set, the rest of the bus stays as constructed. The caller owns it until add_bus
// takes it over by move.
std::unique_ptr<BusNode> make_bus(std::uint32_t id) {
    auto bus = std::make_unique<BusNode>();
    bus->id = id;
    return bus;
}

// Two tracks and buses 100 and 101, with their chains made.
struct TwoByTwo {
    Mixer m;
    TwoByTwo() {
        m.reserve(8, 4);
        for (int i = 0; i < 2; ++i) m.add_track(std::make_unique<ChannelStrip>(), std::make_unique<ChannelFxNode>());
        // Runs after both add_track calls because it gives chains to the strips that exist by
        // then. Without it chain() would answer null for track 1, and the first test would push
        // through a null pointer.
        m.ensure_track_chains();
        m.add_bus(make_bus(100));
        m.add_bus(make_bus(101));
    }
};

TEST(Mixer, ChainLookupByTargetAndMissingTargets) {
    TwoByTwo f;
    // Both inserts go through the returned pointer, so they land in the mixer's own lists: 7001 on
    // bus 101, 7002 on track 1. Bus 100 and track 0 keep empty chains.
    f.m.chain(PluginTarget::Bus, 101)->push_back({7001, false});
    f.m.chain(PluginTarget::Channel, 1)->push_back({7002, true});
    struct Case {
        PluginTarget target;
        std::uint32_t id;
        bool exists;
    };
    // The master is found whatever id comes with it, hence 12345. Id 102 is one past the last bus
    // and index 2 one past the last track, while 0xFFFFFFFF is the largest index a caller can
    // pass.
    for (const Case& c : {Case{PluginTarget::Master, 12345, true}, Case{PluginTarget::Bus, 101, true},
                          Case{PluginTarget::Bus, 102, false}, Case{PluginTarget::Bus, 0, false},
                          Case{PluginTarget::Channel, 1, true}, Case{PluginTarget::Channel, 2, false},
                          Case{PluginTarget::Channel, 0xFFFFFFFFu, false}}) {
        // The trace folds target and id into one number, so a failure names its case: bus 101
        // shows as the bus target's value times a million, plus 101. The id 0xFFFFFFFF becomes -1
        // here.
        SCOPED_TRACE(static_cast<int>(c.target) * 1000000 + static_cast<int>(c.id));
        EXPECT_EQ(f.m.chain(c.target, c.id) != nullptr, c.exists);
        EXPECT_EQ(f.m.open_chain(c.target, c.id) != nullptr, c.exists) << "opening never invents a target";
    }
    EXPECT_TRUE(f.m.bus_chain(102).empty());
    EXPECT_TRUE(f.m.track_chain(9).empty());
    EXPECT_EQ(f.m.bus_input_node(101), 7001u) << "a bus is entered at its first insert";
    // With an empty chain the bus is its own entry. An unknown id also comes back unchanged, so
    // the result does not tell whether the bus exists.
    EXPECT_EQ(f.m.bus_input_node(100), 100u);
    EXPECT_EQ(f.m.bus_input_node(555), 555u);
}

TEST(Mixer, OpenChainGivesAStripWithoutAChainItsList) {
    Mixer m;
    m.reserve(4, 2);
    m.add_track(std::make_unique<ChannelStrip>(), std::make_unique<ChannelFxNode>());
    // ensure_track_chains is left out on purpose, and chain() is asked before open_chain, which
    // creates the list that chain() would then find.
    EXPECT_EQ(m.chain(PluginTarget::Channel, 0), nullptr) << "no chain until the strip count settles";
    ASSERT_NE(m.open_chain(PluginTarget::Channel, 0), nullptr);
    EXPECT_EQ(m.open_chain(PluginTarget::Channel, 1), nullptr) << "past the strips";
}

TEST(Mixer, ABusTakenOutLeavesNothingThatNamesIt) {
    TwoByTwo f;
    f.m.chain(PluginTarget::Bus, 100)->push_back({7001, false});
    f.m.set_send(0, 100, 0.5f, false);
    f.m.set_send(1, 101, 0.5f, false);
    // Three routes: track 0 into bus 100, bus 100 into bus 101, track 1 into bus 101. Only the
    // last names bus 100 at neither end, so it alone outlives the removal.
    f.m.add_routing({0, 100, false});
    f.m.add_routing({100, 101, true});
    f.m.add_routing({1, 101, false});
    f.m.set_follow_pan(100, true);
    // Bus 101 is keyed from bus 100. Taking bus 100 out must reset the type to 0, or the key would
    // name a bus that has left.
    f.m.find_bus(101)->sidechain_source_type = 1;
    f.m.find_bus(101)->sidechain_source_id = 100;

    // The result owns both the node and its chain, so they can still be read after the mixer has
    // let go of them.
    Mixer::RemovedBus removed = f.m.take_bus(100);
    ASSERT_NE(removed.node, nullptr);
    EXPECT_EQ(removed.node->id, 100u);
    ASSERT_EQ(removed.chain.size(), 1u);
    EXPECT_EQ(removed.chain[0].node_id, 7001u);
    EXPECT_EQ(f.m.find_bus(100), nullptr);
    ASSERT_EQ(f.m.sends().size(), 1u);
    EXPECT_EQ(f.m.sends()[0].bus_id, 101u);
    ASSERT_EQ(f.m.routings().size(), 1u) << "routes into the bus and out of it both go";
    EXPECT_EQ(f.m.routings()[0].source_id, 1u);
    EXPECT_FALSE(f.m.follows_pan(100));
    EXPECT_EQ(f.m.find_bus(101)->sidechain_source_type, 0) << "the key it gave is gone";
    EXPECT_EQ(f.m.bus_chains().size(), f.m.bus_count()) << "each bus keeps its own chain";
    // Bus 101 had no inserts, so its entry is still its own id. Had the wrong chain been dropped,
    // it would have inherited 7001 and answered that.
    EXPECT_EQ(f.m.bus_input_node(101), 101u);

    const Mixer::RemovedBus none = f.m.take_bus(100);
    EXPECT_EQ(none.node, nullptr);
    EXPECT_EQ(f.m.bus_count(), 1u);
}

TEST(Mixer, ABusWhoseIdIsTakenIsKeptAside) {
    TwoByTwo f;
    // The next id is one past the highest added: 102 after 100 and 101, then 141 once 140 joins.
    // The refused duplicate does not raise the bus count.
    EXPECT_EQ(f.m.next_bus_id(), 102u);
    EXPECT_EQ(f.m.add_bus(make_bus(101)), nullptr);
    EXPECT_EQ(f.m.bus_count(), 2u);
    EXPECT_NE(f.m.add_bus(make_bus(140)), nullptr);
    EXPECT_EQ(f.m.next_bus_id(), 141u);
}

TEST(Mixer, SendsReportAMovedTapAndGoAtLevelZero) {
    Mixer m;
    m.reserve(4, 2);
    // No bus was added to this mixer: set_send keeps a send by its two ids without looking the bus
    // up.
    EXPECT_FALSE(m.set_send(0, 100, 0.0f, false)) << "a silent new send is not made";
    EXPECT_TRUE(m.sends().empty());
    EXPECT_FALSE(m.set_send(0, 100, 0.5f, false));
    EXPECT_FALSE(m.set_send(0, 100, 0.7f, false));
    EXPECT_TRUE(m.set_send(0, 100, 0.7f, true)) << "post to pre moves the tap";
    ASSERT_EQ(m.sends().size(), 1u);
    EXPECT_FLOAT_EQ(m.sends()[0].level, 0.7f);
    EXPECT_TRUE(m.sends()[0].pre_fader);
    // A level below zero removes the send just as zero does. The answer is false even though a
    // send went, because true reports only a moved tap.
    EXPECT_FALSE(m.set_send(0, 100, -1.0f, true));
    EXPECT_TRUE(m.sends().empty());
}

TEST(Mixer, AudibilitySnapshotsHoldOnlyForTheLayoutTheyWereTakenFor) {
    TwoByTwo f;
    // The channel is stored before publish_layout, which reads it to build the channel map.
    f.m.strip(1)->midi_channel.store(3);
    f.m.publish_layout(2);
    EXPECT_EQ(f.m.channel_track_map()[3], 1);
    EXPECT_EQ(f.m.channel_track_map()[0], 0);
    const std::uint64_t layout = f.m.layout_generation();

    EXPECT_FALSE(f.m.audibility_request({true, false}, {false, false}, layout + 1)) << "stale layout";
    // The flags pair up, one and one, but two tracks are published, so the answer is no snapshot
    // rather than an exception.
    EXPECT_FALSE(f.m.audibility_request({true}, {false}, layout)) << "other track count";
    EXPECT_THROW(f.m.audibility_request({true, false}, {false}, layout), std::invalid_argument);
    // 1025 is one past kMaxAudibilityTracks. The size limit throws even though a count that merely
    // differs from the layout gives an empty result.
    EXPECT_THROW(f.m.audibility_request(std::vector<bool>(1025), std::vector<bool>(1025), layout),
                 std::invalid_argument);

    const auto state = f.m.audibility_request({true, false}, {false, true}, layout);
    ASSERT_TRUE(state);
    f.m.note_audibility_requested(state->request_id);
    // Publishing the same count of two still advances the generation, so the snapshot now carries
    // an outdated one.
    f.m.publish_layout(2);  // the layout moves before the block applies it
    EXPECT_FALSE(f.m.apply_audibility(*state, FieldWrite::plain()));
    EXPECT_EQ(f.m.audibility_status()[3], state->request_id);
    EXPECT_EQ(f.m.strip(0)->muted.load(), 0) << "a rejected snapshot changes nothing";

    const auto fresh = f.m.audibility_request({true, false}, {false, true}, f.m.layout_generation());
    ASSERT_TRUE(fresh);
    EXPECT_GT(fresh->request_id, 0u);
    ASSERT_TRUE(f.m.apply_audibility(*fresh, FieldWrite::plain()));
    EXPECT_EQ(f.m.strip(0)->muted.load(), 1);
    EXPECT_EQ(f.m.fx_node(0)->muted.load(), 1);
    EXPECT_EQ(f.m.strip(1)->solo.load(), 1);
    // Applying a snapshot writes only the flags; the silenced marks are derived here, so this must
    // follow apply_audibility. Track 1's solo silences track 0 and leaves track 1 audible.
    EXPECT_TRUE(f.m.recompute_track_solo());
    EXPECT_EQ(f.m.strip(0)->effectively_muted.load(), 1) << "silenced by the other track's solo";
    EXPECT_EQ(f.m.fx_node(0)->solo_muted.load(), 1);
    EXPECT_EQ(f.m.strip(1)->effectively_muted.load(), 0);
}

TEST(Mixer, ListsStayInTheirReservation) {
    Mixer m;
    m.reserve(4, 2);
    for (int i = 0; i < 4; ++i) m.add_track(std::make_unique<ChannelStrip>(), std::make_unique<ChannelFxNode>());
    m.ensure_track_chains();
    const auto* chains = m.track_chains().data();
    // Three lists replace four, the last holding 7001, so the swap must shrink the list and carry
    // contents over without moving its storage.
    std::vector<std::vector<PluginSlot>> next(3);
    next[2].push_back({7001, false});
    m.replace_track_chains(std::move(next));
    EXPECT_EQ(m.track_chains().data(), chains) << "renumbering reuses the reserved list";
    EXPECT_GE(m.track_chains().capacity(), 4u);
    ASSERT_EQ(m.track_chains().size(), 3u);
    EXPECT_EQ(m.track_chain(2).front().node_id, 7001u);

    std::vector<std::uint32_t> retired;
    // Each node is handed over with its ownership and destroyed when the callback returns. Going
    // from four tracks to one retires three strips and three effect inputs.
    m.trim_tracks(1, [&](std::unique_ptr<AudioNode> node) { retired.push_back(node ? 1u : 0u); });
    EXPECT_EQ(retired.size(), 6u) << "three strips and three effect inputs";
    EXPECT_EQ(m.strips().size(), 1u);
    EXPECT_EQ(m.fx_nodes().size(), 1u);
    EXPECT_EQ(m.strip(1), nullptr);
}

// Sends and routes are applied on the audio side without an id check or a
// cap on buses: the lists hold every track-to-bus send and every route, and
// refuse past that rather than grow.
TEST(Mixer, AudioSideListsNeverGrowPastTheirReservation) {
    constexpr std::uint32_t kTracks = 4, kBuses = 2;
    Mixer m;
    m.reserve(kTracks, kBuses);
    ASSERT_GE(m.sends().capacity(), std::size_t{kTracks * kBuses});
    const BusSend* sends = m.sends().data();
    for (std::uint32_t t = 0; t < kTracks; ++t)
        for (std::uint32_t b = 0; b < kBuses; ++b) m.set_send(t, 100 + b, 0.5f, false);
    EXPECT_EQ(m.sends().size(), std::size_t{kTracks * kBuses});
    EXPECT_EQ(m.refused(), 0u);
    // A vector may reserve more than asked, so the loop fills whatever room is left. The strip
    // index grows with the size, giving a new pair each time; a repeated pair would only update
    // its send and the loop would never end.
    while (m.sends().size() < m.sends().capacity())
        m.set_send(1000 + static_cast<std::uint32_t>(m.sends().size()), 100, 0.5f, false);
    EXPECT_FALSE(m.send_fits(7777, 100));
    EXPECT_TRUE(m.send_fits(0, 100)) << "an existing send still changes when the list is full";
    EXPECT_TRUE(m.set_send(0, 100, 0.25f, true));
    m.set_send(7777, 100, 0.5f, false);
    EXPECT_EQ(m.refused(), 1u);
    EXPECT_EQ(m.sends().data(), sends) << "the send list was reallocated";
    // Level 0 asks for a removal, which needs no room, so a full list is no reason to count it.
    m.set_send(7777, 100, 0.0f, false);
    EXPECT_EQ(m.refused(), 1u) << "removing a send that is not there is no refusal";

    ASSERT_GE(m.routings().capacity(), std::size_t{kTracks + kBuses * kBuses});
    const BusRouting* routes = m.routings().data();
    for (std::uint32_t t = 0; t < kTracks; ++t) EXPECT_TRUE(m.add_routing({t, 100, false}));
    // Buses 200 and 201 do not exist, and the routes are still kept: add_routing checks room, not
    // ids. With the four track routes this makes 4 + 2 * 2 = 8.
    for (std::uint32_t a = 0; a < kBuses; ++a)
        for (std::uint32_t b = 0; b < kBuses; ++b) EXPECT_TRUE(m.add_routing({100 + a, 200 + b, true}));
    while (!m.routings_full()) EXPECT_TRUE(m.add_routing({900, 900, true}));
    // One counter serves both lists: the send refused above and this route make 2.
    EXPECT_FALSE(m.add_routing({901, 100, true}));
    EXPECT_EQ(m.refused(), 2u);
    EXPECT_EQ(m.routings().data(), routes) << "the route list was reallocated";

}

// Bus creation has no cap: every bus, past any reservation, follows pan when
// marked, and an unknown bus takes no mark.
TEST(Mixer, EveryBusCanFollowPan) {
    Mixer m;
    m.reserve(4, 2);
    constexpr std::uint32_t kBuses = 70;
    // Ids run from 100 to 169 against a reservation for two buses; unlike sends and routes, buses
    // past it are accepted and not counted as refused.
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        auto bus = std::make_unique<BusNode>();
        bus->id = 100 + b;
        ASSERT_NE(m.add_bus(std::move(bus)), nullptr);
    }
    for (std::uint32_t b = 0; b < kBuses; ++b) m.set_follow_pan(100 + b, true);
    for (std::uint32_t b = 0; b < kBuses; ++b) EXPECT_TRUE(m.follows_pan(100 + b)) << b;
    EXPECT_EQ(m.refused(), 0u);
    // Clearing one bus must leave the others marked, so the last id, 169, is checked as well.
    m.set_follow_pan(150, false);
    EXPECT_FALSE(m.follows_pan(150));
    EXPECT_TRUE(m.follows_pan(169));
    m.set_follow_pan(999, true);
    EXPECT_FALSE(m.follows_pan(999));
}

}  // namespace
}  // namespace zendri
