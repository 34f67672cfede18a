// The clip media's own rules: decoded media shared by key only while a clip
// holds it, node removal through retirement, and the pre-prime estimate.
#include "engine/core/clip_media.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/graph/latency_test_node.h"

namespace zendri {
namespace {

TEST(ClipMedia, MediaIsSharedOnlyWhileAClipHoldsIt) {
    ClipMedia media;
    media.open(false);
    EXPECT_EQ(media.find_media("take"), nullptr);
    auto held = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f, -0.5f});
    media.keep_media("take", held);
    // The only strong reference is a temporary that dies at the end of this statement, which
    // leaves an expired entry under the key.
    media.keep_media("gone", std::make_shared<const std::vector<float>>(std::vector<float>{1.0f}));
    EXPECT_EQ(media.find_media("take"), held);
    EXPECT_EQ(media.find_media("gone"), nullptr) << "nothing holds it any more";
    // The expired entry is still in the map but is not counted.
    EXPECT_EQ(media.held_media_count(), 1u);
    media.forget_media();
    // The samples are still alive through held, but the key no longer leads to them and the pins
    // were never given them.
    EXPECT_EQ(media.find_media("take"), nullptr);
    // The path does not exist, yet that has no effect: with streaming off the call returns before
    // it looks at the file or the key.
    EXPECT_FALSE(media.streams("/nonexistent.wav", nullptr, "take")) << "streaming off decides without the file";
}

TEST(ClipMedia, RemovedNodesGoToRetirementAndOthersStay) {
    ClipMedia media;
    media.open(false);
    // Two nodes share id 7 with another between them, so removal must take both and close the gaps
    // around the one that stays.
    for (std::uint32_t id : {7u, 8u, 7u}) {
        auto node = std::make_unique<LatencyTestNode>();
        node->id = id;
        media.add_latency_node(std::move(node));
    }
    std::vector<std::uint32_t> retired;
    const ClipMedia::Retire retire = [&](std::unique_ptr<AudioNode> node) {
        ASSERT_NE(node, nullptr);
        retired.push_back(node->id);
    };
    // An id that no node has must not call retire at all.
    media.remove_latency_nodes(9, retire);
    EXPECT_TRUE(retired.empty());
    media.remove_latency_nodes(7, retire);
    EXPECT_EQ(retired, (std::vector<std::uint32_t>{7, 7}));
    ASSERT_EQ(media.latency_nodes().size(), 1u);
    EXPECT_EQ(media.latency_node(8), media.latency_nodes()[0].get());
    EXPECT_EQ(media.latency_node(7), nullptr);
}

TEST(ClipMedia, ASlowerPrimeRaisesTheEstimateAtOnceAFasterOneEasesIt) {
    ClipMedia media;
    const double start = media.warp_prime_cost_us();
    // Measured from the starting value, so the test does not depend on what it is. From 3000 the
    // estimate goes to 5000, and a prime of 0 then eases it to 3750.
    media.note_warp_prime(start + 2000.0);
    EXPECT_DOUBLE_EQ(media.warp_prime_cost_us(), start + 2000.0);
    const double high = media.warp_prime_cost_us();
    media.note_warp_prime(0.0);
    EXPECT_DOUBLE_EQ(media.warp_prime_cost_us(), 0.75 * high);
}

}  // namespace
}  // namespace zendri
