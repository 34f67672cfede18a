#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/media/stretch_ratio.h"

namespace zendri {

class TempoMap;


// Maps beats inside a warped clip to seconds of its source file, piecewise
// linearly between anchors. Built on the control thread; every query is const,
// allocation-free and safe on the audio thread. An invalid map (fewer than two
// usable anchors) answers as if the clip were not warped.
class WarpMap {
public:
    // Normalises and installs the anchors (clip beat, source seconds): drops
    // non-finite pairs, sorts by beat, keeps the last of equal beats and drops
    // anchors whose source does not increase. False when fewer than two survive;
    // the map is then empty.
    bool set_anchors(const std::vector<std::pair<double, double>>& anchors);
    std::vector<std::pair<double, double>> anchors() const;

    bool is_valid() const noexcept { return beats_.size() >= 2; }
    int64_t anchor_count() const noexcept { return is_valid() ? int64_t(beats_.size()) : 0; }
    double start_beat() const noexcept { return is_valid() ? beats_.front() : 0.0; }
    double end_beat() const noexcept { return is_valid() ? beats_.back() : 0.0; }
    double duration_beats() const noexcept { return is_valid() ? beats_.back() - beats_.front() : 0.0; }
    double source_start_sec() const noexcept { return is_valid() ? sources_.front() : 0.0; }
    double source_end_sec() const noexcept { return is_valid() ? sources_.back() : 0.0; }

    int32_t seg(double beat) const noexcept;
    int32_t src_seg(double source_sec) const noexcept;
    double source_at_beat(double beat) const noexcept;
    double beat_at_source(double source_sec) const noexcept;
    double rate_at_beat(double beat) const noexcept;
    int64_t source_frame_at_beat(double beat, double file_sample_rate) const noexcept;
    // Source seconds per second of timeline at clip beat `beat` of a clip that
    // starts at timeline beat `clip_start_beat`.
    double stretch_ratio_at(double beat, const TempoMap& tempo, double clip_start_beat, bool clamp) const noexcept;

private:
    std::vector<double> beats_;
    std::vector<double> sources_;
    std::vector<double> rates_;
};

}  // namespace zendri
