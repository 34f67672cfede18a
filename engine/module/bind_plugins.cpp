// The plug-in records (format, scan result, chain slot, parameter
// descriptor), the plug-in node class, the chain target enumeration and the
// prepared plug-in node that carries a loaded node to its publication.
#include <pybind11/pybind11.h>
#include "engine/bindings/interpreter_lock.h"
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/module/editor_callbacks.h"
#include "engine/bindings/plugin_bindings.h"
#include "engine/core/audio_engine.h"
#include "engine/hosting/plugin_node.h"
#include "engine/bindings/byte_conversions.h"
#include "engine/module/module_body.h"
#include "engine/timeline/scheduled_event.h"
#include "engine/hosting/plugin_node_test_seam.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

using u32 = std::uint32_t;

}  // namespace

// Splits the plug-in bindings into passive records and one live node class. Records hold data that
// Python reads and in part fills in, while calls on the node class reach a node in use, so its
// members each name a policy. On the node, plain fields are read under locked, and each lock_free
// property does nothing but load one atomic; a new member has to keep to that division. A prepared
// node is reported by a small result record that tells whether a node exists and how its saved
// state was received.
void register_plugin_records(py::module_& m) {
    // Python can read the format of a PluginInfo only once this enumeration is registered, so it
    // comes first.
    Enum<PluginFormat>(m, "PluginFormat")
        .value("VST3", PluginFormat::VST3)
        .value("CLAP", PluginFormat::CLAP)
        .value("Native", PluginFormat::Native);

    // format and clap_id are read-only, and uid_string is worked out from the raw uid on each
    // read. A record built in Python therefore keeps the C++ defaults for those three identity
    // values, while its other fields can be assigned.
    Class<PluginInfo>(m, "PluginInfo", value_class)
        .def(py::init([] {
            PluginInfo info;
            // A record built from Python counts as a good result from the start; a caller that
            // wants to describe a failure sets ok to False and fills in error afterwards. Setting
            // ok here keeps the Python constructor independent of the C++ default.
            info.ok = true;
            return info;
        }))
        .def_readwrite("name", &PluginInfo::name)
        .def_readwrite("vendor", &PluginInfo::vendor)
        .def_readwrite("category", &PluginInfo::category)
        .def_readwrite("subcategories", &PluginInfo::subcategories)
        .def_readwrite("module_path", &PluginInfo::module_path)
        .def_readwrite("is_instrument", &PluginInfo::is_instrument)
        .def_readonly("format", &PluginInfo::format)
        .def_readonly("clap_id", &PluginInfo::clap_id)
        .def_readwrite("ok", &PluginInfo::ok)
        .def_readwrite("error", &PluginInfo::error)
        .def_property_readonly("uid_string", [](const PluginInfo& i) { return tuid_to_hex(i.uid); })
        .def("__repr__", &bindings::plugin_info_repr);

    // The braces fill the slot in member order, node_id and then bypass, so this constructor
    // depends on the order of the C++ struct. PluginSlot(7) gives node 7 with bypass False.
    // pybind11 refuses a node_id outside 0 to 4294967295 with a TypeError before the lambda runs,
    // because it does not fit u32.
    Class<PluginSlot>(m, "PluginSlot", value_class)
        .def(py::init<>())
        .def(py::init([](u32 node_id, bool bypass) { return PluginSlot{node_id, bypass}; }), py::arg("node_id"),
             py::arg("bypass") = false)
        .def_readwrite("node_id", &PluginSlot::node_id)
        .def_readwrite("bypass", &PluginSlot::bypass)
        .def("__repr__", &bindings::plugin_slot_repr);

    using P = ParameterInfoResult;
    // Python can create an empty record but cannot fill it, since each field is read-only;
    // meaningful values come from the C++ side.
    Class<P>(m, "ParameterInfoResult", value_class)
        .def(py::init<>())
        .def_readonly("id", &P::id)
        .def_readonly("title", &P::title)
        .def_readonly("short_title", &P::short_title)
        .def_readonly("units", &P::units)
        .def_readonly("step_count", &P::step_count)
        .def_readonly("default_normalized_value", &P::default_normalized_value)
        .def_readonly("flags", &P::flags)
        .def_readonly("min", &P::min)
        .def_readonly("max", &P::max)
        .def_readonly("plain_value", &P::plain_value)
        .def_readonly("display_string", &P::display_string)
        .def("__repr__", &bindings::parameter_info_result_repr);
}

// pybind11 refuses to register a class whose base it does not know, so AudioNode has to be
// registered first. The plug-in records must also be registered by the time Python calls a member
// that returns one of them.
void register_plugin_node(py::module_& m) {
    using N = PluginNode;
    // Being constexpr, this can be used inside the lambdas below without a capture, because they
    // only read its value. An acquire load that sees a value stored with release order also sees
    // what the storing thread wrote before it.
    constexpr auto acquire = std::memory_order_acquire;
    Class<N, AudioNode> c(m, "PluginNode");
    // Atomics are read through lambdas because pybind11 has no conversion for std::atomic; the
    // lambda loads the plain value first. Two such properties are two separate loads, so
    // sounding_note_count and events_carried read one after the other may belong to different
    // blocks. Read infinite_tail along with tail_samples, since a tail_samples of 0 alone does not
    // tell an endless tail from none. For an instrument that keeps sounding, the order is
    // end_sounding_notes, then an output watch to see whether it still puts out signal, and
    // reset_sound after that.
    c.def(py::init<>())
        .def_property_readonly("is_loaded", locked, &N::is_loaded)
        .def_property_readonly("is_sandboxed", locked, [](const N& n) { return n.is_sandboxed; })
        .def_property_readonly("asleep", locked, &N::asleep,
                               "R5: the last block skipped this plug-in (stopped, quiet window passed).")
        .def_property_readonly("sidechain_extension_offered", locked, &N::sidechain_extension_offered)
        .def_property_readonly("sidechain_extension_listening", locked, &N::sidechain_extension_listening)
        .def_property_readonly("is_offline_placeholder", lock_free, [](const N& n) { return n.is_offline_placeholder.load(acquire); })
        .def_property_readonly("is_instrument", locked, [](const N& n) { return n.is_instrument; })
        .def_property_readonly("prepared_max_frames", locked, [](const N& n) { return n.prepared_max_frames; },
                               "Largest block for which prepare() completed before graph publication.")
        .def("handle_event", locked_queued, &bindings::plugin_node_handle_event, py::arg("event"), py::arg("sample_offset"))
        .def("end_sounding_notes", locked_queued, &bindings::plugin_node_end_sounding_notes,
             "End every note this instrument was sent and not yet told to end: All Sound Off and All Notes Off on "
             "the 16 channels, then each note's own note-off (channel, key, note id). Queued in order with its "
             "events.")
        .def_property_readonly("sounding_note_count", lock_free, [](const N& n) { return n.sounding_note_count.load(acquire); },
                               "Notes sent and not yet ended, as of the last block processed.")
        .def_property_readonly("events_carried", lock_free, [](const N& n) { return n.events_carried.load(acquire); },
                               "Events a VST3 block had no samples left for, delivered in the next block.")
        .def_property_readonly("note_form", locked, &N::note_form,
                               "The form notes take on their way to this plug-in: 'clap', 'midi' (a CLAP note port "
                               "that takes MIDI and not CLAP notes), 'vst3' or 'native'.")
        .def_property_readonly("clap_note_dialects", locked, &N::clap_note_dialects,
                               "What a CLAP plug-in's first note-input port declared it accepts: 1 CLAP, 2 MIDI, 4 "
                               "MIDI MPE, 8 MIDI 2; 0 for no port or another format.")
        .def("begin_output_watch", locked_queued, &N::begin_output_watch, "Start measuring the peak this plug-in puts out.")
        .def("end_output_watch", locked_queued, &N::end_output_watch,
             "Stop measuring; the peak since begin_output_watch (0 if it never ran).")
        .def("reset_sound", locked_routed, &N::reset_sound, bindings::Released(),
             "The format's own reset (CLAP reset, VST3 deactivate and activate): the last resort for an instrument "
             "that still sounds after its notes were ended. False when it could not be done.")
        .def_property_readonly("is_bypassed", lock_free, [](const N& n) { return n.is_bypassed.load(acquire); })
        .def_property_readonly("is_auto_bypassed", lock_free, [](const N& n) { return n.is_auto_bypassed.load(acquire); })
        .def_property_readonly("latency_samples", locked, [](const N& n) { return n.latency_samples(); })
        .def_property_readonly("tail_samples", locked, [](const N& n) { return n.tail_samples(); })
        .def_property_readonly("infinite_tail", locked, &N::infinite_tail,
                               "Whether the plug-in reported a tail that never ends (`tail_samples` is then 0).");
    // The two hooks are independent: the first changes the latency through the test seam, and the
    // second only raises latency_dirty, leaving the latency value alone. The sequentially
    // consistent store also has release order, so a thread that acquires the flag as true sees
    // what this thread wrote earlier.
    c.def("set_latency_samples_for_test", locked, [](N& n, std::int32_t samples) { PluginNodeTestSeam::set_latency(n, samples); },
              py::arg("samples"))
            .def("mark_latency_dirty_for_test", locked, [](N& n) { n.latency_dirty.store(true, std::memory_order_seq_cst); });
    // has_sidechain_input needs no more than its own atomic, while the questions about the
    // sidechain switch and the auxiliary input are put to the node under locked. Answers from
    // separate reads can therefore describe different moments.
    c.def_property_readonly("sidechain_peak", locked, [](const N& n) { return n.sidechain_peak(); })
        .def_property_readonly("has_sidechain_input", lock_free, [](const N& n) { return n.has_sidechain_input.load(acquire); })
        .def_property_readonly("has_aux_input", locked, &N::has_aux_input)
        .def_property_readonly("sidechain_input_on", locked, &N::sidechain_input_on)
        .def_property_readonly("sidechain_input_switch", locked, &N::sidechain_input_switch)
        .def_property_readonly("last_sidechain_restart_us", locked, [](const N& n) { return n.last_sidechain_restart_us; })
        .def_property_readonly("last_process_us", locked, [](const N& n) { return n.last_process_us(); })
        .def("restore_auto_bypass", locked_queued, &N::restore_auto_bypass)
        .def("clear_auto_bypass", locked_queued, &bindings::plugin_node_clear_auto_bypass);
    // Bound to the same member and policy as restore_auto_bypass, so the two Python names do the
    // same thing, and a change to that member reaches tests that use this name.
    c.def("force_auto_bypass_for_test", locked_queued, &N::restore_auto_bypass);
    // Reading bypass loads the same atomic as is_bypassed, but assigning it goes through
    // plugin_node_set_bypass and does not store into that atomic here. bypass_mix is a separate
    // value, so code that follows a transition should read it and not infer it from the flag.
    c.def_property_readonly("params_flush_pending", locked, &N::params_flush_pending)
        .def("consume_diagnostics", locked_read, &N::consume_diagnostics)
        .def("debug_rt_trace", locked_read, &N::debug_rt_trace, py::arg("last_n") = 256)
        .def_property_readonly("negotiated_arrangement", locked, &N::negotiated_arrangement)
        .def("bus_layout", locked_read,
             [](N& n) {
                 // Each call builds a new list of plain dictionaries, so Python may change the
                 // result without touching the node, and a node with no buses gives an empty list.
                 // No record class stands behind it: the key strings are the interface, and
                 // renaming one breaks callers without a compile error.
                 py::list out;
                 // Input and output buses share this one list, and is_input tells them apart. The
                 // loop holds each bus by reference only while its fields are turned into Python
                 // objects.
                 for (const PluginBusInfo& b : n.bus_layout()) {
                     // Each bus needs a dictionary of its own. append stores a reference, so a
                     // single dictionary declared outside the loop would leave every entry showing
                     // the last bus.
                     py::dict d;
                     d["is_input"] = b.is_input;
                     d["index"] = b.index;
                     d["channels"] = b.channels;
                     d["is_main"] = b.is_main;
                     d["active"] = b.active;
                     d["name"] = b.name;
                     out.append(d);
                 }
                 return out;
             })
        .def_property_readonly("multi_out_enabled", locked, [](const N& n) { return n.multi_out_enabled; })
        .def_property_readonly("aux_output_count", locked, [](const N& n) { return n.aux_output_count.load(std::memory_order_acquire); })
        .def_property_readonly("silent_success_active", locked, [](const N& n) { return n.silent_success_active.load(acquire); })
        .def_property_readonly("controller_misses", locked, [](const N& n) { return n.controller_misses(); },
                               "In-block parameter changes the plug-in's controller could not be handed (each "
                               "followed by a resynchronisation from the plug-in's state).")
        .def("consume_param_values_changed", locked_read, &N::consume_param_values_changed)
        .def("consume_param_titles_changed", locked_read, &N::consume_param_titles_changed)
        .def_property_readonly("plugin_name", locked, [](const N& n) { return n.plugin_name; })
        .def_property_readonly("plugin_vendor", locked, [](const N& n) { return n.plugin_vendor; })
        .def_property_readonly("last_error", locked, [](const N& n) { return n.last_error_text(); })
        .def_property_readonly("offline_reason", locked, [](const N& n) { return n.offline_reason_text(); })
        .def_property("bypass", locked_queued, [](const N& n) { return n.is_bypassed.load(acquire); }, &bindings::plugin_node_set_bypass)
        .def_property_readonly("bypass_mix", locked, [](const N& n) { return n.bypass_mix.load(acquire); });
    // Takes the target bypass state as an argument and is separate from the bypass property, so a
    // test can start the transition directly.
    c.def("_begin_bypass_transition_for_test", locked, &bindings::plugin_node_begin_bypass_transition_for_test,
              py::arg("bypass"), "TEST-ONLY P11e wet/dry dezipper seam.");
    // These lambdas return by value, so Python gets its own copy of the text and not a view of the
    // node's field. Further down, get_parameter_info takes a position, while get_parameter and
    // set_parameter take a parameter id, and the two are not interchangeable: index 0 may carry id
    // 1048. To visit the parameters, count up from 0 to below get_parameter_count, read the id
    // from each record and use that id for later calls.
    c.def_property_readonly("module_path", locked, [](const N& n) { return n.module_path; })
        .def_property_readonly("uid_string", locked, [](const N& n) { return n.uid_string; })
        .def_property_readonly("format", locked, [](const N& n) { return n.format; })
        .def("begin_parameter_gesture", locked_queued, &N::begin_parameter_gesture)
        .def("resume_parameter_automation", locked_queued, &bindings::plugin_node_resume_parameter_automation)
        .def("end_parameter_gesture", locked_queued, &bindings::plugin_node_end_parameter_gesture)
        .def("get_parameter_count", locked_read, &N::get_parameter_count)
        .def("get_parameter_info", locked_read, &N::get_parameter_info, py::arg("index"))
        .def("get_parameter", locked_read, &N::get_parameter, py::arg("param_id"))
        .def("set_parameter", locked_routed, &bindings::plugin_node_set_parameter, py::arg("param_id"), py::arg("value"));
    // Differs from set_parameter in taking a sample offset within the block and in using locked
    // where set_parameter uses locked_routed. The leading underscore marks it, by Python
    // convention, as not meant for ordinary callers.
    c.def("_set_parameter_for_audio_thread", locked, &bindings::plugin_node_set_parameter_for_audio_thread,
              py::arg("param_id"), py::arg("value"), py::arg("sample_offset"));
    // prime is wrapped in a lambda so that the count can be bounded first. Later in this chain,
    // component and controller state cross as Python bytes and not str, because a plug-in's state
    // is arbitrary binary data that need not be valid UTF-8. The two state setters pass on the
    // node's own result, so a caller can tell how the restore went.
    c.def("prime", locked,
          [](N& n, int blocks) {
              // The check comes before the node is touched, so a refused count has no effect; a
              // count equal to the limit is accepted. pybind11 turns std::invalid_argument into a
              // Python ValueError, and the text says n_blocks because that is the keyword Python
              // callers see.
              if (blocks > kMaxPrimeBlocks)
                  throw std::invalid_argument("PluginNode.prime: n_blocks must be at most " +
                                              std::to_string(kMaxPrimeBlocks));
              n.prime(blocks);
          },
          py::arg("n_blocks") = 8)
        .def("param_normalized_to_plain", locked_read, &N::param_normalized_to_plain, py::arg("param_id"), py::arg("norm"))
        .def("param_plain_to_normalized", locked_read, &N::param_plain_to_normalized, py::arg("param_id"), py::arg("plain"))
        .def("param_display_for_normalized", locked_read, &N::param_display_for_normalized, py::arg("param_id"), py::arg("norm"))
        .def("param_normalized_for_display", locked_read, &bindings::plugin_node_param_normalized_for_display, py::arg("param_id"),
             py::arg("text"))
        .def("has_editor", locked_read, &N::has_editor)
        .def("supports_note_expression", locked_read, &N::supports_note_expression)
        .def("open_editor", locked_queued, &N::open_editor, py::arg("parent_handle"))
        .def("create_editor_view", locked_routed, &N::create_editor_view)
        .def_property_readonly("editor_events_supported", locked, &N::editor_events_supported)
        .def("service_editor_events", locked_routed, &N::service_editor_events)
        .def("attach_editor_view", locked_routed, &N::attach_editor_view, py::arg("parent_handle"), py::arg("content_scale") = 0.0)
        .def("set_editor_resize_callback", locked_queued, &plugin_node_set_editor_resize_callback, py::arg("callback"))
        .def("set_editor_visibility_callback", locked_queued, &plugin_node_set_editor_visibility_callback,
             py::arg("callback"))
        .def("set_editor_closed_callback", locked_queued, &plugin_node_set_editor_closed_callback, py::arg("callback"))
        .def("editor_can_resize", locked_read, &N::editor_can_resize)
        .def_property_readonly("editor_show_refused_but_attached", locked, &N::editor_show_refused_but_attached)
        .def("resize_editor", locked_routed, &N::resize_editor, py::arg("width"), py::arg("height"))
        .def("set_editor_content_scale", locked_queued, &N::set_editor_content_scale, py::arg("scale"))
        .def("close_editor", locked_routed, &N::close_editor)
        .def("editor_size", locked_read, &N::editor_size)
        .def("get_component_state", locked_read, [](N& n) { return bytes_of(n.get_component_state()); })
        .def("set_component_state", locked_routed, [](N& n, const py::bytes& data) { return n.set_component_state(byte_vector(data)); },
             py::arg("data"))
        .def("get_controller_state", locked_read, [](N& n) { return bytes_of(n.get_controller_state()); })
        .def("set_controller_state", locked_routed,
             [](N& n, const py::bytes& data) { return n.set_controller_state(byte_vector(data)); }, py::arg("data"))
        .def("_set_offline_render_mode", locked, &N::set_offline_render_mode, py::arg("offline"))
        .def("_refresh_reported_latency_and_tail", locked, &N::refresh_reported_latency_and_tail);
}

void register_plugin_target(py::module_& m) {
    // pybind11 converts default argument values when a function is defined, so this enumeration
    // must be registered before a binding that uses one of its values as a default.
    Enum<PluginTarget>(m, "PluginTarget")
        .value("Master", PluginTarget::Master)
        .value("Bus", PluginTarget::Bus)
        .value("Channel", PluginTarget::Channel);
}

void register_prepared_plugin_node(py::module_& m) {
    using R = AudioEngine::PreparedPluginNode;
    // With no constructor here, Python can only receive such a result, never make one. Check valid
    // first: it is False when the record holds no node. The other properties read the record
    // itself and not the node, so they can still be read in that case. The node pointer is not
    // exposed, which keeps Python from using the node through this record.
    Class<R>(m, "PreparedPluginNode", value_class)
        .def_property_readonly("valid", [](const R& r) { return r.node != nullptr; })
        .def_property_readonly("component_state_applied", [](const R& r) { return r.component_state_applied; },
                               "True when the saved component state was applied.")
        .def_property_readonly("component_state_refused", [](const R& r) { return r.component_state_refused; },
                               "True when the plug-in refused its saved component state on every attempt, so the "
                               "saved control values or its own defaults were used instead.")
        .def_property_readonly("state_restore_attempts", [](const R& r) { return r.state_restore_attempts; },
                               "How many times the saved component state was offered.");
}

}  // namespace zendri::module
