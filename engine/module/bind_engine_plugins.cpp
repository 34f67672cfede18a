// AudioEngine plug-in members: preparing, restoring, publishing, swapping,
// creating and destroying plug-in nodes, the chain commands, bypass,
// parameters, multi-out, diagnostics, the latency and layout polls, one
// offline block through a plug-in, and the read-backs of nodes and chains.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "engine/bindings/float_frames.h"
#include "engine/bindings/interpreter_lock.h"
#include "engine/bindings/mixing_bindings.h"
#include "engine/hosting/plugin_node.h"
#include "engine/module/bind_engine.h"
#include "engine/bindings/byte_conversions.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

using u32 = std::uint32_t;
using Prepared = AudioEngine::PreparedPluginNode;

// The engine works on a prepared record with the interpreter lock released,
// while its own members read it under that lock. So the engine is handed the
// record's content, moved out under the lock and moved back after: another
// thread meanwhile finds an empty record, never one being changed. A node
// someone else put back meanwhile is never overwritten by an empty record.
template <class Work>
auto on_taken_record(Prepared& prepared, Work&& work) {
    // The order of these locals matters. They are destroyed in reverse, so the interpreter lock is
    // taken again first, then Back returns the record while the lock is held, and the emptied
    // local goes last. Declaring the released lock before Back would write to the Python-owned
    // record without the lock.
    Prepared taken = std::move(prepared);
    // The return happens in a destructor, so the record also goes back when the work throws.
    struct Back {
        Prepared& to;
        Prepared& from;
        ~Back() {
            // If the work left the node in place, it goes back and replaces whatever is there. If
            // the work consumed the node and the record is still empty, the remaining content goes
            // back without a node. If the work consumed it and another thread has stored a node
            // meanwhile, nothing is moved and that node stays.
            if (from.node || !to.node) to = std::move(from);
        }
    } back{prepared, taken};
    bindings::ReleasedLock unlocked;
    // The work receives the local record, not the Python-owned one, and must not keep a reference
    // to it, because the local ends with this call.
    return work(taken);
}

// The Python object owns the prepared record from here on.
py::object prepared_or_none(std::optional<Prepared>&& prepared) {
    // An engine that could prepare nothing shows up in Python as None, not as an exception, so
    // callers have to test for it before restoring or publishing.
    if (!prepared) return py::none();
    // Creating the Python object needs the interpreter lock, so call this after the scope that
    // released it has closed. The unique_ptr passes ownership on: a record that is never published
    // is freed when Python drops it.
    return py::cast(std::make_unique<Prepared>(std::move(*prepared)));
}

constexpr const char* kBlockShapeError =
    "process_plugin_block() expects a writable, C-contiguous (num_frames, 2) float32 array";

bool process_plugin_block(AudioEngine& e, u32 node_id, const bindings::FloatFramesArg& buffer) {
    // Checking the array reads Python objects, so the view is built while the interpreter lock is
    // still held. A wrong shape is refused here, before the engine is called.
    const bindings::WritableStereoFrames view(buffer, kBlockShapeError);
    // Just the raw pointer and the frame count are used without the lock, while buffer and view
    // outlive the call. A (512, 2) array holds 1024 floats, and frame 3 sits at indexes 6 and 7.
    // Other Python threads run meanwhile, so they must leave the array alone until this returns.
    return bindings::unlocked([&] { return e.process_plugin_block(node_id, view.data(), view.frames()); });
}

}  // namespace

// Three binding styles are used. Members whose arguments and results convert by themselves are
// bound directly, many with release(). Lambdas that build a Python object release the lock for the
// engine call and take it back first. Members that receive a prepared record go through
// on_taken_record. The prepare members make a record off to the side,
// restore_prepared_plugin_state may fill it, and publish_prepared_plugin_node or
// swap_prepared_plugin_node hands it to the engine.
void engine_plugin_members(EngineMembers& out) {
    using namespace bindings;
    using E = AudioEngine;
    using release = bindings::Released;
    out.emplace_back(86, [](EngineClass& c) {
        c.def("set_plugin_multi_out", locked, &E::set_plugin_multi_out, py::arg("node_id"), py::arg("enabled"), release());
    });
    out.emplace_back(137, [](EngineClass& c) {
        c.def("poll_plugin_latency_changes", locked, &E::poll_plugin_latency_changes, release());
    });
    out.emplace_back(138, [](EngineClass& c) { c.def("poll_plugin_io_changes", locked, &E::poll_plugin_io_changes, release()); });
    out.emplace_back(139, [](EngineClass& c) {
        c.def("flush_plugin_parameters", locked, &E::flush_plugin_parameters, py::arg("node_id"), release());
    });
    out.emplace_back(140, [](EngineClass& c) {
        // Registered without release() because the function lets the lock go itself, after it has
        // checked the array.
        c.def("process_plugin_block", locked, &process_plugin_block, py::arg("node_id"), py::arg("buffer"));
    });
    out.emplace_back(141, [](EngineClass& c) {
        c.def("refresh_plugin_after_state_restore", locked, &E::refresh_plugin_after_state_restore, py::arg("node_id"),
              release());
    });
    out.emplace_back(142, [](EngineClass& c) {
        // Positions come in two units: position_samples counts samples, while ppq_position and the
        // loop bounds count quarter notes. At 120 bpm and 48000 Hz, one quarter note is 24000
        // samples.
        c.def("_set_host_transport_snapshot", locked, &E::set_host_transport_snapshot_for_child, py::arg("valid"),
              py::arg("playing"), py::arg("sample_rate"), py::arg("position_samples"), py::arg("ppq_position"),
              py::arg("tempo_bpm"), py::arg("time_sig_numerator"), py::arg("time_sig_denominator"),
              py::arg("loop_active"), py::arg("loop_start_ppq"), py::arg("loop_end_ppq"));
    });
    out.emplace_back(168, [](EngineClass& c) {
        c.def("consume_plugin_diagnostics", locked, &E::consume_plugin_diagnostics,
              "Drain pending plugin RT diagnostics; returns a list of '<plugin>: <diag>' strings (empty when nothing "
              "pending).");
    });
    out.emplace_back(209, [](EngineClass& c) {
        c.def("native_voice_snapshots", locked, [](E& e, u32 node_id) {
            // Lists and dicts can be built only under the interpreter lock, so this member keeps
            // it throughout. Without voices the list is empty.
            py::list out;
            for (const ZS_RuntimeVoice& v : e.native_voice_snapshots(node_id)) {
                // A fresh dict for each voice: one shared dict would make the entries all show the
                // last voice.
                py::dict d;
                // The Python names differ from the struct's: source_id is source_key, note_id is
                // note_serial, key is note, and pitch is pitch_offset. Renaming a key breaks
                // Python readers without a compile error.
                d["source_id"] = v.address.source_key;
                d["note_id"] = v.address.note_serial;
                d["group"] = v.address.group;
                d["channel"] = v.address.channel;
                d["key"] = v.address.note;
                // The struct's flag is a number; comparing it with zero gives Python a real bool.
                d["key_down"] = v.held != 0;
                d["velocity"] = v.velocity;
                d["pitch"] = v.pitch_offset;
                d["pressure"] = v.pressure;
                d["timbre"] = v.timbre;
                out.append(std::move(d));
            }
            return out;
        });
    });
    out.emplace_back(210, [](EngineClass& c) {
        c.def(
            "snapshot_native_plugin_node", locked,
            [](E& e, u32 node_id) {
                // Declared outside the inner scope so that the data survives it. The lock is back
                // at the closing brace, before bytes_of makes a Python object; release() on the
                // whole member would leave that step without the lock.
                std::vector<std::uint8_t> bytes;
                {
                    bindings::ReleasedLock unlocked;
                    bytes = e.snapshot_native_plugin_node(node_id);
                }
                return bytes_of(bytes);
            },
            py::arg("node_id"));
    });
    out.emplace_back(211, [](EngineClass& c) {
        c.def(
            "prepare_native_plugin_node", locked,
            [](E& e, const std::string& path, const std::string& capability_id, const std::string& instance_uuid) {
                // Filled with the lock released and turned into a Python object after it is
                // retaken. The string arguments are already C++ strings, so the engine can read
                // them without the lock.
                std::optional<Prepared> prepared;
                {
                    bindings::ReleasedLock unlocked;
                    prepared = e.prepare_native_plugin_node(path, capability_id, instance_uuid);
                }
                return prepared_or_none(std::move(prepared));
            },
            py::arg("path"), py::arg("capability_id"), py::arg("instance_uuid"));
    });
    out.emplace_back(212, [](EngineClass& c) {
        c.def(
            "prepare_plugin_node", locked,
            [](E& e, const std::string& module_path, const std::string& uid_string) {
                std::optional<Prepared> prepared;
                {
                    bindings::ReleasedLock unlocked;
                    prepared = e.prepare_plugin_node(module_path, uid_string);
                }
                // The lock is held again here, as prepared_or_none needs for both None and the
                // record.
                return prepared_or_none(std::move(prepared));
            },
            py::arg("module_path"), py::arg("uid_string"));
    });
    out.emplace_back(213, [](EngineClass& c) {
        c.def(
            "prepare_sandboxed_plugin_node", locked,
            [](E& e, const std::string& module_path, const std::string& uid_string,
               const std::string& python_executable, const std::string& project_root) {
                // The worker's start may wait its whole limit for a child that
                // never says it is ready: every other thread, the exit and
                // Ctrl-C would wait with it.
                std::optional<Prepared> prepared;
                {
                    bindings::ReleasedLock unlocked;
                    prepared = e.prepare_sandboxed_plugin_node(module_path, uid_string, python_executable, project_root);
                }
                return prepared_or_none(std::move(prepared));
            },
            py::arg("module_path"), py::arg("uid_string"), py::arg("python_executable"), py::arg("project_root"));
    });
    out.emplace_back(214, [](EngineClass& c) {
        c.def(
            "prepare_offline_plugin_placeholder_node", locked,
            [](E& e, const std::string& module_path, const std::string& uid_string, const std::string& format,
               const std::string& plugin_name, const std::string& reason, bool sandboxed, bool is_instrument) {
                // The lock is not released around this call, so the result can go straight into
                // prepared_or_none without an inner scope.
                return prepared_or_none(e.prepare_offline_plugin_placeholder_node(
                    module_path, uid_string, format, plugin_name, reason, sandboxed, is_instrument));
            },
            py::arg("module_path"), py::arg("uid_string"), py::arg("format"), py::arg("plugin_name"),
            py::arg("reason"), py::arg("sandboxed"), py::arg("is_instrument"));
    });
    out.emplace_back(215, [](EngineClass& c) {
        c.def(
            "restore_prepared_plugin_state", locked,
            [](E& e, Prepared& prepared, const py::bytes& component_state, const py::bytes& controller_state,
               const std::vector<std::pair<u32, double>>& parameters, bool bypass) {
                // Both states are turned into C++ data before on_taken_record releases the lock,
                // since the py::bytes objects must not be touched without it.
                const auto component = byte_vector(component_state);
                const auto controller = byte_vector(controller_state);
                // Capturing by reference is fine because the work runs and finishes inside this
                // call.
                return on_taken_record(prepared, [&](Prepared& p) {
                    return e.restore_prepared_plugin_state(p, component, controller, parameters, bypass);
                });
            },
            py::arg("prepared"), py::arg("component_state") = py::bytes(), py::arg("controller_state") = py::bytes(),
            py::arg("parameters") = std::vector<std::pair<u32, double>>{}, py::arg("bypass") = false);
    });
    out.emplace_back(216, [](EngineClass& c) {
        c.def(
            "publish_prepared_plugin_node", locked,
            [](E& e, Prepared& prepared) {
                // If publishing takes the node, Python's record comes back without one. If the
                // engine leaves the node in place, the record gets it back and still owns it.
                return on_taken_record(prepared, [&](Prepared& p) { return e.publish_prepared_plugin_node(p); });
            },
            py::arg("prepared"));
    });
    out.emplace_back(217, [](EngineClass& c) {
        c.def(
            "swap_prepared_plugin_node", locked,
            [](E& e, PluginTarget target_type, u32 target_id, u32 slot, u32 expected_placeholder_id,
               Prepared& prepared) {
                // The slot is addressed by target type, target id and slot number.
                // expected_placeholder_id goes along so the engine is told which node the caller
                // believes sits there.
                return on_taken_record(prepared, [&](Prepared& p) {
                    return e.swap_prepared_plugin_node(target_type, target_id, slot, expected_placeholder_id, p);
                });
            },
            py::arg("target_type"), py::arg("target_id"), py::arg("slot"), py::arg("expected_placeholder_id"),
            py::arg("prepared"));
    });
    out.emplace_back(218, [](EngineClass& c) {
        // release() can cover the whole call here: the arguments are converted before it starts
        // and the result after it ends.
        c.def("create_plugin_node", locked, &E::create_plugin_node, py::arg("module_path"), py::arg("uid_string"), release());
    });
    out.emplace_back(219, [](EngineClass& c) {
        c.def("create_sandboxed_plugin_node", locked, &E::create_sandboxed_plugin_node, py::arg("module_path"),
              py::arg("uid_string"), py::arg("python_executable"), py::arg("project_root"), release());
    });
    out.emplace_back(220, [](EngineClass& c) {
        c.def("create_offline_plugin_placeholder_node", locked, &E::create_offline_plugin_placeholder_node,
              py::arg("module_path"), py::arg("uid_string"), py::arg("format"), py::arg("plugin_name"),
              py::arg("reason"), py::arg("sandboxed"), py::arg("is_instrument"), release());
    });
    out.emplace_back(221, [](EngineClass& c) {
        c.def("destroy_plugin_node", locked, &E::destroy_plugin_node, py::arg("node_id"), release());
    });
    out.emplace_back(222, [](EngineClass& c) {
        c.def("destroy_all_plugin_chains", locked, &E::destroy_all_plugin_chains,
              "Tear down all plugin chains + track instruments and destroy every plugin node (Bug 11). Bracket with "
              "lock/unlock_audio_graph.",
              release());
    });
    out.emplace_back(223, [](EngineClass& c) {
        // Puts a node that already has an id into a slot; creating or publishing the node is a
        // separate call.
        c.def("cmd_insert_plugin", locked, &E::cmd_insert_plugin, py::arg("target_type"), py::arg("target_id"),
              py::arg("slot"), py::arg("node_id"));
    });
    out.emplace_back(224, [](EngineClass& c) {
        // Names the slot, not the node, while destroy_plugin_node wants the node id, so keep that
        // id if the node is to be destroyed afterwards.
        c.def("cmd_remove_plugin", locked, &E::cmd_remove_plugin, py::arg("target_type"), py::arg("target_id"),
              py::arg("slot"));
    });
    out.emplace_back(225, [](EngineClass& c) {
        c.def("cmd_set_plugin_bypass", locked, &E::cmd_set_plugin_bypass, py::arg("node_id"), py::arg("bypass"), release());
    });
    out.emplace_back(226, [](EngineClass& c) {
        c.def("cmd_set_plugin_parameter", locked, &E::cmd_set_plugin_parameter, py::arg("node_id"), py::arg("param_id"),
              py::arg("value"));
    });
    out.emplace_back(227, [](EngineClass& c) {
        // The handle keeps the engine alive, not the node, so drop it before calling
        // destroy_plugin_node with the same id.
        c.def("plugin_node", locked, &audio_engine_plugin_node, py::arg("node_id"), py::return_value_policy::reference_internal);
    });
    out.emplace_back(228, [](EngineClass& c) {
        c.def_property_readonly("plugin_node_count", locked, &audio_engine_plugin_node_count);
    });
    out.emplace_back(229, [](EngineClass& c) {
        c.def_property_readonly("master_plugin_chain", locked, &audio_engine_master_plugin_chain);
    });
    out.emplace_back(230, [](EngineClass& c) {
        // Buses are looked up by id, whereas channel_plugin_chain takes a strip index and the
        // master chain needs no key.
        c.def("bus_plugin_chain", locked, &audio_engine_bus_plugin_chain, py::arg("bus_id"));
    });
    out.emplace_back(231, [](EngineClass& c) {
        c.def("channel_plugin_chain", locked, &audio_engine_channel_plugin_chain, py::arg("strip_index"));
    });
    out.emplace_back(232, [](EngineClass& c) {
        // A track's instrument is read here by track index, apart from the chain that
        // channel_plugin_chain returns.
        c.def("track_instrument_node_id", locked, &audio_engine_track_instrument_node_id, py::arg("track_index"));
    });
}

}  // namespace zendri::module
