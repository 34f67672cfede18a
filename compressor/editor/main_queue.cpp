/*
 * Defers work to the UI layer's main run loop, identifies the main thread and holds the counters
 * that the plots and pending completions update in place.
 */
#include "compressor/editor/main_queue.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "platform/ui/run_loop.h"

namespace zendri::compressor::editor {

namespace {
constexpr double kDelaySeconds = 33'333'333 / 1e9;
}

std::uint64_t monotonic_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// On Linux the main thread's kernel id equals the process id.
bool main_thread() noexcept { return ::syscall(SYS_gettid) == ::getpid(); }

void complete_later(std::function<void()> work) {
  if (!work) return;
  ++counters().pending_completions;
  ui::RunLoop::main().callAfter(kDelaySeconds, [work = std::move(work)] {
    // Counted down first, so work no longer sees itself as pending.
    --counters().pending_completions;
    work();
  });
}

Metrics& counters() {
  static Metrics m;
  return m;
}

Metrics metrics() { return counters(); }

}  // namespace zendri::compressor::editor
