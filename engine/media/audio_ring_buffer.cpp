/*
 * Moves float samples through a fixed buffer without locks or waiting: a call transfers what fits
 * or is there and returns that count, possibly 0. Both writers work out the free space from the
 * two indices, copy, then publish the new write index; the reader mirrors this with the read
 * index. Storage is allocated once, in the constructor, so transfers never allocate.
 */
#include "engine/media/audio_ring_buffer.h"

#include <algorithm>
#include <bit>

namespace zendri {

namespace {

constexpr std::uint64_t kMinCapacity = 1024;

std::uint64_t ring_capacity(std::size_t size) {
    return size <= kMinCapacity ? kMinCapacity : std::bit_ceil(static_cast<std::uint64_t>(size));
}

}  // namespace

// The member order data_, capacity_, mask_ matters, since each initialiser reads the one before
// it.
AudioRingBuffer::AudioRingBuffer(std::size_t size)
    : data_(ring_capacity(size), 0.0f), capacity_(data_.size()), mask_(capacity_ - 1) {}

// The other side may move on during the call, so the producer can see a count that is too high and
// the consumer one that is too low, never the reverse.
std::size_t AudioRingBuffer::available_read() const noexcept {
    return write_index_.load(std::memory_order_acquire) - read_index_.load(std::memory_order_acquire);
}

std::size_t AudioRingBuffer::available_write() const noexcept { return capacity_ - 1 - available_read(); }

std::size_t AudioRingBuffer::write(const float* samples, std::size_t count) noexcept {
    const std::uint64_t w = write_index_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_index_.load(std::memory_order_acquire);
    const std::uint64_t n = std::min<std::uint64_t>(count, capacity_ - 1 - (w - r));
    if (n == 0 || !samples) return 0;
    const std::uint64_t at = w & mask_;
    // With capacity 1024, w = 1000 and n = 100, 24 samples go at the end and 76 at the front.
    // Without a wrap the second copy is empty.
    const std::uint64_t first = std::min(n, capacity_ - at);
    std::copy(samples, samples + first, data_.data() + at);
    std::copy(samples + first, samples + n, data_.data());
    write_index_.store(w + n, std::memory_order_release);
    return static_cast<std::size_t>(n);
}

std::size_t AudioRingBuffer::write_selected_channels(const float* block, std::size_t frames, int stride, int first,
                                                     int count) noexcept {
    if (!block || stride <= 0 || first < 0 || count <= 0 || stride < first + count) return 0;
    const std::uint64_t w = write_index_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_index_.load(std::memory_order_acquire);
    const auto width = static_cast<std::uint64_t>(count);
    // Dividing by the width drops a partial frame, which would shift the channels of all later
    // ones: 1023 free samples at width 2 take 511 frames, 1022 samples.
    const std::uint64_t whole = std::min<std::uint64_t>(frames, (capacity_ - 1 - (w - r)) / width);
    const auto step = static_cast<std::size_t>(stride);
    std::uint64_t at = w;
    for (std::uint64_t f = 0; f < whole; ++f) {
        const float* frame = block + f * step + static_cast<std::size_t>(first);
        for (std::uint64_t c = 0; c < width; ++c) data_[(at++) & mask_] = frame[c];
    }
    write_index_.store(at, std::memory_order_release);
    return static_cast<std::size_t>(at - w);
}

std::size_t AudioRingBuffer::read(float* out, std::size_t count) noexcept {
    const std::uint64_t r = read_index_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_index_.load(std::memory_order_acquire);
    const std::uint64_t n = std::min<std::uint64_t>(count, w - r);
    if (n == 0 || !out) return 0;
    const std::uint64_t at = r & mask_;
    const std::uint64_t first = std::min(n, capacity_ - at);
    std::copy(data_.data() + at, data_.data() + at + first, out);
    std::copy(data_.data(), data_.data() + (n - first), out + first);
    // Storing this before the copies finish would let the producer overwrite samples still being
    // read.
    read_index_.store(r + n, std::memory_order_release);
    return static_cast<std::size_t>(n);
}

}  // namespace zendri
