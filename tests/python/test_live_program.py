"""The live program, instrument rig, clip launcher and stage control port
through the module: argument conversion, refusals, the engine's stage prints
read back with numpy, and the control port driven by MIDI from the virtual
hub."""
import collections
import gc
import threading

import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import engine, wait_for  # noqa: F401


def stage_feeds(frames, song=0):
    f = np.arange(frames, dtype=np.float64)[:, None] * 4 + np.arange(4)[None, :]
    return ((song * 100000 + f) / 1048576.0).astype(np.float32)


def prints(block, channels):
    return np.frombuffer(block, dtype=np.float32).reshape(-1, channels)


def test_program_arguments_and_refusals():
    program = ze.LiveProgram(48000)
    assert program.print_resident_bytes() == 0
    assert program.streaming is False
    assert program.cue_levels == [1.0, 1.0]
    with pytest.raises(ValueError, match="^Four prepared stage feeds are required.$"):
        program.add(np.zeros((10, 2), np.float32), [0, 10], [0, 10])
    with pytest.raises(TypeError):
        program.add(np.zeros((10, 4), np.float64), [0, 10], [0, 10])
    with pytest.raises(ValueError, match="^Musical boundaries must span the audio in increasing order.$"):
        program.add(np.zeros((10, 4), np.float32), [0, 9], [0, 10])
    program.add(stage_feeds(100), [0, 50, 100], [0, 100])
    assert program.print_resident_bytes() == 1600
    for action in (9, -1):
        with pytest.raises(ValueError, match="^Unknown stage action.$"):
            program.command(action)
    with pytest.raises(RuntimeError, match="^Prepare the show first.$"):
        program.command(0)
    with pytest.raises(ValueError, match="^Outputs run from 1 to 64.$"):
        program.patch([0, 1, 2, 64])
    with pytest.raises(TypeError):
        program.patch([0, 1, 2])
    program.cue_level(2, 0.5)
    assert program.cue_levels == [1.0, 0.5]
    with pytest.raises(ValueError, match="^Join a rig pair before scheduling transport.$"):
        program.schedule_pair(0, 1, 0, [0] * 7)
    with pytest.raises(ValueError, match="^Invalid show sample rate.$"):
        ze.LiveProgram(1000)
    assert ze.LiveProgram.host_ns() > 0


def test_engine_prints_a_show_and_keeps_it_playing_through_a_lock(engine):
    rate = int(engine.sample_rate)
    program = ze.LiveProgram(rate)
    program.add(stage_feeds(4096), [0, 1024, 4096], [0, 2048, 4096])
    program.add(stage_feeds(4096, 1), [0, 4096], [0, 4096])
    with pytest.raises(RuntimeError, match="^Lock the audio graph before printing a locked block.$"):
        engine.print_locked_stage_block(16)
    engine.configure_offline_outputs(4)
    engine.set_live_program(program)
    with pytest.raises(ValueError, match="^Prepare a fresh set at the current device sample rate.$"):
        engine.set_live_program(program)
    assert program.command(0, 0) == 1
    assert program.command(1) == 2
    block = prints(engine.print_stage_block(256), 4)
    np.testing.assert_array_equal(block, stage_feeds(256))
    state = program.state()
    assert len(state) == 12 and state[:3] == [0, 256, 1]

    engine.lock_audio_graph()
    block = prints(engine.print_locked_stage_block(frames=128), 4)
    np.testing.assert_array_equal(block, stage_feeds(384)[256:])
    one = prints(engine.print_locked_stage_block(0), 4)
    assert one.shape == (1, 4)
    engine.unlock_audio_graph()

    other = ze.LiveProgram(rate)
    other.add(stage_feeds(64), [0, 64], [0, 64])
    with pytest.raises(RuntimeError, match="^Stop the playing show before replacing it.$"):
        engine.set_live_program(other)
    program.command(4)
    engine.print_stage_block(64)
    assert program.state()[0] == -1
    engine.set_live_program(None)
    engine.set_live_instrument_rig(None)


def test_print_stage_at_injects_the_clock_for_paired_actions(engine):
    rate = int(engine.sample_rate)
    program = ze.LiveProgram(rate)
    program.add(stage_feeds(2048), [0, 2048], [0, 2048])
    program.patch([0, 1, -1, -1])
    engine.set_live_program(program)
    engine.print_stage_block(16)
    program.pair_mode(True)
    t0 = 10_000_000_000
    program.schedule_pair(t0 + 100 * 1_000_000_000 // rate + 1, 0, 0, [0] * 7)
    program.schedule_pair(t0 + 100 * 1_000_000_000 // rate + 1, 1, 0, [0] * 7)
    block = prints(engine.print_stage_at(frames=256, host_ns=t0), 2)
    assert np.all(block[:100] == 0)
    np.testing.assert_array_equal(block[100:], stage_feeds(156)[:, :2])
    snapshot = program.pair_snapshot
    assert len(snapshot) == 8 and snapshot[:2] == [0, 156]
    assert program.pair_time == t0 + round(256 * 1e9 / rate)


def test_rig_flags_and_refusals(engine):
    rig = ze.LiveInstrumentRig()
    with pytest.raises(ValueError, match="^Choose a track, an ordered key range and a MIDI channel.$"):
        rig.add_patch([[0, 10, 5, 0]], [])
    with pytest.raises(TypeError):
        rig.add_patch([[0, 10, 5]], [])
    rig.add_patch([[0, 0, 127, -1]], [])
    rig.release_notes()
    assert rig.muted is True
    rig.select(0)
    assert rig.muted is False
    with pytest.raises(ValueError, match="^Choose a patch in the rig.$"):
        rig.select(1)
    assert rig.attacks == [0] * 64 and rig.releases == [0] * 64 and rig.dropped == 0 and rig.active == 0
    with pytest.raises(ValueError, match="^Prepare all referenced Studio tracks before using this rig.$"):
        engine.set_live_instrument_rig(rig)


def test_launcher_through_a_program(engine, tmp_path):
    rate = int(engine.sample_rate)
    with pytest.raises(ValueError, match="^Choose a valid launcher clock and one to 32 tracks.$"):
        ze.LiveLauncher(rate, 120.0, 4.0, [])
    launcher = ze.LiveLauncher(rate, 120.0, 4.0, [0.0])
    for shape in ((16, 1), (16, 4)):
        with pytest.raises(ValueError, match="^A stereo clip print is required.$"):
            launcher.add_clip(0, np.zeros(shape, np.float32), 1.0, False, False)
    clip = (np.arange(512, dtype=np.float32)[:, None] * np.array([1, -1], np.float32)) / 1024
    launcher.add_clip(0, clip, 1.0, True, False)
    assert launcher.drain() == []
    assert launcher.finish_record() == 0
    launcher.record(str(tmp_path / "take.wav"))  # no input take: only the performance
    assert launcher.finish_record() == 0
    assert (tmp_path / "take.wav").exists()
    launcher.prepare_tempo(120.0)
    assert launcher.has_tempo(120.0) and launcher.prepared_tempos == [120.0]
    program = ze.LiveProgram(launcher)
    program.patch([0, 1, -1, -1])
    with pytest.raises(ValueError, match="^Choose a clip on this track.$"):
        launcher.request(2)  # track -1, slot -1 by default
    assert launcher.request(0) == 1
    engine.set_live_program(program)
    block = prints(engine.print_stage_block(256), 2)
    assert launcher.state()[0] == 1.0
    events = launcher.drain()
    assert events == [(0, 0.0, -1, 0, 120.0)]
    assert launcher.drain() == []
    assert np.all(block == 0)  # started, nothing launched
    launcher.request(2, 0, 0)
    block = prints(engine.print_stage_block(256), 2)
    np.testing.assert_array_equal(block, clip[:256])
    assert launcher.lost_events is False
    launcher.request(1)
    engine.print_stage_block(16)
    engine.set_live_program(None)
    del program
    gc.collect()


def test_control_port_reads_and_sends_through_the_virtual_hub(engine):
    with pytest.raises(ValueError, match="^Choose a MIDI endpoint.$"):
        ze.ControlMidiPort(0, 0)
    with pytest.raises(ValueError, match="^The selected MIDI endpoint is unavailable.$"):
        ze.ControlMidiPort(0xFFFFFFF0, 0)
    surface = engine.midi_create_test_source("surface")
    desk = engine.midi_create_ump_test_destination("desk")
    assert surface and desk
    port = ze.ControlMidiPort(surface, desk)
    # A system exclusive message within one packet keeps its bytes and time.
    sysex = bytes([0xF0] + [i % 128 for i in range(200)] + [0xF7])
    engine.midi_send_test_raw(surface, list(sysex))
    pieces = []
    assert wait_for(lambda: pieces.extend(port.read()) or len(pieces) >= 1)
    assert len(pieces) == 1 and pieces[0][1] == sysex and pieces[0][0] > 0

    # Delivery runs on the hub's own thread: the reads gather until all came,
    # none holding more than the port's ring, none lost, in order.
    for i in range(300):
        engine.midi_send_test_raw(surface, [0xB0, 1, i % 128])
    reads = []
    assert wait_for(lambda: reads.append(port.read()) or sum(map(len, reads)) >= 300), [len(r) for r in reads if r]
    got = [message for read in reads for _, message in read]
    assert max(map(len, reads)) <= 256 and port.dropped == 0
    assert got == [bytes([0xB0, 1, i % 128]) for i in range(300)]

    # A full ring drops what does not fit and takes pieces again after a read.
    for i in range(520):
        engine.midi_send_test_raw(surface, [0x90, 60, 1 + i % 100])
    assert wait_for(lambda: port.dropped == 9)
    assert len(port.read()) == 256
    engine.midi_send_test_raw(surface, [0x80, 60, 0])
    rest = []
    assert wait_for(lambda: rest.extend(port.read()) or len(rest) == 256)
    assert rest[-1][1] == bytes([0x80, 60, 0])

    engine.midi_drain_ump_test_capture()
    for size in (0, 4097):
        with pytest.raises(ValueError, match="^Send 1 to 4096 MIDI bytes.$"):
            port.send(b"\xf8" * size)
    port.send(b"\x90\x40\x7f")
    words = []
    assert wait_for(lambda: words.extend(engine.midi_drain_ump_test_capture()) or len(words) >= 2)
    assert (words[0] >> 16) & 0xF0FF == 0x4090 and (words[0] >> 8) & 0xFF == 0x40, [hex(w) for w in words]
    port.close()
    port.close()
    with pytest.raises(RuntimeError, match="^No MIDI output is connected.$"):
        port.send("x")
    only_out = ze.ControlMidiPort(0, desk)
    assert only_out.read() == []
    with pytest.raises(RuntimeError, match="^No MIDI output is connected.$"):
        ze.ControlMidiPort(surface, 0).send(b"\xf8")


def test_a_close_waits_for_a_send_under_way_on_another_thread(engine):
    # Each round a thread sends until the port refuses; the close comes while
    # it sends. Every send either went out or was refused as after a close,
    # none met the handles going under it.
    desk = engine.midi_create_ump_test_destination("desk")
    errors = collections.Counter()
    for _ in range(300):
        port = ze.ControlMidiPort(0, desk)
        sending = threading.Event()

        def sender():
            sending.set()
            while True:
                try:
                    port.send(b"\x90\x3c\x40")
                except RuntimeError as exc:
                    errors[str(exc)] += 1
                    return

        thread = threading.Thread(target=sender)
        thread.start()
        try:
            sending.wait()
            port.close()
        finally:
            thread.join()
        engine.midi_drain_ump_test_capture()
    assert errors == {"No MIDI output is connected.": 300}
