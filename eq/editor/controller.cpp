/*
 * Drives one equalizer instance for an editor: commands go out through a table of C functions and
 * state comes back by polling. poll() refreshes the observation, settles queued commands, advances
 * threshold learning and pumps waiting edits. Band edits are sent either as single patches or as a
 * gesture, which begin_edit opens, stage fills with the latest value per field, and pump sends and
 * finally ends. One gesture can be open at a time, and set, add and action answer busy meanwhile;
 * audition runs beside it under its own token. A changed epoch drops everything in flight.
 */
#include "eq/editor/controller.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zendri::eq::editor {

namespace {

constexpr uint32_t kPatch = 0, kBegin = 1, kEnd = 2, kCancel = 3, kAudition = 15;

// Nanoseconds on a clock that wall-time changes don't move, so differences between two readings
// can serve as timeouts.
uint64_t monotonic_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

ZEQ_Receipt fresh_receipt() noexcept {
    ZEQ_Receipt r{};
    r.size = sizeof r;
    return r;
}

bool shelf(double type) noexcept { return type == 1 || type == 2; }

bool space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool same_text(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The order matters: token() needs api and instance, and poll() needs owner for the spectrum
// request. The constructor throws when no token can be had.
Controller::Controller(ZEQ_Instance* in) : clock(&monotonic_now) {
    api = zeq_runtime_get_api(1, sizeof(ZEQ_Api));
    instance = in;
    observation.size = sizeof observation;
    observation.version = 1;
    spectrum.size = sizeof spectrum;
    spectrum.version = 1;
    owner = token();
    poll();
}

// Each step still calls into the instance, so it must outlive the controller.
Controller::~Controller() {
    record(api->observe_subscribe(instance, owner, 0));
    cancel();
    stop_audition();
    api->analysis_subscribe(instance, owner, 0, 0);
}

uint64_t Controller::token() {
    uint64_t t = 0;
    // Zero stands for "none" in gesture and audition_token, so a zero token is as useless as a
    // failed call.
    if (api->owner_token(instance, &t) != ZEQ_STATUS_APPLIED || t == 0)
        throw std::runtime_error("controller token capacity");
    return t;
}

// Keeps a copy of the record. Null clears the callbacks, which is allowed because each one is
// tested before it is called.
void Controller::install(const ZEQ_EditorHost* record) noexcept {
    if (record) host = *record;
    else host = ZEQ_EditorHost{};
}

ZEQ_Status Controller::poll() {
    if (host.flush) host.flush(host.context);
    const uint64_t previous_epoch = observation.epoch;
    observation.size = sizeof observation;
    observation.version = 1;
    if (const ZEQ_Status s = api->observe(instance, &observation); s != ZEQ_STATUS_APPLIED) return record(s);
    // An epoch of zero means nothing was observed before, so the first poll has nothing to drop.
    if (previous_epoch != 0 && previous_epoch != observation.epoch) {
        // Reset or restored: nothing in flight belongs to the new state.
        staged_count = 0;
        // The tokens are forgotten without a cancel, since send would stamp that command with the
        // new epoch.
        gesture = 0;
        audition_token = 0;
        commit_requested = false;
        learning = false;
        pending.fill(0);
    }
    for (uint64_t& transaction : pending) {
        if (transaction == 0) continue;
        ZEQ_Receipt r = fresh_receipt();
        // A lookup that fails keeps its slot and is tried again on the next poll.
        if (api->receipt(instance, observation.epoch, transaction, &r) != ZEQ_STATUS_APPLIED) continue;
        if (r.status == ZEQ_STATUS_QUEUED && r.applied_generation == 0) continue;
        // A nonzero generation counts as applied even if the receipt still says queued.
        status = r.applied_generation != 0 ? ZEQ_STATUS_APPLIED : r.status;
        transaction = 0;
    }
    spectrum.size = sizeof spectrum;
    spectrum.version = 1;
    // A missing spectrum only marks itself unavailable; the rest of the poll goes on.
    if (api->spectrum(instance, owner, &spectrum) != ZEQ_STATUS_APPLIED) spectrum.available = 0;
    if (host.changed) host.changed(host.context, &observation);
    learn();
    // Running this on every successful poll is what retries patches and gesture ends that were
    // refused for capacity.
    pump();
    return 0;
}

ZEQ_Status Controller::visible(bool on) { return record(api->observe_subscribe(instance, owner, on ? 5 : 0)); }

ZEQ_Status Controller::analysis(uint32_t selector, bool on) {
    return record(api->analysis_subscribe(instance, owner, selector, on ? 1 : 0));
}

void Controller::track(ZEQ_Status s, const ZEQ_Receipt& receipt) noexcept {
    if (s == ZEQ_STATUS_QUEUED) {
        // Beyond 16 waiting commands the rest are not followed.
        auto free = std::find(pending.begin(), pending.end(), uint64_t{0});
        if (free != pending.end()) *free = receipt.transaction;
    }
    // The host hears of an edit as soon as it is queued, without waiting for the receipt to
    // settle.
    if ((s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) && host.edited) host.edited(host.context);
}

// Stamps the command with the epoch of the last successful observation, so a caller never supplies
// one. A gesture of 0 marks a command outside any gesture. Queued commands are handed to track so
// that a later poll can settle them.
ZEQ_Status Controller::send(uint32_t kind, std::span<const ZEQ_Value> values, uint32_t argument,
                            uint32_t destination, uint64_t g) {
    ZEQ_Command c{};
    c.size = sizeof c;
    c.version = 1;
    c.kind = kind;
    c.origin = ZEQ_ORIGIN_EDITOR;
    c.epoch = observation.epoch;
    c.transaction = 0;
    c.generation = ZEQ_ANY_GENERATION;
    c.gesture = g;
    c.count = static_cast<uint32_t>(values.size());
    c.argument = argument;
    c.destination = destination;
    c.values = values.empty() ? nullptr : values.data();
    ZEQ_Receipt r = fresh_receipt();
    const ZEQ_Status s = record(api->dispatch(instance, &c, &r));
    track(s, r);
    return s;
}

// Unlike set, this joins an open gesture instead of answering busy; with none open, gesture is 0
// and the patch stands alone.
ZEQ_Status Controller::patch(std::span<const ZEQ_Value> values) { return send(kPatch, values, 0, 0, gesture); }

ZEQ_Status Controller::global(uint32_t id, double value) {
    const ZEQ_Value v{id, 0, value};
    return send(kPatch, {&v, 1}, 0, 0, gesture);
}

ZEQ_Status Controller::action(uint32_t kind, uint32_t argument, uint32_t destination) {
    if (gesture != 0) return record(ZEQ_STATUS_BUSY);
    return send(kind, {}, argument, destination, 0);
}

// ---- gestures ----

ZEQ_Status Controller::begin_edit(std::span<const uint32_t> fields) {
    if (gesture != 0) return record(ZEQ_STATUS_BUSY);
    if (fields.empty() || fields.size() > kBandFieldCount ||
        std::any_of(fields.begin(), fields.end(), [](uint32_t f) { return f > 16; }))
        return record(ZEQ_STATUS_INVALID);
    std::array<ZEQ_Value, kBandFieldCount> values{};
    // Two ids come before the bands, then each band takes kBandFieldCount consecutive ones, so
    // field 3 of band 1 has index 2 + kBandFieldCount + 3.
    for (size_t i = 0; i < fields.size(); ++i) values[i] = {id_at(2 + selected * kBandFieldCount + fields[i]), 0, 0.0};
    // Staged values follow this copy, so selecting another band during the gesture doesn't
    // redirect them.
    edit_band = selected;
    staged_count = 0;
    commit_requested = false;
    const uint64_t t = token();
    const ZEQ_Status s = send(kBegin, {values.data(), fields.size()}, 0, 0, t);
    // A refused begin leaves gesture at 0, and later stage and pump calls then do nothing.
    if (s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) gesture = t;
    return s;
}

void Controller::stage(uint32_t field, double value) {
    if (field > 16 || gesture == 0) return;
    const uint32_t id = id_at(2 + edit_band * kBandFieldCount + field);
    // One slot per field: three drag positions staged before a pump send only the last. As the
    // fields run from 0 to 16 within one band, at most 17 slots fill up.
    for (uint32_t i = 0; i < staged_count; ++i)
        if (staged[i].id == id) {
            staged[i].value = value;
            return;
        }
    staged[staged_count++] = {id, 0, value};
}

void Controller::abort_gesture() {
    staged_count = 0;
    commit_requested = false;
    learning = false;
    const uint64_t g = gesture;
    // Cleared before the send, so a host.edited callback that calls back in already finds no open
    // gesture.
    gesture = 0;
    send(kCancel, {}, 0, 0, g);
}

// Sends staged values first and the end of the gesture only after they are gone, so a commit can't
// overtake the last edit.
void Controller::pump() {
    if (gesture == 0) return;
    if (staged_count != 0) {
        const ZEQ_Status s = send(kPatch, {staged.data(), staged_count}, 0, 0, gesture);
        if (s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) {
            // Cleared only once accepted. Busy or full keeps the values for the next pump, and
            // other refusals drop the whole gesture.
            staged_count = 0;
        } else if (s != ZEQ_STATUS_CAPACITY && s != ZEQ_STATUS_BUSY) {
            abort_gesture();
            return;
        }
    }
    if (commit_requested && !learning && staged_count == 0) {
        // If the end is refused, commit_requested stays set and a later pump tries again.
        const ZEQ_Status s = send(kEnd, {}, 0, 0, gesture);
        if (s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) {
            gesture = 0;
            commit_requested = false;
        }
    }
}

void Controller::end_drag() {
    // While learning runs the gesture must stay open, because end_learning still has to stage the
    // threshold and requests the commit itself.
    if (gesture == 0 || learning) return;
    commit_requested = true;
    pump();
}

void Controller::cancel() {
    staged_count = 0;
    commit_requested = false;
    learning = false;
    // Safe to call when idle: the flags are reset, but no command goes out without an open
    // gesture.
    if (gesture != 0) {
        const uint64_t g = gesture;
        gesture = 0;
        send(kCancel, {}, 0, 0, g);
    }
}

// ---- direct edits ----

ZEQ_Status Controller::set(uint32_t field, double value) {
    if (gesture != 0) return record(ZEQ_STATUS_BUSY);
    if (field > 16) return record(ZEQ_STATUS_INVALID);
    std::array<ZEQ_Value, 4> values{};
    uint32_t n = 0;
    auto put = [&](uint32_t f, double v) { values[n++] = {id_at(2 + selected * kBandFieldCount + f), 0, v}; };
    put(field, value);
    // A type change carries its dependent fields in the same patch. Switching to type 1 with a Q
    // of 4 sends the type, Q 2 and slope 1; types above 2 also turn dynamics off. At most three of
    // the four slots are used.
    if (field == kType && value >= 0 && value <= 7 && std::floor(value) == value) {
        if (shelf(value)) put(kQ, std::min(current(kQ), 2.0));
        if (value != 3 && value != 4) put(kSlope, 1);
        if (value > 2) put(kDynamicEnabled, 0);
    }
    return send(kPatch, {values.data(), n}, 0, 0, 0);
}

ZEQ_Status Controller::add(double frequency, double gain) {
    if (gesture != 0) return record(ZEQ_STATUS_BUSY);
    uint32_t band = 0;
    while (band < kBandCount && current(band, kEnabled) != 0) ++band;
    if (band == kBandCount) return record(ZEQ_STATUS_CAPACITY);
    const Sound defaults = Sound::defaults();
    std::array<ZEQ_Value, kBandFieldCount> values{};
    // Every field is written, so nothing from the band's earlier use survives.
    for (uint32_t f = 0; f < kBandFieldCount; ++f)
        values[f] = {id_at(2 + band * kBandFieldCount + f), 0, defaults.band(band, f)};
    values[kEnabled].value = 1;
    values[kFrequency].value = frequency;
    values[kGain].value = gain;
    const ZEQ_Status s = send(kPatch, values, 0, 0, 0);
    // The selection moves only when the band was accepted.
    if (s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) selected = band;
    return s;
}

ZEQ_Status Controller::adjust(uint32_t field, int32_t direction, bool fine) {
    if (field > 16 || (direction != -1 && direction != 1)) return record(ZEQ_STATUS_INVALID);
    const auto d = descriptor(id_at(2 + selected * kBandFieldCount + field));
    const double v = current(field);
    double next;
    // Logarithmic fields move by a twelfth of an octave, or a tenth of that when fine: 1000 goes
    // up to about 1059.5 or 1005.8.
    if (d->scale == uint32_t(Scale::Logarithmic)) next = v * std::pow(2.0, direction / (fine ? 120.0 : 12.0));
    else if (d->scale == uint32_t(Scale::Stepped)) next = v + direction;
    else next = v + direction * (fine ? 0.01 : 0.1);
    next = std::clamp(next, d->minimum, d->maximum);
    // Shelf types cap Q at 2 whatever the descriptor's maximum, matching what set does on a type
    // change.
    if (field == kQ && shelf(current(kType))) next = std::min(next, 2.0);
    return set(field, next);
}

// ---- the graph ----

Point Controller::handle(uint32_t band, const Plot& plot) const noexcept {
    // Types that bear no gain sit on the zero line, even if a gain value is still stored.
    const double gain = bears_gain(current(band, kType)) ? current(band, kGain) : 0.0;
    return plot.point(current(band, kFrequency), gain);
}

// Returns the enabled band whose handle lies within 12 plot units of the point, or -1.
int32_t Controller::hit(Point p, const Plot& plot, bool cycle) const {
    std::array<uint32_t, kBandCount> candidates{};
    uint32_t n = 0;
    for (uint32_t b = 0; b < kBandCount; ++b) {
        if (current(b, kEnabled) == 0) continue;
        const Point h = handle(b, plot);
        if (std::hypot(h.x - p.x, h.y - p.y) <= 12) candidates[n++] = b;
    }
    if (n == 0) return -1;
    // Among overlapping handles the selected band keeps priority. With cycle set the next one is
    // taken and the list wraps: for bands 1, 4 and 6 with 6 selected, the result is 1.
    for (uint32_t i = 0; i < n; ++i)
        if (candidates[i] == selected) return int32_t(cycle ? candidates[(i + 1) % n] : selected);
    return int32_t(candidates[0]);
}

ZEQ_Status Controller::begin_drag() {
    // The same test decides in drag whether gain is staged, so a drag stages only fields that the
    // gesture declared.
    if (bears_gain(current(kType))) {
        const uint32_t fields[] = {kFrequency, kGain};
        return begin_edit(fields);
    }
    const uint32_t fields[] = {kFrequency};
    return begin_edit(fields);
}

void Controller::drag(double frequency, double gain) {
    if (gesture == 0) return;
    stage(kFrequency, std::clamp(frequency, 10.0, 20000.0));
    if (bears_gain(current(edit_band, kType))) stage(kGain, std::clamp(gain, -24.0, 24.0));
    pump();
}

// ---- typed values and slider positions ----

std::optional<double> Controller::parse(uint32_t id, std::string_view text) {
    const auto d = descriptor(id);
    if (!d || text.empty()) return std::nullopt;
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    size_t i = 0;
    // from_chars doesn't accept a leading plus, so it is stripped here. "+-5" still fails, as no
    // digit follows at that place.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return std::nullopt;
    } else if (text.front() == '-') {
        i = 1;
    }
    // Counts digits on both sides of the point, so "5." and ".5" pass while a lone "." fails.
    size_t digits = 0;
    while (i < text.size() && digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < text.size() && digit(text[i])) ++i, ++exponent;
        // An "e" without digits is refused outright rather than being read as the start of a unit.
        if (exponent == 0) return std::nullopt;
    }
    double value = 0;
    const char* first = text.data();
    const char* last = text.data() + i;
    // from_chars reads the classic format whatever the process locale.
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error != std::errc{} || end != last || !std::isfinite(value)) return std::nullopt;
    std::string_view suffix = text.substr(i);
    while (!suffix.empty() && space(suffix.front())) suffix.remove_prefix(1);
    // A bare number is taken in the parameter's own unit. Otherwise "1.5k" gives 1500 for Hz and
    // "0.2 s" gives 200 for ms, and unknown suffixes are refused.
    if (suffix.empty() || (!d->unit.empty() && same_text(suffix, d->unit))) {
    } else if (d->key == "q" && same_text(suffix, "q")) {
    } else if (d->unit == "Hz" && (same_text(suffix, "khz") || same_text(suffix, "k"))) {
        value *= 1000;
    } else if (d->unit == "ms" && same_text(suffix, "s")) {
        value *= 1000;
    } else {
        return std::nullopt;
    }
    // Checked after scaling, so the value is compared in the descriptor's unit.
    if (!valid_value(*d, value)) return std::nullopt;
    return value;
}

double Controller::normalized(uint32_t field) const {
    if (field > 16) return 0;
    const auto d = descriptor(id_at(2 + selected * kBandFieldCount + field));
    const double a = d->minimum, b = d->maximum;
    const double v = std::clamp(current(field), a, b);
    // Equal ratios take equal distances: in a range from 10 to 1000, the value 100 sits at 0.5.
    // This needs a minimum above zero.
    if (d->scale == uint32_t(Scale::Logarithmic)) return std::log(v / a) / std::log(b / a);
    return (v - a) / (b - a);
}

double Controller::denormalized(uint32_t field, double position) const {
    if (field > 16) return 0;
    const auto d = descriptor(id_at(2 + selected * kBandFieldCount + field));
    const double a = d->minimum, b = d->maximum;
    const double p = std::clamp(position, 0.0, 1.0);
    double v = d->scale == uint32_t(Scale::Logarithmic) ? a * std::pow(b / a, p) : a + p * (b - a);
    // For shelf types, slider positions beyond a Q of 2 all yield 2.
    if (field == kQ && shelf(current(kType))) v = std::min(v, 2.0);
    return std::clamp(v, a, b);
}

// ---- duck peaks ----

ZEQ_Status Controller::duck_peaks() {
    if (gesture != 0) return record(ZEQ_STATUS_BUSY);
    if (current(kEnabled) == 0) return record(ZEQ_STATUS_INVALID);
    // Types above 2 can't stay dynamic, as set turns dynamics off for them, so such a band is
    // reshaped to type 0 with slope 1. Only then are the last two fields declared.
    const bool reshape = current(kType) > 2;
    std::array<uint32_t, 10> fields{kDynamicEnabled, kThreshold, kRange, kAttack, kRelease, kKnee,
                                     kDetectorSource, kDetectorLink, kType, kSlope};
    const ZEQ_Status s = begin_edit({fields.data(), reshape ? 10u : 8u});
    if (s >= ZEQ_STATUS_INVALID) return s;
    if (reshape) {
        stage(kType, 0);
        stage(kSlope, 1);
    }
    stage(kDynamicEnabled, 1);
    stage(kThreshold, -24);
    stage(kRange, -3);
    stage(kAttack, 1);
    stage(kRelease, 60);
    stage(kKnee, 6);
    stage(kDetectorSource, 0);
    stage(kDetectorLink, 1);
    // The gesture stays open from here on, so the starting values and the learned threshold belong
    // to one edit.
    learning = true;
    learned = false;
    learn_peak = -300;
    learned_threshold = -24;
    loud_frames = heard_frames = 0;
    learn_clock = observation.clock;
    learn_band = selected;
    learn_started = clock();
    pump();
    return s;
}

void Controller::learn() {
    if (!learning || gesture == 0) return;
    // A clock that went backwards counts as no progress; the unsigned difference would otherwise
    // be huge.
    const uint64_t frames = observation.clock >= learn_clock ? observation.clock - learn_clock : 0;
    learn_clock = observation.clock;
    // Frames count only once the applied state shows dynamics enabled for this band and a detector
    // level is available.
    const bool reached = (observation.valid_observations & 4) != 0 &&
                         (observation.detector_available >> learn_band & 1) != 0 &&
                         observation.applied[2 + learn_band * kBandFieldCount + kDynamicEnabled] != 0;
    if (reached) {
        heard_frames += frames;
        const double level = observation.detector_level[learn_band];
        if (level > -70) {
            loud_frames += frames;
            learn_peak = std::max(learn_peak, level);
        }
    }
    const double rate = observation.sample_rate > 0 ? observation.sample_rate : 48000;
    // At 48 kHz this ends after 144000 loud frames or 384000 heard ones. The eight-second clock
    // limit covers the case where the observed clock stands still.
    if (double(loud_frames) >= 3 * rate || double(heard_frames) >= 8 * rate ||
        clock() - learn_started >= 8'000'000'000u)
        end_learning();
}

void Controller::end_learning() {
    learning = false;
    learned = learn_peak > -70;
    double threshold = -24;
    // Four below the peak, rounded to half steps: a peak of -13.3 gives -17.3 and then -17.5.
    // Without a peak above -70 the threshold stays at -24.
    if (learned) threshold = std::clamp(std::round((learn_peak - 4) * 2) / 2, -80.0, 0.0);
    learned_threshold = threshold;
    if (gesture != 0) {
        stage(kThreshold, threshold);
        commit_requested = true;
        pump();
    }
}

void Controller::finish_learning() {
    // Ending early uses the peak heard so far.
    if (learning) end_learning();
}

// ---- audition ----

ZEQ_Status Controller::audition(uint32_t mode) {
    if (mode > 2) return record(ZEQ_STATUS_INVALID);
    if (mode == 0) {
        if (audition_token != 0) {
            const uint64_t a = audition_token;
            audition_token = 0;
            send(kCancel, {}, 0, 0, a);
        }
        return status;
    }
    // Reusing the token lets a change of mode or band continue the running audition instead of
    // opening a second one.
    const uint64_t t = audition_token != 0 ? audition_token : token();
    const ZEQ_Status s = send(kAudition, {}, selected, mode, t);
    if (s == ZEQ_STATUS_APPLIED || s == ZEQ_STATUS_QUEUED) audition_token = t;
    return s;
}

void Controller::stop_audition() { audition(0); }

// ---- presets ----

ZEQ_Status Controller::load_preset(std::span<const uint8_t> bytes) {
    ZEQ_Receipt r = fresh_receipt();
    const ZEQ_Status s = record(api->preset_dispatch(instance, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                     observation.epoch, &r));
    // A queued load is followed like other commands, so poll settles it and the host is told of
    // the edit.
    track(s, r);
    return s;
}

ZEQ_Status Controller::export_preset(const state::Preset& metadata, std::vector<uint8_t>& out) {
    state::Bytes encoded;
    if (const uint32_t s = state::encode(metadata, encoded); s != 0) return record(s);
    uint32_t size = 0;
    // The first call passes no buffer and only asks for the size; the second fills out. If
    // encoding or the size query fails, out is left untouched.
    if (const ZEQ_Status s = api->export_preset(instance, encoded.data(), static_cast<uint32_t>(encoded.size()),
                                                nullptr, 0, &size);
        s != ZEQ_STATUS_APPLIED)
        return record(s);
    out.resize(size);
    return record(api->export_preset(instance, encoded.data(), static_cast<uint32_t>(encoded.size()), out.data(),
                                     size, &size));
}

}  // namespace zendri::eq::editor
