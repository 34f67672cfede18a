/*
 * Keeps the records and flags behind graph locks and offline renders: operation ids, closed lock
 * windows with totals per reason, and which thread holds the graph for a render. A render claims
 * the graph, may give up its ownership during a callout, and on release can hold off new claims
 * until its file is written. File writes pass a gate that closes at exit. Atomics carry the claim
 * and the gate, while mutexes guard the window history, the orphaned holds and the renderer list.
 */
#include "engine/core/graph_lock_claim.h"

#include <algorithm>
#include <chrono>

#include "engine/media/offline_renderer.h"

namespace zendri {

std::uint64_t GraphLockClaim::take_operation_id(std::uint64_t correlation_id) {
    if (correlation_id == 0) return lock_.next_operation_id.fetch_add(1) + 1;
    // Raises the counter to the caller's id so that automatic ids continue above it: with the
    // counter at 5, id 9 returns 9 and the next automatic id is 10. An id of 3 is returned as
    // given and the counter stays at 5. A failed exchange reloads seen, so the loop tests again.
    std::uint64_t seen = lock_.next_operation_id.load();
    while (seen < correlation_id && !lock_.next_operation_id.compare_exchange_weak(seen, correlation_id)) {
    }
    return correlation_id;
}

void GraphLockClaim::file_window(GraphLockWindow window) {
    // The reason indexes the arrays below, so one out of range is booked under 0.
    if (window.reason >= GraphLockState::kReasons) window.reason = 0;
    lock_.reason_windows[window.reason].fetch_add(1, std::memory_order_relaxed);
    lock_.reason_silence[window.reason].fetch_add(window.silence_callbacks, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(lock_.history_mutex);
    // Sequences start at 1, so 0 marks a slot not yet filled. Seq 65 lands in slot 1 and replaces
    // seq 1.
    window.seq = lock_.window_seq.load(std::memory_order_relaxed) + 1;
    const std::size_t slot = window.seq % GraphLockState::kHistory;
    lock_.history[slot] = std::move(window);
    lock_.window_seq.store(lock_.history[slot].seq, std::memory_order_release);
}

std::vector<GraphLockReasonTotal> GraphLockClaim::reason_totals() const {
    std::vector<GraphLockReasonTotal> out;
    for (std::size_t r = 0; r < GraphLockState::kReasons; ++r) {
        const std::uint64_t windows = lock_.reason_windows[r].load(std::memory_order_relaxed);
        const std::uint64_t silence = lock_.reason_silence[r].load(std::memory_order_relaxed);
        if (windows || silence) out.push_back({static_cast<std::uint8_t>(r), windows, silence});
    }
    return out;
}

std::vector<GraphLockWindow> GraphLockClaim::windows_since(std::uint64_t since_seq) {
    std::vector<GraphLockWindow> out;
    std::lock_guard<std::mutex> guard(lock_.history_mutex);
    const std::uint64_t last = lock_.window_seq.load(std::memory_order_relaxed);
    // Returning here also keeps since_seq + 1 from wrapping.
    if (since_seq >= last) return out;
    std::uint64_t first = std::max<std::uint64_t>(since_seq + 1, 1);
    // Only the last 64 windows are kept: with last at 100 and since_seq at 10, first becomes 37,
    // and 37 through 100 are returned.
    if (last > GraphLockState::kHistory - 1) first = std::max(first, last - (GraphLockState::kHistory - 1));
    for (std::uint64_t i = first; i <= last; ++i) {
        const GraphLockWindow& w = lock_.history[i % GraphLockState::kHistory];
        if (w.seq == i) out.push_back(w);
    }
    return out;
}

bool GraphLockClaim::claim_render() {
    // The active flag is read first: a thread that sees it cleared by release_render also sees the
    // writing mark stored before it.
    if (render_active_.load(std::memory_order_acquire) || render_writing_.load(std::memory_order_acquire))
        return false;
    // Stored before the flag, so a thread that sees this render active also sees its owner.
    render_owner_.store(std::this_thread::get_id(), std::memory_order_release);
    render_active_.store(true, std::memory_order_release);
    return true;
}

void GraphLockClaim::release_render(bool file_to_come) {
    // Marked before the claim goes: no claim fits between the two.
    if (file_to_come) render_writing_.store(true, std::memory_order_release);
    render_active_.store(false, std::memory_order_release);
    render_owner_.store(std::thread::id{}, std::memory_order_release);
    callout_thread_.store(std::thread::id{}, std::memory_order_release);
}

void GraphLockClaim::end_render_write() { render_writing_.store(false, std::memory_order_release); }

// Sequentially consistent on both sides: a write counted before the exit
// closed the gate is waited for, one counted after sees the gate closed.
bool GraphLockClaim::begin_file_write() {
    files_writing_.fetch_add(1, std::memory_order_seq_cst);
    if (!files_closed_.load(std::memory_order_seq_cst)) return true;
    // A refused write takes its count back here, so end_file_write belongs only after a true
    // return.
    files_writing_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
}

void GraphLockClaim::end_file_write() { files_writing_.fetch_sub(1, std::memory_order_seq_cst); }

void GraphLockClaim::settle_file_writes_for_exit() {
    files_closed_.store(true, std::memory_order_seq_cst);
    cancel_renderers();
    // The writer runs without the interpreter and takes nothing the exit
    // holds: what it waits on is the disk.
    while (files_writing_.load(std::memory_order_seq_cst) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void GraphLockClaim::begin_callout() {
    const std::thread::id self = std::this_thread::get_id();
    if (!render_active_.load(std::memory_order_acquire) || render_owner_.load(std::memory_order_acquire) != self)
        return;
    // The callout is marked before the owner is cleared: a guard reading
    // between the two still refuses every thread but the owner, which is
    // the thread making this call.
    callout_thread_.store(self, std::memory_order_release);
    // An empty id equals no running thread's, so render_claimed_elsewhere now holds for this
    // thread too.
    render_owner_.store(std::thread::id{}, std::memory_order_release);
}

void GraphLockClaim::end_callout() {
    const std::thread::id self = std::this_thread::get_id();
    // release_render clears the callout thread, so ending a callout after that changes nothing.
    if (callout_thread_.load(std::memory_order_acquire) != self) return;
    // Restored before the callout mark is cleared, so one of the two names this thread throughout.
    render_owner_.store(self, std::memory_order_release);
    callout_thread_.store(std::thread::id{}, std::memory_order_release);
}

bool GraphLockClaim::in_render_callout() const {
    return render_active_.load(std::memory_order_acquire) &&
           callout_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool GraphLockClaim::render_claimed_elsewhere() const {
    return render_active_.load(std::memory_order_acquire) &&
           render_owner_.load(std::memory_order_acquire) != std::this_thread::get_id();
}

bool GraphLockClaim::refuse_foreign_caller() {
    if (!render_claimed_elsewhere()) return false;
    refused_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void GraphLockClaim::hand_over(const OrphanedHold& hold) {
    std::lock_guard<std::mutex> lock(orphaned_mutex_);
    orphaned_.push_back(hold);
    orphaned_count_.fetch_add(1, std::memory_order_release);
}

std::vector<GraphLockClaim::OrphanedHold> GraphLockClaim::take_orphans_of(std::thread::id owner) {
    std::vector<OrphanedHold> mine;
    std::lock_guard<std::mutex> lock(orphaned_mutex_);
    for (auto it = orphaned_.begin(); it != orphaned_.end();) {
        if (it->owner != owner) {
            ++it;
            continue;
        }
        mine.push_back(*it);
        // erase returns the element after the removed one, so the iterator is not advanced again.
        it = orphaned_.erase(it);
        orphaned_count_.fetch_sub(1, std::memory_order_release);
    }
    return mine;
}

void GraphLockClaim::register_renderer(OfflineRenderer* renderer) {
    if (!renderer) return;
    std::lock_guard<std::mutex> lock(renderers_mutex_);
    // The list does not own the renderer: it must be unregistered before it is destroyed, or
    // cancel_renderers would call into a dead object.
    renderers_.push_back(renderer);
}

void GraphLockClaim::unregister_renderer(OfflineRenderer* renderer) {
    std::lock_guard<std::mutex> lock(renderers_mutex_);
    std::erase(renderers_, renderer);
}

void GraphLockClaim::cancel_renderers() {
    std::lock_guard<std::mutex> lock(renderers_mutex_);
    // Runs under renderers_mutex_, so cancel must not register or unregister a renderer on this
    // thread, which would lock the mutex twice.
    for (OfflineRenderer* renderer : renderers_) renderer->cancel();
}

}  // namespace zendri
