"""Renders a short song offline through the engine module, with no audio device, and plays all four of
our plug-ins in it, hosted as Zendri Studio hosts them.

The song: eight bars in 4/4 whose tempo drops from 120 to 96 bpm at bar 5. A drum track on the sampler (a
Hydrogen kit from Debian's hydrogen-drumkits turned into an SFZ instrument) and a bass track on the sampler (a
sample and an instrument made here); a synth track whose instrument is our synth's runtime, playing chords and
a melody from the song's notes; a guitar track: a plucked-string riff made here, recorded at 90 bpm and warped
to the song's tempo, through our amp (its CLAP file, with a factory sound). The synth and the guitar play into
a bus with our EQ as its insert; our compressor sits on the master. The mix goes to out/demo.wav and
out/demo.flac, one stem per track to out/stems/, a picture of the song (waveform, spectrogram, loudness over
time) to out/demo.png, and the demo prints the integrated loudness (measured by the engine's own loudness
meter) and how much faster than real time the render ran.

usage: demo.py [OUTPUT_FOLDER]   (default: out/ under the working directory)
environment: ZENDRI_BUILD_DIR, the build folder with the plug-ins (default: beside the engine module)
"""
import os
import subprocess
import sys
import time
import uuid
from pathlib import Path

import numpy as np
import soundfile

import zendri_engine as ze

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
from amp_factory import pluck  # noqa: E402  (the plucked string the amp's factory sounds were trained on)
KIT = Path("/usr/share/hydrogen/data/drumkits/The Black Pearl 1.0")
RATE = 48000.0  # the rate of the amp's factory models: no resampling in its path
BLOCK = 512
TEMPO = [(0.0, 120.0), (16.0, 96.0)]  # beat, bpm
METER = [(0.0, 4, 4)]
SONG_BEATS = 32.0
TAIL_SECONDS = 2.0
RIFF_BPM = 90.0
KICK, SNARE, HAT, OPEN_HAT, CRASH, TOM = 36, 38, 42, 46, 49, 45
DRUMS, BASS, SYNTH, GUITAR = 0, 1, 2, 3  # track indices
TRACK_NAMES = ("drums", "bass", "synth", "guitar")
BUS_ID = 100
AMP_SOUND = "Crunch"
EQ_BELL, EQ_HIGH_SHELF, EQ_HIGH_PASS = 0, 2, 3  # the EQ's band types


def build_dir():
    if os.environ.get("ZENDRI_BUILD_DIR"):
        return Path(os.environ["ZENDRI_BUILD_DIR"]).resolve()
    return Path(ze.__file__).resolve().parents[1]


def plugin_files(build):
    """The plug-ins as the normal build lays them out."""
    synth = sorted(build.glob("synth/**/libzendri_synth.so"))
    files = {"synth": synth[0] if synth else build / "synth" / "runtime" / "libzendri_synth.so",
             "amp": build / "plugins" / "clap" / "Zendri Amp.clap",
             "eq": build / "plugins" / "vst3" / "Zendri EQ.vst3",
             "compressor": build / "plugins" / "vst3" / "Zendri Compressor.vst3"}
    missing = [str(p) for p in files.values() if not p.exists()]
    if missing:
        raise RuntimeError("the demo needs the plug-ins of a full build; missing: " + ", ".join(missing))
    return files


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True, stderr=subprocess.DEVNULL)


def write_guitar_riff(path):
    """Two bars of a power-chord riff (A5, A5, C5, G5 | F5, F5, G5, E5) in eighths, recorded at 90 bpm:
    the root and fifth of each chord plucked a few milliseconds apart, at -18 dBFS RMS like a guitar's DI."""
    rng = np.random.default_rng(78)
    eighth = 30.0 / RIFF_BPM
    roots = [110.0, 110.0, 130.81, 98.0, 87.31, 87.31, 98.0, 82.41]
    n = int(8 * 2 * eighth * RATE)
    riff = np.zeros(n + int(RATE))
    for i in range(16):
        root = roots[i // 2]
        accent = 1.0 if i % 4 == 0 else 0.6
        length = eighth * (0.95 if i % 2 else 0.5)  # the off-beats ring, the down-beats are muted
        at = int(i * eighth * RATE)
        for k, freq in enumerate((root, root * 1.4983, root * 2)):
            note = accent * pluck(rng, freq, length, 0.5 + 0.1 * k)
            start = at + int(k * 0.006 * RATE)
            riff[start:start + len(note)] += note
    riff = riff[:n]
    riff *= 10 ** (-18 / 20) / np.sqrt(np.mean(riff ** 2))
    soundfile.write(str(path), riff.astype(np.float32), int(RATE), subtype="FLOAT")
    return 8 * 60.0 / RIFF_BPM


def make_instruments(folder):
    """The drum kit's SFZ, a bass instrument over a sox-made sample and the guitar riff the amp plays."""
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
    riff = folder / "guitar90.wav"
    riff_seconds = write_guitar_riff(riff)
    return kit, folder / "bass.sfz", riff, riff_seconds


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
    """(beat, key, velocity, length): the riff's roots in eighths, then held roots in the half-time half."""
    roots = [33, 33, 36, 31, 29, 29, 31, 28]
    notes = []
    for bar in range(8):
        for half in range(2):
            root = roots[(bar % 2) * 4 + half * 2]
            b = bar * 4.0 + half * 2.0
            if bar < 4:
                notes += [(b + k * 0.5, root, 100 if k == 0 else 80, 0.45) for k in range(4)]
            else:
                notes.append((b, root, 105, 1.8))
    notes.append((32.0, 33, 110, 1.5))
    return notes


def synth_part():
    """(beat, key, velocity, length): chords held through the first half, a melody over them in the second."""
    chords = [(57, 60, 64), (53, 57, 60)] * 2  # Am and F, a bar each, as the riff and the bass go
    notes = []
    for bar in range(4):
        for key in chords[bar]:
            notes.append((bar * 4.0, key, 70, 3.8))
    melody = [(16.0, 76, 1.0), (17.0, 74, 0.5), (17.5, 72, 0.5), (18.0, 69, 2.0), (20.0, 72, 1.0), (21.0, 74, 1.0),
              (22.0, 76, 2.0), (24.0, 77, 1.5), (25.5, 76, 0.5), (26.0, 74, 2.0), (28.0, 72, 1.0), (29.0, 71, 1.0),
              (30.0, 69, 2.0), (32.0, 69, 1.5)]
    notes += [(b, k, 96, length) for b, k, length in melody]
    for bar in range(4, 8):  # a quiet pad under the melody
        for key in chords[bar - 4]:
            notes.append((bar * 4.0, key - 12, 50, 3.8))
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


def set_parameters(engine, node_id, values):
    """Sets plug-in parameters by their titles in plain units, as a host's generic editor does."""
    node = engine.plugin_node(node_id)
    by_title = {}
    for i in range(node.get_parameter_count()):
        info = node.get_parameter_info(i)
        by_title.setdefault(info.title, info.id)
    for title, plain in values.items():
        if title not in by_title:
            raise RuntimeError(f"{node.plugin_name} has no parameter {title!r}")
        param = by_title[title]
        engine.cmd_set_plugin_parameter(node_id, param, node.param_plain_to_normalized(param, plain))


def load_amp_sound(engine, amp_file, node_id, name):
    """The amp's factory sound `name`, found through the CLAP preset index as a host's preset browser finds it."""
    index = ze.discover_clap_presets(bundle_path=str(amp_file))
    sound = next((p for p in index["presets"] if p["name"] == name), None)
    if sound is None:
        raise RuntimeError(f"the amp has no factory sound {name!r}")
    outcome = engine.load_clap_preset(node_id=node_id, location_kind=sound["location_kind"],
                                      location=sound["location"], load_key=sound["load_key"])
    if not outcome["accepted"]:
        raise RuntimeError(f"the amp refused its sound {name!r}: {outcome['error']}")


def wait_for_amp(engine, node_id, seconds=30.0):
    """The amp prepares a new sound off the audio thread and takes it on its audio path. With no device
    running, the demo runs silence through the amp until the sound plays, so that the render starts with it."""
    import json
    deadline = time.monotonic() + seconds
    silence = np.zeros((BLOCK, 2), np.float32)
    while True:
        status = json.loads(engine.zendri_control_describe(node_id=node_id))["status"]
        if not status["pending"] and "loading" not in status:
            if status["error"]:
                raise RuntimeError("the amp could not load its sound: " + status["error"])
            return
        if time.monotonic() > deadline:
            raise RuntimeError("the amp's sound was not ready in time")
        engine.process_plugin_block(node_id, silence)
        time.sleep(0.005)


def add_plugins(engine, files):
    """The four plug-ins in their places. Returns their node ids by name."""
    synth = engine.publish_prepared_plugin_node(
        engine.prepare_native_plugin_node(str(files["synth"]), "studio.zendri.synth", str(uuid.uuid4())))
    amp = engine.create_plugin_node(str(files["amp"]), "audio.zendri.amp")
    (eq_info,) = ze.scan_bundle(str(files["eq"]))
    eq = engine.create_plugin_node(str(files["eq"]), eq_info.uid_string)
    (compressor_info,) = ze.scan_bundle(str(files["compressor"]))
    compressor = engine.create_plugin_node(str(files["compressor"]), compressor_info.uid_string)
    nodes = {"synth": synth, "amp": amp, "eq": eq, "compressor": compressor}
    for name, node in nodes.items():
        if not node:
            raise RuntimeError(f"the {name} did not load")

    engine.cmd_insert_plugin(ze.PluginTarget.Channel, SYNTH, 0, synth)  # an instrument: the track's source
    engine.cmd_insert_plugin(ze.PluginTarget.Channel, GUITAR, 0, amp)
    engine.cmd_insert_plugin(ze.PluginTarget.Bus, BUS_ID, 0, eq)
    engine.cmd_insert_plugin(ze.PluginTarget.Master, 0, 0, compressor)
    set_parameters(engine, synth, {"Output": -4.0})  # its default patch at a level that sits in the band
    load_amp_sound(engine, files["amp"], amp, AMP_SOUND)
    # The EQ on the band bus: a low cut that leaves the bottom to the bass, less boxiness, some air.
    set_parameters(engine, eq, {"Band 1 Enabled": 1, "Band 1 Type": EQ_HIGH_PASS, "Band 1 Frequency": 140.0,
                                "Band 2 Enabled": 1, "Band 2 Type": EQ_BELL, "Band 2 Frequency": 450.0,
                                "Band 2 Gain": -5.0, "Band 2 Q": 1.2,
                                "Band 3 Enabled": 1, "Band 3 Type": EQ_HIGH_SHELF, "Band 3 Frequency": 6000.0,
                                "Band 3 Gain": 4.0})
    # The compressor glues the mix: 3:1 over -22 dBFS, makeup to match.
    set_parameters(engine, compressor, {"Threshold": -22.0, "Ratio": 3.0, "Attack": 10.0, "Release": 120.0,
                                        "Makeup": 4.0})
    return nodes


def build_song(engine, files, kit, bass, riff, riff_seconds):
    """Tracks, timeline, the warped guitar clips, the bus, the plug-ins, the master. Returns the plug-in nodes."""
    engine.reconfigure_processing(RATE, BLOCK)
    engine.set_channel_strip_count(4)
    engine.cmd_setup_track_nodes(4, [1, 1, 0, 0], [str(kit), str(bass), "", ""])
    for track in (DRUMS, BASS):
        node = engine.track_sfizz_node(track)
        if node is None or not node.is_loaded:
            raise RuntimeError(f"the instrument of track {track} did not load")
    tempo_map = ze.TempoMap(TEMPO[0][1])
    tempo_map.set_changes(TEMPO)
    events = (note_events(tempo_map, DRUMS, drum_pattern()) + note_events(tempo_map, BASS, bass_line())
              + note_events(tempo_map, SYNTH, synth_part()))
    events.sort(key=lambda ev: (ev.sample_position, ev.type != ze.NoteOff))
    engine.cmd_publish_timeline(TEMPO, METER, TEMPO[0][1], events)

    # The riff is 8 beats at 90 bpm; warped, each pass spans 8 beats of the song at either tempo.
    for start in (0.0, 8.0, 16.0, 24.0):
        node_id, _ = engine.create_audio_file_node_from_file(str(riff), start, 8.0, 0.0, 1.0, GUITAR)
        if not engine.cmd_set_clip_warp(node_id, [(0.0, 0.0), (8.0, riff_seconds)], True, 0.0):
            raise RuntimeError("the clip's warp was refused")

    engine.cmd_create_bus(BUS_ID, "Band")
    for track in (SYNTH, GUITAR):
        engine.cmd_set_routing(track, BUS_ID, False)
    nodes = add_plugins(engine, files)
    engine.cmd_set_channel_gain(DRUMS, 0.9)
    engine.cmd_set_channel_gain(BASS, 0.5)
    engine.cmd_set_channel_gain(SYNTH, 0.5)
    engine.cmd_set_channel_gain(GUITAR, 0.8)
    engine.cmd_set_channel_pan(SYNTH, -0.3)
    engine.cmd_set_channel_pan(GUITAR, 0.3)
    engine.cmd_set_track_space(DRUMS, True, 0.12, 0.6, 0.5, 0.4, 1.0, False, 0.0, 0.0, 0.0, 0)
    engine.cmd_set_bus_gain(BUS_ID, 0.8)
    engine.cmd_set_master_gain(0.7)
    # No device drains the command queue here: apply everything now, and hand the plug-ins their new
    # parameter values before the first pass, so that every pass renders the same song.
    engine.flush_command_queue()
    for node in nodes.values():
        engine.flush_plugin_parameters(node)
    wait_for_amp(engine, nodes["amp"])
    return nodes


class ProgressBar:
    """One line redrawn in place on a terminal; elsewhere (a log) only the finished line."""

    def __init__(self, label, out=None, width=32):
        self.label, self.out, self.width, self.shown = label, out or sys.stdout, width, -1
        self.live = self.out.isatty()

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


def render(renderer, label, quiet=False, **fields):
    config = ze.RenderConfig()
    config.sample_rate = RATE
    config.end_beat = SONG_BEATS + 1.0
    config.tail_seconds = TAIL_SECONDS
    for name, value in fields.items():
        setattr(config, name, value)
    bar = ProgressBar(label)
    result = renderer.render(config, None if quiet else bar)
    if not quiet:
        bar.done(result)
    if not result.success:
        raise RuntimeError(f"{label} render failed: {result.error}")
    return result


def read_frames(path):
    raw, info = ze.read_audio_file(str(path))
    return np.frombuffer(raw, np.float32).reshape(-1, info.channels).copy(), info.sample_rate


def loudness_curve(frames, rate):
    """The engine's loudness meter (on a master strip of its own) fed with rendered audio, one block at a time:
    the times, the momentary and short-term loudness after each block, and the integrated loudness."""
    meter = ze.MasterStrip()
    meter.set_sample_rate(float(rate))
    meter.loudness_enabled = True
    times, momentary, short_term = [], [], []
    for start in range(0, len(frames), BLOCK):
        meter.process(frames[start:start + BLOCK])
        times.append((start + BLOCK) / rate)
        momentary.append(meter.momentary_lufs)
        short_term.append(meter.short_term_lufs)
    return np.array(times), np.array(momentary), np.array(short_term), meter.integrated_lufs


def draw(frames, rate, curve, path):
    """Waveform, spectrogram and loudness over time of the mix, one above the other, in one PNG."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    times, momentary, short_term, integrated = curve
    mono = frames.mean(axis=1)
    t = np.arange(len(mono)) / rate
    fig, (wave_ax, spec_ax, loud_ax) = plt.subplots(3, 1, figsize=(12, 8), sharex=True,
                                                    gridspec_kw={"height_ratios": [1, 1.6, 1]})
    for channel, (name, color) in enumerate((("left", "#1f77b4"), ("right", "#ff7f0e"))):
        wave_ax.plot(t, frames[:, channel], lw=0.3, color=color, alpha=0.7, label=name)
    wave_ax.set_ylim(-1, 1)
    wave_ax.set_ylabel("amplitude")
    wave_ax.legend(loc="upper right", fontsize=8)
    wave_ax.set_title("Zendri demo: the mix")
    spec_ax.specgram(mono, NFFT=2048, Fs=rate, noverlap=1536, cmap="magma", vmin=-140, vmax=-20)
    spec_ax.set_yscale("symlog", linthresh=200)
    spec_ax.set_ylim(30, rate / 2)
    spec_ax.set_ylabel("frequency (Hz)")
    shown = lambda v: np.where(np.isfinite(v) & (v > -70), v, np.nan)  # noqa: E731
    loud_ax.plot(times, shown(momentary), lw=0.8, label="momentary (400 ms)")
    loud_ax.plot(times, shown(short_term), lw=1.5, label="short-term (3 s)")
    loud_ax.axhline(integrated, color="k", ls="--", lw=1, label=f"integrated {integrated:.1f} LUFS")
    loud_ax.set_ylabel("loudness (LUFS)")
    loud_ax.set_xlabel("time (s)")
    loud_ax.set_ylim(-50, 0)
    loud_ax.legend(loc="lower right", fontsize=8)
    for ax in (wave_ax, spec_ax, loud_ax):  # where the tempo changes
        ax.axvline(16 * 60.0 / TEMPO[0][1], color="w" if ax is spec_ax else "0.6", lw=0.8, ls=":")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def make_demo(out_dir, build=None):
    """Builds the song, renders it into `out_dir` and returns what it printed as numbers, with the engine and
    the plug-in nodes for a caller that renders again."""
    out_dir = Path(out_dir)
    stems_dir = out_dir / "stems"
    stems_dir.mkdir(parents=True, exist_ok=True)
    print(f"zendri demo: an offline render into {out_dir}/")
    files = plugin_files(Path(build) if build else build_dir())
    kit, bass, riff, riff_seconds = make_instruments(out_dir / "instruments")
    engine = ze.AudioEngine()
    nodes = build_song(engine, files, kit, bass, riff, riff_seconds)
    print(f"  song: {int(SONG_BEATS) // 4} bars, {TEMPO[0][1]:g} bpm then {TEMPO[1][1]:g} bpm from bar "
          f"{int(TEMPO[1][0]) // 4 + 1}, {engine.channel_strip_count} tracks, {engine.bus_count} bus, "
          f"{engine.audio_file_node_count} warped clips")
    print(f"  plug-ins: the synth playing track {SYNTH + 1}, the amp ({AMP_SOUND}) on track {GUITAR + 1}, "
          f"the EQ on the bus, the compressor on the master")

    renderer = ze.OfflineRenderer(engine)
    wall = time.monotonic()
    wav = render(renderer, "wav", output_path=str(out_dir / "demo.wav"), bit_depth=ze.RenderBitDepth.Float32)
    flac = render(renderer, "flac", output_path=str(out_dir / "demo.flac"), format=ze.RenderFormat.FLAC,
                  bit_depth=ze.RenderBitDepth.PCM24)
    stems = []
    for track, name in enumerate(TRACK_NAMES):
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
    frames, rate = read_frames(out_dir / "demo.wav")
    curve = loudness_curve(frames, rate)
    draw(frames, rate, curve, out_dir / "demo.png")
    loudness = curve[3]
    print(f"  wrote {out_dir / 'demo.wav'} and {out_dir / 'demo.flac'} ({wav.duration_seconds:.2f} s, "
          f"peak {wav.peak_db:.1f} dBFS)")
    for path in stem_result.output_paths:
        print(f"  wrote {path}")
    print(f"  wrote {out_dir / 'demo.png'} (waveform, spectrogram, loudness over time)")
    print(f"integrated loudness: {loudness:.2f} LUFS")
    print(f"render speed: {audio_seconds / render_seconds:.0f}x real time "
          f"({audio_seconds:.1f} s of audio rendered and written in {render_seconds:.2f} s; "
          f"{wall:.2f} s with the progress bars)")
    return {"loudness": loudness, "wav": out_dir / "demo.wav", "flac": out_dir / "demo.flac",
            "png": out_dir / "demo.png", "stems": [Path(p) for p in stem_result.output_paths],
            "duration": wav.duration_seconds, "speed": audio_seconds / render_seconds,
            "engine": engine, "renderer": renderer, "nodes": nodes}


if __name__ == "__main__":
    make_demo(Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd() / "out")
