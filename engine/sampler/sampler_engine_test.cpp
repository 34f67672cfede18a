/*
 * Plays one note through a whole AudioEngine and checks that sound begins at the note's frame and
 * not earlier. A generated sine instrument is loaded into the preview sampler, the note enters
 * through the test seam's scheduler, and a single block of 256 frames is rendered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/transport.h"
#include "sfz/test_support.h"

namespace zendri {
namespace {

using namespace zendri::sfz::test;

// The engine's preview sampler plays a scheduled note through the graph and
// the master strip at the note's frame.
TEST(SamplerInEngine, TheEnginePlaysAScheduledNoteAtItsFrame) {
    const zendri::test::TempDir folder;
    const std::filesystem::path& dir = folder.path();
    ASSERT_TRUE(write_sine_instrument(dir, "sine"));
    AudioEngine engine;
    ASSERT_NE(engine.preview_sampler_node(), nullptr);
    ASSERT_TRUE(engine.preview_sampler_node()->load_sfz((dir / "sine.sfz").string()));
    // Waiting here keeps the result independent of how far background loading has got.
    engine.preview_sampler_node()->wait_for_background_loading_for_test();
    ScheduledEvent on;
    on.data1 = 69;
    on.data2 = 127;
    on.sample_position = 100;
    EngineTestSeam::scheduler(engine).add_event(on);
    EngineTestSeam::scheduler(engine).sort();
    ASSERT_TRUE(engine.cmd_play());
    ASSERT_TRUE(engine.flush_command_queue());
    std::vector<float> out = engine.render_test_block(256, {}, 0);
    // The block is interleaved: 512 floats for 256 frames mean two channels.
    const size_t channels = out.size() / 256;
    ASSERT_GE(channels, 1u);
    double before = 0, after = 0;
    for (size_t f = 0; f < 256; ++f)
        for (size_t c = 0; c < channels; ++c) (f < 100 ? before : after) += std::fabs(out[f * channels + c]);
    // Exact zero, because a single early sample would mean the note ignored its offset of 100.
    EXPECT_EQ(before, 0.0);
    EXPECT_GT(after, 1.0);
    EXPECT_EQ(engine.preview_sampler_node()->song_note_count, 1);
}

}  // namespace
}  // namespace zendri
