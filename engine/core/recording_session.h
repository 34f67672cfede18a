#pragma once
// The engine's recording state: the writers of the recording in progress,
// the results of the last one, and the tracks' arm and monitor settings.
// Owned by the engine; recording_control.cpp runs it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/recording_target.h"
#include "engine/graph/reader_count.h"
#include "engine/media/record_writer.h"

namespace zendri {

class RecordingSession {
public:
    struct ActiveRecording {
        RecordingTargetSpec target;
        std::unique_ptr<RecordWriter> writer;
    };

    // Reserves the per-track tables for every track, so that the audio side
    // never grows them and a control-side read below the size never touches
    // freed memory.
    void reserve_tracks(std::size_t tracks);

    // --- the recording in progress ----------------------------------------
    // Control side, under the graph lock: `started` becomes the recording
    // (whatever was installed before is handed back in it), and the last
    // results are forgotten.
    void install(std::vector<ActiveRecording>& started, std::int64_t start_sample, int width, bool waits_for_count_in);
    // Control side, under the graph lock: the writers leave the callback
    // together. They stay the session's until `settle_detached` hands them
    // back, so that the exit's settle finds them meanwhile.
    void detach();
    // Control side, after `detach` and outside the graph lock: each detached
    // writer drains its ring and completes its header; the writers are
    // handed back.
    std::vector<ActiveRecording> settle_detached();
    // Control side, any thread, with or without the engine held: every
    // writer, installed or detached, stops taking blocks at one block
    // boundary, and only then does each drain its ring and complete its
    // header; installed ones stay installed. One settle however many
    // callers: the engine's stop and the host's exit (which may go on
    // without the engine) meet here, and the second finds the writers done.
    void settle_writers();
    void keep_results(const std::vector<RecordingTargetResult>& results);
    // Control side (any thread).
    bool active() const;
    std::int64_t frames_written() const;
    std::string file_path() const;
    std::int64_t start_sample() const;
    std::vector<RecordingTargetResult> results() const;
    std::uint64_t blocks_refused() const { return blocks_refused_.load(std::memory_order_relaxed); }

    // Audio thread: whether this block's input goes to the writers at all.
    bool takes_input(bool playing) const noexcept {
        return !active_.empty() && width_ > 0 && (playing || !waits_for_count_in_);
    }
    // Audio thread: `frames` frames of `channels` interleaved channels to
    // every writer; a missing block or one of another width than the
    // recording's is refused and counted.
    void push(const float* block, int channels, std::size_t frames) noexcept;

    // --- per-track arm and monitor settings ---------------------------------
    // Changed by the audio side's commands (within the reservation) and by
    // the track setup with the graph locked.
    bool armed(std::size_t track) const { return track < track_armed_.size() && track_armed_[track] != 0; }
    std::uint8_t monitor_mode(std::size_t track) const {
        return track < track_monitor_modes_.size() ? track_monitor_modes_[track] : 0;
    }
    void set_armed(std::size_t track, std::uint8_t flag) { set(track_armed_, track, flag); }
    void set_monitor_mode(std::size_t track, std::uint8_t mode) { set(track_monitor_modes_, track, mode); }
    void resize_tracks(std::size_t tracks);
    std::size_t armed_table_size() const { return track_armed_.size(); }

private:
    static void set(std::vector<std::uint8_t>& table, std::size_t track, std::uint8_t value) {
        if (table.size() <= track) table.resize(track + 1, 0);
        table[track] = value;
    }

    // Changes only under the graph lock and `mutex_`; the callback reads it,
    // readers on other control threads take the mutex.
    std::vector<ActiveRecording> active_;
    // Out of the callback, not settled yet (under `mutex_`).
    std::vector<ActiveRecording> detached_;
    // Whether the installed writers take blocks: cleared, and the callback's
    // push in flight waited for, before any writer is settled in place, so
    // that every writer's last block is the same one.
    std::atomic<bool> taking_{false};
    ReaderCount pushing_;
    std::vector<RecordingTargetResult> results_;  // of the last recording stopped
    mutable std::mutex mutex_;
    std::int64_t start_sample_ = 0;
    int width_ = 0;                                 // interleave width of the input the writers take
    bool waits_for_count_in_ = false;               // started while a count-in still had samples to play
    std::atomic<std::uint64_t> blocks_refused_{0};  // input block narrower than the recording
    std::vector<std::uint8_t> track_armed_;
    std::vector<std::uint8_t> track_monitor_modes_;
};

}  // namespace zendri
