/*
 * Decides what the level-history display shows, computes the static compression curve and looks up
 * help texts. Each history frame is compared with the epoch and end position remembered from the
 * one before, which tells new audio from a repeat or a restart. From that, the age of the last
 * audible point and the time since new points came, the display becomes empty, live or paused. The
 * points shown are replaced only while live, so a pause keeps the last live picture.
 */
#include "compressor/editor_helpers.h"

#include "compressor/dsp.h"

namespace zendri::compressor::editor {
namespace {

// The comparison is strict and on linear amplitude: a level of 3e-5 lies just under it and counts
// as silence.
constexpr double kAudible = 0.00003162277660168379;  // -90 dBFS

bool audible(const HistoryPoint& p) { return p.input > kAudible || p.output > kAudible; }

// Entry i belongs to parameter id i + 1, so the order must follow the ids. A missing entry would
// still compile and leave the last ids with an empty text.
constexpr std::string_view kHelp[parameter_count] = {
    "Sets the level entering the compressor. Raise it to drive more compression, or lower it for more headroom. Start at 0 dB.",
    "Sets the level where compression begins. Lower it for more gain reduction (GR). Try 2-4 dB of GR on loud moments as a starting point.",
    "Sets how firmly loud sounds are controlled above Threshold. 2:1 is gentle; 4:1 is firmer. Higher ratios reduce more of the level above the threshold.",
    "Softens the transition into compression around Threshold. Higher values make it more gradual; 0 dB gives a sharp transition.",
    "Sets how quickly compression takes hold. Shorter times tame sharp hits; longer times let the initial hit through for more punch.",
    "Sets how quickly the level returns after compression. Shorter times feel lively but can pump; longer times are smoother. With Auto on, this sets the overall recovery pace.",
    "Keeps gain reduction in place briefly before recovery begins. A little Hold can steady rapid changes; too much can hold the next note back.",
    "Limits the maximum amount of gain reduction. Try 3-6 dB for restrained control. At 0 dB no compression is applied; this is not an output peak ceiling.",
    "Adds gain after compression to restore lost level. Adjust it so compressed and bypassed sound are similarly loud before judging which you prefer.",
    "Blends the original signal with the compressed signal. 100% is fully compressed; lower values keep more original dynamics. Try 20-40% for parallel drums.",
    "Adjusts the final level after the dry/wet blend. Lower it if the output is too loud. This is a level control, not a limiter.",
    "Chooses what compression reacts to: 0% follows fast peaks, 100% follows averaged energy (RMS). Values between blend both responses.",
    "Sets the averaging time for the RMS detector. Longer times smooth its response; shorter times follow detail. It matters when Peak / RMS is above 0%.",
    "Hear the signal without the compressor's sound processing. Toggle to compare, and use Makeup to avoid choosing a sound just because it is louder.",
    "Internal follows this track. External follows audio routed to the host's sidechain input, for example a kick ducking a bass. Choose that route in your host first.",
    "Changes the detector level without directly changing the main audio level. Raising it makes compression react more strongly.",
    "Makes low frequencies influence compression less, useful when a kick makes the whole mix dip. It filters only the detector; it does not remove bass from the main sound. 0 is Off.",
    "Makes high frequencies influence compression less. It filters only the detector; it does not darken the main sound. 0 is Off.",
    "At 100%, left and right share gain reduction to keep the stereo image stable. Lower values allow more independent control. Start at 100% for a stereo mix.",
    "0 is Off: Release uses a fixed recovery time. 1 is On: recovery adapts to the signal, while Release sets its overall pace. Compare on changing phrases or bass notes.",
};

}  // namespace

bool HistoryDisplay::update(const HistoryFrame& frame, double now) {
  // An empty frame forgets the history position too, so the next points start afresh. It asks for
  // a redraw only if something was on show.
  if (frame.count == 0) {
    const bool redraw = mode_ != kEmpty || samples_.count > 0;
    samples_.count = 0;
    mode_ = kEmpty;
    observed_ = false;
    audible_end_ = 0;
    return redraw;
  }
  const HistoryPoint& newest = frame.points[frame.count - 1];
  // The same epoch with an end that has not moved back continues the known history. Anything else
  // is a restart, which drops the old points and judges all the new ones.
  const bool continuation = observed_ && newest.epoch == epoch_ && newest.end >= end_;
  bool fresh = false, reset = false;
  if (continuation && newest.end == end_) {
    // nothing new
  } else {
    if (continuation) {
      for (std::uint32_t i = 0; i < frame.count; ++i)
        if (frame.points[i].end > end_ && audible(frame.points[i])) audible_end_ = frame.points[i].end;
    } else {
      reset = samples_.count > 0;
      samples_.count = 0;
      audible_end_ = 0;
      for (std::uint32_t i = 0; i < frame.count; ++i)
        if (audible(frame.points[i])) audible_end_ = frame.points[i].end;
    }
    epoch_ = newest.epoch;
    end_ = newest.end;
    observed_ = true;
    last_audio_time_ = now;
    fresh = true;
  }
  std::int32_t mode = kEmpty;
  // Zero means nothing audible since the last restart, which shows as empty. Otherwise live needs
  // two things: the last audible point within a quarter second of the newest, 12000 frames at
  // 48000 Hz, and new points within the last 0.25 s of the caller's clock. The clock test catches
  // audio that has stopped arriving, where the frame distance no longer grows.
  if (audible_end_ != 0)
    mode = newest.rate * 0.25 >= static_cast<double>(newest.end - audible_end_) && now - last_audio_time_ < 0.25
               ? kLive
               : kPaused;
  if (mode == kLive) {
    if (fresh) {
      samples_ = frame;
      mode_ = kLive;
      return true;
    }
    const bool changed = mode_ != kLive;
    mode_ = kLive;
    return changed;
  }
  // A restart that dropped points needs a redraw even when the mode stays the same.
  const bool changed = mode != mode_ || reset;
  mode_ = mode;
  return changed;
}

// Takes threshold, ratio, knee and range, ids 2, 3, 4 and 8. Input gain, makeup, mix and output
// level are not part of this curve.
double curve_output(double input_db, const std::array<double, parameter_count>& v) noexcept {
  return input_db - reduction_db(input_db, {v[1], v[2], v[3], v[7]});
}

std::string_view parameter_help(Parameter id) noexcept {
  return id >= 1 && id <= parameter_count ? kHelp[id - 1] : std::string_view();
}

}  // namespace zendri::compressor::editor
