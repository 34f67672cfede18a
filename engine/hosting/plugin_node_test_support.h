// Helpers of the tests that host the third-party framework's plug-ins in
// plug-in nodes, whatever the plug-in's format.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/hosting/plugin_node.h"

namespace zendri::test {

// Input frame t of the stream the gain tests feed: distinct on both channels.
inline float input_at(std::size_t t, int c) {
    return (c ? -1.0f : 1.0f) * static_cast<float>(t % 1000 + 1) * 1e-3f;
}

// Feeds the gain plug-in (output = input delayed 64 frames x gain) block by
// block; each call runs one block and returns the largest deviation from the
// expected output at gain `g`.
class GainStream {
public:
    GainStream(PluginNode& node, std::size_t frames) : node_(node), frames_(frames), block_(2 * frames) {}
    float operator()(float g) {
        for (std::size_t i = 0; i < frames_; ++i)
            for (int c = 0; c < 2; ++c) block_[2 * i + c] = input_at(t_ + i, c);
        AudioBuffer buffer{block_.data(), frames_, 2};
        node_.process(buffer, frames_);
        float worst = 0.0f;
        for (std::size_t i = 0; i < frames_; ++i)
            for (int c = 0; c < 2; ++c) {
                const float expected = t_ + i >= 64 ? input_at(t_ + i - 64, c) * g : 0.0f;
                worst = std::max(worst, std::fabs(block_[2 * i + c] - expected));
            }
        t_ += frames_;
        return worst;
    }
    std::vector<float>& block() { return block_; }

private:
    PluginNode& node_;
    std::size_t frames_;
    std::vector<float> block_;
    std::size_t t_ = 0;
};

inline std::uint32_t parameter_id(PluginNode& node, const std::string& title) {
    for (std::int32_t i = 0; i < node.get_parameter_count(); ++i) {
        const ParameterInfoResult info = node.get_parameter_info(i);
        if (info.title == title) return info.id;
    }
    ADD_FAILURE() << "no parameter " << title;
    return 0;
}

// The framework's instrument holds velocity / 127 on both outputs while its
// note sounds: a note on at frame 10 of one block and its note off at frame
// 20 of the next land exactly there.
inline void expect_notes_at_their_offsets(PluginNode& node) {
    ScheduledEvent on;
    on.type = EventType::NoteOn;
    on.data1 = 60;
    on.data2 = 100;
    ScheduledEvent off = on;
    off.type = EventType::NoteOff;
    off.data2 = 0;

    std::vector<float> block(2 * 128, 0.0f);
    AudioBuffer buffer{block.data(), 128, 2};
    node.handle_event(on, 10, true);
    node.process(buffer, 128);
    const float level = 100.0f / 127.0f;
    for (std::size_t i = 0; i < 128; ++i) {
        ASSERT_EQ(block[2 * i], i < 10 ? 0.0f : level) << i;
        ASSERT_EQ(block[2 * i + 1], block[2 * i]);
    }
    EXPECT_EQ(node.sounding_note_count.load(), 1);

    std::fill(block.begin(), block.end(), 0.0f);
    node.handle_event(off, 20, true);
    node.process(buffer, 128);
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(block[2 * i], i < 20 ? level : 0.0f) << i;
    EXPECT_EQ(node.sounding_note_count.load(), 0);
}

}  // namespace zendri::test
