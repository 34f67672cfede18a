#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/timeline/plugin_slot.h"
#include "engine/graph/audio_node.h"
#include "engine/graph/mix_kernels.h"
#include "engine/timeline/loudness_meter.h"
#include "engine/timeline/ordered_field.h"
#include "engine/timeline/mixer_dsp.h"
#include "engine/timeline/scheduled_event.h"

namespace zendri {

// Mid/side stage of the master: width, mid and side gains in dB and a
// mono-maker that high-passes the side so that the lows become mono. The
// settings may be written from any thread; the filter and the smoothed gains
// belong to the audio thread.
class WidthProcessor {
public:
    void prepare(double rate) noexcept;
    void reset() noexcept;
    void reset_filter_state() noexcept { state1 = state2 = 0.0f; }
    // A render starts at its settings, as it starts at the master gain: the
    // glide from unity belongs to switching the stage on while it plays.
    void arm_render_start() noexcept {
        reset();
        started = 1;
    }
    // Each setter writes its fields as `write` says: plainly (automation, a
    // render restoring its settings), as a direct move, or as a command.
    void set_state(bool on, float width_value, float mid_db, float side_db, float mono_hz,
                   const FieldWrite& write = FieldWrite::plain()) noexcept;
    void set_width_value(float value, const FieldWrite& write = FieldWrite::plain()) noexcept;
    void set_mid_gain_db(float db, const FieldWrite& write = FieldWrite::plain()) noexcept;
    void set_side_gain_db(float db, const FieldWrite& write = FieldWrite::plain()) noexcept;
    void recompute_gain_targets() noexcept;
    void set_mono_maker_hz(float hz, const FieldWrite& write = FieldWrite::plain()) noexcept;
    void set_mono_cutoff(float hz) noexcept { set_mono_maker_hz(hz); }
    void recompute_filter() noexcept;
    void process(AudioBuffer& buffer, size_t frames) noexcept;

    OrderedField<std::uint8_t> enabled{0};
    std::uint8_t started = 0;
    OrderedField<float> width{1.0f};
    OrderedField<float> mid_gain_db{0.0f};
    OrderedField<float> side_gain_db{0.0f};
    OrderedField<float> mono_maker_hz{0.0f};
    std::atomic<float> mid_target{1.0f};
    std::atomic<float> side_target{1.0f};
    float mid_current = 1.0f, side_current = 1.0f;
    double sample_rate = 44100.0;
    float smoothing = 0.002265f;
    std::atomic<std::uint8_t> mono_active{0};
    std::atomic<std::uint8_t> filter_dirty{1};
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float state1 = 0.0f, state2 = 0.0f;
};

// The graph's only output: runs the master inserts in place with the width
// stage at a chosen position among them, applies the smoothed master gain,
// meters the result and, when enabled, measures its loudness.
class MasterStrip : public AudioNode {
public:
    using InsertLookup = std::function<AudioNode*(std::uint32_t)>;
    static constexpr std::uint32_t kWidthAfterInserts = 0xFFFFFFFFu;

    MasterStrip();
    ~MasterStrip() override;

    // A master parameter from the timeline (gain or a width-stage setting);
    // unknown targets change nothing. Audio thread.
    void apply_parameter(MasterTarget target, float value) noexcept;

    void set_sample_rate(double rate);
    void process(AudioBuffer& buffer, size_t frames) override;

    // The last guard of every output: the master's own block, and each device
    // block once the sources routed past the master have joined it. Replaces
    // non-finite samples with silence and counts them in guarded_samples.
    // Audio thread (or a render's thread).
    void guard_output(float* samples, std::size_t count) noexcept;
    // The same guard, counting here, for the stages before the master.
    SampleGuard output_guard() noexcept { return SampleGuard{&guarded_samples}; }

    void snap_gain() noexcept { current_gain = gain.load(std::memory_order_relaxed); }
    // Switching loudness on also starts a fresh measurement. Switching it
    // off writes no reading: the processing side stays their one writer, and
    // `shown_loudness` hides what it left.
    void set_loudness_enabled(bool on) noexcept;
    void request_loudness_reset() noexcept { loudness_reset_requested.store(1, std::memory_order_release); }
    // A reading as the meter shows it: `idle` (-120 LUFS, true peak 0) while
    // loudness is off or a fresh measurement has not started yet, so a block
    // metered while the meter was being switched off leaves nothing behind.
    float shown_loudness(const std::atomic<float>& reading, float idle) const noexcept {
        if (!loudness_enabled.load(std::memory_order_acquire) ||
            loudness_reset_requested.load(std::memory_order_acquire))
            return idle;
        return reading.load(std::memory_order_relaxed);
    }
    static std::uint32_t resolve_width_anchor(std::uint32_t anchor, std::uint32_t slot_count) noexcept {
        return anchor < slot_count ? anchor : slot_count;
    }

    OrderedField<float> gain{1.0f};
    // Samples the output guard replaced (non-finite after the gain), and the
    // guards of the clips, strips and buses before it: the
    // caller reads how often finite values combined past float range.
    std::atomic<std::uint64_t> guarded_samples{0};
    float current_gain = 1.0f;
    float gain_smoothing = 0.0f;
    double sample_rate = 44100.0;
    const std::vector<PluginSlot>* master_inserts = nullptr;  // `bypass` skips a slot
    InsertLookup insert_lookup;
    WidthProcessor width_stage;
    OrderedField<std::uint32_t> width_anchor_slot{kWidthAfterInserts};
    StereoMeter meter;
    LoudnessMeter loudness;
    std::atomic<std::uint8_t> loudness_enabled{0};
    std::atomic<std::uint8_t> loudness_reset_requested{0};
    std::atomic<std::uint8_t> loudness_suspended{0};
    std::atomic<float> momentary_lufs{-120.0f};
    std::atomic<float> short_term_lufs{-120.0f};
    std::atomic<float> integrated_lufs{-120.0f};
    std::atomic<float> true_peak{0.0f};

private:
    void publish_loudness(float m, float s, float i, float tp) noexcept;
};

}  // namespace zendri
