"""What a render takes over when it claims the engine: every change asked for before the render (a mute or solo
still waiting in the command queue, whether the stream plays or not) is in its file; a recording count-in under way
ends with it as a stop ends it, so the file plays and no later play resumes the stale count-in; a change the render
refuses leaves nothing half made."""
import numpy as np
import pytest

import zendri_engine as ze
from engine_test_support import jack_device, open_jack_stream, wait_for  # noqa: F401 (fixture)

RATE = 48000


def two_track_engine():
    """Track 0 plays a constant level for four seconds; track 1 is silent."""
    e = ze.AudioEngine()
    e.set_channel_strip_count(2)
    e.setup_track_nodes(2)
    e.flush_command_queue()
    e.create_audio_file_node(np.full((RATE * 4, 2), 0.1, np.float32).tobytes(), 2, RATE, 0.0, 8.0, 0.0, 4.0, 0)
    e.flush_command_queue()
    return e


def render_rms(e, path, progress=None):
    c = ze.RenderConfig()
    c.output_path = str(path)
    c.end_beat = 2.0
    c.tail_seconds = 0.0
    result = ze.OfflineRenderer(e).render(c, progress)
    assert result.success, result.error
    data, _ = ze.read_audio_file(str(path))
    samples = np.frombuffer(data, np.float32).astype(np.float64)
    return float(np.sqrt(np.mean(samples ** 2)))


def ask(e, how, on):
    """Silences track 0 (on) or lets it play, each way a host can; nothing flushes the queue afterwards."""
    if how == "setter":
        e.channel_strip(0).muted = on
    elif how == "command":
        assert e.cmd_set_channel_mute(0, on)
    elif how == "solo of the other track":
        e.channel_strip(1).solo = on
    else:
        assert e.cmd_set_track_audibility([on, False], [False, False], e.track_audibility_status()[0])


HOWS = ["setter", "command", "solo of the other track", "audibility"]


def alternate(e, how, tmp_path, renders):
    seen = []
    for i in range(renders):
        on = i % 2 == 0
        ask(e, how, on)
        seen.append((on, round(render_rms(e, tmp_path / f"{i}.wav"), 4)))
    return seen


@pytest.mark.parametrize("how", ["command", "audibility"])
def test_a_command_still_queued_is_in_the_render_of_a_stopped_engine(how, tmp_path):
    e = two_track_engine()
    try:
        seen = alternate(e, how, tmp_path, 4)
        assert [rms == 0.0 for _, rms in seen] == [on for on, _ in seen], f"(silence asked, file rms) {seen}"
    finally:
        e.shutdown()


@pytest.mark.parametrize("how", HOWS)
def test_a_change_made_beside_the_stream_is_in_the_render_asked_next(jack_device, how, tmp_path):
    e = two_track_engine()
    try:
        e.initialize()
        open_jack_stream(e)
        e.start()
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 5)
        seen = alternate(e, how, tmp_path, 8)
        assert [rms == 0.0 for _, rms in seen] == [on for on, _ in seen], f"(silence asked, file rms) {seen}"
    finally:
        e.shutdown()


def count_in_under_way(e):
    assert e.cmd_set_metronome_enabled(False)
    e.flush_command_queue()
    e.prepare_record_count_in(float(RATE), 4, 4)  # four seconds of clicks
    assert e.cmd_play()
    for _ in range(8):
        e.render_test_block(512)
    assert 0 < e.record_count_in_remaining_frames < 4 * RATE


def test_a_render_ends_a_count_in_as_a_stop_does(tmp_path):
    e = two_track_engine()
    try:
        clean = round(render_rms(e, tmp_path / "clean.wav"), 4)
        count_in_under_way(e)
        played = render_rms(e, tmp_path / "x.wav")
        after = (e.record_count_in_remaining_frames, e.transport.is_playing)
        assert e.cmd_play()
        e.flush_command_queue()
        for _ in range(8):
            e.render_test_block(512)
        again = (e.record_count_in_remaining_frames, e.record_count_in_clicks_remaining)
        seen = {"clean rms": clean, "file rms": played, "after (remaining, playing)": after, "played again": again}
        assert clean > 0 and (round(played, 4), after, again) == (clean, (0, False), (0, 0)), seen
    finally:
        e.shutdown()


def test_a_count_in_beside_the_stream_is_ended_by_a_render(jack_device, tmp_path):
    e = two_track_engine()
    try:
        assert e.cmd_set_metronome_enabled(False)
        e.flush_command_queue()
        clean = round(render_rms(e, tmp_path / "clean.wav"), 4)
        e.initialize()
        open_jack_stream(e)
        e.start()
        e.prepare_record_count_in(float(RATE), 4, 4)
        assert e.cmd_play()
        assert wait_for(lambda: 0 < e.record_count_in_remaining_frames < 4 * RATE - 4800)
        played = render_rms(e, tmp_path / "x.wav")
        remaining = e.record_count_in_remaining_frames
        assert e.cmd_play()
        epoch = e.callback_epoch
        assert wait_for(lambda: e.callback_epoch > epoch + 10)
        seen = (round(played, 4), remaining, e.record_count_in_remaining_frames)
        assert clean > 0 and seen == (clean, 0, 0), \
            f"clean {clean}: (file rms, remaining after the render, remaining once played again) {seen}"
    finally:
        e.shutdown()


def test_a_parallel_switch_refused_by_a_render_moves_nothing(tmp_path):
    e = two_track_engine()
    try:
        e.set_parallel_graph(False)
        before = (e.graph_executor_report().parallel_effective, e.buffer_arena_report().reuse_enabled)
        said = []

        def progress(_):
            if said:
                return
            try:
                e.set_parallel_graph(True)
                said.append("accepted")
            except RuntimeError as refusal:
                said.append(str(refusal))

        render_rms(e, tmp_path / "x.wav", progress)
        after = (e.graph_executor_report().parallel_effective, e.buffer_arena_report().reuse_enabled)
        assert "rejected" in said[0] and after == before == (False, True), (said, before, after)
    finally:
        e.shutdown()


def render_nodes(e, path, ids):
    c = ze.RenderConfig()
    c.output_path, c.end_beat, c.tail_seconds = str(path), 2.0, 0.0
    c.source, c.selected_node_ids = ze.RenderSource.SelectedNodes, ids
    return ze.OfflineRenderer(e).render(c, None)


def test_a_node_made_by_a_command_still_queued_is_a_render_source(tmp_path):
    """A bus created (and fed) by commands still queued is in the graph the render takes: it renders, and an id
    nothing makes is refused as before, with its text."""
    e = two_track_engine()
    try:
        assert e.cmd_create_bus(200) and e.cmd_set_bus_send_level(0, 200, 1.0, False)
        r = render_nodes(e, tmp_path / "bus.wav", [200])
        assert r.success, r.error
        data, _ = ze.read_audio_file(str(tmp_path / "bus.wav"))
        assert np.abs(np.frombuffer(data, np.float32)).max() > 0.05, "the bus fed by the queued send is silent"
        assert e.cmd_remove_bus(200)
        r = render_nodes(e, tmp_path / "gone.wav", [200])
        assert (r.success, r.error) == (False, "Invalid render settings: node 200 is not in the graph")
    finally:
        e.shutdown()
