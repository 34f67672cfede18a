"""The module at its edges: objects that outlive their owner or were never constructed, hostile values inside
containers, and paths that are not regular files. Cases that could crash the interpreter run in a child process."""
import os
import subprocess
import sys
import textwrap
import threading
import time
import wave

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import engine  # noqa: F401 (fixture)


def run_child(body, *argv, timeout=60):
    code = "import gc, math\nimport zendri_engine as ze\n" + textwrap.dedent(body) + "\nprint('ok', flush=True)\n"
    proc = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("ok"), proc.stdout + proc.stderr



def write_wav(path, pcm, channels=1, rate=48000):
    """A 16-bit PCM WAV of the given sample bytes."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)

@pytest.fixture(scope="module")
def bank(tmp_path_factory):
    root = tmp_path_factory.mktemp("bank")
    pcm = np.round(0.5 * np.sin(2 * np.pi * 440 * np.arange(4800) / 48000) * 32767).astype("<i2").tobytes()
    write_wav(root / "a.wav", pcm)
    (root / "a.sfz").write_text("<region> sample=a.wav pitch_keycenter=69\n")
    return str(root / "a.sfz")


# --- objects and their owners ---------------------------------------------------------------------------------


def test_the_engines_own_graph_refuses_nodes_from_python():
    # The engine's graph keeps a raw pointer only: a node from Python would be freed under it.
    run_child("""
        e = ze.AudioEngine()
        try:
            e.graph.add_node(ze.SfizzNode())
        except RuntimeError as exc:
            assert "does not take nodes from Python" in str(exc)
        else:
            raise AssertionError("the engine's graph took a node from Python")
        gc.collect()
        e.render_test_block(256)
        # A graph Python made itself keeps the node it was given.
        g = ze.AudioGraph()
        node = ze.SfizzNode()
        node.id = 7
        g.add_node(node)
        del node
        gc.collect()
        assert g.node_count == 1 and g.find_node(7).id == 7
    """)


def test_a_found_node_keeps_its_graph_and_connections_are_copies():
    run_child("""
        g = ze.AudioGraph()
        for i in (1, 2, 3):
            n = ze.SfizzNode()
            n.id = i
            g.add_node(n)
        del n
        g.connect(1, 2)
        first = g.connections[0]
        found = g.find_node(3)
        g.disconnect(1, 2)
        for i in range(40):
            g.connect(3, 2) if i % 2 else g.connect(2, 1)
            g.disconnect(3, 2) if i % 2 else g.disconnect(2, 1)
        g.connect(2, 3)
        assert (first.source_id, first.dest_id) == (1, 2)
        del g
        gc.collect()
        assert found.id == 3
    """)


def test_a_node_found_in_the_engines_graph_outlives_its_removal_and_the_engine():
    # The found node holds the graph's Python object, which holds the engine: dropping every other name for the
    # engine, and the engine taking the node out of its graph first, leave the node readable.
    run_child("""
        e = ze.AudioEngine()
        e.initialize()
        e.setup_track_nodes(2, [0, 0])
        e.render_test_block(256)
        ids = list(e.graph.processing_order_ids)
        found = [n for n in (e.graph.find_node(i) for i in ids) if n is not None]
        assert len(found) == len(ids) > 2
        e.setup_track_nodes(1, [0])
        e.render_test_block(256)
        graph = e.graph
        del e
        gc.collect()
        assert [n.id for n in found] == ids
        for n in found:
            repr(n)
        del graph
        gc.collect()
        assert [n.id for n in found] == ids
    """)


def test_a_field_read_from_a_record_keeps_the_record():
    # A field comes back as a view into its record (an enumeration is an object): the view holds the record.
    run_child("""
        event = ze.ScheduledEvent()
        event.type = ze.EventType.NoteOff
        kind = event.type
        del event
        gc.collect()
        for _ in range(200):
            ze.ScheduledEvent().type = ze.EventType.CC
        assert kind == ze.EventType.NoteOff and kind.name == "NoteOff"
    """)


def test_the_preview_sampler_stays_readable_after_track_routing_replaces_it(engine, bank):
    engine.cmd_select_sfz_bank(bank)
    engine.cmd_ensure_preview_sfizz()
    sampler = engine.sfizz_node
    assert sampler is not None
    engine.setup_track_nodes(2, [1, 1], [bank, bank])
    assert engine.sfizz_node is None
    assert sampler.sfz_path == bank
    engine.render_test_block(256)


# --- containers -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("paths", [["{p}\x00/x.sfz", "{p}"], ["{p}", "{p}\x00"]], ids=["first", "second"])
def test_track_sampler_paths_with_nul_are_refused_and_change_nothing(engine, bank, paths):
    paths = [p.format(p=bank) for p in paths]
    before = engine.track_sfz_paths if hasattr(engine, "track_sfz_paths") else None
    for call in (lambda: engine.setup_track_nodes(2, [1, 1], paths),
                 lambda: engine.cmd_setup_track_nodes(2, [1, 1], paths),
                 lambda: engine.prepare_track_nodes(2, [1, 1], paths, []),
                 lambda: engine.cmd_load_sfz_bank(bank, paths)):
        with pytest.raises(ValueError, match=r"argument \d element \[\d\] contains a NUL character"):
            call()
    assert engine.sfizz_node is None or engine.sfizz_node.sfz_path != paths[0]
    if before is not None:
        assert engine.track_sfz_paths == before


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_tempo_pairs_refuse_non_finite_values(engine, bad):
    tm = ze.TempoMap()
    tm.set_changes([(0.0, 120.0), (4.0, 90.0)])
    with pytest.raises(ValueError, match=r"argument 1 element \[1\]\[1\] must be a finite number"):
        tm.set_changes([(0.0, 120.0), (4.0, bad)])
    with pytest.raises(ValueError, match=r"element \[0\]\[0\]"):
        tm.set_changes([(bad, 120.0)])
    assert tm.bpm_at_beat(5.0) == 90.0  # unchanged
    with pytest.raises(ValueError, match="element"):
        engine.cmd_set_tempo_map([(0.0, bad)], [], 120.0)


def test_rows_whose_get_empties_the_list_are_read_safely(engine):
    rows = []

    class Shrinking(dict):
        def get(self, key, default=None):
            rows.clear()
            return super().get(key, default)

    rows.extend(Shrinking(track=i, port=0, channel=0) for i in range(50))
    accepted = engine.midi_out_set_routes(rows)
    assert isinstance(accepted, int)


# --- paths that are not regular files --------------------------------------------------------------------------


@pytest.fixture
def odd_paths(tmp_path):
    fifo = tmp_path / "fifo.wav"
    os.mkfifo(fifo)
    folder = tmp_path / "folder.wav"
    folder.mkdir()
    return {"fifo": str(fifo), "folder": str(folder), "device": "/dev/zero"}


READERS = {
    "read_audio_file": lambda p: ze.read_audio_file(p),
    "audio_file_info": lambda p: ze.audio_file_info(p),
    "read_audio_peaks": lambda p: ze.read_audio_peaks(p, 8),
    "read_audio_file_blocks": lambda p: ze.read_audio_file_blocks(p, 64, lambda *a: None),
}


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("kind", ["fifo", "folder", "device"])
def test_readers_refuse_what_is_not_a_regular_file_without_stopping_other_threads(reader, kind, odd_paths):
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    answer = {}

    def call():
        try:
            READERS[reader](odd_paths[kind])
        except RuntimeError as exc:
            answer["error"] = str(exc)

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    worker = threading.Thread(target=call, daemon=True)
    worker.start()
    worker.join(60)
    done.set()
    ticker.join(60)
    assert not worker.is_alive(), f"{reader} still reading {kind}"
    assert answer.get("error", "").startswith("Failed to"), answer
    assert ticks


@pytest.fixture(scope="module")
def long_wav(tmp_path_factory):
    """Two minutes of 48 kHz stereo: 46 MB of samples once decoded."""
    path = tmp_path_factory.mktemp("long") / "long.wav"
    write_wav(path, np.zeros(48000 * 120 * 2, np.int16).tobytes(), channels=2, rate=48000)
    return path


# Each reader with the stretches of its call (fractions of its length) where another thread must get turns, and
# how many. The header read is too short to see. A million peak columns (five frames each) take a large part of
# the call to make the Python list of them after the file is read, so every tenth of that call must see one.
LOCKING_READERS = {
    "read_audio_file": (READERS["read_audio_file"], [(0.3, 0.7, 3)]),
    "read_audio_peaks": (READERS["read_audio_peaks"], [(0.3, 0.7, 3)]),
    "read_audio_peaks_million_columns": (lambda p: ze.read_audio_peaks(p, 1_000_000),
                                         [(k / 10, (k + 1) / 10, 1) for k in range(10)]),
}


@pytest.mark.parametrize("reader", list(LOCKING_READERS))
def test_the_readers_give_the_interpreter_lock_up_while_they_read(reader, long_wav):
    path = long_wav
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.0002)

    # With the lock kept through a read the other thread cannot tick inside it: at most a tick just after the
    # read began or just before it ended, where the caller itself runs Python. With the lock given up the
    # ticker also ticks inside the read, every 0.2 ms it gets. A loaded machine that starved the
    # ticker is tried again; the read's length is not judged (a fast machine reads the file in 15 ms).
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    ticker = threading.Thread(target=tick)
    ticker.start()
    read, stretches = LOCKING_READERS[reader]
    seen = []
    try:
        for _ in range(30):
            start = time.monotonic()
            read(str(path))
            end = time.monotonic()
            length = end - start
            recent = ticks[-50000:]
            counts = [sum(start + since * length < t < start + until * length for t in recent)
                      for since, until, _ in stretches]
            seen.append((round(length, 4), counts))
            if all(count >= need for count, (_, _, need) in zip(counts, stretches)):
                break
        else:
            pytest.fail(f"no other thread ran while a read was in progress: (read, ticks in "
                        f"{[s[:2] for s in stretches]} of it) {seen}")
    finally:
        done.set()
        ticker.join()
        sys.setswitchinterval(interval)


@pytest.mark.deadline(900)
def test_a_whole_read_holds_its_samples_once(long_wav):
    # The samples are decoded into the bytes object the caller gets. A decode buffer copied into the result at
    # the end holds them twice at the peak, and the copy runs with the interpreter lock held.
    run_child("""
        import sys

        def kib(field):  # the high-water mark of this image, not of the process forked before the exec
            line = next(x for x in open("/proc/self/status") if x.startswith(field + ":"))
            return int(line.split()[1]) * 1024

        before = kib("VmRSS")
        data, info = ze.read_audio_file(sys.argv[1])
        grown = kib("VmHWM") - before
        assert len(data) == 4 * info.channels * info.total_frames == 4 * 2 * 48000 * 120, (len(data), info)
        assert data[:8] == bytes(8) and data[-8:] == bytes(8)
        assert grown < 1.5 * len(data), f"the read's peak held {grown / len(data):.2f} copies of the samples"
    """, str(long_wav), timeout=600)


def test_a_peak_list_being_made_is_never_reachable_from_other_threads(tmp_path):
    # The body hands the lock to other threads while it fills a million columns; a list they could reach then
    # (gc.get_objects, as memory profilers walk it) would hold empty slots, and reading one ends the process.
    path = tmp_path / "short.wav"
    write_wav(path, bytes(2 * 48000))
    run_child("""
        import sys, threading
        COLUMNS = 1_000_000
        done = threading.Event()
        results = []

        def reader():
            try:
                for _ in range(5):
                    results.append(len(ze.read_audio_peaks(sys.argv[1], COLUMNS)[0]))
            finally:
                done.set()

        t = threading.Thread(target=reader)
        t.start()
        while not done.is_set():
            for obj in gc.get_objects():
                if type(obj) is list and len(obj) == COLUMNS:
                    assert obj[-1] == (0.0, 0.0, 0.0), obj[-1]
        t.join()
        assert results == [COLUMNS] * 5, results
    """, str(path), timeout=600)


def test_an_mp3_path_swapped_for_a_fifo_is_never_opened_as_one(tmp_path):
    # The regular-file check and the decode must read one open file: a reader that opened the name again after
    # the check would open a FIFO swapped in meanwhile and wait for a writer for good.
    if subprocess.run(["which", "lame"], capture_output=True).returncode != 0:
        pytest.skip("needs lame")
    wav, mp3, fifo, link = (str(tmp_path / n) for n in ("a.wav", "real.mp3", "fifo.mp3", "song.mp3"))
    write_wav(wav, bytes(2 * 441), channels=1, rate=44100)
    subprocess.run(["lame", "--silent", wav, mp3], check=True)
    os.mkfifo(fifo)
    os.symlink(mp3, link)
    stop = threading.Event()
    progress = threading.Event()
    answers = {"data": 0, "refused": 0}

    def release_a_reader_in_the_fifo():
        # A writer's non-blocking open succeeds only while someone has the FIFO open for reading; closing it
        # again lets a reader that waited there see the end of the file and come back.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            return False
        return True

    def flip():
        tmp = link + ".tmp"
        while not stop.is_set():
            for target in (fifo, mp3):
                os.symlink(target, tmp)
                os.replace(tmp, link)

    def read():
        try:
            for _ in range(2000):
                if stop.is_set():
                    break
                try:
                    ze.read_audio_file(link)
                    answers["data"] += 1
                except RuntimeError:
                    answers["refused"] += 1
                progress.set()
        finally:
            stop.set()

    flipper = threading.Thread(target=flip)
    reader = threading.Thread(target=read)
    flipper.start()
    reader.start()
    stuck = False
    try:
        # A read of this file ends in milliseconds; one that makes no progress for a minute waits in the FIFO
        # (the check below tells it from a read merely slowed by a busy machine).
        while reader.is_alive():
            if not progress.wait(60) and reader.is_alive():
                stuck = release_a_reader_in_the_fifo()
                if stuck:
                    break
            progress.clear()
    finally:
        stop.set()
        while reader.is_alive():
            release_a_reader_in_the_fifo()
            reader.join(0.1)
        flipper.join()
    assert not stuck, f"a read opened the FIFO swapped in after its check ({answers})"


def test_a_flac_without_length_replaced_while_read_is_read_whole_or_not_at_all(tmp_path):
    # A FLAC whose header gives no length is decoded to count its frames, then from its start. Both passes
    # must read the file that was opened: one saved in its place meanwhile (by rename, as editors save) is
    # either read whole, when it was there first, or not at all, never cut to the first file's length.
    if subprocess.run(["which", "sox"], capture_output=True).returncode != 0:
        pytest.skip("needs sox")
    a, b, path = (str(tmp_path / n) for n in ("a.flac", "b.flac", "song.flac"))
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", a, "synth", "60", "sine", "440", "vol", "0.5"],
                   check=True)
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", b, "synth", "120", "sine", "1000", "vol",
                    "0.3"], check=True)
    raw = bytearray(open(a, "rb").read())
    raw[8 + 13] &= 0xF0
    raw[8 + 14:8 + 18] = bytes(4)  # STREAMINFO total samples: 0, the length unknown
    open(a, "wb").write(raw)
    whole_a, whole_b = ze.read_audio_file(a)[0], ze.read_audio_file(b)[0]
    start = time.monotonic()
    ze.read_audio_file(a)
    length = time.monotonic() - start
    seen = []
    for attempt in range(12):
        with open(path, "wb") as f:
            f.write(raw)
        result = {}
        t = threading.Thread(target=lambda: result.update(r=ze.read_audio_file(path)))
        t.start()
        try:
            # Somewhere in the read, mostly inside the counting pass; where it lands decides nothing below.
            time.sleep(length * (0.05 + 0.05 * attempt))
            tmp = path + ".new"
            open(tmp, "wb").write(open(b, "rb").read())
            os.replace(tmp, path)
        finally:
            t.join()
        data, info = result["r"]
        seen.append(len(data))
        assert data == whole_a or data == whole_b, (attempt, info, seen)


def test_a_whole_read_during_interpreter_exit_reads_the_file(tmp_path):
    # Code run while the interpreter finalizes (a global's __del__) reads a healthy file like the other
    # readers do, rather than calling it unreadable.
    path = tmp_path / "a.wav"
    write_wav(path, bytes(2 * 4800))
    code = textwrap.dedent("""
        import sys
        import zendri_engine as ze

        class Late:
            # Bound now: the globals are gone by the time it runs.
            def __del__(self, path=sys.argv[1], ze=ze, print=print, len=len, Exception=Exception):
                for name, call in (("peaks", lambda: len(ze.read_audio_peaks(path, 10)[0])),
                                   ("whole", lambda: len(ze.read_audio_file(path)[0]))):
                    try:
                        print(name, call(), flush=True)
                    except Exception as exc:
                        print(name, type(exc).__name__, exc, flush=True)

        late = Late()  # dropped as the interpreter clears __main__ at exit
    """)
    proc = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.split("\n")[:2] == ["peaks 10", "whole 19200"], proc.stdout + proc.stderr


# --- signature texts and small results --------------------------------------------------------------------------


def test_signatures_name_callback_types_and_fixed_size_lists():
    assert "consume: Callable[[bytes, int], None])" in ze.read_audio_file_blocks.__doc__
    assert ("callback: Optional[Callable[[zendri_engine.ScheduledEvent, int], None]])"
            in ze.EventScheduler.dispatch.__doc__)
    for cls in (ze.MidiInEvent, ze.CapturedMidiEvent):
        assert cls.words.fget.__doc__.splitlines()[0].endswith("-> Annotated[List[int], FixedSize(2)]")
    assert ze.AudioEngine.zendri_control_describe.__doc__.splitlines()[-1] == (
        "The plug-in's controls beyond its parameters as UTF-8 JSON bytes (studio.zendri.control/1).")


def test_callbacks_still_receive_their_arguments(tmp_path):
    path = tmp_path / "short.wav"
    write_wav(path, np.zeros(100, np.int16).tobytes())
    seen = []
    info = ze.read_audio_file_blocks(str(path), 64, lambda data, frames: seen.append((len(data), frames)))
    assert seen == [(64 * 4, 64), (36 * 4, 36)] and info.total_frames == 100
    with pytest.raises(TypeError):
        ze.read_audio_file_blocks(str(path), 64, 5)


# Results nobody else holds: the callback's answer is dropped where the
# interpreter lock is still held, also on paths that run with it released
# (a render runs its passes without it).
@pytest.mark.parametrize("answer", ["p", "[p]", "p.percentage", "object()"])
def test_a_callbacks_fresh_result_is_dropped_under_the_interpreter_lock(answer, tmp_path):
    wav = tmp_path / "short.wav"
    write_wav(wav, np.zeros(1000, np.int16).tobytes())
    run_child(f"""
        import sys
        import numpy as np
        out = sys.argv[1]
        e = ze.AudioEngine()
        e.create_audio_file_node(np.zeros((44100, 2), np.float32).tobytes(), 2, 44100, 0.0, 2.0, 0.0, 1.0)
        c = ze.RenderConfig()
        c.output_path = out + "/x.wav"
        c.end_beat = 2.0
        r = ze.OfflineRenderer(e).render(c, lambda p: {answer})
        assert r.success, r.error_message
        ze.read_audio_file_blocks(out + "/short.wav", 64, lambda p, n: {answer.replace("p.percentage", "p[:1]")})
        s = ze.EventScheduler()
        for i in range(8):
            ev = ze.ScheduledEvent()
            ev.type = ze.EventType.NoteOn
            ev.sample_position = i * 10
            ev.data1, ev.data2 = 60, 100
            s.add_event(ev)
        s.dispatch(0, 100, lambda p, n: {answer.replace("p.percentage", "p.sample_position")})
        e.shutdown()
    """, str(tmp_path))
