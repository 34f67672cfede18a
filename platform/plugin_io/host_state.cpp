#include "platform/plugin_io/host_state.h"

#include <chrono>

namespace zendri::plugin_io {

namespace {
thread_local bool t_retry_thread = false;
}  // namespace

bool HostStateHold::on_retry_thread() { return t_retry_thread; }

bool HostStateOrder::look(Look& out) const noexcept {
    std::array<std::uint64_t, 4> w{};
    if (!words_.try_read(w)) return false;
    out = Look{w[0], w[1] != 0, {w[2], w[3]}};
    return true;
}

std::uint64_t HostStateOrder::states() const noexcept { return words_.read_one(0); }

void HostStateOrder::publish(const Look& l) noexcept {
    words_.write([&](std::array<std::uint64_t, 4>& w) {
        w = {l.state, l.held ? 1u : 0u, l.mark.epoch, l.mark.transaction};
    });
}

HostStateHold::~HostStateHold() { stop(); }

void HostStateHold::publish_locked() {
    const HostStateOrder::Look now{accepted_, bytes_.has_value(), sent_ ? target_.queued_at() : HostStateOrder::Mark{}};
    HostStateOrder::Look published;
    if (!order_.look(published) || !(published == now)) order_.publish(now);
}

void HostStateHold::stop() {
    // A forked child's copy: the retry thread is the parent's (and may hold
    // the lock for good there).
    if (!retry_.here()) return;
    ProcessThread finished;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        finished = std::move(retry_);
    }
    wake_.notify_all();
    if (finished.joinable()) finished.join();
}

int HostStateHold::accept(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // A state sent before may have landed since the hold last asked (the
    // retry thread asks on its own time): it is held no more, and a refusal
    // of the new bytes must not send it again over what came after it.
    if (bytes_ && sent_ && target_.progress() == HostStateTarget::Progress::Landed) {
        bytes_.reset();
        sent_ = false;
    }
    std::optional<std::vector<std::uint8_t>> previous = std::move(bytes_);
    bytes_ = std::move(bytes);
    // Whatever was sent before belongs to the replaced state: its outcome no
    // longer clears this one.
    sent_ = false;
    // While the plug-in judges the bytes the audio side waits (held, with no
    // mark to release it) but drops nothing: a state it refuses replaces
    // nothing, so the automation waiting from before it is still the
    // host's newest word and must land.
    publish_locked();
    const int r = try_locked();
    if (r != 0 && r != kHeld) {
        // Refused bytes replace nothing: the state the host restored before
        // is still the one to land and to save back. Sending it again is
        // harmless should its first send still land.
        if (previous) {
            bytes_ = std::move(previous);
            if (settle_locked() == kHeld) start_retry_locked();
        } else {
            publish_locked();
        }
        return r;
    }
    // Taken: counted before any block may pass automation again (blocks
    // wait until this is published), so what waited from before it goes
    // and what is given from here on waits behind it.
    ++accepted_;
    publish_locked();
    if (r == kHeld) start_retry_locked();
    return r;
}

bool HostStateHold::edit_held(const std::function<bool(std::vector<std::uint8_t>&)>& edit) {
    std::lock_guard lock(mutex_);
    if (bytes_ && sent_ && target_.progress() == HostStateTarget::Progress::Landed) {
        bytes_.reset();
        sent_ = false;
        publish_locked();
    }
    if (!bytes_) return false;
    std::vector<std::uint8_t> edited = *bytes_;
    if (!edit(edited)) return false;
    bytes_ = std::move(edited);
    // What was sent lacks the edit: the edited bytes go in its place.
    sent_ = false;
    if (settle_locked() == kHeld) start_retry_locked();
    return true;
}

int HostStateHold::settle() {
    std::lock_guard lock(mutex_);
    return settle_locked();
}

std::optional<std::vector<std::uint8_t>> HostStateHold::held() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

int HostStateHold::settle_locked() {
    const int r = try_locked();
    publish_locked();
    return r;
}

int HostStateHold::try_locked() {
    if (!bytes_) return 0;
    if (sent_) {
        const HostStateTarget::Progress p = target_.progress();
        if (p == HostStateTarget::Progress::Waiting) return kHeld;
        sent_ = false;
        if (p == HostStateTarget::Progress::Landed) {
            bytes_.reset();
            return 0;
        }
        // Refused by the audio side (a newer change overtook it): send again.
    } else if (!target_.make_way()) {
        return kHeld;
    }
    int failure = 0;
    switch (target_.send(*bytes_, failure)) {
        case HostStateTarget::Sent::Done:
            bytes_.reset();
            return 0;
        case HostStateTarget::Sent::Queued:
            sent_ = true;
            return kHeld;
        case HostStateTarget::Sent::Retry:
            return kHeld;
        case HostStateTarget::Sent::Failed:
            break;
    }
    bytes_.reset();
    return failure != 0 && failure != kHeld ? failure : 1;
}

void HostStateHold::start_retry_locked() {
    if (running_ || stopping_) return;
    // A finished thread has left the lock for good: joining it here is safe.
    if (retry_.joinable()) retry_.join();
    try {
        retry_ = std::thread([this] { retry_loop(); });
        running_ = true;
    } catch (...) {
        // No thread: the next control-side call still settles it.
    }
}

void HostStateHold::retry_loop() {
    t_retry_thread = true;
    std::unique_lock lock(mutex_);
    while (!stopping_ && bytes_) {
        wake_.wait_for(lock, std::chrono::milliseconds(retry_ms_));
        if (!stopping_) settle_locked();
    }
    running_ = false;
}

}  // namespace zendri::plugin_io
