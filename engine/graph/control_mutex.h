#pragma once
// The engine's control-side API lock, and the one place where a control
// thread that must wait for the engine steps aside first.
//
// A host runtime with a global lock of its own (an interpreter lock) would
// deadlock against a thread that holds this mutex and needs that global lock
// to finish: the host installs wait hooks once, and every blocking wait on
// this mutex, on the audio graph lock or on another control thread runs
// between them. Uncontended locks never call the hooks.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/process_identity.h"

namespace zendri {

struct BlockingWaitHooks {
    // Called on the waiting thread before it blocks; returns a token for `end`.
    void* (*begin)() = nullptr;
    // Called on the same thread once the wait is over, with that token.
    void (*end)(void* token) = nullptr;
    // Optional: whether the host's user asked the waiting thread to stop
    // (Ctrl-C), left pending for the host to act on once the wait returns.
    bool (*interrupted)() = nullptr;
};

// Installs the hooks for the whole process (a null pair removes them).
void set_blocking_wait_hooks(BlockingWaitHooks hooks);

// Whether the host's user asked the calling thread to stop its wait: a long
// wait on a peer (a child that never answers) polls it and gives up, so the
// user is not held for the wait's whole limit.
bool host_interrupt_pending();

// A wait on another thread, for the length of a scope.
//
// What it waits for decides where it may be entered. A wait on a device, a
// server, a child, a file or another control-side thread (`Other`) must be
// bounded or cancellable and never be entered holding a control mutex: the
// peer may need that mutex to finish, and every caller of the engine would
// queue behind it. Debug and sanitizer builds abort on such a wait. A wait
// for the control mutex itself, for the real-time thread's bounded
// acknowledgement (which never takes the mutex), or for a sandbox worker's
// answer (`SandboxWorker`: a child process that takes none of our mutexes,
// waited for no longer than its request's limit, after which it is faulted
// and killed) may be: the member keeps the engine for its whole body, and
// other callers queue behind it for that limit at most.
class BlockingWait {
public:
    enum class Peer { Other, ControlMutex, RealTimeThread, SandboxWorker };
    explicit BlockingWait(Peer peer = Peer::Other);
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

private:
    void (*end_)(void*) = nullptr;
    void* token_ = nullptr;
};

// What a forked child is told when it uses its copy of an engine: the copy's
// mutex may be held for good by a parent thread the child does not have.
inline constexpr const char* kEngineMadeInTheParent =
    "This engine was made in the parent process; a forked child cannot use it.";

// What a call is told when the host's exit went on without the engine it
// waits for: another thread holds it, and the exit judged that hold for good.
inline constexpr const char* kEngineGivenUpAtExit =
    "The host is exiting; another thread holds this engine, and the exit went on without it.";

// A recursive mutex whose contended lock is a blocking wait. Deliberately not
// a std::recursive_mutex: every lock site names this type, and a hold can move
// to another thread (`adopt`), so a scope dropped on a thread that did not
// open it releases the engine there instead of leaving it locked until the
// opening thread comes back.
class ControlMutex {
public:
    ControlMutex();
    // The mutex of an object a forked child may go on using (one no engine
    // owns: it has no thread of its own). An engine's belongs to the process
    // that made it.
    struct AnyProcess {};
    explicit ControlMutex(AnyProcess);
    // The mutex of an object other than an engine that has a thread of its
    // own: it belongs to the process that made it, and a forked child's use
    // is refused with `refusal`, which names the object (a static text).
    struct ProcessBound {
        const char* refusal;
    };
    explicit ControlMutex(ProcessBound bound);
    ~ControlMutex();
    ControlMutex(const ControlMutex&) = delete;
    ControlMutex& operator=(const ControlMutex&) = delete;

    void lock();
    // Refused while another thread holds the mutex or waits for it: a
    // waiter's turn is not taken from it by a thread that never waited.
    bool try_lock();
    // Refused, changing nothing, on a thread that does not hold the mutex:
    // a level it gave up meanwhile is not its to give again, and the count
    // belongs to the owner (false then).
    bool unlock();
    // Takes over `levels` of `owner`'s hold for the calling thread, once
    // `owner` holds no more than that (its calls in progress have returned,
    // waited for a few seconds at most); the caller then unlocks them. False
    // when `owner` does not hold exactly that.
    bool adopt(std::thread::id owner, int levels = 1);
    // Whether the calling thread holds this mutex now.
    bool held_here();

    // The calling thread ends holding levels it can no longer release (what
    // scopes it opened still hold while other threads close them): the hold
    // stays counted but belongs to no thread, so that a thread given the same
    // id later takes none of it. Nothing when the thread holds nothing.
    void end_hold_here();
    // A closer of the ended thread `owner`'s scope takes the whole ended hold
    // over, to release its own levels as the owner would (the graph lock's
    // last release takes the mutex again); false when `owner` has no ended
    // hold. The caller serialises these with `return_ended`.
    bool take_ended(std::thread::id owner);
    // What the calling thread still holds of the hold taken over goes back
    // to `owner`'s ended hold, for the other closers.
    void return_ended(std::thread::id owner);

    // A member's own hold: the levels the thread already held are its
    // caller's (an open scope running Python), which a release for the
    // member's callbacks keeps. Returns what `unlock_member` restores.
    int lock_member();
    void unlock_member(int callers_before);

    // For ControlMutexReleased: gives up the calling thread's levels down to
    // its caller's (`keep_callers`) or all of them; returns how many, and
    // the caller's count to restore once they are taken back.
    struct GivenUp {
        int levels = 0;
        int callers = 0;
    };
    GivenUp give_up_here(bool keep_callers);
    void take_back_here(GivenUp given);

    // A thread kept for good (in its end hook) gives up its place among the
    // waiters, so the next one's turn comes.
    void give_up_turns_here();
    // The host's exit, on the calling thread, went on without this mutex
    // (another thread kept it past the exit's wait): a later lock on this
    // thread that would wait (an exit hook, a finalizer) is refused with
    // kEngineGivenUpAtExit instead of waiting for a hold judged for good.
    void given_up_at_exit_here();
    // Whether this process may take the mutex: a forked child's copy of an
    // engine's may stay held for good by a parent thread the child does not
    // have, and what it guards drives the parent's threads and devices.
    bool serves_here() const { return any_process_ || made_in_.here(); }
    // What a forked child's use is refused with where it does not.
    const char* refusal_in_child() const { return refusal_in_child_; }

private:
    struct Waiter {
        std::uint64_t ticket;
        std::thread::id thread;
    };
    // With mutex_ held.
    bool in_queue(std::uint64_t ticket) const;
    bool first_or_gone(std::uint64_t ticket) const;
    // `refusable`: a wait the exit gave up on is refused (a take-back of
    // levels a thread gave up meanwhile, in a destructor, always waits).
    void lock_waiting(bool refusable);

    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_{};
    int depth_ = 0;
    // The thread whose ended hold depth_ counts (owner_ is then no thread).
    std::thread::id ended_owner_{};
    // Of depth_, the levels the owner held before the member in progress.
    int callers_ = 0;
    int waiting_ = 0;
    // The threads that had to wait, in the order they came: the first takes
    // the mutex when it is free, and nobody else does meanwhile.
    std::uint64_t next_ticket_ = 0;
    std::vector<Waiter> queued_;
    StartedInProcess made_in_;
    bool any_process_ = false;
    const char* refusal_in_child_ = kEngineMadeInTheParent;
    // With mutex_ held.
    std::thread::id given_up_at_exit_by_{};
};

}  // namespace zendri
