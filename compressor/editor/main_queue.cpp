#include "compressor/editor/main_queue.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

namespace zendri::compressor::editor {
namespace {

constexpr std::uint64_t kDelayNs = 33'333'333;

struct Scheduled {
  std::uint64_t due;
  std::function<void()> work;
};

std::mutex& queue_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Scheduled>& queue() {
  static std::vector<Scheduled> q;
  return q;
}

}  // namespace

std::uint64_t monotonic_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

bool main_thread() noexcept { return ::syscall(SYS_gettid) == ::getpid(); }

void complete_later(std::function<void()> work) {
  if (!work) return;
  std::lock_guard lock(queue_mutex());
  queue().push_back({monotonic_ns() + kDelayNs, std::move(work)});
}

std::size_t pending_completions() noexcept {
  std::lock_guard lock(queue_mutex());
  return queue().size();
}

std::size_t run_due_completions(std::uint64_t now_ns) {
  std::vector<Scheduled> due;
  {
    std::lock_guard lock(queue_mutex());
    auto& q = queue();
    for (auto it = q.begin(); it != q.end();) {
      if (it->due <= now_ns) {
        due.push_back(std::move(*it));
        it = q.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run outside the lock: a completion may schedule the next one.
  for (Scheduled& s : due) s.work();
  return due.size();
}

}  // namespace zendri::compressor::editor
