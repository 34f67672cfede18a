// The engine's transport as the synth runtime's transport segments: one
// segment for the block's start and one more at every tempo or meter change
// inside it, with the started, stopped, jump and loop-wrap edges.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "engine/timeline/transport.h"
#include "synth/runtime/records.h"

namespace zendri {

class NativeTransport {
public:
    static constexpr std::uint32_t kSegments = 32;
    static constexpr std::uint32_t kOverflow = kSegments + 1;
    static constexpr std::uint32_t kMaxChangesPerBlock = 64;

    // Segments for one block: 0 without a valid transport, 1..32, or 33 when
    // the block's changes do not fit. Audio thread; allocates nothing.
    std::uint32_t build(const HostTransportBlock* block, std::uint32_t frames) noexcept;
    // Forgets the previous block (a new activation starts without edges).
    void forget() noexcept;

    const ZS_TransportSegment* segments() const noexcept { return segments_.data(); }

    std::array<ZS_TransportSegment, kSegments> segments_{};
    std::atomic<std::uint8_t> meter_exceeded{0};
    std::uint8_t previous_playing = 0;
    std::uint8_t has_previous = 0;
    std::int64_t expected_position = 0;

private:
    bool set_meter(ZS_TransportSegment& s, std::int32_t numerator, std::int32_t denominator) noexcept;
};

}  // namespace zendri
