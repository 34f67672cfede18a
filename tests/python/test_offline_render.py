"""The offline render classes: settings and result records, and renders of a headless engine read back by
soundfile."""
import gc
import pickle
import threading

import wave

import numpy as np
import pytest
import soundfile

import zendri_engine as ze
from engine_test_support import engine  # noqa: F401 (fixture)

RATE = 44100


def burst(seconds, hz, seed):
    t = np.arange(int(RATE * seconds)) / RATE
    env = np.exp(-3.0 * t)
    x = np.stack([0.5 * env * np.sin(2 * np.pi * hz * t), 0.4 * env * np.sin(2 * np.pi * hz * 1.5 * t)], axis=1)
    return x.astype(np.float32)


def add_clip(e, start_beat, hz):
    """One second of a decaying two-tone burst (two beats at the default 120 bpm)."""
    return e.create_audio_file_node(burst(1.0, hz, 0).tobytes(), 2, RATE, start_beat, 2.0, 0.0, 1.0)


def config(path, **fields):
    c = ze.RenderConfig()
    c.output_path = str(path)
    c.tail_seconds = 0.25
    for k, v in fields.items():
        setattr(c, k, v)
    return c


def test_enumerations():
    table = {
        ze.RenderFormat: [("WAV", 0), ("FLAC", 1)],
        ze.RenderBitDepth: [("PCM16", 16), ("PCM24", 24), ("Float32", 32)],
        ze.DitherType: [("NONE", 0), ("TPDF", 1)],
        ze.RenderSource: [("MasterMix", 0), ("Stems", 1), ("SelectedNodes", 2)],
        ze.ResampleQuality: [("Linear", 0), ("Sinc", 1)],
        ze.NormalizeMode: [("NONE", 0), ("Peak", 1)],
    }
    for enum, members in table.items():
        assert [(n, int(m)) for n, m in enum.__members__.items()] == members
    assert int(ze.RenderBitDepth.PCM24) == 24
    assert repr(ze.RenderBitDepth.PCM24) == "<RenderBitDepth.PCM24: 24>"
    assert not hasattr(ze, "FLAC") and not hasattr(ze, "MasterMix")
    assert ze.RenderFormat.WAV != 0 and ze.RenderFormat.WAV != ze.DitherType.NONE
    assert pickle.loads(pickle.dumps(ze.RenderSource.Stems)) == ze.RenderSource.Stems
    names = list(vars(ze))
    order = ["AudioEngine", "RenderFormat", "RenderBitDepth", "DitherType", "RenderSource", "ResampleQuality",
             "NormalizeMode", "StemDescriptor", "RenderConfig", "RenderProgress", "RenderResult", "OfflineRenderer"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


def test_records_defaults_and_list_fields():
    c = ze.RenderConfig()
    assert (c.output_path, c.format, c.bit_depth, c.sample_rate, c.channels, c.dither, c.start_beat, c.end_beat,
            c.tail_seconds, c.include_metronome, c.source, c.selected_node_ids, c.stems, c.resample_quality,
            c.bypass_fx, c.normalize, c.normalize_target_db, c.mono, c.freeze) == (
        "", ze.RenderFormat.WAV, ze.RenderBitDepth.Float32, 44100.0, 2, ze.DitherType.NONE, 0.0, -1.0, 1.0, False,
        ze.RenderSource.MasterMix, [], [], ze.ResampleQuality.Linear, False, ze.NormalizeMode.NONE, 0.0, False,
        False)
    members = [n for n in vars(ze.RenderConfig) if not n.startswith("_")]
    assert members == ["output_path", "format", "bit_depth", "sample_rate", "channels", "dither", "start_beat",
                       "end_beat", "tail_seconds", "include_metronome", "source", "selected_node_ids", "stems",
                       "resample_quality", "bypass_fx", "normalize", "normalize_target_db", "mono", "freeze"]

    c.stems.append(ze.StemDescriptor())
    assert c.stems == []
    s = ze.StemDescriptor()
    s.name = "drums"
    s.node_ids = [7, 4294967295]
    c.stems = [s]
    s.name = "changed after"
    assert [(x.name, x.node_ids) for x in c.stems] == [("drums", [7, 4294967295])]
    c.stems[0].name = "not stored"
    assert c.stems[0].name == "drums"

    s = ze.StemDescriptor()
    assert (s.name, s.node_ids, s.midi_channels, s.track_indices) == ("", [], [], [])
    for field, bad in (("midi_channels", [256]), ("node_ids", [-1]), ("node_ids", [1.5]), ("track_indices", [2**31])):
        with pytest.raises(TypeError):
            setattr(s, field, bad)
        assert getattr(s, field) == []
    s.midi_channels = [0, 255]
    s.track_indices = [-1, 3]
    assert (s.midi_channels, s.track_indices) == ([0, 255], [-1, 3])

    p = ze.RenderProgress()
    assert (p.frames_rendered, p.total_frames, p.percentage, p.elapsed_seconds, p.estimated_total_seconds) == (
        0, 0, 0.0, 0.0, 0.0)
    with pytest.raises(AttributeError):
        p.percentage = 1.0
    r = ze.RenderResult()
    assert (r.success, r.cancelled, r.error, r.output_path, r.total_frames, r.output_paths, r.peak_db) == (
        False, False, "", "", 0, [], -100.0)
    assert repr(r) == ("<RenderResult success=0 frames=0 duration=0.000000s render_time=0.000000s "
                       "peak_db=-100.000000>")


def test_master_render_with_and_without_progress(engine, tmp_path):
    add_clip(engine, 0.0, 440.0)
    add_clip(engine, 0.5, 660.0)
    renderer = ze.OfflineRenderer(engine)
    assert renderer.render.__doc__.splitlines()[-1] == "Render the mix to a file. Blocks until done or cancelled."

    plain = renderer.render(config(tmp_path / "plain.wav"))
    assert plain.success and not plain.cancelled and plain.error == ""
    # The clips end at beat 2.5; the automatic end adds a beat, then the tail.
    frames = int(RATE * 1.75) + RATE // 4
    assert plain.total_frames == frames
    assert plain.duration_seconds == pytest.approx(frames / RATE)
    assert repr(plain).startswith(f"<RenderResult success=1 frames={frames} duration=")

    reports = []
    def progress(p):
        reports.append((p.frames_rendered, p.total_frames, p.percentage, type(p)))
        return False  # ignored: only cancel stops a render
    with_cb = renderer.render(config(tmp_path / "cb.wav"), progress)
    assert with_cb.success and with_cb.total_frames == frames
    assert len(reports) == -(-frames // 512)
    assert [r[0] for r in reports] == sorted(r[0] for r in reports)
    assert reports[-1][:3] == (frames, frames, 100.0) and reports[0][3] is ze.RenderProgress
    assert renderer.render(config(tmp_path / "none.wav"), None).success

    a, rate = soundfile.read(tmp_path / "plain.wav", dtype="float32")
    b, _ = soundfile.read(tmp_path / "cb.wav", dtype="float32")
    c, _ = soundfile.read(tmp_path / "none.wav", dtype="float32")
    assert rate == RATE and a.shape == (frames, 2)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)
    expected = np.zeros((frames, 2), np.float32)
    expected[:RATE] += burst(1.0, 440.0, 0)
    expected[RATE // 4:RATE // 4 + RATE] += burst(1.0, 660.0, 0)
    np.testing.assert_allclose(a, expected, atol=1e-6)
    assert plain.peak_db == pytest.approx(20 * np.log10(np.abs(expected).max()), abs=0.01)


def test_cancel_before_during_and_from_the_callback(engine, tmp_path):
    add_clip(engine, 0.0, 440.0)
    renderer = ze.OfflineRenderer(engine)
    assert renderer.cancel() is None and not renderer.is_rendering
    r = renderer.render(config(tmp_path / "a.wav"))
    assert r.cancelled and not r.success
    assert renderer.render(config(tmp_path / "a.wav")).success

    calls = []
    def stop_at_third(p):
        calls.append(p.frames_rendered)
        if len(calls) == 3:
            renderer.cancel()
    r = renderer.render(config(tmp_path / "b.wav"), stop_at_third)
    assert r.cancelled and not r.success and calls == [512, 1024, 1536]
    assert not (tmp_path / "b.wav").exists()

    # From another thread while the render runs with the interpreter lock released: a long range that
    # only ends by the cancel.
    long_render = config(tmp_path / "c.wav", end_beat=1200.0)
    result = []
    seen_rendering = threading.Event()
    worker = threading.Thread(target=lambda: result.append(renderer.render(long_render)))
    worker.start()
    while worker.is_alive() and not renderer.is_rendering:
        pass
    if renderer.is_rendering:
        seen_rendering.set()
        second = renderer.render(config(tmp_path / "e.wav"))
        assert (second.success, second.cancelled, second.error) == (False, False, "Render already in progress")
        assert renderer.is_rendering
        renderer.cancel()
    worker.join(120)
    assert seen_rendering.is_set() and not worker.is_alive()
    assert result[0].cancelled and not renderer.is_rendering
    assert not engine.offline_render_active
    assert renderer.render(config(tmp_path / "d.wav")).success


def test_a_raising_callback_ends_the_render_and_propagates(engine, tmp_path):
    add_clip(engine, 0.0, 440.0)
    renderer = ze.OfflineRenderer(engine)

    class Stop(Exception):
        pass

    def boom(p):
        raise Stop("from the callback")
    with pytest.raises(Stop, match="from the callback"):
        renderer.render(config(tmp_path / "a.wav"), boom)
    with pytest.raises(TypeError):
        renderer.render(config(tmp_path / "a.wav"), 42)
    assert not renderer.is_rendering and not engine.offline_render_active
    assert not (tmp_path / "a.wav").exists()
    assert renderer.render(config(tmp_path / "a.wav")).success
    # The engine plays live again: its graph lock was given back.
    engine.cmd_play()
    block = np.asarray(engine.render_test_block(512))
    assert np.abs(block).max() > 0.1


def test_a_length_past_memory_is_refused_and_the_engine_plays_on(engine, tmp_path):
    add_clip(engine, 0.0, 440.0)
    renderer = ze.OfflineRenderer(engine)
    r = renderer.render(config(tmp_path / "a.wav", tail_seconds=1e12))
    assert not r.success
    assert r.error.startswith("Render too long: "), r.error
    # Non-finite settings never reach a render: the module refuses them.
    for tail in (float("inf"), float("nan")):
        with pytest.raises(ValueError, match="finite"):
            config(tmp_path / "a.wav", tail_seconds=tail)
    assert not renderer.is_rendering and not engine.offline_render_active
    assert renderer.render(config(tmp_path / "a.wav")).success
    engine.cmd_play()
    assert np.abs(np.asarray(engine.render_test_block(512))).max() > 0.1


def test_construction_arguments_and_lifetime(tmp_path):
    with pytest.raises(RuntimeError):
        ze.OfflineRenderer(None)
    e = ze.AudioEngine()
    with pytest.raises(TypeError):
        ze.OfflineRenderer(e, [1])
    with pytest.raises(TypeError):
        ze.OfflineRenderer(e, None, [-1])
    kept = add_clip(e, 0.0, 440.0)
    silent = add_clip(e, 0.5, 660.0)
    renderer = ze.OfflineRenderer(e, excluded_audio_nodes=[silent, 99999])
    del e
    gc.collect()
    # The renderer keeps the engine alive; the excluded clip is silent only inside the render.
    r = renderer.render(config(tmp_path / "x.wav", end_beat=3.0))
    assert r.success, r.error
    got, _ = soundfile.read(tmp_path / "x.wav", dtype="float32")
    expected = np.zeros_like(got)
    expected[:RATE] = burst(1.0, 440.0, 0)
    np.testing.assert_allclose(got, expected, atol=1e-6)
    assert kept != silent

    e = ze.AudioEngine()
    clip = add_clip(e, 0.0, 440.0)
    ze.OfflineRenderer(e, excluded_audio_nodes=[clip]).render(config(tmp_path / "y.wav", end_beat=3.0))
    e.cmd_play()
    assert np.abs(np.asarray(e.render_test_block(512))).max() > 0.1


def test_stems_and_selection(engine, tmp_path):
    a = add_clip(engine, 0.0, 440.0)
    b = add_clip(engine, 2.0, 660.0)
    stems = []
    for name, ids in (("a", [a]), ("b", [b])):
        s = ze.StemDescriptor()
        s.name, s.node_ids = name, ids
        stems.append(s)
    renderer = ze.OfflineRenderer(engine, selection_events=[])
    r = renderer.render(config(tmp_path / "song.flac", source=ze.RenderSource.Stems, stems=stems,
                               format=ze.RenderFormat.FLAC, bit_depth=ze.RenderBitDepth.PCM16))
    assert r.success, r.error
    assert r.output_paths == [str(tmp_path / "song_a.flac"), str(tmp_path / "song_b.flac")]
    sa, _ = soundfile.read(r.output_paths[0], dtype="float32")
    sb, _ = soundfile.read(r.output_paths[1], dtype="float32")
    assert sa.shape == sb.shape
    assert np.abs(sa[:RATE]).max() > 0.3 and np.abs(sa[RATE + 64:]).max() == 0.0
    assert np.abs(sb[:RATE]).max() == 0.0 and np.abs(sb[RATE:2 * RATE]).max() > 0.3
    # The 16-bit writer truncates toward zero: under two steps from the source.
    np.testing.assert_allclose(sa[:RATE], burst(1.0, 440.0, 0), atol=2.0 / 32768)


def test_selection_events_replace_the_timeline(engine, tmp_path):
    """A note on the preview sampler plays from the engine's timeline, from a selection holding it, and not from an
    empty selection."""
    t = np.arange(RATE) / RATE
    with wave.open(str(tmp_path / "a.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.round(0.5 * np.sin(2 * np.pi * 440 * t) * 32767).astype("<i2").tobytes())
    (tmp_path / "a.sfz").write_text("<region> sample=a.wav pitch_keycenter=69 amp_veltrack=0\n")
    assert engine.cmd_select_sfz_bank(str(tmp_path / "a.sfz")) and engine.cmd_ensure_preview_sfizz()
    events = []
    for kind, beat in ((ze.NoteOn, 0.0), (ze.NoteOff, 1.0)):
        ev = ze.ScheduledEvent()
        ev.type, ev.data1, ev.data2, ev.beat_position = kind, 69, 100, beat
        ev.sample_position = int(beat * RATE / 2)
        events.append(ev)
    engine.cmd_set_scheduled_events(events)

    def level(renderer, name):
        assert renderer.render(config(tmp_path / name, end_beat=2.0)).success
        return np.abs(soundfile.read(tmp_path / name, dtype="float32")[0]).max()
    assert level(ze.OfflineRenderer(engine), "timeline.wav") > 0.1
    assert level(ze.OfflineRenderer(engine, selection_events=events), "selection.wav") > 0.1
    assert level(ze.OfflineRenderer(engine, selection_events=[]), "empty.wav") == 0.0


@pytest.mark.parametrize("how", ["mono", "stem", "stem with a NaN frame", "resampled Sinc", "resampled Linear"])
def test_no_render_writes_a_sample_past_float_range(tmp_path, how):
    """Finite samples that overflow when folded to mono or converted to another rate (the filter's overshoot),
    and a stem (whose nodes reach no master) carrying a product past float range or a NaN, leave the file finite
    and the peak finite: each sample replaced is counted as the master's guard counts them."""
    e = ze.AudioEngine()
    try:
        x = np.full((RATE, 2), 1.0e33 if how == "stem" else 3.0e38, np.float32)
        if how == "stem with a NaN frame":
            x[:] = 0.25
            x[1000] = np.nan
        if how.startswith("resampled"):
            x[(np.arange(RATE) // 20) % 2 == 1] = -3.0e38
        clip = e.create_audio_file_node(x.tobytes(), 2, RATE, 0.0, 2.0, 0.0, 1.0e6 if how == "stem" else 1.0)
        c = config(tmp_path / "x.wav", end_beat=2.0, tail_seconds=0.0, format=ze.RenderFormat.WAV,
                   bit_depth=ze.RenderBitDepth.Float32)
        if how == "mono":
            c.mono = True
        elif how.startswith("resampled"):
            c.sample_rate = 48000
            c.resample_quality = getattr(ze.ResampleQuality, how.split()[1])
        else:
            s = ze.StemDescriptor()
            s.name, s.node_ids = "a", [clip]
            c.source, c.stems = ze.RenderSource.Stems, [s]
        guarded = e.master_strip.guarded_samples
        r = ze.OfflineRenderer(e).render(c)
        assert r.success, r.error
        data, rate = soundfile.read((list(r.output_paths) or [c.output_path])[0], dtype="float32")
        assert np.isfinite(data).all() and np.isfinite(r.peak_db)
        if how == "mono":
            assert np.abs(data).max() == pytest.approx(3.0e38, rel=1e-6)
        elif how.startswith("resampled"):
            # Only the overshoot past float range is silenced; the wave itself is kept, and counted where cut.
            assert rate == 48000 and np.abs(data).max() >= 2.9e38
            assert 0 < e.master_strip.guarded_samples - guarded < data.size // 2
        else:
            # The stem's own buffer is counted (the master, running beside it for the pass, counts its copy too).
            assert e.master_strip.guarded_samples - guarded >= (2 if "NaN" in how else 2 * RATE)
    finally:
        del e
        gc.collect()


@pytest.mark.parametrize("where", ["callback", "thread"])
def test_a_midi_route_set_during_a_render_lands_after_it(tmp_path, where):
    """A render keeps the MIDI routes it started with: a track routed to an output halfway through neither loses
    its later notes nor holds the one sounding; the route is in place for what comes after."""
    t = np.arange(RATE * 4) / RATE
    soundfile.write(tmp_path / "a.wav", 0.5 * np.sin(2 * np.pi * 440 * t), RATE, subtype="PCM_16")
    (tmp_path / "a.sfz").write_text("<region> sample=a.wav pitch_keycenter=69 amp_veltrack=0\n")
    e = ze.AudioEngine()
    try:
        assert e.cmd_select_sfz_bank(str(tmp_path / "a.sfz"))
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1, [1], [str(tmp_path / "a.sfz")])
        events = []
        for beat in (0.5, 2.5, 4.5, 6.5):
            for kind, b in ((ze.EventType.NoteOn, beat), (ze.EventType.NoteOff, beat + 1.0)):
                ev = ze.ScheduledEvent()
                ev.type, ev.data1, ev.data2, ev.beat_position = kind, 69, 100, b
                ev.sample_position, ev.track_index, ev.channel = int(b * RATE / 2), 0, 0
                events.append(ev)
        port = e.midi_out_create_test_destination()

        def route():
            assert e.midi_out_set_routes([{"track": 0, "port": port, "channel": 0}]) == 1

        def render(name, progress=None):
            r = ze.OfflineRenderer(e, events).render(config(tmp_path / name, end_beat=8.0, tail_seconds=0.0),
                                                     progress)
            assert r.success, r.error
            return soundfile.read(tmp_path / name, dtype="float32")[0]

        clean = render("clean.wav")
        assert np.abs(clean).max() > 0.1
        calls = []

        def progress(_):
            calls.append(1)
            if len(calls) != 100:
                return
            if where == "callback":
                route()
            else:
                failures = []

                def other():
                    try:
                        route()
                    except BaseException as x:  # reported on the render's thread
                        failures.append(x)
                th = threading.Thread(target=other)
                th.start()
                th.join()
                assert not failures, failures
        during = render("during.wav", progress)
        assert len(calls) > 100
        assert np.array_equal(during, clean)
        # The route stands afterwards: the next render leaves the routed track's notes out.
        assert np.abs(render("after.wav")).max() == 0.0
    finally:
        e.midi_out_close()
        e.shutdown()
