// Warp preparation, exchange and priming of the clip node. A pitch-preserving
// stretcher cannot start at an arbitrary position: it must first be fed the
// input that precedes it. That prime is made, cheapest first, by adopting a
// pre-prime made when the warp was published, by taking a spare primed ahead
// of time on the primer thread, or inline on the audio thread.
#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/media/audio_file_node.h"
#include "engine/media/audio_file_node_math.h"
#include "engine/media/resample/sinc_interpolator.h"
#include "engine/media/stretch/stretch_engine.h"
#include "engine/media/warp_spare.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace zendri {

namespace {

constexpr double kTonalityLimitHz = 8000.0;

// Input planes of a gather buffer: plane c starts c × capacity floats in.
struct Planes {
    const float* in[2] = {nullptr, nullptr};
    Planes(const std::vector<float>& buffer, int64_t capacity, int channels) {
        in[0] = buffer.data();
        // A mono buffer has one plane, so both pointers name plane 0 and neither is left dangling
        // past the data. The pointers are borrowed: resizing or swapping the buffer invalidates
        // them.
        in[1] = buffer.data() + (channels > 1 ? capacity : 0);
    }
};

}  // namespace

// ---------------------------------------------------------------- control thread

bool AudioFileNode::prepare_warp(const std::vector<std::pair<double, double>>& anchors, bool preserve_pitch,
                                 double pitch_semitones) {
    // Start from the live settings, because apply_prepared_warp swaps them in along with the map.
    // With a live pitch of 3 semitones, clearing the anchors still leaves 3 after the swap.
    pending_preserve_pitch = warp_preserve_pitch;
    pending_pitch_semitones = warp_pitch_semitones;
    if (anchors.empty()) {
        // Clearing the warp is a valid result, so an invalid map is staged and true is returned;
        // the swap then takes the warp off the clip.
        pending_warp = WarpMap();
        return true;
    }
    const double sr = transport ? transport->sample_rate : 0.0;
    const bool held = samples && !samples->empty();
    if ((!held && !cursor) || file_channels < 1 || file_sample_rate < 1 || !(sr > 0.0)) {
        pending_warp = WarpMap();
        return false;
    }
    if (!pending_warp.set_anchors(anchors)) return false;

    pending_preserve_pitch = preserve_pitch;
    pending_pitch_semitones = pitch_semitones;
    // Warping works on at most two channels: a mono file gives 1, a six-channel file gives 2.
    pending_warp_channels = file_channels < 2 ? 1 : 2;
    if (!pending_interpolator) pending_interpolator = std::make_unique<SincInterpolator>();
    if (!preserve_pitch) return true;

    if (!spare) spare = std::make_shared<WarpSpare>();
    if (!pending_stretch) pending_stretch = std::make_unique<StretchEngine>();
    // The pending stretcher may be one that an earlier swap retired. It is configured again only
    // when its channel count or sample rate no longer fits, while the pitch below is set every
    // time because it may still hold an older one.
    if (!pending_stretch->is_configured() || pending_stretch->channels() != pending_warp_channels ||
        pending_stretch->sample_rate() != sr)
        pending_stretch->configure(pending_warp_channels, sr, StretchQuality::Default);
    pending_stretch->set_transpose_semitones(pitch_semitones, kTonalityLimitHz);

    // Capacity counts frames per channel and later caps the length of a prime. Latencies of 200
    // out and 300 in give 3500, which the floor lifts to 4096, plus 16 makes 4112; 1000 and 1500
    // give 17516.
    int64_t capacity = clip_math::round_frame(pending_stretch->output_latency() * 16.0) +
                       pending_stretch->input_latency();
    capacity = std::max<int64_t>(capacity, 4096) + 16;
    pending_gather_capacity = capacity;
    pending_gather_buffer.resize(static_cast<size_t>(capacity) * static_cast<size_t>(pending_warp_channels), 0.0f);
    pending_stretch_output.resize(static_cast<size_t>(pending_warp_channels) * kHopFrames, 0.0f);
    return true;
}

// Runs after prepare_warp and before the swap, and touches only the pending set, so the live
// stretcher keeps playing undisturbed. It needs the media in memory and refuses a clip read
// through a cursor.
bool AudioFileNode::preprime_pending_warp(int64_t f, uint64_t seek_count, uint64_t loop_count) {
    // Cleared first, so that any early return leaves no older prime to be adopted.
    preprimed = false;
    if (!pending_warp.is_valid() || !pending_preserve_pitch || !pending_stretch ||
        !pending_stretch->is_configured() || !pending_interpolator || pending_warp_channels < 1)
        return false;
    if (!samples || samples->empty() || cursor || !transport || !tempo_map) return false;
    const double sr = transport->sample_rate;
    if (!(sr > 0.0)) return false;

    // The clip covers the half-open range from s to e. At 120 BPM and 48000 Hz, a clip at beat 1
    // lasting 2 beats has s = 24000 and e = 72000, so frame 72000 is already outside.
    const int64_t s = clip_math::ceil_frame(tempo_map->beats_to_seconds(start_beat) * sr);
    const int64_t e = clip_math::ceil_frame(tempo_map->beats_to_seconds(start_beat + duration_beats) * sr);
    if (f < s || f >= e) return false;

    WarpPrimeParams params;
    if (!warp_prime_params(pending_warp, *pending_stretch, pending_gather_capacity, f, sr, params)) return false;
    warp_gather_into(pending_gather_buffer.data(), pending_gather_capacity, pending_warp_channels, samples->data(),
                     total_frames(), file_channels, file_sample_rate / sr, pending_interpolator.get(),
                     params.source_frame, static_cast<int>(params.frames));
    const Planes planes(pending_gather_buffer, pending_gather_capacity, pending_warp_channels);
    pending_stretch->output_seek(planes.in, static_cast<int>(params.frames));

    preprimed = true;
    preprime_frame = f;
    // One past the last input frame fed: a prime of 3000 frames from 1000 stores 4000, where the
    // next gather continues.
    preprime_gather_frame = params.source_frame + params.frames;
    preprime_frames = params.frames;
    // Both counts are only recorded here. The swap does not compare them; its caller decides
    // through adopt whether the prime still fits.
    preprime_seek_count = static_cast<int64_t>(seek_count);
    preprime_loop_count = static_cast<int64_t>(loop_count);
    return true;
}

// ---------------------------------------------------------------- exchange

void AudioFileNode::apply_prepared_warp(bool adopt) {
    // Read before the flag is cleared, since a pre-prime serves one swap at most, adopted or not.
    const bool adopting = adopt && preprimed;
    preprimed = false;

    // Swaps only: the old live set becomes the pending set and is reused by
    // the next preparation, so nothing is freed on the audio thread.
    std::swap(warp, pending_warp);
    std::swap(warp_pitch_semitones, pending_pitch_semitones);
    std::swap(stretch, pending_stretch);
    std::swap(interpolator, pending_interpolator);
    std::swap(gather_buffer, pending_gather_buffer);
    std::swap(stretch_output, pending_stretch_output);
    std::swap(warp_preserve_pitch, pending_preserve_pitch);
    std::swap(warp_channels, pending_warp_channels);
    // The capacity is the distance between planes in gather_buffer, so it has to travel with the
    // buffer; otherwise plane 1 would be read from the wrong offset.
    std::swap(gather_capacity, pending_gather_capacity);

    primed = false;
    if (adopting) {
        // Rebuilds the source frame that adopt_prime expects: 4000 - 3000 = 1000, which it adds up
        // to 4000 again. This comes after primed is reset, or the reset would undo it.
        adopt_prime(preprime_frame, WarpPrimeParams{preprime_gather_frame - preprime_frames, preprime_frames});
        warp_publication_primes_used.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------- priming

bool AudioFileNode::warp_prime_params(const WarpMap& map, const StretchEngine& stretcher, int64_t capacity,
                                      int64_t f, double sr, WarpPrimeParams& out) const {
    // Turns timeline frame f into the input a prime needs. The source frame is in engine-rate
    // frames, not file frames: 2 s into the source at 48000 Hz is 96000, and the gather's rate of
    // 44100 / 48000 brings that to file frame 88200.
    if (!tempo_map || !(sr > 0.0)) return false;
    const double b = tempo_map->seconds_to_beats(static_cast<double>(f) / sr) - start_beat;
    const double r = map.stretch_ratio_at(b, *tempo_map, start_beat, true);
    const double src = map.source_at_beat(b);
    const int64_t n = std::min<int64_t>(stretcher.output_seek_length(r), capacity);
    if (n <= 0) return false;
    out.source_frame = clip_math::round_frame(src * sr);
    out.frames = n;
    return true;
}

// Count must stay within gather_capacity, or plane 0 would run into plane 1; warp_prime_params
// clamps its length for this.
void AudioFileNode::warp_gather(int64_t first, int count, double sr) {
    if (!samples) return;
    warp_gather_into(gather_buffer.data(), gather_capacity, warp_channels, samples->data(), total_frames(),
                     file_channels, file_sample_rate / sr, interpolator.get(), first, count);
}

// Bookkeeping shared by all three ways of priming; the live stretcher must already have received
// its input. Position and length of zero mark the current hop as empty, so no output from before
// the restart is left to play.
void AudioFileNode::adopt_prime(int64_t f, const WarpPrimeParams& params) {
    gather_frame = params.source_frame + params.frames;
    prime_frames = params.frames;
    primed_at = hop_frame = f;
    hop_position = hop_length = 0;
    primed = true;
}

void AudioFileNode::prime_warp_stretch(int64_t f, double sr) {
    primed = false;
    if (!stretch || !samples || warp_channels < 1) return;
    WarpPrimeParams params;
    if (!warp_prime_params(warp, *stretch, gather_capacity, f, sr, params)) return;
    warp_gather(params.source_frame, static_cast<int>(params.frames), sr);
    const Planes planes(gather_buffer, gather_capacity, warp_channels);
    stretch->output_seek(planes.in, static_cast<int>(params.frames));
    adopt_prime(f, params);
    warp_inline_primes.fetch_add(1, std::memory_order_relaxed);
}

// Compares every input recorded in the job, with exact equality on the doubles because both sides
// come from the same calculation. The media is compared by address and never read through it.
bool AudioFileNode::spare_job_matches(const WarpPrimeJob& job, int64_t f, const WarpPrimeParams& params,
                                      double sr) const {
    return job.frame == f && job.source_frame == params.source_frame && job.frames == params.frames &&
           job.channels == warp_channels && job.sample_rate == sr && job.pitch_semitones == warp_pitch_semitones &&
           job.rate == file_sample_rate / sr && job.file_channels == file_channels &&
           job.total_frames == total_frames() && job.media == static_cast<const void*>(samples.get());
}

bool AudioFileNode::take_spare_prime(int64_t f, double sr) {
    if (!spare || !spares_enabled || !*spares_enabled || !stretch) return false;
    // State 3 means a finished spare, the only state in which its stretcher may be taken.
    if (spare->state.load(std::memory_order_acquire) != 3) return false;
    WarpPrimeParams params;
    if (!warp_prime_params(warp, *stretch, gather_capacity, f, sr, params)) return false;
    // A mismatch leaves the spare in state 3, so request_spare_prime can still replace its job.
    if (!spare_job_matches(spare->job, f, params, sr)) return false;
    // A spare without a working stretcher would leave the clip without one.
    if (!spare->stretch || !spare->stretch->is_configured()) return false;

    // The swap must precede the store of 0, which hands the slot back. The replaced stretcher
    // stays in the spare for reuse instead of being freed here.
    std::swap(stretch, spare->stretch);
    spare->state.store(0, std::memory_order_release);
    adopt_prime(f, params);
    warp_spare_primes_used.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void AudioFileNode::request_spare_prime(int64_t f, double sr) {
    if (!spare || !stretch || !samples) return;
    const int32_t state = spare->state.load(std::memory_order_acquire);
    // The job is still pending or in work, so writing its fields now would race with the primer.
    // The request is dropped, not queued.
    if (state == 1 || state == 2) return;
    WarpPrimeParams params;
    if (!warp_prime_params(warp, *stretch, gather_capacity, f, sr, params)) return;
    // A finished spare that already fits is kept; one for another position is overwritten.
    if (state == 3 && spare_job_matches(spare->job, f, params, sr)) return;

    WarpPrimeJob& job = spare->job;
    job.frame = f;
    job.source_frame = params.source_frame;
    job.frames = params.frames;
    job.channels = warp_channels;
    job.sample_rate = sr;
    job.pitch_semitones = warp_pitch_semitones;
    job.rate = file_sample_rate / sr;
    job.file_channels = file_channels;
    job.total_frames = total_frames();
    job.media = samples.get();
    // Copying the reference only counts; the primer drops it when done, so
    // the audio thread never frees media here.
    spare->source = samples;
    // Stored last with release order, so a primer that acquires state 1 sees the complete job and
    // its source.
    spare->state.store(1, std::memory_order_release);
}

// Guesses the next frame at which the clip will have to start afresh and requests a spare for it,
// so that the restart can avoid an inline prime.
void AudioFileNode::predict_warp_restart(int64_t pos, size_t frames, double sr, bool playing) {
    if (!spares_enabled || !*spares_enabled || !stretch || !stretch->is_configured() || warp_channels < 1) return;
    if (!samples || samples->empty() || !tempo_map || !transport) return;

    const int64_t s = clip_math::ceil_frame(tempo_map->beats_to_seconds(start_beat) * sr);
    const int64_t e = clip_math::ceil_frame(tempo_map->beats_to_seconds(start_beat + duration_beats) * sr);
    if (e <= s) return;

    int64_t candidate = -1;
    if (!playing) {
        if (e <= pos) return;
        // While stopped, playback would begin at the playhead, or at the clip start if that is
        // still ahead.
        candidate = std::max(s, pos);
    } else {
        const bool loop = transport->loop_active();
        const double loop_end = transport->loop_end_beat;
        auto beat_of = [&](int64_t frame) { return tempo_map->samples_to_beats(frame, sr); };
        bool loop_rule = false;
        // The clip begins after this block. Its start is the next restart unless the loop wraps
        // before reaching it.
        if (s >= pos + static_cast<int64_t>(frames)) {
            if (!loop || beat_of(s) < loop_end)
                candidate = s;
            else
                loop_rule = true;
        } else {
            // The clip has begun or begins within this block, so only a loop wrap can restart it.
            if (!loop) return;
            loop_rule = true;
        }
        if (loop_rule) {
            const int64_t l = tempo_map->beats_to_samples(transport->loop_start_beat, sr);
            // After a wrap the clip resumes at the later of loop start and clip start. At 120 BPM
            // and 48000 Hz with a loop over beats 4 to 8, a clip from beat 2 to 10 gives 96000 and
            // one starting at beat 6 gives 144000; one ending at beat 3 is not heard in the loop
            // and needs no spare.
            candidate = std::max(l, s);
            if (candidate >= e || !(beat_of(candidate) < loop_end)) return;
        }
    }
    if (candidate >= 0) request_spare_prime(candidate, sr);
}

}  // namespace zendri
