// AudioEngine members: track mixing, master strip, track samplers, buses, sends and routing.
#include <pybind11/stl.h>

#include <cstdint>
#include <tuple>
#include <string>
#include <vector>

#include "engine/bindings/mixing_bindings.h"
#include "engine/bindings/node_bindings.h"
#include "engine/module/bind_engine.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Strings = std::vector<std::string>;
using Mask = std::vector<std::uint8_t>;

// With reference_internal, pybind11 hands Python a handle that does not own the object and keeps
// the engine alive for as long as that handle lives. The getters for strips, nodes and buses need
// it because the engine owns what they return; under a policy that takes ownership, Python would
// delete a live strip when its handle was collected. A null pointer comes out as None.
constexpr auto engine_ref = py::return_value_policy::reference_internal;
// Members that can wait on the engine's control mutex, the graph lock or the
// callback let other Python threads run meanwhile.
using released = bindings::Released;

// A queued command: the host learns whether it was queued (false: the ring
// was full and the command was dropped, counted in commands_dropped).
template <class... A>
auto queued(bool (AudioEngine::*command)(A...)) {
    // The lambda spells out the engine and then the command's own parameter types, taken from the
    // member pointer, so pybind11 can read the Python signature from it. Deduction needs a
    // non-const member that returns bool and whose name is not overloaded.
    return [command](AudioEngine& e, A... args) { return (e.*command)(args...); };
}
// A command whose argument `At` (from 0) passes `check` first.
template <std::size_t At, class... A>
auto queued_checked(bool (AudioEngine::*command)(A...), void (*check)(double, const char*), const char* member) {
    // The name is kept as a bare pointer, not copied, and is read again on later calls, so it must
    // outlive the binding. String literals, as passed throughout this list, do.
    return [command, check, member](AudioEngine& e, A... args) {
        // The tuple holds references, so picking one argument copies none of the others. Widening
        // to double lets one check signature serve float and double commands. The check returns
        // void, so it can refuse a value only by throwing, and the command on the next line is
        // then not reached.
        check(static_cast<double>(std::get<At>(std::forward_as_tuple(args...))), member);
        return (e.*command)(args...);
    };
}
// A linear gain, held to its bound.
template <std::size_t At, class... A>
auto queued_gain(bool (AudioEngine::*command)(A...), const char* member) {
    // At counts the command's own arguments and leaves out the engine. For
    // cmd_set_channel_gain(track_index, gain) it is 1, for cmd_set_master_gain(gain) it is 0. A
    // wrong index still compiles as long as that argument converts to double: 0 in the first case
    // would hold the track number to the gain bound and let the gain through unchecked. Recount
    // whenever a command gains or loses a parameter.
    return queued_checked<At>(command, &check_gain, member);
}

}  // namespace

// Nothing is bound here. Each entry pairs a number with a function that adds a member once it is
// called with the Python class. The numbers form one series shared with the other lists: this one
// holds 48 to 72 and 99 to 110, engine_bus_members starts at 73, and engine_plugin_members holds
// 86 between two bus entries. Look at those lists too before choosing a number for a new member.
void engine_mixing_members(EngineMembers& out) {
    out.emplace_back(48, [](EngineClass& c) {
        // Begin, set and end are registered without argument names, so whatever they take is
        // passed by position from Python.
        c.def_unchecked("begin_track_mix_gesture", locked, &bindings::audio_engine_begin_track_mix_gesture);
    });
    out.emplace_back(49, [](EngineClass& c) {
        c.def_unchecked("set_track_mix_gesture", locked, &bindings::audio_engine_set_track_mix_gesture);
    });
    out.emplace_back(50, [](EngineClass& c) {
        c.def_unchecked("end_track_mix_gesture", locked, &bindings::audio_engine_end_track_mix_gesture);
    });
    out.emplace_back(51, [](EngineClass& c) {
        c.def("clear_track_mix_gestures", locked, &bindings::audio_engine_clear_track_mix_gestures);
    });
    out.emplace_back(52, [](EngineClass& c) {
        // The gain is argument 1 and is checked before the command is queued. The track index is
        // not examined at this layer.
        c.def("cmd_set_channel_gain", locked, queued_gain<1>(&AudioEngine::cmd_set_channel_gain, "cmd_set_channel_gain"), py::arg("track_index"),
              py::arg("gain"));
    });
    out.emplace_back(53, [](EngineClass& c) {
        // Pan is not a linear gain, so it goes through plain queued and no bound is applied to it
        // here.
        c.def("cmd_set_channel_pan", locked, queued(&AudioEngine::cmd_set_channel_pan), py::arg("track_index"),
              py::arg("pan"));
    });
    out.emplace_back(54, [](EngineClass& c) {
        // Mute and solo travel together in one call, unlike the single-track commands registered
        // as 56 and 57, which send one flag for one track.
        c.def("cmd_set_track_audibility", locked, &AudioEngine::cmd_set_track_audibility, py::arg("muted"), py::arg("solo"),
              py::arg("expected_layout"));
    });
    out.emplace_back(55, [](EngineClass& c) {
        c.def("track_audibility_status", locked, [](const AudioEngine& e) {
            // The status is copied element by element into a vector, which pybind11/stl.h turns
            // into a Python list. The list is a snapshot: it does not follow later changes, and
            // writing to it does not reach the engine.
            const auto status = e.track_audibility_status();
            return std::vector<u64>(status.begin(), status.end());
        });
    });
    out.emplace_back(56, [](EngineClass& c) {
        c.def("cmd_set_channel_mute", locked, queued(&AudioEngine::cmd_set_channel_mute), py::arg("track_index"),
              py::arg("muted"));
    });
    out.emplace_back(57, [](EngineClass& c) {
        c.def("cmd_set_channel_solo", locked, queued(&AudioEngine::cmd_set_channel_solo), py::arg("track_index"),
              py::arg("solo"));
    });
    out.emplace_back(58, [](EngineClass& c) {
        c.def("cmd_set_master_gain", locked, queued_gain<0>(&AudioEngine::cmd_set_master_gain, "cmd_set_master_gain"), py::arg("gain"));
    });
    out.emplace_back(59, [](EngineClass& c) {
        // One command carries all six values, so a full ring drops them together and cannot leave
        // a new width beside an old mono_maker_hz. There are no defaults, so the caller has to
        // send the complete state each time.
        c.def("cmd_set_master_width_state", locked, queued(&AudioEngine::cmd_set_master_width_state), py::arg("enabled"),
              py::arg("width"), py::arg("mid_gain_db"), py::arg("side_gain_db"), py::arg("mono_maker_hz"),
              py::arg("anchor_slot"));
    });
    out.emplace_back(60, [](EngineClass& c) {
        // Moves the anchor without resending the other five values that cmd_set_master_width_state
        // asks for.
        c.def("cmd_set_master_width_anchor_slot", locked, queued(&AudioEngine::cmd_set_master_width_anchor_slot),
              py::arg("anchor_slot"));
    });
    out.emplace_back(61, [](EngineClass& c) {
        // The lambda fixes the Python side at an unsigned 64-bit count, so a negative number fails
        // conversion before the engine is entered. It returns nothing, so Python receives None.
        c.def(
            "set_channel_strip_count", locked, [](AudioEngine& e, u64 count) { e.set_channel_strip_count(count); },
            py::arg("count"), released());
    });
    out.emplace_back(62, [](EngineClass& c) {
        c.def(
            "prepare_track_nodes", locked,
            [](AudioEngine& e, u64 count, const Mask& mask, const Strings& paths, const Strings& effect_paths) {
                // The mask and paths have already been converted to C++ vectors when the
                // interpreter lock is let go, so this work touches no Python objects. A mask
                // element must fit a byte: 300 fails conversion with a TypeError and the engine is
                // not called.
                return e.prepare_track_nodes(count, mask, paths, effect_paths);
            },
            py::arg("count"), py::arg("sfz_mask") = Mask{}, py::arg("sfz_paths") = Strings{},
            py::arg("effect_sfz_paths") = Strings{}, released(),
            "A1a: build prospective sampled track nodes and strip growth objects off-graph; matching "
            "setup_track_nodes consumes them.");
    });
    out.emplace_back(63, [](EngineClass& c) {
        c.def("discard_prepared_sfz_nodes", locked, &AudioEngine::discard_prepared_sfz_nodes, released(),
              "Discard detached/retired A1 SFZ generations on the control thread.");
    });
    out.emplace_back(64, [](EngineClass& c) {
        c.def(
            "setup_track_nodes", locked,
            [](AudioEngine& e, u64 count, const Mask& mask, const Strings& paths) {
                // Unlike prepare_track_nodes, this takes no effect banks. To have objects prepared
                // earlier consumed, call it with the count, mask and paths they were prepared for.
                e.setup_track_nodes(count, mask, paths);
            },
            py::arg("count"), py::arg("sfz_mask") = Mask{}, py::arg("sfz_paths") = Strings{}, released());
    });
    out.emplace_back(65, [](EngineClass& c) {
        c.def(
            "cmd_setup_track_nodes", locked,
            [](AudioEngine& e, u64 count, const Mask& mask, const Strings& paths) {
                // Despite the cmd_ prefix this does not go through queued: the lambda returns
                // nothing, so Python gets None and cannot read a queue result from it.
                e.cmd_setup_track_nodes(count, mask, paths);
            },
            py::arg("count"), py::arg("sfz_mask") = Mask{}, py::arg("sfz_paths") = Strings{}, released());
    });
    out.emplace_back(66, [](EngineClass& c) {
        c.def("cmd_ensure_track_sfizz", locked, &bindings::audio_engine_cmd_ensure_track_sfizz, py::arg("track_index"),
              py::arg("sfz_path") = std::string(), released(),
              "memory_efficiency.md S1: lazily (re)create + load the track's fallback SfizzNode from the selected "
              "bank and wire it as the track's source (unless an instrument plugin holds that role). Call when a "
              "track switches back to GM. S4: a non-empty sfz_path overrides the global bank (thin per-track bank) "
              "and reloads a node serving a different path.");
    });
    out.emplace_back(67, [](EngineClass& c) {
        c.def("cmd_ensure_preview_sfizz", locked, &AudioEngine::cmd_ensure_preview_sfizz,
              "S2: recreate the selected-bank fallback only when no per-track routing exists. Returns False for a "
              "routed project.");
    });
    out.emplace_back(68, [](EngineClass& c) {
        c.def("cmd_select_sfz_bank", locked, &AudioEngine::cmd_select_sfz_bank, py::arg("path"),
              "S2: select a readable bank before track setup without creating a global synth. Returns False after "
              "routing exists.");
    });
    out.emplace_back(69, [](EngineClass& c) {
        c.def_property_readonly("channel_strip_count", locked,
                                [](const AudioEngine& e) { return static_cast<u64>(e.channel_strip_count()); });
    });
    out.emplace_back(70, [](EngineClass& c) {
        // pybind11 passes the class object to the getter of a static property, which is why the
        // lambda takes an argument it ignores. The value needs no engine instance, so
        // AudioEngine.max_tracks can be read before one is built, and no lock is needed.
        c.def_property_readonly_static("max_tracks", lock_free, [](const py::object&) { return bindings::audio_engine_max_tracks(); });
    });
    out.emplace_back(71, [](EngineClass& c) {
        // The handle keeps the engine alive, not the strip itself, so fetch it again after
        // changing the strip count instead of storing it.
        c.def(
            "channel_strip", locked, [](const AudioEngine& e, u64 index) { return e.channel_strip(index); },
            py::arg("index"), engine_ref);
    });
    out.emplace_back(72, [](EngineClass& c) {
        c.def(
            "channel_fx_node", locked, [](const AudioEngine& e, u64 index) { return e.channel_fx_node(index); },
            py::arg("index"), engine_ref);
    });
    out.emplace_back(99, [](EngineClass& c) {
        // The getter is built by hand as a cpp_function so that engine_ref sits on the callable
        // that casts the node pointer. The lambda reaches the engine through e.ptr, as
        // master_strip below does.
        c.def_property_readonly(
            "sfizz_node", locked,
            py::cpp_function(
                checked_detail::hold_owner<AudioEngine>(
                    [](checked_detail::Constructed<const AudioEngine> e) { return e.ptr->preview_sampler_node(); }),
                engine_ref),
            "Zero-track preview SfizzNode, or None after per-track routing exists.");
    });
    out.emplace_back(100, [](EngineClass& c) {
        c.def_property_readonly("selected_sfz_path", locked, &bindings::audio_engine_selected_sfz_path,
                                "The selected source bank even after the global preview node is retired.");
    });
    out.emplace_back(101, [](EngineClass& c) {
        c.def("track_sfizz_node", locked, &bindings::audio_engine_track_sfizz_node, py::arg("index"), engine_ref,
              "Get the per-track SfizzNode by track index (for preview routing).");
    });
    out.emplace_back(102, [](EngineClass& c) {
        c.def("track_effect_sfizz_node", locked, &bindings::audio_engine_track_effect_sfizz_node, py::arg("index"),
              engine_ref, "E3: the track's effect SfizzNode (GP5 effectChannel), or None.");
    });
    out.emplace_back(103, [](EngineClass& c) {
        // Takes the same track and path as cmd_set_track_effect_sfz, but is registered with
        // released(), so other Python threads keep running while the bank is parsed.
        c.def("prepare_track_effect_sfz", locked, &AudioEngine::prepare_track_effect_sfz, py::arg("track_index"),
              py::arg("path"), released(), "A1: parse a detached effect SfizzNode for later publication.");
    });
    out.emplace_back(104, [](EngineClass& c) {
        c.def("cmd_set_track_effect_sfz", locked, &AudioEngine::cmd_set_track_effect_sfz, py::arg("track_index"),
              py::arg("path"),
              "E3: lazily create/load the track's effect SfizzNode and wire it into the track's channel chain. "
              "Same-path calls are cheap no-ops. Returns False if the load failed or the track does not exist.");
    });
    out.emplace_back(105, [](EngineClass& c) {
        c.def("cmd_clear_track_effect_sfz", locked, &AudioEngine::cmd_clear_track_effect_sfz, py::arg("track_index"),
              "E3: tear down the track's effect SfizzNode (no-op if absent).");
    });
    out.emplace_back(106, [](EngineClass& c) {
        // No argument has a default, so changing one reverb or chorus value means sending the
        // whole layer again. pybind11 matches these names to the function's parameters by
        // position: swapping two of them still compiles and silently exchanges what the keywords
        // mean.
        c.def("cmd_set_track_space", locked, &bindings::audio_engine_cmd_set_track_space, py::arg("track_index"),
              py::arg("enabled"), py::arg("reverb_send"), py::arg("reverb_level"), py::arg("reverb_room"),
              py::arg("reverb_damp"), py::arg("reverb_width"), py::arg("chorus_enabled"), py::arg("chorus_level"),
              py::arg("chorus_depth_ms"), py::arg("chorus_rate_hz"), py::arg("chorus_voices"), released(),
              "E5: set the track's sfizz space layer (Freeverb reverb + optional chorus) on the main AND effect "
              "SfizzNodes. Non-structural; cheap no-op when unchanged. Returns False if the track does not exist.");
    });
    out.emplace_back(107, [](EngineClass& c) {
        c.def("load_default_sfz", locked, &AudioEngine::load_default_sfz, py::arg("base_dir"));
    });
    out.emplace_back(108, [](EngineClass& c) {
        c.def("cmd_load_sfz_bank", locked, &AudioEngine::cmd_load_sfz_bank, py::arg("path"), py::arg("sfz_paths") = Strings{},
              released(),
              "A1b/L2/S2: prepare replacement sampled nodes off-graph and publish same-ID pointers at a callback "
              "boundary without forced silence. Returns False (bank unchanged) when a render session is active or "
              "preparation fails.");
    });
    out.emplace_back(109, [](EngineClass& c) {
        // A host can read this before a call that publishes banks and compare it afterwards: a
        // changed value means a generation has completed at a callback boundary.
        c.def_property_readonly("sfz_publication_generation", locked, &bindings::audio_engine_sfz_publication_generation,
                                "Completed A1 callback-boundary SFZ generations.");
    });
    out.emplace_back(110, [](EngineClass& c) {
        // Follows the sfizz_node getter: the policy is attached to the cpp_function, and Python
        // gets a handle to a strip the engine keeps owning.
        c.def_property_readonly(
            "master_strip", locked,
            py::cpp_function(
                checked_detail::hold_owner<AudioEngine>(
                    [](checked_detail::Constructed<const AudioEngine> e) { return e.ptr->master_strip_node(); }),
                engine_ref));
    });
}

// Fills 73 to 93 of the shared series except 86, which engine_plugin_members supplies. Most edits
// here go through queued or queued_gain, so their bool speaks for the queue and a host that
// ignores False loses the change. The read-backs at the end let it see what the engine holds.
void engine_bus_members(EngineMembers& out) {
    out.emplace_back(73, [](EngineClass& c) {
        // The caller chooses the id, which has no default; next_bus_id offers one. The label may
        // be left out.
        c.def("cmd_create_bus", locked, queued(&AudioEngine::cmd_create_bus), py::arg("bus_id"),
              py::arg("label") = std::string(), released());
    });
    out.emplace_back(74, [](EngineClass& c) {
        c.def("cmd_remove_bus", locked, queued(&AudioEngine::cmd_remove_bus), py::arg("bus_id"));
    });
    out.emplace_back(75, [](EngineClass& c) {
        c.def("cmd_set_bus_gain", locked, queued_gain<1>(&AudioEngine::cmd_set_bus_gain, "cmd_set_bus_gain"), py::arg("bus_id"), py::arg("gain"));
    });
    out.emplace_back(76, [](EngineClass& c) {
        c.def("cmd_set_bus_pan", locked, queued(&AudioEngine::cmd_set_bus_pan), py::arg("bus_id"), py::arg("pan"));
    });
    out.emplace_back(77, [](EngineClass& c) {
        c.def("cmd_set_bus_mute", locked, queued(&AudioEngine::cmd_set_bus_mute), py::arg("bus_id"), py::arg("muted"));
    });
    out.emplace_back(78, [](EngineClass& c) {
        c.def("cmd_set_bus_solo", locked, queued(&AudioEngine::cmd_set_bus_solo), py::arg("bus_id"), py::arg("solo"));
    });
    out.emplace_back(79, [](EngineClass& c) {
        // The level is argument 2, after the strip and the bus, and is checked as a linear gain.
        // Leaving out pre_fader asks for a send taken after the fader.
        c.def("cmd_set_bus_send_level", locked, queued_gain<2>(&AudioEngine::cmd_set_bus_send_level, "cmd_set_bus_send_level"), py::arg("strip_index"),
              py::arg("bus_id"), py::arg("level"), py::arg("pre_fader") = false, released());
    });
    out.emplace_back(80, [](EngineClass& c) {
        c.def("cmd_set_routing", locked, queued(&AudioEngine::cmd_set_routing), py::arg("source_id"), py::arg("dest_id"),
              py::arg("is_bus_source"));
    });
    out.emplace_back(81, [](EngineClass& c) {
        // Takes the same three arguments as cmd_set_routing, so pass the is_bus_source the route
        // was made with; the flag tells whether source_id names a bus.
        c.def("cmd_remove_routing", locked, queued(&AudioEngine::cmd_remove_routing), py::arg("source_id"),
              py::arg("dest_id"), py::arg("is_bus_source"));
    });
    out.emplace_back(82, [](EngineClass& c) {
        c.def("clear_routing_state", locked, &AudioEngine::clear_routing_state, released(),
              "Drop every route and send and restore each source's master baseline. Direct graph mutation: "
              "silences the callback itself on a live stream (#79), rejected during an offline render.");
    });
    out.emplace_back(83, [](EngineClass& c) {
        c.def(
            "cmd_set_bus_sidechain", locked,
            [](AudioEngine& e, u32 bus_id, bindings::SidechainSourceType source_type, u32 source_id) {
                // Python passes the enum, which keeps bare numbers out of its interface, and the
                // cast narrows it to the byte the engine's command expects.
                return e.cmd_set_bus_sidechain(bus_id, static_cast<u8>(source_type), source_id);
            },
            py::arg("bus_id"), py::arg("source_type"), py::arg("source_id"));
    });
    out.emplace_back(84, [](EngineClass& c) {
        // The gain is argument 3, after the two ids and the destination input. It is checked
        // before connect is looked at, so a call with connect=False is also refused for a gain out
        // of bounds; leave the gain at its default when disconnecting. The default input is 1, not
        // 0.
        c.def("cmd_set_sidechain_route", locked, queued_gain<3>(&AudioEngine::cmd_set_sidechain_route, "cmd_set_sidechain_route"), py::arg("source_id"),
              py::arg("dest_id"), py::arg("dest_input") = u8{1}, py::arg("gain") = 1.0f, py::arg("connect") = true);
    });
    out.emplace_back(85, [](EngineClass& c) {
        // Argument 2 here is an output of the source, where cmd_set_sidechain_route has an input
        // of the destination. The two calls otherwise line up, so mixing them up raises no
        // conversion error.
        c.def("cmd_set_plugin_output_route", locked, queued_gain<3>(&AudioEngine::cmd_set_plugin_output_route, "cmd_set_plugin_output_route"), py::arg("source_id"),
              py::arg("dest_id"), py::arg("source_output") = u8{1}, py::arg("gain") = 1.0f,
              py::arg("connect") = true);
    });
    out.emplace_back(87, [](EngineClass& c) {
        c.def_property_readonly("routings", locked, &bindings::audio_engine_routings);
    });
    out.emplace_back(88, [](EngineClass& c) {
        // Takes the two ids without the is_bus_source flag that cmd_set_routing needs, so the same
        // argument list cannot be passed to both.
        c.def("would_create_cycle", locked, &bindings::audio_engine_would_create_cycle, py::arg("source_id"),
              py::arg("dest_id"));
    });
    out.emplace_back(89, [](EngineClass& c) {
        c.def_property_readonly("bus_count", locked, &bindings::audio_engine_bus_count);
    });
    out.emplace_back(90, [](EngineClass& c) {
        // The index is a position, to be used with bus_count. The cmd_ members take a bus_id
        // instead, so do not feed them this index.
        c.def("bus", locked, &bindings::audio_engine_bus, py::arg("index"), engine_ref);
    });
    out.emplace_back(91, [](EngineClass& c) {
        // Looks a bus up by the id that the cmd_ members use.
        c.def("bus_by_id", locked, &bindings::audio_engine_bus_by_id, py::arg("bus_id"), engine_ref);
    });
    out.emplace_back(92, [](EngineClass& c) {
        c.def_property_readonly("sends", locked, &bindings::audio_engine_sends);
    });
    out.emplace_back(93, [](EngineClass& c) {
        c.def_property_readonly("next_bus_id", locked, &bindings::audio_engine_next_bus_id);
    });
}

}  // namespace zendri::module
