"""A small host document model and the metadata the host hands to
_zendri_source_guard, with pure-Python references of what the host's own code
computes for every fast path. Tests and the benchmark share it."""
import builtins
import copy
import dataclasses
import enum
import hashlib
import json
import random
import sys
from copy import deepcopy
from dataclasses import dataclass, field
from typing import Optional


class TrackType(enum.Enum):
    MIDI = "midi"
    TAB = "tab"


class NoteType(enum.Enum):
    NORMAL = 1
    TIE = 2
    DEAD = 3


class SlideType(enum.Enum):
    NONE = 0
    LEGATO = 1
    SHIFT = 2


class Dynamic(enum.IntEnum):
    PPP = 15
    PP = 31
    P = 47
    MP = 63
    MF = 79
    F = 95
    FF = 111
    FFF = 127


@dataclass
class NoteEffects:
    bend: object = None
    vibrato: bool = False
    let_ring: bool = False
    palm_mute: bool = False
    ghost: bool = False
    staccato: bool = False
    accent: bool = False
    hammer: bool = False
    slide: SlideType = SlideType.NONE
    dead: bool = False
    grace: object = None
    trill: object = None
    tremolo: bool = False


@dataclass
class Note:
    string: int
    value: int
    velocity: int = 95
    type: NoteType = NoteType.NORMAL
    effects: NoteEffects = field(default_factory=NoteEffects)
    dynamic: Dynamic = Dynamic.F
    offset: float = 0.0
    fingering: Optional[int] = None
    melodic_rhythm: object = None
    staff_placement: object = None
    display_staff: object = None
    notation_slur: object = None
    chain_id: object = None
    lyric: object = None
    articulation: object = None
    tuplet_ref: object = None
    annotation: object = None


@dataclass
class Beat:
    notes: list = field(default_factory=list)
    melodic_rests: list = field(default_factory=list)
    duration: int = 4


@dataclass
class Bar:
    beats: list = field(default_factory=list)
    number: int = 1


class Track:
    def __init__(self, track_type=TrackType.TAB, is_drum=False, tuning=None, capo=0, name="Guitar"):
        self.track_type = track_type
        self.is_drum = is_drum
        self.tuning = list(tuning if tuning is not None else [64, 59, 55, 50, 45, 40])
        self.capo = capo
        self.string_count = len(self.tuning)
        self.name = name
        self.bars = []

    def release_capability(self):
        return capability(self)


class PayloadSerializer:
    order = ("string", "fret", "digit", "velocity", "dynamic")

    def __init__(self):
        self.separators = (",", ":")

    def dumps(self, payload):
        return json.dumps(payload, separators=self.separators)


SERIALIZER = PayloadSerializer()
RELEASE_SERIALIZER = PayloadSerializer()
JSON_OPTIONS = {"separators": (",", ":"), "ensure_ascii": True}
PAYLOAD_ORDER = ["string", "fret", "digit", "velocity", "dynamic"]
LIMIT_DEFAULTS = {"values": 64, "nesting": 8}
_NOTE_SIZE_REFERENCE = ("string", "fret", 19, 95)
_NOTE_DETAILS_REFERENCE = ("digit", "velocity", "dynamic", 127)
ABSENT = object()

LIMITS = {
    "note_payload_bytes": 512,
    "expression_points_per_head": 64,
    "source_guard_values": 64,
    "source_guard_nesting": 8,
    "source_slots_scanned": 4194304,
    "source_heads_scanned": 4194304,
    "prepared_transaction_bytes": 4194304,
    "retained_expression_points_total": 4194304,
}


# ------------------------------------------------------------------ host code
# The host functions the fast paths mirror; their code objects are pinned.

def note_payload(note):
    """The JSON payload the host writes for one ordinary note."""
    payload = {"string": note.string, "fret": note.value}
    if note.fingering is not None:
        payload["digit"] = note.fingering
    if note.velocity != 95:
        payload["velocity"] = note.velocity
    derived = next((int(d) for d in Dynamic if int(d) >= note.velocity), 127)
    if int(note.dynamic) != derived:
        payload["dynamic"] = int(note.dynamic)
    return payload


def capability(track):
    if track.track_type is TrackType.MIDI:
        return ("percussion_native" if track.is_drum else "pitch_native", (), 0, None)
    if track.is_drum:
        return ("percussion_tab", (0,) * track.string_count, 0, 127)
    return ("fretted", tuple(track.tuning), track.capo, 30)


def track_source(track):
    return (track.name, id(track), track.track_type.value, track.is_drum, track.string_count, track.capo,
            tuple(track.tuning), 1, track.bars, 100.0, None)


def clone_notes(selection):
    return [deepcopy(n) for n in selection]


def collect(a=None, b=[]):  # noqa: B006 - pinned default shape
    return a, b


def copy_with(x, copier=copy.deepcopy):
    return copier(x)


def copy_many(a=None, b=None, c=None, *, deepcopy=copy.deepcopy):
    return deepcopy((a, b, c))


def first_note(x=None):
    return x


def plain_fields(*, exclude=()):
    return exclude


# Classes are copied once so that the copy machinery has recorded their slot
# names, as it has in a host session that has copied notes before.
deepcopy(Note(0, 0))


# ------------------------------------------------------------------ metadata

def _class_check(cls):
    return (cls, dict(cls.__dict__), cls.__name__)


def _field_entry(cls):
    fields = cls.__dataclass_fields__
    specs = tuple((f, f.name, f._field_type, type(f)) for f in fields.values())
    return (fields, dict(fields), specs)


def object_rows():
    return tuple((cls, cls.__name__, frozenset(f.name for f in dataclasses.fields(cls)))
                 for cls in (Note, Beat, Bar, NoteEffects))


def enum_rows():
    return ((NoteType, "NoteType", int), (SlideType, "SlideType", int), (Dynamic, "Dynamic", int),
            (TrackType, "TrackType", str))


def make_contract():
    g = globals()
    return (
        object_rows(),
        enum_rows(),
        tuple(_class_check(c) for c in (Note, NoteEffects, Beat, Bar, PayloadSerializer)),
        tuple((f, f.__code__) for f in (note_payload, capability, track_source, clone_notes)),
        g,
        builtins.__dict__,
        repr,
        hashlib.blake2b,
        tuple(_field_entry(c) for c in (Note, Beat, Bar, NoteEffects)),
        ((g, "deepcopy", deepcopy, True), (g, "_host_override", None, False)),
    )


def _function_row(fn):
    kw = fn.__kwdefaults__
    return (fn, fn.__code__, fn.__defaults__, None if kw is None else tuple(kw.items()))


def shape_metadata(contract):
    return (
        contract,
        (contract[8][0], contract[8][3]),
        (_function_row(note_payload),),
        ((globals(), (("deepcopy", deepcopy, True), ("_shape_override", None, False))),),
        (tuple(Dynamic), (NoteType.NORMAL,), (SlideType.NONE, SlideType.LEGATO)),
    )


def json_metadata():
    g = globals()
    return (
        json, sys.modules[__name__], PayloadSerializer, tuple(PayloadSerializer.__dict__.items()),
        SERIALIZER, tuple(vars(SERIALIZER).items()), JSON_OPTIONS, tuple(JSON_OPTIONS.items()),
        (_function_row(json.dumps),), ((g, (("json", json), ("_json_override", ABSENT))),), ABSENT,
        PayloadSerializer.__mro__,
    )


def serializer_checks():
    g = globals()
    items = tuple((k, v) for k, v in PayloadSerializer.__dict__.items() if k != "__slotnames__")
    return (
        ((PayloadSerializer, type, PayloadSerializer.__mro__, items),),
        (_function_row(note_payload), _function_row(capability)),
        ((g, (("json", json), ("_bar_override", ABSENT))),),
        ABSENT,
        (SERIALIZER, PayloadSerializer, tuple(vars(SERIALIZER).items())),
        (RELEASE_SERIALIZER, PayloadSerializer, tuple(vars(RELEASE_SERIALIZER).items())),
        PAYLOAD_ORDER, tuple(PAYLOAD_ORDER),
        LIMIT_DEFAULTS, tuple(LIMIT_DEFAULTS.items()),
        tuple((m, m._value_) for m in Dynamic),
        PayloadSerializer,
        g,
        (_NOTE_SIZE_REFERENCE, _NOTE_DETAILS_REFERENCE),
    )


def bar_metadata(shape_capsule):
    return (shape_capsule, json_metadata(), serializer_checks(), (sys,))


def clone_metadata():
    g = globals()
    copy_ns = vars(copy)
    atomic = tuple(t for t, f in copy._deepcopy_dispatch.items() if f is copy._deepcopy_atomic)
    names = {id(v): k for k, v in copy_ns.items() if callable(v)}
    dispatch = tuple((t, names[id(f)]) for t, f in copy._deepcopy_dispatch.items())
    return (
        ((g, "clone_notes", clone_notes.__code__, g, 0), (g, "collect", collect.__code__, g, 1),
         (g, "copy_with", copy_with.__code__, g, 2), (g, "copy_many", copy_many.__code__, g, 3),
         (g, "first_note", first_note.__code__, g, 4), (g, "plain_fields", plain_fields.__code__, g, 5),
         (Track, "release_capability", Track.release_capability.__code__, g, 0)),
        ((g, {"copy": copy, "deepcopy": deepcopy}),),
        ((g, "_release_override"),),
        atomic,
        dispatch,
        copy_ns,
        g,
        ((g, "deepcopy", copy_ns, "deepcopy"),),
        g,
    )


def packer_expectations():
    return ((globals(), (("json", json), ("_packer_override", None, False))),)


def dispatch_checks():
    return ((globals(), (("deepcopy", deepcopy, True), ("_dispatch_override", None, False))),)


# ------------------------------------------------------------------ documents

def ordinary_note(rng):
    n = Note(rng.randrange(1, 7), rng.randrange(0, 25))
    if rng.random() < 0.3:
        n.velocity = rng.randrange(0, 128)
    if rng.random() < 0.3:
        n.dynamic = rng.choice(list(Dynamic))
    if rng.random() < 0.2:
        n.fingering = rng.randrange(0, 5)
    if rng.random() < 0.1:
        n.offset = 0 if rng.random() < 0.5 else -0.0
    return n


def make_track(rng, bars=8, beats=4, notes=2, kind="fretted"):
    if kind == "fretted":
        track = Track(TrackType.TAB, False, capo=rng.randrange(0, 5))
    elif kind == "percussion_tab":
        track = Track(TrackType.TAB, True)
    else:
        track = Track(TrackType.MIDI, kind == "percussion_native")
    for b in range(bars):
        bar = Bar(number=b + 1)
        for _ in range(beats):
            bar.beats.append(Beat(notes=[ordinary_note(rng) for _ in range(notes)]))
        track.bars.append(bar)
    return track


# ------------------------------------------------------------------ references

class Decline(Exception):
    """The host's own code must handle this input."""


def ref_classify(note, limits):
    """Raw shape (1), ordinary note (3) or None when the host must decide."""
    try:
        byte_limit = limits["note_payload_bytes"]
        values = limits["source_guard_values"]
        nesting = limits["source_guard_nesting"]
    except KeyError:
        return None
    if nesting < 2 or values < 31 or byte_limit < 0 or type(note) is not Note:
        return None
    d = vars(note)
    names = [f.name for f in dataclasses.fields(Note)]
    if any(n not in d for n in names):
        return None
    enum_types = (NoteType, SlideType, Dynamic, TrackType)

    def scalar(v):
        if type(v) is str:
            return len(v) <= byte_limit
        return v is None or type(v) in (bool, int, float) or type(v) in enum_types

    ordinary = len(d) == 17
    for n in names:
        v = d[n]
        if n != "effects":
            if not scalar(v):
                return None
            continue
        if type(v) is not NoteEffects:
            return None
        e = vars(v)
        enames = [f.name for f in dataclasses.fields(NoteEffects)]
        if any(x not in e for x in enames) or not all(scalar(e[x]) for x in enames):
            return None
        if len(e) != 13:
            ordinary = False
        for x in enames:
            ev = e[x]
            if x in ("bend", "grace", "trill"):
                ok = ev is None
            elif x == "slide":
                ok = ev is SlideType.NONE or ev is SlideType.LEGATO
            else:
                ok = type(ev) is bool
            ordinary = ordinary and ok
    if not ordinary:
        return 1
    if not all(type(d[n]) is int for n in ("string", "value", "velocity")):
        return 1
    if d["type"] is not NoteType.NORMAL or not any(d["dynamic"] is m for m in Dynamic):
        return 1
    if type(d["offset"]) not in (int, float) or not (d["fingering"] is None or type(d["fingering"]) is int):
        return 1
    if any(d[n] is not None for n in names[8:]):
        return 1
    return 3


def ref_json_size(payload, size_limit, limits):
    """len() of the compact ASCII JSON text, or None when not covered."""
    if type(payload) is not dict or len(payload) > 16 or len(payload) >= limits["source_guard_values"]:
        return None
    if not 2 <= size_limit <= 4194304:
        return None
    for k, v in payload.items():
        if type(k) is not str or len(k) > 128:
            return None
        if type(v) not in (str, int, float, bool, type(None)):
            return None
        if type(v) is int and not -2**63 <= v < 2**63:
            return None
    try:
        text = json.dumps(payload, separators=(",", ":"), ensure_ascii=True, allow_nan=False)
    except ValueError:
        return None
    return len(text) if len(text) <= size_limit else None


def ref_admit_bar(bar, limits, counters):
    """The host's per-bar loop for a bar of ordinary notes: (beats, heads,
    bytes, 0), or None where the host's loop takes another path."""
    c_beats, c_heads, c_bytes, c_points = counters
    if type(bar) is not Bar or len(bar.beats) > 64:
        return None
    if limits["source_guard_values"] < 31 or limits["source_guard_nesting"] < 2:
        return None
    if c_beats + len(bar.beats) > limits["source_slots_scanned"]:
        return None
    heads = size = 0
    for beat in bar.beats:
        if type(beat) is not Beat:
            return None
        heads += len(beat.notes)
        if heads > 128 or c_heads + heads > limits["source_heads_scanned"]:
            return None
        for note in beat.notes:
            if type(note) is not Note or len(vars(note)) != 17 or len(vars(note.effects)) != 13:
                return None
            if ref_classify(note, limits) != 3:
                return None
            e = note.effects
            if e.slide is not SlideType.NONE or any(getattr(e, x) is not False for x in (
                    "vibrato", "let_ring", "palm_mute", "ghost", "staccato", "accent", "hammer", "dead", "tremolo")):
                return None
            if not all(0 <= x <= 127 for x in (note.string, note.value, note.velocity)):
                return None
            if note.offset != 0 or type(note.offset) is bool:
                return None
            if note.fingering is not None and not 0 <= note.fingering <= 127:
                return None
            n = len(json.dumps(note_payload(note), separators=(",", ":")))
            if n > limits["note_payload_bytes"]:
                return None
            size += n
            if c_bytes + size > limits["prepared_transaction_bytes"]:
                return None
            if c_points > limits["retained_expression_points_total"]:
                return None
    return (len(bar.beats), heads, size, 0)


def _enum_row(value):
    for row in enum_rows():
        if type(value) is row[0]:
            return row
    return None


def _object_row(value):
    for row in object_rows():
        if type(value) is row[0]:
            return row
    return None


def _enum_text(member, row):
    v = member._value_
    if row[2] is not None and type(v) is not row[2]:
        raise Decline
    return "<%s.%s: %r>" % (row[1], member._name_, v)


def ref_guard_text(value, limit):
    """The canonical text the guard digest hashes."""
    out = []
    budget = [limit]

    def scalar(v):
        return v is None or type(v) in (bool, int, float, str) or _enum_row(v) is not None

    def scalar_text(v):
        if type(v) is str and len(v) > 65536:
            raise Decline
        if type(v) is int and not -2**63 <= v < 2**63:
            raise Decline
        if v is None or type(v) in (bool, int, float, str):
            return repr(v)
        return _enum_text(v, _enum_row(v))

    def visit(v, depth, keys):
        taken = budget[0]
        budget[0] -= 1
        if depth > 16 or taken <= 0:
            raise Decline
        if scalar(v):
            out.append(scalar_text(v) + ";")
        elif type(v) is dict:
            if len(v) > budget[0]:
                raise Decline
            if any(type(k) is not str or len(k) > 65536 for k in v):
                raise Decline
            found = sum(1 for k in v if keys is not None and k in keys)
            budget[0] += found - 2 * len(v)
            if budget[0] < 0:
                raise Decline
            items = ["(%r, %s)" % (k, scalar_text(x)) for k, x in v.items() if scalar(x)]
            out.append("dict:%d[%s]" % (len(v), ", ".join(items)))
            for k, x in reversed(list(v.items())):
                if not scalar(x):
                    visit(k, depth + 1, None)
                    visit(x, depth + 1, None)
        elif type(v) in (list, tuple):
            if len(v) > budget[0]:
                raise Decline
            out.append("%s:%d[" % ("list" if type(v) is list else "tuple", len(v)))
            for x in v:
                visit(x, depth + 1, None)
        else:
            row = _object_row(v)
            if row is None:
                raise Decline
            out.append("object:%s:%d" % (row[1], id(v)))
            visit(vars(v), depth + 1, row[2])

    try:
        visit(value, 0, None)
    except Decline:
        return None
    return "".join(out)


def ref_guard(value, limit):
    text = ref_guard_text(value, limit)
    if text is None:
        return None
    return hashlib.blake2b(text.encode(), digest_size=20).hexdigest()


def _plain(v):
    if type(v) is int and not -2**63 <= v < 2**63:
        raise Decline
    if type(v) is str and len(v) > 65536:
        raise Decline
    return repr(v)


def ref_pack(d, depth):
    """The host's packing of one dictionary: (bytes, pending children)."""
    if type(d) is not dict or not 0 <= depth <= 16 or len(d) > 64:
        return None
    parts, children = [], []
    try:
        for k, v in d.items():
            if type(k) is not str or len(k) > 65536:
                raise Decline
            if v is None or type(v) in (bool, int, float, str):
                parts.append("(%r, %s)" % (k, _plain(v)))
            elif _enum_row(v) is not None:
                row = _enum_row(v)
                if type(v._value_) not in (int, str) or len(v._name_) >= 2048:
                    raise Decline
                if row[2] is not None and type(v._value_) is not row[2]:
                    raise Decline
                parts.append("(%r, <%s.%s: %s>)" % (k, row[1], v._name_, _plain(v._value_)))
            elif type(v) in (dict, list, tuple) or _object_row(v) is not None:
                children.append((v, depth + 1, None, k))
            else:
                raise Decline
    except Decline:
        return None
    text = ("dict:%d[%s]" % (len(d), ", ".join(parts))).encode()
    if len(text) > 2047:
        return None
    return text, tuple(children)


def ref_digest_steps(value, h, budget, block=32, native=None):
    """The host's digest generator, driven to the end. With `native` (a
    function taking pending, budget, count, state and returning the consume
    result or None) the native chunks run wherever they answer. Returns the
    final (budget, step count, steps run natively, all steps)."""
    pending = [(value, 0, None, None)]
    count = 0
    last_value = last_dict = last_packed = None
    declared = None
    native_steps = steps = 0
    while pending:
        if native is not None:
            r = native(pending, budget, count, (last_value, last_dict, last_packed, declared))
            if r is not None:
                budget, count, last_value, last_dict, last_packed, _, declared, _, _, n = r
                native_steps += n
                steps += n
                if not pending:
                    break
        item = pending.pop()
        v, depth, names, key = item
        row = _object_row(v)
        cost = 1 + (key is not None) + (row is not None)
        budget -= cost
        if budget < 0:
            raise Decline
        text = "" if key is None else repr(key) + ";"
        if row is not None:
            text += "object:%s:%d" % (row[1], id(v))
            v, depth, names = vars(v), depth + 1, row[2]
            last_dict = v
        if type(v) is dict:
            found = sum(1 for k in v if names is not None and k in names)
            budget -= 2 * len(v) - found
            packed = ref_pack(v, depth)
            if packed is None:
                raise Decline
            text += packed[0].decode()
            pending.extend(packed[1])
            last_packed = packed
        elif type(v) in (list, tuple):
            text += "%s:%d[" % ("list" if type(v) is list else "tuple", len(v))
            pending.extend((x, depth + 1, None, None) for x in reversed(v))
        else:
            text += _plain(v) + ";"
        last_value = v
        declared = names
        count += cost
        steps += 1
        h.update(text.encode())
    return budget, count, native_steps, steps
