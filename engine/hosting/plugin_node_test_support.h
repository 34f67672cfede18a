// Helpers of the tests that host the third-party framework's plug-ins in
// plug-in nodes, whatever the plug-in's format.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/hosting/plugin_node.h"
#include "tests/support/alloc_trap.h"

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

// The framework's gain plug-in in a node activated for 256 frames: its range,
// a value from the control thread from the next block on, a value from the
// audio thread inside a block (at `in_block_offset`; the framework applies a
// block's parameter changes from its start), its state restoring a value,
// and no allocation on the audio thread.
inline void expect_gain_parameter_and_state(PluginNode& node, std::int32_t in_block_offset) {
    const std::uint32_t gain = parameter_id(node, "Gain");
    EXPECT_DOUBLE_EQ(node.param_normalized_to_plain(gain, 0.0), -60.0);
    EXPECT_DOUBLE_EQ(node.param_normalized_to_plain(gain, 1.0), 12.0);

    constexpr std::size_t kFrames = 256;
    GainStream run(node, kFrames);
    EXPECT_EQ(run(1.0f), 0.0f);
    EXPECT_EQ(run(1.0f), 0.0f);

    ASSERT_TRUE(node.set_parameter(gain, 0.0, false, 0, false));  // -60 dB from the next block on
    const float g60 = std::pow(10.0f, -60.0f / 20.0f);
    // The framework builds with fast maths: its power function may differ from
    // ours in the last bit.
    EXPECT_LT(run(g60), g60 * 1e-6f);
    EXPECT_DOUBLE_EQ(node.get_parameter(gain), 0.0);
    const auto saved = node.get_component_state();
    ASSERT_FALSE(saved.empty());

    ASSERT_TRUE(node.set_parameter(gain, 1.0, true, in_block_offset, false));
    const float g12 = std::pow(10.0f, 12.0f / 20.0f);
    EXPECT_LT(run(g12), g12 * 1e-6f);

    ASSERT_TRUE(node.set_component_state(saved));
    EXPECT_NEAR(node.get_parameter(gain), 0.0, 1e-9);
    EXPECT_LT(run(g60), g60 * 1e-6f);
    EXPECT_EQ(node.last_good_component_state, saved);

    // The hosted path allocates nothing on the audio thread.
    test::AllocTrap trap;
    AudioBuffer buffer{run.block().data(), kFrames, 2};
    node.set_parameter(gain, 0.5, true, 7, false);
    node.process(buffer, kFrames);
    EXPECT_EQ(trap.count(), 0u);
}

// The framework's keyed effect (output = main + "Key" x key input) in a node
// activated for 256 frames, its key input off where it can be switched (and
// then switched on, later off again). Main and key differ
// on each channel and from each other, so a main input lost, taken for the
// key or with its channels swapped shows in the peak of the deviation from
// the expected mix: the main input is heard whether the key is on or off,
// the key only while switched on and at the "Key" level.
inline void expect_keyed_mix(PluginNode& node) {
    constexpr std::size_t kFrames = 256;
    const std::uint32_t level = parameter_id(node, "Key");
    ASSERT_TRUE(node.has_aux_input());
    const bool switched = node.sidechain_input_switch() != "none";
    ASSERT_EQ(node.sidechain_input_on(), !switched) << "a key input that cannot be switched is always on";
    std::vector<float> block(2 * kFrames), key(2 * kFrames);
    std::size_t t = 0;
    // The peak deviation of one block from main + gain x key.
    auto worst = [&](float gain) {
        for (std::size_t i = 0; i < kFrames; ++i)
            for (int c = 0; c < 2; ++c) {
                block[2 * i + c] = input_at(t + i, c);
                key[2 * i + c] = c ? 0.125f : 0.25f;
            }
        node.set_sidechain_input(key.data(), kFrames, 2);
        AudioBuffer buffer{block.data(), kFrames, 2};
        node.process(buffer, kFrames);
        float peak = 0.0f;
        for (std::size_t i = 0; i < kFrames; ++i)
            for (int c = 0; c < 2; ++c)
                peak = std::max(peak, std::fabs(block[2 * i + c] - (input_at(t + i, c) + gain * key[2 * i + c])));
        t += kFrames;
        return peak;
    };
    if (switched) {
        EXPECT_EQ(worst(0.0f), 0.0f) << "key off: the main input alone";
        ASSERT_TRUE(node.set_sidechain_input_on(true));
    }
    EXPECT_EQ(worst(1.0f), 0.0f) << "key on at full level";
    ASSERT_TRUE(node.set_parameter(level, 0.5, false, 0, false));
    EXPECT_EQ(worst(0.5f), 0.0f) << "\"Key\" at half";
    ASSERT_TRUE(node.set_parameter(level, 0.0, false, 0, false));
    EXPECT_EQ(worst(0.0f), 0.0f) << "\"Key\" at zero";
    if (!switched) return;
    ASSERT_TRUE(node.set_parameter(level, 1.0, false, 0, false));
    ASSERT_TRUE(node.set_sidechain_input_on(false));
    EXPECT_EQ(worst(0.0f), 0.0f) << "key switched off again";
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
