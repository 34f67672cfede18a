#pragma once
// Bodies of the mixer and sampler node members that do more than read or
// write one field, and the routing records' representations, kept apart from
// the registration so they can be tested and reused.
#include "engine/bindings/float_frames.h"
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "engine/bindings/node_exposure.h"

#include <cstdint>
#include <string>

#include "engine/timeline/ordered_field.h"
#include "engine/timeline/scheduled_event.h"

namespace zendri {
class AudioNode;
class MasterStrip;
class SfizzNode;
struct BusRouting;
struct BusSend;
}  // namespace zendri

namespace zendri::bindings {

// The kind of source keying a bus's sidechain, as the bus stores it in one
// byte (the mixer keeps the raw byte; this gives it names for Python).
enum class SidechainSourceType : std::uint8_t { NoSidechain = 0, ChannelStrip = 1, Bus = 2 };
static_assert(sizeof(SidechainSourceType) == 1);

std::string routing_entry_repr(const BusRouting& entry);
std::string bus_send_repr(const BusSend& send);

// The width stage runs after at most `slot_count` master inserts.
// How a direct setter writes a mixer field of `node` that queued commands set
// too: as a move numbered by the engine that owns the node, which no command
// queued before it overwrites; plainly for a node no engine owns. Under the
// owner's hold.
FieldWrite direct_move_of(const AudioNode& node);

std::uint64_t resolve_width_anchor(std::uint32_t anchor, std::uint64_t slot_count);

// None in place of the event is refused with RuntimeError, as the module
// refuses a missing record wherever one is required.
void sfizz_node_handle_event(SfizzNode& node, const ScheduledEvent* event, std::uint64_t sample_offset);

void master_strip_set_width_value(MasterStrip& strip, float width);
void master_strip_set_mid_gain_db(MasterStrip& strip, float mid_gain_db);
void master_strip_set_side_gain_db(MasterStrip& strip, float side_gain_db);
void master_strip_set_mono_maker_hz(MasterStrip& strip, float mono_maker_hz);
void master_strip_set_width_state(MasterStrip& strip, bool enabled, float width, float mid_gain_db,
                                  float side_gain_db, float mono_maker_hz);
// Switching on from off asks the processing side for a fresh measurement;
// switching off writes no reading (the readings show none while off).
void master_strip_set_loudness_enabled(MasterStrip& strip, bool on);
// The anchor slot is stored as 32 bits; -1 (all bits set) places the width
// stage after every insert.
std::int32_t master_strip_width_anchor_slot(const MasterStrip& strip);
void master_strip_set_width_anchor_slot(MasterStrip& strip, std::int32_t slot);

// Interleaved stereo frames processed in place, in the caller's own float32
// array. Anything else (another dtype, a nested list, a strided view) is
// refused with ValueError before any sample is touched: a converted copy
// would be processed and reported as done where the caller never sees it.
void master_strip_process(MasterStrip& strip, const FloatFramesArg& buffer);
void master_strip_set_gain(MasterStrip& strip, float gain);

}  // namespace zendri::bindings
