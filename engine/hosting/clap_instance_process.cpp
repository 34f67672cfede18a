// The event queues and one block of a hosted CLAP plug-in: ports filled from
// the engine's buffers, events merged in time order without allocating, the
// transport event and the parameter flush outside a block.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/mix_kernels.h"
#include "engine/hosting/clap_plugin_instance.h"

namespace zendri {

namespace {

// Collects notes, MIDI, expressions and parameter changes between blocks and hands them to the
// plug-in as one time-ordered list, together with audio port pointers and a transport event. The
// queue_* methods push into one queue per kind and record the arrival order; process turns that
// order into pointers, appends the parameter changes, sorts by time and calls the plug-in.
// Parameter values from the control side come through a ring that take_control_params empties
// before any pointer is built. The process record is rebuilt only when activation marks it stale,
// and the queues are cleared after every block that reaches the plug-in. flush_parameters takes
// the same parameter path without audio or notes.
constexpr std::uint32_t kKindNote = 0, kKindMidi = 1, kKindExpression = 2;

// Event times are unsigned, so a negative offset is raised to the block start: -3 becomes 0
// instead of wrapping to a huge time.
clap_event_header header(std::uint32_t size, std::int32_t offset, std::uint16_t type, std::uint32_t flags) {
    return clap_event_header{size, static_cast<std::uint32_t>(std::max(offset, 0)), CLAP_CORE_EVENT_SPACE_ID, type,
                             flags};
}

// A MIDI note-on with velocity 0 means note-off, so a quiet but positive velocity is lifted to 1:
// 0.003 * 127 rounds to 0 and becomes 1, while 0.5 gives 64. Values above 1.0 clamp to 127.
std::uint8_t note_on_velocity(float velocity) {
    const long v = std::clamp<long>(std::lround(static_cast<double>(velocity) * 127.0), 0, 127);
    return static_cast<std::uint8_t>(v < 1 && velocity > 0.0f ? 1 : v);
}

// Zero is a legal release velocity, so unlike the note-on conversion nothing is lifted to 1 here.
std::uint8_t note_off_velocity(float velocity) {
    return static_cast<std::uint8_t>(std::clamp<long>(std::lround(static_cast<double>(velocity) * 127.0), 0, 127));
}

// Answers true so the plug-in takes its output event as accepted, although nothing is stored.
bool discard_event(const clap_output_events*, const clap_event_header*) { return true; }
const clap_output_events kDiscardingOutput{nullptr, &discard_event};

// The list's ctx is the instance itself, so the size is whatever event_pointer_count holds at the
// time of the call, not a snapshot taken when the list was made.
std::uint32_t list_size(const clap_input_events* list) {
    return static_cast<std::uint32_t>(static_cast<const CLAPPluginInstance*>(list->ctx)->event_pointer_count);
}
// An index at or past the count gives null, so stale pointers behind the count cannot be reached
// through the list.
const clap_event_header* list_get(const clap_input_events* list, std::uint32_t index) {
    const auto* self = static_cast<const CLAPPluginInstance*>(list->ctx);
    return index < self->event_pointer_count ? self->event_pointers[index] : nullptr;
}

}  // namespace

// The const_cast is needed because ctx is a plain void pointer; both callbacks cast it back to
// const and only read. The list refers to this object's address and is valid only as long as the
// instance stays where it is.
clap_input_events CLAPPluginInstance::input_list() const {
    return clap_input_events{const_cast<CLAPPluginInstance*>(this), &list_size, &list_get};
}

// Packs the queue kind into the top two bits and the index into the lower 30, so expression 5 is
// stored as 0x80000005. The index must be the event's position in its own queue, so this runs
// right after a successful push.
void CLAPPluginInstance::append_order(std::uint32_t kind, std::size_t index) {
    // An event without an order entry stays in its queue and is not delivered.
    if (event_order_count < event_order.size())
        event_order[event_order_count++] = kind << 30 | static_cast<std::uint32_t>(index);
}

void CLAPPluginInstance::queue_note_on(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                                       std::int32_t note_id) {
    // A plug-in whose first note port takes MIDI but not CLAP notes gets a three-byte message
    // instead. The note id has no place in it and is dropped, and channel and key are masked to
    // their MIDI ranges.
    if (use_midi_dialect) {
        queue_raw_midi(static_cast<std::uint8_t>(0x90 | (channel & 15)), static_cast<std::uint8_t>(key & 127),
                       note_on_velocity(velocity), offset);
        return;
    }
    const clap_event_note e{header(sizeof(clap_event_note), offset, CLAP_EVENT_NOTE_ON, CLAP_EVENT_IS_LIVE), note_id,
                            0, channel, key, static_cast<double>(velocity)};
    // A full queue refuses the push; no order entry may be written then, or it would name the
    // previous event a second time.
    if (note_queue.push(e)) append_order(kKindNote, note_queue.size() - 1);
}

void CLAPPluginInstance::queue_note_off(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                                        std::int32_t note_id) {
    // The same dialect split as for note-on, with status 0x80 and a velocity that may be zero.
    if (use_midi_dialect) {
        queue_raw_midi(static_cast<std::uint8_t>(0x80 | (channel & 15)), static_cast<std::uint8_t>(key & 127),
                       note_off_velocity(velocity), offset);
        return;
    }
    const clap_event_note e{header(sizeof(clap_event_note), offset, CLAP_EVENT_NOTE_OFF, 0), note_id, 0, channel, key,
                            static_cast<double>(velocity)};
    if (note_queue.push(e)) append_order(kKindNote, note_queue.size() - 1);
}

// The common end of all MIDI paths. The event goes to note port 0, and the bytes are stored as
// given, so callers do the masking to seven bits where they need it.
void CLAPPluginInstance::queue_raw_midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                                        std::int32_t offset) {
    const clap_event_midi e{header(sizeof(clap_event_midi), offset, CLAP_EVENT_MIDI, 0), 0, {status, data1, data2}};
    if (midi_queue.push(e)) append_order(kKindMidi, midi_queue.size() - 1);
}

void CLAPPluginInstance::queue_cc(std::int16_t channel, std::uint8_t controller, std::uint8_t value,
                                  std::int32_t offset) {
    queue_raw_midi(static_cast<std::uint8_t>(0xB0 | (channel & 15)), controller, value, offset);
}

// The 14-bit bend travels as two seven-bit halves, low half first: the centre, 8192, is lsb 0 and
// msb 64.
void CLAPPluginInstance::queue_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb,
                                          std::int32_t offset) {
    queue_raw_midi(static_cast<std::uint8_t>(0xE0 | (channel & 15)), lsb & 127, msb & 127, offset);
}

// Channel pressure has a single data byte; the third byte of the fixed-size event is filled with
// 0.
void CLAPPluginInstance::queue_channel_aftertouch(std::int16_t channel, std::uint8_t pressure, std::int32_t offset) {
    queue_raw_midi(static_cast<std::uint8_t>(0xD0 | (channel & 15)), pressure & 127, 0, offset);
}

void CLAPPluginInstance::queue_poly_pressure(std::int16_t channel, std::int16_t key, std::uint8_t pressure,
                                             std::int32_t offset) {
    queue_raw_midi(static_cast<std::uint8_t>(0xA0 | (channel & 15)), static_cast<std::uint8_t>(key & 127),
                   pressure & 127, offset);
}

// Channel -1 is the CLAP wildcard, so the expression is matched by note id and key on port 0,
// whatever the channel.
void CLAPPluginInstance::queue_note_expression(std::int32_t note_id, std::int32_t expression_id, std::int16_t key,
                                               double value, std::int32_t offset) {
    const clap_event_note_expression e{
        header(sizeof(clap_event_note_expression), offset, CLAP_EVENT_NOTE_EXPRESSION, 0), expression_id, note_id, 0,
        -1, key, value};
    if (expression_queue.push(e)) append_order(kKindExpression, expression_queue.size() - 1);
}

// Puts one change into the block's queue and merges it with an earlier change of the same
// parameter where it can. block_event_of_ maps a parameter's slot to its latest event and
// event_slot_ maps an event back to its slot; both must be updated together. Returns false, and
// counts a refusal, for an unlisted id or a full queue.
bool CLAPPluginInstance::place_param(const clap_event_param_value& e) {
    const std::ptrdiff_t slot = listed_ids_.slot_of(e.param_id);
    if (slot < 0) {
        refused_changes_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::int32_t& latest = block_event_of_[static_cast<std::size_t>(slot)];
    // A second change at the same time replaces the first: 0.2 then 0.7 at time 0 leaves one event
    // with 0.7. At another time, such as 64, it becomes an event of its own until the extra room
    // is used up. After that the latest event takes the new value but keeps its own time.
    if (latest >= 0) {
        clap_event_param_value& held = param_queue.at(static_cast<std::size_t>(latest));
        if (held.header.time == e.header.time || extra_events_ >= kQueueCapacity) {
            held.value = e.value;
            held.header.flags = e.header.flags;
            held.cookie = e.cookie;
            return true;
        }
        ++extra_events_;
    }
    // Sized for one event per listed id plus the extra ones counted above.
    if (!param_queue.push(e)) {
        refused_changes_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    latest = static_cast<std::int32_t>(param_queue.size() - 1);
    event_slot_[param_queue.size() - 1] = static_cast<std::int32_t>(slot);
    // Tracks the latest time in the block, which take_control_params uses to put control values
    // behind the changes already held.
    block_last_time_ = std::max(block_last_time_, e.header.time);
    return true;
}

// Undoes only the table entries this block used, by walking the queued events, so the cost follows
// the number of changes and not the number of parameters. The walk needs the queue's size and must
// come before the queue is cleared.
void CLAPPluginInstance::clear_params() {
    for (std::size_t i = 0; i < param_queue.size(); ++i)
        if (const std::int32_t slot = event_slot_[i]; slot >= 0) block_event_of_[static_cast<std::size_t>(slot)] = -1;
    param_queue.clear();
    extra_events_ = 0;
    block_last_time_ = 0;
    pending_param_events.store(0, std::memory_order_release);
}

// Moves every value the control side has written from the ring into the parameter queue and
// returns the ring position reached. The caller publishes that position in control_processed_to_
// once the values have been dealt with, which is later than the read position stored here.
std::uint64_t CLAPPluginInstance::take_control_params() {
    // Values placed before a state was loaded are older than it.
    if (const std::uint64_t restores = restores_.load(std::memory_order_acquire); restores != claimed_restores_) {
        claimed_restores_ = restores;
        clear_params();
    }
    std::uint64_t r = control_params_.read.load(std::memory_order_relaxed);
    // Taken before the end is read: the mark lies between the reader and
    // that end, as no block can pass a write position it has not seen. Read
    // first, so a block with no mark spends no locked exchange.
    if (control_params_.skip_to.load(std::memory_order_acquire) != ControlRing::kNoSkip)
        if (const std::uint64_t skip =
                control_params_.skip_to.exchange(ControlRing::kNoSkip, std::memory_order_acq_rel);
            skip != ControlRing::kNoSkip)
            r = skip;
    // The acquire load pairs with the writer's publication of the end: slots before it are filled
    // and may be read. Positions count upwards and are reduced modulo kSize only to find a slot.
    const std::uint64_t w = control_params_.write.load(std::memory_order_acquire);
    // A value sent while the block is under way is newer than every change
    // the block holds: it goes at the latest of their times, not ahead.
    for (; r != w; ++r) {
        clap_event_param_value e = control_params_.slots[r % ControlRing::kSize];
        // With a change already held at time 128, a control value stamped 0 is moved to 128, so
        // the older change cannot override it later in the block.
        e.header.time = std::max(e.header.time, block_last_time_);
        place_param(e);
    }
    // Releasing the read position gives the slots back to the writer, so it must follow the copies
    // made in the loop.
    control_params_.read.store(r, std::memory_order_release);
    return r;
}

void CLAPPluginInstance::sort_event_pointers() {
    // A stable merge sort by time in the reserved second half of the pointer
    // storage: the audio thread must not allocate, which std::stable_sort may.
    const std::size_t n = event_pointer_count;
    const clap_event_header** a = event_pointers.data();
    // A list already in order, including an empty one, is left alone and costs a single pass.
    if (std::is_sorted(a, a + n, [](auto* x, auto* y) { return x->time < y->time; })) return;
    const clap_event_header** b = a + event_pointers.size() / 2;
    // Runs of doubling width are merged into the second half and copied back. With 5 events, width
    // 1 sorts pairs, width 2 gives a run of four and a single one, and width 4 merges those two.
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Both ends are clamped to n: for 5 events at width 2 the last run starts at 4 with
            // mid and hi both 5, so an empty range is merged. On equal times std::merge takes from
            // the left run first, which keeps the sort stable.
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::merge(a + lo, a + mid, a + mid, a + hi, b + lo, [](auto* x, auto* y) { return x->time < y->time; });
        }
        std::copy(b, b + n, a);
    }
}

// Appends to what the list already holds and stops at half the storage, since the other half is
// the sort's scratch. The pointers lead into param_queue, so no change may be placed or cleared
// until the plug-in has read the list.
void CLAPPluginInstance::build_param_pointers() {
    for (std::size_t i = 0; i < param_queue.size() && event_pointer_count < event_pointers.size() / 2; ++i)
        event_pointers[event_pointer_count++] = &param_queue[i].header;
}

void CLAPPluginInstance::build_process_record() {
    // What stays the same from block to block while the plug-in is active:
    // the ports, their channel counts, every channel that is not the
    // caller's or the key's, and the process record itself. `process` fills
    // in the block's frames, the caller's channels, the key and the
    // transport.
    const auto port = [](clap_audio_buffer& buf, std::int32_t channels, std::vector<float*>& ch) {
        buf = clap_audio_buffer{};
        buf.channel_count = static_cast<std::uint32_t>(channels);
        buf.data32 = ch.data();
    };
    for (std::size_t i = 0; i < input_buffers.size(); ++i) {
        clap_audio_buffer& buf = input_buffers[i];
        std::vector<float*>& ch = input_pointers[i];
        port(buf, input_channels[i], ch);
        // Every input channel starts out on the shared silent buffer; process then redirects only
        // the main and sidechain channels, so all other ports read zeros.
        std::fill(ch.begin(), ch.end(), silence.data());
        const auto c = buf.channel_count;
        // One bit per channel tells the plug-in that the signal is constant: 2 channels give
        // binary 11. Shifting a 64-bit value by 64 is undefined, so 64 or more channels take the
        // all-ones mask directly. The main input carries live audio and keeps mask 0.
        if (static_cast<std::int32_t>(i) != main_input)
            buf.constant_mask = c > 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << c) - 1;
    }
    for (std::size_t i = 0; i < output_buffers.size(); ++i) {
        std::vector<float*>& ch = output_pointers[i];
        port(output_buffers[i], output_channels[i], ch);
        // Output port 1 belongs to aux_outputs entry 0. For port 0 the subtraction wraps, which is
        // why the test of i > 0 stands before any use of the index.
        const std::size_t entry_index = i - 1;
        for (std::uint32_t j = 0; j < ch.size(); ++j)
            ch[j] = i > 0 && entry_index < aux_outputs.size() && j < aux_outputs[entry_index].size()
                        ? aux_outputs[entry_index][j].data()
                        : discard.data();
    }
    // A stereo pair for plug-ins that reported no ports at all. The buffers point at the
    // instance's own pointer arrays, which process fills with the caller's channels.
    bare_input_ = clap_audio_buffer{bare_in_, nullptr, 2, 0, 0};
    bare_output_ = clap_audio_buffer{bare_out_, nullptr, 2, 0, 0};
    events_ = input_list();
    process_ = clap_process{};
    // In CLAP, -1 says that no steady sample counter is available.
    process_.steady_time = -1;
    process_.transport = &transport_event;
    if (input_channels.empty() && output_channels.empty()) {
        process_.audio_inputs = &bare_input_;
        process_.audio_outputs = &bare_output_;
        process_.audio_inputs_count = process_.audio_outputs_count = 1;
    } else {
        // A side without ports is passed as a null pointer with a count of 0.
        process_.audio_inputs = input_buffers.empty() ? nullptr : input_buffers.data();
        process_.audio_outputs = output_buffers.empty() ? nullptr : output_buffers.data();
        process_.audio_inputs_count = static_cast<std::uint32_t>(input_buffers.size());
        process_.audio_outputs_count = static_cast<std::uint32_t>(output_buffers.size());
    }
    process_.in_events = &events_;
    process_.out_events = &kDiscardingOutput;
    transport_event = clap_event_transport{};
    transport_event.header = clap_event_header{sizeof(clap_event_transport), 0, 0, CLAP_EVENT_TRANSPORT, 0};
    record_stale_ = false;
}

// The event is kept between blocks and updated in place, so its flags also show whether it still
// carries values.
void CLAPPluginInstance::refresh_transport_event() {
    // Writes every field the event ever carries, so a block without a valid
    // transport leaves none of an earlier block's values behind.
    clap_event_transport& e = transport_event;
    if (const HostTransportBlock* t = host_transport; t && t->valid) {
        e.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE |
                  CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
        if (t->playing) e.flags |= CLAP_TRANSPORT_IS_PLAYING;
        // Beats and seconds are fixed-point numbers with 31 fractional bits: position 2.5 becomes
        // 5368709120, and 48000 samples at 48000 Hz become 2147483648, which is one second.
        e.song_pos_beats = static_cast<clap_beattime>(t->ppq_position * CLAP_BEATTIME_FACTOR);
        e.song_pos_seconds =
            t->sample_rate > 0.0
                ? static_cast<clap_sectime>(static_cast<double>(t->position_samples) / t->sample_rate *
                                            CLAP_SECTIME_FACTOR)
                : 0;
        e.tempo = t->tempo_bpm;
        e.tsig_num = static_cast<std::uint16_t>(t->time_sig_numerator);
        e.tsig_denom = static_cast<std::uint16_t>(t->time_sig_denominator);
        if (t->loop_active) {
            e.flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
            e.loop_start_beats = static_cast<clap_beattime>(t->loop_start_ppq * CLAP_BEATTIME_FACTOR);
            e.loop_end_beats = static_cast<clap_beattime>(t->loop_end_ppq * CLAP_BEATTIME_FACTOR);
        } else {
            // An ended loop must be wiped here, as the event still holds the bounds from the last
            // block that looped.
            e.loop_start_beats = e.loop_end_beats = 0;
        }
    } else if (e.flags != 0) {
        e.flags = 0;
        e.song_pos_beats = e.loop_start_beats = e.loop_end_beats = 0;
        e.song_pos_seconds = 0;
        e.tempo = 0.0;
        e.tsig_num = e.tsig_denom = 0;
    }
}

// Runs one block and returns false if the plug-in could not run or reported an error. The early
// exits come before the queues are touched, so their events wait for the next call. From
// take_control_params onwards the order is fixed: queue the changes, collect pointers, sort, call,
// clear.
bool CLAPPluginInstance::process(float** in, float** out, std::uint32_t frames, float** sc, std::int32_t sc_channels) {
    if (!plugin || !activated) return false;
    // Scratch, silence and discard buffers hold the activation's maximum: a
    // longer block would have the plug-in read and write past them.
    if (frames > std::max<std::uint32_t>(max_frames, 1)) return false;
    // Processing starts with the first block, and again after anything that stopped it, such as a
    // parameter flush or a render mode switch.
    if (!processing) {
        if (!plugin->start_processing(plugin)) return false;
        processing = true;
    }
    if (aux_switch_while_processing && aux_input >= 0) {
        const bool request = aux_requested.load(std::memory_order_acquire);
        const std::uint8_t request_byte = request ? 1 : 0;
        if (request != aux_active.load(std::memory_order_acquire)) {
            // aux_refused remembers the request that was turned down, 0 or 1, with 255 for none. A
            // refused "on" stores 1 and is not asked again each block; once request and state
            // agree, the memory is wiped and a later request is tried afresh.
            if (aux_refused != request_byte) aux_refused = switch_aux_inputs(request) ? 255 : request_byte;
        } else {
            aux_refused = 255;
        }
    }
    if (record_stale_) build_process_record();

    if (main_input >= 0 && static_cast<std::size_t>(main_input) < input_buffers.size()) {
        const auto c = input_buffers[static_cast<std::size_t>(main_input)].channel_count;
        float** ch = input_pointers[static_cast<std::size_t>(main_input)].data();
        if (c == 1) {
            if (main_input_mono.size() >= frames) {
                // A mono port gets both caller channels combined with half_sum in a scratch
                // buffer, so the caller's own input is not overwritten.
                for (std::uint32_t k = 0; k < frames; ++k) main_input_mono[k] = half_sum(in[0][k], in[1][k]);
                ch[0] = main_input_mono.data();
            } else {
                ch[0] = in[0];
            }
        } else {
            ch[0] = in[0];
            // Channels past the second are not touched and stay on the silence set by
            // build_process_record.
            if (c > 1) ch[1] = in[1];
        }
    }
    if (aux_input >= 0 && aux_input != main_input && static_cast<std::size_t>(aux_input) < input_buffers.size()) {
        clap_audio_buffer& buf = input_buffers[static_cast<std::size_t>(aux_input)];
        const auto c = buf.channel_count;
        float** ch = input_pointers[static_cast<std::size_t>(aux_input)].data();
        // The sidechain is fed if the caller supplies one and the port is active. A plug-in
        // without the activation extension has no way to switch the port off, so its port counts
        // as active.
        if (sc && sc_channels >= 1 && (!ports_activation || aux_active.load(std::memory_order_acquire))) {
            if (c == 1 && sc_channels >= 2 && sidechain_mono.size() >= frames) {
                for (std::uint32_t k = 0; k < frames; ++k) sidechain_mono[k] = half_sum(sc[0][k], sc[1][k]);
                ch[0] = sidechain_mono.data();
            } else {
                for (std::uint32_t j = 0; j < c; ++j)
                    ch[j] = sc[std::min<std::int32_t>(static_cast<std::int32_t>(j), sc_channels - 1)];
            }
            buf.constant_mask = 0;
        } else {
            // The pointers must be turned back to silence, since an earlier block may have left
            // them on a caller's buffer that is gone by now.
            for (std::uint32_t j = 0; j < c; ++j) ch[j] = silence.data();
            buf.constant_mask = c > 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << c) - 1;
        }
    }
    // A plug-in may mark its outputs constant: each block starts unmarked.
    for (clap_audio_buffer& buf : output_buffers) buf.constant_mask = 0;
    const bool mono_out =
        !output_channels.empty() && output_channels[0] == 1 && main_output_mono.size() >= frames;
    if (!output_buffers.empty()) {
        float** ch = output_pointers[0].data();
        if (mono_out) {
            // A mono plug-in renders into scratch that is copied to both caller channels after the
            // call. Zeroing it first keeps the previous block out if the plug-in writes nothing.
            std::fill_n(main_output_mono.data(), frames, 0.0f);
            ch[0] = main_output_mono.data();
        } else {
            ch[0] = out[0];
            if (output_buffers[0].channel_count >= 2) ch[1] = out[1];
        }
    }
    bare_in_[0] = in[0];
    bare_in_[1] = in[1];
    bare_out_[0] = out[0];
    bare_out_[1] = out[1];
    bare_input_.constant_mask = bare_output_.constant_mask = 0;

    // Must come before the pointers are built: it can add, change or clear entries in the
    // parameter queue they lead to.
    const std::uint64_t taken = take_control_params();
    event_pointer_count = 0;
    for (std::size_t i = 0; i < event_order_count; ++i) {
        // Undoes the packing of append_order: 0x80000005 gives kind 2 and index 5. An index past
        // its queue's end is skipped.
        const std::uint32_t kind = event_order[i] >> 30, index = event_order[i] & ((1u << 30) - 1);
        const clap_event_header* h = nullptr;
        if (kind == kKindNote && index < note_queue.size())
            h = &note_queue[index].header;
        else if (kind == kKindMidi && index < midi_queue.size())
            h = &midi_queue[index].header;
        else if (kind == kKindExpression && index < expression_queue.size())
            h = &expression_queue[index].header;
        if (h) event_pointers[event_pointer_count++] = h;
    }
    // Parameter changes follow the notes in the list, and the stable sort keeps it so: at equal
    // times a note comes before a parameter change.
    build_param_pointers();
    sort_event_pointers();
    refresh_transport_event();

    process_.frames_count = frames;
    // Only the error status counts as failure; the statuses for tail, quiet and sleep are all a
    // processed block.
    const bool ok = plugin->process(plugin, &process_) != CLAP_PROCESS_ERROR;
    if (ok && mono_out && frames > 0) {
        std::copy_n(main_output_mono.data(), frames, out[0]);
        std::copy_n(main_output_mono.data(), frames, out[1]);
    }
    // The queues are emptied even after an error, so a failed block's events are not played again
    // in the next one. The processed position is published last, when the plug-in has seen the
    // values.
    clear_note_queues();
    clear_params();
    control_processed_to_.store(taken, std::memory_order_release);
    event_pointer_count = 0;
    return ok;
}

// Delivers parameter changes while no block runs. Unless forced or asked for by the plug-in, it
// does nothing when there is nothing to send. Queued notes are left for the next block.
bool CLAPPluginInstance::flush_parameters(bool force) {
    if (!plugin || !activated) return false;
    const bool requested = process_requested.exchange(0, std::memory_order_acq_rel) != 0;
    const std::uint64_t taken = take_control_params();
    if (!force && !requested && param_queue.empty()) {
        control_processed_to_.store(taken, std::memory_order_release);
        return true;
    }
    // Values already taken from the ring stay in param_queue here, so the next block can still
    // deliver them; the processed position is therefore not advanced.
    if (!params || !params->flush) return false;
    // The plug-in leaves the processing state before the flush, and process starts it again with
    // its next block.
    stop_processing();
    event_pointer_count = 0;
    build_param_pointers();
    sort_event_pointers();
    const clap_input_events events = input_list();
    params->flush(plugin, &events, &kDiscardingOutput);
    event_pointer_count = 0;
    clear_params();
    control_processed_to_.store(taken, std::memory_order_release);
    return true;
}

}  // namespace zendri
