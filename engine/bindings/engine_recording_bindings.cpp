/*
 * Creates clip nodes on an AudioEngine from float bytes or an audio file, and forwards track,
 * media pin and warp calls to it. Both create functions check the gain first, then do the decoding
 * and the engine work inside unlocked(). They prefer a buffer already held under the media key,
 * and fall back on the payload or a full decode if that buffer is gone by the time the node is
 * made. The node lookups and the buffer count take the engine's control mutex.
 */
#include "engine/bindings/engine_recording_bindings.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/bindings/checked_class.h"
#include "engine/bindings/float_frames.h"
#include "engine/bindings/interpreter_lock.h"
#include "engine/core/command.h"
#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/input_node.h"
#include "engine/media/media_pins.h"
#include "engine/media/warp_spare.h"

namespace py = pybind11;

namespace zendri::bindings {

// Changing either limit alone stops the build here, so the channel check in create_audio_file_node
// keeps holding for the stretcher too.
static_assert(kMaxClipChannels == module::kMaxStretchChannels, "a clip's channels all fit the stretcher");

namespace {

using ControlLock = std::lock_guard<ControlMutex>;

constexpr const char* kNoClipMedia =
    "create_audio_file_node: media key is not resident and sample payload is empty";

}  // namespace

// A rate of 0, a negative one or NaN gives 0.0, since the comparison is false for each, so there
// is no division by zero. 480 samples at 48000 Hz give 10 ms.
double pipeline_latency_ms(std::int32_t samples, double sample_rate) {
    return sample_rate > 0.0 ? static_cast<double>(samples) * 1000.0 / sample_rate : 0.0;
}

bool audio_engine_cmd_set_punch(AudioEngine& engine, double in_beat, double out_beat, bool enabled) {
    return engine.cmd_set_punch(in_beat, out_beat, enabled);
}

bool audio_engine_cmd_set_track_armed(AudioEngine& engine, std::uint32_t track, bool armed) {
    return engine.cmd_set_track_armed(track, armed);
}

bool audio_engine_cmd_set_track_monitor(AudioEngine& engine, std::uint32_t track, std::uint8_t monitor_mode) {
    return engine.cmd_set_track_monitor(track, monitor_mode);
}

bool audio_engine_track_armed(const AudioEngine& engine, std::size_t track) { return engine.track_armed(track); }

int audio_engine_track_monitor_mode(const AudioEngine& engine, std::size_t track) {
    return engine.track_monitor_mode(track);
}

int audio_engine_active_track_count(const AudioEngine& engine) {
    return engine.active_track_count();
}

std::uint32_t audio_engine_create_audio_file_node(AudioEngine& engine, const py::bytes& sample_bytes, int channels,
                                                  int sample_rate, double start_beat, double duration_beats,
                                                  double source_offset_sec, float gain, int track_index,
                                                  bool audible, const std::string& media_key) {
    // A clip the engine cannot play is refused, not reported as created.
    module::check_gain(gain, "create_audio_file_node");
    if (channels < 1 || channels > kMaxClipChannels)
        throw std::invalid_argument("create_audio_file_node: channels must be 1.." +
                                    std::to_string(kMaxClipChannels));
    if (sample_rate < 1 || sample_rate > kMaxClipSampleRate)
        throw std::invalid_argument("create_audio_file_node: sample_rate must be 1.." +
                                    std::to_string(kMaxClipSampleRate));
    // A view into the Python bytes object, not a copy. It stays readable inside unlocked() because
    // the caller's bytes object outlives this call and its contents do not change.
    const std::string_view payload(sample_bytes);
    // Fewer than four bytes hold no float, so only a buffer held under the key can supply the
    // samples. An empty key is refused without asking the engine. The answer can be out of date by
    // the time the node is made, which is why the key is looked up again below.
    if (payload.size() < sizeof(float) && (media_key.empty() || !unlocked([&] {
                                               return engine.has_audio_media_buffer(media_key);
                                           })))
        throw std::invalid_argument(kNoClipMedia);
    // Nothing in this lambda may touch a Python object; it works on the view and on plain C++
    // values.
    return unlocked([&] {
        // A resident key shares the held buffer: the payload is not even copied.
        const bool resident = !media_key.empty() && engine.has_audio_media_buffer(media_key);
        try {
            // The empty vector stands for the buffer held under media_key; otherwise the payload
            // is turned into floats here.
            return engine.create_audio_file_node(resident ? std::vector<float>{} : floats_from_bytes(payload),
                                                 channels, sample_rate, start_beat, duration_beats,
                                                 source_offset_sec, gain, track_index, audible, media_key);
        } catch (const std::invalid_argument&) {
            // Unpinned between the check and the create: the payload is the media after all.
            if (!resident || payload.size() < sizeof(float)) throw std::invalid_argument(kNoClipMedia);
            // Reached only if the key was resident and the payload holds at least one float. A
            // std::invalid_argument from this second attempt is not caught here and reaches the
            // caller with its own text.
            return engine.create_audio_file_node(floats_from_bytes(payload), channels, sample_rate, start_beat,
                                                 duration_beats, source_offset_sec, gain, track_index, audible,
                                                 media_key);
        }
    });
}

// Tries the cheapest way first: stream the file, share a held buffer, or decode it whole. The
// result pairs the node id with the file's info, which the lambda fills by reference.
py::tuple audio_engine_create_audio_file_node_from_file(AudioEngine& engine, const std::string& path,
                                                        double start_beat, double duration_beats,
                                                        double source_offset_sec, float gain, int track_index,
                                                        bool audible, const std::string& media_key) {
    module::check_gain(gain, "create_audio_file_node_from_file");
    AudioFileInfo info{};
    const std::uint32_t id = unlocked([&] {
        // Header first; then a file that streams; only then a held buffer or a full decode.
        if (!AudioFileReader::info(path, info)) throw std::runtime_error("Failed to read audio file: " + path);
        // Uses the header just read, and a file that streams returns from here without being
        // decoded.
        if (engine.audio_file_streams(path, &info, media_key))
            return engine.create_streamed_audio_file_node(path, info, start_beat, duration_beats,
                                                          source_offset_sec, gain, track_index, audible, media_key);
        std::vector<float> samples;
        // With a resident key, samples stays empty and the create call below relies on the held
        // buffer; the channel count and sample rate then come from the header.
        const bool resident = !media_key.empty() && engine.has_audio_media_buffer(media_key);
        if (!resident && !AudioFileReader::read(path, samples, info))
            throw std::runtime_error("Failed to read audio file: " + path);
        try {
            return engine.create_audio_file_node(std::move(samples), info.channels, info.sample_rate, start_beat,
                                                 duration_beats, source_offset_sec, gain, track_index, audible,
                                                 media_key);
        } catch (const std::invalid_argument&) {
            // This file was already decoded in full, so a second decode would bring nothing new.
            if (!resident) throw std::invalid_argument(kNoClipMedia);
            // Unpinned meanwhile: decode after all.
            std::vector<float> decoded;
            // Decodes into a new vector because samples was moved from in the first attempt.
            if (!AudioFileReader::read(path, decoded, info))
                throw std::runtime_error("Failed to read audio file: " + path);
            return engine.create_audio_file_node(std::move(decoded), info.channels, info.sample_rate, start_beat,
                                                 duration_beats, source_offset_sec, gain, track_index, audible,
                                                 media_key);
        }
    });
    // Built outside unlocked() because making a tuple needs the interpreter lock.
    return py::make_tuple(id, info);
}

AudioFileInfo audio_engine_pin_audio_media(AudioEngine& engine, const std::string& path,
                                           const std::string& media_key) {
    return engine.media_pins().pin(path, media_key);
}

// An unpin on another thread can fall between the residency check and the node creation in the two
// create functions; their catch blocks cover that case.
bool audio_engine_unpin_audio_media(AudioEngine& engine, const std::string& media_key) {
    return engine.media_pins().unpin(media_key);
}

std::size_t audio_engine_unpin_all_audio_media(AudioEngine& engine) { return engine.media_pins().unpin_all(); }

std::size_t audio_engine_pinned_audio_media_count(AudioEngine& engine) { return engine.media_pins().count(); }

bool audio_engine_audio_file_streams(const AudioEngine& engine, const std::string& path) {
    // Asks by path alone, with no header at hand and no media key, whereas the create function
    // passes both.
    return engine.audio_file_streams(path, nullptr, std::string());
}

// Works on a record that was already taken, so it needs the interpreter lock to build the
// dictionary but no engine.
py::dict audio_stream_stats_dict(const AudioStreamStats& stats) {
    py::dict d;
    d["files"] = stats.files;
    d["cursors"] = stats.cursors;
    d["resident_pages"] = stats.resident_pages;
    d["resident_bytes"] = stats.resident_bytes;
    d["retired_pages"] = stats.retired_pages;
    d["pages_loaded"] = stats.pages_loaded;
    d["pages_freed"] = stats.pages_freed;
    d["misses"] = stats.misses;
    d["blocking_loads"] = stats.blocking_loads;
    d["passes"] = stats.passes;
    d["paused"] = stats.paused;
    return d;
}

std::size_t audio_engine_audio_media_buffer_count(AudioEngine& engine) {
    ControlLock lock(engine.control_mutex());
    return engine.audio_media_buffer_count();
}

// The mutex covers the lookup only and is released on return. The pointer still belongs to the
// engine's node, so whoever uses it must make sure that node is still there; the same holds for
// the latency test node below.
AudioFileNode* audio_engine_audio_file_node(AudioEngine& engine, std::uint32_t node_id) {
    ControlLock lock(engine.control_mutex());
    return engine.audio_file_node(node_id);
}

LatencyTestNode* audio_engine_latency_test_node(AudioEngine& engine, std::uint32_t node_id) {
    ControlLock lock(engine.control_mutex());
    return engine.latency_test_node(node_id);
}

std::uint64_t audio_engine_warp_primer_jobs(const AudioEngine& engine) {
    return engine.warp_primer_jobs();
}

// What is called wakes here is the engine's count of primer scans.
std::uint64_t audio_engine_warp_primer_wakes(const AudioEngine& engine) {
    return engine.warp_primer_scans();
}

}  // namespace zendri::bindings
