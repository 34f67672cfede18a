#pragma once
// A system whose MIDI ports join the layer's endpoints (JACK, the ALSA
// sequencer): its ports are listed by name, listened to and sent to through a
// client of the layer's own in that system.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zendri::midi {

class PortBackend {
public:
    struct PortInfo {
        std::string name;
        bool source = false;
    };
    // Bytes of one event from a source port, with its time on the host clock;
    // no bytes (null, length 0) when the system lost input from the port.
    using Received = std::function<void(const std::string& source, std::uint64_t time_ns, const std::uint8_t* bytes,
                                        std::size_t length)>;

    virtual ~PortBackend() = default;
    virtual const char* system() const = 0;  // the manufacturer shown for its ports
    // Opens the client when the system is there; false otherwise (and nothing runs).
    virtual bool open(Received received, std::function<void()> ports_changed) = 0;
    virtual bool is_open() const = 0;
    virtual std::vector<PortInfo> ports() const = 0;
    // Starts listening to a source port (idempotent), called with no lock of
    // the layer's held; false when it cannot.
    virtual bool listen(const std::string& source) = 0;
    // Makes sure the layer's client can send to a destination port (what it
    // sends through is made and connected), asking the system if need be:
    // called with no lock of the layer's held. False when it cannot.
    virtual bool reach(const std::string& /*destination*/) { return true; }
    // Queues bytes for a destination port reached before at a host-clock
    // time (0 = at once).
    virtual bool send(const std::string& destination, std::uint64_t time_ns, const std::uint8_t* bytes,
                      std::size_t length) = 0;
    // Messages taken for a destination port that the system then could not
    // deliver, since the client opened.
    virtual std::uint64_t lost_output(const std::string& /*destination*/) const { return 0; }
};

// Each lives for the process, like the layer.
PortBackend& jack_backend();
PortBackend& alsa_backend();
// In a forked child (its only thread, the layer's mutex held): the parent's
// clients of the systems, whose readers and sockets are the parent's, are
// left alone, and the child's layer opens its own.
void leave_jack_backend_to_parent();
void leave_alsa_backend_to_parent();

}  // namespace zendri::midi
