// Tempo map, transport, scheduled events and the scheduler.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/bindings/timeline_bindings.h"
#include "engine/core/audio_engine.h"
#include "engine/graph/control_mutex_released.h"
#include "engine/module/module_body.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// An engine's own timeline object (its tempo map, transport or scheduler) is
// what its renders read: a host's change holds the engine's mutex and is
// refused while an offline render runs, or from its callback.
void edit_owned(AudioEngine* engine, const char* name, const std::function<void()>& change) {
    // An object with no engine is not read by any engine's render, so the change runs directly,
    // with no mutex and no refusal.
    if (!engine) {
        change();
        return;
    }
    // The guard lives to the end of the function and so spans the whole change. If its constructor
    // throws, `change` is never called and the object stays as it was.
    OfflineRenderGuard guard(*engine, name, OfflineRenderGuard::Mode::Rejecting);
    change();
}

// Wraps a non-const member function so that a call from Python passes through `edit_owned`. `T`
// must have an `engine` member, and `name` is kept as a bare pointer, so pass a string literal.
// The lambda spells out `A...` as its parameters, which lets pybind11 derive the argument
// conversions from the member's own signature.
template <class T, class R, class... A>
auto guarded(const char* name, R (T::*member)(A...)) {
    return [name, member](T& self, A... args) -> R {
        if constexpr (std::is_void_v<R>) {
            // Forwarding may move from the arguments, which is fine because `edit_owned` calls the
            // change at most once: on the path without an engine or under the guard, not both.
            edit_owned(self.engine, name, [&] { (self.*member)(std::forward<A>(args)...); });
        } else {
            // `edit_owned` takes a function returning nothing, so the value travels out through
            // this variable. `R` must therefore be default-constructible and assignable. A refusal
            // leaves by exception, so the placeholder value is not returned in its place.
            R result{};
            edit_owned(self.engine, name, [&] { result = (self.*member)(std::forward<A>(args)...); });
            return result;
        }
    };
}

}  // namespace

// Methods that change the map are tagged `locked` and also go through `edit_owned`, by way of
// `guarded` or a lambda. The query methods are tagged `locked_read` and call the map without that
// guard, so they are not refused by it during a render. A new method that modifies the map belongs
// in the first group.
void register_tempo_map(py::module_& m) {
    // The two-argument constructor leaves `ramp` false; a ramped change is made by setting the
    // attribute afterwards.
    Class<TempoChange>(m, "TempoChange", value_class)
        .def(py::init<>())
        .def(py::init([](double beat, double bpm) { return TempoChange{beat, bpm, false}; }), py::arg("beat"),
             py::arg("bpm"))
        .def_readwrite("beat", &TempoChange::beat)
        .def_readwrite("bpm", &TempoChange::bpm)
        .def_readwrite("ramp", &TempoChange::ramp)
        .def("__repr__", &bindings::tempo_change_repr);

    Class<MeterChange>(m, "MeterChange", value_class)
        .def(py::init<>())
        .def(py::init([](double beat, int32_t numerator, int32_t denominator) {
                 return MeterChange{beat, numerator, denominator};
             }),
             py::arg("beat"), py::arg("numerator"), py::arg("denominator"))
        .def_readwrite("beat", &MeterChange::beat)
        .def_readwrite("numerator", &MeterChange::numerator)
        .def_readwrite("denominator", &MeterChange::denominator)
        .def("__repr__", &bindings::meter_change_repr);

    Class<TempoMap>(m, "TempoMap")
        .def(py::init<double>(), py::arg("default_bpm") = 120.0)
        .def("add_tempo_change", locked, guarded("tempo_map.add_tempo_change", &TempoMap::add_tempo_change),
             py::arg("beat"), py::arg("bpm"))
        .def("clear", locked, guarded("tempo_map.clear", &TempoMap::clear))
        .def("set_default_bpm", locked, guarded("tempo_map.set_default_bpm", &TempoMap::set_default_bpm), py::arg("bpm"))
        .def_property_readonly("default_bpm", locked, [](const TempoMap& t) { return t.default_bpm; })
        .def(
            "set_changes", locked,
            [](TempoMap& t, const std::vector<std::pair<double, double>>& changes) {
                // The helper is a free function, which `guarded` cannot wrap, so the guard is
                // applied by hand. One guard covers the whole list, so no render can start between
                // two of its entries.
                edit_owned(t.engine, "tempo_map.set_changes", [&] { bindings::tempo_map_set_changes(t, changes); });
            },
            py::arg("changes"))
        .def(
            "set_meter_changes", locked,
            [](TempoMap& t, const std::vector<std::tuple<double, int, int>>& changes) {
                // Same arrangement as `set_changes`: the conversion from Python tuples is finished
                // before this body runs, so a malformed list fails without touching the map.
                edit_owned(t.engine, "tempo_map.set_meter_changes",
                           [&] { bindings::tempo_map_set_meter_changes(t, changes); });
            },
            py::arg("changes"))
        .def("bpm_at_beat", locked_read, &TempoMap::bpm_at_beat, py::arg("beat"))
        .def("beats_to_seconds", locked_read, &TempoMap::beats_to_seconds, py::arg("beat"))
        .def("seconds_to_beats", locked_read, &TempoMap::seconds_to_beats, py::arg("seconds"))
        .def(
            "beats_to_samples", locked_read,
            [](const TempoMap& t, double beats, double sample_rate) {
                // The rate comes straight from the caller, so it is checked before the conversion
                // uses it. The string identifies the Python method to the check.
                check_sample_rate(sample_rate, "TempoMap.beats_to_samples");
                return t.beats_to_samples(beats, sample_rate);
            },
            py::arg("beats"), py::arg("sample_rate"))
        .def(
            "samples_to_beats", locked_read,
            [](const TempoMap& t, std::int64_t samples, double sample_rate) {
                // Positions are 64-bit: at 48000 Hz a signed 32-bit sample count would run out
                // after 2147483647 / 48000, about 44739 seconds or 12.4 hours.
                check_sample_rate(sample_rate, "TempoMap.samples_to_beats");
                return t.samples_to_beats(samples, sample_rate);
            },
            py::arg("samples"), py::arg("sample_rate"))
        .def("beat_to_measure", locked_read, &TempoMap::beat_to_measure, py::arg("beat"), py::arg("numerator") = 4)
        .def("measure_to_beat", locked_read, &TempoMap::measure_to_beat, py::arg("measure"), py::arg("numerator") = 4)
        .def("meter_at", locked_read, &TempoMap::meter_at, py::arg("beat"))
        .def("bar_width_at", locked_read, &TempoMap::bar_width_at, py::arg("beat"))
        .def("beat_to_bar_beat", locked_read, &TempoMap::beat_to_bar_beat, py::arg("beat"))
        .def("bar_beat_to_beat", locked_read, &TempoMap::bar_beat_to_beat, py::arg("bar"), py::arg("beat_in_bar") = 0.0)
        .def_property_readonly("has_meter_map", locked, [](const TempoMap& t) { return t.has_meter_map; })
        .def_property_readonly("tempo_segment_count", locked, [](const TempoMap& t) { return t.segment_count(); })
        .def("samples_per_beat_at", locked_read, &TempoMap::samples_per_beat_at, py::arg("beat"), py::arg("sample_rate"))
        .def("change_count", locked_read, [](const TempoMap& t) { return int32_t(t.change_count()); })
        .def(
            "change_at", locked_read,
            [](const TempoMap& t, long long index) {
                // The index is passed on unchanged, negative values included; what counts as in
                // range is decided by the helper, not here.
                const auto [beat, bpm] = bindings::tempo_map_change_at(t, index);
                // A new dict is built for each call, so editing it does not edit the map. Building
                // it touches Python objects, so this body has to run with the interpreter lock
                // held.
                py::dict d;
                d["beat"] = beat;
                d["bpm"] = bpm;
                return d;
            },
            py::arg("index"));
}

namespace {
// A position that cannot be placed on the sample grid is refused loudly
// rather than ignored.
void require_finite(double v, const char* what) {
    // Refuses NaN and both infinities; zero and negative values pass. NaN would make ordered
    // comparisons false, and converting any of the three to an integer sample position is
    // undefined in C++. pybind11 turns `std::invalid_argument` into a Python ValueError.
    if (!std::isfinite(v)) throw std::invalid_argument(std::string(what) + " must be a finite number");
}
}  // namespace

void register_transport(py::module_& m) {
    constexpr auto relaxed = std::memory_order_relaxed;
    // `loop_iteration` and `discontinuity` are atomics read with acquire order, which is why they
    // can be `lock_free`. The other properties read fields with no atomic load and are tagged
    // `locked`; keep that split when adding one. `keep_alive<1, 2>` holds the tempo map alive,
    // since the transport is built from a pointer to it.
    Class<Transport>(m, "Transport")
        .def(py::init([](const TempoMap* map, double sample_rate) {
                 // Checked before the allocation, so no transport is created if the check throws.
                 check_sample_rate(sample_rate, "Transport");
                 return new Transport(map, sample_rate);
             }),
             py::arg("tempo_map"), py::arg("sample_rate") = 44100.0, py::keep_alive<1, 2>())
        .def_property_readonly("loop_iteration", lock_free,
                               [](const Transport& t) { return t.loop_iteration.load(std::memory_order_acquire); })
        .def_property_readonly("last_stop_beat", locked, [](const Transport& t) { return t.last_stop_beat; })
        .def_property_readonly("discontinuity", lock_free,
                               [](const Transport& t) { return t.discontinuity.load(std::memory_order_acquire); })
        .def_property_readonly("position_samples", locked, [](const Transport& t) { return t.position_samples; })
        .def_property_readonly("position_beats", locked, [](const Transport& t) { return t.position_beats; })
        .def_property_readonly("position_measures", locked, [](const Transport& t) { return t.position_measures; })
        .def_property_readonly("is_playing", locked, [](const Transport& t) { return t.is_playing; })
        .def_property_readonly("is_paused", locked, [](const Transport& t) { return t.is_paused; })
        .def_property_readonly("tempo", locked, [](const Transport& t) { return t.tempo; })
        .def_property_readonly("loop_enabled", locked, [](const Transport& t) { return t.loop_enabled; })
        .def_property_readonly("loop_start_beat", locked, [](const Transport& t) { return t.loop_start_beat; })
        .def_property_readonly("loop_end_beat", locked, [](const Transport& t) { return t.loop_end_beat; })
        .def_property_readonly("time_sig_numerator", locked, [](const Transport& t) { return t.time_sig_numerator; })
        .def_property_readonly("time_sig_denominator", locked, [](const Transport& t) { return t.time_sig_denominator; })
        .def_property_readonly("sample_rate", locked, [](const Transport& t) { return t.sample_rate; })
        .def("play", locked, guarded("transport.play", &Transport::play))
        .def("stop", locked, guarded("transport.stop", &Transport::stop))
        .def("pause", locked, guarded("transport.pause", &Transport::pause))
        .def(
            "seek_to_beat", locked,
            [](Transport& t, double beat) {
                // Checked ahead of `edit_owned`, so a bad position raises ValueError without
                // taking the engine's mutex, whether or not a render is running.
                require_finite(beat, "beat");
                edit_owned(t.engine, "transport.seek_to_beat", [&] { t.seek_to_beat(beat); });
            },
            py::arg("beat"))
        .def(
            "seek_to_measure", locked,
            [](Transport& t, double measure, int32_t numerator) {
                require_finite(measure, "measure");
                edit_owned(t.engine, "transport.seek_to_measure", [&] { t.seek_to_measure(measure, numerator); });
            },
            py::arg("measure"), py::arg("numerator") = 4)
        .def("advance", locked, guarded("transport.advance", &Transport::advance), py::arg("num_frames"))
        .def(
            "set_loop", locked,
            [](Transport& t, double start, double end, bool enabled) {
                // Both ends are checked even when `enabled` is false, and start comes first, so if
                // both are bad the message names `start_beat`. Only finiteness is tested here; how
                // the two compare is left to `Transport::set_loop`.
                require_finite(start, "start_beat");
                require_finite(end, "end_beat");
                edit_owned(t.engine, "transport.set_loop", [&] { t.set_loop(start, end, enabled); });
            },
            py::arg("start_beat"), py::arg("end_beat"), py::arg("enabled"))
        .def("set_time_signature", locked, guarded("transport.set_time_signature", &Transport::set_time_signature),
             py::arg("numerator"), py::arg("denominator"));
    (void)relaxed;
}

namespace {

// Schedulers whose dispatch is walking their events right now, with the
// thread walking each. A callback that changed the same scheduler (clear,
// sort, add, seek, a nested dispatch) would free or move what the walk reads,
// and so would another thread, so those calls are refused until the dispatch
// returns. Touched only with the interpreter lock held.
struct Walk {
    // Used only as an identity to compare addresses; it is not dereferenced through this record.
    const EventScheduler* scheduler;
    std::thread::id thread;
};
// A list, because different schedulers may be dispatching at once, on several threads or with one
// dispatch nested in another's callback. A given scheduler appears at most once, since a second
// dispatch of it is refused before it is added.
std::vector<Walk> g_dispatching;

// Throws rather than waits: a callback waiting for its own dispatch to end would never return.
// Both cases are refused, and the stored thread id only selects the message that tells the caller
// which mistake was made.
void refuse_while_dispatching(const EventScheduler& s) {
    const auto walk = std::find_if(g_dispatching.begin(), g_dispatching.end(),
                                   [&](const Walk& w) { return w.scheduler == &s; });
    if (walk == g_dispatching.end()) return;
    if (walk->thread == std::this_thread::get_id())
        throw std::runtime_error("EventScheduler: cannot change a scheduler from inside its own dispatch callback");
    throw std::runtime_error("EventScheduler: cannot change a scheduler while another thread dispatches its events");
}

// Scope object that keeps a scheduler in `g_dispatching`. Removal happens in the destructor, so an
// exception from a callback does not leave the scheduler marked and refusing changes from then on.
struct Dispatching {
    explicit Dispatching(const EventScheduler& s) : scheduler(&s) {
        g_dispatching.push_back({scheduler, std::this_thread::get_id()});
    }
    ~Dispatching() {
        // Searched for rather than popped from the back, because dispatches need not end in
        // reverse order: A may start on one thread, B on another, and A finish first.
        g_dispatching.erase(std::find_if(g_dispatching.begin(), g_dispatching.end(),
                                         [&](const Walk& w) { return w.scheduler == scheduler; }));
    }
    // A copy would remove the entry twice, and the second search would find nothing and pass
    // `end()` to `erase`, which is undefined.
    Dispatching(const Dispatching&) = delete;
    Dispatching& operator=(const Dispatching&) = delete;
    const EventScheduler* scheduler;
};

// The engine's own scheduler is what its stream and its renders dispatch
// from: a change holds the engine's mutex, is refused while an offline render
// runs (or from its callback), and while the stream runs (the audio thread
// owns the scheduler then). Other schedulers belong to their Python owner.
void edit_scheduler(EventScheduler& s, const char* name, const std::function<void()>& change) {
    // Comes before the engine's guard, so a call from inside a dispatch callback fails at once. It
    // also applies to schedulers with no engine, for which `edit_owned` adds no protection.
    refuse_while_dispatching(s);
    edit_owned(s.engine, name, [&] {
        // Asked inside the guard, so the answer is obtained with the engine's mutex held and the
        // change follows under the same hold. The null test is needed because `edit_owned` also
        // runs this lambda for schedulers without an engine. For `clear` the message begins
        // "AudioEngine::event_scheduler.clear rejected".
        if (s.engine && s.engine->blocks_may_run())
            throw std::runtime_error(std::string("AudioEngine::") + name +
                                     " rejected: the engine's scheduler belongs to the running stream (stop it "
                                     "first)");
        change();
    });
}

// The scheduler's counterpart of `guarded`. Using `guarded` on a scheduler method would compile
// but skip the dispatch and running-stream checks, so bind scheduler changes through this one. It
// accepts only members that return void.
template <class... A>
auto unless_dispatching(const char* name, void (EventScheduler::*member)(A...)) {
    return [name, member](EventScheduler& s, A... args) {
        edit_scheduler(s, name, [&] { (s.*member)(std::forward<A>(args)...); });
    };
}

}  // namespace

void register_scheduler(py::module_& m) {
    Enum<EventType>(m, "EventType")
        .value("NoteOn", EventType::NoteOn)
        .value("NoteOff", EventType::NoteOff)
        .value("CC", EventType::CC)
        .value("ProgramChange", EventType::ProgramChange)
        .value("TempoChange", EventType::TempoChange)
        .value("MetronomeClick", EventType::MetronomeClick)
        .value("PluginParameter", EventType::PluginParameter)
        .value("PitchBend", EventType::PitchBend)
        .value("ChannelAftertouch", EventType::ChannelAftertouch)
        .value("MasterParameter", EventType::MasterParameter)
        .value("TrackParameter", EventType::TrackParameter)
        .value("PolyAftertouch", EventType::PolyAftertouch)
        .value("NativeExpression", EventType::NativeExpression)
        .value("NativeController", EventType::NativeController)
        .value("MidiOutProgram", EventType::MidiOutProgram)
        .value("NoteExpression", EventType::NoteExpression)
        .export_values();

    Enum<MasterTarget>(m, "MasterTarget")
        .value("MasterGain", MasterTarget::MasterGain)
        .value("WidthAmount", MasterTarget::WidthAmount)
        .value("WidthMidGainDb", MasterTarget::WidthMidGainDb)
        .value("WidthSideGainDb", MasterTarget::WidthSideGainDb)
        .value("WidthMonoMakerHz", MasterTarget::WidthMonoMakerHz)
        .export_values();

    Class<ScheduledEvent>(m, "ScheduledEvent", value_class)
        .def(py::init<>())
        .def_readwrite("type", &ScheduledEvent::type)
        .def_readwrite("sample_position", &ScheduledEvent::sample_position)
        .def_readwrite("beat_position", &ScheduledEvent::beat_position)
        .def_readwrite("channel", &ScheduledEvent::channel)
        .def_readwrite("data1", &ScheduledEvent::data1)
        .def_readwrite("data2", &ScheduledEvent::data2)
        .def_readwrite("track_index", &ScheduledEvent::track_index)
        .def_readwrite("plugin_node_id", &ScheduledEvent::plugin_node_id)
        .def_readwrite("plugin_param_id", &ScheduledEvent::plugin_param_id)
        .def_readwrite("plugin_param_value", &ScheduledEvent::plugin_param_value)
        .def_readwrite("note_id", &ScheduledEvent::note_id)
        .def_readwrite("effect_channel", &ScheduledEvent::effect_channel)
        .def_readwrite("controller_lane_default", &ScheduledEvent::controller_lane_default)
        .def_readwrite("source_id", &ScheduledEvent::source_id)
        .def_readwrite("group", &ScheduledEvent::group)
        .def_readwrite("precise_value", &ScheduledEvent::precise_value)
        .def("__repr__", &bindings::scheduled_event_repr);

    // Everything that modifies the scheduler, `dispatch` included, goes through `edit_scheduler`;
    // the properties only read. `events` returns a copy of the list, so changing it or its items
    // does not reach the scheduler: use `add_event` or `add_events`.
    Class<EventScheduler>(m, "EventScheduler")
        .def(py::init<>())
        .def("add_event", locked, unless_dispatching("event_scheduler.add_event", &EventScheduler::add_event), py::arg("event"))
        .def("add_events", locked, unless_dispatching("event_scheduler.add_events", &EventScheduler::add_events), py::arg("events"))
        .def("clear", locked, unless_dispatching("event_scheduler.clear", &EventScheduler::clear))
        .def("seek", locked, unless_dispatching("event_scheduler.seek", &EventScheduler::seek), py::arg("sample_position"))
        .def(
            "dispatch", locked,
            [](EventScheduler& s, int64_t start, int64_t end,
               std::optional<bindings::Callback<void(ScheduledEvent, std::size_t)>> callback) {
                // The due events are collected under the owner's mutex and
                // called back with it released: a callback may wait for a
                // thread that calls the engine. Changes stay refused until
                // the last callback returned.
                std::vector<std::pair<ScheduledEvent, std::size_t>> due;
                // Declared out here because the mark must outlast the guarded section and cover
                // the callbacks. It also precedes `free`, and locals are destroyed in reverse
                // order, so the owner's mutex is taken back before the scheduler is unmarked.
                std::optional<Dispatching> walking;
                edit_scheduler(s, "event_scheduler.dispatch", [&] {
                    // Marked only now, after `edit_scheduler` has made its checks. Marking it
                    // earlier would make this very dispatch find itself in `g_dispatching` and be
                    // refused.
                    walking.emplace(s);
                    EventCallback collect;
                    // Each event is copied along with its offset, so the callbacks do not depend
                    // on the scheduler's storage. With no callback given, `collect` stays empty
                    // and the range is still dispatched.
                    if (callback) collect = [&](const ScheduledEvent& e, size_t offset) { due.emplace_back(e, offset); };
                    s.dispatch(start, end, collect);
                });
                // Also covers the call without a callback: nothing was collected then, so
                // `*callback` below is reached only when there is one. The mutex is not released
                // when there is nobody to call.
                if (due.empty()) return;
                std::optional<ControlMutexReleased> free;
                // A scheduler without an owner has no mutex to release, so `free` stays empty.
                // Otherwise the mutex stays released until `free` is destroyed, on return or on an
                // exception.
                if (ControlMutex* owner = thread_rule_owner(s)) free.emplace(*owner, ControlMutexReleased::For::Callbacks);
                bindings::parking_if_ended([&] {
                    // With two events due, both were collected before the first call, so nothing
                    // the first callback does can alter which event comes second. Each callback
                    // gets its own copy of the event, and editing it does not change the stored
                    // one.
                    for (auto& [event, offset] : due) (*callback)(ScheduledEvent(event), offset);
                });
            },
            py::arg("start_sample"), py::arg("end_sample"), py::arg("callback"))
        .def("sort", locked, unless_dispatching("event_scheduler.sort", &EventScheduler::sort))
        .def_property_readonly("event_count", locked, &EventScheduler::size)
        .def_property_readonly("empty", locked, &EventScheduler::empty)
        .def_property_readonly("events_deferred", locked, &EventScheduler::deferred_count)
        .def_property_readonly("events", locked, [](const EventScheduler& s) { return s.events; });
}

}  // namespace zendri::module
