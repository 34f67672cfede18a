#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/graph/audio_node.h"
#include "engine/graph/mix_kernels.h"
#include "engine/media/warp_map.h"

namespace zendri {

class Transport;
class TempoMap;
class RateKernel;
class SincInterpolator;
class StretchEngine;
class StreamedAudioFile;
struct AudioStreamCursor;
class AudioStreamReader;
struct WarpSpare;
struct WarpPrimeJob;

// One audio clip of the timeline: a stretch of a file placed at a beat, with a
// length in beats, an offset into the file, a gain, fades and an audibility
// gate. Plays decoded samples held in memory (shared, never written) or pages
// of a streamed file; per block it takes the mapped, streamed, rate-converted
// or warped path, then gates the whole block by its audible gain.
//
// Fields are public: the engine and the bindings read and set them directly.
// Control-thread members run before the node is in the graph or while the
// engine keeps the audio thread away from it; nothing the audio thread calls
// allocates.
class AudioFileNode : public AudioNode {
public:
    static constexpr int kHopFrames = 256;       // stretcher hop and conversion chunk
    // Frames of a clip's conversion scratch (two planes of floats: 512 KB):
    // a full chunk up to a ratio of about 250, shorter chunks past it.
    static constexpr int64_t kMaxRateScratchFrames = int64_t(1) << 16;
    static constexpr int kAudibleRampFrames = 64;
    static constexpr int64_t kStreamPageFrames = 32768;

    // A stretcher prime: the first stretch-input frame (engine-rate frames)
    // and how many input frames to feed.
    struct WarpPrimeParams {
        int64_t source_frame = 0;
        int64_t frames = 0;
    };

    AudioFileNode(Transport* transport, TempoMap* tempo_map);
    ~AudioFileNode() override;

    // --- control thread ---
    void load(std::vector<float>&& interleaved, int channels, int sample_rate);
    void load(std::shared_ptr<const std::vector<float>> interleaved, int channels, int sample_rate);
    void load_stream(std::shared_ptr<AudioStreamCursor> stream_cursor, AudioStreamReader* stream_reader,
                     int channels, int sample_rate);
    // Turns a streamed clip into a held one (before it is warped); channels
    // and rate stay.
    void load_held(std::shared_ptr<const std::vector<float>> interleaved);
    std::shared_ptr<StreamedAudioFile> streamed_file() const;
    void set_clip_info(double start_beat, double duration_beats, double source_offset_sec, float gain);
    // Types 1 and 2 are kept; every other value is stored as 0 (linear).
    void set_fade_params(double fade_in_beats, double fade_out_beats, int fade_in_type, int fade_out_type);
    int64_t total_frames() const;
    void prepare_rate(double engine_rate);
    void set_audible_immediate(bool audible);
    void publish_stream_prefill(int64_t engine_frame, double engine_rate, double seconds);

    // Warp preparation (control thread).
    bool prepare_warp(const std::vector<std::pair<double, double>>& anchors, bool preserve_pitch,
                      double pitch_semitones);
    bool preprime_pending_warp(int64_t engine_frame, uint64_t seek_count, uint64_t loop_count);

    // --- audio thread ---
    void process(AudioBuffer& buffer, size_t frames) override;
    void set_sidechain_input(const float* data, size_t frames, int channels) override;
    void begin_audibility_transition(bool audible);
    // The kernel when the file rate differs from `engine_rate` and the kernel
    // was made for exactly that ratio; null otherwise.
    const RateKernel* active_rate_kernel(double engine_rate) const;
    float fade_envelope(double clip_beat) const;
    void apply_audibility_gate(AudioBuffer& buffer, size_t frames);
    int64_t stream_next_frame(double engine_frame, double clip_start_frame, double clip_end_frame,
                              double source_offset_frames, double step, double engine_rate) const;
    void publish_stream_reads(int64_t pos, size_t frames, double start, double end, double offset,
                              double step, double engine_rate, int back);

    // Warp exchange and priming (audio thread, or the control thread while
    // the audio thread is kept away).
    void apply_prepared_warp(bool adopt);
    bool warp_prime_params(const WarpMap& map, const StretchEngine& stretcher, int64_t capacity,
                           int64_t engine_frame, double engine_rate, WarpPrimeParams& out) const;
    void prime_warp_stretch(int64_t engine_frame, double engine_rate);
    bool take_spare_prime(int64_t engine_frame, double engine_rate);
    void request_spare_prime(int64_t engine_frame, double engine_rate);
    void predict_warp_restart(int64_t pos, size_t frames, double engine_rate, bool playing);
    bool spare_job_matches(const WarpPrimeJob& job, int64_t engine_frame, const WarpPrimeParams& params,
                           double engine_rate) const;
    void adopt_prime(int64_t engine_frame, const WarpPrimeParams& params);
    void warp_gather(int64_t first_frame, int count, double engine_rate);

    // What the host reads besides the plain fields.
    // Holds decoded samples or reads a stream: something to play.
    bool is_loaded() const { return cursor != nullptr || (samples && !samples->empty()); }
    bool is_streamed() const { return cursor != nullptr; }
    bool converts_rate() const { return rate_kernel != nullptr; }
    bool has_warp() const { return warp.is_valid(); }
    int64_t warp_anchor_count() const { return warp.anchor_count(); }

    Transport* transport;
    TempoMap* tempo_map;
    std::shared_ptr<const std::vector<float>> samples;
    std::shared_ptr<AudioStreamCursor> cursor;
    AudioStreamReader* reader = nullptr;
    int32_t file_channels = 0;
    int32_t file_sample_rate = 0;
    std::shared_ptr<const RateKernel> rate_kernel;
    std::vector<float> rate_scratch;  // left plane, then right plane
    int64_t rate_scratch_frames = 0;
    std::vector<double> rate_positions;  // source positions of one conversion chunk
    std::vector<float> rate_frames;      // its converted frames, interleaved
    double start_beat = 0.0;
    double duration_beats = 4.0;
    double source_offset_sec = 0.0;
    float gain = 1.0f;
    double fade_in_beats = 0.0;
    double fade_out_beats = 0.0;
    int32_t fade_in_type = 0;
    int32_t fade_out_type = 0;
    int32_t track_index = -1;
    float audible_gain = 1.0f;
    float audible_target = 1.0f;
    float audible_step = 0.0f;
    int32_t audible_ramp_left = 0;

    // Live warp set (what the audio thread plays).
    WarpMap warp;
    bool warp_preserve_pitch = true;
    double warp_pitch_semitones = 0.0;
    std::unique_ptr<StretchEngine> stretch;
    std::unique_ptr<SincInterpolator> interpolator;
    bool primed = false;
    int64_t primed_at = 0;
    int64_t gather_frame = 0;
    int64_t prime_frames = 0;
    int32_t warp_channels = 0;
    int64_t gather_capacity = 0;
    std::vector<float> gather_buffer;   // warp_channels planes of gather_capacity
    std::vector<float> stretch_output;  // warp_channels planes of kHopFrames
    int64_t hop_frame = 0;
    int32_t hop_position = 0;
    int32_t hop_length = 0;

    // Pending warp set, exchanged with the live one at a block boundary.
    WarpMap pending_warp;
    bool pending_preserve_pitch = true;
    double pending_pitch_semitones = 0.0;
    int32_t pending_warp_channels = 0;
    int64_t pending_gather_capacity = 0;
    std::unique_ptr<StretchEngine> pending_stretch;
    std::unique_ptr<SincInterpolator> pending_interpolator;
    std::vector<float> pending_gather_buffer;
    std::vector<float> pending_stretch_output;

    // Pre-prime made on the control thread for the publication of the pending set.
    bool preprimed = false;
    int64_t preprime_frame = 0;
    int64_t preprime_gather_frame = 0;
    int64_t preprime_frames = 0;
    int64_t preprime_seek_count = 0;
    int64_t preprime_loop_count = 0;

    std::shared_ptr<WarpSpare> spare;
    const bool* spares_enabled = nullptr;  // the engine's switch; null until the clip has a spare

    // The clip's gain, fades and rate conversion combine finite samples and
    // may go past float range: such a sample leaves as silence (the engine
    // counts with the master).
    SampleGuard guard;

    std::atomic<uint64_t> warp_inline_primes{0};
    std::atomic<uint64_t> warp_spare_primes_used{0};
    std::atomic<uint64_t> warp_publication_primes_used{0};

private:
    struct BlockSpan;
    struct PageWalk;
    template <class Fn>
    static void each_played_frame(const BlockSpan& span, size_t from, size_t to, Fn&& fn);
    bool has_media() const;
    void render_mapped(const BlockSpan& span);
    void render_streamed(const BlockSpan& span);
    void render_converted(const BlockSpan& span, const RateKernel& kernel);
    void render_warped(const BlockSpan& span);
    void render_varispeed(int64_t first, int64_t last, const BlockSpan& span);
    void render_stretched(int64_t first, int64_t last, const BlockSpan& span);
    float frame_gain(double engine_frame, const BlockSpan& span) const;
};

}  // namespace zendri
