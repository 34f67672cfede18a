// AudioEngine members: recording, input, latency compensation, track arming and monitoring, audio clips, media pins, streaming and latency-test nodes.
// (MIDI capture and its counters are registered with the MIDI members.)
#include "engine/module/bind_engine.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/bindings/engine_recording_bindings.h"
#include "engine/bindings/input_bindings.h"
#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// Calls that can wait on the control mutex, the graph lock, a block-boundary
// hand-off or a disk let other Python threads run meanwhile; arguments are
// converted before and results after the release.
using Released = bindings::Released;

// Engine-owned objects handed out by reference keep the engine's Python
// object alive.
constexpr auto kInternal = py::return_value_policy::reference_internal;

// The kXxxDoc strings end up as Python docstrings. They are constexpr pointers at namespace scope,
// so the registration lambdas below can name them without capturing, and the literals they point
// to are still there when a lambda runs after its enclosing function has returned.
constexpr const char* kSolveLatencyDoc =
    "Compute-only PDC solve (local latencies + topo walk). Silences the callback itself on a live stream, because a "
    "dirty topology is re-sorted first (#79).";
constexpr const char* kArmedDoc =
    "Arm/disarm a track for MIDI record + monitoring (audio thread routes live MIDI to an armed track's "
    "instrument). Queued command.";
constexpr const char* kMonitorDoc =
    "Set a track's input-monitor mode: 0=off, 1=auto (while stopped/recording), 2=on (always while armed). Queued "
    "command.";
constexpr const char* kRenderTestBlockDoc =
    "DEV/TEST ONLY: run ONE block through the real process_audio path (drain \u2192 monitor live MIDI \u2192 "
    "dispatch \u2192 graph) and return the interleaved output. Headless monitoring/gate verification; caller must "
    "hold the GIL and have no audio stream running.";
constexpr const char* kPinDoc =
    "Decode a file and hold it under media_key until unpinned; a clip node created with that key shares it instead "
    "of decoding. Takes no graph or structure lock, so any thread may call it. Returns AudioFileInfo; raises "
    "RuntimeError when the file cannot be read.";
constexpr const char* kStreamingDoc =
    "Long WAV and AIFF clips read their file in pages instead of a held decode (off by default; "
    "ZENDRI_AUDIO_STREAMING=1).";
constexpr const char* kFileStreamsDoc =
    "Would a clip of this file stream (the switch on, PCM or float WAV or AIFF, at least 30 s)? Reads the file's "
    "header.";
constexpr const char* kPrefillDoc =
    "Load `seconds` of every streamed clip from where it reads with the transport at this engine frame, now, on the "
    "calling thread (Play and the seeks do this themselves for one second).";
constexpr const char* kLatencyTestNodeDoc =
    "Create an engine-owned LatencyTestNode at node_id with the given latency, added to the graph (caller wires "
    "edges). Returns node_id.";

}  // namespace

// Recording, input, latency compensation and the punch range. The solves take the graph
// lock; the reads show the latest stored values without a lock. The punch
// range changes through the command ring, so it reads back once a block ran.
void engine_recording_members(EngineMembers& out) {
    using namespace bindings;
    // Starting and stopping wait for the graph lock, create files and join
    // the writers' threads; the read-backs take only the engine's short
    // recording mutex.
    out.emplace_back(111, [](EngineClass& c) {
        // Nothing is bound while engine_recording_members itself runs: it only appends pairs of a
        // number and a lambda to `out`, and the def happens when a lambda is later handed the
        // class. The lambdas capture nothing, so they hold no reference to this function's locals.
        c.def("start_recording", locked, &AudioEngine::start_recording, py::arg("path"), Released());
    });
    out.emplace_back(112, [](EngineClass& c) {
        c.def("start_multitrack_recording", locked, &AudioEngine::start_multitrack_recording, py::arg("targets"),
              Released());
    });
    out.emplace_back(113, [](EngineClass& c) { c.def("stop_recording", locked, &AudioEngine::stop_recording, Released()); });
    out.emplace_back(114, [](EngineClass& c) {
        c.def("stop_multitrack_recording", locked, &AudioEngine::stop_multitrack_recording, Released());
    });
    // The properties here carry no Released(), because pybind11's def_property family does not
    // take a call guard. That is fine for a getter that returns quickly; one that may wait long
    // has to give up the interpreter lock by hand inside its lambda, as audio_media_buffer_count
    // does near the end of engine_clip_members.
    out.emplace_back(115, [](EngineClass& c) { c.def_property_readonly("is_recording", locked, &AudioEngine::is_recording); });
    out.emplace_back(116, [](EngineClass& c) {
        c.def_property_readonly("recording_frames_written", locked, &AudioEngine::recording_frames_written);
    });
    out.emplace_back(117, [](EngineClass& c) {
        c.def_property_readonly("recording_file_path", locked, &AudioEngine::recording_file_path);
    });
    out.emplace_back(118, [](EngineClass& c) {
        // A free function can serve as a getter because pybind11 passes the engine as its first
        // argument. The audio_engine_* helpers in the members below are bound the same way, so on
        // the Python side they look no different from AudioEngine's own methods.
        c.def_property_readonly("last_recording_results", locked, &audio_engine_last_recording_results);
    });
    out.emplace_back(119, [](EngineClass& c) {
        c.def("set_input_monitoring", locked, &AudioEngine::set_input_monitoring, py::arg("enabled"));
    });
    out.emplace_back(120, [](EngineClass& c) {
        c.def_property_readonly("input_monitoring", locked, &AudioEngine::input_monitoring);
    });
    out.emplace_back(121, [](EngineClass& c) { c.def("set_input_gain", locked, [](AudioEngine& e, float gain) {
        // The check runs before the engine sees the value: if it throws, set_input_gain is not
        // reached and the gain in use stays as it was. The string is the Python method's name, so
        // keep it in step with the def.
        check_gain(gain, "set_input_gain");
        e.set_input_gain(gain);
    }, py::arg("gain")); });
    out.emplace_back(122, [](EngineClass& c) { c.def_property_readonly("input_gain", locked, &AudioEngine::input_gain); });
    out.emplace_back(123, [](EngineClass& c) {
        // Python receives a reference and not ownership, so dropping the Python object does not
        // delete the node. The reference keeps the engine's Python object alive for as long as it
        // is held. Were the engine to return a null pointer, pybind11 would show it as None.
        c.def_property_readonly(
            "input_node", locked, [](AudioEngine& e) { return e.device_input_node(); }, kInternal);
    });
    out.emplace_back(124, [](EngineClass& c) {
        c.def_property_readonly("input_enabled", locked, [](const AudioEngine& e) { return e.input_enabled(); });
    });
    out.emplace_back(125, [](EngineClass& c) {
        c.def_property_readonly("input_channels", locked, [](const AudioEngine& e) { return e.input_channels(); });
    });
    out.emplace_back(126, [](EngineClass& c) {
        // Each of the two second-valued properties asks for the whole stream latency and keeps one
        // field. Reading both from Python is therefore two calls, and if the stream is reopened in
        // between, the pair can describe two different streams.
        c.def_property_readonly("input_latency_seconds", locked,
                                [](const AudioEngine& e) { return e.stream_latency().input_seconds; });
    });
    out.emplace_back(127, [](EngineClass& c) {
        c.def_property_readonly("output_latency_seconds", locked,
                                [](const AudioEngine& e) { return e.stream_latency().output_seconds; });
    });
    out.emplace_back(128, [](EngineClass& c) {
        // The sample counts come from the engine's own methods and are not worked out from the
        // seconds above, so this layer applies no sample rate and no rounding to them.
        c.def_property_readonly("input_latency_samples", locked, &AudioEngine::input_latency_samples);
    });
    out.emplace_back(129, [](EngineClass& c) {
        c.def_property_readonly("output_latency_samples", locked, &AudioEngine::output_latency_samples);
    });
    out.emplace_back(130, [](EngineClass& c) {
        c.def_property_readonly("recording_start_sample", locked, &audio_engine_recording_start_sample);
    });
    out.emplace_back(131, [](EngineClass& c) { c.def("recompute_pdc", locked, &AudioEngine::recompute_pdc); });
    out.emplace_back(132, [](EngineClass& c) {
        c.def_property_readonly("max_pipeline_latency_samples", locked,
                                [](const AudioEngine& e) { return e.max_pipeline_latency_samples(); });
    });
    out.emplace_back(133, [](EngineClass& c) {
        c.def_property_readonly("max_pipeline_latency_ms", locked, [](const AudioEngine& e) {
            // The milliseconds are derived on each read from the latest stored sample count and
            // the current sample rate; 480 samples at 48000 Hz, for example, are 10 ms. Nothing is
            // cached here, so a change of rate alters the figure even when the sample count stays
            // the same.
            return pipeline_latency_ms(e.max_pipeline_latency_samples(), e.sample_rate());
        });
    });
    out.emplace_back(134, [](EngineClass& c) {
        c.def("compute_local_latencies", locked, &AudioEngine::compute_local_latencies);
    });
    out.emplace_back(135, [](EngineClass& c) {
        // Released() matters here because the solve waits for the graph lock. If the interpreter
        // lock were kept during that wait, a thread that held the graph lock and needed the
        // interpreter would block this one and be blocked by it.
        c.def("solve_latency", locked, &AudioEngine::solve_latency, kSolveLatencyDoc, Released());
    });
    out.emplace_back(136, [](EngineClass& c) {
        c.def("solve_and_apply_pdc", locked, &AudioEngine::solve_and_apply_pdc, Released());
    });
    out.emplace_back(143, [](EngineClass& c) {
        // The delay limit is a static function of AudioEngine, so the answer does not depend on
        // which engine is asked. The unnamed parameter is still needed, because a property getter
        // is always called with the object.
        c.def_property_readonly("max_pdc_delay_frames", locked,
                                [](const AudioEngine&) { return AudioEngine::max_pdc_delay_frames(); });
    });
    out.emplace_back(144, [](EngineClass& c) {
        c.def_property_readonly("pdc_over_budget_edge_count", locked,
                                [](const AudioEngine& e) { return e.pdc_over_budget_edge_count(); });
    });
    out.emplace_back(145, [](EngineClass& c) {
        c.def_property_readonly("pdc_max_comp_delay_samples", locked,
                                [](const AudioEngine& e) { return e.pdc_max_comp_delay_samples(); });
    });
    out.emplace_back(146, [](EngineClass& c) {
        // None of the three arguments has a default, so a caller who only wants to switch the
        // punch range on or off must pass both beats again.
        c.def("cmd_set_punch", locked, &audio_engine_cmd_set_punch, py::arg("in_beat"), py::arg("out_beat"),
              py::arg("enabled"), Released());
    });
    out.emplace_back(147, [](EngineClass& c) {
        // The flag and the two beats are read by three separate calls. A block that applies a new
        // range between them can leave Python with the old in point and the new out point, so read
        // again if the three have to agree.
        c.def_property_readonly("punch_enabled", locked, [](const AudioEngine& e) { return e.punch_enabled(); });
    });
    out.emplace_back(148, [](EngineClass& c) {
        c.def_property_readonly("punch_in_beat", locked, [](const AudioEngine& e) { return e.punch_in_beat(); });
    });
    out.emplace_back(149, [](EngineClass& c) {
        c.def_property_readonly("punch_out_beat", locked, [](const AudioEngine& e) { return e.punch_out_beat(); });
    });
}

// Registers track arming, monitoring and the one-block test render. The two cmd_ setters queue a
// command for the audio thread, and track_armed and track_monitor_mode read back what has been
// echoed. With no block run since the command, a read can still give the old state, so Python code
// should not take it as proof that the command was lost.
void engine_arming_members(EngineMembers& out) {
    using namespace bindings;
    out.emplace_back(193, [](EngineClass& c) {
        c.def("cmd_set_track_armed", locked, &audio_engine_cmd_set_track_armed, py::arg("track_index"), py::arg("armed"),
              kArmedDoc, Released());
    });
    out.emplace_back(194, [](EngineClass& c) {
        // The mode crosses as a plain integer, and track_monitor_mode reports it in the same 0, 1,
        // 2 coding. A change to the numbering has to be made in both doc strings and in whatever
        // Python code passes the numbers.
        c.def("cmd_set_track_monitor", locked, &audio_engine_cmd_set_track_monitor, py::arg("track_index"),
              py::arg("monitor_mode"), kMonitorDoc, Released());
    });
    out.emplace_back(195, [](EngineClass& c) {
        c.def("track_armed", locked, &audio_engine_track_armed, py::arg("track_index"),
              "Best-effort readback: is this track armed? (status echo)");
    });
    out.emplace_back(196, [](EngineClass& c) {
        c.def("track_monitor_mode", locked, &audio_engine_track_monitor_mode, py::arg("track_index"),
              "Best-effort readback: this track's monitor mode (0/1/2).");
    });
    out.emplace_back(197, [](EngineClass& c) {
        c.def("active_track_count", locked, &audio_engine_active_track_count,
              "Number of wired per-track nodes (audio-thread routing bound).");
    });
    // Waits for the control mutex, which a stream open or a clip load on
    // another Python thread may hold; the block itself touches no Python
    // object, so the caller's lock is given up for the call.
    out.emplace_back(198, [](EngineClass& c) {
        // pybind11 turns the defaults into Python objects once, at registration; for the empty
        // vector this needs the pybind11/stl.h include. The result is interleaved, so a
        // two-channel output of the default 256 frames holds 512 floats, ordered left, right,
        // left, right.
        c.def("render_test_block", locked, &AudioEngine::render_test_block, py::arg("num_frames") = 256u,
              py::arg("input") = std::vector<float>{}, py::arg("input_channels") = 1, kRenderTestBlockDoc,
              Released());
    });
}

// Creating, destroying and looking up nodes hold the control mutex (and the
// graph lock while a stream runs), so none of them keeps the interpreter lock
// while it waits.
void engine_clip_members(EngineMembers& out) {
    using namespace bindings;
    out.emplace_back(233, [](EngineClass& c) {
        // Two time units meet in these arguments. Start and duration are in beats and follow the
        // tempo, while the source offset is in seconds of the file. At 120 beats per minute a
        // duration of 4 beats lasts 2 seconds, but an offset of 1.0 means one second into the
        // source at any tempo.
        c.def("create_audio_file_node", locked, &audio_engine_create_audio_file_node, py::arg("sample_bytes"),
              py::arg("channels"), py::arg("sample_rate"), py::arg("start_beat"), py::arg("duration_beats"),
              py::arg("source_offset_sec"), py::arg("gain"), py::arg("track_index") = -1, py::arg("audible") = true,
              py::arg("media_key") = std::string(), "Create an audio file node for clip playback. Returns node ID.");
    });
    out.emplace_back(234, [](EngineClass& c) {
        // Unlike create_audio_file_node, this takes no channel count or sample rate, because the
        // file itself supplies the format. The caller gets the file's details back as the second
        // item of the returned pair.
        c.def("create_audio_file_node_from_file", locked, &audio_engine_create_audio_file_node_from_file, py::arg("path"),
              py::arg("start_beat"), py::arg("duration_beats"), py::arg("source_offset_sec"), py::arg("gain"),
              py::arg("track_index") = -1, py::arg("audible") = true, py::arg("media_key") = std::string(),
              "Decode a file directly into engine-owned clip media and return (node_id, AudioFileInfo).");
    });
    out.emplace_back(235, [](EngineClass& c) {
        // Order matters for the benefit: pin first, then create the clip node with the same
        // media_key, and the node shares the held decode. A node created under another key does
        // not find it. The path is used only for reading the file; unpinning later goes by the key
        // alone.
        c.def("pin_audio_media", locked, &audio_engine_pin_audio_media, py::arg("path"), py::arg("media_key"), kPinDoc,
              Released());
    });
    out.emplace_back(236, [](EngineClass& c) {
        c.def("unpin_audio_media", locked, &audio_engine_unpin_audio_media, py::arg("media_key"),
              "Stop holding a decoded file. Clip nodes keep their buffer.");
    });
    out.emplace_back(237, [](EngineClass& c) {
        c.def("unpin_all_audio_media", locked, &audio_engine_unpin_all_audio_media,
              "Stop holding every decoded file (the project boundary).");
    });
    out.emplace_back(238, [](EngineClass& c) {
        c.def_property_readonly("pinned_audio_media_count", locked, &audio_engine_pinned_audio_media_count,
                                "Files decoded ahead of Play and still held.");
    });
    out.emplace_back(239, [](EngineClass& c) {
        // One attribute both reads and sets the switch, so Python writes engine.audio_streaming =
        // True. The setter passes the value straight to the engine, and audio_file_streams below
        // answers according to the switch as it then stands.
        c.def_property(
            "audio_streaming", locked, [](const AudioEngine& e) { return e.audio_streaming(); },
            [](AudioEngine& e, bool on) { e.set_audio_streaming(on); }, kStreamingDoc);
    });
    out.emplace_back(240, [](EngineClass& c) {
        // The answer combines the switch with the file's header. With streaming off it is no for
        // any file; with it on, a PCM WAV of 29 seconds is still refused and one of 30 seconds
        // qualifies.
        c.def("audio_file_streams", locked, &audio_engine_audio_file_streams, py::arg("path"), kFileStreamsDoc, Released());
    });
    out.emplace_back(241, [](EngineClass& c) {
        // The position is an engine frame and not a beat or a second: at 48000 Hz, frame 96000 is
        // 2 seconds into the timeline. The default of 5.0 seconds loads more than the one second
        // that Play and the seeks load themselves. The load runs on the calling thread, so the
        // call lasts as long as the reading does.
        c.def("prefill_audio_streams", locked, &AudioEngine::prefill_audio_streams, py::arg("position_samples"),
              py::arg("seconds") = 5.0, kPrefillDoc, Released());
    });
    // Starting the reader thread the first time, or waiting for it to pause.
    out.emplace_back(242, [](EngineClass& c) {
        c.def("set_audio_stream_reader_paused", locked, &AudioEngine::set_audio_stream_reader_paused, py::arg("paused"),
              "Tests: stop (or resume) the stream reader thread.", Released());
    });
    out.emplace_back(243, [](EngineClass& c) {
        // No Released() here: the lambda also builds the result for Python, and a call guard would
        // cover that step too. Creating Python objects needs the interpreter lock.
        c.def(
            "audio_stream_stats", locked, [](const AudioEngine& e) { return audio_stream_stats_dict(e.audio_stream_stats()); },
            "Streamed files and clips, resident pages and bytes, misses.");
    });
    out.emplace_back(244, [](EngineClass& c) {
        c.def("destroy_audio_file_node", locked, &AudioEngine::destroy_audio_file_node, py::arg("node_id"), Released());
    });
    out.emplace_back(245, [](EngineClass& c) {
        c.def("destroy_all_audio_file_nodes", locked, &AudioEngine::destroy_all_audio_file_nodes, Released());
    });
    out.emplace_back(246, [](EngineClass& c) {
        // This returns only the node's id. Python gets the object itself from latency_test_node
        // with the same id, and the caller still has to connect the node before any signal passes
        // through it.
        c.def("create_latency_test_node", locked, &AudioEngine::create_latency_test_node, py::arg("node_id"),
              py::arg("latency_samples"), kLatencyTestNodeDoc, Released());
    });
    out.emplace_back(247, [](EngineClass& c) {
        c.def("destroy_latency_test_node", locked, &AudioEngine::destroy_latency_test_node, py::arg("node_id"), Released());
    });
    out.emplace_back(248, [](EngineClass& c) {
        // The lookup runs with the interpreter lock released, and the Python wrapper is made once
        // the lock is back. Through kInternal the wrapper refers to the engine's node without
        // owning it, so the node is ended with destroy_latency_test_node and not by dropping the
        // wrapper. audio_file_node below works the same way.
        c.def("latency_test_node", locked, &audio_engine_latency_test_node, py::arg("node_id"), kInternal, Released());
    });
    out.emplace_back(253, [](EngineClass& c) {
        c.def_property_readonly("warp_primer_jobs", locked, &audio_engine_warp_primer_jobs,
                                "L31: warp primes the background primer thread has run");
    });
    out.emplace_back(254, [](EngineClass& c) {
        c.def_property_readonly(
            "warp_primer_wakes", locked, &audio_engine_warp_primer_wakes,
            "L31: how often the primer thread has scanned its spares (it sleeps without waking once no warped clip "
            "is left)");
    });
    out.emplace_back(255, [](EngineClass& c) {
        c.def(
            "set_test_warp_spares", locked, [](AudioEngine& e, bool on) { e.set_test_blocks_realtime(on); }, py::arg("enabled"),
            "L31 test surface: render_test_block blocks use warp spares as the live callback does");
    });
    out.emplace_back(307, [](EngineClass& c) {
        c.def("audio_file_node", locked, &audio_engine_audio_file_node, py::arg("node_id"), kInternal, Released());
    });
    out.emplace_back(308, [](EngineClass& c) {
        c.def_property_readonly("audio_file_node_count", locked,
                                [](const AudioEngine& e) { return e.audio_file_node_count(); });
    });
    out.emplace_back(309, [](EngineClass& c) {
        c.def_property_readonly(
            "audio_media_buffer_count", locked,
            [](AudioEngine& e) {
                // A property cannot take Released() as a call guard, so the interpreter lock is
                // given up by this scoped object instead. Its destructor takes the lock back once
                // the count has been computed and before pybind11 converts it. Nothing between
                // here and the closing brace may touch a Python object.
                bindings::ReleasedLock unlocked;
                return audio_engine_audio_media_buffer_count(e);
            },
            "P11f live decoded-media buffers shared by resident clip nodes.");
    });
}

}  // namespace zendri::module
