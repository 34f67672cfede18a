/*
 * Starts and stops multitrack recordings from the control side and passes input blocks to them
 * during rendering. A start checks the targets, starts one writer per target and installs them in
 * recording_ under the graph lock; feed_recordings() then pushes input frames; a stop detaches
 * under that lock and drains afterwards. Start and stop hold control_mutex_, while arming, monitor
 * mode and punch changes travel as queued commands.
 */
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_exit.h"
#include "engine/media/input_node.h"
#include "engine/media/record_writer.h"
#include "engine/timeline/transport.h"

namespace zendri {

namespace {

// Two targets naming one file would interleave two writers in it; a symbolic
// link or a "./" does not make them different files.
std::filesystem::path file_identity(const std::string& path) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    // The fallback works on the path text alone: it still removes "./" but no longer follows
    // symbolic links.
    if (ec) resolved = std::filesystem::absolute(path, ec).lexically_normal();
    return resolved;
}

void stop_writers(std::vector<RecordingSession::ActiveRecording>& recordings) {
    for (auto& recording : recordings)
        if (recording.writer) recording.writer->stop();
}

}  // namespace

bool AudioEngine::valid_recording_target(const RecordingTargetSpec& target, int channels_available) {
    // The sum is made in 64 bits so that two large ints cannot overflow. Input channel 2 with 2
    // channels needs at least 4 available.
    return !target.path.empty() && target.track_index >= 0 && target.input_channel >= 0 && target.channels > 0 &&
           static_cast<std::int64_t>(channels_available) >=
               static_cast<std::int64_t>(target.input_channel) + static_cast<std::int64_t>(target.channels);
}

// Zero means there is nothing to record from, and a start then returns false. Injected test input
// counts only while the engine is not running.
int AudioEngine::recording_input_channels() const {
    if (input_enabled()) return input_channels();
    if (device_.test_input_active() && !is_running()) return device_.test_input_channels();
    return 0;
}

// All targets start or none do. Returns false for no input, no targets, a recording already
// active, an invalid or duplicate target, or a writer that fails to start; throws once the
// engine's threads were stopped for exit.
bool AudioEngine::start_multitrack_recording(const std::vector<RecordingTargetSpec>& targets) {
    std::lock_guard<ControlMutex> control(control_mutex_);
    if (engine_threads_stopped_for_exit())
        throw std::runtime_error("Recording refused: the host is exiting and the engine's threads were stopped");
    const int width = recording_input_channels();
    if (width <= 0 || targets.empty() || is_recording()) return false;
    std::vector<std::filesystem::path> files;
    files.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!valid_recording_target(targets[i], width)) return false;
        files.push_back(file_identity(targets[i].path));
        // Compares with the earlier targets only, which covers each pair once. A shared track is
        // refused as well as a shared file.
        for (std::size_t j = 0; j < i; ++j)
            if (targets[j].track_index == targets[i].track_index || files[j] == files[i]) return false;
    }

    // The writers' threads start before the graph lock, so the silent window
    // covers only the swap.
    std::vector<ActiveRecording> started;
    started.reserve(targets.size());
    for (const RecordingTargetSpec& target : targets) {
        auto writer = std::make_unique<RecordWriter>();
        if (!writer->start(target.path, target.channels, sample_rate())) {
            // The writers started so far are stopped here, before anything was installed, so a
            // failed start leaves recording_ untouched.
            stop_writers(started);
            return false;
        }
        started.push_back({target, std::move(writer)});
    }

    try {
        GraphLockHold hold(*this, GraphLockReason::RecordingEdge, "start_multitrack_recording");
        // Read while the callback is held: the first recorded block renders at
        // exactly this position.
        recording_.install(started, transport->position_samples - max_pipeline_latency_samples(), width,
                           count_in.remaining_frames() > 0);
    } catch (...) {
        // The graph lock is already released by unwinding when this runs, so stopping the writers
        // does not lengthen the silent window.
        stop_writers(started);
        throw;
    }
    stop_writers(started);  // what an earlier start might have left installed
    return true;
}

// Records all available input channels to track 0. The control mutex is taken again by the inner
// call, so it has to stay lockable twice by one thread.
bool AudioEngine::start_recording(const std::string& path) {
    std::lock_guard<ControlMutex> control(control_mutex_);
    RecordingTargetSpec target;
    target.track_index = 0;
    target.input_channel = 0;
    target.channels = recording_input_channels();
    target.path = path;
    return start_multitrack_recording({target});
}

std::vector<RecordingTargetResult> AudioEngine::stop_multitrack_recording() {
    std::lock_guard<ControlMutex> control(control_mutex_);
    // Without an active recording only the detach is skipped: settling still runs and collects
    // whatever is already detached.
    if (is_recording()) {
        // Every target takes its last block together.
        GraphLockHold hold(*this, GraphLockReason::RecordingEdge, "stop_multitrack_recording");
        recording_.detach();
    }
    // Drained outside the graph lock. The exit's settle (which takes no
    // engine) meets this one in the session: whichever comes second finds
    // the writers done.
    std::vector<ActiveRecording> detached = recording_.settle_detached();
    std::vector<RecordingTargetResult> results;
    results.reserve(detached.size());
    for (ActiveRecording& recording : detached) {
        RecordingTargetResult result;
        result.track_index = recording.target.track_index;
        result.input_channel = recording.target.input_channel;
        result.channels = recording.target.channels;
        result.path = recording.target.path;
        // Read only after settling, when the writer is done and the count is final.
        result.frames_written = static_cast<std::int64_t>(recording.writer->frames_written.load());
        // Judged by frames alone; the writer's error is reported separately, so a result can be ok
        // and still carry a message.
        result.ok = result.frames_written > 0;
        result.error = recording.writer->error();
        results.push_back(std::move(result));
    }
    recording_.keep_results(results);
    return results;
}

void AudioEngine::stop_recording() { stop_multitrack_recording(); }

bool AudioEngine::is_recording() const { return recording_.active(); }

std::int64_t AudioEngine::recording_frames_written() const { return recording_.frames_written(); }

std::string AudioEngine::recording_file_path() const { return recording_.file_path(); }

std::int64_t AudioEngine::recording_start_sample() const { return recording_.start_sample(); }

bool AudioEngine::track_armed(std::size_t track) const { return recording_.armed(track); }

int AudioEngine::track_monitor_mode(std::size_t track) const { return recording_.monitor_mode(track); }

std::vector<RecordingTargetResult> AudioEngine::recording_results() const { return recording_.results(); }

// The range is half-open: in_beat is inside, out_beat is not. It takes effect when the queued
// command is applied, not on return.
bool AudioEngine::cmd_set_punch(double in_beat, double out_beat, bool enabled) {
    return enqueue_command(Command::make(kCmdPunch, PunchOperands{in_beat, out_beat, static_cast<std::uint8_t>(enabled)}));
}

bool AudioEngine::cmd_set_track_armed(std::uint32_t track_index, bool armed) {
    return enqueue_command(Command::make(kCmdTrackArmed, IndexFlagOperands{track_index, static_cast<std::uint8_t>(armed)}));
}

bool AudioEngine::cmd_set_track_monitor(std::uint32_t track_index, std::uint8_t monitor_mode) {
    return enqueue_command(Command::make(kCmdTrackMonitor, IndexFlagOperands{track_index, monitor_mode}));
}

void AudioEngine::set_input_monitoring(bool enabled) {
    // The release store pairs with the acquire load in input_monitoring(). Without an input node
    // the request is dropped.
    if (input_node) input_node->monitoring.store(enabled, std::memory_order_release);
}

bool AudioEngine::input_monitoring() const {
    return input_node && input_node->monitoring.load(std::memory_order_acquire);
}

void AudioEngine::set_input_gain(float gain) {
    if (input_node) input_node->gain.store(gain, std::memory_order_relaxed);
}

// Reports unity gain when there is no input node; set_input_gain() stores nothing in that case.
float AudioEngine::input_gain() const {
    return input_node ? input_node->gain.load(std::memory_order_relaxed) : 1.0f;
}

// With punch on, a stopped transport records nothing, and blocks are taken or skipped whole. For a
// punch from beat 4 to 8, a block starting at 3.99 is skipped even if it crosses 4, and one
// starting at 7.99 is taken in full.
void AudioEngine::feed_recordings(std::size_t frames) noexcept {
    const Transport& t = *transport;
    if (!recording_.takes_input(t.is_playing) || !input_node || frames == 0) return;
    // One punch decision per block, at its start.
    if (punch_enabled_ && !(t.is_playing && t.position_beats >= punch_in_beat_ && t.position_beats < punch_out_beat_))
        return;
    // The part of a block after the count-in ended: a device block still
    // holds the count-in's frames in front (an injected test block has had
    // them dropped already).
    std::size_t offset = 0;
    // With a 512-frame device block whose first 256 frames were count-in, frames is 256 and
    // reading starts at frame 256.
    if (count_in.after_count_in() && !device_.test_input_active())
        offset = static_cast<std::size_t>(count_in.count_in_frames());
    const float* block = input_node->current_block();
    // A range running past the node's buffer is replaced by null instead of being read; push()
    // still receives the frame count.
    if (block && offset + frames > input_node->capacity()) block = nullptr;
    // Samples are interleaved, so the frame offset is scaled by the channel count: 256 frames of
    // stereo skip 512 values.
    if (block) block += offset * static_cast<std::size_t>(std::max(input_node->channels, 0));
    recording_.push(block, input_node->channels, frames);
}

}  // namespace zendri
