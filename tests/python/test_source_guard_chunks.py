"""_zendri_source_guard: the dictionary packer and the source chunks of the
host's digest generator, against pure-Python references of the host's code."""
import enum
import hashlib
import random
import sys

import pytest

import _zendri_source_guard as sg
import source_guard_host as h


@pytest.fixture(scope="module")
def contract():
    return h.make_contract()


@pytest.fixture(scope="module")
def packer(contract):
    capsule = sg.make_packer(contract, h.packer_expectations())
    assert capsule is not None
    return capsule


@pytest.fixture(scope="module")
def chunk(contract):
    capsule = sg.make_chunk(contract, h.packer_expectations(), h.dispatch_checks())
    assert capsule is not None
    return capsule


class SubStr(str):
    pass


class SubInt(int):
    pass


class Ratio(enum.Enum):
    HALF = 0.5


class Named(enum.Enum):
    A = "a"


def _random_dict(rng):
    d = {}
    for i in range(rng.randrange(0, 12)):
        k = rng.choice(["string", "value", "k%d" % i, "it's", "é", "\U0001f3b8"])
        d[k] = rng.choice([None, True, False, rng.randrange(-2**63, 2**63), rng.random(), "txt'\"", h.NoteType.TIE,
                           h.Dynamic.PP, [1], {"x": 1}, (), h.Note(1, 2), 2**64, SubInt(3), b"raw"])
    return d


def test_pack_matches_reference(packer, rng=random.Random(7)):
    packed = 0
    for _ in range(400):
        d = _random_dict(rng)
        depth = rng.randrange(0, 17)
        got = sg.pack_dictionary(packer, d, depth)
        want = h.ref_pack(d, depth)
        assert got is None or got == want, (d, got, want)
        packed += got is not None
    assert packed > 100


@pytest.mark.parametrize("d,depth,expected", [
    ({}, 0, (b"dict:0[]", ())),
    ({"a": 1, "b": None}, 3, (b"dict:2[('a', 1), ('b', None)]", ())),
    ({"it": "it's"}, 0, (b"dict:1[('it', \"it's\")]", ())),
    ({"x": 0.1, "n": -2**63}, 0, (b"dict:2[('x', 0.1), ('n', -9223372036854775808)]", ())),
    ({"t": h.NoteType.TIE}, 0, (b"dict:1[('t', <NoteType.TIE: 2>)]", ())),
    ({"x": 2**63}, 0, None),
    ({str(i): 1 for i in range(65)}, 0, None),
    ({"a": 1}, 17, None), ({"a": 1}, -1, None), ({"a": 1}, 16, (b"dict:1[('a', 1)]", ())),
    ({SubStr("a"): 1}, 0, None), ({"a": SubInt(1)}, 0, None),
    ({"a": Ratio.HALF}, 0, None),
])
def test_pack_edges(packer, d, depth, expected):
    assert sg.pack_dictionary(packer, d, depth) == expected


def test_pack_children_and_bounds(packer):
    children = {"a": [1], "b": {"c": 2}, "c": ()}
    text, pending = sg.pack_dictionary(packer, children, 4)
    assert text == b"dict:3[]"
    assert pending == tuple((v, 5, None, k) for k, v in children.items())
    assert all(p[0] is children[p[3]] for p in pending)
    exact = {"k": "x" * (2047 - len("dict:1[('k', '')]"))}
    assert len(sg.pack_dictionary(packer, exact, 0)[0]) == 2047
    exact["k"] += "x"
    assert sg.pack_dictionary(packer, exact, 0) is None


def test_pack_enum_value_type(contract):
    rows = contract[1] + ((Named, "Named", int), (Ratio, "Ratio", None))
    c = contract[:1] + (rows,) + contract[2:]
    p = sg.make_packer(c, h.packer_expectations())
    assert sg.pack_dictionary(p, {"n": Named.A}, 0) is None
    assert sg.pack_dictionary(p, {"r": Ratio.HALF}, 0) is None


class Pinned:
    pass


def test_pack_declines_after_host_changes(contract):
    pinned = contract[:2] + (contract[2] + ((Pinned, dict(Pinned.__dict__), "Pinned"),),) + contract[3:]
    p = sg.make_packer(pinned, h.packer_expectations())
    d = {"a": 1}
    good = sg.pack_dictionary(p, d, 0)
    assert good is not None
    saved = h.json
    for change, undo in [
        (lambda: setattr(h, "json", None), lambda: setattr(h, "json", saved)),
        (lambda: delattr(h, "json"), lambda: setattr(h, "json", saved)),
        (lambda: setattr(h, "_packer_override", 1), lambda: delattr(h, "_packer_override")),
        (lambda: setattr(h, "repr", str), lambda: delattr(h, "repr")),
    ]:
        change()
        try:
            assert sg.pack_dictionary(p, d, 0) is None
        finally:
            undo()
        assert sg.pack_dictionary(p, d, 0) == good
    # A pinned class that changed keeps declining: its type version moved on.
    Pinned.extra = 1
    del Pinned.extra
    assert sg.pack_dictionary(p, d, 0) is None


# ------------------------------------------------------------------ chunks

def _session(chunk):
    return sg.make_chunk_session(chunk)


def _state():
    return (None, None, None, None)


def _doc(rng, bars=3):
    track = h.make_track(rng, bars=bars, beats=3, notes=2)
    return {"title": "Song", "tempo": 96.5, "kind": h.TrackType.TAB, "tracks": [{"name": "Lead", "bars": track.bars}],
            "tags": ("a", "b"), "empty": {}}


def _digest(doc, native_session=None, block=32, release=False):
    hobj = hashlib.blake2b(digest_size=20)
    native = None
    if native_session is not None:
        def native(pending, budget, count, state):
            if release:
                r, stopped = sg.consume_release_chunk(native_session, pending, hobj, budget, count, state)
                return r
            return sg.consume_chunk(native_session, pending, hobj, budget, count, state)
    budget, count, native_steps, steps = h.ref_digest_steps(doc, hobj, 262144, block, native)
    return hobj.hexdigest(), budget, count, native_steps, steps


@pytest.mark.parametrize("release", [False, True])
def test_chunks_give_the_generators_digest(chunk, release):
    rng = random.Random(11)
    for _ in range(5):
        doc = _doc(rng)
        session = _session(chunk)
        want = _digest(doc, block=256 if release else 32)
        got = _digest(doc, session, block=256 if release else 32, release=release)
        assert got[:3] == want[:3]
        assert got[4] == want[4]
        # Every step that does not itself reach a yield bound runs natively.
        assert got[3] >= got[4] - (got[2] // (256 if release else 32)) - 1


def test_chunk_counts_and_bounds(chunk):
    s = _session(chunk)
    hobj = hashlib.blake2b(digest_size=20)
    assert sg.consume_chunk(s, [], hobj, 100, 0, _state()) is None
    assert sg.consume_release_chunk(s, [], hobj, 100, 0, _state()) == (None, False)
    assert sg.consume_chunk(s, [(1, 0, None, None)], hobj, 100, 31, _state()) is None

    pending = [(i, 0, None, None) for i in range(40)]
    r = sg.consume_chunk(s, pending, hobj, 100, 0, _state())
    assert r[0] == 100 - 31 and r[1] == 31 and r[9] == 31 and len(pending) == 9
    assert r[2] == 9 and r[8] is int
    assert hobj.hexdigest() == hashlib.blake2b("".join("%d;" % i for i in range(39, 8, -1)).encode(),
                                               digest_size=20).hexdigest()

    assert sg.consume_chunk(s, [(1, 0, None, None)], hobj, 0, 0, _state()) is None
    assert sg.consume_release_chunk(s, [(1, 0, None, None)], hobj, 0, 0, _state()) == (None, True)
    for bad in [(1, 0, None, None, 5), (1, 17, None, None), (1, -1, None, None), [1, 0, None, None]]:
        assert sg.consume_chunk(s, [bad], hobj, 10, 0, _state()) is None
    assert sg.consume_chunk(s, [(1, 0, None, None)], hobj, 262145, 0, _state()) is None
    assert sg.consume_chunk(s, [(1, 0, None, None)], object(), 10, 0, _state()) is None


def test_chunk_stops_at_an_unsupported_step(chunk):
    s = _session(chunk)
    big = {str(i): i for i in range(65)}
    pending = [(big, 0, None, None), ("c", 0, None, "k"), (2.5, 0, None, None), (None, 0, None, None)]
    hobj = hashlib.blake2b(digest_size=20)
    result, stopped = sg.consume_release_chunk(s, pending, hobj, 1000, 0, _state())
    assert stopped is True and result[9] == 3 and result[1] == 4 and pending == [(big, 0, None, None)]
    assert result[7] == "k" and result[8] is str
    text = "None;2.5;'k';'c';"
    assert hobj.hexdigest() == hashlib.blake2b(text.encode(), digest_size=20).hexdigest()


def test_chunk_list_and_object_steps(chunk):
    s = _session(chunk)
    items = ["a", 2, None]
    pending = [(items, 3, None, "seq")]
    hobj = hashlib.blake2b(digest_size=20)
    r = sg.consume_chunk(s, pending, hobj, 1000, 0, _state())
    assert r[9] == 4 and r[1] == 2 + 3 and pending == []
    assert hobj.hexdigest() == hashlib.blake2b(b"'seq';list:3['a';2;None;", digest_size=20).hexdigest()

    note = h.Note(1, 2)
    deep = [note]
    for depth, consumed in [(16, None), (15, 3)]:
        pending = [(deep[0], depth, None, None)]
        r = sg.consume_chunk(s, pending, hashlib.blake2b(digest_size=20), 1000, 0, _state())
        if consumed is None:
            assert r is None
        else:
            # The note, then its effects key prefix: the effects item carries depth 17 and declines.
            assert r[9] == 1 and r[5] == 16 and r[8] is dict and r[6] == contract_row_names(h.Note)
            assert pending == [(note.effects, 17, None, "effects")]


def contract_row_names(cls):
    return [r for r in h.object_rows() if r[0] is cls][0][2]


def test_chunk_memo_reuses_identical_entries(chunk):
    s = _session(chunk)
    a = {"x": 1, "y": "t"}
    b = dict(a)
    big = 10**15
    c, d = {"n": big}, {"n": int(str(big))}
    keep = [a, b, c, d]
    pending = [(v, 0, None, None) for v in keep]
    hobj = hashlib.blake2b(digest_size=20)
    r = sg.consume_chunk(s, pending, hobj, 1000, 0, _state())
    assert r[9] == 4
    want = "".join(h.ref_pack(v, 0)[0].decode() for v in reversed(keep))
    assert hobj.hexdigest() == hashlib.blake2b(want.encode(), digest_size=20).hexdigest()


def test_chunk_safety_rule(chunk):
    s = _session(chunk)
    hobj = hashlib.blake2b(digest_size=20)
    # Only the pending item holds this list: the generator would be the last owner.
    assert sg.consume_chunk(s, [([1, 2], 0, None, None)], hobj, 100, 0, _state()) is None
    held = [1, 2]
    pending = [(held, 0, None, None)]
    assert sg.consume_chunk(s, pending, hobj, 100, 0, _state())[9] == 3


def test_chunk_declines_after_field_or_class_changes(contract):
    chunk = sg.make_chunk(contract, h.packer_expectations(), h.dispatch_checks())
    s = sg.make_chunk_session(chunk)
    f = h.Note.__dataclass_fields__["lyric"]
    doc = [1]
    assert sg.consume_chunk(s, [(doc, 0, None, None)], hashlib.blake2b(digest_size=20), 10, 0, _state()) is not None
    saved = f.name
    f.name = "lyrics"
    try:
        assert sg.consume_chunk(s, [(doc, 0, None, None)], hashlib.blake2b(digest_size=20), 10, 0, _state()) is None
    finally:
        f.name = saved
    h._dispatch_override = 1
    try:
        assert sg.consume_chunk(s, [(doc, 0, None, None)], hashlib.blake2b(digest_size=20), 10, 0, _state()) is None
    finally:
        del h._dispatch_override

    class Finalized(h.Note):
        def __del__(self):
            pass

    rows = contract[0] + ((Finalized, "Finalized", frozenset()),)
    assert sg.make_chunk((rows,) + contract[1:], h.packer_expectations(), h.dispatch_checks()) is None


def test_chunk_references_are_balanced(chunk):
    rng = random.Random(3)
    doc = _doc(rng, bars=2)
    s = _session(chunk)
    _digest(doc, s)
    watched = [doc, doc["tracks"], doc["tracks"][0]["bars"][0], chunk, s, h.NoteType.NORMAL, h.Dynamic.F]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(5):
        _digest(doc, s)
        _digest(doc, s, block=256, release=True)
    assert [sys.getrefcount(o) for o in watched] == before
