// The input, latency, arming and clip members of AudioEngine driven through
// their Python registration in an embedded interpreter, so the sanitizer
// builds see the bodies and the conversions around them.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "engine/bindings/engine_recording_bindings.h"
#include "engine/bindings/float_frames.h"
#include "engine/core/audio_engine.h"
#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/input_node.h"
#include "engine/media/media_pins.h"
#include "engine/media/record_writer.h"
#include "engine/module/embedded_module.h"

namespace py = pybind11;

namespace zendri {
namespace {

// The string starts out full of filler and the copy covers only the floats, so `extra` stray bytes
// are left at the end: four floats and 3 extra make 19 bytes.
py::bytes float_bytes(const std::vector<float>& v, std::size_t extra = 0) {
    std::string raw(v.size() * sizeof(float) + extra, '\x7f');
    std::memcpy(raw.data(), v.data(), v.size() * sizeof(float));
    return py::bytes(raw);
}

// Three floats and "ab" are 14 bytes, which still give three floats; three bytes or none give an
// empty vector.
TEST(EngineRecordingBindings, WholeFloatsOfAPayload) {
    const std::vector<float> v{0.5f, -1.25f, 3.0f};
    std::string raw(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    EXPECT_EQ(bindings::floats_from_bytes(raw), v);
    EXPECT_EQ(bindings::floats_from_bytes(raw + "ab"), v);  // the partial float is dropped
    EXPECT_TRUE(bindings::floats_from_bytes("abc").empty());
    EXPECT_TRUE(bindings::floats_from_bytes({}).empty());
}

// The result is samples / rate * 1000, so 480 at 48000 Hz is 10 ms. A rate of zero or below gives
// 0.
TEST(EngineRecordingBindings, PipelineLatencyInMilliseconds) {
    EXPECT_EQ(bindings::pipeline_latency_ms(480, 48000.0), 10.0);
    EXPECT_EQ(bindings::pipeline_latency_ms(441, 44100.0), 10.0);
    EXPECT_EQ(bindings::pipeline_latency_ms(480, 0.0), 0.0);
    EXPECT_EQ(bindings::pipeline_latency_ms(480, -48000.0), 0.0);
}

TEST(EngineRecordingBindings, MembersReachTheEngine) {
    module::embedded_module();
    AudioEngine engine;
    // Python only borrows the engine, which lives on this stack frame. It is declared before the
    // handle, so it outlives it.
    const py::object e = py::cast(&engine, py::return_value_policy::reference);

    // The payload is 19 bytes: four whole floats, which two channels turn into two frames, and
    // three bytes that have to be dropped.
    const std::uint32_t id =
        e.attr("create_audio_file_node")(float_bytes({0.25f, 0.25f, 0.25f, 0.25f}, 3), 2, 44100, 0.0, 4.0, 0.0, 1.0f)
            .cast<std::uint32_t>();
    ASSERT_EQ(engine.audio_file_node_count(), 1u);
    EXPECT_EQ(engine.audio_file_node(id)->total_frames(), 2);
    // pybind11 hands back the existing wrapper for an address it already knows, so identity shows
    // that Python gets the engine's own node and not a copy.
    EXPECT_TRUE(e.attr("audio_file_node")(id).is(py::cast(engine.audio_file_node(id))));

    e.attr("create_latency_test_node")(7000, 96);
    ASSERT_NE(engine.latency_test_node(7000), nullptr);
    EXPECT_EQ(engine.latency_test_node(7000)->latency(), 96);
    // The master's id is taken: creating a node under it raises. The two destroy calls that follow
    // name a node of another kind, and they must return without an error and leave the master and
    // the input in the graph.
    EXPECT_THROW(e.attr("create_latency_test_node")(AudioEngine::kMasterId, 1), py::error_already_set);
    e.attr("destroy_latency_test_node")(AudioEngine::kMasterId);
    e.attr("destroy_audio_file_node")(AudioEngine::kInputId);
    EXPECT_NE(engine.audio_graph().find_node(AudioEngine::kMasterId), nullptr);
    EXPECT_NE(engine.audio_graph().find_node(AudioEngine::kInputId), nullptr);

    e.attr("cmd_set_track_monitor")(12, 1);
    e.attr("cmd_set_punch")(1.0, 3.0, true);
    // The cmd_ members queue their change, so a block is rendered before the state is read. Eight
    // frames of two channels come back as 16 floats.
    const auto block = e.attr("render_test_block")(8).cast<std::vector<float>>();
    EXPECT_EQ(block.size(), 16u);
    EXPECT_EQ(engine.track_monitor_mode(12), 1);
    EXPECT_TRUE(engine.punch_enabled());
    EXPECT_EQ(e.attr("track_monitor_mode")(12).cast<int>(), 1);

    const py::dict stats = e.attr("audio_stream_stats")();
    // A dict lists its keys in insertion order, so this fixes both the names and their order.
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
    // Only the churn thread writes this list, and it is read again only after the join, so it
    // needs no lock.
    std::vector<std::uint32_t> ids;
    {
        // Both threads call the engine natively and touch no Python object, so the interpreter
        // lock is given up until the churn thread has been joined.
        bindings::ReleasedLock unlocked;
        std::thread churn([&] {
            for (int i = 0; i < 200; ++i) {
                const std::uint32_t id =
                    engine.create_audio_file_node({0.1f, 0.2f}, 1, 44100, 0.0, 1.0, 0.0, 1.0f, -1, true, "");
                ids.push_back(id);
                // Odd rounds destroy their clip at once, so of 200 clips the 100 with an even
                // index stay.
                if (i % 2) engine.destroy_audio_file_node(id);
            }
            done = true;
        });
        // How many lookups hit depends on timing, so the count is not checked. A node found here
        // may be destroyed a moment later by the other thread: the pointer is only tested for null
        // and must not be followed.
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
    // Registration comes first, since casting the writer or the engine needs its class to be
    // known.
    module::embedded_module();
    RecordWriter writer;
    const py::object w = py::cast(&writer, py::return_value_policy::reference);
    // The writer was never started, so these are its resting values: no frames, error 0 and an
    // empty path.
    EXPECT_FALSE(w.attr("is_recording").cast<bool>());
    EXPECT_EQ(w.attr("frames_written").cast<std::int64_t>(), 0);
    EXPECT_EQ(w.attr("error").cast<int>(), 0);
    EXPECT_EQ(w.attr("file_path").cast<std::string>(), "");

    AudioEngine engine;
    const py::object e = py::cast(&engine, py::return_value_policy::reference);
    const py::object node = e.attr("input_node");
    // The Python object has to wrap the engine's own input node; the writes below rely on it, as
    // one side sets a value and the other reads it back.
    EXPECT_EQ(node.cast<InputNode*>(), engine.device_input_node());
    node.attr("monitoring") = true;
    EXPECT_TRUE(engine.device_input_node()->monitoring.load());
    EXPECT_TRUE(e.attr("input_monitoring").cast<bool>());
    e.attr("set_input_gain")(0.75f);
    // 0.75 has an exact float value, so plain equality holds after the trip through Python.
    EXPECT_EQ(node.attr("gain").cast<float>(), 0.75f);
    EXPECT_TRUE(e.attr("last_recording_results").cast<py::list>().empty());
}

// A mono 16-bit PCM WAV of `frames` frames at 8 kHz, every sample `level`.
void write_wav(const std::string& path, std::uint32_t frames, std::int16_t level) {
    // Numbers are appended in the machine's own byte order, which is what WAV expects on a
    // little-endian host.
    auto u32 = [](std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    std::string b = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
    // and 8 for the data header make 36, plus two bytes per frame. 800 frames give 1636.
    u32(b, 36 + frames * 2);
    b += "WAVEfmt ";
    // The format chunk's body is 16 bytes: PCM (1), one channel, 8000 frames a second, 16000 bytes
    // a second (8000 * 2), 2 bytes per frame, 16 bits per sample.
    u32(b, 16);
    u16(b, 1);
    u16(b, 1);
    u32(b, 8000);
    u32(b, 16000);
    u16(b, 2);
    u16(b, 16);
    b += "data";
    u32(b, frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) b.append(reinterpret_cast<const char*>(&level), 2);
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary) << b;
}

// The name the volume holding `path` is mounted from, read from this
// process's mount table ("" when it is not there).
std::string mounted_from(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Written as major:minor, the form of the third field in a mountinfo line.
    const std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, field;
        fields >> id >> parent >> device;
        if (device != number) continue;
        // The number of optional fields differs from line to line; a lone "-" ends them, and the
        // file system type and the source follow it.
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        return source;
    }
    return {};
}

// Makes the solid-state verdict for the volume holding `path` "yes" for this
// process: the verdict is remembered per mounted-from name, so a fabricated
// sysfs tree naming the same source with a non-rotating disk decides it.
// False when the volume cannot be placed or was examined already.
bool remember_volume_as_solid_state(const std::string& path, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const std::string source = mounted_from(path);
    // A volume with no device node behind it, such as tmpfs, cannot be placed, and the caller
    // skips its test.
    if (source.rfind("/dev/", 0) != 0) return false;
    struct stat st {};
    ::stat(path.c_str(), &st);
    const std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // The made-up tree holds one disk whose rotational flag is 0, and a link from the volume's
    // real device number to that disk.
    const fs::path disk = root / "sys/devices/virtual/block/zfast";
    fs::create_directories(disk / "queue");
    std::ofstream(disk / "queue/rotational") << "0\n";
    fs::create_directories(root / "sys/dev/block");
    fs::create_symlink(disk, root / "sys/dev/block" / number);
    // One line in the kernel's layout, with the real device number and source, so the verdict is
    // stored under the name a later lookup of the real volume will use.
    std::ofstream(root / "mountinfo") << "27 1 " << number << " / / rw - ext4 " << source << " rw\n";
    media_pins_detail::SolidStateTables tables;
    tables.sys_root = (root / "sys").string();
    tables.mountinfo = (root / "mountinfo").string();
    // The order matters: the first call examines the volume through the made-up tables and leaves
    // the verdict behind, and the second asks the ordinary way and is true only if that verdict is
    // the one remembered.
    return media_pins_detail::on_solid_state(path, tables) && audio_file_on_solid_state(path);
}

// With the clip's media key resident, the file still decides first: its
// header is read (an unreadable one fails), a file that streams streams, and
// only a file that does not stream shares the held buffer.
TEST(EngineRecordingBindings, AFileClipWithAResidentKeyReadsTheHeaderThenStreamsThenShares) {
    namespace fs = std::filesystem;
    module::embedded_module();
    // The process id keeps test runs going on at the same time apart; the removal clears what an
    // earlier process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("zendri_clip_order_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string held = (dir / "held.wav").string(), short_take = (dir / "short.wav").string(),
                      long_take = (dir / "long.wav").string(), broken = (dir / "broken.wav").string();
    write_wav(held, 800, 8192);
    write_wav(short_take, 800, -8192);
    // 8000 * 31 = 248000 frames, or 31 seconds at 8 kHz.
    write_wav(long_take, 8000 * 31, 100);  // past the 30 seconds below which a file is held, not paged
    std::ofstream(broken, std::ios::binary) << "not a wave header at all, but long enough to look at";
    // This has to come before the engine opens a file here, because the first verdict on a volume
    // stays for the whole process.
    if (!remember_volume_as_solid_state(long_take, dir / "tables")) {
        fs::remove_all(dir);
        GTEST_SKIP() << "the scratch volume cannot be placed on a solid-state disk in this process";
    }

    AudioEngine engine;
    engine.set_audio_streaming(true);
    const py::object e = py::cast(&engine, py::return_value_policy::reference);
    // All three keys pin held.wav, so each clip below finds its key resident while its path names
    // another file.
    for (const char* key : {"k-long", "k-short", "k-broken"}) e.attr("pin_audio_media")(held, key);
    // The member returns a tuple whose first item is the new node's id. An error in Python comes
    // out of this call as py::error_already_set.
    auto create = [&](const std::string& path, const char* key) {
        return e.attr("create_audio_file_node_from_file")(path, 0.0, 4.0, 0.0, 1.0f, -1, true, key)
            .cast<py::tuple>()[0]
            .cast<std::uint32_t>();
    };

    const AudioFileNode* streamed = engine.audio_file_node(create(long_take, "k-long"));
    ASSERT_NE(streamed, nullptr);
    EXPECT_TRUE(streamed->is_streamed());
    // The length is that of the long file, not the 800 frames held under its key.
    EXPECT_EQ(streamed->total_frames(), 8000 * 31);

    try {
        create(broken, "k-broken");
        ADD_FAILURE() << "a clip from an unreadable file was created";
    } catch (py::error_already_set& error) {
        EXPECT_TRUE(error.matches(PyExc_RuntimeError));
        EXPECT_NE(std::string(error.what()).find("Failed to read audio file: " + broken), std::string::npos);
    }
    // Only the streamed clip is there: the failed creation left no node behind.
    EXPECT_EQ(engine.audio_file_node_count(), 1u);

    const AudioFileNode* shared = engine.audio_file_node(create(short_take, "k-short"));
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(shared->is_streamed());
    EXPECT_EQ(shared->samples.get(), engine.media_pins().find("k-short").get());  // the held take, not a decode
    // The clips go before the directory does, since the streamed one reads from a file in it.
    // `streamed` and `shared` must not be used after this.
    engine.destroy_all_audio_file_nodes();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zendri
