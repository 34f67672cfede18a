// A host's state that cannot take effect at once: held, handed back by a save
// meanwhile, replaced by a newer one, and tried again until it lands. The
// compressor and the EQ follow this one rule; a fix to it lands in both.
//
// A restore that a plug-in queues for its audio thread has not happened yet
// when the host's next call comes: a host that restores and then saves must
// still get the state it gave, and a second restore must replace the first
// rather than be refused because the first is still on its way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/lockfree/seqlocked.h"
#include "platform/process/process_thread.h"

namespace zendri::plugin_io {

// What the audio side may know of the host state a hold keeps, read without
// a lock or a wait. The host's automation in a block given after a held state
// must not reach the sound before that state does, or the state, landing
// later, takes it back; automation kept waiting behind one state is older
// than any state accepted after it and never plays over that one.
class HostStateOrder {
public:
    // Where a queued state waits for the audio side, in the target's own
    // terms (the EQ: its epoch and transaction); zero while not queued.
    struct Mark {
        std::uint64_t epoch = 0, transaction = 0;
        bool operator==(const Mark&) const = default;
    };
    struct Look {
        std::uint64_t state = 0;  // host states accepted so far (refused ones never count)
        bool held = false;        // the last of them has not landed
        Mark mark;
        bool operator==(const Look&) const = default;
    };
    // Audio side, one attempt: false when it met a change being written
    // (the automation then waits a block longer, never less).
    bool look(Look& out) const noexcept;
    // The host states accepted so far, alone, at once and without fail: what
    // a block that may not judge the order (the other side holds it) marks
    // its automation with, so that the judge later tells what came after a
    // state from what it replaces.
    std::uint64_t states() const noexcept;
    // One writer at a time (the hold's lock).
    void publish(const Look& look) noexcept;

private:
    Seqlocked<std::uint64_t, 4> words_;  // state, held, epoch, transaction
};

// The audio side's half: at each block it decides whether the block's
// automation waits behind a held state, and whether the automation waiting
// from earlier blocks belongs to a state that a newer one replaced. One per
// instance, used by its audio thread only.
class AutomationBehindHostState {
public:
    struct Verdict {
        bool wait = false;  // this block's automation (and what waits) stays back
        // A state came since the last look: what waits from blocks given
        // under fewer states than `state` is older than it and goes; what
        // blocks gave under `state` itself (marked with states() while
        // another side held the judging) came after it and stays.
        bool drop = false;
        std::uint64_t state = 0;  // the host states accepted, as this block counts them
    };
    // `landed(mark)` tells, without locking, whether the plug-in's audio side
    // has taken the state queued at `mark`: a state is in once a block took
    // it, judged by the plug-in's own order of changes, never by when the
    // hold next looks.
    template <typename Landed>
    Verdict begin(const HostStateOrder& order, Landed&& landed) noexcept {
        HostStateOrder::Look look;
        Verdict v;
        if (!order.look(look)) {
            v.wait = true;
            v.state = order.states();
            return v;
        }
        v.drop = look.state != state_;
        state_ = v.state = look.state;
        if (!look.held || (look.mark.transaction != 0 && look.state == released_state_ && look.mark == released_)) return v;
        if (look.mark.transaction != 0 && landed(look.mark)) {
            // Kept, so that the state stays in for this side until the hold
            // learns it too, whatever the plug-in's later changes do.
            released_state_ = look.state;
            released_ = look.mark;
            return v;
        }
        v.wait = true;
        return v;
    }

private:
    std::uint64_t state_ = 0, released_state_ = 0;
    HostStateOrder::Mark released_;
};

// The plug-in side the hold works through; called under the hold's lock,
// from the control side's calls and from the hold's retry thread.
class HostStateTarget {
public:
    enum class Progress { Waiting, Landed, Refused };  // of the state last sent
    enum class Sent { Done, Queued, Retry, Failed };

    // What became of the state last sent.
    virtual Progress progress() = 0;
    // Withdraws a change of the plug-in's own that stands in the way of a new
    // host state, where it can; false while something still does.
    virtual bool make_way() = 0;
    // Sends the state: done at once, queued for the audio side, to be tried
    // again later (busy or stale), or refused for good with `failure` set.
    virtual Sent send(std::span<const std::uint8_t> bytes, int& failure) = 0;
    // Where the state last sent as Queued waits (HostStateOrder::Mark), for
    // the audio side to judge its landing; a target that never queues keeps
    // the zero mark, and its automation waits until the hold saw it land.
    virtual HostStateOrder::Mark queued_at() { return {}; }

protected:
    ~HostStateTarget() = default;
};

class HostStateHold {
public:
    static constexpr int kHeld = 5;  // kept; it lands later without another call

    explicit HostStateHold(HostStateTarget& target, int retry_ms = 10) : target_(target), retry_ms_(retry_ms) {}
    ~HostStateHold();
    HostStateHold(const HostStateHold&) = delete;
    HostStateHold& operator=(const HostStateHold&) = delete;

    // Takes the host's state in place of any held one and tries it: 0 landed,
    // kHeld kept (a retry thread tries it until it lands), or the target's
    // failure (the state held before, if any, stays held).
    int accept(std::vector<std::uint8_t> bytes);
    // Tries a held state again: 0 nothing left, kHeld still held, or a failure.
    int settle();
    // The held state's bytes, when one is held (what a save must return).
    std::optional<std::vector<std::uint8_t>> held() const;
    // An edit of the plug-in's own made while a host state is held: the later
    // of the two plays and is saved, so the edit goes into the held bytes, in
    // one step under the hold's lock (two threads editing lose neither edit).
    // `edit` changes the bytes and answers whether it could; false when
    // nothing is held or the edit failed (the caller applies it as usual).
    // The edited state is sent again, in place of one still on its way.
    bool edit_held(const std::function<bool(std::vector<std::uint8_t>&)>& edit);
    // Stops the retry thread; a held state stays held. For owners whose
    // target is about to go.
    void stop();
    // Read by the audio side: the host's automation orders itself by it.
    const HostStateOrder& order() const { return order_; }
    // Whether the caller is a hold's retry thread, which runs beside the
    // audio thread at any moment: a target must not step into the audio
    // side's place from there, as it may from a host's call between blocks.
    static bool on_retry_thread();

private:
    int settle_locked();
    int try_locked();
    void publish_locked();
    void start_retry_locked();
    void retry_loop();

    HostStateTarget& target_;
    const int retry_ms_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::vector<std::uint8_t>> bytes_;
    bool sent_ = false;  // the held state was handed over; its outcome is awaited
    bool stopping_ = false;
    bool running_ = false;  // the retry thread is in its loop
    std::uint64_t accepted_ = 0;  // host states taken (one refused at the call is not)
    HostStateOrder order_;
    ProcessThread retry_;
};

}  // namespace zendri::plugin_io
