// leak_check_tls_child <probe library>: places a thread's dynamic
// thread-local block of the probe 16 bytes past a page boundary, keeps that
// thread alive, and exits, so the leak check at exit scans the block.
//
// GCC 12's sanitizer runtime records each such block as __tls_get_addr hands
// it out, and takes a block 16 bytes past a page for one of an old C
// library's own, whose start and size it reads from the 16 bytes before the
// block. Here those bytes are the heap allocator's chunk header, and the leak
// check scans a made-up range at exit ("Tracer caught signal 11"). Which
// tests land there depends only on the heap's history before the block, so
// any program that loads a library with a thread_local may.
#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::uintptr_t kPage = 4096, kOffset = 16;

// Outside main's frame: the thread that wakes main may still be leaving them.
std::mutex g_mutex;
std::condition_variable g_changed;

// One try on a fresh thread: small chunks are taken until the next one of the
// block's size (chunks of one size lie a fixed stride apart) would start 16
// bytes past a page, then the block is allocated.
void* place_block(void* (*hold)()) {
  std::vector<std::uintptr_t> taken;
  taken.reserve(2 * kPage);
  for (std::size_t i = 0; i < 2 * kPage; ++i) {
    taken.push_back(reinterpret_cast<std::uintptr_t>(std::malloc(sizeof(void*))));
    if (i > 0 && (2 * taken[i] - taken[i - 1]) % kPage == kOffset) break;
  }
  void* block = hold();
  for (std::uintptr_t p : taken) std::free(reinterpret_cast<void*>(p));
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], ::dlerror());
    return 2;
  }
  const auto hold = reinterpret_cast<void* (*)()>(::dlsym(library, "zendri_tls_probe_hold"));
  if (!hold) return 2;
  for (int attempt = 0; attempt < 64; ++attempt) {
    bool done = false, landed = false;
    void* block = nullptr;
    // The thread that placed its block stays (parked) until the process
    // ends: the leak check scans the blocks of live threads only.
    std::thread([&] {
      void* b = place_block(hold);
      const bool here = reinterpret_cast<std::uintptr_t>(b) % kPage == kOffset;
      {
        std::lock_guard lock(g_mutex);
        block = b;
        landed = here;
        done = true;
        g_changed.notify_all();
      }
      if (here)
        for (;;) ::pause();
    }).detach();
    std::unique_lock lock(g_mutex);
    g_changed.wait(lock, [&] { return done; });
    if (landed) {
      std::printf("landed %p after %d tries\n", block, attempt + 1);
      std::fflush(stdout);
      return 0;
    }
  }
  std::printf("not placed\n");
  return 77;
}
