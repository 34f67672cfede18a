#include "engine/bindings/node_bindings.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/bindings/checked_class.h"
#include "engine/bindings/float_frames.h"
#include "engine/bindings/interpreter_lock.h"
#include "engine/bindings/timeline_bindings.h"
#include "engine/core/audio_engine.h"
#include "engine/graph/audio_buffer.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/master_strip.h"

namespace py = pybind11;

namespace zendri::bindings {

std::string routing_entry_repr(const BusRouting& entry) {
    return "<RoutingEntry src=" + std::to_string(entry.source_id) + " dst=" + std::to_string(entry.dest_id) +
           (entry.is_bus_source ? " bus_src>" : " strip_src>");
}

std::string bus_send_repr(const BusSend& send) {
    return "<BusSend strip=" + std::to_string(send.strip_index) + " bus=" + std::to_string(send.bus_id) +
           " level=" + fixed6(send.level) + (send.pre_fader ? " pre>" : " post>");
}

FieldWrite direct_move_of(const AudioNode& node) {
    AudioEngine* engine = AudioEngine::owning(node.host_mutex);
    return engine ? engine->direct_move() : FieldWrite::plain();
}

std::uint64_t resolve_width_anchor(std::uint32_t anchor, std::uint64_t slot_count) {
    return std::min<std::uint64_t>(anchor, slot_count);
}

void sfizz_node_handle_event(SfizzNode& node, const ScheduledEvent* event, std::uint64_t sample_offset) {
    if (!event) throw std::runtime_error("handle_event(): event must be a ScheduledEvent, not None");
    node.handle_event(*event, static_cast<std::size_t>(sample_offset), false);
}

void master_strip_set_width_value(MasterStrip& strip, float width) {
    strip.width_stage.set_width_value(width, direct_move_of(strip));
}

void master_strip_set_mid_gain_db(MasterStrip& strip, float mid_gain_db) {
    strip.width_stage.set_mid_gain_db(mid_gain_db, direct_move_of(strip));
}

void master_strip_set_side_gain_db(MasterStrip& strip, float side_gain_db) {
    strip.width_stage.set_side_gain_db(side_gain_db, direct_move_of(strip));
}

void master_strip_set_mono_maker_hz(MasterStrip& strip, float mono_maker_hz) {
    strip.width_stage.set_mono_maker_hz(mono_maker_hz, direct_move_of(strip));
}

void master_strip_set_width_state(MasterStrip& strip, bool enabled, float width, float mid_gain_db,
                                  float side_gain_db, float mono_maker_hz) {
    strip.width_stage.set_state(enabled, width, mid_gain_db, side_gain_db, mono_maker_hz, direct_move_of(strip));
}

void master_strip_set_loudness_enabled(MasterStrip& strip, bool on) { strip.set_loudness_enabled(on); }

std::int32_t master_strip_width_anchor_slot(const MasterStrip& strip) {
    return static_cast<std::int32_t>(strip.width_anchor_slot.load(std::memory_order_relaxed));
}

void master_strip_set_width_anchor_slot(MasterStrip& strip, std::int32_t slot) {
    direct_move_of(strip)(strip.width_anchor_slot, static_cast<std::uint32_t>(slot));
}

namespace {

constexpr const char* kProcessLayoutError =
    "process() expects a writable, C-contiguous (num_frames, 2) float32 array";

}  // namespace

void master_strip_process(MasterStrip& strip, const FloatFramesArg& buffer) {
    // Runs under the strip's owner hold (its meters and loudness state have
    // one writer at a time), so the interpreter may run meanwhile.
    const WritableStereoFrames view(buffer, kProcessLayoutError);
    AudioBuffer block{view.data(), view.frames(), 2};
    unlocked([&] { strip.process(block, view.frames()); });
}

void master_strip_set_gain(MasterStrip& strip, float gain) {
    module::check_gain(gain, "MasterStrip.gain");
    // The engine's own master: its one route orders the move against queued
    // ones and holds it while a render keeps the master gain.
    AudioEngine* engine = AudioEngine::owning(strip.host_mutex);
    if (engine && engine->master_strip_node() == &strip) {
        // Refused only while a render keeps the engine and the ring has no
        // room left to keep for the move, as a full ring refuses a command.
        if (!engine->move_master_gain(gain)) throw std::runtime_error("MasterStrip.gain: the command queue is full");
        return;
    }
    direct_move_of(strip)(strip.gain, gain);
}

}  // namespace zendri::bindings
