/*
 * Plays an SFZ instrument as a stereo source in the graph. Each block takes requests posted
 * through atomic flags, drains the event queue, and then either skips the idle synth or renders
 * segments cut at the event offsets: synth into the dry pair, space in place, then a mix with gain
 * and fade. After a bank swap the old synth rings on beside the new one until its notes are done.
 * An offline render loads a bank of its own and resets the node; finish_offline_render brings back
 * the saved controllers.
 */
#include "engine/sampler/sfizz_node.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/graph/sleep_report.h"
#include "sfz/synth.h"

namespace zendri {

namespace {

// Reasons that kept a block from sleeping, collected in process and handed to the sleep report.
// The space tail and the ramp do not need the synth; the other bits force a full render.
enum HoldBit : std::uint32_t {
    kHoldVoices = 1u << 0,
    kHoldEvents = 1u << 1,
    kHoldUnflushed = 1u << 2,
    kHoldRetiring = 1u << 3,
    kHoldBank = 1u << 4,
    kHoldSpaceTail = 1u << 5,
    kHoldRamp = 1u << 6,
    kHoldPending = 1u << 7,
};

// Reads and clears in one step, so a request posted at the same moment is either taken now or left
// for the next block.
bool taken(std::atomic<std::uint8_t>& flag) { return flag.exchange(0, std::memory_order_acq_rel) != 0; }

// In MIDI a note-on with velocity 0 means note-off.
bool is_note_off(const ScheduledEvent& e) {
    return e.type == EventType::NoteOff || (e.type == EventType::NoteOn && e.data2 == 0);
}

bool has_sound(const std::vector<float>& v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (v[i] != 0.0f) return true;  // -0.0 is silence
    return false;
}

}  // namespace

// Returns 0 for "keep the synth's own preload size". The whole text has to be a number, so "4096k"
// is refused like a value out of range.
std::uint32_t sfizz_preload_frames_from_env() {
    const char* text = std::getenv("ZENDRI_SFIZZ_PRELOAD_FRAMES");
    if (!text || !*text) return 0;
    long long value = 0;
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || value < 64 || value > 1048576) {
        std::fprintf(stderr, "SfizzNode: ignoring invalid ZENDRI_SFIZZ_PRELOAD_FRAMES=%s (want 64..1048576)\n", text);
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

SfizzNode::SfizzNode() {
    num_inputs = 0;
    num_outputs = 2;
    synth = sfizz_create_synth();
    // Static, so the environment is read once for the process and a bad value is reported once,
    // not for each node.
    static const std::uint32_t preload = sfizz_preload_frames_from_env();
    if (synth && preload != 0) sfizz_set_preload_size(synth, preload);
    // Gives the dry buffers a size from the start, as process cuts its frame count to theirs.
    prepare(1024, 44100.0);
}

SfizzNode::~SfizzNode() {
    if (retiring_synth) sfizz_free(retiring_synth);
    if (synth) sfizz_free(synth);
}

void SfizzNode::prepare(size_t max_block_frames, double rate) {
    prepared_rate = rate;
    for (auto* v : {&dry_left, &dry_right, &retiring_left, &retiring_right}) v->resize(max_block_frames, 0.0f);
    space.prepare(rate);
    // 6 ms at 44100 Hz is 265 frames. At least one frame is needed because mix_into divides by
    // this length.
    fade_length = std::max(1, static_cast<int>(rate * 0.006 + 0.5));
    // A fade already running may not be longer than the new length, or its scale would start above
    // 1.
    fade_remaining = std::min(fade_remaining, fade_length);
    // 0.2 s of silence, 8820 frames at 44100 Hz, before the space is examined for sleep.
    silence_hold_frames = static_cast<std::uint64_t>(rate * 0.2 + 0.5);
    space_asleep = false;
    silent_frames = 0;
    for (sfizz_synth_t* h : {synth, retiring_synth}) prepare_handle(h);
}

void SfizzNode::prepare_handle(sfizz_synth_t* handle) const {
    if (!handle) return;
    sfizz_set_samples_per_block(handle, static_cast<int>(std::min<size_t>(dry_left.size(), 8192)));
    sfizz_set_sample_rate(handle, static_cast<float>(prepared_rate));
}

bool SfizzNode::load_sfz(const std::string& path) {
    if (!synth) return false;
    const bool ok = sfizz_load_file(synth, path.c_str());
    // Set whenever a synth has been given something it has not rendered yet. It keeps a gated node
    // from sleeping until render_generations_at has run once.
    unflushed = true;
    loaded = ok;
    if (ok)
        sfz_path = path;
    else
        sfz_path.clear();
    return ok;
}

void SfizzNode::handle_event(const ScheduledEvent& event, std::size_t frame_offset, bool song) {
    // A refused song event makes an offline result incomplete and is reported as a fault when a
    // report is attached. A refused live event is not reported here.
    if (events.push(event, frame_offset, song))
        events_received.fetch_add(1, std::memory_order_relaxed);
    else if (song && render_failures)
        render_failures->report(RenderSourceKind::Sampler, static_cast<std::uint8_t>(SamplerFault::EventRefused), this,
                                -1);
}

// A spin lock that is held only while one SpaceParams is copied, so neither side waits long.
// Nothing slow may be added between lock and unlock.
void SfizzNode::lock_space() const {
    while (space_lock.exchange(1, std::memory_order_acquire) != 0) {
    }
}

void SfizzNode::set_space(const SpaceParams& params) {
    lock_space();
    pending_space = params;
    unlock_space();
    // Raised after the copy is complete. The reader clears the flag before it copies, so a
    // set_space in between causes one more update and is not lost.
    space_changed.store(1, std::memory_order_release);
}

SpaceParams SfizzNode::space_params() const {
    lock_space();
    SpaceParams copy = pending_space;
    unlock_space();
    return copy;
}

// New settings go in before a requested reset, so the reset clears the lines last. A true result
// makes process render this block in full, and the silence count starts over.
bool SfizzNode::service_space_requests() {
    bool applied = false;
    if (taken(space_changed)) {
        lock_space();
        const SpaceParams copy = pending_space;
        unlock_space();
        space.set_params(copy);
        if (taken(space_reset_requested)) space.reset();
        applied = true;
    } else if (taken(space_reset_requested)) {
        space.reset();
        applied = true;
    }
    if (applied) {
        space_asleep = false;
        silent_frames = 0;
    }
    return applied;
}

// Returns 0 while sound or the hold time lasts, 1 when the hold is over but the space still has a
// tail, and 2 once it is asleep. The dry pair already contains the space's output here, as the
// space works in place.
int SfizzNode::track_space_silence(size_t frames) {
    if (has_sound(dry_left, frames) || has_sound(dry_right, frames)) {
        silent_frames = 0;
        return 0;
    }
    // At 44100 Hz a node with id 5 waits 8820 + 5 * 64 = 9140 frames.
    silent_frames += frames;
    // The id-based stagger keeps the nodes of a project from all falling
    // asleep in the same block.
    if (silent_frames < silence_hold_frames + static_cast<std::uint64_t>(id % 32) * 64) return 0;
    // Starts over even when the space is not yet quiescent, so the full scan of its lines runs
    // once per hold time and not in each block.
    silent_frames = 0;
    if (!space.is_quiescent()) return 1;
    space_asleep = true;
    return 2;
}

// Stops both synths and forgets held keys and song notes with them, since no sounding note is left
// for their note-offs. The retiring handle is not freed here: it stays in its slot until a swap
// hands it on, a reload frees it or the node is destroyed.
void SfizzNode::finish_silence_now() {
    fade_remaining = 0;
    fade_requested.store(0, std::memory_order_relaxed);
    if (synth) sfizz_all_sound_off(synth);
    if (retiring_synth) sfizz_all_sound_off(retiring_synth);
    retiring.store(false);
    held_count = 0;
    retiring_held_count = 0;
    held_keys.fill(0);
    retiring_held_keys.fill(0);
    song_note_count = 0;
    song_note_overflow = 0;
    unflushed = true;
}

void SfizzNode::render_synth_generations(size_t frames) { render_generations_at(0, frames); }

// Each segment of a block renders at its own place in the dry pair, so that
// the mix and the silence scan read the frames they index.
void SfizzNode::render_generations_at(size_t start, size_t frames) {
    const int n = static_cast<int>(frames);
    float* dry[2] = {dry_left.data() + start, dry_right.data() + start};
    sfizz_render_block(synth, dry, 2, n);
    unflushed = false;
    if (!retiring.load() || !retiring_synth) return;
    // The old bank can be silent while a key is still held on it. It then skips the block instead
    // of rendering, but stays ready for the note-off.
    if (sfizz_is_quiescent(retiring_synth)) {
        sfizz_skip_block(retiring_synth, n);
    } else {
        // Rendered into a pair of its own and then added, so the new bank's output in the dry pair
        // is kept.
        float* old[2] = {retiring_left.data(), retiring_right.data()};
        sfizz_render_block(retiring_synth, old, 2, n);
        for (size_t i = 0; i < frames; ++i) {
            dry[0][i] += retiring_left[i];
            dry[1][i] += retiring_right[i];
        }
    }
    // All three must be over. A key that is held without a voice may still start a release sample
    // when it is let go, so the voice count alone would retire the bank too early.
    if (sfizz_get_num_active_voices(retiring_synth) == 0 && !sfizz_has_identified_notes(retiring_synth) &&
        retiring_held_count == 0) {
        retiring.store(false);
        retiring_held_keys.fill(0);
    }
}

void SfizzNode::mix_into(AudioBuffer& buffer, size_t start, size_t count) {
    if (!buffer.data || buffer.channels < 1) return;
    const size_t stride = static_cast<size_t>(buffer.channels);
    // A fade may end inside the segment. The frames after it were already rendered at full level,
    // so they are scaled to zero, and the synths are stopped after the loop.
    bool faded_out = false;
    for (size_t f = start; f < start + count; ++f) {
        float scale = gain;
        if (fade_remaining > 0) {
            // With a length of 265 the scale runs from 265/265 down to 1/265.
            scale *= static_cast<float>(fade_remaining) / static_cast<float>(fade_length);
            if (--fade_remaining == 0) faded_out = true;
        } else if (faded_out) {
            scale = 0.0f;
        }
        float* frame = buffer.data + f * stride;
        frame[0] += dry_left[f] * scale;
        if (stride > 1) frame[1] += dry_right[f] * scale;
    }
    if (faded_out) finish_silence_now();
}

// Removes the oldest entry that matches; an id below zero matches on the note number alone.
// Closing the gap keeps the list in order of arrival. If nothing matches, the note is taken to be
// one of those that did not fit in the list.
void SfizzNode::end_song_note(std::uint8_t note, std::int32_t note_id) {
    for (int i = 0; i < song_note_count; ++i) {
        const SongNote& s = song_notes[static_cast<size_t>(i)];
        if (s.note != note || (note_id >= 0 && s.note_id != note_id)) continue;
        std::copy(song_notes.begin() + i + 1, song_notes.begin() + song_note_count, song_notes.begin() + i);
        --song_note_count;
        return;
    }
    if (song_note_overflow > 0) --song_note_overflow;
}

void SfizzNode::dispatch_event(const ScheduledEvent& e, int delay, bool song) {
    if (!synth) return;
    unflushed = true;
    const int note = e.data1;
    const int velocity = e.data2;
    const bool off = is_note_off(e);
    const bool is_note = e.type == EventType::NoteOn || e.type == EventType::NoteOff;
    // A fade still running would also turn down the new note and then cut it off. Ending it at
    // once must come before the bookkeeping below, as it empties the song note list.
    if (e.type == EventType::NoteOn && fade_remaining > 0) finish_silence_now();
    if (is_note && note < 128) {
        // Only song notes are listed, but a note-off from either source can remove one. The list
        // is what an end_song_notes request later releases.
        if (!off && song) {
            if (song_note_count < kSongNoteCapacity)
                song_notes[static_cast<size_t>(song_note_count++)] = {e.note_id, static_cast<std::uint8_t>(note)};
            else if (song_note_overflow < INT32_MAX)
                ++song_note_overflow;
        } else if (off) {
            end_song_note(static_cast<std::uint8_t>(note), e.note_id);
        }
    }
    const bool old_bank = retiring.load(std::memory_order_seq_cst) && retiring_synth;
    // Notes with an id bypass the held key counts. Nothing here records which bank started them,
    // so the note-off goes to both.
    if (is_note && e.note_id >= 0) {
        if (note >= 128) return;
        if (!off) {
            sfizz_send_note_on_with_id(synth, delay, note, velocity, e.note_id);
        } else {
            sfizz_send_note_off_with_id(synth, delay, note, velocity, e.note_id);
            if (old_bank) sfizz_send_note_off_with_id(retiring_synth, delay, note, velocity, e.note_id);
        }
        return;
    }
    // Numbers the sampler cannot take are dropped without bookkeeping.
    auto both = [&](auto&& send) {
        send(synth);
        if (old_bank) send(retiring_synth);
    };
    switch (e.type) {
    case EventType::NoteOn:
    case EventType::NoteOff: {
        if (note >= 128) return;
        if (!off) {
            sfizz_send_note_on(synth, delay, note, velocity);
            // The total rises only together with a key's own count, so that held_count stays the
            // sum of held_keys even at the limit of 255.
            if (held_keys[note] < 255) {
                ++held_keys[note];
                ++held_count;
            }
        } else if (old_bank && retiring_held_keys[note] > 0) {
            // Keys pressed before the swap are released first. If key 60 went down before it and
            // again after it, the first note-off goes to the old bank and the second to the new
            // one.
            sfizz_send_note_off(retiring_synth, delay, note, e.type == EventType::NoteOn ? 0 : velocity);
            --retiring_held_keys[note];
            --retiring_held_count;
        } else {
            sfizz_send_note_off(synth, delay, note, e.type == EventType::NoteOn ? 0 : velocity);
            if (held_keys[note] > 0) {
                --held_keys[note];
                --held_count;
            }
        }
        break;
    }
    case EventType::CC:
        if (note < 128) {
            // Kept in live as well, so that swap_prepared_bank can replay it into a synth that
            // never received the event.
            live.cc_values[note] = static_cast<std::uint8_t>(velocity);
            live.cc_seen[note] = true;
        }
        both([&](sfizz_synth_t* h) { sfizz_send_cc(h, delay, note, velocity); });
        break;
    case EventType::ProgramChange:
        live.program = note;
        // Only the current bank changes program; the retiring one just finishes its notes.
        sfizz_send_program_change(synth, delay, note);
        break;
    case EventType::PitchBend:
        // Joins two 7-bit halves around a centre of 8192: data2 = 64 with data1 = 0 gives 0, and
        // 127 with 127 gives 8191.
        live.pitch_bend = (velocity * 128 + note) - 8192;
        both([&](sfizz_synth_t* h) { sfizz_send_pitch_wheel(h, delay, live.pitch_bend); });
        break;
    case EventType::ChannelAftertouch:
        live.channel_pressure = note;
        both([&](sfizz_synth_t* h) { sfizz_send_channel_aftertouch(h, delay, note); });
        break;
    case EventType::PolyAftertouch:
        if (note >= 128) return;
        live.poly_pressure[note] = static_cast<std::uint8_t>(velocity);
        live.poly_seen[note] = true;
        both([&](sfizz_synth_t* h) { sfizz_send_poly_aftertouch(h, delay, note, velocity); });
        break;
    default:
        break;
    }
}

// The order is fixed: the space replaces the dry samples in place, and the mix reads them
// afterwards.
void SfizzNode::render_segment(AudioBuffer& buffer, size_t start, size_t count) {
    render_generations_at(start, count);
    space.process(dry_left.data() + start, dry_right.data() + start, count);
    mix_into(buffer, start, count);
}

// The space's tail (and a fade's end) over silence from the sampler.
void SfizzNode::render_space_only(AudioBuffer& buffer, size_t frames) {
    std::fill_n(dry_left.begin(), frames, 0.0f);
    std::fill_n(dry_right.begin(), frames, 0.0f);
    space.process(dry_left.data(), dry_right.data(), frames);
    mix_into(buffer, 0, frames);
}

// Handles requests first, then events, then the choice between sleeping and rendering. Nothing is
// written past the prepared buffer size, and output is added to what the buffer already holds.
void SfizzNode::process(AudioBuffer& buffer, size_t frames) {
    if (!synth) return;
    // A voice a controller or a release starts can end inside this block,
    // before the active count below is read.
    const std::uint64_t voices_started_before = sfizz_get_voices_started(synth);
    const size_t n = std::min(frames, dry_left.size());
    std::uint32_t holds = 0;

    // Wins over a fade requested at the same time, as finish_silence_now clears that request too.
    if (taken(all_sound_off_requested)) {
        finish_silence_now();
        holds |= kHoldPending;
    } else if (taken(fade_requested)) {
        // A second request during a fade lets it run on; a restart would jump back to full level.
        if (fade_remaining < 1) fade_remaining = fade_length;
        holds |= kHoldPending;
    }
    if (taken(end_song_notes_requested) && song_note_count >= 1) {
        // The list is emptied before the note-offs are sent. dispatch_event calls end_song_note,
        // which would otherwise shift the entries this loop is still reading.
        const int count = song_note_count;
        song_note_count = 0;
        song_note_overflow = 0;
        for (int i = 0; i < count; ++i) {
            ScheduledEvent off;
            off.type = EventType::NoteOff;
            off.channel = 0;
            off.data1 = song_notes[static_cast<size_t>(i)].note;
            off.data2 = 0;
            off.note_id = song_notes[static_cast<size_t>(i)].note_id;
            dispatch_event(off, 0, false);
        }
        holds |= kHoldPending;
    }
    if (service_space_requests()) holds |= kHoldPending;

    size_t m = 0;
    events.drain([&](const Entry& entry) { block_events_[m++] = entry; });

    const SleepControl* control = sleep_control;
    // Without an armed control the node does not sleep and renders each block in full.
    const bool gated = control && (control->armed.load(std::memory_order_acquire) & 1u);
    std::uint32_t epoch = 0;
    if (gated) {
        epoch = control->epoch.load(std::memory_order_acquire);
        if (m > 0) holds |= kHoldEvents;
        if (unflushed) holds |= kHoldUnflushed;
        if (retiring.load()) holds |= kHoldRetiring;
        if (fade_remaining > 0) holds |= kHoldRamp;
        if (sfizz_get_num_active_voices(synth) >= 1)
            holds |= kHoldVoices;
        else if (!sfizz_is_quiescent(synth))
            holds |= kHoldBank;
        // The ramp and the space tail are left out on purpose: both can run over silence without
        // the synth.
        constexpr std::uint32_t wake = kHoldVoices | kHoldEvents | kHoldUnflushed | kHoldRetiring | kHoldBank |
                                       kHoldPending;
        if (!(holds & wake)) {
            // Nothing can sound from the sampler: only its housekeeping runs.
            sfizz_skip_block(synth, static_cast<int>(n));
            const bool ramp = fade_remaining > 0;
            if (space.is_passthrough()) {
                if (!ramp) {
                    // The codes used in this function are 2 for a block without output, 1 for
                    // space or fade over silence, and 0 for a full render.
                    record_sleep_decision(sleep_cell_, epoch, 2, holds, 0);
                    return;
                }
                render_space_only(buffer, n);
                record_sleep_decision(sleep_cell_, epoch, 1, holds, 0);
                return;
            }
            // Asleep, the space only moves its indices and phase, so when it wakes it goes on as
            // if it had processed the silence.
            if (!ramp && space_asleep) {
                space.advance_idle(n);
                record_sleep_decision(sleep_cell_, epoch, 2, holds, 0);
                return;
            }
            if (!space_asleep) holds |= kHoldSpaceTail;
            render_space_only(buffer, n);
            const int verdict = track_space_silence(n);
            record_sleep_decision(sleep_cell_, epoch, 1, holds, verdict);
            return;
        }
    }

    // A full render ends any sleep and starts the silence count again.
    space_asleep = false;
    silent_frames = 0;
    if (m == 0) {
        render_segment(buffer, 0, n);
    } else {
        // Stable insertion sort: equal offsets keep their arrival order.
        for (size_t i = 1; i < m; ++i) {
            const Entry e = block_events_[i];
            size_t j = i;
            for (; j > 0 && block_events_[j - 1].offset > e.offset; --j) block_events_[j] = block_events_[j - 1];
            block_events_[j] = e;
        }
        size_t next_event = 0;
        size_t pos = 0;
        // An offset at or past the end is cut to n. Such an event is sent after the last segment
        // and is heard from the next block on.
        auto offset_of = [&](size_t i) { return std::min<size_t>(block_events_[i].offset, n); };
        // Events at 100, 100 and 300 in a block of 256 give the segments 0 to 100 and 100 to 256,
        // with the third event sent at the end. Each event is sent with delay 0 because its
        // segment starts at its frame.
        while (pos < n) {
            for (; next_event < m && offset_of(next_event) <= pos; ++next_event)
                dispatch_event(block_events_[next_event].event, 0, block_events_[next_event].flag);
            // Events due at pos are already sent, so next lies beyond pos and the loop moves
            // forward.
            const size_t next = next_event < m ? offset_of(next_event) : n;
            render_segment(buffer, pos, next - pos);
            pos = next;
        }
        for (; next_event < m; ++next_event)
            dispatch_event(block_events_[next_event].event, 0, block_events_[next_event].flag);
    }
    if (gated) record_sleep_decision(sleep_cell_, epoch, 0, holds, 0);
    // A voice that found its sample cut short played only part of it.
    if (render_failures) {
        // Without the bank the render asked for, a block that starts a note
        // or a voice (a controller or a release may start one), or still
        // sounds one, is not the document's.
        if (offline_reload_failed) {
            bool sounds = sfizz_get_num_active_voices(synth) >= 1 ||
                          sfizz_get_voices_started(synth) != voices_started_before;
            for (size_t i = 0; i < m && !sounds; ++i)
                sounds = block_events_[i].event.type == EventType::NoteOn && block_events_[i].event.data2 > 0;
            if (sounds)
                render_failures->report(RenderSourceKind::Sampler, static_cast<std::uint8_t>(SamplerFault::NotReloaded),
                                        this, -1);
        }
        // The synth's count is cumulative. Comparing it with the last value seen reports a new
        // shortfall once instead of in each later block.
        const std::uint64_t unread = sfizz_get_unread_samples(synth);
        if (unread != unread_samples_seen) {
            unread_samples_seen = unread;
            render_failures->report(RenderSourceKind::Sampler, static_cast<std::uint8_t>(SamplerFault::CutShort), this,
                                    -1);
        }
    }
}

// Controllers that were never received are skipped, so the instrument keeps its own defaults for
// them.
void SfizzNode::replay_controller_state(sfizz_synth_t* handle) const {
    if (!handle) return;
    for (int cc = 0; cc < 128; ++cc)
        if (live.cc_seen[cc]) sfizz_send_cc(handle, 0, cc, live.cc_values[cc]);
    sfizz_send_program_change(handle, 0, live.program);
    sfizz_send_pitch_wheel(handle, 0, live.pitch_bend);
    sfizz_send_channel_aftertouch(handle, 0, live.channel_pressure);
    for (int key = 0; key < 128; ++key)
        if (live.poly_seen[key]) sfizz_send_poly_aftertouch(handle, 0, key, live.poly_pressure[key]);
}

// Takes over the synth of a loaded node and leaves handles no longer needed in that node, which
// frees them when it is destroyed. process must not run on either node meanwhile.
void SfizzNode::swap_prepared_bank(SfizzNode& prepared) {
    sfizz_synth_t* fresh = prepared.synth;
    sfizz_synth_t* old = synth;
    prepared.synth = retiring_synth;
    synth = fresh;
    retiring_synth = nullptr;
    retiring.store(false);
    // The old bank is kept ringing if it still has voices, identified notes or held keys. Its key
    // counts move with it, so that later note-offs can find it.
    if (old && (sfizz_get_num_active_voices(old) >= 1 || sfizz_has_identified_notes(old) || held_count > 0)) {
        retiring_synth = old;
        retiring.store(true);
        retiring_held_count = held_count;
        retiring_held_keys = held_keys;
    } else {
        if (old) {
            // The prepared node has one free slot. If an earlier retiring synth already fills it,
            // the idle old bank waits in retiring_synth with the flag off and is not rendered.
            if (prepared.synth)
                retiring_synth = old;
            else
                prepared.synth = old;
        }
        retiring_held_count = 0;
        retiring_held_keys.fill(0);
    }
    held_count = 0;
    held_keys.fill(0);
    loaded = prepared.loaded;
    offline_loading_switched = prepared.offline_loading_switched;
    offline_used_residency = prepared.offline_used_residency;
    sfz_path.swap(prepared.sfz_path);
    replay_controller_state(synth);
    unflushed = true;
}

// Starts from the live state and adds controller events still in the queue, which is emptied by
// this. Queued notes are dropped; later values replace earlier ones.
void SfizzNode::save_live_controller_state() {
    saved = live;
    events.drain([&](const Entry& entry) {
        const ScheduledEvent& e = entry.event;
        switch (e.type) {
        case EventType::CC:
            if (e.data1 < 128) {
                saved.cc_values[e.data1] = e.data2;
                saved.cc_seen[e.data1] = true;
            }
            break;
        case EventType::ProgramChange: saved.program = e.data1; break;
        case EventType::PitchBend: saved.pitch_bend = (e.data2 * 128 + e.data1) - 8192; break;
        case EventType::ChannelAftertouch: saved.channel_pressure = e.data1; break;
        case EventType::PolyAftertouch:
            if (e.data1 < 128) {
                saved.poly_pressure[e.data1] = e.data2;
                saved.poly_seen[e.data1] = true;
            }
            break;
        default: break;
        }
    });
    live_state_saved = true;
}

void SfizzNode::send_controller_defaults(sfizz_synth_t* handle) const {
    // CC 121 is MIDI's Reset All Controllers. The pressures are sent as well, so the result does
    // not depend on whether the synth includes them.
    sfizz_send_cc(handle, 0, 121, 0);
    sfizz_send_channel_aftertouch(handle, 0, 0);
    for (int key = 0; key < 128; ++key) sfizz_send_poly_aftertouch(handle, 0, key, 0);
}

void SfizzNode::restore_live_controller_state() {
    live = saved;
    if (synth) {
        // Defaults come first because the replay skips controllers that were never received, and
        // the render may have moved those.
        send_controller_defaults(synth);
        replay_controller_state(synth);
    }
    unflushed = true;
}

// The render's bank is read from disk again, into a handle of its own, and
// takes the node's place only once it holds every sample whole: an
// instrument that can no longer be loaded (its file or a sample gone or cut
// short) leaves the bank the node had, as a failed live load does. The node
// is reset for the render all the same (it may sit on the rendered path with
// nothing to play) and keeps the mark, so that a pass that sounds it fails
// naming it and one that does not renders as if it had loaded.
bool SfizzNode::reset_for_offline_render() {
    offline_reload_failed = false;
    // With no bank to reload the node is left as it is, and that counts as success.
    if (!synth || !loaded || sfz_path.empty()) return true;
    sfizz_synth_t* fresh = sfizz_create_synth();
    bool whole = false;
    if (fresh) {
        // Takes the preload size from the synth in use, so a value set through the environment
        // carries over to the new handle.
        sfizz_set_preload_size(fresh, sfz::synth_of(synth)->pool().preload_size());
        prepare_handle(fresh);
        if (sfizz_load_file(fresh, sfz_path.c_str())) {
            if (offline_whole_bank)
                sfizz_set_ram_loading(fresh, true);
            else
                sfizz_set_bank_residency(fresh, true);
            sfizz_wait_for_background_loading(fresh);
            // Held whole from the start, a sample that cannot be read whole
            // now is met before any pass: the new handle counted only its own.
            whole = sfizz_get_unread_samples(fresh) == 0;
        }
        if (!whole) {
            sfizz_free(fresh);
            fresh = nullptr;
        }
    }
    // Has to run before live is cleared below and before restart_for_render_pass empties the
    // queue, or the live controllers would be lost.
    save_live_controller_state();
    end_song_notes_requested.store(0);
    all_sound_off_requested.store(0);
    fade_requested.store(0);
    song_note_count = 0;
    song_note_overflow = 0;
    fade_remaining = 0;
    if (retiring_synth) sfizz_free(retiring_synth);
    retiring_synth = nullptr;
    retiring.store(false);
    held_count = 0;
    retiring_held_count = 0;
    live = ControllerState{};
    held_keys.fill(0);
    retiring_held_keys.fill(0);
    space_reset_requested.store(1, std::memory_order_release);

    if (fresh) {
        // The old synth is freed only now that its replacement is known to be whole. On failure it
        // stays in place and is reset by the restart below.
        sfizz_free(synth);
        synth = fresh;
        // Remembers which of the two loading modes was switched on, so that finish_offline_render
        // switches off the same one.
        offline_used_residency = !offline_whole_bank;
        offline_loading_switched = true;
    }
    offline_reload_failed = !fresh;
    unflushed = true;
    restart_for_render_pass();
    return !offline_reload_failed;
}

// Brings the node to the same start for each pass: no queued events, no voices, default
// controllers and program 0.
void SfizzNode::restart_for_render_pass() {
    if (!synth || !loaded) return;
    // A pass answers only for the samples it finds cut short: one an earlier
    // pass met (where this node was not played, or after the pass failed)
    // is no fault of this one.
    unread_samples_seen = sfizz_get_unread_samples(synth);
    events.drain([](const Entry&) {});
    finish_silence_now();
    // finish_silence_now clears only the fade request. Left set, the other two would act on the
    // first block of the pass.
    end_song_notes_requested.store(0);
    all_sound_off_requested.store(0);
    live = ControllerState{};
    space_reset_requested.store(1, std::memory_order_release);
    // Starts the alternating samples from the beginning, so that repeated passes choose the same
    // ones.
    sfizz_reset_round_robin(synth);
    send_controller_defaults(synth);
    sfizz_send_program_change(synth, 0, 0);
    unflushed = true;
    space_asleep = false;
    silent_frames = 0;
}

std::string SfizzNode::unread_sample() const { return synth ? sfizz_get_last_unread_sample(synth) : ""; }

// Reports only what was dropped since the last call: with 12 already reported and 15 counted, the
// text says 3. An empty string means nothing new.
std::string SfizzNode::consume_diagnostics() {
    const std::uint64_t dropped = events.dropped.load(std::memory_order_relaxed);
    if (dropped == dropped_reported) return {};
    const std::uint64_t fresh = dropped - dropped_reported;
    dropped_reported = dropped;
    return "dropped " + std::to_string(fresh) + " event(s) past the " + std::to_string(kEventQueueSize) +
           " its queue holds for one block";
}

void SfizzNode::finish_offline_render() {
    offline_reload_failed = false;
    if (!synth) {
        live_state_saved = false;
        return;
    }
    // Done once per saved state; a second call finds the flag down and leaves newer live
    // controllers alone.
    if (live_state_saved) {
        restore_live_controller_state();
        live_state_saved = false;
    }
    if (offline_loading_switched) {
        if (offline_used_residency)
            sfizz_set_bank_residency(synth, false);
        else
            sfizz_set_ram_loading(synth, false);
        offline_loading_switched = false;
        offline_used_residency = false;
    }
}

void SfizzNode::wait_for_background_loading_for_test() { sfizz_wait_for_background_loading(synth); }

// Waits after the switch, so the test goes on with loading finished.
void SfizzNode::hold_bank_in_ram_for_test() {
    sfizz_set_ram_loading(synth, true);
    sfizz_wait_for_background_loading(synth);
}

}  // namespace zendri
