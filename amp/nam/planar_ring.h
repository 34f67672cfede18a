// The history of a planar model's layer: one linear buffer per channel
// (channel j's frames contiguous from j * stride), so that vector kernels
// take consecutive frames of one channel in their lanes. When a block would
// run past the end, the history that readers still reach moves to the front
// first. Room for kRoomFrames beyond one block and two histories makes that
// move rarer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nam {
namespace detail {

inline constexpr int kRoomFrames = 2048;

template <int C>
struct PlanarRing {
  std::vector<float> data;
  int32_t capacity = 0;
  int32_t stride = 0;
  int32_t position = 0;  // where the next block is written
  int32_t history = 0;   // how far before it readers look

  void size(int max_frames, int hist) {
    history = hist;
    capacity = stride = max_frames + 2 * hist + kRoomFrames;
    data.assign(static_cast<std::size_t>(C) * stride, 0.0f);
    position = hist;
  }
  float* channel(int j) { return data.data() + static_cast<std::ptrdiff_t>(j) * stride; }
  void prepare(int n) {
    if (position + n <= capacity) return;
    for (int j = 0; j < C; ++j) std::memmove(channel(j), channel(j) + position - history, sizeof(float) * history);
    position = history;
  }
  // The last frame written, one value per channel.
  void save(float* saved) {
    for (int j = 0; j < C; ++j) saved[j] = channel(j)[position - 1];
  }
  // Every frame of the history becomes the saved frame.
  void restore(const float* saved) {
    for (int j = 0; j < C; ++j) std::fill(channel(j), channel(j) + capacity, saved[j]);
    position = history;
  }
};

}  // namespace detail
}  // namespace nam
