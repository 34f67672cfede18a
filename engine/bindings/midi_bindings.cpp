/*
 * Forwards the engine's MIDI members to its input, output and route objects, and shapes their
 * results as repr strings, tuples and dicts. Several calls that may wait on the MIDI system go
 * through one helper, which lets go of the engine's control mutex for their length. Step input is
 * gated by a session token: enabling stores a new one, and draining keeps just the entries that
 * carry it. Route rows are read from Python completely into plain structs first, so that
 * installing them can run without the interpreter lock.
 */
#include "engine/bindings/midi_bindings.h"
#include "engine/bindings/interpreter_lock.h"

#include <stdexcept>
#include <utility>

#include "engine/graph/control_mutex_released.h"
#include "platform/midi/midi_client.h"

namespace py = pybind11;

namespace zendri::bindings {

namespace {

// With two 64-bit overloads, a narrower argument would convert equally well to both and not
// compile, so the repr functions widen small fields explicitly.
std::string num(std::uint64_t v) { return std::to_string(v); }
std::string num(std::int64_t v) { return std::to_string(v); }

// The MIDI layer may open its client on a JACK server, or ask it for a port,
// and a frozen server holds that for seconds: the engine is not held
// meanwhile (the members run with the interpreter lock released too). The
// MIDI objects live as long as the engine and guard themselves.
template <class F>
auto asking_midi_systems(AudioEngine& e, F&& f) {
    // The step passed in runs without the mutex, so it should touch nothing of the engine but the
    // MIDI objects.
    ControlMutexReleased free(e.control_mutex());
    // The plain auto return type hands back a value, not a reference into a MIDI object, and the
    // result is complete before the guard ends. It also lets steps that return nothing use this
    // helper.
    return std::forward<F>(f)();
}

}  // namespace

std::string midi_source_info_repr(const MidiSourceInfo& s) {
    // The conditional supplies the closing bracket in both states, so a new field has to go before
    // it.
    return "<MidiSourceInfo '" + s.name + "' id=" + num(s.unique_id) + (s.connected ? " connected>" : ">");
}

std::string midi_destination_info_repr(const MidiDestinationInfo& d) {
    return "<MidiDestinationInfo '" + d.name + "' id=" + num(d.unique_id) + ">";
}

std::string midi_in_event_repr(const MidiInEvent& e) {
    // Bytes print in decimal, not hex: a note-on status of 0x90 reads status=144.
    return "<MidiInEvent ht=" + num(e.host_time) + " status=" + num(std::uint64_t{e.status}) +
           " d1=" + num(std::uint64_t{e.data1}) + " d2=" + num(std::uint64_t{e.data2}) +
           " kind=" + num(std::uint64_t{e.kind}) + " v32=" + num(std::uint64_t{e.value32}) + ">";
}

std::string captured_midi_event_repr(const CapturedMidiEvent& e) {
    return "<CapturedMidiEvent sp=" + num(e.sample_pos) + " status=" + num(std::uint64_t{e.status}) +
           " d1=" + num(std::uint64_t{e.data1}) + " d2=" + num(std::uint64_t{e.data2}) +
           " cyc=" + num(std::uint64_t{e.cycle}) + " kind=" + num(std::uint64_t{e.kind}) +
           " v32=" + num(std::uint64_t{e.value32}) + ">";
}

std::string live_captured_midi_event_repr(const LiveCapturedMidiEvent& e) {
    return "<LiveCapturedMidiEvent track=" + num(std::uint64_t{e.track_index}) + " sp=" + num(e.sample_pos) +
           " status=" + num(std::uint64_t{e.status}) + " d1=" + num(std::uint64_t{e.data1}) +
           " d2=" + num(std::uint64_t{e.data2}) + ">";
}

std::vector<MidiSourceInfo> audio_engine_list_midi_inputs(AudioEngine& e) {
    return asking_midi_systems(e, [&] { return e.midi_in().list_sources(); });
}

void audio_engine_set_midi_input_channel_filter(AudioEngine& e, int channel) {
    // Both ends are included: -1 and 15 pass, 16 throws, and a refused value leaves the current
    // filter as it was.
    if (channel < -1 || channel > 15) throw std::invalid_argument("MIDI channel filter must be -1 or 0..15");
    // A single atomic store asks nothing of the MIDI system, so the control mutex need not be let
    // go here.
    e.midi_in().channel_filter.store(channel, std::memory_order_seq_cst);
}

void audio_engine_set_midi_input(AudioEngine& e, std::uint64_t id) {
    asking_midi_systems(e, [&] { e.midi_in().set_source(id); });
}
void audio_engine_set_midi_control_inputs(AudioEngine& e, std::vector<std::uint64_t> ids) {
    // The ids arrive by value and the step runs once, so the vector can be moved on instead of
    // copied.
    asking_midi_systems(e, [&] { e.midi_in().set_control_sources(std::move(ids)); });
}
std::uint64_t audio_engine_selected_midi_input(const AudioEngine& e) { return e.midi_in().selected_source(); }
std::vector<MidiInEvent> audio_engine_drain_midi_events(AudioEngine& e, std::size_t n) { return e.midi_in().drain(n); }
std::uint64_t audio_engine_midi_create_test_source(AudioEngine& e, const std::string& name) {
    return asking_midi_systems(e, [&] { return e.midi_in().create_test_source(name); });
}
void audio_engine_midi_destroy_test_sources(AudioEngine& e) {
    asking_midi_systems(e, [&] { e.midi_in().destroy_test_sources(); });
}
void audio_engine_midi_send_test_event(AudioEngine& e, std::uint8_t s, std::uint8_t d1, std::uint8_t d2) {
    e.midi_in().send_test_event(s, d1, d2);
}
void audio_engine_midi_send_test_raw(AudioEngine& e, std::uint64_t id, const std::vector<std::uint8_t>& bytes) {
    e.midi_in().send_test_raw(id, bytes);
}
std::uint64_t audio_engine_midi_create_ump_test_source(AudioEngine& e, const std::string& name) {
    return asking_midi_systems(e, [&] { return e.midi_in().create_ump_test_source(name); });
}
void audio_engine_midi_destroy_ump_test_sources(AudioEngine& e) {
    asking_midi_systems(e, [&] { e.midi_in().destroy_ump_test_sources(); });
}
void audio_engine_midi_send_ump(AudioEngine& e, std::uint64_t id, const std::vector<std::uint32_t>& words) {
    e.midi_in().send_ump(id, words);
}
bool audio_engine_midi_ump_available(const AudioEngine& e) { return e.midi_in().ump_available(); }
std::vector<std::uint32_t> audio_engine_midi_drain_ump_input_sysex(AudioEngine& e, std::size_t n) {
    return e.midi_in().drain_ump_sysex(n);
}
std::vector<MidiDestinationInfo> audio_engine_list_midi_outputs(AudioEngine& e) {
    return asking_midi_systems(e, [&] { return e.midi_out().list_destinations(); });
}
void audio_engine_set_midi_output(AudioEngine& e, std::uint64_t id) { e.midi_out().set_destination(id); }
std::uint64_t audio_engine_selected_midi_output(const AudioEngine& e) { return e.midi_out().selected_destination(); }
bool audio_engine_midi_send_ump_output(AudioEngine& e, const std::vector<std::uint32_t>& words) {
    return asking_midi_systems(e, [&] { return e.midi_out().send_ump(words); });
}
bool audio_engine_midi_out_ump_available(const AudioEngine& e) { return e.midi_out().ump_available(); }
std::uint64_t audio_engine_midi_create_ump_test_destination(AudioEngine& e, const std::string& name) {
    return asking_midi_systems(e, [&] { return e.midi_out().create_ump_test_destination(name); });
}
void audio_engine_midi_destroy_ump_test_destinations(AudioEngine& e) { e.midi_out().destroy_ump_test_destinations(); }
std::vector<std::uint32_t> audio_engine_midi_drain_ump_test_capture(AudioEngine& e) {
    return e.midi_out().drain_ump_test_capture();
}
std::uint64_t audio_engine_midi_input_failures(const AudioEngine& e) { return e.midi_input_failures(); }

std::uint64_t staff_midi_enable(AudioEngine& e, bool on) {
    MidiStepInput& step = e.midi_in().step_input();
    // Turning off uses up a number too. With the counter at 4, enabling stores and returns 5,
    // disabling takes 6 but stores 0, and the next enabling gives 7, so entries stamped 5 cannot
    // match the later session. The added one turns the old value that fetch_add returns into the
    // new one, keeping the first token of a zero counter apart from 0, which means off.
    const std::uint64_t token = step.step_session_counter.fetch_add(1, std::memory_order_seq_cst) + 1;
    const std::uint64_t stored = on ? token : 0;
    step.step_token.store(stored, std::memory_order_seq_cst);
    return stored;
}

py::tuple staff_midi_drain(AudioEngine& e) {
    MidiStepInput& step = e.midi_in().step_input();
    py::list events;
    // Read once, so that the whole drain compares against one session even when another thread
    // enables or disables step input meanwhile.
    const std::uint64_t token = step.step_token.load(std::memory_order_acquire);
    std::size_t kept = 0;
    // The rings are emptied one after the other, so the list is grouped by ring and not merged by
    // time; each tuple carries its host time for a caller that needs the order.
    for (StepInputRing* ring : {&step.midi1, &step.ump}) {
        StepInputEntry entry;
        // At most 512 entries are taken from each ring per call, which ends the loop even if new
        // ones keep arriving.
        for (int popped = 0; popped < 512; ++popped) {
            // The limit of 256 kept events is shared: after 200 from the first ring, the second
            // can add 56. It is tested before the pop, so an entry over the limit stays in its
            // ring for the next drain instead of being lost.
            if (token != 0 && kept >= 256) break;
            if (!ring->pop(entry)) break;
            // Entries are popped even while step input is off, so old input does not pile up;
            // those from another session or marked stale are dropped without counting towards the
            // limit.
            if (token == 0 || entry.token != token || entry.event.stale()) continue;
            events.append(py::make_tuple(entry.event.host_time, entry.event.status, entry.event.data1,
                                         entry.event.data2));
            ++kept;
        }
    }
    // The two counters are loaded and not reset, so a caller finds what is new by comparing with
    // its previous drain.
    return py::make_tuple(events, step.step_dropped.load(std::memory_order_acquire),
                          step.sources_removed.load(std::memory_order_acquire));
}

// --- routed MIDI output ------------------------------------------------------

namespace {

// A row is read through its own get(): an item that is not a dict fails there
// with the interpreter's own error. The row's methods are the caller's Python:
// each call is counted for the exit handler like a callback, and no frame here
// owns a Python object while one runs, so a thread CPython ends inside one
// unwinds with nothing to drop.
PyObject* call_row(PyObject* row, const char* method, const char* key) {
    // Gives a new reference that the caller must drop, or throws with the Python error that was
    // set.
    PyObject* bound = PyObject_GetAttrString(row, method);
    if (!bound) throw py::error_already_set();
    // The parentheses in the format make a one-element tuple, which the call below requires; a
    // bare s would build a string.
    PyObject* arguments = Py_BuildValue("(s)", key);
    if (!arguments) {
        Py_DECREF(bound);
        throw py::error_already_set();
    }
    // The argument tuple now belongs to the call, so only the bound method is left to release,
    // before the result is tested.
    PyObject* result = interpreter_detail::counted_call(bound, arguments);
    Py_DECREF(bound);
    if (!result) throw py::error_already_set();
    return result;
}

template <class T>
T cast_dropping(PyObject* value) {
    try {
        // Takes over the reference on both paths: the value is dropped after a good conversion
        // and, in the handler below, after a failed one.
        T out = py::handle(value).cast<T>();
        Py_DECREF(value);
        return out;
    } catch (const std::exception&) {
        Py_DECREF(value);
        throw;
    }
}

std::int64_t int_key(PyObject* row, const char* key, std::int64_t fallback) {
    // A missing key and an explicit None both come back from get as None, so both give the
    // fallback.
    PyObject* v = call_row(row, "get", key);
    if (v == Py_None) {
        Py_DECREF(v);
        return fallback;
    }
    return cast_dropping<std::int64_t>(v);
}

MidiOutRoute read_row(PyObject* row) {
    MidiOutRoute r;
    // A row holding just track 2 becomes port 0, channel 0, replace true, and -1 for program, both
    // bank bytes and bend range.
    r.track = static_cast<std::int32_t>(int_key(row, "track", -1));
    r.port = static_cast<std::uint64_t>(int_key(row, "port", 0));
    r.channel = static_cast<std::int32_t>(int_key(row, "channel", 0));
    // Here a missing key and None differ, which get alone cannot tell apart: missing means true,
    // None means false. Hence the separate membership test first.
    if (!cast_dropping<bool>(call_row(row, "__contains__", "replace"))) {
        r.replace = true;
    } else {
        PyObject* v = call_row(row, "get", "replace");
        if (v == Py_None) {
            Py_DECREF(v);
            r.replace = false;
        } else if (PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v)) {
            // Numbers follow Python truth, so 0 and 0.0 give false and 2 gives true. A subclass
            // may define its own truth method that raises, which shows as a negative result.
            const int truth = PyObject_IsTrue(v);
            Py_DECREF(v);
            if (truth < 0) throw py::error_already_set();
            r.replace = truth != 0;
        } else {
            // Other types must convert to bool by the binding library's rules; a string does not,
            // so it throws instead of counting as true.
            r.replace = cast_dropping<bool>(v);
        }
    }
    r.program = static_cast<std::int32_t>(int_key(row, "program", -1));
    r.bank_msb = static_cast<std::int32_t>(int_key(row, "bank_msb", -1));
    r.bank_lsb = static_cast<std::int32_t>(int_key(row, "bank_lsb", -1));
    r.bend_range = static_cast<std::int32_t>(int_key(row, "bend_range", -1));
    return r;
}

}  // namespace

std::vector<MidiOutRoute> read_midi_out_rows(PyObject* list) {
    // A row's own get() may change the list: the rows are read from a
    // snapshot that holds each of them.
    PyObject* held = PyList_AsTuple(list);
    if (!held) throw py::error_already_set();
    std::vector<MidiOutRoute> routes;
    try {
        // The reservation sits inside the try block so that running out of memory also drops the
        // snapshot.
        routes.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(held)));
        // One bad row throws away the whole list, so a caller gets all routes or none.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(held); ++i) routes.push_back(read_row(PyTuple_GET_ITEM(held, i)));
    } catch (const std::exception&) {
        // Only ordinary exceptions come here. A forced unwind of an ending thread is not one, and
        // it must pass without touching reference counts, as the thread no longer holds the lock.
        Py_DECREF(held);
        throw;
    }
    Py_DECREF(held);
    return routes;
}

bool audio_engine_midi_out_available(const AudioEngine& e) { return e.midi_out_routes().available(); }

long audio_engine_midi_out_set_routes(AudioEngine& e, const MidiOutRows& rows) {
    // The rows are plain structs by now, so nothing below needs the interpreter.
    bindings::ReleasedLock unlocked;
    return e.midi_out_routes().set_routes(rows.routes);
}

py::list audio_engine_midi_out_routes(const AudioEngine& e) {
    py::list out;
    for (const auto& r : e.midi_out_routes().routes()) {
        // The keys are those read_row looks up, and replace is written even when true, so a
        // returned list can be passed back in and read as the same routes.
        py::dict d;
        d["track"] = r.track;
        d["port"] = r.port;
        d["channel"] = r.channel;
        d["replace"] = r.replace;
        d["program"] = r.program;
        d["bank_msb"] = r.bank_msb;
        d["bank_lsb"] = r.bank_lsb;
        d["bend_range"] = r.bend_range;
        out.append(d);
    }
    return out;
}

void audio_engine_midi_out_set_port_offset_ms(AudioEngine& e, std::uint64_t port, double ms) {
    e.midi_out_routes().set_port_offset_ms(port, ms);
}
double audio_engine_midi_out_port_offset_ms(const AudioEngine& e, std::uint64_t port) {
    return e.midi_out_routes().port_offset_ms(port);
}
void audio_engine_midi_out_panic(AudioEngine& e) { e.midi_out_routes().panic(); }
void audio_engine_midi_out_release(AudioEngine& e) { e.midi_out_routes().release(); }
void audio_engine_midi_out_resend_programs(AudioEngine& e) { e.midi_out_routes().resend_programs(); }
int audio_engine_midi_out_send_event(AudioEngine& e, int track, const ScheduledEvent& event) {
    return e.midi_out_routes().send_event(track, event);
}
bool audio_engine_midi_out_flush(AudioEngine& e, int timeout_ms) { return e.midi_out_routes().flush(timeout_ms); }

py::dict audio_engine_midi_out_stats(const AudioEngine& e) {
    // All figures come from one reading, so the dict does not mix several calls.
    const MidiOutStats s = e.midi_out_routes().stats();
    py::dict d;
    d["queued"] = s.queued;
    d["sent"] = s.sent;
    d["dropped"] = s.dropped;
    d["late"] = s.late;
    d["max_late_ns"] = s.max_late_ns;
    // A value with all 64 bits set is given as None instead of 18446744073709551615; the cast
    // makes the test work whether the field is signed or not.
    if (static_cast<std::uint64_t>(s.min_lead_ns) == ~0ull) d["min_lead_ns"] = py::none();
    else d["min_lead_ns"] = static_cast<std::uint64_t>(s.min_lead_ns);
    d["max_wake_ns"] = s.max_wake_ns;
    d["send_errors"] = s.send_errors;
    d["releases"] = s.releases;
    d["watchdog_releases"] = s.watchdog_releases;
    d["sounding"] = s.sounding;
    d["routes"] = s.routes;
    d["thread_running"] = s.thread_running;
    return d;
}

void audio_engine_midi_out_close(AudioEngine& e) { e.midi_out_routes().close(); }
std::uint64_t audio_engine_midi_out_create_test_destination(AudioEngine& e, const std::string& name) {
    return static_cast<std::uint32_t>(e.midi_out_routes().create_test_destination(name));
}
void audio_engine_midi_out_destroy_test_destinations(AudioEngine& e) { e.midi_out_routes().destroy_test_destinations(); }

py::list audio_engine_midi_out_drain_test_capture(AudioEngine& e) {
    py::list out;
    // Python sees these by position: port, word, timestamp, arrival. Changing the order breaks
    // callers that unpack them.
    for (const auto& c : e.midi_out_routes().drain_test_capture())
        out.append(py::make_tuple(c.port, std::uint64_t{c.word}, c.timestamp_ns, c.arrival_ns));
    return out;
}

// Takes no engine because the clock belongs to the MIDI layer, so it can be read before an engine
// exists.
std::uint64_t audio_engine_midi_out_host_time_ns() { return midi::host_time_ns(); }

}  // namespace zendri::bindings
