// The engine's latency bookkeeping: which node carries which latency, the
// solve that aligns every path at the master, and the plug-in latency polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/graph/latency_test_node.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/hosting/plugin_node_test_seam.h"

namespace zendri {
namespace {

// Builds real engines, gives their nodes and plug-ins chosen latencies, and compares the figures
// the solve leaves behind with hand-worked ones. `paths()` fans one impulse through parallel
// latency nodes into the master, and `arrival()` renders blocks and reports the frame where that
// impulse comes out, so bookkeeping can be checked against sound. A changed latency counts after
// the next solve or a plug-in poll, so tests change, solve, then measure. The later tests reach
// plug-ins through a test backend whose flags and failures they set by hand.
constexpr std::size_t kFrames = 256;

// One unit sample on both channels at the first frame after it is armed.
struct ImpulseSource : AudioNode {
    explicit ImpulseSource(std::uint32_t node_id) {
        id = node_id;
        num_inputs = 0;
    }
    void process(AudioBuffer& buffer, size_t frames) override {
        // The buffer is interleaved, so the first `channels` floats are frame 0; the whole block
        // is cleared before the impulse goes there.
        std::fill(buffer.data, buffer.data + frames * static_cast<size_t>(buffer.channels), 0.0f);
        if (armed && frames > 0)
            for (int c = 0; c < buffer.channels; ++c) buffer.data[c] = 1.0f;
        // Disarmed even when `frames` is 0, so an empty block would swallow the impulse.
        armed = false;
    }
    bool armed = false;
};

// The engine owns the node and the caller gets a borrowed pointer. The latency is set directly on
// the node with no backend behind it, and the node counts as an insert once its id is put into a
// chain with `set_plugin_chain`.
PluginNode* add_plugin(AudioEngine& e, std::uint32_t id, std::int32_t latency, bool bypass = false,
                       bool native = false, bool inline_insert = false) {
    auto node = std::make_unique<PluginNode>();
    node->id = id;
    PluginNodeTestSeam::set_latency(*node, latency);
    node->switch_bypass(bypass, false);
    PluginNodeTestSeam::set_kind(*node, false, native);
    // An inline insert runs inside the channel's FX node, which is why its latency is expected on
    // that node and not on the plug-in's own.
    node->inline_insert = inline_insert ? 1 : 0;
    return &EngineTestSeam::adopt_plugin_node(e, std::move(node));
}

struct Engine {
    // With 0 tracks there are no channel strips, so the impulse paths a test adds are what reaches
    // the master.
    explicit Engine(std::size_t tracks = 2) {
        e.initialize();
        e.set_channel_strip_count(tracks);
        e.setup_track_nodes(tracks, std::vector<std::uint8_t>(tracks, 0), {});
    }
    // Frames from an impulse fired now to its arrival at the device output;
    // -1 when nothing arrives. Also records every frame that carries sound.
    long arrival(std::vector<long>* hits = nullptr, int blocks = 8) {
        // Queued commands and the graph plan are brought up to date first, so the render uses the
        // wiring and delays of the last solve.
        e.flush_command_queue();
        e.service_graph_plan();
        // 80 blocks of 256 frames are 20,480 frames, more than the 16,384 that one edge may
        // compensate, so nothing from an earlier impulse is mistaken for this one.
        for (int i = 0; i < 80; ++i) e.render_test_block(kFrames, {}, 0);  // drain old lines
        // Needs `paths()` to have run, because that is what creates the source.
        source->armed = true;
        long first = -1;
        // The default 8 blocks cover 2,048 frames; an impulse arriving later than that would give
        // -1.
        for (int b = 0; b < blocks; ++b) {
            const auto out = e.render_test_block(kFrames, {}, 0);
            // The left channel alone is examined, since the source writes the same impulse to
            // both.
            for (std::size_t f = 0; f < kFrames; ++f)
                if (std::fabs(out[2 * f]) > 1e-5f) {
                    // Frame 232 of block 3 is 3 * 256 + 232 = 1000.
                    const long at = static_cast<long>(b * kFrames + f);
                    if (first < 0) first = at;
                    if (hits) hits->push_back(at);
                }
        }
        return first;
    }
    // Impulse -> one latency node per path -> master.
    std::vector<LatencyTestNode*> paths(const std::vector<int>& latencies) {
        source = std::make_unique<ImpulseSource>(900);
        // The graph gets a raw pointer; ownership stays with this struct.
        e.audio_graph().add_node(source.get());
        std::vector<LatencyTestNode*> made;
        for (std::size_t i = 0; i < latencies.size(); ++i) {
            auto node = std::make_unique<LatencyTestNode>();
            // Ids follow the order of `latencies`: 910 for the first path, 911 for the second and
            // so on. `EdgeDelayBudget` relies on 911 being the slow path.
            node->id = 910 + static_cast<std::uint32_t>(i);
            node->set_latency(latencies[i]);
            e.audio_graph().add_node(node.get());
            e.audio_graph().connect(900, node->id);
            e.audio_graph().connect(node->id, AudioEngine::kMasterId);
            // The raw pointer is taken before the `unique_ptr` moves; the node's address does not
            // change, so callers can adjust its latency later.
            made.push_back(node.get());
            nodes.push_back(std::move(node));
        }
        return made;
    }
    // Members are destroyed in reverse order, so `e` goes before `source` and `nodes`, to which
    // its graph holds raw pointers. Moving `e` above them would leave the graph with dangling
    // pointers during teardown.
    std::unique_ptr<ImpulseSource> source;
    std::vector<std::unique_ptr<LatencyTestNode>> nodes;  // outlive the engine's graph
    AudioEngine e;
};

TEST(LocalLatencies, EachNodeCarriesWhatItRuns) {
    Engine t;
    AudioEngine& e = t.e;
    ASSERT_TRUE(e.cmd_create_bus(100, "bus"));
    // Creating the bus is a queued command, so it has to be flushed before `bus_count()` can show
    // it.
    e.flush_command_queue();
    ASSERT_GE(e.channel_strip_count(), 2u);
    ASSERT_EQ(e.bus_count(), 1u);
    PluginNode* inline_fx = add_plugin(e, 7001, 100, false, false, true);
    PluginNode* graph_fx = add_plugin(e, 7002, 50);
    PluginNode* slot_off = add_plugin(e, 7003, 30);
    PluginNode* plain_bypassed = add_plugin(e, 7004, 40, true);
    PluginNode* native_bypassed = add_plugin(e, 7005, 70, true, true);
    PluginNode* master_fx = add_plugin(e, 7006, 20);
    PluginNode* instrument = add_plugin(e, 7007, 500, true, true);
    PluginNode* bus_fx = add_plugin(e, 7008, 11);
    // The flag in each pair bypasses the slot. Channel 0 sums to 100 + 50 = 150: the bypassed 7003
    // adds nothing of its 30, and 4242 names no plug-in and is skipped.
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Channel, 0,
                                     {{7001, false}, {7002, false}, {7003, true}, {4242, false}});
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Channel, 1, {{7004, false}, {7005, false}});
    // 7003 sits bypassed in this chain too, so its latency must stay 0 however often it is listed.
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Bus, 100, {{7008, false}, {7003, true}});
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Master, 0, {{7006, false}, {4243, false}});
    EngineTestSeam::set_track_instrument(e, 1, instrument);

    e.compute_local_latencies();
    e.recompute_pdc();
    EXPECT_EQ(e.channel_fx_node(0)->local_latency, 100);  // only the inline insert
    EXPECT_EQ(graph_fx->local_latency, 50);
    EXPECT_EQ(slot_off->local_latency, 0);               // bypassed slot
    EXPECT_EQ(inline_fx->effective_latency, 100);
    EXPECT_EQ(plain_bypassed->effective_latency, 0);     // bypassed, not native
    EXPECT_EQ(native_bypassed->effective_latency, 70);   // native keeps it
    EXPECT_EQ(native_bypassed->local_latency, 70);
    EXPECT_EQ(instrument->local_latency, 0);             // bypassed instrument, even native
    EXPECT_EQ(bus_fx->local_latency, 11);
    EXPECT_EQ(e.bus(0)->local_latency, 0);
    // The master strip carries its inserts' latency itself, so the plug-in node must report 0 or
    // the 20 frames would be counted twice.
    EXPECT_EQ(e.master_strip_node()->local_latency, 20);
    EXPECT_EQ(master_fx->local_latency, 0);
    // The mix counts inline and graph inserts alike.
    EXPECT_EQ(e.channel_strip(0)->insert_latency, 150u);
    EXPECT_EQ(e.channel_fx_node(0)->insert_latency, 150u);
    EXPECT_EQ(e.channel_strip(1)->insert_latency, 70u);
    EXPECT_EQ(e.bus(0)->insert_latency, 11u);

    // The table must match what installing the change and recomputing gives.
    auto installed = [&]() {
        e.compute_local_latencies();
        std::map<std::uint32_t, std::int32_t> m;
        for (AudioNode* n : {static_cast<AudioNode*>(e.channel_fx_node(0)),
                             static_cast<AudioNode*>(e.channel_fx_node(1)),
                             static_cast<AudioNode*>(e.channel_strip(0)),
                             static_cast<AudioNode*>(e.bus(0)),
                             static_cast<AudioNode*>(e.master_strip_node())})
            m[n->id] = n->local_latency;
        for (PluginNode* p : e.plugin_node_ptrs()) {
            m[p->id] = p->local_latency;
            // Setting the top bit keys the effective latency apart from the local one of the same
            // plug-in, so one map holds both.
            m[p->id | 0x80000000u] = p->effective_latency;
        }
        return m;
    };
    auto table_matches_installed = [&] {
        std::map<std::uint32_t, std::int32_t> m;
        // Id 0 belongs to no plug-in here, so this asks for the table of the present state with
        // nothing changed.
        for (const auto& [k, v] : e.local_latency_table_for_bypass(0, false, {})) m[k] = v;
        // A key missing from the table reads as -99, so it fails the comparison instead of passing
        // as a latency of 0.
        for (const auto& [k, v] : installed()) EXPECT_EQ(m.count(k) ? m[k] : -99, v) << "key " << k;
    };
    table_matches_installed();
    const auto before = installed();
    // Bypassing the inline insert and moving the graph insert's latency.
    std::map<std::uint32_t, std::int32_t> asked;
    // Asks what the latencies would be with 7001 bypassed and `graph_fx` at 80, before either
    // change is made. The same two changes are then really made, and the answer must match.
    for (const auto& [k, v] : e.local_latency_table_for_bypass(7001, true, {{graph_fx, 80}})) asked[k] = v;
    EXPECT_EQ(installed(), before);  // asking changes nothing
    inline_fx->switch_bypass(true, false);
    PluginNodeTestSeam::set_latency(*graph_fx, 80);
    for (const auto& [k, v] : installed()) EXPECT_EQ(asked[k], v) << "key " << k;
    // The inline insert was all this node carried, and a bypassed plug-in that is not native
    // counts as 0.
    EXPECT_EQ(asked[e.channel_fx_node(0)->id], 0);
    EXPECT_EQ(asked[7002], 80);
    // An un-bypassed instrument reports its own latency.
    std::map<std::uint32_t, std::int32_t> inst;
    // The instrument is still bypassed; the table answers as if it were not. The check after it
    // confirms that asking left the engine as it was.
    for (const auto& [k, v] : e.local_latency_table_for_bypass(7007, false, {})) inst[k] = v;
    EXPECT_EQ(inst[7007], 500);
    table_matches_installed();
}

TEST(Alignment, ParallelPathsMeetAtTheMasterAcrossChanges) {
    Engine t(0);
    auto paths = t.paths({0, 64, 1000});
    t.e.solve_and_apply_pdc();
    std::vector<long> hits;
    // The solve pads the two faster paths by 1000 and 936 frames, so all three impulses land on
    // frame 1000.
    EXPECT_EQ(t.arrival(&hits), 1000);
    // An unaligned path would add a hit at another frame, which the first arrival alone could not
    // reveal.
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](long h) { return h == 1000; }));
    EXPECT_EQ(t.e.max_pipeline_latency_samples(), 1000);
    // The largest padding sits on the 0-latency path: 1000 - 0.
    EXPECT_EQ(t.e.pdc_max_comp_delay_samples(), 1000);
    EXPECT_EQ(t.e.pdc_over_budget_edge_count(), 0);
    EXPECT_FALSE(EngineTestSeam::pdc_refresh_pending(t.e));

    // A node's latency changes.
    paths[2]->set_latency(300);
    t.e.solve_and_apply_pdc();
    hits.clear();
    // The third path now has 300, so the paddings shrink to 300 and 236 and the earlier 1000-frame
    // alignment must be gone.
    EXPECT_EQ(t.arrival(&hits), 300);
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](long h) { return h == 300; }));

    // A master insert adds to the whole pipeline, every path still aligned.
    add_plugin(t.e, 7100, 128);
    EngineTestSeam::set_plugin_chain(t.e, PluginTarget::Master, 0, {{7100, false}});
    t.e.solve_and_apply_pdc();
    EXPECT_EQ(t.e.max_pipeline_latency_samples(), 300 + 128);
    EXPECT_NEAR(t.e.max_pipeline_latency_ms(), 428.0 * 1000.0 / t.e.sample_rate(), 1e-9);
    hits.clear();
    EXPECT_EQ(t.arrival(&hits), 300);  // the stand-in insert itself does not delay
}

TEST(Alignment, EdgeDelayBudget) {
    // 16384 is the last padding within budget and 16385 the first beyond it.
    for (const auto& [latency, over] : std::vector<std::pair<int, int>>{{16384, 0}, {16385, 1}}) {
        Engine t(0);
        t.paths({0, latency});
        t.e.solve_and_apply_pdc();
        // The maximum reports what alignment would need, so 16385 is shown in full even though it
        // is over budget.
        EXPECT_EQ(t.e.pdc_max_comp_delay_samples(), latency);
        // Every other input of the master waits as long as the slow path,
        // except a live input, which is never delayed.
        int waiting = 0;
        // Counts the master's inputs other than the slow path 911 and live ones. The engine may
        // have its own nodes connected there, so the number is taken from the graph and not
        // assumed to be 1.
        for (const auto& edge : t.e.audio_graph().connections())
            if (edge.dest_id == AudioEngine::kMasterId && edge.source_id != 911 &&
                !t.e.audio_graph().find_node(edge.source_id)->is_live_input())
                ++waiting;
        EXPECT_GE(waiting, 1);
        for (const auto& edge : t.e.audio_graph().connections())
            if (t.e.audio_graph().find_node(edge.source_id)->is_live_input()) {
                EXPECT_EQ(edge.comp_delay, 0);
            }
        EXPECT_EQ(t.e.pdc_over_budget_edge_count(), over * waiting) << latency;
    }
}

// Longest path from any source to each node, by enumerating every path.
int longest_into(const std::vector<std::vector<int>>& preds, const std::vector<int>& local, int node) {
    // Starting from 0 makes a node without predecessors yield just its own latency.
    int best = 0;
    // The recursion ends because an edge runs from a lower index to a higher one. Shared subpaths
    // are walked again each time, which is affordable with at most 9 nodes.
    for (int p : preds[static_cast<std::size_t>(node)]) best = std::max(best, longest_into(preds, local, p));
    return best + local[static_cast<std::size_t>(node)];
}

TEST(Alignment, SolveMatchesBruteForceLongestPaths) {
    // The fixed seed gives the same twelve graphs on each run, so the round number in a failure
    // message is enough to find the graph again.
    std::mt19937 rng(7);
    for (int round = 0; round < 12; ++round) {
        Engine t(0);
        const int n = 3 + static_cast<int>(rng() % 7);
        std::vector<int> local(static_cast<std::size_t>(n));
        std::vector<std::vector<int>> preds(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            local[static_cast<std::size_t>(i)] = static_cast<int>(rng() % 2000);
            auto node = std::make_unique<LatencyTestNode>();
            node->id = 1000 + static_cast<std::uint32_t>(i);
            node->set_latency(local[static_cast<std::size_t>(i)]);
            t.e.audio_graph().add_node(node.get());
            t.nodes.push_back(std::move(node));
        }
        // Joining only lower to higher indexes, with roughly one pair in three connected, keeps
        // the graph free of cycles.
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < j; ++i)
                if (rng() % 3 == 0) {
                    t.e.audio_graph().connect(1000 + static_cast<std::uint32_t>(i),
                                              1000 + static_cast<std::uint32_t>(j));
                    preds[static_cast<std::size_t>(j)].push_back(i);
                }
        int master = 0;
        // The last node is connected to the master regardless of the draw, so at least one path
        // reaches it. `master` keeps the longest of the connected nodes' results.
        for (int i = 0; i < n; ++i)
            if (rng() % 2 == 0 || i == n - 1) {
                t.e.audio_graph().connect(1000 + static_cast<std::uint32_t>(i), AudioEngine::kMasterId);
                master = std::max(master, longest_into(preds, local, i));
            }
        t.e.solve_and_apply_pdc();
        // The accumulated latency includes the node's own, as `longest_into` does by adding
        // `local` last.
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(t.nodes[static_cast<std::size_t>(i)]->accumulated_latency, longest_into(preds, local, i))
                << "round " << round << " node " << i;
        EXPECT_EQ(t.e.max_pipeline_latency_samples(), master) << "round " << round;
    }
}

TEST(LatencyPoll, PreparedAndLockedPaths) {
    Engine t(0);
    t.paths({0, 64});
    PluginNode* fx = add_plugin(t.e, 7200, 0);
    auto owned = std::make_unique<test::TestPluginBackend>();
    // The node takes ownership of the backend; this pointer stays usable for steering it while the
    // node holds it.
    test::TestPluginBackend* plugin = owned.get();
    fx->attach_backend(std::move(owned));
    EngineTestSeam::set_plugin_chain(t.e, PluginTarget::Master, 0, {{7200, false}});
    t.e.solve_and_apply_pdc();
    EXPECT_FALSE(t.e.poll_plugin_latency_changes());  // nothing reported

    // No quarantine room yet: stored under the lock, then solved.
    const auto generation = t.e.mix_pdc_generation_count();
    plugin->report_latency(256);
    EXPECT_TRUE(t.e.poll_plugin_latency_changes());
    EXPECT_EQ(t.e.mix_pdc_generation_count(), generation);
    EXPECT_EQ(fx->latency_samples(), 256);
    // 256 * 1.5 + 1,024 = 1,408 frames, times two channels, gives 2,816 floats.
    EXPECT_EQ(fx->quarantine_delay.size(), 3u * 256 + 2048) << "1.5 x latency + 1,024 frames of room";
    EXPECT_EQ(t.e.max_pipeline_latency_samples(), 64 + 256);
    EXPECT_FALSE(fx->latency_change_pending());

    // Room enough now: published at a block boundary, no lock.
    plugin->report_latency(100);
    EXPECT_TRUE(t.e.poll_plugin_latency_changes());
    EXPECT_EQ(t.e.mix_pdc_generation_count(), generation + 1);
    EXPECT_EQ(fx->latency_samples(), 100);
    EXPECT_EQ(fx->quarantine_length, 100);
    EXPECT_EQ(fx->quarantine_delay.size(), 3u * 256 + 2048) << "published without reallocating";
    EXPECT_EQ(t.e.max_pipeline_latency_samples(), 64 + 100);
    // The pipeline figure includes the 100 frames the plug-in reports, but the node does not delay
    // the impulse here, so what is heard is the 64-frame alignment.
    EXPECT_EQ(t.arrival(), 64);

    // Growth inside the spare room is published as well: 256 + 128 + 1024 frames fit.
    plugin->report_latency(1408);
    EXPECT_TRUE(t.e.poll_plugin_latency_changes());
    EXPECT_EQ(t.e.mix_pdc_generation_count(), generation + 2);
    EXPECT_EQ(fx->quarantine_length, 1408);
    EXPECT_EQ(fx->quarantine_delay.size(), 3u * 256 + 2048);

    // No latency needs no room; a pending publication forces the lock.
    plugin->report_latency(0);
    EXPECT_TRUE(t.e.poll_plugin_latency_changes());
    EXPECT_EQ(t.e.mix_pdc_generation_count(), generation + 3);
    // Raising the flag makes an earlier publication look as if the audio side had not taken it
    // yet. The poll then goes through the lock, which is why the generation stays at + 3 although
    // 32 frames would fit.
    EngineTestSeam::hand_over_flag(t.e, EngineTestSeam::HandOver::MixPdc).store(1);
    plugin->report_latency(32);
    EXPECT_TRUE(t.e.poll_plugin_latency_changes());
    EngineTestSeam::hand_over_flag(t.e, EngineTestSeam::HandOver::MixPdc).store(0);
    EXPECT_EQ(t.e.mix_pdc_generation_count(), generation + 3);
    EXPECT_EQ(fx->latency_samples(), 32);
    EXPECT_EQ(t.e.max_pipeline_latency_samples(), 64 + 32);
}

TEST(PluginMaintenance, IoRestartsBlocksAndSnapshots) {
    Engine t(0);
    PluginNode* fx = add_plugin(t.e, 7300, 10);
    auto owned = std::make_unique<test::TestPluginBackend>("Refuses");
    test::TestPluginBackend* plugin = owned.get();
    plugin->activation_succeeds = false;
    fx->attach_backend(std::move(owned));
    EXPECT_FALSE(t.e.poll_plugin_io_changes());
    plugin->io_flag = true;
    EXPECT_TRUE(t.e.poll_plugin_io_changes());  // restarted even though activation fails here
    // The attempt is counted although it failed, and the pending flag is cleared with it, so the
    // next poll does not restart the plug-in again.
    EXPECT_EQ(plugin->activations, 1);
    EXPECT_FALSE(fx->io_change_pending());
    EXPECT_FALSE(t.e.refresh_plugin_after_state_restore(7300));  // activation refused: stays inactive
    // No plug-in has id 1; an unknown id is answered with false here and in the calls below.
    EXPECT_FALSE(t.e.refresh_plugin_after_state_restore(1));
    // Flushing succeeds for a known plug-in even while it is inactive.
    EXPECT_TRUE(t.e.flush_plugin_parameters(7300));
    EXPECT_FALSE(t.e.flush_plugin_parameters(1));

    std::vector<float> block(2 * 64, 0.5f);
    EXPECT_FALSE(t.e.process_plugin_block(1, block.data(), 64));
    EXPECT_FALSE(t.e.process_plugin_block(7300, nullptr, 64));
    EXPECT_TRUE(t.e.process_plugin_block(7300, block.data(), 64));
    EXPECT_EQ(block[127], 0.5f);  // inactive: dry passthrough

    // Starts from a stopped transport, so the snapshot has to clear that state as well as set its
    // own fields.
    EngineTestSeam::mark_host_transport_stopped(t.e);
    t.e.set_host_transport_snapshot_for_child(true, true, 48000.0, 12345, 6.5, 90.0, 7, 8, true, 1.0, 9.0);
    EXPECT_TRUE(t.e.block_host_transport().valid && t.e.block_host_transport().playing && t.e.block_host_transport().loop_active);
    EXPECT_FALSE(t.e.block_host_transport().stopped);
    EXPECT_EQ(t.e.block_host_transport().position_samples, 12345);
    EXPECT_EQ(t.e.block_host_transport().time_sig_numerator, 7);
    EXPECT_EQ(t.e.block_host_transport().time_sig_denominator, 8);
    EXPECT_EQ(t.e.block_host_transport().loop_end_ppq, 9.0);
}

// A latency past what compensation follows, through every engine path that
// takes one: that node goes offline keeping the last latency it accepted, the
// graph lock is free afterwards, and the other paths keep their alignment.
TEST(LatencyPoll, ALatencyPastTheLimitTakesOnlyThatNodeOffline) {
    // The first value past the limit, the largest signed 32-bit number, the first one that no
    // longer fits, and the largest unsigned one. Cut to 32 signed bits the last would turn into -1
    // and slip under an upper limit, so the check has to see the 64-bit value.
    for (const std::int64_t reported : {std::int64_t{16385}, std::int64_t{2147483647}, std::int64_t{2147483648},
                                        std::int64_t{4294967295}}) {
        enum class Path { Poll, IoRestart, StateRestore };
        for (const Path path : {Path::Poll, Path::IoRestart, Path::StateRestore}) {
            SCOPED_TRACE(testing::Message() << "latency " << reported << " path " << static_cast<int>(path));
            // A fresh engine for each combination, because the node ends up offline.
            Engine t(0);
            t.paths({0, 64});
            PluginNode* fx = add_plugin(t.e, 7200, 0);
            auto owned = std::make_unique<test::TestPluginBackend>("Huge");
            test::TestPluginBackend* plugin = owned.get();
            fx->attach_backend(std::move(owned));
            ASSERT_TRUE(fx->activate(512, 48000.0));
            EngineTestSeam::set_plugin_chain(t.e, PluginTarget::Master, 0, {{7200, false}});
            // A normal latency is accepted first, so there is a last good value to fall back to.
            plugin->report_latency(256);
            EXPECT_TRUE(t.e.poll_plugin_latency_changes());
            ASSERT_EQ(fx->latency_samples(), 256);
            // Held by reference, so the depth read further down is the current one.
            const GraphLockState& lock = EngineTestSeam::graph_lock_counters(t.e);

            plugin->report_latency(reported);
            switch (path) {
                case Path::Poll: t.e.poll_plugin_latency_changes(); break;
                case Path::IoRestart:
                    // With its own flag cleared, the new latency can be noticed only by the
                    // restart, not as a latency change.
                    plugin->latency_flag = false;
                    plugin->io_flag = true;
                    EXPECT_TRUE(t.e.poll_plugin_io_changes());
                    break;
                case Path::StateRestore: t.e.refresh_plugin_after_state_restore(7200); break;
            }
            EXPECT_EQ(lock.depth.load(), 0) << "the graph lock is free";
            EXPECT_TRUE(fx->is_offline_placeholder.load());
            EXPECT_EQ(fx->latency_samples(), 256) << "the last accepted latency";
            // 2 * 24,576 + 2,048 = 51,200 floats is the room the largest accepted latency needs,
            // so nothing was sized from the reported number.
            EXPECT_LE(fx->quarantine_delay.size(), 2u * (16384 * 3 / 2) + 2048);
            EXPECT_EQ(fx->consume_diagnostics(),
                      "PluginNode 'Huge': plugin went offline (reported latency " + std::to_string(reported) +
                          " samples; the engine compensates at most 16384)");
            EXPECT_EQ(t.e.max_pipeline_latency_samples(), 64 + 256);
            EXPECT_EQ(t.arrival(), 64 + 256) << "the offline node delays its dry signal as before";
        }
    }
}

// A plug-in that throws inside the engine's graph-locked maintenance takes
// its node offline and leaves the graph lock free.
TEST(PluginMaintenance, AThrowUnderTheGraphLockTakesOnlyThatNodeOffline) {
    // One maintenance call and the failure it should log: `throws_in` names the backend method
    // that throws, `words` the text expected in the diagnostics. The lambdas capture nothing, so
    // they convert to plain function pointers.
    struct Site {
        const char* throws_in;
        const char* words;
        bool (*run)(AudioEngine&);
    };
    const Site sites[] = {
        {"activate", "restarting failed: test backend failure in activate",
         [](AudioEngine& e) { return e.poll_plugin_io_changes(); }},
        {"activate", "reactivating after a state restore failed: test backend failure in activate",
         [](AudioEngine& e) { return e.refresh_plugin_after_state_restore(7300); }},
        {"activate", "switching multiple outputs failed: test backend failure in activate",
         [](AudioEngine& e) { return e.set_plugin_multi_out(7300, true) >= 0; }},
        {"flush_parameters", "flushing parameters failed: test backend failure in flush_parameters",
         [](AudioEngine& e) { return e.flush_plugin_parameters(7300); }},
        {"activate", "reactivating after an audio configuration change failed: test backend failure in activate",
         [](AudioEngine& e) { return e.reconfigure_processing(44100.0, 256); }},
    };
    for (const Site& site : sites) {
        SCOPED_TRACE(site.words);
        Engine t(0);
        t.paths({64});
        PluginNode* fx = add_plugin(t.e, 7300, 0);
        auto owned = std::make_unique<test::TestPluginBackend>("Thrower");
        test::TestPluginBackend* plugin = owned.get();
        fx->attach_backend(std::move(owned));
        // Activated before `throws_in` is set, so the setup succeeds and the failure happens
        // inside the call under test.
        ASSERT_TRUE(fx->activate(512, 48000.0));
        EngineTestSeam::set_plugin_chain(t.e, PluginTarget::Master, 0, {{7300, false}});
        // Both pending flags are raised for each site, so the poll and the parameter flush have
        // something to do when their turn comes.
        plugin->io_flag = true;
        plugin->flush_pending = true;
        plugin->throws_in = site.throws_in;
        EXPECT_NO_THROW(site.run(t.e));
        EXPECT_EQ(EngineTestSeam::graph_lock_counters(t.e).depth.load(), 0);
        EXPECT_TRUE(fx->is_offline_placeholder.load());
        EXPECT_EQ(fx->consume_diagnostics(), std::string("PluginNode 'Thrower': plugin went offline (") + site.words + ")");
        // The plug-in had reported no latency, so the offline node adds none and the 64-frame path
        // alone decides the arrival.
        EXPECT_EQ(t.arrival(), 64) << "the rest of the graph still sounds";
    }
}

TEST(DeviceLatency, SamplesTruncateAndMillisecondsNeedARate) {
    AudioEngine e;
    EngineTestSeam::set_stream_latency(e, 0.0105, 0.0021);
    EngineTestSeam::set_sample_rate(e, 48000.0);
    EXPECT_EQ(e.input_latency_samples(), 504);
    // 0.0021 s * 48,000 = 100.8, cut to 100 and not rounded to 101.
    EXPECT_EQ(e.output_latency_samples(), 100);
    EngineTestSeam::set_pipeline_latency(e, 480);
    EXPECT_DOUBLE_EQ(e.max_pipeline_latency_ms(), 10.0);
    EngineTestSeam::set_sample_rate(e, 0.0);
    // Without a sample rate the conversion has nothing to divide by, so it gives 0 instead of
    // infinity.
    EXPECT_EQ(e.max_pipeline_latency_ms(), 0.0);
}

}  // namespace
}  // namespace zendri
