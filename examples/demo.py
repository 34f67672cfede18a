"""Renders a short song offline through the engine module, with no audio device.

The song: eight bars in 4/4 whose tempo drops from 120 to 96 bpm at bar 5; a drum
track on the sampler (a Hydrogen kit from Debian's hydrogen-drumkits turned into an
SFZ instrument), a bass track on the sampler (a sample and an instrument made here),
an audio clip recorded at 90 bpm and warped to the song's tempo, a bus fed by sends
of the bass and the clip, and the master. The mix goes to out/demo.wav and
out/demo.flac, one stem per track to out/stems/, and the demo prints the integrated
loudness (measured by the engine's own loudness meter) and how much faster than real
time the render ran.

usage: demo.py [OUTPUT_FOLDER]   (default: out/ under the working directory)
"""
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import zendri_engine as ze

ROOT = Path(__file__).resolve().parents[1]
KIT = Path("/usr/share/hydrogen/data/drumkits/The Black Pearl 1.0")
RATE = 44100.0
TEMPO = [(0.0, 120.0), (16.0, 96.0)]  # beat, bpm
METER = [(0.0, 4, 4)]
SONG_BEATS = 32.0
TAIL_SECONDS = 2.0
CLIP_BPM = 90.0
KICK, SNARE, HAT, OPEN_HAT, CRASH, TOM = 36, 38, 42, 46, 49, 45
DRUMS, BASS, LOOP = 0, 1, 2  # track indices
BUS_ID = 100


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True, stderr=subprocess.DEVNULL)


def make_instruments(folder):
    """The drum kit's SFZ, a bass instrument over a sox-made sample and the 90 bpm loop the clip plays."""
    folder.mkdir(parents=True, exist_ok=True)
    kit = folder / "drums.sfz"
    subprocess.run([sys.executable, str(ROOT / "tools" / "make_drumkit_sfz.py"), str(KIT), str(kit)], check=True)
    # A bass note at A1 (55 Hz): a square and a sawtooth an octave up through a low-pass, with a short decay.
    sox("-n", "-r", int(RATE), "-c", 1, "-b", 24, folder / "bass.wav", "synth", 1.6, "square", 55, "sawtooth", 110,
        "lowpass", 700, "fade", "l", 0.005, 1.6, 0.4, "gain", "-n", "-3")
    (folder / "bass.sfz").write_text(
        "// A bass made by the demo: one A1 sample spread over the keyboard\n"
        "<region> sample=bass.wav pitch_keycenter=33 lokey=0 hikey=127 loop_mode=one_shot "
        "ampeg_attack=0.003 ampeg_release=0.06 amp_veltrack=60\n")
    # The loop: two bars of plucked chords (A minor, F major) recorded at 90 bpm, 8 beats long.
    beat = 60.0 / CLIP_BPM
    parts = []
    for bar, chord in enumerate((("A3", "C4", "E4"), ("F3", "A3", "C4"))):
        for k in range(4):
            part = folder / f"loop_{bar}_{k}.wav"
            plucks = [x for note in chord for x in ("pluck", note)]
            sox("-n", "-r", int(RATE), "-c", 2, "-b", 24, part, "synth", beat, *plucks, "gain", "-n", "-6" if k else "-3")
            parts.append(part)
    loop = folder / "loop90.wav"
    sox(*parts, loop, "reverb", 30, "gain", "-n", "-6")
    for part in parts:
        part.unlink()
    return kit, folder / "bass.sfz", loop


def drum_pattern():
    """(beat, key, velocity, length) of the drum track: a rock beat, a fill into bar 5, a lighter half-time groove."""
    notes = []
    for bar in range(8):
        b0 = bar * 4.0
        half_time = bar >= 4
        for eighth in range(8):
            beat = b0 + eighth * 0.5
            if bar == 3 and eighth >= 4:
                notes.append((beat, SNARE if eighth % 2 else TOM, 80 + 8 * (eighth - 4), 0.25))
                continue
            notes.append((beat, OPEN_HAT if (half_time and eighth == 7) else HAT, 90 if eighth % 2 == 0 else 60, 0.2))
        kicks = (0.0, 2.5) if half_time else (0.0, 1.5, 2.0)
        snares = (2.0,) if half_time else (1.0, 3.0)
        for k in kicks:
            notes.append((b0 + k, KICK, 115, 0.25))
        for s in snares:
            if not (bar == 3 and s >= 2.0):
                notes.append((b0 + s, SNARE, 110, 0.25))
    notes.append((16.0, CRASH, 120, 1.0))
    notes.append((32.0, CRASH, 100, 1.0))
    notes.append((32.0, KICK, 115, 0.25))
    return notes


def bass_line():
    """(beat, key, velocity, length): A, F, C, G under the first half, then held roots under the loop."""
    roots = [33, 29, 36, 31]
    notes = []
    for bar in range(8):
        root = roots[bar % 4]
        if bar < 4:
            for q, step in enumerate((0, 0, 12, 0)):
                notes.append((bar * 4.0 + q, root + step, 100 if q == 0 else 80, 0.9))
        else:
            notes.append((bar * 4.0, root, 105, 2.5))
            notes.append((bar * 4.0 + 2.5, root + 7, 85, 1.4))
    notes.append((32.0, 33, 110, 1.5))
    return notes


def note_events(tempo_map, track, notes):
    events = []
    for beat, key, velocity, length in notes:
        for kind, at, vel in ((ze.NoteOn, beat, velocity), (ze.NoteOff, beat + length, 0)):
            ev = ze.ScheduledEvent()
            ev.type = kind
            ev.track_index = track
            ev.channel = track
            ev.data1 = key
            ev.data2 = vel
            ev.beat_position = at
            ev.sample_position = tempo_map.beats_to_samples(at, RATE)
            events.append(ev)
    return events


def build_song(engine, kit, bass, loop):
    """Tracks, timeline, the warped clip, the bus and its sends, the master. Returns the clip node ids."""
    engine.reconfigure_processing(RATE, 512)
    engine.set_channel_strip_count(3)
    engine.cmd_setup_track_nodes(3, [1, 1, 0], [str(kit), str(bass), ""])
    for track in (DRUMS, BASS):
        node = engine.track_sfizz_node(track)
        if node is None or not node.is_loaded:
            raise RuntimeError(f"the instrument of track {track} did not load")
    tempo_map = ze.TempoMap(TEMPO[0][1])
    tempo_map.set_changes(TEMPO)
    events = note_events(tempo_map, DRUMS, drum_pattern()) + note_events(tempo_map, BASS, bass_line())
    events.sort(key=lambda ev: (ev.sample_position, ev.type != ze.NoteOff))
    engine.cmd_publish_timeline(TEMPO, METER, TEMPO[0][1], events)

    # The loop is 8 beats at 90 bpm; warped, each pass spans 8 beats of the song at 96 bpm.
    clips = []
    source_seconds = 8 * 60.0 / CLIP_BPM
    for start in (16.0, 24.0):
        node_id, info = engine.create_audio_file_node_from_file(str(loop), start, 8.0, 0.0, 0.8, LOOP)
        if not engine.cmd_set_clip_warp(node_id, [(0.0, 0.0), (8.0, source_seconds)], True, 0.0):
            raise RuntimeError("the clip's warp was refused")
        clips.append(node_id)

    engine.cmd_set_channel_gain(DRUMS, 0.9)
    engine.cmd_set_channel_gain(BASS, 0.5)
    engine.cmd_set_channel_gain(LOOP, 0.7)
    engine.cmd_set_channel_pan(LOOP, 0.25)
    engine.cmd_set_track_space(DRUMS, True, 0.12, 0.6, 0.5, 0.4, 1.0, False, 0.0, 0.0, 0.0, 0)
    engine.cmd_create_bus(BUS_ID, "Wide")
    engine.cmd_set_bus_gain(BUS_ID, 0.6)
    engine.cmd_set_bus_pan(BUS_ID, -0.3)
    engine.cmd_set_bus_send_level(BASS, BUS_ID, 0.35, False)
    engine.cmd_set_bus_send_level(LOOP, BUS_ID, 0.5, False)
    engine.cmd_set_master_gain(0.7)
    engine.cmd_set_master_width_state(True, 1.2, 0.0, 0.0, 80.0, 0xFFFFFFFF)
    # No device drains the command queue here: apply everything now.
    engine.flush_command_queue()
    return clips


class ProgressBar:
    """One line redrawn in place on a terminal; elsewhere (a log) only the finished line."""

    def __init__(self, label, out=sys.stdout, width=32):
        self.label, self.out, self.width, self.shown = label, out, width, -1
        self.live = out.isatty()

    def __call__(self, progress):
        percent = int(progress.percentage)
        if percent == self.shown or not self.live:
            return
        self.shown = percent
        filled = self.width * percent // 100
        self.out.write(f"\r  {self.label:<7} [{'#' * filled}{'.' * (self.width - filled)}] {percent:3d}%")
        self.out.flush()

    def done(self, result):
        self.out.write(f"\r  {self.label:<7} [{'#' * self.width}] {'done' if result.success else 'FAILED'}\n")
        self.out.flush()


def render(renderer, label, **fields):
    config = ze.RenderConfig()
    config.sample_rate = RATE
    config.end_beat = SONG_BEATS + 1.0
    config.tail_seconds = TAIL_SECONDS
    for name, value in fields.items():
        setattr(config, name, value)
    bar = ProgressBar(label)
    result = renderer.render(config, bar)
    bar.done(result)
    if not result.success:
        raise RuntimeError(f"{label} render failed: {result.error}")
    return result


def integrated_loudness(path):
    """The engine's loudness meter (on a master strip of its own) fed with a rendered file."""
    raw, info = ze.read_audio_file(str(path))
    frames = np.frombuffer(raw, np.float32).reshape(-1, info.channels).copy()
    meter = ze.MasterStrip()
    meter.set_sample_rate(float(info.sample_rate))
    meter.loudness_enabled = True
    for start in range(0, len(frames), 512):
        meter.process(frames[start:start + 512])
    return meter.integrated_lufs


def make_demo(out_dir):
    """Builds the song, renders it into `out_dir` and returns what it printed as numbers."""
    out_dir = Path(out_dir)
    stems_dir = out_dir / "stems"
    stems_dir.mkdir(parents=True, exist_ok=True)
    print(f"zendri demo: an offline render into {out_dir}/")
    kit, bass, loop = make_instruments(out_dir / "instruments")
    engine = ze.AudioEngine()
    build_song(engine, kit, bass, loop)
    print(f"  song: {int(SONG_BEATS) // 4} bars, {TEMPO[0][1]:g} bpm then {TEMPO[1][1]:g} bpm from bar "
          f"{int(TEMPO[1][0]) // 4 + 1}, {engine.channel_strip_count} tracks, {engine.bus_count} bus, "
          f"{engine.audio_file_node_count} warped clips")

    renderer = ze.OfflineRenderer(engine)
    wall = time.monotonic()
    wav = render(renderer, "wav", output_path=str(out_dir / "demo.wav"), bit_depth=ze.RenderBitDepth.Float32)
    flac = render(renderer, "flac", output_path=str(out_dir / "demo.flac"), format=ze.RenderFormat.FLAC,
                  bit_depth=ze.RenderBitDepth.PCM24)
    stems = []
    for name, track in (("drums", DRUMS), ("bass", BASS), ("loop", LOOP)):
        stem = ze.StemDescriptor()
        stem.name = name
        stem.node_ids = [engine.channel_strip(track).id]
        stem.track_indices = [track]
        stems.append(stem)
    stem_result = render(renderer, "stems", output_path=str(stems_dir / "demo.wav"), source=ze.RenderSource.Stems,
                         stems=stems)
    wall = time.monotonic() - wall

    render_seconds = wav.render_time_seconds + flac.render_time_seconds + stem_result.render_time_seconds
    audio_seconds = wav.duration_seconds * (2 + len(stems))
    loudness = integrated_loudness(out_dir / "demo.wav")
    print(f"  wrote {out_dir / 'demo.wav'} and {out_dir / 'demo.flac'} ({wav.duration_seconds:.2f} s, "
          f"peak {wav.peak_db:.1f} dBFS)")
    for path in stem_result.output_paths:
        print(f"  wrote {path}")
    print(f"integrated loudness: {loudness:.2f} LUFS")
    print(f"render speed: {audio_seconds / render_seconds:.0f}x real time "
          f"({audio_seconds:.1f} s of audio rendered and written in {render_seconds:.2f} s; "
          f"{wall:.2f} s with the progress bars)")
    return {"loudness": loudness, "wav": out_dir / "demo.wav", "flac": out_dir / "demo.flac",
            "stems": [Path(p) for p in stem_result.output_paths], "duration": wav.duration_seconds,
            "speed": audio_seconds / render_seconds}


if __name__ == "__main__":
    make_demo(Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd() / "out")
