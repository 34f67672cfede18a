#pragma once
// Bodies of the AudioEngine members for input and latency compensation, track
// arming and monitoring, clip media and latency-test nodes: the ones that
// convert, compute or lock, kept apart from their registration so they can be
// tested.
//
// Lock rules: a body marked "unlocked" must be called with the interpreter
// lock released and touches no Python object; the others run with it held and
// release it themselves around any wait on the engine's control mutex or its
// graph lock.
#include <pybind11/pybind11.h>

#include "engine/bindings/node_exposure.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/media/audio_file_reader.h"
#include "engine/media/audio_stream.h"

namespace zendri {
class AudioFileNode;
class LatencyTestNode;
}  // namespace zendri

namespace zendri::bindings {

// --- input and latency compensation ----------------------------------------
// Largest pipeline latency in milliseconds; 0.0 while the rate is not positive.
double pipeline_latency_ms(std::int32_t samples, double sample_rate);
bool audio_engine_cmd_set_punch(AudioEngine& engine, double in_beat, double out_beat, bool enabled);  // unlocked

// --- track arming and monitoring --------------------------------------------
bool audio_engine_cmd_set_track_armed(AudioEngine& engine, std::uint32_t track, bool armed);  // unlocked
bool audio_engine_cmd_set_track_monitor(AudioEngine& engine, std::uint32_t track,
                                        std::uint8_t monitor_mode);  // unlocked
// Per-track read-backs: False / 0 for a track past the end.
bool audio_engine_track_armed(const AudioEngine& engine, std::size_t track);
int audio_engine_track_monitor_mode(const AudioEngine& engine, std::size_t track);
int audio_engine_active_track_count(const AudioEngine& engine);

// --- clip media --------------------------------------------------------------
// Whole native-endian floats of `bytes`; a trailing 1 to 3 bytes are ignored.
// The largest clip layout the binding accepts: channels and frames per second.
constexpr int kMaxClipChannels = 64;
constexpr int kMaxClipSampleRate = 1536000;
std::uint32_t audio_engine_create_audio_file_node(AudioEngine& engine, const pybind11::bytes& sample_bytes,
                                                  int channels, int sample_rate, double start_beat,
                                                  double duration_beats, double source_offset_sec, float gain,
                                                  int track_index, bool audible, const std::string& media_key);
// (node id, AudioFileInfo)
pybind11::tuple audio_engine_create_audio_file_node_from_file(AudioEngine& engine, const std::string& path,
                                                              double start_beat, double duration_beats,
                                                              double source_offset_sec, float gain, int track_index,
                                                              bool audible, const std::string& media_key);
AudioFileInfo audio_engine_pin_audio_media(AudioEngine& engine, const std::string& path,
                                           const std::string& media_key);  // unlocked
bool audio_engine_unpin_audio_media(AudioEngine& engine, const std::string& media_key);
std::size_t audio_engine_unpin_all_audio_media(AudioEngine& engine);
std::size_t audio_engine_pinned_audio_media_count(AudioEngine& engine);
bool audio_engine_audio_file_streams(const AudioEngine& engine, const std::string& path);  // unlocked
// Keys in the order the host relies on.
pybind11::dict audio_stream_stats_dict(const AudioStreamStats& stats);
std::size_t audio_engine_audio_media_buffer_count(AudioEngine& engine);  // unlocked

// --- clip and latency-test nodes (all unlocked) ------------------------------
// Lookups hold the control mutex, so a node list being changed by another
// thread is never walked; null for an id of no node of that kind.
AudioFileNode* audio_engine_audio_file_node(AudioEngine& engine, std::uint32_t node_id);
LatencyTestNode* audio_engine_latency_test_node(AudioEngine& engine, std::uint32_t node_id);

// --- warp primer -------------------------------------------------------------
std::uint64_t audio_engine_warp_primer_jobs(const AudioEngine& engine);
std::uint64_t audio_engine_warp_primer_wakes(const AudioEngine& engine);

}  // namespace zendri::bindings
