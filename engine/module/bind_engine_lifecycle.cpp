// AudioEngine members: lifecycle, device stream, continuity probe, transport, count-in, timeline and tempo.
#include "engine/module/bind_engine.h"

#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/bindings/engine_lifecycle_bindings.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/metronome.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// Calls that can wait on the device, on worker threads, on an engine mutex,
// the graph lock or a block-boundary hand-off let other Python threads run
// meanwhile; arguments are converted before and results after the release.
using Released = bindings::Released;

// Engine-owned objects handed out by reference keep the engine's Python
// object alive.
constexpr auto kInternal = py::return_value_policy::reference_internal;

// pybind11 takes a bare const char* among the extra arguments of a def as the docstring, so these
// constants are what Python's help() shows. They state return values and call order that callers
// rely on, so change them together with the engine behaviour they describe.
constexpr const char* kOpenStreamDoc =
    "Open the audio device stream. requested_output_channels above 2 opens that many output channels (in pairs, up "
    "to what the device has) for outputs 3 and up; 0 or 2 is plain stereo. Releases the GIL while the "
    "(potentially slow/blocking) CoreAudio device open runs so a slow/absent device can't starve the Python main "
    "thread (Bug 10).";
constexpr const char* kReconfigureDoc =
    "Reconfigure processing while stopped, including the full hosted plug-in deactivate/configure/reactivate "
    "lifecycle. This is also available headlessly for non-PortAudio backends and verification.";
constexpr const char* kDeviceEventsDoc =
    "RS17: lock-free snapshot of the device-robustness event flags (stream died / device gone / default output "
    "changed / sample rate changed).";
constexpr const char* kClearDeviceEventsDoc =
    "RS17: clear all device-event flags (a fresh open_stream also clears them).";
// The dash is written as an escape so that the source stays ASCII. Python reads docstrings as
// UTF-8, so the compiler's execution character set has to be UTF-8 for this text to load
// correctly.
constexpr const char* kCallbackEpochDoc =
    "Monotonic audio-callback counter \u2014 the watchdog's liveness signal (stalls when the device dies).";
constexpr const char* kHaltDoc =
    "RS17: safe stop for a (possibly) dead device \u2014 settles any live recording, then Pa_AbortStream (never "
    "Pa_StopStream, which waits on buffers a dead device will never play). GIL released for the potentially "
    "blocking backend call.";
constexpr const char* kInjectDoc =
    "DEV/TEST ONLY: set one device-event flag exactly as the real listener threads would ('stream_died' | "
    "'device_gone' | 'default_output_changed' | 'sample_rate_changed' [+ value = new rate]). The RS17 gate "
    "simulates device loss with this.";
constexpr const char* kRefreshDoc =
    "RS18: re-enumerate audio devices via a Pa_Terminate/Pa_Initialize cycle (PortAudio's device table is frozen "
    "at init, so post-unplug recovery must refresh before it can see the new default). Requires the stream closed; "
    "returns False and stays retryable on failure. GIL released \u2014 the CoreAudio rescan can take a few hundred "
    "ms.";
constexpr const char* kCaptureDoc = "Read the retained callback capture after stop_continuity_capture().";
constexpr const char* kClipWarpDoc =
    "WP2b (warp.md, G6) + P11d: install ONE audio clip node's warp map + mode \u2014 prepared off-callback, "
    "published at a block boundary with no graph lock (the per-clip live update, never a reload). anchors = "
    "[(clip_beat, source_sec)] ends included; an empty list clears warp (True); a degenerate list clears and "
    "returns False (natural-rate fallback); unknown node_id False.";
constexpr const char* kClipGatesDoc =
    "P11f: publish the complete audible resident audio-clip node set as one callback-boundary generation. Live "
    "changes use paired 64-sample gain ramps; unknown IDs return False.";

}  // namespace

// Appends pairs of a number and a function that binds one member. Nothing reaches the Python class
// here: each lambda does its work when it is later called with an EngineClass. The lambdas capture
// nothing and use constants with static storage, so they stay valid after this function returns.
// Numbers 1 to 28 are used here and engine_transport_members carries on from 29, so give a new
// entry a number that neither function uses.
void engine_lifecycle_members(EngineMembers& out) {
    // Python constructs the engine without arguments. Bringing up the audio system is the separate
    // initialize call, so an engine object can exist while is_initialized is still being checked.
    out.emplace_back(1, [](EngineClass& c) { c.def(py::init<>()); });
    // Bringing the audio system up enumerates every device, as a refresh does.
    out.emplace_back(2, [](EngineClass& c) { c.def("initialize", locked, &AudioEngine::initialize, Released()); });
    // Starting waits for the device to run the callback; stopping and closing
    // wait for it to finish and join the graph workers.
    out.emplace_back(3, [](EngineClass& c) { c.def("shutdown", locked, &AudioEngine::shutdown, Released()); });
    out.emplace_back(4, [](EngineClass& c) {
        c.def_property_readonly("is_initialized", locked, [](const AudioEngine& e) { return e.is_initialized(); });
    });
    out.emplace_back(5, [](EngineClass& c) {
        // Each parameter has a default, so open_stream() works without arguments and leaves input
        // off. At the defaults one callback covers 128 / 44100 s, about 2.9 ms. Extra outputs are
        // opened in pairs, so a request above 2 is best given as an even number such as 4 or 8.
        c.def("open_stream", locked, &AudioEngine::open_stream, py::arg("device_index") = -1, py::arg("sample_rate") = 44100.0,
              py::arg("frames_per_buffer") = 128, py::arg("input_device_index") = -1, py::arg("enable_input") = false,
              py::arg("requested_input_channels") = 0, py::arg("requested_output_channels") = 0, kOpenStreamDoc,
              Released());
    });
    out.emplace_back(6, [](EngineClass& c) { c.def("close_stream", locked, &AudioEngine::close_stream, Released()); });
    out.emplace_back(7, [](EngineClass& c) { c.def("start", locked, &AudioEngine::start, Released()); });
    out.emplace_back(8, [](EngineClass& c) { c.def("stop", locked, &AudioEngine::stop, Released()); });
    out.emplace_back(9, [](EngineClass& c) {
        // Tagged lock_free, while is_initialized and sample_rate are tagged locked. Keep the tag
        // in step with how the engine method reads its state if that method changes.
        c.def_property_readonly("is_running", lock_free, [](const AudioEngine& e) { return e.is_running(); });
    });
    out.emplace_back(10, [](EngineClass& c) {
        c.def_property_readonly("sample_rate", locked, [](const AudioEngine& e) { return e.sample_rate(); });
    });
    // Takes the control mutex and the graph lock.
    out.emplace_back(11, [](EngineClass& c) {
        // Neither argument has a default, so a caller has to state both the rate and the block
        // size even when just one of them changes. Processing must be stopped first, because
        // hosted plug-ins are deactivated and reactivated on the way.
        c.def("reconfigure_processing", locked, &AudioEngine::reconfigure_processing, py::arg("sample_rate"),
              py::arg("frames_per_buffer"), kReconfigureDoc, Released());
    });
    out.emplace_back(12, [](EngineClass& c) {
        // Reading does not reset the flags. An event keeps showing up in later snapshots until
        // clear_device_events or a fresh open_stream, so a poller must not count each sighting as
        // a new event.
        c.def("get_device_events", lock_free, &AudioEngine::get_device_events, kDeviceEventsDoc);
    });
    out.emplace_back(13, [](EngineClass& c) {
        c.def("clear_device_events", locked, &AudioEngine::clear_device_events, kClearDeviceEventsDoc);
    });
    out.emplace_back(14, [](EngineClass& c) {
        // A single value says nothing about liveness: a watchdog has to read the counter twice,
        // some time apart, and compare. With 128 frames at 44100 Hz a running stream adds about
        // 344 per second, so an unchanged value after a good fraction of a second means that
        // callbacks have stalled.
        c.def_property_readonly(
            "callback_epoch", lock_free, [](const AudioEngine& e) { return e.callback_epoch_count(); }, kCallbackEpochDoc);
    });
    out.emplace_back(15, [](EngineClass& c) {
        c.def("halt_stream_after_device_loss", locked, &AudioEngine::halt_stream_after_device_loss, kHaltDoc, Released());
    });
    out.emplace_back(16, [](EngineClass& c) {
        // The value matters for 'sample_rate_changed', where it carries the new rate, for example
        // 48000.0. The other kinds need no value, hence the 0.0 default.
        c.def("inject_device_event_for_test", lock_free, &AudioEngine::inject_device_event_for_test, py::arg("kind"),
              py::arg("value") = 0.0, kInjectDoc);
    });
    out.emplace_back(17, [](EngineClass& c) {
        // After a device loss the order is halt_stream_after_device_loss, close_stream, this call,
        // then open_stream. On False, call it again before opening, since the device table may
        // still describe the old hardware.
        c.def("refresh_device_list", locked, &AudioEngine::refresh_device_list, kRefreshDoc, Released());
    });
    out.emplace_back(18, [](EngineClass& c) {
        // The Python name differs from the C++ one: sine_enabled reads and writes the engine's
        // test tone switch, and sine_generator below hands out that same tone's generator.
        c.def_property(
            "sine_enabled", locked, [](const AudioEngine& e) { return e.test_tone_enabled(); },
            [](AudioEngine& e, bool on) { e.set_test_tone_enabled(on); });
    });
    out.emplace_back(19, [](EngineClass& c) {
        // The explicit reference return type is essential. Without it the lambda would deduce a
        // plain SineGenerator and return a temporary, and Python would then adjust a copy that the
        // engine never plays.
        c.def_property_readonly(
            "sine_generator", locked, [](AudioEngine& e) -> SineGenerator& { return e.test_tone(); }, kInternal);
    });
    // The probe members below wait on the probe's mutex, which another thread
    // holds while it waits for the callback to let go of the capture.
    out.emplace_back(20, [](EngineClass& c) {
        // With the default spacing, clicks move through the callback blocks: 4093 = 31 * 128 +
        // 125, so in 128-frame blocks each click starts 3 frames earlier in its block than the one
        // before, wrapping round. As 4093 is odd, the clicks reach every block offset in time.
        // Tone and click amplitudes add up to 0.63 at most, which stays below full scale.
        c.def("configure_continuity_probe", locked, &AudioEngine::configure_continuity_probe, py::arg("tone_hz") = 997.0,
              py::arg("tone_amplitude") = 0.18, py::arg("click_interval_frames") = 4093u,
              py::arg("click_amplitude") = 0.45, py::arg("click_width_frames") = 16u, Released());
    });
    out.emplace_back(21, [](EngineClass& c) {
        c.def("reset_continuity_probe", locked, &AudioEngine::reset_continuity_probe, Released());
    });
    out.emplace_back(22, [](EngineClass& c) {
        c.def_property(
            "continuity_probe_enabled", locked, [](const AudioEngine& e) { return e.continuity_probe_enabled(); },
            [](AudioEngine& e, bool on) {
                // The setter releases the interpreter lock in its own body, so the wait is covered
                // for writes while the getter keeps the lock. By this point the argument is
                // already a C++ bool, so no Python object is touched until the guard goes out of
                // scope.
                bindings::ReleasedLock released;
                e.set_continuity_probe_enabled(on);
            });
    });
    out.emplace_back(23, [](EngineClass& c) {
        // The default capacity is 131072 frames, about 2.97 s at 44100 Hz. A reader has to come
        // back well within that time to keep up, or ask for a larger capacity.
        c.def("start_continuity_stream", locked, &AudioEngine::start_continuity_stream, py::arg("capacity_frames") = 131072ull,
              Released());
    });
    out.emplace_back(24, [](EngineClass& c) {
        // The default read is 65536 frames, half the default stream capacity, so a full buffer
        // takes two reads to drain.
        c.def("read_continuity_stream", locked, &AudioEngine::read_continuity_stream, py::arg("maximum_frames") = 65536ull,
              Released());
    });
    out.emplace_back(25, [](EngineClass& c) {
        // max_frames has no default, so the caller sizes the capture: 10 s at 44100 Hz needs
        // 441000 frames. The order is start_continuity_capture, stop_continuity_capture, then
        // get_continuity_capture.
        c.def("start_continuity_capture", locked, &AudioEngine::start_continuity_capture, py::arg("max_frames"), Released());
    });
    out.emplace_back(26, [](EngineClass& c) {
        c.def("stop_continuity_capture", locked, &AudioEngine::stop_continuity_capture, Released());
    });
    out.emplace_back(27, [](EngineClass& c) {
        c.def_property_readonly("continuity_capture_active", locked, &AudioEngine::continuity_capture_active);
    });
    out.emplace_back(28, [](EngineClass& c) {
        c.def("get_continuity_capture", locked, &AudioEngine::get_continuity_capture, kCaptureDoc, Released());
    });
}

// Every command below takes the command ring's producer mutex, the control
// mutex or waits for a block-boundary hand-off, so none holds the interpreter
// lock while the engine runs it.
void engine_transport_members(EngineMembers& out) {
    using namespace bindings;
    out.emplace_back(29, [](EngineClass& c) {
        c.def_unchecked("prepare_record_count_in", locked, &audio_engine_prepare_record_count_in, py::arg("click_frames"),
              py::arg("clicks"), py::arg("numerator"), Released());
    });
    out.emplace_back(30, [](EngineClass& c) {
        c.def("cancel_record_count_in", locked, &audio_engine_cancel_record_count_in, Released());
    });
    out.emplace_back(31, [](EngineClass& c) {
        // This property and record_count_in_clicks_remaining are separate engine reads. The
        // count-in can advance between them, so the two values need not describe the same instant.
        c.def_property_readonly("record_count_in_remaining_frames", locked, &audio_engine_record_count_in_remaining_frames);
    });
    out.emplace_back(32, [](EngineClass& c) {
        c.def_property_readonly("record_count_in_clicks_remaining", locked, &audio_engine_record_count_in_clicks_remaining);
    });
    // A lambda fixes the signature Python sees to no arguments. A member pointer carries no
    // default arguments and cannot choose between overloads, so the play, stop, pause and seek
    // commands are wrapped this way. The bodies run without the interpreter lock and must not
    // touch Python objects.
    out.emplace_back(33, [](EngineClass& c) { c.def("cmd_play", locked, [](AudioEngine& e) { return e.cmd_play(); }, Released()); });
    out.emplace_back(34, [](EngineClass& c) { c.def("cmd_stop", locked, [](AudioEngine& e) { return e.cmd_stop(); }, Released()); });
    out.emplace_back(35, [](EngineClass& c) {
        c.def("cmd_pause", locked, [](AudioEngine& e) { return e.cmd_pause(); }, Released());
    });
    out.emplace_back(36, [](EngineClass& c) {
        c.def("cmd_seek", locked, [](AudioEngine& e, double beat) { return e.cmd_seek(beat); }, py::arg("beat"), Released());
    });
    out.emplace_back(37, [](EngineClass& c) {
        c.def("cmd_seek_live", locked, [](AudioEngine& e, double beat) { return e.cmd_seek_live(beat); }, py::arg("beat"),
              Released());
    });
    out.emplace_back(38, [](EngineClass& c) {
        c.def("cmd_set_tempo", locked, &AudioEngine::cmd_set_tempo, py::arg("bpm"), Released());
    });
    out.emplace_back(39, [](EngineClass& c) {
        // The 120.0 default for default_bpm corresponds to 0.5 s per beat. cmd_publish_timeline
        // takes the same argument without a default.
        c.def("cmd_set_tempo_map", locked, &audio_engine_cmd_set_tempo_map, py::arg("tempo"), py::arg("meter"),
              py::arg("default_bpm") = 120.0, Released());
    });
    out.emplace_back(40, [](EngineClass& c) {
        c.def("cmd_set_scheduled_events", locked, &AudioEngine::cmd_set_scheduled_events, py::arg("events"), Released());
    });
    out.emplace_back(41, [](EngineClass& c) {
        // Carries tempo, meter and events in one call. With cmd_set_tempo_map followed by
        // cmd_set_scheduled_events, audio blocks can run between the two commands. default_bpm
        // must be passed here because the required events argument follows it.
        c.def("cmd_publish_timeline", locked, &audio_engine_cmd_publish_timeline, py::arg("tempo"), py::arg("meter"),
              py::arg("default_bpm"), py::arg("events"), Released());
    });
    out.emplace_back(42, [](EngineClass& c) {
        // Anchors pair a timeline beat with a source time: [(0.0, 0.0), (4.0, 2.0)] plays the
        // first 2 s of the source across 4 beats, which is natural speed at 120 bpm. False has two
        // meanings, a degenerate list that cleared the warp or an unknown node, so a caller that
        // needs to tell them apart must check the id itself.
        c.def("cmd_set_clip_warp", locked, &AudioEngine::cmd_set_clip_warp, py::arg("node_id"), py::arg("anchors"),
              py::arg("preserve_pitch") = true, py::arg("pitch_semitones") = 0.0, kClipWarpDoc, Released());
    });
    out.emplace_back(43, [](EngineClass& c) {
        // The list replaces the whole audible set and is not a change to it: passing [7] leaves
        // node 7 audible and gates off the other resident clips. A 64-sample ramp lasts about 1.5
        // ms at 44100 Hz.
        c.def("cmd_publish_audio_clip_gates", locked, &AudioEngine::cmd_publish_audio_clip_gates,
              py::arg("audible_node_ids"), kClipGatesDoc, Released());
    });
    out.emplace_back(44, [](EngineClass& c) {
        c.def(
            "cmd_set_loop", locked,
            [](AudioEngine& e, double start_beat, double end_beat, bool enabled) {
                return e.cmd_set_loop(start_beat, end_beat, enabled);
            },
            py::arg("start_beat"), py::arg("end_beat"), py::arg("enabled"), Released());
    });
    out.emplace_back(45, [](EngineClass& c) {
        c.def(
            "cmd_set_time_signature", locked,
            [](AudioEngine& e, int numerator, int denominator) { return e.cmd_set_time_signature(numerator, denominator); },
            py::arg("numerator"), py::arg("denominator"), Released());
    });
    out.emplace_back(46, [](EngineClass& c) {
        c.def(
            "cmd_set_metronome_enabled", locked, [](AudioEngine& e, bool enabled) { return e.cmd_set_metronome_enabled(enabled); },
            py::arg("enabled"), Released());
    });
    out.emplace_back(47, [](EngineClass& c) {
        c.def(
            "cmd_set_metronome_volume", locked, [](AudioEngine& e, float volume) {
                // The check comes before the command and its result is not used, so it can refuse
                // a value just by throwing, in which case nothing is sent to the engine. Unwinding
                // takes the interpreter lock back before pybind11 turns the exception into a
                // Python one. The string repeats the Python method name, so rename both together.
                check_gain(volume, "cmd_set_metronome_volume");
                return e.cmd_set_metronome_volume(volume);
            },
            py::arg("volume"), Released());
    });
    out.emplace_back(94, [](EngineClass& c) {
        // Taking the address makes the lambda return a pointer, so Python works on the engine's
        // own transport and not a copy. tempo_map and event_scheduler below do the same. The
        // numbers jump from 47 to 94 here and skip 96, so they do not count the entries.
        c.def_property_readonly(
            "transport", locked, [](AudioEngine& e) { return &e.transport_state(); }, kInternal);
    });
    out.emplace_back(95, [](EngineClass& c) {
        c.def_property_readonly(
            "tempo_map", locked, [](AudioEngine& e) { return &e.tempo_map_state(); }, kInternal);
    });
    out.emplace_back(97, [](EngineClass& c) {
        c.def_property_readonly(
            "event_scheduler", locked, [](AudioEngine& e) { return &e.event_scheduler(); }, kInternal);
    });
    out.emplace_back(98, [](EngineClass& c) {
        c.def_property_readonly(
            "metronome", locked, [](AudioEngine& e) { return e.metronome_node(); }, kInternal);
    });
}

}  // namespace zendri::module
