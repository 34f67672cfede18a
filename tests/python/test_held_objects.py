"""What plays or renders changes only through the engine: a change of a node a render or the running stream
holds is refused (or, for the master fader, held until the render ends), objects no engine owns serialise their
members on a mutex of their own, a node is in one graph at most, and an object no constructor ran on is refused
in any argument position.

Races that used to crash run in a child process with a time limit, so a crash fails the test instead of the
suite."""
import gc
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile

import zendri_engine as ze
from engine_test_support import engine, jack_device, open_jack_stream  # noqa: F401 (fixtures)
from test_offline_render import config as render_config

RATE = 44100
CHILD_SECONDS = 300
RENDER_REFUSAL = "called from an offline render's callback"


def tone(seconds, hz):
    t = np.arange(int(RATE * seconds)) / RATE
    x = 0.5 * np.sin(2 * np.pi * hz * t)
    return np.stack([x, x], axis=1).astype(np.float32)


def add_clip(e, start_beat=0.0, beats=4.0):
    """Two seconds of a 440 Hz tone (four beats at the default 120 bpm)."""
    return e.create_audio_file_node(tone(2.0, 440.0).tobytes(), 2, RATE, start_beat, beats, 0.0, 1.0)


def config(path):
    return render_config(path, tail_seconds=0.0)


def render(e, path, on_progress=None, settings=None):
    calls = [0]

    def progress(p):
        calls[0] += 1
        if on_progress is not None and calls[0] == 2:
            on_progress()

    result = ze.OfflineRenderer(e).render(settings or config(path), progress)
    assert result.success, result.error
    return soundfile.read(str(path), dtype="float32")[0], calls[0]


def run_child(body):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=CHILD_SECONDS)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout.strip().splitlines()[-1]


@pytest.fixture
def rendered(engine, tmp_path):
    """An engine with one clip, one track, a sampler of its own and its clean render."""
    engine.cmd_ensure_preview_sfizz()
    sampler = engine.sfizz_node  # kept by the engine once the tracks retire it
    engine.set_channel_strip_count(1)
    engine.setup_track_nodes(1, [0])
    clip = add_clip(engine)
    clean, calls = render(engine, tmp_path / "clean.wav")
    assert calls >= 2 and np.abs(clean).max() > 0.1
    return engine, clip, clean, sampler


def test_node_changes_from_a_render_callback_are_refused_and_leave_the_file(rendered, tmp_path):
    e, clip, clean, sampler = rendered
    node = e.audio_file_node(clip)
    strip = e.channel_strip(0)
    renderer = ze.OfflineRenderer(e)  # its settings are what a render of this engine reads as it starts
    changes = {
        "AudioFileNode.set_clip_info": lambda: node.set_clip_info(0.0, 16.0, 0.0, 0.0),
        "AudioFileNode.set_fade_params": lambda: node.set_fade_params(0.0, 15.0, 1, 1),
        "SfizzNode.prepare": lambda: sampler.prepare(1, 8000.0),
        "SfizzNode.load_sfz": lambda: sampler.load_sfz(str(tmp_path / "none.sfz")),
        "ChannelStrip.gain": lambda: setattr(strip, "gain", 0.0),
        "ChannelStrip.muted": lambda: setattr(strip, "muted", True),
        "AudioNode.id": lambda: setattr(strip, "id", 4242),
        "OfflineRenderer.disable_leading_trim": renderer.disable_leading_trim,
        "OfflineRenderer.disable_auto_pdc": renderer.disable_auto_pdc,
    }
    for member, change in changes.items():
        seen = []

        def attempt():
            try:
                change()
            except RuntimeError as exc:
                seen.append(str(exc))

        data, _ = render(e, tmp_path / "edited.wav", attempt)
        assert seen and seen[0].startswith(member + " rejected: " + RENDER_REFUSAL), (member, seen)
        assert np.array_equal(data, clean), member
        if member == "ChannelStrip.gain":
            assert seen[0].endswith("; AudioEngine.cmd_set_channel_gain queues the same change")
    # Reads stay open to the callback.
    read = []
    strip_id = strip.id
    render(e, tmp_path / "read.wav", lambda: read.append((node.gain, strip.gain, sampler.is_loaded, strip.id)))
    assert read == [(1.0, 1.0, False, strip_id)]


def test_a_change_from_another_thread_during_a_render_is_refused(rendered, tmp_path):
    import threading
    e, clip, clean, _ = rendered
    node = e.audio_file_node(clip)
    seen = []

    def from_elsewhere():
        worker = threading.Thread(target=lambda: seen.append(_refusal(lambda: node.set_fade_params(0, 3, 1, 1))))
        worker.start()
        worker.join(60)
        assert not worker.is_alive()

    data, _ = render(e, tmp_path / "other.wav", from_elsewhere)
    assert seen == ["AudioFileNode.set_fade_params rejected: offline render in progress (cancel or wait for the "
                    "render, then retry)"]
    assert np.array_equal(data, clean)


def _refusal(change):
    try:
        change()
    except RuntimeError as exc:
        return str(exc)
    return None


def test_the_master_fader_moved_during_a_render_lands_after_it(rendered, tmp_path):
    e, _, clean, _ = rendered
    data, _ = render(e, tmp_path / "fader.wav", lambda: setattr(e.master_strip, "gain", 0.25))
    assert np.array_equal(data, clean)
    e.flush_command_queue()
    assert e.master_strip.gain == 0.25
    # With no render the fader moves at once.
    e.master_strip.gain = 0.5
    assert e.master_strip.gain == 0.5


def test_the_render_keeps_its_own_settings(rendered, tmp_path):
    e, _, clean, _ = rendered
    c = config(tmp_path / "first.wav")
    stem = ze.StemDescriptor()
    stem.name = "late"

    def edit():
        c.output_path = str(tmp_path / "moved.wav")
        c.channels = 1
        c.sample_rate = 22050.0
        c.source = ze.RenderSource.Stems
        c.stems = [stem, stem]

    data, _ = render(e, tmp_path / "first.wav", edit, c)
    assert np.array_equal(data, clean)
    assert not (tmp_path / "moved.wav").exists()
    assert soundfile.info(str(tmp_path / "first.wav")).samplerate == RATE


def test_a_node_is_in_one_graph_at_most_and_renamed_only_outside_one(engine):
    g, h = ze.AudioGraph(), ze.AudioGraph()
    with pytest.raises(RuntimeError, match="another graph or an engine"):
        g.add_node(engine.master_strip)
    engine.cmd_ensure_preview_sfizz()
    with pytest.raises(RuntimeError, match="another graph or an engine"):
        g.add_node(engine.sfizz_node)
    with pytest.raises(ValueError, match="changes only before it joins"):
        engine.master_strip.id = 2501
    assert engine.graph.find_node(3) is not None

    n = ze.Metronome()
    n.id = 7
    g.add_node(n)
    g.add_node(n)  # the same graph again changes nothing
    assert g.node_count == 1
    with pytest.raises(RuntimeError, match="another graph"):
        h.add_node(n)
    with pytest.raises(ValueError):
        n.id = 8
    assert g.find_node(7) is n
    del g
    gc.collect()
    # Its graph gone, the node is free again.
    n.id = 8
    h.add_node(n)
    assert h.find_node(8) is n
    engine.render_test_block(256)


def test_an_instance_no_constructor_ran_on_is_refused_as_an_argument(engine, tmp_path):
    g = ze.AudioGraph()
    for cls in (ze.SfizzNode, ze.Metronome, ze.MasterStrip):
        with pytest.raises(TypeError, match="never constructed"):
            g.add_node(cls.__new__(cls))
    assert g.node_count == 0
    with pytest.raises(TypeError, match="never constructed"):
        ze.Transport(ze.TempoMap.__new__(ze.TempoMap), 48000.0)
    with pytest.raises(TypeError, match="never constructed"):
        ze.OfflineRenderer(engine).render(ze.RenderConfig.__new__(ze.RenderConfig))
    with pytest.raises(TypeError, match="never constructed"):
        ze.SfizzNode().handle_event(ze.ScheduledEvent.__new__(ze.ScheduledEvent), 0)


def test_a_host_graph_sorted_while_another_thread_grows_it():
    out = run_child("""
        import threading
        import zendri_engine as ze
        g = ze.AudioGraph()
        nodes = []
        done = threading.Event()
        def sorter():
            while not done.is_set():
                g.sort()
        t = threading.Thread(target=sorter)
        t.start()
        try:
            for i in range(1, 1500):
                n = ze.Metronome()
                n.id = i
                nodes.append(n)
                g.add_node(n)
                if i > 1:
                    g.connect(i - 1, i)
                    g.set_edge_gain(i - 1, i, 0.5)
                if i % 3 == 0:
                    g.disconnect(i - 1, i)
        finally:
            done.set()
            t.join()
        g.sort()
        print(g.node_count, len(g.connections), len(g.processing_order_ids))
    """)
    assert out == f"1499 {1498 - 499} 1499"


def test_a_host_master_strip_metered_from_two_threads_reads_as_from_one():
    out = run_child("""
        import threading
        import numpy as np
        import zendri_engine as ze
        rng = np.random.default_rng(7)
        def noise():
            x = rng.standard_normal((512, 2)).astype(np.float32)
            return x * (0.5 / np.sqrt(np.mean(x ** 2)))
        def measure(threads):
            s = ze.MasterStrip()
            s.set_sample_rate(48000.0)
            s.loudness_enabled = True
            blocks = [noise() for _ in range(400)]
            def run(part):
                for b in part:
                    s.process(b)
            workers = [threading.Thread(target=run, args=(blocks[k::threads],)) for k in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            return s.integrated_lufs
        print(measure(1), measure(2))
    """)
    one, two = (float(v) for v in out.split())
    assert one > -20.0 and abs(one - two) < 1.0, (one, two)


# A node changes owner when a host graph takes it (its own mutex -> the graph's) and when that graph ends (back):
# a call on the node that waited meanwhile holds the owner it looked up before, which is no longer the node's.
# The children's threads end on every path: a failing one breaks the others' barrier.
JOINING = """
import sys, threading
import numpy as np
import zendri_engine as ze

def run_all(targets):
    failures = []
    def guarded(target, args):
        try:
            target(*args)
        except BaseException as exc:
            failures.append(repr(exc))
            for gate in GATES:
                gate.abort()
    threads = [threading.Thread(target=guarded, args=t) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures

GATES = []
"""


def test_two_graphs_taking_one_node_at_once_take_it_once():
    # A third thread keeps the node's own mutex busy with the interpreter lock released, so both adds wait for
    # it; the second to get it finds the node taken by the first.
    out = run_child(JOINING + textwrap.dedent("""
        node = ze.SfizzNode()
        node.id = 41
        ROUNDS = 1500
        stop = threading.Event()
        gate = threading.Barrier(3)
        GATES.append(gate)
        graphs, accepted, wrong = [None, None], [None, None], []
        def keep_busy():
            while not stop.is_set():
                node.wait_for_background_loading_for_test()
        def adder(k):
            for _ in range(ROUNDS):
                graphs[k] = ze.AudioGraph()
                gate.wait()
                try:
                    graphs[k].add_node(node)
                    accepted[k] = True
                except RuntimeError as exc:
                    assert "another graph" in str(exc), exc
                    accepted[k] = False
                gate.wait()
                gate.wait()
        def rounds():
            try:
                for r in range(ROUNDS):
                    gate.wait()
                    gate.wait()
                    listed = [g.find_node(41) is node for g in graphs]
                    if accepted.count(True) != 1 or listed != accepted:
                        wrong.append((r, list(accepted), listed))
                    graphs[0] = graphs[1] = None
                    gate.wait()
            finally:
                stop.set()
        run_all([(keep_busy, ()), (adder, (0,)), (adder, (1,)), (rounds, ())])
        print(len(wrong), wrong[:3])
    """))
    assert out == "0 []"


def test_a_host_master_strip_joining_a_graph_while_threads_meter_it_reads_as_from_one():
    out = run_child(JOINING + textwrap.dedent("""
        rng = np.random.default_rng(7)
        def noise():
            x = rng.standard_normal((512, 2)).astype(np.float32)
            return x * (0.5 / np.sqrt(np.mean(x ** 2)))
        BLOCKS = [noise() for _ in range(4000)]
        def measure(threads, joining):
            s = ze.MasterStrip()
            s.set_sample_rate(48000.0)
            s.loudness_enabled = True
            metered = threading.Event()
            left = [threads]
            count = threading.Lock()
            def meter(part):
                try:
                    for b in part:
                        s.process(b.copy())
                finally:
                    with count:
                        left[0] -= 1
                        if left[0] == 0:
                            metered.set()
            def join_and_leave():
                while not metered.is_set():
                    g = ze.AudioGraph()
                    g.add_node(s)
                    del g
            run_all([(meter, (BLOCKS[k::threads],)) for k in range(threads)] + ([(join_and_leave, ())] if joining else []))
            return s.integrated_lufs
        print(measure(1, False), *(measure(threads, True) for threads in (2, 3, 2, 3, 2, 3)))
    """))
    one, *joined = (float(v) for v in out.split())
    assert one > -20.0 and all(abs(v - one) < 0.1 for v in joined), (one, joined)


def test_a_call_waiting_for_a_graph_mutex_outlives_the_graph_and_the_nodes_next_join():
    # Three threads meter a strip while a fourth adds it to a new graph and drops that graph, again and again: a
    # call that looked up the old graph's mutex and waits for it must not find it freed by the next join (a
    # sanitizer build, `make sanitize`, reports the access; a plain build may crash).
    out = run_child(JOINING + textwrap.dedent("""
        s = ze.MasterStrip()
        s.set_sample_rate(48000.0)
        b = np.zeros((64, 2), np.float32)
        joined = threading.Event()
        def meter():
            while not joined.is_set():
                s.process(b)
        def joiner():
            try:
                for _ in range(3000):
                    g = ze.AudioGraph()
                    g.add_node(s)
                    del g
            finally:
                joined.set()
        run_all([(meter, ()), (meter, ()), (meter, ()), (joiner, ())])
        print("survived")
    """))
    assert out == "survived"


# Objects no engine owns, each with a member that lets go of the interpreter lock (or, for the scheduler, of its
# own mutex while it calls back) and one that edits the same object. Each row runs both N times on one thread,
# then on two at once: the outcome must be the same. A row's edit retries the refusal the object documents while
# the other member runs. Transport, TempoMap, the other nodes, the rig and the stage sync have no releasing
# member; the graph and the master strip have tests of their own above, a show capture's stop, input and writer
# theirs in engine/live.
OWNERLESS_PAIRS = """
import json, sys, tempfile, threading, time, wave
from pathlib import Path
import numpy as np
import zendri_engine as ze

N = 60

def retried(edit, refusal):
    while True:
        try:
            return edit()
        except RuntimeError as exc:
            if refusal not in str(exc):
                raise
            time.sleep(0)

def scheduler():
    s = ze.EventScheduler()
    for k in range(100):
        e = ze.ScheduledEvent()
        e.type = ze.EventType.NoteOn
        e.sample_position = 10 * k
        s.add_event(e)
    s.sort()
    seen = []
    def release(i):
        retried(lambda: s.seek(0), "dispatch callback")
        s.dispatch(0, 1000, lambda event, offset: seen.append(event.sample_position))
    def edit(i):
        e = ze.ScheduledEvent()
        e.type = ze.EventType.NoteOff
        e.sample_position = 10**9 + i
        retried(lambda: s.add_event(e), "dispatch callback")
    return release, edit, lambda: [len(seen), sum(seen), s.event_count]

def sampler():
    root = Path(tempfile.mkdtemp())
    t = np.arange(4800) / 48000.0
    for name, hz in (("a", 440.0), ("b", 660.0)):
        with wave.open(str(root / (name + ".wav")), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(np.round(0.5 * np.sin(2 * np.pi * hz * t) * 32767).astype("<i2").tobytes())
        (root / (name + ".sfz")).write_text("<region> sample=" + name + ".wav pitch_keycenter=69\\n")
    g = ze.AudioGraph()
    sn = ze.SfizzNode()
    sn.id = 7
    g.add_node(sn)  # a node in a host graph holds the graph's mutex
    sn.prepare(512, 48000.0)
    loads = []
    def release(i):
        sn.hold_bank_in_ram_for_test()
        sn.wait_for_background_loading_for_test()
    def edit(i):
        loads.append(sn.load_sfz(str(root / ("ab"[i % 2] + ".sfz"))))
        g.sort()
    return release, edit, lambda: [sum(loads), Path(sn.sfz_path).name, sn.is_loaded]

def launcher():
    L = ze.LiveLauncher(48000, 120.0, 4.0, [0.0, 0.0])
    clip = (np.arange(4800, dtype=np.float32)[:, None] * np.array([1, -1], np.float32)) / 9600
    def release(i):
        L.add_clip(i % 2, clip, 1.0, True, i % 2 == 0)
    def edit(i):
        L.set_tempos([0.0, 8.0], [120.0, 90.0 + i])
    def result():
        L.prepare_tempo(100.0)
        tempos = L.prepared_tempos
        ze.LiveProgram(L)  # seals the launcher: requests are taken from here on
        clips = sum(1 for slot in range(2 * N + 1) for track in (0, 1) if probe(track, slot))
        return [clips, tempos]
    def probe(track, slot):
        try:
            L.request(2, track, slot)
            return True
        except ValueError:
            return False
    return release, edit, result

def program():
    P = ze.LiveProgram(48000)
    feeds = (np.arange(4000, dtype=np.float32).reshape(1000, 4)) / 4096
    sizes = []
    def release(i):
        P.add(feeds, [0, 1000], [0, 1000])
    def edit(i):
        P.cue_level(1 + i % 2, (i % 10) / 10)
        sizes.append(P.print_resident_bytes() % 16000)
    return release, edit, lambda: [P.print_resident_bytes(), P.cue_levels, sum(sizes)]

def plugin():
    g = ze.AudioGraph()
    node = ze.PluginNode()  # none loaded: the members' own paths and holds, not a plug-in's
    node.id = 9
    g.add_node(node)
    done = []
    def release(i):
        done.append(node.reset_sound())
    def edit(i):
        done.append(node.set_parameter(i % 4, (i % 10) / 10))
        node.prime(1)
    return release, edit, lambda: [done.count(True), len(done), node.get_parameter(1), node.is_loaded]

def run(row, threads):
    release, edit, result = row()
    if threads == 1:
        for i in range(N):
            release(i)
            edit(i)
    else:
        failures = []
        start = threading.Barrier(2)
        def loop(member):
            try:
                start.wait()
                for i in range(N):
                    member(i)
            except BaseException as exc:
                failures.append(repr(exc))
        workers = [threading.Thread(target=loop, args=(m,)) for m in (release, edit)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        if failures:
            return failures
    return result()

def main(name):
    print(json.dumps([run(globals()[name], 1), run(globals()[name], 2)]))
"""


@pytest.mark.parametrize("row", ["scheduler", "sampler", "launcher", "program", "plugin"])
def test_an_ownerless_object_shared_by_two_threads_ends_as_on_one(row):
    one, two = json.loads(run_child(OWNERLESS_PAIRS + f"main({row!r})\n"))
    assert two == one


def test_changes_beside_a_playing_stream(jack_device, tmp_path):
    from engine_test_support import JACK_RATE, wait_for
    from surface_walk import _plugin_node
    e = ze.AudioEngine()
    e.initialize()
    try:
        e.cmd_ensure_preview_sfizz()
        sampler = e.sfizz_node
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1, [0])
        plugin = _plugin_node(e)
        open_jack_stream(e)
        e.start()
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 2)
        strip = e.channel_strip(0)
        playing = "rejected: the running stream plays it"
        refused = {
            "MasterStrip.process": lambda: e.master_strip.process(np.zeros((64, 2), np.float32)),
            "SfizzNode.load_sfz": lambda: sampler.load_sfz(str(tmp_path / "none.sfz")),
            "SfizzNode.prepare": lambda: sampler.prepare(4096, 48000.0),
            "AudioNode.id": lambda: setattr(strip, "id", 99),
        }
        if plugin is not None:
            refused["PluginNode.prime"] = lambda: plugin.prime(2)
            # A seam that writes the block's own parameter changes: no queue between it and a block.
            refused["PluginNode._set_parameter_for_audio_thread"] = lambda: plugin._set_parameter_for_audio_thread(
                0, 0.5, 0)
        for member, change in refused.items():
            assert (_refusal(change) or "").startswith(f"{member} {playing}"), member
        # A change the engine hands to the audio thread itself, and reads, go ahead.
        strip.gain = 0.5
        sampler.all_sound_off()
        assert (strip.gain, sampler.is_loaded, e.master_strip.id) == (0.5, False, 3)
    finally:
        e.stop()
        e.close_stream()
        e.shutdown()


HOLDER_WALK = """
import json, os, sys, threading, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import surface_walk as sw
import zendri_engine as ze
out_dir, where = sys.argv[2], sys.argv[3]
ctx = sw.context()
e = ctx["engine"]
e.cmd_ensure_preview_sfizz()
sampler = e.sfizz_node
e.set_channel_strip_count(1)
e.setup_track_nodes(1, [0])
e.cmd_create_bus(77, "bus")
e.flush_command_queue()
t = np.arange(88200) / 44100.0
x = (0.5 * np.sin(2 * np.pi * 440.0 * t)).astype(np.float32)
clip = e.create_audio_file_node(np.stack([x, x], axis=1).tobytes(), 2, 44100, 0.0, 4.0, 0.0, 1.0)
ctx["makers"][:0] = [lambda: e.audio_file_node(clip), lambda: e.channel_strip(0), lambda: e.channel_fx_node(0),
                     lambda: e.bus_by_id(77), lambda: sampler]
groups = sys.argv[5].split(",") if len(sys.argv) > 5 else [
    "AudioFileNode", "BusNode", "ChannelFxNode", "ChannelStrip", "InputNode", "LatencyTestNode", "MasterStrip",
    "Metronome", "SfizzNode", "PluginNode", "AudioGraph"]
# Members that wait for work of their own the render holds up, or open windows.
skip = ("wait_for_background_loading_for_test", "editor", "hold_bank_in_ram_for_test")
# The engine's: those that end the render or the engine, or wait for a device.
if "AudioEngine" in groups:
    skip += ("shutdown", "stream", "AudioEngine.start", "AudioEngine.stop", "cancel_active_renders", "inject",
             "_for_test", "wait", "sleep")
walk = [(q, f, a) for g in groups for q, f, a in sw.calls(g, ctx, hostile_args=False)
        if not q.endswith(".__init__") and not q.endswith("(set)") and not any(s in q for s in skip)]
# Each setter writes the value it holds: a change all the same.
for g in groups:
    for qual, kind, v in sw.members(g):
        inst = sw.instance_of(sw.resolve(g), ctx)
        if kind == "property" and v.fset is not None and inst is not None:
            name = qual.rsplit(".", 1)[1]
            walk.append((qual + " (set)", lambda i=inst, n=name: setattr(i, n, getattr(i, n)), ()))

def config(name):
    c = ze.RenderConfig()
    c.output_path = out_dir + "/" + name
    c.tail_seconds = 0.0
    return c

outcomes = {}
def run_walk():
    for qual, f, args in walk:
        try:
            f(*args)
            outcomes[qual] = "ran"
        except RuntimeError as exc:
            text = str(exc)
            outcomes[qual] = "refused" if " rejected: " in text else "other: " + text
        except Exception as exc:
            outcomes[qual] = "other: " + type(exc).__name__
if where == "stream":
    e.initialize()
    from engine_test_support import open_jack_stream
    open_jack_stream(e)
    e.start()
    def blocks_after(epoch):
        deadline = time.monotonic() + 60
        while e.callback_epoch < epoch + 3 and time.monotonic() < deadline:
            time.sleep(0.005)
        return e.callback_epoch >= epoch + 3
    started = blocks_after(e.callback_epoch)
    run_walk()
    running = started and e.is_running and blocks_after(e.callback_epoch)
    e.stop()
    e.close_stream()
    print(json.dumps({"success": running, "calls": 2, "outcomes": outcomes}))
    sys.stdout.flush()
    os._exit(0)
renderer = ze.OfflineRenderer(e)
assert renderer.render(config("clean.wav")).success
calls = [0]
def progress(p):
    calls[0] += 1
    if calls[0] != 2:
        return
    if where == "callback":
        run_walk()
    else:
        w = threading.Thread(target=run_walk)
        w.start()
        w.join()
r = renderer.render(config("walked.wav"), progress)
print(json.dumps({"success": r.success, "calls": calls[0], "outcomes": outcomes}))
sys.stdout.flush()
os._exit(0)
"""


def holder_walk(tmp_path, where, device=-1, groups=None):
    import json
    from pathlib import Path
    done = subprocess.run([sys.executable, "-c", HOLDER_WALK, str(Path(__file__).resolve().parent), str(tmp_path),
                           where, str(device)] + ([groups] if groups else []),
                          capture_output=True, text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_every_node_member_beside_a_playing_stream_is_refused_or_queued(tmp_path, jack_device):
    from surface_walk import control_plugin_path
    out = holder_walk(tmp_path, "stream", jack_device)
    assert out["success"], "the stream stopped during the walk"
    outcomes = out["outcomes"]
    # Without the test plug-in the walk's PluginNode is one made from Python, which no stream plays: its prime
    # runs, rightly. Only the engine's node is held by the stream.
    walked = ("SfizzNode.load_sfz", "SfizzNode.prepare", "MasterStrip.process", "AudioFileNode.set_clip_info",
              "Metronome.volume (set)") + (("PluginNode.prime",) if control_plugin_path().is_file() else ())
    for member in walked:
        assert outcomes.get(member) == "refused", (member, outcomes.get(member))
    # The engine hands these to the audio thread itself.
    assert outcomes["ChannelStrip.gain (set)"] == outcomes["SfizzNode.all_sound_off"] == "ran"


@pytest.mark.parametrize("where", ["callback", "thread"])
def test_every_node_member_during_a_render_is_refused_or_leaves_the_file(tmp_path, where):
    out = holder_walk(tmp_path, where)
    assert out["success"] and out["calls"] >= 2
    outcomes = out["outcomes"]
    assert len(outcomes) > 100
    # Every change of a node is refused; what ran read only or waits for the render's end.
    for member in ("SfizzNode.load_sfz", "SfizzNode.prepare", "MasterStrip.process", "ChannelStrip.gain (set)",
                   "AudioFileNode.set_clip_info", "Metronome.volume (set)", "BusNode.label (set)"):
        assert outcomes.get(member) == "refused", (member, outcomes.get(member))
    clean = soundfile.read(str(tmp_path / "clean.wav"), dtype="float32")[0]
    walked = soundfile.read(str(tmp_path / "walked.wav"), dtype="float32")[0]
    assert np.array_equal(clean, walked)


@pytest.mark.parametrize("where", ["callback", "thread"])
def test_every_engine_member_during_a_render_is_refused_deferred_or_leaves_the_file(tmp_path, where):
    """The engine's own members keep their own guards: the guarded hand-overs of live objects are refused, and
    nothing the walk runs or defers changes the file. A show capture is the device callback's, which feeds it also
    while a render holds the graph: its hand-over goes ahead, and the render never reads it."""
    out = holder_walk(tmp_path, where, groups="AudioEngine")
    assert out["success"] and out["calls"] >= 2
    outcomes = out["outcomes"]
    assert len(outcomes) > 300
    assert outcomes.get("AudioEngine.set_show_capture") == "ran"
    for member in ("set_show_return", "set_live_program", "set_stage_sync",
                   "set_live_instrument_rig", "set_live_switch", "render_test_block", "print_stage_block"):
        assert outcomes.get(f"AudioEngine.{member}") == "refused", (member, outcomes.get(f"AudioEngine.{member}"))
    clean = soundfile.read(str(tmp_path / "clean.wav"), dtype="float32")[0]
    walked = soundfile.read(str(tmp_path / "walked.wav"), dtype="float32")[0]
    assert np.array_equal(clean, walked)



NEVER_CONSTRUCTED_WALK = """
import json, re, sys
sys.path.insert(0, sys.argv[1])
import surface_walk as sw
import zendri_engine as ze
ctx = sw.context()
groups = ["module"] + [n for n, v in vars(ze).items() if isinstance(v, type)]
out = {"refused": [], "ran": [], "other": []}
for group in groups:
    for qual, kind, v in sw.members(group):
        if qual in sw.EXCLUDED or kind == "property":
            continue
        for target, params, base in sw._overloads(sw.resolve(group), qual, kind, v, ctx):
            for i, (_, typ, _) in enumerate(params):
                # A list's element is loaded and copied like an argument of its own.
                listed = re.match(r"(?:typing\\.)?List\\[(.+)\\]$", typ.strip())
                cls = sw._module_type(listed.group(1) if listed else typ)
                if cls is None or cls is ze.AudioEngine:
                    continue
                args = list(base)
                args[i] = [cls.__new__(cls)] if listed else cls.__new__(cls)
                where = f"{qual} argument {i + 1} ({cls.__name__})"
                try:
                    target(*args)
                except Exception as exc:
                    # The rule's TypeError only: any other refusal (an internal cast error, a crash-shaped
                    # RuntimeError) means the position was not checked.
                    if isinstance(exc, TypeError) and "never constructed" in str(exc):
                        out["refused"].append(qual)
                    else:
                        out["other"].append(f"{where}: {type(exc).__name__}: {exc}"[:300])
                    continue
                out["ran"].append(where)
print(json.dumps(out))
sys.stdout.flush()
import os; os._exit(0)
"""


def test_an_unconstructed_instance_in_any_argument_position_is_refused():
    import json
    from pathlib import Path
    done = subprocess.run([sys.executable, "-c", NEVER_CONSTRUCTED_WALK, str(Path(__file__).resolve().parent)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["ran"] == []
    assert out["other"] == []
    assert len(out["refused"]) >= 5, out


CLASS_SWAP = """
import json, os
import zendri_engine as ze
classes = [v for v in vars(ze).values()
           if isinstance(v, type) and v.__module__ == ze.__name__ and not issubclass(v, BaseException)]
out = {"tried": 0, "accepted": []}
for i, cls in enumerate(classes):
    other = classes[(i + 1) % len(classes)]
    try:
        x = cls.__new__(cls)
    except TypeError:
        continue
    out["tried"] += 1
    try:
        x.__class__ = other
        out["accepted"].append(f"{cls.__name__} as {other.__name__}")
    except TypeError:
        pass
e = ze.AudioEngine()
strip = e.master_strip
try:
    strip.__class__ = ze.SfizzNode
    out["accepted"].append("the master strip as SfizzNode")
    strip.prepare(512, 48000.0)
except TypeError:
    pass
e.shutdown()
# Two Python classes over one module class: the storage is the same kind.
class A(ze.AudioGraph):
    pass
class B(ze.AudioGraph):
    pass
a = A()
a.__class__ = B
out["kept"] = type(a) is B and a.__class__ is B and a.sort_count == 0
print(json.dumps(out))
os._exit(0)
"""


def test_an_instance_keeps_the_kind_of_storage_its_class_was_made_with():
    # Every instance of the module shares one layout, so the interpreter alone would let one be relabelled as any
    # other module class, whose members then read its storage as theirs.
    done = subprocess.run([sys.executable, "-c", CLASS_SWAP], capture_output=True, text=True, timeout=CHILD_SECONDS)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["accepted"] == []
    assert out["tried"] >= 20, out
    assert out["kept"]


def test_an_unconstructed_enum_is_refused_as_a_setter_value_and_a_list_element():
    never = lambda cls: cls.__new__(cls)  # noqa: E731
    config = ze.RenderConfig()
    event = ze.ScheduledEvent()
    e = ze.AudioEngine()
    try:
        for store in (lambda: setattr(config, "source", never(ze.RenderSource)),
                      lambda: setattr(event, "type", never(ze.EventType)),
                      lambda: e.cmd_remove_plugin(never(ze.PluginTarget), 0, 0)):
            with pytest.raises(TypeError, match="never constructed"):
                store()
        assert config.source == ze.RenderSource.MasterMix and event.type == ze.EventType.NoteOn
    finally:
        e.shutdown()
