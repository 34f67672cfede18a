#pragma once
// One playable zone of an instrument, built from a region's opcode list.
#include <cstdint>
#include <string>
#include <vector>

#include "sfz/file_pool.h"
#include "sfz/parser.h"

namespace zendri::sfz {

enum class Trigger : uint8_t { Attack, Release, First, Legato };
enum class LoopMode : uint8_t { NoLoop, OneShot, LoopContinuous, LoopSustain };
enum class OffMode : uint8_t { Fast, Normal };
enum class FilterType : uint8_t { None, Lowpass, Highpass };
enum class Generator : uint8_t { None, Sine, Silence };
enum class CrossfadeCurve : uint8_t { Power, Gain };

struct CcRange {
    int cc = 0;
    int lo = 0;
    int hi = 127;
};

struct EnvelopeParams {
    float delay = 0, start = 0, attack = 0, hold = 0, decay = 0, sustain = 100, release = 0.001f;
    float vel2delay = 0, vel2attack = 0, vel2hold = 0, vel2decay = 0, vel2sustain = 0, vel2release = 0;
};

struct Region {
    std::string default_path;
    std::string sample;  // path relative to the instrument's folder, '/' separators
    Generator generator = Generator::None;
    int lokey = 0, hikey = 127, lovel = 0, hivel = 127, loprog = 0, hiprog = 127;
    std::vector<CcRange> cc_conditions;
    std::vector<CcRange> cc_triggers;
    Trigger trigger = Trigger::Attack;
    bool rt_dead = false;
    float rt_decay = 0;
    int pitch_keycenter = 60;
    bool keycenter_from_sample = false;
    float pitch_keytrack = 100, tune = 0;
    int transpose = 0;
    float bend_up = 200, bend_down = -200;
    int64_t offset = 0, offset_random = 0, end = -1;
    bool loop_mode_set = false;
    LoopMode loop_mode = LoopMode::NoLoop;
    int64_t loop_start = -1, loop_end = -1;
    bool reverse = false;
    float volume = 0, amplitude = 100, pan = 0, amp_veltrack = 100;
    std::vector<std::pair<int, float>> velcurve;  // sorted by velocity
    int xfin_lokey = 0, xfin_hikey = 0, xfout_lokey = 127, xfout_hikey = 127;
    int xfin_lovel = 0, xfin_hivel = 0, xfout_lovel = 127, xfout_hivel = 127;
    CrossfadeCurve xf_keycurve = CrossfadeCurve::Power, xf_velcurve = CrossfadeCurve::Power;
    EnvelopeParams ampeg;
    FilterType fil_type = FilterType::None;
    bool filter_type_set = false;
    float cutoff = -1, resonance = 0, fil_veltrack = 0, fil_keytrack = 0;
    int fil_keycenter = 60;
    int64_t group = 0;
    bool has_off_by = false;
    int64_t off_by = 0;
    OffMode off_mode = OffMode::Fast;
    int seq_length = 1, seq_position = 1;
    int sw_last = -1, sw_lokey = -1, sw_hikey = -1, sw_default = -1;
    int polyphony = -1, note_polyphony = -1;

    // Resolved at load time.
    FileId file_id;
    FileData* file = nullptr;
    int seq_counter = 0;

    bool triggered_by_cc() const { return !cc_triggers.empty(); }
};

// Applies one opcode. Returns false when the opcode is not supported; invalid
// values of supported opcodes are reported through bad_value and ignored.
bool apply_opcode(Region& r, const Opcode& op, std::string& bad_value);

// Builds a region from its opcode list; unsupported opcode names are added
// to `unsupported` (once each), bad values to `problems`.
Region build_region(const std::vector<Opcode>& opcodes, std::vector<std::string>& unsupported,
                    std::vector<std::string>& problems);

// Velocity gain of a region for a normalised velocity 0..1.
float velocity_gain(const Region& r, float velocity);
// Crossfade gain of a position inside [lo, hi] rising (fade in) or falling.
float crossfade_in(int value, int lo, int hi, CrossfadeCurve curve);
float crossfade_out(int value, int lo, int hi, CrossfadeCurve curve);

}  // namespace zendri::sfz
