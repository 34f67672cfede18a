// Main-thread work of the compressor editor's module: the main-thread check,
// delayed completions on the UI layer's main run loop, and the editor's
// diagnostic counters.
#pragma once

#include <cstdint>
#include <functional>

namespace zendri::compressor::editor {

// Whether the caller runs on the process's main thread.
bool main_thread() noexcept;

// Runs `work` on the main run loop 1/30 s from now; `work` must not be empty.
void complete_later(std::function<void()> work);

std::uint64_t monotonic_ns() noexcept;

// Process-wide counters, touched on the main thread only.
struct Metrics {
  std::uint32_t live_editors = 0;
  std::uint32_t live_plots = 0;
  std::uint32_t running_timers = 0;
  std::uint32_t pending_completions = 0;
  std::uint64_t plot_draws = 0;
  double last_draw_ms = 0;
  double longest_draw_ms = 0;
};

Metrics metrics();
Metrics& counters();

}  // namespace zendri::compressor::editor
