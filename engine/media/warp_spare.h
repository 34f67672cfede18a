// Priming warped clips ahead of time. A pitch-preserving clip must refill its
// stretcher after every jump (seek, loop restart, new warp) before its output
// is right, which costs more than one audio block may spend. The clip node
// therefore keeps a spare stretcher that the primer thread fills for the next
// predicted restart; the audio thread swaps it in when it arrives there.
//
// The spare's state word is the only hand-over between the threads:
//   0 idle (or taken) -> 1 requested (node) -> 2 priming -> 3 primed (primer)
//   -> 0 taken (audio thread), or 3 / 0 -> 1 when the node asks again.
// The node writes `job` and `source` only while the state is 0 or 3 and then
// stores 1; the primer touches them only between claiming 1 -> 2 and
// publishing 3; the node reads the stretcher only after an acquire load of 3.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/media/resample/sinc_interpolator.h"
#include "engine/media/stretch/stretch_engine.h"
#include "platform/process/process_thread.h"

namespace zendri {

// Reads `count` engine-rate frames from `first` on into channel planes
// (plane c at destination + c x destination_stride). At rate exactly 1 the
// source frames are copied, zeros outside [0, source_frames); otherwise each
// is the interpolator's read at (first + j) x rate. Channel c of the
// destination reads source channel c. Allocation-free.
void warp_gather_into(float* destination, std::int64_t destination_stride, int channels, const float* source,
                      std::int64_t source_frames, int source_channels, double rate,
                      const SincInterpolator* interpolator, std::int64_t first, int count) noexcept;

// The request a clip node writes into its spare.
struct WarpPrimeJob {
    std::int64_t frame = 0;         // engine frame at which the primed output starts
    std::int64_t source_frame = 0;  // first stretcher input frame, at the engine rate
    std::int64_t frames = 0;        // input frames to feed
    std::int32_t channels = 0;      // stretcher channels (1 for mono, else 2)
    double sample_rate = 0.0;       // engine rate
    double pitch_semitones = 0.0;
    double rate = 1.0;               // source frames per engine frame
    std::int32_t file_channels = 0;  // interleaving stride of the source
    std::int64_t total_frames = 0;   // frames in the source
    const void* media = nullptr;     // identity of the source buffer, never dereferenced
};

struct WarpSpare {
    std::atomic<std::int32_t> state{0};  // 0 idle, 1 requested, 2 priming, 3 primed
    WarpPrimeJob job;
    // Keeps the source samples alive while a job is pending; dropped by the
    // primer when the job is done.
    std::shared_ptr<const std::vector<float>> source;
    std::unique_ptr<StretchEngine> stretch;          // created on first service
    std::unique_ptr<SincInterpolator> interpolator;  // created on first service
    std::vector<float> gather_buffer;                // job frames x channels, channel planes

    // Primer thread: claims a requested job (1 -> 2), primes the stretcher
    // for it and publishes it (3). False, touching nothing, when no job was
    // requested.
    bool service();
};

// One background thread per engine that primes the spares of watched clips.
// Spares are held weakly: a clip node that goes away drops out of the list at
// the next scan. Sleeps on its condition variable when nothing is watched,
// otherwise backs off 2, 4, 8, then 16 ms between idle scans.
class WarpPrimer {
public:
    // Throws std::system_error "thread constructor failed" when the thread
    // cannot be started.
    WarpPrimer();
    ~WarpPrimer();  // stops at once, even in the middle of a back-off
    WarpPrimer(const WarpPrimer&) = delete;
    WarpPrimer& operator=(const WarpPrimer&) = delete;

    // Adds the spare unless it is already watched; null is ignored.
    void watch(const std::shared_ptr<WarpSpare>& spare);

    std::uint64_t primes_run() const noexcept { return primes_run_.load(std::memory_order_relaxed); }
    std::uint64_t scans() const noexcept { return scans_.load(std::memory_order_relaxed); }

    // Entries of the watch list; an expired one counts until the next scan
    // removes it.
    std::size_t watched() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::weak_ptr<WarpSpare>> watch_list_;
    bool stop_ = false;
    std::atomic<std::uint64_t> primes_run_{0};
    std::atomic<std::uint64_t> scans_{0};
    ProcessThread thread_;
};

}  // namespace zendri
