#pragma once
// State the routed output's control side, audio thread and output thread share.
#include <semaphore.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/midi/midi_out_router.h"
#include "platform/midi/midi_client.h"
#include "platform/process/process_thread.h"

namespace zendri {

struct DestinationState {
    midi::ObjectRef endpoint = 0;
    std::uint64_t seen_unique_id = 0;  // the destination this state's notes and endpoint belong to
    std::uint64_t retry_time = 0;
    std::uint64_t last_time = 0;
    std::uint64_t held[16][2] = {};
    std::uint16_t sustain_mask = 0;
    std::uint16_t bend_mask = 0;
    std::uint16_t touched_mask = 0;
    std::int32_t program_memory[16];
    std::uint8_t epoch = 0;  // hand-over count of the slot when this state took it
    // The endpoint's count of messages its system took and then lost, as last
    // seen (for `lost_endpoint`; compared each pass).
    midi::ObjectRef lost_endpoint = 0;
    std::uint64_t lost_seen = 0;

    DestinationState() { reset(); }
    void reset();
};

// The program set word of a route (program, bank MSB, bank LSB when present); 0 for none.
std::uint32_t program_set_word(const MidiOutRoute& route);

struct MidiOutRouter::Shared {
    static constexpr std::size_t kQueueSize = 8192;
    static constexpr int kSlots = 32;
    // Internal request: a slot now belongs to another destination.
    static constexpr std::uint8_t kSlotHandover = 0x80;
    // A slot word holds the destination's unique id (a 32-bit endpoint id
    // widened) and, in its top byte, the slot's hand-over count, so that the
    // output thread reads both at once. Route words and the queue entries the
    // audio thread makes from them carry the same count (route word bits
    // 24-31, entry channel bits 8-15): an entry made after a hand-over names
    // the new destination even when it is drained before the control request.
    static constexpr int kEpochShift = 56;
    static constexpr std::uint64_t kIdMask = (std::uint64_t{1} << kEpochShift) - 1;
    static std::uint64_t slot_word(std::uint64_t unique_id, std::uint8_t epoch) {
        return (unique_id & kIdMask) | std::uint64_t{epoch} << kEpochShift;
    }

    MidiOutRouter* router = nullptr;
    double ns_per_tick = 1.0;
    std::unique_ptr<MidiOutQueueEntry[]> queue;
    std::atomic<MidiOutQueueEntry*> queue_view{nullptr};  // what the audio thread sees
    std::atomic<std::uint32_t> write{0}, read{0};
    std::atomic<std::uint8_t> pending{0}, overflow{0};

    std::atomic<std::uint64_t> queued{0}, sent{0}, dropped{0}, late{0}, max_late_ns{0}, send_errors{0}, releases{0},
        watchdog_releases{0}, max_wake_ns{0};
    std::atomic<std::int64_t> min_lead_ns{-1};
    std::atomic<std::uint64_t> wake_stamp{0};
    std::atomic<std::uint32_t> sounding_published{0};

    mutable std::mutex mutex;  // the router mutex
    std::vector<MidiOutRoute> route_table;
    std::vector<std::uint8_t> slot_list;
    struct SlotRecord {
        std::uint64_t unique_id = 0;
        std::int32_t use_count = 0;
        std::uint64_t release_stamp = 0;
        std::uint8_t epoch = 0;
    } slot_records[kSlots];
    std::uint64_t release_counter = 0;
    std::vector<std::pair<std::uint64_t, double>> port_offsets;
    std::vector<MidiOutRequest> requests;
    std::atomic<std::uint64_t> flush_requested{0}, flush_done{0};
    std::atomic<std::uint64_t> slot_ids[kSlots] = {};  // slot words, 0 = free
    std::atomic<std::int64_t> slot_offsets[kSlots] = {};
    ProcessThread thread;
    std::atomic<std::uint8_t> stop{0}, running{0};
    sem_t semaphore;
    bool semaphore_made = false;
    midi::ObjectRef client = 0, port = 0;

    std::mutex test_mutex;
    struct TestDestination {
        std::uint64_t unique_id;
        midi::ObjectRef endpoint;
        std::shared_ptr<std::atomic<std::uint64_t>> cell;
    };
    std::vector<TestDestination> test_destinations;
    std::mutex capture_mutex;
    std::vector<MidiOutCapture> capture;

    // Output thread only.
    DestinationState states[kSlots];
    std::vector<std::uint32_t> list_words;
    std::vector<std::uint64_t> list_times;
    std::uint8_t list_slot = 0;
    std::int64_t sounding = 0;

    void signal() {
        if (semaphore_made) sem_post(&semaphore);
    }
    std::uint64_t now() const { return midi::host_time_ns(); }
    std::int64_t ms_to_ticks(double ms) const;
    // A request about one slot's destination: it carries the slot's hand-over
    // count (bits 24-31), so the output thread sends it to the destination the
    // slot held when it was posted. Under the router mutex.
    MidiOutRequest slot_request(std::uint8_t code, std::uint8_t slot, std::uint8_t channel = 0,
                                std::uint32_t word = 0) const;

    // Output thread.
    void thread_main();
    void drain_queue();
    void drain_requests();
    void send_pending();
    void append_word(std::uint8_t slot, std::uint32_t word, std::uint64_t time);
    void track_outgoing(DestinationState& state, std::uint32_t word);
    void release_channel(DestinationState& state, std::uint8_t slot, unsigned channel, std::uint64_t time,
                         bool panic);
    void release_held(std::uint64_t time, bool panic);
    void send_program_set(std::uint8_t slot, unsigned channel, std::uint32_t word, std::uint64_t time, bool force);
    void send_bend_range(std::uint8_t slot, unsigned channel, std::int32_t range);
    std::uint64_t schedule(std::uint8_t slot, std::uint64_t time);
    void sync_slot(std::uint8_t slot);
    void hand_over_slot(std::uint8_t slot, std::uint64_t word);
    // For a queue entry or request made with the slot's hand-over count
    // `epoch`: whether it goes out (the slot handed over first when it names
    // the slot's new destination). One for a destination replaced since is
    // void: the hand-over released what that destination held. Lost messages
    // among them count as dropped when `count` is set.
    bool take_slot(std::uint8_t slot, std::uint8_t epoch, bool count);
    void copy_routes(std::vector<MidiOutRoute>& table, std::vector<std::uint8_t>& slots,
                     std::vector<std::uint8_t>& epochs) const;
    midi::ObjectRef resolve_destination(std::uint64_t unique_id);
    void publish_sounding();
    // Messages a destination's system lost after taking them were counted as
    // sent: they move to send_errors.
    void account_lost_output();
};

}  // namespace zendri
