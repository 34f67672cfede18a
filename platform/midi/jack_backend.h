#pragma once
// JACK MIDI ports as endpoints of the MIDI layer, when a JACK server runs:
// other clients' MIDI output ports are sources, their input ports
// destinations, each named by the port's full name. The layer's own JACK
// client ("zendri-midi") opens one input port per source it listens to and
// one output port per destination it sends to.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zendri::midi {

class JackBackend {
public:
    struct PortInfo {
        std::string name;  // full name, "client:port"
        bool source = false;
    };
    // received: bytes of one event from a source port, its time on the host clock.
    using Received = std::function<void(const std::string& source, std::uint64_t time_ns, const std::uint8_t* bytes,
                                        std::size_t length)>;

    // Opens the client when a server answers; false otherwise (and nothing runs).
    bool open(Received received, std::function<void()> ports_changed);
    void close();
    bool is_open() const;
    std::vector<PortInfo> ports() const;
    // Starts listening to a source port (idempotent); false when it cannot.
    bool listen(const std::string& source);
    // Queues bytes for a destination port at a host-clock time (0 = at once).
    bool send(const std::string& destination, std::uint64_t time_ns, const std::uint8_t* bytes, std::size_t length);

    static JackBackend& instance();

    struct State;

private:
    State* state_ = nullptr;
};

}  // namespace zendri::midi
