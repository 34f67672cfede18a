/*
 * A reader thread copies interleaved float frames from the capture files, or zeros, into a ring,
 * and output() drains that ring and spreads the channels over the device block. The constructor
 * checks its lists, starts the reader and returns once enough is buffered or the reader has ended.
 * After that the two sides share only the ring and a few atomics. The reader sets `finished` after
 * its last write, so a dry ring means the end when it is set and an underrun when it is not. The
 * destructor raises the stop flag before it joins.
 */
#include "engine/live/show_return.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "engine/live/capture_files.h"
#include "platform/plugin_io/regular_file.h"

namespace zendri {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

ShowReturn::ShowReturn(std::vector<std::string> paths, std::vector<long long> frames, std::vector<int> returns,
                       int sample_rate)
    : paths_(std::move(paths)),
      frames_(std::move(frames)),
      returns_(std::move(returns)),
      channel_count_(checked_show_channels(sample_rate, returns_.size())),
      sample_rate_(sample_rate),
      ring_(show_ring_request(channel_count_, sample_rate)),
      chunk_(static_cast<std::size_t>(channel_count_) * kChunkFrames) {
    if (paths_.empty() || paths_.size() != frames_.size()) throw std::invalid_argument("Choose a recovered recording.");
    // Indexed by jack, so the range test below has to come before the lookup.
    bool used[64] = {};
    bool any = false;
    for (int jack : returns_) {
        if (jack == -1) continue;
        if (jack < 0 || jack > 63 || used[jack]) throw std::invalid_argument("Each return needs its own desk jack.");
        used[jack] = true;
        any = true;
    }
    if (!any) throw std::invalid_argument("Assign at least one return.");

    // Started after every check, so a refused list throws with no thread to join.
    reader_ = std::thread([this] { run(); });
    while (!ready_.load(std::memory_order_acquire) && !finished.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Only an error met before the reader was ready throws; a later one stays in `error`. The
    // destructor does not run when a constructor throws, so the thread is joined here.
    if (error.load(std::memory_order_acquire) != 0) {
        stop_requested_.store(true, std::memory_order_release);
        reader_.join();
        throw std::runtime_error("The recording could not be read.");
    }
}

ShowReturn::~ShowReturn() {
    stop_requested_.store(true, std::memory_order_release);
    if (reader_.joinable()) reader_.join();
}

void ShowReturn::fail(int code) noexcept {
    std::int32_t expected = 0;
    // Swaps only from 0, which keeps the first code.
    error.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
}

std::size_t ShowReturn::buffered_frames() const noexcept {
    return ring_.available_read() / static_cast<std::size_t>(channel_count_);
}

bool ShowReturn::eof() const noexcept {
    // `finished` is read first: the other way round, the reader could write its last frames and
    // finish between the two tests.
    return finished.load(std::memory_order_acquire) && ring_.available_read() == 0;
}

bool ShowReturn::wait_for_room(std::size_t samples) {
    while (ring_.available_write() < samples) {
        // A ring too full for the next chunk counts as ready, so the constructor returns even if
        // the ready fill is never reached.
        ready_.store(true, std::memory_order_release);
        if (stop_requested_.load(std::memory_order_acquire)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !stop_requested_.load(std::memory_order_acquire);
}

void ShowReturn::run() {
    try {
        const auto count = static_cast<std::size_t>(channel_count_);
        const std::size_t ready_fill = count * 8192;
        std::vector<float> buffer(count * kChunkFrames);
        for (std::size_t entry = 0; entry < paths_.size() && !stop_requested_.load(std::memory_order_acquire);
             ++entry) {
            std::unique_ptr<std::FILE, FileCloser> file;
            if (!paths_[entry].empty()) {
                // Regular files only: a read from a FIFO or a device waits for
                // its writer, out of reach of a stop, and holds the constructor
                // and the join that ends the reader for as long. A file's read
                // returns what the disk has, short where it stopped growing.
                const int fd = plugin_io::open_regular_file(paths_[entry]);
                if (fd >= 0) {
                    // On success the stream owns the descriptor; after a failure it is still ours
                    // to close.
                    file.reset(::fdopen(fd, "rb"));
                    if (!file) ::close(fd);
                }
                unsigned char header[kCaptureHeaderBytes];
                if (!file || std::fread(header, 1, sizeof header, file.get()) != sizeof header ||
                    !capture_header_matches(header, channel_count_, sample_rate_)) {
                    fail(EINVAL);
                    break;
                }
            } else {
                // Clears what an earlier file left behind; the loop below then writes the same
                // zeros for each chunk.
                std::fill(buffer.begin(), buffer.end(), 0.0f);
            }
            for (long long left = frames_[entry]; left > 0;) {
                // 3000 frames go out as 1024, 1024 and 952.
                const auto n = static_cast<std::size_t>(std::min<long long>(left, kChunkFrames));
                if (!wait_for_room(n * count)) break;
                // One item is a whole frame, so the count compares in frames, and a short chunk
                // never reaches the ring.
                if (file && std::fread(buffer.data(), sizeof(float) * count, n, file.get()) != n) {
                    fail(EIO);
                    break;
                }
                ring_.write(buffer.data(), n * count);
                left -= static_cast<long long>(n);
                if (ring_.available_read() >= ready_fill) ready_.store(true, std::memory_order_release);
            }
            // The break above leaves only the chunk loop; this one keeps the next file from being
            // opened.
            if (error.load(std::memory_order_acquire) != 0) break;
        }
    } catch (...) {
        // The flags below are still set after an exception, so nobody waits for good on a dead
        // reader.
        fail(EIO);
    }
    finished.store(true, std::memory_order_release);
    ready_.store(true, std::memory_order_release);
}

void ShowReturn::output(float* data, std::size_t frames, int channels) noexcept {
    if (!data || channels <= 0) return;
    const auto stride = static_cast<std::size_t>(channels);
    // Everything not written below stays silent: unassigned outputs and the tail of a short block.
    std::memset(data, 0, frames * stride * sizeof(float));
    const auto count = static_cast<std::size_t>(channel_count_);
    for (std::size_t done = 0; done < frames;) {
        const std::size_t c = std::min(frames - done, kChunkFrames);
        // The flag is read before the ring: a reader that had finished by then has written everything.
        const bool reader_done = finished.load(std::memory_order_acquire);
        const std::size_t n = ring_.read(chunk_.data(), c * count) / count;
        for (std::size_t k = 0; k < count; ++k) {
            const int jack = returns_[k];
            if (jack < 0 || jack >= channels) continue;
            // With returns {3, 0} on four outputs, recorded channel 0 goes from chunk_[0], [2],
            // [4] to data[3], [7], [11].
            float* out = data + done * stride + static_cast<std::size_t>(jack);
            const float* in = chunk_.data() + k;
            for (std::size_t i = 0; i < n; ++i) out[i * stride] = in[i * count];
        }
        played_frames.fetch_add(n, std::memory_order_relaxed);
        if (n < c) {
            if (!reader_done) fail(ENOBUFS);
            return;
        }
        done += c;
    }
}

}  // namespace zendri
