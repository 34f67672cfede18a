#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri {

// Single-producer, single-consumer ring of floats between the audio thread and
// a worker. Holds a power of two of at least 1024 samples, one of which always
// stays free. The indices only grow (a sample lives at index & mask); each side
// publishes its own index with release order after copying, and reads the
// other's with acquire order.
class AudioRingBuffer {
public:
    // Below 1025 samples the ring holds 1024; above, the next power of two.
    explicit AudioRingBuffer(std::size_t size);

    // Producer: copies min(count, free space) samples; returns how many.
    std::size_t write(const float* samples, std::size_t count) noexcept;
    // Producer: channels first .. first + count - 1 of each frame of an
    // interleaved block `stride` samples wide, as many whole frames as fit.
    // Returns the samples written; 0 for a missing block or an inconsistent
    // layout (stride < 1, first < 0, count < 1, stride < first + count).
    std::size_t write_selected_channels(const float* block, std::size_t frames, int stride, int first,
                                        int count) noexcept;
    // Consumer: copies min(count, readable) samples out; returns how many.
    std::size_t read(float* out, std::size_t count) noexcept;

    std::size_t available_read() const noexcept;
    std::size_t available_write() const noexcept;
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::vector<float> data_;
    std::uint64_t capacity_;
    std::uint64_t mask_;
    std::atomic<std::uint64_t> read_index_{0};   // written by the consumer only
    std::atomic<std::uint64_t> write_index_{0};  // written by the producer only
};

}  // namespace zendri
