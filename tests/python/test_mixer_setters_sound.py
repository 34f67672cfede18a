"""The pan setters of the engine's strips and buses: a pan past -1..1 is refused by every member that sets one."""
import pytest

import zendri_engine as ze

PAN_SETTERS = {
    "ChannelStrip.pan": (lambda e, bus, v: setattr(e.channel_strip(0), "pan", v), lambda e, bus: e.channel_strip(0).pan),
    "BusNode.pan": (lambda e, bus, v: setattr(e.bus_by_id(bus), "pan", v), lambda e, bus: e.bus_by_id(bus).pan),
    "cmd_set_channel_pan": (lambda e, bus, v: e.cmd_set_channel_pan(0, v), lambda e, bus: e.channel_strip(0).pan),
    "cmd_set_bus_pan": (lambda e, bus, v: e.cmd_set_bus_pan(bus, v), lambda e, bus: e.bus_by_id(bus).pan),
}


@pytest.mark.parametrize("member", PAN_SETTERS)
def test_a_pan_past_its_range_is_refused_and_its_ends_are_taken(member):
    put, read = PAN_SETTERS[member]
    e = ze.AudioEngine()
    try:
        e.set_channel_strip_count(1)
        e.setup_track_nodes(1)
        bus = e.next_bus_id
        assert e.cmd_create_bus(bus, "A")
        e.flush_command_queue()
        for value in (1.0001, 3.0, 5.0, -1.5, 1e30, -1e30):
            with pytest.raises(ValueError, match="pan must be within -1..1"):
                put(e, bus, value)
            e.flush_command_queue()
            assert read(e, bus) == 0.0, f"{member}({value}) changed the pan"
        for value in (-1.0, 1.0):
            put(e, bus, value)
            e.flush_command_queue()
            assert read(e, bus) == value
    finally:
        e.shutdown()
