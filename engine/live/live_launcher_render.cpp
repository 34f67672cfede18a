// The launcher on the audio thread: requests, the clock with its tempo map and
// bar-quantised tempo changes, the lanes, clip playback, events, snapshot and
// the takes. Nothing here allocates, locks or waits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/graph/mix_kernels.h"
#include "engine/live/live_launcher.h"
#include "engine/media/record_writer.h"

namespace zendri {
namespace {

// Slack for beat comparisons. beat_ comes from a multiplication and can land a hair beside a round
// value; without the slack a launch due at beat 8 could slip one frame late, or a whole grid step.
constexpr double kEps = 1e-9;
// 256 stereo frames fill the 512 floats of collected_ exactly.
constexpr std::size_t kCollectFrames = 256;

}  // namespace

// Called only between enter and leave of bank_readers_ in render, directly or through start and
// apply, because the pointer it returns is read afterwards. Null is a normal result: playback then
// uses each clip's own audio.
const LiveLauncher::Bank* LiveLauncher::bank_for(double bpm) const noexcept {
    for (const auto& slot : published_) {
        const Bank* b = slot.load(ReaderCount::kOrder);
        if (b && std::fabs(b->tempo - bpm) <= 1e-7) return b;
    }
    return nullptr;
}

// Stamps the event with the clock as it stands, so callers update frame_, beat_ and tempo_ first.
// A full ring drops the event and raises lost_events instead of waiting.
void LiveLauncher::emit(int lane, int value) noexcept {
    if (!events_->push({frame_, beat_, lane, value, tempo_})) lost_events.store(true, std::memory_order_release);
}

// Opens a new clock segment at the current frame and beat, so the beat runs on without a jump and
// only its slope changes. At 120 BPM and 48000 Hz a frame is 120 / (48000 * 60) = 1/24000 beat.
void LiveLauncher::set_tempo(double bpm, const Bank* bank) noexcept {
    tempo_ = bpm;
    bank_ = bank;
    current_bank_.store(bank, ReaderCount::kOrder);
    segment_frame_ = frame_;
    segment_beat_ = beat_;
    beats_per_sample_ = bpm / (sample_rate_ * 60.0);
}

// The first grid line at or after now: with grid 4, beat 5.3 gives ceil(1.325) * 4 = 8. The slack
// keeps a beat just above 8 from being sent on to 12.
double LiveLauncher::next_grid(double grid) const noexcept {
    if (grid <= 0.0) return beat_;
    return std::ceil((beat_ - kEps) / grid) * grid;
}

// The event goes out only on the change from playing to stopped, so render can call this in every
// block whose outputs do not fit without repeating it.
void LiveLauncher::stop_lanes() noexcept {
    if (playing_) emit(-1, 1);
    playing_ = false;
    for (Track& t : tracks_) {
        t.playing = -1;
        t.pending = -3;
        t.launch_beat = -1.0;
    }
}

void LiveLauncher::start() noexcept {
    playing_ = true;
    // Frame and beat return to zero before set_tempo below, which takes them as the origin of the
    // new segment.
    frame_ = 0;
    beat_ = 0.0;
    bar_change_beat_ = -1.0;
    bar_change_bank_ = nullptr;
    pending_bank_.store(nullptr, ReaderCount::kOrder);
    map_index_ = 0;
    // A tempo chosen by request outlives a stop and also keeps the tempo map switched off after
    // the restart.
    if (tempo_override_)
        set_tempo(override_tempo_, override_bank_);
    else
        set_tempo(base_tempo_, bank_for(base_tempo_));
    // Every track starts on its arrangement (-2) with nothing waiting. Nothing waiting is -3,
    // because -1 (silence) and -2 are choices that can themselves be pending.
    for (Track& t : tracks_) {
        t.arrangement_index = 0;
        t.current = -2;
        t.playing = -1;
        t.pending = -3;
        t.launch_beat = -1.0;
    }
    emit(-1, 0);
}

// Launches are only noted here as a choice and a beat; advance_lanes carries them out on the exact
// frame. Type 0 needs no case, since starting is all it does.
void LiveLauncher::apply(const Request& r) noexcept {
    const auto lanes = [&](auto&& fn) {
        for (std::size_t t = 0; t < tracks_.size(); ++t)
            if (r.track < 0 || static_cast<std::size_t>(r.track) == t) fn(t, tracks_[t]);
    };
    // Must come before the switch: start clears every pending launch and would erase one set
    // first. It also puts the beat at 0, so a launch that starts the clock is due at once on any
    // grid.
    if ((r.type == 2 || r.type == 3 || r.type == 0) && !playing_) start();
    switch (r.type) {
        case 2: {
            Track& t = tracks_[static_cast<std::size_t>(r.track)];
            t.pending = r.slot;
            t.launch_beat = next_grid(t.grid);
            break;
        }
        case 3:
            lanes([&](std::size_t i, Track& t) {
                const int choice = scenes_[static_cast<std::size_t>(r.slot)][i];
                // -3 in a scene leaves the track alone, including a launch already waiting on it.
                if (choice == -3) return;
                t.pending = choice;
                t.launch_beat = next_grid(t.grid);
            });
            break;
        case 6:
            if (playing_) {
                // With four-beat bars, a request at beat 13 waits for ceil(13 / 4) * 4 = 16. A
                // second request before that bar line replaces the first.
                bar_change_beat_ = std::ceil((beat_ - kEps) / bar_length_) * bar_length_;
                bar_change_tempo_ = r.value;
                bar_change_bank_ = bank_for(r.value);
                pending_bank_.store(bar_change_bank_, ReaderCount::kOrder);
            } else {
                tempo_override_ = true;
                override_tempo_ = r.value;
                override_bank_ = bank_for(r.value);
                set_tempo(r.value, override_bank_);
            }
            break;
        case 5:
            lanes([&](std::size_t, Track& t) {
                t.pending = -2;
                t.launch_beat = next_grid(t.grid);
            });
            break;
        case 4:
            lanes([&](std::size_t, Track& t) {
                t.pending = -3;
                t.launch_beat = -1.0;
            });
            break;
        default: break;
    }
}

// Runs for each frame ahead of the mix: first the launch that is due, then, for tracks on their
// arrangement, the markers the beat has passed.
void LiveLauncher::advance_lanes() noexcept {
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        Track& t = tracks_[i];
        if (t.pending != -3 && t.launch_beat <= beat_ + kEps) {
            const int choice = t.pending;
            t.current = choice;
            t.playing = choice >= 0 ? choice : -1;
            t.pending = -3;
            t.launch_beat = -1.0;
            // Both start points are kept because clips that follow the tempo are read by beat and
            // the others by frame.
            t.clip_start_beat = beat_;
            t.clip_start_frame = frame_;
            // Rewinding the index makes the loop below pass all earlier markers again and settle
            // on the latest one, so the track rejoins in mid-clip.
            if (choice == -2) t.arrangement_index = 0;
            emit(static_cast<int>(i), choice);
        }
        if (t.current != -2) continue;
        const auto markers = static_cast<std::int64_t>(t.marker_beats.size());
        const std::int64_t before = t.arrangement_index;
        while (t.arrangement_index < markers &&
               t.marker_beats[static_cast<std::size_t>(t.arrangement_index)] <= beat_ + kEps)
            ++t.arrangement_index;
        if (t.arrangement_index == before) continue;
        const auto m = static_cast<std::size_t>(t.arrangement_index - 1);
        t.playing = t.marker_clips[m];
        t.clip_start_beat = t.marker_beats[m];
        // Back-dates the start to the marker: rejoining at beat 2 after a marker at beat 0, at 120
        // BPM and 48000 Hz, puts it 48000 frames ago. The current tempo is applied to the whole
        // distance.
        t.clip_start_frame =
            frame_ - std::llround((beat_ - t.marker_beats[m]) * sample_rate_ * 60.0 / tempo_);
    }
}

void LiveLauncher::render(float* output, std::size_t frames, int channels, int main_left, int main_right,
                          bool rates_match, const float* input, int input_channels, bool rig_active) noexcept {
    bank_readers_.enter();
    // The stop bypasses the queue and is taken first. Its serial then discards whatever was queued
    // before it, while later requests still apply, so a start sent after a stop works.
    if (const std::int32_t serial = stop_request_.exchange(0, std::memory_order_acq_rel)) {
        stop_lanes();
        last_stop_serial_ = last_applied_ = serial;
    }
    for (int i = 0; i < 128; ++i) {
        Request r;
        if (!requests_.pop(r)) break;
        if (r.serial <= last_stop_serial_) continue;
        apply(r);
        last_applied_ = r.serial;
    }
    const bool mains_fit = output && main_left >= 0 && main_right >= 0 && main_left < channels && main_right < channels;
    // Placed after the requests, so a start applied in this same block is undone before any frame
    // is mixed into outputs that are not there.
    if (!mains_fit || !rates_match) stop_lanes();
    if (!rig_active && !monitor.load(std::memory_order_acquire) && output && channels > 0)
        std::memset(output, 0, frames * static_cast<std::size_t>(channels) * sizeof(float));

    take_readers_.enter();
    RecordWriter* take = take_published_.load(ReaderCount::kOrder);
    const auto stride = static_cast<std::size_t>(std::max(channels, 0));
    std::size_t collected = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        float* frame = output + f * stride;
        if (playing_) {
            if (!tempo_override_ && map_index_ < map_beats_.size() && map_beats_[map_index_] <= beat_ + kEps) {
                while (map_index_ < map_beats_.size() && map_beats_[map_index_] <= beat_ + kEps) ++map_index_;
                const double bpm = map_bpm_[map_index_ - 1];
                set_tempo(bpm, bank_for(bpm));
                emit(-1, 6);
            }
            // Checked after the tempo map, so a request wins when both fall on the same frame.
            // Setting the override then ends the map's control.
            if (bar_change_beat_ >= 0.0 && bar_change_beat_ <= beat_ + kEps) {
                set_tempo(bar_change_tempo_, bar_change_bank_);
                bar_change_beat_ = -1.0;
                bar_change_bank_ = nullptr;
                pending_bank_.store(nullptr, ReaderCount::kOrder);
                tempo_override_ = true;
                override_tempo_ = tempo_;
                override_bank_ = bank_;
                emit(-1, 6);
            }
            advance_lanes();
            float left = 0.0f, right = 0.0f;
            for (Track& t : tracks_) {
                if (t.playing < 0) continue;
                const Clip& clip = clips_[static_cast<std::size_t>(t.playing)];
                const std::vector<float>* stretched =
                    bank_ && static_cast<std::size_t>(t.playing) < bank_->clips.size() &&
                            !bank_->clips[static_cast<std::size_t>(t.playing)].empty()
                        ? &bank_->clips[static_cast<std::size_t>(t.playing)]
                        : nullptr;
                const std::vector<float>& audio = stretched ? *stretched : clip.audio;
                const auto k = static_cast<std::int64_t>(audio.size() / 2);
                const auto kd = static_cast<double>(k);
                const bool arranged = t.current == -2;
                // Position in frames of the chosen audio. Two beats into a four-beat clip of 96000
                // frames is 2 * 96000 / 4 = 48000, whatever the tempo was on the way.
                double x = clip.follows_tempo ? (beat_ - t.clip_start_beat) * kd / clip.beats
                                              : static_cast<double>(frame_ - t.clip_start_frame);
                // An arranged clip ends after its length in beats even if audio remains. current
                // stays -2, so the next marker can start the track again.
                if (arranged && beat_ + kEps >= t.clip_start_beat + clip.beats) {
                    t.playing = -1;
                    continue;
                }
                if (x + 1e-6 >= kd) {
                    if (!clip.loop || arranged) {
                        t.playing = -1;
                        continue;
                    }
                    // Moves both start points on by whole rounds and keeps the remainder, so the
                    // loop has no gap: position 250 in 100 frames becomes 50 after two rounds.
                    const double loops = std::floor((x + 1e-6) / kd);
                    t.clip_start_beat += loops * clip.beats;
                    t.clip_start_frame += static_cast<std::int64_t>(loops) * k;
                    x -= loops * kd;
                }
                // The tolerance above can leave x slightly negative after a wrap. Clamping it and
                // both indices keeps the interpolation inside the audio; the last frame blends
                // with itself.
                const double from = std::max(x, 0.0);
                const std::int64_t i = std::min(static_cast<std::int64_t>(from), k - 1);  // from >= 0: floor
                const std::int64_t j = std::min(i + 1, k - 1);
                const auto frac = static_cast<float>(from - static_cast<double>(i));
                const float* a = audio.data();
                left += a[2 * i] + (a[2 * j] - a[2 * i]) * frac;
                right += a[2 * i + 1] + (a[2 * j + 1] - a[2 * i + 1]) * frac;
            }
            if (main_left == main_right) {
                frame[main_left] += half_sum(left, right);
            } else {
                frame[main_left] += left;
                frame[main_right] += right;
            }
            ++frame_;
            beat_ = segment_beat_ + static_cast<double>(frame_ - segment_frame_) * beats_per_sample_;
        }
        if (take) {
            // The take holds what the main outputs carry, stopped or not, so
            // it stays as long as the frames offered to it.
            collected_[2 * collected] = mains_fit ? frame[main_left] : 0.0f;
            collected_[2 * collected + 1] = mains_fit ? frame[main_right] : 0.0f;
            if (++collected == kCollectFrames) {
                take->push_audio(collected_.data(), collected, 2);
                collected = 0;
            }
        }
    }
    if (take) {
        if (collected) take->push_audio(collected_.data(), collected, 2);
        take_frames_.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_relaxed);
        if (input_take_) {
            // When the input is absent or too narrow, silence is pushed in pieces that fit the
            // 512-float buffer, so the input take stays as long as the main one.
            if (input && input_channels >= input_first_ + input_width_) {
                input_take_->push_selected_audio(input, frames, input_channels, input_first_, input_width_);
            } else {
                const std::size_t chunk = 512 / static_cast<std::size_t>(input_width_);
                for (std::size_t done = 0; done < frames; done += chunk)
                    input_take_->push_audio(silence_.data(), std::min(chunk, frames - done), input_width_);
            }
        }
    }
    take_readers_.leave();
    publish();
    bank_readers_.leave();
}

// Five clock values come first, then four per track, so track 1's playing clip is value 6 + 4 =
// 10.
void LiveLauncher::publish() noexcept {
    snapshot_.write([&](std::array<double, kStateValues>& v) {
        v[0] = playing_ ? 1.0 : 0.0;
        v[1] = static_cast<double>(frame_);
        v[2] = beat_;
        v[3] = tempo_;
        v[4] = last_applied_;
        for (std::size_t t = 0; t < tracks_.size(); ++t) {
            v[5 + 4 * t] = tracks_[t].current;
            v[6 + 4 * t] = tracks_[t].playing;
            v[7 + 4 * t] = tracks_[t].pending;
            v[8 + 4 * t] = tracks_[t].launch_beat;
        }
    });
    published_playing.store(playing_, std::memory_order_release);
}

}  // namespace zendri
