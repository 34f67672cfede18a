#pragma once
#include <atomic>
#include <memory>
#include <sched.h>

namespace zendri {

// An object the audio thread uses through a pointer while the control thread
// may replace it at any time. The audio thread brackets each use with the
// reader count and never waits; the control thread retires the old object only
// once no use is in progress, and so destroys it on the control thread.
//
// Every access of `published` and `readers` is sequentially consistent. The
// handshake is a store followed by a load on each side (control: clear the
// pointer, then read the count; audio: raise the count, then read the
// pointer); with weaker orders both loads could see the old values and the
// control thread would free an object the callback is about to use.
template <typename T>
struct CallbackSlot {
    std::shared_ptr<T> owner;
    std::atomic<T*> published{nullptr};
    std::atomic<int> readers{0};

    // Control thread only (a slot has a single writer).
    void replace(std::shared_ptr<T> next) {
        published.store(nullptr, std::memory_order_seq_cst);
        while (readers.load(std::memory_order_seq_cst) != 0) sched_yield();
        owner = std::move(next);  // the previous object dies here, on this thread
        published.store(owner.get(), std::memory_order_seq_cst);
    }

    bool is_published() const { return published.load(std::memory_order_acquire) != nullptr; }

    // Audio thread: calls fn(T&) when an object is published; returns whether it did.
    template <typename Fn>
    bool use(Fn&& fn) {
        readers.fetch_add(1, std::memory_order_seq_cst);
        T* object = published.load(std::memory_order_seq_cst);
        if (object) fn(*object);
        readers.fetch_sub(1, std::memory_order_seq_cst);
        return object != nullptr;
    }

    // Audio thread: the published object held over a longer stretch, or null.
    // A non-null answer must be given back with `release`.
    T* acquire() {
        if (!published.load(std::memory_order_seq_cst)) return nullptr;
        readers.fetch_add(1, std::memory_order_seq_cst);
        T* object = published.load(std::memory_order_seq_cst);
        if (!object) readers.fetch_sub(1, std::memory_order_seq_cst);
        return object;
    }
    void release() { readers.fetch_sub(1, std::memory_order_seq_cst); }
};

template <typename T>
void retire_callback_slot(CallbackSlot<T>& slot) {
    slot.replace(nullptr);
}

}  // namespace zendri
