#pragma once
#include <atomic>
#include <cstddef>
#include <vector>

namespace zendri {

// Single-producer, single-consumer ring of floats. Holds the next power of two
// of at least max(size, 1024) samples, one of which always stays free.
class AudioRingBuffer {
public:
    explicit AudioRingBuffer(std::size_t size);

    // Copy as many samples as fit / as wait; return how many.
    std::size_t write(const float* samples, std::size_t count) noexcept;
    std::size_t read(float* out, std::size_t count) noexcept;
    std::size_t available_read() const noexcept;
    std::size_t available_write() const noexcept;
    std::size_t capacity() const noexcept { return data_.size(); }

private:
    std::vector<float> data_;
    std::size_t mask_;
    std::atomic<std::size_t> write_index_{0};
    std::atomic<std::size_t> read_index_{0};
};

}  // namespace zendri
