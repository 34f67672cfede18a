#pragma once
// The stage control port's receive ring: every incoming packet is cut into
// pieces of at most 256 bytes with the packet's time stamp. The MIDI layer's
// delivery thread is the only producer, the Python side the only consumer;
// the producer never blocks or allocates and counts what finds the ring full.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/midi/midi_client.h"

namespace zendri::bindings {

struct ControlPacketSlot {
    std::uint64_t time_stamp = 0;
    std::uint16_t length = 0;  // 1..256
    std::array<std::uint8_t, 262> payload{};
};

class ControlPacketRing {
public:
    static constexpr std::uint64_t kSlots = 512;  // holds 511
    static constexpr std::size_t kPiece = 256;

    void receive(const midi::BytePacket* packets, std::size_t count) noexcept {
        for (std::size_t p = 0; p < count; ++p) {
            const midi::BytePacket& packet = packets[p];
            for (std::size_t at = 0; at < packet.length; at += kPiece) {
                const std::size_t n = packet.length - at < kPiece ? packet.length - at : kPiece;
                const std::uint64_t w = write_index_.load(std::memory_order_relaxed);
                const std::uint64_t next = (w + 1) % kSlots;
                if (next == read_index_.load(std::memory_order_acquire)) {
                    dropped_.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                ControlPacketSlot& slot = (*ring_)[w];
                slot.time_stamp = packet.timestamp;
                slot.length = static_cast<std::uint16_t>(n);
                std::memcpy(slot.payload.data(), packet.bytes + at, n);
                std::memset(slot.payload.data() + n, 0, slot.payload.size() - n);
                write_index_.store(next, std::memory_order_release);
            }
        }
    }

    // The oldest piece, copied out before its slot is given back.
    bool pop(ControlPacketSlot& out) noexcept {
        const std::uint64_t r = read_index_.load(std::memory_order_relaxed);
        if (r == write_index_.load(std::memory_order_acquire)) return false;
        out = (*ring_)[r];
        read_index_.store((r + 1) % kSlots, std::memory_order_release);
        return true;
    }

    std::uint32_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    std::unique_ptr<std::array<ControlPacketSlot, kSlots>> ring_ =
        std::make_unique<std::array<ControlPacketSlot, kSlots>>();
    std::atomic<std::uint64_t> read_index_{0};
    std::atomic<std::uint64_t> write_index_{0};
    std::atomic<std::uint32_t> dropped_{0};
};

}  // namespace zendri::bindings
