/*
 * Holds the writers of a recording between the control threads, which start, stop and query it,
 * and the audio callback, which feeds it through `push`. `install` brings the writers in, `detach`
 * sets them aside, `settle_detached` stops them and hands them back, and `keep_results` stores
 * what the queries answer from then on. The mutex orders the control threads among themselves.
 * `push` does not take it, so changes to the active list need the graph lock, while
 * `settle_writers`, which may run without that lock, relies on `taking_` and `pushing_`.
 */
#include "engine/core/recording_session.h"

#include <utility>

namespace zendri {

void RecordingSession::reserve_tracks(std::size_t tracks) {
    track_armed_.reserve(tracks);
    track_monitor_modes_.reserve(tracks);
}

void RecordingSession::install(std::vector<ActiveRecording>& started, std::int64_t start_sample, int width,
                               bool waits_for_count_in) {
    std::lock_guard<std::mutex> guard(mutex_);
    start_sample_ = start_sample;
    // The swap leaves any earlier writers with the caller, so they are not destroyed here under
    // the lock.
    active_.swap(started);
    width_ = width;
    waits_for_count_in_ = waits_for_count_in;
    results_.clear();
    // Comes last, and opens `push` again if an earlier `settle_writers` had closed it.
    taking_.store(true, ReaderCount::kOrder);
}

void RecordingSession::detach() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (ActiveRecording& recording : active_) detached_.push_back(std::move(recording));
    active_.clear();
}

std::vector<RecordingSession::ActiveRecording> RecordingSession::settle_detached() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (ActiveRecording& recording : detached_)
        if (recording.writer) recording.writer->stop();
    // Leaves the list empty, so a second call returns nothing.
    return std::exchange(detached_, {});
}

void RecordingSession::settle_writers() {
    // The mutex keeps the writers (and the detached ones) alive until they
    // are settled, and a second caller waits for the first one's settle.
    std::lock_guard<std::mutex> guard(mutex_);
    // A writer stopped while the callback still fed the others would end
    // its file blocks before theirs: all of them stop taking first.
    taking_.store(false, ReaderCount::kOrder);
    pushing_.wait_for_readers();
    for (std::vector<ActiveRecording>* list : {&active_, &detached_})
        for (ActiveRecording& recording : *list)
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
    // The first target speaks for the whole recording, live here and from its result after the
    // stop.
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
    // Counted in before `taking_` is read: a push either sees the flag cleared or is waited for by
    // `settle_writers`. In the other order a writer could be stopped in mid-push.
    ReaderCount::Scope pushing(pushing_);
    if (!taking_.load(ReaderCount::kOrder)) return;
    for (ActiveRecording& recording : active_)
        recording.writer->push_selected_audio(block, frames, width_, recording.target.input_channel,
                                              recording.target.channels);
}

void RecordingSession::resize_tracks(std::size_t tracks) {
    track_armed_.resize(tracks, 0);
    track_monitor_modes_.resize(tracks, 0);
}

}  // namespace zendri
