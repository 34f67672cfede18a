// MIDI input on the audio thread: live monitoring through the tracks'
// instruments, sample-accurate capture into per-track takes and a visual-only
// ring, and the controller-state snapshot of the input's sources.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "engine/control/native_backend.h"
#include "engine/core/audio_engine.h"
#include "engine/core/callback_wait.h"
#include "engine/graph/control_mutex_released.h"
#include "engine/hosting/plugin_node.h"
#include "engine/live/live_rig.h"
#include "engine/midi/midi_output.h"
#include "engine/sampler/sfizz_node.h"

namespace zendri {

// Carries incoming MIDI from the input port to instruments and takes, one block at a time.
// process_midi_input first serves releases (rig request, filter change, removed sources, lost
// input), then rebuilds the monitored and captured track lists, and then feeds events to
// handle_midi_in_event, which relies on those lists, the stored filter and the block placement. An
// event passes the controller links, then the monitored tracks, then the captured ones. From the
// control side, start_midi_capture and stop_midi_capture steer this through the takes' gate,
// closing it before they touch the takes.
EngineMidi::EngineMidi(std::size_t max_tracks) : takes_(max_tracks) {
    monitored_tracks_.reserve(max_tracks);
    capture_tracks_.reserve(max_tracks);
}

EngineMidi::~EngineMidi() = default;

void EngineMidi::open_ports() {
    input_ = std::make_unique<MidiInput>();
    output_ = std::make_unique<MidiOutput>();
}

void EngineMidi::close_ports() {
    takes_.stop_service();
    output_.reset();
    input_.reset();
}

void EngineMidi::close_input() {
    if (input_) input_->close();
}

// Once close_ports has destroyed the input, its share reads as 0, so the total can fall back to
// the source-state overflows alone.
std::uint64_t EngineMidi::input_failures() const {
    return (input_ ? input_->failures() : 0) +
           static_cast<std::uint64_t>(state_overflows_.load(std::memory_order_relaxed));
}

// With ticks of 1 ns at 48000 Hz, an event 1,000,000 ticks into the block lands on frame 48; in a
// block of 32 frames it is clamped to 31.
std::size_t EngineMidi::host_time_to_offset(std::uint64_t event_time, std::uint64_t block_time, std::size_t frames,
                                            double host_tick_seconds, double sample_rate) {
    // The negated comparison also rejects a NaN tick length, and the frames check keeps frames - 1
    // below from wrapping.
    if (frames == 0 || event_time == 0 || block_time == 0 || !(host_tick_seconds > 0.0)) return 0;
    // The smaller time is subtracted from the larger because the unsigned difference would wrap
    // for an event before the block; the sign is put back in double.
    const double delta = event_time >= block_time ? static_cast<double>(event_time - block_time)
                                                  : -static_cast<double>(block_time - event_time);
    const double offset = std::round(host_tick_seconds * delta * sample_rate);
    if (offset <= 0.0) return 0;
    // The clamp happens in double, before the cast, so a far-off event time cannot overflow the
    // integer conversion.
    return static_cast<std::size_t>(std::min(offset, static_cast<double>(frames - 1)));
}

namespace {

// Word events pass whatever their status. For the rest the high nibble decides: 0x95 masks to 0x90
// and is kept, while 0xC5 masks to 0xC0, a program change, and is left out of takes unless its
// kind already let it through.
bool capturable(const MidiInEvent& e) {
    if (e.word_count != 0) return true;
    if (e.kind == 2 || (e.kind == 3 && e.index2 == 74)) return true;
    const int hi = e.status & 0xF0;
    return (hi >= 0x80 && hi <= 0xB0) || hi == 0xD0 || hi == 0xE0;
}

// Null gives false, so callers can pass a track's instrument without checking it first.
bool native_instrument(const PluginNode* node) {
    return node && node->format == PluginFormat::Native && node->is_instrument;
}

}  // namespace

std::size_t AudioEngine::midi_host_time_to_offset(std::uint64_t event_time, std::uint64_t block_time,
                                                  std::size_t frames) const {
    return EngineMidi::host_time_to_offset(event_time, block_time, frames, device_.host_tick_seconds(),
                                           sample_rate());
}

// Mode 0 is silent and mode 2 always sounds, armed or not. Any other mode needs the track armed
// and either a stopped transport or an open capture gate, so an armed track goes quiet during
// plain playback.
bool AudioEngine::should_monitor_track(std::size_t track) const {
    const std::uint8_t mode = recording_.monitor_mode(track);
    if (mode == 0) return false;
    const bool armed = recording_.armed(track);
    if (mode == 2) return true;
    return armed && (!transport->is_playing || midi_.takes().active());
}

void AudioEngine::process_midi_input(std::size_t frames) {
    ControllerLinks& links = midi_.controller_links();
    links.begin_block(*this, frames);
    LiveRig* const rig = live_.block_rig();
    // The exchange takes the request as it reads it, so one request causes one release. This and
    // the links' begin_block run even when there is no input port.
    if (rig && rig->release_request.exchange(false, std::memory_order_acq_rel)) release_live_rig_source(0);
    if (!midi_.input()) return;
    MidiInput& input = *midi_.input();
    MidiSourceState& sources = midi_.sources();
    MidiOutRouter& router = midi_.out_router();
    MidiTakes& takes = midi_.takes();

    const int n = std::min(mixer_.active_track_count(), kMaxTracks);
    // Decided once here and read back for each event, so all events of the block are routed by the
    // same answer.
    midi_.set_routes_output(router.is_active() || router.has_live());
    const bool routes_output = midi_.routes_output();
    const std::int32_t filter = input.channel_filter.load(std::memory_order_acquire);
    // Notes are released before the new filter takes effect. With a change from channel 0 to 3,
    // the note-off of a key still held on channel 0 would be filtered out and the note would hang.
    if (filter != midi_.channel_filter()) {
        if (rig) release_live_rig_source(0);
        silence_input_monitors();
        if (routes_output) router.end_live_all();
        midi_.set_channel_filter(filter);
    }

    std::uint64_t removed = 0;
    // The limit bounds the work of one block; further removals wait in the queue for the next.
    for (int i = 0; i < 128 && input.pop_removed_source(removed); ++i) {
        if (rig) release_live_rig_source(removed);
        sources.forget(removed);
        links.forget(*this, removed);
        // All native instruments are told, not just monitored ones, since a track may have left
        // monitoring while it still held notes of this source.
        for (PluginNode* instrument : plugins_.track_instruments())
            if (native_instrument(instrument)) native_release_source(*instrument, removed);
    }
    if (input.consume_overflow()) {
        // Lost input may hold a note-off: what monitoring plays now would hang.
        if (rig) release_live_rig_source(0);
        silence_input_monitors();
        // silence_input_monitors skips tracks that are neither armed nor in mode 2, so native
        // instruments on those are released here.
        for (PluginNode* instrument : plugins_.track_instruments())
            if (native_instrument(instrument)) native_release_source(*instrument, 0);
    }

    midi_.clear_monitored();
    for (int j = 0; j < n; ++j) {
        const auto index = static_cast<std::size_t>(j);
        // A rig replaces the per-track monitor modes altogether. Its mask 0b101 monitors tracks 0
        // and 2; the bound of 63 keeps the shift within the mask, so later tracks are not
        // monitored under a rig.
        const bool monitored = rig ? (j <= 63 && (rig->instrument_tracks() >> j & 1))
                                   : should_monitor_track(index);
        // Later note-offs are routed through monitored tracks only, so notes this track sent to an
        // output have to be ended as it drops out.
        if (!monitored && routes_output) router.end_live(j);
        PluginNode* instrument = plugins_.track_instrument(index);
        // Asked of native instruments in every block, monitored or not, so that the change from
        // one state to the other can be noticed.
        if (native_instrument(instrument) && native_monitor_active(*instrument, monitored)) {
            // Monitoring just began: the instrument hears the sources' current controllers first.
            sources.for_each_in_order([&](const MidiInEvent& e) {
                if (!links.consumes(e, sources.mpe_member(e))) native_midi(*instrument, e, 0);
            });
        }
        if (monitored) midi_.monitor(j);
    }

    midi_.clear_captured();
    if (takes.active() && transport->is_playing && !transport->count_in_hold)
        for (int j = 0; j < n; ++j)
            if (recording_.armed(static_cast<std::size_t>(j)) && takes.has_track(static_cast<std::size_t>(j)))
                midi_.capture(j);

    // The claim is tried only when some track captures; otherwise a block without captured tracks
    // could use it up. The snapshot is written before events are popped, so it precedes them in
    // the take.
    if (!midi_.capture_tracks().empty() && takes.claim_snapshot()) {
        // With the transport at 800 and a start at 1000 the snapshot is stamped 1000; with the
        // transport already at 1200 it is stamped 1200.
        const std::int64_t position = std::max(transport->position_samples, takes.start_sample());
        sources.for_each_in_order([&](const MidiInEvent& e) {
            if (links.consumes(e, sources.mpe_member(e))) return;
            for (std::int32_t t : midi_.capture_tracks())
                takes.append(static_cast<std::size_t>(t), takes.entry(e, position));
        });
    }

    const bool second_part = count_in.after_count_in() != 0;
    // For a split block, events are placed against the host time and length of the whole block,
    // which is what lets an offset be compared with the count-in's frames.
    midi_.place_block(count_in.split_host_ticks() != 0 ? count_in.split_host_ticks() : now_host_ticks(),
                      count_in.split_block_frames() != 0 ? static_cast<std::size_t>(count_in.split_block_frames())
                                                         : frames);
    // The second part plays only what the first held back. Events that arrived in between stay
    // queued until the next block.
    if (second_part) {
        midi_.replay_held_back(
            [this](const MidiInEvent& held, std::int64_t offset) { handle_midi_in_event(held, offset); });
        return;
    }
    MidiInEvent event;
    // Each queue gives up at most 64 events a block, so 80 waiting in one queue take two blocks.
    // The -1 asks for the offset to be worked out from the event's host time.
    for (int i = 0; i < 64 && input.pop_event(event); ++i) handle_midi_in_event(event, -1);
    for (int i = 0; i < 64 && input.pop_ump_event(event); ++i) handle_midi_in_event(event, -1);
}

// A held_offset of 0 or more is a frame already settled by the first part of a split block and is
// used as it is; a negative one means the event still has to be placed.
void AudioEngine::handle_midi_in_event(const MidiInEvent& event, std::int64_t held_offset) {
    if (event.stale()) return;
    std::size_t offset;
    if (held_offset >= 0) {
        offset = static_cast<std::size_t>(held_offset);
    } else {
        offset = midi_.block_offset(event.host_time, device_.host_tick_seconds(), sample_rate());
        // In a block of 256 frames with a count-in of 100, an event at frame 150 is held with
        // offset 50. Returning before count_event means it is counted once, on replay.
        if (count_in.in_count_in() && count_in.split_block_frames() != 0 && offset >= count_in.count_in_frames()) {
            midi_.hold_back(event, static_cast<std::int64_t>(offset - count_in.count_in_frames()));
            return;
        }
    }
    midi_.count_event();
    const std::int32_t filter = midi_.channel_filter();
    const int channel = event.status & 0x0F;
    const bool mpe = midi_.sources().mpe_member(event);
    // An event the links consume goes no further: it reaches neither the source states, the
    // instruments nor the takes. Events outside the channel filter are not offered to the links.
    if ((filter < 0 || channel == filter) && midi_.controller_links().process(*this, event, offset, mpe)) return;
    // Recorded before the filter and the empty-list exits, so that a track monitored or captured
    // later can still be given the current controllers.
    midi_.update_sources(event);
    const std::vector<std::int32_t>& monitored = midi_.monitored_tracks();
    const std::vector<std::int32_t>& captured = midi_.capture_tracks();
    if (monitored.empty() && captured.empty()) return;
    if (filter >= 0 && channel != filter) return;

    std::uint64_t mask = ~0ull;
    LiveRig* const rig = live_.block_rig();
    if (rig) {
        // The rig is brought to this event's frame before it is asked for destinations, so the
        // answer fits the moment the event lands on.
        rig->follow(live_.block_player(), offset);
        mask = rig->destinations(event);
    }
    const auto in_mask = [&](std::int32_t t) { return !rig || (t <= 63 && (mask >> t & 1)); };

    MidiOutRouter& router = midi_.out_router();
    const bool routes_output = midi_.routes_output();
    // Word events do not go through route_live_event, so the track's route word is tested here:
    // with both low bits set, the track's own instrument is skipped.
    const auto route_exclusive = [&](std::int32_t t) {
        if (!routes_output) return false;
        const std::uint32_t word = router.route_words[static_cast<std::size_t>(t)].load(std::memory_order_acquire);
        return (word & 3u) == 3u;
    };
    if (event.word_count != 0) {
        for (std::int32_t t : monitored) {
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
            // MIDI lets a note-on with velocity 0 stand for a note-off, so 0x90 60 0 ends note 60.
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
        for (std::int32_t t : monitored) {
            if (!in_mask(t)) continue;
            se.track_index = t;
            // When the router returns true, the event is finished for this track and its own
            // instrument or sampler does not hear it.
            if (routes_output && router.route_live_event(t, se)) continue;
            const auto index = static_cast<std::size_t>(t);
            // A native instrument gets the original event; other plug-ins and the sampler get the
            // converted one. The sampler plays only on a track without an instrument.
            if (native_instrument(plugins_.track_instrument(index)))
                native_midi(*plugins_.track_instrument(index), event, offset);
            else if (plugins_.track_instrument(index))
                plugins_.track_instrument(index)->handle_event(se, offset, false);
            else if (index < track_samplers.size() && track_samplers[index])
                track_samplers[index]->handle_event(se, offset, false);
        }
    }

    if (captured.empty() || !capturable(event)) return;
    MidiTakes& takes = midi_.takes();
    const std::int64_t position = transport->position_samples + static_cast<std::int64_t>(offset);
    // Notes played ahead of the start have already been monitored above but stay out of the take:
    // with a start at 1000, an event at 800 is heard and not kept.
    if (position < takes.start_sample()) return;
    const CapturedMidiEvent c = takes.entry(event, position);
    for (std::int32_t t : captured) {
        if (!in_mask(t)) continue;
        takes.append(static_cast<std::size_t>(t), c);
        takes.publish_live({static_cast<std::uint32_t>(t), position, event.status, event.data1, event.data2});
    }
}

// Capture members hold the control mutex: the takes' lists and their service
// thread have one owner at a time. A start waits for the audio thread with
// the mutex free (a frozen device answers nothing, and every caller of the
// engine would queue behind it), so another capture member may run in that
// wait: the start goes on only when the gate stayed closed since it closed
// it, a full block ago or with no block left to run, and otherwise closes it
// again and waits afresh. A start that cannot quiesce in its time fails and
// leaves the gate as it found it, unless another caller has turned it since.
// A wait whose blocks came round is no sign of a stuck callback: losing the
// gate to another start, or finding other callers' commands still queued, only
// waits again, for longer, and fails as what it is.
void AudioEngine::start_midi_capture(std::int64_t capture_start_sample) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    MidiTakes& takes = midi_.takes();
    const auto started = std::chrono::steady_clock::now();
    // The short deadline applies when the last wait saw no blocks, the long one when blocks came
    // but the start was still held up. At 0.6 s the first case fails and the second tries again.
    const auto deadline = started + std::chrono::milliseconds(500);
    const auto contended_deadline = started + std::chrono::seconds(10);
    bool was_active = takes.close();
    std::uint64_t closed_at = takes.gate_turns();
    std::uint64_t opens_at = takes.gate_opens();
    for (;;) {
        // With no block left to run, nobody else will apply the queued commands, so they are
        // applied here and the takes can be reset at once.
        if (!blocks_may_run()) {
            flush_command_queue();
            break;
        }
        // Counted from here: the blocks that pass while the mutex is free count.
        const std::uint64_t target = callback_epoch.load(std::memory_order_acquire) + 2;
        bool came_round = false;
        {
            // The mutex is taken again at the end of this scope, so the checks that follow see a
            // gate no other locked caller can turn.
            ControlMutexReleased free(control_mutex_);  // the device may not answer
            if (before_capture_wait_) before_capture_wait_();
            BlockingWait waiting;
            came_round = wait_for_callback_epoch(*this, target);
        }
        if (takes.gate_opens() != opens_at) {
            // Another start began a capture meanwhile: its blocks may be appending.
            was_active = takes.close();
            closed_at = takes.gate_turns();
            opens_at = takes.gate_opens();
        } else if (came_round && blocks_may_run() && command_queue_empty()) {
            break;
        } else if (!blocks_may_run()) {
            // The stream stopped during the wait. The loop's top handles that, and skipping the
            // deadline check keeps a late stop from being reported as a stuck callback.
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline && (!came_round || now >= contended_deadline)) {
            // An unchanged turn count shows that nobody touched the gate since this start closed
            // it. If a stop came in between, the gate stays closed.
            if (takes.gate_turns() == closed_at) takes.reopen(was_active);
            if (came_round)
                throw std::runtime_error(
                    "MIDI capture start kept losing to other callers (another start, or their queued commands); "
                    "MIDI capture unchanged");
            throw std::runtime_error("Audio callback did not quiesce; MIDI capture unchanged");
        }
    }
    // The stream is quiet (or the gate closed a full block ago): the takes are ours.
    const int in_use = std::clamp(mixer_.active_track_count(), 0, kMaxTracks);
    takes.begin(capture_start_sample, static_cast<std::size_t>(in_use));
}

void AudioEngine::stop_midi_capture() {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    midi_.takes().close();
    // An armed track in an automatic mode loses its monitoring once the gate closes during
    // playback, so the note-offs of held keys would no longer reach it.
    silence_input_monitors();
    midi_.takes().stop_service();
}

std::vector<CapturedMidiEvent> AudioEngine::drain_captured_midi(std::size_t track_index) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    return midi_.takes().drain(track_index, *this);
}

std::vector<LiveCapturedMidiEvent> AudioEngine::drain_live_midi_events(std::size_t max_events) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    return midi_.takes().drain_live(max_events);
}

// Takes no control mutex, unlike the drains above, so polling the count does not wait for them.
std::size_t AudioEngine::captured_event_count(std::size_t track_index) const {
    return midi_.takes().event_count(track_index);
}

std::uint64_t AudioEngine::midi_input_failures() const { return midi_.input_failures(); }

void AudioEngine::silence_input_monitors() {
    const int n = std::min(mixer_.active_track_count(), kMaxTracks);
    for (int i = 0; i < n; ++i) {
        const auto t = static_cast<std::size_t>(i);
        const bool armed = recording_.armed(t);
        const bool always = recording_.monitor_mode(t) == 2;
        // Arm and mode are tested rather than should_monitor_track, whose answer may already have
        // changed: stop_midi_capture closes the gate before it calls this. Armed tracks in mode 0
        // are therefore silenced too.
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

// Covers the preview, track and effect samplers whatever their arm or monitor state, and leaves
// plug-in instruments alone. Empty slots are skipped.
void AudioEngine::silence_sfizz_nodes_rt() {
    if (preview_sampler) preview_sampler->all_sound_off_faded();
    for (const auto& s : track_samplers)
        if (s) s->all_sound_off_faded();
    for (const auto& s : effect_samplers)
        if (s) s->all_sound_off_faded();
}

}  // namespace zendri
