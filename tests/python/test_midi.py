"""MIDI through the engine module: virtual sources and destinations, messages
encoded by mido (an independent MIDI library), Standard MIDI Files written by
csvmidi, step entry, the routed output and capture."""
import shutil
import subprocess
import time

import mido
import pytest

import zendri_engine as ze
from engine_test_support import engine, wait_for  # noqa: F401


def drained(engine, count, fn=None):
    fn = fn or engine.drain_midi_events
    got = []
    wait_for(lambda: got.extend(fn()) or len(got) >= count)
    time.sleep(0.02)
    got.extend(fn())
    return got


def test_records_have_no_constructor_and_show_their_fields(engine):
    for name in ("MidiSourceInfo", "MidiDestinationInfo", "MidiInEvent", "CapturedMidiEvent", "LiveCapturedMidiEvent"):
        with pytest.raises(TypeError):
            getattr(ze, name)()
    engine.set_midi_input(0)
    uid = engine.midi_create_test_source()
    assert uid == engine.midi_create_test_source() or uid != 0  # two may share the default name
    names = [s.name for s in engine.list_midi_inputs()]
    assert names.count("Zendri Test Source") >= 2
    src = next(s for s in engine.list_midi_inputs() if s.unique_id == uid)
    assert repr(src) == f"<MidiSourceInfo 'Zendri Test Source' id={uid} connected>"
    with pytest.raises(AttributeError):
        src.name = "x"
    engine.midi_send_test_event(0x90, 60, 100)
    [event] = drained(engine, 1)
    assert (event.status, event.data1, event.data2, event.kind, event.word_count) == (0x90, 60, 100, 0, 0)
    assert repr(event) == f"<MidiInEvent ht={event.host_time} status=144 d1=60 d2=100 kind=0 v32=0>"
    words = event.words
    assert words == [0, 0]
    words[0] = 5
    assert event.words == [0, 0]


def test_an_input_started_while_the_engine_shuts_down_starts_again_whole():
    """A shutdown's close of the MIDI input racing another thread's start: whatever order they meet in, the next
    start gives a working input (a test source, and its event delivered)."""
    import threading
    for _ in range(8):
        e = ze.AudioEngine()
        go = threading.Barrier(2)

        def starts():
            go.wait()
            for _ in range(300):
                e.set_midi_input(0)

        def shuts_down():
            go.wait()
            for _ in range(300):
                e.shutdown()
        threads = [threading.Thread(target=starts), threading.Thread(target=shuts_down)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        e.set_midi_input(0)
        source = e.midi_create_test_source("keys")
        assert source != 0
        e.midi_send_test_event(0x90, 60, 100)
        assert [(m.status, m.data1) for m in drained(e, 1)] == [(0x90, 60)]
        e.shutdown()


def test_channel_filter_and_control_inputs(engine):
    assert engine.midi_input_channel_filter == -1
    for good in (-1, 0, 15):
        engine.set_midi_input_channel_filter(good)
        assert engine.midi_input_channel_filter == good
    for bad in (16, -2):
        with pytest.raises(ValueError, match="MIDI channel filter must be -1 or 0..15"):
            engine.set_midi_input_channel_filter(bad)
    assert engine.midi_input_channel_filter == 15
    engine.set_midi_control_inputs([5, 5, 3])
    with pytest.raises(ValueError, match="Expected a MIDI endpoint ID"):
        engine.set_midi_control_inputs([0])
    with pytest.raises(TypeError):
        engine.set_midi_control_inputs([-1])
    with pytest.raises(TypeError):
        engine.midi_send_test_raw(1, [256])


def test_every_channel_message_mido_encodes_is_decoded(engine):
    engine.set_midi_input(0)
    uid = engine.midi_create_test_source("mido")
    assert engine.selected_midi_input == 0
    messages = [
        mido.Message("note_on", channel=3, note=61, velocity=99),
        mido.Message("note_off", channel=3, note=61, velocity=12),
        mido.Message("polytouch", channel=1, note=70, value=33),
        mido.Message("control_change", channel=15, control=74, value=127),
        mido.Message("program_change", channel=9, program=42),
        mido.Message("aftertouch", channel=0, value=77),
        mido.Message("pitchwheel", channel=2, pitch=-8192),
        mido.Message("pitchwheel", channel=2, pitch=8191),
    ]
    system = [mido.Message("sysex", data=[1, 2, 3]), mido.Message("clock"), mido.Message("songpos", pos=300),
              mido.Message("song_select", song=4), mido.Message("tune_request"), mido.Message("quarter_frame"),
              mido.Message("start"), mido.Message("active_sensing")]
    stream = []
    for channel_message, system_message in zip(messages, system):
        stream += system_message.bytes() + channel_message.bytes()
    engine.midi_send_test_raw(uid, stream[:100])
    engine.midi_send_test_raw(uid, stream[100:])
    got = drained(engine, len(messages))
    assert [(e.status, e.data1, e.data2) for e in got] == [
        (m.bytes()[0], m.bytes()[1], m.bytes()[2] if len(m.bytes()) > 2 else 0) for m in messages]
    assert {e.source_id for e in got} == {uid}


def test_a_standard_midi_file_from_csvmidi_with_running_status_split_anywhere(engine, tmp_path):
    if not shutil.which("csvmidi"):
        pytest.skip("csvmidi is not installed")
    rows = ["0, 0, Header, 1, 1, 480", "1, 0, Start_track"]
    for i in range(40):
        rows.append(f"1, {i * 10}, Note_on_c, 5, {40 + i}, {1 + i}")
        rows.append(f"1, {i * 10 + 5}, Control_c, 5, 1, {i}")
        rows.append(f"1, {i * 10 + 6}, Note_off_c, 5, {40 + i}, 0")
    rows += [f"1, 500, Pitch_bend_c, 5, 12345", "1, 501, End_track", "0, 0, End_of_file"]
    (tmp_path / "t.csv").write_text("\n".join(rows) + "\n")
    subprocess.run(["csvmidi", str(tmp_path / "t.csv"), str(tmp_path / "t.mid")], check=True)
    expected = [m for m in mido.MidiFile(str(tmp_path / "t.mid")) if not m.is_meta]
    assert len(expected) == 121
    # Running status: a repeated status byte is left out.
    stream, last = [], None
    for m in expected:
        b = m.bytes()
        stream += b[1:] if b[0] == last else b
        last = b[0]
    engine.set_midi_input(0)
    uid = engine.midi_create_test_source("smf")
    for start in range(0, len(stream), 7):
        engine.midi_send_test_raw(uid, stream[start:start + 7])
    got = drained(engine, len(expected))
    assert [(e.status, e.data1, e.data2) for e in got] == [tuple((m.bytes() + [0])[:3]) for m in expected]


def test_ump_input_and_sysex_words(engine):
    engine.set_midi_input(0)
    assert engine.midi_ump_available
    uid = engine.midi_create_ump_test_source()
    assert uid != 0
    # MIDI 2.0 note-on (velocity 0x0100), pitch bend at centre, a system exclusive pair.
    engine.midi_send_ump(uid, [0x40913C00, 0x01000000, 0x40E20000, 0x80000000, 0x30160102, 0x03040506])
    assert drained(engine, 2, engine.midi_drain_ump_input_sysex) == [0x30160102, 0x03040506]
    with pytest.raises(TypeError):
        engine.midi_send_ump(uid, [2**32])


def test_ump_output_to_its_test_destination(engine):
    assert engine.midi_out_ump_available
    assert not engine.midi_send_ump_output([0x20903C40])
    dest = engine.midi_create_ump_test_destination()
    assert any(d.unique_id == dest and repr(d) == f"<MidiDestinationInfo 'Zendri UMP Sink' id={dest}>"
               for d in engine.list_midi_outputs())
    engine.set_midi_output(dest)
    assert engine.selected_midi_output == dest
    assert not engine.midi_send_ump_output([0x40903C00])
    assert engine.midi_send_ump_output([0x40903C00, 0xFFFF0000, 0x10F80000])
    assert drained(engine, 3, engine.midi_drain_ump_test_capture) == [0x40903C00, 0xFFFF0000, 0x10F80000]
    engine.midi_destroy_ump_test_destinations()
    assert not engine.midi_send_ump_output([0x20903C40])


def test_step_entry_sessions(engine):
    engine.set_midi_input(0)
    uid = engine.midi_create_test_source("steps")
    events, dropped, removed = ze.staff_midi_drain(engine)
    assert events == []
    first = ze.staff_midi_enable(engine, True)
    second = ze.staff_midi_enable(engine, True)
    assert first != second and first != 0 and second != 0
    for i in range(100):
        engine.midi_send_test_raw(uid, [0x90, i, 1, 0x80, i, 0, 0xB0, 7, i])
    # Delivery runs on the hub's own thread: the drains gather until all came,
    # none holding more than the session's ring, none lost.
    drains = []
    assert wait_for(lambda: drains.append(ze.staff_midi_drain(engine)) or sum(len(d[0]) for d in drains) >= 300)
    got = [event for d in drains for event in d[0]]
    assert len(got) == 300 and max(len(d[0]) for d in drains) <= 256 and sum(d[1] for d in drains) == 0
    assert got[0][1:] == (0x90, 0, 1)
    # An entry belongs to the session open when the hub delivers it, so the session ends only once the note is
    # queued: the hub delivers a packet's messages in order, each to the raw queue and then to the step queue, so
    # the program change after the note (not a step-entry message) reaches the raw queue after the note's entry.
    engine.drain_midi_events()
    engine.midi_send_test_raw(uid, [0x90, 1, 1, 0xC0, 5])
    raw = []
    assert wait_for(lambda: raw.extend(engine.drain_midi_events()) or any(r.status == 0xC0 for r in raw)), raw
    assert ze.staff_midi_enable(engine, False) == 0
    assert ze.staff_midi_enable(engine, True) != 0
    assert ze.staff_midi_drain(engine)[0] == []  # queued under the earlier session
    # Typed arguments: a wrong type or None is the signature mismatch, with the signature in the message.
    for call in (lambda: ze.staff_midi_drain(None), lambda: ze.staff_midi_drain("engine"),
                 lambda: ze.staff_midi_enable(None, True), lambda: ze.staff_midi_enable(engine, "yes"),
                 lambda: ze.staff_midi_enable(engine, 1)):
        with pytest.raises(TypeError, match=r"(?s)incompatible function arguments.*\(arg0: zendri_engine\.AudioEngine"):
            call()
    # The refused calls left the step-entry session as it was: what arrives now is still delivered.
    engine.midi_send_test_raw(uid, [0x90, 2, 1])
    got = []
    wait_for(lambda: got.extend(ze.staff_midi_drain(engine)[0]) or got)
    assert [g[1:] for g in got] == [(0x90, 2, 1)]


def test_routed_output_rows_stats_and_capture(engine):
    assert engine.midi_out_available
    assert engine.midi_out_set_routes([]) == 0
    port = engine.midi_out_create_test_destination()
    assert port != 0
    assert engine.midi_out_set_routes([{"track": 0, "port": port, "bend_range": None},
                                       {"track": 1, "port": port, "channel": 3, "replace": None, "program": 7}]) == 2
    assert engine.midi_out_routes() == [
        {"track": 0, "port": port, "channel": 0, "replace": True, "program": -1, "bank_msb": -1, "bank_lsb": -1,
         "bend_range": -1},
        {"track": 1, "port": port, "channel": 3, "replace": False, "program": 7, "bank_msb": -1, "bank_lsb": -1,
         "bend_range": -1}]
    with pytest.raises(RuntimeError):
        engine.midi_out_set_routes([{"track": 0, "port": port, "channel": 1.5}])
    with pytest.raises(AttributeError):
        engine.midi_out_set_routes([[0, port]])
    assert len(engine.midi_out_routes()) == 2
    event = ze.ScheduledEvent()
    event.type = ze.EventType.NoteOn
    event.data1, event.data2 = 60, 100
    assert engine.midi_out_send_event(1, event) == 1
    assert engine.midi_out_send_event(0, event) == 2
    assert engine.midi_out_send_event(5, event) == 0
    assert engine.midi_out_flush()
    engine.midi_out_release()
    assert engine.midi_out_flush(2000)
    captured = drained(engine, 6, engine.midi_out_drain_test_capture)
    assert [c[1] for c in captured] == [0x20C30700, 0x20933C64, 0x20903C64, 0x20803C00, 0x20B07B00, 0x20833C00,
                                        0x20B37B00]
    assert all(c[0] == port and c[2] == 0 and c[3] > 0 for c in captured)
    assert engine.midi_out_drain_test_capture() == []
    stats = engine.midi_out_stats()
    assert list(stats) == ["queued", "sent", "dropped", "late", "max_late_ns", "min_lead_ns", "max_wake_ns",
                           "send_errors", "releases", "watchdog_releases", "sounding", "routes", "thread_running"]
    assert stats["min_lead_ns"] is None and stats["sent"] == 7 and stats["routes"] == 2 and stats["thread_running"]
    engine.midi_out_set_port_offset_ms(port, 900)
    assert engine.midi_out_port_offset_ms(port) == 500.0
    with pytest.raises(TypeError):
        engine.midi_out_set_port_offset_ms(-1, 1.0)
    t1 = ze.AudioEngine.midi_out_host_time_ns()
    assert 0 < t1 <= engine.midi_out_host_time_ns()
    engine.midi_out_close()
    assert not engine.midi_out_stats()["thread_running"]


def test_capture_members(engine):
    assert engine.midi_capture_active is False
    assert engine.captured_event_count(10**6) == 0
    assert engine.drain_captured_midi(10**6) == []
    assert engine.drain_live_midi_events() == []
    engine.start_midi_capture(1000)
    assert engine.midi_capture_active and engine.midi_capture_start_sample == 1000
    engine.stop_midi_capture()
    assert not engine.midi_capture_active
    assert engine.midi_events_seen == 0 and engine.midi_input_failures == 0
    assert engine.capture_events_dropped == 0 and engine.live_midi_events_dropped == 0
