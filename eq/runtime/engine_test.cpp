/*
 * Checks how the EQ engine moves between sounds, refuses bad calls, handles non-finite samples and
 * renders audio. A typical test prepares an engine for a Sound, drives it through process or tick,
 * and compares it with a separately built reference such as a fresh Bank, a Detector, a second
 * engine or sox. Status codes matter throughout: 0 is accepted, 1 queued, 2 a bad argument, 3 the
 * wrong sample format, 4 too many frames, 5 busy crossfading and 7 not prepared. The kernel picked
 * by force_kernel outlives an engine, so tests that set it end by choosing Automatic again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "eq/runtime/dsp.h"
#include "eq/runtime/test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri::eq::dsp {
namespace {

// The frame counts in the tests follow from this rate: the 10 ms of a smooth change or crossfade
// is 48000 * 0.01 = 480 frames.
constexpr double kRate = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Left and Right get different seeds, so that swapped or shared channels show up in a comparison.
// Right uses seed + 1, so calls with neighbouring seeds share one channel's noise.
std::vector<std::vector<double>> stereo_noise(size_t n, uint64_t seed) {
    return {test::noise(n, seed), test::noise(n, seed + 1)};
}

// Follows a ramp sample by sample. Frequency is multiplied by a fixed ratio, so equal times cover
// equal musical intervals, while gain moves by equal steps in dB.
TEST(EqEngine, SmoothChangeRampsFrequencyGeometrically) {
    Sound a = test::one_band(FilterType::Bell, 1000, 6);
    auto engine = test::prepared_engine(a);
    Sound b = a;
    b.band(0, kFrequency) = 2000;
    b.band(0, kGain) = -6;
    b.output_db() = 3;
    // Kind 0 with length 0 asks for the engine's own smooth change, 480 frames at this rate. All
    // three edits keep the band's type, so it ramps and no crossfade starts.
    ASSERT_EQ(engine->change(b, 0, 0), 0u);
    EXPECT_EQ(engine->ramp_remaining, 480u);
    EXPECT_EQ(engine->crossfade_remaining, 0u);
    // One octave spread over 480 steps: multiplying by this 480 times turns 1000 into 2000.
    const double ratio = std::pow(2.0, 1.0 / 480);
    EXPECT_DOUBLE_EQ(engine->ramps[0].frequency_ratio, ratio);
    double expected = 1000;
    for (int i = 1; i <= 479; ++i) {
        engine->tick(0, 0, 0, 0, 0);
        expected *= ratio;
        // Exact equality works because expected is built by the same repeated multiplication and
        // so rounds the same way. Computing it with pow for each step would differ in the last
        // bits.
        ASSERT_EQ(engine->current.band(0, kFrequency), expected) << i;
    }
    // The gain goes from 6 to -6, which is 12 / 480 = 0.025 dB a step. After 479 steps it stands
    // at -5.975.
    EXPECT_NEAR(engine->current.band(0, kGain), -6 + 12.0 / 480, 1e-9);
    // The last tick has to land on the targets themselves, without the rounding gathered over 479
    // multiplications, hence the exact comparisons that follow.
    engine->tick(0, 0, 0, 0, 0);
    EXPECT_EQ(engine->current.band(0, kFrequency), 2000);
    EXPECT_EQ(engine->current.band(0, kGain), -6);
    EXPECT_EQ(engine->current.output_db(), 3);
    EXPECT_EQ(engine->ramp_remaining, 0u);
    // Once settled, the bank is the new sound's own design.
    Bank fresh;
    fresh.configure(b, 2, kRate);
    for (double f : {300.0, 2000.0, 9000.0}) EXPECT_LT(std::abs(engine->response(f)[0] - fresh.response(f, kRate)[0]), 1e-12);

    // A ramp to 0 dB drops the band out of the active list on its last sample.
    Sound flat = b;
    flat.band(0, kGain) = 0;
    // Kind 1 takes its length from the caller, here 10 frames.
    ASSERT_EQ(engine->change(flat, 1, 10), 0u);
    // The gain rises by 0.6 dB a sample, so after nine it is still -0.6 dB and the band has to
    // stay in the list.
    for (int i = 0; i < 9; ++i) engine->tick(0, 0, 0, 0, 0);
    EXPECT_EQ(engine->bank.count, 1u);
    engine->tick(0, 0, 0, 0, 0);
    EXPECT_EQ(engine->bank.count, 0u);
}

// A bell cannot be ramped into a notch, so the engine runs both banks and blends their outputs.
// The expected blend is built from two more engines, one for each sound, fed with the same noise
// from the same cleared state.
TEST(EqEngine, StructureChangeCrossfadesBetweenBanks) {
    const Sound bell = test::one_band(FilterType::Bell, 1000, 9, 2);
    Sound notch = bell;
    notch.band(0, kType) = static_cast<double>(FilterType::Notch);
    // If these two counted as the same structure, the change would ramp and the rest of the test
    // would check the wrong thing.
    ASSERT_FALSE(Engine::same_structure(bell, notch));
    auto old_engine = test::prepared_engine(bell);
    auto new_engine = test::prepared_engine(notch);
    auto engine = test::prepared_engine(bell);
    ASSERT_EQ(engine->change(notch, 0, 0), 0u);
    EXPECT_EQ(engine->crossfade_remaining, 480u);
    const auto in = stereo_noise(600, 21);
    const auto old_out = test::process(*old_engine, in);
    const auto new_out = test::process(*new_engine, in);
    const auto out = test::process(*engine, in);
    for (int i = 0; i < 600; ++i) {
        // The weight of the new bank is 1/480 on the first sample, 0.5 at i = 239 and 479/480 at i
        // = 478. From i = 479 on only the new bank is heard.
        const double w = i < 479 ? (i + 1) / 480.0 : 1.0;
        const double want = i < 479 ? w * new_out[0][i] + (1 - w) * old_out[0][i] : new_out[0][i];
        // The tolerance leaves room for the blend being rounded in a different order, but not for
        // a weight that is off by one step.
        ASSERT_NEAR(out[0][i], want, 1e-15) << i;
    }
    EXPECT_EQ(engine->crossfade_remaining, 0u);
}

// While a crossfade runs there is no room for a third bank, so each kind of request has its own
// answer: a transition is refused, a smooth change of structure waits, and a change within the
// running structure goes ahead.
TEST(EqEngine, ChangesQueueBehindACrossfade) {
    const Sound bell = test::one_band(FilterType::Bell, 1000, 6);
    auto engine = test::prepared_engine(bell);
    Sound shelf = bell;
    shelf.band(0, kType) = 1;
    ASSERT_EQ(engine->transition_to(shelf), 0u);
    // transition_to does not queue. The caller gets 5 and has to try again later.
    EXPECT_EQ(engine->transition_to(bell), 5u);
    Sound notch = bell;
    notch.band(0, kType) = 5;
    EXPECT_EQ(engine->change(notch, 1, 100), 5u);  // Timed, other structure
    // A smooth change has no promised end time, so it can wait. One place is kept for it, and the
    // newest sound wins.
    EXPECT_EQ(engine->change(notch, 0, 0), 1u);
    Sound second = bell;
    second.band(0, kType) = 6;
    EXPECT_EQ(engine->change(second, 0, 0), 1u);  // replaces the queued sound
    EXPECT_TRUE(engine->pending_change);
    // Same structure as the running target: ramps right away, queue cleared.
    Sound louder = shelf;
    louder.band(0, kGain) = 9;
    // This is the latest request, so the older queued sound must not come back and override it
    // once the crossfade ends.
    EXPECT_EQ(engine->change(louder, 0, 0), 0u);
    EXPECT_FALSE(engine->pending_change);
    EXPECT_EQ(engine->change(second, 0, 0), 1u);
    // The 480th tick ends the first crossfade and starts the queued change on the same tick. That
    // is why crossfade_remaining is back at the full 480 and current already holds type 6.
    for (int i = 0; i < 480; ++i) engine->tick(0.1, 0.1, 0, 0, 0);
    EXPECT_EQ(engine->current.band(0, kType), 6);  // the queued change started as a new crossfade
    EXPECT_EQ(engine->crossfade_remaining, 480u);
    EXPECT_FALSE(engine->pending_change);
    EXPECT_FALSE(engine->tail_frames());
}

// Pins which arguments change refuses, and that a timed change of length 0 is a jump rather than a
// ramp.
TEST(EqEngine, ChangeArgumentsAndTimedChanges) {
    auto engine = std::make_unique<Engine>();
    const Sound s = test::one_band(FilterType::Bell, 1000, 6);
    // Both calls must fail before prepare, because the engine has no sample rate to design filters
    // with yet.
    EXPECT_EQ(engine->change(s, 0, 0), 7u);
    EXPECT_EQ(engine->transition_to(s), 7u);
    ASSERT_EQ(engine->prepare(test::config()), 0u);
    Sound bad = s;
    // A bell does not take slope 2, so the sound itself is invalid even though the kind and the
    // length are fine.
    bad.band(0, kSlope) = 2;
    EXPECT_EQ(engine->change(bad, 0, 0), 2u);
    // Three bad arguments with a valid sound: an unknown kind, a length given with kind 0, and a
    // timed length that is too long. At 48 kHz, 11520001 frames is 240 seconds and one frame.
    EXPECT_EQ(engine->change(s, 2, 0), 2u);
    EXPECT_EQ(engine->change(s, 0, 5), 2u);
    EXPECT_EQ(engine->change(s, 1, 11520001), 2u);
    ASSERT_EQ(engine->restore(s), 0u);
    Sound louder = s;
    louder.band(0, kGain) = 9;
    louder.band(0, kFrequency) = 1500;
    EXPECT_EQ(engine->change(louder, 1, 0), 0u);  // at once
    EXPECT_EQ(engine->ramp_remaining, 0u);
    EXPECT_EQ(engine->crossfade_remaining, 0u);
    EXPECT_EQ(engine->current, louder);
    Bank fresh;
    fresh.configure(louder, 2, kRate);
    // Exact equality is right here: with no ramp in between, both banks are designed from the very
    // same numbers.
    EXPECT_EQ(engine->response(1500), fresh.response(1500, kRate));

    // Only a dynamics setting changes: same structure, no crossfade, in force at once.
    Sound dyn = s;
    dyn.band(0, kDynamicEnabled) = 1;
    dyn.band(0, kThreshold) = -40;
    ASSERT_EQ(engine->change(dyn, 0, 0), 0u);
    EXPECT_EQ(engine->crossfade_remaining, 0u);
    // Looks at the live band as well as at current, since the stored sound alone would not show
    // that the running detector took over the new settings.
    EXPECT_TRUE(engine->bank.bands[0].dynamics.enabled());
    EXPECT_EQ(engine->bank.bands[0].dynamics.threshold(), -40);
    EXPECT_EQ(engine->current.band(0, kThreshold), -40);
}

// Walks through the checks made before any sample is touched. Ranges are compared by the frames of
// the call, not by the size of the vectors, so the same pointers can be fine for 8 frames and
// overlap for 16.
TEST(EqEngine, BufferChecks) {
    auto engine = std::make_unique<Engine>();
    std::vector<double> l(64), r(64), o1(64), o2(64);
    const double* in[2] = {l.data(), r.data()};
    double* out[2] = {o1.data(), o2.data()};
    EXPECT_EQ(engine->process(in, out, 16), 7u);
    EXPECT_EQ(engine->process(0), 7u);
    // Prepared for stereo, 64-bit samples and at most 32 frames, which is why 33 is refused below
    // with its own code.
    ASSERT_EQ(engine->prepare(test::config(kRate, 2, 64, 32)), 0u);
    EXPECT_EQ(engine->process(in, out, 0), 0u);
    EXPECT_EQ(engine->process(in, out, 33), 4u);
    // The form without buffers is accepted for 0 frames only. With 5 frames there would be nothing
    // to read or write.
    EXPECT_EQ(engine->process(0), 0u);
    EXPECT_EQ(engine->process(5), 2u);
    EXPECT_EQ(engine->process(nullptr, out, 16), 2u);
    std::vector<float> fl(64), fr(64);
    const float* fin[2] = {fl.data(), fr.data()};
    float* fout[2] = {fl.data(), fr.data()};
    // Float buffers do not match the prepared 64-bit format, so the call is refused with 3 until
    // flexible is set.
    EXPECT_EQ(engine->process(fin, fout, 16), 3u);
    engine->flexible = true;
    EXPECT_EQ(engine->process(fin, fout, 16), 0u);  // in place

    double* in_place[2] = {l.data(), r.data()};
    // Each output sits exactly on its own input, so a sample is read before it is replaced.
    EXPECT_EQ(engine->process(in, in_place, 16), 0u);
    double* swapped[2] = {r.data(), l.data()};
    // Here Left's output would overwrite Right's input, and the other way round, before the block
    // has been read.
    EXPECT_EQ(engine->process(in, swapped, 16), 2u);
    std::vector<double> shared(64);
    double* into_input[2] = {o1.data(), l.data() + 1};  // starts one sample into Left's input
    EXPECT_EQ(engine->process(in, into_input, 16), 2u);
    // With 16 frames the first output covers samples 0 to 15 and the second starts at 8, so they
    // share eight samples.
    double* same_outputs[2] = {o1.data(), o1.data() + 8};
    EXPECT_EQ(engine->process(in, same_outputs, 16), 2u);
    // The ranges share a single sample, the last of the first channel, which is the smallest
    // overlap that has to be caught.
    const double* same_inputs[2] = {l.data(), l.data() + 15};
    EXPECT_EQ(engine->process(same_inputs, out, 16), 2u);
    // One byte past an aligned address, so the pointer is not aligned for double.
    const double* misaligned[2] = {reinterpret_cast<const double*>(reinterpret_cast<const char*>(l.data()) + 1),
                                   r.data()};
    EXPECT_EQ(engine->process(misaligned, out, 8), 2u);
    // UINTPTR_MAX - 15 is a multiple of 8, so it passes the alignment test and has to fail on its
    // range. Eight doubles take 64 bytes, and adding them wraps the end round to address 48, below
    // the start, where a plain overlap comparison would go wrong.
    const double* wrapping[2] = {reinterpret_cast<const double*>(UINTPTR_MAX - 15), r.data()};
    EXPECT_EQ(engine->process(wrapping, out, 8), 2u);
    // Adjacent but not overlapping: fine.
    std::vector<double> block(64);
    // The first range ends where the second begins. The end is exclusive, so this is no overlap.
    double* adjacent[2] = {block.data(), block.data() + 16};
    EXPECT_EQ(engine->process(in, adjacent, 16), 0u);
}

// The key input has its own rules: its channel count is either the prepared one or 0, and it may
// share memory with the inputs but not with the outputs.
TEST(EqEngine, SidechainChecks) {
    auto engine = std::make_unique<Engine>();
    ASSERT_EQ(engine->prepare(test::config(kRate, 2, 64, 64, 2)), 0u);
    std::vector<double> l(64), r(64), o1(64), o2(64), s1(64), s2(64);
    const double* in[2] = {l.data(), r.data()};
    double* out[2] = {o1.data(), o2.data()};
    const double* sc[2] = {s1.data(), s2.data()};
    EXPECT_EQ(engine->process(in, out, 16, sc, 2), 0u);
    EXPECT_EQ(engine->process(in, out, 16, sc, 3), 2u);
    EXPECT_EQ(engine->process(in, out, 16, sc, 1), 2u);  // not the prepared count
    EXPECT_EQ(engine->process(in, out, 16, nullptr, 2), 2u);
    // With no frames nothing is read, so the missing key buffers do not matter.
    EXPECT_EQ(engine->process(in, out, 0, nullptr, 2), 0u);
    const double* on_output[2] = {s1.data(), o2.data() + 4};
    // The key overlaps Right's output from sample 4 on, so writing the output would change key
    // samples that are still to be read.
    EXPECT_EQ(engine->process(in, out, 16, on_output, 2), 2u);
    const double* on_input[2] = {l.data(), r.data()};
    // Sharing with the inputs is fine, because both are only read.
    EXPECT_EQ(engine->process(in, out, 16, on_input, 2), 0u);
    // Prepared for two key channels, the engine still runs without a key. This is how a host
    // reports that none is connected.
    EXPECT_EQ(engine->process(in, out, 16, nullptr, 0), 0u);
}

TEST(EqEngine, NonFiniteSamplesAreSilencedAndCounted) {
    // Stereo, Mid, Left: a NaN on Right clears Right states before the Mid
    // band and both channels from it on.
    Sound s = test::one_band(FilterType::Bell, 1000, 6, 1, 0, 0);
    s.band(1, kEnabled) = 1, s.band(1, kGain) = 3, s.band(1, kPlacement) = 3;
    s.band(2, kEnabled) = 1, s.band(2, kGain) = -3, s.band(2, kPlacement) = 1;
    auto engine = test::prepared_engine(s);
    auto in = stereo_noise(64, 4);
    // Warms up the filters. With the states still at zero, clearing them would change nothing and
    // the test could not tell whether it happened.
    test::process(*engine, in);
    in[1][10] = kNaN;
    in[0][20] = std::numeric_limits<double>::infinity();
    in[0][40] = 3e5;
    // The same engine, told by hand what a NaN on Right must do.
    auto by_hand = std::make_unique<Engine>(*engine);
    // Eleven frames, so the block ends on the NaN itself and its output can be compared alone.
    const auto first = test::process(*engine, {{in[0].begin(), in[0].begin() + 11}, {in[1].begin(), in[1].begin() + 11}});
    auto clean = in;
    clean[1][10] = 0;
    // The first ten frames are run as they are, then the reset is done by hand and the eleventh
    // frame is played with 0 in place of the NaN. That must give the same output as the engine's
    // own handling.
    const auto head = test::process(*by_hand, {{clean[0].begin(), clean[0].begin() + 10},
                                               {clean[1].begin(), clean[1].begin() + 10}});
    // Both banks are reset, the running one and the one kept for crossfades.
    by_hand->bank.reset_channel(1);
    by_hand->previous.reset_channel(1);
    const auto last = test::process(*by_hand, {{clean[0][10]}, {clean[1][10]}});
    EXPECT_EQ(first[0][10], last[0][0]);
    EXPECT_EQ(first[1][10], last[1][0]);
    EXPECT_EQ(engine->faults, 1u);
    // A reset made by hand is not a fault, so the copy still counts none. The engine counted one
    // for its NaN.
    EXPECT_EQ(by_hand->faults, 0u);
    EXPECT_LE(engine->input_peak, 1.0);  // the NaN is no peak
    // Holds the infinity and the sample of 3e5. The infinity raises the fault count to 2, and the
    // large finite sample goes through as ordinary audio.
    const auto rest = test::process(*engine, {{in[0].begin() + 11, in[0].end()}, {in[1].begin() + 11, in[1].end()}});
    EXPECT_EQ(engine->faults, 2u);
    // The peak is the finite 3e5 and not the infinity before it, so one broken sample cannot spoil
    // the meter.
    EXPECT_EQ(engine->input_peak, 3e5);
    for (const auto& channel : rest)
        for (double v : channel) EXPECT_TRUE(std::isfinite(v));

    // Float output that would overflow is written as 0 and counted.
    auto loud = test::prepared_engine(test::one_band(FilterType::Bell, 1000, 24, 1),
                                      test::config(kRate, 1, 32, 64));
    // The output starts at 1, so a 0 found there later must have been written by the engine.
    std::vector<float> x(64, 0.0f), y(64, 1.0f);
    // Finite as an input, but the boost takes the first output sample past the float maximum of
    // about 3.4e38.
    x[0] = 3.0e38f;
    const float* fin[1] = {x.data()};
    float* fout[1] = {y.data()};
    ASSERT_EQ(loud->process(fin, fout, 64), 0u);
    EXPECT_EQ(y[0], 0.0f);
    // At least one, because later samples of the filter's response may overflow as well.
    EXPECT_GE(loud->faults, 1u);
    for (float v : y) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(loud->input_peak, 3.0e38f);
}

// Unlike a change, restore neither ramps nor crossfades: the new design is in force at once and
// the old peak is forgotten. A refused sound must leave the last accepted one in place.
TEST(EqEngine, RestoreAppliesAtOnceAndClearsThePeak) {
    auto engine = test::prepared_engine(test::one_band(FilterType::Bell, 1000, 6));
    test::process(*engine, stereo_noise(128, 8));
    // Makes sure there is a peak to clear, or the check after restore would pass without proving
    // anything.
    EXPECT_GT(engine->input_peak, 0.9);
    const Sound shelf = test::one_band(FilterType::HighShelf, 3000, -9, 0.9);
    ASSERT_EQ(engine->restore(shelf), 0u);
    EXPECT_EQ(engine->input_peak, 0.0);
    EXPECT_EQ(engine->crossfade_remaining, 0u);
    Bank fresh;
    fresh.configure(shelf, 2, kRate);
    for (double f : {100.0, 3000.0, 15000.0}) EXPECT_EQ(engine->response(f), fresh.response(f, kRate));
    Sound bad = shelf;
    bad.band(0, kQ) = 3;  // shelves stop at Q 2
    EXPECT_EQ(engine->restore(bad), 2u);
    // The bad sound was refused before it was stored, so requested is still the shelf.
    EXPECT_EQ(engine->requested, shelf);
}

// Expects the audition to play the input through the band's detector filter and not the equalised
// signal, so a separate Detector with the same frequency and Q can supply the exact samples.
TEST(EqEngine, AuditionReplacesTheOutputWithTheBandPassedInput) {
    auto engine = test::prepared_engine(test::one_band(FilterType::Bell, 800, -6, 2));
    AuditionControl control;
    ASSERT_EQ(control.request(0, 1, 1, 42, 480, 240000), 0u);
    // Filling in a request does nothing by itself. The engine acts on it once it is handed over
    // here.
    engine->audition(control);
    EXPECT_FALSE(engine->tail_frames());
    const auto in = stereo_noise(1024, 12);
    const auto out = test::process(*engine, in);
    Detector reference;
    reference.configure(kRate, 800, 2);
    uint64_t faults = 0;
    for (int i = 0; i < 1024; ++i) {
        // The reference runs from the first sample, even though its output is not compared until
        // 480. Its filter states have to match by then.
        reference.tick(in[0][i], in[1][i], 2, 0, faults);
        // The first 480 frames are the fade from the EQ output to the audition, and after that
        // only the band-passed input is left.
        if (i >= 480) {
            ASSERT_EQ(out[0][i], reference.filtered().first) << i;
        }
    }
    // Bypassing the EQ cancels the audition with a 10 ms fade.
    Sound bypassed = engine->current;
    bypassed.bypass() = 1;
    ASSERT_EQ(engine->change(bypassed, 0, 0), 0u);
    // The owner is cleared at once, while the sound still has its whole fade of 480 frames to run.
    EXPECT_EQ(engine->monitor.control.owner, 0u);
    EXPECT_EQ(engine->monitor.control.fade_remaining, 480u);
}

// End to end against sox's own filters: the magnitude responses of rendered
// impulses agree.
TEST(EqEngine, ImpulseResponsesAgreeWithSox) {
    struct Case {
        Sound sound;
        std::string effect;
    };
    // sox reads a width with the suffix q as a Q factor. The shelves and passes need it spelled
    // out, since the two programs need not share a default.
    const std::string q = test::number(kDefaultQ) + "q";
    const Case cases[] = {
        {test::one_band(FilterType::Bell, 1000, 6, 1), "equalizer 1000 1q 6"},
        {test::one_band(FilterType::Bell, 150, -9, 4), "equalizer 150 4q -9"},
        {test::one_band(FilterType::LowShelf, 200, 8, kDefaultQ), "bass 8 200 " + q},
        {test::one_band(FilterType::HighShelf, 5000, -7, kDefaultQ), "treble -7 5000 " + q},
        {test::one_band(FilterType::HighPass, 120, 0, kDefaultQ), "highpass 120 " + q},
        {test::one_band(FilterType::LowPass, 8000, 0, kDefaultQ), "lowpass 8000 " + q},
    };
    // 4096 samples are about 85 ms, long enough for these filters to ring out, so cutting the tail
    // off has little effect on the measured level.
    constexpr size_t kLength = 4096;
    std::vector<double> impulse(kLength, 0.0);
    // Half scale leaves 6 dB of headroom in sox, whose samples are integers inside and would clip.
    // Both programs get the same impulse, so its level cancels in the comparison.
    impulse[0] = 0.5;
    const auto in_path = test::scratch_dir() / "impulse.f64";
    test::write_raw(in_path, impulse);
    for (size_t n = 0; n < std::size(cases); ++n) {
        SCOPED_TRACE(cases[n].effect);
        const auto out_path = test::scratch_dir() / ("sox" + std::to_string(n) + ".f64");
        // Raw files have no header, so the format has to be given once for the input and once for
        // the output. The -D in the command turns off dither, which would add noise to the result.
        const std::string raw = " -t raw -e floating-point -b 64 -r 48000 -c 1 ";
        const std::string command = "sox -D" + raw + "'" + in_path.string() + "'" + raw + "'" + out_path.string() +
                                    "' " + cases[n].effect + " 2>/dev/null";
        // Also fails when sox is not installed, and the message then shows the command.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto theirs = test::read_raw(out_path);
        ASSERT_EQ(theirs.size(), kLength);
        auto engine = test::prepared_engine(cases[n].sound, test::config(kRate, 1, 64, kLength));
        const auto ours = test::process(*engine, {impulse})[0];
        for (double f : {30.0, 100.0, 250.0, 1000.0, 3000.0, 7000.0, 12000.0, 20000.0}) {
            Complex a = 0, b = 0;
            for (size_t i = 0; i < kLength; ++i) {
                // One term of the Fourier sum at frequency f. Added up over the impulse response,
                // it gives the filter's complex response there without a full transform.
                const Complex e = std::polar(1.0, -2 * std::numbers::pi * f * double(i) / kRate);
                a += ours[i] * e;
                b += theirs[i] * e;
            }
            // Only levels are compared, within 0.05 dB. Phase is left out.
            EXPECT_NEAR(20 * std::log10(std::abs(a)), 20 * std::log10(std::abs(b)), 0.05) << f << " Hz";
        }
    }
}

}  // namespace
}  // namespace zendri::eq::dsp

namespace zendri::eq::dsp {
namespace {

// The wavefront fills and drains around every call: calls shorter than the
// chain of sections, and chains that fill their vectors partly, must give the
// bits of the sample by sample path too.
TEST(EqEngine, BlockPathMatchesSampleBySampleForShortCallsAndAnyChainLength) {
    // The portable kernel is tested everywhere. The vector kernels join only when force_kernel
    // accepts them, so the test also passes on machines without those instructions.
    std::vector<Kernel> kernels = {Kernel::Portable};
    if (force_kernel(Kernel::Avx2)) kernels.push_back(Kernel::Avx2);
    if (force_kernel(Kernel::Avx512)) kernels.push_back(Kernel::Avx512);
    // Lengths just below, at and above multiples of 8, in one run of 282 frames. The states carry
    // over from call to call, so a mistake in a short call also spoils the ones after it. The
    // longest, 64, equals the prepared maximum.
    const uint32_t calls[] = {1, 2, 3, 7, 8, 9, 16, 17, 23, 24, 25, 31, 47, 64, 5};
    // Counts around 8, 16 and 24, so the last vector of a chain is sometimes full and sometimes
    // holds a single band.
    for (uint32_t bands : {1u, 5u, 8u, 9u, 16u, 17u, 23u, 24u}) {
        for (bool mid_side : {false, true}) {
            Sound sound = Sound::defaults();
            for (uint32_t b = 0; b < bands; ++b) {
                sound.band(b, kEnabled) = 1;
                // Spreads the bands evenly in pitch, from 40 Hz for band 0 to 40 * 400 = 16000 Hz
                // for band 23.
                sound.band(b, kFrequency) = 40.0 * std::pow(400.0, b / 23.0);
                sound.band(b, kGain) = b % 2 ? -4.0 : 5.0;
                // Alternates Mid and Side, so that neighbours in the chain work on different
                // signals.
                if (mid_side) sound.band(b, kPlacement) = 3 + b % 2;
            }
            // A Butterworth band of 8 sections makes chains longer than one
            // wavefront, where a band is left for it.
            if (bands < kBandCount) {
                sound.band(bands, kEnabled) = 1;
                sound.band(bands, kType) = 3;
                // Odd band counts get slope 4 and even ones slope 0, so the extra band adds chains
                // of different lengths. With all 24 bands in use there is none left for it.
                sound.band(bands, kSlope) = bands % 2 ? 4 : 0;
                sound.band(bands, kFrequency) = 30;
            }
            SCOPED_TRACE(std::to_string(bands) + (mid_side ? " mid/side" : " stereo"));
            size_t total = 0;
            for (uint32_t n : calls) total += n;
            const auto l = test::noise(total, 5), r = test::noise(total, 6);
            auto reference = test::prepared_engine(sound, test::config(kRate, 2, 64, 64));
            std::vector<double> want_l(total), want_r(total);
            // tick handles one sample per call and does not go through the block path, so this
            // reference serves for every kernel.
            for (size_t i = 0; i < total; ++i) std::tie(want_l[i], want_r[i]) = reference->tick(l[i], r[i], 0, 0, 0);
            for (Kernel kernel : kernels) {
                ASSERT_TRUE(force_kernel(kernel));
                auto engine = test::prepared_engine(sound, test::config(kRate, 2, 64, 64));
                std::vector<double> out_l(total), out_r(total);
                size_t at = 0;
                // Feeds the same noise in uneven pieces. The result must not depend on where the
                // calls were cut.
                for (uint32_t n : calls) {
                    const double* in[2] = {l.data() + at, r.data() + at};
                    double* out[2] = {out_l.data() + at, out_r.data() + at};
                    ASSERT_EQ(engine->process(in, out, n), 0u);
                    at += n;
                }
                EXPECT_EQ(std::memcmp(out_l.data(), want_l.data(), total * sizeof(double)), 0) << int(kernel);
                EXPECT_EQ(std::memcmp(out_r.data(), want_r.data(), total * sizeof(double)), 0) << int(kernel);
                // Equal output so far is not enough: a wrong filter state would only be heard in
                // the next call, so the states must match byte for byte too.
                for (uint32_t b = 0; b < kBandCount; ++b)
                    EXPECT_EQ(std::memcmp(&engine->bank.bands[b].states, &reference->bank.bands[b].states,
                                          sizeof reference->bank.bands[b].states),
                              0)
                        << "kernel " << int(kernel) << " band " << b;
            }
        }
    }
    // The forced kernel would otherwise stay in force for the tests that run after this one.
    force_kernel(Kernel::Automatic);
}

// Static sounds take the block path; it must give the very bits of the sample
// by sample path with every vector kernel.
TEST(EqEngine, BlockPathMatchesSampleBySampleBitForBit) {
    std::vector<std::pair<const char*, Sound>> sounds;
    Sound bells = Sound::defaults();
    Sound steep = Sound::defaults();
    Sound mixed = Sound::defaults();
    for (uint32_t b = 0; b < kBandCount; ++b) {
        for (Sound* s : {&bells, &steep, &mixed}) {
            s->band(b, kEnabled) = 1;
            // From 25 Hz for band 0 up to 25 * 700 = 17500 Hz for band 23.
            s->band(b, kFrequency) = 25.0 * std::pow(700.0, b / 23.0);
            // The size runs from 1 to 7 dB and is never 0, since a static bell at 0 dB would leave
            // the active list. Band 8, for example, gets 1 + 8 % 7 = 2 dB.
            s->band(b, kGain) = (b % 2 ? -1.0 : 1.0) * (1 + b % 7);
            s->band(b, kQ) = 0.4 + 0.3 * (b % 5);
        }
        // Types 3 and 4 take turns and go through all five slopes, so the bands have differing
        // numbers of sections.
        steep.band(b, kType) = b % 2 ? 4 : 3;
        steep.band(b, kSlope) = b % 5;
        // Even bands sit at 20 to 86 Hz and odd ones at 14900 down to 12700 Hz, at the two ends of
        // the spectrum.
        steep.band(b, kFrequency) = b % 2 ? 15000 - 100 * b : 20 + 3 * b;
        // Goes through types 0 to 6, with each eighth band turned back into type 0. Only types 3
        // and 4 get a slope other than 1, as the others would be refused.
        mixed.band(b, kType) = b % 8 == 7 ? 0 : b % 8;
        mixed.band(b, kSlope) = mixed.band(b, kType) == 3 || mixed.band(b, kType) == 4 ? b % 5 : 1;
        mixed.band(b, kQ) = std::min(mixed.band(b, kQ), 2.0);
        mixed.band(b, kPlacement) = b % 5;
    }
    bells.output_db() = -7.5;
    mixed.output_db() = 3;
    // Moving gains on every band: bells and shelves, every placement, soft and
    // hard knees, cuts and boosts, one band on an external detector.
    Sound moving = Sound::defaults();
    for (uint32_t b = 0; b < kBandCount; ++b) {
        moving.band(b, kEnabled) = 1;
        moving.band(b, kType) = b % 3;
        moving.band(b, kFrequency) = 40.0 * std::pow(400.0, b / 23.0);
        // Every fourth band has no static gain, so only its dynamics keep it in the active list.
        moving.band(b, kGain) = b % 4 == 0 ? 0.0 : (b % 2 ? -3.0 : 4.0);
        moving.band(b, kQ) = 0.5 + 0.25 * (b % 6);
        moving.band(b, kPlacement) = b % 5;
        moving.band(b, kDynamicEnabled) = 1;
        moving.band(b, kThreshold) = -20.0 - b;
        moving.band(b, kRange) = b % 2 ? 9.0 : -12.0;
        moving.band(b, kKnee) = b % 3 == 0 ? 0.0 : 8.0;
        // Attack and release differ from band to band, so the gains move at different moments and
        // a mix-up between bands would show.
        moving.band(b, kAttack) = 0.5 + b;
        moving.band(b, kRelease) = 20.0 + 10 * b;
        moving.band(b, kDetectorLink) = b % 4 == 1 ? 0 : 1;
        moving.band(b, kDetectorFrequency) = 2000;
    }
    // The calls below pass no key, so this band covers an external detector with nothing to listen
    // to.
    moving.band(5, kDetectorSource) = 1;
    Sound moving_mono = moving;
    // Placement 0 works with one channel, so the same moving gains can be tried in mono as well.
    for (uint32_t b = 0; b < kBandCount; ++b) moving_mono.band(b, kPlacement) = 0;
    sounds = {{"bells", bells}, {"steep", steep}, {"mixed", mixed}, {"moving", moving}, {"moving mono", moving_mono}};

    std::vector<Kernel> kernels = {Kernel::Portable};
    if (force_kernel(Kernel::Avx2)) kernels.push_back(Kernel::Avx2);
    if (force_kernel(Kernel::Avx512)) kernels.push_back(Kernel::Avx512);
    // A first call of several chunks with a ragged last one, then a short call.
    constexpr size_t kFrames = 1500, kSplit = 1300;
    for (uint32_t channels : {2u, 1u}) {
        std::vector<std::vector<double>> in;
        for (uint32_t c = 0; c < channels; ++c) {
            in.push_back(test::noise(kFrames, 40 + c));
            // A burst, then silence that decays into the denormal range.
            for (size_t i = 400; i < kFrames; ++i) in.back()[i] = i < 420 ? in.back()[i] * 1e-290 : 0.0;
        }
        for (const auto& [name, sound] : sounds) {
            // Left/Right/Mid/Side need two channels: a mono bank leaves such bands out.
            if (channels == 1 && (std::string(name) == "mixed" || std::string(name) == "moving")) continue;
            SCOPED_TRACE(std::string(name) + (channels == 1 ? " mono" : " stereo"));
            auto reference = test::prepared_engine(sound, test::config(kRate, channels, 64, 2048));
            std::vector<std::vector<double>> want(channels, std::vector<double>(kFrames));
            for (size_t i = 0; i < kFrames; ++i) {
                // A mono engine is given 0 for Right, and its second result is not looked at.
                const Pair y = reference->tick(in[0][i], channels == 2 ? in[1][i] : 0, 0, 0, 0);
                want[0][i] = y.first;
                if (channels == 2) want[1][i] = y.second;
            }
            for (Kernel kernel : kernels) {
                ASSERT_TRUE(force_kernel(kernel));
                auto engine = test::prepared_engine(sound, test::config(kRate, channels, 64, 2048));
                // A fresh copy for each kernel, because the engine writes its output over its
                // input.
                auto out = in;
                const double* ip[2] = {out[0].data(), channels == 2 ? out[1].data() : nullptr};
                double* op[2] = {out[0].data(), channels == 2 ? out[1].data() : nullptr};
                ASSERT_EQ(engine->process(ip, op, kSplit), 0u);  // in place
                // An empty call between the two must leave the states alone. If it did not, the
                // second part would differ.
                ASSERT_EQ(engine->process(ip, op, 0), 0u);
                const double* ip2[2] = {ip[0] + kSplit, channels == 2 ? ip[1] + kSplit : nullptr};
                double* op2[2] = {op[0] + kSplit, channels == 2 ? op[1] + kSplit : nullptr};
                // The remaining 200 frames continue from the states of the first call, deep in the
                // silent part where the filters are decaying.
                ASSERT_EQ(engine->process(ip2, op2, kFrames - kSplit), 0u);
                for (uint32_t c = 0; c < channels; ++c)
                    EXPECT_EQ(std::memcmp(out[c].data(), want[c].data(), kFrames * sizeof(double)), 0)
                        << "kernel " << int(kernel) << " channel " << c;
                EXPECT_EQ(engine->faults, 0u);
                for (uint32_t b = 0; b < kBandCount; ++b)
                    EXPECT_EQ(std::memcmp(&engine->bank.bands[b].states, &reference->bank.bands[b].states,
                                          sizeof reference->bank.bands[b].states),
                              0)
                        << "kernel " << int(kernel) << " band " << b;
            }
        }
    }
    // Puts the automatic choice back for later tests.
    force_kernel(Kernel::Automatic);
}

}  // namespace
}  // namespace zendri::eq::dsp

namespace zendri::eq::dsp {
namespace {

// The offset lets a second block go on at the phase where the first one stopped, without a click
// that the detector could react to.
std::vector<double> sine(size_t n, double frequency, double amplitude, size_t offset = 0) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(2 * std::numbers::pi * frequency * double(i + offset) / kRate);
    return x;
}

// Starting at from leaves out the attack, so the result is the settled level.
double peak(const std::vector<double>& x, size_t from) {
    double p = 0;
    for (size_t i = from; i < x.size(); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

// Takes a dynamic band through its whole life: pulled down by a loud sine, turned off, eased back
// to 0 dB and then dropped from the active list.
TEST(EqEngine, DynamicBandCutsLoudSignalThenReturnsAndLeaves) {
    Sound s = test::one_band(FilterType::Bell, 1000, 0, 2);
    s.band(0, kDynamicEnabled) = 1;
    s.band(0, kRange) = -12;
    // The sine's peak of 0.5 is about -6 dB, far above this threshold, so with a hard knee the
    // band should reach its full range of -12 dB.
    s.band(0, kThreshold) = -30;
    s.band(0, kKnee) = 0;
    auto engine = test::prepared_engine(s, test::config(kRate, 2, 64, 32768));
    EXPECT_EQ(engine->bank.count, 1u);  // kept at 0 dB because the dynamics may move it
    const auto loud = sine(24000, 1000, 0.5);
    const auto out = test::process(*engine, {loud, loud});
    // -12 dB is a factor of 10^(-12/20) = 0.251, so the output should peak near 0.126. The first
    // 20000 samples are skipped while the gain settles.
    EXPECT_NEAR(peak(out[0], 20000) / 0.5, std::pow(10, -12 / 20.0), 2e-3);
    EXPECT_NEAR(engine->bank.bands[0].dynamics.offset(), -12, 1e-6);
    EXPECT_GT(engine->dynamic_coefficient_updates(), 10u);

    Sound off = s;
    off.band(0, kDynamicEnabled) = 0;
    // Turning dynamics off keeps the structure, so there is no crossfade. The offset of -12 dB has
    // to glide back, as dropping it at once would click.
    ASSERT_EQ(engine->change(off, 0, 0), 0u);
    EXPECT_EQ(engine->crossfade_remaining, 0u);
    EXPECT_FALSE(engine->tail_frames());  // returning
    // 24000 samples are 500 whole periods of 48 samples, so this block continues the sine. Its 480
    // frames are as long as the way back to 0 dB.
    const auto quiet = sine(480, 1000, 0.5, 24000);
    test::process(*engine, {quiet, quiet});
    EXPECT_EQ(engine->bank.bands[0].dynamics.offset(), 0.0);
    EXPECT_EQ(engine->bank.count, 0u);  // neutral again: out of the active list
    EXPECT_EQ(engine->tail_frames(), 0u);
}

// The main input is silent, so any movement of the gain must come from the key.
TEST(EqEngine, ExternalDetectorFollowsTheSidechain) {
    Sound s = test::one_band(FilterType::LowShelf, 1000, 3, 0.7);
    s.band(0, kDynamicEnabled) = 1;
    s.band(0, kDetectorSource) = 1;
    s.band(0, kRange) = 6;
    s.band(0, kThreshold) = -40;
    auto engine = test::prepared_engine(s, test::config(kRate, 2, 64, 8192, 1));
    std::vector<double> silent_l(8192, 0.0), silent_r(8192, 0.0), key = sine(8192, 1000, 0.8), l(8192), r(8192);
    const double* in[2] = {silent_l.data(), silent_r.data()};
    double* out[2] = {l.data(), r.data()};
    const double* sc[1] = {key.data()};
    ASSERT_EQ(engine->process(in, out, 8192, sc, 1), 0u);
    EXPECT_NEAR(engine->bank.bands[0].dynamics.offset(), 6, 1e-6);  // boosted by the key alone
    // The bad sample falls in the middle of a 200-frame call, which leaves 99 frames for the
    // detector to build up again. That is too few to get back to the full 6 dB.
    key[100] = std::numeric_limits<double>::quiet_NaN();
    ASSERT_EQ(engine->process(in, out, 200, sc, 1), 0u);
    // A bad key sample counts as a fault, just like one on the main input.
    EXPECT_EQ(engine->faults, 1u);
    EXPECT_LT(engine->bank.bands[0].dynamics.offset(), 6);  // the detector restarted at the NaN
    // Without a key the detector becomes unavailable and the offset falls back towards 0. Five
    // calls make 40960 frames, about 0.85 s, which is time enough for the release.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(engine->process(in, out, 8192, nullptr, 0), 0u);  // no key: it releases
    EXPECT_FALSE(engine->bank.bands[0].dynamics.available());
    EXPECT_LT(engine->bank.bands[0].dynamics.offset(), 0.01);
}

}  // namespace
}  // namespace zendri::eq::dsp

namespace zendri::eq::dsp {
namespace {

// A session of edits while audio runs: every change moves the engine between
// the block path and the sample by sample path, and the result must not
// depend on which one ran.
TEST(EqEngine, EditsWhileRunningGiveTheSameBitsOnEveryPath) {
    // Each sound is made from the one before, so a step changes only what its comment names. Band
    // 3 starts with dynamics on a static gain of -4 dB, so turning them off and later setting the
    // gain to 0 are two separate events.
    Sound a = Sound::defaults();
    for (uint32_t b = 0; b < 12; ++b) {
        a.band(b, kEnabled) = 1;
        a.band(b, kFrequency) = 60.0 * std::pow(250.0, b / 11.0);
        a.band(b, kGain) = b % 2 ? -4.0 : 5.0;
        a.band(b, kPlacement) = b % 5;
    }
    a.band(3, kDynamicEnabled) = 1;
    a.band(3, kThreshold) = -30;
    Sound b = a;
    b.band(0, kFrequency) = 90;  // a ramp
    b.band(4, kGain) = 0;
    b.output_db() = -2;
    Sound c = b;
    c.band(7, kType) = 5;  // a crossfade
    Sound d = c;
    d.band(3, kDynamicEnabled) = 0;  // the dynamics return
    Sound e = d;
    e.band(3, kGain) = 0;  // and the band falls silent once they have

    // Fields an action does not use are left null or 0. Only actions 1 and 2 read the sound, and
    // only action 0 reads the frames.
    struct Step {
        int action;  // 0 process, 1 change, 2 transition, 3 audition, 4 stop audition, 5 check band 3 left
        const Sound* sound;
        uint32_t frames;
    };
    // The lengths are chosen so that changes overlap. After the change to c only 100 of 480
    // crossfade frames have run when b is asked for, so b has to wait, and it starts inside the
    // block of 900.
    const Step script[] = {{0, nullptr, 700},  {1, &b, 0},    {0, nullptr, 333}, {0, nullptr, 512}, {1, &c, 0},
                           {0, nullptr, 100},  {1, &b, 0},    {0, nullptr, 900}, {1, &d, 0},        {0, nullptr, 64},
                           {0, nullptr, 1000}, {1, &e, 0},    {0, nullptr, 777}, {5, nullptr, 0}, {3, nullptr, 0},   {0, nullptr, 1500},
                           {4, nullptr, 0},    {0, nullptr, 800}, {2, &a, 0},    {0, nullptr, 2048}};
    // Runs the whole script on a new engine and returns its output, so that runs differ in nothing
    // but the kernel.
    auto run_script = [&](Kernel kernel) {
        EXPECT_TRUE(force_kernel(kernel));
        auto engine = test::prepared_engine(a, test::config(kRate, 2, 32, 2048));
        std::vector<float> out_all;
        uint64_t position = 0;
        AuditionControl control;
        for (const Step& step : script) {
            switch (step.action) {
                case 0: {
                    std::vector<float> l(step.frames), r(step.frames);
                    // The seeds depend on the position in the session, so blocks get different
                    // noise while every kernel hears the same.
                    const auto nl = test::noise(step.frames, 100 + position);
                    const auto nr = test::noise(step.frames, 200 + position);
                    for (uint32_t i = 0; i < step.frames; ++i) l[i] = float(nl[i]) * 0.7f, r[i] = float(nr[i]) * 0.5f;
                    // Puts a single NaN at frame 3000. The blocks before it add up to 2609 frames,
                    // so it lands at index 391 of the block of 1000. That is 455 frames into the
                    // crossfade to d, while both banks are still running.
                    if (position <= 3000 && 3000 < position + step.frames)
                        l[3000 - position] = std::numeric_limits<float>::quiet_NaN();
                    const float* in[2] = {l.data(), r.data()};
                    float* out[2] = {l.data(), r.data()};
                    EXPECT_EQ(engine->process(in, out, step.frames), 0u);
                    out_all.insert(out_all.end(), l.begin(), l.end());
                    out_all.insert(out_all.end(), r.begin(), r.end());
                    position += step.frames;
                    break;
                }
                // Both answers are fine here: 0 when the change starts at once and 1 when it has
                // to wait for a crossfade.
                case 1: EXPECT_LE(engine->change(*step.sound, 0, 0), 1u); break;
                // Must not meet a running crossfade, or it would be refused with 5. The blocks
                // before it are long enough for that.
                case 2: EXPECT_EQ(engine->transition_to(*step.sound), 0u); break;
                case 3:
                    EXPECT_EQ(control.request(2, 1, 1, 77, 480, 1000), 0u);
                    engine->audition(control);
                    break;
                case 4:
                    // Takes the engine's current copy first, because the control has moved on
                    // while audio ran, and stopping with the old one would bring back a past
                    // state.
                    control = engine->monitor.control;
                    EXPECT_EQ(control.request(2, 0, 1, 77, 480, 1000), 0u);
                    engine->audition(control);
                    break;
                // By now the dynamics have returned and the ramp to 0 dB has ended, so the band
                // has no sections left to run.
                case 5: EXPECT_EQ(engine->bank.bands[3].count, 0u); break;
            }
        }
        // One bad sample is one fault, even though it came while two banks were running.
        EXPECT_EQ(engine->faults, 1u);
        return out_all;
    };
    const auto reference = run_script(Kernel::SampleBySample);
    for (Kernel kernel : {Kernel::Portable, Kernel::Avx2, Kernel::Avx512}) {
        // run_script expects the kernel to be accepted, so one that this machine lacks has to be
        // skipped here.
        if (!force_kernel(kernel)) continue;
        const auto got = run_script(kernel);
        ASSERT_EQ(got.size(), reference.size());
        EXPECT_EQ(std::memcmp(got.data(), reference.data(), got.size() * sizeof(float)), 0) << int(kernel);
    }
    force_kernel(Kernel::Automatic);
}

}  // namespace
}  // namespace zendri::eq::dsp

namespace zendri::eq::dsp {
namespace {

// The audio path allocates nothing, whatever it is doing.
TEST(EqEngine, ProcessingNeverAllocates) {
    // Combines a bell, a dynamic shelf and a steep Mid band, so that the processing calls below
    // cover static, moving and multi-section filters.
    Sound s = test::one_band(FilterType::Bell, 1000, 6, 1);
    s.band(1, kEnabled) = 1, s.band(1, kDynamicEnabled) = 1, s.band(1, kType) = 1, s.band(1, kQ) = 0.7;
    s.band(2, kEnabled) = 1, s.band(2, kType) = 3, s.band(2, kSlope) = 4, s.band(2, kPlacement) = 3;
    Sound t = s;
    t.band(0, kType) = 5;
    Sound u = t;
    // Differs from t only in frequency, so going from t to u is a ramp. The 700 frames in between
    // let the crossfade to t finish first.
    u.band(0, kFrequency) = 3000;
    auto engine = test::prepared_engine(s, test::config(kRate, 2, 32, 1024, 2));
    // Lets the engine, prepared for 32-bit samples, take the call with double buffers too.
    engine->flexible = true;
    std::vector<float> l(1024, 0.25f), r(1024, -0.5f), k(1024, 0.75f), ol(1024), orr(1024);
    std::vector<double> dl(1024, 0.25), dr(1024, -0.5), dol(1024), dor(1024);
    // Brings the handling of bad samples under the allocation check as well.
    l[100] = std::numeric_limits<float>::quiet_NaN();
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    const float* sc[2] = {k.data(), k.data()};
    const double* din[2] = {dl.data(), dr.data()};
    double* dout[2] = {dol.data(), dor.data()};
    AuditionControl control;
    control.request(0, 2, 1, 9, 480, 4800);
    // Everything that allocates, such as the vectors, the engine and the control, has to be set up
    // before this line, because the trap counts from here on.
    zendri::test::AllocTrap trap;
    EXPECT_EQ(engine->process(in, out, 1024, sc, 2), 0u);
    EXPECT_EQ(engine->transition_to(t), 0u);
    EXPECT_EQ(engine->process(in, out, 700, sc, 2), 0u);
    EXPECT_EQ(engine->change(u, 0, 0), 0u);
    EXPECT_EQ(engine->process(din, dout, 1024), 0u);
    engine->audition(control);
    EXPECT_EQ(engine->process(in, out, 1024, sc, 2), 0u);
    const auto tail = engine->tail_frames();
    const Matrix response = engine->response(1000);
    // The count is read before the remaining checks, and their values are kept in locals, so that
    // the checks themselves cannot add to it.
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_FALSE(tail);  // the audition still sounds
    EXPECT_TRUE(std::isfinite(std::abs(response[0])));
}

}  // namespace
}  // namespace zendri::eq::dsp
