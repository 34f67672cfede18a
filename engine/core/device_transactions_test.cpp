// Device chain edits as all-or-nothing steps: each refusal leaves the chains,
// instruments and graph as they were.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "engine/core/device_transactions.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/audio_file_node.h"

namespace zendri {
namespace {

using Prepared = AudioEngine::PreparedPluginNode;
using T = DeviceTransactions;

// Node ids in chain order, so comparing the result checks both which devices a chain holds and
// their order.
std::vector<std::uint32_t> ids(const std::vector<PluginSlot>& chain) {
    std::vector<std::uint32_t> out;
    for (const PluginSlot& s : chain) out.push_back(s.node_id);
    return out;
}

// Every test starts from a new engine with two strips and two track nodes, which makes channels 0
// and 1 valid targets and an index such as 7 an unknown one.
struct Rig : ::testing::Test {
    void SetUp() override {
        e.initialize();
        e.set_channel_strip_count(2);
        e.setup_track_nodes(2, {0, 0}, {});
    }
    Prepared device(bool instrument = false) {
        auto p = e.prepare_offline_plugin_placeholder_node("/gone/Device.vst3", "ABCD", "VST3", "Device", "missing",
                                                           false, instrument);
        EXPECT_TRUE(p.has_value());
        return std::move(*p);
    }
    // Prepares a new device on each call, then hands it to the transaction, so a refused call has
    // still prepared one.
    std::uint32_t insert(PluginTarget target, std::uint32_t index, std::uint32_t slot, bool instrument = false) {
        Prepared p = device(instrument);
        return T::insert(e, target, index, slot, p);
    }
    AudioEngine e;
};

TEST_F(Rig, InsertAppendsAtTheEndAndRefusesPastIt) {
    const std::uint32_t a = insert(PluginTarget::Channel, 0, 0);
    const std::uint32_t b = insert(PluginTarget::Channel, 0, 1);
    EXPECT_EQ(ids(e.channel_plugin_chain(0)), (std::vector<std::uint32_t>{a, b}));
    // Counted before the refusals: each call below prepares its own device, so an unchanged count
    // shows that preparing alone publishes nothing.
    const std::size_t devices = e.plugin_node_count();
    // The chain holds two devices, so slot 2 is its end and slot 3 would leave a gap. The next two
    // calls fail on the target instead, an unknown strip and an unknown bus, with the same
    // message.
    EXPECT_EQ(test::error_of([&] { insert(PluginTarget::Channel, 0, 3); }), "Device slot is unavailable");
    EXPECT_EQ(test::error_of([&] { insert(PluginTarget::Channel, 7, 0); }), "Device slot is unavailable");
    EXPECT_EQ(test::error_of([&] { insert(PluginTarget::Bus, 999, 0); }), "Device slot is unavailable");
    EXPECT_EQ(e.plugin_node_count(), devices) << "nothing was published";
    Prepared empty;
    EXPECT_EQ(test::error_of([&] { T::insert(e, PluginTarget::Master, 0, 0, empty); }), "Prepared device is unavailable");

    // An instrument goes to the track's instrument place rather than into its effect chain, and is
    // wired to that track's node: 2501 for track 1, 2500 for track 0.
    const std::uint32_t synth = insert(PluginTarget::Channel, 1, 0, true);
    EXPECT_EQ(e.track_instrument_node_id(1), synth);
    EXPECT_TRUE(e.audio_graph().has_connection(synth, 2501));
    // One message covers two causes: track 1 already has its instrument, and the master takes
    // none.
    EXPECT_EQ(test::error_of([&] { insert(PluginTarget::Channel, 1, 0, true); }),
              "Instrument target is occupied or unavailable");
    EXPECT_EQ(test::error_of([&] { insert(PluginTarget::Master, 0, 0, true); }),
              "Instrument target is occupied or unavailable");
}

TEST_F(Rig, BypassReplaceAndMove) {
    const std::uint32_t a = insert(PluginTarget::Channel, 0, 0);
    const std::uint32_t b = insert(PluginTarget::Channel, 0, 1);
    const std::uint32_t c = insert(PluginTarget::Channel, 0, 2);
    T::bypass(e, b, true);
    EXPECT_TRUE(e.plugin_node(b)->is_bypassed.load());
    EXPECT_EQ(test::error_of([&] { T::bypass(e, 4242, true); }), "Device is unavailable");

    // Inside one chain the last slot is length - 1.
    T::move(e, a, PluginTarget::Channel, 0, 0, PluginTarget::Channel, 0, 2);
    // From {a, b, c}, taking a out leaves {b, c}, and putting it back at slot 2 gives {b, c, a}.
    EXPECT_EQ(ids(e.channel_plugin_chain(0)), (std::vector<std::uint32_t>{b, c, a}));
    EXPECT_EQ(test::error_of([&] { T::move(e, a, PluginTarget::Channel, 0, 2, PluginTarget::Channel, 0, 3); }),
              "Effect target is unavailable");
    // To another chain: the slot keeps its bypass.
    T::move(e, b, PluginTarget::Channel, 0, 0, PluginTarget::Channel, 1, 0);
    // The destination chain was empty, so slot 0 was its end; nothing is taken out of a
    // destination that is a different chain.
    EXPECT_EQ(ids(e.channel_plugin_chain(0)), (std::vector<std::uint32_t>{c, a}));
    EXPECT_EQ(ids(e.channel_plugin_chain(1)), (std::vector<std::uint32_t>{b}));

    Prepared fresh = device();
    // The caller names both the slot and the device it expects there. After the moves a sits at
    // slot 1 and slot 0 holds c, so the stale location is refused.
    EXPECT_EQ(test::error_of([&] { T::replace(e, PluginTarget::Channel, 0, 0, a, fresh); }), "Effect location changed");
    ASSERT_TRUE(fresh.node) << "a refused replacement keeps the prepared device";
    const std::uint32_t d = T::replace(e, PluginTarget::Channel, 0, 1, a, fresh);
    // The replacement takes over the slot under an id of its own, and the old device is destroyed,
    // so its id finds nothing.
    EXPECT_EQ(ids(e.channel_plugin_chain(0)), (std::vector<std::uint32_t>{c, d}));
    EXPECT_EQ(e.plugin_node(a), nullptr);
    Prepared synth = device(true);
    // Slot and id are both right here; the refusal comes from putting an instrument in place of an
    // effect.
    EXPECT_EQ(test::error_of([&] { T::replace(e, PluginTarget::Channel, 0, 0, c, synth); }),
              "Device changed, editor is open, or replacement role differs");

    // Instruments move only onto a free track.
    const std::uint32_t s0 = insert(PluginTarget::Channel, 0, 0, true);
    const std::uint32_t s1 = insert(PluginTarget::Channel, 1, 0, true);
    EXPECT_EQ(test::error_of([&] { T::move(e, s0, PluginTarget::Channel, 0, 0, PluginTarget::Channel, 1, 0); }),
              "Instrument target is occupied or unavailable");
    // The refused move must leave both tracks' instruments in place and the first one's wiring
    // intact.
    EXPECT_EQ(e.track_instrument_node_id(0), s0);
    EXPECT_EQ(e.track_instrument_node_id(1), s1);
    EXPECT_TRUE(e.audio_graph().has_connection(s0, 2500));
}

// A replacement that comes bypassed (a saved device's state) is bypassed as
// a device, which the chain runs as it runs any bypassed one: lifting that
// bypass brings it back into the chain.
TEST_F(Rig, AReplacementThatComesBypassedPlaysOnceItsBypassIsLifted) {
    const std::uint32_t a = insert(PluginTarget::Channel, 0, 0);
    Prepared fresh = device();
    // Set on the node before it is published, as a restored device state would arrive.
    fresh.node->switch_bypass(true, false);
    const std::uint32_t d = T::replace(e, PluginTarget::Channel, 0, 0, a, fresh);
    EXPECT_TRUE(e.plugin_node(d)->is_bypassed.load());
    T::bypass(e, d, false);
    ASSERT_EQ(ids(e.channel_plugin_chain(0)), std::vector<std::uint32_t>{d});
    // The bypass is held twice, on the node and in the chain's slot; lifting it has to clear both.
    EXPECT_FALSE(e.channel_plugin_chain(0)[0].bypass) << "the chain still skips the device whose bypass was lifted";
}

TEST_F(Rig, RenumberSwapsRemovesAndRefuses) {
    const std::uint32_t a = insert(PluginTarget::Channel, 0, 0);
    const std::uint32_t s = insert(PluginTarget::Channel, 0, 0, true);
    const std::uint32_t b = insert(PluginTarget::Channel, 1, 0);

    // The map is indexed by the old strip and gives its new number, or -1 to drop it. {0, 0} sends
    // two strips to one place, {0} leaves the second of two strips out, and {0, 2} points past the
    // last of two.
    EXPECT_EQ(test::error_of([&] { T::renumber(e, {0, 0}, 2); }), "The strip map is not one to one");
    EXPECT_EQ(test::error_of([&] { T::renumber(e, {0}, 1); }), "The strip map does not match the mixer");
    EXPECT_EQ(test::error_of([&] { T::renumber(e, {0, 2}, 2); }), "The strip map is not one to one");

    T::renumber(e, {1, 0}, 2);
    EXPECT_EQ(ids(e.channel_plugin_chain(0)), std::vector<std::uint32_t>{b});
    EXPECT_EQ(ids(e.channel_plugin_chain(1)), std::vector<std::uint32_t>{a});
    // The instrument travels with its strip, as the chain does; 0 means the track has none.
    EXPECT_EQ(e.track_instrument_node_id(1), s);
    EXPECT_EQ(e.track_instrument_node_id(0), 0u);
    EXPECT_FALSE(e.audio_graph().has_connection(s, 2500)) << "a moved instrument leaves its old wiring";

    // Dropping track 0 (now holding b) destroys its devices.
    T::renumber(e, {-1, 0}, 1);
    EXPECT_EQ(e.plugin_node(b), nullptr);
    EXPECT_EQ(ids(e.channel_plugin_chain(0)), std::vector<std::uint32_t>{a});
    EXPECT_EQ(e.track_instrument_node_id(0), s);
    // The audio side places instruments and reads chains in these tables
    // without allocating: a renumber keeps what was reserved for every track.
    EXPECT_GE(EngineTestSeam::plugins(e).track_instruments().capacity(), std::size_t{AudioEngine::kMaxTracks});
    EXPECT_GE(EngineTestSeam::mixer(e).track_chains().capacity(), std::size_t{AudioEngine::kMaxTracks});
}

TEST_F(Rig, ClipStripsTakeTheFirstPairAndTransactionsWaitForNoRender) {
    const std::uint32_t clip = e.create_audio_file_node(std::vector<float>(64, 0.0f), 1, 44100, 0.0, 1.0, 0.0, 1.0f,
                                                        0, true, "");
    ASSERT_NE(clip, 0u);
    // The clip is listed twice and its first pair wins, so it lands on track 1. The unknown id
    // 4242 is passed over without refusing the rest.
    T::place_audio_clips(e, {{clip, 1}, {clip, -1}, {4242, 0}});
    EXPECT_EQ(e.audio_file_node(clip)->track_index, 1);

    // Another thread's offline render owns the engine: every transaction is refused.
    ASSERT_TRUE(e.begin_offline_render());
    std::string refused;
    // Tried from a second thread because this one owns the render. The join comes before the
    // render ends, so the render is held for the whole attempt, and before the message is read.
    std::thread other([&] { refused = test::error_of([&] { T::place_audio_clips(e, {{clip, 0}}); }); });
    other.join();
    e.end_offline_render();
    EXPECT_NE(refused.find("place audio clips rejected"), std::string::npos) << refused;
    // Still the track placed earlier, not the 0 the refused call asked for.
    EXPECT_EQ(e.audio_file_node(clip)->track_index, 1);
}

}  // namespace
}  // namespace zendri
