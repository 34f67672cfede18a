// Factory sound data. Values are plain parameter values; each list differs
// from the factory base sound (the initial sound at output -6 dB, velocity
// response 0.8, LFO 1 at 0.7 Hz, quieter macro routes).
#include "synth/state/factory_sounds.h"

#include "synth/state/identifiers.h"

namespace zendri_synth::presets {

namespace {

using state::Route;
using state::Step;
using state::kLfo1;
using state::kNoteEnvelope;
using state::kVelocity;


// Names for the numeric parameter ids used by the setting lists and as route targets. The values
// are the ids themselves, the same kind of number the codec writes in front of each parameter
// value, so renumbering one would silently point a sound at another parameter. Ids are grouped in
// blocks with gaps, for example 257 to 264 for the first oscillator and 512 to 517 for the second,
// so they are neither contiguous nor usable as array indexes. A list names only what differs from
// the base sound.
enum ParameterId : uint32_t {
  // In dB. The lists stay between -3 and -9 around the base value of -6; many of the dense,
  // detuned sounds are set to -8 to make up for their extra voices.
  kOutputLevel = 1,
  // The lists use 1 and 2. Sounds described as legato, such as Glide Bass and Singing Lead, take
  // 2, while the mono Clear Lead takes 1.
  kVoiceMode = 16,
  // Milliseconds, from 40 to 250 in these lists. Each list that selects voice mode 2 sets it, and
  // Clear Lead also sets it with mode 1.
  kVoiceGlideMs = 17,
  // Only ever set to 0 here, and then without a position. Each list chooses one of the two: mode 0
  // for a plain tone, or a position.
  kOsc1Mode = 257,
  // Runs from 0.2 to 3 in these lists. Going by the sounds, 2 is a saw and 3 a square, and a
  // fraction lies between its neighbours, so 2.5 is halfway from saw to square.
  kOsc1Position = 258,
  // Semitones. The kicks go down by 15 to 24, so a note played in a comfortable octave sounds up
  // to two octaves lower; Tekk Donk goes up 12.
  kOsc1Coarse = 259,
  // Number of stacked copies, 2 to 4 here. Each list that sets it also sets the spread, since the
  // two together decide how thick the stack sounds.
  kOsc1Unison = 262,
  // Detuning of the unison stack, from 5 for Gabber Crusher to 25 for Gabber Reese. It appears
  // only in lists that also raise the unison count.
  kOsc1Spread = 263,
  // From 0.2 to 1. It is not tied to unison: Thin Reed and Hollow Keys set it while leaving the
  // unison count at the base value.
  kOsc1Width = 264,
  // The switch for the second oscillator. Each list that sets another parameter of this oscillator
  // also sets this to 1; a new list should do the same rather than count on the base sound.
  kOsc2Enabled = 512,
  // Like the first oscillator, set only to 0 and never together with a position in the same list.
  // Glass Pad and Bell Keys use it for a pure overtone.
  kOsc2Mode = 513,
  // Same scale as the first oscillator's position. Octave Bass sets 0 for a pure tone below its
  // saw.
  kOsc2Position = 514,
  // Semitones relative to the played note: -12 is an octave down, 7 a fifth, 12 an octave, 19 an
  // octave plus a fifth, and 24 two octaves.
  kOsc2Coarse = 515,
  // Small detuning against the first oscillator, from -18 to 9 here. Most lists use it instead of
  // a coarse offset; Bell Keys combines both, 24 and 5.
  kOsc2Fine = 516,
  // Set in each list that enables the second oscillator, from -15 for a faint overtone in Glass
  // Pad to -3 for a nearly equal partner in the two reese sounds.
  kOsc2Level = 517,
  // The switch for the sub oscillator. Gabber Reese turns it on without a level, so the level
  // there comes from the base sound.
  kSubEnabled = 768,
  // From -16 to -4 in these lists. The highest value belongs to Gabber Crusher, where the sub
  // carries much of the kick.
  kSubLevel = 769,
  // Only Low Horizon changes it, to -2; the other lists with a sub keep the octave of the base
  // sound.
  kSubOctave = 770,
  // The switch for the noise source. Each list that sets a noise level also sets this to 1.
  kNoiseEnabled = 784,
  // Kept low, from -36 in Muted Guitar to -20 in Night Air, where noise is a main part of the
  // sound and not just breath or pick noise.
  kNoiseLevel = 785,
  // Organ Keys is the one list that touches it, with 0. That list sets no cutoff or resonance,
  // since there is no filter for them to act on.
  kFilterEnabled = 1024,
  // Set to 1 for the band-pass sounds such as Hollow Pad. The other lists keep the base mode,
  // which the Saw Bass description calls low-pass.
  kFilterMode = 1025,
  // In Hz, from 400 to 9000. It is also the target of each route in this file, so for those sounds
  // the setting is the point that the modulation moves away from.
  kFilterCutoff = 1026,
  // Resonance, from 1.1 for a nearly flat filter to 8 for Acid Bite, whose squelch depends on it.
  kFilterQ = 1027,
  // How far the cutoff follows the played note, 0.3 to 0.6 here. It keeps high notes of plucked
  // sounds from going dull under a fixed cutoff.
  kFilterKeyTrack = 1028,
  // Milliseconds. The lists reach from 0.1 for kicks to 1500 for slow textures.
  kAmpAttack = 1280,
  // Milliseconds, 150 to 1800. Each list with a sustain of 0 sets this too, because the decay then
  // decides how long a held note is heard.
  kAmpDecay = 1281,
  // A level from 0 to 1. At 0 the note dies away even while held, as for plucks and kicks; at 1,
  // as in Organ Keys, it stays at full level.
  kAmpSustain = 1282,
  // Milliseconds, from 60 for tight, muted sounds to 3000 for textures such as Night Air that
  // should fade long after the key is let go.
  kAmpRelease = 1283,
  // Only Picked Bass and Muted Guitar set it, to 1, so that loudness follows the touch more than
  // with the base response of 0.8.
  kAmpVelocity = 1284,
  // First stage of the note envelope, separate from the amplifier's. Most lists use 0.1 for an
  // immediate bite; Soft Brass uses 60 for a swell.
  kEnvAttack = 1296,
  // Sets how fast the brightness falls when a route sends this envelope to the cutoff. Values run
  // from 60 to 400, mostly shorter than the amplifier decay, so the sound darkens before it fades.
  kEnvDecay = 1297,
  // The level the envelope keeps while the note is held. With 0 the routed cutoff returns to its
  // set value; Soft Brass keeps the most, 0.4.
  kEnvSustain = 1298,
  // Set only by Acoustic Pluck (70) and Muted Guitar (50), both shorter than their amplifier
  // release.
  kEnvRelease = 1299,
  // The lists use 0, 1 and 3. The two tempo-synced sounds, Pulse Chords and Wobble Grinder, both
  // take 3; the sweeping Slow Tide and Siren Lead take 1.
  kLfo1Shape = 1537,
  // In Hz, against 0.7 in the base sound. Slow Tide's 0.12 is one cycle in about 8.3 seconds, and
  // Singing Lead's 5.5 is vibrato speed.
  kLfo1Rate = 1538,
  // With 1 the LFO follows the tempo. The two lists that do this set a division and leave the rate
  // out.
  kLfo1Sync = 1539,
  // Used with sync. Both lists use 1, which their descriptions call eighth notes.
  kLfo1Division = 1540,
  // Scales the LFO's effect, from 0.1 for a hint of motion to 0.9 in Wobble Grinder.
  kLfo1Depth = 1542,
  // Share of reverb, from 0.1 in Razor Guitar to 0.6 in Night Air. Most bass and kick lists leave
  // it at the base value, as a wet low end loses its punch.
  kReverbAmount = 1792,
  // A relative value from 0.6 to 0.8 here, not a time. Each list that sets it also sets the
  // amount.
  kReverbDecay = 1793,
  // Raised only for the two brightest spaces: 0.8 in Glass Pad and 0.9 in Shimmer Layer.
  kReverbTone = 1794,
  // Music Box alone sets it, to 20, which separates the struck tone from its reverb.
  kReverbPredelay = 1795,
  // Set to 1 in the six Sequence sounds. Their descriptions tell the player that the sequencer is
  // on, so the two should change together.
  kSequenceEnabled = 2048,
  // Step length: the sounds here use 0 for the four-on-the-floor kick and 2 for sixteenth notes.
  // Rising Steps and Gabber Steps keep the base value.
  kSequenceDivision = 2051,
  // Small amounts only: 0.12 in Soft Steps and 0.08 in DnB Break Steps.
  kSequenceSwing = 2052,
  // Beats per minute, 96 to 190. Where a description names a tempo, as with 174 and 190, it must
  // match this value.
  kSequenceFallbackBpm = 2053,
  // The one macro position set in this file. Deep Wobble starts it at 0.7, so that its wobble is
  // already deep when the sound is loaded.
  kMacro2 = 2305,
  // Set to 1 by Hard Tekk Bass and DnB Sub Crusher. It is also the parameter that makes the codec
  // write the full 78-entry parameter record when it is changed from its initial value.
  kDuckingEnabled = 2560,
};

// 1
constexpr Setting kRoundBassSettings[] = {
    {kOsc1Mode, 0}, {kSubEnabled, 1}, {kSubLevel, -14}, {kFilterCutoff, 900},
    {kAmpAttack, 3}, {kAmpSustain, 0.9}, {kAmpRelease, 100}, {kOutputLevel, -3}};
// 2
constexpr Setting kRubberBassSettings[] = {
    {kOsc1Position, 1.5}, {kFilterCutoff, 700}, {kFilterQ, 3}, {kEnvDecay, 180},
    {kAmpDecay, 300}, {kAmpSustain, 0.6}, {kAmpRelease, 90}, {kVoiceMode, 1}};
// 3
constexpr Setting kSawBassSettings[] = {
    {kOsc1Position, 2}, {kOsc2Enabled, 1}, {kOsc2Position, 2}, {kOsc2Fine, 7},
    {kOsc2Level, -8}, {kFilterCutoff, 1400}, {kFilterQ, 1.4}, {kAmpSustain, 0.8},
    {kAmpRelease, 120}};
// 4
constexpr Setting kSoftSquareSettings[] = {
    {kOsc1Position, 3}, {kFilterCutoff, 800}, {kAmpAttack, 4}, {kAmpSustain, 0.85},
    {kAmpRelease, 110}, {kOutputLevel, -4}};
// 5
constexpr Setting kOctaveBassSettings[] = {
    {kOsc1Position, 2}, {kOsc2Enabled, 1}, {kOsc2Coarse, -12}, {kOsc2Position, 0},
    {kOsc2Level, -4}, {kFilterCutoff, 1100}, {kAmpSustain, 0.85}, {kAmpRelease, 110}};
// 6
constexpr Setting kGlideBassSettings[] = {
    {kOsc1Position, 0.4}, {kVoiceMode, 2}, {kVoiceGlideMs, 130}, {kFilterCutoff, 1000},
    {kFilterQ, 1.1}, {kAmpSustain, 0.85}, {kAmpRelease, 130}};
// 7
constexpr Setting kPickedBassSettings[] = {
    {kOsc1Position, 1.8}, {kFilterCutoff, 1600}, {kAmpAttack, 0.5}, {kAmpDecay, 450},
    {kAmpSustain, 0.3}, {kAmpRelease, 90}, {kFilterKeyTrack, 0.4}, {kAmpVelocity, 1}};
// 8
constexpr Setting kDeepPulseSettings[] = {
    {kOsc1Position, 2.6}, {kOsc1Width, 0.3}, {kSubEnabled, 1}, {kSubLevel, -10},
    {kFilterCutoff, 600}, {kFilterQ, 2}, {kLfo1Rate, 0.25}, {kLfo1Depth, 0.3},
    {kAmpSustain, 0.9}};
// 9
constexpr Setting kWarmPadSettings[] = {
    {kOsc1Position, 2}, {kOsc1Unison, 3}, {kOsc1Spread, 12}, {kFilterCutoff, 2200},
    {kAmpAttack, 600}, {kAmpRelease, 1200}, {kAmpSustain, 0.8}, {kReverbAmount, 0.3},
    {kReverbDecay, 0.6}};
// 10
constexpr Setting kAirPadSettings[] = {
    {kOsc1Position, 0.8}, {kOsc2Enabled, 1}, {kOsc2Position, 1.2}, {kOsc2Coarse, 12},
    {kOsc2Level, -12}, {kNoiseEnabled, 1}, {kNoiseLevel, -30}, {kFilterCutoff, 4500},
    {kAmpAttack, 900}, {kAmpRelease, 1800}, {kReverbAmount, 0.45}};
// 11
constexpr Setting kWideSawSettings[] = {
    {kOsc1Position, 2}, {kOsc1Unison, 4}, {kOsc1Spread, 22}, {kOsc1Width, 0.9},
    {kAmpAttack, 300}, {kAmpRelease, 900}, {kReverbAmount, 0.25}};
// 12
constexpr Setting kGlassPadSettings[] = {
    {kOsc1Position, 0.3}, {kOsc2Enabled, 1}, {kOsc2Mode, 0}, {kOsc2Coarse, 19},
    {kOsc2Level, -15}, {kFilterCutoff, 7000}, {kAmpAttack, 400}, {kAmpRelease, 1500},
    {kReverbAmount, 0.35}, {kReverbTone, 0.8}};
// 13
constexpr Setting kLowCloudSettings[] = {
    {kOsc1Position, 1.5}, {kOsc1Unison, 2}, {kOsc1Spread, 8}, {kSubEnabled, 1},
    {kSubLevel, -16}, {kFilterCutoff, 900}, {kAmpAttack, 1200}, {kAmpRelease, 2000},
    {kReverbAmount, 0.4}, {kReverbDecay, 0.7}};
// 14
constexpr Setting kSlowTideSettings[] = {
    {kOsc1Position, 2.2}, {kFilterCutoff, 1500}, {kFilterQ, 2.5}, {kLfo1Shape, 1},
    {kLfo1Rate, 0.12}, {kLfo1Depth, 0.6}, {kAmpAttack, 800}, {kAmpRelease, 1600},
    {kReverbAmount, 0.35}, {kReverbDecay, 0.8}};
// 15
constexpr Setting kHollowPadSettings[] = {
    {kOsc1Position, 3}, {kOsc1Width, 0.6}, {kOsc2Enabled, 1}, {kOsc2Position, 3},
    {kOsc2Fine, -8}, {kOsc2Level, -6}, {kFilterMode, 1}, {kFilterCutoff, 1800},
    {kFilterQ, 1.8}, {kAmpAttack, 500}, {kAmpRelease, 1400}, {kReverbAmount, 0.3}};
// 16
constexpr Setting kStringLayerSettings[] = {
    {kOsc1Position, 2}, {kOsc1Unison, 3}, {kOsc1Spread, 10}, {kOsc2Enabled, 1},
    {kOsc2Position, 2}, {kOsc2Coarse, 12}, {kOsc2Level, -14}, {kFilterCutoff, 3500},
    {kAmpAttack, 250}, {kAmpSustain, 0.85}, {kAmpRelease, 700}, {kReverbAmount, 0.3},
    {kLfo1Depth, 0.1}};
// 17
constexpr Setting kClearLeadSettings[] = {
    {kOsc1Position, 1}, {kFilterCutoff, 5000}, {kAmpAttack, 8}, {kAmpSustain, 0.8},
    {kAmpRelease, 180}, {kVoiceMode, 1}, {kVoiceGlideMs, 40}};
// 18
constexpr Setting kSingingLeadSettings[] = {
    {kOsc1Position, 1.6}, {kVoiceMode, 2}, {kVoiceGlideMs, 80}, {kFilterCutoff, 3000},
    {kFilterQ, 2}, {kLfo1Rate, 5.5}, {kLfo1Depth, 0.15}, {kAmpAttack, 20}};
// 19
constexpr Setting kSquareLeadSettings[] = {
    {kOsc1Position, 3}, {kFilterCutoff, 4000}, {kAmpSustain, 0.9}, {kAmpRelease, 150},
    {kVoiceMode, 1}, {kOutputLevel, -8}};
// 20
constexpr Setting kWideLeadSettings[] = {
    {kOsc1Position, 2}, {kOsc1Unison, 3}, {kOsc1Spread, 15}, {kOsc1Width, 1},
    {kFilterCutoff, 4500}, {kVoiceMode, 1}, {kAmpRelease, 300}, {kReverbAmount, 0.2}};
// 21
constexpr Setting kFluteLeadSettings[] = {
    {kOsc1Mode, 0}, {kNoiseEnabled, 1}, {kNoiseLevel, -28}, {kFilterCutoff, 3000},
    {kAmpAttack, 60}, {kAmpSustain, 0.85}, {kAmpRelease, 200}, {kLfo1Rate, 4.5},
    {kLfo1Depth, 0.1}};
// 22
constexpr Setting kFifthLeadSettings[] = {
    {kOsc1Position, 2}, {kOsc2Enabled, 1}, {kOsc2Position, 2}, {kOsc2Coarse, 7},
    {kOsc2Level, -4}, {kFilterCutoff, 3500}, {kVoiceMode, 1}, {kAmpSustain, 0.85},
    {kAmpRelease, 200}};
// 23
constexpr Setting kSoftBrassSettings[] = {
    {kOsc1Position, 2}, {kOsc2Enabled, 1}, {kOsc2Position, 2}, {kOsc2Fine, 6},
    {kOsc2Level, -6}, {kFilterCutoff, 1200}, {kEnvAttack, 60}, {kEnvDecay, 400},
    {kEnvSustain, 0.4}, {kAmpAttack, 40}, {kAmpRelease, 220}};
// 24
constexpr Setting kThinReedSettings[] = {
    {kOsc1Position, 3}, {kOsc1Width, 0.2}, {kFilterMode, 1}, {kFilterCutoff, 2500},
    {kFilterQ, 2.2}, {kAmpAttack, 15}, {kAmpSustain, 0.8}, {kAmpRelease, 120}};
// 25
constexpr Setting kSoftKeysSettings[] = {
    {kOsc1Position, 0.6}, {kOsc2Enabled, 1}, {kOsc2Mode, 0}, {kOsc2Coarse, 12},
    {kOsc2Level, -14}, {kFilterCutoff, 3000}, {kAmpAttack, 2}, {kAmpDecay, 1200},
    {kAmpSustain, 0.25}, {kAmpRelease, 400}, {kReverbAmount, 0.2}};
// 26
constexpr Setting kBellKeysSettings[] = {
    {kOsc1Mode, 0}, {kOsc2Enabled, 1}, {kOsc2Mode, 0}, {kOsc2Coarse, 24},
    {kOsc2Fine, 5}, {kOsc2Level, -10}, {kAmpAttack, 1}, {kAmpDecay, 1800},
    {kAmpSustain, 0}, {kAmpRelease, 1200}, {kReverbAmount, 0.3}};
// 27
constexpr Setting kWoodPluckSettings[] = {
    {kOsc1Position, 1}, {kFilterCutoff, 1800}, {kFilterQ, 1.5}, {kAmpAttack, 0.5},
    {kAmpDecay, 260}, {kAmpSustain, 0}, {kAmpRelease, 150}, {kFilterKeyTrack, 0.6}};
// 28
constexpr Setting kBrightPluckSettings[] = {
    {kOsc1Position, 2}, {kFilterCutoff, 8000}, {kAmpAttack, 0.3}, {kAmpDecay, 320},
    {kAmpSustain, 0}, {kAmpRelease, 200}, {kReverbAmount, 0.15}};
// 29
constexpr Setting kMusicBoxSettings[] = {
    {kOsc1Mode, 0}, {kOsc2Enabled, 1}, {kOsc2Mode, 0}, {kOsc2Coarse, 12},
    {kOsc2Level, -9}, {kAmpAttack, 0.3}, {kAmpDecay, 900}, {kAmpSustain, 0},
    {kAmpRelease, 800}, {kFilterCutoff, 9000}, {kReverbAmount, 0.35}, {kReverbDecay, 0.6},
    {kReverbPredelay, 20}};
// 30
constexpr Setting kHollowKeysSettings[] = {
    {kOsc1Position, 3}, {kOsc1Width, 0.5}, {kFilterCutoff, 2000}, {kAmpDecay, 900},
    {kAmpSustain, 0.4}, {kAmpRelease, 300}, {kReverbAmount, 0.15}};
// 31
constexpr Setting kWidePluckSettings[] = {
    {kOsc1Position, 2}, {kOsc1Unison, 2}, {kOsc1Spread, 14}, {kOsc1Width, 0.8},
    {kFilterCutoff, 4000}, {kAmpAttack, 0.5}, {kAmpDecay, 400}, {kAmpSustain, 0},
    {kAmpRelease, 300}, {kReverbAmount, 0.25}};
// 32
constexpr Setting kOrganKeysSettings[] = {
    {kOsc1Mode, 0}, {kOsc2Enabled, 1}, {kOsc2Mode, 0}, {kOsc2Coarse, 12},
    {kOsc2Level, -6}, {kSubEnabled, 1}, {kSubLevel, -8}, {kAmpAttack, 3},
    {kAmpSustain, 1}, {kAmpRelease, 60}, {kFilterEnabled, 0}, {kReverbAmount, 0.15}};
// 33
constexpr Setting kFifthCloudSettings[] = {
    {kOsc1Position, 1.5}, {kOsc1Unison, 2}, {kOsc1Spread, 10}, {kOsc2Enabled, 1},
    {kOsc2Position, 1.5}, {kOsc2Coarse, 7}, {kOsc2Level, -6}, {kFilterCutoff, 2600},
    {kAmpAttack, 1000}, {kAmpRelease, 2500}, {kReverbAmount, 0.5}, {kReverbDecay, 0.8}};
// 34
constexpr Setting kNightAirSettings[] = {
    {kOsc1Position, 0.5}, {kNoiseEnabled, 1}, {kNoiseLevel, -20}, {kFilterMode, 1},
    {kFilterCutoff, 1200}, {kFilterQ, 3}, {kAmpAttack, 1500}, {kAmpRelease, 3000},
    {kReverbAmount, 0.6}};
// 35
constexpr Setting kShimmerLayerSettings[] = {
    {kOsc1Position, 0.2}, {kOsc2Enabled, 1}, {kOsc2Coarse, 12}, {kOsc2Position, 0.8},
    {kOsc2Level, -10}, {kFilterCutoff, 9000}, {kAmpAttack, 700}, {kAmpRelease, 2500},
    {kReverbAmount, 0.55}, {kReverbTone, 0.9}};
// 36
constexpr Setting kPulseChordsSettings[] = {
    {kOsc1Position, 3}, {kOsc1Width, 0.4}, {kFilterCutoff, 2000}, {kLfo1Sync, 1},
    {kLfo1Division, 1}, {kLfo1Shape, 3}, {kLfo1Depth, 0.5}, {kAmpAttack, 20},
    {kAmpRelease, 300}, {kReverbAmount, 0.2}};
// 37
constexpr Setting kLowHorizonSettings[] = {
    {kOsc1Position, 2.5}, {kSubEnabled, 1}, {kSubLevel, -10}, {kSubOctave, -2},
    {kFilterCutoff, 700}, {kFilterQ, 1.6}, {kAmpAttack, 1500}, {kAmpRelease, 3000},
    {kReverbAmount, 0.45}, {kReverbDecay, 0.75}};
// 38
constexpr Setting kPaperChoirSettings[] = {
    {kOsc1Position, 1.2}, {kOsc1Unison, 4}, {kOsc1Spread, 9}, {kNoiseEnabled, 1},
    {kNoiseLevel, -32}, {kFilterMode, 1}, {kFilterCutoff, 1400}, {kFilterQ, 2.5},
    {kAmpAttack, 500}, {kAmpRelease, 1500}, {kLfo1Rate, 0.3}, {kLfo1Depth, 0.2},
    {kReverbAmount, 0.4}};
// 39
constexpr Setting kRisingStepsSettings[] = {
    {kOsc1Position, 2}, {kFilterCutoff, 2400}, {kFilterQ, 1.8}, {kAmpAttack, 2},
    {kAmpDecay, 250}, {kAmpSustain, 0.2}, {kAmpRelease, 150}, {kSequenceEnabled, 1},
    {kReverbAmount, 0.15}};
// 40
constexpr Setting kSoftStepsSettings[] = {
    {kOsc1Position, 1}, {kFilterCutoff, 2800}, {kAmpAttack, 6}, {kAmpDecay, 380},
    {kAmpSustain, 0}, {kAmpRelease, 200}, {kReverbAmount, 0.18}, {kSequenceEnabled, 1},
    {kSequenceDivision, 1}, {kSequenceSwing, 0.12}, {kSequenceFallbackBpm, 96}};
// 41
constexpr Setting kAcousticPluckSettings[] = {
    {kOsc1Position, 1.4}, {kOsc2Enabled, 1}, {kOsc2Position, 2}, {kOsc2Fine, 4},
    {kOsc2Level, -12}, {kNoiseEnabled, 1}, {kNoiseLevel, -34}, {kFilterCutoff, 1800},
    {kFilterKeyTrack, 0.5}, {kEnvAttack, 0.1}, {kEnvDecay, 90}, {kEnvRelease, 70},
    {kAmpAttack, 0.3}, {kAmpDecay, 700}, {kAmpSustain, 0}, {kAmpRelease, 250},
    {kReverbAmount, 0.15}};
// Each route gives source, target, amount and an enabled flag. The envelope decays in 90 ms while
// the amplifier takes 700, so the bright attack is gone long before the note is; velocity adds a
// smaller share, so harder playing is brighter.
constexpr Route kAcousticPluckRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.25, true}, {kVelocity, kFilterCutoff, 0.12, true}};
// 42
constexpr Setting kMutedGuitarSettings[] = {
    {kOsc1Position, 1.8}, {kFilterCutoff, 1200}, {kFilterQ, 1.2}, {kFilterKeyTrack, 0.4},
    {kEnvAttack, 0.1}, {kEnvDecay, 60}, {kEnvSustain, 0}, {kEnvRelease, 50},
    {kAmpAttack, 0.3}, {kAmpDecay, 180}, {kAmpSustain, 0}, {kAmpRelease, 60},
    {kNoiseEnabled, 1}, {kNoiseLevel, -36}, {kAmpVelocity, 1}};
// Slightly stronger amounts than Acoustic Pluck, but with an envelope decay of 60 ms and a cutoff
// of 1200, so the brightness is just a short click at the start.
constexpr Route kMutedGuitarRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.3, true}, {kVelocity, kFilterCutoff, 0.15, true}};
// 43
constexpr Setting kPowerGuitarSettings[] = {
    {kOsc1Position, 2.4}, {kOsc1Unison, 2}, {kOsc1Spread, 6}, {kOsc2Enabled, 1},
    {kOsc2Position, 2.4}, {kOsc2Coarse, 7}, {kOsc2Level, -5}, {kFilterCutoff, 2500},
    {kFilterQ, 1.3}, {kEnvDecay, 300}, {kEnvSustain, 0.3}, {kAmpAttack, 1},
    {kAmpSustain, 0.85}, {kAmpRelease, 200}, {kVoiceMode, 1}};
// The envelope sustains at 0.3, so some of the added brightness stays for as long as the chord is
// held instead of vanishing after the attack.
constexpr Route kPowerGuitarRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.2, true}, {kVelocity, kFilterCutoff, 0.1, true}};
// 44
constexpr Setting kRazorGuitarSettings[] = {
    {kOsc1Position, 2.8}, {kOsc1Unison, 3}, {kOsc1Spread, 12}, {kOsc2Enabled, 1},
    {kOsc2Position, 3}, {kOsc2Fine, -10}, {kOsc2Level, -4}, {kFilterCutoff, 3200},
    {kFilterQ, 2.4}, {kEnvAttack, 0.1}, {kEnvDecay, 220}, {kEnvSustain, 0.2},
    {kAmpAttack, 0.5}, {kAmpSustain, 0.8}, {kAmpRelease, 150}, {kOutputLevel, -8},
    {kVoiceMode, 1}, {kReverbAmount, 0.1}};
// One strong envelope route and none for velocity. Together with a resonance of 2.4 it gives the
// filter bite at the start of each note.
constexpr Route kRazorGuitarRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.35, true}};
// 45
constexpr Setting kTekkDonkSettings[] = {
    {kOsc1Mode, 0}, {kOsc1Coarse, 12}, {kOsc2Enabled, 1}, {kOsc2Mode, 0},
    {kOsc2Coarse, 19}, {kOsc2Level, -10}, {kFilterCutoff, 1500}, {kFilterQ, 4},
    {kEnvAttack, 0.1}, {kEnvDecay, 80}, {kEnvSustain, 0}, {kAmpAttack, 0.1},
    {kAmpDecay, 150}, {kAmpSustain, 0}, {kAmpRelease, 60}, {kOutputLevel, -4}};
// The envelope falls in 80 ms and the amplifier in 150, both to 0. The quick closing of a resonant
// filter over sine-like tones makes the hollow knock.
constexpr Route kTekkDonkRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.4, true}, {kVelocity, kFilterCutoff, 0.15, true}};
// 46
constexpr Setting kHardTekkBassSettings[] = {
    {kOsc1Position, 2.7}, {kOsc1Unison, 2}, {kOsc1Spread, 8}, {kSubEnabled, 1},
    {kSubLevel, -8}, {kFilterCutoff, 900}, {kFilterQ, 3.5}, {kEnvAttack, 0.1},
    {kEnvDecay, 140}, {kEnvSustain, 0.1}, {kAmpAttack, 0.2}, {kAmpDecay, 220},
    {kAmpSustain, 0.5}, {kAmpRelease, 70}, {kVoiceMode, 1}, {kOutputLevel, -4},
    {kDuckingEnabled, 1}};
// The envelope drops to 0.1 in 140 ms while the amplifier holds 0.5, so a long note opens with a
// punch and continues as a dark body.
constexpr Route kHardTekkBassRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.35, true}};
// 47
constexpr Setting kGabberReeseSettings[] = {
    {kOsc1Position, 2}, {kOsc1Unison, 4}, {kOsc1Spread, 25}, {kOsc1Width, 0.7},
    {kOsc2Enabled, 1}, {kOsc2Position, 2}, {kOsc2Fine, -18}, {kOsc2Level, -3},
    {kFilterCutoff, 1600}, {kFilterQ, 2}, {kLfo1Rate, 0.5}, {kLfo1Depth, 0.35},
    {kAmpAttack, 2}, {kAmpSustain, 0.9}, {kAmpRelease, 120}, {kVoiceMode, 1},
    {kOutputLevel, -8}, {kSubEnabled, 1}};
// 48
constexpr Setting kGabberStabSettings[] = {
    {kOsc1Position, 2.5}, {kOsc1Unison, 3}, {kOsc1Spread, 18}, {kOsc2Enabled, 1},
    {kOsc2Position, 2.5}, {kOsc2Coarse, 12}, {kOsc2Level, -6}, {kFilterCutoff, 2000},
    {kFilterQ, 2.8}, {kEnvAttack, 0.1}, {kEnvDecay, 200}, {kEnvSustain, 0},
    {kAmpAttack, 0.3}, {kAmpDecay, 350}, {kAmpSustain, 0}, {kAmpRelease, 180}};
// A large amount for a short stab: the filter closes over 200 ms inside an amplifier decay of 350,
// so the tail is darker than the hit.
constexpr Route kGabberStabRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.45, true}};
// 49
constexpr Setting kAcidBiteSettings[] = {
    {kOsc1Position, 2}, {kFilterCutoff, 500}, {kFilterQ, 8}, {kEnvAttack, 0.1},
    {kEnvDecay, 180}, {kEnvSustain, 0}, {kAmpSustain, 0.8}, {kAmpRelease, 80},
    {kVoiceMode, 2}, {kVoiceGlideMs, 60}, {kOutputLevel, -7}, {kFilterKeyTrack, 0.3}};
// Starts from a cutoff of only 500, so the envelope has a wide range to sweep. The velocity route
// is what makes the accents in the description work: harder notes open the filter further.
constexpr Route kAcidBiteRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.55, true}, {kVelocity, kFilterCutoff, 0.2, true}};
// 50
constexpr Setting kSirenLeadSettings[] = {
    {kOsc1Position, 3}, {kOsc1Unison, 2}, {kOsc1Spread, 10}, {kOsc2Enabled, 1},
    {kOsc2Position, 2}, {kOsc2Coarse, 12}, {kOsc2Level, -8}, {kFilterCutoff, 3000},
    {kFilterQ, 3}, {kLfo1Shape, 1}, {kLfo1Rate, 3}, {kLfo1Depth, 0.5},
    {kVoiceMode, 2}, {kVoiceGlideMs, 250}, {kAmpSustain, 0.9}, {kAmpRelease, 300},
    {kOutputLevel, -8}};
// The LFO takes the place of the envelope here. At a rate of 3 Hz it moves the cutoff up and down
// about three times a second for as long as the note lasts.
constexpr Route kSirenLeadRoutes[] = {{kLfo1, kFilterCutoff, 0.4, true}};
// 51
constexpr Setting kTekkStepsSettings[] = {
    {kOsc1Position, 2.6}, {kFilterCutoff, 1200}, {kFilterQ, 4}, {kEnvAttack, 0.1},
    {kEnvDecay, 120}, {kEnvSustain, 0}, {kAmpAttack, 0.2}, {kAmpDecay, 200},
    {kAmpSustain, 0.2}, {kAmpRelease, 60}, {kSequenceEnabled, 1}, {kSequenceDivision, 2},
    {kSequenceFallbackBpm, 160}, {kOutputLevel, -5}};
// The envelope closes fully in 120 ms, so each step gets its own filter stroke even though the
// amplifier sustains at 0.2.
constexpr Route kTekkStepsRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.4, true}};
// Sixteen steps made of one four-step cell repeated four times. The second number is the offset in
// semitones, so the third step of each cell jumps an octave. Each cell opens with a 0 entry, which
// leaves the downbeat free for a kick. With sixteenth notes at 160 BPM a step lasts 60000 / 160 /
// 4 = 93.75 ms and the whole pattern 1.5 seconds.
constexpr Step kTekkStepsPattern[] = {
    {0, 0, 90, 0, 0.5}, {1, 0, 110, 0, 0.5}, {1, 12, 90, 0, 0.4}, {1, 0, 100, 0, 0.5},
    {0, 0, 90, 0, 0.5}, {1, 0, 110, 0, 0.5}, {1, 12, 90, 0, 0.4}, {1, 0, 100, 0, 0.5},
    {0, 0, 90, 0, 0.5}, {1, 0, 110, 0, 0.5}, {1, 12, 90, 0, 0.4}, {1, 0, 100, 0, 0.5},
    {0, 0, 90, 0, 0.5}, {1, 0, 110, 0, 0.5}, {1, 12, 90, 0, 0.4}, {1, 0, 100, 0, 0.5},
};
// 52
constexpr Setting kGabberStepsSettings[] = {
    {kOsc1Position, 2.4}, {kOsc1Unison, 2}, {kOsc1Spread, 12}, {kOsc2Enabled, 1},
    {kOsc2Position, 2.4}, {kOsc2Coarse, 12}, {kOsc2Level, -8}, {kFilterCutoff, 1800},
    {kFilterQ, 3}, {kEnvDecay, 150}, {kEnvSustain, 0}, {kAmpAttack, 0.2},
    {kAmpDecay, 250}, {kAmpSustain, 0.1}, {kSequenceEnabled, 1}, {kSequenceFallbackBpm, 180},
    {kOutputLevel, -6}};
// Same amount as Gabber Stab with a shorter decay of 150 and a sustain of 0, so the filter has
// mostly closed again before the next step.
constexpr Route kGabberStepsRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.45, true}};
// No step is left out: all sixteen begin with 1. The first and third rows are equal, the second
// swaps in a fifth (7), and the last climbs 3, 5, 7, 12 to lead back to the start. The first step
// of each row has the accent of 120.
constexpr Step kGabberStepsPattern[] = {
    {1, 0, 120, 0, 0.4}, {1, 0, 100, 0, 0.4}, {1, 12, 110, 0, 0.4}, {1, 0, 100, 0, 0.4},
    {1, 0, 120, 0, 0.4}, {1, 7, 100, 0, 0.4}, {1, 0, 100, 0, 0.4}, {1, 12, 110, 0, 0.4},
    {1, 0, 120, 0, 0.4}, {1, 0, 100, 0, 0.4}, {1, 12, 110, 0, 0.4}, {1, 0, 100, 0, 0.4},
    {1, 3, 120, 0, 0.4}, {1, 5, 105, 0, 0.4}, {1, 7, 110, 0, 0.4}, {1, 12, 120, 0, 0.4},
};
// 53
constexpr Setting kGabberKickSettings[] = {
    {kOsc1Mode, 0}, {kOsc1Coarse, -24}, {kAmpAttack, 0.1}, {kAmpDecay, 300},
    {kAmpSustain, 0}, {kAmpRelease, 90}, {kFilterCutoff, 3000}, {kOutputLevel, -3}};
// 54
constexpr Setting kGabberCrusherSettings[] = {
    {kOsc1Position, 2.8}, {kOsc1Coarse, -24}, {kOsc1Unison, 2}, {kOsc1Spread, 5},
    {kSubEnabled, 1}, {kSubLevel, -4}, {kFilterCutoff, 2500}, {kFilterQ, 5},
    {kAmpAttack, 0.1}, {kAmpDecay, 380}, {kAmpSustain, 0}, {kAmpRelease, 100},
    {kOutputLevel, -4}};
// 55
constexpr Setting kTekkKickSettings[] = {
    {kOsc1Mode, 0}, {kOsc1Coarse, -19}, {kAmpAttack, 0.1}, {kAmpDecay, 220},
    {kAmpSustain, 0}, {kAmpRelease, 70}, {kFilterCutoff, 2000}, {kOutputLevel, -3}};
// 56
constexpr Setting kGabberKickStepsSettings[] = {
    {kOsc1Position, 1.7}, {kOsc1Coarse, -15}, {kFilterCutoff, 6000}, {kAmpAttack, 0.1},
    {kAmpDecay, 260}, {kAmpSustain, 0}, {kAmpRelease, 80}, {kOutputLevel, -3},
    {kSequenceEnabled, 1}, {kSequenceFallbackBpm, 190}, {kSequenceDivision, 0}};
// The same note on each step, with the third number cycling through 127, 118, 123, 118 so that the
// repeated kick does not sound mechanical. At 190 BPM a quarter-note step lasts about 316 ms,
// longer than the amplifier decay of 260, so one kick has died away before the next begins.
constexpr Step kGabberKickStepsPattern[] = {
    {1, 0, 127, 0, 0.85}, {1, 0, 118, 0, 0.85}, {1, 0, 123, 0, 0.85}, {1, 0, 118, 0, 0.85},
    {1, 0, 127, 0, 0.85}, {1, 0, 118, 0, 0.85}, {1, 0, 123, 0, 0.85}, {1, 0, 118, 0, 0.85},
    {1, 0, 127, 0, 0.85}, {1, 0, 118, 0, 0.85}, {1, 0, 123, 0, 0.85}, {1, 0, 118, 0, 0.85},
    {1, 0, 127, 0, 0.85}, {1, 0, 118, 0, 0.85}, {1, 0, 123, 0, 0.85}, {1, 0, 118, 0, 0.85},
};
// 57
constexpr Setting kDnbReeseSettings[] = {
    {kOsc1Position, 2}, {kOsc1Unison, 4}, {kOsc1Spread, 20}, {kOsc1Width, 0.6},
    {kOsc2Enabled, 1}, {kOsc2Position, 2}, {kOsc2Fine, -14}, {kOsc2Level, -3},
    {kSubEnabled, 1}, {kSubLevel, -8}, {kFilterCutoff, 1100}, {kFilterQ, 1.8},
    {kLfo1Rate, 0.4}, {kLfo1Depth, 0.4}, {kAmpAttack, 3}, {kAmpSustain, 0.95},
    {kAmpRelease, 150}, {kVoiceMode, 1}, {kOutputLevel, -8}};
// 58
constexpr Setting kDnbSubCrusherSettings[] = {
    {kOsc1Mode, 0}, {kSubEnabled, 1}, {kSubLevel, -6}, {kFilterCutoff, 400},
    {kFilterQ, 1.2}, {kAmpAttack, 2}, {kAmpSustain, 1}, {kAmpRelease, 90},
    {kVoiceMode, 2}, {kVoiceGlideMs, 70}, {kOutputLevel, -4}, {kDuckingEnabled, 1}};
// 59
constexpr Setting kDnbRipperSettings[] = {
    {kOsc1Position, 2.8}, {kOsc1Unison, 3}, {kOsc1Spread, 16}, {kOsc2Enabled, 1},
    {kOsc2Position, 3}, {kOsc2Coarse, 12}, {kOsc2Level, -7}, {kFilterMode, 1},
    {kFilterCutoff, 1400}, {kFilterQ, 4.5}, {kEnvAttack, 0.1}, {kEnvDecay, 260},
    {kEnvSustain, 0.15}, {kAmpAttack, 0.5}, {kAmpSustain, 0.85}, {kAmpRelease, 120},
    {kVoiceMode, 1}, {kOutputLevel, -8}, {kLfo1Depth, 0.2}};
// The envelope sweeps a resonant band-pass filter and then rests at 0.15, while the amplifier
// holds 0.85. Short notes therefore carry mainly the sweep and long ones the steady tone behind
// it.
constexpr Route kDnbRipperRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.5, true}};
// 60
constexpr Setting kDnbBreakStepsSettings[] = {
    {kOsc1Position, 2.2}, {kSubEnabled, 1}, {kSubLevel, -10}, {kFilterCutoff, 1500},
    {kFilterQ, 2.5}, {kEnvDecay, 140}, {kAmpAttack, 0.3}, {kAmpDecay, 240},
    {kAmpSustain, 0.3}, {kAmpRelease, 80}, {kSequenceEnabled, 1}, {kSequenceDivision, 2},
    {kSequenceSwing, 0.08}, {kSequenceFallbackBpm, 174}, {kOutputLevel, -5}, {kVoiceMode, 1}};
// The only list here whose single route is velocity. Differences in velocity change the brightness
// as well as the loudness, which gives the line its accents.
constexpr Route kDnbBreakStepsRoutes[] = {{kVelocity, kFilterCutoff, 0.3, true}};
// A syncopated line with seven 0 entries. The two entries that begin with 2 keep the offset of the
// step before them, 0 and -2, so keep each such pair together when editing. The offsets -5, 7 and
// -2 move around the held note. With sixteenth notes at 174 BPM a step lasts about 86 ms before
// swing.
constexpr Step kDnbBreakStepsPattern[] = {
    {1, 0, 127, 0, 0.7}, {2, 0, 100, 0, 0.7}, {0, 0, 90, 0, 0.5}, {1, 0, 96, 0, 0.4},
    {0, 0, 90, 0, 0.5}, {0, 0, 90, 0, 0.5}, {1, -5, 110, 0, 0.5}, {0, 0, 90, 0, 0.5},
    {1, 0, 120, 0, 0.6}, {0, 0, 90, 0, 0.5}, {1, 7, 96, 0, 0.4}, {1, 0, 100, 0, 0.4},
    {0, 0, 90, 0, 0.5}, {1, -2, 110, 0, 0.5}, {2, -2, 100, 0, 0.9}, {0, 0, 90, 0, 0.5},
};
// 61
constexpr Setting kDrivenGuitarSettings[] = {
    {kOsc1Position, 2.6}, {kOsc1Unison, 2}, {kOsc1Spread, 7}, {kOsc2Enabled, 1},
    {kOsc2Position, 2.8}, {kOsc2Coarse, 7}, {kOsc2Level, -6}, {kFilterCutoff, 2800},
    {kFilterQ, 1.6}, {kEnvDecay, 350}, {kAmpAttack, 1}, {kAmpSustain, 0.85},
    {kAmpRelease, 220}, {kOutputLevel, -8}};
// A moderate amount with a fairly slow envelope decay of 350, so the pick attack is bright and
// settles gradually into the sustained chord.
constexpr Route kDrivenGuitarRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.3, true}};
// 62
constexpr Setting kDeepWobbleSettings[] = {
    {kOsc1Position, 2.3}, {kOsc1Unison, 2}, {kOsc1Spread, 10}, {kSubEnabled, 1},
    {kSubLevel, -6}, {kFilterCutoff, 500}, {kFilterQ, 4}, {kLfo1Shape, 0},
    {kLfo1Rate, 1.4}, {kLfo1Depth, 0.8}, {kMacro2, 0.7}, {kAmpSustain, 0.95},
    {kAmpRelease, 120}, {kVoiceMode, 1}, {kOutputLevel, -8}};
// The wobble itself: a free-running LFO at 1.4 Hz, about 0.7 seconds per cycle, sweeps a resonant
// filter that starts at 500. The LFO depth of 0.8 also scales the movement.
constexpr Route kDeepWobbleRoutes[] = {{kLfo1, kFilterCutoff, 0.3, true}};
// 63
constexpr Setting kWobbleGrinderSettings[] = {
    {kOsc1Position, 2.8}, {kOsc1Unison, 3}, {kOsc1Spread, 14}, {kOsc2Enabled, 1},
    {kOsc2Position, 3}, {kOsc2Fine, 9}, {kOsc2Level, -5}, {kSubEnabled, 1},
    {kSubLevel, -8}, {kFilterCutoff, 700}, {kFilterQ, 5}, {kLfo1Shape, 3},
    {kLfo1Sync, 1}, {kLfo1Division, 1}, {kLfo1Depth, 0.9}, {kAmpSustain, 0.95},
    {kVoiceMode, 1}, {kOutputLevel, -9}};
// Stronger than Deep Wobble in both amount and LFO depth (0.45 and 0.9 against 0.3 and 0.8), and
// locked to the tempo by the sync settings above.
constexpr Route kWobbleGrinderRoutes[] = {{kLfo1, kFilterCutoff, 0.45, true}};
// 64
constexpr Setting kDubstepShotSettings[] = {
    {kOsc1Position, 2.5}, {kOsc1Unison, 4}, {kOsc1Spread, 20}, {kOsc2Enabled, 1},
    {kOsc2Position, 3}, {kOsc2Coarse, -12}, {kOsc2Level, -4}, {kFilterCutoff, 900},
    {kFilterQ, 3.5}, {kEnvAttack, 0.1}, {kEnvDecay, 400}, {kEnvSustain, 0},
    {kAmpAttack, 0.2}, {kAmpDecay, 600}, {kAmpSustain, 0}, {kOutputLevel, -8}};
// The largest amount in this file. The envelope falls to 0 in 400 ms and the amplifier in 600, so
// the hit opens wide, closes, and ends with a dark tail.
constexpr Route kDubstepShotRoutes[] = {{kNoteEnvelope, kFilterCutoff, 0.6, true}};

}  // namespace

// The table that ties it all together: id, name, category, description, settings, routes, pattern
// and sound bank, in that order. The entries follow the numbering of the lists above. An empty
// pair of braces means that the sound brings no routes or no pattern of its own; Rising Steps and
// Soft Steps enable the sequencer and still bring no pattern. The first 52 entries use the main
// bank, the next four the kick bank and the last eight the driven bank. More entries than
// kFactoryCount would not compile, but fewer would leave blank sounds at the end.
const FactorySound sounds[kFactoryCount] = {
    {ZS_VENDOR_DOMAIN ".synth.round-bass", "Round Bass", "Bass",
     "A soft, deep bass for simple lines. Try the lower two octaves.",
     kRoundBassSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.rubber-bass", "Rubber Bass", "Bass",
     "A bouncy, rounded bass with a springy resonant filter. Good for short, funky notes.",
     kRubberBassSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.saw-bass", "Saw Bass", "Bass",
     "Two slightly detuned saw waves through a low-pass filter. A solid, bright bass for driving lines.",
     kSawBassSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.soft-square", "Soft Square Bass", "Bass",
     "A gentle square-wave bass with the edges filtered away. Sits under a mix without crowding it.",
     kSoftSquareSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.octave-bass", "Octave Bass", "Bass",
     "A saw wave doubled an octave below by a pure tone. Full low end for simple bass lines.",
     kOctaveBassSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.glide-bass", "Glide Bass", "Bass",
     "A legato bass that slides between overlapping notes. Play connected lines to hear the glide.",
     kGlideBassSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.picked-bass", "Picked Bass", "Bass",
     "A short, plucked attack that settles into a soft tail, like a picked electric bass.",
     kPickedBassSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.deep-pulse", "Deep Pulse", "Bass",
     "A dark, slowly breathing bass with a sub oscillator underneath. Hold long notes to hear it move.",
     kDeepPulseSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.warm-pad", "Warm Pad", "Pad",
     "A warm, soft pad of detuned saws. Slow attack and release for chords that fade in and out.",
     kWarmPadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.air-pad", "Air Pad", "Pad",
     "A light, breathy pad with a touch of noise. Best in the upper register.",
     kAirPadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.wide-saw", "Wide Saw Pad", "Pad",
     "A big, wide stack of saw waves. Open chords fill the stereo field.",
     kWideSawSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.glass-pad", "Glass Pad", "Pad",
     "A clear, glassy pad with a quiet bell-like overtone. Shines on high, sparse chords.",
     kGlassPadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.low-cloud", "Low Cloud", "Pad",
     "A dark, soft pad for low chords. Slow to rise and slow to fade.",
     kLowCloudSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.slow-tide", "Slow Tide", "Pad",
     "A pad whose filter opens and closes slowly like a tide. Hold chords for several bars.",
     kSlowTideSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.hollow-pad", "Hollow Pad", "Pad",
     "A hollow, square-wave pad through a band-pass filter. A soft, woody colour for chords.",
     kHollowPadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.string-layer", "String Layer", "Pad",
     "An ensemble of bowed-sounding saws. Layer it under piano or guitar parts.",
     kStringLayerSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.clear-lead", "Clear Lead", "Lead",
     "A clean, simple mono lead. Cuts through without harshness.",
     kClearLeadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.singing-lead", "Singing Lead", "Lead",
     "A smooth legato lead with a gently moving filter. Turn up Movement for more motion.",
     kSingingLeadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.square-lead", "Square Lead", "Lead",
     "A classic square-wave lead for melodies and hooks.",
     kSquareLeadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.wide-lead", "Wide Lead", "Lead",
     "A detuned, stereo-wide saw lead. Big enough for a chorus hook.",
     kWideLeadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.flute-lead", "Flute Lead", "Lead",
     "A breathy, pure-toned lead with a soft attack, in the spirit of a flute.",
     kFluteLeadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.fifth-lead", "Fifth Lead", "Lead",
     "Two saws a fifth apart in one voice. Single notes sound like power chords.",
     kFifthLeadSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.soft-brass", "Soft Brass", "Lead",
     "A mellow brass section with a slow swell. Play chords with a firm touch.",
     kSoftBrassSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.thin-reed", "Thin Reed", "Lead",
     "A narrow, nasal reed tone for melodies in the middle register.",
     kThinReedSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.soft-keys", "Soft Keys", "Keys",
     "A soft electric-piano style tone that fades while held. Good for gentle chords.",
     kSoftKeysSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.bell-keys", "Bell Keys", "Keys",
     "Bright bell tones with a long ring. Leave space between the notes.",
     kBellKeysSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.wood-pluck", "Wood Pluck", "Pluck",
     "A short, woody pluck, like a marimba bar. Works well for fast patterns.",
     kWoodPluckSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.bright-pluck", "Bright Pluck", "Pluck",
     "A bright, snappy saw pluck for arpeggios and riffs.",
     kBrightPluckSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.music-box", "Music Box", "Keys",
     "A delicate, chiming music-box tone. Play high and slow.",
     kMusicBoxSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.hollow-keys", "Hollow Keys", "Keys",
     "A hollow, organ-like key sound with a soft decay.",
     kHollowKeysSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.wide-pluck", "Wide Pluck", "Pluck",
     "A detuned, wide pluck that spreads across the stereo field.",
     kWidePluckSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.organ-keys", "Organ Keys", "Keys",
     "A simple organ of pure tones stacked in octaves. Notes sound as long as they are held.",
     kOrganKeysSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.fifth-cloud", "Fifth Cloud", "Texture",
     "A slowly rising cloud of open fifths. One note is already a chord.",
     kFifthCloudSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.night-air", "Night Air", "Texture",
     "A dark, airy texture of filtered noise and tone. Hold low notes for atmosphere.",
     kNightAirSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.shimmer-layer", "Shimmer Layer", "Texture",
     "A bright, shimmering layer an octave up. Blend it over pads and keys.",
     kShimmerLayerSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.pulse-chords", "Pulse Chords", "Texture",
     "Chords that pulse in time with the song. The filter gates in eighth notes.",
     kPulseChordsSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.low-horizon", "Low Horizon", "Texture",
     "A deep, wide drone for the bottom of a scene. Hold one note and let it breathe.",
     kLowHorizonSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.paper-choir", "Paper Choir", "Texture",
     "A soft, whispering choir-like texture. Made for chords in the middle register.",
     kPaperChoirSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.rising-steps", "Rising Steps", "Sequence",
     "Hold a note for a rising pattern of fifths and octaves. Sequencer is enabled; Hold is off.",
     kRisingStepsSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.soft-steps", "Soft Steps", "Sequence",
     "Hold a note for a gentle four-note pattern. Sequencer is enabled; Hold is off.",
     kSoftStepsSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.acoustic-pluck", "Acoustic Pluck", "Guitar",
     "A nylon-string style pluck with a bright, quick attack that mellows as it rings.",
     kAcousticPluckSettings, kAcousticPluckRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.muted-guitar", "Muted Guitar", "Guitar",
     "A palm-muted guitar chug. Short notes with a percussive thump.",
     kMutedGuitarSettings, kMutedGuitarRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.power-guitar", "Power Guitar", "Guitar",
     "A thick power-chord guitar: root and fifth in every note. Hold for sustain.",
     kPowerGuitarSettings, kPowerGuitarRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.razor-guitar", "Razor Guitar", "Guitar",
     "An aggressive, buzzing lead guitar with a sharp filter bite.",
     kRazorGuitarSettings, kRazorGuitarRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.tekk-donk", "Tekk Donk", "Hard Tekk",
     "The hollow, bouncing donk of hard tekk. Play short offbeat notes.",
     kTekkDonkSettings, kTekkDonkRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.hard-tekk-bass", "Hard Tekk Bass", "Hard Tekk",
     "A punchy rolling bass for hard tekk. Ducks under the kick when a sidechain is connected.",
     kHardTekkBassSettings, kHardTekkBassRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.gabber-reese", "Gabber Reese", "Gabber",
     "A huge, detuned reese for gabber breakdowns. Hold notes and let it roll.",
     kGabberReeseSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.gabber-stab", "Gabber Stab", "Gabber",
     "A hard, wide chord stab for gabber hooks. Short, loud and bright.",
     kGabberStabSettings, kGabberStabRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.acid-bite", "Acid Bite", "Hard Tekk",
     "A squelching, resonant acid line. Accent notes by playing harder.",
     kAcidBiteSettings, kAcidBiteRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.siren-lead", "Siren Lead", "Gabber",
     "A screaming siren lead with a sweeping filter and long glides.",
     kSirenLeadSettings, kSirenLeadRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.tekk-steps", "Tekk Steps", "Sequence",
     "Hold a note for a rolling sixteenth-note tekk line. Sequencer is enabled; Hold is off.",
     kTekkStepsSettings, kTekkStepsRoutes, kTekkStepsPattern, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.gabber-steps", "Gabber Steps", "Sequence",
     "Hold a note for a driving gabber riff. Sequencer is enabled; Hold is off.",
     kGabberStepsSettings, kGabberStepsRoutes, kGabberStepsPattern, ZS_VENDOR_DOMAIN ".synth.bank.v1"},
    {ZS_VENDOR_DOMAIN ".synth.gabber-kick", "Gabber Kick", "Kick",
     "A hard kick for gabber tracks. Play it around the second octave.",
     kGabberKickSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.kick.v1"},
    {ZS_VENDOR_DOMAIN ".synth.gabber-crusher", "Gabber Crusher", "Kick",
     "A crushed, buzzing kick with a long tail.",
     kGabberCrusherSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.kick.v1"},
    {ZS_VENDOR_DOMAIN ".synth.tekk-kick", "Tekk Kick", "Kick",
     "A tight, punchy kick for hard tekk grooves.",
     kTekkKickSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.kick.v1"},
    {ZS_VENDOR_DOMAIN ".synth.gabber-kick-steps", "Gabber Kick Steps", "Sequence",
     "Hold a note for a four-on-the-floor gabber kick at 190 BPM. Sequencer is enabled; Hold is off.",
     kGabberKickStepsSettings, {}, kGabberKickStepsPattern, ZS_VENDOR_DOMAIN ".synth.bank.kick.v1"},
    {ZS_VENDOR_DOMAIN ".synth.dnb-reese", "DnB Reese", "Drum & Bass",
     "A dark, phasing reese bass for drum and bass. Long notes roll and growl.",
     kDnbReeseSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.driven.v1"},
    {ZS_VENDOR_DOMAIN ".synth.dnb-sub-crusher", "DnB Sub Crusher", "Drum & Bass",
     "A heavy, clean sub bass for drum and bass. Slides between overlapping notes.",
     kDnbSubCrusherSettings, {}, {}, ZS_VENDOR_DOMAIN ".synth.bank.driven.v1"},
    {ZS_VENDOR_DOMAIN ".synth.dnb-ripper", "DnB Ripper", "Drum & Bass",
     "A tearing mid-range bass for drum and bass drops. Short notes bark, long notes snarl.",
     kDnbRipperSettings, kDnbRipperRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.driven.v1"},
    {ZS_VENDOR_DOMAIN ".synth.dnb-break-steps", "DnB Break Steps", "Sequence",
     "Hold a note for a syncopated drum and bass line at 174 BPM. Sequencer is enabled; Hold is off.",
     kDnbBreakStepsSettings, kDnbBreakStepsRoutes, kDnbBreakStepsPattern, ZS_VENDOR_DOMAIN ".synth.bank.driven.v1"},
    {ZS_VENDOR_DOMAIN ".synth.driven-guitar", "Driven Guitar", "Guitar",
     "An overdriven rhythm guitar with root and fifth. Dig in for a brighter attack.",
     kDrivenGuitarSettings, kDrivenGuitarRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.driven.v1"},
    {ZS_VENDOR_DOMAIN ".synth.deep-wobble", "Deep Wobble", "Dubstep",
     "A slow, heavy wobble bass. Movement sets how deep the wobble goes.",
     kDeepWobbleSettings, kDeepWobbleRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.driven.v1"},
    {ZS_VENDOR_DOMAIN ".synth.wobble-grinder", "Wobble Grinder", "Dubstep",
     "A grinding wobble locked to the tempo in eighth notes. Aggressive and loud.",
     kWobbleGrinderSettings, kWobbleGrinderRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.driven.v1"},
    {ZS_VENDOR_DOMAIN ".synth.dubstep-shot", "Dubstep Shot", "Dubstep",
     "A single, massive hit for drops. Play it once and let it ring.",
     kDubstepShotSettings, kDubstepShotRoutes, {}, ZS_VENDOR_DOMAIN ".synth.bank.driven.v1"},
};

}  // namespace zendri_synth::presets
