// The input, latency, arming and clip members of AudioEngine driven through
// their Python registration in an embedded interpreter, so the sanitizer
// builds see the bodies and the conversions around them.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/bindings/engine_recording_bindings.h"
#include "engine/bindings/float_frames.h"
#include "engine/core/audio_engine.h"
#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/input_node.h"
#include "engine/media/record_writer.h"
#include "engine/module/embedded_module.h"

namespace py = pybind11;

namespace zendri {
namespace {

py::bytes float_bytes(const std::vector<float>& v, std::size_t extra = 0) {
    std::string raw(v.size() * sizeof(float) + extra, '\x7f');
    std::memcpy(raw.data(), v.data(), v.size() * sizeof(float));
    return py::bytes(raw);
}

TEST(EngineRecordingBindings, WholeFloatsOfAPayload) {
    const std::vector<float> v{0.5f, -1.25f, 3.0f};
    std::string raw(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    EXPECT_EQ(bindings::floats_from_bytes(raw), v);
    EXPECT_EQ(bindings::floats_from_bytes(raw + "ab"), v);  // the partial float is dropped
    EXPECT_TRUE(bindings::floats_from_bytes("abc").empty());
    EXPECT_TRUE(bindings::floats_from_bytes({}).empty());
}

TEST(EngineRecordingBindings, PipelineLatencyInMilliseconds) {
    EXPECT_EQ(bindings::pipeline_latency_ms(480, 48000.0), 10.0);
    EXPECT_EQ(bindings::pipeline_latency_ms(441, 44100.0), 10.0);
    EXPECT_EQ(bindings::pipeline_latency_ms(480, 0.0), 0.0);
    EXPECT_EQ(bindings::pipeline_latency_ms(480, -48000.0), 0.0);
}

TEST(EngineRecordingBindings, MembersReachTheEngine) {
    module::embedded_module();
    AudioEngine engine;
    const py::object e = py::cast(&engine, py::return_value_policy::reference);

    const std::uint32_t id =
        e.attr("create_audio_file_node")(float_bytes({0.25f, 0.25f, 0.25f, 0.25f}, 3), 2, 44100, 0.0, 4.0, 0.0, 1.0f)
            .cast<std::uint32_t>();
    ASSERT_EQ(engine.audio_file_node_count(), 1u);
    EXPECT_EQ(engine.audio_file_node(id)->total_frames(), 2);
    EXPECT_TRUE(e.attr("audio_file_node")(id).is(py::cast(engine.audio_file_node(id))));

    e.attr("create_latency_test_node")(7000, 96);
    ASSERT_NE(engine.latency_test_node(7000), nullptr);
    EXPECT_EQ(engine.latency_test_node(7000)->latency(), 96);
    EXPECT_THROW(e.attr("create_latency_test_node")(AudioEngine::kMasterId, 1), py::error_already_set);
    e.attr("destroy_latency_test_node")(AudioEngine::kMasterId);
    e.attr("destroy_audio_file_node")(AudioEngine::kInputId);
    EXPECT_NE(engine.audio_graph().find_node(AudioEngine::kMasterId), nullptr);
    EXPECT_NE(engine.audio_graph().find_node(AudioEngine::kInputId), nullptr);

    e.attr("cmd_set_track_monitor")(12, 1);
    e.attr("cmd_set_punch")(1.0, 3.0, true);
    const auto block = e.attr("render_test_block")(8).cast<std::vector<float>>();
    EXPECT_EQ(block.size(), 16u);
    EXPECT_EQ(engine.track_monitor_mode(12), 1);
    EXPECT_TRUE(engine.punch_enabled());
    EXPECT_EQ(e.attr("track_monitor_mode")(12).cast<int>(), 1);

    const py::dict stats = e.attr("audio_stream_stats")();
    EXPECT_EQ(py::str(py::list(stats)).cast<std::string>(),
              "['files', 'cursors', 'resident_pages', 'resident_bytes', 'retired_pages', 'pages_loaded', "
              "'pages_freed', 'misses', 'blocking_loads', 'passes', 'paused']");
}

// Lookups walk the clip list under the control mutex while another thread
// grows and shrinks it.
TEST(EngineRecordingBindings, LookupsWhileClipsComeAndGo) {
    module::embedded_module();
    AudioEngine engine;
    std::atomic<bool> done{false};
    std::vector<std::uint32_t> ids;
    {
        bindings::ReleasedLock unlocked;
        std::thread churn([&] {
            for (int i = 0; i < 200; ++i) {
                const std::uint32_t id =
                    engine.create_audio_file_node({0.1f, 0.2f}, 1, 44100, 0.0, 1.0, 0.0, 1.0f, -1, true, "");
                ids.push_back(id);
                if (i % 2) engine.destroy_audio_file_node(id);
            }
            done = true;
        });
        std::size_t seen = 0;
        while (!done.load())
            for (std::uint32_t id = 1048576; id < 1048576 + 200; ++id)
                if (bindings::audio_engine_audio_file_node(engine, id)) ++seen;
        churn.join();
        (void)seen;
    }
    EXPECT_EQ(engine.audio_file_node_count(), 100u);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(bindings::audio_engine_audio_file_node(engine, ids[i]) != nullptr, i % 2 == 0) << i;
}

}  // namespace
}  // namespace zendri

namespace zendri {
namespace {

// No Python member hands out a writer, so its class is reached from here.
TEST(EngineRecordingBindings, WriterStatusAndTheInputNodeThroughTheirClasses) {
    module::embedded_module();
    RecordWriter writer;
    const py::object w = py::cast(&writer, py::return_value_policy::reference);
    EXPECT_FALSE(w.attr("is_recording").cast<bool>());
    EXPECT_EQ(w.attr("frames_written").cast<std::int64_t>(), 0);
    EXPECT_EQ(w.attr("error").cast<int>(), 0);
    EXPECT_EQ(w.attr("file_path").cast<std::string>(), "");

    AudioEngine engine;
    const py::object e = py::cast(&engine, py::return_value_policy::reference);
    const py::object node = e.attr("input_node");
    EXPECT_EQ(node.cast<InputNode*>(), engine.device_input_node());
    node.attr("monitoring") = true;
    EXPECT_TRUE(engine.device_input_node()->monitoring.load());
    EXPECT_TRUE(e.attr("input_monitoring").cast<bool>());
    e.attr("set_input_gain")(0.75f);
    EXPECT_EQ(node.attr("gain").cast<float>(), 0.75f);
    EXPECT_TRUE(e.attr("last_recording_results").cast<py::list>().empty());
}

}  // namespace
}  // namespace zendri
