"""Renders that fail part-way: a failed write never destroys the file at the output path nor leaves a partial file
or temporary behind, and settings a render cannot honour are refused before anything is written."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import soundfile

import zendri_engine as ze
from engine_test_support import build_dpf_plugin, children_running, dpf_home, engine, misbehaving, misbehaving_uid  # noqa: F401 (fixtures)
from engine_test_support import wait_for

# The scene every render here plays, built the same way in this process and in the children that render under a
# file-size limit: one second of two tones at beat 0.
SCENE = """
import numpy as np
import zendri_engine as ze
RATE = 44100
def scene(e):
    t = np.arange(RATE) / RATE
    x = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.4 * np.sin(2 * np.pi * 660 * t)], axis=1).astype(np.float32)
    return e.create_audio_file_node(x.tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0)
def config(path, fmt="wav", stems=False, clip=0, **fields):
    c = ze.RenderConfig()
    c.output_path = str(path)
    c.end_beat = 2.0
    c.tail_seconds = 0.0
    c.format = ze.RenderFormat.FLAC if fmt == "flac" else ze.RenderFormat.WAV
    c.bit_depth = ze.RenderBitDepth.PCM24 if fmt == "flac" else ze.RenderBitDepth.Float32
    if stems:
        c.source = ze.RenderSource.Stems
        out = []
        for name in ("a", "b"):
            s = ze.StemDescriptor()
            s.name, s.node_ids = name, [clip]
            out.append(s)
        c.stems = out
    for k, v in fields.items():
        setattr(c, k, v)
    return c
"""
exec(SCENE)  # noqa: S102 (our own text: one scene here and in the children)

CHILD = SCENE + """
import json, resource, signal, sys
limit, path, fmt, stems = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == "1"
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
e = ze.AudioEngine()
clip = scene(e)
renderer = ze.OfflineRenderer(e)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
r = renderer.render(config(path, fmt, stems, clip))
print(json.dumps([r.success, r.error, list(r.output_paths)]))
"""


def render_limited(limit, path, fmt, stems):
    out = subprocess.run([sys.executable, "-c", CHILD, str(limit), str(path), fmt, "1" if stems else "0"],
                         capture_output=True, text=True, timeout=120, env=os.environ)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def listing(folder):
    return sorted(os.listdir(folder))


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("fmt,stems", [("wav", False), ("flac", False), ("wav", True)])
def test_a_write_past_the_file_size_limit_keeps_the_old_file(engine, tmp_path, fmt, stems):
    clip = scene(engine)
    renderer = ze.OfflineRenderer(engine)
    # A render that fits gives the full size; the old files hold other bytes.
    (tmp_path / "probe").mkdir()
    first = renderer.render(config(tmp_path / "probe" / f"probe.{fmt}", fmt, stems, clip))
    assert first.success, first.error
    reference = first.output_paths[0] if stems else first.output_path
    size = os.path.getsize(reference)
    work = tmp_path / "work"
    work.mkdir()
    path = work / f"mix.{fmt}"
    targets = [str(work / f"mix_{n}.{fmt}") for n in ("a", "b")] if stems else [str(path)]
    for t in targets:
        with open(t, "wb") as f:
            f.write(b"old bytes that must survive")
    before = listing(work)
    # Nothing fits, the header only in part, the middle of the audio, all but the last byte (the WAV header's
    # sizes are then never patched).
    for limit in (0, 20, size // 2, size - 1):
        ok, error, written = render_limited(limit, path, fmt, stems)
        assert not ok, limit
        what = "stem" if stems else "output"
        assert error == f"Failed to write {what} file: {targets[0]}: writing the file failed: File too large", \
            (limit, error)
        assert written == []
        for t in targets:
            assert read(t) == b"old bytes that must survive", (limit, t)
        assert listing(work) == before, limit
    # The next render succeeds and replaces them.
    again = renderer.render(config(path, fmt, stems, clip))
    assert again.success, again.error
    assert listing(work) == before
    for t in targets:
        assert read(t) == read(reference)


def test_a_folder_at_the_path_or_no_folder(engine, tmp_path):
    clip = scene(engine)
    renderer = ze.OfflineRenderer(engine)
    (tmp_path / "taken.wav").mkdir()
    r = renderer.render(config(tmp_path / "taken.wav", clip=clip))
    assert not r.success
    assert r.error == f"Failed to write output file: {tmp_path / 'taken.wav'}: cannot create the file: Is a directory"
    assert (tmp_path / "taken.wav").is_dir() and listing(tmp_path / "taken.wav") == []
    r = renderer.render(config(tmp_path / "gone" / "x.wav", clip=clip))
    assert not r.success
    assert r.error == (f"Failed to write output file: {tmp_path / 'gone' / 'x.wav'}: cannot create a temporary file "
                       f"in the folder '{tmp_path / 'gone'}': No such file or directory")
    assert listing(tmp_path) == ["taken.wav"]
    assert renderer.render(config(tmp_path / "x.wav", clip=clip)).success


def test_stems_without_room_for_their_names_are_refused_before_any_is_written(engine, tmp_path):
    # A file name holds 255 bytes: beside an output name of 253 bytes, "_" and one character of each stem's own
    # name still fit; beside one of 254, or for a second stem of one name (" (2)" counted), nothing of it would.
    clip = scene(engine)
    renderer = ze.OfflineRenderer(engine)
    def stems_named(base_bytes, *names):
        c = config(tmp_path / ("b" * (base_bytes - 4) + ".wav"), stems=True, clip=clip)
        stems = c.stems
        for stem, name in zip(stems, names):
            stem.name = name
        c.stems = stems
        return c

    long_stem = "Lead vocal " + "x" * 300
    r = renderer.render(stems_named(253, long_stem, "b"))
    assert r.success, r.error
    assert sorted(n[249:] for n in listing(tmp_path)) == ["_L.wav", "_b.wav"]
    for name in listing(tmp_path):
        os.unlink(tmp_path / name)

    for base_bytes, names, refused in ((254, [long_stem, "b"], long_stem), (252, ["k", "k"], "k")):
        r = renderer.render(stems_named(base_bytes, *names))
        assert not r.success
        assert r.error == ("Invalid render settings: the output file name leaves no room for the name of the stem "
                           f"'{refused}' (a file name holds 255 bytes)"), r.error
        assert listing(tmp_path) == []
        assert r.output_paths == []


@pytest.mark.parametrize("fault", ["link loop", "immutable"])
def test_a_file_the_render_may_not_write_is_named_not_its_folder(engine, tmp_path, fault):
    clip = scene(engine)
    path = tmp_path / "mix.wav"
    if fault == "link loop":
        path.symlink_to(tmp_path / "loop.wav")
        (tmp_path / "loop.wav").symlink_to(path)
        file, why = path, "Too many levels of symbolic links"
    else:
        file, why = tmp_path / "shared" / "mix.wav", "Operation not permitted"
        file.parent.mkdir()
        file.write_bytes(b"old render")
        path.symlink_to(file)
        if subprocess.run(["chattr", "+i", str(file)], capture_output=True).returncode:
            pytest.skip("this run or file system cannot make a file immutable")
    try:
        r = ze.OfflineRenderer(engine).render(config(path, clip=clip))
    finally:
        if fault == "immutable":
            subprocess.run(["chattr", "-i", str(file)], check=True)
    assert not r.success
    assert r.error == f"Failed to write output file: {path}: cannot write the file '{file}': {why}", r.error
    assert path.is_symlink() and listing(tmp_path) == sorted(["mix.wav"] + (["loop.wav"] if fault == "link loop"
                                                                             else ["shared"]))
    if fault == "immutable":
        assert read(file) == b"old render" and listing(file.parent) == ["mix.wav"]


def descriptors_on(fd):
    """How many of this process's descriptors are open on the file `fd` is open on."""
    at = os.fstat(fd)
    n = 0
    for entry in os.listdir("/proc/self/fd"):
        try:
            st = os.stat(f"/proc/self/fd/{entry}")
        except OSError:
            continue
        n += (st.st_dev, st.st_ino) == (at.st_dev, at.st_ino)
    return n


@pytest.mark.parametrize("stems", [False, True])
def test_a_file_another_program_holds_locked_keeps_no_engine_and_a_cancel_ends_the_wait(engine, tmp_path, stems):
    """The output (the last stem's, for stems) shares its bytes with another link, so the render copies into it, and
    another program holds its lock: the engine is free meanwhile, and a cancel ends the wait with the file kept."""
    import fcntl
    clip = scene(engine)
    renderer = ze.OfflineRenderer(engine)
    path = tmp_path / "mix.wav"
    held = tmp_path / "mix_b.wav" if stems else path
    held.write_bytes(b"old render")
    os.link(held, tmp_path / "other_link.wav")
    holder = os.open(held, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    out = {}
    thread = threading.Thread(target=lambda: out.setdefault("r", renderer.render(config(path, stems=stems,
                                                                                          clip=clip))))
    thread.start()
    try:
        # The copy into the held file has it open beside the holder: its audio is complete. (Its temporary has no
        # name in the folder to look for.)
        assert wait_for(lambda: descriptors_on(holder) == 2 and
                        (not stems or (tmp_path / "mix_a.wav").exists())), listing(tmp_path)
        assert thread.is_alive(), out
        assert engine.render_test_block(64) is not None  # refused while the render holds the engine
        renderer.cancel()
        thread.join(60)
        assert not thread.is_alive(), "the cancel did not end the wait for the lock"
    finally:
        os.close(holder)
        thread.join()
    r = out["r"]
    assert (r.success, r.cancelled, r.error) == (False, True, ""), (r.success, r.cancelled, r.error)
    assert list(r.output_paths) == ([str(tmp_path / "mix_a.wav")] if stems else [])
    assert read(held) == read(tmp_path / "other_link.wav") == b"old render"
    assert listing(tmp_path) == sorted(["other_link.wav", held.name] + (["mix_a.wav"] if stems else []))


@pytest.mark.parametrize("replacement", ["folder", "link"])
def test_a_folder_replaced_while_the_render_is_written_fails_it_keeping_every_old_file(engine, tmp_path, replacement):
    """Another program moves the output's folder away and puts a new folder (or a link to one) at its path while the
    render waits to copy into a hard-linked output: the path no longer leads to the file the render would land in,
    so the render fails naming why, and every old file keeps its bytes."""
    import fcntl
    clip = scene(engine)
    folder, moved, elsewhere = tmp_path / "out", tmp_path / "moved", tmp_path / "elsewhere"
    folder.mkdir()
    elsewhere.mkdir()
    path = folder / "mix.wav"
    path.write_bytes(b"old render")
    os.link(path, folder / "other_link.wav")
    (elsewhere / "mix.wav").write_bytes(b"another old render")
    holder = os.open(path, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    out = {}
    thread = threading.Thread(target=lambda: out.setdefault("r", ze.OfflineRenderer(engine).render(
        config(path, clip=clip))))
    thread.start()
    try:
        # The copy waits for the lock: its audio is complete.
        assert wait_for(lambda: descriptors_on(holder) == 2 or not thread.is_alive()), out
        folder.rename(moved)
        if replacement == "link":
            folder.symlink_to(elsewhere)
        else:
            folder.mkdir()
            (folder / "mix.wav").write_bytes(b"another old render")
    finally:
        os.close(holder)
        thread.join()
    r = out["r"]
    assert not r.success
    assert r.error == (f"Failed to write output file: {path}: cannot write the file '{path}': its folder was moved "
                       "or replaced while the render was written"), r.error
    assert read(folder / "mix.wav") == read(elsewhere / "mix.wav") == b"another old render"
    assert read(moved / "mix.wav") == read(moved / "other_link.wav") == b"old render"
    assert listing(moved) == ["mix.wav", "other_link.wav"]


@pytest.mark.parametrize("stems", [False, True])
@pytest.mark.parametrize("ending", ["lands", "cancelled"])
def test_another_render_of_the_engine_waits_for_the_file_still_to_come(engine, tmp_path, stems, ending):
    """The render gave the engine back with its file still to write (another program holds the file's lock): edits
    come back, but a newer render of the same engine stays refused, or it would land first and then be replaced by
    the older one. Refused until the file landed or the render ended without it, then free again."""
    import fcntl
    clip = scene(engine)
    renderer = ze.OfflineRenderer(engine)
    path = tmp_path / "mix.wav"
    held = tmp_path / "mix_b.wav" if stems else path
    held.write_bytes(b"old render")
    os.link(held, tmp_path / "other_link.wav")
    holder = os.open(held, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    out = {}
    thread = threading.Thread(target=lambda: out.setdefault("r", renderer.render(config(path, stems=stems,
                                                                                          clip=clip))))
    thread.start()
    newer = tmp_path / "newer" / "mix.wav"
    newer.parent.mkdir()
    try:
        # The copy into the held file has it open beside the holder: the engine was given back.
        assert wait_for(lambda: descriptors_on(holder) == 2 and
                        (not stems or (tmp_path / "mix_a.wav").exists())), listing(tmp_path)
        assert thread.is_alive(), out
        engine.destroy_audio_file_node(scene(engine))  # an edit: not refused
        r = ze.OfflineRenderer(engine).render(config(newer, stems=stems, clip=clip))
        assert (r.success, r.error) == (False, "Render session busy: another render is in progress"), r.error
        assert listing(newer.parent) == []
        if ending == "cancelled":
            renderer.cancel()
        else:
            os.close(holder)
            holder = -1
        thread.join(60)
        assert not thread.is_alive(), "the render did not end"
    finally:
        if holder >= 0:
            os.close(holder)
        thread.join()
    r = out["r"]
    assert (r.success, r.cancelled) == ((True, False) if ending == "lands" else (False, True)), r.error
    if ending == "lands":
        assert soundfile.info(held).frames > 0 and read(held) == read(tmp_path / "other_link.wav")
    r = ze.OfflineRenderer(engine).render(config(newer, stems=stems, clip=clip))
    assert r.success, r.error


def test_a_render_that_gave_the_engine_back_ends_while_another_thread_holds_the_engine(engine, tmp_path):
    """Once given back, the engine is the other threads' to hold (an edit scope here): the render's file still lands
    and the render ends without waiting for the engine again (it waited for the scope, for good when the scope's
    thread waited for the render)."""
    import fcntl
    clip = scene(engine)
    path = tmp_path / "mix.wav"
    path.write_bytes(b"old render")
    os.link(path, tmp_path / "other_link.wav")
    holder = os.open(path, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    out = {}
    renderer = ze.OfflineRenderer(engine)
    thread = threading.Thread(target=lambda: out.setdefault("r", renderer.render(config(path, clip=clip))))
    thread.start()
    ended_in_scope = False
    try:
        assert wait_for(lambda: descriptors_on(holder) == 2), listing(tmp_path)
        with engine.device_edit_scope():
            os.close(holder)
            holder = -1
            ended_in_scope = wait_for(lambda: not thread.is_alive())
    finally:
        if holder >= 0:
            os.close(holder)
        thread.join()
    assert ended_in_scope, "the render waited for the engine its file no longer needed"
    assert out["r"].success, out["r"].error


@pytest.fixture
def small_disk(tmp_path):
    """A 96 KiB file system of its own; skipped where this run may not mount one."""
    disk = tempfile.mkdtemp(dir=tmp_path)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96k", "tmpfs", disk], capture_output=True).returncode:
        pytest.skip("mounting a file system needs privileges this run does not have")
    yield disk
    subprocess.run(["umount", disk], check=True)


def test_a_full_disk_and_a_read_only_folder_keep_the_old_file(engine, small_disk):
    clip = scene(engine)
    renderer = ze.OfflineRenderer(engine)
    mix = os.path.join(small_disk, "mix.wav")
    with open(mix, "wb") as f:
        f.write(b"old")
    # One second of float stereo is 352,800 bytes: the disk fills part-way, twice.
    for _ in range(2):
        r = renderer.render(config(mix, clip=clip))
        assert not r.success and r.error == (f"Failed to write output file: {mix}: writing the file failed: No space "
                                             "left on device"), r.error
        assert listing(small_disk) == ["mix.wav"] and read(mix) == b"old"
    # The space is free again: a short render fits and is whole.
    r = renderer.render(config(mix, clip=clip, end_beat=0.1))
    assert r.success, r.error
    assert soundfile.info(mix).frames == r.total_frames > 0
    kept = read(mix)
    # Read-only: no temporary can be made, and the error names the folder.
    assert subprocess.run(["mount", "-o", "remount,ro", small_disk]).returncode == 0
    r = renderer.render(config(mix, clip=clip, end_beat=0.1))
    assert not r.success
    assert r.error == (f"Failed to write output file: {mix}: cannot create a temporary file in the folder "
                       f"'{small_disk}': Read-only file system")
    assert read(mix) == kept and listing(small_disk) == ["mix.wav"]


@pytest.mark.parametrize("channels,mono", [(3, False), (8, True), (64, False)])
def test_more_channels_than_the_graph_processes_are_refused(engine, tmp_path, channels, mono):
    clip = scene(engine)
    r = ze.OfflineRenderer(engine).render(config(tmp_path / "x.wav", clip=clip, channels=channels, mono=mono))
    assert not r.success and r.error == "Invalid render settings: channels must be 1 to 2"
    assert listing(tmp_path) == []
    for ok in (1, 2):
        assert ze.OfflineRenderer(engine).render(config(tmp_path / "x.wav", clip=clip, channels=ok)).success


def test_a_gain_or_beats_a_render_cannot_hold_are_refused(engine, tmp_path):
    clip = scene(engine)
    renderer = ze.OfflineRenderer(engine)
    r = renderer.render(config(tmp_path / "x.wav", clip=clip, normalize=ze.NormalizeMode.Peak,
                               normalize_target_db=1000.0))
    assert not r.success
    assert r.error == "Invalid render settings: peak normalisation to 1000 dB needs a gain past what a sample can hold"
    r = renderer.render(config(tmp_path / "x.wav", clip=clip, start_beat=1e15, end_beat=1e15 + 2))
    assert not r.success and r.error.startswith("Invalid render settings: the start and end beats lie past"), r.error
    assert listing(tmp_path) == []
    # A square wave normalised far up at 16 bits is clipped, not wrapped, and every sample is finite at 32.
    r = renderer.render(config(tmp_path / "x.wav", clip=clip, normalize=ze.NormalizeMode.Peak,
                               normalize_target_db=300.0))
    assert r.success, r.error
    assert np.all(np.isfinite(soundfile.read(tmp_path / "x.wav", dtype="float32")[0]))


def test_a_selection_automating_the_master_leaves_the_live_mix_as_it_was(engine, tmp_path):
    scene(engine)
    engine.cmd_play()
    live = np.abs(np.asarray(engine.render_test_block(512))).max()
    ev = ze.ScheduledEvent()
    ev.type, ev.beat_position, ev.sample_position = ze.EventType.MasterParameter, 0.0, 0
    ev.plugin_param_id, ev.plugin_param_value = int(ze.MasterTarget.MasterGain), 0.1
    r = ze.OfflineRenderer(engine, [ev]).render(config(tmp_path / "x.wav", end_beat=1.0))
    assert r.success, r.error
    # The render played at the automated gain; the live mix plays on at its own.
    rendered = soundfile.read(tmp_path / "x.wav")[0]
    assert np.abs(rendered[len(rendered) // 2:]).max() == pytest.approx(0.05, abs=0.005)
    engine.cmd_play()
    assert np.abs(np.asarray(engine.render_test_block(512))).max() == pytest.approx(live, rel=1e-4)



@pytest.mark.parametrize("where", ["callback", "thread"])
def test_master_fader_moves_a_render_holds_back_land_the_latest_when_it_ends(engine, tmp_path, where):
    """More moves than the command ring holds, during a render: the last one is the fader's afterwards, and the
    render plays the gain it began with."""
    scene(engine)
    calls, errors = [0], []

    def moves():
        try:
            for i in range(1, 1001):
                engine.master_strip.gain = i / 1000.0
        except Exception as exc:  # noqa: BLE001 (reported below)
            errors.append(repr(exc))

    def progress(p):
        calls[0] += 1
        if calls[0] != 2:
            return
        if where == "callback":
            moves()
        else:
            t = threading.Thread(target=moves)
            t.start()
            t.join()

    engine.master_strip.gain = 0.5
    r = ze.OfflineRenderer(engine).render(config(tmp_path / "x.wav"), progress)
    assert r.success and calls[0] >= 2 and errors == [], (r.error, calls, errors)
    rendered = soundfile.read(tmp_path / "x.wav")[0]
    assert np.abs(rendered[len(rendered) // 2:]).max() == pytest.approx(0.25, abs=0.01)
    assert engine.master_strip.gain == 1.0
    assert engine.flush_command_queue()
    engine.render_test_block(64)
    assert engine.master_strip.gain == 1.0


def test_no_older_master_move_lands_after_a_newer_one(engine, tmp_path):
    """A move held by a render, a queued move and a direct move after it: each newer one wins over the older."""
    scene(engine)

    def progress(p):
        engine.master_strip.gain = 0.25
        assert engine.cmd_set_master_gain(0.3)  # held the same way: the latest of the two wins

    assert ze.OfflineRenderer(engine).render(config(tmp_path / "x.wav"), progress).success
    assert engine.master_strip.gain == pytest.approx(0.3)
    assert engine.cmd_set_master_gain(0.75)  # queued: nothing drains it yet
    engine.master_strip.gain = 0.5
    assert engine.master_strip.gain == 0.5
    assert engine.flush_command_queue()
    engine.render_test_block(64)
    assert engine.master_strip.gain == 0.5
    assert engine.cmd_set_master_gain(0.125)  # a queued move made after the direct one still lands
    assert engine.flush_command_queue()
    assert engine.master_strip.gain == 0.125


@pytest.mark.parametrize("value", [1e6, 1e30, -3.0e38, 1e39])
def test_a_scheduled_master_gain_is_held_to_the_gain_bound_live_and_offline(engine, tmp_path, value):
    """A master gain arriving as a timeline event is held to the bound every gain setter refuses past (1e6), live
    and in an offline render: a 0.5-peak scene peaks at 0.5 x 1e6, never past it."""
    bound = 1e6
    scene(engine)
    ev = ze.ScheduledEvent()
    ev.type, ev.beat_position, ev.sample_position = ze.EventType.MasterParameter, 0.0, 0
    ev.plugin_param_id, ev.plugin_param_value = int(ze.MasterTarget.MasterGain), value
    engine.cmd_set_scheduled_events([ev])
    engine.cmd_play()
    assert engine.flush_command_queue()
    live = np.asarray(engine.render_test_block(512))
    assert abs(engine.master_strip.gain) == bound
    assert np.all(np.isfinite(live)) and 0 < np.abs(live).max() <= 0.5 * bound
    r = ze.OfflineRenderer(engine, [ev]).render(config(tmp_path / "x.wav", end_beat=1.0))
    assert r.success, r.error
    rendered = soundfile.read(tmp_path / "x.wav", dtype="float32")[0]
    assert np.all(np.isfinite(rendered)) and 0 < np.abs(rendered).max() <= 0.5 * bound

WORKER = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "engine" / "hosting" / "zendri_sandbox_test_worker"


def start_worker(engine, folder, uid="plain"):
    """The sandbox test worker as a plug-in node inserted nowhere: its node and its pid."""
    if not WORKER.is_file():
        pytest.skip("the sandbox test worker is not built")
    (folder / "Worker.vst3").mkdir(exist_ok=True)
    before = set(children_running(WORKER))
    node_id = engine.create_sandboxed_plugin_node(str(folder / "Worker.vst3"), uid, str(WORKER), "/nowhere")
    assert node_id
    (pid,) = set(children_running(WORKER)) - before
    return node_id, pid


def kill_worker(pid):
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 60
    while pid in children_running(WORKER) and time.monotonic() < deadline:
        time.sleep(0.01)


def add_worker_on_master(engine, folder, uid="plain"):
    """The sandbox test worker as a gain of 0.25 on the master: its node and its pid."""
    node_id, pid = start_worker(engine, folder, uid)
    engine.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, node_id)
    assert engine.flush_command_queue()
    assert [s.node_id for s in engine.master_plugin_chain] == [node_id]
    assert engine.plugin_node(node_id).set_parameter(0, 0.25)
    return node_id, pid


@pytest.fixture
def worker_on_master(engine, tmp_path):
    return add_worker_on_master(engine, tmp_path)


@pytest.mark.parametrize("when", ["first", "middle", "last"])
def test_a_sandboxed_plugin_killed_mid_render_fails_it_by_name(engine, tmp_path, worker_on_master, when):
    node_id, pid = worker_on_master
    scene(engine)
    node = engine.plugin_node(node_id)
    engine.cmd_set_master_gain(0.5)
    assert engine.flush_command_queue()

    def live():
        return ([s.node_id for s in engine.master_plugin_chain], node.is_bypassed, engine.transport.position_samples,
                engine.offline_render_active, engine.plugin_node_count)

    before = live()
    # A render the worker lives through plays its gain.
    calls = []
    ok = ze.OfflineRenderer(engine).render(config(tmp_path / "ok.wav"), lambda p: calls.append(1))
    assert ok.success, ok.error
    rendered = soundfile.read(tmp_path / "ok.wav")[0]
    assert np.abs(rendered[:, 0]).max() == pytest.approx(0.5 * 0.5 * 0.25, rel=0.02)  # tone × master × worker
    assert live() == before
    at = {"first": 1, "middle": len(calls) // 2, "last": len(calls)}[when]  # the last: after the last block
    mix = tmp_path / "mix.wav"
    mix.write_bytes(b"old bytes that must survive")
    seen = []

    def progress(p):
        seen.append(1)
        if len(seen) == at:
            os.kill(pid, signal.SIGKILL)

    r = ze.OfflineRenderer(engine).render(config(mix), progress)
    assert not r.success
    assert r.error.startswith("Plug-in 'Test Worker' stopped during the render: "), r.error
    assert mix.read_bytes() == b"old bytes that must survive"
    assert listing(tmp_path) == ["Worker.vst3", "mix.wav", "ok.wav"]
    assert live() == before
    # Live, the node plays on as its dry placeholder; a render would leave its gain out, and fails naming it, as a
    # stem of the whole mix does, until the plug-in is bypassed.
    assert node.is_offline_placeholder
    whole = ze.StemDescriptor()
    whole.name = "whole"
    for stems in ([], [whole]):
        c = config(tmp_path / "again.wav", source=ze.RenderSource.Stems if stems else ze.RenderSource.MasterMix)
        c.stems = stems
        again = ze.OfflineRenderer(engine).render(c)
        assert not again.success
        assert again.error.startswith("Plug-in 'Test Worker' failed during the render: it is offline ("), again.error
    assert listing(tmp_path) == ["Worker.vst3", "mix.wav", "ok.wav"]
    engine.cmd_set_plugin_bypass(node_id, True)
    assert engine.flush_command_queue()
    dry = ze.OfflineRenderer(engine).render(config(tmp_path / "again.wav"))
    assert dry.success, dry.error
    rendered = soundfile.read(tmp_path / "again.wav")[0]
    assert np.abs(rendered[:, 0]).max() == pytest.approx(0.5 * 0.5, rel=0.02)


@pytest.mark.parametrize("host_saw_it", [True, False])
def test_a_sandboxed_plugin_whose_worker_died_before_the_render_fails_it_by_name(engine, tmp_path,
                                                                                 worker_on_master, host_saw_it):
    # Whether the host has seen its worker go before the render starts or the render's switch to offline
    # processing is the first to meet the death, the render gives one reason.
    node_id, pid = worker_on_master
    scene(engine)
    node = engine.plugin_node(node_id)
    if host_saw_it:
        kill_worker(pid)
        deadline = time.monotonic() + 60
        while node.is_loaded and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not node.is_loaded
    else:
        os.kill(pid, signal.SIGKILL)  # no more answers from it once this returns
    mix = tmp_path / "mix.wav"
    mix.write_bytes(b"old bytes that must survive")
    r = ze.OfflineRenderer(engine).render(config(mix))
    assert not r.success
    reason = node.last_error
    assert reason
    assert r.error == f"Plug-in 'Test Worker' failed during the render: it is offline ({reason})"
    assert mix.read_bytes() == b"old bytes that must survive"


def whole_mix_stems(*names):
    out = []
    for name in names:
        s = ze.StemDescriptor()
        s.name = name
        out.append(s)
    return out


def test_a_sandbox_worker_killed_between_stems_fails_the_render_with_one_reason(engine, tmp_path, worker_on_master):
    node_id, pid = worker_on_master
    scene(engine)
    c = config(tmp_path / "mix.wav", source=ze.RenderSource.Stems)
    c.stems = whole_mix_stems("a", "b")

    def progress(p):
        # The last block of the first stem: the worker is gone before the second one starts.
        if p.frames_rendered == p.total_frames and p.percentage <= 50.0 + 1e-3:
            kill_worker(pid)

    r = ze.OfflineRenderer(engine).render(c, progress)
    assert not r.success
    reason = engine.plugin_node(node_id).last_error
    assert reason
    assert r.error == f"Plug-in 'Test Worker' stopped during the render: {reason}"


def test_a_dead_sandboxed_plugin_on_no_played_path_fails_no_whole_mix_render(engine, tmp_path):
    clip = scene(engine)
    clean = ze.OfflineRenderer(engine).render(config(tmp_path / "clean.wav", clip=clip))
    assert clean.success, clean.error
    node_id, pid = start_worker(engine, tmp_path)
    kill_worker(pid)
    node = engine.plugin_node(node_id)
    deadline = time.monotonic() + 60
    while node.is_loaded and time.monotonic() < deadline:  # the host has seen its worker go
        time.sleep(0.01)
    assert not node.is_loaded
    c = config(tmp_path / "mix.wav", clip=clip)
    r = ze.OfflineRenderer(engine).render(c)
    assert r.success, r.error
    assert read(tmp_path / "mix.wav") == read(tmp_path / "clean.wav")
    c.source, c.stems = ze.RenderSource.Stems, whole_mix_stems("whole")
    r = ze.OfflineRenderer(engine).render(c)
    assert r.success, r.error
    assert soundfile.read(tmp_path / "mix_whole.wav")[0].tolist() == soundfile.read(tmp_path / "clean.wav")[0].tolist()


def test_a_render_bypassing_the_effects_leaves_the_live_latency_compensation_as_it_was(engine, tmp_path):
    # The compensation is solved again as a render gives the plug-ins back, once their bypass flags are the live
    # ones again.
    clip = scene(engine)
    add_worker_on_master(engine, tmp_path, "plain:latency=256")
    assert ze.OfflineRenderer(engine).render(config(tmp_path / "x.wav", clip=clip)).success
    assert engine.max_pipeline_latency_samples == 256
    r = ze.OfflineRenderer(engine).render(config(tmp_path / "x.wav", clip=clip, bypass_fx=True))
    assert r.success, r.error
    assert engine.max_pipeline_latency_samples == 256


@pytest.mark.parametrize("member", ["get_parameter", "get_component_state"])
def test_a_ui_reading_a_sandboxed_plugin_during_a_render_leaves_the_render_as_a_quiet_one(engine, tmp_path,
                                                                                          worker_on_master, member):
    # A render is not real time: its block waits for the worker's channel a UI read holds, where a live block
    # would pass through.
    node_id, _ = worker_on_master
    clip = scene(engine)
    node = engine.plugin_node(node_id)
    quiet = ze.OfflineRenderer(engine).render(config(tmp_path / "quiet.wav", clip=clip))
    assert quiet.success, quiet.error
    reads, stop, read_once = [0], threading.Event(), threading.Event()

    def ui():
        while not stop.is_set():
            getattr(node, member)(*([0] if member == "get_parameter" else []))
            reads[0] += 1
            read_once.set()

    during = []

    def progress(p):
        # Reads go on between every two stretches of blocks.
        read_once.clear()
        assert read_once.wait(60)
        during.append(reads[0])

    poller = threading.Thread(target=ui)
    poller.start()
    try:
        r = ze.OfflineRenderer(engine).render(config(tmp_path / "read.wav", clip=clip), progress)
    finally:
        stop.set()
        poller.join()
    assert r.success, r.error
    assert len(during) > 1 and during[-1] > during[0]
    assert read(tmp_path / "read.wav") == read(tmp_path / "quiet.wav")


THROWS = 8  # the misbehaving effect that throws from process
LATE = 17  # the well-behaved misbehaving effect, 100 frames late


def insert(engine, target, target_id, node_id):
    engine.cmd_insert_plugin(target, target_id, 0, node_id)
    engine.lock_audio_graph()
    try:
        assert engine.flush_command_queue_locked()
    finally:
        engine.unlock_audio_graph()


def fails_keeping_old_files(renderer, c, tmp_path, stems):
    """Renders `c` (to mix.wav, or stems a and b of it) over old files: it fails, lists nothing, keeps their bytes."""
    written = [tmp_path / "mix_a.wav", tmp_path / "mix_b.wav"] if stems else [tmp_path / "mix.wav"]
    for path in written:
        path.write_bytes(b"old bytes that must survive")
    r = renderer.render(c)
    assert not r.success
    assert list(r.output_paths) == []
    for path in written:
        assert path.read_bytes() == b"old bytes that must survive"
    return r


@pytest.mark.parametrize("stems", [False, True])
def test_a_hosted_plugin_that_throws_fails_the_render_by_name(engine, tmp_path, misbehaving, stems):
    clip = scene(engine)
    node_id = engine.create_plugin_node(misbehaving, misbehaving_uid(THROWS))
    assert node_id, "the misbehaving plug-in loads"
    insert(engine, ze.PluginTarget.Master, 0, node_id)
    name = engine.plugin_node(node_id).plugin_name
    c = config(tmp_path / "mix.wav", stems=stems, clip=clip)
    if stems:  # stems of the whole mix, which passes the master chain (a stem of nodes sums only theirs)
        whole = []
        for n in ("a", "b"):
            s = ze.StemDescriptor()
            s.name = n
            whole.append(s)
        c.stems = whole
    r = fails_keeping_old_files(ze.OfflineRenderer(engine), c, tmp_path, stems)
    assert r.error == f"Plug-in '{name}' failed during the render: its processing threw an exception"


def _built(name):
    build = os.environ.get("ZENDRI_BUILD_DIR")
    found = sorted(Path(build).glob(f"**/{name}")) if build else []
    return str(found[0]) if found else None


LIMITER = _built("libzendri_test_limiter.so")
LIMITER_UUID = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"


# A native plug-in (one that runs its own block) reports into the render as a hosted one does: switched off after a
# fault, or handed a block of a channel count it cannot take, it fails the render by name before a file is written.
@pytest.mark.skipif(not LIMITER, reason="libzendri_test_limiter.so is not built")
@pytest.mark.parametrize("stems", [False, True])
@pytest.mark.parametrize("state,channels,why", [
    ("switched off", 2, "it was switched off after a fault"),
    ("one channel", 1, "it plays two channels only; render in stereo"),
])
def test_a_native_plugin_that_cannot_play_as_asked_fails_the_render_by_name(engine, tmp_path, stems, state, channels,
                                                                             why):
    scene(engine)
    node_id = engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", LIMITER_UUID))
    assert node_id
    insert(engine, ze.PluginTarget.Master, 0, node_id)
    node = engine.plugin_node(node_id)
    if state == "switched off":
        node.force_auto_bypass_for_test()
    c = config(tmp_path / "mix.wav", channels=channels)
    if stems:
        c.source, c.stems = ze.RenderSource.Stems, whole_mix_stems("a", "b")
    r = fails_keeping_old_files(ze.OfflineRenderer(engine), c, tmp_path, stems)
    assert r.error == f"Plug-in '{node.plugin_name}' failed during the render: {why}"


def test_a_faulty_plugin_on_a_track_the_render_leaves_out_does_not_fail_it(engine, tmp_path, misbehaving):
    # Track 0 holds the throwing plug-in; the selection and the stem render only track 1's clip.
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    t = np.arange(RATE) / RATE
    tone = np.repeat((0.5 * np.sin(2 * np.pi * 441.0 * t)).astype(np.float32)[:, None], 2, axis=1)
    engine.create_audio_file_node(tone.tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0, 0)
    kept = engine.create_audio_file_node(tone.tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0, 1)
    node_id = engine.create_plugin_node(misbehaving, misbehaving_uid(THROWS))
    assert node_id
    insert(engine, ze.PluginTarget.Channel, 0, node_id)
    selected = ze.OfflineRenderer(engine).render(config(tmp_path / "one.wav", clip=kept,
                                                        source=ze.RenderSource.SelectedNodes,
                                                        selected_node_ids=[kept]))
    assert selected.success, selected.error
    stem = ze.OfflineRenderer(engine).render(config(tmp_path / "mix.wav", stems=True, clip=kept))
    assert stem.success, stem.error
    rendered = soundfile.read(tmp_path / "one.wav")[0]
    assert np.abs(rendered).max() > 0.1
    # The whole mix plays track 0: its plug-in, switched off after the fault the renders above met, fails it.
    mix = ze.OfflineRenderer(engine).render(config(tmp_path / "all.wav"))
    assert not mix.success
    name = engine.plugin_node(node_id).plugin_name
    assert mix.error == f"Plug-in '{name}' failed during the render: it was switched off after a fault"


def plugin_parameter_event(node_id, beat, value):
    ev = ze.ScheduledEvent()
    ev.type, ev.sample_position, ev.beat_position = ze.EventType.PluginParameter, int(beat * RATE / 2), beat
    ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, 0, value
    return ev


# Bypassed, a hosted plug-in still takes in its block the parameter edits made meanwhile. One that throws there is
# switched off as a fault, live and in a render that bypasses every effect (after a live edit, or under the render's
# own automation); such a render does not play it, so neither it nor the next one fails by it.
@pytest.mark.parametrize("how", ["live", "edit, then render", "render automating it"])
def test_a_bypassed_plugin_that_throws_taking_an_edit_is_switched_off_and_fails_nothing(engine, tmp_path,
                                                                                         misbehaving, how):
    scene(engine)
    node_id = engine.create_plugin_node(misbehaving, misbehaving_uid(THROWS))
    assert node_id
    insert(engine, ze.PluginTarget.Master, 0, node_id)
    node = engine.plugin_node(node_id)
    if how == "live":
        node.bypass = True
        assert engine.flush_command_queue()
        assert node.set_parameter(0, 0.9)
        engine.render_test_block(256)
    else:
        if how.startswith("edit"):
            assert node.set_parameter(0, 0.9)
        events = [plugin_parameter_event(node_id, 0.5, 0.9)] if how.startswith("render") else []
        r = ze.OfflineRenderer(engine, events).render(config(tmp_path / "fx.wav", bypass_fx=True))
        assert r.success, r.error
    assert node.is_auto_bypassed
    assert "auto-bypassed after an exception in process()" in node.consume_diagnostics()
    again = ze.OfflineRenderer(engine).render(config(tmp_path / "again.wav", bypass_fx=True))
    assert again.success, again.error


# A render hands the values its automation moved back to the plug-ins it moved them on, in a frame of their own. A
# plug-in the render did not play cannot fail it there: one that throws is switched off, as live, and one already
# switched off is not called (its values wait for it to be switched on again).
@pytest.mark.parametrize("before", ["never faulted", "switched off after a fault"])
def test_giving_values_back_to_a_plugin_the_render_left_out_does_not_fail_it(engine, tmp_path, misbehaving, before):
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    tone = np.full((RATE, 2), 0.5, np.float32)
    engine.create_audio_file_node(tone.tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0, 0)
    kept = engine.create_audio_file_node(tone.tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0, 1)
    node_id = engine.create_plugin_node(misbehaving, misbehaving_uid(THROWS))
    assert node_id
    insert(engine, ze.PluginTarget.Channel, 0, node_id)
    node = engine.plugin_node(node_id)
    if before == "switched off after a fault":
        assert not ze.OfflineRenderer(engine).render(config(tmp_path / "all.wav")).success
        assert node.is_auto_bypassed
        assert "exception" in node.consume_diagnostics()
    live = node.get_parameter(0)
    out = tmp_path / "one.wav"
    out.write_bytes(b"old bytes")
    r = ze.OfflineRenderer(engine, [plugin_parameter_event(node_id, 0.5, 0.9)]).render(
        config(out, clip=kept, source=ze.RenderSource.SelectedNodes, selected_node_ids=[kept]))
    assert r.success, r.error
    assert np.abs(soundfile.read(out)[0]).max() > 0.1
    assert node.get_parameter(0) == pytest.approx(live)
    assert node.is_auto_bypassed
    threw = "auto-bypassed after an exception in process()" in node.consume_diagnostics()
    assert threw == (before == "never faulted"), "the give-back frame called the plug-in" if threw else ""


def write_instrument(folder, seconds):
    """An instrument of one region: a 440 Hz sine at half scale, 16-bit mono, keyed at note 69."""
    t = np.arange(int(RATE * seconds)) / RATE
    soundfile.write(folder / "a.wav", 0.5 * np.sin(2 * np.pi * 440 * t), RATE, subtype="PCM_16")
    (folder / "a.sfz").write_text("<region> sample=a.wav pitch_keycenter=69 amp_veltrack=0\n")
    return folder / "a.sfz"


def note_events(pairs):
    out = []
    for kind, beat in pairs:
        ev = ze.ScheduledEvent()
        ev.type, ev.data1, ev.data2, ev.beat_position = kind, 69, 100, beat
        ev.sample_position = int(beat * RATE / 2)
        out.append(ev)
    return out


def test_a_sample_cut_short_under_a_render_fails_only_the_render_that_plays_it(engine, tmp_path):
    instrument = write_instrument(tmp_path, 4.0)
    assert engine.cmd_select_sfz_bank(str(instrument)) and engine.cmd_ensure_preview_sfizz()
    events = note_events([(ze.NoteOn, 0.5), (ze.NoteOff, 7.0)])
    mix = tmp_path / "mix.wav"
    mix.write_bytes(b"old bytes that must survive")
    half = os.path.getsize(tmp_path / "a.wav") // 2

    def cut(p):
        os.truncate(tmp_path / "a.wav", half)

    # The sample is cut before the note reaches it: a render playing the note fails, naming the sample; a render
    # playing no note meets nothing cut.
    stem = ze.StemDescriptor()
    stem.name = "a"
    for stems in ([], [stem]):
        write_instrument(tmp_path, 4.0)
        c = config(mix, end_beat=8.0, source=ze.RenderSource.Stems if stems else ze.RenderSource.MasterMix)
        c.stems = stems
        r = ze.OfflineRenderer(engine, events).render(c, cut)
        assert not r.success
        assert r.error == f"Could not read the sample 'a.wav' of the SFZ instrument '{instrument}'", r.error
        assert list(r.output_paths) == []
        assert listing(tmp_path) == ["a.sfz", "a.wav", "mix.wav"]
        assert mix.read_bytes() == b"old bytes that must survive"
    write_instrument(tmp_path, 4.0)
    quiet = ze.OfflineRenderer(engine, []).render(config(mix, end_beat=8.0), cut)
    assert quiet.success, quiet.error
    # Loaded again from the shorter file, it renders whole what is left of it.
    whole = ze.OfflineRenderer(engine, events).render(config(mix, end_beat=8.0))
    assert whole.success, whole.error


@pytest.fixture(scope="module")
def delay_home(tmp_path_factory):
    """A home folder whose ~/.vst3 holds the framework's long-tail delay (an echo at half level 0.75 s later)."""
    return dpf_home("dpf_delay", "Delay", tmp_path_factory)


def test_every_stem_starts_from_the_state_the_render_began_with(engine, tmp_path, delay_home, monkeypatch):
    # A tone still plays as each pass ends, so the delay and the sampler hold sound of it then; a later pass must
    # not hear it.
    monkeypatch.setenv("HOME", str(delay_home))
    (delay,) = [i for i in ze.scan_vst3_plugins() if i.module_path.startswith(str(delay_home))]
    t = np.arange(4 * RATE) / RATE
    tone = np.repeat((0.3 * np.sin(2 * np.pi * 441.0 * t)).astype(np.float32)[:, None], 2, axis=1)
    engine.create_audio_file_node(tone.tobytes(), 2, RATE, 0.0, 8.0, 0.0, 1.0)
    instrument = write_instrument(tmp_path, 4.0)
    assert engine.cmd_select_sfz_bank(str(instrument)) and engine.cmd_ensure_preview_sfizz()
    node_id = engine.create_plugin_node(delay.module_path, delay.uid_string)
    assert node_id
    insert(engine, ze.PluginTarget.Master, 0, node_id)
    events = note_events([(ze.NoteOn, 0.25), (ze.NoteOff, 7.5)])
    whole = []
    for name in ("a", "b", "c"):
        s = ze.StemDescriptor()
        s.name = name
        whole.append(s)
    fields = {"end_beat": 1.0, "tail_seconds": 0.0}
    one = ze.OfflineRenderer(engine, events).render(config(tmp_path / "one.wav", **fields))
    assert one.success, one.error
    c = config(tmp_path / "mix.wav", source=ze.RenderSource.Stems, **fields)
    c.stems = whole
    stems = ze.OfflineRenderer(engine, events).render(c)
    assert stems.success, stems.error
    expected = soundfile.read(tmp_path / "one.wav", dtype="float32")[0]
    assert np.abs(expected).max() > 0.3
    for path in stems.output_paths:
        np.testing.assert_allclose(soundfile.read(path, dtype="float32")[0], expected, atol=1e-6, err_msg=path)


def master_event(target, value, frame):
    ev = ze.ScheduledEvent()
    ev.type = ze.EventType.MasterParameter
    ev.plugin_param_id = target
    ev.plugin_param_value = value
    ev.sample_position = frame
    ev.beat_position = frame * 2.0 / RATE
    return ev


# Automation denser than a block's share of events (a point on every sample, on one to three lanes) plays every point
# at its own sample: the master gain falls 1 -> 0 over the first second, whatever the other lanes hold.
@pytest.mark.parametrize("lanes", [1, 2, 3])
def test_dense_automation_plays_every_point_at_its_time(engine, tmp_path, lanes):
    engine.create_audio_file_node(np.full((2 * RATE, 2), 0.5, dtype=np.float32).tobytes(), 2, RATE, 0.0, 4.0, 0.0, 1.0)
    events = []
    for f in range(RATE):
        events.append(master_event(0, 1.0 - f / RATE, f))
        if lanes > 1:
            events.append(master_event(1, 1.0, f))  # width held at its neutral value
        if lanes > 2:
            events.append(master_event(2, 0.0, f))  # mid gain held at 0 dB
    r = ze.OfflineRenderer(engine, selection_events=events).render(config(tmp_path / "dense.wav", end_beat=4.0))
    assert r.success, r.error
    left = soundfile.read(tmp_path / "dense.wav")[0][:, 0]
    for t in (0.25, 0.5, 0.75, 0.99):
        assert abs(left[int(t * RATE)] - 0.5 * (1.0 - t)) < 0.01, t
    assert abs(left[int(1.5 * RATE)]) < 1e-3


# A render has no real-time budget: every event at one sample is delivered there, at the render's first frame as at
# any other, and the file is the same whichever start meets them (the last point at the sample holds from it).
@pytest.mark.parametrize("at", [0, 1000])
def test_more_events_on_one_sample_than_a_live_block_takes_all_play_there(engine, tmp_path, at):
    engine.create_audio_file_node(np.full((2 * RATE, 2), 0.5, dtype=np.float32).tobytes(), 2, RATE, 0.0, 4.0, 0.0,
                                  1.0)
    events = [master_event(0, 1.0 - i / 1000.0, at) for i in range(600)]
    late = ze.OfflineRenderer(engine, selection_events=events).render(config(tmp_path / "late.wav",
                                                                             start_beat=(at + 100) * 2.0 / RATE))
    crowd = ze.OfflineRenderer(engine, selection_events=events).render(config(tmp_path / "crowd.wav"))
    assert crowd.success and late.success, (crowd.error, late.error)
    data = soundfile.read(tmp_path / "crowd.wav")[0][:, 0]
    settled = soundfile.read(tmp_path / "late.wav")[0][0, 0]  # the value chased from the crowd
    assert abs(settled - 0.5) > 0.1
    # At the first frame the value is where the file starts; later it glides there as any point does.
    held = data[:RATE // 2] if at == 0 else data[at + RATE // 4:at + RATE // 2]
    assert np.allclose(held, settled, atol=1e-4), (held[0], held[441], settled)


# A render and each of its stems start at the master width the document holds (here mono), not at full width
# gliding there.
def test_every_pass_starts_at_the_master_width(engine, tmp_path):
    x = np.zeros((RATE, 2), dtype=np.float32)
    x[:, 0] = 0.5
    engine.create_audio_file_node(x.tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0)
    engine.cmd_set_master_width_state(True, 0.0, 0.0, 0.0, 0.0, 0xFFFFFFFF)
    assert engine.flush_command_queue()
    assert ze.OfflineRenderer(engine).render(config(tmp_path / "mix.wav")).success
    c = config(tmp_path / "mix.wav")
    c.source, c.stems = ze.RenderSource.Stems, whole_mix_stems("a", "b")
    r = ze.OfflineRenderer(engine).render(c)
    assert r.success, r.error
    for name in ("mix.wav", "mix_a.wav", "mix_b.wav"):
        data = soundfile.read(tmp_path / name)[0]
        assert np.allclose(data[:RATE // 2], 0.25, atol=1e-4), name


# Master values the render's automation sets at its first frame, or that hold there from an earlier point (chased
# when the render starts later), are where the file starts: no glide from the document's values (width 1, gain 1).
# With latency on the master (a plug-in of 100 frames there) the master's points come as late as its sound, and the
# file still starts at them; stems of the whole mix start there too.
@pytest.mark.parametrize("latency", [False, True])
@pytest.mark.parametrize("timeline", [False, True])
@pytest.mark.parametrize("start", [0, RATE // 4])
def test_a_render_starts_at_the_master_values_its_automation_holds_there(engine, tmp_path, misbehaving, timeline,
                                                                         start, latency):
    x = np.zeros((RATE, 2), dtype=np.float32)
    x[:, 0] = 0.5
    engine.create_audio_file_node(x.tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0)
    engine.cmd_set_master_width_state(True, 1.0, 0.0, 0.0, 0.0, 0xFFFFFFFF)
    assert engine.flush_command_queue()
    if latency:
        insert(engine, ze.PluginTarget.Master, 0, engine.create_plugin_node(misbehaving, misbehaving_uid(LATE)))
    for name, target, value, want in (("width", 1, 0.0, (0.25, 0.25)), ("gain", 0, 0.1, None)):
        events = [master_event(target, value, 0)]
        c = config(tmp_path / f"{name}.wav", start_beat=start * 2.0 / RATE)
        if latency:
            c.source, c.stems = ze.RenderSource.Stems, whole_mix_stems("a", "b")
        if timeline:
            engine.cmd_set_scheduled_events(events)
            r = ze.OfflineRenderer(engine).render(c)
            engine.cmd_set_scheduled_events([])
        else:
            r = ze.OfflineRenderer(engine, selection_events=events).render(c)
        assert r.success, r.error
        for path in r.output_paths or [c.output_path]:
            data = soundfile.read(path)[0][:RATE // 4]
            if want is None:  # whatever the gain law makes of 0.1, the level the file settles at
                want = tuple(data[-1])
            assert np.allclose(data, want, atol=1e-4), (path, data[0], data[441], want)


# A stem that lists no node is the whole mix: with latency on the master (the native test limiter looks 64 frames
# ahead) it is trimmed as the mix is, and its file equals the mix's, beside a stem of the clip.
@pytest.mark.skipif(not LIMITER, reason="libzendri_test_limiter.so is not built")
def test_a_stem_of_the_whole_mix_is_trimmed_as_the_mix(engine, tmp_path):
    clip = engine.create_audio_file_node(np.full((RATE, 2), 0.5, dtype=np.float32).tobytes(), 2, RATE, 0.0, 2.0, 0.0,
                                         1.0)
    node_id = engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", LIMITER_UUID))
    insert(engine, ze.PluginTarget.Master, 0, node_id)
    r = ze.OfflineRenderer(engine).render(config(tmp_path / "mix.wav"))
    assert r.success, r.error
    stems = whole_mix_stems("whole", "clip")
    stems[1].node_ids = [clip]
    c = config(tmp_path / "stem.wav")
    c.source, c.stems = ze.RenderSource.Stems, stems
    r = ze.OfflineRenderer(engine).render(c)
    assert r.success, r.error
    mix = soundfile.read(tmp_path / "mix.wav")[0]
    assert np.abs(mix[0]).max() > 0.1  # the mix starts at once, its latency trimmed
    assert np.array_equal(soundfile.read(tmp_path / "stem_whole.wav")[0], mix)


ANY_LATENCY = 12  # the misbehaving effect whose latency follows its parameter 1 over 32 bits


# A plug-in the render's automation drives past the latency limit goes offline while it plays: the render fails by its
# name before a file is written, wherever the point falls, for the mix and for stems; also when a later point brings the
# latency back under the limit before the pass ends (a hosted plug-in announces it as its controller takes the value; a
# native effect's readback after each block tells it).
BACK_UNDER = 100 / 4294967295.0
LIMITER_MODE = 12  # the test limiter's "latency" variant reports a latency past the limit from mode 2 (0.5) on


@pytest.mark.parametrize("stems", [False, True])
@pytest.mark.parametrize("kind,points", [
    ("hosted", [(0.0, 0.5)]), ("hosted", [(1.0, 0.5)]), ("hosted", [(3.99, 0.5)]),
    ("hosted", [(1.0, 0.5), (2.0, BACK_UNDER)]),
    ("native", [(1.0, 0.5)]), ("native", [(1.0, 0.5), (2.0, 0.25)]),
], ids=["at beat 0", "at beat 1", "at beat 3.99", "back under at beat 2", "native at beat 1",
        "native back under at beat 2"])
def test_a_plugin_driven_past_the_latency_limit_fails_the_render_by_name(engine, tmp_path, request, monkeypatch, stems,
                                                                         kind, points):
    engine.create_audio_file_node(np.full((2 * RATE, 2), 0.25, dtype=np.float32).tobytes(), 2, RATE, 0.0, 4.0, 0.0,
                                  1.0)
    if kind == "hosted":
        node_id, param = engine.create_plugin_node(request.getfixturevalue("misbehaving"),
                                                   misbehaving_uid(ANY_LATENCY)), 1
    else:
        if not LIMITER:
            pytest.skip("libzendri_test_limiter.so is not built")
        monkeypatch.setenv("ZL_TEST_FAULT", "latency")
        node_id, param = engine.publish_prepared_plugin_node(
            engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", LIMITER_UUID)), LIMITER_MODE
    assert node_id
    insert(engine, ze.PluginTarget.Master, 0, node_id)
    name = engine.plugin_node(node_id).plugin_name
    events = []
    for beat, value in points:
        ev = ze.ScheduledEvent()
        ev.type, ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = (ze.EventType.PluginParameter, node_id,
                                                                                 param, value)
        ev.beat_position, ev.sample_position = beat, int(beat * RATE / 2)
        events.append(ev)
    c = config(tmp_path / "mix.wav", end_beat=4.0)
    if stems:
        c.source, c.stems = ze.RenderSource.Stems, whole_mix_stems("a", "b")
    r = fails_keeping_old_files(ze.OfflineRenderer(engine, selection_events=events), c, tmp_path, stems)
    assert r.error.startswith(f"Plug-in '{name}' stopped during the render: reported latency"), r.error


# A track the mix cannot hear (muted, or silenced by another track's solo, or playing only into a bus that is muted or
# silenced by another bus's solo) is no source of a whole-mix render: its instrument gone from disk fails it no more
# than a faulty plug-in there does, and the file equals the heard tracks. Heard again, the same instrument fails the
# render.
@pytest.mark.parametrize("silenced", ["muted", "solo-muted", "bus muted", "bus solo-muted"])
def test_a_track_the_mix_cannot_hear_is_no_source_of_the_render(engine, tmp_path, silenced):
    instrument = write_instrument(tmp_path, 2.0)
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2, [1, 0], [str(instrument), ""])
    engine.create_audio_file_node(np.full((RATE, 2), 0.25, dtype=np.float32).tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0,
                                  1)
    events = note_events([(ze.NoteOn, 0.0), (ze.NoteOff, 1.0)])
    for ev in events:
        ev.track_index = 0
    engine.cmd_set_scheduled_events(events)
    if silenced.startswith("bus"):
        for bus, track in ((200, 0), (201, 1)):
            engine.cmd_create_bus(bus, f"bus {bus}")
            assert engine.flush_command_queue()
            engine.cmd_set_routing(track, bus, False)
            assert engine.flush_command_queue()

    def silence(on):
        if silenced == "muted":
            engine.cmd_set_channel_mute(0, on)
        elif silenced == "solo-muted":
            engine.cmd_set_channel_solo(1, on)
        elif silenced == "bus muted":
            engine.cmd_set_bus_mute(200, on)
        else:
            engine.cmd_set_bus_solo(201, on)
        assert engine.flush_command_queue()

    silence(True)
    r = ze.OfflineRenderer(engine).render(config(tmp_path / "heard.wav"))
    assert r.success, r.error
    instrument.rename(tmp_path / "moved.sfz")
    r = ze.OfflineRenderer(engine).render(config(tmp_path / "gone.wav"))
    assert r.success, r.error
    assert read(tmp_path / "gone.wav") == read(tmp_path / "heard.wav")
    silence(False)
    r = ze.OfflineRenderer(engine).render(config(tmp_path / "heard.wav"))
    assert not r.success
    assert "could not be loaded from disk" in r.error


SYNTH = _built("libzendri_synth.so")
SYNTH_UUID = "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"


def synth_on_track_0(engine):
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2, [0, 0])
    node_id = engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(SYNTH, "studio.zendri.synth", SYNTH_UUID))
    assert node_id
    insert(engine, ze.PluginTarget.Channel, 0, node_id)
    assert engine.track_instrument_node_id(0) == node_id
    return engine.plugin_node(node_id).plugin_name


def synth_event(kind, frame, **fields):
    ev = ze.ScheduledEvent()
    ev.type, ev.sample_position, ev.beat_position, ev.track_index = kind, frame, frame * 2.0 / RATE, 0
    for k, v in fields.items():
        setattr(ev, k, v)
    return ev


# An event of the render that the native instrument does not take (a controller value past its range, a protocol it
# has not, more notes at one sample than its queue holds) would reset it and cut its notes: the render fails by the
# instrument's name, for the mix and for stems of it, keeping the old files.
@pytest.mark.skipif(not SYNTH, reason="libzendri_synth.so is not built")
@pytest.mark.parametrize("stems", [False, True])
@pytest.mark.parametrize("refused", ["value", "protocol", "crowd"])
def test_an_event_a_native_instrument_refuses_fails_the_render_by_name(engine, tmp_path, stems, refused):
    name = synth_on_track_0(engine)
    events = [synth_event(ze.EventType.NoteOn, 0, data1=60, data2=100, note_id=1),
              synth_event(ze.EventType.NoteOff, 2 * RATE - 100, data1=60, data2=0, note_id=1)]
    clean = ze.OfflineRenderer(engine, selection_events=events).render(config(tmp_path / "clean.wav", end_beat=4.0))
    assert clean.success, clean.error
    if refused == "crowd":
        events += [synth_event(ze.EventType.NoteOn, RATE // 2, data1=40 + i % 40, data2=90, note_id=10 + i)
                   for i in range(1100)]
    else:
        events.append(synth_event(ze.EventType.NativeController, RATE // 2, data1=7,
                                  data2=1 if refused == "value" else 3, precise_value=300.0))
    c = config(tmp_path / "mix.wav", end_beat=4.0)
    if stems:
        c.source, c.stems = ze.RenderSource.Stems, whole_mix_stems("a", "b")
    r = fails_keeping_old_files(ze.OfflineRenderer(engine, selection_events=events), c, tmp_path, stems)
    assert r.error == f"Plug-in '{name}' failed during the render: it could not take an event of the render"


# A parameter point of the render that the plug-in's node refuses (an id it does not have, or a parameter it does not
# let automation set) would leave the rest of the file at a value the document does not hold: the render fails by the
# plug-in's name, for the mix and for stems of it, keeping the old files.
@pytest.mark.parametrize("stems", [False, True])
@pytest.mark.parametrize("plugin,param_id", [("synth", 999999), ("limiter", 999999), ("limiter", 13)],
                         ids=["synth unknown id", "effect unknown id", "effect not settable"])
def test_a_parameter_point_the_plugin_refuses_fails_the_render_by_name(engine, tmp_path, stems, plugin, param_id):
    if not (SYNTH if plugin == "synth" else LIMITER):
        pytest.skip(f"the test {plugin} is not built")
    if plugin == "synth":
        synth_on_track_0(engine)
        node_id = engine.track_instrument_node_id(0)
        played = [synth_event(ze.EventType.NoteOn, 0, data1=60, data2=100, note_id=1),
                  synth_event(ze.EventType.NoteOff, 2 * RATE - 100, data1=60, data2=0, note_id=1)]
    else:
        scene(engine)
        node_id = engine.publish_prepared_plugin_node(
            engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", LIMITER_UUID))
        insert(engine, ze.PluginTarget.Master, 0, node_id)
        played = []
    name = engine.plugin_node(node_id).plugin_name
    point = ze.ScheduledEvent()
    point.type, point.plugin_node_id, point.plugin_param_id, point.plugin_param_value = (
        ze.EventType.PluginParameter, node_id, param_id, 0.5)
    point.beat_position, point.sample_position = 1.0, RATE // 2
    c = config(tmp_path / "mix.wav", end_beat=4.0)
    if stems:
        c.source, c.stems = ze.RenderSource.Stems, whole_mix_stems("a", "b")
    r = fails_keeping_old_files(ze.OfflineRenderer(engine, selection_events=played + [point]), c, tmp_path, stems)
    assert r.error == f"Plug-in '{name}' failed during the render: it could not take an event of the render"


# A render's length and content depend only on what it renders: the instrument's tail is read after the render's own
# switch to offline mode reset it, not what the last block of an earlier render (a note still releasing, a held chord,
# a longer tail) left behind.
@pytest.mark.skipif(not SYNTH, reason="libzendri_synth.so is not built")
def test_a_render_of_the_same_selection_is_the_same_file_whatever_was_rendered_before(engine, tmp_path):
    synth_on_track_0(engine)
    played = [synth_event(ze.EventType.NoteOn, 0, data1=60, data2=100, note_id=1),
              synth_event(ze.EventType.NoteOff, RATE - 100, data1=60, data2=0, note_id=1)]
    held = [synth_event(ze.EventType.NoteOn, RATE // 2, data1=48 + i, data2=110, note_id=20 + i) for i in range(4)]
    # Each step renders what it names (or nothing), then the selection again; the selection renders back to back
    # too, each time after one that ended with its note releasing.
    steps = [("first", None), ("right after itself", None), ("again", None),
             ("after a chord held past its end", (held, {})), ("after itself with a tail", (played, {"tail_seconds": 1.0})),
             ("after silence", ([], {})), ("right after itself, once more", None)]
    clean = None
    for name, earlier in steps:
        if earlier is not None:
            events, fields = earlier
            r = ze.OfflineRenderer(engine, selection_events=events).render(config(tmp_path / "earlier.wav", **fields))
            assert r.success, (name, r.error)
        r = ze.OfflineRenderer(engine, selection_events=played).render(config(tmp_path / "again.wav"))
        assert r.success, (name, r.error)
        assert r.total_frames == RATE, (name, "two beats at 120 and no tail asked for")
        if clean is None:
            clean = read(tmp_path / "again.wav")
            assert np.abs(soundfile.read(tmp_path / "again.wav")[0]).max() > 0.01
        assert read(tmp_path / "again.wav") == clean, name


# The same crowd on a track a stem does not play reaches no instrument of that stem: the stem renders.
@pytest.mark.skipif(not SYNTH, reason="libzendri_synth.so is not built")
def test_a_crowd_of_events_on_a_track_a_stem_leaves_out_does_not_fail_it(engine, tmp_path):
    synth_on_track_0(engine)
    clip = engine.create_audio_file_node(np.full((RATE, 2), 0.25, dtype=np.float32).tobytes(), 2, RATE, 0.0, 2.0, 0.0,
                                         1.0, 1)
    events = [synth_event(ze.EventType.NoteOn, 0, data1=40 + i % 40, data2=90, note_id=10 + i) for i in range(1100)]
    stem = ze.StemDescriptor()
    stem.name, stem.node_ids, stem.track_indices = "b", [clip], [1]
    c = config(tmp_path / "mix.wav")
    c.source, c.stems = ze.RenderSource.Stems, [stem]
    r = ze.OfflineRenderer(engine, selection_events=events).render(c)
    assert r.success, r.error
    assert np.allclose(soundfile.read(r.output_paths[0])[0][:RATE // 2], 0.25, atol=1e-6)


# A native effect that is bypassed (by the user, or by the render's bypass of effects) passes a one-channel render
# through in time, as the other formats do: the file equals one without it. A crossfade into the bypass that no
# block ran yet (begun while the stream played, the node's chain silent) ends at the render's first block.
@pytest.mark.skipif(not LIMITER, reason="libzendri_test_limiter.so is not built")
@pytest.mark.parametrize("how", ["user", "render", "crossfade pending"])
def test_a_bypassed_native_effect_passes_a_one_channel_render(engine, tmp_path, how):
    t = np.arange(RATE) / RATE
    engine.create_audio_file_node(np.repeat((0.5 * np.sin(2 * np.pi * 441 * t)).astype(np.float32)[:, None], 2,
                                            axis=1).tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0)
    plain = ze.OfflineRenderer(engine).render(config(tmp_path / "plain.wav", channels=1))
    assert plain.success, plain.error
    node_id = engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(LIMITER, "studio.zendri.limiter", LIMITER_UUID))
    insert(engine, ze.PluginTarget.Master, 0, node_id)
    if how == "user":
        engine.cmd_set_plugin_bypass(node_id, True)
        assert engine.flush_command_queue()
    elif how == "crossfade pending":
        engine.plugin_node(node_id)._begin_bypass_transition_for_test(True)
    r = ze.OfflineRenderer(engine).render(config(tmp_path / "mix.wav", channels=1, bypass_fx=how == "render"))
    assert r.success, r.error
    expected = soundfile.read(tmp_path / "plain.wav")[0]
    assert np.abs(expected).max() > 0.4
    np.testing.assert_array_equal(soundfile.read(tmp_path / "mix.wav")[0], expected)


TAKES_TURNS = LATE  # the same effect: its controller counts the entries made while another thread was inside it


# The render hands a VST3 controller the values its blocks changed (the latency it then announces is checked); a UI
# reading the plug-in's parameters meanwhile takes the controller in turn with it, never at once.
def test_a_ui_reading_parameters_during_automated_renders_takes_turns_with_them_in_the_controller(
        engine, tmp_path, misbehaving):
    scene(engine)
    node_id = engine.create_plugin_node(misbehaving, misbehaving_uid(TAKES_TURNS))
    assert node_id, "the misbehaving plug-in loads"
    insert(engine, ze.PluginTarget.Master, 0, node_id)
    node = engine.plugin_node(node_id)
    events = []
    for f in range(0, RATE, 64):
        ev = ze.ScheduledEvent()
        ev.type, ev.sample_position, ev.beat_position = ze.EventType.PluginParameter, f, f * 2.0 / RATE
        ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, 0, 0.5 + 0.25 * ((f // 64) % 2)
        events.append(ev)
    before = node.get_parameter(2)
    stop, read_once = threading.Event(), threading.Event()

    def ui():
        while not stop.is_set():
            node.get_parameter_info(0)
            node.get_parameter_count()
            node.param_normalized_to_plain(0, 0.5)
            read_once.set()

    reader = threading.Thread(target=ui)
    reader.start()
    try:
        # Each render begins once the UI is reading.
        results = []
        for k in range(5):
            read_once.clear()
            assert read_once.wait(60)
            results.append(ze.OfflineRenderer(engine, selection_events=events).render(config(tmp_path / f"{k}.wav")))
    finally:
        stop.set()
        reader.join()
    assert all(r.success for r in results), [r.error for r in results]
    assert node.get_parameter(2) - before == 0, "entries overlapped in the controller"


@pytest.fixture(scope="module")
def dpf_synth(tmp_path_factory):
    """The framework's test synth as a VST3 bundle: it sounds at the velocity of the last note it took."""
    return build_dpf_plugin("dpf_synth", tmp_path_factory) / "zendri_dpf_synth.vst3"


DPF_SYNTH_UID = "2046504473616C637953645A00000000"


# N notes on one sample, the last the loudest, reach a VST3 instrument at that sample: the file takes the last
# note's level there. Past what the plug-in's block can take, the render fails by the plug-in's name; a crowd never
# plays late with success.
@pytest.mark.parametrize("n", [1, 3, 256, 257, 500, 600])
def test_notes_on_one_sample_reach_a_vst3_instrument_there_or_fail_the_render(engine, tmp_path, dpf_synth, n):
    at = 1000
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2, [0, 0])
    node_id = engine.create_plugin_node(str(dpf_synth), DPF_SYNTH_UID)
    assert node_id, "the synth loads"
    insert(engine, ze.PluginTarget.Channel, 0, node_id)
    name = engine.plugin_node(node_id).plugin_name
    events = [synth_event(ze.EventType.NoteOn, at, data1=30 + i % 60, data2=10, note_id=100 + i) for i in range(n - 1)]
    events.append(synth_event(ze.EventType.NoteOn, at, data1=100, data2=127, note_id=99))
    r = ze.OfflineRenderer(engine, selection_events=events).render(config(tmp_path / "crowd.wav"))
    if not r.success:
        assert n > 500, r.error
        assert r.error == f"Plug-in '{name}' failed during the render: it could not take an event of the render"
        return
    x = soundfile.read(tmp_path / "crowd.wav")[0][:, 0]
    final = x[at + 5000]
    assert final != 0.0
    assert int(np.argmax(np.abs(x - final) < 1e-6)) == at, "the crowd played late"


LATENCY_BY_THOUSANDS = 7  # the misbehaving effect whose latency is 1000 samples per unit of parameter 1 (100 at rest)


# Seventeen plug-ins in series on one track, each within the latency limit, need more compensation on the bus beside
# them than a delay line holds: the render fails by the same words whether the latencies were set before it or its own
# automation sets them, also when a later point brings them back down before the pass ends (the blocks between were
# out of time), and the old file stays.
@pytest.mark.parametrize("how,back_at", [("set before", None), ("automated", None), ("automated", 2.0),
                                         ("automated", 3.99)])
def test_latencies_past_the_compensation_capacity_fail_the_render_however_they_are_set(engine, tmp_path, misbehaving,
                                                                                       how, back_at):
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    engine.cmd_create_bus(200)
    ids = []
    for slot in range(17):
        node_id = engine.create_plugin_node(misbehaving, misbehaving_uid(LATENCY_BY_THOUSANDS))
        assert node_id and engine.cmd_insert_plugin(ze.PluginTarget.Channel, 0, slot, node_id)
        ids.append(node_id)
    engine.create_audio_file_node(np.full((2 * RATE, 2), 0.5, np.float32).tobytes(), 2, RATE, 0.0, 4.0, 0.0, 1.0)
    assert engine.flush_command_queue()
    engine.render_test_block(64)
    events = []
    for node_id in ids:
        if how == "set before":
            assert engine.plugin_node(node_id).set_parameter(1, 1.0)
        else:
            for beat, value in [(0.0, 1.0)] + ([(back_at, 0.1)] if back_at else []):
                ev = ze.ScheduledEvent()
                ev.type, ev.sample_position, ev.beat_position = (ze.EventType.PluginParameter, int(beat * RATE / 2),
                                                                 beat)
                ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, 1, value
                events.append(ev)
    if how == "set before":
        assert engine.flush_command_queue()
        for _ in range(3):
            engine.render_test_block(64)
        for node_id in ids:
            engine.plugin_node(node_id).get_parameter(1)
        engine.poll_plugin_latency_changes()
    r = fails_keeping_old_files(ze.OfflineRenderer(engine, selection_events=events),
                                config(tmp_path / "mix.wav", end_beat=4.0), tmp_path, False)
    m = re.fullmatch(r"Render failed: the latencies of the plug-ins '.*' \(1000\) need a compensating delay of "
                     r"(\d+) samples into node \d+, more than the 16384 it can hold", r.error)
    assert m and int(m.group(1)) > 16384, r.error


# A latency the render's automation moves (100 to 1000 while the pass plays) is compensated from the block that
# adopts it on, as the live engine's poll compensates it: the track beside the plug-in comes 1000 late from there,
# less the 100 the render started with and trims (this plug-in only reports its latency; its own sound is not
# delayed). Every stem starts again from the starting latencies, so each whole-mix stem is the mix; after the render
# the live compensation is the plug-in's live latency again. A sandboxed plug-in's worker reports its latency with
# every block: a report that moved is its announcement, live and in a render alike.
@pytest.mark.parametrize("sandboxed", [False, True], ids=["in process", "sandboxed"])
def test_a_latency_the_render_automates_is_compensated_from_where_it_moves_in_every_pass(engine, tmp_path,
                                                                                        misbehaving, sandboxed):
    if sandboxed and not WORKER.is_file():
        pytest.skip("the sandbox test worker is not built")
    engine.set_channel_strip_count(2)
    engine.setup_track_nodes(2)
    x = np.zeros((4 * RATE, 2), np.float32)
    impulses = [k * RATE // 2 for k in range(1, 8)]
    x[impulses] = 1.0
    engine.create_audio_file_node(x.tobytes(), 2, RATE, 0.0, 8.0, 0.0, 1.0, 0)
    engine.create_audio_file_node((x * 0.5).tobytes(), 2, RATE, 0.0, 8.0, 0.0, 1.0, 1)
    uid = misbehaving_uid(LATENCY_BY_THOUSANDS)
    node_id = (engine.create_sandboxed_plugin_node(misbehaving, "vst3:" + uid, str(WORKER), "/nowhere") if sandboxed
               else engine.create_plugin_node(misbehaving, uid))
    assert node_id
    insert(engine, ze.PluginTarget.Channel, 0, node_id)
    engine.render_test_block(64)
    assert engine.master_strip.accumulated_latency == 100
    ev = ze.ScheduledEvent()
    at = RATE // 2 - 4000
    ev.type, ev.sample_position, ev.beat_position = ze.EventType.PluginParameter, at, at * 2.0 / RATE
    ev.plugin_node_id, ev.plugin_param_id, ev.plugin_param_value = node_id, 1, 1.0

    def plain_track(path):
        y = soundfile.read(path)[0][:, 0]
        return [int(i) for i in np.flatnonzero(np.abs(y - 0.5 * 2 ** -0.5) < 0.01)]

    mix = config(tmp_path / "mix.wav", end_beat=8.0)
    r = ze.OfflineRenderer(engine, selection_events=[ev]).render(mix)
    assert r.success, r.error
    node = engine.plugin_node(node_id)
    assert (node.latency_samples, engine.master_strip.accumulated_latency) == (100, 100), "live compensation after"
    assert plain_track(tmp_path / "mix.wav") == [i + 900 for i in impulses]
    c = config(tmp_path / "stem.wav", end_beat=8.0, source=ze.RenderSource.Stems)
    c.stems = whole_mix_stems("a", "b")
    r = ze.OfflineRenderer(engine, selection_events=[ev]).render(c)
    assert r.success, r.error
    mixed = soundfile.read(tmp_path / "mix.wav")[0]
    for stem in ("a", "b"):
        assert plain_track(tmp_path / f"stem_{stem}.wav") == [i + 900 for i in impulses], stem
        assert np.array_equal(soundfile.read(tmp_path / f"stem_{stem}.wav")[0], mixed), stem
    assert (node.latency_samples, engine.master_strip.accumulated_latency) == (100, 100), "live compensation after"
    # Live, the poll adopts the latency the value gives once a block has been played with it.
    assert node.set_parameter(1, 1.0)
    seen = []
    for _ in range(20):
        engine.render_test_block(64)
        node.get_parameter(1)
        engine.poll_plugin_latency_changes()
        seen.append((node.latency_samples, engine.master_strip.accumulated_latency))
        if seen[-1] == (1000, 1000):
            break
    assert seen[-1] == (1000, 1000), seen
