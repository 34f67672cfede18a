// Main-thread work of the compressor editor's module: the main-thread check
// and delayed completions. Until the editor view exists these are kept in a
// process-wide queue that the host's main loop (or a test) drains with
// run_due_completions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zendri::compressor::editor {

// Whether the caller runs on the process's main thread.
bool main_thread() noexcept;

// Runs `work` on the main thread 1/30 s from now; `work` must not be empty.
void complete_later(std::function<void()> work);

// Completions scheduled and not yet run.
std::size_t pending_completions() noexcept;

// Runs, on the calling (main) thread, every completion due at `now_ns`
// (CLOCK_MONOTONIC nanoseconds); returns how many ran.
std::size_t run_due_completions(std::uint64_t now_ns);

std::uint64_t monotonic_ns() noexcept;

}  // namespace zendri::compressor::editor
