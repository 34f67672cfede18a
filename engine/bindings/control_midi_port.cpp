/*
 * Gives Python a MIDI port that feeds one source into a packet ring and sends raw bytes to one
 * destination. The constructor finds both endpoints by unique id, then creates the client, the
 * ports and the connection; from then on the MIDI layer's delivery thread fills the ring and
 * read() drains it. send() and close() share the handles under one mutex, while read() and
 * dropped_count() touch only the ring and so still work after close().
 */
#include "engine/bindings/control_midi_port.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/bindings/control_packet_ring.h"
#include "engine/bindings/checked_class.h"
#include "engine/bindings/interpreter_lock.h"
#include "platform/midi/midi_client.h"

namespace py = pybind11;

namespace zendri::bindings {
namespace {

[[noreturn]] void midi_error(midi::Status status) {
    throw std::runtime_error("CoreMIDI error " + std::to_string(status));
}

// Walks the endpoints through the two functions passed in, so one loop serves sources and
// destinations. An endpoint that is 0 or whose id cannot be read is skipped and does not end the
// search. The ids compared are 32 bits wide, so a wanted id above 4294967295 matches none and
// gives 0.
midi::ObjectRef find_endpoint(std::uint64_t id, std::size_t (*count)(), midi::ObjectRef (*at)(std::size_t)) {
    const std::size_t n = count();
    for (std::size_t i = 0; i < n; ++i) {
        const midi::ObjectRef endpoint = at(i);
        std::uint32_t unique = 0;
        if (endpoint == 0 || midi::endpoint_unique_id(endpoint, &unique) != midi::kOk) continue;
        if (unique == id) return endpoint;
    }
    return 0;
}

// Owned by its Python object alone.
class ControlPort {
public:
    // An id of 0 leaves that side out: (0, 7) opens an output only. Both lookups come before
    // anything is created, so an unavailable endpoint throws with nothing to undo.
    ControlPort(std::uint64_t source_id, std::uint64_t destination_id) {
        if (source_id == 0 && destination_id == 0) throw std::invalid_argument("Choose a MIDI endpoint.");
        // The MIDI layer may ask a JACK server that does not answer (frozen)
        // for seconds: other threads run meanwhile.
        ReleasedLock released;
        const midi::ObjectRef source = source_id ? find_endpoint(source_id, midi::source_count, midi::source_at) : 0;
        const midi::ObjectRef destination =
            destination_id ? find_endpoint(destination_id, midi::destination_count, midi::destination_at) : 0;
        if ((source_id && !source) || (destination_id && !destination))
            throw std::invalid_argument("The selected MIDI endpoint is unavailable.");
        // The destructor does not run when a constructor throws, so the handler below disposes of
        // a half-built client itself, before the ring its callback writes to is destroyed.
        try {
            check(midi::client_create("Zendri stage controls", nullptr, &client));
            if (source) {
                check(midi::input_port_create(
                    client, "Surface input",
                    [this](const midi::BytePacket* packets, std::size_t count, void*) {
                        ring.receive(packets, count);
                    },
                    &input_port));
                check(midi::port_connect_source(input_port, source, this));
                this->source = source;
            }
            if (destination) {
                check(midi::output_port_create(client, "Stage output", &output_port));
                this->destination = destination;
            }
        } catch (...) {
            close();
            throw;
        }
    }
    ~ControlPort() { close(); }
    // The input callback holds this, so the object must stay at one address; with copying deleted
    // there is no implicit move either.
    ControlPort(const ControlPort&) = delete;
    ControlPort& operator=(const ControlPort&) = delete;

    // Takes at most 256 pieces a call, so a busy source cannot keep the loop running; a full ring
    // of 511 needs two calls. A 600-byte packet comes out as three tuples with one time stamp.
    py::list read() {
        py::list out;
        ControlPacketSlot slot;
        for (int i = 0; i < 256 && ring.pop(slot); ++i)
            out.append(py::make_tuple(slot.time_stamp,
                                      py::bytes(reinterpret_cast<const char*>(slot.payload.data()), slot.length)));
        return out;
    }

    // A send on another thread (it runs without the interpreter lock) ends
    // before the handles go, and one after finds none.
    void close() {
        std::lock_guard<std::mutex> hold(handles_mutex);
        if (client) midi::client_dispose(client);  // no read procedure runs after this
        // With client back at 0, a second call, such as the destructor's after an explicit close,
        // disposes of nothing.
        client = input_port = output_port = source = destination = 0;
    }

    void send(const std::string& data, std::uint64_t host_time) {
        if (data.empty() || data.size() > 4096) throw std::invalid_argument("Send 1 to 4096 MIDI bytes.");
        std::lock_guard<std::mutex> hold(handles_mutex);
        if (!destination || !output_port) throw std::runtime_error("No MIDI output is connected.");
        // The packet only points into data, which lives until this call returns.
        const midi::BytePacket packet{host_time, reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
        check(midi::send_bytes(output_port, destination, &packet, 1));
    }

    std::uint32_t dropped_count() const { return ring.dropped(); }

private:
    static void check(midi::Status status) {
        if (status != midi::kOk) midi_error(status);
    }

    ControlPacketRing ring;
    std::mutex handles_mutex;  // the handles below, between send and close
    midi::ObjectRef client = 0;
    midi::ObjectRef input_port = 0;
    midi::ObjectRef output_port = 0;
    midi::ObjectRef source = 0;
    midi::ObjectRef destination = 0;
};

}  // namespace

// close and send are bound with Released() because either may wait for handles_mutex while another
// send is still in the MIDI layer. read builds Python objects and is bound without it.
void bind_control_midi_port(py::module_& m) {
    module::Class<ControlPort, std::unique_ptr<ControlPort>>(m, "ControlMidiPort")
        .def(py::init<std::uint64_t, std::uint64_t>(), py::arg(), py::arg(), py::pos_only())
        .def("read", module::lock_free, &ControlPort::read)
        .def("close", module::lock_free, &ControlPort::close, Released())
        .def_property_readonly("dropped", module::lock_free, &ControlPort::dropped_count)
        .def("send", module::lock_free, &ControlPort::send, py::arg("data"), py::arg("host_time") = 0, Released());
}

}  // namespace zendri::bindings
