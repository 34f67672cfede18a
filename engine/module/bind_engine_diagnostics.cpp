// AudioEngine members: statistics, telemetry, graph operations, graph lock, command queue, publication generations, render guard, node profiler, idle gating, plug-in sleep, graph executor and its policy.
#include "engine/module/bind_engine.h"

#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/bindings/engine_diagnostics_bindings.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// Calls that can wait on worker threads, the engine's control mutex, the
// graph lock or a block-boundary hand-off let other Python threads run
// meanwhile; arguments are converted before and results after the release.
using Released = bindings::Released;

// A read-only int property that loads one engine counter (atomic or plain).
template <class Rule, class Read>
void counter(EngineClass& c, const char* name, Rule rule, Read read, const char* doc = "") {
    // Each counter reaches Python as an unsigned 64-bit value whatever its width in the engine, so
    // the source must not be negative: -1 would show as 18446744073709551615. The reading function
    // is copied into the property, which outlives this call, so it must not capture references to
    // locals. There is no setter, and an assignment from Python raises AttributeError.
    c.def_property_readonly(name, rule, [read](const AudioEngine& e) { return static_cast<std::uint64_t>(read(e)); },
                            doc);
}

// An acquire load pairs with a release store by the writer: whoever sees the new number also sees
// what was written before it. The loads below that name no order use the default, sequentially
// consistent one, which is at least as strong.
constexpr auto kAcquire = std::memory_order_acquire;

// ---- statistics and telemetry ------------------------------------------------------

constexpr const char* kLockGenerationDoc =
    "#76: outermost graph-lock windows opened (monotonic); the callback acknowledges each one in "
    "graph_lock_ack_generation.";
// With generation 7 and acknowledgement 6, the seventh window is open but no silenced callback has
// confirmed it yet. The time bound means that a return from the lock call alone does not prove
// that a callback has answered.
constexpr const char* kLockAckDoc =
    "#76: the newest lock generation a silenced callback has acknowledged. lock_audio_graph() on a live stream "
    "returns only once this reaches its generation (or the 500 ms dead-stream bound).";
// The budget is the time the block lasts: 512 frames at 48000 Hz give about 10.67 ms, so a
// callback of 11 ms counts as a miss and one of 10 ms does not.
constexpr const char* kDeadlineDoc =
    "Callbacks whose full duration exceeded their block budget since the last reset_audio_stats() (the P2 gate "
    "referee).";
// This total and the frame total below survive reset_audio_stats(), unlike the deadline count and
// the queue watermark. To measure a span, read them before and after and subtract; do not expect
// them to start from zero.
constexpr const char* kSilenceCallbacksDoc =
    "Forced-silence early-return callbacks, total since engine creation. Monotonic; never reset.";
constexpr const char* kSilenceFramesDoc =
    "Exact frames zero-filled by graph-lock early returns, total since engine creation. Monotonic; never reset.";
constexpr const char* kWindowCountDoc =
    "Completed forced-silence windows (outermost lock -> final unlock). Monotonic; never reset.";
constexpr const char* kWatermarkDoc =
    "Max UI->audio SPSC command-queue occupancy observed at push since the last reset_audio_stats().";
constexpr const char* kTelemetryEnabledDoc =
    "A0 measurement switch; enabled by default. Disabling permits a same-process callback-p99 overhead comparison.";
constexpr const char* kReasonTotalsDoc =
    "Per-reason completed-window totals: {reason_name: {'windows', 'silence_callbacks'}}. Reasons with no windows "
    "are omitted.";
// Pass the highest seq already seen to get only newer windows. A reader that polls too rarely
// loses some: if it last saw 10 and the newest is 93, the ring holds 30 to 93, and windows 11 to
// 29 can no longer be read. A first seq above since_seq + 1 reveals the gap.
constexpr const char* kLockWindowsDoc =
    "Completed forced-silence windows with seq > since_seq (ascending; ring-bounded to the last 64). Each carries "
    "reason, exact silence-callback count, and held_ms.";
// How much time 4096 records cover depends on the block size: with 512 frames at 48000 Hz it is
// about 43.7 seconds, and with 64 frames about 5.5 seconds. A poller has to come back within that
// time to see every record.
constexpr const char* kTelemetryDoc =
    "A0 callback cadence records with seq > since_seq (ascending; ring-bounded to the last 4096). Control-thread "
    "readers only.";
// The scope belongs to the calling thread, so begin and end have to run on the same one. Work
// handed to another thread does not inherit the id by itself.
constexpr const char* kBeginOperationDoc =
    "Begin a thread-local graph-operation scope and return its correlation id. Nested scopes inherit the initiating "
    "id.";

// ---- graph lock, command queue and publication --------------------------------------

constexpr const char* kLockDoc =
    "Pause graph processing (waits up to 2 callback epochs). Bracket structural node changes with lock/unlock. P2: "
    "pass a GraphLockReason so the forced-silence window is attributed (defaults to ControlExplicit for untagged "
    "Python callers). A0: lock_site names the exact initiating call site.";
// Both steps of the fence are needed. An empty queue only shows that the commands were taken out,
// and the pass that took them may still be applying them; the next advance of the epoch shows that
// a later pass has completed.
constexpr const char* kDrainEpochDoc =
    "Monotonic counter, +1 per drain_commands() pass. Fence: wait queue-empty, then wait for the epoch to advance "
    "once more.";
constexpr const char* kTimelineGenerationDoc =
    "P11c monotonic count of prepared tempo/event generations published at a callback block boundary (or "
    "synchronously while the stream is stopped).";
constexpr const char* kClipWarpGenerationDoc =
    "P11d monotonic count of prepared node-local clip-warp generations published at a callback block boundary (or "
    "synchronously while the stream is stopped).";
constexpr const char* kMixPdcGenerationDoc =
    "P11e monotonic count of prepared bypass/PDC generations published at a callback block boundary (or "
    "synchronously while the stream is stopped).";
constexpr const char* kClipGateGenerationDoc =
    "P11f monotonic count of coherent resident audio-clip audibility generations published at a callback block "
    "boundary (or synchronously while the stream is stopped).";
// The escapes in these texts keep the source in plain ASCII. Python decodes docstrings as UTF-8,
// so the compiler has to encode narrow strings as UTF-8 too, or reading the text would fail or
// show the wrong characters.
constexpr const char* kPlanGenerationDoc =
    "bugfix_backlog #71 monotonic count of graph processing plans made live \u2014 at a callback block boundary "
    "(publish_graph_plan) or synchronously by a quiesced sort.";
constexpr const char* kDeferralsDoc =
    "#71: callback drain passes that held a topology command at the head of the queue for a control-thread safe "
    "point instead of applying it on the audio thread. Zero under the lock+flush discipline.";
constexpr const char* kPendingDoc =
    "#71: True while the callback is holding a topology command; service_graph_plan() or the next locked flush "
    "applies it.";
constexpr const char* kPublishDoc =
    "#71: prepare the processing plan on this thread and publish it \u2014 synchronously when stopped/locked, else "
    "at the next callback block boundary (returns once live). False = deferred by a render session.";
constexpr const char* kServiceDoc =
    "#71: control-thread safe point \u2014 apply any held topology commands and publish a plan for a dirty "
    "topology, under the graph lock on a live stream. True iff something was serviced.";
// This and the locked variant below cover two different states, stream stopped and graph locked.
// In the wrong state each one returns False and does not raise, so a caller that ignores the
// result may go on with its commands still queued.
constexpr const char* kFlushDoc =
    "Drain pending commands from the calling thread. Only valid while the stream is stopped; returns False (no-op) "
    "when the audio thread owns the queue.";
constexpr const char* kFlushLockedDoc =
    "Drain pending commands from the calling thread while the graph is locked (lock_audio_graph). Applies queued "
    "bus/plugin commands during a held-lock rebuild so the graph is fully wired before audio resumes. Returns False "
    "(no-op) if the graph is not locked.";
constexpr const char* kRenderActiveDoc =
    "True while an offline render session holds the engine. Control-thread structural mutation is rejected "
    "(RuntimeError) and safe-point drains defer (return False) until it ends.";
constexpr const char* kCancelRendersDoc =
    "Signal every in-flight offline render to cancel (sets each renderer's cancel flag). The bridge's teardown order "
    "calls this, then waits for offline_render_active to clear, then stops/closes/shuts down the engine \u2014 so "
    "no render traverses the graph while it is torn down.";
constexpr const char* kDroppedDoc =
    "Count of UI->audio command pushes dropped because the 256-slot command queue was full (\u00a73.6 backpressure "
    "signal).";

// ---- profiler, idle gate and graph reports --------------------------------------------

constexpr const char* kSetProfilingDoc =
    "MP2: arm (True) or disarm the per-node profiler. Arming opens a clean observation window at the next block "
    "boundary. Default off; ZENDRI_NODE_PROFILER=1 arms at construction.";
constexpr const char* kProfileReportDoc =
    "MP2: the per-node / per-plugin rows for the current window \u2014 a StateReadGuard walk, never a graph lock. "
    "Rows are scoped: 'callback' (whole pa_callback), 'graph' (AudioGraph::process timed from outside), 'node' "
    "(each graph node, inclusive of its clear and summing), 'graph_sum' (the output sum), 'plugin' (each "
    "PluginNode::process body, inline inserts included).";
constexpr const char* kSetIdleGatingDoc =
    "MP4: arm (True) or disarm the idle gate. Default ON; ZENDRI_IDLE_GATING=0 disarms at construction (the kill "
    "switch). Arming opens a clean accounting window at the next block boundary; disarming leaves the last window "
    "readable and makes every sampler render every block again.";
constexpr const char* kSetPluginSleepDoc =
    "R5: hosted plug-ins sleep while the transport is stopped, once their input and output have been exactly zero "
    "for their quiet window. Default ON; ZENDRI_PLUGIN_SLEEP=0 disarms at construction (the kill switch). "
    "Process-wide.";
// The reasons explain what the tiers leave over: of 1000 blocks asked, 200 in Tier 1 and 700 in
// Tier 2 leave 100 that were rendered in full. The reason counts also cover Tier 1 blocks, since
// those fell short of a full sleep as well.
constexpr const char* kIdleReportDoc =
    "MP4: one row per node that owns a sleep predicate \u2014 the track, effect and preview samplers \u2014 with the "
    "blocks it was asked, the blocks it skipped only its render (Tier 1), the blocks it slept outright (Tier 2), "
    "and per reason the blocks it was held short of a full sleep. A StateReadGuard walk, never a graph lock; "
    "consistent == one block boundary.";
constexpr const char* kProcessRefusalDoc =
    "#71: blocks the audio thread refused because the topology was dirty (graph.process_refusal_count). Zero under "
    "the discipline.";
constexpr const char* kPlanReportDoc =
    "MP5: the live plan's shape (nodes, edges, leaves, solo taps, arena bytes, slot stride, the hash probes per "
    "block it deleted) and the plan counters (prepared, published, dirty-topology refusals, capacity refusals). "
    "Atomics and control-thread scalars only \u2014 never a graph lock, never the containers the callback walks.";
constexpr const char* kCapacityRefusalDoc =
    "MP5: blocks refused for exceeding the reserved plan arena. Zero: the engine reserves at construction and on "
    "every reconfigure_processing, and the callback never grows a buffer.";
constexpr const char* kArenaReportDoc =
    "MP5b: how many distinct arena buffers the live plan hands out against how many slots write them, the bytes "
    "that saves against one-per-slot, and the session totals of the lifetime walk \u2014 acquires, releases, "
    "reference releases, and the four fault counters (mismatch, underflow, failed acquire, overlap) that stay at "
    "zero on a healthy engine. Control thread.";
constexpr const char* kChainReportDoc =
    "MP7a: the live dependency chain's shape (slots, runnable dependencies, terminals), its provenance (generation, "
    "source cycle, excluded edges, topology errors) and the two costs the bottom levels derive (total weight, "
    "critical path). Structural data built where the sort already runs; no scheduler, and nothing on the audio "
    "path reads it. Control thread.";
// A slot's successors are a slice of the flat vector: first_downstream 4 with downstream_count 3
// means the entries at 4, 5 and 6. A count of 0 marks a slot without successors, whatever its
// first index is.
constexpr const char* kChainRowsDoc =
    "The live chain's per-slot rows, the flat downstream index vector their spans (first_downstream, "
    "downstream_count) point into, the terminal slots and the root and schedule orders. Control thread.";
// The weights come from the node profiler's current window, so a window in which no block was
// profiled has no samples to offer. Arm the profiler and let blocks run before refreshing, and
// check the returned row count before relying on the critical path.
constexpr const char* kRefreshWeightsDoc =
    "MP7a: re-read w(v) from MP2's cells for the current window and recompute b(v) on the live chain, in place. "
    "Changes no structural field and no generation; returns the number of rows carrying a sample. Control thread.";

// ---- executor and parallel policy ------------------------------------------------------

constexpr const char* kExecutorReportDoc =
    "MP6: the worker pool \u2014 threads live/started/joined, the join time, the scratch geometry, whether each "
    "worker joined the device's os_workgroup, the dispatch counters (serial_* move every block; parallel_* are "
    "structurally zero) and the two refusal counters. Control thread.";
constexpr const char* kResetExecutorDoc =
    "MP6: zero the dispatch and refusal counters. The lifecycle totals (threads started/joined, open/close) are "
    "session-long and are NOT reset.";
constexpr const char* kOpenExecutorDoc =
    "MP6: open the worker pool for the current stream, joining the device's os_workgroup where there is one. "
    "open_stream() calls this; exposed so a device-free session can exercise the same lifecycle. False = already "
    "open.";
constexpr const char* kOpenUnjoinedDoc =
    "MP6 / \u00a718 diagnostic: the same open with the device's os_workgroup deliberately NOT joined, so a "
    "wake-latency A/B on one live stream differs in exactly one thing.";
constexpr const char* kCloseExecutorDoc =
    "MP6: signal and join every worker. close_stream() calls this before the stream closes; idempotent.";
constexpr const char* kArmWakeProbeDoc =
    "MP6 / \u00a718: arm the callback-paced wake probe. Armed, the audio callback signals a parked worker once per "
    "block and does NOT wait for it; disarmed (the default) it costs one relaxed load. Arming resets the window.";
constexpr const char* kWakeProbeDoc =
    "MP6 / \u00a718: what the callback spent signalling (signal_*) and how long the worker took to run (wake_*), "
    "over the armed window. `late` counts blocks whose signal was skipped because the previous wake had not landed.";
constexpr const char* kScratchDoc =
    "MP6 test seam: ask the pool for scratch set `set` sized for `floats`, and report whether it got one. A request "
    "the pool did not prepare is refused and counted (scratch_refusals), never allocated.";
constexpr const char* kSetParallelDoc =
    "MP7b: the runtime preference for parallel graph execution (default off). ZENDRI_PARALLEL_GRAPH=0|1 in the "
    "environment has final precedence. Flipping the effective state re-assigns the buffer arena under the graph "
    "lock \u2014 one forced-silence window on a live stream. Control thread.";
constexpr const char* kEffectiveDoc =
    "MP7b: what the executor honours \u2014 the environment override when set, the preference otherwise.";
constexpr const char* kThresholdDoc =
    "MP7b: the serial fast path's bound \u2014 a block whose live work estimate is below this many microseconds "
    "runs serially even with the policy on. ZENDRI_PARALLEL_THRESHOLD_US sets the construction-time value.";
// With a budget of 10000 microseconds, enter 0.5 and exit 0.3, the schedule engages at an estimate
// of 5000 and is left below 3000; at 4000 it stays as it was. An absolute floor of 6000 would
// raise the entry to 6000. If exit is given as 0.6, it is clamped to 0.5 and the band disappears,
// so an estimate hovering there could switch back and forth.
constexpr const char* kFractionsDoc =
    "MP7c: the frozen policy's bound as a SHARE of the callback's own budget. A block engages the schedule when its "
    "live work estimate reaches enter x budget (never below the absolute floor) and leaves it below exit x budget; "
    "the band between them is hysteresis. exit is clamped to enter. Setting either forgets whether the policy is "
    "currently engaged. ZENDRI_PARALLEL_ENTER_FRACTION / _EXIT_FRACTION set the construction-time values.";
constexpr const char* kVetoDoc =
    "MP7c: refuse parallel execution for THIS session on correctness grounds \u2014 a plug-in whose instances share "
    "mutable state (\u00a736.7) would make playback differ from an offline bounce, which is caller-only whatever "
    "the policy says. Counted as serial_session_veto_runs.";
// With a block budget of 10000 microseconds and a last callback of 14000, an instance may take
// 7000 before the watchdog acts, not 5000. With a last callback of 8000 the budget is the longer
// of the two and the limit stays at 5000.
constexpr const char* kLastCallbackSeamDoc =
    "Backlog #82 test seam: publish what the last whole callback took, without a callback. The plug-in budget "
    "watchdog now compares an instance's own time with half the LONGER of the block budget and this number, so an "
    "overrunning graph cannot quarantine an instance that was merely descheduled inside it. A real callback "
    "overwrites this at once.";
constexpr const char* kArenaReuseDoc =
    "MP7b test seam: set the arena's slice-reuse rule directly and re-sort, without touching the policy, so the "
    "executor's refusal of a plan that shares slices (plan_refusals) can be proved from a gate.";
constexpr const char* kReservedTasksDoc =
    "MP6 test seam: set the pool's reserved task count EXACTLY. The product's reservation always covers the graph, "
    "so the over-capacity refusal is otherwise unreachable.";
constexpr const char* kReserveDoc =
    "MP6: re-derive the pool's task/scratch geometry from the current graph and reserved block. Control thread; "
    "the constructor and reconfigure_processing() call it.";
constexpr const char* kWakeBenchmarkDoc =
    "MP6 / \u00a718: what a parked worker costs before it does any work \u2014 wake-to-work and round-trip "
    "percentiles, plus a fixed unit of work timed on the worker and on the caller. Control thread only, bounded "
    "iterations, and the ONLY thing in MP6 that wakes a worker.";
// The caller's time is the yardstick: if the caller needs 100 microseconds and a worker 250, the
// ratio of 2.5 points to an efficiency core. All threads run at the same time because a worker
// measured alone could be placed on a different kind of core than it gets under load.
constexpr const char* kClusterProbeDoc =
    "MP7c / \u00a718: run the same fixed FP kernel on EVERY worker and on the caller at the same time, and report "
    "each one's own time. The per-worker ratio to the caller is the cluster witness \u2014 on Apple silicon an "
    "efficiency core runs it two to three times slower than a performance core. Control thread only, bounded "
    "rounds.";

}  // namespace

// Nothing is bound when this runs: each entry pairs a place with a function, and register_engine
// calls those functions after sorting the lists of all areas. The lambdas must therefore not hold
// references to anything local to this call. A place is unique across the areas and the numbering
// has no holes, so adding or removing a member means renumbering the later ones, wherever they are
// listed; otherwise the import fails.
void engine_stats_members(EngineMembers& out) {
    out.emplace_back(150, [](EngineClass& c) {
        c.def("get_audio_stats", locked, &AudioEngine::get_audio_stats,
              "Get current audio callback statistics (lock-free snapshot)");
    });
    // After this call, watermark and deadline readings cover only the time since the reset. Two
    // tools that both reset the statistics would shorten each other's measurements.
    out.emplace_back(151, [](EngineClass& c) {
        c.def("reset_audio_stats", locked, &AudioEngine::reset_audio_stats, "Reset audio statistics counters");
    });
    out.emplace_back(152, [](EngineClass& c) {
        counter(c, "graph_lock_acquire_count", lock_free, [](const AudioEngine& e) { return e.graph_lock_state().acquire_count.load(); });
    });
    out.emplace_back(153, [](EngineClass& c) {
        counter(c, "graph_lock_generation", lock_free,
                [](const AudioEngine& e) { return e.graph_lock_state().generation.load(kAcquire); }, kLockGenerationDoc);
    });
    // This and graph_lock_generation are separate reads, not one snapshot. Read the generation
    // first and then wait until the acknowledgement is at least that number; a test for equality
    // could miss its moment if another window is opened and acknowledged in between.
    out.emplace_back(154, [](EngineClass& c) {
        counter(c, "graph_lock_ack_generation", lock_free,
                [](const AudioEngine& e) { return e.graph_lock_state().ack_generation.load(kAcquire); }, kLockAckDoc);
    });
    out.emplace_back(155, [](EngineClass& c) {
        counter(
            c, "deadline_miss_count", lock_free,
            [](const AudioEngine& e) { return e.callback_stats().deadline_miss_count.load(); }, kDeadlineDoc);
    });
    out.emplace_back(156, [](EngineClass& c) {
        counter(
            c, "silence_callback_count", lock_free, [](const AudioEngine& e) { return e.silence_callback_total(); },
            kSilenceCallbacksDoc);
    });
    out.emplace_back(157, [](EngineClass& c) {
        counter(
            c, "silence_frame_count", lock_free, [](const AudioEngine& e) { return e.silence_frame_total(); }, kSilenceFramesDoc);
    });
    out.emplace_back(158, [](EngineClass& c) {
        counter(c, "graph_lock_window_count", lock_free, [](const AudioEngine& e) { return e.graph_lock_state().window_count.load(); },
                kWindowCountDoc);
    });
    // The watermark keeps the highest occupancy seen at a push, not the current one, so it remains
    // high after a burst has drained. A value close to the 256 slots warns before commands_dropped
    // starts to rise.
    out.emplace_back(159, [](EngineClass& c) {
        counter(
            c, "command_queue_depth_watermark", lock_free,
            [](const AudioEngine& e) { return e.callback_stats().command_queue_depth_watermark.load(); },
            kWatermarkDoc);
    });
    // The number counts only records that are fully published, so it can serve as a bookmark: read
    // it before an action and pass it later as since_seq to get_callback_telemetry to receive just
    // the records made since then.
    out.emplace_back(160, [](EngineClass& c) {
        counter(
            c, "callback_telemetry_count", locked, [](const AudioEngine& e) { return e.callback_telemetry().count(); },
            "Latest fully published callback-cadence record sequence.");
    });
    // This is the only property here that Python can assign. The getter loads the flag directly,
    // but the setter goes through the engine's method; keep it that way, so that anything the
    // engine does on a switch is not skipped.
    out.emplace_back(161, [](EngineClass& c) {
        c.def_property(
            "callback_telemetry_enabled", locked,
            [](const AudioEngine& e) { return e.callback_telemetry().enabled.load(kAcquire); },
            [](AudioEngine& e, bool on) { e.set_callback_telemetry_enabled(on); }, kTelemetryEnabledDoc);
    });
    // The frame count is the one the device supplied, so it can differ from the block size that
    // was requested. Use this value when turning callback counts into time.
    out.emplace_back(162, [](EngineClass& c) {
        counter(
            c, "last_callback_frame_count", lock_free,
            [](const AudioEngine& e) { return e.callback_telemetry().last_frame_count.load(kAcquire); },
            "Actual frame_count supplied by the most recent PortAudio callback.");
    });
    out.emplace_back(163, [](EngineClass& c) {
        c.def("get_graph_lock_reason_totals", locked, &bindings::audio_engine_graph_lock_reason_totals, kReasonTotalsDoc);
    });
    // Only windows with a seq above since_seq are returned, so the default of 0 asks for
    // everything the ring still holds.
    out.emplace_back(164, [](EngineClass& c) {
        c.def("get_graph_lock_windows", locked, &AudioEngine::get_graph_lock_windows, py::arg("since_seq") = 0,
              kLockWindowsDoc);
    });
    out.emplace_back(165, [](EngineClass& c) {
        c.def("get_callback_telemetry", locked, &AudioEngine::get_callback_telemetry, py::arg("since_seq") = 0,
              kTelemetryDoc);
    });
    out.emplace_back(166, [](EngineClass& c) {
        c.def("begin_graph_operation", locked, &AudioEngine::begin_graph_operation, py::arg("operation_name"),
              py::arg("correlation_id") = 0, kBeginOperationDoc);
    });
    // The argument is the id that begin_graph_operation returned. Python code should call this in
    // a finally block, because a scope left open after an exception would lend its id to later
    // operations on the same thread.
    out.emplace_back(167, [](EngineClass& c) {
        c.def("end_graph_operation", locked, &AudioEngine::end_graph_operation, py::arg("correlation_id"),
              "End the matching thread-local graph-operation scope.");
    });
    // consume_plugin_diagnostics (168) joins when hosted plug-ins report
    // real-time diagnostics to the engine.
}

// The places in this area are scattered: 96, then runs between 249 and 315 with gaps such as 253
// to 255 and 307 to 309 that other areas fill. The order of the entries in this function has no
// effect, which is why 315 can stand between 260 and 261.
void engine_lock_members(EngineMembers& out) {
    out.emplace_back(96, [](EngineClass& c) {
        // The explicit reference return type matters, since a lambda without it would return the
        // graph by value. With reference_internal the Python graph object keeps the engine object
        // alive, so a script may drop its engine variable and still use the graph.
        c.def_property_readonly(
            "graph", locked, [](AudioEngine& e) -> AudioGraph& { return e.audio_graph(); },
            py::return_value_policy::reference_internal);
    });
    out.emplace_back(249, [](EngineClass& c) {
        // A host's hold is refused while an offline render holds the graph
        // (and from its callback): a nested release would let the audio
        // thread into the render's graph.
        c.def("lock_audio_graph", locked,
              [](AudioEngine& e, GraphLockReason reason, const std::string& site) {
                  // The guard stands before the lock call and lives until the lambda ends. If it
                  // rejects the call, no hold has been taken and the caller has nothing to undo;
                  // if it passes, it covers the whole lock operation.
                  OfflineRenderGuard guard(e, "lock_audio_graph", OfflineRenderGuard::Mode::Rejecting);
                  e.lock_audio_graph(reason, site);
              },
              py::arg("reason") = GraphLockReason::ControlExplicit,
              py::arg("lock_site") = std::string("python.lock_audio_graph"), Released(), kLockDoc);
    });
    // The last unlock re-plans a dirty graph under the control mutex, which
    // an offline render or another thread may hold.
    out.emplace_back(250, [](EngineClass& c) {
        c.def("unlock_audio_graph", locked,
              [](AudioEngine& e) {
                  // When the guard throws here, the unlock below has not run and the caller still
                  // owns its hold. Python code must not treat such an exception as a released
                  // lock, or the output would stay silent until someone unlocks again.
                  OfflineRenderGuard guard(e, "unlock_audio_graph", OfflineRenderGuard::Mode::Rejecting);
                  e.unlock_audio_graph();
              },
              Released(),
              "Resume graph processing after lock_audio_graph(). It always lets the lock go once it is reached; "
              "an error it raises (memory running out as the call is made, an offline render owning the engine) "
              "means the lock is still held: call it again, as the unlock that lets the last hold go publishes "
              "the changed graph.");
    });
    // Take this reading after the command queue has been seen empty, not before. An epoch read
    // earlier may advance because of a pass that ended before the awaited commands were even
    // taken.
    out.emplace_back(251, [](EngineClass& c) {
        counter(
            c, "command_drain_epoch", locked, [](const AudioEngine& e) { return e.command_drain_epoch(); }, kDrainEpochDoc);
    });
    // The generation counters from here on are used alike: read the number, request the change,
    // then wait for a greater number. Wait for greater and not for exactly one more, since another
    // publication can land in between. With a running stream the step comes at a block boundary,
    // so it may lag behind the call that prepared the change.
    out.emplace_back(252, [](EngineClass& c) {
        counter(
            c, "timeline_generation", locked, [](const AudioEngine& e) { return e.timeline_generation_count(); },
            kTimelineGenerationDoc);
    });
    out.emplace_back(256, [](EngineClass& c) {
        counter(
            c, "clip_warp_generation", locked, [](const AudioEngine& e) { return e.clip_warp_generation_count(); },
            kClipWarpGenerationDoc);
    });
    out.emplace_back(257, [](EngineClass& c) {
        counter(
            c, "mix_pdc_generation", locked, [](const AudioEngine& e) { return e.mix_pdc_generation_count(); },
            kMixPdcGenerationDoc);
    });
    out.emplace_back(258, [](EngineClass& c) {
        counter(
            c, "audio_clip_gate_generation", locked, [](const AudioEngine& e) { return e.audio_clip_gate_generation_count(); },
            kClipGateGenerationDoc);
    });
    // This counter is an atomic on the graph itself and is read lock_free, so a thread can poll it
    // while waiting for a plan to go live. The generations before it come from engine methods and
    // are registered locked.
    out.emplace_back(259, [](EngineClass& c) {
        counter(
            c, "graph_plan_generation", lock_free,
            [](const AudioEngine& e) { return e.audio_graph().plan_generation.load(kAcquire); }, kPlanGenerationDoc);
    });
    // The count grows per drain pass, not per command: one command held through ten callbacks adds
    // ten. To learn whether something is waiting now, read structural_commands_pending.
    out.emplace_back(260, [](EngineClass& c) {
        counter(
            c, "structural_command_deferrals", locked,
            [](const AudioEngine& e) { return e.structural_command_deferral_count(); }, kDeferralsDoc);
    });
    out.emplace_back(315, [](EngineClass& c) {
        counter(
            c, "mix_entries_refused", locked, [](const AudioEngine& e) { return e.mix_entries_refused(); },
            "Sends and bus routes the audio side refused because their list was full (never reset).");
    });
    out.emplace_back(261, [](EngineClass& c) {
        c.def_property_readonly(
            "structural_commands_pending", locked, [](const AudioEngine& e) { return e.structural_commands_waiting(); },
            kPendingDoc);
    });
    // False means that a render session deferred the plan, so the caller has to publish again
    // after the render. The call may wait for a block boundary, and the Released guard keeps other
    // Python threads running during that wait.
    out.emplace_back(302, [](EngineClass& c) {
        c.def("publish_graph_plan", locked, &AudioEngine::publish_graph_plan, Released(), kPublishDoc);
    });
    // False has a different sense here than for publish_graph_plan: it usually means that there
    // was nothing to do. A False during an offline render can also mean that the work was put off,
    // so check offline_render_active when the difference matters.
    out.emplace_back(303, [](EngineClass& c) {
        c.def("service_graph_plan", locked, &AudioEngine::service_graph_plan, Released(), kServiceDoc);
    });
    // This describes a single moment and another thread may push right after it. It proves that
    // earlier commands were taken only if the caller itself has stopped sending, and it does not
    // show that they have been applied.
    out.emplace_back(304, [](EngineClass& c) {
        c.def_property_readonly(
            "command_queue_empty", locked, &AudioEngine::command_queue_empty,
            "True when the UI\u2192audio command queue holds no pending commands.");
    });
    // Both flushes take the engine's control mutex first.
    out.emplace_back(305, [](EngineClass& c) {
        c.def("flush_command_queue", locked, &AudioEngine::flush_command_queue, Released(), kFlushDoc);
    });
    out.emplace_back(306, [](EngineClass& c) {
        c.def("flush_command_queue_locked", locked, &AudioEngine::flush_command_queue_locked, Released(), kFlushLockedDoc);
    });
    // Asking first does not reserve the engine: a render can start between this read and the next
    // structural call. Callers must still handle the RuntimeError from that call.
    out.emplace_back(310, [](EngineClass& c) {
        c.def_property_readonly(
            "offline_render_active", locked, [](const AudioEngine& e) { return e.offline_render_in_progress(); },
            kRenderActiveDoc);
    });
    out.emplace_back(311, [](EngineClass& c) {
        counter(c, "structural_ops_rejected", locked, [](const AudioEngine& e) { return e.structural_ops_rejected_count(); },
                "Count of structural entries rejected/deferred because a render session was active (diagnostic "
                "counter).");
    });
    // The renders are still running when this returns, since it only asks them to stop. Poll
    // offline_render_active until it is false before closing the stream or shutting the engine
    // down.
    out.emplace_back(312, [](EngineClass& c) {
        c.def("cancel_active_renders", locked, &AudioEngine::cancel_active_renders, kCancelRendersDoc);
    });
    out.emplace_back(313, [](EngineClass& c) {
        counter(
            c, "commands_dropped", locked, [](const AudioEngine& e) { return e.commands_dropped(); }, kDroppedDoc);
    });
}

// The usual course is to arm, let blocks run, then read the report. The clean window opens at a
// block boundary, so a report taken right after arming, before any block has run, does not
// describe the new window yet.
void engine_profiler_members(EngineMembers& out) {
    out.emplace_back(262, [](EngineClass& c) {
        c.def("set_node_profiling", locked, &AudioEngine::set_node_profiling, py::arg("enabled"), kSetProfilingDoc);
    });
    out.emplace_back(263, [](EngineClass& c) {
        c.def_property_readonly("node_profiling_enabled", locked, &AudioEngine::node_profiling_enabled,
                                "MP2: whether the per-node profiler is armed.");
    });
    // Use this to compare two passages without disarming: reset, play, read the report, then reset
    // again. Read the report first, because the new window replaces the rows of the old one.
    out.emplace_back(264, [](EngineClass& c) {
        c.def("reset_node_profile", locked, &AudioEngine::reset_node_profile,
              "MP2: start a new observation window (armed state unchanged).");
    });
    out.emplace_back(265, [](EngineClass& c) {
        c.def("node_profile_report", locked, &AudioEngine::node_profile_report, kProfileReportDoc);
    });
    // To compare the cost with and without gating, read the idle report after disarming; it still
    // shows the last window. Arming again discards those numbers.
    out.emplace_back(266, [](EngineClass& c) {
        c.def("set_idle_gating", locked, &AudioEngine::set_idle_gating, py::arg("enabled"), kSetIdleGatingDoc);
    });
    out.emplace_back(267, [](EngineClass& c) {
        c.def_property_readonly("idle_gating_enabled", locked, &AudioEngine::idle_gating_enabled,
                                "MP4: whether the idle gate is armed.");
    });
    // The switch applies to the whole process although it is called on one engine, so a test that
    // changes it should restore it, or engines created later would run with the changed setting.
    out.emplace_back(268, [](EngineClass& c) {
        c.def("set_plugin_sleep", locked, &AudioEngine::set_plugin_sleep, py::arg("enabled"), kSetPluginSleepDoc);
    });
    out.emplace_back(269, [](EngineClass& c) {
        c.def_property_readonly("plugin_sleep_enabled", locked, &AudioEngine::plugin_sleep_enabled,
                                "R5: whether hosted plug-ins may sleep while stopped.");
    });
    out.emplace_back(270, [](EngineClass& c) {
        c.def("reset_idle_report", locked, &AudioEngine::reset_idle_report,
              "MP4: start a new accounting window (armed state unchanged).");
    });
    out.emplace_back(271, [](EngineClass& c) { c.def("idle_report", locked, &AudioEngine::idle_report, kIdleReportDoc); });
    // Blocks refused for a dirty topology are counted here, and those refused for lack of arena
    // space in graph_capacity_refusal_count. Look at both when blocks go missing: the first points
    // to an unpublished change of the graph, the second to a reservation that is too small.
    out.emplace_back(272, [](EngineClass& c) {
        counter(
            c, "graph_process_refusal_count", lock_free,
            [](const AudioEngine& e) { return e.audio_graph().process_refusals.load(); }, kProcessRefusalDoc);
    });
    out.emplace_back(273, [](EngineClass& c) {
        c.def("graph_plan_report", locked, &bindings::audio_engine_graph_plan_report, kPlanReportDoc);
    });
    out.emplace_back(274, [](EngineClass& c) {
        counter(
            c, "graph_capacity_refusal_count", lock_free,
            [](const AudioEngine& e) { return e.audio_graph().capacity_refusals.load(); }, kCapacityRefusalDoc);
    });
    out.emplace_back(275, [](EngineClass& c) {
        c.def("buffer_arena_report", locked, &bindings::audio_engine_buffer_arena_report, kArenaReportDoc);
    });
    out.emplace_back(276, [](EngineClass& c) {
        c.def("graph_chain_report", locked, &bindings::audio_engine_graph_chain_report, kChainReportDoc);
    });
    out.emplace_back(277, [](EngineClass& c) {
        c.def("graph_chain_rows", locked, &bindings::audio_engine_graph_chain_rows, kChainRowsDoc);
    });
    // The refresh works in place and leaves the generation unchanged, so a tool that caches chain
    // rows by generation will not notice new weights. Fetch the rows again after each refresh.
    out.emplace_back(278, [](EngineClass& c) {
        c.def("refresh_graph_chain_weights", locked, &bindings::audio_engine_refresh_graph_chain_weights, kRefreshWeightsDoc);
    });
}

// This area fills the places 279 to 301 without a gap. The members that open, close, re-reserve or
// measure the pool carry the Released guard because they can wait on worker threads; the reports,
// the counter reset and the probe switches do not carry it.
void engine_executor_members(EngineMembers& out) {
    out.emplace_back(279, [](EngineClass& c) {
        c.def("graph_executor_report", locked, &bindings::audio_engine_graph_executor_report, kExecutorReportDoc);
    });
    out.emplace_back(280, [](EngineClass& c) {
        c.def("reset_graph_executor_counters", locked, &bindings::audio_engine_reset_graph_executor_counters,
              kResetExecutorDoc);
    });
    // False means that a pool was already open, in which case the requested worker count has not
    // replaced the one in use. Close the executor first to change the number of workers.
    out.emplace_back(281, [](EngineClass& c) {
        c.def("open_graph_executor", locked, &AudioEngine::open_graph_executor, py::arg("workers"), Released(),
              kOpenExecutorDoc);
    });
    out.emplace_back(282, [](EngineClass& c) {
        c.def("open_graph_executor_unjoined", locked, &AudioEngine::open_graph_executor_unjoined, py::arg("workers"),
              Released(), kOpenUnjoinedDoc);
    });
    // Joining waits until each worker has returned. The guard lets other Python threads go on in
    // that time, and a second call on a closed pool does no harm.
    out.emplace_back(283, [](EngineClass& c) {
        c.def("close_graph_executor", locked, &AudioEngine::close_graph_executor, Released(), kCloseExecutorDoc);
    });
    // Switching the probe on also clears its window, so read graph_executor_wake_probe before
    // arming again if the earlier numbers are still wanted.
    out.emplace_back(284, [](EngineClass& c) {
        c.def("arm_graph_executor_wake_probe", locked, &bindings::audio_engine_arm_graph_executor_wake_probe, py::arg("on"),
              kArmWakeProbeDoc);
    });
    out.emplace_back(285, [](EngineClass& c) {
        c.def("graph_executor_wake_probe", locked, &bindings::audio_engine_graph_executor_wake_probe, kWakeProbeDoc);
    });
    out.emplace_back(286, [](EngineClass& c) {
        c.def("graph_executor_scratch", locked, &bindings::audio_engine_graph_executor_scratch, py::arg("set"),
              py::arg("floats"), kScratchDoc);
    });
    // A change of the effective state takes the graph lock and so can wait for the callback, hence
    // the Released guard. When the environment override is set, this call changes the stored
    // preference but not what the executor honours.
    out.emplace_back(287, [](EngineClass& c) {
        c.def("set_parallel_graph", locked, &AudioEngine::set_parallel_graph, py::arg("on"), Released(), kSetParallelDoc);
    });
    out.emplace_back(288, [](EngineClass& c) {
        c.def_property_readonly("parallel_graph_enabled", locked, &AudioEngine::parallel_graph_enabled,
                                "MP7b: the runtime preference.");
    });
    out.emplace_back(289, [](EngineClass& c) {
        c.def_property_readonly(
            "parallel_graph_effective", locked,
            [](const AudioEngine& e) {
                // The result is worked out on each read from the override and the preference
                // alone. With an override of 0 and the preference on, parallel_graph_enabled reads
                // true while this reads false. The session veto and the fault latch are not
                // inputs, so a true value does not promise that blocks run in parallel.
                return bindings::parallel_graph_effective(e.graph_executor().parallel_env_override(),
                                                          e.graph_executor().parallel_enabled());
            },
            kEffectiveDoc);
    });
    // The bound is in microseconds of estimated work, not of elapsed time. It also acts as the
    // floor under the entry fraction, so raising it can keep small sessions serial even when their
    // share of the budget is high.
    out.emplace_back(290, [](EngineClass& c) {
        c.def("set_parallel_graph_threshold_us", locked, &bindings::audio_engine_set_parallel_graph_threshold_us,
              py::arg("us"), kThresholdDoc);
    });
    out.emplace_back(291, [](EngineClass& c) {
        c.def("set_parallel_graph_fractions", locked, &bindings::audio_engine_set_parallel_graph_fractions, py::arg("enter"),
              py::arg("exit"), kFractionsDoc);
    });
    // The veto is independent of the preference: lifting it does not turn parallel execution on,
    // and switching the preference off does not lift it. It is meant for one session, so whoever
    // loads the next one has to set it again to suit that session's plug-ins.
    out.emplace_back(292, [](EngineClass& c) {
        c.def("set_parallel_graph_session_veto", locked, &bindings::audio_engine_set_parallel_graph_session_veto,
              py::arg("on"), kVetoDoc);
    });
    out.emplace_back(293, [](EngineClass& c) {
        c.def_property_readonly("parallel_graph_session_veto", locked, &bindings::audio_engine_parallel_graph_session_veto,
                                "MP7c: whether the correctness veto is set.");
    });
    // Nothing clears the latch by itself, so one stall has a lasting effect until this is called.
    // Look into the cause first, since clearing the latch removes the sign that a stall took
    // place.
    out.emplace_back(294, [](EngineClass& c) {
        c.def("clear_parallel_graph_fault_latch", locked, &AudioEngine::clear_parallel_graph_fault_latch,
              "MP7b: clear the latch a stall set. Diagnostic; never automatic.");
    });
    // Use this with the stream stopped. On a live stream the next callback replaces the number,
    // possibly before the code under test has read it.
    out.emplace_back(295, [](EngineClass& c) {
        c.def(
            "set_last_callback_us_for_test", locked, [](AudioEngine& e, double us) { e.set_last_callback_us_for_test(us); },
            py::arg("us"), kLastCallbackSeamDoc);
    });
    out.emplace_back(296, [](EngineClass& c) {
        c.def_property_readonly(
            "last_callback_us", locked, [](const AudioEngine& e) { return e.callback_stats().last_callback_us; },
            "Backlog #82: what the last whole callback took, microseconds.");
    });
    // This sets the reuse rule without touching the policy, so the two can disagree until the rule
    // is set back. A test should restore it, or the following blocks would be refused for parallel
    // execution and counted in plan_refusals.
    out.emplace_back(297, [](EngineClass& c) {
        c.def("set_graph_arena_reuse", locked, &AudioEngine::set_graph_arena_reuse, py::arg("reuse"), Released(),
              kArenaReuseDoc);
    });
    // Re-reserving an open pool waits for a parallel block in flight to end.
    out.emplace_back(298, [](EngineClass& c) {
        c.def("set_graph_executor_reserved_tasks", locked, &AudioEngine::set_graph_executor_reserved_tasks, py::arg("tasks"),
              Released(), kReservedTasksDoc);
    });
    // Calling this after set_graph_executor_reserved_tasks derives the geometry from the graph
    // again and so replaces the exact count that was set for a test.
    out.emplace_back(299, [](EngineClass& c) {
        c.def("reserve_graph_executor", locked, &AudioEngine::reserve_graph_executor, Released(), kReserveDoc);
    });
    // The call returns only when all iterations are done. Without the Released guard every other
    // Python thread, the user interface included, would stand still for the length of the
    // measurement.
    out.emplace_back(300, [](EngineClass& c) {
        c.def("graph_executor_wake_benchmark", locked, &AudioEngine::graph_executor_wake_benchmark, py::arg("iterations"),
              py::arg("period_us"), py::arg("kernel_iters"), Released(), kWakeBenchmarkDoc);
    });
    out.emplace_back(301, [](EngineClass& c) {
        c.def("graph_executor_cluster_probe", locked, &AudioEngine::graph_executor_cluster_probe, py::arg("rounds"),
              py::arg("kernel_iters"), Released(), kClusterProbeDoc);
    });
}

}  // namespace zendri::module
