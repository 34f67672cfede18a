"""_zendri_source_guard: module frame, payload shape, JSON size, bar admission,
guard digest and release clones, each against an independent pure-Python
reference: the fast path must decline or give exactly the reference's answer."""
import copy
import ctypes
import gc
import hashlib
import json
import os
import random
import re
import subprocess
import sys

import pytest

import _zendri_source_guard as sg
import source_guard_host as h


@pytest.fixture(scope="module")
def contract():
    return h.make_contract()


@pytest.fixture(scope="module")
def shape(contract):
    capsule = sg.make_payload_shape(h.shape_metadata(contract))
    assert capsule is not None
    return capsule


@pytest.fixture(scope="module")
def bar_capsule(shape):
    capsule = sg.make_payload_bar(h.bar_metadata(shape))
    assert capsule is not None
    return capsule


@pytest.fixture
def rng():
    return random.Random(2024)


class SubTuple(tuple):
    pass


class SubDict(dict):
    pass


class SubStr(str):
    pass


class SubInt(int):
    pass


# ------------------------------------------------------------------ frame

def test_module_frame():
    assert sg.abi == 7
    assert re.fullmatch(r"[0-9a-f]{64}", sg.source_sha256)
    assert sg.__doc__ is None
    assert sg.guard.__doc__ == "Optional exact synchronous guard; None requests Python fallback."
    so = [p for p in sys.path if os.path.exists(os.path.join(p, os.path.basename(sg.__file__)))]
    assert so, "module must come from the build's python folder"
    out = subprocess.run(["ldd", sg.__file__], capture_output=True, text=True).stdout
    assert "libpython" not in out


def test_parse_errors_and_wrong_capsules(contract, shape, bar_capsule):
    with pytest.raises(TypeError):
        sg.guard(1, "x", contract)
    with pytest.raises(TypeError):
        sg.classify_payload(shape)
    with pytest.raises(ValueError):
        sg.classify_payload(bar_capsule, None, h.LIMITS)
    with pytest.raises(ValueError):
        sg.admit_payload_bar(shape, None, h.LIMITS, (0, 0, 0, 0), None)
    packer = sg.make_packer(contract, h.packer_expectations())
    with pytest.raises(ValueError):
        sg.make_chunk_session(packer)
    with pytest.raises(ValueError):
        sg.make_payload_bar((packer, h.json_metadata(), h.serializer_checks(), (sys,)))


@pytest.mark.parametrize("gc_on", [True, False])
def test_collector_state_is_restored(contract, gc_on):
    was = gc.isenabled()
    try:
        (gc.enable if gc_on else gc.disable)()
        assert sg.guard(object(), 10, contract) is None      # declines: no row
        assert gc.isenabled() == gc_on
        with pytest.raises(SystemError):                        # set membership on a non-set
            sg.guard(h.Note(1, 2), 100, _with(contract, 0, ((h.Note, "Note", [1]),)))
        assert gc.isenabled() == gc_on
    finally:
        (gc.enable if was else gc.disable)()


def _with(t, i, v):
    return t[:i] + (v,) + t[i + 1:]


def test_contract_validation(contract):
    g = vars(h)
    assert sg.guard(1, 10, contract) is not None
    bad = [
        SubTuple(contract),
        _with(contract, 3, contract[3][:3]),
        _with(contract, 3, contract[3] + contract[3][:1]),
        _with(contract, 7, h.PayloadSerializer),                       # mutable class
        _with(contract, 9, ((g, "deepcopy", None, False),)),          # present but must be absent
        _with(contract, 2, ((h.Note, dict(h.Note.__dict__), "Nota"),)),
        _with(contract, 5, dict(contract[5])),                        # equal but not the module's builtins
    ]
    for c in bad:
        assert sg.guard(1, 10, c) is None
        assert not sys.exc_info()[0]


def test_same_dictionary_compares_identity(contract):
    big = 10**30
    ns = {"x": big}
    ok = _with(contract, 8, contract[8] + ((ns, {"x": big}, ()),))
    assert sg.guard(1, 10, ok) is not None
    equal = _with(contract, 8, contract[8] + ((ns, {"x": int(str(big))}, ()),))
    assert sg.guard(1, 10, equal) is None
    nontext = _with(contract, 8, contract[8] + (({1: big}, {1: big}, ()),))
    assert sg.guard(1, 10, nontext) is None


# ------------------------------------------------------------------ payload shape

def _variants(rng):
    """Notes around the ordinary shape, each with what changed."""
    out = []
    for i in range(60):
        n = h.ordinary_note(rng)
        k = i % 12
        if k == 1:
            n.extra = 1                                  # 18 entries: raw shape only
        elif k == 2:
            n.annotation = "text"
        elif k == 3:
            n.effects.vibrato = 1                         # not a bool
        elif k == 4:
            n.effects = type("Sub", (h.NoteEffects,), {})()
        elif k == 5:
            n.lyric = "x" * 513                           # longer than note_payload_bytes
        elif k == 6:
            n.type = h.NoteType.TIE
        elif k == 7:
            n.effects.slide = h.SlideType.SHIFT
        elif k == 8:
            n.velocity = SubInt(5)
        elif k == 9:
            n.offset = False
        elif k == 10:
            del n.__dict__["chain_id"]
        elif k == 11:
            n.effects.bend = [1]
        out.append(n)
    return out


def test_classify_matches_reference(shape, rng):
    answers = set()
    for note in _variants(rng):
        got = sg.classify_payload(shape, note, h.LIMITS)
        want = h.ref_classify(note, h.LIMITS)
        assert got == 0 or got == want, (vars(note), got, want)
        answers.add(got)
    assert {1, 3} <= answers


@pytest.mark.parametrize("change,expected", [
    ({"source_guard_values": 30}, 0), ({"source_guard_values": 31}, 3),
    ({"source_guard_nesting": 1}, 0), ({"note_payload_bytes": -1}, 0),
    ({1: 2}, 0), ({"source_guard_nesting": None}, 0),
])
def test_classify_limits(shape, change, expected):
    limits = dict(h.LIMITS)
    limits.update(change)
    if change == {"source_guard_nesting": None}:
        del limits["source_guard_nesting"]
    assert sg.classify_payload(shape, h.Note(1, 2), limits) == expected
    assert sg.classify_payload(shape, h.Note(1, 2), SubDict(h.LIMITS)) == 0


def test_classify_text_bound(shape):
    limits = dict(h.LIMITS, note_payload_bytes=4)
    n = h.Note(1, 2)
    n.effects.bend = "abcd"
    assert sg.classify_payload(shape, n, limits) == 1
    n.effects.bend = "abcde"
    assert sg.classify_payload(shape, n, limits) == 0


def test_classify_declines_after_host_changes(contract):
    shape = sg.make_payload_shape(h.shape_metadata(contract))
    note = h.Note(1, 2)
    assert sg.classify_payload(shape, note, h.LIMITS) == 3
    saved = h.note_payload.__defaults__
    h.note_payload.__defaults__ = (1,)
    try:
        assert sg.classify_payload(shape, note, h.LIMITS) == 0
    finally:
        h.note_payload.__defaults__ = saved
    h._shape_override = 1
    try:
        assert sg.classify_payload(shape, note, h.LIMITS) == 0
    finally:
        del h._shape_override
    assert sg.classify_payload(shape, note, h.LIMITS) == 3


# ------------------------------------------------------------------ JSON size

def _payloads(rng):
    alphabet = ["a", "Z", " ", "~", '"', "\\", "\t", "\n", "\x00", "\x7f", "é", "\u20ac", "\U0001f3b8", "\ud800"]
    for _ in range(200):
        p = {}
        for _ in range(rng.randrange(0, 8)):
            key = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 6)))
            kind = rng.randrange(6)
            if kind == 0:
                v = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 10)))
            elif kind == 1:
                v = rng.choice([True, False, None])
            elif kind == 2:
                v = rng.randrange(-2**63, 2**63)
            elif kind == 3:
                v = rng.uniform(-1e6, 1e6) * rng.choice([1, 1e-300, 1e300])
            elif kind == 4:
                v = rng.randrange(-1000, 1000)
            else:
                v = rng.choice([0.1, -0.0, 1e16, 2**63, float("nan")])
            p[key] = v
        yield p


def test_json_size_matches_json_dumps(rng):
    meta = h.json_metadata()
    answered = 0
    for p in _payloads(rng):
        for limit in (4194304, 40):
            got = sg.payload_json_size(meta, p, limit, h.LIMITS)
            want = h.ref_json_size(p, limit, h.LIMITS)
            assert got is None or got == want, (p, got, want)
            answered += got is not None
    assert answered > 200


@pytest.mark.parametrize("payload,limit,limits,expected", [
    ({}, 100, None, 2),
    ({"a": True}, 100, None, 10),
    ({"é": "\t"}, 100, None, 2 + 8 + 1 + 4),
    ({"a": "\U0001f3b8\x7f"}, 100, None, 2 + 3 + 1 + 20),
    ({"a": float("inf")}, 100, None, None),
    ({"a": 2**63}, 100, None, None),
    ({"a": False}, 100, None, 11),
    ({str(i): 1 for i in range(17)}, 1000, None, None),
    ({"a": 1}, 1, None, None),
    ({"a": 1}, 4194305, None, None),
    ({"a": 1}, 7, None, 7),
    ({"a": 12}, 7, None, None),
    ({"k" * 129: 1}, 1000, None, None),
    ({"a": 1, "b": 2}, 100, {"source_guard_values": 2, "source_guard_nesting": 1}, None),
    ({"a": 1}, 100, {"source_guard_values": 2, "source_guard_nesting": 0}, None),
    ({"a": 1}, 100, dict({str(i): 0 for i in range(127)}, source_guard_values=64, source_guard_nesting=8), None),
    ({"a": 1}, 100, {"source_guard_values": 2**70, "source_guard_nesting": 1}, None),
])
def test_json_size_edges(payload, limit, limits, expected):
    limits = h.LIMITS if limits is None else limits
    assert sg.payload_json_size(h.json_metadata(), payload, limit, limits) == expected


def test_json_size_declines_on_changed_metadata():
    meta = h.json_metadata()
    p = {"a": 1}
    assert sg.payload_json_size(meta, p, 100, h.LIMITS) == 7
    h.SERIALIZER.extra = 1
    try:
        assert sg.payload_json_size(meta, p, 100, h.LIMITS) is None
    finally:
        del h.SERIALIZER.extra
    h._json_override = 1
    try:
        assert sg.payload_json_size(meta, p, 100, h.LIMITS) is None
    finally:
        del h._json_override
    assert sg.payload_json_size(meta, p, 100, h.LIMITS) == 7


# ------------------------------------------------------------------ bar admission

def test_admit_matches_reference(bar_capsule, rng):
    admitted = 0
    for i in range(40):
        track = h.make_track(rng, bars=3, beats=rng.randrange(0, 6), notes=rng.randrange(0, 4))
        for bar in track.bars:
            if i % 4 == 1:
                note = rng.choice([n for b in bar.beats for n in b.notes] or [None])
                if note is not None:
                    rng.choice([lambda: setattr(note, "extra", 1),
                                lambda: setattr(note.effects, "ghost", True),
                                lambda: setattr(note, "type", h.NoteType.DEAD),
                                lambda: setattr(note, "fingering", 300)])()
            counters = (rng.randrange(0, 100), rng.randrange(0, 100), rng.randrange(0, 1000), 0)
            got = sg.admit_payload_bar(bar_capsule, bar, h.LIMITS, counters, None)
            want = h.ref_admit_bar(bar, h.LIMITS, counters)
            assert got is None or got == want
            admitted += got is not None
            if i % 4 != 1:
                assert got == want
    assert admitted > 60


def _bar(beats, notes_per_beat, **note):
    bar = h.Bar()
    for _ in range(beats):
        bar.beats.append(h.Beat(notes=[h.Note(5, 60, **note) for _ in range(notes_per_beat)]))
    return bar


@pytest.mark.parametrize("bar,expected", [
    (_bar(64, 2), (64, 128, 64 * 2 * 22, 0)),
    (_bar(65, 0), None),
    (_bar(1, 129), None),
    (_bar(3, 0), (3, 0, 0, 0)),
    (_bar(1, 1, velocity=100), (1, 1, 22 + 15 + 11 + 2, 0)),  # dynamic F is no longer the one 100 implies
    (_bar(1, 1, dynamic=h.Dynamic.MF), (1, 1, 22 + 13, 0)),
    (_bar(1, 1, offset=-0.0), (1, 1, 22, 0)),
    (_bar(1, 1, offset=False), None),
    (_bar(1, 1, fingering=4), (1, 1, 22 + 10, 0)),
])
def test_admit_edges(bar_capsule, bar, expected):
    assert sg.admit_payload_bar(bar_capsule, bar, h.LIMITS, (0, 0, 0, 0), None) == expected
    if expected is not None:
        assert h.ref_admit_bar(bar, h.LIMITS, (0, 0, 0, 0)) == expected


def test_admit_limits_counters_and_serializer(bar_capsule):
    bar = _bar(2, 2)
    admit = lambda limits, counters=(0, 0, 0, 0), ser=None: sg.admit_payload_bar(bar_capsule, bar, limits, counters, ser)
    assert admit(h.LIMITS) == (2, 4, 88, 0)
    for key, value in [("source_guard_values", 30), ("source_guard_nesting", 1), ("note_payload_bytes", 21),
                       ("source_slots_scanned", 11), ("source_heads_scanned", 13),
                       ("prepared_transaction_bytes", 97), ("retained_expression_points_total", 4)]:
        assert admit(dict(h.LIMITS, **{key: value}), (10, 10, 10, 5)) is None, key
    assert admit(dict(h.LIMITS, source_slots_scanned=12, source_heads_scanned=14, prepared_transaction_bytes=98,
                      retained_expression_points_total=5), (10, 10, 10, 5)) == (2, 4, 88, 0)
    assert admit(h.LIMITS, (0, 0, 0, 4194305)) is None
    assert admit(h.LIMITS, (0, 0, 0)) is None
    assert admit(h.LIMITS, ser=h.SERIALIZER) == (2, 4, 88, 0)
    assert admit(h.LIMITS, ser=object()) is None
    empty = h.Bar(beats=[h.Beat()])
    limits = {k: v for k, v in h.LIMITS.items() if k not in ("prepared_transaction_bytes",
                                                              "retained_expression_points_total")}
    assert sg.admit_payload_bar(bar_capsule, empty, limits, (0, 0, 0, 0), None) == (1, 0, 0, 0)


@pytest.mark.parametrize("hook", ["settrace", "setprofile"])
def test_admit_declines_while_observed(bar_capsule, hook):
    bar = _bar(1, 1)
    assert sg.admit_payload_bar(bar_capsule, bar, h.LIMITS, (0, 0, 0, 0), None) is not None
    getattr(sys, hook)(lambda *a: None)
    try:
        got = sg.admit_payload_bar(bar_capsule, bar, h.LIMITS, (0, 0, 0, 0), None)
    finally:
        getattr(sys, hook)(None)
    assert got is None
    assert sg.admit_payload_bar(bar_capsule, bar, h.LIMITS, (0, 0, 0, 0), None) is not None


# ------------------------------------------------------------------ guard digest

def _document(rng):
    track = h.make_track(rng, bars=4, beats=3, notes=2)
    return (track.name, {"tempo": 120.5, "title": "Song \u00e9", "marks": [1, None, True, "x"], "nested": {"k": ()}},
            track.bars, [h.NoteType.TIE, h.NoteType.TIE, h.Dynamic.PP], -2**63, "'quote'")


def test_guard_matches_blake2b_of_reference_text(contract, rng):
    for _ in range(20):
        doc = _document(rng)
        got = sg.guard(doc, 262144, contract)
        assert got is not None and len(got) == 40
        assert got == h.ref_guard(doc, 262144)
    doc = _document(rng)
    first = sg.guard(doc, 262144, contract)
    assert sg.guard(doc, 262144, contract) == first
    doc[2][0].beats[0].notes[0].velocity += 1
    assert sg.guard(doc, 262144, contract) != first
    doc[2][0].beats[0].notes[0] = copy.deepcopy(doc[2][0].beats[0].notes[0])
    assert sg.guard(doc, 262144, contract) not in (first, None)


def test_guard_text_examples(contract):
    assert h.ref_guard_text((1, {"a": 2, "b": ["x"]}), 100) == "tuple:2[1;dict:2[('a', 2)]'b';list:1['x';"
    for value, text in [((1, {"a": 2, "b": ["x"]}), "tuple:2[1;dict:2[('a', 2)]'b';list:1['x';"),
                        ([], "list:0["), ({}, "dict:0[]"), (True, "True;"), (0.1, "0.1;"),
                        (h.NoteType.TIE, "<NoteType.TIE: 2>;")]:
        assert sg.guard(value, 100, contract) == hashlib.blake2b(text.encode(), digest_size=20).hexdigest()


def _nest(depth):
    v = 0
    for _ in range(depth):
        v = [v]
    return v


@pytest.mark.parametrize("value,limit,declines", [
    (1, 262145, True), (1, 262144, False), (1, 0, True),
    (_nest(16), 100, False), (_nest(17), 100, True),
    ({SubStr("a"): 1}, 100, True), ({1: 1}, 100, True),
    (type("Sub", (h.Note,), {})(1, 2), 1000, True),
    (2**63, 10, True), ("x" * 65537, 10, True), ("x" * 65536, 10, False),
    ([1, 2, 3], 3, True), ([1, 2, 3], 4, False),
    (object(), 10, True),
])
def test_guard_bounds(contract, value, limit, declines):
    got = sg.guard(value, limit, contract)
    assert (got is None) == declines
    if not declines:
        assert got == h.ref_guard(value, limit)


def test_guard_key_set_discount(contract):
    note = h.Note(1, 2)
    # Declared keys cost one unit each: the note (1), its dictionary (1 + 17),
    # the key "effects" (1), the effects object (1) and its dictionary (1 + 13).
    need = 1 + 1 + 17 + 1 + 1 + 1 + 13
    assert sg.guard(note, need, contract) == h.ref_guard(note, need) is not None
    assert sg.guard(note, need - 1, contract) is None
    assert h.ref_guard(note, need - 1) is None
    undeclared = _with(contract, 0, tuple((r[0], r[1], frozenset()) for r in contract[0]))
    assert sg.guard(note, need, undeclared) is None
    assert sg.guard(note, need + 30, undeclared) is not None


def test_guard_enum_value_type_row(contract):
    rows = ((h.NoteType, "NoteType", str),)
    assert sg.guard(h.NoteType.TIE, 10, _with(contract, 1, rows)) is None


PIECES = []


class _Recorder:
    def __init__(self, digest_size):
        pass

    def update(self, data):
        PIECES.append(len(data))

    def hexdigest(self):
        return "done"


def _immutable(cls):
    # A host hash class must be immutable; mark this test double as such.
    flags = ctypes.c_ulong.from_address(id(cls) + 168)   # tp_flags of a 64-bit type object
    assert flags.value == cls.__flags__
    flags.value |= 1 << 8
    assert cls.__flags__ & (1 << 8)
    return cls


def test_guard_streams_whole_pieces(contract):
    rec = _immutable(_Recorder)
    c = _with(contract, 7, rec)
    text = "x" * (4094 - 3)                      # repr adds two quotes, the step adds ";"
    assert sg.guard(text, 10, c) == "done"
    assert PIECES == [2047, 2047]
    PIECES.clear()
    assert sg.guard([text, 1], 10, c) == "done"
    assert PIECES == [2047, 2047, len("list:2[") + 2]


class _Failing:
    def __init__(self, digest_size):
        pass

    def update(self, data):
        raise RuntimeError("hash refused")


class _Slotted:
    __slots__ = ("a",)


def test_guard_passes_on_host_errors(contract):
    with pytest.raises(RuntimeError, match="hash refused"):
        sg.guard([1, 2], 10, _with(contract, 7, _immutable(_Failing)))
    rows = contract[0] + ((_Slotted, "Slotted", frozenset()),)
    with pytest.raises(AttributeError):
        sg.guard(_Slotted(), 10, _with(contract, 0, rows))


def test_guard_batch_cache_keeps_text(contract):
    shared = {"a": 1, "b": h.NoteType.TIE}
    doc = [dict(shared) for _ in range(3)] + [shared, shared]
    assert sg.guard(doc, 1000, contract) == h.ref_guard(doc, 1000)
    big = {("k%d" % i): "v" * 40 for i in range(60)}
    doc = [big, big, {"z": big}]
    assert sg.guard(doc, 10000, contract) == h.ref_guard(doc, 10000)


# ------------------------------------------------------------------ release clones

@pytest.fixture
def clone_capsule(bar_capsule):
    capsule = sg.make_release_clone(bar_capsule, h.clone_metadata())
    assert capsule is not None
    return capsule


def _acquire(capsule, track, selection, digest=None, limit=262144, capability=None, source=None):
    source = h.track_source(track) if source is None else source
    digest = h.ref_guard(source, limit) if digest is None else digest
    capability = h.capability(track) if capability is None else capability
    return sg.acquire_release_clones(capsule, source, digest, selection, limit, h.LIMITS, dict(h.LIMITS), track,
                                     capability)


@pytest.mark.parametrize("kind", ["fretted", "percussion_tab", "pitch_native", "percussion_native"])
def test_clones_equal_deepcopy(clone_capsule, rng, kind):
    track = h.make_track(rng, bars=4, beats=3, notes=2, kind=kind)
    selection = ((0, 0, 0), (3, 2, 1), (1, 1, 0))
    digest, clones = _acquire(clone_capsule, track, selection)
    assert digest == h.ref_guard(h.track_source(track), 262144)
    for (b, t, n), clone in zip(selection, clones):
        note = track.bars[b].beats[t].notes[n]
        deep = copy.deepcopy(note)
        assert type(clone) is h.Note and clone is not note
        assert vars(clone) == vars(deep) and clone == note
        assert type(clone.effects) is h.NoteEffects and clone.effects is not note.effects
        assert vars(clone.effects) == vars(deep.effects)
        clone.velocity = 1
        clone.effects.ghost = True
        assert note.velocity != 1 and note.effects.ghost is False


def test_clones_digest_mismatch_and_declines(clone_capsule, rng):
    track = h.make_track(rng, bars=2, beats=2, notes=2)
    source = h.track_source(track)
    digest = h.ref_guard(source, 262144)
    assert _acquire(clone_capsule, track, tuple((0, 0, 0) for _ in range(17)), digest="0" * 40) == (digest, None)
    for selection in [(), tuple((0, i % 2, i // 2) for i in range(4)) * 5, ((0, 0, 0), (0, 0, 0)), ((0, 0, 5),),
                      ((0, 0, True),)]:
        assert _acquire(clone_capsule, track, selection) is None
    for n in (10, 12):
        short = (source + (None, None))[:n]
        assert _acquire(clone_capsule, track, ((0, 0, 0),), source=short) is None
    assert _acquire(clone_capsule, track, ((0, 0, 0),), limit=262145) is None
    big = dict(h.LIMITS, prepared_transaction_bytes=10**12)
    expected = dict(big, prepared_transaction_bytes=int(str(10**12)))
    assert sg.acquire_release_clones(clone_capsule, source, digest, ((0, 0, 0),), 262144, big, expected, track,
                                     h.capability(track)) is None
    assert sg.acquire_release_clones(clone_capsule, source, digest, ((0, 0, 0),), 262144, big, dict(big), track,
                                     h.capability(track))[1] is not None


def test_clones_capability_table(clone_capsule, rng):
    track = h.make_track(rng, bars=1, beats=1, notes=1)
    track.capo = 3
    sel = ((0, 0, 0),)
    assert _acquire(clone_capsule, track, sel, capability=("fretted", tuple(track.tuning), 3, 30))[1] is not None
    assert _acquire(clone_capsule, track, sel, capability=("fretted", tuple(track.tuning), 4, 30)) is None
    assert _acquire(clone_capsule, track, sel, capability=("fretted", tuple(track.tuning[:5]), 3, 30)) is None
    track.capo = 25
    assert _acquire(clone_capsule, track, sel, capability=("fretted", tuple(track.tuning), 25, 30)) is None
    wide = h.make_track(rng, bars=1, beats=1, notes=1)
    wide.tuning = [40] * 13
    wide.string_count = 13
    assert _acquire(clone_capsule, wide, sel) is None
    drum = h.make_track(rng, bars=1, beats=1, notes=1, kind="percussion_native")
    assert _acquire(clone_capsule, drum, sel, capability=("pitch_native", (), 0, None)) is None


def test_clones_score_scan(clone_capsule, rng):
    track = h.make_track(rng, bars=3, beats=2, notes=2)
    sel = ((0, 0, 0),)
    track.bars[2].beats[1].melodic_rests.append(1)
    assert _acquire(clone_capsule, track, sel) is None
    track.bars[2].beats[1].melodic_rests.clear()
    track.bars[0].beats[0].notes[0].type = h.NoteType.TIE
    assert _acquire(clone_capsule, track, sel) is None
    assert _acquire(clone_capsule, track, ((0, 0, 1),))[1] is not None


def test_clones_decline_on_track_property(clone_capsule, rng):
    track = h.make_track(rng, bars=1, beats=1, notes=1)
    h.Track.capo = property(lambda self: 0)
    try:
        capsule = sg.make_release_clone(sg.make_payload_bar(h.bar_metadata(
            sg.make_payload_shape(h.shape_metadata(h.make_contract())))), h.clone_metadata())
        assert _acquire(capsule, track, ((0, 0, 0),)) is None
    finally:
        del h.Track.capo
    assert _acquire(clone_capsule, track, ((0, 0, 0),))[1] is not None


def test_clone_of_raw_copy_behaves_like_a_note(clone_capsule, rng):
    track = h.make_track(rng, bars=1, beats=1, notes=1)
    (_, (clone,)) = _acquire(clone_capsule, track, ((0, 0, 0),))
    clone.new_attribute = 5                       # managed dictionary takes new keys
    assert vars(clone)["new_attribute"] == 5
    assert copy.deepcopy(clone) == clone
    del clone
    gc.collect()


# ------------------------------------------------------------------ references held

def test_no_reference_leaks(contract, shape, bar_capsule, clone_capsule, rng):
    track = h.make_track(rng, bars=2, beats=2, notes=2)
    source = h.track_source(track)
    digest = h.ref_guard(source, 262144)
    bar = track.bars[0]
    note = bar.beats[0].notes[0]
    watched = [note, note.effects, bar, source, contract, h.LIMITS, shape, bar_capsule, clone_capsule,
               h.NoteType.NORMAL, h.Dynamic.MF, vars(note)]

    def calls():
        sg.guard(source, 262144, contract)
        sg.classify_payload(shape, note, h.LIMITS)
        sg.admit_payload_bar(bar_capsule, bar, h.LIMITS, (0, 0, 0, 0), None)
        sg.payload_json_size(h.json_metadata(), {"a": 1.5, "b": "x"}, 100, h.LIMITS)
        r = sg.acquire_release_clones(clone_capsule, source, digest, ((0, 0, 0), (1, 1, 1)), 262144, h.LIMITS,
                                      dict(h.LIMITS), track, h.capability(track))
        assert r[1] is not None
        sg.guard(object(), 10, contract)
        with pytest.raises(ValueError):
            sg.classify_payload(bar_capsule, note, h.LIMITS)

    calls()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        calls()
    assert [sys.getrefcount(o) for o in watched] == before


def test_runs_clean_under_debug_allocator():
    here = os.path.dirname(os.path.abspath(__file__))
    script = (
        "import sys, random, pytest\n"
        "sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider', '-k', 'not debug_allocator',"
        " %r, %r]))\n" % (os.path.join(here, "test_source_guard.py"), os.path.join(here, "test_source_guard_chunks.py")))
    env = dict(os.environ, PYTHONMALLOC="debug")
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
