#pragma once
// A call that may never return (a client call to a JACK server that does not
// answer, frozen), made on a thread of its own: the caller waits for it a
// bounded time, holding nothing the call needs, and a call not back by then
// is left to its thread. So the call owns (or keeps alive) all it touches.
// Its calls into the device library each go through
// audio_system::parked_on_abort, and nothing else of it does: an abort the
// library raises there parks the thread, one of the call's own code ends the
// process.
#include <chrono>
#include <functional>
#include <memory>

namespace zendri {

class BoundedCall {
public:
    explicit BoundedCall(std::function<void()> call);
    // Whether the call has returned, waiting `limit` at most for it.
    bool wait(std::chrono::milliseconds limit) const;
    bool done() const;

    // The process is ending: nothing will use what a call is for again, so
    // from now on no caller waits more than kHurriedLimit for one (a server
    // that does not answer that long is given up as silent).
    static void hurry();
    // `limit` as a wait begun now is held to it.
    static std::chrono::milliseconds limit_now(std::chrono::milliseconds limit);
    static constexpr std::chrono::seconds kHurriedLimit{2};

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zendri
