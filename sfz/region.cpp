/*
 * Turns one region's flat opcode list into a filled Region, and computes the gains that velocity
 * and crossfades give it. build_region applies the opcodes in list order, so a region's own value
 * overwrites an inherited one, and settles the sample path and filter type only after the last.
 * Numbers that parse are clamped to a range; those that do not leave their field alone and are
 * reported. The gain functions depend on their arguments alone.
 */
#include "sfz/region.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zendri::sfz {
namespace {

// Writes out only on success. from_chars stops at the first character it cannot use, so "12abc"
// gives 12, and reading "64.0" as an integer gives 64.
template <typename T>
bool parse_number(std::string_view s, T& out) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data()) return false;
    // Trailing text after a number is tolerated (e.g. "0.5 " or units).
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars also reads "inf" and "nan", and a NaN would pass through std::clamp
        // unchanged.
        if (!std::isfinite(v)) return false;
    }
    out = v;
    return true;
}

bool parse_float(std::string_view s, float& out, float lo, float hi) {
    float v;
    if (!parse_number(s, v)) return false;
    out = std::clamp(v, lo, hi);
    return true;
}

bool parse_int(std::string_view s, int64_t& out, int64_t lo, int64_t hi) {
    int64_t v;
    // The integer read fails when it finds no leading digits, as in ".5", which becomes 0 below,
    // or when it overflows 64 bits, as with a 1 and twenty zeros.
    if (!parse_number(s, v)) {
        float f;  // "64.0" style integers
        if (!parse_number(s, f)) return false;
        // 9.0e18 lies just inside the int64_t range, so the cast is defined for a float of any
        // size.
        v = static_cast<int64_t>(std::clamp<double>(f, -9.0e18, 9.0e18));
    }
    out = std::clamp(v, lo, hi);
    return true;
}

bool parse_int(std::string_view s, int& out, int lo, int hi) {
    int64_t v;
    if (!parse_int(s, v, lo, hi)) return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_key(std::string_view s, int& out) {
    int n = parse_note(s);
    if (n < 0) return false;
    out = n;
    return true;
}

// Splits "locc64" into ("locc", 64); number -1 when there is none.
std::pair<std::string_view, int> split_index(std::string_view name) {
    size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    // At most four digits count as an index, so the value fits an int; a longer run gives -1 with
    // the name left whole.
    if (i == name.size() || name.size() - i > 4) return {name, -1};
    int n = 0;
    std::from_chars(name.data() + i, name.data() + name.size(), n);
    return {name.substr(0, i), n};
}

// Finds the entry for a controller or adds one, so a low and a high bound given in either order
// end up in one range. The reference is good only until the list next grows.
CcRange& cc_entry(std::vector<CcRange>& list, int cc, bool for_low) {
    for (auto& c : list)
        if (c.cc == cc) return c;
    // An on_locc alone triggers up to 127, an on_hicc alone from 0.
    list.push_back({cc, 0, 127});
    (void)for_low;
    return list.back();
}

}  // namespace

// Returns false when the name is unsupported, which includes a controller or velocity number above
// 127. A known name with an unusable value returns true and fills bad; bad is not cleared here, so
// the caller must pass it empty.
bool apply_opcode(Region& r, const Opcode& op, std::string& bad) {
    const std::string_view n = op.name;
    const std::string_view v = op.value;
    bool ok = true;
    auto f = [&](float& out, float lo, float hi) { ok = parse_float(v, out, lo, hi); };
    auto i = [&](int& out, int lo, int hi) { ok = parse_int(v, out, lo, hi); };
    auto i64 = [&](int64_t& out, int64_t lo, int64_t hi) { ok = parse_int(v, out, lo, hi); };
    auto key = [&](int& out) { ok = parse_key(v, out); };
    constexpr int64_t kMaxFrames = int64_t(1) << 40;

    if (n == "default_path") {
        r.default_path = std::string(v);
    } else if (n == "sample") {
        std::string s(v);
        std::replace(s.begin(), s.end(), '\\', '/');
        // Cleared first so that a file name overrides an inherited "*sine".
        r.generator = Generator::None;
        if (s == "*sine") r.generator = Generator::Sine;
        else if (s == "*silence") r.generator = Generator::Silence;
        else if (!s.empty() && s[0] == '*') ok = false;
        r.sample = ok ? s : std::string();
    } else if (n == "lokey") key(r.lokey);
    else if (n == "hikey") key(r.hikey);
    else if (n == "key") {
        // Sets the range and the pitch centre together; a later lokey, hikey or pitch_keycenter
        // can still change one of them.
        int k;
        if ((ok = parse_key(v, k))) r.lokey = r.hikey = r.pitch_keycenter = k;
    } else if (n == "lovel") i(r.lovel, 0, 127);
    else if (n == "hivel") i(r.hivel, 0, 127);
    else if (n == "loprog") i(r.loprog, 0, 127);
    else if (n == "hiprog") i(r.hiprog, 0, 127);
    else if (n == "trigger") {
        if (v == "attack") r.trigger = Trigger::Attack;
        else if (v == "release") r.trigger = Trigger::Release;
        else if (v == "first") r.trigger = Trigger::First;
        else if (v == "legato") r.trigger = Trigger::Legato;
        else ok = false;
    } else if (n == "rt_dead") {
        if (v == "on") r.rt_dead = true;
        else if (v == "off") r.rt_dead = false;
        else ok = false;
    } else if (n == "rt_decay") f(r.rt_decay, 0, 200);
    else if (n == "pitch_keycenter") {
        if (v == "sample") r.keycenter_from_sample = true;
        else {
            // A valid note cancels an earlier "sample"; an invalid one leaves both fields as they
            // were.
            key(r.pitch_keycenter);
            if (ok) r.keycenter_from_sample = false;
        }
    } else if (n == "pitch_keytrack") f(r.pitch_keytrack, -1200, 1200);
    else if (n == "tune") f(r.tune, -9600, 9600);
    else if (n == "transpose") i(r.transpose, -127, 127);
    else if (n == "bend_up") f(r.bend_up, -9600, 9600);
    else if (n == "bend_down") f(r.bend_down, -9600, 9600);
    else if (n == "offset") i64(r.offset, 0, kMaxFrames);
    else if (n == "offset_random") i64(r.offset_random, 0, kMaxFrames);
    else if (n == "end") i64(r.end, -1, kMaxFrames);
    else if (n == "loop_mode" || n == "loopmode") {
        r.loop_mode_set = true;
        if (v == "no_loop") r.loop_mode = LoopMode::NoLoop;
        else if (v == "one_shot") r.loop_mode = LoopMode::OneShot;
        else if (v == "loop_continuous") r.loop_mode = LoopMode::LoopContinuous;
        else if (v == "loop_sustain") r.loop_mode = LoopMode::LoopSustain;
        else ok = false, r.loop_mode_set = false;
    } else if (n == "loop_start" || n == "loopstart") i64(r.loop_start, 0, kMaxFrames);
    else if (n == "loop_end" || n == "loopend") i64(r.loop_end, 0, kMaxFrames);
    else if (n == "direction") {
        if (v == "reverse") r.reverse = true;
        else if (v == "forward") r.reverse = false;
        else ok = false;
    } else if (n == "volume") f(r.volume, -144, 48);
    else if (n == "amplitude") f(r.amplitude, 0, 100);
    else if (n == "pan") f(r.pan, -100, 100);
    else if (n == "amp_veltrack") f(r.amp_veltrack, -100, 100);
    else if (n == "xfin_lokey") key(r.xfin_lokey);
    else if (n == "xfin_hikey") key(r.xfin_hikey);
    else if (n == "xfout_lokey") key(r.xfout_lokey);
    else if (n == "xfout_hikey") key(r.xfout_hikey);
    else if (n == "xfin_lovel") i(r.xfin_lovel, 0, 127);
    else if (n == "xfin_hivel") i(r.xfin_hivel, 0, 127);
    else if (n == "xfout_lovel") i(r.xfout_lovel, 0, 127);
    else if (n == "xfout_hivel") i(r.xfout_hivel, 0, 127);
    else if (n == "xf_keycurve" || n == "xf_velcurve") {
        CrossfadeCurve c = CrossfadeCurve::Power;
        if (v == "power") c = CrossfadeCurve::Power;
        else if (v == "gain") c = CrossfadeCurve::Gain;
        else ok = false;
        if (ok) (n == "xf_keycurve" ? r.xf_keycurve : r.xf_velcurve) = c;
    } else if (n.substr(0, 6) == "ampeg_") {
        const std::string_view s = n.substr(6);
        EnvelopeParams& e = r.ampeg;
        constexpr float kT = 100.0f;  // seconds
        if (s == "delay") f(e.delay, 0, kT);
        else if (s == "start") f(e.start, 0, 100);
        else if (s == "attack") f(e.attack, 0, kT);
        else if (s == "hold") f(e.hold, 0, kT);
        else if (s == "decay") f(e.decay, 0, kT);
        else if (s == "sustain") f(e.sustain, 0, 100);
        else if (s == "release") f(e.release, 0, kT);
        else if (s == "vel2delay") f(e.vel2delay, -kT, kT);
        else if (s == "vel2attack") f(e.vel2attack, -kT, kT);
        else if (s == "vel2hold") f(e.vel2hold, -kT, kT);
        else if (s == "vel2decay") f(e.vel2decay, -kT, kT);
        else if (s == "vel2sustain") f(e.vel2sustain, -100, 100);
        else if (s == "vel2release") f(e.vel2release, -kT, kT);
        else return false;
    } else if (n == "fil_type" || n == "filtype") {
        if (v == "lpf_2p" || v == "lpf") r.fil_type = FilterType::Lowpass;
        else if (v == "hpf_2p" || v == "hpf") r.fil_type = FilterType::Highpass;
        else ok = false;
        // Keeps build_region from replacing this type with the low-pass default.
        if (ok) r.filter_type_set = true;
    } else if (n == "cutoff") f(r.cutoff, 1, 100000);
    else if (n == "resonance") f(r.resonance, 0, 40);
    else if (n == "fil_veltrack") f(r.fil_veltrack, -9600, 9600);
    else if (n == "fil_keytrack") f(r.fil_keytrack, 0, 1200);
    else if (n == "fil_keycenter") key(r.fil_keycenter);
    else if (n == "group") i64(r.group, -(int64_t(1) << 40), int64_t(1) << 40);
    else if (n == "off_by") {
        i64(r.off_by, -(int64_t(1) << 40), int64_t(1) << 40);
        // Needed because zero and negative numbers are accepted, leaving none to mean "not given".
        if (ok) r.has_off_by = true;
    } else if (n == "off_mode") {
        if (v == "fast") r.off_mode = OffMode::Fast;
        else if (v == "normal") r.off_mode = OffMode::Normal;
        else ok = false;
    } else if (n == "seq_length") i(r.seq_length, 1, 100);
    else if (n == "seq_position") i(r.seq_position, 1, 100);
    else if (n == "sw_last") key(r.sw_last);
    else if (n == "sw_lokey") key(r.sw_lokey);
    else if (n == "sw_hikey") key(r.sw_hikey);
    else if (n == "sw_default") key(r.sw_default);
    else if (n == "polyphony") i(r.polyphony, 0, 1024);
    else if (n == "note_polyphony") i(r.note_polyphony, 0, 1024);
    else {
        auto [base, index] = split_index(n);
        if (index < 0) return false;
        if (base == "amp_velcurve_") {
            if (index > 127) return false;
            float g;
            if ((ok = parse_float(v, g, 0, 1))) {
                auto it = std::find_if(r.velcurve.begin(), r.velcurve.end(),
                                       [at = index](auto& p) { return p.first == at; });
                if (it != r.velcurve.end()) it->second = g;
                else r.velcurve.push_back({index, g});
                // velocity_gain walks the points upward and stops at the first one at or above the
                // velocity, so they must be in order.
                std::sort(r.velcurve.begin(), r.velcurve.end());
            }
        } else if (base == "locc" || base == "hicc" || base == "on_locc" || base == "on_hicc") {
            if (index > 127) return false;
            int value;
            // Parsed before cc_entry is called, so a bad value does not leave a full-range entry
            // behind.
            if ((ok = parse_int(v, value, 0, 127))) {
                const bool trig = base[0] == 'o';
                const bool low = base == "locc" || base == "on_locc";
                CcRange& c = cc_entry(trig ? r.cc_triggers : r.cc_conditions, index, low);
                (low ? c.lo : c.hi) = value;
            }
        } else {
            return false;
        }
    }
    if (!ok) bad = op.name + "=" + op.value.substr(0, 64);
    return true;
}

// Adds to both lists without clearing them, so one pair can collect reports over many regions.
// Neither grows past 256 here; unsupported names are listed once, bad values as often as they
// occur.
Region build_region(const std::vector<Opcode>& opcodes, std::vector<std::string>& unsupported,
                    std::vector<std::string>& problems) {
    Region r;
    for (const auto& op : opcodes) {
        std::string bad;
        if (!apply_opcode(r, op, bad)) {
            if (std::find(unsupported.begin(), unsupported.end(), op.name) == unsupported.end() &&
                unsupported.size() < 256)
                unsupported.push_back(op.name);
        } else if (!bad.empty() && problems.size() < 256) {
            problems.push_back(std::move(bad));
        }
    }
    // Waits for the loop because default_path may follow sample. The two are joined as they stand,
    // with no slash added: "samples/" and "a.wav" give "samples/a.wav".
    if (r.generator == Generator::None && !r.sample.empty()) r.sample = r.default_path + r.sample;
    if (r.cutoff > 0 && !r.filter_type_set) r.fil_type = FilterType::Lowpass;
    // The cutoff opcode is clamped to at least 1, so this holds only when none was applied; it
    // then overrides even an explicit type.
    if (r.cutoff <= 0) r.fil_type = FilterType::None;
    return r;
}

float velocity_gain(const Region& r, float velocity) {
    velocity = std::clamp(velocity, 0.0f, 1.0f);
    const float track = r.amp_veltrack / 100.0f;
    // Negative tracking mirrors the velocity, making soft notes the loud ones. With an explicit
    // curve this sign is all that amp_veltrack contributes.
    const float x = track >= 0 ? velocity : 1.0f - velocity;
    float curve;
    if (!r.velcurve.empty()) {
        // Piecewise linear through the given points, anchored at 0 -> 0 and
        // 127 -> 1 unless those are given.
        const float vel = x * 127.0f;
        float x0 = 0, y0 = 0, x1 = 127, y1 = 1;
        for (const auto& [k, g] : r.velcurve) {
            // A point exactly at vel becomes both ends of the segment; x1 > x0 is then false and
            // y0 is used without dividing by zero.
            if (k <= vel) x0 = float(k), y0 = g;
            if (k >= vel) {
                x1 = float(k), y1 = g;
                break;
            }
        }
        curve = (x1 > x0) ? y0 + (y1 - y0) * (vel - x0) / (x1 - x0) : y0;
        return curve;  // an explicit curve is the whole velocity mapping
    }
    curve = x * x;
    const float a = std::fabs(track);
    // Blends between full gain and the squared curve. At velocity 0.5 the curve is 0.25, so
    // tracking of 100 gives 0.25, 50 gives 0.625 and 0 gives 1.
    return (1.0f - a) + a * curve;
}

// With Power, opposite fades over the same range keep a constant sum of squares: at the middle
// each is about 0.707. With the linear shape the gains themselves add up to 1.
static float crossfade_shape(float t, CrossfadeCurve curve) {
    t = std::clamp(t, 0.0f, 1.0f);
    return curve == CrossfadeCurve::Power ? std::sqrt(t) : t;
}

// When hi <= lo the fade becomes a step at lo, which also keeps the division from meeting zero.
// From 20 to 60, a value of 40 gives t = 0.5: a gain of 0.5 when linear, about 0.707 with Power.
float crossfade_in(int value, int lo, int hi, CrossfadeCurve curve) {
    if (hi <= lo) return value < lo ? 0.0f : 1.0f;
    if (value <= lo) return 0.0f;
    if (value >= hi) return 1.0f;
    return crossfade_shape(float(value - lo) / float(hi - lo), curve);
}

// Mirror of crossfade_in, but the step for hi <= lo falls after hi, so hi itself still gets full
// gain. With lo = hi = 127, each value from 0 to 127 gives 1.
float crossfade_out(int value, int lo, int hi, CrossfadeCurve curve) {
    if (hi <= lo) return value > hi ? 0.0f : 1.0f;
    if (value <= lo) return 1.0f;
    if (value >= hi) return 0.0f;
    return crossfade_shape(float(hi - value) / float(hi - lo), curve);
}

}  // namespace zendri::sfz
