/*
 * Checks the capture layouts on buffers in memory, with no files involved. One test edits a built
 * header to show which bytes count in the comparison; the other damages a journal step by step and
 * reads it again after each change, so its steps depend on their order.
 */
#include "engine/live/capture_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zendri {
namespace {

TEST(CaptureFiles, HeaderComparisonIgnoresTheTagAndBothSizes) {
    unsigned char header[kCaptureHeaderBytes];
    make_capture_header(header, 3, 48000, 1000);
    EXPECT_EQ(header[40] | header[41] << 8 | header[42] << 16, 12000);
    std::memcpy(header, "JUNK", 4);
    // Alters the low byte of the RIFF size and of the data size.
    header[4] = header[40] = 0x7f;
    EXPECT_TRUE(capture_header_matches(header, 3, 48000));
    EXPECT_FALSE(capture_header_matches(header, 2, 48000));
    EXPECT_FALSE(capture_header_matches(header, 3, 44100));
    header[20] = 1;  // PCM, not float
    EXPECT_FALSE(capture_header_matches(header, 3, 48000));
}

TEST(CaptureFiles, JournalReaderTakesTheNewestValidSlotAndStopsAtATornHole) {
    std::vector<unsigned char> journal(kCaptureJournalHead + 3 * kCaptureHoleBytes, 0);
    EXPECT_FALSE(read_capture_journal(journal.data(), journal.size()).found);
    // The older record goes into the second slot, so the sequence number has to decide, not the
    // position.
    encode_capture_checkpoint(journal.data() + 48, {7, 100, 90, 0});
    encode_capture_checkpoint(journal.data(), {8, 200, 180, 28 | kCaptureFinalBit});
    encode_capture_hole(journal.data() + 96, {10, 20});
    encode_capture_hole(journal.data() + 128, {30, 40});
    encode_capture_hole(journal.data() + 160, {50, 60});
    // Byte 9 of the record lies in `start`; the magic still matches and the closing XOR rejects
    // it.
    journal[160 + 9] ^= 1;  // torn third hole

    CaptureJournal read = read_capture_journal(journal.data(), journal.size());
    ASSERT_TRUE(read.found);
    EXPECT_EQ(read.checkpoint.sequence, 8u);
    EXPECT_EQ(read.checkpoint.durable, 180u);
    ASSERT_EQ(read.holes.size(), 2u);
    EXPECT_EQ(read.holes[1].end, 40u);

    journal[40] ^= 1;  // the newer slot torn: the older one holds
    read = read_capture_journal(journal.data(), journal.size());
    EXPECT_EQ(read.checkpoint.sequence, 7u);
    // A truncated journal yields only what fits whole.
    read = read_capture_journal(journal.data(), 60);
    // Sixty bytes hold the first slot, already torn, but not the second, which ends at byte 96.
    EXPECT_FALSE(read.found);
    EXPECT_TRUE(read.holes.empty());
}

}  // namespace
}  // namespace zendri
