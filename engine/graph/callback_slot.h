#pragma once
#include <atomic>
#include <memory>

#include "engine/graph/reader_count.h"

namespace zendri {

// An object the audio thread uses through a pointer while the control thread
// may replace it at any time. The audio thread brackets each use with the
// reader count and never waits; the control thread retires the old object only
// once no use is in progress, and so destroys it on the control thread. The
// pointer is read and written with the reader count's order (see there why).
template <typename T>
struct CallbackSlot {
    std::shared_ptr<T> owner;
    std::atomic<T*> published{nullptr};
    ReaderCount readers;

    // Control thread only (a slot has a single writer).
    void replace(std::shared_ptr<T> next) {
        published.store(nullptr, ReaderCount::kOrder);
        readers.wait_for_readers();
        owner = std::move(next);  // the previous object dies here, on this thread
        published.store(owner.get(), ReaderCount::kOrder);
    }

    bool is_published() const { return published.load(std::memory_order_acquire) != nullptr; }

    // Audio thread: calls fn(T&) when an object is published; returns whether it did.
    template <typename Fn>
    bool use(Fn&& fn) {
        ReaderCount::Scope reading(readers);
        T* object = published.load(ReaderCount::kOrder);
        if (object) fn(*object);
        return object != nullptr;
    }

    // Audio thread: the published object held over a longer stretch, or null.
    // A non-null answer must be given back with `release`.
    T* acquire() {
        if (!published.load(ReaderCount::kOrder)) return nullptr;
        readers.enter();
        T* object = published.load(ReaderCount::kOrder);
        if (!object) readers.leave();
        return object;
    }
    void release() { readers.leave(); }
};

template <typename T>
void retire_callback_slot(CallbackSlot<T>& slot) {
    slot.replace(nullptr);
}

}  // namespace zendri
