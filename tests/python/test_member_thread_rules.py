"""Each member of the engine and of what it hands out declares its thread rule: a locked member waits while
another thread holds the engine, a lock-free one does not.

The walk runs in a child process with a time limit, so a member that never returns fails the test instead of
hanging the suite. Arguments come from the surface walk's benign makers."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import zendri_engine as ze

HERE = Path(__file__).resolve().parent
CHILD_SECONDS = 600
GROUPS = ["AudioEngine", "AudioGraph", "EventScheduler", "PluginNode", "TempoMap", "Transport"]
# The nodes the engine hands out: a locked member of one in the engine's graph holds that engine.
NODE_GROUPS = ["AudioFileNode", "BusNode", "ChannelFxNode", "ChannelStrip", "InputNode", "LatencyTestNode",
               "MasterStrip", "Metronome", "SfizzNode"]

CHILD = """
import json, sys, threading
sys.path.insert(0, sys.argv[1])
import surface_walk as sw
import zendri_engine as ze
rules = ze._member_thread_rules()
ctx = sw.context()
e = ctx["engine"]
# The engine's own strips, effect inputs and bus, ahead of the walk's makers: a node built from Python
# belongs to no engine and holds none.
sampler = e.sfizz_node  # the preview sampler, before the tracks retire it
e.set_channel_strip_count(2)
e.setup_track_nodes(2, [0, 0])
e.cmd_create_bus(77, "bus")
e.flush_command_queue()
ctx["makers"][:0] = [lambda: sampler, lambda: e.channel_strip(0), lambda: e.channel_fx_node(0), lambda: e.bus_by_id(77)]
out = {"waited": [], "free": [], "skipped": [], "faults": []}
for group in json.loads(sys.argv[2]):
    for qual, target, args in sw.calls(group, ctx, hostile_args=False):
        member = qual.split(" (")[0]
        if member.endswith(".__init__"):
            continue
        rule = rules.get(member)
        if rule is None:
            out["faults"].append(member + ": no rule")
            continue
        scope = e.device_edit_scope()
        released = [False]
        seen = {}
        def work():
            try:
                target(*args)
            except TypeError as exc:  # the arguments never reached the body
                seen["refused"] = repr(exc)
            except Exception:
                pass
            finally:
                seen["early"] = not released[0]
        t = threading.Thread(target=work, daemon=True)
        t.start()
        if rule == "locked":
            t.join(0.02)  # room to finish, for a member that does not wait
        else:
            t.join(60)
            if t.is_alive():
                out["faults"].append(qual + ": lock-free, yet waited for the engine")
        released[0] = True
        scope.__exit__(None, None, None)
        t.join(60)
        if t.is_alive():
            out["faults"].append(qual + ": still waiting after the engine was released")
            break
        if "refused" in seen:
            out["skipped"].append(qual)
        elif rule == "locked" and seen["early"]:
            out["faults"].append(qual + ": returned while another thread held the engine")
        elif rule == "locked":
            out["waited"].append(qual)
        else:
            out["free"].append(qual)
print(json.dumps(out))
sys.stdout.flush()
import os; os._exit(0)
"""


def module_classes(scope=ze, prefix=""):
    """Every class the module registers, nested ones too, by qualified name."""
    for name, value in vars(scope).items():
        if isinstance(value, type) and value.__module__ == ze.__name__ and value.__qualname__ == prefix + name:
            yield prefix + name, value
            yield from module_classes(value, prefix + name + ".")


def test_every_registered_class_declares_the_rule_of_each_member():
    rules = ze._member_thread_rules()
    undeclared = []
    for qual, cls in module_classes():
        for name, value in vars(cls).items():
            if name in ("__doc__", "__module__", "__dict__", "__weakref__") or isinstance(value, type):
                continue
            if type(value).__name__ in ("wrapper_descriptor", "member_descriptor", "getset_descriptor"):
                continue
            if f"{qual}.{name}" not in rules:
                undeclared.append(f"{qual}.{name}")
    assert undeclared == []
    # A record, report or enum declares it once for the class: every member touches only its own value.
    for member in ("RenderConfig.output_path", "AudioStats.callback_count", "PluginFormat.VST3", "GraphPlanReport.edges",
                   "WarpMap.set_anchors"):
        assert rules[member] == "value", member


def test_every_member_declares_its_rule():
    rules = ze._member_thread_rules()
    for group in GROUPS + NODE_GROUPS + ["AudioEngine.DeviceEditScope", "LiveLauncher", "LiveProgram",
                                         "LiveInstrumentRig", "AudioNode"]:
        cls = ze
        for part in group.split("."):
            cls = getattr(cls, part)
        exposed = {f"{group}.{name}" for name, v in vars(cls).items()
                   if name not in ("__doc__", "__module__") and not isinstance(v, type)
                   and type(v).__name__ != "wrapper_descriptor"}
        assert exposed <= set(rules), sorted(exposed - set(rules))
    assert set(rules.values()) == {"locked", "lock-free", "value"}
    # The stream members, the graph's edits on the engine's own graph and the scheduler's edits hold the engine;
    # the watchdog's liveness counter never waits for it.
    for member in ("AudioEngine.start", "AudioEngine.stop", "AudioEngine.close_stream", "AudioEngine.shutdown",
                   "AudioEngine.refresh_device_list", "AudioGraph.connect", "AudioGraph.disconnect",
                   "AudioGraph.set_edge_gain", "EventScheduler.clear", "PluginNode.set_parameter"):
        assert rules[member] == "locked", member
    # A launcher's queue and event ring hold its own mutex; a tempo preparation does not (a clip offered
    # meanwhile is refused at once). A node's own members, reached on a plug-in node, are declared too.
    for member in ("LiveLauncher.request", "LiveLauncher.drain", "LiveLauncher.scene", "LiveLauncher.arrange",
                   "LiveLauncher.add_clip", "AudioNode.id", "AudioNode.num_inputs"):
        assert rules[member] == "locked", member
    # A node's fields hold the engine, mixer levels too (a render refuses their writes); its meters never wait
    # for it.
    for member in ("SfizzNode.load_sfz", "AudioFileNode.set_clip_info", "BusNode.label", "Metronome.volume",
                   "LatencyTestNode.latency", "MasterStrip.process", "BusNode.gain", "InputNode.monitoring",
                   "ChannelStrip.gain", "MasterStrip.gain"):
        assert rules[member] == "locked", member
    for member in ("ChannelStrip.peak_left", "MasterStrip.true_peak", "InputNode.peak_left"):
        assert rules[member] == "lock-free", member
    for member in ("AudioEngine.callback_epoch", "AudioEngine.is_running", "Transport.loop_iteration",
                   "LiveLauncher.prepare_tempo"):
        assert rules[member] == "lock-free", member


def test_locked_members_wait_for_a_thread_that_holds_the_engine():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(HERE), json.dumps(NODE_GROUPS + GROUPS)],
                          capture_output=True, text=True, timeout=CHILD_SECONDS, env=dict(os.environ))
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["faults"] == []
    # The plug-in node comes from the test plug-in, where the build made it.
    assert {q.split(".")[0] for q in out["waited"]} >= set(GROUPS + NODE_GROUPS) - {"PluginNode"}
    assert len(out["waited"]) > 300 and len(out["free"]) >= 10, (len(out["waited"]), len(out["free"]))
