/*
 * Reads and sets an input node's monitoring flag and gain through atomics, and returns recording
 * state as the writer and engine report it.
 */
#include "engine/bindings/input_bindings.h"

#include <atomic>
#include <mutex>

namespace zendri::bindings {

// Pairs with the release store in the setter: a thread that sees the new flag also sees what was
// written before it.
bool input_node_monitoring(const InputNode& node) { return node.monitoring.load(std::memory_order_acquire); }

void input_node_set_monitoring(InputNode& node, bool on) { node.monitoring.store(on, std::memory_order_release); }

float input_node_gain(const InputNode& node) { return node.gain.load(std::memory_order_relaxed); }

// Stored as given, with no range check; relaxed order publishes no other data with it.
void input_node_set_gain(InputNode& node, float gain) { node.gain.store(gain, std::memory_order_relaxed); }

int input_node_input_channels(const InputNode& node) { return node.input_channels(); }

bool record_writer_is_recording(const RecordWriter& writer) { return writer.is_recording(); }

std::int64_t record_writer_frames_written(const RecordWriter& writer) {
    // A relaxed snapshot: the count does not show that other writer state is visible yet.
    return static_cast<std::int64_t>(writer.frames_written.load(std::memory_order_relaxed));
}

std::int32_t record_writer_error(const RecordWriter& writer) { return writer.error(); }

std::string record_writer_file_path(const RecordWriter& writer) { return writer.file_path(); }

std::vector<RecordingTargetResult> audio_engine_last_recording_results(const AudioEngine& engine) {
    return engine.recording_results();
}

std::int64_t audio_engine_recording_start_sample(const AudioEngine& engine) { return engine.recording_start_sample(); }

}  // namespace zendri::bindings
