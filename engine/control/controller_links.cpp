// Configuring the links takes the engine's guard,
// state read and graph lock, and the block reads its transport and nodes.
#include "engine/control/controller_links.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/control/control_engine.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/transport.h"
#include "platform/clap/extensions.h"

namespace zendri {

namespace {

// The largest raw value of each protocol, so a controller at its top lands exactly on the link's
// maximum.
constexpr double kFullScale1 = 127.0;
constexpr double kFullScale2 = 4294967295.0;
// Time without a new change after which a gesture ends: 9600 frames at 48000 Hz.
constexpr double kHoldSeconds = 0.2;

// Refused by both link_valid and eligible, so these numbers can be neither linked nor reported by
// listening.
bool reserved(std::uint32_t c) {
    return c == 0 || c == 6 || c == 32 || c == 38 || c == 64 || c == 66 || c == 67 || (c >= 98 && c <= 101) ||
           c >= 120;
}

// Linkable only with override_performance. A link that overrides one of these also consumes its
// events, while other linked controllers report false.
bool performance(std::uint32_t c) { return c == 1 || c == 7 || c == 10 || c == 11 || c == 74; }

// The controller number of a control change, or -1 for anything else.
int controller_of(const MidiInEvent& e) {
    // No words means the event is in byte form: status 0xB3 with data1 74 gives controller 74.
    if (e.word_count == 0) return e.kind == 0 && (e.status & 0xF0) == 0xB0 ? e.data1 : -1;
    if (e.word_count != 2) return -1;
    // Two-word form packs everything in the first word: 0x40B34A00 has type 4, status 0xB, channel
    // 3 and controller 0x4A, which is 74.
    const std::uint32_t w = e.words[0];
    if ((w >> 28) != 4 || ((w >> 20) & 0xF) != 0xB) return -1;
    return static_cast<int>((w >> 8) & 0x7F);
}

std::uint32_t channel_of(const MidiInEvent& e) {
    return e.word_count == 2 ? (e.words[0] >> 16) & 0xF : e.status & 0x0Fu;
}

// A 32-bit value in the two-word form, otherwise data2. The full scale process divides by must
// follow the same test.
std::uint64_t raw_of(const MidiInEvent& e) { return e.word_count == 2 ? e.words[1] : e.data2; }

// The strict minimum below maximum keeps the range positive and the bounds in the order std::clamp
// requires. The target node and parameter are checked separately in configure.
bool link_valid(const ControllerLink& l) {
    return l.source_id != 0 && (l.protocol == 1 || l.protocol == 2) && l.group <= 15 && l.channel <= 15 &&
           l.index <= 119 && !reserved(l.index) && l.mode <= 3 && std::isfinite(l.minimum) &&
           std::isfinite(l.maximum) && std::isfinite(l.step) && l.minimum >= 0.0 && l.minimum < l.maximum &&
           l.maximum <= 1.0 && l.step > 0.0 && l.step <= 1.0 && (!performance(l.index) || l.override_performance);
}

// Reads the node's table of watched parameters, which configure fills, rather than asking the
// plug-in. An id missing from the table reads as 0.0.
double watched_value(const PluginNode& node, std::uint32_t id) {
    const std::int32_t n = node.parameter_value_count.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n && i < PluginNode::kParameterValues; ++i)
        if (node.parameter_values[static_cast<std::size_t>(i)].id == id)
            return node.parameter_values[static_cast<std::size_t>(i)].value.load(std::memory_order_acquire);
    return 0.0;
}

// Compares the controller's identity only. Range, mode and target are left out, so configure can
// refuse two links that differ just in those.
bool same_controller(const ControllerLink& a, const ControllerLink& b) {
    return a.source_id == b.source_id && a.protocol == b.protocol && a.group == b.group && a.channel == b.channel &&
           a.index == b.index;
}

}  // namespace

// Allocates the notice slots once, so emit never allocates on the audio thread.
ControllerLinks::ControllerLinks() : notices(std::make_unique<std::array<ControllerNotice, kNoticeSlots>>()) {}

void ControllerLinks::clear() {
    mapping_count = 0;
    link_clock = 0;
    // Discards queued notices by moving the read index up to the write index. The failure count is
    // kept.
    notice_read.store(notice_write.load(std::memory_order_acquire), std::memory_order_release);
    suspended.store(0, std::memory_order_release);
}

void ControllerLinks::listen(bool enabled, bool override_performance) {
    // Stored before the listening flag, so a process call that sees listening armed also sees the
    // matching permission.
    listen_allows_performance.store(override_performance ? 1 : 0, std::memory_order_seq_cst);
    listening.store(enabled ? 1 : 0, std::memory_order_seq_cst);
}

bool ControllerLinks::eligible(const MidiInEvent& event, bool member_channel, bool allow_performance) {
    if (member_channel) return false;
    const int c = controller_of(event);
    if (c < 0 || reserved(static_cast<std::uint32_t>(c))) return false;
    return allow_performance || !performance(static_cast<std::uint32_t>(c));
}

// Answers without changing any state, and is true only for a performance controller that a
// configured link overrides.
bool ControllerLinks::consumes(const MidiInEvent& event, bool member_channel) const {
    if (!eligible(event, member_channel, true)) return false;
    const auto c = static_cast<std::uint32_t>(controller_of(event));
    if (!performance(c)) return false;
    const std::uint32_t protocol = event.word_count == 2 ? 2 : 1;
    for (std::uint32_t i = 0; i < mapping_count; ++i) {
        const ControllerLink& l = mappings[i].link;
        if (l.override_performance && l.source_id == event.source_id && l.protocol == protocol &&
            l.group == event.group && l.channel == channel_of(event) && l.index == c)
            return true;
    }
    return false;
}

bool ControllerLinks::emit(const ControllerNotice& notice) {
    const std::uint64_t w = notice_write.load(std::memory_order_relaxed);
    // Both indices only grow and are reduced modulo 1024 at access, so their difference is the
    // number queued. At 1023 the notice is dropped, counted as a failure, and all links are
    // suspended.
    if (w - notice_read.load(std::memory_order_acquire) >= kNoticeSlots - 1) {
        failure_count.fetch_add(1, std::memory_order_acq_rel);
        suspended.store(1, std::memory_order_release);
        return false;
    }
    (*notices)[w % kNoticeSlots] = notice;
    // Publishes the slot written above. The release pairs with the acquire in drain, which would
    // otherwise be able to read a half-written notice.
    notice_write.store(w + 1, std::memory_order_release);
    return true;
}

std::vector<ControllerNotice> ControllerLinks::drain() {
    std::vector<ControllerNotice> out;
    std::uint64_t r = notice_read.load(std::memory_order_relaxed);
    const std::uint64_t w = notice_write.load(std::memory_order_acquire);
    // Takes at most 1023 notices a call. Each is copied out before the read index moves, since
    // moving it lets emit reuse the slot.
    for (; r < w && out.size() < kNoticeSlots - 1; ++r) out.push_back((*notices)[r % kNoticeSlots]);
    notice_read.store(r, std::memory_order_release);
    return out;
}

// Uses the block's transport position, without the event's offset inside the block. Only the
// listen notice adds that offset afterwards.
ControllerNotice ControllerLinks::stamp(const ControlEngine& engine, std::uint32_t phase) const {
    ControllerNotice n;
    n.phase = phase;
    n.loop_iteration = engine.block_transport().loop_iteration.load(std::memory_order_acquire);
    n.discontinuity = engine.block_transport().discontinuity.load(std::memory_order_acquire);
    n.sample = engine.block_host_transport().position_samples;
    n.beat = engine.block_host_transport().ppq_position;
    n.playing = engine.block_host_transport().playing;
    return n;
}

ControllerNotice ControllerLinks::gesture_notice(const ControlEngine& engine, std::uint32_t phase,
                                                const Mapping& m) const {
    ControllerNotice n = stamp(engine, phase);
    n.node_id = m.link.node_id;
    n.parameter_id = m.link.parameter_id;
    n.protocol = 1;
    n.before = m.gesture_start;
    n.value = m.last_sent;
    return n;
}

// Suspends every link, not just the failing one. The next begin_block then restores and ends the
// gestures still open.
void ControllerLinks::fail(ControlEngine&) {
    failure_count.fetch_add(1, std::memory_order_acq_rel);
    suspended.store(1, std::memory_order_release);
}

// Does nothing without an open gesture, so callers may pass any mapping. The active flag is
// cleared last, after the end notice has read the gesture's values.
void ControllerLinks::end(ControlEngine& engine, Mapping& m) {
    if (!m.gesture_active) return;
    if (PluginNode* node = engine.plugin_node(m.link.node_id)) node->resume_parameter_automation(m.link.parameter_id);
    ControllerNotice n = gesture_notice(engine, 3, m);
    // A gesture that outlived playback is reported at the beat where playback stopped, not at the
    // transport's present position.
    if (m.began_playing && !engine.block_host_transport().playing) n.beat = stopped_beat;
    emit(n);
    m.gesture_active = 0;
}

void ControllerLinks::begin_block(ControlEngine& engine, std::size_t frames) {
    // Counts frames whether or not the transport plays, so hold deadlines also expire while it is
    // stopped.
    link_clock += frames;
    const bool playing = engine.block_host_transport().playing;
    // Captured before the loop below, because end uses it for gestures that this stop closes.
    if (was_playing && !playing) stopped_beat = engine.block_transport().last_stop_beat;
    was_playing = playing;
    const bool held = suspended.load(std::memory_order_acquire) != 0;
    const std::uint64_t discontinuity = engine.block_transport().discontinuity.load(std::memory_order_acquire);
    const std::uint64_t loops = engine.block_transport().loop_iteration.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < mapping_count; ++i) {
        Mapping& m = mappings[i];
        if (!m.gesture_active) continue;
        if (held) {
            // A suspended link takes back what its gesture changed.
            if (PluginNode* node = engine.plugin_node(m.link.node_id))
                node->set_parameter(m.link.parameter_id, m.gesture_start, true, 0, false);
            end(engine, m);
            continue;
        }
        // The counter differs from the one saved at the gesture's start, so the transport jumped
        // and the gesture cannot continue across it.
        const bool jumped = discontinuity != m.discontinuity_at_start;
        const bool held_out = link_clock >= m.hold_deadline;
        // A gesture begun in playback ends when playback stops, or after 0.2 seconds without a
        // change unless the link holds. One begun while stopped ends on the timeout alone,
        // whatever the hold flag says.
        const bool over = m.began_playing ? (!playing || (!m.link.hold && held_out)) : held_out;
        if (jumped || over) {
            end(engine, m);
            continue;
        }
        // Repeats the unchanged value once for each new loop iteration seen, so a recording of
        // that pass hears of the gesture still in progress.
        if (loops != m.loop_iteration_reported) {
            emit(gesture_notice(engine, 2, m));
            m.loop_iteration_reported = loops;
        }
    }
}

// Ends the source's open gestures and drops its pickup state, but keeps the links. If the source
// returns, its absolute links must pick up again.
void ControllerLinks::forget(ControlEngine& engine, std::uint64_t source_id) {
    for (std::uint32_t i = 0; i < mapping_count; ++i) {
        Mapping& m = mappings[i];
        if (m.link.source_id != source_id) continue;
        end(engine, m);
        m.has_pickup_position = m.picked_up = m.sent_valid = 0;
    }
}

// Serves listening first, then finds the event's link, turns the raw value into a parameter value
// and sends it inside a gesture. The result says whether the event is consumed, which can be true
// even when no change was made.
bool ControllerLinks::process(ControlEngine& engine, const MidiInEvent& event, std::size_t offset,
                              bool member_channel) {
    if (!eligible(event, member_channel, true)) return false;
    const auto controller = static_cast<std::uint32_t>(controller_of(event));
    const std::uint32_t protocol = event.word_count == 2 ? 2 : 1;
    const std::uint32_t channel = channel_of(event);
    const std::uint64_t raw = raw_of(event);
    bool consumed = false;
    // A notice about this very controller message.
    const auto heard = [&](std::uint32_t phase) {
        ControllerNotice n = stamp(engine, phase);
        n.protocol = protocol;
        n.group = event.group;
        n.channel = channel;
        n.index = controller;
        n.source_id = event.source_id;
        n.raw = raw;
        return n;
    };

    // The second eligibility check applies the permission given to listen. A performance
    // controller without it leaves listening armed for the next event.
    if (listening.load(std::memory_order_acquire) &&
        eligible(event, member_channel, listen_allows_performance.load(std::memory_order_acquire) != 0)) {
        // Disarms before reporting, so one listen request yields one controller.
        listening.store(0, std::memory_order_release);
        ControllerNotice n = heard(0);
        // The exact sample of the event: a block at 48000 with offset 64 gives 48064. The beat is
        // derived from it, or falls back to the block's beat when there is no tempo map.
        n.sample = engine.block_host_transport().position_samples + static_cast<std::int64_t>(offset);
        const TempoMap* map = engine.block_host_transport().tempo_map;
        n.beat = map ? map->samples_to_beats(n.sample, engine.block_sample_rate()) : engine.block_host_transport().ppq_position;
        emit(n);
        consumed = performance(controller);
    }
    // Suspension stops changes but not consumption, so an overridden performance controller gives
    // the same answer as before.
    if (suspended.load(std::memory_order_acquire)) return consumed || consumes(event, member_channel);

    Mapping* found = nullptr;
    // Stopping at the first match is enough, as configure refuses two links from the same
    // controller.
    for (std::uint32_t i = 0; i < mapping_count && !found; ++i) {
        const ControllerLink& l = mappings[i].link;
        if (l.source_id == event.source_id && l.protocol == protocol && l.group == event.group &&
            l.channel == channel && l.index == controller)
            found = &mappings[i];
    }
    if (!found) return consumed;
    Mapping& m = *found;
    const ControllerLink& l = m.link;
    // Decided before the node lookup, so the event stays consumed when the target node is gone.
    consumed = consumed || (l.override_performance && performance(controller));
    PluginNode* node = engine.plugin_node(l.node_id);
    if (!node) return consumed;

    const double current = watched_value(*node, l.parameter_id);
    if (m.sent_valid && std::fabs(current - m.last_sent) > 1e-12) {
        // Moved elsewhere since we last set it: pick it up again.
        m.has_pickup_position = m.picked_up = m.sent_valid = 0;
    }
    const double range = l.maximum - l.minimum;
    const double full = protocol == 2 ? kFullScale2 : kFullScale1;
    double v;
    if (l.mode == 0) {
        const double position = static_cast<double>(raw) / full;
        // With a range of 0.2 to 0.8, raw 64 of 127 is position 0.504 and gives about 0.502, or
        // about 0.498 inverted.
        v = l.minimum + (l.invert ? 1.0 - position : position) * range;
        if (l.pickup && !m.picked_up) {
            // Soft pickup avoids a jump: the control takes over within one raw step of the current
            // value, or when it crosses it. At 0.5 over the full range, raw 60 (0.472) is ignored,
            // then raw 70 (0.551) has crossed and takes over.
            bool take = std::fabs(v - current) <= range / full;
            if (!take && m.has_pickup_position) {
                const double a = std::min(m.pickup_position, v), b = std::max(m.pickup_position, v);
                take = current >= a && current <= b;
            }
            // Remembered even when the value is not taken, since the next message needs it to
            // detect a crossing.
            m.pickup_position = v;
            m.has_pickup_position = 1;
            if (!take) return consumed;
            m.picked_up = 1;
        }
    } else {
        const std::uint64_t half = protocol == 2 ? 0x80000000ull : 64ull;
        double d;
        // Signed increments for 7-bit values, where half is 64. Mode 1 reads 127 as -1, mode 2
        // reads 65 as +1, and mode 3 reads 65 as -1.
        if (l.mode == 1)
            d = static_cast<double>(static_cast<std::int64_t>(raw) - (raw < half ? 0 : static_cast<std::int64_t>(2 * half)));
        else if (l.mode == 2)
            d = static_cast<double>(static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(half));
        else
            d = (raw & half) ? -static_cast<double>(raw & (half - 1)) : static_cast<double>(raw);
        // Relative modes move from the current value, so they need no pickup. From 0.5 over the
        // full range, an increment of 2 with step 1/127 gives about 0.516.
        v = std::clamp(current + l.step * (l.invert ? -d : d) * range, l.minimum, l.maximum);
    }
    // Snaps to the parameter's own grid over 0 to 1: with 4 steps, 0.6 becomes round(2.4) / 4 =
    // 0.5. A count of 0 means continuous.
    if (m.step_count > 0.0) v = std::round(v * m.step_count) / m.step_count;

    // Opened by the first change only. Later messages join the gesture until begin_block, forget,
    // configure or a failure ends it.
    if (!m.gesture_active) {
        if (!node->begin_parameter_gesture(l.parameter_id)) return consumed;
        m.gesture_active = 1;
        // Kept as the value begin_block restores if the links are suspended during the gesture.
        m.gesture_start = current;
        m.began_playing = engine.block_host_transport().playing ? 1 : 0;
        m.discontinuity_at_start = engine.block_transport().discontinuity.load(std::memory_order_acquire);
        m.loop_iteration_reported = engine.block_transport().loop_iteration.load(std::memory_order_acquire);
        ControllerNotice n = heard(1);
        n.node_id = l.node_id;
        n.parameter_id = l.parameter_id;
        n.before = n.value = current;
        // A gesture whose begin could not be queued is closed before any value is sent. Setting
        // last_sent first makes its end notice carry the unchanged value.
        if (!emit(n)) {
            m.last_sent = current;
            end(engine, m);
            return consumed;
        }
    }
    if (!node->set_parameter(l.parameter_id, v, true, static_cast<std::int32_t>(offset), false)) {
        fail(engine);
        end(engine, m);
        return consumed;
    }
    m.last_sent = v;
    m.sent_valid = 1;
    // Each change sent restarts the timeout.
    m.hold_deadline = link_clock + static_cast<std::uint64_t>(kHoldSeconds * engine.block_sample_rate());
    ControllerNotice n = heard(2);
    n.node_id = l.node_id;
    n.parameter_id = l.parameter_id;
    n.before = m.gesture_start;
    n.value = v;
    // The result is not needed here: a full queue suspends the links, and the next begin_block
    // rolls the open gesture back.
    emit(n);
    return consumed;
}

// Checks every link and collects its parameter's data first, and takes the graph lock only to swap
// the mappings. The plug-in queries therefore happen before that lock is held.
void ControllerLinks::configure(ControlEngine& engine, const std::vector<ControllerLink>& links) {
    if (links.size() > kMaxLinks) throw std::invalid_argument("At most 64 controller links are supported");
    ControlOperation operation(engine, "controller links");
    struct Noted {
        double value = 0.0;
        double steps = 0.0;
    };
    std::vector<Noted> noted(links.size());
    {
        // Keeps the node list fixed while the node pointers below are in use.
        StateReadScope read(engine);
        for (std::size_t i = 0; i < links.size(); ++i) {
            const ControllerLink& l = links[i];
            if (!link_valid(l)) throw std::invalid_argument("Invalid or reserved controller link");
            PluginNode* node = engine.plugin_node(l.node_id);
            if (!node) throw std::invalid_argument("Controller target is unavailable");
            // The id's row comes from the node's id map: one ask of the
            // plug-in per link, never a walk of its list.
            const std::int32_t row = node->parameter_row(l.parameter_id);
            // A missing row leaves a default result, and the row test below refuses it before
            // anything relies on that.
            const ParameterInfoResult info = row >= 0 ? node->get_parameter_info(row) : ParameterInfoResult{};
            const bool clap = node->format == PluginFormat::CLAP;
            const bool automatable = clap ? (info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0 : (info.flags & 1) != 0;
            if (row < 0 || info.id != l.parameter_id || !automatable)
                throw std::invalid_argument("Controller parameter is unavailable");
            // A stepped CLAP parameter from 0 to 4 counts 4 steps, which makes five positions.
            noted[i].steps = clap ? ((info.flags & CLAP_PARAM_IS_STEPPED) ? info.max - info.min : 0.0)
                                  : static_cast<double>(info.step_count);
            // Compares with the earlier links only, which covers each pair once. A parameter takes
            // one controller, and a controller drives one parameter.
            for (std::size_t j = 0; j < i; ++j)
                if ((links[j].node_id == l.node_id && links[j].parameter_id == l.parameter_id) ||
                    same_controller(links[j], l))
                    throw std::invalid_argument("Controller link conflict");
            noted[i].value = node->get_parameter(l.parameter_id);
        }
    }
    // An identical set returns early and leaves running gestures alone. While suspended it goes on
    // instead, so sending the same links again lifts the suspension.
    if (!suspended.load(std::memory_order_acquire) && links.size() == mapping_count) {
        bool same = true;
        for (std::size_t i = 0; i < links.size() && same; ++i) same = mappings[i].link == links[i];
        if (same) return;
    }
    GraphLockHold hold(engine, GraphLockReason::ControlExplicit, "configure");
    // Must come before the count is reset, because ending needs the old mappings to report and
    // release their gestures.
    for (std::uint32_t i = 0; i < mapping_count; ++i) end(engine, mappings[i]);
    mapping_count = 0;
    // Cleared after the ends above, since their notices can suspend the links again when the queue
    // is full.
    suspended.store(0, std::memory_order_release);
    // Empties the watch table of every plug-in node, including those no longer linked, so old
    // entries do not use up capacity.
    for (PluginNode* node : engine.plugin_node_ptrs()) node->parameter_value_count.store(0, std::memory_order_release);
    for (std::size_t i = 0; i < links.size(); ++i) {
        PluginNode* node = engine.plugin_node(links[i].node_id);
        if (!node || !node->watch_parameter(links[i].parameter_id))
            throw std::runtime_error("Device controller watch capacity exceeded");
        // Seeds the watched value with the one read earlier, so the first controller message
        // compares against the parameter's real position.
        const std::int32_t n = node->parameter_value_count.load(std::memory_order_acquire);
        for (std::int32_t k = 0; k < n; ++k)
            if (node->parameter_values[static_cast<std::size_t>(k)].id == links[i].parameter_id)
                node->parameter_values[static_cast<std::size_t>(k)].value.store(noted[i].value,
                                                                               std::memory_order_release);
        Mapping& m = mappings[mapping_count];
        // Starts from a blank mapping, so no pickup or gesture state carries over from the link
        // that held this slot.
        m = Mapping{};
        m.link = links[i];
        m.step_count = noted[i].steps;
        ++mapping_count;
    }
}

}  // namespace zendri
