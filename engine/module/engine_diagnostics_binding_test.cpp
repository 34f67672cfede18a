// The dictionaries the diagnostics members build from engine state that a
// device-free engine cannot reach on its own (a chain whose cost order differs
// from its edge order, silence counted for a reason without a window):
// handcrafted state read back through the binding bodies.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/bindings/engine_diagnostics_bindings.h"
#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/module/embedded_module.h"

namespace py = pybind11;

namespace zendri {
namespace {

// The interpreter has to run before a test makes a Python object, and AudioEngine has to be
// registered before py::cast can wrap one. Repeated calls reuse the one module, so these tests can
// run alone or in any order.
void ensure_registered() { module::ensure_embedded_module(typeid(AudioEngine)); }

// Compares with Python's ==, which ignores the key order of a dict and takes True for 1 and 1 for
// 1.0; where order or exact type matters, a test checks it apart. A mismatch prints what came back
// and lets the test go on.
bool same(const py::object& got, const char* expected) {
    const py::object want = py::eval(expected);
    EXPECT_TRUE(got.equal(want)) << py::repr(got).cast<std::string>();
    return got.equal(want);
}

// `first` and `count` give a range in the chain's successor lists; a node with an empty range is
// terminal.
ChainNode chain_node(uint32_t slot, uint32_t id, uint32_t deps, uint32_t first, uint32_t count, double w,
                     uint64_t blocks, double bottom) {
    ChainNode n;
    n.slot = slot;
    n.id = id;
    n.dependencies = deps;
    n.first_successor = first;
    n.successor_count = count;
    n.terminal = count == 0;
    n.weight_us = w;
    n.weight_blocks = blocks;
    n.bottom_level_us = bottom;
    return n;
}

TEST(EngineDiagnosticsBinding, ChainRowsKeepEdgeOrderApartFromCostOrder) {
    ensure_registered();
    auto engine = std::make_unique<AudioEngine>();
    // Slots 0 and 1 are roots; 0 feeds 2 then 3 (edge order), but 3 is the
    // costlier path, so the schedule lists it first.
    GraphChain& c = engine->audio_graph().chain;
    c.clear();
    // Each bottom level is the node's own weight plus that of its costliest path onward: slot 0
    // has 1.0 + max(2.0, 8.0) = 9.0, slot 1 has 0.5 + 2.0 = 2.5. Slot 2 has two dependencies
    // because both roots feed it.
    c.nodes = {chain_node(0, 40, 0, 0, 2, 1.0, 3, 9.0), chain_node(1, 41, 0, 2, 1, 0.5, 3, 2.5),
               chain_node(2, 42, 2, 3, 0, 2.0, 3, 2.0), chain_node(3, 43, 1, 3, 0, 8.0, 3, 8.0)};
    // Slot 0 owns entries 0 and 1, slot 1 owns entry 2. The ordered list below keeps these ranges
    // and swaps only inside slot 0's.
    c.successors = {2, 3, 2};
    c.ordered_successors = {3, 2, 2};
    c.terminals = {2, 3};
    c.sources = {0, 1};
    // Read back as 'generation'; it differs from the topology generation so that mixing up the two
    // fails the comparison.
    c.build_number = 17;
    c.topology_generation = 5;
    c.valid = true;
    const py::dict rows = bindings::audio_engine_graph_chain_rows(*engine);
    same(rows["rows"][py::int_(0)],
         "{'slot': 0, 'node_id': 40, 'init_refcount': 0, 'first_downstream': 0, 'downstream_count': 2, "
         "'terminal': False, 'weight_us': 1.0, 'weight_blocks': 3, 'bottom_us': 9.0}");
    same(rows["rows"][py::int_(3)],
         "{'slot': 3, 'node_id': 43, 'init_refcount': 1, 'first_downstream': 3, 'downstream_count': 0, "
         "'terminal': True, 'weight_us': 8.0, 'weight_blocks': 3, 'bottom_us': 8.0}");
    // With the rows taken out, the rest of the dict can be compared as a whole.
    rows.attr("pop")("rows");
    same(rows,
         "{'downstream': [2, 3, 2], 'terminal_slots': [2, 3], 'root_order': [0, 1], 'sched_order': [3, 2, 2], "
         "'valid': True, 'generation': 17, 'topology_generation': 5}");
    // Equality alone would accept the integer 1.
    EXPECT_TRUE(py::isinstance<py::bool_>(rows["valid"]));
}

// Reason 5 has silence but no window and reason 19 has both; reasons with neither must not appear.
TEST(EngineDiagnosticsBinding, ReasonTotalsKeepSilenceWithoutWindows) {
    ensure_registered();
    auto engine = std::make_unique<AudioEngine>();
    GraphLockState& lock = EngineTestSeam::graph_lock_counters(*engine);
    lock.reason_silence[5].store(3);  // silenced while an sfz load held a window that never closed
    lock.reason_windows[19].store(2);
    lock.reason_silence[19].store(7);
    const py::dict totals = bindings::audio_engine_graph_lock_reason_totals(*engine);
    same(totals,
         "{'sfz_load': {'windows': 0, 'silence_callbacks': 3}, "
         "'executor_policy': {'windows': 2, 'silence_callbacks': 7}}");
    // Dict equality says nothing about order, so the keys are also compared as a list, reason 5
    // before reason 19.
    same(py::list(totals), "['sfz_load', 'executor_policy']");
}

// 0 forces the parallel graph off and 1 forces it on; the other values tried, -1 and 2, leave the
// preference to decide.
TEST(EngineDiagnosticsBinding, EffectiveParallelStateFollowsTheOverride) {
    for (const bool preference : {false, true}) {
        EXPECT_FALSE(bindings::parallel_graph_effective(0, preference));
        EXPECT_TRUE(bindings::parallel_graph_effective(1, preference));
        EXPECT_EQ(bindings::parallel_graph_effective(-1, preference), preference);
        EXPECT_EQ(bindings::parallel_graph_effective(2, preference), preference);
    }
}

int ticks_while_waiting(AudioEngine& engine, const char* call) {
    return module::ticks_while_waiting(engine.control_mutex(), py::cast(&engine, py::return_value_policy::reference),
                                       call);
}

TEST(EngineDiagnosticsBinding, BlockingMembersLetOtherPythonThreadsRun) {
    ensure_registered();
    auto engine = std::make_unique<AudioEngine>();
    // Waits on the control mutex.
    EXPECT_GE(ticks_while_waiting(*engine, "e.flush_command_queue()"), 3);
    EXPECT_GE(ticks_while_waiting(*engine, "e.service_graph_plan()"), 3);
    engine->lock_audio_graph(GraphLockReason::ControlExplicit, "test");
    EXPECT_GE(ticks_while_waiting(*engine, "e.flush_command_queue_locked()"), 3);
    engine->audio_graph().dirty.store(1);  // the last unlock re-plans under the control mutex
    EXPECT_GE(ticks_while_waiting(*engine, "e.unlock_audio_graph()"), 3);
    // A cleared dirty mark shows that the unlock re-planned and did not merely wait.
    EXPECT_FALSE(engine->audio_graph().is_dirty());
    // Waits on a worker: at least 200 periods of 1 ms.
    ASSERT_TRUE(engine->open_graph_executor(1));
    EXPECT_GE(ticks_while_waiting(*engine, "e.graph_executor_wake_benchmark(200, 1000, 10)"), 3);
    engine->close_graph_executor();
}

TEST(EngineDiagnosticsBinding, AnotherThreadsOfflineRenderDefersOrRejects) {
    ensure_registered();
    auto engine = std::make_unique<AudioEngine>();
    // The claim outlasts the thread that made it, so the calls below come from a thread other than
    // the render's.
    std::thread([&] { ASSERT_TRUE(engine->begin_offline_render()); }).join();
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["e"] = py::cast(engine.get(), py::return_value_policy::reference);
    py::exec(R"(
active = e.offline_render_active
deferred = [e.flush_command_queue(), e.publish_graph_plan(), e.service_graph_plan()]
try:
    e.set_graph_arena_reuse(True)
    message = None
except RuntimeError as error:
    message = str(error)
rejected = e.structural_ops_rejected
e.cancel_active_renders()
)",
             scope);
    engine->end_offline_render();
    EXPECT_TRUE(scope["active"].cast<bool>());
    same(scope["deferred"], "[False, False, False]");
    same(scope["message"],
         "'AudioEngine::set_graph_arena_reuse rejected: offline render in progress (cancel or wait for the render, "
         "then retry)'");
    // Three deferred calls and one refused one make four; the script reads the count before it
    // cancels.
    EXPECT_EQ(scope["rejected"].cast<int>(), 4);
    EXPECT_FALSE(engine->audio_graph().arena_reuse);  // slices stay exclusive, as the parallel preference wants
}

}  // namespace
}  // namespace zendri
