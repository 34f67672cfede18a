#pragma once
// A test fixture shared by the engine's MIDI tests: an engine with two tracks
// that play a sine instrument through their samplers, and a virtual MIDI
// source ("keys") to play them from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/sampler/sfizz_node.h"
#include "sfz/test_support.h"

namespace zendri::test {

class SineTracksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(sfz::test::write_sine_instrument(dir_, "sine"));
    }

    void SetUp() override {
        ASSERT_TRUE(engine.cmd_select_sfz_bank((dir_ / "sine.sfz").string()));
        engine.set_channel_strip_count(2);
        engine.cmd_setup_track_nodes(2, {}, {});
        ASSERT_TRUE(engine.publish_graph_plan());
        for (std::size_t t = 0; t < engine.track_sampler_count(); ++t)
            if (SfizzNode* s = engine.track_sampler(t)) s->wait_for_background_loading_for_test();
        engine.midi_in().set_source(0);
        source = engine.midi_in().create_test_source("keys");
        ASSERT_NE(source, 0u);
    }

    static double level(const std::vector<float>& out) {
        double sum = 0;
        for (float v : out) sum += std::fabs(v);
        return sum;
    }

    static inline const zendri::test::TempDir folder_;
    static inline const std::filesystem::path dir_ = folder_.path();
    AudioEngine engine;
    std::uint64_t source = 0;
};

}  // namespace zendri::test
