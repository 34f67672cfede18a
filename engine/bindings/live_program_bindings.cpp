/*
 * Checks numpy arguments for the live player and launcher, takes their data pointer and frame
 * count under the interpreter lock, then makes the engine call without it. The stage prints share
 * one helper, which refuses an engine whose blocks may run, renders into a plain vector with the
 * lock released and builds the Python bytes once it is back. Actions, byte counts and drained
 * events pass straight through on the calling thread.
 */
#include "engine/bindings/live_program_bindings.h"
#include "engine/bindings/interpreter_lock.h"

#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/live/live_launcher.h"
#include "engine/live/live_player.h"
#include "engine/live/live_print_stream.h"

namespace py = pybind11;

namespace zendri::bindings {
namespace {

// The rendered block as native-order 32-bit floats; the lock is taken back first.
template <typename Render>
py::bytes print_block(AudioEngine& engine, const char* refusal, Render&& render) {
    // Tested before anything is rendered, so a refused print leaves the engine's position
    // untouched.
    if (engine.blocks_may_run()) throw std::runtime_error(refusal);
    std::vector<float> out;
    {
        // This scope must close before the bytes object is made, because creating a Python object
        // needs the lock.
        bindings::ReleasedLock release;
        out = render();
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(float));
}

}  // namespace

void live_program_add(LivePlayer& player, const FloatArray& feeds, const std::vector<std::int64_t>& boundaries,
                      const std::vector<std::int64_t>& sections) {
    // The dimension count is tested first because shape(1) throws its own error on a
    // one-dimensional array. A 48000 by 4 array passes as 48000 frames, with the four feeds of a
    // frame side by side in memory.
    if (feeds.ndim() != 2 || feeds.shape(1) != 4) throw std::invalid_argument("Four prepared stage feeds are required.");
    const float* data = feeds.data();
    const auto frames = static_cast<std::size_t>(feeds.shape(0));
    bindings::ReleasedLock release;
    player.add(data, frames, boundaries, sections);
}

int live_program_command(LivePlayer& player, int action, int value) {
    // The range test relies on CueSong being the lowest action and LocateFrame the highest; an
    // action added outside them is refused until these bounds move.
    if (action < LivePlayer::CueSong || action > LivePlayer::LocateFrame)
        throw std::invalid_argument("Unknown stage action.");
    return player.command(action, value);
}

std::int64_t live_program_resident_bytes(const LivePlayer& player) {
    if (LivePrintStream* print = player.print_stream())
        return static_cast<std::int64_t>(print->reader.stats().resident_bytes);
    return player.resident_bytes();
}

void live_launcher_add_clip(LiveLauncher& launcher, int track, const FloatArray& clip, double beats, bool loop,
                            bool follows_tempo) {
    if (clip.ndim() != 2 || clip.shape(1) != 2) throw std::invalid_argument("A stereo clip print is required.");
    // Pointer and size are read before the release, since the array is a Python object.
    const float* data = clip.data();
    const auto frames = static_cast<std::size_t>(clip.shape(0));
    bindings::ReleasedLock release;
    launcher.add_clip(track, data, frames, beats, loop, follows_tempo);
}

py::list live_launcher_drain(LiveLauncher& launcher) {
    py::list out;
    for (const LiveLauncher::Event& e : launcher.drain())
        out.append(py::make_tuple(static_cast<long long>(e.frame), e.beat, static_cast<int>(e.lane),
                                  static_cast<int>(e.value), e.tempo));
    return out;
}

py::bytes print_stage_block(AudioEngine& engine, std::uint64_t frames) {
    return print_block(engine, "Print the show on an offline engine.",
                       [&] { return engine.render_device_block(static_cast<std::size_t>(frames), {}, 0, 0); });
}

py::bytes print_stage_at(AudioEngine& engine, std::uint64_t frames, std::int64_t host_ns,
                         const std::vector<float>& input, int channels) {
    return print_block(engine, "Use a device-free engine for an injected audio clock.", [&] {
        return engine.render_device_block(static_cast<std::size_t>(frames), input, channels,
                                          static_cast<std::uint64_t>(host_ns));
    });
}

py::bytes print_locked_stage_block(AudioEngine& engine, std::uint64_t frames, const std::vector<float>& input,
                                   int channels, std::int64_t host_ns) {
    return print_block(engine, "Print the show on an offline engine.", [&] {
        return engine.render_locked_device_block(static_cast<std::size_t>(frames), input, channels, host_ns);
    });
}

}  // namespace zendri::bindings
