/*
 * Converts between beats and source time by straight lines through a list of anchors. set_anchors
 * cleans the list and fills three parallel vectors, with one rate fewer than there are anchors;
 * the lookups find a segment and extend its line, so positions outside the anchors follow the
 * first or last segment. An invalid map answers with fixed neutral values.
 */
#include "engine/media/warp_map.h"

#include <algorithm>
#include <cmath>

#include "engine/timeline/tempo_map.h"
#include "engine/timeline/time_math.h"

namespace zendri {

// Replaces the old map even on failure: with fewer than two usable anchors it is left empty and
// false is returned.
bool WarpMap::set_anchors(const std::vector<std::pair<double, double>>& given) {
    std::vector<std::pair<double, double>> list;
    list.reserve(given.size());
    for (const auto& a : given)
        if (std::isfinite(a.first) && std::isfinite(a.second)) list.push_back(a);
    // Stability matters: anchors on the same beat keep their given order, so the last one given
    // wins in the collapse below.
    std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::pair<double, double>> collapsed;
    for (const auto& a : list) {
        if (!collapsed.empty() && collapsed.back().first == a.first)
            collapsed.back() = a;
        else
            collapsed.push_back(a);
    }
    std::vector<std::pair<double, double>> kept;
    // Drops anchors that do not move the source forward: sources 0, 5, 3, 6 keep 0, 5, 6. This
    // keeps sources_ sorted for the binary search and the rates positive.
    for (const auto& a : collapsed)
        if (kept.empty() || a.second > kept.back().second) kept.push_back(a);
    beats_.clear();
    sources_.clear();
    rates_.clear();
    if (kept.size() < 2) return false;
    for (const auto& [b, s] : kept) {
        beats_.push_back(b);
        sources_.push_back(s);
    }
    // Beats are strictly increasing by now, so the divisor is never zero.
    for (size_t i = 0; i + 1 < kept.size(); ++i)
        rates_.push_back((sources_[i + 1] - sources_[i]) / (beats_[i + 1] - beats_[i]));
    return true;
}

std::vector<std::pair<double, double>> WarpMap::anchors() const {
    std::vector<std::pair<double, double>> out;
    if (!is_valid()) return out;
    for (size_t i = 0; i < beats_.size(); ++i) out.emplace_back(beats_[i], sources_[i]);
    return out;
}

// Needs at least two keys, or n - 2 wraps around. With keys 0, 4, 8 the value 4 gives segment 1, 9
// also gives 1, and -1 gives 0.
static int32_t segment_of(const std::vector<double>& keys, double v) {
    const size_t n = keys.size();
    const size_t p = size_t(std::upper_bound(keys.begin(), keys.end(), v) - keys.begin());
    return p == 0 ? 0 : int32_t(std::min(p - 1, n - 2));
}

int32_t WarpMap::seg(double beat) const noexcept { return is_valid() ? segment_of(beats_, beat) : 0; }
int32_t WarpMap::src_seg(double s) const noexcept { return is_valid() ? segment_of(sources_, s) : 0; }

double WarpMap::source_at_beat(double b) const noexcept {
    if (!is_valid()) return 0.0;
    const int32_t i = seg(b);
    return sources_[i] + (b - beats_[i]) * rates_[i];
}

double WarpMap::beat_at_source(double s) const noexcept {
    if (!is_valid()) return 0.0;
    const int32_t i = src_seg(s);
    return beats_[i] + (s - sources_[i]) / rates_[i];
}

double WarpMap::rate_at_beat(double b) const noexcept { return is_valid() ? rates_[seg(b)] : 0.0; }

int64_t WarpMap::source_frame_at_beat(double b, double rate) const noexcept {
    if (!is_valid()) return 0;
    return truncate_to_i64(source_at_beat(b) * rate);
}

// Source seconds per beat over played seconds per beat: 1 s per beat at 120 bpm gives 1 / 0.5 = 2.
// The tempo is read at start + b because b counts from the start.
double WarpMap::stretch_ratio_at(double b, const TempoMap& tempo, double start, bool clamp) const noexcept {
    if (!is_valid()) return 1.0;
    const double ratio = rate_at_beat(b) / (60.0 / tempo.bpm_at_beat(start + b));
    return clamp ? clamp_stretch_ratio(ratio) : ratio;
}

}  // namespace zendri
