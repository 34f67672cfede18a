#include "engine/bindings/audio_file_bindings.h"
#include "engine/bindings/interpreter_lock.h"

#include <pybind11/stl.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/bindings/timeline_bindings.h"
#include "engine/media/audio_file_node.h"

namespace py = pybind11;

namespace zendri::bindings {

namespace {

py::bytes float_bytes(const float* samples, std::size_t count) {
    return py::bytes(reinterpret_cast<const char*>(samples), count * sizeof(float));
}

// The sample bytes of a whole read, decoded straight into the bytes object
// the caller gets: made once at the size the file holds and trimmed at the
// end, with the interpreter lock held, which is constant time (no sample is
// touched, a shrink stays in place), and filled with it released. No other
// code sees the object before it is returned, so nothing reads it while it
// fills; the file is never copied and never held twice.
class SampleBytes {
public:
    SampleBytes() = default;
    SampleBytes(const SampleBytes&) = delete;
    SampleBytes& operator=(const SampleBytes&) = delete;
    ~SampleBytes() { Py_XDECREF(bytes_); }  // with the lock: the body has taken it back

    // The reader's storage; runs with the lock released, except while the
    // interpreter finalizes: then the body never steps out (a thread coming
    // back would park), so it still holds the lock it was called with.
    float* resize(std::size_t samples) {
        if (kept_lock_) return resize_held(samples);
        HeldLock locked;
        if (!locked) return nullptr;
        return resize_held(samples);
    }

    py::bytes take() { return py::reinterpret_steal<py::bytes>(std::exchange(bytes_, nullptr)); }

private:
    float* resize_held(std::size_t samples) {
        if (samples > std::size_t(PY_SSIZE_T_MAX) / sizeof(float)) return nullptr;
        const auto size = static_cast<Py_ssize_t>(samples * sizeof(float));
        if (bytes_ == nullptr) {
            bytes_ = PyBytes_FromStringAndSize(nullptr, size);
        } else if (_PyBytes_Resize(&bytes_, size) != 0) {
            bytes_ = nullptr;  // released by the failed resize
        }
        if (bytes_ == nullptr) {
            PyErr_Clear();  // reported as an unreadable file, as the reader reports its own failures
            return nullptr;
        }
        return reinterpret_cast<float*>(PyBytes_AS_STRING(bytes_));
    }

    // Made in the body, which holds the lock: not seen as held only while
    // the interpreter finalizes.
    const bool kept_lock_ = !holds_interpreter_lock();
    PyObject* bytes_ = nullptr;
};

}  // namespace

std::string audio_file_info_repr(const AudioFileInfo& info) {
    return "<AudioFileInfo ch=" + std::to_string(info.channels) + " sr=" + std::to_string(info.sample_rate) +
           " frames=" + std::to_string(info.total_frames) + ">";
}

AudioFileInfo audio_file_info(const std::string& path) {
    AudioFileInfo info{};
    if (!unlocked([&] { return AudioFileReader::info(path, info); }))
        throw std::runtime_error("Failed to read audio file info: " + path);
    return info;
}

py::tuple read_audio_file(const std::string& path) {
    AudioFileInfo info{};
    SampleBytes samples;
    const AudioFileReader::SampleStorage storage = [&](std::size_t count) { return samples.resize(count); };
    if (!unlocked([&] { return AudioFileReader::read(path, storage, info); }))
        throw std::runtime_error("Failed to read audio file: " + path);
    return py::make_tuple(samples.take(), info);
}

py::tuple read_audio_peaks(const std::string& path, std::uint64_t peak_count) {
    if (peak_count == 0) throw py::value_error("peak_count must be positive");
    if (peak_count > AudioFileReader::kMaxPeakColumns)
        throw py::value_error("peak_count " + std::to_string(peak_count) + " is past the limit of " +
                              std::to_string(AudioFileReader::kMaxPeakColumns));
    AudioFileInfo info{};
    std::vector<AudioPeak> columns;
    const auto count = static_cast<std::size_t>(peak_count);
    if (!unlocked([&] { return AudioFileReader::read_peaks(path, count, columns, info); }))
        throw std::runtime_error("Failed to read audio peaks: " + path);
    // A column is three Python floats and a tuple, made with the lock held: a
    // million columns take long enough to stall every other Python thread
    // for seconds, so the lock goes to a thread that waits for it between
    // stretches, as the interpreter's own loop hands it over. Until it is
    // full the list is hidden from the collector, through which other code
    // (gc.get_objects, a collection's callbacks) would meet its empty slots.
    constexpr std::size_t kColumnsBetweenTurns = 1024;
    py::list out(columns.size());
    PyObject_GC_UnTrack(out.ptr());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i % kColumnsBetweenTurns == kColumnsBetweenTurns - 1) give_waiting_threads_a_turn();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        py::make_tuple(double(columns[i].min), double(columns[i].max), double(columns[i].rms))
                            .release()
                            .ptr());
    }
    PyObject_GC_Track(out.ptr());
    return py::make_tuple(std::move(out), info);
}

AudioFileInfo read_audio_file_blocks(const std::string& path, std::uint64_t block_frames,
                                     const Callback<void(py::bytes, std::uint64_t)>& consume) {
    if (block_frames == 0) throw py::value_error("block_frames must be positive");
    AudioFileInfo info{};
    // The callback's own exception must reach the caller unchanged, so it is
    // kept here rather than turned into a reader failure text.
    std::exception_ptr raised;
    bool ok = false;
    {
        ReleasedLock unlocked;
        ok = AudioFileReader::read_blocks(
            path, static_cast<std::size_t>(block_frames),
            [&](const float* samples, std::uint64_t frames) {
                HeldLock locked;  // to make the bytes
                if (!locked) return false;  // the interpreter is shutting down
                return passing_forced_unwind(
                    [&] {
                        const auto channels = static_cast<std::size_t>(info.channels > 0 ? info.channels : 0);
                        // Handed over by value: the call's tuple owns the bytes.
                        return consume(float_bytes(samples, static_cast<std::size_t>(frames) * channels), frames);
                    },
                    [&] {
                        raised = std::current_exception();
                        return false;
                    });
            },
            info);
    }
    if (raised) std::rethrow_exception(raised);
    if (!ok) throw std::runtime_error("Failed to stream audio file: " + path);
    return info;
}

std::string audio_file_node_repr(const AudioFileNode& node) {
    return "<AudioFileNode id=" + std::to_string(node.id) + " loaded=" + (node.is_loaded() ? "true" : "false") +
           " start=" + fixed6(node.start_beat) + " dur=" + fixed6(node.duration_beats) + ">";
}

std::vector<std::pair<double, double>> audio_file_node_warp_anchors(const AudioFileNode& node) {
    return node.warp.anchors();
}

}  // namespace zendri::bindings
