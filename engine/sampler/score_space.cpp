/*
 * Runs a reverb and a chorus side by side on the same dry sample and adds both to it, so neither
 * feeds the other. prepare sizes the delay lines and must come first; until then process leaves
 * the buffers as they are. set_params turns settings into coefficients, which process applies
 * frame by frame. While the lines hold only zeros, a caller may replace process with advance_idle,
 * which leaves indices and chorus phase where process would have left them.
 */
#include "engine/sampler/score_space.h"

#include <algorithm>
#include <cmath>

namespace zendri {

namespace {

// Line lengths in samples at 44100 Hz, scaled by line_length. Each right line is 23 samples longer
// than its left partner, so the two sides ring differently.
constexpr int kCombLeft[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int kCombRight[8] = {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640};
constexpr int kAllpassLeft[4] = {556, 441, 341, 225};
constexpr int kAllpassRight[4] = {579, 464, 364, 248};
constexpr int kChorusLine = 1764;  // 40 ms at 44100 Hz
constexpr double kTwoPi = 6.283185307179586476925286766559;

// The floor of one sample keeps the indices and the modulo in advance_idle valid at very low
// rates. A tuning of 1116 at 48000 Hz gives round(1214.69) = 1215.
std::size_t line_length(double rate, int tuning) {
    // std::round rounds half away from zero.
    return static_cast<std::size_t>(std::max(1.0, std::round(rate * tuning / 44100.0)));
}

// The reverb's state must reach exact zero so that the idle logic can tell
// when its tail has ended; tiny values are also denormal-slow.
inline float flush(float v) { return std::fabs(v) < 1e-18f ? 0.0f : v; }

inline bool all_zero(const std::vector<float>& v) {
    for (float x : v)
        if (x != 0.0f) return false;  // -0.0 compares equal to 0
    return true;
}

// The floor of one matters because the voice gain and the voice phases are divided by this count.
int voice_count(std::int32_t voices) { return std::min(std::max(voices, 1), 8); }

inline void advance(std::size_t& index, std::size_t length) {
    if (++index >= length) index = 0;
}

}  // namespace

void ScoreSpace::prepare(double rate) {
    sample_rate = rate;
    for (int i = 0; i < 8; ++i) {
        combs_left[i].line.assign(line_length(rate, kCombLeft[i]), 0.0f);
        combs_right[i].line.assign(line_length(rate, kCombRight[i]), 0.0f);
    }
    for (int i = 0; i < 4; ++i) {
        allpasses_left[i].line.assign(line_length(rate, kAllpassLeft[i]), 0.0f);
        allpasses_right[i].line.assign(line_length(rate, kAllpassRight[i]), 0.0f);
    }
    chorus_left.assign(line_length(rate, kChorusLine), 0.0f);
    chorus_right.assign(line_length(rate, kChorusLine), 0.0f);
    prepared = true;
    reset();
    // Both updates run here even if the settings did not change, since the chorus delays are
    // counted in frames of the new rate.
    update_reverb_coeffs();
    update_chorus_coeffs();
}

void ScoreSpace::reset() {
    for (auto* bank : {&combs_left, &combs_right})
        for (Comb& c : *bank) {
            std::fill(c.line.begin(), c.line.end(), 0.0f);
            c.index = 0;
            c.filter_store = 0.0f;
        }
    for (auto* bank : {&allpasses_left, &allpasses_right})
        for (Allpass& a : *bank) {
            std::fill(a.line.begin(), a.line.end(), 0.0f);
            a.index = 0;
        }
    std::fill(chorus_left.begin(), chorus_left.end(), 0.0f);
    std::fill(chorus_right.begin(), chorus_right.end(), 0.0f);
    chorus_write_index = 0;
    lfo_phase = 0.0;
}

void ScoreSpace::set_params(const SpaceParams& p) {
    if (p == params) return;
    // Has to be read before params is overwritten. A change while the space stays enabled keeps
    // the ringing tail; only going from off to on clears it.
    const bool switched_on = p.enabled && !params.enabled;
    params = p;
    update_reverb_coeffs();
    update_chorus_coeffs();
    if (switched_on) reset();
}

void ScoreSpace::update_reverb_coeffs() {
    // Room 0 gives 0.7 and room 1 gives 0.98, so within that range the loop gain stays below one
    // and the combs die away.
    feedback = params.reverb_room * 0.28f + 0.7f;
    damp1 = params.reverb_damp * 0.4f;
    damp2 = 1.0f - damp1;
    // Width 1 gives wet1 = level and wet2 = 0, each side hearing its own tail. Width 0 gives level
    // / 2 for both, which makes the tail mono.
    wet1 = params.reverb_level * (params.reverb_width * 0.5f + 0.5f);
    wet2 = params.reverb_level * ((1.0f - params.reverb_width) * 0.5f);
    input_gain = params.reverb_send * 0.015f;
}

void ScoreSpace::update_chorus_coeffs() {
    lfo_increment = static_cast<double>(params.chorus_rate_hz) / sample_rate;
    base_delay = static_cast<float>(0.015 * sample_rate);
    // Half the depth swings to each side of the base delay: 3.6 ms at 44100 Hz is 79.38 frames
    // around 661.5.
    depth_half = static_cast<float>(static_cast<double>(params.chorus_depth_ms) * 0.5 * 0.001 * sample_rate);
    voice_gain = params.chorus_level / static_cast<float>(voice_count(params.chorus_voices));
}

bool ScoreSpace::reverb_active() const {
    return params.enabled && params.reverb_level > 0.0f && params.reverb_send > 0.0f;
}
bool ScoreSpace::chorus_active() const {
    return params.enabled && params.chorus_enabled && params.chorus_level > 0.0f;
}

bool ScoreSpace::is_passthrough() const { return !prepared || !(reverb_active() || chorus_active()); }

// Only effects that are active are scanned, so remains in the lines of one that is off do not keep
// the space awake. The scan walks whole lines, which makes it too costly to ask for without need.
bool ScoreSpace::is_quiescent() const {
    if (is_passthrough()) return true;
    if (reverb_active()) {
        for (int i = 0; i < 8; ++i)
            for (const Comb* c : {&combs_left[i], &combs_right[i]})
                if (c->filter_store != 0.0f || !all_zero(c->line)) return false;
        for (int i = 0; i < 4; ++i)
            if (!all_zero(allpasses_left[i].line) || !all_zero(allpasses_right[i].line)) return false;
    }
    if (chorus_active() && (!all_zero(chorus_left) || !all_zero(chorus_right))) return false;
    return true;
}

// Correct only while the lines are all zero, because nothing is read or written. An index of 1200
// in a line of 1215 moved by 2000 frames lands on 3200 % 1215 = 770.
void ScoreSpace::advance_idle(std::size_t frames) {
    if (is_passthrough()) return;
    if (reverb_active()) {
        for (auto* bank : {&combs_left, &combs_right})
            for (Comb& c : *bank) c.index = (c.index + frames) % c.line.size();
        for (auto* bank : {&allpasses_left, &allpasses_right})
            for (Allpass& a : *bank) a.index = (a.index + frames) % a.line.size();
    }
    if (chorus_active() && frames > 0) {
        chorus_write_index = (chorus_write_index + frames) % chorus_left.size();
        // Stepped one frame at a time as in process, so that the phase collects the same rounding;
        // a single multiplication could end on a slightly different value.
        for (std::size_t i = 0; i < frames; ++i) {
            lfo_phase += lfo_increment;
            if (lfo_phase >= 1.0) lfo_phase -= 1.0;
        }
    }
}

void ScoreSpace::process(float* left, float* right, std::size_t frames) {
    if (frames == 0 || is_passthrough()) return;
    const bool reverb = reverb_active();
    const bool chorus = chorus_active();
    const int voices = voice_count(params.chorus_voices);
    const std::size_t chorus_length = chorus_left.size();
    const double chorus_span = static_cast<double>(chorus_length);
    bool finite = true;
    for (std::size_t i = 0; i < frames; ++i) {
        const float xl = left[i], xr = right[i];
        float yl = xl, yr = xr;
        if (reverb) {
            const float input = (xl + xr) * input_gain;
            float acc_l = 0.0f, acc_r = 0.0f;
            for (int k = 0; k < 8; ++k) {
                for (int side = 0; side < 2; ++side) {
                    Comb& c = side == 0 ? combs_left[k] : combs_right[k];
                    // Read before the write below, which makes the delay one full line length. The
                    // filter store is a one-pole lowpass inside the loop, so high frequencies fade
                    // faster as damp1 grows.
                    const float out = c.line[c.index];
                    c.filter_store = flush(out * damp2 + c.filter_store * damp1);
                    c.line[c.index] = flush(c.filter_store * feedback + input);
                    advance(c.index, c.line.size());
                    (side == 0 ? acc_l : acc_r) += out;
                }
            }
            for (int k = 0; k < 4; ++k) {
                for (int side = 0; side < 2; ++side) {
                    Allpass& a = side == 0 ? allpasses_left[k] : allpasses_right[k];
                    float& acc = side == 0 ? acc_l : acc_r;
                    const float buf = a.line[a.index];
                    // The line must take the incoming acc before the next statement replaces it
                    // with this stage's output, which is the input of the following stage.
                    a.line[a.index] = flush(acc + buf * 0.5f);
                    acc = buf - acc;
                    advance(a.index, a.line.size());
                }
            }
            // Only the reverb is watched, as the chorus has no feedback: a bad value there is
            // overwritten once the write index comes round again.
            finite = finite && std::isfinite(input) && std::isfinite(acc_l) && std::isfinite(acc_r);
            yl = xl + acc_l * wet1 + acc_r * wet2;
            yr = xr + acc_r * wet1 + acc_l * wet2;
        }
        if (chorus) {
            chorus_left[chorus_write_index] = xl;
            chorus_right[chorus_write_index] = xr;
            float cl = 0.0f, cr = 0.0f;
            for (int j = 0; j < voices; ++j) {
                // The right voice runs a quarter period ahead: its sine is the cosine.
                const double angle = kTwoPi * (static_cast<double>(j) / voices + lfo_phase);
                const double wobble[2] = {std::sin(angle), std::cos(angle)};
                for (int side = 0; side < 2; ++side) {
                    const double d = base_delay + depth_half * wobble[side];
                    // The delay reaches back from the sample just written. With write index 100, a
                    // delay of 661.5 and a line of 1764, the position is -561.5, wraps to 1202.5,
                    // and reads halfway between samples 1202 and 1203.
                    double pos = static_cast<double>(chorus_write_index) - d;
                    if (pos < 0.0) pos += chorus_span;
                    // Wrapped both ways: a depth the line cannot hold reads
                    // older material instead of leaving the line.
                    if (pos < 0.0 || pos >= chorus_span) {
                        pos = std::fmod(pos, chorus_span);
                        if (pos < 0.0) pos += chorus_span;
                        if (!(pos >= 0.0 && pos < chorus_span)) pos = 0.0;  // a depth that is not a number
                    }
                    std::size_t i0 = static_cast<std::size_t>(pos);
                    if (i0 >= chorus_length) i0 = 0;
                    const float frac = static_cast<float>(pos - static_cast<double>(i0));
                    const std::size_t i1 = i0 + 1 < chorus_length ? i0 + 1 : 0;
                    const std::vector<float>& line = side == 0 ? chorus_left : chorus_right;
                    (side == 0 ? cl : cr) += line[i0] + (line[i1] - line[i0]) * frac;
                }
            }
            advance(chorus_write_index, chorus_length);
            lfo_phase += lfo_increment;
            if (lfo_phase >= 1.0) lfo_phase -= 1.0;
            // Added to the reverb's result, while the chorus lines were fed from the dry input.
            yl += cl * voice_gain;
            yr += cr * voice_gain;
        }
        left[i] = yl;
        right[i] = yr;
    }
    // Lines holding a value past float range would ring it for good (a comb
    // feeds itself back): the space starts again from silence.
    if (!finite) reset();
}

}  // namespace zendri
