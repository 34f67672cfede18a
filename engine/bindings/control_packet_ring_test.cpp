// The stage control port's receive ring, fed by a virtual source of the MIDI
// layer on its delivery thread and directly.
#include "engine/bindings/control_packet_ring.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/midi/midi_client.h"
#include "tests/support/alloc_trap.h"

namespace zendri::bindings {
namespace {

// The size is tested before pop, so reaching the limit does not take a piece out of the ring and
// lose it.
std::vector<ControlPacketSlot> drain(ControlPacketRing& ring, std::size_t at_most) {
    std::vector<ControlPacketSlot> out;
    ControlPacketSlot slot;
    while (out.size() < at_most && ring.pop(slot)) out.push_back(slot);
    return out;
}

TEST(ControlPacketRing, ALongSystemExclusivePacketArrivesInPiecesOfOneTime) {
    ControlPacketRing ring;
    midi::ObjectRef client = 0, port = 0, source = 0;
    ASSERT_EQ(midi::client_create("ring test", nullptr, &client), midi::kOk);
    ASSERT_EQ(midi::input_port_create(
                  client, "in", [&](const midi::BytePacket* p, std::size_t n, void*) { ring.receive(p, n); }, &port),
              midi::kOk);
    ASSERT_EQ(midi::source_create(client, "surface", midi::Protocol::Midi1, &source), midi::kOk);
    ASSERT_EQ(midi::port_connect_source(port, source, nullptr), midi::kOk);
    // The values i % 128 stay below 0x80, as MIDI data bytes between 0xF0 and 0xF7 must. At 256
    // bytes a piece, 600 splits into 256 + 256 + 88.
    std::vector<std::uint8_t> sysex(600);
    sysex.front() = 0xF0;
    for (std::size_t i = 1; i + 1 < sysex.size(); ++i) sysex[i] = static_cast<std::uint8_t>(i % 128);
    sysex.back() = 0xF7;
    const midi::BytePacket packet{12345, sysex.data(), sysex.size()};
    ASSERT_EQ(midi::received_bytes(source, &packet, 1), midi::kOk);
    // Delivery runs on another thread, so the ring is drained only after this.
    midi::settle();
    const auto pieces = drain(ring, 256);
    ASSERT_EQ(pieces.size(), 3u);
    std::vector<std::uint8_t> joined;
    for (const auto& p : pieces) joined.insert(joined.end(), p.payload.begin(), p.payload.begin() + p.length);
    EXPECT_EQ(pieces[0].length, 256);
    EXPECT_EQ(pieces[1].length, 256);
    EXPECT_EQ(pieces[2].length, 88);
    EXPECT_EQ(pieces[2].payload[88], 0);  // zero-padded
    EXPECT_EQ(joined, sysex);
    EXPECT_EQ(pieces[0].time_stamp, pieces[2].time_stamp);
    // The callback refers to ring, so the client goes while ring still exists.
    midi::client_dispose(client);
}

TEST(ControlPacketRing, AFullRingDropsPiecesUntilItIsRead) {
    ControlPacketRing ring;
    const std::uint8_t note[3] = {0x90, 60, 100};
    std::vector<midi::BytePacket> packets(600, midi::BytePacket{1, note, 3});
    const midi::BytePacket empty{1, note, 0};
    // Set up after the ring and the vectors, so that their own allocations are not counted; the
    // count is read before drain, which allocates too.
    test::AllocTrap trap;
    ring.receive(&empty, 1);  // an empty packet gives no piece
    ring.receive(packets.data(), 300);
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_EQ(drain(ring, 256).size(), 256u);
    EXPECT_EQ(drain(ring, 256).size(), 44u);
    // The ring is empty again, with both indexes at 300. It holds 511 pieces, so the last of these
    // 512 is dropped.
    ring.receive(packets.data(), 512);
    EXPECT_EQ(ring.dropped(), 1u);
    // One read frees one slot, so the next packet fits, the drop count stays at 1 and 511 pieces
    // are waiting again.
    EXPECT_EQ(drain(ring, 1).size(), 1u);
    ring.receive(packets.data(), 1);
    EXPECT_EQ(ring.dropped(), 1u);
    EXPECT_EQ(drain(ring, 1000).size(), 511u);
}

}  // namespace
}  // namespace zendri::bindings
