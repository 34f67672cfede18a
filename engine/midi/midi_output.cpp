/*
 * Sends UMP words to the destination whose id is selected, opening the client and port on first
 * need rather than at construction. send_ump checks the words, resolves the id to an endpoint
 * under the mutex, then packs the words into event lists for the platform layer. Test destinations
 * feed what they receive into a capture buffer that the caller drains. One mutex guards the fields
 * of State, and teardown takes the handles out under it before disposing of them without it.
 */
#include "engine/midi/midi_output.h"

#include <mutex>

#include "platform/midi/midi_client.h"
#include "platform/midi/ump.h"

namespace zendri {

namespace mp = midi;

struct MidiOutput::State {
    struct TestDestination {
        std::uint64_t unique_id;
        mp::ObjectRef endpoint;
    };
    mp::ObjectRef client = 0;
    mp::ObjectRef port = 0;
    bool client_made = false;
    std::uint64_t selected = 0;
    std::vector<TestDestination> test_destinations;
    std::mutex mutex;
    std::vector<std::uint32_t> capture;

    // The caller holds the mutex. Client and port are made once and reused; if the port alone
    // fails, the client is kept, so the next call retries only the port.
    bool open_locked() {
        if (port) return true;
        if (!client) {
            if (mp::client_create("Zendri Studio Output", nullptr, &client) != mp::kOk) {
                client = 0;
                return false;
            }
            client_made = true;
        }
        if (mp::output_port_create(client, "Zendri Output", &port) != mp::kOk) {
            port = 0;
            return false;
        }
        return true;
    }
};

std::vector<MidiDestinationInfo> list_midi_destinations() {
    std::vector<MidiDestinationInfo> out;
    const std::size_t count = mp::destination_count();
    for (std::size_t i = 0; i < count; ++i) {
        const mp::ObjectRef d = mp::destination_at(i);
        mp::EndpointInfo info;
        // Unreadable endpoints are skipped, so a position in the result may differ from the
        // layer's index. Select by unique_id, not by position.
        if (d == 0 || mp::endpoint_info(d, &info) != mp::kOk) continue;
        out.push_back({info.unique_id, info.name, info.manufacturer});
    }
    return out;
}

MidiOutput::MidiOutput() : state_(std::make_unique<State>()) {}
MidiOutput::~MidiOutput() { close(); }

std::vector<MidiDestinationInfo> MidiOutput::list_destinations() const { return list_midi_destinations(); }

void MidiOutput::set_destination(std::uint64_t unique_id) {
    std::lock_guard lock(state_->mutex);
    state_->selected = unique_id;
}

std::uint64_t MidiOutput::selected_destination() const {
    std::lock_guard lock(state_->mutex);
    return state_->selected;
}

bool MidiOutput::send_ump(const std::vector<std::uint32_t>& words) {
    if (words.empty() || words.size() > 65536) return false;
    // Check that the packets come out whole before anything is sent: {0x40903C00} announces two
    // words, so 0 + 2 > 1 refuses the call.
    for (std::size_t i = 0; i < words.size();) {
        const std::size_t n = mp::ump_size(words[i]);
        if (i + n > words.size()) return false;
        i += n;
    }
    // The port and the destination are taken under the mutex and the send made
    // without it: a JACK destination is reached by asking its server, which may
    // not answer for seconds, and the selection's readers wait for this mutex.
    // A close meanwhile leaves the port unknown to the layer, which refuses it.
    mp::ObjectRef port = 0;
    mp::ObjectRef destination = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->open_locked()) return false;
        bool is_test = false;
        for (const auto& t : state_->test_destinations)
            if (t.unique_id == state_->selected) {
                if (t.endpoint == 0) return false;
                destination = t.endpoint;
                is_test = true;
                break;
            }
        // The layer looks ids up in 32 bits. Without the range check a larger id would be cut down
        // and could match another destination: 0x100000005 would become 5.
        if (!is_test && state_->selected <= 0xFFFFFFFFull)
            destination = mp::find_destination(static_cast<std::uint32_t>(state_->selected));
        if (destination == 0 || state_->selected == 0) return false;
        port = state_->port;
    }
    // The packets point into words instead of copying them, so the caller's vector must stay
    // unchanged until the last send returns.
    std::vector<mp::WordPacket> packets;
    // Event lists of 2048 bytes: an 8-byte header, then per packet a 12-byte
    // header and its words; a full list goes out before the next begins.
    const std::uint64_t now = mp::host_time_ns();
    std::size_t used = 8;
    for (std::size_t i = 0; i < words.size();) {
        const std::size_t n = mp::ump_size(words[i]);
        // A two-word packet takes 20 bytes, so 102 of them fill a list exactly (8 + 102 * 20 =
        // 2048) and the 103rd starts the next. If a later list is refused the result is false,
        // although the earlier ones have gone out.
        if (used + 12 + 4 * n > 2048) {
            if (mp::send_words(port, destination, mp::Protocol::Midi2, packets.data(), packets.size()) != mp::kOk)
                return false;
            packets.clear();
            used = 8;
        }
        packets.push_back({now, words.data() + i, n});
        used += 12 + 4 * n;
        i += n;
    }
    return mp::send_words(port, destination, mp::Protocol::Midi2, packets.data(), packets.size()) == mp::kOk;
}

std::uint64_t MidiOutput::create_ump_test_destination(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    if (!state_->open_locked() || !state_->client_made) return 0;
    State* s = state_.get();
    mp::ObjectRef ep = 0;
    // The receiver holds a plain pointer to State and locks its mutex, so State must outlive the
    // endpoint. The destructor calls close, which disposes of the endpoints before state_ is
    // released.
    const auto receive = [s](const mp::WordPacket* packets, std::size_t count, void*) {
        std::lock_guard guard(s->mutex);
        for (std::size_t p = 0; p < count; ++p)
            s->capture.insert(s->capture.end(), packets[p].words, packets[p].words + packets[p].count);
    };
    if (mp::destination_create(state_->client, name, mp::Protocol::Midi2, receive, &ep) != mp::kOk) return 0;
    std::uint32_t id = 0;
    mp::endpoint_unique_id(ep, &id);
    state_->test_destinations.push_back({id, ep});
    return id;
}

void MidiOutput::destroy_ump_test_destinations() {
    std::vector<State::TestDestination> taken;
    {
        std::lock_guard lock(state_->mutex);
        taken.swap(state_->test_destinations);
        state_->capture.clear();
    }
    // Disposed of without the mutex, since a receiver still running needs it to finish.
    for (const auto& t : taken) mp::endpoint_dispose(t.endpoint);
}

std::vector<std::uint32_t> MidiOutput::drain_ump_test_capture() {
    std::lock_guard lock(state_->mutex);
    std::vector<std::uint32_t> out;
    out.swap(state_->capture);
    return out;
}

void MidiOutput::close() {
    std::vector<State::TestDestination> taken;
    mp::ObjectRef client = 0, port = 0;
    {
        std::lock_guard lock(state_->mutex);
        taken.swap(state_->test_destinations);
        client = state_->client;
        port = state_->port;
        // Zeroed handles make a second close do nothing and let a later send_ump open a new client
        // and port. The selected id is kept.
        state_->client = state_->port = 0;
        state_->client_made = false;
        state_->capture.clear();
    }
    for (const auto& t : taken) mp::endpoint_dispose(t.endpoint);
    if (port) mp::port_dispose(port);
    if (client) mp::client_dispose(client);
}

}  // namespace zendri
