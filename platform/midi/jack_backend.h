#pragma once
// JACK MIDI ports as endpoints of the MIDI layer, when a JACK server runs:
// other clients' MIDI output ports are sources, their input ports
// destinations, each named by the port's full name. The layer's own JACK
// client ("zendri-midi") opens one input port per source it listens to and
// one output port per destination it sends to.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/midi/port_backend.h"

namespace zendri::midi {

class JackBackend : public PortBackend {
public:
    const char* system() const override { return "JACK"; }
    bool open(Received received, std::function<void()> ports_changed) override;
    bool is_open() const override;
    std::vector<PortInfo> ports() const override;
    // Each asks the server (when its port is to be made or connected) for a
    // bounded time, with the layer's lock free: a caller holds it for neither.
    bool listen(const std::string& source) override;
    bool reach(const std::string& destination) override;
    bool send(const std::string& destination, std::uint64_t time_ns, const std::uint8_t* bytes,
              std::size_t length) override;
    std::uint64_t lost_output(const std::string& destination) const override;
    // As long as a caller waits for the client's close: a server that does
    // not answer (frozen) would hold it as long as it stays so.
    static constexpr std::chrono::seconds kCloseLimit{10};
    // Closes the client on a thread of its own (`close_within`). False when
    // its server has not let it go within the limit: libjack opens no client
    // of any server in the process until that close ends.
    bool close();
    // The server the client joins at its next open: "" for JACK's default,
    // unset (the default) for the one the environment names then.
    void set_server(const std::string& server);
    // Whether a client is open on a server other than `server`, or is one
    // whose server went.
    bool open_elsewhere(const std::string& server) const;

    struct State;
    // The open client's state, taken out: no member reaches it any more, and
    // the next open joins afresh. Ended by `close_taken`, which waits for its
    // reader thread (whose callbacks may wait for the caller's locks).
    State* take();
    static void close_taken(State* state);
    // Runs `close_taken(state)` and then `after` on a thread of their own,
    // and waits for them up to kCloseLimit with no lock of the caller's held
    // (the reader's callbacks may wait for the caller's locks). False, with
    // the reason on stderr, when they are not done by then; they end on
    // their own once the server answers.
    static bool close_within(State* state, std::function<void()> after = {});
    // Test seam: while held the reader thread leaves the receive ring alone,
    // as a stalled reader would, so that the ring fills and input is lost.
    void hold_reader(bool held);
    // Whether the reader has seen the hold since it was asked for: from then
    // on it leaves the ring alone (a hold takes effect only when the reader
    // next looks, which a busy machine may put off).
    bool reader_held() const;
    // Input events the process callback could not queue, over all ports
    // (told to the receiver only by the reader, which a hold keeps away).
    std::uint64_t lost_input() const;

private:
    // The open client's state for a caller outside the layer's lock: its
    // close waits until the last such use has ended.
    std::shared_ptr<State> in_use();

    // The state as it is now. Taken out (and so closed) only under the
    // layer's lock, while no open runs: dereferenced under that lock, or by
    // the open's own caller.
    State* current() const;

    // Opened without the layer's lock (its server may not answer).
    mutable std::mutex state_mutex_;
    State* state_ = nullptr;
    bool server_set_ = false;
    std::string server_;
};

}  // namespace zendri::midi
