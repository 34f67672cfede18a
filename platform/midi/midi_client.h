#pragma once
// The system MIDI layer: clients, ports, sources and destinations. Endpoints
// of every backend are listed together; this build has the in-process virtual
// backend, where virtual sources and destinations made by any client of this
// process meet (stable unique ids, what tests use).
//
// Deliveries (received packets and notifications) run on the layer's delivery
// thread. Timestamps are CLOCK_MONOTONIC nanoseconds; a packet stamped in the
// future is delivered when its time comes, one stamped 0 or in the past at once.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zendri::midi {

using ObjectRef = std::uint32_t;  // 0 = none
using Status = std::int32_t;

// Integer statuses of the layer; 0 is success.
enum : Status {
    kOk = 0,
    kInvalidClient = -10830,
    kInvalidPort = -10831,
    kWrongEndpointType = -10832,
    kNoConnection = -10833,
    kUnknownEndpoint = -10834,
    kUnknownProperty = -10835,
    kWrongPropertyType = -10836,
    kNoCurrentSetup = -10837,
    kMessageSendErr = -10838,
    kServerStartErr = -10839,
    kSetupFormatErr = -10840,
    kWrongThread = -10841,
    kObjectNotFound = -10842,
    kIdNotUnique = -10843,
    kNotPermitted = -10844,
};

enum class Protocol : std::int32_t { Midi1 = 1, Midi2 = 2 };

// Notification message ids.
enum class Notice : std::int32_t { SetupChanged = 1, ObjectAdded = 2, ObjectRemoved = 3 };

struct BytePacket {  // MIDI 1.0 bytes (any length)
    std::uint64_t timestamp;
    const std::uint8_t* bytes;
    std::size_t length;
};

struct WordPacket {  // Universal MIDI Packets (whole packets)
    std::uint64_t timestamp;
    const std::uint32_t* words;
    std::size_t count;
};

struct EndpointInfo {
    std::uint32_t unique_id = 0;
    std::string name;
    std::string manufacturer;
    Protocol protocol = Protocol::Midi1;
    bool connected = false;  // some input port listens to this source, or some client sends to it
    bool is_source = false;
};

using NotifyFn = std::function<void(Notice)>;
// connection context: the pointer given when the source was connected; for a
// virtual destination it is null.
using BytesReadFn = std::function<void(const BytePacket* packets, std::size_t count, void* connection_context)>;
using WordsReadFn = std::function<void(const WordPacket* packets, std::size_t count, void* connection_context)>;

std::uint64_t host_time_ns();

Status client_create(const std::string& name, NotifyFn notify, ObjectRef* out);
// Synchronous: when it returns, no callback of the client, its ports or its
// endpoints runs any more (unless called from such a callback itself).
Status client_dispose(ObjectRef client);

// MIDI 1.0 input port: every source's data arrives as MIDI 1.0 bytes.
Status input_port_create(ObjectRef client, const std::string& name, BytesReadFn read, ObjectRef* out);
// UMP input port of the given protocol: data arrives as packets of that protocol.
Status input_port_create_ump(ObjectRef client, const std::string& name, Protocol protocol, WordsReadFn read,
                             ObjectRef* out);
// Called on the delivery thread, in order with the port's data, when the
// system of a connected source lost input from it before the layer got it.
using LostFn = std::function<void(void* connection_context)>;
Status input_port_set_loss(ObjectRef port, LostFn lost);
Status output_port_create(ObjectRef client, const std::string& name, ObjectRef* out);
Status port_dispose(ObjectRef port);
Status port_connect_source(ObjectRef port, ObjectRef source, void* connection_context);
Status port_disconnect_source(ObjectRef port, ObjectRef source);

// Sends from an output port to a destination (packets in timestamp order).
Status send_bytes(ObjectRef port, ObjectRef destination, const BytePacket* packets, std::size_t count);
Status send_words(ObjectRef port, ObjectRef destination, Protocol protocol, const WordPacket* packets,
                  std::size_t count);

// Virtual endpoints owned by a client.
Status source_create(ObjectRef client, const std::string& name, Protocol protocol, ObjectRef* out);
Status destination_create(ObjectRef client, const std::string& name, Protocol protocol, WordsReadFn read,
                          ObjectRef* out);
Status endpoint_dispose(ObjectRef endpoint);
// A virtual source emits to every port connected to it.
Status received_bytes(ObjectRef source, const BytePacket* packets, std::size_t count);
Status received_words(ObjectRef source, Protocol protocol, const WordPacket* packets, std::size_t count);
// The owner of a virtual source reports input from it lost before the layer
// got it, as a system's backend reports its ports' losses.
Status received_loss(ObjectRef source);

std::size_t source_count();
ObjectRef source_at(std::size_t index);  // 0 past the end
std::size_t destination_count();
ObjectRef destination_at(std::size_t index);
Status endpoint_info(ObjectRef endpoint, EndpointInfo* out);
Status endpoint_unique_id(ObjectRef endpoint, std::uint32_t* out);
// Messages sent to a destination that its system took but then could not
// deliver (0 for virtual destinations, which lose nothing).
Status destination_lost_messages(ObjectRef destination, std::uint64_t* out);
ObjectRef find_source(std::uint32_t unique_id);
ObjectRef find_destination(std::uint32_t unique_id);

// libjack keeps the state of one server per process: a client opened on
// another server beside the layer's JACK client turns the first one's cycles
// onto the second one's shared memory, and the process crashes. Whoever opens
// JACK clients elsewhere in the process names its server here first: the
// layer's client on another server (or on one that went) goes, with its
// endpoints, and the layer joins that server from its next listing on ("" is
// JACK's default).
// False when the client of the server left is still closing after the limit
// (that server does not answer): libjack opens no client of any server until
// that close ends, so the caller opens none meanwhile.
bool use_jack_server(const std::string& server);

// The name of the server a JACK client given `server` joins: "" is JACK's
// default, the one JACK_DEFAULT_SERVER names now or else "default". Two
// names are one server when these agree.
std::string jack_server_name(const std::string& server);

// Waits until every delivery due by now has run (tests).
void settle();

// Around a fork, for whoever keeps the process's mutexes across one in their
// nesting order: the layer's mutex is taken before the fork and given back
// after it; in the child, the layer is its own from then on (the parent's
// clients, endpoints and pending messages are not in it, and its first
// client starts its own delivery).
void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

}  // namespace zendri::midi
