// MIDI input on the audio thread: live monitoring through the tracks'
// instruments, sample-accurate capture into per-track takes and a visual-only
// ring, and the controller-state snapshot of the input's sources.
#include <array>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "engine/control/native_backend.h"
#include "engine/core/audio_engine.h"
#include "engine/hosting/plugin_node.h"
#include "engine/live/live_rig.h"
#include "engine/sampler/sfizz_node.h"

namespace zendri {

namespace {

bool capturable(const MidiInEvent& e) {
    if (e.word_count != 0) return true;
    if (e.kind == 2 || (e.kind == 3 && e.index2 == 74)) return true;
    const int hi = e.status & 0xF0;
    return (hi >= 0x80 && hi <= 0xB0) || hi == 0xD0 || hi == 0xE0;
}

CapturedMidiEvent captured(const MidiInEvent& e, std::int64_t position, std::int64_t cycle) {
    CapturedMidiEvent c;
    c.source_id = e.source_id;
    c.group = e.group;
    c.words[0] = e.words[0];
    c.words[1] = e.words[1];
    c.word_count = e.word_count;
    c.sample_pos = position;
    c.value32 = e.value32;
    c.status = e.status;
    c.data1 = e.data1;
    c.data2 = e.data2;
    c.cycle = static_cast<std::uint8_t>(cycle & 0xFF);
    c.kind = e.kind;
    c.index2 = e.index2;
    return c;
}

constexpr std::size_t kSpareChunks = 8;

bool native_instrument(const PluginNode* node) {
    return node && node->format == PluginFormat::Native && node->is_instrument;
}

}  // namespace

std::size_t AudioEngine::midi_host_time_to_offset(std::uint64_t event_time, std::uint64_t block_time,
                                                  std::size_t frames) const {
    if (frames == 0 || event_time == 0 || block_time == 0 || !(device_.host_tick_seconds > 0.0)) return 0;
    const double delta = event_time >= block_time ? static_cast<double>(event_time - block_time)
                                                  : -static_cast<double>(block_time - event_time);
    const double offset = std::round(device_.host_tick_seconds * delta * device_.sample_rate);
    if (offset <= 0.0) return 0;
    return static_cast<std::size_t>(std::min(offset, static_cast<double>(frames - 1)));
}

bool AudioEngine::should_monitor_track(std::size_t track) const {
    const std::uint8_t mode = recording_.monitor_mode(track);
    if (mode == 0) return false;
    const bool armed = recording_.armed(track);
    if (mode == 2) return true;
    return armed && (!transport->is_playing || midi_capture_active.load(std::memory_order_acquire));
}

// Appends to a track's take; a full list is swapped for a spare one.
template <typename Spares, typename Filled>
static bool append_take(std::vector<CapturedMidiEvent>& list, Spares& spares, Filled& filled,
                        std::atomic<std::uint32_t>& size, std::size_t track, const CapturedMidiEvent& event) {
    if (list.size() >= list.capacity()) {
        std::vector<CapturedMidiEvent>* spare = nullptr;
        if (filled.full() || !spares.pop(spare)) return false;
        list.swap(*spare);  // the spare now holds the full list
        filled.push({static_cast<std::uint32_t>(track), spare});
    }
    list.push_back(event);
    size.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void AudioEngine::process_midi_input(std::size_t frames) {
    controller_links.begin_block(*this, frames);
    LiveRig* const rig = live_.block_rig();
    if (rig && rig->release_request.exchange(false, std::memory_order_acq_rel)) release_live_rig_source(0);
    if (!midi_input) return;

    const int n = std::min(mixer_.active_track_count(), kMaxTracks);
    midi_output_flag = midi_out_router.is_active() || midi_out_router.has_live();
    const std::int32_t filter = midi_input->channel_filter.load(std::memory_order_acquire);
    if (filter != midi_channel_filter_seen) {
        if (rig) release_live_rig_source(0);
        silence_input_monitors();
        if (midi_output_flag) midi_out_router.end_live_all();
        midi_channel_filter_seen = filter;
    }

    std::uint64_t removed = 0;
    for (int i = 0; i < 128 && midi_input->pop_removed_source(removed); ++i) {
        if (rig) release_live_rig_source(removed);
        midi_source_state->forget(removed);
        controller_links.forget(*this, removed);
        for (PluginNode* instrument : plugins_.track_instruments())
            if (native_instrument(instrument)) native_release_source(*instrument, removed);
    }
    if (midi_input->consume_overflow()) {
        // Lost input may hold a note-off: what monitoring plays now would hang.
        if (rig) release_live_rig_source(0);
        silence_input_monitors();
        for (PluginNode* instrument : plugins_.track_instruments())
            if (native_instrument(instrument)) native_release_source(*instrument, 0);
    }

    monitored_tracks.clear();
    for (int j = 0; j < n; ++j) {
        const auto index = static_cast<std::size_t>(j);
        const bool monitored = rig ? (j <= 63 && (rig->instrument_tracks() >> j & 1))
                                   : should_monitor_track(index);
        if (!monitored && midi_output_flag) midi_out_router.end_live(j);
        PluginNode* instrument = plugins_.track_instrument(index);
        if (native_instrument(instrument) && native_monitor_active(*instrument, monitored)) {
            // Monitoring just began: the instrument hears the sources' current controllers first.
            midi_source_state->for_each_in_order([&](const MidiInEvent& e) {
                if (!controller_links.consumes(e, midi_source_state->mpe_member(e))) native_midi(*instrument, e, 0);
            });
        }
        if (monitored) monitored_tracks.push_back(j);
    }

    capture_tracks.clear();
    if (midi_capture_active.load(std::memory_order_acquire) && transport->is_playing && !transport->count_in_hold)
        for (int j = 0; j < n; ++j)
            if (recording_.armed(static_cast<std::size_t>(j)) &&
                static_cast<std::size_t>(j) < captured_midi.size())
                capture_tracks.push_back(j);

    if (!capture_tracks.empty() && midi_capture_snapshot_pending.exchange(false, std::memory_order_acq_rel)) {
        const std::int64_t position = std::max(transport->position_samples, midi_capture_start_sample);
        midi_source_state->for_each_in_order([&](const MidiInEvent& e) {
            if (controller_links.consumes(e, midi_source_state->mpe_member(e))) return;
            for (std::int32_t t : capture_tracks)
                if (!append_take(captured_midi[t], *capture_spares, *capture_filled, capture_sizes[t],
                                 static_cast<std::size_t>(t), captured(e, position, midi_capture_cycle)))
                    capture_events_dropped.fetch_add(1, std::memory_order_relaxed);
        });
    }

    const bool second_part = count_in.after_count_in() != 0;
    midi_block_time = count_in.split_host_ticks() != 0 ? count_in.split_host_ticks() : now_host_ticks();
    midi_block_frames = count_in.split_block_frames() != 0 ? static_cast<std::size_t>(count_in.split_block_frames()) : frames;
    if (second_part) {
        const std::size_t held = midi_held_back_count;
        midi_held_back_count = 0;
        for (std::size_t i = 0; i < held; ++i) handle_midi_in_event(midi_held_back[i].event, midi_held_back[i].offset);
        return;
    }
    MidiInEvent event;
    for (int i = 0; i < 64 && midi_input->pop_event(event); ++i) handle_midi_in_event(event, -1);
    for (int i = 0; i < 64 && midi_input->pop_ump_event(event); ++i) handle_midi_in_event(event, -1);
}

void AudioEngine::handle_midi_in_event(const MidiInEvent& event, std::int64_t held_offset) {
    if (event.stale()) return;
    std::size_t offset;
    if (held_offset >= 0) {
        offset = static_cast<std::size_t>(held_offset);
    } else {
        offset = midi_host_time_to_offset(event.host_time, midi_block_time, midi_block_frames);
        if (count_in.in_count_in() && count_in.split_block_frames() != 0 && offset >= count_in.count_in_frames()) {
            if (midi_held_back_count < midi_held_back.size())
                midi_held_back[midi_held_back_count++] = {event, static_cast<std::int64_t>(offset - count_in.count_in_frames())};
            else
                midi_held_back_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    midi_events_seen.fetch_add(1, std::memory_order_relaxed);
    const std::int32_t filter = midi_channel_filter_seen;
    const int channel = event.status & 0x0F;
    const bool mpe = midi_source_state->mpe_member(event);
    if ((filter < 0 || channel == filter) && controller_links.process(*this, event, offset, mpe)) return;
    if (!midi_source_state->update(event)) midi_state_overflows.fetch_add(1, std::memory_order_relaxed);
    if (monitored_tracks.empty() && capture_tracks.empty()) return;
    if (filter >= 0 && channel != filter) return;

    std::uint64_t mask = ~0ull;
    LiveRig* const rig = live_.block_rig();
    if (rig) {
        rig->follow(live_.block_player(), offset);
        mask = rig->destinations(event);
    }
    const auto in_mask = [&](std::int32_t t) { return !rig || (t <= 63 && (mask >> t & 1)); };

    const auto route_exclusive = [&](std::int32_t t) {
        if (!midi_output_flag) return false;
        const std::uint32_t word = midi_out_router.route_words[static_cast<std::size_t>(t)].load(std::memory_order_acquire);
        return (word & 3u) == 3u;
    };
    if (event.word_count != 0) {
        for (std::int32_t t : monitored_tracks) {
            if (!in_mask(t) || route_exclusive(t)) continue;
            const auto index = static_cast<std::size_t>(t);
            if (native_instrument(plugins_.track_instrument(index)))
                native_midi(*plugins_.track_instrument(index), event, offset);
        }
    }

    const int hi = event.status & 0xF0;
    if (event.word_count == 0 && (event.kind == 0 || event.kind == 1) && hi >= 0x80 && hi <= 0xE0) {
        ScheduledEvent se;
        switch (hi) {
            case 0x80: se.type = EventType::NoteOff; break;
            case 0x90: se.type = event.data2 == 0 ? EventType::NoteOff : EventType::NoteOn; break;
            case 0xA0: se.type = EventType::PolyAftertouch; break;
            case 0xB0: se.type = EventType::CC; break;
            case 0xC0: se.type = EventType::ProgramChange; break;
            case 0xD0: se.type = EventType::ChannelAftertouch; break;
            default: se.type = EventType::PitchBend; break;
        }
        se.channel = static_cast<std::uint8_t>(channel);
        se.data1 = event.data1;
        se.data2 = event.data2;
        se.note_id = -1;
        se.source_id = event.source_id;
        se.group = event.group;
        se.precise_value = -1.0;
        se.controller_lane_default = -1;
        for (std::int32_t t : monitored_tracks) {
            if (!in_mask(t)) continue;
            se.track_index = t;
            if (midi_output_flag && midi_out_router.route_live_event(t, se)) continue;
            const auto index = static_cast<std::size_t>(t);
            if (native_instrument(plugins_.track_instrument(index)))
                native_midi(*plugins_.track_instrument(index), event, offset);
            else if (plugins_.track_instrument(index))
                plugins_.track_instrument(index)->handle_event(se, offset, false);
            else if (index < track_samplers.size() && track_samplers[index])
                track_samplers[index]->handle_event(se, offset, false);
        }
    }

    if (capture_tracks.empty() || !capturable(event)) return;
    const std::int64_t position = transport->position_samples + static_cast<std::int64_t>(offset);
    if (position < midi_capture_start_sample) return;
    const CapturedMidiEvent c = captured(event, position, midi_capture_cycle);
    for (std::int32_t t : capture_tracks) {
        if (!in_mask(t)) continue;
        if (!append_take(captured_midi[t], *capture_spares, *capture_filled, capture_sizes[t],
                         static_cast<std::size_t>(t), c))
            capture_events_dropped.fetch_add(1, std::memory_order_relaxed);
        if (!live_midi_ring->push({static_cast<std::uint32_t>(t), position, event.status, event.data1, event.data2}))
            live_midi_events_dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void AudioEngine::midi_capture_loop_wrapped() {
    if (!midi_capture_active.load(std::memory_order_acquire)) return;
    ++midi_capture_cycle;
    midi_capture_snapshot_pending.store(true, std::memory_order_release);
}

// Control side: keeps spare chunks ready for the audio thread and collects
// the filled ones, so a take grows past its first list without a lock.
void AudioEngine::keep_filled_take(const FilledChunk& filled) {
    if (filled.track >= captured_midi_done.size()) captured_midi_done.resize(filled.track + 1);
    auto& done = captured_midi_done[filled.track];
    done.insert(done.end(), filled.chunk->begin(), filled.chunk->end());
    filled.chunk->clear();
    // A spare must hold a full chunk: the audio thread appends to it without
    // growing it.
    if (filled.chunk->capacity() < kCaptureReserve) filled.chunk->reserve(kCaptureReserve);
    capture_spares->push(filled.chunk);  // its capacity is kept: a spare again
}

void AudioEngine::service_midi_takes() {
    std::lock_guard lock(midi_take_mutex);
    FilledChunk filled;
    while (capture_filled->pop(filled)) keep_filled_take(filled);
    std::size_t spares = capture_spares->size();
    while (spares < kSpareChunks) {
        auto chunk = std::make_unique<CaptureChunk>();
        chunk->reserve(kCaptureReserve);
        if (!capture_spares->push(chunk.get())) break;
        capture_chunk_pool.push_back(std::move(chunk));
        ++spares;
    }
}

void AudioEngine::start_midi_capture(std::int64_t capture_start_sample) {
    const bool was_active = midi_capture_active.exchange(false, std::memory_order_acq_rel);
    if (device_.stream && is_running()) {
        const std::uint64_t epoch = callback_epoch.load(std::memory_order_acquire);
        const auto start = std::chrono::steady_clock::now();
        while (!(command_queue_empty() && callback_epoch.load(std::memory_order_acquire) >= epoch + 2)) {
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(500)) {
                midi_capture_active.store(was_active, std::memory_order_release);
                throw std::runtime_error("Audio callback did not quiesce; MIDI capture unchanged");
            }
            std::this_thread::yield();
        }
    } else {
        flush_command_queue();
    }
    // The stream is quiet (or the gate closed a full block ago): the takes are ours.
    stop_midi_take_service();
    midi_capture_start_sample = capture_start_sample;
    midi_capture_cycle = 0;
    const auto tracks = static_cast<std::size_t>(kMaxTracks);
    {
        std::lock_guard lock(midi_take_mutex);
        FilledChunk filled;
        while (capture_filled->pop(filled)) {
            filled.chunk->clear();
            capture_spares->push(filled.chunk);
        }
        captured_midi_done.assign(tracks, {});
    }
    if (captured_midi.size() < tracks) captured_midi.resize(tracks);
    // Lists are reserved for the tracks in use only (kCaptureReserve events
    // each); a track beyond them takes a spare chunk at its first event.
    const auto in_use = static_cast<std::size_t>(std::clamp(mixer_.active_track_count(), 0, kMaxTracks));
    for (std::size_t t = 0; t < captured_midi.size(); ++t) {
        auto& list = captured_midi[t];
        list.clear();
        if (t < in_use && list.capacity() < kCaptureReserve) {
            std::vector<CapturedMidiEvent> fresh;
            fresh.reserve(kCaptureReserve);
            list.swap(fresh);
        }
        if (t < tracks) capture_sizes[t].store(0, std::memory_order_relaxed);
    }
    service_midi_takes();
    LiveCapturedMidiEvent skipped;
    while (live_midi_ring->pop(skipped)) {
    }
    midi_take_service_stop.store(false, std::memory_order_release);
    midi_take_service = std::thread([this] {
        while (!midi_take_service_stop.load(std::memory_order_acquire)) {
            service_midi_takes();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    midi_capture_snapshot_pending.store(true, std::memory_order_release);
    midi_capture_active.store(true, std::memory_order_release);
}

void AudioEngine::stop_midi_capture() {
    midi_capture_active.store(false, std::memory_order_release);
    silence_input_monitors();
    stop_midi_take_service();
}

void AudioEngine::stop_midi_take_service() {
    if (!midi_take_service.joinable()) return;
    midi_take_service_stop.store(true, std::memory_order_release);
    midi_take_service.join();
}

std::vector<CapturedMidiEvent> AudioEngine::drain_captured_midi(std::size_t track_index) {
    // Nothing allocates under the graph lock: the lock only covers taking the
    // chunks the audio thread has filled (pointers, into a fixed array) and
    // exchanging the track's open list for one reserved beforehand. The
    // copying happens after the lock, in the order the events were taken.
    service_midi_takes();
    std::vector<CapturedMidiEvent> open;
    open.reserve(kCaptureReserve);
    std::array<FilledChunk, 256> filled;
    std::size_t filled_count = 0;
    {
        GraphLockHold hold(*this, GraphLockReason::RecordingEdge, "drain_captured_midi");
        std::lock_guard lock(midi_take_mutex);
        while (filled_count < filled.size() && capture_filled->pop(filled[filled_count])) ++filled_count;
        if (track_index < captured_midi.size()) captured_midi[track_index].swap(open);
        if (track_index < static_cast<std::size_t>(kMaxTracks)) capture_sizes[track_index].store(0, std::memory_order_relaxed);
    }
    std::vector<CapturedMidiEvent> out;
    {
        std::lock_guard lock(midi_take_mutex);
        for (std::size_t i = 0; i < filled_count; ++i) keep_filled_take(filled[i]);
        if (track_index < captured_midi_done.size()) out.swap(captured_midi_done[track_index]);
    }
    out.insert(out.end(), open.begin(), open.end());
    return out;
}

std::vector<LiveCapturedMidiEvent> AudioEngine::drain_live_midi_events(std::size_t max_events) {
    std::vector<LiveCapturedMidiEvent> out;
    const std::size_t limit = std::min<std::size_t>(max_events, 256);
    LiveCapturedMidiEvent e;
    while (out.size() < limit && live_midi_ring->pop(e)) out.push_back(e);
    return out;
}

std::size_t AudioEngine::captured_event_count(std::size_t track_index) const {
    if (track_index >= static_cast<std::size_t>(kMaxTracks)) return 0;
    return capture_sizes[track_index].load(std::memory_order_relaxed);
}

std::uint64_t AudioEngine::midi_input_failures() const {
    return (midi_input ? midi_input->failures() : 0) +
           static_cast<std::uint64_t>(midi_state_overflows.load(std::memory_order_relaxed));
}

void AudioEngine::silence_input_monitors() {
    const int n = std::min(mixer_.active_track_count(), kMaxTracks);
    for (int i = 0; i < n; ++i) {
        const auto t = static_cast<std::size_t>(i);
        const bool armed = recording_.armed(t);
        const bool always = recording_.monitor_mode(t) == 2;
        if (!armed && !always) continue;
        if (native_instrument(plugins_.track_instrument(t))) {
            native_release_source(*plugins_.track_instrument(t), 0);
        } else if (plugins_.track_instrument(t)) {
            plugins_.track_instrument(t)->end_sounding_notes(0, PluginNode::EndNotes::Panic);
        } else if (t < track_samplers.size() && track_samplers[t]) {
            track_samplers[t]->all_sound_off();
            if (t < effect_samplers.size() && effect_samplers[t]) effect_samplers[t]->all_sound_off();
        }
    }
}

void AudioEngine::silence_sfizz_nodes_rt() {
    if (preview_sampler) preview_sampler->all_sound_off_faded();
    for (const auto& s : track_samplers)
        if (s) s->all_sound_off_faded();
    for (const auto& s : effect_samplers)
        if (s) s->all_sound_off_faded();
}

}  // namespace zendri
