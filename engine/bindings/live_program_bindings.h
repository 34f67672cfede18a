#pragma once
// Bodies of the live program, rig and launcher bindings: numpy feeds and
// clips, stage actions, resident bytes, the launcher's event drain and the
// device-free stage prints.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zendri {
class AudioEngine;
class LiveLauncher;
class LivePlayer;
}  // namespace zendri

namespace zendri::bindings {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style>;

void live_program_add(LivePlayer& player, const FloatArray& feeds, const std::vector<std::int64_t>& boundaries,
                      const std::vector<std::int64_t>& sections);
int live_program_command(LivePlayer& player, int action, int value);
std::int64_t live_program_resident_bytes(const LivePlayer& player);

void live_launcher_add_clip(LiveLauncher& launcher, int track, const FloatArray& clip, double beats, bool loop,
                            bool follows_tempo);
pybind11::list live_launcher_drain(LiveLauncher& launcher);

pybind11::bytes print_stage_block(AudioEngine& engine, std::uint64_t frames);
pybind11::bytes print_stage_at(AudioEngine& engine, std::uint64_t frames, std::int64_t host_ns,
                               const std::vector<float>& input, int channels);
pybind11::bytes print_locked_stage_block(AudioEngine& engine, std::uint64_t frames, const std::vector<float>& input,
                                         int channels, std::int64_t host_ns);

}  // namespace zendri::bindings
