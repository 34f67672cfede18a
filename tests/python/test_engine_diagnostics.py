"""AudioEngine statistics, telemetry, graph lock, command queue, profiler, graph report and executor members."""
import gc
import os
import subprocess
import sys
import threading
import time

import pytest

import zendri_engine as ze
from engine_test_support import (JACK_RATE, jack_device, open_jack_stream,  # noqa: F401 (jack_device is a fixture)
                                  wait_for)

JACK_FRAMES = 256  # the test server's block

# Registration order of this area's members (they interleave with other areas').
STATS = ["get_audio_stats", "reset_audio_stats", "graph_lock_acquire_count", "graph_lock_generation",
         "graph_lock_ack_generation", "deadline_miss_count", "silence_callback_count", "silence_frame_count",
         "graph_lock_window_count", "command_queue_depth_watermark", "callback_telemetry_count",
         "callback_telemetry_enabled", "last_callback_frame_count", "get_graph_lock_reason_totals",
         "get_graph_lock_windows", "get_callback_telemetry", "begin_graph_operation", "end_graph_operation"]
GRAPH = ["graph", "lock_audio_graph", "unlock_audio_graph", "command_drain_epoch", "timeline_generation",
        "clip_warp_generation", "mix_pdc_generation", "audio_clip_gate_generation", "graph_plan_generation",
        "structural_command_deferrals", "structural_commands_pending", "set_node_profiling",
        "node_profiling_enabled", "reset_node_profile", "node_profile_report", "set_idle_gating",
        "idle_gating_enabled", "set_plugin_sleep", "plugin_sleep_enabled", "reset_idle_report", "idle_report",
        "graph_process_refusal_count", "graph_plan_report", "graph_capacity_refusal_count", "buffer_arena_report",
        "graph_chain_report", "graph_chain_rows", "refresh_graph_chain_weights", "graph_executor_report",
        "reset_graph_executor_counters", "open_graph_executor", "open_graph_executor_unjoined",
        "close_graph_executor", "arm_graph_executor_wake_probe", "graph_executor_wake_probe",
        "graph_executor_scratch", "set_parallel_graph", "parallel_graph_enabled", "parallel_graph_effective",
        "set_parallel_graph_threshold_us", "set_parallel_graph_fractions", "set_parallel_graph_session_veto",
        "parallel_graph_session_veto", "clear_parallel_graph_fault_latch", "set_last_callback_us_for_test",
        "last_callback_us", "set_graph_arena_reuse", "set_graph_executor_reserved_tasks", "reserve_graph_executor",
        "graph_executor_wake_benchmark", "graph_executor_cluster_probe", "publish_graph_plan",
        "service_graph_plan", "command_queue_empty", "flush_command_queue", "flush_command_queue_locked",
        "offline_render_active", "structural_ops_rejected", "cancel_active_renders", "commands_dropped"]

SIGNATURES = {
    "get_audio_stats": ") -> zendri_engine.AudioStats",
    "get_graph_lock_reason_totals": ") -> dict",
    "get_graph_lock_windows": "since_seq: int = 0) -> List[zendri_engine.GraphLockWindow]",
    "get_callback_telemetry": "since_seq: int = 0) -> List[zendri_engine.CallbackTelemetry]",
    "begin_graph_operation": "operation_name: str, correlation_id: int = 0) -> int",
    "end_graph_operation": "correlation_id: int) -> None",
    "lock_audio_graph": "reason: zendri_engine.GraphLockReason = <GraphLockReason.ControlExplicit: 18>, "
                        "lock_site: str = 'python.lock_audio_graph') -> None",
    "publish_graph_plan": ") -> bool",
    "flush_command_queue_locked": ") -> bool",
    "set_node_profiling": "enabled: bool) -> None",
    "node_profile_report": ") -> zendri_engine.NodeProfileReport",
    "idle_report": ") -> zendri_engine.SleepReport",
    "graph_chain_rows": ") -> dict",
    "refresh_graph_chain_weights": ") -> int",
    "graph_executor_report": ") -> zendri_engine.GraphExecutorReport",
    "open_graph_executor": "workers: int) -> bool",
    "graph_executor_scratch": "set: int, floats: int) -> bool",
    "set_parallel_graph_fractions": "enter: float, exit: float) -> None",
    "set_last_callback_us_for_test": "us: float) -> None",
    "graph_executor_wake_benchmark": "iterations: int, period_us: int, kernel_iters: int) -> "
                                     "zendri_engine.GraphWakeBenchmark",
    "graph_executor_cluster_probe": "rounds: int, kernel_iters: int) -> zendri_engine.GraphClusterProbe",
}


@pytest.fixture
def engine():
    e = ze.AudioEngine()
    yield e
    e.close_graph_executor()
    e.shutdown()


def test_members_registered_in_order_with_their_signatures():
    names = list(vars(ze.AudioEngine))
    for group in (STATS, GRAPH):
        positions = [names.index(n) for n in group]
        assert positions == sorted(positions)
    for member, args in SIGNATURES.items():
        first = getattr(ze.AudioEngine, member).__doc__.splitlines()[0]
        assert first.startswith(f"{member}(self: zendri_engine.AudioEngine")
        assert first.endswith(args), member
    assert ze.AudioEngine.get_audio_stats.__doc__.splitlines()[-1] == \
        "Get current audio callback statistics (lock-free snapshot)"
    assert ze.AudioEngine.commands_dropped.__doc__.endswith("full (\u00a73.6 backpressure signal).")
    assert ze.AudioEngine.command_queue_empty.__doc__ == \
        "True when the UI\u2192audio command queue holds no pending commands."
    read_write = {"callback_telemetry_enabled"}
    for name in STATS + GRAPH:
        member = getattr(ze.AudioEngine, name)
        if isinstance(member, property):
            assert (member.fset is not None) == (name in read_write), name
    assert ze.AudioEngine.consume_plugin_diagnostics.__doc__.endswith(
        "Drain pending plugin RT diagnostics; returns a list of '<plugin>: <diag>' strings (empty when nothing "
        "pending).\n")


def test_lock_windows_totals_and_their_ring(engine):
    e = engine
    assert e.get_graph_lock_reason_totals() == {} and e.get_graph_lock_windows() == []
    generation, acquired = e.graph_lock_generation, e.graph_lock_acquire_count
    e.lock_audio_graph()
    e.lock_audio_graph(ze.GraphLockReason.TempoChange, "nested.site")  # rides on the open window
    assert e.graph_lock_generation == generation + 1
    e.unlock_audio_graph()
    assert e.graph_lock_window_count == 0
    e.unlock_audio_graph()
    assert e.graph_lock_window_count == 1 and e.graph_lock_acquire_count == acquired + 1
    [w] = e.get_graph_lock_windows()
    assert (w.reason_name, w.lock_site, w.acquisition_count) == ("control_explicit", "python.lock_audio_graph", 2)
    assert w.nested_reason_names == ["tempo_change", "control_explicit"]
    assert w.participant_lock_sites == ["python.lock_audio_graph", "nested.site"]
    assert e.get_graph_lock_reason_totals() == {"control_explicit": {"windows": 1, "silence_callbacks": 0}}
    assert list(e.get_graph_lock_reason_totals()["control_explicit"]) == ["windows", "silence_callbacks"]
    assert e.get_graph_lock_windows(since_seq=w.seq) == []

    for _ in range(69):
        e.lock_audio_graph(ze.GraphLockReason.RoutingEdit)
        e.unlock_audio_graph()
    windows = e.get_graph_lock_windows()
    assert [x.seq for x in windows] == list(range(7, 71))  # the newest 64, oldest first
    assert [x.seq for x in e.get_graph_lock_windows(68)] == [69, 70]
    totals = e.get_graph_lock_reason_totals()
    assert list(totals) == ["routing_edit", "control_explicit"]  # ascending reason order
    assert totals["routing_edit"]["windows"] == 69

    with pytest.raises(TypeError):
        e.lock_audio_graph(18)
    with pytest.raises(TypeError):
        e.get_graph_lock_windows(-1)
    assert e.graph_lock_window_count == 70


def test_graph_operations_tag_lock_windows_per_thread(engine):
    e = engine
    outer = e.begin_graph_operation("project.load")
    assert outer > 0 and e.begin_graph_operation("inner", 999) == outer  # nested scopes inherit
    e.lock_audio_graph(lock_site="load.site")
    e.unlock_audio_graph()
    e.end_graph_operation(outer)
    e.end_graph_operation(outer)
    [w] = e.get_graph_lock_windows()
    assert (w.operation_id, w.operation_name) == (outer, "project.load")
    assert e.begin_graph_operation("other") == outer + 1  # a fresh id once the scopes have ended
    e.end_graph_operation(outer + 1)
    assert e.begin_graph_operation("explicit", correlation_id=5000) == 5000
    assert e.begin_graph_operation("after") == 5000
    # Another thread has scopes of its own: it gets a new id, not the open one.
    seen = []
    t = threading.Thread(target=lambda: seen.append(e.begin_graph_operation("worker")))
    t.start()
    t.join()
    assert seen == [5001]
    e.end_graph_operation(5000)
    e.end_graph_operation(5000)
    with pytest.raises(TypeError):
        e.begin_graph_operation("x", -1)


def test_command_queue_fence_drops_and_statistics(engine):
    e = engine
    assert e.command_queue_empty and e.commands_dropped == 0 and e.command_queue_depth_watermark == 0
    epoch = e.command_drain_epoch
    for _ in range(255):
        e.cmd_play()
    assert not e.command_queue_empty and e.command_queue_depth_watermark == 255
    # No callback drains a stopped engine's ring: a full one is drained here, and nothing is lost.
    e.cmd_play()
    e.cmd_stop()
    assert e.commands_dropped == 0 and e.command_queue_depth_watermark == 255
    assert e.command_drain_epoch >= epoch + 32  # at most 8 commands per drain pass
    assert e.flush_command_queue_locked() is False and not e.command_queue_empty  # not locked: no-op
    assert e.flush_command_queue() is True and e.command_queue_empty
    assert not e.transport.is_playing  # the stop, queued last, was applied last
    e.cmd_play()
    e.lock_audio_graph()
    assert e.flush_command_queue_locked() is True and e.command_queue_empty
    e.unlock_audio_graph()
    assert isinstance(e.get_audio_stats(), ze.AudioStats)
    e.reset_audio_stats()
    assert e.command_queue_depth_watermark == 0 and e.deadline_miss_count == 0
    assert e.graph_lock_window_count == 1 and e.commands_dropped == 0
    assert (e.structural_command_deferrals, e.structural_commands_pending) == (0, False)
    assert (e.offline_render_active, e.structural_ops_rejected) == (False, 0)
    e.cancel_active_renders()  # nothing in flight


def test_publication_generations_reach_the_engine(engine):
    e = engine
    assert (e.clip_warp_generation, e.mix_pdc_generation, e.audio_clip_gate_generation) == (0, 0, 0)
    timeline = e.timeline_generation
    e.cmd_set_tempo_map([(0.0, 90.0)], [])
    assert e.timeline_generation == timeline + 1  # published at once with the stream stopped
    plan = e.graph_plan_generation
    assert e.publish_graph_plan() is True
    assert e.graph_plan_generation == plan + 1 == e.graph.plan_generation == e.graph_plan_report().plan_generation
    assert e.service_graph_plan() is False  # nothing held, topology clean
    assert e.graph_process_refusal_count == 0 and e.graph_capacity_refusal_count == 0


def test_graph_reference_keeps_the_engine_alive():
    e = ze.AudioEngine()
    g = e.graph
    assert e.graph is g or e.graph.node_count == g.node_count
    nodes = g.node_count
    assert nodes > 0  # the engine's fixed system nodes
    del e
    gc.collect()
    assert g.node_count == nodes and g.plan_report().nodes >= 0


def test_chain_rows_describe_the_published_plan(engine):
    e = engine
    e.publish_graph_plan()
    rows = e.graph_chain_rows()
    assert list(rows) == ["rows", "downstream", "terminal_slots", "root_order", "sched_order", "valid",
                          "generation", "topology_generation"]
    report = e.graph_chain_report()
    table = rows["rows"]
    assert rows["valid"] is True and len(table) == report.nodes > 0
    assert len(rows["downstream"]) == len(rows["sched_order"]) == report.dependencies
    assert [r["node_id"] for r in table] == e.graph.processing_order_ids
    assert rows["topology_generation"] == report.topology_generation
    assert list(table[0]) == ["slot", "node_id", "init_refcount", "first_downstream", "downstream_count", "terminal",
                              "weight_us", "weight_blocks", "bottom_us"]
    # The spans, reference counts, terminals and roots agree with each other.
    down = rows["downstream"]
    for slot, r in enumerate(table):
        span = slice(r["first_downstream"], r["first_downstream"] + r["downstream_count"])
        assert r["slot"] == slot and all(d > slot for d in down[span])
        assert sorted(down[span]) == sorted(rows["sched_order"][span])
        assert r["init_refcount"] == down.count(slot)
        assert r["terminal"] is (r["downstream_count"] == 0)
        assert (r["weight_us"], r["weight_blocks"], r["bottom_us"]) == (0.0, 0, 0.0)  # never profiled
    assert rows["terminal_slots"] == [r["slot"] for r in table if r["terminal"]]
    assert rows["root_order"] == [r["slot"] for r in table if r["init_refcount"] == 0]  # equal costs: slot order
    assert e.refresh_graph_chain_weights() == 0
    assert e.graph_chain_rows()["generation"] == rows["generation"]
    assert e.graph_chain_report().weight_refreshes == report.weight_refreshes + 1
    arena = e.buffer_arena_report()
    assert arena.slots == len(table) and arena.faults == 0


def test_profiler_idle_gate_and_plugin_sleep_switches(engine):
    e = engine
    assert e.node_profiling_enabled is False
    assert e.idle_gating_enabled is True and e.plugin_sleep_enabled is True
    epoch = e.node_profile_report().epoch
    e.set_node_profiling(enabled=True)
    report = e.node_profile_report()
    assert e.node_profiling_enabled and report.enabled and report.epoch > epoch
    e.reset_node_profile()
    assert e.node_profile_report().epoch == report.epoch + 1 and e.node_profiling_enabled
    e.set_node_profiling(False)
    assert not e.node_profile_report().enabled

    sleep = e.idle_report()
    assert isinstance(sleep, ze.SleepReport) and sleep.enabled
    e.reset_idle_report()
    assert e.idle_report().epoch == sleep.epoch + 1
    e.set_idle_gating(False)
    assert e.idle_gating_enabled is False and e.idle_report().enabled is False
    e.set_idle_gating(True)
    e.set_plugin_sleep(False)
    try:
        assert e.plugin_sleep_enabled is False
        assert ze.AudioEngine().plugin_sleep_enabled is False  # process-wide
    finally:
        e.set_plugin_sleep(True)
    with pytest.raises(TypeError):
        e.set_node_profiling()


def test_environment_switches_at_construction():
    code = ("import zendri_engine as ze; e = ze.AudioEngine(); e.set_parallel_graph(True); "
            "print(e.node_profiling_enabled, e.idle_gating_enabled, e.plugin_sleep_enabled, "
            "e.parallel_graph_enabled, e.parallel_graph_effective)")
    env = dict(os.environ, ZENDRI_NODE_PROFILER="1", ZENDRI_IDLE_GATING="0", ZENDRI_PLUGIN_SLEEP="0",
               ZENDRI_PARALLEL_GRAPH="0")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "False", "False", "True", "False"]
    env.update(ZENDRI_IDLE_GATING="00", ZENDRI_PLUGIN_SLEEP="off", ZENDRI_PARALLEL_GRAPH="1")
    code = code.replace("set_parallel_graph(True)", "set_parallel_graph(False)")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True", "True", "False", "True"]


def test_executor_lifecycle_scratch_and_counters(engine):
    e = engine
    assert e.open_graph_executor(workers=2) is True
    assert e.open_graph_executor(2) is False and e.open_graph_executor_unjoined(2) is False
    r = e.graph_executor_report()
    assert r.open and r.workers == 2 and r.threads_started == 2 and r.scratch_sets >= 3
    per_set = r.scratch_floats_per_set
    assert e.graph_executor_scratch(set=0, floats=per_set) is True
    assert e.graph_executor_scratch(r.scratch_sets, 1) is False
    assert e.graph_executor_scratch(0, per_set + 1) is False
    assert e.graph_executor_report().scratch_refusals == r.scratch_refusals + 2
    with pytest.raises(TypeError):
        e.graph_executor_scratch(-1, 1)
    with pytest.raises(TypeError):
        e.open_graph_executor(2 ** 32)

    e.arm_graph_executor_wake_probe(True)
    assert e.graph_executor_report().wake_probe_armed and e.graph_executor_wake_probe().armed
    e.arm_graph_executor_wake_probe(on=False)
    assert not e.graph_executor_wake_probe().armed

    e.set_graph_executor_reserved_tasks(tasks=5)
    assert e.graph_executor_report().reserved_tasks == 5
    e.reserve_graph_executor()
    assert e.graph_executor_report().reserved_tasks >= 256

    bench = e.graph_executor_wake_benchmark(iterations=20, period_us=100, kernel_iters=100)
    assert isinstance(bench, ze.GraphWakeBenchmark) and bench.valid and bench.iterations == 20 and bench.workers == 2
    probe = e.graph_executor_cluster_probe(rounds=3, kernel_iters=100)
    assert probe.valid and len(probe.worker_ratio) == 2

    e.reset_graph_executor_counters()
    r = e.graph_executor_report()
    assert r.scratch_refusals == 0 and (r.threads_started, r.open_count) == (2, 1)  # lifecycle totals stay
    e.close_graph_executor()
    e.close_graph_executor()
    r = e.graph_executor_report()
    assert not r.open and r.threads_joined == 2 and r.close_count >= 1
    assert e.graph_executor_scratch(0, 1) is False  # a closed pool hands out nothing
    assert e.open_graph_executor_unjoined(1) is True and e.graph_executor_report().workers == 1


def test_parallel_policy_members(engine):
    e = engine
    assert e.parallel_graph_enabled is True and e.parallel_graph_effective is True  # the engine starts with it on
    windows = e.graph_lock_window_count
    e.set_parallel_graph(on=False)
    assert e.parallel_graph_enabled is False and e.parallel_graph_effective is False
    # Flipping the effective state re-assigned the arena under the graph lock.
    assert e.get_graph_lock_reason_totals()["executor_policy"]["windows"] == 1
    assert e.graph_lock_window_count == windows + 1 and e.buffer_arena_report().reuse_enabled
    e.set_parallel_graph(False)
    assert e.graph_lock_window_count == windows + 1  # no flip, no window
    e.set_graph_arena_reuse(reuse=False)
    assert not e.buffer_arena_report().reuse_enabled and e.graph_lock_window_count == windows + 2
    assert e.get_graph_lock_windows()[-1].lock_site == "set_graph_arena_reuse"

    e.set_parallel_graph_threshold_us(us=275.0)
    e.set_parallel_graph_fractions(enter=0.6, exit=0.9)
    r = e.graph_executor_report()
    assert (r.parallel_threshold_us, r.parallel_enter_fraction, r.parallel_exit_fraction) == (275.0, 0.6, 0.6)
    assert e.parallel_graph_session_veto is False
    e.set_parallel_graph_session_veto(True)
    assert e.parallel_graph_session_veto is True and e.graph_executor_report().parallel_session_veto
    e.set_parallel_graph_session_veto(on=False)
    assert e.parallel_graph_session_veto is False
    e.clear_parallel_graph_fault_latch()
    assert e.graph_executor_report().parallel_fault_latched is False

    assert e.last_callback_us == 0.0
    e.set_last_callback_us_for_test(us=1234.5)
    assert e.last_callback_us == 1234.5
    with pytest.raises(TypeError):
        e.set_parallel_graph_fractions(0.5)


def test_callback_measurements_on_a_real_device(jack_device):
    e = ze.AudioEngine()
    e.initialize()
    try:
        open_jack_stream(e, frames_per_buffer=JACK_FRAMES)
        e.start()
        assert wait_for(lambda: e.callback_telemetry_count > 8)
        assert e.last_callback_frame_count == JACK_FRAMES and e.last_callback_us > 0.0
        records = e.get_callback_telemetry()
        assert 0 < len(records) <= 4096
        seqs = [r.seq for r in records]
        assert seqs == sorted(seqs) and seqs[-1] <= e.callback_telemetry_count
        assert all(r.frame_count == JACK_FRAMES and r.sample_rate == JACK_RATE for r in records)
        assert [r.seq for r in e.get_callback_telemetry(since_seq=seqs[-2])][0] == seqs[-1]
        assert e.get_audio_stats().callback_count > 0
        assert e.flush_command_queue() is False  # the audio thread owns the queue

        # A lock on a live stream waits for the callback's acknowledgement, then silences it.
        silence_before = e.silence_callback_count
        e.lock_audio_graph(ze.GraphLockReason.PresetLoad, "diag.test")
        assert e.graph_lock_ack_generation == e.graph_lock_generation
        assert wait_for(lambda: e.silence_callback_count >= silence_before + 4)
        e.cmd_play()
        assert e.flush_command_queue_locked() is True and e.command_queue_empty
        e.unlock_audio_graph()
        w = e.get_graph_lock_windows()[-1]
        assert (w.reason_name, w.lock_site) == ("preset_load", "diag.test")
        assert w.silence_callbacks >= 4 and w.silence_frames == w.silence_callbacks * JACK_FRAMES
        assert w.held_ms > 0.0 and w.sample_rate == JACK_RATE
        totals = e.get_graph_lock_reason_totals()["preset_load"]
        assert totals == {"windows": 1, "silence_callbacks": w.silence_callbacks}
        frames = e.silence_frame_count
        assert frames >= w.silence_frames
        e.reset_audio_stats()
        assert e.silence_frame_count == frames and e.graph_lock_window_count >= 1  # never reset

        plan = e.graph_plan_generation
        assert e.publish_graph_plan() is True and e.graph_plan_generation == plan + 1  # live at a block boundary

        # Profiling a running graph gives the chain its weights.
        e.set_node_profiling(True)
        assert wait_for(lambda: any(r.stat.blocks > 4 for r in e.node_profile_report().rows if r.scope == "node"))
        assert e.refresh_graph_chain_weights() > 0
        rows = e.graph_chain_rows()
        assert any(r["weight_blocks"] > 0 for r in rows["rows"])
        assert all(r["bottom_us"] >= r["weight_us"] for r in rows["rows"])
        e.set_node_profiling(False)

        e.callback_telemetry_enabled = False
        assert e.callback_telemetry_enabled is False
        time.sleep(0.02)
        count = e.callback_telemetry_count
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 4)
        assert e.callback_telemetry_count == count
        e.callback_telemetry_enabled = True
        assert wait_for(lambda: e.callback_telemetry_count > count)
        e.stop()
        e.close_stream()
    finally:
        e.shutdown()
