// A small native effect runtime of our own that exports the limiter's entry
// point as the engine expects it: a gain stage delayed by a fixed 64-frame
// look-ahead, six parameters (four published), ticketed snapshots settled at
// the next block. ZL_TEST_FAULT picks a broken variant for the engine's
// checks: "geometry" (a 2048-frame maximum), "catalogue" (a published
// parameter after an unpublished one), "latency" (a mode of 2 or more reports
// a latency past the engine's limit), "look-ahead" (it reports a second
// latency within the limit; only the report changes, the gain stage keeps
// its 64 frames) or "no look-ahead" (the same, reporting none).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/control/native_effect_abi.h"

namespace {

// This sizes the delay line, at two channels 128 floats, and is also the tail that readback
// reports. The two constants below affect only the reported latency.
constexpr std::uint32_t kLatency = 64;
constexpr std::uint32_t kWildLatency = 1u << 20;
constexpr std::uint32_t kLongerLatency = 128;

// The environment is read on each call, so the variant can change while an instance lives. An
// unset variable gives an empty string, which keeps the strcmp calls valid.
const char* fault() {
    const char* f = std::getenv("ZL_TEST_FAULT");
    return f ? f : "";
}

ZL_Parameter parameter(std::uint32_t id, std::uint32_t flags, std::uint32_t kind, double lo, double hi, double def,
                       const char* name, const char* unit) {
    ZL_Parameter p{};
    p.size = sizeof p;
    p.id = id;
    p.flags = flags;
    p.kind = kind;
    p.minimum = lo;
    p.maximum = hi;
    p.default_value = def;
    std::strncpy(p.name, name, sizeof p.name - 1);
    std::strncpy(p.unit, unit, sizeof p.unit - 1);
    return p;
}

// The index here is also the index into `values`, so the order must not change: values[0] is the
// gain and values[2] the mode. Callers keep the index below 6, as the default case would answer
// for anything higher.
ZL_Parameter catalogue(std::uint32_t index) {
    const bool broken = std::strcmp(fault(), "catalogue") == 0;
    switch (index) {
        case 0: return parameter(10, 3, 0, -60.0, 0.0, 0.0, "Gain", "dB");
        // Clearing these flags leaves "Mode" and "Link" flagged behind an unflagged entry, which
        // is the gap the "catalogue" fault needs.
        case 1: return parameter(11, broken ? 0 : 3, 0, 1.0, 1000.0, 50.0, "Release", "ms");
        case 2: return parameter(12, 3, 2, 0.0, 4.0, 1.0, "Mode", "");
        case 3: return parameter(13, 1, 0, 0.0, 1.0, 0.5, "Link", "");
        case 4: return parameter(14, 0, 0, 0.0, 1.0, 0.0, "Internal", "");
        default: return parameter(15, 0, 0, 0.0, 1.0, 0.0, "Spare", "");
    }
}

// A `max_frames` of 0 marks an instance that is not configured yet: activate refuses it, and
// process accepts only blocks of 0 frames, so the empty line is not indexed.
struct Limiter {
    double values[6] = {};
    std::vector<float> line;  // interleaved look-ahead
    std::size_t position = 0;
    std::uint32_t max_frames = 0;
    // The snapshot hand-over is the one thing a control thread and a block
    // share without the host holding blocks off, as a real runtime's would
    // be: the block publishes the copy with `snapshot_ready`.
    std::atomic<bool> active{false};
    // Snapshots and restores draw from the same counter. It starts at 1 because ticket 0 means
    // that nothing is pending.
    std::atomic<std::uint64_t> next_ticket{1};
    std::atomic<std::uint64_t> snapshot_ticket{0};
    std::atomic<bool> snapshot_ready{false};
    double snapshot[6] = {};
    std::uint64_t restore_ticket = 0;
    std::vector<std::uint8_t> restore_bytes;
    // 4 while the restore waits for a block, 0 once applied, 6 if the byte count was wrong.
    std::uint32_t restore_result = 4;
    // Blocks are the host's to serialise: one that began while another was
    // still inside is counted, for the tests to see (zl_test_overlapping_blocks).
    std::atomic<int> inside{0};
    std::atomic<std::uint64_t> overlapping{0};
};

// Counts the process call while it runs.
class Inside {
public:
    explicit Inside(Limiter& l) : l_(l) {
        // fetch_add returns the count from before: 0 for a block that is alone, 1 for one that
        // enters while another is inside, which is then counted.
        if (l_.inside.fetch_add(1, std::memory_order_acq_rel) != 0) l_.overlapping.fetch_add(1);
    }
    ~Inside() { l_.inside.fetch_sub(1, std::memory_order_acq_rel); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    Limiter& l_;
};

void destroy(void* i) { delete static_cast<Limiter*>(i); }

std::uint32_t configure(void* i, const ZL_Config* c) {
    auto* l = static_cast<Limiter*>(i);
    // The rate test is a negated list of matches, so a NaN rate is refused too. Nothing is stored
    // until all checks pass.
    if (!c || c->size != sizeof(ZL_Config) || c->channels != 2 || c->max_frames > 4096 ||
        !(c->sample_rate == 44100.0 || c->sample_rate == 48000.0 || c->sample_rate == 96000.0))
        return 2;
    l->max_frames = c->max_frames;
    l->line.assign(2 * kLatency, 0.0f);
    l->position = 0;
    return 0;
}

std::uint32_t activate(void* i) {
    auto* l = static_cast<Limiter*>(i);
    if (l->max_frames == 0) return 7;
    l->active = true;
    return 0;
}

void deactivate(void* i) { static_cast<Limiter*>(i)->active = false; }

void reset(void* i) {
    auto* l = static_cast<Limiter*>(i);
    std::fill(l->line.begin(), l->line.end(), 0.0f);
    l->position = 0;
}

// The order within a block matters: a waiting restore is applied first, then the events, so an
// event overrides a restored value. The snapshot is copied last and holds the result of both.
std::uint32_t process(void* i, const ZL_Block* b) {
    auto* l = static_cast<Limiter*>(i);
    const Inside counted(*l);
    if (!b || b->size != sizeof(ZL_Block) || b->frames > l->max_frames || b->event_size != sizeof(ZL_Event)) return 2;
    if (l->restore_ticket && l->restore_result == 4) {
        // The bytes must be exactly the six doubles. Either way the result leaves 4, so a restore
        // is handled once.
        const bool ok = l->restore_bytes.size() == sizeof l->values;
        if (ok) std::memcpy(l->values, l->restore_bytes.data(), sizeof l->values);
        l->restore_result = ok ? 0 : 6;
    }
    std::uint32_t next = 0;
    for (std::uint32_t f = 0; f < b->frames; ++f) {
        // `next` only moves forward, so events must be sorted by frame: one for frame 3 behind one
        // for frame 10 would wait until frame 10.
        for (; next < b->event_count && b->events[next].frame <= f; ++next)
            for (std::uint32_t k = 0; k < 6; ++k)
                if (catalogue(k).id == b->events[next].parameter_id) l->values[k] = b->events[next].value;
        // The gain is in dB: -20 gives a factor of 0.1. It is applied as samples enter the line,
        // so a change is heard 64 frames later.
        const float gain = static_cast<float>(std::pow(10.0, l->values[0] / 20.0));
        for (int c = 0; c < 2; ++c) {
            float& cell = l->line[l->position + static_cast<std::size_t>(c)];
            // The input is read before the output is written, so a channel may use one buffer for
            // both. The cell gives up the sample stored 64 frames ago and takes the new one.
            const float in = (c == 0 ? b->input_left : b->input_right)[f];
            (c == 0 ? b->output_left : b->output_right)[f] = cell;
            cell = in * gain;
        }
        // One step is a left and right pair; from 126 the position wraps to 0.
        l->position = (l->position + 2) % l->line.size();
    }
    // Events at or past the end of the block still take effect here, as do all events of a block
    // with 0 frames.
    for (; next < b->event_count; ++next)
        for (std::uint32_t k = 0; k < 6; ++k)
            if (catalogue(k).id == b->events[next].parameter_id) l->values[k] = b->events[next].value;
    if (l->snapshot_ticket.load(std::memory_order_acquire) && !l->snapshot_ready.load(std::memory_order_acquire)) {
        std::memcpy(l->snapshot, l->values, sizeof l->values);
        // The release store pairs with the acquire load in take_snapshot, so whoever sees the flag
        // also sees the whole copy.
        l->snapshot_ready.store(true, std::memory_order_release);
    }
    return 0;
}

// One snapshot can be pending at a time; a second request gets 5 until the first is taken.
std::uint32_t request_snapshot(void* i, std::uint64_t* ticket) {
    auto* l = static_cast<Limiter*>(i);
    if (l->snapshot_ticket.load(std::memory_order_acquire)) return 5;
    // Inactive, no block will come: the values are settled already.
    const bool settled = !l->active.load(std::memory_order_acquire);
    if (settled) std::memcpy(l->snapshot, l->values, sizeof l->values);
    // The flag must be set before the ticket is published. The other way round, a block could see
    // the new ticket with a stale true flag and skip its copy.
    l->snapshot_ready.store(settled, std::memory_order_release);
    *ticket = l->next_ticket.fetch_add(1);
    l->snapshot_ticket.store(*ticket, std::memory_order_release);
    return 0;
}

// A wrong ticket gives 2 and a copy that is not ready gives 4. A missing or small buffer gives 5
// with the needed length, and the ticket stays pending so the caller can retry. Clearing it at the
// end allows the next request.
std::uint32_t take_snapshot(void* i, std::uint64_t ticket, std::uint8_t* buffer, std::uint64_t capacity,
                            std::uint64_t* length) {
    auto* l = static_cast<Limiter*>(i);
    if (ticket == 0 || ticket != l->snapshot_ticket.load(std::memory_order_acquire)) return 2;
    if (!l->snapshot_ready.load(std::memory_order_acquire)) return 4;
    if (!buffer || capacity < sizeof l->snapshot) {
        *length = sizeof l->snapshot;
        return 5;
    }
    std::memcpy(buffer, l->snapshot, sizeof l->snapshot);
    *length = sizeof l->snapshot;
    l->snapshot_ticket.store(0, std::memory_order_release);
    return 0;
}

// The bytes are copied, so the caller's buffer is not needed afterwards. A new restore replaces a
// waiting one, whose ticket restore_status then refuses. The length is checked only when a block
// applies it.
std::uint32_t begin_restore(void* i, const std::uint8_t* bytes, std::uint64_t n, std::uint64_t* ticket) {
    auto* l = static_cast<Limiter*>(i);
    l->restore_bytes.assign(bytes, bytes + n);
    l->restore_result = 4;
    l->restore_ticket = *ticket = l->next_ticket.fetch_add(1);
    return 0;
}

std::uint32_t restore_status(void* i, std::uint64_t ticket, std::uint32_t* status) {
    auto* l = static_cast<Limiter*>(i);
    if (ticket != l->restore_ticket) return 2;
    *status = l->restore_result;
    return 0;
}

std::uint32_t parameter_info(std::uint32_t index, ZL_Parameter* out) {
    if (index >= 6 || !out || out->size != sizeof(ZL_Parameter)) return 2;
    *out = catalogue(index);
    return 0;
}

// Direction 0 maps 0 to 1 onto the range: Gain 0.5 gives -30, and Mode 0.6 gives 2.4, rounded to
// 2. Any other direction goes back, so Release 500.5 gives 0.5. The negated range checks refuse
// NaN as well.
std::uint32_t convert(std::uint32_t id, std::uint32_t direction, double* out, double value) {
    for (std::uint32_t k = 0; k < 6; ++k) {
        const ZL_Parameter p = catalogue(k);
        if (p.id != id) continue;
        const double span = p.maximum - p.minimum;
        if (direction == 0) {
            if (!(value >= 0.0 && value <= 1.0)) return 2;
            *out = p.kind == 2 ? std::round(p.minimum + value * span) : p.minimum + value * span;
        } else {
            if (!(value >= p.minimum && value <= p.maximum)) return 2;
            *out = (value - p.minimum) / span;
        }
        return 0;
    }
    return 2;
}

std::uint32_t describe(ZL_Descriptor* d) {
    std::memset(d, 0, sizeof *d);
    d->size = sizeof *d;
    d->version = 1;
    std::strcpy(d->identity, "studio.zendri.limiter");
    std::strcpy(d->name, "Test Limiter");
    d->inputs = d->outputs = 2;
    d->max_frames = std::strcmp(fault(), "geometry") == 0 ? 2048 : 4096;
    d->max_events = 1024;
    return 0;
}

std::uint32_t create(const std::uint8_t* uuid, void** out) {
    if (!uuid) return 2;
    auto* l = new (std::nothrow) Limiter;
    if (!l) return 9;
    // Without this the values would start at zero, which for Release lies below its minimum of 1.
    for (std::uint32_t k = 0; k < 6; ++k) l->values[k] = catalogue(k).default_value;
    *out = l;
    return 0;
}

std::uint32_t readback(void* i, ZL_Readback* r) {
    auto* l = static_cast<Limiter*>(i);
    if (!r || r->size != sizeof(ZL_Readback)) return 2;
    // The three latency faults need a Mode of 2 or more. The default is 1, so a new instance
    // reports 64 frames until the mode is raised.
    const bool wild = std::strcmp(fault(), "latency") == 0 && l->values[2] >= 2.0;
    const bool longer = std::strcmp(fault(), "look-ahead") == 0 && l->values[2] >= 2.0;
    const bool none = std::strcmp(fault(), "no look-ahead") == 0 && l->values[2] >= 2.0;
    r->latency_frames = wild ? kWildLatency : longer ? kLongerLatency : none ? 0 : kLatency;
    r->tail_frames = kLatency;
    std::memcpy(r->values, l->values, sizeof l->values);
    return 0;
}

// Fills table entries that have no function here, so that they are not null.
void unused() {}

// The id and the structure size must both match, otherwise 3 is returned and `out` is left alone.
std::uint32_t query_capability(const char* id, std::uint32_t size, void* out) {
    if (std::strcmp(id, "studio.zendri.limiter.host/1") == 0 && size == sizeof(ZL_HostCapability)) {
        ZL_HostCapability c{sizeof(ZL_HostCapability), 1, describe, create, readback};
        std::memcpy(out, &c, sizeof c);
        return 0;
    }
    if (std::strcmp(id, "studio.zendri.limiter.editor/1") == 0 && size == sizeof(ZL_EditorCapability)) {
        ZL_EditorCapability c{sizeof(ZL_EditorCapability), 1, {unused, unused, unused, unused}, 1};
        std::memcpy(out, &c, sizeof c);
        return 0;
    }
    return 3;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t zl_runtime_get_api(std::uint32_t version,
                                                                                    std::uint32_t size,
                                                                                    ZL_RuntimeApi* out) {
    if (version != 1 || size != sizeof(ZL_RuntimeApi) || !out) return 5;
    // The table is built locally and copied at the end, so a refused call leaves `out` untouched.
    ZL_RuntimeApi api{};
    api.size = sizeof api;
    api.version = 1;
    api.entry1 = api.entry8 = api.entry12 = api.entry14 = api.entry15 = api.entry18 = unused;
    api.destroy = destroy;
    api.configure = configure;
    api.activate = activate;
    api.deactivate = deactivate;
    api.reset = reset;
    api.process = process;
    api.request_snapshot = request_snapshot;
    api.take_snapshot = take_snapshot;
    api.begin_restore = begin_restore;
    api.restore_status = restore_status;
    api.parameter_info = parameter_info;
    api.convert = convert;
    api.query_capability = query_capability;
    *out = api;
    return 0;
}

// The number of blocks of `instance` that began while another of its blocks
// was still inside process.
extern "C" __attribute__((visibility("default"))) std::uint64_t zl_test_overlapping_blocks(void* instance) {
    return instance ? static_cast<Limiter*>(instance)->overlapping.load() : 0;
}
