"""Walks the whole zendri_engine surface: every exported class and member, found by enumeration.

Imported by the suites for the tables; run as a script it is the worker of one group, in its own process:

    surface_walk.py hostile <group>...   every member of the groups with hostile arguments
    surface_walk.py scope <group>...     every member of the groups from a second thread while a device edit
                                         scope is held, closing the scope meanwhile
    surface_walk.py unconstructed <group>...  every member of an instance made by cls.__new__(cls): TypeError
    surface_walk.py containers <group>...     NaN, inf and NUL at each level of every list, tuple and dict
                                              parameter: ValueError
    surface_walk.py lifetime <action> <group>...  every module object the members hand out (and one element of
                                              each list of them) is kept; then its owner changes (action "del":
                                              the owners go; "members": every owner member runs again; "render":
                                              the engine renders); then every property and the repr is read
    surface_walk.py pickle <group>...    every enumeration member and an instance of every other class pickled at
                                         each protocol and reduced as pickle and copy reduce it: a member comes
                                         back as itself, anything else pickles or raises TypeError

A group is a class name or "module" (the module functions). The worker prints one line per call before it
makes it, so a hang or a crash names its member, and ends with "renders ok" once an engine rendered after
all the calls."""
import copy
import gc
import inspect
import math
import operator
import os
import pickle
import re
import sys
import threading
from pathlib import Path

import numpy as np

import zendri_engine as ze

# Members never called, and why. Everything else is found by enumeration, members added later included.
EXCLUDED = {
    "module.install_scan_crash_guard": "replaces the process's fatal-signal handlers (scanner child only)",
    "module.scan_vst3_plugins": "walks the system's plug-in folders: slow, not an argument boundary",
    "module.scan_clap_plugins": "walks the system's plug-in folders",
    "module.scan_all_plugins": "walks the system's plug-in folders",
    "module.list_vst3_paths": "walks the system's plug-in folders",
    "module.list_clap_paths": "walks the system's plug-in folders",
    "module.enumerate_devices": "opens the audio system: devices are not arguments",
    "module.default_output_device": "opens the audio system",
    "module.default_input_device": "opens the audio system",
}

INT_HOSTILE = [-1, 0, 2**31, 2**63, None, "7", 1.5]
FLOAT_HOSTILE = [math.nan, math.inf, -math.inf, -1.0, 1e308, None, "x"]
STR_HOSTILE = ["", "a\x00b", "/etc/passwd\x00.wav", "\udcff", "x" * 5000, None, 5]
BYTES_HOSTILE = [b"", b"\x00\x01\x02", b"\xff" * 100_003, None, "text"]
BOOL_HOSTILE = [None, "yes", 2]


def _readonly(a):
    a.setflags(write=False)
    return a


ARRAY_HOSTILE = [
    np.zeros((0, 2), np.float32), np.zeros(7, np.float32), np.zeros((4, 3), np.float32),
    np.zeros((2, 4), np.float64), np.asfortranarray(np.zeros((8, 2), np.float32)),
    _readonly(np.zeros((8, 2), np.float32)), np.full((8, 2), np.nan, np.float32), None, [[1, 2], [3]],
]
LIST_HOSTILE = [None, [None], [math.nan], ["\x00"], [2**63], 5]
OBJECT_HOSTILE = [None, 0, "x", object()]


def groups():
    """Every class of the module (including nested ones) and "module"."""
    out = []
    seen = set()

    def visit(cls):
        if cls in seen:
            return
        seen.add(cls)
        out.append(cls.__qualname__)
        for v in vars(cls).values():
            if isinstance(v, type) and v.__module__ == "zendri_engine":
                visit(v)

    for v in vars(ze).values():
        if isinstance(v, type) and v.__module__ == "zendri_engine":
            visit(v)
    return ["module"] + out


def resolve(group):
    obj = ze
    for part in group.split(".") if group != "module" else []:
        obj = getattr(obj, part)
    return obj


_SIG = re.compile(r"^\s*(?:\d+\.\s*)?[\w.]+\((.*)\)\s*->\s*(.*)$")


def _split(params):
    out, depth, cur = [], 0, ""
    for ch in params:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def signatures(fn):
    """The parameter lists of each overload: [(name, type text, has default)], self left out."""
    doc = getattr(fn, "__doc__", None) or ""
    sigs = []
    for line in doc.splitlines():
        m = _SIG.match(line)
        if not m:
            continue
        params = []
        for p in _split(m.group(1)):
            if p in ("*", "/") or p.startswith("*"):
                continue
            name, _, rest = p.partition(":")
            typ, _, default = rest.partition("=")
            params.append((name.strip(), typ.strip(), bool(default.strip())))
        if params and params[0][0] == "self":
            params = params[1:]
        sigs.append(params)
    return sigs or [[]]


def _module_type(typ):
    name = typ.split("[")[0].strip()
    if name.startswith("zendri_engine."):
        try:
            return resolve(name[len("zendri_engine."):])
        except AttributeError:
            return None
    return None


def benign(typ, ctx):
    t = typ.lower()
    if t.startswith("typing.optional") or t.startswith("optional"):
        return None
    if t.startswith("int"):
        return 0
    if t.startswith("float"):
        return 0.0
    if t.startswith("bool"):
        return False
    if t.startswith("str"):
        return ""
    if t.startswith("bytes"):
        return b""
    if "ndarray" in t or "buffer" in t:
        return np.zeros((8, 2), np.float32)
    if t.startswith("list") or t.startswith("typing.list") or t.startswith("sequence"):
        return []
    if t.startswith("dict") or t.startswith("typing.dict"):
        return {}
    if t.startswith("tuple"):
        return ()
    if "callable" in t or "function" in t:
        return lambda *a: None
    cls = _module_type(typ)
    if cls is ze.AudioEngine:
        return ctx["engine"]
    if cls is not None:
        made = instance_of(cls, ctx)
        if made is not None:
            return made
    return None


def hostile(typ):
    t = typ.lower()
    if t.startswith("int"):
        return INT_HOSTILE
    if t.startswith("float"):
        return FLOAT_HOSTILE
    if t.startswith("bool"):
        return BOOL_HOSTILE
    if t.startswith("str"):
        return STR_HOSTILE
    if t.startswith("bytes"):
        return BYTES_HOSTILE
    if "ndarray" in t or "buffer" in t:
        return ARRAY_HOSTILE
    if t.startswith("list") or t.startswith("typing.list"):
        return LIST_HOSTILE
    return OBJECT_HOSTILE


def instance_of(cls, ctx):
    """An instance of a class: built from Python where the class allows it, else one the engine hands out."""
    if cls in ctx["instances"]:
        return ctx["instances"][cls]
    made = None
    if cls is ze.AudioEngine:
        made = ctx["engine"]
    else:
        for fn in ctx["makers"]:
            try:
                v = fn()
            except Exception:
                continue
            if isinstance(v, cls):
                made = v
                break
        if made is None:
            try:
                made = cls()
            except Exception:
                made = None
    ctx["instances"][cls] = made
    return made


def control_plugin_path():
    """The test plug-in the walk's engine-made PluginNode loads; a partial build may not have it."""
    return Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_control_plugin.clap"


def _plugin_node(e):
    plugin = control_plugin_path()
    return e.plugin_node(e.create_plugin_node(str(plugin), "test.control")) if plugin.is_file() else None


def _sampler(e):
    e.cmd_ensure_preview_sfizz()
    return e.sfizz_node


def context():
    e = ze.AudioEngine()
    ctx = {"engine": e, "instances": {}}
    # What the engine hands out without a device: its nodes, maps and reports.
    ctx["makers"] = [
        lambda: e.master_strip, lambda: e.transport, lambda: e.tempo_map, lambda: e.event_scheduler,
        lambda: e.graph, lambda: e.metronome, lambda: e.sfizz_node, lambda: e.input_node,
        lambda: e.audio_file_node(e.create_audio_file_node(np.zeros(64, np.float32).tobytes(), 2, 48000, 0.0, 1.0,
                                                           0.0, 1.0)),
        lambda: e.latency_test_node(e.create_latency_test_node(900001, 16)),
        lambda: e.device_edit_scope(), lambda: _plugin_node(e), lambda: _sampler(e),
    ]
    for name in dir(e):
        if name.startswith("_"):
            continue
        attr = getattr(type(e), name, None)
        if isinstance(attr, property):
            ctx["makers"].append(lambda name=name: getattr(e, name))
    return ctx


def members(group):
    """(qualified name, kind, object) of each member of a group."""
    obj = resolve(group)
    out = []
    items = vars(obj).items() if group != "module" else ((n, v) for n, v in vars(ze).items())
    for name, v in items:
        if name.startswith("__") and name not in ("__init__",):
            continue
        qual = f"{group}.{name}"
        if group == "module":
            if callable(v) and not isinstance(v, type) and type(v).__name__ == "builtin_function_or_method":
                out.append((qual, "function", v))
            continue
        if isinstance(v, property):
            out.append((qual, "property", v))
        elif isinstance(v, staticmethod):
            out.append((qual, "static", getattr(obj, name)))
        elif type(v).__name__ == "instancemethod" or callable(v):
            if not isinstance(v, type):
                out.append((qual, "method", v))
    return out


def _overloads(cls, qual, kind, v, ctx):
    """(what to call, parameters, benign arguments) for each overload of a member: the class for its
    constructor, the function itself, or a bound method of an instance (nothing without an instance)."""
    if qual.endswith(".__init__"):
        target = cls
    elif kind in ("function", "static"):
        target = v
    else:
        inst = instance_of(cls, ctx)
        if inst is None:
            return
        target = getattr(inst, qual.rsplit(".", 1)[1])
    for params in signatures(v):
        yield target, params, [benign(t, ctx) for _, t, _ in params]


def calls(group, ctx, hostile_args=True):
    """(member name, callable, args) for each call the group gets."""
    cls = resolve(group)
    out = []
    for qual, kind, v in members(group):
        if qual in EXCLUDED:
            continue
        if kind == "property":
            if group == "module":
                continue
            inst = instance_of(cls, ctx)
            if inst is None:
                continue
            name = qual.rsplit(".", 1)[1]
            out.append((qual + " (get)", lambda inst=inst, name=name: getattr(inst, name), ()))
            if v.fset is not None:
                setter_sigs = signatures(v.fset)
                typ = setter_sigs[0][0][1] if setter_sigs[0] else "object"
                for value in (hostile(typ) if hostile_args else [benign(typ, ctx)]):
                    out.append((qual + " (set)", lambda value=value, inst=inst, name=name: setattr(inst, name, value),
                                ()))
            continue
        for target, params, base in _overloads(cls, qual, kind, v, ctx):
            if not hostile_args:
                out.append((qual, target, tuple(base)))
                continue
            if not params:
                out.append((qual, target, ()))
            for i, (_, typ, _) in enumerate(params):
                for value in hostile(typ):
                    args = list(base)
                    args[i] = value
                    out.append((qual, target, tuple(args)))
    return out


def renders(ctx):
    """An engine still renders finite audio after everything else."""
    for e in (ctx["engine"], ze.AudioEngine()):
        out = e.render_test_block(256)
        data = np.asarray(out, dtype=np.float32)
        assert data.size > 0 and np.all(np.isfinite(data)), "the engine no longer renders finite audio"


def _say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def run_hostile(*group_names):
    ctx = context()
    for n, (qual, target, args) in enumerate(c for g in group_names for c in calls(g, ctx)):
        _say(f"call {qual} {args!r:.120}")
        try:
            target(*args)
        except (SystemError, MemoryError) as exc:
            _say(f"FAULT {qual}: {type(exc).__name__}: {exc}")
        except BaseException as exc:  # noqa: B902 - any Python exception is the refusal we want
            if not isinstance(exc, Exception):
                raise
        if n % 500 == 0:
            gc.collect()  # objects the calls returned go while the engine still runs
    gc.collect()
    renders(ctx)
    _say("renders ok")


def run_scope(*group_names):
    """Each member from a second thread while this thread holds a scope; then the scope closes and the call
    must finish. A member that waited for the engine with the interpreter lock held would hang here."""
    ctx = context()
    e = ctx["engine"]
    for qual, target, args in (c for g in group_names for c in calls(g, ctx, hostile_args=False)):
        if qual.startswith("AudioEngine.DeviceEditScope"):
            continue
        _say(f"call {qual}")
        scope = e.device_edit_scope()
        done = threading.Event()

        def work():
            try:
                target(*args)
            except Exception:
                pass
            finally:
                done.set()

        t = threading.Thread(target=work, daemon=True)
        t.start()
        done.wait(0.005)  # lets the worker reach the engine; needs the interpreter lock back to return
        scope.__exit__(None, None, None)
        t.join(30)
        if t.is_alive():
            _say(f"FAULT {qual}: still waiting after the scope closed")
            os._exit(3)
    renders(ctx)
    _say("renders ok")


def _unconstructed(cls):
    try:
        return cls.__new__(cls)
    except TypeError:
        return None  # the class refuses to be made without its constructor: nothing to call


def run_unconstructed(*group_names):
    """Every member of an object whose constructor never ran: TypeError, before any body."""
    ctx = context()
    for group in group_names:
        if group == "module":
            continue
        cls = resolve(group)
        if not isinstance(cls, type) or issubclass(cls, BaseException):
            continue
        blank = _unconstructed(cls)
        if blank is None:
            continue
        # An enumeration's name, repr, hash and comparisons read its number through the number protocol.
        number_reads = [(f"{group}.{label}", kind, v) for label, kind, v in (
            ("__int__", "read", int), ("__index__", "read", operator.index), ("__repr__", "read", repr),
            ("__hash__", "read", hash), ("__eq__", "read", lambda b: b == next(iter(cls.__members__.values())))
        )] if hasattr(cls, "__members__") else []
        for qual, kind, v in members(group) + number_reads:
            if qual.endswith(".__init__") or kind == "static" or qual in EXCLUDED:
                continue
            name = qual.rsplit(".", 1)[1]
            if kind == "property":
                if type(v).__name__ == "pybind11_static_property":
                    continue  # the class's own value, no object involved
                attempts = [(qual + " (get)", lambda name=name: getattr(blank, name))]
                if v.fset is not None:
                    sigs = signatures(v.fset)
                    typ = sigs[0][0][1] if sigs[0] else "object"
                    value = benign(typ, ctx)
                    attempts.append((qual + " (set)", lambda name=name, value=value: setattr(blank, name, value)))
            elif kind == "read":
                attempts = [(qual, lambda v=v: v(blank))]
            else:
                attempts = [(qual, lambda v=v, args=tuple(benign(t, ctx) for _, t, _ in params): v(blank, *args))
                            for params in signatures(v)]
            for label, attempt in attempts:
                _say(f"call {label}")
                try:
                    attempt()
                except TypeError:
                    continue
                except Exception as exc:  # noqa: B902 - any other answer is the fault
                    _say(f"FAULT {label}: {type(exc).__name__}: {exc}")
                    continue
                _say(f"FAULT {label}: answered on an object that was never constructed")
    renders(ctx)
    _say("renders ok")


# Parameters that carry audio samples: their values are the caller's signal, not checked numbers.
AUDIO_PARAMETERS = {"input", "samples"}


def _parse_type(text):
    """A signature's type text as a tree: (name, [arguments])."""
    text = text.strip()
    if "[" not in text:
        return (text, [])
    head, _, rest = text.partition("[")
    return (head.strip(), [_parse_type(a) for a in _split(rest[:rest.rindex("]")])])


def _leaves(tree):
    """(a benign value, [every variant with one float or text leaf made hostile]) for a type tree."""
    name, args = tree
    short = name.split(".")[-1].lower()
    if short == "float":
        return 0.5, [math.nan, math.inf, -math.inf]
    if short == "str":
        return "x", ["a\x00b"]
    if short == "int":
        return 0, []
    if short == "bool":
        return False, []
    if short == "optional" and args:
        return _leaves(args[0])
    if short in ("list", "sequence") and args:
        value, bad = _leaves(args[0])
        return [value], [[b] for b in bad] + [[value, b] for b in bad[:1]]
    if short == "tuple" and args:
        parts = [_leaves(a) for a in args]
        good = tuple(p[0] for p in parts)
        bad = [good[:i] + (b,) + good[i + 1:] for i, p in enumerate(parts) for b in p[1]]
        return good, bad
    if short == "dict" and len(args) == 2:
        (kv, kbad), (vv, vbad) = _leaves(args[0]), _leaves(args[1])
        try:
            return {kv: vv}, [{b: vv} for b in kbad] + [{kv: b} for b in vbad]
        except TypeError:
            return {kv: vv}, [{kv: b} for b in vbad]
    return None, []


def container_calls(group, ctx):
    """(qualified name, callable, args, parameter) for each hostile value inside a container parameter."""
    cls = resolve(group)
    out = []
    for qual, kind, v in members(group):
        if qual in EXCLUDED or kind == "property":
            continue
        for target, params, base in _overloads(cls, qual, kind, v, ctx):
            for i, (pname, typ, _) in enumerate(params):
                tree = _parse_type(typ)
                if tree[0].split(".")[-1].lower() not in ("list", "tuple", "dict", "sequence", "optional"):
                    continue
                if pname in AUDIO_PARAMETERS:
                    continue
                _, bad = _leaves(tree)
                for value in bad:
                    args = list(base)
                    args[i] = value
                    out.append((qual, target, tuple(args), pname))
    return out


def run_containers(*group_names):
    ctx = context()
    for qual, target, args, pname in (c for g in group_names for c in container_calls(g, ctx)):
        _say(f"call {qual} {pname}={args!r:.160}")
        try:
            target(*args)
        except ValueError:
            continue
        except TypeError as exc:
            if "incompatible function arguments" in str(exc):
                continue  # the walk could not make another argument: the element was never reached
            _say(f"FAULT {qual}: {pname}: TypeError: {exc}")
            continue
        except Exception as exc:  # noqa: B902 - the rule names ValueError
            _say(f"FAULT {qual}: {pname}: {type(exc).__name__}: {exc}")
            continue
        _say(f"FAULT {qual}: {pname}: a hostile element was taken")
    renders(ctx)
    _say("renders ok")


# Parameters holding a linear gain, and channel counts: found by name on every member (and every property so
# named), each called at and past its bound.
GAIN_PARAMETERS = {"gain", "level", "volume"}
GAIN_SUFFIXES = ("_gain", "_level", "_send")  # reverb_send, chorus_level, ...


def is_gain(name):
    return name in GAIN_PARAMETERS or name.endswith(GAIN_SUFFIXES)


GAIN_BOUND = 1e6
GAINS_PAST = [GAIN_BOUND * 1.0000002, -GAIN_BOUND * 1.0000002, 3.0e38]
CHANNEL_PARAMETERS = {"channels"}
CHANNEL_COUNTS = [0, 1, 64, 65, 2**31 - 1]


def bound_calls(group, ctx):
    """(qualified name, callable, args, parameter, value) for each bounded parameter at and past its bound."""
    cls = resolve(group)
    out = []
    for qual, kind, v in members(group):
        if qual in EXCLUDED:
            continue
        name = qual.rsplit(".", 1)[1]
        if kind == "property":
            if not is_gain(name) or v.fset is None or group == "module":
                continue
            inst = instance_of(cls, ctx)
            if inst is None:
                continue
            for value in [GAIN_BOUND] + GAINS_PAST:
                out.append((qual, lambda value, inst=inst, name=name: setattr(inst, name, value), (value,), name,
                            value))
            continue
        for target, params, base in _overloads(cls, qual, kind, v, ctx):
            for i, (pname, _, _) in enumerate(params):
                values = ([GAIN_BOUND] + GAINS_PAST if is_gain(pname)
                          else CHANNEL_COUNTS if pname in CHANNEL_PARAMETERS else [])
                for value in values:
                    args = list(base)
                    args[i] = value
                    out.append((qual, target, tuple(args), pname, value))
    return out


def run_bounds(*group_names):
    """A gain past its bound is refused with ValueError naming it, by every member taking one; a channel count at
    any size is answered (within the walk's time and memory limits); stretching past the channels a clip holds
    gives empty bytes or ValueError."""
    ctx = context()
    found = set()
    for qual, target, args, pname, value in (c for g in group_names for c in bound_calls(g, ctx)):
        found.add(qual)
        _say(f"call {qual} {pname}={value!r}")
        try:
            result = target(*args)
        except ValueError as exc:
            if is_gain(pname) and abs(value) <= GAIN_BOUND and "gain must be within" in str(exc):
                _say(f"FAULT {qual}: a gain at the bound was refused")
            continue
        except (SystemError, MemoryError) as exc:
            _say(f"FAULT {qual}: {type(exc).__name__}: {exc}")
            continue
        except Exception:  # noqa: B902 - any other refusal of a benign call is not this walk's concern
            continue
        if is_gain(pname) and abs(value) > GAIN_BOUND:
            _say(f"FAULT {qual}: a gain of {value!r} was taken")
        if qual.startswith("module.stretch_") and pname == "channels" and value > 64 and result not in (b"", None):
            _say(f"FAULT {qual}: {value} channels were stretched")
    _say("found " + " ".join(sorted(found)))
    renders(ctx)
    _say("renders ok")


def _is_module_object(v):
    return type(v).__module__ == "zendri_engine" and not isinstance(v, type)


def _kept(result):
    if _is_module_object(result):
        return [result]
    if isinstance(result, (list, tuple)):
        return [x for x in result[:1] if _is_module_object(x)]
    if isinstance(result, dict):
        return [x for x in list(result.values())[:1] if _is_module_object(x)]
    return []


def _read_all(obj):
    for name in dir(type(obj)):
        if name.startswith("_"):
            continue
        if isinstance(getattr(type(obj), name, None), property):
            try:
                getattr(obj, name)
            except Exception:  # noqa: B902 - a Python exception is an answer; a signal is the fault
                pass
    try:
        repr(obj)
    except Exception:  # noqa: B902
        pass


def _call_all(all_calls):
    for qual, target, args in all_calls:
        if qual.startswith("AudioEngine.DeviceEditScope") or qual.endswith("device_edit_scope"):
            continue  # a scope left open would make later calls wait on this thread
        try:
            target(*args)
        except Exception:  # noqa: B902
            pass


def run_lifetime(action, *group_names):
    ctx = context()
    all_calls = [c for g in group_names for c in calls(g, ctx, hostile_args=False)]
    kept = []
    for qual, target, args in all_calls:
        if qual.startswith("AudioEngine.DeviceEditScope") or qual.endswith("device_edit_scope"):
            continue
        try:
            result = target(*args)
        except Exception:  # noqa: B902
            continue
        kept += [(qual, obj) for obj in _kept(result)]
    kept += [("instance " + type(v).__name__, v) for v in ctx["instances"].values() if v is not None]
    _say(f"kept {len(kept)}")
    if action == "del":
        ctx.clear()
        del all_calls
        gc.collect()
    elif action == "members":
        _call_all(all_calls)
        gc.collect()
    elif action == "render":
        for _ in range(4):
            ctx["engine"].render_test_block(256)
    for qual, obj in kept:
        _say(f"read {qual} -> {type(obj).__name__}")
        _read_all(obj)
    renders(context())
    _say("renders ok")


def _pickle_attempts(obj):
    """(label, call) for every way pickle and copy reduce an object."""
    out = [(f"protocol {p}", lambda p=p: pickle.loads(pickle.dumps(obj, p)))
           for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    out += [(f"__reduce_ex__({p})", lambda p=p: obj.__reduce_ex__(p)) for p in (0, 1, 2)]
    out += [("__reduce__", lambda: obj.__reduce__()), ("object.__reduce__", lambda: object.__reduce__(obj)),
            ("copy", lambda: copy.copy(obj)), ("deepcopy", lambda: copy.deepcopy(obj))]
    return out


def _pickle_one(label, attempt, same=None):
    """One attempt: any result or TypeError; with `same`, a result that is not a reduction must be `same`."""
    _say(f"call {label}")
    try:
        back = attempt()
    except TypeError:
        if same is not None and (" protocol " in label or label.endswith((" copy", " deepcopy"))):
            _say(f"FAULT {label}: an enumeration member was refused")
        return
    except Exception as exc:  # noqa: B902 - TypeError is the refusal pickle's callers expect
        _say(f"FAULT {label}: {type(exc).__name__}: {exc}")
        return
    if same is not None and not isinstance(back, tuple) and (type(back) is not type(same) or back != same):
        _say(f"FAULT {label}: came back as {back!r}")


def run_pickle(*group_names):
    ctx = context()
    base = None
    for group in group_names:
        if group == "module":
            continue
        cls = resolve(group)
        if not isinstance(cls, type):
            continue
        base = base or next((b for b in cls.__mro__ if b.__name__ == "pybind11_object"), None)
        enum = hasattr(cls, "__members__")
        objects = list(cls.__members__.items()) if enum else [("instance", instance_of(cls, ctx))]
        for name, obj in objects:
            if obj is None:
                continue
            for label, attempt in _pickle_attempts(obj):
                _pickle_one(f"{group} {name} {label}", attempt, obj if enum else None)
        blank = _unconstructed(cls)
        if blank is not None:
            for label, attempt in _pickle_attempts(blank):
                _pickle_one(f"{group} never constructed {label}", attempt)
    if base is not None:
        # The binding library's own base class, which pickle's protocols 0 and 1 construct from the object.
        strip = ze.MasterStrip()
        for label, attempt in [("()", base), ("(object)", lambda: base(strip)),
                               ("__new__", lambda: base.__new__(base)),
                               ("subclass", lambda: type("Sub", (base,), {})())]:
            _pickle_one(f"pybind11_object {label}", attempt)
    renders(ctx)
    _say("renders ok")


if __name__ == "__main__":
    {"hostile": run_hostile, "scope": run_scope, "unconstructed": run_unconstructed,
     "containers": run_containers, "lifetime": run_lifetime, "bounds": run_bounds,
     "pickle": run_pickle}[sys.argv[1]](*sys.argv[2:])
    sys.stdout.flush()
    os._exit(0)
