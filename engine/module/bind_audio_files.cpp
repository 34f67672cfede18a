// Audio files: the format enum, the file description, the reading functions
// and the clip node the engine hands out by reference.
#include <pybind11/pybind11.h>
#include "engine/bindings/interpreter_lock.h"
#include <pybind11/stl.h>

#include "engine/bindings/audio_file_bindings.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/audio_file_reader.h"
#include "engine/media/media_pins.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

// The enum is registered before the record that exposes it, and the record before the functions
// that return it, because pybind11 writes each signature when the member is defined: a type
// registered later would appear there under its C++ name.
void register_audio_files(py::module_& m) {
    Enum<AudioFileFormat>(m, "AudioFileFormat")
        .value("Unknown", AudioFileFormat::Unknown)
        .value("WAV", AudioFileFormat::WAV)
        .value("FLAC", AudioFileFormat::FLAC)
        .value("MP3", AudioFileFormat::MP3)
        .value("AIFF", AudioFileFormat::AIFF);

    // Python can create an empty record but cannot fill one, since each field is read-only. The
    // frame count is cast to a signed 64-bit integer on its way out, so it must stay below 2^63 to
    // keep its value.
    Class<AudioFileInfo>(m, "AudioFileInfo", value_class)
        .def(py::init<>())
        .def_readonly("channels", &AudioFileInfo::channels)
        .def_readonly("sample_rate", &AudioFileInfo::sample_rate)
        .def_property_readonly("total_frames",
                               [](const AudioFileInfo& i) { return static_cast<std::int64_t>(i.total_frames); })
        .def_readonly("bits_per_sample", &AudioFileInfo::bits_per_sample)
        .def_readonly("format", &AudioFileInfo::format)
        .def("__repr__", &bindings::audio_file_info_repr);
    // This is a module attribute set once at registration, so Python code can test it without
    // opening a file.
    m.attr("MP3_GAPLESS") = AudioFileInfo::MP3_GAPLESS;

    def_checked(m, 
        "volume_is_solid_state",
        [](const std::string& path) {
            // The disk query can block, so other Python threads run meanwhile. The path is already
            // a std::string and the bool is converted after this guard has ended, so no Python
            // object is touched while the lock is released.
            bindings::ReleasedLock unlocked;
            return audio_file_on_solid_state(path);
        },
        py::arg("path"),
        "Step 3 S4: is this path on a solid-state disk (the streaming disk rule)? Unknown counts as no.");
    // This returns the whole file as one bytes object, so memory use grows with the file's length.
    // The peak and block readers below are the bounded ways to go through a long file.
    def_checked(m, "read_audio_file", &bindings::read_audio_file, py::arg("path"),
          "Read an audio file (WAV, AIFF, FLAC or MP3) and return (sample_bytes, AudioFileInfo).");
    def_checked(m, "read_audio_peaks", &bindings::read_audio_peaks, py::arg("path"), py::arg("peak_count"),
          "Stream an audio file into bounded min/max/RMS waveform columns.");
    // The consume argument is a Python callable, so the interpreter lock has to be held each time
    // a block is handed to it, even if the decoding between two blocks runs without the lock.
    def_checked(m, "read_audio_file_blocks", &bindings::read_audio_file_blocks, py::arg("path"), py::arg("block_frames"),
          py::arg("consume"),
          "Decode WAV, AIFF, FLAC or MP3 into bounded interleaved-float blocks. The callback receives "
          "(sample_bytes, frame_count).");
    def_checked(m, "audio_file_info", &bindings::audio_file_info, py::arg("path"),
          "Read audio file metadata without loading samples.");

    // No constructor and no Python base: clip nodes come only from the engine.
    using N = AudioFileNode;
    // Each property read is a call of its own and returns the value of that moment, so two reads
    // in a row can straddle a change of the clip. The plain fields go through lambdas under the
    // locked rule. The three prime counters are registered lock_free because they are atomics: a
    // relaxed load gives a whole value but orders nothing else, so do not infer from a counter
    // that other fields are up to date. A new plain field needs the locked rule, not lock_free.
    Class<N>(m, "AudioFileNode")
        .def_property_readonly("is_loaded", locked, &N::is_loaded)
        .def_property_readonly(
            "is_streamed", locked, &N::is_streamed,
            "Step 3 S2: the clip reads its file in pages instead of a held decode.")
        .def_property_readonly(
            "converts_rate", locked, &N::converts_rate,
            "#137: the file rate differs from the engine's, so the clip reads through a sinc kernel")
        .def_property_readonly("file_channels", locked, [](const N& n) { return n.file_channels; })
        .def_property_readonly("file_sample_rate", locked, [](const N& n) { return n.file_sample_rate; })
        .def_property_readonly("total_frames", locked, &N::total_frames)
        .def_property_readonly("start_beat", locked, [](const N& n) { return n.start_beat; })
        .def_property_readonly("duration_beats", locked, [](const N& n) { return n.duration_beats; })
        .def_property_readonly("source_offset_sec", locked, [](const N& n) { return n.source_offset_sec; })
        .def_property_readonly("gain", locked, [](const N& n) { return n.gain; })
        .def_property_readonly("fade_in_beats", locked, [](const N& n) { return n.fade_in_beats; })
        .def_property_readonly("fade_out_beats", locked, [](const N& n) { return n.fade_out_beats; })
        .def_property_readonly("fade_in_type", locked, [](const N& n) { return n.fade_in_type; })
        .def_property_readonly("fade_out_type", locked, [](const N& n) { return n.fade_out_type; })
        .def_property_readonly("track_index", locked, [](const N& n) { return n.track_index; })
        // The gain the gate is heading for, so a clip that is fading out
        // already reads as inaudible.
        .def_property_readonly("audible", locked, [](const N& n) { return n.audible_target > 0.0f; })
        .def("_begin_audibility_transition_for_test", locked, &N::begin_audibility_transition, py::arg("audible"),
             "TEST ONLY: begin the P11f 64-sample resident gain transition.")
        .def("set_clip_info", locked,
             [](N& n, double start_beat, double duration_beats, double source_offset_sec, float gain) {
                 // The gain is checked before the node is written, so when the check throws, the
                 // start, duration and offset keep their old values as well. The method name is
                 // passed along to identify the call.
                 check_gain(gain, "set_clip_info");
                 // All four values go to the node in one call under the rule of this member.
                 // Splitting it into separate setters would let a reader see the new start
                 // together with the old duration.
                 n.set_clip_info(start_beat, duration_beats, source_offset_sec, gain);
             },
             py::arg("start_beat"), py::arg("duration_beats"),
             py::arg("source_offset_sec"), py::arg("gain"))
        .def("set_fade_params", locked, &N::set_fade_params, py::arg("fade_in_beats"), py::arg("fade_out_beats"),
             py::arg("fade_in_type"), py::arg("fade_out_type"))
        .def_property_readonly("has_warp", locked, &N::has_warp)
        .def_property_readonly("warp_inline_primes", lock_free,
                               [](const N& n) { return n.warp_inline_primes.load(std::memory_order_relaxed); })
        .def_property_readonly("warp_spare_primes_used", lock_free,
                               [](const N& n) { return n.warp_spare_primes_used.load(std::memory_order_relaxed); })
        .def_property_readonly("warp_publication_primes_used", lock_free,
                               [](const N& n) { return n.warp_publication_primes_used.load(std::memory_order_relaxed); })
        .def_property_readonly("warp_preserve_pitch", locked, [](const N& n) { return n.warp_preserve_pitch; })
        .def_property_readonly("warp_pitch_semitones", locked, [](const N& n) { return n.warp_pitch_semitones; })
        .def_property_readonly("warp_anchor_count", locked, &N::warp_anchor_count)
        .def("warp_anchors", locked_read, &bindings::audio_file_node_warp_anchors,
             "Normalized warp anchors [(clip_beat, source_sec)], ends included; empty when warp is off.")
        .def("__repr__", locked_read, &bindings::audio_file_node_repr);
}

}  // namespace zendri::module
