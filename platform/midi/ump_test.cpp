#include "platform/midi/ump.h"

#include <gtest/gtest.h>

#include <vector>

namespace zendri::midi {
namespace {

std::vector<std::uint32_t> parse(std::initializer_list<std::vector<std::uint8_t>> chunks) {
    Midi1Parser p;
    std::vector<std::uint32_t> out;
    for (const auto& c : chunks) p.feed(c.data(), c.size(), out);
    return out;
}

TEST(Midi1Parser, RunningStatusRealTimeAndSystemCommon) {
    // Running status; a clock byte between the data bytes of a note; song position.
    EXPECT_EQ(parse({{0x90, 0x3C, 0x64, 0x40, 0x00}, {0x80, 0x3C, 0xF8, 0x10}, {0xF2, 0x01, 0x02, 0xC5, 0x07}}),
              (std::vector<std::uint32_t>{0x20903C64, 0x20904000, 0x10F80000, 0x20803C10, 0x10F20102, 0x20C50700}));
    // Data without status is skipped; undefined system common bytes clear running status.
    EXPECT_EQ(parse({{0x40, 0x90, 0x3C, 0xF4, 0x64}}), std::vector<std::uint32_t>{});
}

TEST(Midi1Parser, SystemExclusiveSplitsAcrossPacketsAndKeepsRealTime) {
    // 8 data bytes split over two packets, a clock inside: start (6 bytes), end (2 bytes).
    EXPECT_EQ(parse({{0xF0, 1, 2, 3, 0xF8, 4}, {5, 6, 7, 8, 0xF7}}),
              (std::vector<std::uint32_t>{0x10F80000, 0x30160102, 0x03040506, 0x30320708, 0x00000000}));
    // Exactly 6 bytes make one complete packet; an empty one a complete packet of 0 bytes.
    EXPECT_EQ(parse({{0xF0, 1, 2, 3, 4, 5, 6, 0xF7, 0xF0, 0xF7}}),
              (std::vector<std::uint32_t>{0x30060102, 0x03040506, 0x30000000, 0}));
    // A status byte ends an unterminated message.
    EXPECT_EQ(parse({{0xF0, 0x7E, 0x90, 1, 2}}), (std::vector<std::uint32_t>{0x30017E00, 0, 0x20900102}));
}

TEST(Ump, BytesRoundTripAndTranslation) {
    const std::vector<std::uint8_t> bytes = {0x90, 60, 100, 0xE1, 0x00, 0x40, 0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7, 0xF8};
    Midi1Parser p;
    std::vector<std::uint32_t> words;
    p.feed(bytes.data(), bytes.size(), words);
    std::vector<std::uint8_t> back;
    ump_to_midi1_bytes(words.data(), words.size(), back);
    EXPECT_EQ(back, bytes);

    // MIDI 2.0 -> 1.0: note-on velocity 0x0100 is 1 (never 0); bend 0x80000000 is centre;
    // program with bank; RPN; per-note pitch bend has no MIDI 1.0 form.
    const std::vector<std::uint32_t> m2 = {0x40913C00, 0x01000000, 0x40E20000, 0x80000000, 0x40C30001, 0x05000203,
                                           0x40200102, 0xFE000000, 0x40603C00, 0x12345678};
    std::vector<std::uint32_t> m1;
    midi2_to_midi1(m2.data(), m2.size(), m1);
    EXPECT_EQ(m1, (std::vector<std::uint32_t>{0x20913C01, 0x20E20040, 0x20B30002, 0x20B32003, 0x20C30500, 0x20B06501,
                                              0x20B06402, 0x20B0067F, 0x20B02600}));

    // MIDI 1.0 -> 2.0 scaling keeps min, centre and max.
    EXPECT_EQ(scale_up(0, 7, 32), 0u);
    EXPECT_EQ(scale_up(64, 7, 32), 0x80000000u);
    EXPECT_EQ(scale_up(127, 7, 32), 0xFFFFFFFFu);
    EXPECT_EQ(scale_up(127, 7, 16), 0xFFFFu);
    EXPECT_EQ(scale_up(0x2000, 14, 32), 0x80000000u);
    EXPECT_EQ(scale_up(0x3FFF, 14, 32), 0xFFFFFFFFu);
    const std::vector<std::uint32_t> in = {0x20903C7F, 0x20903C00, 0x20E10040, 0x20C20500};
    std::vector<std::uint32_t> up;
    midi1_to_midi2(in.data(), in.size(), up);
    EXPECT_EQ(up, (std::vector<std::uint32_t>{0x40903C00, 0xFFFF0000, 0x40803C00, 0, 0x40E10000, 0x80000000,
                                              0x40C20000, 0x05000000}));
    // A packet running past the end is dropped whole.
    const std::uint32_t half = 0x40903C00;
    std::vector<std::uint32_t> none;
    midi2_to_midi1(&half, 1, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace zendri::midi
