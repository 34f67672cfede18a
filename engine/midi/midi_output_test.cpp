/*
 * Runs MidiOutput against its own virtual destination: refused input first, then a long send
 * compared word for word with the capture, then the state after close.
 */
#include "engine/midi/midi_output.h"

#include <gtest/gtest.h>

#include "platform/midi/midi_client.h"

namespace zendri {
namespace {

TEST(MidiOutput, SendsWholePacketsToTheSelectedTestDestination) {
    MidiOutput out;
    EXPECT_FALSE(out.send_ump({0x20903C40}));  // nothing selected
    const std::uint64_t id = out.create_ump_test_destination("Zendri UMP Sink");
    ASSERT_NE(id, 0u);
    bool listed = false;
    for (const auto& d : out.list_destinations()) listed |= d.unique_id == id && d.name == "Zendri UMP Sink";
    EXPECT_TRUE(listed);
    out.set_destination(id);
    EXPECT_EQ(out.selected_destination(), id);
    EXPECT_FALSE(out.send_ump({0x40903C00}));  // a type-4 packet needs two words
    EXPECT_FALSE(out.send_ump({}));
    std::vector<std::uint32_t> words;
    // 300 two-word packets and a final one-word packet need three lists, of 102, 102 and 97
    // packets, so the comparison also covers order across list boundaries.
    for (std::uint32_t i = 0; i < 300; ++i) {  // more than one event list
        words.push_back(0x40903C00 | i % 128 << 8);
        words.push_back(i << 16);
    }
    words.push_back(0x10F80000);
    ASSERT_TRUE(out.send_ump(words));
    midi::settle();
    EXPECT_EQ(out.drain_ump_test_capture(), words);
    EXPECT_TRUE(out.drain_ump_test_capture().empty());
    // Left undrained on purpose, so the empty capture below shows that close clears it.
    out.send_ump({0x20903C40});
    midi::settle();
    out.close();
    EXPECT_TRUE(out.drain_ump_test_capture().empty());
    EXPECT_FALSE(out.send_ump({0x20903C40}));  // its test destination went with close
}

}  // namespace
}  // namespace zendri
