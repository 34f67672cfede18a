// The audio graph, its reports, and the node classes built so far.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/bindings/timeline_bindings.h"
#include "engine/control/key_tap.h"
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/graph_executor.h"
#include "engine/graph/latency_test_node.h"
#include "engine/live/live_rig.h"
#include "engine/module/member_thread_rules.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// A change of a graph from Python goes through its owner's rules (an engine's
// graph: never during a render, never under a running block).
template <class... A>
auto edit(const char* name, void (AudioGraph::*member)(A...)) {
    // The parameter types are deduced from the member pointer, so pybind11 sees a callable with
    // exactly the signature of the wrapped AudioGraph method. Only members that return void fit,
    // and an overloaded one would need a cast to pick the version. The returned lambda keeps
    // `name` as a bare pointer, so pass a string literal or something else that outlives the
    // module.
    return [name, member](AudioGraph& g, A... args) {
        // `change` holds the graph and the arguments by reference. Whoever receives it must run it
        // before returning, or not at all: stored for later, it would refer to parameters that no
        // longer exist.
        const auto change = [&] { (g.*member)(args...); };
        // The choice is made at each call and not at registration, so one binding serves both
        // kinds of graph. A graph with a host_edit hands the named change to its owner, which
        // decides when it runs; a graph built from Python has its method called directly on this
        // thread.
        if (g.host_edit)
            g.host_edit(name, change);
        else
            change();
    };
}

// Whether Python may be handed `node`: only a node whose end goes through
// its engine's retirement, which keeps a node Python holds (a host graph's
// nodes are Python's own). A rig's taps and a device sidechain's key taps
// belong to their rig or route set and go with it, outright, when it is
// replaced: they have nothing of their own to show either.
bool handed_out(const AudioNode* node) {
    // The null test comes first, so an id that was not found gives false as well. find_node turns
    // each false into None, which means Python cannot tell a missing node from one that is
    // withheld. Another node type that ends outright with its owner would have to be excluded here
    // too.
    return node && !dynamic_cast<const LiveRig::Tap*>(node) && !dynamic_cast<const KeyTap*>(node);
}

}  // namespace

// Registers AudioNode, Connection and AudioGraph. This has to run before register_nodes, because
// pybind11 refuses to register a derived class whose base it does not know yet. AudioNode gets no
// constructor, so Python obtains nodes from a concrete class such as LatencyTestNode or from a
// lookup.
void register_graph(py::module_& m) {
    // Locked: on a plug-in node they hold the engine it renders for.
    Class<AudioNode>(m, "AudioNode")
        .def_property(
            "id", locked, [](const AudioNode& n) { return n.id; },
            [](AudioNode& n, uint32_t id) {
                // A graph finds, wires and removes its nodes by id: a node
                // renamed inside one would take another's place or be lost.
                if (id != n.id && thread_rule_owner(n) != &n.own_mutex.mutex)
                    throw py::value_error("AudioNode.id: the node is in a graph; its id changes only before it "
                                          "joins one");
                // This is reached in two cases: the id is unchanged, or the node is free, which
                // shows in its thread-rule owner still being its own mutex. For a node with id 7
                // inside a graph, assigning 7 passes and changes nothing, while assigning 8 raises
                // ValueError.
                n.id = id;
            })
        .def_property_readonly("num_inputs", locked, [](const AudioNode& n) { return n.num_inputs; })
        .def_property_readonly("num_outputs", locked, [](const AudioNode& n) { return n.num_outputs; })
        .def_property_readonly("local_latency", locked, [](const AudioNode& n) { return n.local_latency; })
        .def_property_readonly("accumulated_latency", locked,
                               [](const AudioNode& n) { return n.accumulated_latency; })
        .def_property_readonly("pans_sends", locked, [](const AudioNode& n) { return n.pans_sends; });

    // The fields are read-only and carry no lock tag, because the `connections` property hands out
    // copies of the edges. A Connection held in Python therefore does not follow later changes of
    // the graph; edit an edge through the set_edge_ methods and read the list again.
    Class<Connection>(m, "Connection", value_class)
        .def_readonly("source_id", &Connection::source_id)
        .def_readonly("dest_id", &Connection::dest_id)
        .def_readonly("gain", &Connection::gain)
        .def_readonly("comp_delay", &Connection::comp_delay)
        .def_readonly("dest_input", &Connection::dest_input)
        .def_readonly("source_output", &Connection::source_output)
        .def_readonly("sidechain_target", &Connection::sidechain_target);

    // Four access tags are used on the members below. `locked`, `locked_read` and `locked_routed`
    // mark the calls that go by the thread rules, with `locked_routed` on those wrapped by edit();
    // `lock_free` is kept for getters that load a single atomic counter. A getter that reads a
    // plain field or a container does not belong in the last group.
    Class<AudioGraph>(m, "AudioGraph")
        // A host's graph holds its own mutex, and its nodes take it.
        .def(py::init([] {
            // A factory is used so that the mutex is in place before Python can reach the graph;
            // add_node below compares a node's owner with it. Returning the unique_ptr gives the
            // graph to its Python object, and that is what makes the `owned` test in add_node
            // succeed.
            auto graph = std::make_unique<AudioGraph>();
            graph->take_own_mutex();
            return graph;
        }))
        .def_property_readonly("node_count", locked, &AudioGraph::node_count)
        // Copies: the edge vector is reallocated as the graph changes.
        .def_property_readonly("connections", locked, [](const AudioGraph& g) { return std::vector<Connection>(g.edges); })
        // A graph this Python object does not own (the engine's) keeps only the
        // raw pointer and would outlive the node: refused.
        .def(
            "add_node", locked,
            [](py::object self, AudioNode* node) {
                // `self` is taken as a Python object because the ownership flag sits in pybind11's
                // instance record and not in AudioGraph. The C++ pointer therefore has to be drawn
                // out by hand here.
                AudioGraph* g = self.cast<checked_detail::Constructed<AudioGraph>>().ptr;
                // pybind11 marks an instance as owned when Python created the object, and as not
                // owned when it only wraps a reference. The keep_alive at the end of this binding
                // ties the node to the graph's Python object, so it protects the node only if that
                // object and the C++ graph end together, as they do when the flag is set.
                if (!reinterpret_cast<py::detail::instance*>(self.ptr())->owned)
                    throw std::runtime_error(
                        "AudioGraph.add_node: the engine's own graph does not take nodes from Python");
                // Passing None arrives as a null pointer and is quietly ignored. The ownership
                // test comes before this, so None given to the engine's graph still raises.
                if (!node) return;
                // A node is in one graph at most: the one it joined points it
                // at its idle gate and profiler and plays it. Calls on the node
                // that hold its own mutex finish first; another graph may take
                // the node meanwhile, so its owner is read once this holds it
                // (a change of owner holds the owner it leaves).
                std::lock_guard<ControlMutex> node_hold(node->own_mutex.mutex);
                // Declared outside the block because the comparison below needs it after the
                // lookup lock has gone.
                ControlMutex* node_owner = nullptr;
                {
                    // The lookup lock covers only the reading of the owner and is dropped at the
                    // closing brace, before the graph is changed. From then on node_hold, which
                    // lasts until the lambda returns, keeps the answer true. The order is the
                    // node's own mutex first and the lookup lock inside it.
                    const auto lookup = lock_owner_lookup();
                    node_owner = thread_rule_owner(*node);
                }
                // Two owners are accepted. The node's own mutex means it is free, and this graph's
                // mutex means it already goes by this graph's rules, so adding it to the same
                // graph again gets past this test. A node in a second Python graph or in an engine
                // has some other owner and is refused before anything has changed.
                if (node_owner != g->host_mutex && node_owner != &node->own_mutex.mutex)
                    throw std::runtime_error("AudioGraph.add_node: the node belongs to another graph or an engine");
                // The call goes straight to the member and not through edit(), since a graph that
                // Python does not own was turned away above. The keep_alive that follows makes the
                // graph's Python object hold the node's, so a script may drop its own reference to
                // the node after adding it.
                g->add_node(node);
            },
            py::arg("node"), py::keep_alive<1, 2>())
        .def("connect", locked_routed, edit("graph.connect", &AudioGraph::connect), py::arg("source_id"), py::arg("dest_id"))
        .def("disconnect", locked_routed, edit("graph.disconnect", &AudioGraph::disconnect), py::arg("source_id"),
             py::arg("dest_id"))
        .def("set_edge_gain", locked_routed,
             [set = edit("graph.set_edge_gain", &AudioGraph::set_edge_gain)](AudioGraph& g, std::uint32_t source,
                                                                             std::uint32_t dest, float gain) {
                 // The gain is checked before the wrapped edit starts, so when the check throws,
                 // neither host_edit nor the graph is involved and the edge keeps its gain. The
                 // other edge setters need no extra lambda and bind edit()'s result directly.
                 check_gain(gain, "set_edge_gain");
                 set(g, source, dest, gain);
             },
             py::arg("source_id"),
             py::arg("dest_id"), py::arg("gain"))
        .def("set_edge_comp_delay", locked_routed, edit("graph.set_edge_comp_delay", &AudioGraph::set_edge_comp_delay),
             py::arg("source_id"), py::arg("dest_id"), py::arg("delay"))
        .def("set_edge_dest_input", locked_routed, edit("graph.set_edge_dest_input", &AudioGraph::set_edge_dest_input),
             py::arg("source_id"), py::arg("dest_id"), py::arg("dest_input"))
        .def("set_edge_source_output", locked_routed, edit("graph.set_edge_source_output", &AudioGraph::set_edge_source_output),
             py::arg("source_id"), py::arg("dest_id"), py::arg("source_output"))
        .def("apply_edge_compensation", locked_routed, edit("graph.apply_edge_compensation", &AudioGraph::apply_edge_compensation))
        .def(
            "find_node", locked_read,
            [](const AudioGraph& g, std::uint32_t id) -> AudioNode* {
                // AudioNode is polymorphic, so pybind11 looks up the real type of the returned
                // pointer: a LatencyTestNode comes back as that class with its own properties, and
                // a type that is not registered appears as a plain AudioNode. The reference policy
                // keeps the graph's Python object alive while the node is held.
                AudioNode* node = g.find_node(id);
                return handed_out(node) ? node : nullptr;
            },
            py::arg("node_id"), py::return_value_policy::reference_internal)
        .def_property_readonly("is_dirty", locked, &AudioGraph::is_dirty)
        .def_property_readonly("sort_count", locked, [](const AudioGraph& g) { return g.sort_count; })
        .def_property_readonly("last_sort_had_cycle", locked, [](const AudioGraph& g) { return g.last_sort_had_cycle; })
        .def_property_readonly("plan_generation", lock_free,
                               [](const AudioGraph& g) { return g.plan_generation.load(std::memory_order_acquire); })
        .def_property_readonly("process_refusal_count", lock_free,
                               [](const AudioGraph& g) { return g.process_refusals.load(); })
        .def_property_readonly("processing_order_ids", locked, &bindings::audio_graph_processing_order_ids)
        .def(
            "sort", locked_routed,
            edit("graph.sort", &AudioGraph::sort),
            bindings::Released(),
            "Prepare + publish the processing plan on this thread. An engine's graph sorts under the engine's "
            "mutex with its graph lock held while the stream runs, and refuses while an offline render runs.")
        .def_property_readonly(
            "capacity_refusal_count", lock_free, [](const AudioGraph& g) { return g.capacity_refusals.load(); },
            "MP5: blocks process() refused because they exceeded the arena reserved on the control thread "
            "(reserve_block). Zero under the engine's sizing discipline; the callback never grows a buffer.")
        .def_property_readonly(
            "reserved_block_floats", locked, [](const AudioGraph& g) { return g.reserved_block_floats; },
            "MP5: frames x channels the plan's arena is sized for.")
        .def("plan_report", locked_read, &AudioGraph::plan_report,
             "MP5: the live plan's shape and the plan counters (GraphPlanReport). Control thread; never touches "
             "the containers the callback walks.")
        .def_property_readonly("slot_slices", locked, &bindings::audio_graph_slot_slices)
        .def("chain_report", locked_read, &AudioGraph::chain_report,
             "MP7a: the live dependency chain's shape, provenance and the two costs its bottom levels derive. "
             "Control thread; structural data with no scheduler execution.")
        .def("refresh_chain_weights", locked, &AudioGraph::refresh_chain_weights,
             "MP7a: re-read w(v) from MP2's cells for the current window and recompute b(v) in place. No "
             "structural field moves.")
        .def("buffer_arena_report", locked_read, &AudioGraph::buffer_arena_report,
             "MP5b: the live plan's arena (slots, slices, holds) and the session totals of the lifetime walk. "
             "Control thread.")
        .def("set_solo_node_ids", locked_routed, edit("graph.set_solo_node_ids", &AudioGraph::set_solo_node_ids), py::arg("ids"),
             "MP5 test seam: sum only these nodes into the output, in this order (the offline renderer's "
             "stem/solo path). Stopped stream or graph lock only.")
        .def("clear_solo_node_ids", locked_routed, edit("graph.clear_solo_node_ids", &AudioGraph::clear_solo_node_ids),
             "MP5 test seam: sum the leaves again.");
}

// Adds one read-only attribute to the class_ chain and takes its Python name from the field: RO(R,
// stalls) becomes .def_readonly("stalls", &R::stalls). Renaming a C++ field therefore renames the
// attribute that scripts read. The macro ends without a semicolon so that uses can follow one
// another; only the last one in a chain is closed.
#define RO(cls, f) .def_readonly(#f, &cls::f)

// Registers the structs that the graph's reports and probes return. pybind11 needs a type to be
// registered by the time a call returns one, or the call fails with a TypeError, so this must have
// run before Python asks for a report. A field added to one of the structs stays invisible to
// Python until it gets an RO entry here.
void register_graph_reports(py::module_& m) {
    Class<GraphPlanReport>(m, "GraphPlanReport", value_class)
        RO(GraphPlanReport, plan_generation) RO(GraphPlanReport, prepare_count) RO(GraphPlanReport, process_refusals)
        RO(GraphPlanReport, capacity_refusals) RO(GraphPlanReport, nodes) RO(GraphPlanReport, edges)
        RO(GraphPlanReport, leaves) RO(GraphPlanReport, solo_taps) RO(GraphPlanReport, outputs)
        RO(GraphPlanReport, stray_leaves) RO(GraphPlanReport, idle_nodes) RO(GraphPlanReport, arena_bytes)
        RO(GraphPlanReport, arena_slices) RO(GraphPlanReport, unpooled_arena_bytes)
        RO(GraphPlanReport, slot_stride_floats) RO(GraphPlanReport, reserved_block_floats)
        RO(GraphPlanReport, probes_deleted_per_block) RO(GraphPlanReport, dirty) RO(GraphPlanReport, pending)
        RO(GraphPlanReport, has_cycle);

    Class<BufferArenaReport>(m, "BufferArenaReport", value_class)
        RO(BufferArenaReport, slots) RO(BufferArenaReport, slices) RO(BufferArenaReport, peak_live)
        RO(BufferArenaReport, holds) RO(BufferArenaReport, readers) RO(BufferArenaReport, reuse_events)
        RO(BufferArenaReport, slot_stride_floats) RO(BufferArenaReport, arena_bytes)
        RO(BufferArenaReport, unpooled_bytes) RO(BufferArenaReport, storage_bytes) RO(BufferArenaReport, peak_slots)
        RO(BufferArenaReport, peak_slices) RO(BufferArenaReport, assignments) RO(BufferArenaReport, acquires)
        RO(BufferArenaReport, releases) RO(BufferArenaReport, ref_releases) RO(BufferArenaReport, mismatches)
        RO(BufferArenaReport, underflows) RO(BufferArenaReport, failed_acquires) RO(BufferArenaReport, overlaps)
        RO(BufferArenaReport, live_at_end) RO(BufferArenaReport, faults) RO(BufferArenaReport, reuse_enabled)
        RO(BufferArenaReport, exclusive_slices);

    // AudioGraph.chain_report returns this. refresh_chain_weights recomputes the costs in place
    // and leaves the structure alone, so two reports can agree on nodes and dependencies and still
    // differ in their times. As with any dependency graph, the longest path bounds the gain from
    // more threads: 900 us of total work with a critical path of 300 us can run at most three
    // times faster.
    Class<GraphChainReport>(m, "GraphChainReport", value_class)
        RO(GraphChainReport, chain_generation) RO(GraphChainReport, build_count)
        RO(GraphChainReport, topology_generation) RO(GraphChainReport, nodes) RO(GraphChainReport, dependencies)
        RO(GraphChainReport, terminals) RO(GraphChainReport, excluded_edges) RO(GraphChainReport, topology_errors)
        RO(GraphChainReport, weighted_nodes) RO(GraphChainReport, weight_refreshes)
        RO(GraphChainReport, total_weight_us) RO(GraphChainReport, critical_path_us)
        RO(GraphChainReport, critical_slot) RO(GraphChainReport, source_cycle) RO(GraphChainReport, valid);

    using R = GraphExecutorReport;
    // R is only a short alias, and the macro works with it because it pastes cls::f.
    // workgroup_join_error is the one field that does not go through RO: it is converted to
    // int64_t first, so Python gets a plain integer whatever integer type the field has.
    Class<R>(m, "GraphExecutorReport", value_class)
        RO(R, open) RO(R, workers) RO(R, requested_workers) RO(R, threads_started) RO(R, threads_joined)
        RO(R, open_count) RO(R, close_count) RO(R, last_join_ms) RO(R, max_join_ms)
        RO(R, scratch_sets) RO(R, scratch_floats_per_set) RO(R, scratch_bytes_per_set) RO(R, scratch_bytes_total)
        RO(R, reserved_tasks)
        RO(R, workgroup_present) RO(R, workgroup_joined)
        .def_property_readonly("workgroup_join_error", [](const R& r) { return int64_t(r.workgroup_join_error); })
        RO(R, serial_runs) RO(R, serial_tasks) RO(R, parallel_runs) RO(R, parallel_tasks) RO(R, worker_wakeups)
        RO(R, capacity_refusals) RO(R, scratch_refusals)
        RO(R, worker_cpu_seconds) RO(R, worker_cpu_valid)
        RO(R, wake_probe_armed) RO(R, wake_probe_blocks)
        RO(R, parallel_enabled) RO(R, parallel_env_override) RO(R, parallel_effective) RO(R, parallel_fault_latched)
        RO(R, parallel_threshold_us) RO(R, scheduler_capacity)
        RO(R, serial_caller_only_runs) RO(R, serial_no_worker_runs) RO(R, serial_below_threshold_runs)
        RO(R, serial_latched_runs) RO(R, serial_session_veto_runs)
        RO(R, parallel_enter_fraction) RO(R, parallel_exit_fraction) RO(R, parallel_session_veto)
        RO(R, parallel_engaged) RO(R, last_budget_us) RO(R, last_enter_us) RO(R, last_exit_us)
        RO(R, policy_decisions) RO(R, policy_engagements) RO(R, policy_disengagements)
        RO(R, policy_hysteresis_holds) RO(R, policy_budget_absent)
        RO(R, chain_refusals) RO(R, plan_refusals) RO(R, parallel_capacity_refusals) RO(R, caller_tasks)
        RO(R, worker_tasks) RO(R, worker_signals) RO(R, worker_anticipations) RO(R, deque_overflows) RO(R, refcount_underflows) RO(R, stalls)
        RO(R, fp_env_mismatches) RO(R, fp_env_tracked)
        RO(R, ema_work_us) RO(R, ema_span_us) RO(R, last_work_us) RO(R, last_span_us)
        RO(R, parallel_work_us_total) RO(R, parallel_span_us_total) RO(R, parallel_span_max_us)
        RO(R, caller_wait_us_total) RO(R, caller_wait_max_us) RO(R, caller_work_us_total)
        RO(R, worker_work_us_total);

    using W = GraphWakeProbe;
    Class<W>(m, "GraphWakeProbe", value_class)
        RO(W, valid) RO(W, armed) RO(W, workgroup_joined) RO(W, blocks) RO(W, samples) RO(W, late) RO(W, tick_ns)
        RO(W, signal_min) RO(W, signal_p50) RO(W, signal_p95) RO(W, signal_p99) RO(W, signal_max)
        RO(W, signal_mean) RO(W, wake_min) RO(W, wake_p50) RO(W, wake_p95) RO(W, wake_p99) RO(W, wake_max)
        RO(W, wake_mean);

    using C = GraphClusterProbe;
    // Makes a getter for one vector<double> field of the probe. The member pointer is captured by
    // value, because the getter is called long after list_of has returned. As each read builds a
    // new list, changing that list in Python leaves the probe as it was, and a loop should read
    // the attribute once and keep the result.
    auto list_of = [](std::vector<double> C::*f) {
        return [f](const C& c) { return py::cast(c.*f); };  // a new list each read
    };
    // list_of accepts only fields of type vector<double>, while worker_join_rc is cast in a lambda
    // of its own, which works for any type pybind11 can convert. Both ways rely on the
    // pybind11/stl.h include for turning a vector into a list.
    Class<C>(m, "GraphClusterProbe", value_class)
        RO(C, valid) RO(C, rounds) RO(C, kernel_iters) RO(C, workers) RO(C, workgroup_joined) RO(C, tick_ns)
        RO(C, caller_min) RO(C, caller_p50) RO(C, caller_p95) RO(C, caller_max)
        .def_property_readonly("worker_min", list_of(&C::worker_min))
        .def_property_readonly("worker_p50", list_of(&C::worker_p50))
        .def_property_readonly("worker_p95", list_of(&C::worker_p95))
        .def_property_readonly("worker_max", list_of(&C::worker_max))
        .def_property_readonly("worker_ratio", list_of(&C::worker_ratio))
        .def_property_readonly("worker_join_rc", [](const C& c) { return py::cast(c.worker_join_rc); })
        RO(C, worst_ratio);

    using B = GraphWakeBenchmark;
    Class<B>(m, "GraphWakeBenchmark", value_class)
        RO(B, valid) RO(B, iterations) RO(B, workers) RO(B, workgroup_joined) RO(B, period_us) RO(B, tick_ns)
        RO(B, wake_min) RO(B, wake_p05) RO(B, wake_p50) RO(B, wake_p95) RO(B, wake_p99) RO(B, wake_max)
        RO(B, wake_mean) RO(B, trip_min) RO(B, trip_p50) RO(B, trip_p95) RO(B, trip_p99) RO(B, trip_max)
        RO(B, trip_mean) RO(B, kernel_worker_p50) RO(B, kernel_worker_p95) RO(B, kernel_worker_p99)
        RO(B, kernel_worker_max) RO(B, kernel_caller_p50) RO(B, kernel_caller_p95) RO(B, kernel_caller_max);
}

#undef RO

// Registers the node classes that Python can create. It depends on register_graph having run on
// the same module, since LatencyTestNode names AudioNode as its base.
void register_nodes(py::module_& m) {
    // A node constructed here belongs to Python and is free until AudioGraph.add_node puts it into
    // a graph that Python owns. The engine's graph refuses such a node; there,
    // create_latency_test_node makes one that the engine owns. Naming AudioNode as the base gives
    // this class the id and latency properties and lets add_node accept it.
    Class<LatencyTestNode, AudioNode>(m, "LatencyTestNode")
        .def(py::init<>())
        .def_property("latency", locked, &LatencyTestNode::latency, &LatencyTestNode::set_latency)
        .def_property("sidechain_passthrough", locked, &LatencyTestNode::sidechain_passthrough,
                      &LatencyTestNode::set_sidechain_passthrough)
        .def_property_readonly("has_sidechain", locked, &LatencyTestNode::has_sidechain);
}

}  // namespace zendri::module
