#pragma once
// What the ALSA backend's reader does with the events waiting at the layer's
// input port, apart from the sequencer itself, so the paths the kernel rarely
// takes (its input pool running over) can be driven without a sequencer.
#include <alsa/asoundlib.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/midi/port_backend.h"

namespace zendri::midi {

struct AlsaInput {
    // snd_seq_event_input on the backend's sequencer.
    std::function<int(snd_seq_event_t**)> read;
    // The "client:port" name the backend lists a port by.
    std::function<std::string(int client, int port)> name_of;
    snd_midi_event_t* decoder = nullptr;
    // The source ports listened to, guarded with the sequencer by `mutex`.
    const std::set<std::pair<int, int>>* listening = nullptr;
    std::mutex* mutex = nullptr;
};

// Takes every event waiting and delivers it (outside the lock). A read that
// finds the input pool ran over (-ENOSPC) delivers a loss to every port
// listened to, as the sequencer does not say whose events went. True when
// ports came, went or changed.
bool drain_alsa_input(const AlsaInput& in, const PortBackend::Received& received);

}  // namespace zendri::midi
