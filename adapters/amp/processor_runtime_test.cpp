// The processor over the real amp runtime: descriptors, activation and
// audio blocks as a host drives them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "adapters/amp/processor.h"
#include "tests/support/alloc_trap.h"
#include "adapters/amp/real_runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vst3_test_host.h"
#include "tests/support/wait_until.h"

namespace zendri::amp::vst3 {
namespace {

using namespace zendri::test::vst3_host;

using testing::runtime_entry;

TEST(ProcessorRuntime, RendersBlocksWithoutAllocating) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    Host host;
    auto* processor = new Processor(runtime_entry());
    ASSERT_EQ(processor->initialize(&host), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 256, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(processor->setActive(true), kResultOk);
    ASSERT_EQ(processor->setProcessing(true), kResultOk);

    Block block(256, 2, 0.0f);
    for (int f = 0; f < 256; ++f) block.in[0][f] = block.in[1][f] = 0.25f * std::sin(0.05f * f);
    Changes changes;
    changes.add(0x7f000001, {{0, 0.5}});
    block.data.inputParameterChanges = &changes;
    // The runtime may answer silence until its restored state is applied.
    bool rendered = false;
    for (int i = 0; i < 400 && !rendered; ++i) {
        ASSERT_EQ(processor->process(block.data), kResultOk);
        rendered = block.outputs[0].silenceFlags == 0;
        if (!rendered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(rendered);
    {
        zendri::test::AllocTrap trap;
        for (int i = 0; i < 20; ++i) ASSERT_EQ(processor->process(block.data), kResultOk);
        EXPECT_EQ(trap.count(), 0u);
    }
    for (float v : block.out[0]) ASSERT_TRUE(std::isfinite(v));

    ::zendri::vst3::MemoryStream saved;
    EXPECT_EQ(processor->getState(&saved), kResultOk);
    EXPECT_FALSE(saved.bytes().empty());
    EXPECT_EQ(processor->setProcessing(false), kResultOk);
    EXPECT_EQ(processor->setActive(false), kResultOk);
    processor->terminate();
    processor->release();
}

// While the host plays, the engine's control-table changes never cost a
// block its sound: the main thread leaves the runtime to the blocks.
TEST(ProcessorRuntime, ControlTableChangesWhilePlayingSilenceNoBlock) {
    zendri::test::TempDir folder;
    setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    ASSERT_NE(runtime_entry(), nullptr) << dlerror();
    Host host;
    auto* processor = new Processor(runtime_entry());
    ASSERT_EQ(processor->initialize(&host), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 64, 48000.0};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(processor->setActive(true), kResultOk);
    ASSERT_TRUE(zendri::test::wait_until([&] { return processor->setProcessing(true) == kResultOk; }));
    const zendri_control_table* table = processor->control(1, 40);
    ASSERT_NE(table, nullptr);

    std::atomic<bool> rendered{false}, stop{false};
    std::atomic<int> blocks{0}, silent{0};
    std::thread audio([&] {
        Block block(64, 2, 0.0f);
        for (int f = 0; f < 64; ++f) block.in[0][f] = block.in[1][f] = 0.25f * std::sin(0.3f * f + 0.1f);
        while (!stop.load()) {
            const bool failed = processor->process(block.data) != kResultOk;
            const bool quiet = failed || block.outputs[0].silenceFlags != 0;
            if (!quiet) rendered = true;
            if (!rendered) continue;
            ++blocks;
            if (quiet) ++silent;
        }
    });
    const bool sounded = zendri::test::wait_until([&] { return rendered.load(); });
    std::map<std::uint32_t, int> answers;
    const bool played = sounded && zendri::test::wait_until([&] {
        for (int i = 0; i < 20; ++i) ++answers[table->apply(table->context, R"({"id":"channel","value":"2"})")];
        return blocks.load() >= 3000;
    });
    stop = true;
    audio.join();
    ASSERT_TRUE(sounded);
    EXPECT_TRUE(played) << blocks.load() << " blocks";
    EXPECT_EQ(silent.load(), 0) << "of " << blocks.load() << " blocks; answers " << ::testing::PrintToString(answers);
    EXPECT_EQ(processor->setProcessing(false), kResultOk);
    EXPECT_EQ(processor->setActive(false), kResultOk);
    processor->terminate();
    processor->release();
}

}  // namespace
}  // namespace zendri::amp::vst3
