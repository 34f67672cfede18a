#pragma once
// Who may change the engine's graph now: the graph lock's state and window
// history, the offline-render claim (flag, owning thread and the entries it
// refused), the holds handed over by scopes closed on another thread, and
// the offline renderers to cancel. Owned by the engine; graph_lock.cpp runs
// the lock itself, which also needs the stream and the callback's counters.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/control/control_engine.h"
#include "engine/core/graph_lock.h"

namespace zendri {

class OfflineRenderer;

class GraphLockClaim {
public:
    // A guard handed over by a scope closed on a thread that does not own
    // it (a device edit scope dropped elsewhere): its owner releases it at
    // its next guarded call, since only the owner may unlock the mutex.
    struct OrphanedHold {
        std::thread::id owner;
        ControlEngine::Operation* operation = nullptr;  // owned
        bool graph_locked = false;
    };

    // Holds still filed at destruction stay with their threads: only the
    // owner may unlock the mutex an operation holds.
    GraphLockClaim() = default;
    GraphLockClaim(const GraphLockClaim&) = delete;
    GraphLockClaim& operator=(const GraphLockClaim&) = delete;

    // --- the graph lock --------------------------------------------------------------
    GraphLockState& lock_state() { return lock_; }
    const GraphLockState& lock_state() const { return lock_; }
    // Holders of the graph lock now.
    std::int32_t lock_depth() const { return lock_.depth.load(std::memory_order_acquire); }
    // A new graph-operation id; a correlation id (not 0) is taken as it is
    // and later ids are drawn past it.
    std::uint64_t take_operation_id(std::uint64_t correlation_id = 0);
    // Files a closed window into the per-reason totals and the history.
    void file_window(GraphLockWindow window);
    std::vector<GraphLockReasonTotal> reason_totals() const;
    std::vector<GraphLockWindow> windows_since(std::uint64_t since_seq);

    // --- the offline-render claim (its changes under the engine's control mutex) ------
    // Claims the engine for the calling thread; false when a claim is active
    // or a render that gave the engine back still has its file to write.
    bool claim_render();
    // `file_to_come`: the render's audio is complete and the engine goes
    // back to live audio and edits, but its file is still to be written; no
    // other render claims the engine until `end_render_write`, or the newer
    // render's file could land first and be replaced by the older one.
    void release_render(bool file_to_come = false);
    void end_render_write();
    // Around the write of each of a render's files (every stem, under the
    // claim or after it went back): false once the process is ending, and
    // the file is then not begun.
    bool begin_file_write();
    void end_file_write();
    // At exit: no render's file begins from now on, every render is
    // cancelled, and the files being written are waited for. A write not yet
    // overwriting its file ends at the cancel (the old bytes kept, its
    // temporary removed); a copy into a hard-linked file that has begun has
    // no way back and lands: the process ending inside it would leave every
    // link torn. Unbounded only by the copy itself.
    void settle_file_writes_for_exit();
    bool render_claimed() const { return render_active_.load(std::memory_order_acquire); }
    // While the render calls out (its progress function and all it calls)
    // its own thread is refused as any other: what the callback would change
    // is what the render holds. The owner reads as nobody meanwhile, so every
    // guard that compares owners refuses it too.
    void begin_callout();
    void end_callout();
    // Whether the caller is inside the render's callout.
    bool in_render_callout() const;
    // Whether another thread's offline render owns the engine, or the
    // caller is that render's callback.
    bool render_claimed_elsewhere() const;
    // The same, and when it does the caller's entry is counted as refused.
    bool refuse_foreign_caller();
    // Entries refused or deferred because of a claim.
    std::uint64_t refused_count() const { return refused_.load(std::memory_order_relaxed); }
    // The claim as a plug-in node's own guard reads it (under the same mutex).
    const std::atomic<bool>* render_flag() const { return &render_active_; }
    const std::atomic<std::thread::id>* render_owner() const { return &render_owner_; }
    // The render's thread while it is inside its callout (else no thread).
    const std::atomic<std::thread::id>* callout_owner() const { return &callout_thread_; }
    std::atomic<std::uint64_t>* refused_counter() { return &refused_; }

    // --- holds handed over by another thread ------------------------------------------
    void hand_over(const OrphanedHold& hold);
    bool has_orphans() const { return orphaned_count_.load(std::memory_order_acquire) != 0; }
    std::uint32_t orphan_count() const { return orphaned_count_.load(std::memory_order_acquire); }
    // `owner`'s holds, taken off the list.
    std::vector<OrphanedHold> take_orphans_of(std::thread::id owner);

    // --- offline renderers -----------------------------------------------------------
    void register_renderer(OfflineRenderer* renderer);
    void unregister_renderer(OfflineRenderer* renderer);
    // Asks every registered renderer to cancel.
    void cancel_renderers();

private:
    GraphLockState lock_;
    std::atomic<bool> render_active_{false};
    std::atomic<bool> render_writing_{false};
    std::atomic<int> files_writing_{0};
    std::atomic<bool> files_closed_{false};
    // Written by the render's thread, read by every control thread's guard.
    std::atomic<std::thread::id> render_owner_{};
    std::atomic<std::thread::id> callout_thread_{};
    std::atomic<std::uint64_t> refused_{0};
    std::mutex orphaned_mutex_;
    std::vector<OrphanedHold> orphaned_;
    std::atomic<std::uint32_t> orphaned_count_{0};
    std::mutex renderers_mutex_;
    std::vector<OfflineRenderer*> renderers_;
};

}  // namespace zendri
