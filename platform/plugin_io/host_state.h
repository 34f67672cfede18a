// A host's state that cannot take effect at once: held, handed back by a save
// meanwhile, replaced by a newer one, and tried again until it lands. The
// compressor and the EQ follow this one rule; a fix to it lands in both.
//
// A restore that a plug-in queues for its audio thread has not happened yet
// when the host's next call comes: a host that restores and then saves must
// still get the state it gave, and a second restore must replace the first
// rather than be refused because the first is still on its way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace zendri::plugin_io {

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
    // Whether the caller is a hold's retry thread, which runs beside the
    // audio thread at any moment: a target must not step into the audio
    // side's place from there, as it may from a host's call between blocks.
    static bool on_retry_thread();

private:
    int settle_locked();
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
    std::thread retry_;
};

}  // namespace zendri::plugin_io
