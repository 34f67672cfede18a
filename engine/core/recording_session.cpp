#include "engine/core/recording_session.h"

namespace zendri {

void RecordingSession::reserve_tracks(std::size_t tracks) {
    track_armed_.reserve(tracks);
    track_monitor_modes_.reserve(tracks);
}

void RecordingSession::install(std::vector<ActiveRecording>& started, std::int64_t start_sample, int width,
                               bool waits_for_count_in) {
    std::lock_guard<std::mutex> guard(mutex_);
    start_sample_ = start_sample;
    active_.swap(started);
    width_ = width;
    waits_for_count_in_ = waits_for_count_in;
    results_.clear();
}

std::vector<RecordingSession::ActiveRecording> RecordingSession::detach() {
    std::vector<ActiveRecording> detached;
    std::lock_guard<std::mutex> guard(mutex_);
    detached.swap(active_);
    return detached;
}

void RecordingSession::settle_writers() {
    // The mutex keeps the writers installed (and alive) until they are
    // settled, and a second caller waits for the first one's settle.
    std::lock_guard<std::mutex> guard(mutex_);
    for (ActiveRecording& recording : active_)
        if (recording.writer) recording.writer->stop();
}

void RecordingSession::keep_results(const std::vector<RecordingTargetResult>& results) {
    std::lock_guard<std::mutex> guard(mutex_);
    results_ = results;
}

bool RecordingSession::active() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return !active_.empty();
}

std::int64_t RecordingSession::frames_written() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!active_.empty()) return static_cast<std::int64_t>(active_.front().writer->frames_written.load());
    return results_.empty() ? 0 : results_.front().frames_written;
}

std::string RecordingSession::file_path() const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!active_.empty()) return active_.front().target.path;
    return results_.empty() ? std::string() : results_.front().path;
}

std::int64_t RecordingSession::start_sample() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return start_sample_;
}

std::vector<RecordingTargetResult> RecordingSession::results() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return results_;
}

void RecordingSession::push(const float* block, int channels, std::size_t frames) noexcept {
    if (!block || channels != width_) {
        blocks_refused_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    for (ActiveRecording& recording : active_)
        recording.writer->push_selected_audio(block, frames, width_, recording.target.input_channel,
                                              recording.target.channels);
}

void RecordingSession::resize_tracks(std::size_t tracks) {
    track_armed_.resize(tracks, 0);
    track_monitor_modes_.resize(tracks, 0);
}

}  // namespace zendri
