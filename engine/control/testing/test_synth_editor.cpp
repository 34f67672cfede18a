// A small editor bridge of our own with the synth editor library's exports, so
// the engine's editor channel can be tested against the real runtime: it
// links the runtime library (the engine must find the same loaded image
// through it), queues editor events ahead of each block's own and releases
// its notes on panic.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/control/native_editor_channel.h"
#include "synth/runtime/runtime_api.h"

namespace {

// Queues events from a control caller and merges them into the block handed to the runtime. A send
// appends under the lock and returns a new generation number, while a panic only raises an atomic
// flag. The next block with frames turns both into one list: the sound-off event, the queued
// events, then the block's own. Attaching creates the bridge that sending, panic and processing
// need, and destroying it resets the runtime first.
constexpr std::uint64_t kEditor = 0x5A53454449544F52ull;

// Borrows the API table and the runtime: both must outlive the bridge, since destroying it still
// calls through them. The lock covers the queue and its count.
struct Bridge {
    const ZS_RuntimeApi* api = nullptr;
    ZS_Runtime* runtime = nullptr;
    std::mutex lock;
    ZS_Event queued[128];
    std::uint32_t count = 0;
    std::uint64_t generation = 0;
    std::atomic<bool> panic{false};
    ZS_Event merged[ZS_MAX_EVENTS];
};

const ZS_EditorAbi kAbi = {2, sizeof(ZS_Event), 2648, 1632, sizeof(ZS_RuntimeBlock)};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const ZS_EditorAbi* zs_editor_abi() { return &kAbi; }

__attribute__((visibility("default"))) std::uint32_t zs_editor_attach(const ZS_RuntimeApi* api, ZS_Runtime* runtime,
                                                                      void** out) {
    if (!api || api->size != sizeof(ZS_RuntimeApi) || api->version != 1 || !runtime || !out) return 1;
    auto* b = new (std::nothrow) Bridge;
    if (!b) return 259;
    b->api = api;
    b->runtime = runtime;
    *out = b;
    return 0;
}

__attribute__((visibility("default"))) void zs_editor_destroy(void* bridge) {
    auto* b = static_cast<Bridge*>(bridge);
    if (b) b->api->reset(b->runtime);
    delete b;
}

__attribute__((visibility("default"))) std::uint32_t zs_editor_send(void* bridge, const ZS_Event* events,
                                                                    std::uint32_t count, std::uint64_t* generation) {
    auto* b = static_cast<Bridge*>(bridge);
    if (!b || !events || count == 0 || count > 128) return 1;
    std::lock_guard<std::mutex> hold(b->lock);
    // All or nothing: with 100 events queued, 29 more would make 129, so none is copied and the
    // generation stays as it was.
    if (b->count + count > 128) return 4;
    std::memcpy(b->queued + b->count, events, count * sizeof(ZS_Event));
    b->count += count;
    *generation = ++b->generation;
    return 0;
}

__attribute__((visibility("default"))) void zs_editor_panic(void* bridge) {
    static_cast<Bridge*>(bridge)->panic.store(true);
}

__attribute__((visibility("default"))) std::uint32_t zs_editor_process(void* bridge, const ZS_RuntimeBlock* block,
                                                                       ZS_RuntimeReadback* readback) {
    auto* b = static_cast<Bridge*>(bridge);
    ZS_RuntimeBlock merged = *block;
    std::uint32_t n = 0;
    std::uint32_t status = 0;
    if (block->frames > 0) {
        // The exchange reads and clears in one step, so several panics before a block give one
        // event. A block without frames leaves the flag and the queue for a later one.
        if (b->panic.exchange(false)) {
            ZS_Event& e = b->merged[n++];
            std::memset(&e, 0, sizeof e);
            e.size = sizeof e;
            e.kind = ZS_EVENT_ALL_SOUND_OFF;
            e.scope.source_key = kEditor;
            e.scope.group = e.scope.channel = 16;
        }
        // Processing never waits for a sender: if the lock is taken, the queue stays for a later
        // block.
        if (b->lock.try_lock()) {
            if (n + b->count + block->event_count + block->raw_count > ZS_MAX_EVENTS) {
                status = 4;
            } else {
                std::memcpy(b->merged + n, b->queued, b->count * sizeof(ZS_Event));
                n += b->count;
            }
            b->count = 0;
            b->lock.unlock();
        }
        std::memcpy(b->merged + n, block->events, block->event_count * sizeof(ZS_Event));
        merged.events = b->merged;
        merged.event_count = n + block->event_count;
    }
    // The block still runs when the queue did not fit and was dropped; status 4 then replaces the
    // runtime's own result.
    const std::uint32_t ran = b->api->process(b->runtime, &merged, readback);
    return status ? status : ran;
}

}  // extern "C"
