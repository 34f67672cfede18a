/*
 * Runs an effect library on interleaved stereo audio and keeps its parameters and saved state.
 * Loading checks the library's table, identity and catalogue before an instance is made;
 * activation then sizes it for a rate and a block length. Edits wait in a ring until a block takes
 * them, so control calls pump a block of 0 frames when no audio is due, which needs the audio
 * thread's blocks held off. Saves and restores also go through blocks: a request gets a ticket, a
 * block answers it, and the answer is collected under `request_mutex_`.
 */
#include "engine/control/native_effect_runtime.h"

#include "engine/hosting/plugin_limits.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zendri {

namespace {

constexpr const char* kLimiterId = "studio.zendri.limiter";
constexpr const char* kHostCapability = "studio.zendri.limiter.host/1";
constexpr const char* kEditorCapability = "studio.zendri.limiter.editor/1";
// Answers of `take_snapshot`: the first means poll again, the second is the expected reply when
// only the length is asked for.
constexpr std::uint32_t kNotReady = 4, kNeedsLength = 5;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that `hex` accepted. Setting bit 0x20 folds capitals to small letters: 'F'
// (0x46) becomes 'f' (0x66), and 'f' - 'a' + 10 gives 15.
std::uint8_t nibble(char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// 8-4-4-4-12 hexadecimal digits, not all zero, into 16 bytes.
bool parse_uuid(const std::string& text, std::uint8_t out[16]) {
    if (text.size() != 36) return false;
    std::size_t n = 0;
    bool any = false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != '-') return false;
            continue;
        }
        if (!hex(text[i])) return false;
        // `n` counts digits without the dashes, so pairs stay aligned. The first digit of a pair
        // assigns the byte and the second is added to it: "3f" gives 0x30, then 0x3F.
        if (n % 2 == 0) out[n / 2] = static_cast<std::uint8_t>(nibble(text[i]) << 4);
        else out[n / 2] |= nibble(text[i]);
        any = any || nibble(text[i]) != 0;
        ++n;
    }
    return any;
}

// A library may fill a text array to its last byte; reading that as a C string would run past its
// end.
bool terminated(const char* text, std::size_t size) { return std::memchr(text, '\0', size) != nullptr; }

}  // namespace

// Allocated once here, so that draining the ring in a block needs no memory.
NativeEffectRuntime::NativeEffectRuntime()
    : staged_(std::make_unique<std::array<ZL_Event, kRingSlots>>()) {}

// The order matters: deactivation may still pump a block through the instance, and destroying the
// instance runs code that the last step unloads.
NativeEffectRuntime::~NativeEffectRuntime() {
    deactivate();
    if (instance_) api_.destroy(instance_);
    if (library_) dlclose(library_);
}

bool NativeEffectRuntime::load(const std::string& path, const std::string& capability_id,
                               const std::string& instance_uuid) {
    std::uint8_t uuid[16] = {};
    // Returns without `fail`, which would close a library that is already loaded and in use.
    if (library_ || capability_id != kLimiterId || !parse_uuid(instance_uuid, uuid)) {
        error_ = "native effect identity mismatch";
        return false;
    }
    // Leaves `library_` null, so a load that failed can be tried again.
    const auto fail = [&](const char* text) {
        if (library_) dlclose(library_);
        library_ = nullptr;
        error_ = text;
        return false;
    };
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get_api = library_ ? reinterpret_cast<ZL_GetApi>(dlsym(library_, "zl_runtime_get_api")) : nullptr;
    ZL_RuntimeApi api{};
    if (!get_api || get_api(1, sizeof(ZL_RuntimeApi), &api) != 0 || api.size != sizeof(ZL_RuntimeApi) ||
        api.version != 1)
        return fail("native effect missing or unsupported ABI");
    // The table is refused if an entry listed here is null, even one the engine does not call.
    // Entries 19 to 21 are not listed and may be null.
    const bool required = api.entry1 && api.destroy && api.configure && api.activate && api.deactivate && api.reset &&
                          api.process && api.entry8 && api.request_snapshot && api.take_snapshot &&
                          api.begin_restore && api.entry12 && api.restore_status && api.entry14 && api.entry15 &&
                          api.parameter_info && api.convert && api.entry18 && api.query_capability;
    if (!required) return fail("native effect missing or unsupported ABI");
    ZL_HostCapability host{};
    ZL_Descriptor d{};
    d.size = sizeof d;
    if (api.query_capability(kHostCapability, sizeof host, &host) != 0 || host.size != sizeof host ||
        host.version != 1 || !host.describe || !host.create || !host.readback || host.describe(&d) != 0 ||
        d.size != sizeof d || d.version != 1 || !terminated(d.identity, sizeof d.identity) ||
        capability_id != d.identity || !terminated(d.name, sizeof d.name) || d.inputs != 2 || d.outputs != 2 ||
        d.max_frames != kMaxFrames || d.max_events != kRingSlots)
        return fail("native effect identity or geometry mismatch");
    // Published parameters must come before unpublished ones, so that `visible_` serves both as
    // their count and as the bound on their indices. Published, unpublished, published is refused
    // at the third.
    bool unpublished_seen = false;
    visible_ = 0;
    for (std::uint32_t i = 0; i < kParameters; ++i) {
        ZL_Parameter p{};
        p.size = sizeof p;
        if (api.parameter_info(i, &p) != 0 || p.size != sizeof p || !terminated(p.name, sizeof p.name) ||
            !terminated(p.unit, sizeof p.unit) || !std::isfinite(p.minimum) || !std::isfinite(p.maximum) ||
            !std::isfinite(p.default_value) || !(p.minimum <= p.default_value && p.default_value <= p.maximum))
            return fail("invalid effect parameter catalogue");
        const bool published = (p.flags & 1) != 0;
        if (published && unpublished_seen) return fail("unsupported effect parameter catalogue");
        if (!published) unpublished_seen = true;
        else ++visible_;
        catalogue_[i] = p;
        // Readers see the defaults until the first readback.
        values_[i].store(p.default_value, std::memory_order_relaxed);
    }
    // Created after the last check that can fail, so no failing path has an instance to destroy.
    void* instance = nullptr;
    if (host.create(uuid, &instance) != 0 || !instance) return fail("native effect creation failed");
    api_ = api;
    host_ = host;
    instance_ = instance;
    ZL_EditorCapability editor{};
    // The editor is optional: without this capability the load still succeeds.
    editor_capability_ = api.query_capability(kEditorCapability, sizeof editor, &editor) == 0 &&
                                 editor.size == sizeof editor && editor.version == 1 && editor.entries[0] &&
                                 editor.entries[1] && editor.entries[2] && editor.entries[3] && editor.token != 0
                             ? 1
                             : 0;
    display_name_ = d.name;
    path_ = path;
    error_.clear();
    return true;
}

// A failed readback is counted and leaves the earlier latency, tail and values in place.
bool NativeEffectRuntime::read_back() {
    ZL_Readback r{};
    r.size = sizeof r;
    if (host_.readback(instance_, &r) != 0) {
        failures_.fetch_add(1, std::memory_order_acq_rel);
        return false;
    }
    latency_.store(r.latency_frames, std::memory_order_release);
    tail_.store(r.tail_frames, std::memory_order_release);
    for (std::uint32_t i = 0; i < kParameters; ++i) values_[i].store(r.values[i], std::memory_order_release);
    return true;
}

void NativeEffectRuntime::refresh() {
    if (instance_) read_back();
}

// Refuses a runtime that is already active: changing the rate or block length takes a deactivation
// first.
bool NativeEffectRuntime::activate(double sample_rate, std::uint32_t max_frames) {
    if (!instance_ || max_frames < 1 || max_frames > kMaxFrames || active_) return false;
    // With rate and size unchanged there is nothing to configure, so the save and restore below
    // are skipped.
    if (frames_ == max_frames && rate_ == sample_rate) {
        api_.reset(instance_);
        clear_dry_line();
        active_ = api_.activate(instance_) == 0 ? 1 : 0;
        return active_ != 0;
    }
    std::vector<std::uint8_t> saved;
    // `frames_` is 0 until a configuration succeeds. Until then `set_parameter` refuses every
    // edit, as no frame is below 0, so there are no settings to carry over.
    const bool had_activation = frames_ != 0;
    if (had_activation) {
        try {
            // Does not pump, because `process` refuses an inactive runtime; `deactivate` has
            // already delivered what was pending.
            saved = state(false);
        } catch (const std::exception& e) {
            error_ = e.what();
            return false;
        }
    }
    ZL_Config config{};
    config.size = sizeof config;
    config.version = 1;
    config.sample_rate = sample_rate;
    config.max_frames = max_frames;
    config.channels = 2;
    if (api_.configure(instance_, &config) != 0) {
        error_ = "unsupported native effect rate or capacity";
        return false;
    }
    // Sized here so that `process` allocates nothing; it refuses longer blocks.
    left_.assign(max_frames, 0.0f);
    right_.assign(max_frames, 0.0f);
    frames_ = max_frames;
    rate_ = sample_rate;
    read_back();
    clear_dry_line();
    active_ = api_.activate(instance_) == 0 ? 1 : 0;
    // The restore comes after activation because it pumps a block. If it fails, the runtime is
    // deactivated again, so it does not play on with its settings lost.
    if (active_ && had_activation && !restore(saved)) {
        deactivate();
        return false;
    }
    return active_ != 0;
}

void NativeEffectRuntime::deactivate() {
    // Blocks are held off here, and only a block of the active runtime takes
    // edits no block reached (a node in no played chain) or answers a
    // request a save gave up on: one is pumped now, while it can be, so that
    // no later save of the inactive runtime (activate's own, at a new rate)
    // waits for them in vain.
    // A request a save still waits for is answered by the pumped block too:
    // that save takes it after. No save asks between the pump and the
    // deactivation, where no block would answer it: one asking after finds
    // the runtime inactive, and the runtime answers it at once.
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (active_ && (ticket_ != 0 || changes_pending())) {
        process(nullptr, 0);
        // The variant for a caller that already holds `request_mutex_`; `take_kept_request` would
        // lock it a second time.
        take_kept_locked();
    }
    if (active_) api_.deactivate(instance_);
    active_ = 0;
}

void NativeEffectRuntime::reset() {
    if (instance_) api_.reset(instance_);
    clear_dry_line();
}

void NativeEffectRuntime::clear_dry_line() {
    // One place more than the longest latency: a ring of N frames can look back N - 1, as the
    // current frame takes a place too.
    constexpr std::size_t kFrames = plugin_limits::kMaxLatencyFrames + 1;
    if (dry_line_.size() != 2 * kFrames) dry_line_.assign(2 * kFrames, 0.0f);
    std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
    dry_position_ = 0;
}

// Finds unpublished parameters as well; callers that must not touch those compare `index` with
// `visible_`. Without an instance nothing is found, and `index` is written only on a match.
const ZL_Parameter* NativeEffectRuntime::find(std::uint32_t id, std::size_t& index) const {
    for (std::uint32_t i = 0; i < kParameters; ++i)
        if (catalogue_[i].id == id && instance_) {
            index = i;
            return &catalogue_[i];
        }
    return nullptr;
}

// Queues the edit; it takes hold when a block drains the ring. The value is converted to plain
// units here, on the caller's side. A refused id, frame or conversion just returns false, while a
// failed push is also counted as a failure.
bool NativeEffectRuntime::set_parameter(std::uint32_t id, double normalized, std::uint32_t frame, bool automation) {
    std::size_t index = 0;
    const ZL_Parameter* p = find(id, index);
    double plain = 0.0;
    if (!p || index >= visible_ || !(p->flags & 2) || frame >= frames_ ||
        api_.convert(id, 0, &plain, normalized) != 0)
        return false;
    if (ring_.push([&](ZL_Event& event, std::uint64_t sequence) {
            // Clears the whole slot first, so nothing of an event it held before goes to the
            // library.
            event = ZL_Event{};
            event.size = sizeof(ZL_Event);
            event.frame = frame;
            event.parameter_id = id;
            event.value = plain;
            event.sequence = sequence + 1;
            event.flags = automation ? 0 : 2;
        }))
        return true;
    failures_.fetch_add(1, std::memory_order_acq_rel);
    return false;
}

// Works in place on `interleaved`. A null buffer is accepted only with 0 frames, the form control
// calls use to deliver edits and get requests answered.
bool NativeEffectRuntime::process(float* interleaved, std::uint32_t frames) {
    if (!active_ || frames > frames_ || (!interleaved && frames > 0)) {
        failures_.fetch_add(1, std::memory_order_acq_rel);
        return false;
    }
    std::uint32_t count = 0;
    // Each event is copied before its slot is given back, since a popped slot may be written
    // again. The count stays within `kRingSlots`, which `load` required the library to accept.
    for (const ZL_Event* event; count < kRingSlots && (event = ring_.front()) != nullptr; ring_.pop())
        (*staged_)[count++] = *event;
    ZL_Event* staged = staged_->data();
    // Edits may be queued out of frame order. Frames 64, 0, 0 with sequences 1, 2, 3 come out as
    // 2, 3, 1. The sequence is needed for ties because `std::sort` does not keep the order of
    // equals.
    std::sort(staged, staged + count, [](const ZL_Event& a, const ZL_Event& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.sequence < b.sequence;
    });
    for (std::uint32_t i = 0; i < frames; ++i) {
        left_[i] = interleaved[2 * i];
        right_[i] = interleaved[2 * i + 1];
    }
    ZL_Block block{};
    block.size = sizeof block;
    block.frames = frames;
    block.input_left = left_.data();
    block.input_right = right_.data();
    block.output_left = left_.data();
    block.output_right = right_.data();
    block.events = staged;
    block.event_count = count;
    block.event_size = sizeof(ZL_Event);
    const bool ok = api_.process(instance_, &block) == 0;
    if (!ok) {
        failures_.fetch_add(1, std::memory_order_acq_rel);
        // The buffer still holds the unprocessed input at this point; silence goes out instead of
        // it.
        if (interleaved) std::fill(interleaved, interleaved + 2 * static_cast<std::size_t>(frames), 0.0f);
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) {
            interleaved[2 * i] = left_[i];
            interleaved[2 * i + 1] = right_[i];
        }
        read_back();
    }
    // Stored after the block has run, so a save waiting for its edits does not ask too early. A
    // failed block counts as well: its events have left the ring and would otherwise be waited for
    // in vain.
    delivered_index_.store(ring_.taken(), std::memory_order_release);
    return ok;
}

// Needs an active runtime, since it pumps a block of its own.
bool NativeEffectRuntime::flush() {
    if (!process(nullptr, 0)) return false;
    return all_delivered();
}

void NativeEffectRuntime::delay_dry(const float* input, float* dry, std::uint32_t frames, std::uint32_t latency) {
    const std::size_t n = 2 * static_cast<std::size_t>(frames);
    const std::size_t size = dry_line_.size() / 2;
    // Before the line is first allocated, the input passes through undelayed.
    if (size == 0) {
        if (dry != input) std::copy(input, input + n, dry);
        return;
    }
    // The line takes every frame, with no latency too: a latency taken after
    // a stretch of none reads the frames just before it, not older ones.
    // A latency past the limit never reaches a node that plays: it went
    // offline keeping the one it had. The bound keeps the read in the line.
    const std::size_t lag = std::min<std::size_t>(latency, size - 1);
    // `dry` may be `input`: each frame is read before its place is written.
    for (std::size_t f = 0; f < frames; ++f) {
        // Adding `size` keeps the unsigned difference from wrapping below zero. With size 5,
        // position 1 and lag 3, (1 + 5 - 3) % 5 = 3, the frame written three steps ago. With lag 0
        // this is the place written just below, so the current frame must be stored before it is
        // read back.
        const std::size_t from = 2 * ((dry_position_ + size - lag) % size);
        dry_line_[2 * dry_position_] = input[2 * f];
        dry_line_[2 * dry_position_ + 1] = input[2 * f + 1];
        dry[2 * f] = dry_line_[from];
        dry[2 * f + 1] = dry_line_[from + 1];
        if (++dry_position_ == size) dry_position_ = 0;
    }
}

// Takes a position among the published parameters, not an id; a position outside them gives null.
const ZL_Parameter* NativeEffectRuntime::parameter_info(std::int32_t index) const {
    if (index < 0 || static_cast<std::uint32_t>(index) >= visible_ || !instance_) return nullptr;
    return &catalogue_[static_cast<std::size_t>(index)];
}

// An unknown id or a refused conversion also gives 0.0, so that result does not prove the
// parameter exists.
double NativeEffectRuntime::to_plain(std::uint32_t id, double normalized) const {
    std::size_t index = 0;
    double out = 0.0;
    if (!find(id, index) || api_.convert(id, 0, &out, normalized) != 0) return 0.0;
    return out;
}

double NativeEffectRuntime::to_normalized(std::uint32_t id, double plain) const {
    std::size_t index = 0;
    double out = 0.0;
    if (!find(id, index) || api_.convert(id, 1, &out, plain) != 0) return 0.0;
    return out;
}

// Reads the value of the last readback: an edit still in the ring does not show until a block has
// taken it.
double NativeEffectRuntime::parameter(std::uint32_t id) const {
    std::size_t index = 0;
    if (!find(id, index)) return 0.0;
    return to_normalized(id, values_[index].load(std::memory_order_acquire));
}

std::string NativeEffectRuntime::display(std::uint32_t id, double normalized) const {
    char text[64];
    // Up to ten significant digits without trailing zeros, so 0.5 prints as "0.5"; no unit is
    // added.
    std::snprintf(text, sizeof text, "%.10g", to_plain(id, normalized));
    return text;
}

// With `pump` the caller holds other blocks off and the runtime must be active, as this call runs
// the blocks itself. Without it, pending edits and the request are left to blocks running
// elsewhere, or to an inactive runtime's immediate answer. Failure is reported by throwing.
std::vector<std::uint8_t> NativeEffectRuntime::state(bool pump) {
    if (!instance_) throw std::runtime_error("native effect snapshot failed");
    // A second save waits for the first instead of taking its request: the
    // deadline is its own, from when it may ask.
    std::lock_guard<std::mutex> one_save(save_mutex_);
    // One limit for the whole save: waiting for edits, for a kept request and for the answer share
    // these 250 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    // Edits are delivered before the snapshot is requested, so that it includes them.
    if (pump && (!process(nullptr, 0) || !all_delivered()))
        throw std::runtime_error("native effect changes remain pending");
    while (!all_delivered()) {
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("native effect snapshot pending");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!take_kept_request(pump, deadline)) throw std::runtime_error("native effect snapshot pending");
    std::uint64_t ticket = 0;
    {
        // Asking and noting the ticket happen under one lock, so `deactivate` cannot run in
        // between and miss a request it should have answered.
        std::lock_guard<std::mutex> lock(request_mutex_);
        if (api_.request_snapshot(instance_, &ticket) != 0) throw std::runtime_error("native effect snapshot busy");
        ticket_ = ticket;
        ticket_kept_ = false;
    }
    // Any way out but the answer taken leaves the request to the next taker.
    const auto give_up = [&](const char* reason) {
        std::lock_guard<std::mutex> lock(request_mutex_);
        if (ticket_ == ticket) ticket_kept_ = true;
        return std::runtime_error(reason);
    };
    // This second block is the one that answers the request just made.
    if (pump && (!process(nullptr, 0) || !all_delivered())) throw give_up("native effect snapshot flush failed");
    for (;;) {
        {
            // Held for one poll and released before the sleep, so that `deactivate` can get in and
            // pump the answer.
            std::lock_guard<std::mutex> lock(request_mutex_);
            std::uint64_t length = 0;
            const std::uint32_t status = api_.take_snapshot(instance_, ticket, nullptr, 0, &length);
            if (status != kNotReady) {
                if (status != kNeedsLength || length < 1 || length > kMaxStateBytes) {
                    ticket_kept_ = true;
                    throw std::runtime_error("native effect snapshot rejected");
                }
                std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
                std::uint64_t written = out.size();
                if (api_.take_snapshot(instance_, ticket, out.data(), out.size(), &written) != 0) {
                    ticket_kept_ = true;
                    throw std::runtime_error("native effect snapshot failed");
                }
                ticket_ = 0;
                ticket_kept_ = false;
                // The second call may report fewer bytes than the first: 100 announced and 80
                // written gives 80. The minimum keeps a larger report from growing the result.
                out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(written, out.size())));
                return out;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) throw give_up("native effect snapshot pending");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The caller holds `request_mutex_`. True means no abandoned request stands in the way, false that
// it is still unanswered. A ticket whose save is still polling is left to that save.
bool NativeEffectRuntime::take_kept_locked() {
    if (ticket_ == 0 || !ticket_kept_) return true;
    std::uint64_t length = 0;
    const std::uint32_t status = api_.take_snapshot(instance_, ticket_, nullptr, 0, &length);
    if (status == kNotReady) return false;
    std::vector<std::uint8_t> discard(length >= 1 && length <= kMaxStateBytes ? length : 0);
    if (!discard.empty()) api_.take_snapshot(instance_, ticket_, discard.data(), discard.size(), &length);
    ticket_ = 0;
    ticket_kept_ = false;
    return true;
}

bool NativeEffectRuntime::take_kept_request(bool pump, std::chrono::steady_clock::time_point deadline) {
    // A request an earlier save gave up on stays the runtime's until a block
    // answers it and it is taken: dropped untaken, it would leave the runtime
    // busy for every later request. Its answer may predate edits since, so
    // it is discarded.
    for (bool pumped = false;; pumped = true) {
        {
            // Looked at afresh each time: another taker may have taken it
            // while this one slept.
            std::lock_guard<std::mutex> lock(request_mutex_);
            if (ticket_ == 0 || !ticket_kept_) return true;
            // Pumped on the first pass only; later passes just poll for the answer.
            if (pump && !pumped && active_) process(nullptr, 0);
            if (take_kept_locked()) return true;
        }
        // Checked after the attempt, so even a deadline already reached allows one try. `restore`
        // relies on this by passing the current time.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Works only on an active runtime, because a block has to carry the restore. Edits still queued
// make it refuse, as that same block would apply them along with the restored state.
bool NativeEffectRuntime::restore(const std::vector<std::uint8_t>& bytes) {
    if (!instance_ || !all_delivered() || bytes.empty() || bytes.size() > kMaxStateBytes) return false;
    // The caller holds blocks off, as the restore's own block needs: the
    // kept request is answered by a block pumped here, not left to refuse
    // every restore until some save takes it.
    if (!take_kept_request(true, std::chrono::steady_clock::now())) return false;
    // The runtime's control calls one at a time: a save on another thread
    // polls its request meanwhile.
    std::lock_guard<std::mutex> lock(request_mutex_);
    std::uint64_t ticket = 0;
    if (api_.begin_restore(instance_, bytes.data(), bytes.size(), &ticket) != 0) return false;
    if (!process(nullptr, 0) || !all_delivered()) return false;
    // Starts as non-zero so that a call which leaves it unwritten does not pass for success.
    std::uint32_t status = 4;
    if (api_.restore_status(instance_, ticket, &status) != 0 || status != 0) return false;
    // Clears the delayed dry signal from before the restore; the readback then shows the restored
    // values without waiting for the next block.
    reset();
    read_back();
    return true;
}

// Reports once per change of the count and gives an empty string otherwise. The number is the
// running total: after a report of 3, two more failures give 5, not 2.
std::string NativeEffectRuntime::diagnostics() {
    const std::uint64_t n = failures();
    if (n == last_reported_) return {};
    last_reported_ = n;
    return "Native effect rejected events/processing: " + std::to_string(n);
}

}  // namespace zendri
