#include "engine/media/audio_file_node.h"

#include <algorithm>
#include <cmath>

#include "engine/media/audio_file_node_math.h"
#include "engine/media/audio_stream.h"
#include "engine/media/resample/rate_kernel.h"
#include "engine/media/resample/sinc_interpolator.h"
#include "engine/media/stretch/stretch_engine.h"
#include "engine/media/warp_spare.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace zendri {

using clip_math::floor_frame;
using clip_math::trunc_frame;

// The block's clip geometry in engine frames, computed once per block.
struct AudioFileNode::BlockSpan {
    int64_t pos = 0;
    size_t frames = 0;
    double sr = 0.0;
    double start = 0.0;           // first engine frame of the clip (fractional)
    double end = 0.0;             // first engine frame after it
    double offset = 0.0;          // source frames that play at `start`
    double step = 1.0;            // source frames per engine frame
    int64_t total = 0;            // source frames
    double fade_in_end = 0.0;
    double fade_out_start = 0.0;
    float* out = nullptr;         // null when nothing can be mixed
    int channels = 0;
    size_t writable = 0;          // frames of `out` that exist

    bool covers(double t) const { return start <= t && t < end; }
    double source_position(double t) const { return std::fma(t - start, step, offset); }
    float* frame(size_t i) const { return i < writable ? out + i * size_t(channels) : nullptr; }
};

namespace {

// A mono value goes to both outputs; a pair to the first two. A one-channel
// buffer takes the left only.
inline void mix_mono(float* f, int channels, float v) {
    if (!f) return;
    f[0] += v;
    if (channels >= 2) f[1] += v;
}

inline void mix_pair(float* f, int channels, float l, float r) {
    if (!f) return;
    f[0] += l;
    if (channels >= 2) f[1] += r;
}

// One interleaved source frame of `source_channels`; channels past the
// second are ignored.
inline void mix_source_frame(float* f, int channels, const float* src, int source_channels, float g) {
    if (source_channels == 1)
        mix_mono(f, channels, src[0] * g);
    else
        mix_pair(f, channels, src[0] * g, src[1] * g);
}

// An undefined ratio (NaN, which std::clamp would pass through) counts as the
// silent end of the fade: a clip never writes NaN into the mix.
inline float fade_shape(double x, int type) {
    const auto ratio = static_cast<float>(x);
    float a = ratio >= 0.0f ? std::min(ratio, 1.0f) : 0.0f;
    if (type == 1 || type == 2) a = std::sin(a * 1.5707964f);
    return a;
}

// Holds the reader's in-flight count for a scope, so that the reader frees
// no retired page while this block may still read it. The raise and the
// page-slot loads are sequentially consistent, as are the reader's slot
// retirement and its read of the count: either the reader sees this block in
// flight, or this block sees the slot already emptied (free on x86).
class InFlight {
public:
    explicit InFlight(AudioStreamReader* r) : reader_(r) {
        if (reader_) reader_->readers_in_flight.fetch_add(1, std::memory_order_seq_cst);
    }
    ~InFlight() {
        if (reader_) reader_->readers_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    AudioStreamReader* reader_;
};

void count_miss(AudioStreamReader* reader, bool missed) {
    if (missed && reader) reader->misses.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

AudioFileNode::AudioFileNode(Transport* t, TempoMap* map) : transport(t), tempo_map(map) {
    num_inputs = 0;
    num_outputs = 2;
}

AudioFileNode::~AudioFileNode() = default;

// ---------------------------------------------------------------- loading

void AudioFileNode::load(std::vector<float>&& interleaved, int channels, int sample_rate) {
    load(std::make_shared<const std::vector<float>>(std::move(interleaved)), channels, sample_rate);
}

void AudioFileNode::load(std::shared_ptr<const std::vector<float>> interleaved, int channels, int sample_rate) {
    samples = std::move(interleaved);
    file_channels = channels;
    file_sample_rate = sample_rate;
}

void AudioFileNode::load_stream(std::shared_ptr<AudioStreamCursor> stream_cursor, AudioStreamReader* stream_reader,
                                int channels, int sample_rate) {
    samples.reset();
    cursor = std::move(stream_cursor);
    reader = stream_reader;
    file_channels = channels;
    file_sample_rate = sample_rate;
}

void AudioFileNode::load_held(std::shared_ptr<const std::vector<float>> interleaved) {
    samples = std::move(interleaved);
    cursor.reset();
    reader = nullptr;
}

std::shared_ptr<StreamedAudioFile> AudioFileNode::streamed_file() const {
    return cursor ? cursor->file : nullptr;
}

void AudioFileNode::set_clip_info(double start, double duration, double offset_sec, float clip_gain) {
    start_beat = start;
    duration_beats = duration;
    source_offset_sec = offset_sec;
    gain = clip_gain;
}

void AudioFileNode::set_fade_params(double in_beats, double out_beats, int in_type, int out_type) {
    fade_in_beats = in_beats;
    fade_out_beats = out_beats;
    fade_in_type = (in_type == 1 || in_type == 2) ? in_type : 0;
    fade_out_type = (out_type == 1 || out_type == 2) ? out_type : 0;
}

int64_t AudioFileNode::total_frames() const {
    if (cursor) return cursor->file ? cursor->file->total_frames.load(std::memory_order_acquire) : 0;
    if (!samples || samples->empty() || file_channels < 1) return 0;
    return static_cast<int64_t>(samples->size() / static_cast<size_t>(file_channels));
}

void AudioFileNode::prepare_rate(double engine_rate) {
    rate_kernel = rate_kernel_for(file_sample_rate, engine_rate);
    if (!rate_kernel) return;
    // A chunk of kHopFrames reads ratio x as many file frames: a 1.5 MHz file
    // in a 1 Hz engine would take gigabytes a clip. Past kMaxRateScratchFrames
    // the hop is converted in shorter chunks (render_converted).
    const int64_t need = std::min<int64_t>(
        static_cast<int64_t>(std::ceil(std::min(rate_kernel->ratio * kHopFrames, double(kMaxRateScratchFrames)))) +
            rate_kernel->taps + 4,
        kMaxRateScratchFrames);
    if (rate_scratch_frames < need) {
        rate_scratch.resize(static_cast<size_t>(need) * 2, 0.0f);
        rate_scratch_frames = need;
    }
    rate_positions.resize(kHopFrames);
    rate_frames.resize(2 * kHopFrames);
}

void AudioFileNode::set_audible_immediate(bool audible) {
    audible_gain = audible_target = audible ? 1.0f : 0.0f;
    audible_step = 0.0f;
    audible_ramp_left = 0;
}

void AudioFileNode::set_sidechain_input(const float*, size_t, int) {}

bool AudioFileNode::has_media() const {
    if (cursor) return cursor->file && cursor->file->channels == file_channels;
    return samples && !samples->empty();
}

// ---------------------------------------------------------------- audibility

void AudioFileNode::begin_audibility_transition(bool audible) {
    audible_target = audible ? 1.0f : 0.0f;
    if (audible_gain == audible_target) {
        audible_step = 0.0f;
        audible_ramp_left = 0;
    } else {
        audible_step = (audible_target - audible_gain) * 0.015625f;
        audible_ramp_left = kAudibleRampFrames;
    }
}

void AudioFileNode::apply_audibility_gate(AudioBuffer& buffer, size_t frames) {
    if (audible_gain == 1.0f && audible_target == 1.0f && audible_ramp_left <= 0) return;
    const int channels = buffer.data ? std::max(buffer.channels, 0) : 0;
    const size_t writable = buffer.data ? std::min(frames, buffer.frames) : 0;
    for (size_t i = 0; i < frames; ++i) {
        if (audible_ramp_left > 0) {
            audible_gain += audible_step;
            if (--audible_ramp_left == 0) {
                audible_gain = audible_target;
                audible_step = 0.0f;
            }
        }
        if (i < writable) {
            float* f = buffer.data + i * size_t(channels);
            for (int c = 0; c < channels; ++c) f[c] *= audible_gain;
        }
    }
}

// ---------------------------------------------------------------- fades

float AudioFileNode::fade_envelope(double b) const {
    float a = 1.0f;
    if (fade_in_beats > 0.0 && b < fade_in_beats) a = fade_shape(b / fade_in_beats, fade_in_type);
    float e = 1.0f;
    if (fade_out_beats > 0.0 && duration_beats - fade_out_beats < b)
        e = fade_shape((duration_beats - b) / fade_out_beats, fade_out_type);
    return a * e;
}

float AudioFileNode::frame_gain(double t, const BlockSpan& span) const {
    if (t < span.fade_in_end || t > span.fade_out_start)
        return gain * fade_envelope(tempo_map->seconds_to_beats(t / span.sr) - start_beat);
    return gain;
}

const RateKernel* AudioFileNode::active_rate_kernel(double engine_rate) const {
    if (!rate_kernel) return nullptr;
    const double ratio = static_cast<double>(file_sample_rate) / engine_rate;
    if (ratio == 1.0 || ratio != rate_kernel->ratio) return nullptr;
    return rate_kernel.get();
}

// ---------------------------------------------------------------- the block

void AudioFileNode::process(AudioBuffer& buffer, size_t frames) {
    if (audible_gain == 0.0f && audible_target == 0.0f && audible_ramp_left == 0) return;
    if (!has_media() || file_channels < 1 || file_sample_rate < 1 || !transport || !tempo_map) return;

    const bool predicts = !cursor && spare && warp_preserve_pitch && warp.is_valid();
    const bool counting_in = transport->count_in_hold;
    const double sr = transport->sample_rate;
    const int64_t pos = transport->position_samples;

    if (!transport->is_playing || counting_in) {
        if (predicts && !counting_in && sr > 0.0) predict_warp_restart(pos, frames, sr, false);
        return;
    }
    if (!(sr > 0.0)) return;

    const RateKernel* kernel = active_rate_kernel(sr);

    BlockSpan span;
    span.pos = pos;
    span.frames = frames;
    span.sr = sr;
    span.start = tempo_map->beats_to_seconds(start_beat) * sr;
    span.end = tempo_map->beats_to_seconds(start_beat + duration_beats) * sr;
    span.offset = source_offset_sec * file_sample_rate;
    span.step = file_sample_rate / sr;
    // A render plays the clip as it was made: frames a cut-short file no
    // longer holds reach the page walk, which reports them.
    span.total = cursor && cursor->file && render_failures ? cursor->file->created_frames : total_frames();
    span.fade_in_end =
        fade_in_beats > 0.0 ? tempo_map->beats_to_seconds(start_beat + fade_in_beats) * sr : span.start;
    span.fade_out_start = fade_out_beats > 0.0
                              ? tempo_map->beats_to_seconds(start_beat + duration_beats - fade_out_beats) * sr
                              : span.end;
    if (buffer.data && buffer.channels >= 1) {
        span.out = buffer.data;
        span.channels = buffer.channels;
        span.writable = std::min(frames, buffer.frames);
    }

    if (cursor) {
        if (kernel)
            render_converted(span, *kernel);
        else
            render_streamed(span);
    } else if (warp.is_valid()) {
        render_warped(span);
        if (predicts) predict_warp_restart(pos, frames, sr, true);
    } else if (kernel) {
        render_converted(span, *kernel);
    } else {
        render_mapped(span);
    }
    if (span.out) guard(span.out, span.writable * static_cast<size_t>(span.channels));
    apply_audibility_gate(buffer, frames);
}

// Calls fn(i, t, s, frame) for each block frame i in [from, to) that the clip
// covers with a source frame inside the media.
template <class Fn>
void AudioFileNode::each_played_frame(const BlockSpan& span, size_t from, size_t to, Fn&& fn) {
    for (size_t i = from; i < to; ++i) {
        const double t = static_cast<double>(span.pos + static_cast<int64_t>(i));
        if (!span.covers(t)) continue;
        const double s = span.source_position(t);
        const int64_t frame = trunc_frame(s);
        if (frame < 0 || frame >= span.total) continue;
        fn(i, t, s, frame);
    }
}

void AudioFileNode::render_mapped(const BlockSpan& span) {
    const size_t frames = span.frames;
    const float* src = samples->data();
    const int fc = file_channels;
    each_played_frame(span, 0, frames, [&](size_t i, double t, double, int64_t frame) {
        mix_source_frame(span.frame(i), span.channels, src + frame * fc, fc, frame_gain(t, span));
    });
}

// Looks a page up only when the page changes. A page that is not resident
// is loaded on the spot only while the reader allows blocking loads;
// otherwise its frames are silent and the walk counts as missed. While
// blocking loads are allowed, a frame past where the file was found to end
// has the file read again, once a walk (live, the reader thread does so for
// a read position past that end). The first frame it could not give (its
// page missing, or past that end) is kept for a render that plays the clip.
struct AudioFileNode::PageWalk {
    const AudioFileNode& node;
    int64_t index = -1;
    const float* page = nullptr;
    int64_t ends = 0;  // the file's readable frames when the page was looked up
    bool missed = false;
    bool rechecked = false;
    int64_t first_missing = -1;

    void forget() {
        index = -1;
        page = nullptr;
    }
    bool blocking() const {
        return node.reader && node.reader->blocking_loads_allowed.load(std::memory_order_acquire);
    }
    void look_up(StreamedAudioFile& file, int64_t p) {
        index = p;
        page = file.page_at(p);
        if (!page && p < file.page_count && blocking()) page = node.reader->load_page_now(file, p);
        ends = file.total_frames.load(std::memory_order_acquire);
    }
    const float* frame(int64_t f) {
        const int64_t p = f / kStreamPageFrames;
        StreamedAudioFile& file = *node.cursor->file;
        const bool turned = p != index;
        if (turned) look_up(file, p);
        if (f >= ends && !rechecked && f < file.created_frames && blocking()) {
            rechecked = true;
            if (node.reader->reread_length(file, f)) look_up(file, p);
        }
        if (turned && !page) missed = true;
        if (!page || f >= ends) {
            if (first_missing < 0) first_missing = page ? ends : f;
            return nullptr;
        }
        return page + (f % kStreamPageFrames) * node.file_channels;
    }
    // A render that plays the clip fails at the first frame it could not read.
    void report() const {
        if (first_missing >= 0 && node.render_failures)
            node.render_failures->report(RenderSourceKind::Clip, 0, &node, first_missing);
    }
};

void AudioFileNode::render_streamed(const BlockSpan& span) {
    const size_t frames = span.frames;
    publish_stream_reads(span.pos, frames, span.start, span.end, span.offset, span.step, span.sr, 0);
    const double block_end = static_cast<double>(span.pos) + static_cast<double>(frames);
    if (span.end <= static_cast<double>(span.pos) || span.start >= block_end) return;

    PageWalk pages{*this};
    {
        InFlight hold(reader);
        const int fc = file_channels;
        each_played_frame(span, 0, frames, [&](size_t i, double t, double, int64_t frame) {
            if (const float* f = pages.frame(frame))
                mix_source_frame(span.frame(i), span.channels, f, fc, frame_gain(t, span));
        });
    }
    count_miss(reader, pages.missed);
    pages.report();
}

void AudioFileNode::render_converted(const BlockSpan& span, const RateKernel& k) {
    const size_t frames = span.frames;
    if (cursor) publish_stream_reads(span.pos, frames, span.start, span.end, span.offset, span.step, span.sr, k.taps_before);
    const double block_end = static_cast<double>(span.pos) + static_cast<double>(frames);
    if (span.end <= static_cast<double>(span.pos) || span.start >= block_end) return;

    const int fc = file_channels;
    const bool mono = fc == 1;
    float* left = rate_scratch.data();
    float* right = left + rate_scratch_frames;
    PageWalk pages{*this};

    // Frames k0 ... k1 into the two planes (channel 0 twice for mono); frames
    // outside the media, or on a missing page, are 0.
    auto gather = [&](int64_t k0, int64_t k1, auto&& frame_at) {
        for (int64_t kf = k0; kf <= k1; ++kf) {
            const size_t j = size_t(kf - k0);
            const float* f = kf >= 0 && kf < span.total ? frame_at(kf) : nullptr;
            left[j] = f ? f[0] : 0.0f;
            right[j] = f ? f[mono ? 0 : 1] : 0.0f;
        }
    };

    // A chunk of c frames spans at most ratio x (c - 1) + taps file frames,
    // which the scratch holds: a high ratio takes shorter chunks, down to one.
    const double fit = (static_cast<double>(rate_scratch_frames) - k.taps - 2) / k.ratio;
    const size_t chunk = fit >= kHopFrames - 1 ? size_t(kHopFrames) : size_t(std::max(fit, 0.0)) + 1;
    for (size_t c0 = 0; c0 < frames; c0 += chunk) {
        const size_t c1 = std::min(frames, c0 + chunk);
        // The chunk's first and last frames that play.
        size_t first = c1, last = c1;
        double s_first = 0.0, s_last = 0.0;
        each_played_frame(span, c0, c1, [&](size_t i, double, double s, int64_t) {
            if (first == c1) {
                first = i;
                s_first = s;
            }
            last = i;
            s_last = s;
        });
        if (first == c1) continue;

        const int64_t k0 = floor_frame(s_first) - k.taps_before;
        const int64_t k1 = floor_frame(s_last) + k.taps_after;
        if (k1 - k0 >= rate_scratch_frames || rate_positions.size() < c1 - c0) continue;
        if (cursor) {
            // A page seen under an earlier hold may have been freed since.
            pages.forget();
            InFlight hold(reader);
            gather(k0, k1, [&](int64_t kf) { return pages.frame(kf); });
        } else {
            const float* src = samples->data();
            gather(k0, k1, [&](int64_t kf) { return src + kf * fc; });
        }

        // The chunk's frames go through the kernel as runs of consecutive
        // block frames, then take their gain on the way into the mix.
        size_t run_from = 0, run_length = 0;
        auto flush = [&] {
            k.read2_run(left, right, k0, rate_positions.data(), run_length, rate_frames.data());
            for (size_t n = 0; n < run_length; ++n) {
                const size_t i = run_from + n;
                const float g = frame_gain(static_cast<double>(span.pos + static_cast<int64_t>(i)), span);
                const float* v = rate_frames.data() + 2 * n;
                if (mono)
                    mix_mono(span.frame(i), span.channels, v[0] * g);
                else
                    mix_pair(span.frame(i), span.channels, v[0] * g, v[1] * g);
            }
            run_length = 0;
        };
        each_played_frame(span, first, last + 1, [&](size_t i, double, double s, int64_t) {
            if (run_length > 0 && i != run_from + run_length) flush();
            if (run_length == 0) run_from = i;
            rate_positions[run_length++] = s;
        });
        if (run_length > 0) flush();
    }
    count_miss(reader, pages.missed);
    pages.report();
}

void AudioFileNode::render_warped(const BlockSpan& span) {
    const size_t frames = span.frames;
    const int64_t first = std::max(span.pos, clip_math::ceil_frame(span.start));
    const int64_t last = std::min(span.pos + static_cast<int64_t>(frames), clip_math::ceil_frame(span.end));
    if (first >= last) return;
    if (warp_preserve_pitch)
        render_stretched(first, last, span);
    else
        render_varispeed(first, last, span);
}

void AudioFileNode::render_varispeed(int64_t first, int64_t last, const BlockSpan& span) {
    if (!interpolator) return;
    const float* src = samples->data();
    const int fc = file_channels;
    const double file_rate = file_sample_rate;
    for (int64_t t = first; t < last; ++t) {
        const double b = tempo_map->seconds_to_beats(static_cast<double>(t) / span.sr) - start_beat;
        const double position = warp.source_at_beat(b) * file_rate;
        const double r = warp.stretch_ratio_at(b, *tempo_map, start_beat, true);
        const float g = gain * fade_envelope(b);
        const double rate = (file_rate / span.sr) * r;
        float* f = span.frame(size_t(t - span.pos));
        if (fc == 1) {
            mix_mono(f, span.channels, interpolator->read(src, span.total, 1, 0, position, rate) * g);
        } else {
            const float l = interpolator->read(src, span.total, fc, 0, position, rate) * g;
            const float r1 = span.channels >= 2 ? interpolator->read(src, span.total, fc, 1, position, rate) * g : 0.0f;
            mix_pair(f, span.channels, l, r1);
        }
    }
}

void AudioFileNode::render_stretched(int64_t first, int64_t last, const BlockSpan& span) {
    if (!stretch || !stretch->is_configured() || warp_channels < 1) return;
    if (!primed || primed_at != first) {
        if (!take_spare_prime(first, span.sr)) prime_warp_stretch(first, span.sr);
        if (!primed) return;
    }
    const int channels = std::min(warp_channels, 2);
    const float* in[2] = {gather_buffer.data(), gather_buffer.data() + (channels > 1 ? gather_capacity : 0)};
    float* out[2] = {stretch_output.data(), stretch_output.data() + (channels > 1 ? kHopFrames : 0)};
    const int64_t max_gather = std::min<int64_t>(gather_capacity, 4098);

    for (int64_t t = first; t < last;) {
        if (hop_position >= hop_length) {
            const int64_t h = hop_frame + kHopFrames;
            const double b = tempo_map->seconds_to_beats(static_cast<double>(h) / span.sr) - start_beat;
            const double src = warp.source_at_beat(b);
            const int64_t n =
                std::clamp<int64_t>(clip_math::round_frame(src * span.sr) + prime_frames - gather_frame, 0, max_gather);
            warp_gather(gather_frame, static_cast<int>(n), span.sr);
            stretch->process(in, static_cast<int>(n), out, kHopFrames);
            gather_frame += n;
            hop_frame = h;
            hop_position = 0;
            hop_length = kHopFrames;
        }
        const int64_t c = std::min<int64_t>(last - t, hop_length - hop_position);
        for (int64_t i = 0; i < c; ++i) {
            const int64_t at = hop_position + i;
            const float g = frame_gain(static_cast<double>(t + i), span);
            float* f = span.frame(size_t(t + i - span.pos));
            if (channels == 1)
                mix_mono(f, span.channels, out[0][at] * g);
            else
                mix_pair(f, span.channels, out[0][at] * g, out[1][at] * g);
        }
        hop_position += static_cast<int32_t>(c);
        t += c;
    }
    primed_at = last;
}

// ---------------------------------------------------------------- streaming publication

int64_t AudioFileNode::stream_next_frame(double t, double start, double end, double offset, double step,
                                         double sr) const {
    if (t >= end) return -1;
    if (t >= start) return trunc_frame(std::fma(t - start, step, offset));
    const double lead = reader ? reader->lead_seconds : 0.0;
    if (start - t <= lead * sr) return trunc_frame(offset);
    return -1;
}

void AudioFileNode::publish_stream_reads(int64_t pos, size_t frames, double start, double end, double offset,
                                         double step, double sr, int back) {
    if (!cursor) return;
    auto with_history = [back](int64_t v) { return (back > 0 && v >= 1) ? std::max<int64_t>(v - back, 0) : v; };

    const double next = static_cast<double>(pos) + static_cast<double>(frames);
    const int64_t read = with_history(stream_next_frame(next, start, end, offset, step, sr));
    if (cursor->read_frame.load(std::memory_order_relaxed) != read)
        cursor->read_frame.store(read, std::memory_order_release);

    int64_t loop = -1;
    if (transport && tempo_map && transport->loop_active()) {
        const double loop_start = tempo_map->beats_to_seconds(transport->loop_start_beat) * sr;
        loop = with_history(stream_next_frame(loop_start, start, end, offset, step, sr));
    }
    if (cursor->loop_frame.load(std::memory_order_relaxed) != loop)
        cursor->loop_frame.store(loop, std::memory_order_release);
}

void AudioFileNode::publish_stream_prefill(int64_t f, double sr, double seconds) {
    if (!cursor || !(sr > 0.0) || !tempo_map || file_sample_rate < 1) return;
    const double start = tempo_map->beats_to_seconds(start_beat) * sr;
    const double end = tempo_map->beats_to_seconds(start_beat + duration_beats) * sr;
    const double from = static_cast<double>(f);
    const double w = from + seconds * sr;

    int64_t first = -1;
    int64_t count = 0;
    if (start < w && from < end) {
        const double o = file_sample_rate / sr;
        const double offset = source_offset_sec * file_sample_rate;
        const double lead = reader ? reader->lead_seconds : 0.0;
        if (from >= start)
            first = trunc_frame((from - start) * o + offset);
        else if (start - from <= lead * sr)
            first = trunc_frame(offset);
        const double window = std::ceil((w - std::max(start, from)) * o);
        const RateKernel* k = active_rate_kernel(sr);
        if (k && first >= 0) {
            const int64_t back = std::min<int64_t>(first, k->taps_before);
            first -= back;
            count = back + trunc_frame(window) + k->taps_after + 1;
        } else {
            count = trunc_frame(window) + 1;
        }
    }
    cursor->prefill_frame.store(first, std::memory_order_release);
    cursor->prefill_frames.store(count, std::memory_order_release);
    cursor->prefill_until_ms.store(audio_stream_now_ms() + 2000, std::memory_order_release);
}

}  // namespace zendri
