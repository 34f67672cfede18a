#pragma once
// Plays a captured show back into the desk for a virtual soundcheck: the
// segment files of a show capture (or silent stretches) are read in order on
// a reader thread and each recorded channel goes to its own device output.
// While installed it owns the whole device output.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/engine_claim.h"
#include "engine/media/audio_ring_buffer.h"
#include "platform/process/process_thread.h"

namespace zendri {

class ShowReturn {
public:
    // `paths` in play order (an empty path is silence), `frames` to play from
    // each, `returns` the device output (0..63) of each recorded channel or -1.
    ShowReturn(std::vector<std::string> paths, std::vector<long long> frames, std::vector<int> returns,
               int sample_rate);
    ~ShowReturn();
    ShowReturn(const ShowReturn&) = delete;
    ShowReturn& operator=(const ShowReturn&) = delete;

    // Audio callback: clears the device block and writes the returned channels.
    void output(float* data, std::size_t frames, int channels) noexcept;
    // The reader has ended and everything it read has been played.
    bool eof() const noexcept;
    // Frames read ahead and not yet played.
    std::size_t buffered_frames() const noexcept;

    std::atomic<std::uint64_t> played_frames{0};
    // 0, or EINVAL (unreadable file or wrong header), EIO (short read, failure
    // in the reader) or ENOBUFS (the ring ran dry before the end); first wins.
    std::atomic<std::int32_t> error{0};
    std::atomic<bool> finished{false};
    // The engine whose device plays the return: one at a time.
    EngineClaim engine_claim;

private:
    static constexpr std::size_t kChunkFrames = 1024;

    void run();
    // Waits until the ring has room for `samples`; false when stopped meanwhile.
    bool wait_for_room(std::size_t samples);
    void fail(int code) noexcept;

    const std::vector<std::string> paths_;
    const std::vector<long long> frames_;
    const std::vector<int> returns_;
    const int channel_count_;
    const int sample_rate_;
    AudioRingBuffer ring_;
    std::vector<float> chunk_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> ready_{false};
    ProcessThread reader_;
};

}  // namespace zendri
