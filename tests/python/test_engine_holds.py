"""What an engine hands out stays the engine's: its tempo map and transport change only through its commands
while its stream plays them, a node found in its graph lives as long as the engine keeps it, a rig, a
soundcheck return or a capture is installed on one engine at a time, and a render's switches hold still while it
runs. A node of a graph the host made keeps that graph's mutex while a call on it waits there, and no
never-constructed instance gets in, also not as a list element or a copy.

Cases that used to crash run in a child process with a time limit, so a crash fails the test instead of the
suite."""
import gc
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import soundfile

import zendri_engine as ze
from engine_test_support import JACK_RATE, engine, jack_device, open_jack_stream, wait_for  # noqa: F401 (fixtures)

HERE = Path(__file__).resolve().parent
CHILD_SECONDS = 300
PLAYING = "rejected: the running stream plays it"


def run_child(body, *args, env=None):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(body), str(HERE), *args], capture_output=True,
                          text=True, timeout=CHILD_SECONDS, env=None if env is None else {**os.environ, **env})
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout.strip().splitlines()[-1]


def refusal(change):
    try:
        change()
    except RuntimeError as exc:
        return str(exc)
    return None


def streaming(e, jack_device, **inputs):
    e.initialize()
    open_jack_stream(e, **inputs)
    e.start()
    epoch = e.callback_epoch
    assert wait_for(lambda: e.callback_epoch > epoch + 2)


def test_the_engines_timeline_changes_only_through_its_commands_while_the_stream_plays(jack_device):
    e = ze.AudioEngine()
    try:
        streaming(e, jack_device)
        e.cmd_play()
        tm, tr = e.tempo_map, e.transport
        assert wait_for(lambda: tr.is_playing)
        changes = {
            "TempoMap.set_default_bpm": (lambda: tm.set_default_bpm(30.0), "cmd_set_tempo_map"),
            "TempoMap.set_changes": (lambda: tm.set_changes([(0.0, 60.0), (4.0, 90.0)]), "cmd_set_tempo_map"),
            "TempoMap.add_tempo_change": (lambda: tm.add_tempo_change(2.0, 70.0), "cmd_set_tempo_map"),
            "TempoMap.set_meter_changes": (lambda: tm.set_meter_changes([(0.0, 3, 4)]), "cmd_set_tempo_map"),
            "TempoMap.clear": (tm.clear, "cmd_set_tempo_map"),
            "Transport.seek_to_beat": (lambda: tr.seek_to_beat(1000.0), "cmd_seek"),
            "Transport.stop": (tr.stop, "cmd_stop"),
            "Transport.pause": (tr.pause, "cmd_pause"),
            "Transport.set_loop": (lambda: tr.set_loop(0.0, 4.0, True), "cmd_set_loop"),
            "Transport.set_time_signature": (lambda: tr.set_time_signature(-5, 0), "cmd_set_time_signature"),
            "Transport.advance": (lambda: tr.advance(4800), None),
            "EventScheduler.clear": (e.event_scheduler.clear, "cmd_set_scheduled_events"),
        }
        for member, (change, command) in changes.items():
            text = refusal(change) or ""
            assert text.startswith(f"{member} {PLAYING}"), (member, text)
            if command:
                assert text.endswith(f"; AudioEngine.{command} queues the same change"), (member, text)
        # Nothing landed, and the transport still runs at the map's tempo; reads stay open.
        assert (tm.default_bpm, tm.bpm_at_beat(8.0), tm.change_count(), tr.is_playing) == (120.0, 120.0, 0, True)
        assert tr.time_sig_numerator == 4 and tr.position_beats < 1000.0
        assert e.graph.find_node(3) is not None and e.graph.plan_report().nodes >= 1
        # The engine's own command makes the change.
        e.cmd_set_tempo_map([(0.0, 90.0)], [], 90.0)
        assert wait_for(lambda: e.tempo_map.bpm_at_beat(0.0) == 90.0)
    finally:
        e.stop()
        e.close_stream()
        e.shutdown()
    # Maps and transports the host made are its own to change.
    own = ze.TempoMap(120.0)
    t = ze.Transport(own, 48000.0)
    own.set_default_bpm(60.0)
    t.play()
    t.advance(48000)
    assert t.position_beats == pytest.approx(1.0)


def test_a_node_call_waiting_on_its_graph_outlives_the_graph():
    # The sorter holds the graph's mutex with the interpreter lock released and drops the graph's last
    # reference; the reader waits on that mutex for one of its nodes meanwhile.
    out = run_child("""
        import sys, threading
        import zendri_engine as ze
        sys.setswitchinterval(1e-4)
        for _ in range(30):
            g = ze.AudioGraph()
            nodes = []
            for i in range(1500):
                n = ze.ChannelStrip()
                n.id = 10 + i
                g.add_node(n)
                nodes.append(n)
            for i in range(1, 1500):
                g.connect(9 + i, 10 + i)
            victim = nodes[0]
            box = [g]
            del g
            started = threading.Event()
            def sorter():
                graph = box.pop()
                started.set()
                graph.sort()
                del graph
            def reader():
                started.wait()
                for _ in range(200):
                    assert victim.gain == 1.0
            threads = [threading.Thread(target=reader), threading.Thread(target=sorter)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # The graph gone, the node is free to join another.
            victim.id = 5
            ze.AudioGraph().add_node(victim)
            del nodes, victim
        print("survived")
    """, env={"MALLOC_PERTURB_": "165"})
    assert out == "survived"


def test_a_rig_tap_is_not_handed_out_of_the_engines_graph(jack_device):
    out = run_child("""
        import gc, os, sys
        sys.path.insert(0, sys.argv[1])
        import zendri_engine as ze
        from engine_test_support import open_jack_stream
        e = ze.AudioEngine()
        e.initialize()
        open_jack_stream(e, enable_input=True, requested_input_channels=2)
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1, [0])
        before = set(e.graph.processing_order_ids)
        rig = ze.LiveInstrumentRig()
        rig.add_patch([], [[0, 0, 2]])
        e.set_live_instrument_rig(rig)
        e.graph.sort()
        taps = sorted(set(e.graph.processing_order_ids) - before)
        assert len(taps) == 1
        tap = e.graph.find_node(taps[0])
        e.set_live_instrument_rig(None)
        del rig
        gc.collect()
        print(tap is None, tap.id if tap is not None else "-", e.graph.find_node(3) is not None)
        e.shutdown()
    """, str(jack_device))
    assert out == "True - True"


UNCONSTRUCTED_IN_LISTS = """
import json, sys
import zendri_engine as ze
N = lambda cls: cls.__new__(cls)
e = ze.AudioEngine()
cases = {
    "RenderConfig.stems": lambda: setattr(ze.RenderConfig(), "stems", [N(ze.StemDescriptor)]),
    "EventScheduler.add_events": lambda: ze.EventScheduler().add_events([N(ze.ScheduledEvent)]),
    "EventScheduler.add_event": lambda: ze.EventScheduler().add_event(N(ze.ScheduledEvent)),
    "AudioEngine.start_multitrack_recording": lambda: e.start_multitrack_recording([N(ze.RecordingTargetSpec)]),
    "AudioEngine.set_controller_links": lambda: e.set_controller_links([N(ze.ControllerLink)]),
    "AudioEngine.cmd_set_scheduled_events": lambda: e.cmd_set_scheduled_events([N(ze.ScheduledEvent)]),
}
out = {}
for name, call in cases.items():
    try:
        call()
        out[name] = "ran"
    except TypeError as exc:
        out[name] = "refused" if "never constructed" in str(exc) else "TypeError: " + str(exc)
    except Exception as exc:
        out[name] = type(exc).__name__ + ": " + str(exc)
print(json.dumps(out))
sys.stdout.flush()
import os; os._exit(0)
"""


def test_a_never_constructed_element_or_copy_is_refused():
    # The walk of every parameter (test_held_objects) hands lists one element; these are a field, copies and
    # the members the review met.
    out = json.loads(run_child(UNCONSTRUCTED_IN_LISTS))
    assert out == {k: "refused" for k in out} and len(out) == 6, out


def test_a_render_keeps_its_switches_while_it_runs(tmp_path):
    rate = 44100
    t = np.arange(rate * 2) / rate
    x = (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1, [0])
        clip = e.create_audio_file_node(np.stack([x, x], 1).tobytes(), 2, rate, 0.0, 4.0, 0.0, 1.0)
        late = e.create_latency_test_node(900001, 1000)
        c = ze.RenderConfig()
        c.output_path = str(tmp_path / "stems.wav")
        c.tail_seconds = 0.0
        c.source = ze.RenderSource.Stems
        stems = []
        for name in ("a", "b"):
            s = ze.StemDescriptor()
            s.name = name
            s.node_ids = [clip, late]
            stems.append(s)
        c.stems = stems
        r = ze.OfflineRenderer(e)
        seen, calls = [], [0]

        def progress(_):
            calls[0] += 1
            if calls[0] == 2:
                seen.extend([refusal(r.disable_leading_trim), refusal(r.disable_auto_pdc)])

        result = r.render(c, progress)
        assert result.success, result.error
        assert seen == [f"OfflineRenderer.{m} rejected: called from an offline render's callback"
                        for m in ("disable_leading_trim", "disable_auto_pdc")]
        a, b = (soundfile.read(p, dtype="float32")[0] for p in result.output_paths)
        assert np.array_equal(a, b)
        # Between renders the switch applies: the next render keeps the 1000 frames the trim cut.
        r.disable_leading_trim()
        result = r.render(c)
        assert result.success, result.error
        raw = soundfile.read(result.output_paths[0], dtype="float32")[0]
        assert np.allclose(raw[1000:5000], a[:4000], atol=1e-6) and not np.allclose(raw[:4000], a[:4000], atol=1e-3)
    finally:
        e.shutdown()


def engine_with_inputs(jack_device):
    e = ze.AudioEngine()
    e.initialize()
    open_jack_stream(e, enable_input=True, requested_input_channels=2)
    e.set_channel_strip_count(1)
    e.setup_track_nodes(1, [0])
    return e


def test_a_rig_is_installed_on_one_engine_at_a_time(jack_device):
    engines = [engine_with_inputs(jack_device), engine_with_inputs(jack_device)]
    e1, e2 = engines
    try:
        # e2 has used runtime ids of its own, so a tap renamed there would differ.
        for _ in range(3):
            r = ze.LiveInstrumentRig()
            r.add_patch([], [[0, 0, 2]])
            e2.set_live_instrument_rig(r)
            e2.set_live_instrument_rig(None)
        rig = ze.LiveInstrumentRig()
        rig.add_patch([], [[0, 0, 2]])
        e1.set_live_instrument_rig(rig)
        e1.graph.sort()
        order = e1.graph.processing_order_ids
        taps = [c.source_id for c in e1.graph.connections if c.source_id >= 1 << 20]
        with pytest.raises(RuntimeError, match="in use by another engine"):
            e2.set_live_instrument_rig(rig)
        e1.graph.sort()
        assert e1.graph.processing_order_ids == order and all(t in order for t in taps)
        e1.set_live_instrument_rig(rig)  # the same engine again changes nothing
        # Removed from the first, it goes to the second.
        e1.set_live_instrument_rig(None)
        e2.set_live_instrument_rig(rig)
        with pytest.raises(RuntimeError, match="in use by another engine"):
            e1.set_live_instrument_rig(rig)
        # An engine that ends gives its rig back.
        engines.pop().shutdown()
        del e2
        gc.collect()
        e1.set_live_instrument_rig(rig)
        e1.set_live_instrument_rig(None)
    finally:
        for e in engines:
            e.shutdown()


def test_a_return_or_capture_is_installed_on_one_engine_at_a_time(tmp_path):
    # One device plays a return and one device callback feeds a capture: a second engine would take every
    # other block.
    engines = [ze.AudioEngine(), ze.AudioEngine()]
    e1, e2 = engines
    ret = ze.ShowReturn([""], [48000 * 20], [0], 48000)
    capture = ze.ShowCapture(str(tmp_path), 48000, [0], 1000, 0)
    try:
        for install, obj in ((e1.set_show_return, ret), (e1.set_show_capture, capture)):
            install(obj)
            install(obj)  # the same engine again changes nothing
        for install, obj in ((e2.set_show_return, ret), (e2.set_show_capture, capture)):
            with pytest.raises(RuntimeError, match="in use by another engine"):
                install(obj)
        # Given back, the other engine may take them; an engine that ends gives them back too.
        e1.set_show_return(None)
        e2.set_show_return(ret)
        with pytest.raises(RuntimeError, match="in use by another engine"):
            e1.set_show_return(ret)
        engines.remove(e1)
        del e1
        gc.collect()
        e2.set_show_capture(capture)
        e2.set_show_return(None)
        e2.set_show_capture(None)
    finally:
        capture.stop()


# stop() waits for the device with the engine's mutex released, and the device plays its last blocks meanwhile:
# one thread starts and stops the stream while another, between stops, flushes the command ring (whose one
# consumer is then the block) or primes a plug-in the block plays. Each row crashed before a stop under way
# counted as a playing stream. The loop ends after a count of stops, not a time.
STOP_WINDOW = """
import os, shutil, sys, threading, time
sys.path.insert(0, sys.argv[1])
import zendri_engine as ze
from engine_test_support import JACK_RATE, open_jack_stream, wait_for
row, bundle = sys.argv[2], sys.argv[4]
e = ze.AudioEngine()
e.initialize()
e.set_channel_strip_count(1)
e.setup_track_nodes(1, [0])
if row == "prime":
    nid = e.create_plugin_node(bundle, "5A454E4452495054" "50524F4300000001")
    assert nid, "the pass-through plug-in did not load"
    e.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, nid)
    assert e.flush_command_queue()
    node = e.plugin_node(nid)
open_jack_stream(e)
STOPS = 300
stops, done = [0], threading.Event()
def start_stop():
    try:
        while stops[0] < STOPS:
            e.start()
            epoch = e.callback_epoch
            assert wait_for(lambda: e.callback_epoch > epoch, 60), "the device never played"
            e.stop()
            stops[0] += 1
    finally:
        done.set()
def flush():
    k = 0
    while not done.is_set():
        k += 1
        bus = 100 + k % 40
        e.cmd_set_channel_gain(0, 0.5)
        if e.cmd_create_bus(bus, "b"):
            # Removed before this thread ends, even when the other thread is done meanwhile: the bus may exist only
            # once its command is taken, at the next block or flush.
            deadline = time.monotonic() + 60
            while not e.cmd_remove_bus(bus):
                assert time.monotonic() < deadline, "the bus never came to be removed"
                e.flush_command_queue()
        e.cmd_set_channel_gain(0, 0.6)
        e.flush_command_queue()
def prime():
    while not done.is_set():
        try:
            node.prime(2)
        except RuntimeError as exc:
            assert "the running stream plays it" in str(exc), exc
threads = [threading.Thread(target=start_stop), threading.Thread(target={"flush": flush, "prime": prime}[row])]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert stops[0] == STOPS
assert e.flush_command_queue()
left = [b for b in range(100, 140) if e.bus_by_id(b) is not None]
e.close_stream()
e.shutdown()
print("survived", left)
"""


@pytest.mark.parametrize("row", ["flush", "prime"])
def test_a_stop_waiting_for_the_device_still_plays_what_it_played(row, jack_device, tmp_path):
    built = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_pass_through.so"
    if row == "prime" and not built.is_file():
        pytest.skip("the pass-through test plug-in is not built")
    folder = tmp_path / "Pass.vst3" / "Contents" / "x86_64-linux"
    folder.mkdir(parents=True)
    if built.is_file():
        shutil.copy(built, folder / "Pass.so")
    out = run_child(STOP_WINDOW, row, str(jack_device), str(tmp_path / "Pass.vst3"))
    assert out == "survived []"
