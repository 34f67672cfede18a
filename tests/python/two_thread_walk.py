"""Random pairs of engine members run at once on two threads, against a prepared engine on a JACK stream.

The members are the engine's and those of what it hands out or adopts (its scheduler, graph, transport, tempo
map, an edit scope, plug-in nodes, a launcher), found by enumeration (surface_walk.members), so a member added
later joins the walk by itself. Each gets valid arguments from the makers below: first one made for the member,
then one for its parameter's name and type, then one for its name alone. A member whose parameter has no maker
is listed by `missing()` and fails the suite, so the table keeps up with the module.

Run as a script it is the worker of one walk, in its own process:

    two_thread_walk.py <device index> <sample rate> <seed> <pairs>

It prints the seed, then each pair before it runs and each outcome after it, so a crash or a hang names its pair.
An offline render runs during the middle third of the pairs. Every call must return or raise a clear Python
exception; "FAULT" lines name the others. Destructive members (shutdown, close_stream, destroy_*) are part of
the walk. Afterwards the engine is prepared again and must start, play finite, non-silent audio, stop and close;
the last line is then "walk ok"."""
import faulthandler
import gc
import math
import os
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import zendri_engine as ze

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import surface_walk  # noqa: E402
from engine_test_support import listed_jack_device  # noqa: E402

BUILD = Path(os.environ.get("ZENDRI_BUILD_DIR", "build"))
WORKER = BUILD / "engine" / "hosting" / "zendri_sandbox_test_worker"
CONTROL_PLUGIN = BUILD / "test-plugins" / "zendri_test_control_plugin.clap"
UUID = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"
RATE = 48000
BUS = 101
TRACKS = 4

# The rule's classes: the engine and what it hands out or adopts. Each maps to the instance a call uses.
GROUPS = ["AudioEngine", "AudioEngine.DeviceEditScope", "EventScheduler", "AudioGraph", "Transport", "TempoMap",
          "PluginNode", "LiveLauncher"]

# Members that change the stream, the device or what the callback walks: each slot of a pair picks one of these
# a third of the time, so they meet each other (and everything else) far more often than a uniform draw would.
FOCUS = ["AudioEngine." + m for m in (
    "start", "stop", "open_stream", "close_stream", "halt_stream_after_device_loss", "refresh_device_list",
    "initialize", "shutdown", "open_graph_executor", "close_graph_executor", "set_graph_executor_reserved_tasks",
    "reconfigure_processing", "start_midi_capture", "stop_midi_capture", "drain_captured_midi",
    "device_edit_scope", "flush_command_queue", "cmd_create_bus", "cmd_remove_bus", "setup_track_nodes",
    "destroy_all_plugin_chains", "destroy_all_audio_file_nodes", "render_test_block")] + [
    "EventScheduler.add_events", "EventScheduler.clear", "AudioGraph.sort", "TempoMap.set_changes",
    "Transport.seek_to_beat", "LiveLauncher.prepare_tempo", "LiveLauncher.add_clip", "PluginNode.set_parameter"]

# The exceptions a refusal may raise. Their message must say something.
CLEAR = (RuntimeError, ValueError, TypeError, IndexError, KeyError)


def _synth_path():
    found = sorted(BUILD.glob("**/libzendri_synth.so"))
    return str(found[0]) if found else ""


def tone(seconds=20.0):
    t = np.arange(int(seconds * RATE)) / RATE
    mono = (0.5 * np.sin(2 * np.pi * 441.0 * t)).astype(np.float32)
    return np.repeat(mono[:, None], 2, axis=1)


def note(beat=0.5, kind=None):
    ev = ze.ScheduledEvent()
    ev.type = kind if kind is not None else ze.EventType.NoteOn
    ev.beat_position, ev.sample_position = beat, int(beat * RATE / 2)
    ev.data1, ev.data2 = 60, 100
    return ev


class Prepared:
    """The engine and the ids the makers hand out; `prepare` (re)builds what the walk may have taken apart."""

    def __init__(self, device, rate):
        self.device, self.rate = device, rate
        self.tmp = Path(tempfile.mkdtemp(prefix="walk88-"))
        (self.tmp / "Worker.vst3").mkdir()
        import soundfile
        soundfile.write(str(self.tmp / "tone.wav"), tone(1.0), RATE)
        (self.tmp / "bank.sfz").write_text("<region> sample=tone.wav pitch_keycenter=60 amp_veltrack=0\n")
        self.wav, self.bank = str(self.tmp / "tone.wav"), str(self.tmp / "bank.sfz")
        self.tone = tone()
        self.clip_print = tone(0.05)
        self.e = ze.AudioEngine()
        self.rng = random.Random(0)
        self.nodes = {}
        self.held = {}
        self.clip = 0
        self.midi_source = 0

    def prepare(self, stream=True):
        e = self.e
        e.initialize()
        e.set_channel_strip_count(TRACKS)
        e.setup_track_nodes(TRACKS)
        e.cmd_create_bus(BUS, "walk")
        e.cmd_create_bus(BUS + 1, "walk2")
        self.clip = e.create_audio_file_node(self.tone.tobytes(), 2, RATE, 0.0, 40.0, 0.0, 1.0, 0)
        self._make_nodes()
        self.midi_source = e.midi_create_test_source("walk")
        e.event_scheduler.add_events([note(b / 2) for b in range(8)])
        if stream:
            self.device = listed_jack_device(e)
            e.open_stream(device_index=self.device, sample_rate=self.rate, frames_per_buffer=256)
            # The launcher runs at the device's rate: the engine adopts it through a program.
            self.launcher = ze.LiveLauncher(int(e.sample_rate), 120.0, 4.0, [0.0])
            self.launcher.add_clip(0, self.clip_print, 1.0, True, False)
            self.program = ze.LiveProgram(self.launcher)
            e.set_live_program(self.program)
            e.start()
            e.cmd_play()
            e.flush_command_queue()

    def _make_nodes(self):
        """The plug-ins a walk needs and no longer has: a sandboxed worker, the native synth, and the EQ and
        control plug-ins of our own, each in a chain."""
        e = self.e
        makers = {}
        if WORKER.is_file():
            makers["worker"] = (lambda: e.create_sandboxed_plugin_node(
                str(self.tmp / "Worker.vst3"), "plain", str(WORKER), "/nowhere"), ze.PluginTarget.Channel, 2)
        if _synth_path():
            makers["synth"] = (lambda: e.publish_prepared_plugin_node(e.prepare_native_plugin_node(
                _synth_path(), "studio.zendri.synth", UUID)), ze.PluginTarget.Channel, 1)
        if CONTROL_PLUGIN.is_file():
            makers["eq"] = (lambda: e.create_plugin_node(str(CONTROL_PLUGIN), "test.eq"), ze.PluginTarget.Bus, BUS)
            makers["control"] = (lambda: e.create_plugin_node(str(CONTROL_PLUGIN), "test.control"), None, 0)
        for kind, (make, target, target_id) in makers.items():
            if kind in self.nodes and e.plugin_node(self.nodes[kind]) is not None:
                continue
            self.nodes[kind] = make()
            if target is not None:
                e.cmd_insert_plugin(target, target_id, 0, self.nodes[kind])
        e.flush_command_queue()
        for node_id in self.nodes.values():
            if e.plugin_node(node_id) is not None:
                self.held[node_id] = e.plugin_node(node_id)

    def revive(self):
        """What the walk took apart, built again, so the later pairs call members of a working engine."""
        e = self.e
        if not e.is_initialized:
            e.initialize()
        if e.channel_strip_count < TRACKS:
            e.set_channel_strip_count(TRACKS)
            e.setup_track_nodes(TRACKS)
        if e.audio_file_node(self.clip) is None:
            self.clip = e.create_audio_file_node(self.tone.tobytes(), 2, RATE, 0.0, 40.0, 0.0, 1.0, 0)
        if any(e.plugin_node(node_id) is None for node_id in self.nodes.values()):
            self._make_nodes()
        if not e.is_running:
            try:
                e.open_stream(device_index=self.device, sample_rate=self.rate, frames_per_buffer=256)
            except RuntimeError as exc:
                if str(exc) != "Stream already open":
                    raise
            e.start()

    # What a call of each group runs on. Fetched at each call: a member may have replaced or retired it.
    def instance(self, group):
        e = self.e
        if group == "AudioEngine":
            return e
        if group == "EventScheduler":
            return e.event_scheduler
        if group == "AudioGraph":
            return e.graph
        if group == "Transport":
            return e.transport
        if group == "TempoMap":
            return e.tempo_map
        if group == "PluginNode":
            # A node the walk destroyed stays readable through the object handed out before.
            node_id = self.node()
            found = e.plugin_node(node_id) or self.held.get(node_id)
            return found if found is not None else next(iter(self.held.values()))
        if group == "LiveLauncher":
            return self.launcher
        raise KeyError(group)

    def node(self, kind=None):
        if kind is not None:
            return self.nodes.get(kind, 0)
        return self.rng.choice(sorted(self.nodes.values())) if self.nodes else 0

    def placeholder(self):
        return self.e.prepare_offline_plugin_placeholder_node("/gone/Gone.vst3", "gone", "VST3", "Gone",
                                                             "not installed", False, False)


# --- makers ------------------------------------------------------------------------------------------------------

def _ignore(*_):
    return None


# Whole argument lists of members whose parameters are positional or mean something of their own.
ARGS = {
    "AudioEngine.open_stream": lambda p: dict(device_index=p.device, sample_rate=p.rate, frames_per_buffer=256),
    "AudioEngine.reconfigure_processing": lambda p: (p.rate, 256),
    "AudioEngine.begin_track_mix_gesture": lambda p: (0, 0, 0.8),
    "AudioEngine.set_track_mix_gesture": lambda p: (0, 0, 0.8),
    "AudioEngine.end_track_mix_gesture": lambda p: (0, 0, 0.8),
    "AudioEngine.set_live_switch": lambda p: (0, 0, 0),
    "AudioEngine.configure_offline_outputs": lambda p: (2,),
    "AudioEngine.print_stage_block": lambda p: (256,),
    "AudioEngine.set_controller_links": lambda p: ([],),
    "AudioEngine.attach_native_editor": lambda p: (p.node("synth"), UUID),
    "AudioEngine.native_editor_note": lambda p: (p.node("synth"), 60, True, 100),
    "AudioEngine.submit_native_pattern": lambda p: (p.node("synth"), [(0, 60, 100, 0.5)] * 16, 0),
    "AudioEngine.submit_native_patch": lambda p: (p.node("synth"), p.e.snapshot_native_patch(p.node("synth"))),
    "AudioEngine.attach_native_effect": lambda p: (p.node("eq"),),
    "AudioEngine.eq_command": lambda p: (p.node("eq"), 0, p.e.eq_observe(p.node("eq"))["epoch"], 0),
    "AudioEngine.eq_observe": lambda p: (p.node("eq"),),
    "AudioEngine.eq_state": lambda p: (p.node("eq"),),
    "AudioEngine.eq_parameters": lambda p: (p.node("eq"),),
    "AudioEngine.eq_owner": lambda p: (p.node("eq"),),
    "AudioEngine.eq_control_available": lambda p: (p.node("eq"),),
    "AudioEngine.eq_pump_stopped": lambda p: (p.node("eq"),),
    "AudioEngine.eq_receipt": lambda p: (p.node("eq"), 0, 0),
    "AudioEngine.eq_export_preset": lambda p: (p.node("eq"), b""),
    "AudioEngine.eq_factory_preset": lambda p: (p.node("eq"), 0),
    "AudioEngine.eq_subscribe": lambda p: (p.node("eq"), 0, 0, 0, False),
    "AudioEngine.eq_spectrum": lambda p: (p.node("eq"), 0),
    "AudioEngine.eq_restore": lambda p: (p.node("eq"), p.e.eq_state(p.node("eq"))),
    "AudioEngine.insert_device_node": lambda p: (ze.PluginTarget.Channel, 3, 0, p.placeholder()),
    "AudioEngine.bypass_device_node": lambda p: (p.node(), False),
    "AudioEngine.replace_device_node": lambda p: (ze.PluginTarget.Channel, 1, 0, p.node("synth"), p.placeholder()),
    "AudioEngine.move_device_node": lambda p: (p.node("worker"), ze.PluginTarget.Channel, 2, 0,
                                               ze.PluginTarget.Channel, 3, 0),
    "AudioEngine.renumber_channel_strips": lambda p: (list(range(TRACKS)), TRACKS),
    "AudioEngine.replace_device_sidechains": lambda p: ([],),
    "AudioEngine.apply_device_sidechains": lambda p: ([], []),
    "AudioEngine.set_sidechain_answer": lambda p: (None,),
    "AudioEngine.set_show_capture": lambda p: (None,),
    "AudioEngine.set_show_return": lambda p: (None,),
    "AudioEngine.set_stage_sync": lambda p: (None,),
    "AudioEngine.set_live_instrument_rig": lambda p: (None,),
    "AudioEngine.set_live_program": lambda p: (p.program,),
    "AudioEngine.cmd_set_track_audibility": lambda p: ([False] * TRACKS, [False] * TRACKS,
                                                       p.e.track_audibility_status()[0]),
    "AudioEngine.swap_prepared_plugin_node": lambda p: (ze.PluginTarget.Channel, 3, 0, 0, p.placeholder()),
    "AudioEngine.start_multitrack_recording": lambda p: ([],),
    "AudioEngine.process_plugin_block": lambda p: (p.node(), np.zeros((256, 2), np.float32)),
    "AudioEngine.create_audio_file_node": lambda p: (p.clip_print.tobytes(), 2, RATE, 0.0, 1.0, 0.0, 0.5),
    "AudioEngine.create_audio_file_node_from_file": lambda p: (p.wav, 0.0, 1.0, 0.0, 1.0),
    "AudioEngine.create_plugin_node": lambda p: (str(CONTROL_PLUGIN), "test.control"),
    "AudioEngine.prepare_plugin_node": lambda p: (str(CONTROL_PLUGIN), "test.control"),
    "AudioEngine.create_sandboxed_plugin_node": lambda p: (str(p.tmp / "Worker.vst3"), "plain", str(WORKER),
                                                           "/nowhere"),
    "AudioEngine.prepare_sandboxed_plugin_node": lambda p: (str(p.tmp / "Worker.vst3"), "plain", str(WORKER),
                                                            "/nowhere"),
    "AudioEngine.prepare_native_plugin_node": lambda p: (_synth_path(), "studio.zendri.synth", UUID),
    "AudioEngine.publish_prepared_plugin_node": lambda p: (p.placeholder(),),
    "AudioEngine.restore_prepared_plugin_state": lambda p: (p.placeholder(),),
    "AudioEngine.zendri_control_apply": lambda p: (p.node("control"), "{}"),
    "AudioEngine.load_clap_preset": lambda p: (p.node("control"), 0, "/nowhere/preset"),
    "AudioEngine.midi_out_set_routes": lambda p: ([],),
    "AudioEngine.cmd_set_routing": lambda p: (0, BUS, False),
    "AudioEngine.cmd_remove_routing": lambda p: (0, BUS, False),
    "AudioEngine.cmd_set_sidechain_route": lambda p: (BUS + 1, p.node("eq")),
    "AudioEngine.cmd_set_plugin_output_route": lambda p: (p.node("synth"), BUS),
    "AudioEngine.cmd_set_bus_sidechain": lambda p: (BUS, ze.SidechainSourceType.ChannelStrip, 0),
    "AudioEngine.cmd_insert_plugin": lambda p: (ze.PluginTarget.Channel, 3, 0, p.node()),
    "AudioEngine.cmd_remove_plugin": lambda p: (ze.PluginTarget.Channel, 3, 0),
    "AudioEngine.cmd_set_clip_warp": lambda p: (p.clip, [(0.0, 0.0), (4.0, 2.0)]),
    "AudioEngine.audio_file_node": lambda p: (p.clip,),
    "AudioEngine.destroy_audio_file_node": lambda p: (p.clip,),
    "AudioEngine.create_latency_test_node": lambda p: (900001, 64),
    "AudioEngine.latency_test_node": lambda p: (900001,),
    "AudioEngine.destroy_latency_test_node": lambda p: (900001,),
    "AudioEngine.set_audio_clip_strips": lambda p: ([(p.clip, 0)],),
    "AudioEngine.cmd_publish_audio_clip_gates": lambda p: ([p.clip],),
    "AudioEngine.audio_file_streams": lambda p: (p.wav,),
    "AudioEngine.pin_audio_media": lambda p: (p.wav, "walk"),
    "AudioEngine.set_midi_output": lambda p: (0,),
    "AudioEngine.midi_send_test_raw": lambda p: (p.midi_source, [0x90, 60, 100]),
    "AudioEngine.midi_send_ump": lambda p: (p.midi_source, [0x20903C64]),
    "AudioEngine.graph_executor_wake_benchmark": lambda p: (20, 10, 100),
    "AudioEngine.graph_executor_cluster_probe": lambda p: (4, 10),
    "AudioEngine.inject_device_event_for_test": lambda p: (p.rng.choice(
        ["stream_died", "device_gone", "default_output_changed", "sample_rate_changed"]), p.rate),
    "AudioEngine.lock_audio_graph": lambda p: (),
    "AudioEngine.set_audio_stream_reader_paused": lambda p: (False,),
    "AudioEngine.set_test_output_channels": lambda p: (2,),
    "AudioEngine.set_channel_strip_count": lambda p: (TRACKS,),
    "AudioEngine.setup_track_nodes": lambda p: (TRACKS,),
    "AudioEngine.cmd_setup_track_nodes": lambda p: (TRACKS,),
    "AudioEngine.prepare_track_nodes": lambda p: (TRACKS,),
    "AudioEngine.set_midi_control_inputs": lambda p: ([],),
    "AudioEngine.cmd_set_master_gain": lambda p: (0.9,),
    "AudioGraph.add_node": lambda p: (p.e.graph.get_node(p.clip) if hasattr(p.e.graph, "get_node") else None,),
    "AudioGraph.connect": lambda p: (p.clip, 1500),
    "AudioGraph.disconnect": lambda p: (p.clip, 1500),
    "Transport.__init__": lambda p: (ze.TempoMap(),),
    "LiveLauncher.__init__": lambda p: (int(p.rate), 120.0, 4.0, [0.0]),
    "LiveLauncher.add_clip": lambda p: (0, p.clip_print, 1.0, True, False),
    "LiveLauncher.arrange": lambda p: (0, [0.0], [0]),
    "LiveLauncher.scene": lambda p: ([0],),
    "LiveLauncher.set_tempos": lambda p: ([120.0], [120.0]),
    "LiveLauncher.has_tempo": lambda p: (90.0,),
    "LiveLauncher.prepare_tempo": lambda p: (p.rng.choice([90.0, 120.0]),),
    "LiveLauncher.request": lambda p: (p.rng.choice([0, 1, 2]), 0, 0),
    "LiveLauncher.record": lambda p: (str(p.tmp / "launch.wav"),),
    "LiveLauncher.monitor": lambda p: (False,),
    "PluginNode.begin_parameter_gesture": lambda p: (0,),
    "PluginNode.end_parameter_gesture": lambda p: (0,),
    "PluginNode.resume_parameter_automation": lambda p: (0, 0.5),
    "PluginNode.set_component_state": lambda p: (p.instance("PluginNode").get_component_state(),),
    "PluginNode.set_controller_state": lambda p: (p.instance("PluginNode").get_controller_state(),),
    "PluginNode.open_editor": lambda p: (0,),
    "PluginNode.attach_editor_view": lambda p: (0,),
}

# Members whose call is more than arguments: each runs a balanced use, so a hold never outlives its call.
CALLS = {
    "AudioEngine.lock_audio_graph": lambda p: (p.e.lock_audio_graph(), p.e.unlock_audio_graph()),
    "AudioEngine.unlock_audio_graph": lambda p: (p.e.lock_audio_graph(), p.e.unlock_audio_graph()),
    "AudioEngine.device_edit_scope": lambda p: p.e.device_edit_scope().__exit__(None, None, None),
    "AudioEngine.DeviceEditScope.__init__": lambda p: p.e.device_edit_scope().__exit__(None, None, None),
    "AudioEngine.begin_graph_operation": lambda p: (p.e.begin_graph_operation("walk", 7),
                                                    p.e.end_graph_operation(7)),
    "AudioEngine.end_graph_operation": lambda p: (p.e.begin_graph_operation("walk", 8),
                                                  p.e.end_graph_operation(8)),
}

# Values of property setters.
SETTERS = {
    "AudioEngine.audio_streaming": lambda p: True,
    "AudioEngine.callback_telemetry_enabled": lambda p: True,
    "AudioEngine.continuity_probe_enabled": lambda p: False,
    "AudioEngine.sine_enabled": lambda p: False,
    "AudioEngine.wanted_output_channels": lambda p: 2,
    "PluginNode.bypass": lambda p: False,
}

# Parameters by (name, type) where a name means different things.
TYPED = {
    ("changes", "List[Tuple[float, int, int]]"): lambda p: [(0.0, 4, 4)],
    ("changes", "List[Tuple[float, float]]"): lambda p: [(0.0, 120.0)],
    ("muted", "List[bool]"): lambda p: [False] * TRACKS,
    ("solo", "List[bool]"): lambda p: [False] * TRACKS,
    ("sample_rate", "int"): lambda p: RATE,
    ("width", "int"): lambda p: 200,
    ("kind", "int"): lambda p: 0,
    ("reason", "zendri_engine.GraphLockReason"): lambda p: list(ze.GraphLockReason.__members__.values())[0],
    ("arg0", "int"): lambda p: p.node("synth"),
    ("arg0", "bool"): lambda p: False,
}

# Parameters by name.
NAMED = {
    "anchor_slot": lambda p: 0, "anchors": lambda p: [(0.0, 0.0), (4.0, 2.0)], "audible": lambda p: True,
    "bar": lambda p: 1, "base_dir": lambda p: str(p.tmp), "beat": lambda p: 1.0, "beats": lambda p: 1.0,
    "bpm": lambda p: 120.0, "bus_id": lambda p: BUS, "bypass": lambda p: False,
    "bytes": lambda p: [0x90, 60, 100], "callback": lambda p: (lambda *a: True),
    "capture_start_sample": lambda p: 0, "channel": lambda p: 0, "channels": lambda p: 2,
    "chorus_depth_ms": lambda p: 3.0, "chorus_enabled": lambda p: False, "chorus_level": lambda p: 0.2,
    "chorus_rate_hz": lambda p: 0.5, "chorus_voices": lambda p: 2, "clap": lambda p: [],
    "click_frames": lambda p: 480.0, "clicks": lambda p: 4, "command": lambda p: 0, "connect": lambda p: True,
    "correlation_id": lambda p: 1, "count": lambda p: TRACKS, "data": lambda p: b"\0" * 8,
    "data1": lambda p: 60, "data2": lambda p: 100, "default_bpm": lambda p: 120.0, "delay": lambda p: 0,
    "denominator": lambda p: 4, "dest_id": lambda p: BUS, "dest_input": lambda p: 0,
    "duration_beats": lambda p: 4.0, "enabled": lambda p: p.rng.random() < 0.5, "end_beat": lambda p: 8.0,
    "end_sample": lambda p: 256, "enter": lambda p: 0.5, "exit": lambda p: 0.5, "epoch": lambda p: 0,
    "event": lambda p: note(), "events": lambda p: [note(b / 2) for b in range(8)],
    "expected_layout": lambda p: p.e.track_audibility_status()[0], "expected_placeholder_id": lambda p: 0,
    "floats": lambda p: 16, "set": lambda p: 0, "format": lambda p: "VST3", "frames": lambda p: 256,
    "frames_per_buffer": lambda p: 256, "gain": lambda p: 0.8, "generation": lambda p: 0,
    "height": lambda p: 200, "width": lambda p: 1.0, "host_ns": lambda p: time.monotonic_ns(),
    "ids": lambda p: [], "in_beat": lambda p: 1.0, "out_beat": lambda p: 2.0, "index": lambda p: 0,
    "instance_uuid": lambda p: UUID, "is_bus_source": lambda p: False, "is_instrument": lambda p: False,
    "iterations": lambda p: 20, "kernel_iters": lambda p: 10, "period_us": lambda p: 100, "rounds": lambda p: 4,
    "json": lambda p: "{}", "kind": lambda p: "stream_died", "label": lambda p: "walk",
    "latency_samples": lambda p: 64, "level": lambda p: 0.5, "location": lambda p: "/nowhere/preset",
    "location_kind": lambda p: 0, "max_frames": lambda p: 4800, "measure": lambda p: 1.0,
    "media_key": lambda p: "walk", "meter": lambda p: [(0.0, 4, 4)], "mid_gain_db": lambda p: 0.0,
    "mono_maker_hz": lambda p: 0.0, "side_gain_db": lambda p: 0.0, "ms": lambda p: 0.0,
    "module_path": lambda p: "/gone/Gone.vst3", "monitor_mode": lambda p: 0, "muted": lambda p: False,
    "name": lambda p: "walk", "node_id": lambda p: p.node(), "norm": lambda p: 0.5, "plain": lambda p: 0.5,
    "text": lambda p: "0.5", "num_frames": lambda p: 256, "offline": lambda p: False,
    "on": lambda p: p.rng.random() < 0.5, "operation_name": lambda p: "walk", "pair": lambda p: 0,
    "pan": lambda p: 0.0, "param_id": lambda p: 0, "parent_handle": lambda p: 0, "path": lambda p: p.bank,
    "paused": lambda p: False, "places": lambda p: [(p.clip, 0)], "playing": lambda p: False,
    "plugin_name": lambda p: "Gone", "port": lambda p: 0, "position_samples": lambda p: 0,
    "ppq_position": lambda p: 0.0, "loop_active": lambda p: False, "loop_start_ppq": lambda p: 0.0,
    "loop_end_ppq": lambda p: 4.0, "prepared": lambda p: p.placeholder(), "project_root": lambda p: "/nowhere",
    "python_executable": lambda p: str(WORKER), "reason": lambda p: "not installed",
    "reuse": lambda p: True, "reverb_damp": lambda p: 0.5, "reverb_level": lambda p: 0.2,
    "reverb_room": lambda p: 0.5, "reverb_send": lambda p: 0.1, "reverb_width": lambda p: 1.0,
    "routes": lambda p: [], "sample_bytes": lambda p: p.clip_print.tobytes(), "sample_offset": lambda p: 0,
    "sample_position": lambda p: 0, "sample_rate": lambda p: p.rate, "samples": lambda p: 480,
    "sandboxed": lambda p: False, "scale": lambda p: 1.0, "seconds": lambda p: 1.0, "since_seq": lambda p: 0,
    "slot": lambda p: 0, "solo": lambda p: False, "source_id": lambda p: 0, "source_ids": lambda p: [],
    "source_offset_sec": lambda p: 0.0, "source_type": lambda p: ze.SidechainSourceType.ChannelStrip,
    "source_uid": lambda p: p.midi_source, "start_beat": lambda p: 0.0, "start_sample": lambda p: 0,
    "strip_index": lambda p: 0, "target_id": lambda p: 0, "target_type": lambda p: ze.PluginTarget.Master,
    "targets": lambda p: [], "tasks": lambda p: 1, "tempo": lambda p: [(0.0, 120.0)],
    "tempo_bpm": lambda p: 120.0, "tempo_map": lambda p: ze.TempoMap(), "time_sig_denominator": lambda p: 4,
    "time_sig_numerator": lambda p: 4, "numerator": lambda p: 4, "timeout_ms": lambda p: 10, "track": lambda p: 0,
    "track_index": lambda p: p.rng.randrange(TRACKS), "uid_string": lambda p: "gone", "unique_id": lambda p: 0,
    "unique_id_or_all": lambda p: 0, "us": lambda p: 100.0, "valid": lambda p: True,
    "value": lambda p: 0.5, "volume": lambda p: 0.5, "vst3": lambda p: [], "words": lambda p: [0x20903C64],
    "workers": lambda p: 2, "sfz_path": lambda p: p.bank, "sfz_paths": lambda p: [],
    "buffer": lambda p: np.zeros((256, 2), np.float32), "node": lambda p: None,
    "answer": lambda p: None, "max_events": lambda p: 64, "max_words": lambda p: 64,
    "input": lambda p: [], "input_channels": lambda p: 0, "status": lambda p: 0x90, "armed": lambda p: False,
    "source_output": lambda p: 0,
}


def _parameter_maker(qual, name, typ):
    return TYPED.get((name, typ)) or NAMED.get(name)


def table():
    """{qualified name: (group, kind, name)} of every member of the rule's classes."""
    out = {}
    for group in GROUPS:
        for qual, kind, v in surface_walk.members(group):
            out[qual] = (group, kind, v)
    return out


def missing():
    """The members (and their parameters) the makers cannot call: each must get a maker."""
    out = []
    for qual, (group, kind, v) in table().items():
        if qual in CALLS or qual in ARGS:
            continue
        if kind == "property":
            if v.fset is not None and qual not in SETTERS:
                out.append(f"{qual} (set)")
            continue
        for params in surface_walk.signatures(v):
            for name, typ, has_default in params:
                if not has_default and _parameter_maker(qual, name, typ) is None:
                    out.append(f"{qual}({name}: {typ})")
            break  # the first overload is the one called
    return out


def call_of(qual, group, kind, v):
    """A function of the prepared engine that makes one call of the member, and its label."""
    name = qual.rsplit(".", 1)[1]
    if qual in CALLS:
        return CALLS[qual], qual
    if kind == "property":
        if v.fset is not None and random.random() < 0.5:
            return (lambda p: setattr(p.instance(group), name, SETTERS[qual](p))), qual + " (set)"
        return (lambda p: getattr(p.instance(group), name)), qual + " (get)"
    if qual in ARGS:
        maker = ARGS[qual]
    else:
        params = surface_walk.signatures(v)[0]
        makers = [_parameter_maker(qual, n, t) for n, t, d in params if not d]

        def maker(p, makers=makers):
            return tuple(m(p) for m in makers)

    cls = surface_walk.resolve(group)

    def call(p):
        args = maker(p)
        if name == "__init__":
            target = cls
        else:
            target = getattr(p.instance(group), name)
        return target(**args) if isinstance(args, dict) else target(*args)

    return call, qual


def _say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def _clear(exc):
    """Whether an exception is a clear refusal: a named Python exception with a message of its own."""
    text = str(exc)
    return (isinstance(exc, CLEAR) and not isinstance(exc, SystemError) and text.strip() != ""
            and "std::exception" not in text and "Unknown internal error" not in text
            and not text.startswith("bad_"))


def _run(p, label, call, outcomes, slot):
    try:
        call(p)
        outcomes[slot] = "ok"
    except BaseException as exc:  # noqa: B902 - every outcome is judged below
        outcomes[slot] = f"{type(exc).__name__}: {str(exc)[:160]}"
        if not _clear(exc):
            _say(f"FAULT {label}: {type(exc).__name__}: {exc!r}")


def _render_loop(p, stop, results):
    renderer = ze.OfflineRenderer(p.e)
    n = 0
    while not stop.is_set():
        c = ze.RenderConfig()
        c.output_path = str(p.tmp / f"render{n % 2}.wav")
        c.tail_seconds = 0.0
        c.end_beat = 2.0
        try:
            r = renderer.render(c)
            results.append("ok" if r.success else "cancelled" if r.cancelled else f"failed: {r.error[:80]}")
            if not r.success and not r.cancelled and not r.error.strip():
                _say("FAULT render: failed without saying why")
        except BaseException as exc:  # noqa: B902
            results.append(f"{type(exc).__name__}: {exc}")
            if not _clear(exc):
                _say(f"FAULT render: {type(exc).__name__}: {exc!r}")
        n += 1


def wait_for_loud_audio(e, seconds, loud=0.05):
    """Reads the master meter after each block the device plays until it shows the clip, every reading finite;
    returns what it saw. A busy machine may take many seconds to deliver the first blocks of a new stream (the
    device's server, the plug-in's worker process and this thread all wait for a processor): the check waits
    for the audio it needs, and `seconds` only bounds a hang."""
    first = e.callback_epoch
    seen, readings = first, []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        epoch = e.callback_epoch
        if epoch == seen:
            time.sleep(0.005)
            continue
        seen = epoch
        reading = (e.master_strip.peak_left, e.master_strip.peak_right)
        readings = (readings + [reading])[-20:]
        assert all(math.isfinite(v) for v in reading), f"not finite after {epoch - first} blocks: {readings}"
        if max(reading) > loud:
            return epoch - first, readings
    raise AssertionError(f"silent: {seen - first} blocks played in {seconds:.0f} s, running {e.is_running}, "
                         f"last readings {readings}")


def final_check(p, seconds):
    """The engine, prepared again after the walk, starts, plays a clip finite and non-silent, stops and closes."""
    e = p.e
    for step in (lambda: e.set_live_program(None), e.stop, e.close_stream, e.shutdown,
                 lambda: e.set_audio_stream_reader_paused(False)):
        try:
            step()
        except Exception:  # noqa: B902 - whatever the walk left, the engine is prepared again below
            pass
    e.destroy_all_plugin_chains()
    e.destroy_all_audio_file_nodes()
    # The walk may have routed a track to a muted bus, muted or soloed tracks, or turned the master down: all of
    # it is a mix a host may ask for, so the check starts from a plain one.
    e.clear_routing_state()
    for bus in (BUS, BUS + 1):
        e.cmd_remove_bus(bus)
    e.flush_command_queue()
    p.prepare(stream=False)
    e.cmd_set_master_gain(1.0)
    for track in range(TRACKS):
        e.cmd_set_channel_gain(track, 1.0)
        e.cmd_set_channel_mute(track, False)
        e.cmd_set_channel_solo(track, False)
    e.cmd_set_track_audibility([False] * TRACKS, [False] * TRACKS, e.track_audibility_status()[0])
    e.cmd_set_loop(False, 0.0, 8.0)
    e.cmd_set_punch(False, 0.0, 0.0)
    e.cmd_seek(0.0)
    e.flush_command_queue()
    p.device = listed_jack_device(e)  # the walk's refreshes may have lost it on a loaded machine
    e.open_stream(device_index=p.device, sample_rate=p.rate, frames_per_buffer=256)
    e.start()
    e.cmd_play()
    e.flush_command_queue()
    blocks, readings = wait_for_loud_audio(e, seconds)
    _say(f"loud after {blocks} blocks: {readings[-1]}")
    assert e.is_running, "the stream does not run"
    e.stop()
    e.close_stream()
    e.shutdown()


def walk(device, rate, seed, pairs):
    faulthandler.enable()
    limit = float(os.environ.get("ZENDRI_WALK_PAIR_SECONDS", "60"))
    # The start-up (plug-ins made, the stream opened and started) is watched too: one that never ends
    # leaves the threads' stacks rather than the outer test's timeout alone. On a busy machine the device's
    # server may take minutes to open and start a stream: the bound is one a hang alone exceeds.
    faulthandler.dump_traceback_later(limit * 6, exit=True)
    p = Prepared(device, rate)
    _say(f"seed {seed} pairs {pairs}")
    p.prepare()
    faulthandler.cancel_dump_traceback_later()
    rng = random.Random(seed)
    p.rng = random.Random(seed + 1)
    random.seed(seed + 2)
    index = table()
    members = sorted(index.items())
    focus = [q for q in FOCUS if q in index]
    repeat = int(os.environ.get("ZENDRI_WALK_REPEAT", "3"))
    stop_render, render_results = threading.Event(), []
    renderer = None
    for i in range(pairs):
        if i == pairs // 3:
            renderer = threading.Thread(target=_render_loop, args=(p, stop_render, render_results), daemon=True)
            renderer.start()
            _say("render starts")
        if i == 2 * pairs // 3 and renderer is not None:
            stop_render.set()
            renderer.join(limit)
            if renderer.is_alive():
                _say("HANG render")
                faulthandler.dump_traceback(all_threads=True)
                os._exit(3)
            _say(f"render ends: {len(render_results)} renders, {sorted(set(render_results))[:4]}")
            renderer = None
        chosen = [(q, index[q]) if rng.random() < 1 / 3 else rng.choice(members)
                  for q in (rng.choice(focus) for _ in range(2))]
        calls = [call_of(qual, group, kind, v) for qual, (group, kind, v) in chosen]
        _say(f"pair {i}: {calls[0][1]} || {calls[1][1]}")
        # A thread stuck with the interpreter lock stops this one too: the watchdog needs no interpreter lock.
        faulthandler.dump_traceback_later(limit + 10, exit=True)
        outcomes = [None, None]
        gate = threading.Barrier(2)

        def run(slot):
            gate.wait()
            for _ in range(repeat):  # a few rounds, so the two calls' bodies overlap more than once
                _run(p, calls[slot][1], calls[slot][0], outcomes, slot)

        threads = [threading.Thread(target=run, args=(s,), daemon=True) for s in (0, 1)]
        for t in threads:
            t.start()
        end = time.monotonic() + limit
        for t in threads:
            t.join(max(0.0, end - time.monotonic()))
        if any(t.is_alive() for t in threads):
            _say(f"HANG pair {i}: {calls[0][1]} || {calls[1][1]}")
            faulthandler.dump_traceback(all_threads=True)
            os._exit(3)
        _say(f"  -> {outcomes[0]} || {outcomes[1]}")
        if i % 25 == 24:
            gc.collect()
            outcomes = [None]
            _run(p, "revive", lambda p: p.revive(), outcomes, 0)
            _say(f"revive -> {outcomes[0]}")
    if renderer is not None:
        stop_render.set()
        renderer.join(limit)
    _say("final check")
    # The stream is stopped, closed, opened and started again: on a busy machine each may wait a minute for the
    # device's server, so the watchdog allows for all of them and for the wait for the clip.
    faulthandler.dump_traceback_later(limit * 6, exit=True)
    final_check(p, limit * 2)
    faulthandler.cancel_dump_traceback_later()
    _say("walk ok")


if __name__ == "__main__":
    walk(int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    sys.stdout.flush()
    os._exit(0)
