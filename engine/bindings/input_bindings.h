#pragma once
// Bodies of the device input node's and the record writer's Python members,
// and of the engine's recording read-backs that copy.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/recording_target.h"
#include "engine/media/input_node.h"
#include "engine/media/record_writer.h"

namespace zendri::bindings {

// --- InputNode: shared with the audio callback, no lock ----------------------
bool input_node_monitoring(const InputNode& node);
void input_node_set_monitoring(InputNode& node, bool on);
float input_node_gain(const InputNode& node);
void input_node_set_gain(InputNode& node, float gain);
int input_node_input_channels(const InputNode& node);

// --- RecordWriter: status only; may be read while its thread writes ----------
bool record_writer_is_recording(const RecordWriter& writer);
std::int64_t record_writer_frames_written(const RecordWriter& writer);
std::int32_t record_writer_error(const RecordWriter& writer);
std::string record_writer_file_path(const RecordWriter& writer);

// --- AudioEngine recording read-backs -----------------------------------------
// A copy: a later recording does not change a list already handed out.
std::vector<RecordingTargetResult> audio_engine_last_recording_results(const AudioEngine& engine);
std::int64_t audio_engine_recording_start_sample(const AudioEngine& engine);

}  // namespace zendri::bindings
