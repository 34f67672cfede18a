// MIDI: the records (step 9), the AudioEngine MIDI device and capture members
// (in the engine's member order), the step-entry functions (end of the module
// functions) and the routed MIDI output members (bind_midi_out).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>

#include "engine/bindings/midi_bindings.h"
#include "engine/module/bind_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

using Released = bindings::Released;

// MIDI reaches Python here in three ways: record classes and two staff functions go straight on
// the module, numbered callbacks are queued to add engine members later, and the hardware output
// members are added to an AudioEngine class that already exists. The records are the element types
// of the lists that the listing and draining members return, so they must be registered before
// such a call can convert its result. For a take, the order is start_midi_capture,
// stop_midi_capture, then drain_captured_midi for each track.
template <class Record>
auto words_of() {
    // Copies both words whatever word_count says, so a reader has to check word_count as well.
    // Each read builds a new Python list, and changing that list leaves the record alone.
    return [](const Record& r) { return std::array<std::uint32_t, 2>{r.words[0], r.words[1]}; };
}


}  // namespace

// The field name is also the Python name: RO(E, data1) becomes .def_readonly("data1", &E::data1).
// Renaming a C++ field therefore renames the Python attribute. The leading dot lets the uses
// chain, and assigning to such an attribute from Python raises AttributeError.
#define RO(cls, f) .def_readonly(#f, &cls::f)

// None of these classes gets a constructor here, so Python receives records from the engine but
// cannot make one by calling the class.
void register_midi_records(py::module_& m) {
    Class<MidiSourceInfo>(m, "MidiSourceInfo", value_class)
        RO(MidiSourceInfo, unique_id) RO(MidiSourceInfo, name) RO(MidiSourceInfo, manufacturer)
        RO(MidiSourceInfo, connected) RO(MidiSourceInfo, control_only)
        .def("__repr__", &bindings::midi_source_info_repr);
    // Has no connected or control_only, unlike the source record, so code that handles both kinds
    // must not read those two on a destination.
    Class<MidiDestinationInfo>(m, "MidiDestinationInfo", value_class)
        RO(MidiDestinationInfo, unique_id) RO(MidiDestinationInfo, name) RO(MidiDestinationInfo, manufacturer)
        .def("__repr__", &bindings::midi_destination_info_repr);
    using E = MidiInEvent;
    // Carries host_time, the arrival side's clock, where the captured record below has sample_pos.
    // The two are different time bases and cannot be compared directly.
    Class<E>(m, "MidiInEvent", value_class)
        .def_property_readonly("words", words_of<E>())
        RO(E, word_count) RO(E, source_id) RO(E, group) RO(E, host_time) RO(E, status) RO(E, data1) RO(E, data2)
        RO(E, kind) RO(E, index2) RO(E, value32)
        .def("__repr__", &bindings::midi_in_event_repr);
    using C = CapturedMidiEvent;
    // Adds cycle to the position, and shares the remaining message fields with MidiInEvent, so
    // code that decodes status, data and words can serve both.
    Class<C>(m, "CapturedMidiEvent", value_class)
        .def_property_readonly("words", words_of<C>())
        RO(C, word_count) RO(C, source_id) RO(C, group) RO(C, sample_pos) RO(C, status) RO(C, data1)
        RO(C, data2) RO(C, cycle) RO(C, kind) RO(C, index2) RO(C, value32)
        .def("__repr__", &bindings::captured_midi_event_repr);
    using L = LiveCapturedMidiEvent;
    // The small record: no words, kind or value32, so the higher-resolution fields must be taken
    // from CapturedMidiEvent. It names its track itself, whereas drain_captured_midi is asked for
    // one track at a time.
    Class<L>(m, "LiveCapturedMidiEvent", value_class)
        RO(L, track_index) RO(L, sample_pos) RO(L, status) RO(L, data1) RO(L, data2)
        .def("__repr__", &bindings::live_captured_midi_event_repr);
}

// Registers nothing itself. It appends pairs of place and callback to out, and each member exists
// only once its callback has been run with the engine class.
void engine_midi_members(EngineMembers& out) {
    using namespace bindings;
    // The capture of out by reference is sound because add is used only inside this function. The
    // callbacks stored in out capture nothing, so they can outlive the call.
    const auto add = [&out](int place, std::function<void(EngineClass&)> fn) { out.emplace_back(place, std::move(fn)); };
    add(169, [](EngineClass& c) {
        // A listing may open the MIDI layer's client on a server that does not answer: waited for without the
        // interpreter, as a stream's open is.
        c.def("list_midi_inputs", locked, &audio_engine_list_midi_inputs,
              "Enumerate live MIDI input sources (hotplug-aware). Returns a list of MidiSourceInfo {unique_id, name, "
              "manufacturer, connected}.",
              Released());
    });
    // Set by a method and read back by the separate property at 172, so assigning to
    // midi_input_channel_filter in Python raises AttributeError.
    add(170, [](EngineClass& c) {
        c.def("set_midi_input_channel_filter", locked, &audio_engine_set_midi_input_channel_filter, py::arg("channel"));
    });
    add(171, [](EngineClass& c) {
        c.def("set_midi_control_inputs", locked, &audio_engine_set_midi_control_inputs, py::arg("source_ids"),
              Released());
    });
    // Reads the atomic directly in the input state; the acquire load pairs with a release store,
    // if the writer uses one.
    add(172, [](EngineClass& c) {
        c.def_property_readonly("midi_input_channel_filter", locked, [](const AudioEngine& e) {
            return e.midi_in().channel_filter.load(std::memory_order_acquire);
        });
    });
    // Tagged Released because of the lazy open: the first selection may have to wait for the MIDI
    // server, just as a listing may.
    add(173, [](EngineClass& c) {
        c.def("set_midi_input", locked, &audio_engine_set_midi_input, py::arg("unique_id_or_all"),
              "Select which MIDI source(s) to listen to: 0 == all (default), else a specific unique_id. Opens the "
              "CoreMIDI client lazily.",
              Released());
    });
    // Read-only; the selection changes through set_midi_input.
    add(174, [](EngineClass& c) { c.def_property_readonly("selected_midi_input", locked, &audio_engine_selected_midi_input); });
    add(175, [](EngineClass& c) {
        c.def("drain_midi_events", locked, &audio_engine_drain_midi_events, py::arg("max_events") = 512u,
              "Drain raw incoming MIDI events (MR1 debug consumer). Returns a list of MidiInEvent.");
    });
    // The returned id is what midi_send_test_raw takes as source_uid. Check for 0 before using it,
    // as that marks a failed creation.
    add(176, [](EngineClass& c) {
        c.def("midi_create_test_source", locked, &audio_engine_midi_create_test_source,
              py::arg("name") = std::string("Zendri Test Source"),
              "DEV/TEST ONLY: create a CoreMIDI virtual source for loopback smoke tests (no hardware/rtmidi/IAC "
              "needed). Returns its unique_id (0 on failure). Several may be created to test per-source decoding.",
              Released());
    });
    add(177, [](EngineClass& c) {
        c.def("midi_destroy_test_sources", locked, &audio_engine_midi_destroy_test_sources,
              "DEV/TEST ONLY: dispose all loopback virtual sources.", Released());
    });
    // Takes no source id, so with several loopback sources it cannot choose between them;
    // midi_send_test_raw can.
    add(178, [](EngineClass& c) {
        c.def("midi_send_test_event", locked, &audio_engine_midi_send_test_event, py::arg("status"), py::arg("data1"),
              py::arg("data2"), "DEV/TEST ONLY: inject one well-formed MIDI message from the first loopback source.");
    });
    add(179, [](EngineClass& c) {
        c.def("midi_send_test_raw", locked, &audio_engine_midi_send_test_raw, py::arg("source_uid"), py::arg("bytes"),
              "DEV/TEST ONLY: inject raw MIDI bytes from a specific loopback source (running status, partial "
              "messages, (un)terminated SysEx).");
    });
    // UMP sources form a family of their own: this creates them, midi_send_ump feeds them and
    // midi_destroy_ump_test_sources disposes of them.
    add(180, [](EngineClass& c) {
        c.def("midi_create_ump_test_source", locked, &audio_engine_midi_create_ump_test_source,
              py::arg("name") = std::string("Zendri UMP Source"),
              "DEV/TEST ONLY: create a CoreMIDI MIDI-2.0 (UMP) virtual source. Events it emits reach the UMP input "
              "port as native higher-resolution UMP (no 7-bit down-conversion). Returns unique_id (0 on failure / "
              "no UMP support).",
              Released());
    });
    add(181, [](EngineClass& c) {
        c.def("midi_destroy_ump_test_sources", locked, &audio_engine_midi_destroy_ump_test_sources,
              "DEV/TEST ONLY: dispose all UMP loopback virtual sources.", Released());
    });
    // A packet's size comes from its top nibble: a first word of 0x40903C00 has type 4, a MIDI 2.0
    // channel voice message, which takes two words, so a list ending after that word is
    // incomplete.
    add(182, [](EngineClass& c) {
        c.def("midi_send_ump", locked, &audio_engine_midi_send_ump, py::arg("source_uid"), py::arg("words"),
              "DEV/TEST ONLY: inject a sequence of 32-bit UMP words from a UMP virtual source (complete Universal "
              "MIDI Packets; mt in the top nibble sets the size).");
    });
    add(183, [](EngineClass& c) {
        c.def_property_readonly("midi_ump_available", locked, &audio_engine_midi_ump_available,
                                "True if the CoreMIDI UMP (MIDI 2.0) input port opened (macOS 11+).");
    });
    // SysEx is drained apart from the events of drain_midi_events, so a client waiting for MIDI-CI
    // replies has to poll this one too.
    add(184, [](EngineClass& c) {
        c.def("midi_drain_ump_input_sysex", locked, &audio_engine_midi_drain_ump_input_sysex, py::arg("max_words") = 512u,
              "Drain the raw UMP SysEx7 (mt=3) words received on the UMP input port \u2014 MIDI-CI replies from a "
              "real MIDI-2 device. core.midi_ci's ump7_to_sysex reassembles them. NOT audio-thread state (MPE S8d).");
    });
    add(185, [](EngineClass& c) {
        c.def("list_midi_outputs", locked, &audio_engine_list_midi_outputs,
              "Enumerate live MIDI output destinations. Returns a list of MidiDestinationInfo {unique_id, name, "
              "manufacturer}.",
              Released());
    });
    // Passing 0 means no destination here, while 0 in set_midi_input means every source.
    add(186, [](EngineClass& c) {
        c.def("set_midi_output", locked, &audio_engine_set_midi_output, py::arg("unique_id"),
              "Select which destination to send UMP output to (0 == none). Opens the CoreMIDI output client/port "
              "lazily.");
    });
    add(187, [](EngineClass& c) { c.def_property_readonly("selected_midi_output", locked, &audio_engine_selected_midi_output); });
    // Uses the destination chosen by set_midi_output, not the routing table that
    // midi_out_set_routes fills.
    add(188, [](EngineClass& c) {
        c.def("midi_send_ump_output", locked, &audio_engine_midi_send_ump_output, py::arg("words"),
              "Send a sequence of 32-bit UMP words (compiled by core.mpe.compile_ump_output) to the selected MIDI "
              "2.0 destination. Returns True if a destination received the send.",
              Released());
    });
    add(189, [](EngineClass& c) {
        c.def_property_readonly("midi_out_ump_available", locked, &audio_engine_midi_out_ump_available,
                                "True if MIDI 2.0 (UMP) output is possible on this system (macOS 11+).");
    });
    // To test output without hardware, create the destination, select its id with set_midi_output,
    // send words, then read them back with midi_drain_ump_test_capture.
    add(190, [](EngineClass& c) {
        c.def("midi_create_ump_test_destination", locked, &audio_engine_midi_create_ump_test_destination,
              py::arg("name") = std::string("Zendri UMP Sink"),
              "DEV/TEST ONLY: create a virtual MIDI-2.0 destination that captures every UMP word sent to it (the "
              "headless output loopback). Returns its unique_id (0 on failure / no UMP support).",
              Released());
    });
    add(191, [](EngineClass& c) {
        c.def("midi_destroy_ump_test_destinations", locked, &audio_engine_midi_destroy_ump_test_destinations,
              "DEV/TEST ONLY: dispose all UMP loopback destinations.");
    });
    // A drain empties the capture, so draining once before a test keeps words of an earlier one
    // out of the result.
    add(192, [](EngineClass& c) {
        c.def("midi_drain_ump_test_capture", locked, &audio_engine_midi_drain_ump_test_capture,
              "DEV/TEST ONLY: pop every 32-bit UMP word the loopback destination has received since the last drain "
              "(receive order).");
    });

    // Capture. Starting waits for the callback to pass twice and draining
    // takes the graph lock: neither with the interpreter lock held.
    add(199, [](EngineClass& c) {
        c.def("start_midi_capture", locked, &AudioEngine::start_midi_capture, py::arg("capture_start_sample"),
              "Begin MIDI capture into per-track buffers. capture_start_sample is the count-in gate: events before "
              "that absolute sample play but are not captured. Waits for MIDI-writer quiescence without silencing "
              "playback.",
              Released());
    });
    // Comes before draining: with the gate still open, new events could land in a buffer that has
    // just been emptied.
    add(200, [](EngineClass& c) {
        c.def("stop_midi_capture", locked, &AudioEngine::stop_midi_capture,
              "Close the capture gate and send all-notes-off to armed monitors.", Released());
    });
    add(201, [](EngineClass& c) {
        c.def_property_readonly("midi_capture_active", locked, [](const AudioEngine& e) {
            return e.midi_capturing();
        });
    });
    add(202, [](EngineClass& c) { c.def_property_readonly("midi_input_failures", locked, &audio_engine_midi_input_failures); });
    // Being a running total, it is useful only as a difference: a poll of 1200 followed by one of
    // 1207 means seven events in between.
    add(203, [](EngineClass& c) {
        c.def_property_readonly(
            "midi_events_seen", locked,
            [](const AudioEngine& e) { return static_cast<std::uint64_t>(e.midi_events_seen_count()); },
            "Monotonic count of MIDI-in events drained on the audio thread (monitored/captured/discarded). UI polls "
            "deltas for the activity LED.");
    });
    add(204, [](EngineClass& c) {
        c.def_property_readonly("midi_capture_start_sample", locked,
                                [](const AudioEngine& e) { return e.midi_capture_start(); });
    });
    // Good for display only; the events returned by drain_captured_midi are the count to rely on.
    add(205, [](EngineClass& c) {
        c.def("captured_event_count", locked, &AudioEngine::captured_event_count, py::arg("track_index"),
              "Best-effort count of events captured for a track (status echo).");
    });
    // Copy and clear happen in one hold of the graph lock, so no event falls between them. A
    // second call does not return the same events again, so the caller must keep the list.
    add(206, [](EngineClass& c) {
        c.def("drain_captured_midi", locked, &AudioEngine::drain_captured_midi, py::arg("track_index"),
              "Drain (copy + clear) a track's capture buffer under the graph lock. Returns a list of "
              "CapturedMidiEvent. Call after stop_midi_capture() so capture does not resume.",
              Released());
    });
    // Meant for drawing notes during a take. Its events are copies for display, so losing or
    // ignoring them does not change what drain_captured_midi returns.
    add(207, [](EngineClass& c) {
        c.def("drain_live_midi_events", locked, &AudioEngine::drain_live_midi_events, py::arg("max_events") = 1024u,
              "Drain visual-only live MIDI capture events. Does not consume the per-track take buffer.");
    });
    // A rise here means gaps in the drawing only; for loss in the take itself, look at
    // capture_events_dropped.
    add(208, [](EngineClass& c) {
        c.def_property_readonly(
            "live_midi_events_dropped", locked,
            [](const AudioEngine& e) {
                return static_cast<std::uint64_t>(e.live_midi_events_dropped_count());
            },
            "Visual-only live capture events dropped because the UI fell behind.");
    });
    // Written beside the other capture members but placed at 314, well after them in the member
    // order. Above zero, it means the recorded take itself is missing events.
    add(314, [](EngineClass& c) {
        c.def_property_readonly(
            "capture_events_dropped", locked,
            [](const AudioEngine& e) {
                return static_cast<std::uint64_t>(e.capture_events_dropped_count());
            },
            "Count of real-take MIDI capture events dropped at the per-track capacity cap (C1.2 \u2014 a capture "
            "flooded past kCaptureReserve).");
    });
}

// Free functions that take the engine as first argument, not methods. With noconvert on the flag,
// True is accepted but 1 is a TypeError, so a stray number cannot switch the feature.
void register_staff_midi_functions(py::module_& m) {
    // Typed, positional: a wrong type or None is the signature mismatch (TypeError).
    def_checked(m, "staff_midi_enable",
                [](AudioEngine& engine, bool on) { return bindings::staff_midi_enable(engine, on); },
                py::arg().noconvert().none(false), py::arg().noconvert());
    def_checked(m, "staff_midi_drain", [](AudioEngine& engine) { return bindings::staff_midi_drain(engine); },
                py::arg().none(false));
}

// Adds its members at once instead of queueing them with a place, so it must run after the
// AudioEngine class has been registered.
void bind_midi_out(py::module_& m) {
    using namespace bindings;
    // Wraps the existing Python class without checking its type; what is defined on c lands on
    // that same class. A missing attribute raises AttributeError.
    auto c = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));
    c.def_property_readonly("midi_out_available", locked, &audio_engine_midi_out_available,
                            "True when hardware MIDI out is compiled in (macOS / CoreMIDI).");
    // Since the table is replaced whole, passing one changed row drops all the others: send the
    // full set each time. Compare the result with the number of rows, as 2 returned for 3 rows
    // means one was not accepted.
    c.def("midi_out_set_routes", locked, &audio_engine_midi_out_set_routes, py::arg("routes"),
          "Replace the whole per-track hardware MIDI routing table. Each row is a dict: track, port (destination "
          "unique id), channel (0-15), replace (True: the track's own instrument stays silent), program, bank_msb, "
          "bank_lsb, bend_range in semitones (None or -1 sends none). Returns the number accepted.");
    c.def("midi_out_routes", locked, &audio_engine_midi_out_routes, "The routing table the engine holds.");
    // Keyed by destination, not by track, so tracks routed to the same port share one offset.
    c.def("midi_out_set_port_offset_ms", locked, &audio_engine_midi_out_set_port_offset_ms, py::arg("port"), py::arg("ms"),
          "Timing offset for one destination, in milliseconds (positive = later).");
    c.def("midi_out_port_offset_ms", locked, &audio_engine_midi_out_port_offset_ms, py::arg("port"));
    // All Sound Off also cuts notes that are held by the pedal or still in their release, which
    // ending the notes alone does not.
    c.def("midi_out_panic", locked, &audio_engine_midi_out_panic, "End every note and send All Sound Off on every routed port.");
    // The gentler stop: release tails may ring on in the receiving instrument.
    c.def("midi_out_release", locked, &audio_engine_midi_out_release, "End every sounding hardware note (no All Sound Off).");
    // Useful after a device has been switched on again or had its program changed by hand, as the
    // routes themselves need not be set again.
    c.def("midi_out_resend_programs", locked, &audio_engine_midi_out_resend_programs,
          "Send every route's bank select and program change again.");
    // A preview caller can use the result to decide on the internal sound: with 0 or 1 the track's
    // instrument is still to be heard, with 2 only the hardware plays.
    c.def("midi_out_send_event", locked, &audio_engine_midi_out_send_event, py::arg("track"), py::arg("event"),
          "Send one event through a track's hardware route at once (a note preview). Returns 0 when the track has "
          "no route, 1 when the hardware plays along with the track's instrument, 2 when it replaces it.");
    // Waits up to half a second by default, so it is Released: other Python threads can run in the
    // meantime.
    c.def("midi_out_flush", locked, &audio_engine_midi_out_flush, py::arg("timeout_ms") = 500,
          "Wait until everything queued so far has been handed to the MIDI system.", Released());
    c.def("midi_out_stats", locked, &audio_engine_midi_out_stats, "Counters of the hardware MIDI output path.");
    // Joins work done elsewhere, the sender thread's, and so gives up the interpreter lock as the
    // flush does.
    c.def("midi_out_close", locked, &audio_engine_midi_out_close,
          "End every note, stop the sender thread and close its MIDI client.", Released());
    // Its returned id can serve as the port of a route, which brings the messages sent there back
    // through midi_out_drain_test_capture.
    c.def("midi_out_create_test_destination", locked, &audio_engine_midi_out_create_test_destination,
          py::arg("name") = std::string("Zendri MIDI Out Test"),
          "Create a virtual destination that records what it receives. Returns its unique id (0 on failure).");
    c.def("midi_out_destroy_test_destinations", locked, &audio_engine_midi_out_destroy_test_destinations);
    // For a scheduled message, arrival_ns minus timestamp_ns is the delay: 5,200,000 - 5,000,000 =
    // 200,000 ns, or 0.2 ms. Leave out rows stamped 0, where that difference means nothing.
    c.def("midi_out_drain_test_capture", locked, &audio_engine_midi_out_drain_test_capture,
          "Messages the test destinations received since the last drain: (port, word, timestamp_ns, arrival_ns). "
          "timestamp_ns 0 = send at once.");
    // Static, so a test can read the clock without an engine, for instance just before a send, and
    // compare it with the captured times.
    c.def_static("midi_out_host_time_ns", lock_free, &audio_engine_midi_out_host_time_ns,
                 "The host clock, in nanoseconds: the time base of the capture timestamps and of the callback "
                 "telemetry's output time.");
}

}  // namespace zendri::module
