/*
 * Hosts a synthesizer from a shared library: load() checks its interface, activate() sets the
 * block size, and process() renders one block at a time. Producers turn score events, live MIDI
 * and parameter edits into fixed-size events and push them into one ring, which process() drains
 * into staging arrays, sorts by frame and hands to the library. Epoch numbers stamped on each slot
 * let a reset or a live release cancel events queued before it. Lost events are counted, and where
 * a note could hang they request a reset that a later block carries out. delivered_index_ tells
 * flush() and state() how far the blocks have got.
 */
#include "engine/control/native_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/control/native_editor_channel.h"

namespace zendri {

namespace {

constexpr std::uint32_t kRequiredCapabilities = 0x762;
constexpr std::uint32_t kOwnerHost = 3;
// MIDI groups and channels run from 0 to 15, so 16 matches no single one. process() also uses it
// to recognise a release that covers a whole source.
constexpr std::uint32_t kAllScope = 16;

// Raw MIDI as it waits in the ring, in the body of a 64-byte event.
struct RawStaging {
    // Must stay the first field: source_key_of() reads the first eight bytes of the body, whatever
    // the event kind.
    std::uint64_t source_key;
    std::uint32_t group;
    std::uint32_t protocol;
    std::uint32_t length;
    // Protocol 1 packs up to three message bytes into words[0]; protocol 2 uses both words.
    std::uint32_t words[2];
};
// The struct is copied bytewise into an event body and back, so a larger one would write past the
// body.
static_assert(sizeof(RawStaging) <= sizeof(ZS_Event::body));

// Clearing the whole event also zeroes the reserved field, and enqueue() refuses an event whose
// reserved field or size is not as set here.
ZS_Event blank_event(std::uint32_t kind, std::uint32_t frame) {
    ZS_Event e;
    std::memset(&e, 0, sizeof e);
    e.size = sizeof(ZS_Event);
    e.kind = kind;
    e.frame = frame;
    return e;
}

// Ends everything one source has sounding, in all its groups and channels.
ZS_Event release_event(std::uint64_t key, std::uint32_t frame) {
    ZS_Event e = blank_event(ZS_EVENT_ALL_SOUND_OFF, frame);
    e.scope.source_key = key;
    e.scope.group = kAllScope;
    e.scope.channel = kAllScope;
    return e;
}

// Every event kind that names its sender keeps the key at the body's start.
std::uint64_t source_key_of(const ZS_Event& e) {
    std::uint64_t key;
    std::memcpy(&key, e.body, sizeof key);
    return key;
}

}  // namespace

// The staging arrays are allocated once here, and process() refills them in place for each block.
NativeRuntime::NativeRuntime()
    : staged_(std::make_unique<std::array<ZS_Event, kMaxStaged>>()),
      raw_(std::make_unique<std::array<ZS_RawMidi, kMaxStaged>>()) {}

NativeRuntime::~NativeRuntime() {
    // The editor goes first, so that a last block run by deactivate() goes straight to the
    // library. The instance is destroyed before the bank it was created from, and the library is
    // closed last because api_ points into it.
    editor_.reset();
    deactivate();
    if (instance_) api_->destroy(instance_);
    if (bank_) api_->destroy_bank(bank_);
    if (library_) dlclose(library_);
}

// ---------------------------------------------------------------------------
// Loading and activation.

bool NativeRuntime::load(const std::string& path, const std::string& capability_id, const std::string& instance_uuid) {
    // A failed load clears library_ again, so load() may be retried after a failure but not after
    // a success.
    if (library_) {
        error_ = "native runtime is already loaded";
        return false;
    }
    // Undoes what load() has acquired so far, bank before library. It does not touch instance_, so
    // a step that fails after the instance exists must destroy that first.
    const auto fail = [&](const char* text) {
        if (bank_) api_->destroy_bank(bank_);
        bank_ = nullptr;
        if (library_) dlclose(library_);
        library_ = nullptr;
        api_ = nullptr;
        stream_api_ = nullptr;
        error_ = text;
        return false;
    };
    // RTLD_NOW resolves the library's symbols here, so a missing one fails the load and not a
    // later audio block. RTLD_LOCAL keeps its symbols from serving other libraries.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using GetApi = const ZS_RuntimeApi* (*)(std::uint32_t);
    using GetStreamApi = const ZS_RuntimeStreamApi* (*)(std::uint32_t);
    auto get_api = library_ ? reinterpret_cast<GetApi>(dlsym(library_, "zs_runtime_get_api")) : nullptr;
    const ZS_RuntimeApi* api = get_api ? get_api(1) : nullptr;
    // Size and version must match exactly, because the function table is read through the struct
    // layout compiled in here.
    if (!api || api->size != sizeof(ZS_RuntimeApi) || api->version != 1)
        return fail("native runtime missing or unsupported ABI");
    api_ = api;
    auto get_stream = reinterpret_cast<GetStreamApi>(dlsym(library_, "zs_runtime_get_stream_api"));
    const ZS_RuntimeStreamApi* streams = get_stream ? get_stream(1) : nullptr;
    if (!streams || streams->size != sizeof(ZS_RuntimeStreamApi) || streams->version != 1)
        return fail("native runtime lacks versioned stream binding");
    stream_api_ = streams;
    const ZS_RuntimeInfo* info = api->get_info ? api->get_info() : nullptr;
    // The null checks come before the comparison, which compares text and not pointers. The event
    // limit must cover a completely filled staging area, and the voice count is the one activate()
    // will ask for.
    if (!info || info->size != sizeof(ZS_RuntimeInfo) || !info->plugin_id || capability_id != info->plugin_id ||
        info->outputs != 2 || info->max_events < kMaxStaged || info->voices < kVoices)
        return fail("native capability identity or geometry mismatch");
    // Each required bit must be set; further bits do no harm.
    if ((info->capabilities & kRequiredCapabilities) != kRequiredCapabilities)
        return fail("native runtime lacks required expression/source ownership capabilities");
    path_ = path;
    display_name_ = info->display_name ? info->display_name : capability_id;
    if (api->create_bank(&bank_) != ZS_STATUS_OK || !bank_) return fail("native runtime creation failed");
    if (api->create(bank_, instance_uuid.c_str(), &instance_) != ZS_STATUS_OK || !instance_) {
        instance_ = nullptr;
        return fail("native runtime creation failed");
    }
    std::uint32_t count = 0;
    const ZS_ParameterInfo* table = api->parameters(&count);
    // The count must match exactly: parameter_cache_ is indexed by position in this table.
    if (!table || count != kParameters) {
        api->destroy(instance_);
        instance_ = nullptr;
        return fail("unsupported native parameter layout");
    }
    parameter_table_ = table;
    parameter_count_ = count;
    // Defaults stand in until activate() reads the values the runtime really holds.
    for (std::uint32_t i = 0; i < count; ++i) parameter_cache_[i].store(table[i].default_value, std::memory_order_relaxed);
    error_.clear();
    return true;
}

// Refuses a second activation without deactivate() in between, and a block size outside 1 to
// ZS_MAX_BLOCK_FRAMES.
bool NativeRuntime::activate(double sample_rate, std::uint32_t max_frames) {
    if (!instance_ || max_frames < 1 || max_frames > ZS_MAX_BLOCK_FRAMES || active_) return false;
    config_ = ZS_RuntimeConfig{};
    config_.size = sizeof(ZS_RuntimeConfig);
    config_.max_frames = max_frames;
    config_.voices = kVoices;
    config_.streams = kStreams;
    config_.sample_rate = sample_rate;
    // Both streams start on fixed keys; stream_for() rebinds one when an event from another source
    // needs it.
    config_.stream_bindings[0] = ZS_MidiStream{kStream0Key, 0, 1};
    config_.stream_bindings[1] = ZS_MidiStream{kStream1Key, 0, 1};
    // These sizes are the limit process() enforces: it refuses a block with more frames than left_
    // holds.
    left_.assign(max_frames, 0.0f);
    right_.assign(max_frames, 0.0f);
    if (api_->activate(instance_, &config_) != ZS_STATUS_OK) {
        error_ = "native runtime activation failed";
        return false;
    }
    active_ = 1;
    refresh_parameters();
    return true;
}

// Forgets requests and sources that belong to the old ring contents. The two epochs are left as
// they are, since they are compared for equality and need no restart. With monitoring_ back at 0,
// the next monitor_active(true) returns true again.
void NativeRuntime::clear_queue_state() {
    transport_.forget();
    live_source_count_ = 0;
    live_release_pending_.store(0, std::memory_order_release);
    monitoring_ = 0;
    ring_.reset();
    delivered_index_.store(0, std::memory_order_release);
    reset_requested_.store(0, std::memory_order_release);
    live_reset_requested_.store(0, std::memory_order_release);
}

void NativeRuntime::deactivate() {
    // Blocks are held off here: edits no block took (a node in no played
    // chain) reach the runtime through one short block, not lost with the
    // ring's reset.
    if (active_ && changes_pending()) flush();
    // The flag is cleared after the flush, because flush() and process() do nothing useful once
    // active_ is 0.
    if (active_) api_->deactivate(instance_);
    active_ = 0;
    clear_queue_state();
}

void NativeRuntime::refresh() { refresh_parameters(); }

void NativeRuntime::refresh_parameters() {
    if (!instance_ || !parameter_table_) return;
    for (std::uint32_t i = 0; i < parameter_count_; ++i) {
        ZS_RuntimeParameterValue v{};
        // A parameter that cannot be read keeps its cached value.
        if (api_->parameter_value(instance_, 0, parameter_table_[i].id, &v) != ZS_STATUS_OK) continue;
        // The change counter moves when a value really differs, so rereading the same values
        // announces nothing.
        if (parameter_cache_[i].exchange(v.base, std::memory_order_acq_rel) != v.base)
            parameter_changes_.fetch_add(1, std::memory_order_acq_rel);
    }
}

void NativeRuntime::set_offline(bool offline) {
    // The reset below covers every reset live input asked for until now, so
    // those requests are dropped first: one a live failure asks for after
    // this point (the switch back done or not) is kept for the next live
    // block, at worst one reset more, never one lost.
    live_reset_requested_.store(0, std::memory_order_release);
    // Set before the epoch moves: from here on enqueue() refuses live input, and what was queued
    // earlier carries an older epoch that process() will not match.
    offline_.store(offline ? 1 : 0, std::memory_order_release);
    if (editor_) editor_->panic();
    if (active_) {
        // As every reset, it drops the note events queued before it: live
        // input queued as a render begins is not the render's, and what
        // slipped in beside a render is not the live side's once it ends.
        reset_epoch_.fetch_add(1, std::memory_order_acq_rel);
        api_->reset(instance_);
        // Nothing sounds after the reset: the tail the last block read back
        // (a note still releasing then) is no longer the runtime's, and a
        // render sized by it would depend on what played before it.
        tail_frames_.store(0, std::memory_order_release);
        render_activity_.store(0, std::memory_order_release);
    }
}

// Takes ownership and destroys any channel installed before. Live blocks then run through the new
// channel, while offline blocks still go directly to the library.
void NativeRuntime::install_editor(std::unique_ptr<NativeEditorChannel> channel) { editor_ = std::move(channel); }

// Gives one message per call, the meter notice first, and an empty string when nothing is new. The
// failure text carries the full count: with 3 reported and failures() now at 5, it says 5 and not
// 2.
std::string NativeRuntime::diagnostics() {
    if (meter_notice_.exchange(0, std::memory_order_acq_rel))
        return "Native transport: meter exceeds ABI signature metadata; score timing is preserved";
    const std::uint64_t counted = failures();
    if (counted == last_reported_failures_) return {};
    last_reported_failures_ = counted;
    return "Native input/processing failures (including the two-stream limit): " + std::to_string(counted);
}

// Runs a block of one frame, because a block without frames takes no events from the ring.
bool NativeRuntime::flush() {
    if (!active_) return false;
    // As silent as the last block: notes queued while bypassed are dropped
    // there as a bypassed block drops them, parameter values still applied.
    float scratch[2] = {0.0f, 0.0f};
    process(scratch, 1, nullptr, previous_silent_ != 0);
    // One block may not empty the ring when staging is full, so success means that every claimed
    // slot has been delivered.
    return delivered_index_.load(std::memory_order_acquire) == ring_.claimed();
}

// ---------------------------------------------------------------------------
// Producers.

void NativeRuntime::count_failure(bool reset, bool live) {
    (live ? live_failures_ : failure_count_).fetch_add(1, std::memory_order_acq_rel);
    // Live and other requests are kept apart so that a live failure cannot reset a render: an
    // offline block leaves the live request pending.
    if (reset) (live ? live_reset_requested_ : reset_requested_).store(1, std::memory_order_release);
}

// Counts as a failure outside live input, so the reset it requests also applies to an offline
// block.
void NativeRuntime::reject() { count_failure(true); }

bool NativeRuntime::enqueue(const ZS_Event& event, bool live) {
    // A render hears only its own events. Dropped here, live input has
    // nothing sounding that a reset would have to end.
    if (live && offline_.load(std::memory_order_acquire)) {
        count_failure(false, true);
        return false;
    }
    if (event.size != sizeof(ZS_Event) || event.reserved != 0) {
        count_failure(true, live);
        return false;
    }
    // Read before the push, so a reset that falls in between makes the event count as older. With
    // 7 read here and the epoch then moved to 8, process() sees 7 against 8 and drops the event,
    // unless it is a parameter value.
    const std::uint64_t epoch = reset_epoch_.load(std::memory_order_acquire);
    if (ring_.push([&](Queued& slot, std::uint64_t) {
            slot.event = event;
            slot.live = live ? 1 : 0;
            slot.epoch = epoch;
            // Compared for live events: once a release raises the number, a live event still in
            // the ring is dropped and cannot start a note after its source was released.
            slot.live_release = live_release_epoch_.load(std::memory_order_acquire);
        }))
        return true;
    // A lost event may be a note-off: the next block resets the runtime.
    count_failure(true, live);
    return false;
}

bool NativeRuntime::enqueue(const ScheduledEvent& e, std::uint64_t offset, bool live) {
    // The event's frame has 32 bits. An offset of 2^32 + 5 would wrap to frame 5 and sound far too
    // early, so it is refused.
    if (offset >= (1ull << 32)) {
        count_failure(true, live);
        return false;
    }
    ZS_Event out = blank_event(0, static_cast<std::uint32_t>(offset));
    const auto note = [&](std::uint32_t kind) {
        out.kind = kind;
        out.note.address.source_key = e.source_id;
        // Serial 0 stands for no note id, so real ids shift up by one: id 0 becomes 1, id 7
        // becomes 8, and -1 becomes 0.
        out.note.address.note_serial = e.note_id < 0 ? 0 : static_cast<std::uint64_t>(e.note_id) + 1;
        out.note.address.group = e.group;
        out.note.address.channel = e.channel;
        out.note.address.note = e.data1;
    };
    // The resolution is 1 for MIDI 1.0 sized values and 2 for 32-bit ones. The kind is 0 for a
    // numbered controller, 1 for pitch bend and 2 for channel pressure.
    const auto controller = [&](std::uint32_t protocol, std::uint32_t kind, std::uint32_t number, std::uint32_t value) {
        out.kind = ZS_EVENT_CONTROLLER;
        out.controller.source_key = e.source_id;
        out.controller.resolution = protocol;
        out.controller.group = e.group;
        out.controller.channel = e.channel;
        out.controller.controller = kind;
        out.controller.number = number;
        out.controller.value = value;
    };
    const auto scope = [&](std::uint32_t kind) {
        out.kind = kind;
        out.scope.source_key = e.source_id;
        out.scope.group = e.group;
        out.scope.channel = e.channel;
    };
    // A negative precise value means none was given, and the 7-bit one is scaled instead: 100
    // becomes about 0.787.
    const double velocity = e.precise_value >= 0.0 ? e.precise_value : e.data2 / 127.0;
    switch (e.type) {
        case EventType::NoteOn:
            // An explicit precise zero is a real note-on at zero velocity and has its own kind. A
            // zero in data2 without a precise value follows MIDI 1.0 and means note-off.
            if (e.precise_value == 0.0) {
                note(ZS_EVENT_NOTE_ON_ZERO);
            } else {
                note(e.data2 != 0 || e.precise_value > 0.0 ? ZS_EVENT_NOTE_ON : ZS_EVENT_NOTE_OFF);
                out.note.velocity = velocity;
            }
            break;
        case EventType::NoteOff:
            note(ZS_EVENT_NOTE_OFF);
            out.note.velocity = velocity;
            break;
        case EventType::CC:
            // Controllers 120 and 123 are MIDI's All Sound Off and All Notes Off. They become
            // scope events for this source's group and channel instead of plain controller values.
            if (e.data1 == 120)
                scope(ZS_EVENT_ALL_SOUND_OFF);
            else if (e.data1 == 123)
                scope(ZS_EVENT_ALL_NOTES_OFF);
            else
                controller(1, 0, e.data1, e.data2);
            break;
        // Accepted without effect: nothing is queued and no failure is counted.
        case EventType::ProgramChange: return true;
        // Joins the two 7-bit halves: data2 64 with data1 0 gives 8192, the centre of the 14-bit
        // range.
        case EventType::PitchBend: controller(1, 1, 0, e.data2 * 128u + e.data1); break;
        case EventType::ChannelAftertouch: controller(1, 2, 0, e.data1); break;
        case EventType::PolyAftertouch:
            note(ZS_EVENT_NOTE_EXPRESSION);
            out.expression.expression = 1;
            out.expression.value = e.data2 / 127.0;
            break;
        case EventType::NativeExpression:
            note(ZS_EVENT_NOTE_EXPRESSION);
            out.expression.expression = e.plugin_param_id;
            out.expression.value = e.precise_value;
            break;
        case EventType::NativeController: {
            const double v = e.precise_value;
            // Here data2 names the resolution, not a value: 1 allows up to 127, 2 the full 32-bit
            // range.
            const double top = e.data2 == 1 ? 127.0 : 4294967295.0;
            // The value is cast to an unsigned integer below, which is undefined for NaN or
            // out-of-range numbers. With resolution 1, both 127.5 and 128 are refused.
            if ((e.data2 != 1 && e.data2 != 2) || !std::isfinite(v) || v != std::floor(v) || v < 0.0 || v > top) {
                count_failure(true, live);
                return false;
            }
            controller(e.data2, 0, e.data1, static_cast<std::uint32_t>(v));
            break;
        }
        default: count_failure(true, live); return false;
    }
    return enqueue(out, live);
}

bool NativeRuntime::enqueue_midi(const MidiInEvent& e, std::uint64_t offset) {
    // Key 0 is not usable as a source, since release_source() takes it to mean all live input and
    // process() does not track it.
    if (offset >= (1ull << 32) || e.source_id == 0) {
        count_failure(true, true);
        return false;
    }
    RawStaging raw{e.source_id, e.group, 0, 0, {0, 0}};
    if (e.word_count == 2) {
        const std::uint32_t w0 = e.words[0];
        // The status byte sits in bits 16 to 23: a first word of 0x40903C00 gives 0x90, which
        // skips the filter below.
        const std::uint32_t status = (w0 >> 16) & 0xFF;
        if (status < 0x80) {
            // Per-note and registered controllers the runtime understands;
            // anything else in this range would only be refused by it.
            const std::uint32_t opcode = status >> 4;
            const std::uint32_t bank = (w0 >> 8) & 0x7F, index = w0 & 0x7F;
            // For example 0x40200007 has opcode 2, bank 0 and index 7 and passes, while 0x40200001
            // has index 1 and is refused.
            const bool allowed = opcode == 6 || (opcode == 0 && (index == 3 || index == 74)) ||
                                 (opcode == 2 && bank == 0 && (index == 0 || index == 7));
            if (!allowed) {
                // No reset is asked for: a refused controller leaves no note hanging.
                count_failure(false, true);
                return false;
            }
        }
        raw.protocol = 2;
        raw.length = 2;
        raw.words[0] = w0;
        raw.words[1] = e.words[1];
    } else {
        if (e.kind != 0) {
            count_failure(true, true);
            return false;
        }
        raw.protocol = 1;
        // Program change and channel pressure carry one data byte, so with the status they are two
        // bytes long; other messages are sent as three.
        raw.length = e.status >= 0xC0 && e.status <= 0xDF ? 2 : 3;
        // The status goes in the lowest byte: 0x90, 60, 100 becomes 0x00643C90. On a little-endian
        // machine process() copies that back out as the bytes 90 3C 64.
        raw.words[0] = static_cast<std::uint32_t>(e.status) | static_cast<std::uint32_t>(e.data1) << 8 |
                       static_cast<std::uint32_t>(e.data2) << 16;
    }
    // This kind exists between here and process(), which unpacks it into a raw entry and does not
    // stage it as an event.
    ZS_Event out = blank_event(kRawMidi, static_cast<std::uint32_t>(offset));
    std::memcpy(out.body, &raw, sizeof raw);
    return enqueue(out, true);
}

void NativeRuntime::release_source(std::uint64_t key) {
    if (key != 0) {
        // process() clamps this frame to the last one of its block, so the release follows what
        // the source plays there. Queued as not live, it is accepted during a render too.
        enqueue(release_event(key, kLastFrame), false);
        return;
    }
    // The epoch moves before the flag is raised, so a block that sees the flag also sees the new
    // epoch and drops the live events queued earlier.
    live_release_epoch_.fetch_add(1, std::memory_order_acq_rel);
    live_release_pending_.store(1, std::memory_order_release);
}

// Returns true only on the change from off to on. Switching off releases all live sources, but not
// if monitoring was off already.
bool NativeRuntime::monitor_active(bool active) {
    if (active) {
        const bool was_off = monitoring_ == 0;
        monitoring_ = 1;
        return was_off;
    }
    if (monitoring_) {
        live_release_epoch_.fetch_add(1, std::memory_order_acq_rel);
        live_release_pending_.store(1, std::memory_order_release);
    }
    monitoring_ = 0;
    return false;
}

// ---------------------------------------------------------------------------
// The block.

bool NativeRuntime::stage(const ZS_Event& event) {
    // Events and raw MIDI share one limit, so the two counts are checked together.
    if (staged_count_ + raw_count_ >= kMaxStaged) return false;
    (*staged_)[staged_count_++] = event;
    return true;
}

void NativeRuntime::track_live_source(std::uint64_t key) {
    for (std::uint32_t i = 0; i < live_source_count_; ++i)
        if (live_sources_[i] == key) return;
    // A source missing from this list would not be ended by a live release. The event itself still
    // goes ahead, and the requested reset clears up afterwards.
    if (live_source_count_ >= kLiveSources) {
        count_failure(true, true);
        return;
    }
    live_sources_[live_source_count_++] = key;
}

void NativeRuntime::forget_live_source(std::uint64_t key) {
    for (std::uint32_t i = 0; i < live_source_count_; ++i)
        if (live_sources_[i] == key) {
            // Fills the gap with the last entry, since order does not matter: removing A from A,
            // B, C leaves C, B.
            live_sources_[i] = live_sources_[--live_source_count_];
            return;
        }
}

// Finds the stream already bound to this source, group and protocol, or takes over one that is
// free. Returns -1 if there is none, and process() then counts the event as lost.
std::int32_t NativeRuntime::stream_for(std::uint64_t key, std::uint32_t group, std::uint32_t protocol) {
    for (std::uint32_t s = 0; s < kStreams; ++s) {
        const ZS_MidiStream& b = config_.stream_bindings[s];
        if (b.source_key == key && b.group == group && b.protocol == protocol) {
            // Marks the stream as taken for this block. Raw entries name their stream by index, so
            // rebinding it later in the block would hand earlier entries to the wrong source.
            stream_used_[s] = 1;
            return static_cast<std::int32_t>(s);
        }
    }
    for (std::uint32_t s = 0; s < kStreams; ++s) {
        if (stream_used_[s]) continue;
        std::uint32_t idle = 0;
        if (stream_api_->idle(instance_, s, &idle) != ZS_STATUS_OK || !idle) continue;
        // Room for the release and the event itself (the caller keeps it).
        if (staged_count_ + raw_count_ + 2 > kMaxStaged) return -1;
        // The previous source's notes end before another source takes its stream.
        ZS_Event release = release_event(config_.stream_bindings[s].source_key, 0);
        release.reserved = staged_count_;
        const ZS_MidiStream next{key, group, protocol};
        // Binding comes before staging the release, so if it fails the previous source keeps both
        // its stream and its notes.
        if (stream_api_->bind(instance_, s, &next) != ZS_STATUS_OK) return -1;
        stage(release);
        config_.stream_bindings[s] = next;
        stream_used_[s] = 1;
        return static_cast<std::int32_t>(s);
    }
    return -1;
}

// Renders one block into interleaved stereo. A refused call still fills any output given with
// silence, so the caller does not play stale samples.
void NativeRuntime::process(float* output, std::uint32_t frames, const HostTransportBlock* transport, bool silent) {
    if (!active_ || frames > left_.size()) {
        if (output) std::fill(output, output + 2 * static_cast<std::size_t>(frames), 0.0f);
        count_failure(true);
        return;
    }
    // A null output is allowed for a block without frames, which take_snapshot() uses to drive the
    // runtime.
    if (!output && frames > 0) {
        count_failure(true);
        return;
    }
    const bool offline = offline_.load(std::memory_order_acquire) != 0;
    // Taking and clearing the request in one step means that a failure later in this block asks
    // for a reset in the next one.
    bool reset = reset_requested_.exchange(0, std::memory_order_acq_rel) != 0;
    if (!offline && live_reset_requested_.exchange(0, std::memory_order_acq_rel) != 0) reset = true;
    // Going silent resets once, at the change, and not again in each silent block that follows.
    if (reset || (silent && !previous_silent_)) {
        reset_epoch_.fetch_add(1, std::memory_order_acq_rel);
        api_->reset(instance_);
    }
    previous_silent_ = silent ? 1 : 0;
    stream_used_.fill(0);
    staged_count_ = 0;
    raw_count_ = 0;

    // The frame count is tested first, so a block without frames leaves the release pending.
    if (frames > 0 && live_release_pending_.exchange(0, std::memory_order_acq_rel)) {
        for (std::uint32_t i = 0; i < live_source_count_; ++i) {
            ZS_Event release = release_event(live_sources_[i], 0);
            release.reserved = staged_count_;
            stage(release);
        }
        live_source_count_ = 0;
    }

    bool refresh_after = false;
    // A block without frames can carry no event: queued ones wait for the next block.
    if (frames > 0) {
        const std::uint64_t epoch = reset_epoch_.load(std::memory_order_acquire);
        const std::uint64_t live_epoch = live_release_epoch_.load(std::memory_order_acquire);
        // The bound keeps producers that push during the drain from holding the block in this
        // loop.
        for (std::uint32_t n = 0; n < kRingSlots; ++n) {
            const Queued* queued = ring_.front();
            if (!queued) break;
            const Queued& slot = *queued;
            if (staged_count_ + raw_count_ >= kMaxStaged) {
                // The event stays in the ring, but the reset requested here moves the epoch when
                // it is carried out, and waiting notes are then dropped while parameter values
                // survive.
                count_failure(true, slot.live != 0);
                break;
            }
            ZS_Event e = slot.event;
            // A raw event may take a stream from another source, whose notes
            // then end in the same block: two entries. Without room for both
            // it waits at the head of the ring for the next block.
            if (e.kind == kRawMidi && staged_count_ + raw_count_ + 2 > kMaxStaged) break;
            bool drop = false;
            // Live input that reached the ring beside a render's switch is
            // not the render's either.
            if (slot.live && (slot.live_release != live_epoch || offline)) {
                drop = true;
            } else {
                const bool keyed = e.kind == kRawMidi || e.kind <= ZS_EVENT_NOTE_EXPRESSION;
                if (slot.live && keyed && source_key_of(e) != 0) track_live_source(source_key_of(e));
                // Only a release of the whole source ends its tracking. An All Sound Off for one
                // channel, as controller 120 makes, may leave other channels sounding.
                if (e.kind == ZS_EVENT_ALL_SOUND_OFF && e.scope.group == kAllScope) forget_live_source(e.scope.source_key);
                // A reset and a silent block guard against hanging notes: a
                // parameter value queued before either returned true when it
                // was queued, and is still applied.
                if (e.kind != ZS_EVENT_PARAMETER && (slot.epoch != epoch || silent)) drop = true;
            }
            if (!drop) {
                // Events queued for a longer block land on this block's last frame.
                const std::uint32_t frame = std::min(e.frame, frames - 1);
                if (e.kind == kRawMidi) {
                    RawStaging raw;
                    std::memcpy(&raw, e.body, sizeof raw);
                    const std::int32_t s = stream_for(raw.source_key, raw.group, raw.protocol);
                    if (s < 0) {
                        // No reset is requested, as it would cut off the sources that do hold
                        // streams.
                        count_failure(false, slot.live != 0);
                    } else {
                        ZS_RawMidi& out = (*raw_)[raw_count_++];
                        std::memset(&out, 0, sizeof out);
                        out.frame = frame;
                        out.stream = static_cast<std::uint32_t>(s);
                        out.protocol = raw.protocol;
                        out.length = raw.length;
                        if (raw.protocol == 2) {
                            out.data.words[0] = raw.words[0];
                            out.data.words[1] = raw.words[1];
                        } else {
                            std::memcpy(out.data.bytes, &raw.words[0], 4);
                        }
                    }
                } else {
                    e.frame = frame;
                    e.reserved = staged_count_;
                    stage(e);
                    // Both kinds can move a parameter, so the cache is reread once the block has
                    // run.
                    if (e.kind == ZS_EVENT_CONTROLLER || e.kind == ZS_EVENT_PARAMETER) refresh_after = true;
                }
            }
            // Popped last, since slot refers into the ring and a producer may reuse it afterwards.
            // The breaks above skip this, which keeps their event at the front.
            ring_.pop();
        }
    }

    ZS_Event* staged = staged_->data();
    // std::sort does not keep the order of equal elements, so the staging number in reserved
    // decides within a frame: a note-off staged before a note-on at the same frame stays before
    // it.
    std::sort(staged, staged + staged_count_, [](const ZS_Event& a, const ZS_Event& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.reserved < b.reserved;
    });
    // The numbers served the sort alone; the library receives the field as zero.
    for (std::uint32_t i = 0; i < staged_count_; ++i) staged[i].reserved = 0;
    ZS_RawMidi* raw = raw_->data();
    // A stable insertion sort: an entry moves only past strictly later frames. Frames 5, 2, 5
    // become 2, 5, 5 with the two fives in their original order.
    for (std::uint32_t i = 1; i < raw_count_; ++i) {
        const ZS_RawMidi item = raw[i];
        std::uint32_t j = i;
        for (; j > 0 && raw[j - 1].frame > item.frame; --j) raw[j] = raw[j - 1];
        raw[j] = item;
    }

    const std::uint32_t segments = transport_.build(transport, frames);
    if (transport_.meter_exceeded.load(std::memory_order_relaxed)) meter_notice_.store(1, std::memory_order_release);
    if (segments > NativeTransport::kSegments) {
        api_->reset(instance_);
        count_failure(true);
        if (output) std::fill(output, output + 2 * static_cast<std::size_t>(frames), 0.0f);
        // The events were already popped and will not come back, so the index moves on; otherwise
        // state() would wait for them in vain.
        delivered_index_.store(ring_.taken(), std::memory_order_release);
        return;
    }

    ZS_RuntimeBlock block{};
    block.size = sizeof(ZS_RuntimeBlock);
    block.frames = frames;
    block.left = left_.data();
    block.right = right_.data();
    block.events = staged;
    block.event_count = staged_count_;
    block.raw_count = raw_count_;
    block.raw = raw;
    block.segments = transport_.segments();
    block.segment_count = segments;
    ZS_RuntimeReadback readback{};
    const bool through_editor = editor_ && !offline;
    const std::uint32_t status =
        through_editor ? editor_->process(block, readback) : api_->process(instance_, &block, &readback);
    // When the editor channel reports too many, the failure is counted without a reset; other
    // failures request one.
    if (status != ZS_STATUS_OK) count_failure(!(through_editor && status == ZS_STATUS_TOO_MANY));

    const std::uint64_t generation = readback.playing_generation;
    const bool generation_changed =
        accepted_generation_.exchange(generation, std::memory_order_acq_rel) != generation;
    tail_frames_.store(readback.tail_frames, std::memory_order_release);
    render_activity_.store(readback.render_state, std::memory_order_release);
    pattern_revision_.store(readback.pattern_generation, std::memory_order_release);
    if (generation_changed || refresh_after) refresh_parameters();
    // Stored after the library has run and the cache is reread, so a thread that sees this index
    // can rely on those events having been handled.
    delivered_index_.store(ring_.taken(), std::memory_order_release);

    if (frames == 0) return;
    // A silent block has still run in the library, so parameter values took effect although its
    // sound is discarded.
    if (silent || status != ZS_STATUS_OK) {
        std::fill(output, output + 2 * static_cast<std::size_t>(frames), 0.0f);
        return;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        output[2 * i] = left_[i];
        output[2 * i + 1] = right_[i];
    }
}

// ---------------------------------------------------------------------------
// Parameters.

const ZS_ParameterInfo* NativeRuntime::parameters(std::uint32_t& count) const {
    count = parameter_table_ ? parameter_count_ : 0;
    return parameter_table_;
}

// The index is the position in the table and in parameter_cache_; it is left unchanged when the id
// is not found.
const ZS_ParameterInfo* NativeRuntime::find_parameter(std::uint32_t id, std::size_t& index) const {
    for (std::uint32_t i = 0; parameter_table_ && i < parameter_count_; ++i)
        if (parameter_table_[i].id == id) {
            index = i;
            return &parameter_table_[i];
        }
    return nullptr;
}

// Reads the cache, so a value just queued shows up only after a block has applied it. An unknown
// id gives 0.
double NativeRuntime::parameter(std::uint32_t id) const {
    std::size_t i = 0;
    if (!find_parameter(id, i)) return 0.0;
    return to_normalized(id, parameter_cache_[i].load(std::memory_order_acquire));
}

double NativeRuntime::to_normalized(std::uint32_t id, double plain) const {
    double out = 0.0;
    if (!api_ || api_->to_normalized(id, &out, plain) != 0) return 0.0;
    return out;
}

double NativeRuntime::to_plain(std::uint32_t id, double normalized) const {
    double out = 0.0;
    if (!api_ || api_->from_normalized(id, &out, normalized) != 0) return 0.0;
    return out;
}

std::string NativeRuntime::display(std::uint32_t id, double normalized) const {
    if (!api_) return {};
    char text[128] = {};
    if (api_->format_parameter(id, text, sizeof text, to_plain(id, normalized)) != 0) return {};
    text[sizeof text - 1] = '\0';
    return text;
}

// True means queued, not yet applied. It is not live input, so it is also accepted during a
// render.
bool NativeRuntime::set_parameter(std::uint32_t id, std::uint32_t offset, double normalized) {
    double plain = 0.0;
    if (!api_ || api_->from_normalized(id, &plain, normalized) != 0) return false;
    ZS_Event e = blank_event(ZS_EVENT_PARAMETER, offset);
    e.parameter.parameter_id = id;
    e.parameter.origin = kOwnerHost;
    e.parameter.value = plain;
    return enqueue(e, false);
}

// ---------------------------------------------------------------------------
// State and voices.

bool NativeRuntime::take_snapshot(bool pump, std::uint32_t kind, std::vector<std::uint8_t>& out,
                                  std::uint64_t& length) {
    // With pump set, the caller's thread drives the runtime through an empty block; otherwise the
    // snapshot depends on blocks running elsewhere.
    if (pump) process(nullptr, 0, nullptr, false);
    for (int attempt = 0; attempt < 500; ++attempt) {
        ZS_RuntimeReadback readback{};
        const std::uint32_t status =
            api_->take_snapshot(instance_, kind, out.data(), out.size(), &length, &readback);
        if (status == ZS_STATUS_OK) return true;
        // After a pumped block no further one is coming, so not ready is final there. Without pump
        // it tries again each millisecond, up to 500 times.
        if (status != ZS_STATUS_NOT_READY || pump) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Saves the state with all changes queued before the call, and throws when it cannot.
std::vector<std::uint8_t> NativeRuntime::state(bool pump, std::uint32_t kind) {
    if (!instance_) throw std::runtime_error("native device is unavailable");
    std::lock_guard<std::mutex> one_save(save_mutex_);
    // Fixed at the start, so edits that keep arriving during the save do not prolong the wait.
    const std::uint64_t target = ring_.claimed();
    if (!pump) {
        for (int i = 0; i < 500 && delivered_index_.load(std::memory_order_acquire) < target; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (delivered_index_.load(std::memory_order_acquire) < target)
            throw std::runtime_error("native changes are pending audio delivery");
    }
    // Blocks driven here carry no frames, so queued changes reach the runtime
    // through one short block first.
    if (pump && active_ && changes_pending()) flush();
    std::vector<std::uint8_t> out(kStateBytes);
    std::uint64_t length = 0;
    if (active_) {
        std::uint32_t status = api_->request_snapshot(instance_);
        if (status == ZS_STATUS_BUSY) {
            // An older request is still out: take it first so none stays pending.
            take_snapshot(pump, kind, out, length);
            status = api_->request_snapshot(instance_);
        }
        if (status != ZS_STATUS_OK) throw std::runtime_error("native snapshot rejected");
        if (!take_snapshot(pump, kind, out, length)) throw std::runtime_error("native snapshot failed");
    } else if (api_->save_state(instance_, kind, out.data(), out.size(), &length) != ZS_STATUS_OK) {
        throw std::runtime_error("native save failed");
    }
    // The buffer is cut to the length reported, which is first limited to the buffer's own size.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, out.size())));
    return out;
}

// The state is loaded while inactive, then the runtime is activated again with the same rate and
// block size, even if loading failed, so that it can go on playing. Deactivating also turns
// monitoring off, so it must be switched on anew.
bool NativeRuntime::restore(const std::vector<std::uint8_t>& bytes) {
    if (!instance_) return false;
    const bool was_active = active_ != 0;
    const double rate = config_.sample_rate;
    const std::uint32_t frames = config_.max_frames;
    if (was_active) deactivate();
    const bool loaded = !bytes.empty() &&
                        api_->load_state(instance_, kStateDevice, bytes.data(), bytes.size()) == ZS_STATUS_OK;
    if (!was_active) return loaded;
    const bool reactivated = activate(rate, frames);
    return loaded && reactivated;
}

// Lists sounding voices only; the result is empty while the runtime is inactive.
std::vector<ZS_RuntimeVoice> NativeRuntime::voices() const {
    std::vector<ZS_RuntimeVoice> out;
    if (!instance_ || !active_) return out;
    for (std::uint32_t slot = 0; slot < config_.voices; ++slot) {
        ZS_RuntimeVoice v{};
        if (api_->voice(instance_, slot, &v) == ZS_STATUS_OK && v.active) out.push_back(v);
    }
    return out;
}

}  // namespace zendri
