/*
 * Turns the playback position into show sync: LTC audio written into one output, and MIDI clock,
 * MIDI time code and one-shot cues queued as events. Songs and cues are added first, in that
 * order, and seal() then closes the lists. For each audio block begin() stamps the block's start
 * and time, which emit() uses, and when chasing compares incoming timecode with the player and may
 * ask for a jump. span() then produces the sync for a stretch of a song, and stop() ends the run.
 * Events pass through a ring that drain() empties.
 */
#include "engine/live/stage_sync.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace zendri {
namespace {

// The tables are indexed by format. Format 2 is drop-frame: it counts 30 labels a second but runs
// at 30000/1001 frames.
constexpr int kNominal[4] = {24, 25, 30, 30};
constexpr std::int64_t kRateNum[4] = {24, 25, 30000, 30};
constexpr std::int64_t kRateDen[4] = {1, 1, 1001, 1};
constexpr std::int64_t kDropTenMinutes = 17982;  // frames in ten drop-frame minutes
constexpr float kWaveLevel = 0.2f;
constexpr float kDecodeThreshold = 0.015f;
// Bits 64 to 79 of each LTC word; decode() finds the end of a word by them.
constexpr std::uint8_t kSyncWord[16] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void check_format(int format) {
    if (format < 0 || format > 3) throw std::invalid_argument("Invalid show sync configuration.");
}

// Drop-frame labels skip frames 0 and 1 at second 0 of every minute not divisible by ten.
bool dropped_label(int format, int minutes, int seconds, int frames) {
    return format == 2 && seconds == 0 && minutes % 10 != 0 && frames < 2;
}

// Lowest bit first: 5 in four bits is stored as 1, 0, 1, 0. get_bits() reads the same order.
void put_bits(std::array<std::uint8_t, 80>& word, int first, int count, int value) {
    for (int i = 0; i < count; ++i) word[static_cast<std::size_t>(first + i)] = static_cast<std::uint8_t>((value >> i) & 1);
}

int get_bits(const std::array<std::uint8_t, 80>& word, int first, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) value |= word[static_cast<std::size_t>(first + i)] << i;
    return value;
}

}  // namespace

StageSync::StageSync(int sample_rate, int format, int start_frame, int ltc_output, int ltc_input, bool run_on,
                     bool midi_clock, bool midi_time_code, bool chase)
    : sample_rate_(sample_rate),
      format_(format),
      start_frame_(start_frame),
      ltc_output_(ltc_output),
      ltc_input_(ltc_input),
      run_on_(run_on),
      midi_clock_(midi_clock),
      midi_time_code_(midi_time_code),
      chase_(chase) {
    if (sample_rate < 8000 || sample_rate > 384000 || format < 0 || format > 3 || start_frame < 0 ||
        start_frame >= day_frames(format) || ltc_output < -1 || ltc_output > 63 || ltc_input < -1 || ltc_input > 127)
        throw std::invalid_argument("Invalid show sync configuration.");
    rate_num_ = kRateNum[format];
    rate_den_ = kRateDen[format];
    ticks_per_sample_ = 1e9 / static_cast<double>(sample_rate);
    // 0 is not chasing, 1 is waiting for timecode and 2 is locked.
    lock_state.store(chase ? 1u : 0u);
    for (auto& a : armed_) a.store(0, std::memory_order_relaxed);
    // Sized once, so emit() never allocates. One slot stays empty to tell a full ring from an
    // empty one.
    events_.resize(kEventSlots);
}

std::int64_t StageSync::day_frames(int format) {
    check_format(format);
    // 24 hours of labels; drop-frame numbering skips 2 labels in 9 of every 10 minutes.
    static constexpr std::int64_t kDay[4] = {24LL * 3600 * 24, 24LL * 3600 * 25, 144 * kDropTenMinutes,
                                             24LL * 3600 * 30};
    return kDay[format];
}

std::array<int, 4> StageSync::label(int format, std::int64_t frame) {
    const std::int64_t day = day_frames(format);
    // The second modulo brings negative frames onto the dial: -1 becomes the last frame of the
    // day.
    std::int64_t n = ((frame % day) + day) % day;
    int fps = kNominal[format];
    if (format == 2) {
        const std::int64_t r = n % kDropTenMinutes;
        // Puts the skipped labels back: 18 for each full ten minutes, then 2 for each further
        // minute begun. Frame 1800 becomes 1802, which reads 00:01:00:02, and frame 17982 becomes
        // 18000, which reads 00:10:00:00.
        n += 18 * (n / kDropTenMinutes) + (r < 2 ? 0 : 2 * ((r - 2) / 1798));
    }
    return {static_cast<int>(n / (3600LL * fps)), static_cast<int>(n / (60LL * fps) % 60),
            static_cast<int>(n / fps % 60), static_cast<int>(n % fps)};
}

// The inverse of label(), with -1 for a label that is out of range or dropped.
int StageSync::number(int format, const std::array<int, 4>& l) {
    check_format(format);
    const int h = l[0], m = l[1], s = l[2], f = l[3];
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59 || f < 0 || f >= kNominal[format]) return -1;
    if (dropped_label(format, m, s, f)) return -1;
    const int seconds = (h * 60 + m) * 60 + s;
    if (format != 2) return seconds * kNominal[format] + f;
    const int minutes = h * 60 + m;
    // Takes off two labels for each minute except every tenth: 00:01:00:02 gives 1800 + 2 - 2 =
    // 1800.
    return 30 * seconds + f - 2 * (minutes - minutes / 10);
}

std::array<std::uint8_t, 80> StageSync::ltc_word(int format, std::int64_t frame) {
    const std::array<int, 4> l = label(format, frame);
    std::array<std::uint8_t, 80> word{};
    put_bits(word, 0, 4, l[3] % 10);
    put_bits(word, 8, 2, l[3] / 10);
    word[10] = format == 2 ? 1 : 0;
    put_bits(word, 16, 4, l[2] % 10);
    put_bits(word, 24, 3, l[2] / 10);
    put_bits(word, 32, 4, l[1] % 10);
    put_bits(word, 40, 3, l[1] / 10);
    put_bits(word, 48, 4, l[0] % 10);
    put_bits(word, 56, 2, l[0] / 10);
    for (int i = 0; i < 16; ++i) word[static_cast<std::size_t>(64 + i)] = kSyncWord[i];
    int ones = 0;
    // Counted while the parity bit is still 0. Label 00:00:00:00 in format 0 has only the 13 ones
    // of the sync word, so the parity bit becomes 1 and the total 14.
    for (std::uint8_t b : word) ones += b;
    // An even number of ones leaves the biphase level where the word began.
    word[format == 1 ? 59 : 27] = static_cast<std::uint8_t>(ones & 1);
    return word;
}

void StageSync::add_song(std::int64_t frames, std::vector<std::int64_t> grid) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    // span() searches the grid with lower_bound, so it must rise strictly; it also has to begin at
    // 0.
    bool valid = frames > 0 && !sealed_ && !grid.empty() && grid.front() == 0;
    for (std::size_t i = 1; valid && i < grid.size(); ++i) valid = grid[i] > grid[i - 1];
    if (!valid) throw std::invalid_argument("Invalid prepared MIDI clock grid.");
    // Songs lie end to end on one timeline in samples, and timecode counts along it.
    const std::int64_t start = songs_.empty() ? 0 : songs_.back().start + songs_.back().frames;
    songs_.push_back({start, frames, std::move(grid)});
}

bool StageSync::cue_known(int cue) const {
    // One bit for each cue number: cue 70 is bit 6 of word 1. The range test guards both the index
    // and the shift.
    return cue >= 0 && cue < kMaxCues && (cue_set_[static_cast<std::size_t>(cue / 64)] >> (cue % 64) & 1) != 0;
}

void StageSync::add_cue(int song, std::int64_t at, int cue) {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    // A cue must fall inside a song already added, and each number can be used once.
    if (sealed_ || song < 0 || static_cast<std::size_t>(song) >= songs_.size() || at < 0 ||
        at >= songs_[static_cast<std::size_t>(song)].frames || cue < 0 || cue >= kMaxCues || cue_known(cue))
        throw std::invalid_argument("Invalid one-shot cue.");
    cues_.push_back({song, cue, at});
    cue_set_[static_cast<std::size_t>(cue / 64)] |= 1ull << (cue % 64);
    cue_words_ = std::max(cue_words_, static_cast<std::size_t>(cue / 64 + 1));
    armed_[static_cast<std::size_t>(cue)].store(1, std::memory_order_release);
}

void StageSync::seal() {
    std::lock_guard<ControlMutex> hold(control_mutex_);
    if (sealed_ || songs_.empty()) throw std::invalid_argument("Prepare the sync grid.");
    sealed_ = true;
}

void StageSync::rearm(int cue) {
    if (!cue_known(cue)) throw std::invalid_argument("Choose a known cue.");
    armed_[static_cast<std::size_t>(cue)].store(1, std::memory_order_release);
}

std::vector<std::uint64_t> StageSync::spent() const {
    // Bit n is set when cue n is no longer armed. The vector is just long enough for the highest
    // cue number: 70 needs two words.
    std::vector<std::uint64_t> words(cue_words_, 0);
    for (const Cue& c : cues_)
        if (armed_[static_cast<std::size_t>(c.number)].load(std::memory_order_acquire) == 0)
            words[static_cast<std::size_t>(c.number / 64)] |= 1ull << (c.number % 64);
    return words;
}

void StageSync::follow_spent(const std::vector<std::uint64_t>& words) {
    // Words from a different cue list length are ignored. Set bits disarm cues; clear bits leave
    // them as they are, so this never arms one.
    if (words.size() != cue_words_) return;
    for (const Cue& c : cues_)
        if (words[static_cast<std::size_t>(c.number / 64)] >> (c.number % 64) & 1)
            armed_[static_cast<std::size_t>(c.number)].store(0, std::memory_order_release);
}

bool StageSync::can_emit() const {
    if (!authority.load(std::memory_order_acquire)) return false;
    const std::int64_t deadline = cue_deadline.load(std::memory_order_acquire);
    // -1 means no deadline; other values are nanoseconds on the monotonic clock that now_ns()
    // reads.
    return deadline == -1 || now_ns() < deadline;
}

std::vector<StageSync::Event> StageSync::drain() {
    std::vector<Event> out;
    std::size_t r = event_read_.load(std::memory_order_relaxed);
    // Read once, so events queued during the loop wait for the next call.
    const std::size_t w = event_write_.load(std::memory_order_acquire);
    while (r != w && out.size() < kEventSlots) {
        out.push_back(events_[r]);
        r = (r + 1) % kEventSlots;
    }
    event_read_.store(r, std::memory_order_release);
    return out;
}

void StageSync::emit(std::size_t offset, std::int32_t kind, std::int32_t value) noexcept {
    const std::size_t w = event_write_.load(std::memory_order_relaxed);
    const std::size_t next = (w + 1) % kEventSlots;
    // When the ring is full the new event is dropped and counted; those already queued are kept.
    if (next == event_read_.load(std::memory_order_acquire)) {
        drops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Event& e = events_[w];
    e.position = block_start_ + static_cast<std::int64_t>(offset);
    // The block's time plus the offset in nanoseconds: 480 samples at 48000 Hz add 10 ms.
    e.host_time = block_host_time_ == 0
                      ? 0
                      : block_host_time_ + static_cast<std::uint64_t>(ticks_per_sample_ * static_cast<double>(offset));
    e.kind = kind;
    e.value = value;
    // Published after the slot is filled, so drain() never sees a half-written event.
    event_write_.store(next, std::memory_order_release);
}

std::int64_t StageSync::frame_at(std::int64_t timecode_position) const {
    return (start_frame_ + timecode_position * rate_num_ / (sample_rate_ * rate_den_)) % day_frames(format_);
}

void StageSync::prepare_wave(std::int64_t frame) noexcept {
    const std::array<std::uint8_t, 80> word = ltc_word(format_, frame);
    float level = -kWaveLevel;  // the word holds an even number of ones, so every word starts the same way
    for (std::size_t bit = 0; bit < 80; ++bit) {
        // The level flips at the start of each bit, and once more in the middle of a one. Bits 0,
        // 1 come out as +, +, -, + over four half cells.
        level = -level;
        wave_[2 * bit] = level;
        if (word[bit]) level = -level;
        wave_[2 * bit + 1] = level;
    }
    wave_frame_ = frame;
}

std::int64_t StageSync::decode(float x, std::int64_t at) noexcept {
    // Between the two thresholds the old level holds, so small noise around zero makes no
    // transitions.
    const int now = x > kDecodeThreshold ? 1 : x < -kDecodeThreshold ? -1 : level_;
    if (now == 0 || now == level_) return -1;
    // The first transition has no earlier one to measure from; it only sets the starting point.
    if (level_ == 0) {
        level_ = now;
        last_transition_ = at;
        return -1;
    }
    level_ = now;
    const double interval = static_cast<double>(at - last_transition_);
    last_transition_ = at;
    // At 48000 Hz and 25 frames a second a half cell is 12 samples, so intervals below 6.6 or
    // above 31.2 samples are refused and 18 divides short from long.
    const double half_cell =
        static_cast<double>(sample_rate_) * static_cast<double>(rate_den_) / (static_cast<double>(rate_num_) * 160.0);
    if (interval < 0.55 * half_cell || interval > 2.6 * half_cell) {
        // A gap or glitch discards the bits so far; 80 new ones are needed before a word can
        // match.
        bit_count_ = 0;
        half_bit_ = false;
        return -1;
    }
    std::uint8_t bit = 0;
    if (interval < 1.5 * half_cell) {
        // Two short intervals make a one, and a long interval makes a zero. The first short one is
        // only remembered.
        half_bit_ = !half_bit_;
        if (half_bit_) return -1;
        bit = 1;
    } else {
        // A long interval starts on a cell boundary, so a leftover half is dropped; this brings a
        // decoder that joined mid-cell into step.
        half_bit_ = false;
    }
    bits_[static_cast<std::size_t>(bit_count_ % 80)] = bit;
    ++bit_count_;
    if (bit_count_ < 80) return -1;
    std::array<std::uint8_t, 80> word{};
    // Unrolls the last 80 bits, oldest first: after 81 bits the word starts at slot 1. The sync
    // word is tested after each bit, so words may begin anywhere.
    for (std::int64_t j = 0; j < 80; ++j) word[static_cast<std::size_t>(j)] = bits_[static_cast<std::size_t>((bit_count_ - 80 + j) % 80)];
    for (int i = 0; i < 16; ++i)
        if (word[static_cast<std::size_t>(64 + i)] != kSyncWord[i]) return -1;
    if ((word[10] != 0) != (format_ == 2)) return -1;
    const int frames = get_bits(word, 0, 4) + 10 * get_bits(word, 8, 2);
    const int seconds = get_bits(word, 16, 4) + 10 * get_bits(word, 24, 3);
    const int minutes = get_bits(word, 32, 4) + 10 * get_bits(word, 40, 3);
    const int hours = get_bits(word, 48, 4) + 10 * get_bits(word, 56, 2);
    return number(format_, {hours, minutes, seconds, frames});
}

StageSync::Locate StageSync::begin(std::size_t frames, const float* input, int input_channels, int player_song,
                                   std::int64_t player_position) noexcept {
    block_start_ = next_block_start_;
    next_block_start_ += static_cast<std::int64_t>(frames);
    block_host_time_ = static_cast<std::uint64_t>(now_ns());

    std::int64_t frame = -1;
    std::int64_t at = 0;
    if (chase_) {
        // Taken and reset, so each received frame is used once. A frame decoded from the LTC input
        // in this block replaces it.
        frame = received.exchange(-1, std::memory_order_acq_rel);
        if (input && ltc_input_ >= 0 && ltc_input_ < input_channels) {
            const auto stride = static_cast<std::size_t>(input_channels);
            for (std::size_t i = 0; i < frames; ++i) {
                const std::int64_t decoded =
                    decode(input[i * stride + static_cast<std::size_t>(ltc_input_)], block_start_ + static_cast<std::int64_t>(i));
                if (decoded >= 0) {
                    // A word is complete only at the transition that opens the next one, so the
                    // frame starting at sample i is the one after it.
                    frame = decoded + 1;
                    at = static_cast<std::int64_t>(i);
                }
            }
        }
    }
    const std::int64_t rate = static_cast<std::int64_t>(sample_rate_) * rate_den_;
    if (frame >= 0) {
        last_lock_ = next_block_start_;
        const std::uint32_t previous = lock_state.exchange(2, std::memory_order_acq_rel);
        // Distance from the start frame on the 24-hour dial, so a show that
        // runs past midnight keeps its place.
        const std::int64_t day = day_frames(format_);
        const std::int64_t since_start = (((frame - start_frame_) % day) + day) % day;
        // The timeline position at the block's start. Frame 50 found at sample 100, with start
        // frame 0, 48000 Hz and 25 frames a second, gives 96000 - 100 = 95900.
        const std::int64_t g = since_start * rate / rate_num_ - at;
        const std::int64_t total = songs_.empty() ? 0 : songs_.back().start + songs_.back().frames;
        if (g < 0 || g >= total) return {kStop, 0};
        std::size_t s = 0;
        while (s + 1 < songs_.size() && songs_[s + 1].start <= g) ++s;
        const std::int64_t in_song = g - songs_[s].start;
        const int song = static_cast<int>(s);
        // A new lock or another song always jumps. Otherwise the player may be off by two frames,
        // 3840 samples at 48000 Hz and 25 frames a second, before it is moved.
        if (previous != 2 || player_song != song) return {song, in_song};
        const std::int64_t tolerance = 2 * rate / rate_num_;
        if (std::abs(in_song - player_position) > tolerance) return {song, in_song};
        return {};
    }
    // More than half a second without a frame loses the lock. Going back to 1 makes this stop
    // request come once for each loss.
    if (last_lock_ >= 0 && next_block_start_ - last_lock_ > sample_rate_ / 2 &&
        lock_state.load(std::memory_order_acquire) == 2) {
        lock_state.store(1, std::memory_order_release);
        return {kStop, 0};
    }
    return {};
}

void StageSync::span(int song, std::int64_t p, float* output, std::size_t frames, int channels, std::size_t offset,
                     bool looping) noexcept {
    if (song < 0 || static_cast<std::size_t>(song) >= songs_.size()) return;
    const Song& s = songs_[static_cast<std::size_t>(song)];
    const auto n = static_cast<std::int64_t>(frames);
    bool relocate = false;
    if (song != current_song_) {
        relocate = true;
    } else if (p != last_end_) {
        // With run_on_, a loop's jump back is not a relocation: timecode_position_ keeps counting
        // while p repeats, so the timecode does not jump.
        relocate = !(run_on_ && looping);
    }
    if (relocate) {
        timecode_position_ = s.start + p;
        grid_index_ = std::lower_bound(s.grid.begin(), s.grid.end(), p) - s.grid.begin();
        if (midi_clock_) {
            // Start at the top of a song; elsewhere a song position and Continue. Clock 780 is
            // sixteenth 130, sent as low 7 bits 2 and high 7 bits 1, packed status first as
            // 0x0102F2.
            if (p == 0) {
                emit(offset, 0, 0xFA);
            } else {
                const std::int64_t beats = grid_index_ / 6;  // sixteenth notes: 6 clocks each
                emit(offset, 0, static_cast<std::int32_t>(0xF2 | (beats & 0x7F) << 8 | ((beats >> 7) & 0x7F) << 16));
                emit(offset, 0, 0xFB);
            }
        }
        if (midi_time_code_) emit(offset, 1, static_cast<std::int32_t>(frame_at(timecode_position_)));
        // Cues before the new position are spent, so they cannot fire later. Moving back does not
        // arm them again.
        for (const Cue& c : cues_)
            if (c.song < song || (c.song == song && c.position < p))
                armed_[static_cast<std::size_t>(c.number)].store(0, std::memory_order_release);
        // No quarter frame has this number, so one goes out at the first sample below.
        quarter_frame_ = -1;
    } else {
        grid_index_ = std::lower_bound(s.grid.begin(), s.grid.end(), p) - s.grid.begin();
    }
    if (midi_clock_)
        for (auto i = static_cast<std::size_t>(grid_index_); i < s.grid.size() && s.grid[i] < p + n; ++i)
            emit(static_cast<std::size_t>(s.grid[i] - p) + offset, 0, 0xF8);

    const bool emit_cues = can_emit();
    for (const Cue& c : cues_) {
        if (c.song != song || c.position < p || c.position >= p + n) continue;
        // The cue is spent even when can_emit() refused, so it does not fire late once permission
        // returns.
        if (armed_[static_cast<std::size_t>(c.number)].exchange(0, std::memory_order_acq_rel) == 1 && emit_cues)
            emit(static_cast<std::size_t>(c.position - p) + offset, 2, c.number);
    }

    const bool ltc = output && ltc_output_ >= 0 && ltc_output_ < channels;
    const auto stride = static_cast<std::size_t>(std::max(channels, 0));
    const std::int64_t rate = static_cast<std::int64_t>(sample_rate_) * rate_den_;
    if (ltc || midi_time_code_) {
        for (std::int64_t k = 0; k < n; ++k) {
            // Counts half cells since timecode position 0, 160 to a frame, so v / 160 is the frame
            // and v % 160 the place in wave_.
            const std::int64_t v = (timecode_position_ + k) * rate_num_ * 160 / rate;
            if (ltc) {
                const std::int64_t frame = (start_frame_ + v / 160) % day_frames(format_);
                if (frame != wave_frame_) prepare_wave(frame);
                output[(offset + static_cast<std::size_t>(k)) * stride + static_cast<std::size_t>(ltc_output_)] =
                    wave_[static_cast<std::size_t>(v % 160)];
            }
            if (!midi_time_code_) continue;
            const std::int64_t q = v / 40;
            if (q == quarter_frame_) continue;
            quarter_frame_ = q;
            const int piece = static_cast<int>(q % 8);
            // Eight quarter frames span two frames, so all eight pieces describe the label of the
            // first one.
            const std::array<int, 4> l = label(format_, start_frame_ + 2 * (v / 320));
            // Quarter frames carry binary nibbles, low then high, of frames, seconds, minutes and hours.
            const int field = l[3 - piece / 2];
            int nibble = piece % 2 == 0 ? field & 0xF : field >> 4;
            // The last piece holds the hour's top bit below the format: hour 17 in format 2 gives
            // 1 | 4 = 5, sent as 0x75.
            if (piece == 7) nibble = (nibble & 1) | format_ << 1;
            emit(offset + static_cast<std::size_t>(k), 0, 0xF1 | (piece << 4 | nibble) << 8);
        }
    }

    timecode_position_ += n;
    // A next span that starts exactly here in the same song continues without relocating.
    last_end_ = p + n;
    current_song_ = song;
    position.store(frame_at(timecode_position_), std::memory_order_release);
}

void StageSync::stop(std::size_t offset) noexcept {
    if (current_song_ >= 0 && midi_clock_) emit(offset, 0, 0xFC);
    // Makes the next span() relocate, and a repeated stop() send nothing.
    current_song_ = -1;
}

}  // namespace zendri
