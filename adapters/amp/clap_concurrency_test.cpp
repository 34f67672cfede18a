// The edit ring between the editor's thread and the audio thread, under
// ThreadSanitizer: every edit reaches the runtime and the host exactly once
// and in order, whatever the interleaving, with the ring often full.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adapters/amp/clap_ids.h"
#include "adapters/amp/clap_libraries.h"
#include "adapters/amp/clap_plugin.h"
#include "adapters/amp/clap_test_host.h"
#include "adapters/amp/fake_runtime.h"

namespace zendri::amp::clap {

zendri_amp_get_api_fn runtime_entry() { return &testing::FakeRuntime::get_api; }
zendri_amp_get_view_api_fn editor_entry() { return &testing::FakeView::get_api; }

namespace {

TEST(ClapEditRing, EditsCrossToTheAudioThreadOnceAndInOrder) {
    testing::FakeRuntime fake;
    testing::FakeView view;
    testing::TestHost host;
    fake.api.parameter = [](std::uint32_t index, zendri_amp_parameter* out) -> std::uint32_t {
        if (index >= ZENDRI_AMP_PARAMETER_COUNT) return ZENDRI_AMP_INVALID_ARGUMENT;
        out->id = 100 + index;
        out->flags = ZENDRI_AMP_PARAMETER_AUTOMATABLE;
        out->maximum = 1e9f;
        return ZENDRI_AMP_OK;
    };
    const clap_plugin* plugin = Plugin::create(&host.host, kPluginId);
    ASSERT_TRUE(plugin && plugin->init(plugin));
    const auto* gui = static_cast<const clap_plugin_gui*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    ASSERT_TRUE(plugin->start_processing(plugin));
    fake.flushed.reserve(1 << 16);
    fake.calls.reserve(1 << 16);

    constexpr int kEdits = 20000;
    testing::OutputEvents out;
    out.seen.reserve(kEdits);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> l(64), r(64), ol(64), orr(64);
        float* in[2] = {l.data(), r.data()};
        float* outs[2] = {ol.data(), orr.data()};
        clap_audio_buffer input{in, nullptr, 2, 0, 0}, output{outs, nullptr, 2, 0, 0};
        clap_process process{-1, 64, nullptr, &input, &output, 1, 1, nullptr, &out.list};
        // Until the editor is done and everything it wrote went out.
        while (!done.load(std::memory_order_acquire) || out.seen.size() < std::size_t(kEdits)) {
            out.room = out.seen.size() + 37;  // the host takes a few per block
            plugin->process(plugin, &process);
        }
    });
    const zendri_amp_view_client& client = view.client;
    int refused = 0;
    for (int i = 0; i < kEdits; ++i) {
        while (client.edit(client.context, 100 + i % 19, float(i), 0, 1) == ZENDRI_AMP_BUSY) {
            ++refused;
            std::this_thread::yield();
        }
    }
    done.store(true, std::memory_order_release);
    audio.join();

    ASSERT_EQ(out.seen.size(), std::size_t(kEdits));
    ASSERT_EQ(fake.flushed.size(), std::size_t(kEdits));
    for (int i = 0; i < kEdits; ++i) {
        ASSERT_EQ(out.seen[i].value, double(i)) << i;
        ASSERT_EQ(fake.flushed[i][0].value, float(i)) << i;
        ASSERT_EQ(out.seen[i].id, std::uint32_t(100 + i % 19));
    }
    std::printf("editor waited on a full ring %d times\n", refused);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

}  // namespace
}  // namespace zendri::amp::clap
