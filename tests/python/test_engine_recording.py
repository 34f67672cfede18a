"""AudioEngine members for input and latency compensation, track arming and
monitoring, headless blocks, clip media and latency-test nodes."""
import gc
import io
import os
import subprocess
import sys
import textwrap
import wave

import numpy as np
import pytest

import zendri_engine as ze

SR = 44100


def write_wav(path, samples, rate=SR, channels=1):
    """16-bit PCM through Python's own writer; returns the floats the file holds."""
    pcm = np.asarray(samples, dtype="<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    return pcm.astype(np.float32) / 32768.0


@pytest.fixture
def engine():
    return ze.AudioEngine()


@pytest.fixture
def tone(tmp_path):
    path = tmp_path / "tone.wav"
    floats = write_wav(path, np.sin(2 * np.pi * 440 * np.arange(SR) / SR) * 12000)
    return str(path), floats


def stereo(block):
    return np.asarray(block, dtype=np.float32).reshape(-1, 2)


def test_members_registered_in_their_order_and_missing_engine_areas_left_out():
    names = [n for n in vars(ze.AudioEngine) if not n.startswith("__")]
    ordered = ["input_monitoring", "input_gain", "input_enabled", "input_channels", "input_latency_seconds",
               "output_latency_seconds", "input_latency_samples", "output_latency_samples", "recompute_pdc",
               "max_pipeline_latency_samples", "max_pipeline_latency_ms", "compute_local_latencies",
               "solve_latency", "solve_and_apply_pdc", "max_pdc_delay_frames", "pdc_over_budget_edge_count",
               "pdc_max_comp_delay_samples", "cmd_set_punch", "punch_enabled", "punch_in_beat", "punch_out_beat",
               "cmd_set_track_armed", "cmd_set_track_monitor", "track_armed", "track_monitor_mode",
               "active_track_count", "render_test_block", "create_audio_file_node",
               "create_audio_file_node_from_file", "pin_audio_media", "unpin_audio_media",
               "unpin_all_audio_media", "pinned_audio_media_count", "audio_streaming", "audio_file_streams",
               "prefill_audio_streams", "set_audio_stream_reader_paused", "audio_stream_stats",
               "destroy_audio_file_node", "destroy_all_audio_file_nodes", "create_latency_test_node",
               "destroy_latency_test_node", "latency_test_node", "warp_primer_jobs", "warp_primer_wakes",
               "set_test_warp_spares", "audio_file_node", "audio_file_node_count", "audio_media_buffer_count"]
    positions = [names.index(n) for n in ordered]
    assert positions == sorted(positions)
    assert "Queued command." in ze.AudioEngine.cmd_set_track_armed.__doc__
    assert "caller must hold the GIL" in ze.AudioEngine.render_test_block.__doc__


def test_input_and_latency_reads_of_an_engine_without_a_stream(engine):
    assert engine.input_monitoring is False
    assert engine.input_gain == 1.0
    assert engine.input_enabled is False
    assert isinstance(engine.input_channels, int)
    assert engine.input_latency_seconds == 0.0 and engine.output_latency_seconds == 0.0
    assert engine.input_latency_samples == 0 and engine.output_latency_samples == 0
    assert engine.max_pdc_delay_frames == 16384
    assert engine.max_pipeline_latency_samples == 0 and engine.max_pipeline_latency_ms == 0.0
    assert engine.pdc_over_budget_edge_count == 0 and engine.pdc_max_comp_delay_samples == 0
    assert engine.recompute_pdc() is None and engine.compute_local_latencies() is None


def test_delay_compensation_solve_reaches_the_graph(engine):
    assert engine.reconfigure_processing(48000.0, 256)
    assert engine.create_latency_test_node(900001, 480) == 900001
    engine.graph.connect(900001, 3)  # into the master strip
    engine.solve_and_apply_pdc()
    assert engine.max_pipeline_latency_samples == 480
    assert engine.max_pipeline_latency_ms == 10.0  # 480 samples at 48 kHz
    # The metronome's and the preview sampler's edges wait for the slow path.
    assert engine.pdc_max_comp_delay_samples == 480 and engine.pdc_over_budget_edge_count == 0
    engine.latency_test_node(900001).latency = 20000
    assert engine.solve_latency() is True
    assert engine.pdc_max_comp_delay_samples == 20000
    assert engine.pdc_over_budget_edge_count >= 1  # edges that would need more than 16384 frames


def test_punch_arming_and_monitoring_are_queued_then_applied_by_a_block(engine):
    assert (engine.punch_enabled, engine.punch_in_beat, engine.punch_out_beat) == (False, 0.0, 0.0)
    assert engine.cmd_set_punch(4.0, 8.5, True) is True
    engine.cmd_set_track_armed(3, True)
    engine.cmd_set_track_monitor(3, 2)
    engine.cmd_set_track_armed(500, True)  # past the last track: no effect
    assert not engine.track_armed(3) and engine.track_monitor_mode(3) == 0  # not before the audio side ran
    engine.render_test_block(16)
    assert (engine.punch_enabled, engine.punch_in_beat, engine.punch_out_beat) == (True, 4.0, 8.5)
    assert engine.track_armed(3) is True and engine.track_monitor_mode(3) == 2
    assert engine.track_armed(2) is False and engine.track_monitor_mode(7) == 0
    assert engine.track_armed(500) is False and engine.track_armed(10**12) is False
    engine.cmd_set_track_armed(3, False)
    engine.render_test_block(16)
    assert engine.track_armed(3) is False
    assert engine.active_track_count() == 0
    # Unsigned and byte-wide arguments refuse what does not fit before anything is queued.
    for call in (lambda: engine.cmd_set_track_armed(-1, True), lambda: engine.cmd_set_track_monitor(0, 256),
                 lambda: engine.cmd_set_track_monitor(0, -1), lambda: engine.track_armed(-1),
                 lambda: engine.track_monitor_mode("0"), lambda: engine.cmd_set_punch("a", 1.0, True)):
        with pytest.raises(TypeError):
            call()


def test_render_test_block_defaults_and_refusals(engine):
    out = engine.render_test_block()
    assert isinstance(out, list) and len(out) == 512 and all(isinstance(v, float) for v in out[:4])
    assert not any(out)
    engine.sine_enabled = True
    sine = engine.sine_generator
    got = stereo(engine.render_test_block(64))[:, 0]
    ref = sine.amplitude * np.sin(2 * np.pi * sine.frequency * np.arange(64) / engine.sample_rate)
    np.testing.assert_allclose(got, ref, atol=1e-5)
    assert len(engine.render_test_block(32, [0.1] * 64, 2)) == 64
    with pytest.raises(ValueError, match="^Test input must contain frames \\* channels samples$"):
        engine.render_test_block(32, [0.1] * 63, 2)
    with pytest.raises(ValueError, match="^render_test_block: 4096 frames exceeds the prepared engine block of 512"):
        engine.render_test_block(4096)
    with pytest.raises(TypeError):
        engine.render_test_block(-1)
    with pytest.raises(TypeError):
        engine.render_test_block(16, "not a list")


def test_pins_hold_one_decode_per_key(engine, tone, tmp_path):
    path, _ = tone
    assert engine.unpin_all_audio_media() == 0 and engine.pinned_audio_media_count == 0
    info = engine.pin_audio_media(path, "song")
    assert isinstance(info, ze.AudioFileInfo)
    assert (info.channels, info.sample_rate, info.total_frames) == (1, SR, SR)
    # The second pin under the key returns the first pin's info without reading the path at all.
    again = engine.pin_audio_media(str(tmp_path / "missing.wav"), "song")
    assert again.total_frames == SR and engine.pinned_audio_media_count == 1
    with pytest.raises(ValueError, match="^pin_audio_media: empty media key$"):
        engine.pin_audio_media(path, "")
    missing = str(tmp_path / "nope.wav")
    with pytest.raises(RuntimeError, match="^Failed to read audio file: " + missing):
        engine.pin_audio_media(missing, "other")
    assert engine.pinned_audio_media_count == 1  # a failed pin leaves nothing behind
    engine.pin_audio_media(path, "second")
    assert engine.unpin_audio_media("song") is True and engine.unpin_audio_media("song") is False
    assert engine.unpin_all_audio_media() == 1 and engine.pinned_audio_media_count == 0


def test_clip_from_a_pinned_key_shares_the_decode_and_plays_it(engine, tone):
    path, floats = tone
    engine.pin_audio_media(path, "song")
    node_id = engine.create_audio_file_node(b"", 1, SR, 0.0, 8.0, 0.0, 1.0, media_key="song")
    assert engine.audio_media_buffer_count == 1
    node = engine.audio_file_node(node_id)
    assert isinstance(node, ze.AudioFileNode) and node.total_frames == SR
    assert (node.track_index, node.audible, node.gain) == (-1, True, 1.0)
    # Once shared, the payload of a resident key is ignored.
    other = engine.create_audio_file_node(b"\0" * 8, 1, SR, 0.0, 8.0, 0.0, 1.0, media_key="song")
    assert engine.audio_file_node(other).total_frames == SR
    engine.destroy_audio_file_node(other)
    engine.cmd_play()
    out = stereo(engine.render_test_block(256))
    np.testing.assert_array_equal(out[:, 0], floats[:256])
    np.testing.assert_array_equal(out[:, 1], floats[:256])


def test_clip_from_sample_bytes(engine):
    payload = np.array([0.5, -0.25], dtype=np.float32).tobytes() + b"\x01\x02"  # 10 bytes: two whole floats
    node_id = engine.create_audio_file_node(payload, 1, 48000, 2.0, 4.0, 0.5, 0.8, 3, False)
    assert isinstance(node_id, int)
    node = engine.audio_file_node(node_id)
    assert (node.total_frames, node.file_channels, node.file_sample_rate) == (2, 1, 48000)
    assert (node.start_beat, node.duration_beats, node.source_offset_sec, node.track_index) == (2.0, 4.0, 0.5, 3)
    assert node.gain == pytest.approx(0.8) and node.audible is False
    assert engine.audio_file_node_count == 1 and engine.audio_media_buffer_count == 0
    # An invalid argument: ValueError, as the engine's other argument refusals.
    with pytest.raises(ValueError, match="^create_audio_file_node: media key is not resident and sample payload "
                                         "is empty$"):
        engine.create_audio_file_node(b"", 1, SR, 0.0, 1.0, 0.0, 1.0)
    with pytest.raises(ValueError, match="media key is not resident"):
        engine.create_audio_file_node(b"\0\0\0", 1, SR, 0.0, 1.0, 0.0, 1.0, media_key="nothing held")
    with pytest.raises(TypeError):
        engine.create_audio_file_node("text", 1, SR, 0.0, 1.0, 0.0, 1.0)
    # A clip the engine could not play is refused, not created.
    payload = b"\0" * 64
    for channels, rate, message in ((0, SR, "channels must be 1..64"), (-1, SR, "channels must be 1..64"),
                                    (65, SR, "channels must be 1..64"), (2**31 - 1, SR, "channels must be 1..64"),
                                    (1, 0, "sample_rate must be 1..1536000"), (1, -5, "sample_rate must be 1..1536000"),
                                    (1, 1536001, "sample_rate must be 1..1536000")):
        with pytest.raises(ValueError, match=message):
            engine.create_audio_file_node(payload, channels, rate, 0.0, 1.0, 0.0, 1.0)
    for bad in ((float("nan"), 1.0, 0.0, 1.0), (0.0, float("inf"), 0.0, 1.0), (0.0, 1.0, float("-inf"), 1.0),
                (0.0, 1.0, 0.0, float("nan"))):
        with pytest.raises(ValueError, match="must be a finite number"):
            engine.create_audio_file_node(payload, 1, SR, *bad)
    assert engine.audio_file_node_count == 1


def test_clip_from_file_and_destroying_clips(engine, tone, tmp_path):
    path, floats = tone
    node_id, info = engine.create_audio_file_node_from_file(path, 0.0, 8.0, 0.0, 1.0)
    assert isinstance(node_id, int) and isinstance(info, ze.AudioFileInfo)
    assert (info.channels, info.sample_rate, info.total_frames) == (1, SR, SR)
    assert engine.audio_file_node(node_id).total_frames == SR
    missing = str(tmp_path / "gone.wav")
    with pytest.raises(RuntimeError, match="^Failed to read audio file: " + missing + "$"):
        engine.create_audio_file_node_from_file(missing, 0.0, 1.0, 0.0, 1.0)
    # With the key held, the file's header alone is read and the held buffer is the media.
    engine.pin_audio_media(path, "song")
    keyed, keyed_info = engine.create_audio_file_node_from_file(path, 0.0, 8.0, 0.0, 1.0, media_key="song")
    assert keyed_info.total_frames == SR and engine.audio_media_buffer_count == 1
    assert engine.audio_file_node_count == 2
    nodes_before = engine.graph.node_count
    engine.destroy_audio_file_node(3)  # the master strip's id: not a clip, nothing happens
    engine.destroy_audio_file_node(123456789)
    assert engine.graph.node_count == nodes_before and engine.graph.find_node(3) is not None
    engine.destroy_audio_file_node(node_id)
    assert engine.audio_file_node(node_id) is None and engine.audio_file_node_count == 1
    assert engine.graph.node_count == nodes_before - 1
    engine.destroy_all_audio_file_nodes()
    assert engine.audio_file_node_count == 0 and engine.audio_media_buffer_count == 0
    with pytest.raises(TypeError):
        engine.audio_file_node(-1)


def test_streaming_switch_and_reader_statistics(engine, tone):
    path, _ = tone
    keys = ["files", "cursors", "resident_pages", "resident_bytes", "retired_pages", "pages_loaded",
            "pages_freed", "misses", "blocking_loads", "passes", "paused"]
    stats = engine.audio_stream_stats()
    assert list(stats) == keys and stats["paused"] is False
    assert all(type(stats[k]) is int and stats[k] == 0 for k in keys[:-1])
    assert engine.audio_streaming is False and engine.audio_file_streams(path) is False
    engine.audio_streaming = True
    assert engine.audio_streaming is True
    assert engine.audio_file_streams(path) is False  # one second is far below the streaming length
    engine.prefill_audio_streams(0)  # no reader yet: nothing to load
    engine.set_audio_stream_reader_paused(True)
    assert engine.audio_stream_stats()["paused"] is True
    engine.set_audio_stream_reader_paused(False)
    assert engine.audio_stream_stats()["paused"] is False
    assert engine.warp_primer_jobs == 0 and engine.warp_primer_wakes == 0
    assert engine.set_test_warp_spares(True) is None


def test_latency_test_nodes(engine):
    assert engine.latency_test_node(4242) is None
    assert engine.create_latency_test_node(4242, 64) == 4242
    node = engine.latency_test_node(4242)
    assert isinstance(node, ze.LatencyTestNode) and node.latency == 64
    assert engine.latency_test_node(4242) is node  # the engine's one object
    assert engine.create_latency_test_node(4243, -5) == 4243 and engine.latency_test_node(4243).latency == 0
    # An id the graph already has would leave the test node outside the graph.
    for taken in (3, 4242):
        with pytest.raises(ValueError, match="^create_latency_test_node: node id %d is already in the graph$" % taken):
            engine.create_latency_test_node(taken, 8)
    engine.destroy_latency_test_node(3)  # the master strip stays
    assert engine.graph.find_node(3) is not None
    engine.destroy_latency_test_node(4242)
    assert engine.latency_test_node(4242) is None and engine.graph.find_node(4242) is None
    for call in (lambda: engine.create_latency_test_node(-1, 0), lambda: engine.latency_test_node(2**32)):
        with pytest.raises(TypeError):
            call()


def test_engine_owned_nodes_keep_the_engine_alive():
    e = ze.AudioEngine()
    e.create_latency_test_node(5000, 32)
    latency_node = e.latency_test_node(5000)
    clip = e.audio_file_node(e.create_audio_file_node(np.zeros(6, np.float32).tobytes(), 2, SR, 1.5, 1.0, 0.0, 1.0))
    del e
    gc.collect()
    assert latency_node.latency == 32
    latency_node.latency = 48
    assert latency_node.latency == 48
    assert clip.total_frames == 3 and clip.start_beat == 1.5


# Reading a FIFO blocks in open() until a writer comes: the main thread can
# only open the writer end if the engine call let go of the interpreter lock.
# Run apart, so a call that keeps the lock fails by its time-out instead of
# hanging the suite.
FIFO_SCRIPT = textwrap.dedent("""
    import errno, os, sys, threading, time
    import zendri_engine as ze
    fifo, member = sys.argv[1], sys.argv[2]
    os.mkfifo(fifo)
    e = ze.AudioEngine()
    args = {"pin_audio_media": (fifo, "k"), "create_audio_file_node_from_file": (fifo, 0.0, 1.0, 0.0, 1.0)}[member]
    def call():
        try:
            getattr(e, member)(*args)
        except (RuntimeError, ValueError):
            pass  # what the pipe held does not matter here
    t = threading.Thread(target=call)
    t.start()
    opened = False
    deadline = time.monotonic() + 60
    while t.is_alive() and time.monotonic() < deadline:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as x:
            if x.errno != errno.ENXIO:
                raise
            time.sleep(0.001)
            continue
        opened = True
        os.close(fd)
        break
    t.join(60)
    # A FIFO is refused at once (it is no regular file); a member that opened it would wait for the writer.
    print("hung" if t.is_alive() else "answered")
    sys.stdout.flush()
    os._exit(0)
""")


@pytest.mark.parametrize("member", ["pin_audio_media", "create_audio_file_node_from_file"])
def test_file_reading_members_let_other_python_threads_run(member, tmp_path):
    run = subprocess.run([sys.executable, "-c", FIFO_SCRIPT, str(tmp_path / "pipe.wav"), member],
                         capture_output=True, text=True, timeout=30, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "answered"


def test_a_clip_with_a_payload_survives_its_key_being_unpinned_meanwhile(engine, tone):
    # The held-buffer check and the create are two steps; an unpin between them must not fail a call that
    # brought its own samples: the payload is the media then.
    import threading
    path, floats = tone
    payload = np.zeros(64, np.float32).tobytes()
    stop = threading.Event()

    def toggle():
        while not stop.is_set():
            engine.pin_audio_media(path, "race")
            engine.unpin_audio_media("race")

    t = threading.Thread(target=toggle)
    t.start()
    try:
        for _ in range(300):
            engine.create_audio_file_node(payload, 1, SR, 0.0, 1.0, 0.0, 1.0, media_key="race")
            engine.create_audio_file_node_from_file(path, 0.0, 1.0, 0.0, 1.0, media_key="race")
    finally:
        stop.set()
        t.join()
    assert engine.audio_file_node_count == 600
