#pragma once
// Records up to 128 device inputs of a live show into numbered float WAV
// segments beside a journal ("durable.bin") that says how much is safely on
// disk and where input was lost, so that a crash, a power loss or a full disk
// costs at most the audio after the last checkpoint.
//
// The audio callback hands each input block to `input` (lock-free, no
// allocation, no I/O); a writer thread moves the ring into the segments and
// a checkpoint thread makes them durable about once per second of input.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/engine_claim.h"
#include "engine/media/audio_ring_buffer.h"
#include "platform/process/process_thread.h"

namespace zendri {

class ShowCapture {
public:
    // A stretch of the stored timeline (stored-frame units) that holds
    // silence because input was lost.
    struct Gap {
        std::int64_t start = 0;
        std::int64_t frames = 0;
    };

    ShowCapture(std::string directory, int sample_rate, std::vector<int> inputs, long long segment_frames,
                long long byte_budget);
    ~ShowCapture();
    ShowCapture(const ShowCapture&) = delete;
    ShowCapture& operator=(const ShowCapture&) = delete;

    // Audio callback: one interleaved device input block (null for none) of
    // `channels` channels; `xrun` when the device flagged an input overflow
    // or underflow for it. The ring behind it has one producer: a call that
    // overlaps another one is refused (false) and its frames count as lost.
    bool input(const float* data, std::size_t frames, int channels, bool xrun) noexcept;
    // The host's own feed (tests, device-free shows): refused with
    // std::runtime_error while an engine has the capture installed, since the
    // device callback is its producer then, or while another call overlaps.
    void host_input(const float* data, std::size_t frames, int channels, bool xrun);
    // Counted by the engine that installs the capture and removes it.
    void set_installed(bool installed) noexcept;
    // The engine whose device callback feeds the capture: one at a time.
    EngineClaim engine_claim;
    // Drains what was handed in, writes the final checkpoint and joins both
    // threads. Any thread; calls at once are served one after the other, so
    // a later caller returns once the first has joined, and further calls do
    // nothing.
    void stop();
    // Offered frames, durable frames, status, parts opened, xrun blocks, lost
    // frames, loss reason.
    std::array<std::int64_t, 7> state() const;

    std::atomic<bool> held{false};  // while set the writer leaves the ring alone

private:
    struct ClosingPart {
        int fd = -1;
        std::int64_t frames = 0;
    };
    struct GapMarker {
        std::uint64_t position = 0;  // ring frames before the lost stretch
        std::uint64_t frames = 0;
    };
    static constexpr std::uint64_t kGapSlots = 256;
    static constexpr std::size_t kChunkFrames = 1024;

    bool open_part();
    bool store(const float* samples, std::int64_t frames);
    bool checkpoint();
    bool record_checkpoint(std::int64_t durable, bool final_record);
    bool log_hole(const Gap& hole);
    void fail(int error) noexcept;
    void run();
    void keep();
    void close_files();

    const std::string directory_;
    const int sample_rate_;
    const int input_count_;
    const std::vector<int> inputs_;
    int required_channels_ = 0;
    std::int64_t segment_frames_ = 0;
    std::int64_t byte_budget_ = 0;

    // Callback side.
    std::uint64_t ring_frames_ = 0;
    std::uint64_t pending_lost_ = 0;
    bool in_loss_ = false;
    std::uint64_t resume_room_ = 0;
    AudioRingBuffer ring_;
    std::array<GapMarker, kGapSlots> gaps_{};
    std::atomic<std::uint64_t> gap_read_{0};
    std::atomic<std::uint64_t> gap_write_{0};
    std::vector<float> chunk_;

    // Writer thread.
    std::uint64_t drained_frames_ = 0;

    // Segment state shared by the writer and checkpoint threads.
    std::mutex mutex_;
    std::vector<ClosingPart> closing_parts_;
    std::vector<Gap> pending_holes_;
    int part_fd_ = -1;
    int part_count_ = 0;
    std::int64_t part_frames_ = 0;
    std::int64_t stored_frames_ = 0;
    bool directory_dirty_ = false;

    // Checkpoint thread (and the constructor before it starts).
    int journal_fd_ = -1;
    int directory_fd_ = -1;
    std::int64_t checkpoint_count_ = 0;
    std::int64_t hole_count_ = 0;
    std::int64_t last_hole_start_ = 0;

    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> writer_finished_{false};
    std::atomic<int> status_{0};
    std::atomic<int> loss_reason_{0};
    std::atomic<std::uint64_t> offered_frames_{0};
    std::atomic<std::uint64_t> durable_frames_{0};
    std::atomic<std::uint64_t> parts_opened_{0};
    std::atomic<std::uint64_t> xrun_blocks_{0};
    std::atomic<std::uint64_t> lost_frames_{0};
    std::atomic<bool> producing_{false};
    std::atomic<int> installed_{0};

    // Held by `stop` across its joins: one joiner per thread, and no caller
    // returns before both threads ended.
    std::mutex stop_mutex_;
    ProcessThread writer_;
    ProcessThread keeper_;
};

}  // namespace zendri
