/*
 * Declares the functions through which Python reaches the engine's MIDI side. Most take the engine
 * as their first argument, while the text builders take one record and work without it. Incoming
 * data is collected by drain calls that return lists, and outgoing data is passed as bytes, 32-bit
 * words or scheduled events. Routes for the routed output take a longer path: the type caster at
 * the end turns a Python list into MidiOutRows before audio_engine_midi_out_set_routes is entered.
 * Functions returning a pybind11 list, tuple or dict create Python objects, so they need the
 * interpreter lock while doing so.
 */
#pragma once
// Bodies of the AudioEngine MIDI members: the input and UMP output devices,
// the routed MIDI output, the step-entry session and the record texts.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/midi/midi_out_router.h"
#include "engine/midi/midi_output.h"

namespace zendri::bindings {

std::string midi_source_info_repr(const MidiSourceInfo& s);
std::string midi_destination_info_repr(const MidiDestinationInfo& d);
std::string midi_in_event_repr(const MidiInEvent& e);
std::string captured_midi_event_repr(const CapturedMidiEvent& e);
std::string live_captured_midi_event_repr(const LiveCapturedMidiEvent& e);

// --- MIDI input and UMP output ---------------------------------------------
std::vector<MidiSourceInfo> audio_engine_list_midi_inputs(AudioEngine& engine);
void audio_engine_set_midi_input_channel_filter(AudioEngine& engine, int channel);
void audio_engine_set_midi_input(AudioEngine& engine, std::uint64_t unique_id_or_all);
void audio_engine_set_midi_control_inputs(AudioEngine& engine, std::vector<std::uint64_t> source_ids);
std::uint64_t audio_engine_selected_midi_input(const AudioEngine& engine);
std::vector<MidiInEvent> audio_engine_drain_midi_events(AudioEngine& engine, std::size_t max_events);
std::uint64_t audio_engine_midi_create_test_source(AudioEngine& engine, const std::string& name);
void audio_engine_midi_destroy_test_sources(AudioEngine& engine);
// Three bytes hold a channel message such as 0x90, 60, 100 (note on, key 60, velocity 100). A
// message of another length, such as a system exclusive dump, needs the byte vector of
// audio_engine_midi_send_test_raw.
void audio_engine_midi_send_test_event(AudioEngine& engine, std::uint8_t status, std::uint8_t data1,
                                       std::uint8_t data2);
void audio_engine_midi_send_test_raw(AudioEngine& engine, std::uint64_t source_uid,
                                     const std::vector<std::uint8_t>& bytes);
std::uint64_t audio_engine_midi_create_ump_test_source(AudioEngine& engine, const std::string& name);
void audio_engine_midi_destroy_ump_test_sources(AudioEngine& engine);
// A Universal MIDI Packet takes one to four 32-bit words, so the word count is not the message
// count: two MIDI 2.0 note-ons make four words.
void audio_engine_midi_send_ump(AudioEngine& engine, std::uint64_t source_uid, const std::vector<std::uint32_t>& words);
bool audio_engine_midi_ump_available(const AudioEngine& engine);
std::vector<std::uint32_t> audio_engine_midi_drain_ump_input_sysex(AudioEngine& engine, std::size_t max_words);
std::vector<MidiDestinationInfo> audio_engine_list_midi_outputs(AudioEngine& engine);
void audio_engine_set_midi_output(AudioEngine& engine, std::uint64_t unique_id);
std::uint64_t audio_engine_selected_midi_output(const AudioEngine& engine);
// Reports its outcome, unlike audio_engine_midi_send_ump, and takes no device id.
bool audio_engine_midi_send_ump_output(AudioEngine& engine, const std::vector<std::uint32_t>& words);
bool audio_engine_midi_out_ump_available(const AudioEngine& engine);
std::uint64_t audio_engine_midi_create_ump_test_destination(AudioEngine& engine, const std::string& name);
void audio_engine_midi_destroy_ump_test_destinations(AudioEngine& engine);
std::vector<std::uint32_t> audio_engine_midi_drain_ump_test_capture(AudioEngine& engine);
std::uint64_t audio_engine_midi_input_failures(const AudioEngine& engine);

// --- step entry --------------------------------------------------------------
std::uint64_t staff_midi_enable(AudioEngine& engine, bool on);
// (list of (host_time, status, data1, data2), step_dropped, sources_removed)
pybind11::tuple staff_midi_drain(AudioEngine& engine);

// --- routed MIDI output ------------------------------------------------------
bool audio_engine_midi_out_available(const AudioEngine& engine);
// A list of route rows (dicts, read through their own get()), converted
// before the member takes the engine: the rows' Python runs holding nothing.
struct MidiOutRows {
    // Held by value, so the rows stay valid without the Python list they were read from.
    std::vector<MidiOutRoute> routes;
};
// Throws the row's own error (AttributeError for an item without get(),
// RuntimeError for a value of the wrong type).
std::vector<MidiOutRoute> read_midi_out_rows(PyObject* list);

// Receives rows that are already converted: a malformed row raises in the caster, before this body
// runs and before a route can change.
long audio_engine_midi_out_set_routes(AudioEngine& engine, const MidiOutRows& rows);
pybind11::list audio_engine_midi_out_routes(const AudioEngine& engine);
void audio_engine_midi_out_set_port_offset_ms(AudioEngine& engine, std::uint64_t port, double ms);
double audio_engine_midi_out_port_offset_ms(const AudioEngine& engine, std::uint64_t port);
void audio_engine_midi_out_panic(AudioEngine& engine);
void audio_engine_midi_out_release(AudioEngine& engine);
void audio_engine_midi_out_resend_programs(AudioEngine& engine);
int audio_engine_midi_out_send_event(AudioEngine& engine, int track, const ScheduledEvent& event);
bool audio_engine_midi_out_flush(AudioEngine& engine, int timeout_ms);  // unlocked
pybind11::dict audio_engine_midi_out_stats(const AudioEngine& engine);
void audio_engine_midi_out_close(AudioEngine& engine);  // unlocked
std::uint64_t audio_engine_midi_out_create_test_destination(AudioEngine& engine, const std::string& name);
void audio_engine_midi_out_destroy_test_destinations(AudioEngine& engine);
pybind11::list audio_engine_midi_out_drain_test_capture(AudioEngine& engine);
// Takes no engine, so the clock can be read before one exists.
std::uint64_t audio_engine_midi_out_host_time_ns();

}  // namespace zendri::bindings

namespace pybind11::detail {
// Must be visible wherever a function taking MidiOutRows is bound; otherwise pybind11 falls back
// to its generic caster, which expects a registered class.
template <>
struct type_caster<zendri::bindings::MidiOutRows> {
    // Declares the member `value` that load() fills, and sets the type text shown in Python
    // signatures.
    PYBIND11_TYPE_CASTER(zendri::bindings::MidiOutRows, const_name("list[dict]"));
    bool load(handle source, bool) {
        // Returning false lets pybind11 try another overload and, failing that, raise TypeError. A
        // tuple or None ends here, while a list subclass passes and an empty list goes on to the
        // reader.
        if (!PyList_Check(source.ptr())) return false;
        // An error thrown by a row leaves load() and ends the call with that error, instead of
        // counting as a mismatched overload.
        value.routes = zendri::bindings::read_midi_out_rows(source.ptr());
        return true;
    }
};
}  // namespace pybind11::detail
