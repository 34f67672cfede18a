// The clip node's Python class, checked on a native node handed to an
// embedded interpreter the way the engine hands out its clips (by reference).
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <vector>

#include "engine/media/audio_file_node.h"
#include "engine/module/embedded_module.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace py = pybind11;

namespace zendri {
namespace {

// Fetching the module is what makes its classes known to pybind11, so each test calls this before
// it turns a node into a Python object: py::cast throws for a type that has not been registered.
py::module_& module() { return module::embedded_module(); }

// The member order matters: the transport takes the address of the map, and the node takes the
// addresses of both, so they are built in this order and destroyed in reverse. A copied Clip would
// still point into the first one.
struct Clip {
    Clip() : map(120.0), transport(&map, 48000.0), node(&transport, &map) {
        node.id = 1048576;
        // The samples are interleaved, so 2000 floats over 2 channels make the 1000 frames that
        // total_frames must report.
        node.load(std::vector<float>(2000, 0.5f), 2, 44100);
        node.set_clip_info(2.0, 4.0, 0.5, 0.8f);
    }
    // With the reference policy Python neither copies nor deletes the node, so the Clip must
    // outlive the handle. The tests declare the handle after the Clip, which destroys it first.
    py::object handle() { return py::cast(&node, py::return_value_policy::reference); }
    TempoMap map;
    Transport transport;
    AudioFileNode node;
};

TEST(AudioFileNodeBinding, PropertiesReadTheNode) {
    py::module_& m = module();
    Clip clip;
    py::object o = clip.handle();
    EXPECT_TRUE(o.attr("is_loaded").cast<bool>());
    EXPECT_FALSE(o.attr("is_streamed").cast<bool>());
    EXPECT_FALSE(o.attr("converts_rate").cast<bool>());
    // Loading a 44100 Hz file is not enough to set converts_rate; it turns true once the node has
    // been told the engine's 48000 Hz.
    clip.node.prepare_rate(48000.0);
    EXPECT_TRUE(o.attr("converts_rate").cast<bool>());
    EXPECT_EQ(o.attr("file_channels").cast<int>(), 2);
    EXPECT_EQ(o.attr("file_sample_rate").cast<int>(), 44100);
    EXPECT_EQ(o.attr("total_frames").cast<long long>(), 1000);
    EXPECT_EQ(o.attr("start_beat").cast<double>(), 2.0);
    EXPECT_EQ(o.attr("duration_beats").cast<double>(), 4.0);
    EXPECT_EQ(o.attr("source_offset_sec").cast<double>(), 0.5);
    EXPECT_FLOAT_EQ(o.attr("gain").cast<float>(), 0.8f);
    EXPECT_EQ(o.attr("track_index").cast<int>(), -1);
    EXPECT_EQ(py::repr(o).cast<std::string>(), "<AudioFileNode id=1048576 loaded=true start=2.000000 dur=4.000000>");

    // The fade-in type 5 comes back as 0, while the fade-out type 2 is kept as given.
    o.attr("set_fade_params")(1.0, 0.5, 5, 2);
    EXPECT_EQ(clip.node.fade_in_type, 0);
    EXPECT_EQ(o.attr("fade_out_type").cast<int>(), 2);
    EXPECT_EQ(o.attr("fade_out_beats").cast<double>(), 0.5);
    // Reading start_beat on the native node shows that the call reached it and not a Python copy.
    o.attr("set_clip_info")(1.0, 3.0, 0.0, 1.0);
    EXPECT_EQ(clip.node.start_beat, 1.0);

    // `audible` follows the gate's target, not the gain it has reached.
    EXPECT_TRUE(o.attr("audible").cast<bool>());
    // No block is rendered here, so the target changes at once while the gain stays at 1.0 with
    // the whole ramp of 64 samples still to run.
    o.attr("_begin_audibility_transition_for_test")(false);
    EXPECT_FALSE(o.attr("audible").cast<bool>());
    EXPECT_EQ(clip.node.audible_gain, 1.0f);
    EXPECT_EQ(clip.node.audible_ramp_left, 64);

    // Only the engine makes clip nodes, and they are not graph-node objects in Python.
    EXPECT_THROW(m.attr("AudioFileNode")(), py::error_already_set);
    EXPECT_FALSE(py::isinstance(o, m.attr("AudioNode")));
}

TEST(AudioFileNodeBinding, WarpAnchorsAreTheLiveWarpsAnchors) {
    module();
    Clip clip;
    py::object o = clip.handle();
    EXPECT_TRUE(o.attr("warp_anchors")().cast<py::list>().empty());
    EXPECT_FALSE(o.attr("has_warp").cast<bool>());
    EXPECT_EQ(o.attr("warp_anchor_count").cast<int>(), 0);

    ASSERT_TRUE(clip.node.prepare_warp({{0.0, 0.0}, {2.0, 0.5}, {4.0, 1.5}}, false, 0.0));
    EXPECT_TRUE(o.attr("warp_anchors")().cast<py::list>().empty()) << "a prepared warp is not live yet";
    clip.node.apply_prepared_warp(false);
    const auto anchors = o.attr("warp_anchors")().cast<std::vector<std::pair<double, double>>>();
    EXPECT_EQ(anchors, (std::vector<std::pair<double, double>>{{0.0, 0.0}, {2.0, 0.5}, {4.0, 1.5}}));
    EXPECT_TRUE(o.attr("has_warp").cast<bool>());
    EXPECT_EQ(o.attr("warp_anchor_count").cast<int>(), 3);
    EXPECT_FALSE(o.attr("warp_preserve_pitch").cast<bool>());
    EXPECT_EQ(o.attr("warp_inline_primes").cast<int>(), 0);
    // The copy handed out does not change with the node.
    py::list held = o.attr("warp_anchors")();
    // Applying an empty anchor list turns the warp off, yet the list fetched before keeps its
    // three entries.
    ASSERT_TRUE(clip.node.prepare_warp({}, false, 0.0));
    clip.node.apply_prepared_warp(false);
    EXPECT_EQ(held.size(), 3u);
    EXPECT_TRUE(o.attr("warp_anchors")().cast<py::list>().empty());
}

TEST(AudioFileNodeBinding, FileInfoRecord) {
    py::module_& m = module();
    py::object info = m.attr("AudioFileInfo")();
    EXPECT_EQ(info.attr("channels").cast<int>(), 0);
    EXPECT_EQ(info.attr("total_frames").cast<long long>(), 0);
    EXPECT_TRUE(info.attr("format").equal(m.attr("AudioFileFormat").attr("Unknown")));
    EXPECT_EQ(py::repr(info).cast<std::string>(), "<AudioFileInfo ch=0 sr=0 frames=0>");
    EXPECT_TRUE(m.attr("MP3_GAPLESS").cast<bool>());
}

}  // namespace
}  // namespace zendri
