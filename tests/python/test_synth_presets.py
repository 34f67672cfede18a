"""libzendri_synth_presets through ctypes, checked against an independent
Python reader and writer of synth state blobs (tools/zsynstat.py: struct and
zlib), printf-style formatting and Python's strict UTF-8 decoder."""
import ctypes
import os
import pathlib
import random
import struct
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import zsynstat  # noqa: E402


def _library_path():
    build = os.environ.get("ZENDRI_BUILD_DIR")
    if not build:
        return None
    path = pathlib.Path(build) / "synth" / "state" / "libzendri_synth_presets.so"
    if path.exists():
        return path
    found = sorted(pathlib.Path(build).glob("**/libzendri_synth_presets.so"))
    return found[0] if found else None


LIBRARY = _library_path()
pytestmark = pytest.mark.skipif(LIBRARY is None, reason="libzendri_synth_presets is not built")


class ParameterInfo(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("unit", ctypes.c_uint32), ("kind", ctypes.c_uint32),
                ("flags", ctypes.c_uint32), ("minimum", ctypes.c_double), ("maximum", ctypes.c_double),
                ("default", ctypes.c_double), ("ramp_ms", ctypes.c_double), ("key", ctypes.c_char_p),
                ("name", ctypes.c_char_p), ("choices", ctypes.c_char_p)]


class PresetInfo(ctypes.Structure):
    _fields_ = [("origin", ctypes.c_uint32), ("revision", ctypes.c_uint32), ("id", ctypes.c_char * 65),
                ("name", ctypes.c_char * 97), ("category", ctypes.c_char * 33),
                ("macro_labels", (ctypes.c_char * 33) * 4), ("description", ctypes.c_char * 193),
                ("bank", ctypes.c_char * 65), ("padding", ctypes.c_char * 3)]


SIZE = ctypes.c_size_t
# A bound on a hang, far above what a loaded machine takes for a call that does not wait.
HANG_SECONDS = 60
UNITS = ["", " dB", " ms", " Hz", " st", " cents", "%", " turns", " Q", " BPM"]


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(str(LIBRARY))
    lib.zs_v1_parameters.restype = ctypes.POINTER(ParameterInfo)
    lib.zs_v1_parameters.argtypes = [ctypes.POINTER(ctypes.c_uint32)]
    lib.zs_v1_format_parameter.argtypes = [ctypes.c_uint32, ctypes.c_char_p, SIZE, ctypes.c_double]
    lib.zs_presets_abi.restype = ctypes.POINTER(ctypes.c_uint32 * 4)
    lib.zs_presets_factory.argtypes = [ctypes.c_uint32, ctypes.c_void_p, SIZE, ctypes.POINTER(SIZE)]
    lib.zs_presets_inspect.argtypes = [ctypes.c_char_p, SIZE, ctypes.POINTER(PresetInfo)]
    lib.zs_presets_current_level.argtypes = [ctypes.c_char_p, SIZE, ctypes.c_void_p, SIZE, ctypes.POINTER(SIZE)]
    lib.zs_presets_read.argtypes = [ctypes.c_char_p, ctypes.c_void_p, SIZE, ctypes.POINTER(SIZE)]
    lib.zs_presets_write.argtypes = [ctypes.c_char_p, ctypes.c_char_p, SIZE, ctypes.c_uint32]
    return lib


def call_blob(fn, *args):
    """Runs a blob-returning function into a 64 KiB buffer: (status, bytes)."""
    buf = ctypes.create_string_buffer(65536)
    size = SIZE(0)
    status = fn(*args, buf, 65536, ctypes.byref(size))
    return status, buf.raw[:size.value] if status == 0 else b""


def factory(lib, index):
    status, blob = call_blob(lib.zs_presets_factory, index)
    assert status == 0
    return blob


def inspect(lib, blob):
    info = PresetInfo()
    return lib.zs_presets_inspect(blob, len(blob), ctypes.byref(info)), info


def test_record_layouts_and_parameter_table(lib):
    assert ctypes.sizeof(ParameterInfo) == 72 and ParameterInfo.choices.offset == 64
    assert ctypes.sizeof(PresetInfo) == 596
    assert [PresetInfo.id.offset, PresetInfo.name.offset, PresetInfo.category.offset,
            PresetInfo.macro_labels.offset, PresetInfo.description.offset, PresetInfo.bank.offset] == \
        [8, 73, 170, 203, 335, 528]
    assert list(lib.zs_presets_abi().contents) == [1, 596, 65536, 1]
    count = ctypes.c_uint32(0)
    rows = lib.zs_v1_parameters(ctypes.byref(count))
    assert count.value == 78
    raw = ctypes.string_at(ctypes.addressof(rows.contents), 72 * 78)
    for i, (pid, key, default) in enumerate(zsynstat.PARAMETERS):
        ident, unit, kind, flags, lo, hi, dflt, ramp, pkey, pname, pchoices = struct.unpack_from("<4I4d3Q", raw, 72 * i)
        assert (ident, dflt) == (pid, default), key
        assert ctypes.string_at(pkey) == key.encode()
        assert rows[i].key == key.encode() and rows[i].default == default
        assert unit <= 9 and kind <= 2 and flags in (1, 3) and lo < hi and ramp in (0, 5, 10, 20)
    assert sum(1 for i in range(78) if rows[i].flags & 2) == 25


def test_parameter_text_matches_printf(lib):
    count = ctypes.c_uint32(0)
    rows = lib.zs_v1_parameters(ctypes.byref(count))
    rng = random.Random(1234)
    buf = ctypes.create_string_buffer(64)
    checked = 0
    for i in range(count.value):
        row = rows[i]
        if row.choices:
            labels = row.choices.split(b"|")
            for v in range(int(row.minimum), int(row.maximum) + 1):
                assert lib.zs_v1_format_parameter(row.id, buf, 64, float(v)) == 0
                assert buf.value == labels[v - int(row.minimum)]
            continue
        values = [row.minimum, row.maximum, row.default]
        values += [rng.uniform(row.minimum, row.maximum) for _ in range(200)]
        values += [row.minimum + (row.maximum - row.minimum) * 10.0 ** -rng.uniform(0, 9) for _ in range(50)]
        for v in values:
            if row.kind == 2:
                v = float(int(v))
            shown = v * 100 if row.unit == 6 else v
            expected = ("%.6g" % shown + UNITS[row.unit]).encode()
            assert lib.zs_v1_format_parameter(row.id, buf, 64, v) == 0
            assert buf.value == expected, (row.key, v)
            checked += 1
    assert checked > 10000


def test_python_written_patches_decode_to_the_canonical_form(lib):
    p = zsynstat.init_patch()
    p.update(bank=b"studio.zendri.synth.bank.v3", revision=9, origin=2, seed=2 ** 64 - 1,
             name="Sägezahn ✓ 🎹".encode(), labels=[b"A", "Ü".encode(), b"C" * 32, b"D"],
             chunks=zsynstat.record(0x8123, b"\x00\xffdata", 1) + zsynstat.record(0x8001, b"", 1))
    p["values"][33] = 1234.5
    p["values"][76] = 0.25  # ducking.attack: the full 78-value record
    p["routes"] = p["routes"] + [(15, 260, -0.125, 0)]
    p["steps"] = [(i % 3, i - 8, 1 + i * 8, 0.05 + i * 0.05) for i in range(16)]
    canonical = zsynstat.pack_patch(p)
    for order in (None, [5, 4, 3, 2, 1, 0], [2, 0, 5, 1, 4, 3]):
        blob = zsynstat.pack_patch(p, order)
        status, out = call_blob(lib.zs_presets_current_level, blob, len(blob))
        assert status == 0
        assert out == canonical
    back = zsynstat.parse_patch(canonical)
    assert back["parameter_count"] == 78 and back["chunks"] == p["chunks"]
    status, info = inspect(lib, canonical)
    assert status == 0
    assert info.name == p["name"] and info.macro_labels[1].value == "Ü".encode() and info.revision == 9

    # A broken CRC, an unknown format and an unaccepted bank are refused.
    bad = bytearray(canonical)
    bad[40] ^= 1
    assert inspect(lib, bytes(bad))[0] == 6
    assert inspect(lib, zsynstat.envelope(1, canonical[24:], fmt=2))[0] == 5
    assert inspect(lib, zsynstat.pack_patch(dict(p, bank=b"studio.zendri.synth.bank.v4")))[0] == 8


def test_cpp_blobs_parse_in_python(lib):
    names = set()
    for index in range(65):
        blob = factory(lib, index)
        p = zsynstat.parse_patch(blob)  # checks magic, CRC with zlib, layout
        assert zsynstat.pack_patch(p) == blob, index  # the same canonical bytes
        ducking_default = p["values"][73:] == [float(d) for _, _, d in zsynstat.PARAMETERS[73:]]
        assert p["parameter_count"] == (73 if ducking_default else 78)
        assert p["revision"] == 3 and p["bank"].endswith(b".v3")
        names.add(p["name"])
        if index:
            assert p["origin"] == 1 and p["routes"][-3:] == [(15, 1026, 0.01, 1), (15, 260, 0.005, 1),
                                                              (15, 516, 0.005, 1)]
    assert len(names) == 65
    assert any(zsynstat.parse_patch(factory(lib, i))["parameter_count"] == 78 for i in range(65))
    round_bass = zsynstat.parse_patch(factory(lib, 1))
    row = {key: i for i, (_, key, _) in enumerate(zsynstat.PARAMETERS)}
    for key, value in [("osc1.mode", 0), ("sub.enabled", 1), ("sub.level", -14), ("filter.cutoff", 900),
                       ("amp.attack", 3), ("amp.sustain", 0.9), ("amp.release", 100), ("output.level", -3),
                       ("amp.velocity", 0.8), ("lfo1.rate", 0.7)]:
        assert round_bass["values"][row[key]] == value, key
    rising = zsynstat.parse_patch(factory(lib, 39))["steps"]
    assert [s[1] for s in rising] == [0, 7, 12, 7, 3, 10, 15, 10, 0, 7, 12, 19, 3, 10, 7, 3]
    assert [i for i, s in enumerate(rising) if s[0] == 0] == [7, 15]
    assert {s[3] for s in rising} == {0.48}
    wobble = zsynstat.parse_patch(factory(lib, 62))["routes"]
    assert wobble[:5] == [(0, 1026, 0.28, 1), (1, 1542, 1.0, 1), (2, 1280, 0.22, 1), (3, 1283, 0.18, 1),
                          (6, 1026, 0.3, 1)]


def _display_text_ok(raw):
    if not 1 <= len(raw) <= 96:
        return False
    try:
        text = raw.decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        return False
    return all(ord(c) >= 0x20 and ord(c) != 0x7F and not 0x80 <= ord(c) <= 0x9F for c in text)


def test_text_checks_follow_strict_utf8(lib):
    rng = random.Random(99)
    pieces = [b"a", b"\x00", b"\x1f", b"\x7f", b"\xc2\x85", b"\xc2\xa0", b"\xc3\xa9", b"\xe2\x82\xac", b"\xed\x9f\xbf",
              b"\xed\xa0\x80", b"\xef\xbf\xbf", b"\xf0\x9f\x8e\xb9", b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80",
              b"\xc0\xaf", b"\xe0\x9f\xbf", b"\xf0\x8f\xbf\xbf", b"\xf8", b"\xff"]
    cases = [bytes([b]) for b in range(1, 256)]
    cases += [bytes([a, b]) for a in range(0xC0, 0x100, 3) for b in range(0x70, 0xD0, 5)]
    for _ in range(1500):
        parts = [rng.choice(pieces) for _ in range(rng.randint(1, 6))]
        raw = b"".join(parts)
        if rng.random() < 0.3 and len(raw) > 1:
            raw = raw[:rng.randrange(1, len(raw))]  # cut anywhere, splitting sequences
        cases.append(raw)
    cases += [b"x" * 95 + b"\xc3\xa9", b"x" * 96, b"x" * 97, b"x" * 94 + b"\xe2\x82\xac"]
    p = zsynstat.init_patch()
    seen = {True: 0, False: 0}
    for raw in cases:
        expected = _display_text_ok(raw)
        if b"\0" in raw or len(raw) > 96:
            continue  # the record layout itself refuses these (see the C++ tests)
        status, _ = inspect(lib, zsynstat.pack_patch(dict(p, name=raw)))
        assert status == (0 if expected else 6), raw
        seen[expected] += 1
    assert seen[True] > 100 and seen[False] > 300


def test_sound_files(lib, tmp_path):
    p = zsynstat.init_patch()
    p["bank"] = b"studio.zendri.synth.bank.driven.v2"
    shuffled = zsynstat.pack_patch(p, [3, 1, 5, 0, 2, 4])
    path = tmp_path / "odd.zsp"
    path.write_bytes(shuffled)
    status, out = call_blob(lib.zs_presets_read, str(path).encode())
    assert status == 0 and out == zsynstat.pack_patch(p)  # canonical, not a copy of the file

    target = tmp_path / "new.zsp"
    assert lib.zs_presets_write(str(target).encode(), shuffled, len(shuffled), 0) == 0
    assert target.read_bytes() == zsynstat.pack_patch(p)
    assert lib.zs_presets_write(str(target).encode(), shuffled, len(shuffled), 0) == 11
    assert sorted(x.name for x in tmp_path.iterdir()) == ["new.zsp", "odd.zsp"]

    (tmp_path / "huge.zsp").write_bytes(shuffled + b"\0" * (65537 - len(shuffled)))
    assert call_blob(lib.zs_presets_read, str(tmp_path / "huge.zsp").encode())[0] == 4
    # A FIFO is refused without waiting for a writer. A read that waits for one is let go by a writer of ours, so
    # that the test fails rather than hangs; the bound is only on a hang.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    read = []
    reader = threading.Thread(target=lambda: read.append(call_blob(lib.zs_presets_read, str(fifo).encode())[0]),
                              daemon=True)
    reader.start()
    reader.join(HANG_SECONDS)
    waited_for_a_writer = reader.is_alive()
    if waited_for_a_writer:
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # no reader holds it: stuck elsewhere
        reader.join(HANG_SECONDS)
    assert not waited_for_a_writer and read == [10], f"waited for a writer: {waited_for_a_writer}; status {read}"
