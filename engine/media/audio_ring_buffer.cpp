#include "engine/media/audio_ring_buffer.h"

#include <algorithm>

namespace zendri {

namespace {
std::size_t ring_size(std::size_t size) {
    std::size_t n = 1024;
    while (n < size) n <<= 1;
    return n;
}
}  // namespace

AudioRingBuffer::AudioRingBuffer(std::size_t size) : data_(ring_size(size), 0.0f), mask_(data_.size() - 1) {}

std::size_t AudioRingBuffer::available_read() const noexcept {
    return (write_index_.load(std::memory_order_acquire) - read_index_.load(std::memory_order_acquire)) & mask_;
}

std::size_t AudioRingBuffer::available_write() const noexcept { return mask_ - available_read(); }

std::size_t AudioRingBuffer::write(const float* samples, std::size_t count) noexcept {
    const std::size_t w = write_index_.load(std::memory_order_relaxed);
    const std::size_t r = read_index_.load(std::memory_order_acquire);
    const std::size_t n = std::min(count, mask_ - ((w - r) & mask_));
    const std::size_t first = std::min(n, data_.size() - w);
    std::copy(samples, samples + first, data_.data() + w);
    std::copy(samples + first, samples + n, data_.data());
    write_index_.store((w + n) & mask_, std::memory_order_release);
    return n;
}

std::size_t AudioRingBuffer::read(float* out, std::size_t count) noexcept {
    const std::size_t r = read_index_.load(std::memory_order_relaxed);
    const std::size_t w = write_index_.load(std::memory_order_acquire);
    const std::size_t n = std::min(count, (w - r) & mask_);
    const std::size_t first = std::min(n, data_.size() - r);
    std::copy(data_.data() + r, data_.data() + r + first, out);
    std::copy(data_.data(), data_.data() + (n - first), out + first);
    read_index_.store((r + n) & mask_, std::memory_order_release);
    return n;
}

}  // namespace zendri
