// The mixer and sampler node classes after the latency test node (channel
// effect input, metronome, sampler, master strip, channel strip), and the
// routing records, the sidechain source kinds and the bus.
#include <pybind11/pybind11.h>
#include "engine/bindings/interpreter_lock.h"
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "engine/bindings/node_bindings.h"
#include "engine/core/audio_engine.h"
#include "engine/module/module_body.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The mixer's published fields are atomics so that the audio thread and the
// control thread may touch them at once: a read is one relaxed access with no
// lock; a write, one relaxed store under the owner's hold, which a render
// refuses (it would change the file it writes).
template <class N, class T>
auto get_of(std::atomic<T> N::*field) {
    return [field](const N& n) { return (n.*field).load(relaxed); };
}
template <class N, class T>
auto set_of(std::atomic<T> N::*field) {
    return [field](N& n, T v) { (n.*field).store(v, relaxed); };
}
// A linear gain field: held to its bound as it is set.
template <class N>
auto gain_set_of(std::atomic<float> N::*field, const char* member) {
    return [field, member](N& n, float v) {
        check_gain(v, member);
        (n.*field).store(v, relaxed);
    };
}
// A field that queued engine commands set too: its setter is a direct move,
// which no command queued before it overwrites.
template <class N, class T>
auto get_of(OrderedField<T> N::*field) {
    return [field](const N& n) { return (n.*field).load(relaxed); };
}
template <class N>
auto gain_move_of(OrderedField<float> N::*field, const char* member) {
    return [field, member](N& n, float v) {
        check_gain(v, member);
        bindings::direct_move_of(n)(n.*field, v);
    };
}
template <class N>
auto pan_move_of(OrderedField<float> N::*field) {
    // Stored as given: the pan laws hold a value past -1..1 to its end.
    return [field](N& n, float v) { bindings::direct_move_of(n)(n.*field, v); };
}
// Mute or solo of a strip or a bus: on a track's strip or a bus the engine
// mixes, the engine's command's whole effect (the effect-input mute, the
// solo recompute) ordered as a direct move; on any other, the flag.
template <class N>
auto mute_solo_move_of(bool solo) {
    return [solo](N& n, bool on) {
        AudioEngine* engine = AudioEngine::owning(n.host_mutex);
        if (engine && engine->move_mute_or_solo(n, solo, on)) return;
        bindings::direct_move_of(n)(solo ? n.solo : n.muted, std::uint8_t{on});
    };
}
template <class N>
auto flag_get_of(OrderedField<std::uint8_t> N::*field) {
    return [field](const N& n) { return (n.*field).load(relaxed) != 0; };
}
template <class N>
auto flag_move_of(OrderedField<std::uint8_t> N::*field) {
    return [field](N& n, bool on) { bindings::direct_move_of(n)(n.*field, std::uint8_t{on}); };
}
template <class N>
auto flag_get_of(std::atomic<std::uint8_t> N::*field) {
    return [field](const N& n) { return (n.*field).load(relaxed) != 0; };
}
// The solo mute of a strip or a bus: on one an engine mixes, the engine
// derives it from the solos (a write would be undone by the next solo, and
// beside a stream silence or unsilence what plays), so it is refused there;
// any other keeps its plain flag.
template <class N>
auto solo_mute_set_of(const char* name) {
    return [name](N& n, bool on) {
        if (AudioEngine::owning(n.host_mutex))
            throw std::runtime_error(std::string(name) +
                                     " is kept by the engine from the solos of its strips and buses: set solo instead");
        n.effectively_muted.store(on ? 1 : 0, relaxed);
    };
}

template <class N>
void def_meters(Class<N, AudioNode>& c) {
    c.def_property_readonly("peak_left", lock_free, [](const N& n) { return n.meter.peak_left.load(relaxed); })
        .def_property_readonly("peak_right", lock_free, [](const N& n) { return n.meter.peak_right.load(relaxed); })
        .def_property_readonly("rms_left", lock_free, [](const N& n) { return n.meter.rms_left.load(relaxed); })
        .def_property_readonly("rms_right", lock_free, [](const N& n) { return n.meter.rms_right.load(relaxed); });
}

template <class N>
void def_mute_flags(Class<N, AudioNode>& c, const char* effectively_muted_name) {
    c.def_property("muted", locked_queued, flag_get_of(&N::muted), mute_solo_move_of<N>(false))
        .def_property("solo", locked_queued, flag_get_of(&N::solo), mute_solo_move_of<N>(true))
        .def_property("effectively_muted", locked_queued, flag_get_of(&N::effectively_muted),
                      solo_mute_set_of<N>(effectively_muted_name));
}

template <class N>
void def_latencies(Class<N, AudioNode>& c) {
    c.def_property_readonly("insert_latency", locked, [](const N& n) { return n.insert_latency; })
        .def_property_readonly("compensation_delay", locked, [](const N& n) { return n.compensation_delay; });
}

void register_channel_fx_node(py::module_& m) {
    // Only the engine makes these: one per track, in front of its inserts.
    Class<ChannelFxNode, AudioNode> c(m, "ChannelFxNode");
    def_latencies(c);
}

void register_metronome(py::module_& m) {
    Class<Metronome, AudioNode>(m, "Metronome")
        .def(py::init<>())
        .def_property("enabled", locked, flag_get_of(&Metronome::enabled), flag_move_of(&Metronome::enabled))
        .def_property("volume", locked, get_of(&Metronome::volume), gain_move_of(&Metronome::volume, "Metronome.volume"))
        .def_property_readonly("time_sig_numerator", locked, [](const Metronome& n) { return n.beats_per_bar; })
        .def_property_readonly("time_sig_denominator", locked, [](const Metronome& n) { return n.beat_unit; });
}

void register_sfizz_node(py::module_& m) {
    Class<SfizzNode, AudioNode>(m, "SfizzNode")
        .def(py::init<>())
        .def("load_sfz", locked, &SfizzNode::load_sfz, py::arg("path"), "Load an SFZ file. Returns true on success.")
        .def("wait_for_background_loading_for_test", locked_read, &SfizzNode::wait_for_background_loading_for_test,
             bindings::Released(),
             "Wait for setup-time sample loading in deterministic tests. Call only while playback is stopped.")
        .def("hold_bank_in_ram_for_test", locked, &SfizzNode::hold_bank_in_ram_for_test,
             bindings::Released(),
             "Hold the whole bank in RAM, as an offline bounce does, so a capture faster than real time never "
             "outruns sample streaming. Call only while playback is stopped.")
        .def(
            "set_offline_whole_bank_for_test", locked, [](SfizzNode& n, bool enabled) { n.offline_whole_bank = enabled; },
            py::arg("enabled"),
            "Test seam (backlog #10): make this node's offline renders decode the whole bank before the first "
            "block, as they did before first-use residency. Call only while no render runs.")
        .def(
            "prepare", locked,
            [](SfizzNode& n, std::uint64_t max_frames, double sample_rate) {
                // Bounded before anything is sized by them: a block of 2^31 frames would take gigabytes.
                if (max_frames < 1 || max_frames > kMaxNodeBlockFrames)
                    throw std::invalid_argument("SfizzNode.prepare: max_frames must be 1.." +
                                                std::to_string(kMaxNodeBlockFrames));
                check_sample_rate(sample_rate, "SfizzNode.prepare");
                n.prepare(static_cast<std::size_t>(max_frames), sample_rate);
            },
            py::arg("max_frames"), py::arg("sample_rate"),
            "Prepare internal buffers and configure sample rate / block size.")
        .def_property(
            "gain", locked, [](const SfizzNode& n) { return n.gain; },
            [](SfizzNode& n, float gain) {
                check_gain(gain, "SfizzNode.gain");
                n.set_gain(gain);
            })
        .def("all_sound_off", locked_queued, &SfizzNode::all_sound_off, "Silence all voices immediately.")
        .def("handle_event", locked_queued, &bindings::sfizz_node_handle_event, py::arg("event"), py::arg("sample_offset"),
             "Queue a MIDI event for processing.")
        .def_property_readonly("is_loaded", locked, [](const SfizzNode& n) { return n.loaded; })
        .def_property_readonly("sfz_path", locked, [](const SfizzNode& n) { return n.sfz_path; });
}

void register_master_strip(py::module_& m) {
    using S = MasterStrip;
    Class<S, AudioNode> c(m, "MasterStrip");
    c.def(py::init<>())
        .def_property("gain", locked_routed, get_of(&S::gain), &bindings::master_strip_set_gain)
        .def_property_readonly("cur_gain", locked, [](const S& s) { return s.current_gain; })
        .def_property_readonly("guarded_samples", lock_free, get_of(&S::guarded_samples))
        .def("snap_gain", locked, &S::snap_gain);
    def_meters(c);
    c.def_property("loudness_enabled", lock_free, flag_get_of(&S::loudness_enabled), &bindings::master_strip_set_loudness_enabled)
        .def("request_loudness_reset", lock_free, &S::request_loudness_reset,
             "Restart the integrated measurement + gating history + true peak (applied by the audio thread at its "
             "next process()).")
        .def_property_readonly("momentary_lufs", lock_free, [](const S& s) { return s.shown_loudness(s.momentary_lufs, -120.0f); })
        .def_property_readonly("short_term_lufs", lock_free, [](const S& s) { return s.shown_loudness(s.short_term_lufs, -120.0f); })
        .def_property_readonly("integrated_lufs", lock_free, [](const S& s) { return s.shown_loudness(s.integrated_lufs, -120.0f); })
        .def_property_readonly("true_peak", lock_free, [](const S& s) { return s.shown_loudness(s.true_peak, 0.0f); })
        .def("set_width_value", locked_queued, &bindings::master_strip_set_width_value, py::arg("width"))
        .def("set_mid_gain_db", locked_queued, &bindings::master_strip_set_mid_gain_db, py::arg("mid_gain_db"))
        .def("set_side_gain_db", locked_queued, &bindings::master_strip_set_side_gain_db, py::arg("side_gain_db"))
        .def("set_mono_maker_hz", locked_queued, &bindings::master_strip_set_mono_maker_hz, py::arg("mono_maker_hz"))
        .def(
            "set_sample_rate", locked,
            [](S& s, double sample_rate) {
                // The stage's filter and smoothing are sized from it.
                check_sample_rate(sample_rate, "MasterStrip.set_sample_rate");
                s.set_sample_rate(sample_rate);
            },
            py::arg("sample_rate"))
        .def("set_width_state", locked_queued, &bindings::master_strip_set_width_state, py::arg("enabled"), py::arg("width"),
             py::arg("mid_gain_db"), py::arg("side_gain_db"), py::arg("mono_maker_hz"))
        .def("set_width_anchor_slot", locked_queued, &bindings::master_strip_set_width_anchor_slot, py::arg("slot"))
        .def_property_readonly("width_anchor_slot", lock_free, &bindings::master_strip_width_anchor_slot)
        .def("process", locked, &bindings::master_strip_process, py::arg("buffer"),
             "Process an interleaved stereo float32 (num_frames, 2) buffer in place through the real master-strip "
             "path (plugin chain split around the native width stage, then gain + metering).");
}

void register_channel_strip(py::module_& m) {
    using S = ChannelStrip;
    Class<S, AudioNode> c(m, "ChannelStrip");
    c.def(py::init<>())
        .def_property("gain", locked_queued, get_of(&S::gain), gain_move_of(&S::gain, "ChannelStrip.gain"))
        .def_property("pan", locked_queued, get_of(&S::pan), pan_move_of(&S::pan));
    def_mute_flags(c, "ChannelStrip.effectively_muted");
    // The strip keeps its channel in 32 unsigned bits; Python sees it signed,
    // and a negative channel (no channel) reads back as written.
    c.def_property(
        "midi_channel", locked_queued, [](const S& s) { return static_cast<std::int32_t>(s.midi_channel.load(relaxed)); },
        [](S& s, std::int32_t channel) { s.midi_channel.store(static_cast<std::uint32_t>(channel), relaxed); });
    def_meters(c);
    def_latencies(c);
}

}  // namespace

void register_mixer_nodes(py::module_& m) {
    register_channel_fx_node(m);
    register_metronome(m);
    register_sfizz_node(m);
    register_master_strip(m);
    def_checked(m, "resolve_width_anchor", &bindings::resolve_width_anchor, py::arg("anchor"), py::arg("slot_count"));
    register_channel_strip(m);
}

void register_routing(py::module_& m) {
    // The engine's routing row; the host knows it as a routing entry.
    Class<BusRouting>(m, "RoutingEntry", value_class)
        .def(py::init<>())
        .def(py::init([](std::uint32_t source_id, std::uint32_t dest_id, bool is_bus_source) {
                 return BusRouting{source_id, dest_id, is_bus_source};
             }),
             py::arg("source_id"), py::arg("dest_id"), py::arg("is_bus_source"))
        .def_readwrite("source_id", &BusRouting::source_id)
        .def_readwrite("dest_id", &BusRouting::dest_id)
        .def_readwrite("is_bus_source", &BusRouting::is_bus_source)
        .def("__repr__", &bindings::routing_entry_repr);

    using Source = bindings::SidechainSourceType;
    Enum<Source>(m, "SidechainSourceType")
        .value("NoSidechain", Source::NoSidechain)
        .value("ChannelStrip", Source::ChannelStrip)
        .value("Bus", Source::Bus);

    Class<BusSend>(m, "BusSend", value_class)
        .def(py::init<>())
        .def(py::init([](std::uint32_t strip_index, std::uint32_t bus_id, float level, bool pre_fader) {
                 check_gain(level, "BusSend");
                 return BusSend{strip_index, bus_id, level, pre_fader};
             }),
             py::arg("strip_index"), py::arg("bus_id"), py::arg("level"), py::arg("pre_fader"))
        .def_readwrite("strip_index", &BusSend::strip_index)
        .def_readwrite("bus_id", &BusSend::bus_id)
        .def_property(
            "level", [](const BusSend& s) { return s.level; },
            [](BusSend& s, float level) {
                check_gain(level, "BusSend.level");
                s.level = level;
            })
        .def_readwrite("pre_fader", &BusSend::pre_fader)
        .def("__repr__", &bindings::bus_send_repr);

    using B = BusNode;
    Class<B, AudioNode> c(m, "BusNode");
    c.def(py::init<>())
        .def_property("gain", locked_queued, get_of(&B::gain), gain_move_of(&B::gain, "BusNode.gain"))
        .def_property("pan", locked_queued, get_of(&B::pan), pan_move_of(&B::pan));
    def_mute_flags(c, "BusNode.effectively_muted");
    c.def_property(
        "label", locked, [](const B& b) { return b.label; }, [](B& b, const std::string& text) { b.label = text; });
    def_meters(c);
    c.def_property_readonly("sidechain_source_type", locked,
                            [](const B& b) { return static_cast<Source>(b.sidechain_source_type); })
        .def_property_readonly("sidechain_source_id", locked, [](const B& b) { return b.sidechain_source_id; });
    def_latencies(c);
}

}  // namespace zendri::module
