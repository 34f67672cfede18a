// The launcher's content, its limits and its tempo banks (control thread).
#include "engine/live/live_launcher.h"


#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "engine/media/record_writer.h"
#include "engine/media/stretch/stretch_engine.h"

namespace zendri {
namespace {

// Largest difference in BPM at which two tempos count as one, so a value that picked up rounding
// error still finds its bank: 120 and 120.00000005 match.
constexpr double kSameTempo = 1e-7;

bool valid_tempo(double bpm) { return std::isfinite(bpm) && bpm >= 20.0 && bpm <= 400.0; }

// An empty list passes, so a track's markers or the tempo map can be cleared; equal neighbours
// fail.
bool strictly_rising(const std::vector<double>& beats) {
    for (std::size_t i = 0; i < beats.size(); ++i)
        if (!std::isfinite(beats[i]) || beats[i] < 0.0 || (i > 0 && beats[i] <= beats[i - 1])) return false;
    return true;
}

}  // namespace

LiveLauncher::LiveLauncher(int sample_rate, double tempo, double bar_length, std::vector<double> grids)
    : sample_rate_(sample_rate), base_tempo_(tempo), bar_length_(bar_length),
      events_(std::make_unique<SpscRing<Event, kEventSlots>>()) {
    // The bar length test is written as a negated range so that NaN, for which every comparison is
    // false, is refused too. The grid test below does the same.
    if (sample_rate < 8000 || sample_rate > 384000 || !valid_tempo(tempo) || !(bar_length > 0.0 && bar_length <= 64.0) ||
        grids.empty() || grids.size() > kMaxTracks)
        throw std::invalid_argument("Choose a valid launcher clock and one to 32 tracks.");
    for (double g : grids)
        if (!(g >= 0.0 && g <= 64.0)) throw std::invalid_argument("Choose a launch grid from zero to 64 beats.");
    tracks_.resize(grids.size());
    for (std::size_t t = 0; t < grids.size(); ++t) tracks_[t].grid = grids[t];
    tempo_ = base_tempo_;
    publish();
}

LiveLauncher::~LiveLauncher() {
    if (take_) take_->stop();
    if (input_take_) input_take_->stop();
}

// Takes the bank lock because prepare_tempo changes the total under that lock without holding
// control_mutex_.
std::int64_t LiveLauncher::used_bytes() const {
    std::lock_guard<std::mutex> lock(bank_mutex_);
    return used_bytes_;
}

// Copies interleaved stereo: `frames` counts pairs, so `samples` must hold frames * 2 floats, and
// a frame costs 8 bytes of the budget. Where both locks are needed, control_mutex_ is taken before
// bank_mutex_, here as in set_tempos and request; keep that order or two threads can deadlock.
void LiveLauncher::add_clip(int track, const float* samples, std::size_t frames, double beats, bool loop,
                            bool follows_tempo) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    std::lock_guard<std::mutex> lock(bank_mutex_);
    // Clips are refused once a bank exists or is being prepared, because a bank has one entry per
    // clip. The room left is divided by 8 rather than the frames multiplied, so a huge frame count
    // cannot overflow; with 512 MiB free the limit is 67108864 frames.
    if (sealed_ || prepared_count_.load() != 0 || preparing_ != 0 || track < 0 || static_cast<std::size_t>(track) >= tracks_.size() ||
        frames == 0 || !samples || !(beats > 0.0 && beats <= 65536.0) ||
        frames > static_cast<std::size_t>(kBudgetBytes - used_bytes_) / 8 || clips_.size() >= kMaxClips)
        throw std::invalid_argument("Invalid clip or full 512 MiB launcher.");
    for (std::size_t i = 0; i < frames * 2; ++i)
        if (!std::isfinite(samples[i])) throw std::invalid_argument("The clip contains a non-finite sample.");
    Clip clip;
    clip.audio.assign(samples, samples + frames * 2);
    clip.beats = beats;
    clip.loop = loop;
    clip.follows_tempo = follows_tempo;
    clip.track = track;
    clips_.push_back(std::move(clip));
    used_bytes_ += static_cast<std::int64_t>(frames) * 8;
}

// Replaces the track's whole arrangement. The markers are moved in after the last check, so a
// refused call keeps the earlier ones.
void LiveLauncher::arrange(int track, std::vector<double> beats, std::vector<int> clips) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (sealed_ || track < 0 || static_cast<std::size_t>(track) >= tracks_.size() || beats.size() != clips.size() ||
        beats.size() > 65536)
        throw std::invalid_argument("Invalid arranged track.");
    // The range tests come first and short-circuit, so clips_ is not indexed with a bad number.
    const auto on_track = [&](int c) {
        return c >= 0 && static_cast<std::size_t>(c) < clips_.size() && clips_[static_cast<std::size_t>(c)].track == track;
    };
    if (!strictly_rising(beats) || !std::all_of(clips.begin(), clips.end(), on_track))
        throw std::invalid_argument("Each arrangement marker needs a clip on this track.");
    Track& t = tracks_[static_cast<std::size_t>(track)];
    t.marker_beats = std::move(beats);
    t.marker_clips = std::move(clips);
}

// Position in `choices` is the track. A choice is a clip of that track or one of the values -3 to
// -1, which name no clip. The scene's place in scenes_ is the number that request takes for type
// 3.
void LiveLauncher::scene(std::vector<int> choices) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (sealed_ || choices.size() != tracks_.size() || scenes_.size() >= kMaxScenes)
        throw std::invalid_argument("A scene needs one choice per track.");
    for (std::size_t t = 0; t < choices.size(); ++t) {
        const int c = choices[t];
        const bool ok = (c >= -3 && c <= -1) || (c >= 0 && static_cast<std::size_t>(c) < clips_.size() &&
                                                  clips_[static_cast<std::size_t>(c)].track == static_cast<int>(t));
        if (!ok) throw std::invalid_argument("Scene references a clip on another track.");
    }
    scenes_.push_back(std::move(choices));
}

void LiveLauncher::set_tempos(std::vector<double> beats, std::vector<double> bpm) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (sealed_ || beats.size() != bpm.size() || beats.size() > 65536)
        throw std::invalid_argument("Invalid launcher tempo map.");
    if (!strictly_rising(beats) || !std::all_of(bpm.begin(), bpm.end(), valid_tempo))
        throw std::invalid_argument("Invalid launcher tempo change.");
    // The map also needs the bank lock, since kept() reads map_bpm_ while a preparation looks for
    // a bank to retire.
    std::lock_guard<std::mutex> lock(bank_mutex_);
    map_beats_ = std::move(beats);
    map_bpm_ = std::move(bpm);
}

// One-way switch between building and playing: afterwards add_clip, arrange, scene and set_tempos
// throw, while request starts to accept commands. Tempos can be prepared on either side of it.
void LiveLauncher::seal() {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (sealed_ || clips_.empty()) throw std::invalid_argument("Prepare a fresh launcher with at least one clip.");
    sealed_ = true;
}

// Whether a tempo's bank must stay: the base tempo, the last requested one and those in the tempo
// map are not retired. The caller holds bank_mutex_.
bool LiveLauncher::kept(double bpm) const {
    const auto same = [&](double t) { return std::fabs(t - bpm) <= kSameTempo; };
    return same(base_tempo_) || (requested_tempo_ > 0.0 && same(requested_tempo_)) ||
           std::any_of(map_bpm_.begin(), map_bpm_.end(), same);
}

bool LiveLauncher::has_tempo(double bpm) const {
    std::lock_guard<std::mutex> lock(bank_mutex_);
    return std::any_of(banks_.begin(), banks_.end(),
                       [&](const auto& b) { return b && std::fabs(b->tempo - bpm) <= kSameTempo; });
}

// The result follows slot order, which need not be the order of preparation, since retired slots
// are filled again.
std::vector<double> LiveLauncher::prepared_tempos() const {
    std::lock_guard<std::mutex> lock(bank_mutex_);
    std::vector<double> out;
    for (const auto& b : banks_)
        if (b) out.push_back(b->tempo);
    return out;
}

// Measures the stretched clips, reserves their bytes, stretches without the bank lock, then
// publishes the bank. preparation_mutex_ lets one preparation run at a time. Preparing a tempo
// that already has a bank changes nothing.
void LiveLauncher::prepare_tempo(double bpm) {
    std::lock_guard<std::mutex> preparing(preparation_mutex_);
    if (!valid_tempo(bpm)) throw std::invalid_argument("Choose a tempo between 20 and 400 BPM.");
    // From here until the bank is published (or the preparation fails) no
    // clip is added: the count read here is the bank's size.
    std::size_t clip_count = 0;
    {
        std::lock_guard<std::mutex> lock(bank_mutex_);
        ++preparing_;
        clip_count = clips_.size();
    }
    // Lowers preparing_ on each way out, exceptions included. It is declared before the last bank
    // lock, so that lock is released first; the other way round this destructor would lock a mutex
    // its own thread holds. By then a published bank is counted, so add_clip stays closed.
    struct Done {
        LiveLauncher& launcher;
        ~Done() {
            std::lock_guard<std::mutex> lock(launcher.bank_mutex_);
            --launcher.preparing_;
        }
    } done{*this};
    std::vector<std::size_t> stretched;
    std::vector<double> ratios;
    std::int64_t needed = 0;
    for (std::size_t c = 0; c < clip_count; ++c) {
        const Clip& clip = clips_[c];
        if (!clip.follows_tempo) continue;
        // Length in frames of the clip's beats at the new tempo: 4 beats at 48000 Hz are 96000
        // frames at 120 BPM and 192000 at 60 BPM.
        const auto target = std::max<std::int64_t>(1, std::llround(clip.beats * sample_rate_ * 60.0 / bpm));
        const auto source = static_cast<std::int64_t>(clip.audio.size() / 2);
        // One frame of difference is within rounding, so such a clip is not stretched and its
        // entry in the bank stays empty.
        if (std::llabs(target - source) <= 1) continue;
        // A 96000-frame source with a 192000-frame target has ratio 2, and needs 192000 * 8 =
        // 1536000 bytes.
        const double ratio = static_cast<double>(target) / static_cast<double>(source);
        if (!(ratio >= 1.0 / 16.0 && ratio <= 16.0))
            throw std::runtime_error("The clip length and tempo exceed the available time-stretch range.");
        stretched.push_back(c);
        ratios.push_back(ratio);
        needed += target * 8;
    }
    {
        std::lock_guard<std::mutex> lock(bank_mutex_);
        if (std::any_of(banks_.begin(), banks_.end(),
                        [&](const auto& b) { return b && std::fabs(b->tempo - bpm) <= kSameTempo; }))
            return;
        // Retires one bank per pass until there is both a free slot and enough budget. Banks
        // retired here stay gone even if a later pass throws.
        while (prepared_count_.load() >= static_cast<std::int64_t>(kBankSlots) || kBudgetBytes - used_bytes_ < needed) {
            // Read before retiring so the error can name the limit that was hit; when both are,
            // the slot limit is reported.
            const bool full = prepared_count_.load() >= static_cast<std::int64_t>(kBankSlots);
            if (!retire_tempo()) {
                if (full) throw std::runtime_error("The launcher has reached its 32 prepared tempos.");
                throw std::runtime_error("The requested tempo exceeds the launcher's 512 MiB prepared audio budget.");
            }
        }
        used_bytes_ += needed;
    }
    // Stretching is slow and runs without bank_mutex_, so has_tempo, used_bytes and tempo requests
    // need not wait for it. Reading clips_ unlocked is sound because add_clip refuses while
    // preparing_ is above zero.
    auto bank = std::make_unique<Bank>();
    bank->tempo = bpm;
    // Sized for all clips, not just the stretched ones, so that a clip's number is also its index
    // here.
    bank->clips.resize(clip_count);
    try {
        for (std::size_t i = 0; i < stretched.size(); ++i) {
            auto& out = bank->clips[stretched[i]];
            out = stretch_buffer_offline(clips_[stretched[i]].audio, 2, sample_rate_, ratios[i], 0.0);
            bank->bytes += static_cast<std::int64_t>(out.size() * sizeof(float));
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(bank_mutex_);
        used_bytes_ -= needed;
        throw;
    }
    std::lock_guard<std::mutex> lock(bank_mutex_);
    // Swaps the estimate for the real size: 1000 bytes reserved and 992 produced lowers the total
    // by 8.
    used_bytes_ += bank->bytes - needed;
    const auto slot = std::find_if(banks_.begin(), banks_.end(), [](const auto& b) { return !b; });
    // The render indexes a bank by clip: one that no longer covers every clip is never published.
    if (slot == banks_.end() || bank->clips.size() != clips_.size()) {
        used_bytes_ -= bank->bytes;  // discarded: its bytes go back to the budget
        return;
    }
    // Stamps rise with each published bank, which is how retire_tempo finds the oldest.
    bank->stamp = ++stamp_;
    *slot = std::move(bank);
    // The pointer goes out last, once the bank is complete and owned by the same slot of banks_,
    // so a reader cannot meet a half-filled bank.
    published_[static_cast<std::size_t>(slot - banks_.begin())].store(slot->get(), ReaderCount::kOrder);
    prepared_count_.fetch_add(1);
}

// Frees the bank prepared longest ago that is not kept, current or pending; returns false when
// there is none. The caller holds bank_mutex_.
bool LiveLauncher::retire_tempo() {
    // Banks that turned out to be in use on the second look. They are not tried again in this
    // call, so the loop ends.
    std::array<bool, kBankSlots> skipped{};
    for (;;) {
        std::size_t oldest = kBankSlots;
        for (std::size_t i = 0; i < kBankSlots; ++i) {
            const Bank* b = banks_[i].get();
            if (!b || skipped[i] || kept(b->tempo) || b == current_bank_.load(ReaderCount::kOrder) ||
                b == pending_bank_.load(ReaderCount::kOrder))
                continue;
            if (oldest == kBankSlots || b->stamp < banks_[oldest]->stamp) oldest = i;
        }
        if (oldest == kBankSlots) return false;
        const Bank* b = banks_[oldest].get();
        // Unpublishing comes before the wait. A reader that had already picked up the pointer may
        // make the bank current or pending, so that is tested again once the readers are through;
        // freeing it without the wait could pull audio from under them.
        published_[oldest].store(nullptr, ReaderCount::kOrder);
        bank_readers_.wait_for_readers();
        if (b == current_bank_.load(ReaderCount::kOrder) || b == pending_bank_.load(ReaderCount::kOrder)) {
            published_[oldest].store(b, ReaderCount::kOrder);
            skipped[oldest] = true;
            continue;
        }
        used_bytes_ -= b->bytes;
        banks_[oldest].reset();
        prepared_count_.fetch_sub(1);
        return true;
    }
}

// Checks a command and hands it on, returning its serial number. Type 1 stops, 2 takes a clip on a
// track (slot -1 is allowed), 3 a scene and 6 a tempo in `value`. Track -1 is accepted except for
// type 2.
int LiveLauncher::request(int type, int track, int slot, double value) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (type < 0 || type > 6 || track < -1 || track >= static_cast<int>(tracks_.size()) || !sealed_)
        throw std::invalid_argument("Invalid launcher command or track.");
    if (type == 3 && (slot < 0 || static_cast<std::size_t>(slot) >= scenes_.size()))
        throw std::invalid_argument("Choose a scene.");
    if (type == 2 && (track < 0 || slot < -1 ||
                      (slot >= 0 && (static_cast<std::size_t>(slot) >= clips_.size() ||
                                     clips_[static_cast<std::size_t>(slot)].track != track))))
        throw std::invalid_argument("Choose a clip on this track.");
    if (type == 6) {
        // The bank test and requested_tempo_ share one lock, so a preparation cannot retire this
        // bank between the two; from then on kept() protects it.
        std::lock_guard<std::mutex> lock(bank_mutex_);
        if (!std::any_of(banks_.begin(), banks_.end(),
                         [&](const auto& b) { return b && std::fabs(b->tempo - value) <= kSameTempo; }))
            throw std::invalid_argument("Prepare the clip sounds for this tempo first.");
        requested_tempo_ = value;
    }
    const std::int32_t serial = ++request_serial_;
    // A stop bypasses the queue, so it gets through even when the queue is full. A newer stop
    // overwrites the serial of an older one.
    if (type == 1) {
        stop_request_.store(serial, std::memory_order_release);
        return serial;
    }
    if (!requests_.push({type, track, slot, value, serial})) throw std::runtime_error("The launcher queue is full.");
    return serial;
}

// Returns the used front part of the snapshot: 5 values plus 4 per track, so 17 for three tracks.
std::vector<double> LiveLauncher::state() const {
    const auto all = snapshot_.read();
    return std::vector<double>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(5 + 4 * tracks_.size()));
}

// Takes at most kEventSlots events, so the call ends even if new ones keep arriving. The control
// lock keeps two callers from popping at once.
std::vector<LiveLauncher::Event> LiveLauncher::drain() {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    std::vector<Event> out;
    Event e;
    while (out.size() < kEventSlots && events_->pop(e)) out.push_back(e);
    return out;
}

void LiveLauncher::record(const std::string& path, const std::string& input_path, int first, int width) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    // A take stays armed until finish_record clears it, even if nothing was played.
    if (published_playing.load(std::memory_order_acquire) || take_)
        throw std::runtime_error("Arm a new take while the launcher is stopped.");
    if (!input_path.empty() && (first < 0 || first > 127 || (width != 1 && width != 2)))
        throw std::invalid_argument("Choose a valid mono input or stereo pair.");
    auto take = std::make_unique<RecordWriter>();
    if (!take->start(path, 2, sample_rate_)) throw std::runtime_error("Could not open the performance take for writing.");
    std::unique_ptr<RecordWriter> input;
    if (!input_path.empty()) {
        input = std::make_unique<RecordWriter>();
        if (!input->start(input_path, width, sample_rate_)) {
            // Closes the first writer before giving up. take_ is still empty at this point, so
            // arming can be tried again.
            take->stop();
            throw std::runtime_error("Could not open the live input take.");
        }
    }
    take_ = std::move(take);
    input_take_ = std::move(input);
    input_first_ = first;
    input_width_ = width;
    take_frames_.store(0);
    lost_events.store(false);
    // Published last, after the input settings and counters are in place, so whoever picks up the
    // take sees them ready.
    take_published_.store(take_.get(), ReaderCount::kOrder);
}

// Ends the take and returns its length in frames, or 0 when none is armed. Write errors are
// reported first, then unequal lengths, then missed frames.
std::int64_t LiveLauncher::finish_record() {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (!take_) return 0;
    // Withdraw the pointer, wait for its readers, then stop: in another order a reader could still
    // be using a writer that is stopped or destroyed.
    take_published_.store(nullptr, ReaderCount::kOrder);
    take_readers_.wait_for_readers();
    // Moved into locals so that take_ is empty even if a check below throws, and a new take can be
    // armed.
    const auto take = std::move(take_);
    const auto input = std::move(input_take_);
    take->stop();
    const auto frames = static_cast<std::int64_t>(take->frames_written.load());
    std::int32_t error = take->error();
    // Without an input take this default makes the length comparison pass.
    std::int64_t input_frames = frames;
    if (input) {
        input->stop();
        input_frames = static_cast<std::int64_t>(input->frames_written.load());
        if (error == 0) error = input->error();
    }
    if (error != 0)
        throw std::system_error(error, std::generic_category(),
                                "The take was not written in full, and what was written is kept");
    if (input_frames != frames)
        throw std::runtime_error("The input and performance recordings have different lengths.");
    // Compares the file with the launcher's own count, reset in record(), which catches frames
    // lost without a write error.
    if (frames != take_frames_.load())
        throw std::runtime_error("The recorder missed audio frames. The files were retained for recovery.");
    return frames;
}

}  // namespace zendri
