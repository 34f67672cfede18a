"""The sidechain service from Python: a hosted CLAP plug-in of our own asks the host through the table it was offered
(called here through ctypes, as the plug-in would), and the Python answer the host installed replies."""
import ctypes
import gc
import os
import threading
from pathlib import Path

import pytest

import zendri_engine as ze
from engine_test_support import build_dpf_plugin, engine  # noqa: F401

RECORDER = Path(os.environ.get("ZENDRI_BUILD_DIR", "build")) / "test-plugins" / "zendri_test_clap_recorder.clap"


class Source(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("kind", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("number", ctypes.c_int32), ("color", ctypes.c_uint32), ("id", ctypes.c_char * 64),
                ("name", ctypes.c_char * 128), ("label", ctypes.c_char * 128), ("reason", ctypes.c_char * 256)]


class Route(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("state", ctypes.c_uint32), ("kind", ctypes.c_uint32),
                ("tap", ctypes.c_uint32), ("source_id", ctypes.c_char * 64), ("source_name", ctypes.c_char * 128),
                ("summary", ctypes.c_char * 256)]


Listener = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class Table(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("version", ctypes.c_uint32), ("context", ctypes.c_void_p),
                ("list_sources", ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, ctypes.POINTER(Source),
                                                  ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32))),
                ("get_route", ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, ctypes.POINTER(Route))),
                ("set_route", ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32,
                                               ctypes.POINTER(Route), ctypes.c_char_p, ctypes.c_uint32)),
                ("clear_route", ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, ctypes.POINTER(Route),
                                                 ctypes.c_char_p, ctypes.c_uint32)),
                ("set_listener", ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p, Listener, ctypes.c_void_p))]


@pytest.fixture
def plugin(engine):
    """(engine, node id, the table the recorder was offered) with the service offered to the recorder only."""
    if not RECORDER.is_file():
        pytest.skip("the CLAP recorder test plug-in is not built")
    engine.initialize()
    engine.set_sidechain_extension_ids(vst3=[], clap=["test.recorder"])
    node_id = engine.create_plugin_node(str(RECORDER), "test.recorder")
    assert node_id
    lib = ctypes.CDLL(str(RECORDER))
    lib.fixture_sidechain_table.restype = ctypes.c_void_p
    address = lib.fixture_sidechain_table()
    assert address, "the recorder was not offered the service"
    table = Table.from_address(address)
    assert (table.struct_size, table.version) == (56, 1)
    yield engine, node_id, table, address
    engine.set_sidechain_answer(None)


def get_route(table, address):
    route = Route(struct_size=ctypes.sizeof(Route))
    return table.get_route(address, ctypes.byref(route)), route


def test_members_and_offering(engine):
    assert [k for k in engine.sidechain_extension_stats()] == [
        "offered", "declined", "calls", "answered", "wrong_thread", "unavailable", "told", "deferred", "listeners"]
    with pytest.raises(TypeError, match="the sidechain answer must be callable or None"):
        engine.set_sidechain_answer(42)
    with pytest.raises(TypeError):
        engine.set_sidechain_extension_ids(vst3=[1], clap=[])
    ze.set_default_sidechain_extension_ids(vst3=["abc"], clap=[])
    ze.set_default_sidechain_extension_ids(vst3=[], clap=[])
    assert engine.notify_sidechain_changed() == 4294967295  # no answer installed: no main thread known


def test_answers_reach_the_plugin(plugin):
    e, node_id, table, address = plugin
    node = e.plugin_node(node_id)
    assert node.sidechain_extension_offered
    asked = []

    def answer(node, question, text, value):
        asked.append((node, question, text, value))
        if question == 0:
            return {"status": 0, "sources": [{"id": "kick"}, {"id": "bass", "name": "Bass", "kind": 2}]}
        if question == 2:
            return [("status", 0), ("message", "routed"), ("route", {"source_id": text, "tap": value})]
        return {}

    e.set_sidechain_answer(answer)
    items = (Source * 1)()
    items[0].struct_size = ctypes.sizeof(Source)
    count = ctypes.c_uint32(0)
    assert table.list_sources(address, items, 1, ctypes.byref(count)) == 0
    assert count.value == 2
    assert (items[0].id, items[0].kind, items[0].number, items[0].color, items[0].name) == (
        b"kick", 0, 0, 4294967295, b"")

    route = Route(struct_size=ctypes.sizeof(Route))
    error = ctypes.create_string_buffer(32)
    assert table.set_route(address, b"bass", 1, ctypes.byref(route), error, 32) == 0
    assert (route.source_id, route.tap, error.value) == (b"bass", 1, b"routed")

    status, route = get_route(table, address)  # an empty reply: unavailable, empty route
    assert status == 3 and route.source_id == b"" and route.state == 0
    assert asked == [(node_id, 0, "", 0), (node_id, 2, "bass", 1), (node_id, 1, "", 0)]
    stats = e.sidechain_extension_stats()
    assert stats["offered"] >= 1 and stats["calls"] == 3 and stats["answered"] == 3


def test_failing_answers(plugin, monkeypatch):
    e, _, table, address = plugin
    error = ctypes.create_string_buffer(200)
    reports = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reports.append((u.object, type(u.exc_value))))

    def raising(*args):
        raise ValueError("x")

    e.set_sidechain_answer(raising)
    assert table.clear_route(address, None, error, 200) == 3
    assert error.value.decode() == "Zendri Studio could not answer: ValueError: x"
    assert reports == [("the Zendri sidechain extension's answer", ValueError)]

    e.set_sidechain_answer(lambda *a: {"status": "zero"})
    assert table.clear_route(address, None, error, 200) == 3
    assert error.value.decode().startswith("Zendri Studio could not answer: ")
    assert len(reports) == 1  # a value of the wrong type is not a Python exception: not reported

    e.set_sidechain_answer(lambda *a: {"status": 0, "sources": [5]})
    count = ctypes.c_uint32(0)
    assert table.list_sources(address, None, 0, ctypes.byref(count)) == 3


def test_questions_from_other_threads_and_removal(plugin):
    e, _, table, address = plugin
    held = []

    def answer(*args):
        held.append(args)
        return {"status": 0}

    e.set_sidechain_answer(answer)
    statuses = []
    worker = threading.Thread(target=lambda: statuses.append(get_route(table, address)[0]))
    worker.start()
    worker.join()
    assert statuses == [2] and held == []
    assert get_route(table, address)[0] == 0

    e.set_sidechain_answer(None)
    assert get_route(table, address)[0] == 3
    del answer
    gc.collect()


def test_listeners_are_told(plugin):
    e, node_id, table, address = plugin
    e.set_sidechain_answer(lambda *a: {"status": 0})
    told = []
    listener = Listener(lambda context: told.append(context))
    assert table.set_listener(address, listener, 7) == 0
    assert e.plugin_node(node_id).sidechain_extension_listening
    assert e.notify_sidechain_changed() == 1 and told == [7]
    assert e.sidechain_extension_stats()["listeners"] == 1
    assert table.set_listener(address, Listener(), None) == 0
    assert e.notify_sidechain_changed() == 0


def test_a_scope_closed_by_a_listener_ends_there(plugin):
    # The delivery gives up its own hold only; the scope the listener closes is gone when the notify returns, and
    # another thread gets the engine.
    e, node_id, table, address = plugin
    e.set_sidechain_answer(lambda *a: {"status": 0})
    scope = e.device_edit_scope()
    scope.__enter__()
    closed = []
    listener = Listener(lambda context: closed.append(scope.__exit__(None, None, None)))
    assert table.set_listener(address, listener, 7) == 0
    assert e.notify_sidechain_changed() == 1
    assert closed == [None]
    t = threading.Thread(target=lambda: e.cmd_set_tempo(90.0), daemon=True)
    t.start()
    t.join(60)  # bounds a hang only
    assert not t.is_alive()
    assert table.set_listener(address, Listener(), None) == 0


def list_sources(table, address):
    items, count = (Source * 4)(), ctypes.c_uint32(0)
    for item in items:
        item.struct_size = ctypes.sizeof(Source)
    return table.list_sources(address, items, 4, ctypes.byref(count))


# What another thread does while a told plug-in's listener, or the answer it asked, waits for that thread.
OTHER_THREAD = {
    "sets_the_tempo": lambda e, node_id: e.cmd_set_tempo(100.0),
    # The plug-in being told goes: it is freed once the delivery ended, not waited for by the thread removing it.
    "removes_the_plugin": lambda e, node_id: (e.destroy_plugin_node(node_id), e.flush_command_queue()),
}


@pytest.mark.parametrize("waiter", ["listener", "answer"])
@pytest.mark.parametrize("action", list(OTHER_THREAD))
def test_a_delivery_may_wait_for_a_thread_that_calls_the_engine(plugin, waiter, action):
    e, node_id, table, address = plugin
    returned = []

    def wait_for_the_other_thread():
        t = threading.Thread(target=lambda: OTHER_THREAD[action](e, node_id), daemon=True)
        t.start()
        t.join(90)  # bounds a hang only
        returned.append(not t.is_alive())

    def answer(*args):
        if waiter == "answer":
            wait_for_the_other_thread()
        return {"status": 0, "sources": []}

    def on_change(context):
        if waiter == "listener":
            wait_for_the_other_thread()
        else:
            assert list_sources(table, address) == 0

    e.set_sidechain_answer(answer)
    listener = Listener(on_change)
    assert table.set_listener(address, listener, 7) == 0
    assert e.notify_sidechain_changed() == 1
    assert returned == [True]
    assert e.flush_command_queue()
    assert e.sidechain_extension_stats()["listeners"] == (0 if action == "removes_the_plugin" else 1)
    if action == "removes_the_plugin":
        assert e.plugin_node(node_id) is None
    else:
        assert table.set_listener(address, Listener(), None) == 0


@pytest.fixture(scope="module")
def synth_clap(tmp_path_factory):
    """The framework's instrument as a CLAP file (it holds velocity / 127 on both outputs while a note sounds)."""
    return build_dpf_plugin("dpf_synth", tmp_path_factory) / "zendri_dpf_synth.clap"


def test_a_route_the_plugin_chooses_changes_what_it_hears(plugin, synth_clap):
    """The recorder asks for the instrument as its key; the host's answer routes it, and the key is heard."""
    e, node_id, table, address = plugin
    e.set_channel_strip_count(1)
    e.setup_track_nodes(1)
    synth = e.create_plugin_node(str(synth_clap), "studio.zendri.test.dpf-synth")
    assert synth
    e.cmd_insert_plugin(ze.PluginTarget.Channel, 0, 0, synth)  # the track's instrument
    e.graph.connect(node_id, 3)  # the recorder as a graph node feeding the master strip
    note = ze.ScheduledEvent()
    note.type = ze.EventType.NoteOn
    note.data1, note.data2 = 60, 127
    e.plugin_node(synth).handle_event(note, 0)
    lib = ctypes.CDLL(str(RECORDER))
    lib.fixture_key_peak.restype = ctypes.c_float

    def hear():
        e.flush_command_queue()
        e.service_graph_plan()
        for _ in range(8):
            e.render_test_block(256)
        return lib.fixture_key_peak()

    assert hear() == 0.0

    def answer(node, question, text, value):
        if question == 2 and node == node_id and text == "synth":
            e.cmd_set_sidechain_route(synth, node_id, 1, 1.0, True)
            return {"status": 0, "route": {"source_id": text, "summary": "Synth \u2192 key"}}
        return {"status": 3}

    e.set_sidechain_answer(answer)
    route = Route(struct_size=ctypes.sizeof(Route))
    assert table.set_route(address, b"synth", 0, ctypes.byref(route), None, 0) == 0
    assert route.summary.decode() == "Synth \u2192 key"
    assert hear() == pytest.approx(1.0, abs=1e-6)
