/*
 * Plays SFZ instruments: load_file parses the file, preloads its samples and builds tables from
 * keys and controllers to regions. The MIDI calls only queue events, ordered by delay; render
 * applies them at their frame and cuts the block there, so note and controller changes land
 * between segments. A started voice runs from sample reader or generator through filter, envelope
 * and pan into the shared mix buffers. Voices keep pointers into the regions and the file pool, so
 * they must be stopped before either is cleared. Nothing here locks the queue or the voices, so
 * these calls must not overlap.
 */
#include "sfz/synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sfz/diag.h"
#include "sfz/parser.h"
#include "sfz/voice_kernels.h"

namespace zendri::sfz {
namespace {

constexpr float kFastRelease = 0.01f;  // seconds: chokes, steals, controller 123
// Exponential stages end 90 dB below where they started.
const double kExpStageLog = std::log(std::pow(10.0, 90.0 / 20.0));

float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

// A state machine that counts its stages in output samples. process() writes gains and moves on
// through enter(), while release() can interrupt from outside; a new object is Done until start()
// is called.
class Envelope {
public:
    // The order matters: process() steps from Delay to Attack and from Hold to Decay by adding
    // one.
    enum Stage { Delay, Attack, Hold, Decay, Sustain, Release, Done };

    void start(const EnvelopeParams& p, float velocity, float rate) {
        // Rounds to the nearest sample and turns a negative sum into zero: 0.1 s with a velocity
        // part of -0.2 s at full velocity gives 0 samples, and 0.5 s at 48 kHz gives 24000.
        auto samples = [&](float sec, float vel2) { return int64_t(std::max(0.0f, sec + vel2 * velocity) * rate + 0.5f); };
        delay_ = samples(p.delay, p.vel2delay);
        attack_ = samples(p.attack, p.vel2attack);
        hold_ = samples(p.hold, p.vel2hold);
        decay_ = samples(p.decay, p.vel2decay);
        // Kept in seconds, because release() takes a time and a choke passes its own shorter one
        // instead of this.
        release_seconds_ = std::max(0.0f, p.release + p.vel2release * velocity);
        sustain_ = std::clamp((p.sustain + p.vel2sustain * velocity) / 100.0f, 0.0f, 1.0f);
        start_ = std::clamp(p.start / 100.0f, 0.0f, 1.0f);
        rate_ = rate;
        level_ = 0;
        enter(Delay);
    }

    // Fades from the current level, whatever stage the envelope is in.
    void release(float seconds) {
        if (stage_ == Done) return;
        // A running release can be shortened but not lengthened. At 48 kHz with 24000 samples
        // left, a request for 0.01 s (480 samples) takes over; with 100 samples left it is
        // ignored.
        if (stage_ == Release && remaining_ <= int64_t(seconds * rate_)) return;
        // Nothing has sounded yet, so there is nothing to fade. The next process() call then
        // returns 0 and the voice stops.
        if (stage_ == Delay) {
            stage_ = Done;
            level_ = 0;
            return;
        }
        stage_ = Release;
        // At least one sample, so that the division below never sees zero.
        remaining_ = std::max<int64_t>(1, int64_t(seconds * rate_ + 0.5f));
        coef_ = float(std::exp(-kExpStageLog / double(remaining_)));
    }
    float release_seconds() const { return release_seconds_; }
    bool done() const { return stage_ == Done; }
    bool releasing() const { return stage_ == Release || stage_ == Done; }
    // In the sustain stage the gain stays at level() until a release.
    bool sustaining() const { return stage_ == Sustain; }
    float level() const { return level_; }

    // Fills gain[0..n); returns frames before the envelope ended.
    int process(float* gain, int n) {
        int i = 0;
        while (i < n) {
            switch (stage_) {
                case Delay:
                case Hold:
                    // enter() has set the level, 0 for Delay and 1 for Hold, and it does not move
                    // here.
                    for (; i < n && remaining_ > 0; ++i, --remaining_) gain[i] = level_;
                    if (remaining_ == 0) enter(Stage(stage_ + 1));
                    break;
                case Attack:
                    for (; i < n && remaining_ > 0; ++i, --remaining_) {
                        // The gain is written before the step, so the first attack sample has the
                        // start level. Entering Hold then sets exactly 1 and removes the rounding
                        // error of the additions.
                        gain[i] = level_;
                        level_ += step_;
                    }
                    if (remaining_ == 0) enter(Hold);
                    break;
                case Decay:
                    for (; i < n && remaining_ > 0; ++i, --remaining_) {
                        gain[i] = level_;
                        // Shrinks the distance to the sustain level by a constant factor. The
                        // small rest left at the end disappears when enter(Sustain) sets the level
                        // itself.
                        level_ = sustain_ + (level_ - sustain_) * coef_;
                    }
                    if (remaining_ == 0) enter(Sustain);
                    break;
                // Has no count of its own: it fills the rest of the buffer and lasts until
                // release() changes the stage.
                case Sustain:
                    for (; i < n; ++i) gain[i] = level_;
                    break;
                case Release:
                    for (; i < n && remaining_ > 0; ++i, --remaining_) {
                        gain[i] = level_;
                        level_ *= coef_;
                    }
                    if (remaining_ == 0) enter(Done);
                    break;
                case Done:
                    // The short count tells the voice to stop. If the release ends exactly at n,
                    // this call still returns n and the next one returns 0.
                    return i;
            }
        }
        return n;
    }

private:
    // Prepares a stage and passes straight through when its length is zero, so with delay, attack,
    // hold and decay all zero start() ends in Sustain at once.
    void enter(Stage s) {
        stage_ = s;
        switch (s) {
            case Delay:
                remaining_ = delay_;
                level_ = 0;
                if (remaining_ == 0) enter(Attack);
                break;
            case Attack:
                remaining_ = attack_;
                level_ = start_;
                step_ = attack_ > 0 ? (1.0f - start_) / float(attack_) : 0.0f;
                if (remaining_ == 0) enter(Hold);
                break;
            case Hold:
                level_ = 1.0f;
                remaining_ = hold_;
                if (remaining_ == 0) enter(Decay);
                break;
            case Decay:
                level_ = 1.0f;
                remaining_ = decay_;
                coef_ = decay_ > 0 ? float(std::exp(-kExpStageLog / double(decay_))) : 0.0f;
                if (remaining_ == 0) enter(Sustain);
                break;
            case Sustain: level_ = sustain_; break;
            // Not entered this way: release() sets the stage, the count and the coefficient
            // itself.
            case Release: break;
            case Done: level_ = 0; break;
        }
    }

    Stage stage_ = Done;
    int64_t delay_ = 0, attack_ = 0, hold_ = 0, decay_ = 0, remaining_ = 0;
    float release_seconds_ = 0, sustain_ = 1, start_ = 0, level_ = 0, step_ = 0, coef_ = 0, rate_ = 44100;
};

// Two-pole filter (bilinear transform of the analogue prototype), one state
// per channel.
class Biquad {
public:
    // Also clears the history of both channels, so it belongs at the start of a voice; a call
    // while one sounds would click. q must be greater than zero.
    void setup(FilterType type, double cutoff, double q, double rate) {
        type_ = type;
        if (type == FilterType::None) return;
        // At 48 kHz the cutoff stays between 10 and 21600 Hz, which keeps the angle below half the
        // sample rate.
        cutoff = std::clamp(cutoff, 10.0, 0.45 * rate);
        const double w0 = 2.0 * std::numbers::pi * cutoff / rate;
        const double cw = std::cos(w0), alpha = std::sin(w0) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        double b0, b1;
        // A type other than Lowpass that gets here takes the highpass form.
        if (type == FilterType::Lowpass) b0 = (1.0 - cw) / 2.0, b1 = 1.0 - cw;
        else b0 = (1.0 + cw) / 2.0, b1 = -(1.0 + cw);
        // In both forms the third numerator coefficient equals the first. Dividing by a0 spares
        // the loop that division.
        b0_ = float(b0 / a0), b1_ = float(b1 / a0), b2_ = b0_;
        a1_ = float(-2.0 * cw / a0), a2_ = float((1.0 - alpha) / a0);
        z1_[0] = z1_[1] = z2_[0] = z2_[1] = 0;
    }
    bool active() const { return type_ != FilterType::None; }
    // Transposed direct form II, in place: two state values per channel carry over from block to
    // block, so the blocks of a channel must come in order.
    void process(float* x, int n, int ch) {
        float z1 = z1_[ch], z2 = z2_[ch];
        for (int i = 0; i < n; ++i) {
            const float in = x[i];
            const float y = b0_ * in + z1;
            z1 = b1_ * in - a1_ * y + z2;
            z2 = b2_ * in - a2_ * y;
            x[i] = y;
        }
        // Keep denormals out of the recursion after a voice falls silent.
        z1_[ch] = std::fabs(z1) < 1e-20f ? 0.0f : z1;
        z2_[ch] = std::fabs(z2) < 1e-20f ? 0.0f : z2;
    }

private:
    FilterType type_ = FilterType::None;
    float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    float z1_[2] = {}, z2_[2] = {};
};

using kernels::hermite;

}  // namespace

// A reusable slot, not an object per note: Synth creates them once, and start() sets them up
// again. region stays set after stop(), so read it only while active is true.
class Voice {
public:
    bool active = false;
    bool note_released = false;  // its note-off came (pedals may still hold it)
    bool sostenuto_held = false;
    bool stolen = false;
    bool from_note = false;  // started by a note-on (not a release or controller)
    int key = 0;
    int note_id = -1;  // of the note that started it; -1: none
    // Rises with each start, so the lowest serial among active voices belongs to the oldest one.
    uint64_t serial = 0;
    Region* region = nullptr;

    // Works out once what stays fixed for the life of the voice: pitch in cents, pan gains,
    // filter, envelope and play range. Pitch bend is left to render(). velocity runs from 0 to 1.
    void start(Synth& s, Region& r, int key_, float velocity, float gain_db, int note_id_, uint64_t serial_) {
        region = &r;
        key = key_;
        note_id = note_id_;
        serial = serial_;
        active = true;
        note_released = sostenuto_held = stolen = false;
        from_note = r.trigger != Trigger::Release && !r.triggered_by_cc();
        file_ = r.file;
        handle_.reset();
        const float rate = s.sample_rate_;
        // The crossfade limits are MIDI values, so the velocity goes back to that scale; rounding
        // recovers the integer it was divided from.
        const int vel127 = int(std::lround(velocity * 127.0f));

        int keycenter = r.pitch_keycenter;
        // The root key in the sample replaces the region's key centre only when the region asks
        // for it and the file has one; a negative value means none.
        if (r.keycenter_from_sample && file_ && file_->information.root_key >= 0) keycenter = file_->information.root_key;
        // Key 64 with centre 60 and a keytrack of 100 gives 400 cents, to which tune and transpose
        // are added.
        cents_ = float(key - keycenter) * r.pitch_keytrack + r.tune + float(r.transpose) * 100.0f;

        float gain = db_to_gain(r.volume + gain_db) * (r.amplitude / 100.0f) * velocity_gain(r, velocity);
        gain *= crossfade_in(key, r.xfin_lokey, r.xfin_hikey, r.xf_keycurve) *
                crossfade_out(key, r.xfout_lokey, r.xfout_hikey, r.xf_keycurve);
        gain *= crossfade_in(vel127, r.xfin_lovel, r.xfin_hivel, r.xf_velcurve) *
                crossfade_out(vel127, r.xfout_lovel, r.xfout_hivel, r.xf_velcurve);
        // Equal-power pan, unity on both sides at the centre.
        const double theta = (double(r.pan) + 100.0) / 200.0 * std::numbers::pi / 2.0;
        gain_l_ = float(std::cos(theta) * std::numbers::sqrt2) * gain;
        gain_r_ = float(std::sin(theta) * std::numbers::sqrt2) * gain;

        if (r.fil_type != FilterType::None) {
            const double cents = r.fil_veltrack * velocity + r.fil_keytrack * (key - r.fil_keycenter);
            // A resonance of 0 dB gives q = 0.707, a response without a peak.
            const double q = std::pow(10.0, r.resonance / 20.0) / std::numbers::sqrt2;
            // The cutoff moves in cents: a sum of 1200 doubles it, -1200 halves it.
            filter_.setup(r.fil_type, r.cutoff * std::exp2(cents / 1200.0), q, rate);
        } else {
            filter_.setup(FilterType::None, 0, 1, rate);
        }
        env_.start(r.ampeg, velocity, rate);

        if (r.generator != Generator::None) {
            // Frequency of the key centre, 440 Hz for key 69. The distance of the played key is
            // already in cents_, so key 81 with that centre comes out at 880 Hz.
            const double f = 440.0 * std::exp2((keycenter - 69) / 12.0);
            base_freq_ = f;
            phase_ = 0;
            looping_mode_ = LoopMode::LoopContinuous;
            channels_ = 1;
            // The rest of this method reads the sample file, which a generator region does not
            // have.
            return;
        }
        const SampleInfo& info = file_->information;
        channels_ = info.channels;
        const int64_t last_file = info.frames - 1;
        // end is the index of the last frame played, not a length. A negative value means unset,
        // and a value past the file is cut to its last frame.
        const int64_t end_file = r.end >= 0 ? std::min(r.end, last_file) : last_file;
        int64_t offset = r.offset;
        // The upper limit is included: an offset_random of 10 adds 0 to 10 frames.
        if (r.offset_random > 0) offset += int64_t(s.random() % uint64_t(r.offset_random + 1));
        offset = std::min(offset, end_file);
        // A loop mode in the region wins; without one the file's own loop decides.
        LoopMode mode = r.loop_mode_set ? r.loop_mode : (info.has_loop ? LoopMode::LoopContinuous : LoopMode::NoLoop);
        int64_t ls = r.loop_start >= 0 ? r.loop_start : (info.has_loop ? info.loop_start : 0);
        int64_t le = r.loop_end >= 0 ? r.loop_end : (info.has_loop ? info.loop_end : end_file);
        le = std::min(le, end_file);
        // The loop needs at least two frames. read_sample() subtracts its length in a loop that
        // would not end if that length were zero.
        if ((mode == LoopMode::LoopContinuous || mode == LoopMode::LoopSustain) && !(ls < le)) mode = LoopMode::NoLoop;
        if (r.reverse) {
            // Reversed files are stored in play order.
            pos_ = double(last_file - end_file);
            // File frame f is stored at last_file - f. With 1000 frames, end 899 and offset 100,
            // play runs from 100 to 899. The loop ends swap places for the same reason.
            last_ = last_file - offset;
            const int64_t a = last_file - le, b = last_file - ls;
            loop_start_ = a, loop_end_ = b;
        } else {
            pos_ = double(offset);
            last_ = end_file;
            loop_start_ = ls, loop_end_ = le;
        }
        looping_mode_ = mode;
        // Source frames per output frame at original pitch: a 44100 Hz file at 48000 Hz gives
        // 0.91875.
        rate_ratio_ = info.sample_rate / double(rate);
        // Without a hold on the file (its load queue was full) the voice plays
        // only the preloaded frames.
        handle_ = s.pool_->acquire_for_voice(r.file_id);
        if (handle_) file_ = handle_.get();  // a whole-file load, when there is one
    }

    // Also marks the note as released, for chokes and steals too. A LoopSustain loop then stops
    // wrapping, and end_note() passes over this voice.
    void release(float seconds) {
        env_.release(seconds);
        note_released = true;
    }
    bool releasing() const { return env_.releasing(); }
    float release_seconds() const { return env_.release_seconds(); }
    // Only when the region sets the mode itself. end_note() leaves such voices alone, so a
    // note-off does not cut them.
    bool one_shot() const { return region->loop_mode_set && region->loop_mode == LoopMode::OneShot; }

    void stop() {
        if (!active) return;
        active = false;
        // Gives up the hold on the file. file_ must not be used afterwards, since the pool may
        // then drop the data.
        handle_.reset();
        file_ = nullptr;
    }

    // Adds this voice into out_l/out_r.
    void render(Synth& s, float* out_l, float* out_r, int n) {
        float* a = s.scratch_left_.data();
        float* b = s.scratch_right_.data();
        // The wheel has one step more downwards than upwards, hence two divisors. At -8192 the
        // quotient is 1, so bend_down is added whole and carries its own sign.
        const float bend_cents = s.pitch_bend_ >= 0 ? region->bend_up * float(s.pitch_bend_) / 8191.0f
                                                    : region->bend_down * float(s.pitch_bend_) / -8192.0f;
        const double ratio = std::exp2((double(cents_) + bend_cents) / 1200.0);
        int produced;
        if (region->generator != Generator::None) produced = generate(s, a, n, ratio);
        else produced = read_sample(s, a, b, n, ratio * rate_ratio_);
        if (channels_ == 1) b = a;  // a mono source feeds both sides
        if (filter_.active()) {
            filter_.process(a, produced, 0);
            if (channels_ == 2) filter_.process(b, produced, 1);
        }
        // The short path skips filling a gain buffer; only the end of the sample can stop the
        // voice here.
        if (env_.sustaining()) {  // a constant gain, and the envelope cannot end here
            kernels::mix_voice(out_l, out_r, a, b, nullptr, env_.level(), gain_l_, gain_r_, produced);
            if (produced < n) stop();
            return;
        }
        // The first half of left_ is the mix that out_l points to, so the envelope must stay in
        // the second half.
        float* gain = s.left_.data() + Synth::kMaxBlock;  // envelope scratch after the mix buffer
        // Runs over the produced frames only, so alive falls short of n both when the sample has
        // ended and when the envelope has. One test below covers the two.
        const int alive = env_.process(gain, produced);
        kernels::mix_voice(out_l, out_r, a, b, gain, 0.0f, gain_l_, gain_r_, alive);
        if (alive < n) stop();
    }

private:
    int generate(Synth& s, float* out, int n, double ratio) {
        if (region->generator == Generator::Silence) {
            std::fill(out, out + n, 0.0f);
            return n;
        }
        const double inc = 2.0 * std::numbers::pi * base_freq_ * ratio / double(s.sample_rate_);
        for (int i = 0; i < n; ++i) {
            out[i] = float(std::sin(phase_));
            phase_ += inc;
            // Keeps the phase small so that long notes do not lose precision. One subtraction is
            // enough while the step is below a full turn.
            if (phase_ >= 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
        }
        return n;
    }

    // Fills up to n frames by four-point interpolation and returns how many it produced; fewer
    // than n means the sample has ended. step is in source frames per output frame.
    int read_sample(Synth& s, float* out_a, float* out_b, int n, double step) {
        const FileData* f = file_;
        const float* pre = f->preloaded_samples();
        const int64_t pre_n = f->preloaded_frames();
        // The stream is looked at only while the voice holds the file. Without the hold the
        // preloaded frames are the only source.
        const StreamBuffer* streamed = handle_ ? f->full_buffer.load(std::memory_order_acquire) : nullptr;
        const float* full = streamed ? streamed->samples.get() : nullptr;
        // Loaded with acquire before the samples are touched: frames below this count may be read,
        // those above may still be being written.
        const int64_t avail = streamed ? streamed->available.load(std::memory_order_acquire) : 0;
        const int ch = channels_;
        const bool loop_now = looping_mode_ == LoopMode::LoopContinuous ||
                              (looping_mode_ == LoopMode::LoopSustain && !note_released);
        const int64_t loop_len = loop_end_ - loop_start_ + 1;
        const int64_t stop_at = loop_now ? loop_end_ : last_;
        // One buffer holds every frame up to fast_hi: most taps read it directly.
        const bool from_full = full && avail >= pre_n;
        const float* fast = from_full ? full : pre;
        const int64_t fast_hi = std::min(stop_at, (from_full ? avail : pre_n) - 1);
        // The whole block reads the one buffer without a loop wrap or the
        // sample's end (the bound allows for the rounding of n additions).
        const double bound = pos_ + step * double(n) + 1.0;
        // The four taps reach from one frame before the position to two after it, hence the start
        // at 1 and the extra 2. From position 100 with step 1 and 256 frames the bound is 357, so
        // frame 359 must be in the buffer.
        if (pos_ >= 1.0 && bound + 2.0 <= double(fast_hi) && bound < 0x1p29) {
            pos_ = kernels::hermite_read(fast, ch, pos_, step, n, out_a, out_b);
            return n;
        }
        bool underrun = false;
        auto fetch = [&](int64_t idx, int c) -> float {
            // Lets the taps read across the seam: with a loop from 100 to 199, frame 200 becomes
            // frame 100.
            if (loop_now && idx > loop_end_) idx -= loop_len;
            // Silence before the first frame and after the last one is normal and not an underrun.
            if (idx < 0 || idx > last_) return 0.0f;
            if (idx < avail) return full[idx * ch + c];
            if (idx < pre_n) return pre[idx * ch + c];
            // The frame exists but is in neither buffer yet. It is played as silence and the
            // position moves on, so the voice keeps its timing.
            underrun = true;
            return 0.0f;
        };
        int i = 0;
        for (; i < n; ++i) {
            // The position may lie between the last loop frame and the first one, so wrapping
            // starts a full frame after loop_end_. A large step can pass a short loop several
            // times, hence the repeated subtraction.
            if (loop_now) {
                while (pos_ >= double(loop_end_ + 1)) pos_ -= double(loop_len);
            } else if (pos_ > double(last_)) {
                break;
            }
            const int64_t i0 = int64_t(pos_);
            const float t = float(pos_ - double(i0));
            // All four taps lie in the one buffer, so the checks in fetch are not needed. This
            // still serves most frames of a block that misses the fast path because of a loop seam
            // or the end.
            if (i0 >= 1 && i0 + 2 <= fast_hi) {
                const float* p = fast + (i0 - 1) * ch;
                out_a[i] = hermite(p[0], p[ch], p[2 * ch], p[3 * ch], t);
                if (ch == 2) out_b[i] = hermite(p[1], p[ch + 1], p[2 * ch + 1], p[3 * ch + 1], t);
            } else {
                out_a[i] = hermite(fetch(i0 - 1, 0), fetch(i0, 0), fetch(i0 + 1, 0), fetch(i0 + 2, 0), t);
                if (ch == 2)
                    out_b[i] = hermite(fetch(i0 - 1, 1), fetch(i0, 1), fetch(i0 + 1, 1), fetch(i0 + 2, 1), t);
            }
            pos_ += step;
        }
        // Counts blocks with missing frames, not the frames.
        if (underrun) s.underruns.fetch_add(1, std::memory_order_relaxed);
        if (i < n) {
            // The sample ended: the rest of the block is silent and the voice
            // stops once its envelope has been applied to what it played.
            std::fill(out_a + i, out_a + n, 0.0f);
            if (ch == 2) std::fill(out_b + i, out_b + n, 0.0f);
            return i;
        }
        return n;
    }

    const FileData* file_ = nullptr;
    FileDataHandle handle_;
    int channels_ = 1;
    double pos_ = 0, rate_ratio_ = 1, base_freq_ = 440, phase_ = 0;
    int64_t last_ = 0, loop_start_ = 0, loop_end_ = 0;
    LoopMode looping_mode_ = LoopMode::NoLoop;
    float cents_ = 0, gain_l_ = 1, gain_r_ = 1;
    Envelope env_;
    Biquad filter_;
};

Synth::Synth() : pool_(std::make_unique<FilePool>()) {
    last_collect_ns_ = pool_->now();
    // Twice the polyphony: the spare slots let stolen voices fade out while their successors
    // already play.
    voices_.reserve(2 * kPolyphony);
    for (int i = 0; i < 2 * kPolyphony; ++i) voices_.push_back(std::make_unique<Voice>());
    left_.assign(2 * kMaxBlock, 0.0f);  // second half: envelope scratch
    right_.assign(kMaxBlock, 0.0f);
    scratch_left_.assign(kMaxBlock, 0.0f);
    scratch_right_.assign(kMaxBlock, 0.0f);
    reset_midi_state();
}

// Voices give back their file holds before the pool goes away.
Synth::~Synth() { stop_all_voices(); }

void Synth::stop_all_voices() {
    for (auto& v : voices_) v->stop();
}

// Leaves the voices alone, so a caller that resets during play has to stop them first, as
// load_file() does.
void Synth::reset_midi_state() {
    cc_values_.fill(0);
    key_held_.fill(false);
    key_velocity_.fill(0);
    key_on_frame_.fill(0);
    pending_count_ = 0;
    identified_count_ = 0;
    sostenuto_keys_.fill(false);
    poly_pressure_.fill(0);
    held_count_ = 0;
    sustain_ = sostenuto_ = false;
    program_ = pitch_bend_ = channel_pressure_ = 0;
}

// Returns false when no region can play. The previous instrument is gone by then, whatever the
// result.
bool Synth::load_file(const std::string& path) {
    // Comes first because the voices point into the pool and the regions, both of which are
    // cleared below. Events still queued for the old instrument are dropped as well.
    stop_all_voices();
    event_count_ = 0;
    pool_->clear();
    pool_->set_ram_loading(false);  // residency keeps its setting
    regions_.clear();
    cc_regions_.clear();
    for (auto& k : key_regions_) k.clear();
    keyswitch_.fill(false);
    last_keyswitch_ = -1;
    reset_midi_state();

    const std::filesystem::path file(path);
    const std::string shown = file.filename().string();
    ParseResult parsed = parse_sfz_file(file);
    for (const auto& w : parsed.warnings) diag_once(w + " (" + shown + ")");
    std::vector<std::string> unsupported, problems;
    for (const auto& op : parsed.control)
        if (std::find(unsupported.begin(), unsupported.end(), op.name) == unsupported.end()) unsupported.push_back(op.name);
    const auto root = file.parent_path();
    pool_->set_root_directory(root);
    regions_.reserve(parsed.regions.size());
    for (const auto& ops : parsed.regions) {
        Region r = build_region(ops, unsupported, problems);
        if (r.generator == Generator::None) {
            if (r.sample.empty()) continue;
            const FileId id(r.sample, r.reverse);
            // The first preload makes the file's length known; only then can the farthest starting
            // frame be worked out and preloaded below.
            if (!pool_->preload_file(id, 0)) {
                diag_once("cannot load sample " + r.sample + " (" + shown + ")");
                continue;
            }
            r.file = pool_->find(id);
            // The id as the pool stores it; voices pass it to the pool when they acquire the file.
            r.file_id = r.file->id;
            const int64_t last = r.file->information.frames - 1;
            // The farthest frame a voice may start at. Forward, offset 500 with offset_random 200
            // gives 700; reversed, 1000 frames with end 899 start at stored frame 100.
            const int64_t start = r.reverse ? (r.end >= 0 ? last - std::min(r.end, last) : 0)
                                            : std::min(r.offset + r.offset_random, last);
            if (start > 0) pool_->preload_file(id, start);
        }
        regions_.push_back(std::move(r));
    }
    if (!unsupported.empty()) {
        std::string list;
        for (const auto& u : unsupported) list += (list.empty() ? "" : ", ") + u;
        diag_once("unsupported opcodes ignored in " + shown + ": " + list);
    }
    for (const auto& p : problems) diag_once("invalid value " + p + " (" + shown + ")");

    // The tables hold indices and are built after regions_ is complete. Key lists keep the order
    // of the file, which is also the order in which a note starts its regions.
    for (uint32_t i = 0; i < regions_.size(); ++i) {
        const Region& r = regions_[i];
        // Such a region enters no key list, so notes never start it.
        if (r.triggered_by_cc()) cc_regions_.push_back(i);
        else
            for (int k = std::max(0, r.lokey); k <= std::min(127, r.hikey); ++k) key_regions_[size_t(k)].push_back(i);
        if (r.sw_lokey >= 0 && r.sw_hikey >= r.sw_lokey)
            for (int k = r.sw_lokey; k <= r.sw_hikey; ++k) keyswitch_[size_t(k)] = true;
        if (r.sw_last >= 0) keyswitch_[size_t(r.sw_last)] = true;
        // The first region with a default decides; later ones do not change it.
        if (r.sw_default >= 0 && last_keyswitch_ < 0) last_keyswitch_ = r.sw_default;
    }
    pool_->drop_unreferenced_data();
    if (regions_.empty()) {
        diag("Loading failed");
        return false;
    }
    return true;
}

void Synth::set_samples_per_block(int frames) {
    if (frames < 1) return;
    // The mix and scratch buffers hold kMaxBlock frames, so a larger request is cut here and
    // render() works in several segments.
    block_size_ = std::min(frames, kMaxBlock);
}

void Synth::set_sample_rate(float rate) {
    // Written as a negation so that NaN is refused too. Envelope lengths and the sample step are
    // fixed when a voice starts, so voices already playing keep theirs.
    if (!(rate >= 1000.0f && rate <= 768000.0f)) return;
    sample_rate_ = rate;
}

void Synth::set_preload_size(uint32_t frames) { pool_->set_preload_size(frames); }

// Xorshift generator. The state must not be zero, because zero would stay zero for good.
uint32_t Synth::random() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return rng_;
}

// Insertion sort into a fixed array, without allocation. A full queue refuses the new event and
// counts it; a negative delay means at once.
void Synth::push_event(int delay, EventType type, int a, int b, int id, int c) {
    if (event_count_ >= kMaxEvents) {
        dropped_events.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    delay = std::max(delay, 0);
    // Keep the list ordered by delay, equal delays in arrival order.
    int i = event_count_;
    // Strictly greater, so equal delays keep their order: with 0, 64, 64 queued, a new 64 goes
    // last and a new 10 goes second.
    while (i > 0 && events_[size_t(i - 1)].delay > delay) {
        events_[size_t(i)] = events_[size_t(i - 1)];
        --i;
    }
    events_[size_t(i)] = {delay, type, a, b, id, c};
    ++event_count_;
}

void Synth::note_on(int delay, int note, int velocity) {
    if (note < 0 || note > 127) return;
    push_event(delay, EventType::NoteOn, note, std::clamp(velocity, 0, 127));
}
void Synth::note_off(int delay, int note, int velocity) {
    if (note < 0 || note > 127) return;
    push_event(delay, EventType::NoteOff, note, std::clamp(velocity, 0, 127));
}
// The note is entered in the table when it is queued, not when it sounds, so note_off_with_id()
// can answer at once. With the table full the note is dropped, and a negative id makes it an
// ordinary note.
void Synth::note_on_with_id(int delay, int note, int velocity, int note_id) {
    if (note < 0 || note > 127) return;
    if (note_id < 0) {
        note_on(delay, note, velocity);
        return;
    }
    velocity = std::clamp(velocity, 0, 127);
    if (identified_count_ >= kMaxIdentified) return;
    identified_[size_t(identified_count_++)] = {note_id, note, velocity};
    push_event(delay, EventType::NoteOnId, note, velocity, note_id);
}

// Returns false when no such note is registered, and then queues nothing. On a match the last
// table entry fills the gap, so the table has no fixed order.
bool Synth::note_off_with_id(int delay, int note, int velocity, int note_id) {
    if (note < 0 || note > 127 || note_id < 0) return false;
    for (int i = 0; i < identified_count_; ++i) {
        IdentifiedNote& n = identified_[size_t(i)];
        if (n.note_id != note_id || n.note != note) continue;
        const int on_velocity = n.velocity;
        n = identified_[size_t(--identified_count_)];
        // Sends the note's own strike velocity along, since a later note on the same key may have
        // overwritten the one stored per key.
        push_event(delay, EventType::NoteOffId, note, std::clamp(velocity, 0, 127), note_id, on_velocity);
        return true;
    }
    return false;
}

void Synth::cc(int delay, int number, int value) {
    if (number < 0 || number > 127) return;
    // Both end every note, identified or not, at once.
    if (number == 120 || number == 123) identified_count_ = 0;
    push_event(delay, EventType::Cc, number, std::clamp(value, 0, 127));
}
void Synth::program_change(int delay, int program) {
    if (program < 0 || program > 127) return;
    push_event(delay, EventType::Program, program, 0);
}
void Synth::pitch_wheel(int delay, int value) {
    push_event(delay, EventType::PitchWheel, std::clamp(value, -8192, 8191), 0);
}
void Synth::channel_aftertouch(int delay, int value) {
    push_event(delay, EventType::ChannelPressure, std::clamp(value, 0, 127), 0);
}
void Synth::poly_aftertouch(int delay, int note, int value) {
    if (note < 0 || note > 127) return;
    push_event(delay, EventType::PolyPressure, note, std::clamp(value, 0, 127));
}

void Synth::apply(const Event& e) {
    switch (e.type) {
        case EventType::NoteOn:
            // In MIDI a note-on with velocity 0 is a note-off.
            if (e.b == 0) do_note_off(e.a, 0);
            else do_note_on(e.a, e.b, -1);
            break;
        case EventType::NoteOff: do_note_off(e.a, e.b); break;
        case EventType::NoteOnId: do_note_on(e.a, e.b, e.id); break;
        case EventType::NoteOffId: do_note_off_id(e.a, e.b, e.c, e.id); break;
        case EventType::Cc: do_cc(e.a, e.b); break;
        case EventType::Program: program_ = e.a; break;
        case EventType::PitchWheel: pitch_bend_ = e.a; break;
        case EventType::ChannelPressure: channel_pressure_ = e.a; break;
        case EventType::PolyPressure: poly_pressure_[size_t(e.a)] = e.b; break;
    }
}

bool Synth::conditions_hold(const Region& r) const {
    if (program_ < r.loprog || program_ > r.hiprog) return false;
    for (const auto& c : r.cc_conditions) {
        const int v = cc_values_[size_t(c.cc)];
        if (v < c.lo || v > c.hi) return false;
    }
    // A negative sw_last means the region does not depend on a keyswitch.
    if (r.sw_last >= 0 && r.sw_last != last_keyswitch_) return false;
    return true;
}

// Counts round from 1 to seq_length and matches at seq_position: from 0, a length of 3 gives 1, 2,
// 3, 1, so position 2 plays the second and fifth time. Each call advances the counter, so call it
// once per candidate note and after the key and velocity tests. seq_length must not be 0.
bool Synth::sequence_step(Region& r) {
    r.seq_counter = r.seq_counter % r.seq_length + 1;
    return r.seq_counter == r.seq_position || r.seq_length == 1;
}

void Synth::do_note_on(int note, int velocity, int note_id) {
    // Worked out before this key is marked as held, and without counting the key itself: striking
    // a held key again with nothing else down is still a first note, not legato.
    const bool others_held = held_count_ - (key_held_[size_t(note)] ? 1 : 0) > 0;
    // A keyswitch key never counts as held, so it cannot turn a following note into legato.
    if (keyswitch_[size_t(note)]) {
        last_keyswitch_ = note;
    } else {
        if (!key_held_[size_t(note)]) ++held_count_;
        key_held_[size_t(note)] = true;
    }
    key_velocity_[size_t(note)] = velocity;
    key_on_frame_[size_t(note)] = frame_clock_;
    // The key is struck again, so a release sample still waiting for the same note and id is given
    // up.
    drop_pending(note, note_id);
    const float vel = float(velocity) / 127.0f;
    for (uint32_t idx : key_regions_[size_t(note)]) {
        Region& r = regions_[idx];
        if (r.trigger == Trigger::Release) continue;
        if (velocity < r.lovel || velocity > r.hivel) continue;
        if (r.trigger == Trigger::First && others_held) continue;
        if (r.trigger == Trigger::Legato && !others_held) continue;
        // Comes before the conditions, so the sequence also advances on notes that the program or
        // a controller then rejects.
        if (!sequence_step(r)) continue;
        if (!conditions_hold(r)) continue;
        start_voice(r, note, vel, 0.0f, note_id);
    }
}

bool Synth::identified_on_key(int note) const {
    for (int i = 0; i < identified_count_; ++i)
        if (identified_[size_t(i)].note == note) return true;
    return false;
}

// Keeps held_count_ equal to the number of true entries in key_held_, which a second note-off for
// the same key would otherwise break.
void Synth::release_key(int note) {
    if (keyswitch_[size_t(note)] || !key_held_[size_t(note)]) return;
    key_held_[size_t(note)] = false;
    --held_count_;
}

// An unidentified note-off leaves the voices of identified notes alone, and
// the key stays held while one of them sounds on it.
void Synth::do_note_off(int note, int /*velocity*/) {
    if (!identified_on_key(note)) release_key(note);
    // Release samples follow the velocity of the strike, not that of the note-off.
    end_note(note, key_velocity_[size_t(note)], -1);
}

void Synth::do_note_off_id(int note, int /*velocity*/, int on_velocity, int note_id) {
    // note_off_with_id() has already removed this note from the table, so a match here is another
    // note on the same key. The voices are searched as well, because unidentified notes are not in
    // the table.
    bool held = identified_on_key(note);
    for (auto& vp : voices_) {
        const Voice& v = *vp;
        if (v.active && v.from_note && v.key == note && !v.note_released && v.note_id != note_id) held = true;
    }
    if (!held) release_key(note);
    end_note(note, on_velocity, note_id);
}

// Ends the voices of one note (note_id -1: those without id) and plays its
// release samples now, or when the sustain pedal goes up.
void Synth::end_note(int note, int velocity, int note_id) {
    for (auto& vp : voices_) {
        Voice& v = *vp;
        if (!v.active || !v.from_note || v.key != note || v.note_released) continue;
        if ((note_id < 0 ? v.note_id >= 0 : v.note_id != note_id) || v.one_shot()) continue;
        // Only a mark. The fade is started by update_pedal_releases(), unless a pedal holds the
        // voice.
        v.note_released = true;
    }
    // Voices released here stay active until they are next rendered, so fire_release() below still
    // finds the attack voice it looks for.
    update_pedal_releases();
    if (sustain_) hold_release(note, velocity, note_id);
    else fire_release(note, velocity, note_id);
}

// One waiting entry per note and id: striking and releasing a key several times under the pedal
// leads to one release sample, with the latest velocity.
void Synth::hold_release(int note, int velocity, int note_id) {
    for (int i = 0; i < pending_count_; ++i) {
        PendingRelease& p = pending_releases_[size_t(i)];
        if (p.note == note && p.note_id == note_id) {
            p.velocity = velocity;
            return;
        }
    }
    if (pending_count_ >= kMaxPendingReleases) {
        dropped_events.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    pending_releases_[size_t(pending_count_++)] = {note, velocity, note_id};
}

void Synth::drop_pending(int note, int note_id) {
    for (int i = 0; i < pending_count_;) {
        const PendingRelease& p = pending_releases_[size_t(i)];
        // The last entry moves into the gap, and i stays so that this entry is checked as well.
        if (p.note == note && p.note_id == note_id) pending_releases_[size_t(i)] = pending_releases_[size_t(--pending_count_)];
        else ++i;
    }
}

// Release samples start only while an attack voice of the note still plays:
// for an identified note, one carrying its id.
void Synth::fire_release(int note, int velocity, int note_id) {
    const float held_seconds = float(frame_clock_ - key_on_frame_[size_t(note)]) / sample_rate_;
    bool attack_alive = false;
    for (auto& vp : voices_)
        if (vp->active && vp->from_note && vp->key == note && (note_id < 0 || vp->note_id == note_id))
            attack_alive = true;
    for (uint32_t idx : key_regions_[size_t(note)]) {
        Region& r = regions_[idx];
        if (r.trigger != Trigger::Release) continue;
        if (velocity < r.lovel || velocity > r.hivel) continue;
        // rt_dead lifts the need for an attack voice that still plays.
        if (!r.rt_dead && !attack_alive) continue;
        if (!sequence_step(r)) continue;
        if (!conditions_hold(r)) continue;
        // The release sample gets quieter the longer the note was held: with rt_decay 6 and 2 s it
        // starts 12 dB lower.
        start_voice(r, note, float(velocity) / 127.0f, -r.rt_decay * held_seconds, note_id);
    }
}

// Releases the voices whose note has ended and that no pedal holds.
void Synth::update_pedal_releases() {
    for (auto& vp : voices_) {
        Voice& v = *vp;
        // Voices already fading are skipped, so a choke in progress is not touched.
        if (!v.active || !v.note_released || v.releasing()) continue;
        if (sustain_) continue;
        if (sostenuto_ && v.sostenuto_held) continue;
        v.release(v.release_seconds());
    }
}

// The sustain pedal went up: end what it held and play the release samples
// it kept waiting (an unidentified one only when its key is up again).
void Synth::release_after_pedals() {
    update_pedal_releases();
    for (int i = 0; i < pending_count_;) {
        // A copy, because the slot is overwritten before fire_release() uses the values.
        const PendingRelease p = pending_releases_[size_t(i)];
        if (p.note_id < 0 && key_held_[size_t(p.note)]) {
            ++i;
            continue;
        }
        pending_releases_[size_t(i)] = pending_releases_[size_t(--pending_count_)];
        fire_release(p.note, p.velocity, p.note_id);
    }
}

void Synth::do_cc(int number, int value) {
    // The old value shows below whether a trigger range is being entered or was already occupied.
    const int previous = cc_values_[size_t(number)];
    cc_values_[size_t(number)] = value;
    switch (number) {
        case 64: {
            const bool down = value >= 64;
            // Moves on the same side of 64 do nothing, so a continuous pedal going from 100 to 90
            // releases no notes.
            if (down == sustain_) break;
            sustain_ = down;
            if (!down) release_after_pedals();
            break;
        }
        case 66: {
            const bool down = value >= 64;
            if (down == sostenuto_) break;
            sostenuto_ = down;
            if (down) {
                // Sostenuto holds just the keys that are down at this moment; notes struck later
                // are not marked and end normally.
                for (int k = 0; k < 128; ++k) sostenuto_keys_[size_t(k)] = key_held_[size_t(k)];
                for (auto& vp : voices_)
                    if (vp->active && vp->from_note && !vp->note_released && sostenuto_keys_[size_t(vp->key)])
                        vp->sostenuto_held = true;
            } else {
                sostenuto_keys_.fill(false);
                update_pedal_releases();
            }
            break;
        }
        case 120: all_sound_off(); return;
        case 121: {
            // Read before the pedals are cleared. The release itself has to come after that,
            // because update_pedal_releases() still sees a pedal as down otherwise.
            const bool pedals = sustain_ || sostenuto_;
            cc_values_.fill(0);
            pitch_bend_ = channel_pressure_ = 0;
            poly_pressure_.fill(0);
            sustain_ = sostenuto_ = false;
            sostenuto_keys_.fill(false);
            if (pedals) release_after_pedals();
            return;
        }
        // Lets each voice fade with its own release time, whatever the pedals do and one-shots
        // included. Waiting release samples are discarded.
        case 123:
            for (auto& vp : voices_)
                if (vp->active) vp->release(vp->release_seconds());
            pending_count_ = 0;
            key_held_.fill(false);
            held_count_ = 0;
            return;
        default: break;
    }
    for (uint32_t idx : cc_regions_) {
        Region& r = regions_[idx];
        for (const auto& t : r.cc_triggers) {
            if (t.cc != number) continue;
            // Fires on entering the range, not while staying in it: with 64 to 127, a move from 0
            // to 100 starts the voice and one from 100 to 110 does not. The key centre is used as
            // the key, so key tracking adds nothing.
            const bool in = value >= t.lo && value <= t.hi;
            const bool was_in = previous >= t.lo && previous <= t.hi;
            if (in && !was_in && sequence_step(r) && conditions_hold(r)) start_voice(r, r.pitch_keycenter, 1.0f, 0.0f, -1);
        }
    }
}

// Returns a slot that is free to start, or null when a limit of 0 forbids the region. Limits of
// the group come first, then the total polyphony, then the search for a slot.
Voice* Synth::take_voice(const Region& r, int key) {
    auto oldest = [&](auto&& pred) -> Voice* {
        Voice* best = nullptr;
        for (auto& vp : voices_)
            if (vp->active && pred(*vp) && (!best || vp->serial < best->serial)) best = vp.get();
        return best;
    };
    // Makes room for one more voice; a negative limit means none. With max 2 and two sounding, one
    // is released, leaving one beside the new voice. Voices already in release do not count.
    auto limit = [&](int max, auto&& same) {
        if (max < 0) return true;
        if (max == 0) return false;
        int count = 0;
        for (auto& vp : voices_)
            if (vp->active && !vp->releasing() && same(*vp)) ++count;
        while (count-- >= max) {
            Voice* v = oldest([&](Voice& x) { return !x.releasing() && same(x); });
            if (!v) break;
            v->release(kFastRelease);
        }
        return true;
    };
    if (!limit(r.polyphony, [&](Voice& v) { return v.region->group == r.group; })) return nullptr;
    if (!limit(r.note_polyphony, [&](Voice& v) { return v.region->group == r.group && v.key == key; }))
        return nullptr;

    // Stolen voices are left out: they only finish their fade in the spare slots.
    int playing = 0;
    for (auto& vp : voices_)
        if (vp->active && !vp->stolen) ++playing;
    if (playing >= kPolyphony) {
        // Steal the oldest releasing voice, else the oldest; it fades out
        // quickly in a spare slot instead of being cut.
        Voice* v = oldest([](Voice& x) { return !x.stolen && x.releasing(); });
        if (!v) v = oldest([](Voice& x) { return !x.stolen; });
        if (v) {
            v->stolen = true;
            v->release(kFastRelease);
        }
    }
    for (auto& vp : voices_)
        if (!vp->active) return vp.get();
    // No slot is free even among the spares, so a voice is cut without a fade: the oldest stolen
    // one if there is one, else the oldest of all.
    Voice* v = oldest([](Voice& x) { return x.stolen; });
    if (!v) v = oldest([](Voice&) { return true; });
    v->stop();
    return v;
}

void Synth::start_voice(Region& r, int key, float velocity, float gain_db, int note_id) {
    // Choke the voices that this region's group turns off.
    for (auto& vp : voices_) {
        Voice& v = *vp;
        // Runs before take_voice(), so the choked voices are already in release when the limits
        // are counted. A region whose off_by names its own group silences its earlier voices.
        if (v.active && v.region->has_off_by && v.region->off_by == r.group && !v.releasing())
            v.release(v.region->off_mode == OffMode::Fast ? kFastRelease : v.release_seconds());
    }
    Voice* v = take_voice(r, key);
    if (!v) return;
    v->start(*this, r, key, velocity, gain_db, note_id, ++voice_serial_);
}

// Voices that are fading out, stolen ones included, are counted as well.
int Synth::active_voices() const {
    int n = 0;
    for (const auto& v : voices_) n += v->active ? 1 : 0;
    return n;
}

// Cuts the voices without a fade and discards the waiting release samples. Held keys and pedals
// keep their state.
void Synth::all_sound_off() {
    identified_count_ = 0;
    stop_all_voices();
    pending_count_ = 0;
}

// Nothing here has a tail of its own beyond the voices (no effect buses, no
// smoothed controllers, no beat clock), so only voices and queued events
// can still change what comes out.
bool Synth::is_quiescent() const { return event_count_ == 0 && active_voices() == 0; }

// Streamed files are collected on the same period whether the sampler
// renders or skips: once more than 5 whole seconds have passed.
void Synth::maybe_collect_garbage() {
    const int64_t now = pool_->now();
    // The division drops the fraction: 5.9 s counts as 5 and waits, 6.0 s runs the collection.
    if ((now - last_collect_ns_) / 1'000'000'000 <= 5) return;
    last_collect_ns_ = now;
    pool_->collect_garbage();
}

// Stands in for render() when there is nothing to play. The clock still advances, since the hold
// time of a key is measured with it. Queued events are not applied, so check is_quiescent() first.
void Synth::skip_block(int frames) {
    if (frames < 1) return;
    maybe_collect_garbage();
    frame_clock_ += frames;
}

// Mixes the active voices into left_ and right_ and copies the result to the outputs from start
// on. frames may not exceed kMaxBlock. Null channel pointers are skipped.
void Synth::render_segment(float* const* out, int num_channels, int start, int frames) {
    float* l = left_.data();
    float* r = right_.data();
    std::fill(l, l + frames, 0.0f);
    std::fill(r, r + frames, 0.0f);
    for (auto& v : voices_)
        if (v->active) v->render(*this, l, r, frames);
    if (num_channels == 1) {
        // A mono output gets the average of both sides, so a centred voice keeps its level.
        if (out[0])
            for (int i = 0; i < frames; ++i) out[0][start + i] = 0.5f * (l[i] + r[i]);
        return;
    }
    if (out[0]) std::copy(l, l + frames, out[0] + start);
    if (out[1]) std::copy(r, r + frames, out[1] + start);
    for (int c = 2; c < num_channels; ++c)
        if (out[c]) std::fill(out[c] + start, out[c] + start + frames, 0.0f);
}

void Synth::render(float* const* channels, int num_channels, int frames) {
    // Returns before the queue is touched, so events wait for the next call that has frames to
    // render.
    if (frames <= 0 || !channels || num_channels <= 0) return;
    num_channels = std::min(num_channels, kMaxChannels);
    maybe_collect_garbage();
    int next_event = 0;
    int pos = 0;
    // Cuts the block at block_size_ and at each event. With 512 frames, a block size of 256 and an
    // event at 100, the segments are 0 to 100, 100 to 356 and 356 to 512. Events due at pos are
    // applied first, so the next one lies later and each segment has at least one frame.
    while (pos < frames) {
        while (next_event < event_count_ && events_[size_t(next_event)].delay <= pos) {
            apply(events_[size_t(next_event++)]);
        }
        int end = std::min(frames, pos + block_size_);
        if (next_event < event_count_) end = std::min(end, events_[size_t(next_event)].delay);
        render_segment(channels, num_channels, pos, end - pos);
        frame_clock_ += end - pos;
        pos = end;
    }
    while (next_event < event_count_) apply(events_[size_t(next_event++)]);
    // Events with a delay at or past the end have just been applied after the audio, so they are
    // heard from the next call on and none carries its delay over.
    event_count_ = 0;
}

}  // namespace zendri::sfz
