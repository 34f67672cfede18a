/*
 * Gathers source audio into channel planes, primes a spare's stretcher with it, and runs the
 * thread that looks for such jobs. Each pass of the loop turns the weak watch list into strong
 * references under the mutex, then services them with the mutex released, so a long prime does not
 * block a caller of watch. The mutex guards only the list and the stop flag; jobs change hands
 * through each spare's atomic state. Storing a request wakes nobody: the next scan finds it.
 */
#include "engine/media/warp_spare.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <stdexcept>
#include <system_error>

namespace zendri {

// `first` counts engine frames and may be negative. At rate 1, first = -10 yields ten zeros and
// then source frame 0; at rate 0.5, first = 100 starts reading at source position 50.
void warp_gather_into(float* destination, std::int64_t destination_stride, int channels, const float* source,
                      std::int64_t source_frames, int source_channels, double rate,
                      const SincInterpolator* interpolator, std::int64_t first, int count) noexcept {
    if (!destination || channels < 1 || count < 1) return;
    for (int c = 0; c < channels; ++c) {
        float* plane = destination + static_cast<std::int64_t>(c) * destination_stride;
        if (rate == 1.0) {
            // A channel the source lacks reads as silence rather than as the
            // next frame's samples.
            const bool readable = source && c < source_channels;
            for (int j = 0; j < count; ++j) {
                const std::int64_t s = first + j;
                plane[j] = (readable && s >= 0 && s < source_frames)
                               ? source[s * static_cast<std::int64_t>(source_channels) + c]
                               : 0.0f;
            }
        } else {
            for (int j = 0; j < count; ++j) {
                // Computed from the index each time instead of by adding up the rate, so rounding
                // errors do not accumulate over a long gather.
                const double position = static_cast<double>(first + j) * rate;
                plane[j] =
                    interpolator ? interpolator->read(source, source_frames, source_channels, c, position, rate) : 0.0f;
            }
        }
    }
}

// True means the job was completed, not that audio was fed: a job without a source still ends in
// state 3. A failure returns false with the state back at 0.
bool WarpSpare::service() {
    std::int32_t expected = 1;
    // The acquire half pairs with the node's store of 1, making its writes to `job` and `source`
    // visible here. A failed exchange reads nothing further, so relaxed is enough.
    if (!state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel, std::memory_order_relaxed)) return false;
    const WarpPrimeJob& j = job;
    try {
        if (!stretch) stretch = std::make_unique<StretchEngine>();
        if (!stretch->is_configured() || stretch->channels() != j.channels || stretch->sample_rate() != j.sample_rate)
            stretch->configure(j.channels, j.sample_rate, StretchQuality::Default);
        // Set for every job, since a stretcher that needs no configuring may still carry the
        // previous job's pitch.
        stretch->set_transpose_semitones(j.pitch_semitones, 8000.0);
        if (!interpolator) interpolator = std::make_unique<SincInterpolator>();
        const bool feed = j.frames > 0 && j.channels > 0;
        // The frame count is narrowed to int for the gather and the seek below. The throw lands in
        // this function's own handler.
        if (feed && j.frames > INT_MAX) throw std::length_error("prime too long");
        const std::size_t planes = feed ? static_cast<std::size_t>(j.channels) : 0;
        const std::size_t frames = feed ? static_cast<std::size_t>(j.frames) : 0;
        // Only ever grows. Planes are packed j.frames apart, so samples of a longer earlier job
        // may remain behind them.
        if (gather_buffer.size() < frames * planes) gather_buffer.resize(frames * planes);

        // A job the stretcher could not be configured for (it kept another
        // channel count) is not fed: it would read planes that are not there.
        if (source && feed && stretch->is_configured() && stretch->channels() == j.channels) {
            // The job's frame count is the node's word; the buffer is what is
            // really there, so a stale count never reads past it.
            const std::int64_t available =
                j.file_channels > 0
                    ? static_cast<std::int64_t>(source->size() / static_cast<std::size_t>(j.file_channels))
                    : 0;
            // With 200 floats in two channels, 100 frames are available; a 300-frame job from
            // frame 0 at rate 1 gets those and then 200 zeros.
            warp_gather_into(gather_buffer.data(), j.frames, j.channels, source->data(),
                             std::min(j.total_frames, available), j.file_channels, j.rate, interpolator.get(),
                             j.source_frame, static_cast<int>(j.frames));
            std::vector<const float*> inputs(planes);
            for (std::size_t c = 0; c < planes; ++c) inputs[c] = gather_buffer.data() + c * frames;
            stretch->output_seek(inputs.data(), static_cast<int>(j.frames));
        }
    } catch (const std::exception&) {
        // Out of memory or an impossible job: give the spare back unprimed;
        // the clip primes inline when it gets there.
        source.reset();
        state.store(0, std::memory_order_seq_cst);
        return false;
    }
    // Must come before the store: once the state is 3 the node may write `source` again, and a
    // later reset would race with it.
    source.reset();
    state.store(3, std::memory_order_seq_cst);
    return true;
}

WarpPrimer::WarpPrimer() {
    try {
        thread_ = std::thread(&WarpPrimer::run, this);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

// The loop tests the flag between passes, so a prime under way finishes before the join returns.
WarpPrimer::~WarpPrimer() {
    {
        // Setting the flag under the mutex keeps the notification from falling between the loop's
        // check and its wait, where it would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    watch_list_.clear();
}

void WarpPrimer::watch(const std::shared_ptr<WarpSpare>& spare) {
    if (!spare) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An expired entry locks to null and so never matches the non-null spare.
        for (const auto& w : watch_list_)
            if (w.lock() == spare) return;
        watch_list_.push_back(spare);
    }
    wake_.notify_all();
}

std::size_t WarpPrimer::watched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watch_list_.size();
}

void WarpPrimer::run() {
    using Clock = std::chrono::steady_clock;
    int backoff = 0;
    std::vector<std::shared_ptr<WarpSpare>> live;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                if (stop_) return;
                for (auto it = watch_list_.begin(); it != watch_list_.end();) {
                    // The strong reference keeps the spare alive through its service even if the
                    // node drops it meanwhile.
                    if (auto s = it->lock()) {
                        live.push_back(std::move(s));
                        ++it;
                    } else {
                        it = watch_list_.erase(it);
                    }
                }
                if (!live.empty()) break;
                // Nothing to watch: sleep until a watch or the stop wakes us.
                wake_.wait(lock);
                backoff = 0;
            }
        }
        scans_.fetch_add(1, std::memory_order_relaxed);
        bool primed = false;
        for (const auto& s : live) {
            if (s->service()) {
                primes_run_.fetch_add(1, std::memory_order_relaxed);
                primed = true;
            }
        }
        // Released outside the lock: the last reference may free a stretcher.
        live.clear();
        // Scans again without sleeping, since another request may have arrived during the prime.
        if (primed) {
            backoff = 0;
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto until = Clock::now() + std::chrono::milliseconds(2 << backoff);
            // Only a stop ends this wait early. The notification from watch does not, so a spare
            // added now waits out the remaining back-off.
            wake_.wait_until(lock, until, [this] { return stop_; });
            if (stop_) return;
        }
        // Capped at 3, which holds the delay at 2 << 3 = 16 ms.
        backoff = std::min(backoff + 1, 3);
    }
}

}  // namespace zendri
