/*
 * Runs the controller against a real runtime instance and checks what the runtime then reports
 * back. A test sends a command, lets the instance process audio so that it takes effect, polls,
 * and reads the values from the controller's observation. The fixture holds the instance, the
 * controller and a recording host; without the audio and poll step in between, assertions would
 * still see the old observation. Commands are mostly checked as status 0 or 1, since acceptance is
 * what counts there and the applied values are compared afterwards. Learning is tested twice, with
 * hand-written observations and with real audio plus a replaced clock.
 */
#include "eq/editor/controller.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <numbers>

#include "eq/editor/test_instance.h"

namespace zendri::eq::editor {
namespace {

using test::field;

// Tallies what the host callbacks receive. The order list logs flush and changed but not edited,
// so an edit never disturbs a sequence check.
struct Calls {
    int flush = 0, changed = 0, edited = 0;
    std::vector<char> order;
};

// The callbacks are plain function pointers and cannot capture, so they reach the tallies through
// the context pointer. The record therefore keeps the address of the Calls object passed in, which
// has to outlive its use.
ZEQ_EditorHost host_for(Calls& calls) {
    ZEQ_EditorHost h{};
    h.size = sizeof h;
    h.version = 1;
    h.context = &calls;
    h.flush = [](void* c) {
        static_cast<Calls*>(c)->flush++;
        static_cast<Calls*>(c)->order.push_back('f');
    };
    h.changed = [](void* c, const ZEQ_Observation* o) {
        EXPECT_EQ(o->size, sizeof(ZEQ_Observation));
        static_cast<Calls*>(c)->changed++;
        static_cast<Calls*>(c)->order.push_back('c');
    };
    h.edited = [](void* c) { static_cast<Calls*>(c)->edited++; };
    return h;
}

class EqController : public ::testing::Test {
protected:
    void SetUp() override {
        in.start();
        c = std::make_unique<Controller>(in.h);
        host = host_for(calls);
        c->install(&host);
    }
    // Lets the audio side apply what was sent, then reads it back.
    void apply(uint32_t frames = 960) {
        // The default 960 frames are 20 ms at the 48000 rate used by the sine test below.
        in.settle(frames);
        c->poll();
    }
    // Reads the observation of the latest poll, so a value just sent shows up here only after
    // apply().
    double base(uint32_t band, uint32_t f) const { return c->current(band, f); }

    // Declared ahead of the controller so that it is destroyed after it; the controller works on
    // this instance's handle.
    test::Instance in;
    std::unique_ptr<Controller> c;
    Calls calls;
    ZEQ_EditorHost host{};
};

TEST_F(EqController, PollsCallTheHostInOrderAndFollowReceipts) {
    EXPECT_EQ(c->poll(), 0u);
    // A single poll makes exactly one flush and then one change notice, in that order.
    EXPECT_EQ(calls.order, (std::vector<char>{'f', 'c'}));
    EXPECT_EQ(c->observation.size, sizeof(ZEQ_Observation));
    EXPECT_NE(c->owner, 0u);

    // Waiting for audio: tracked, and settled into "applied" by a later poll.
    EXPECT_EQ(c->set(kEnabled, 1), ZEQ_STATUS_QUEUED);
    EXPECT_EQ(calls.edited, 1);
    // The queued command leaves a token in the first pending slot; the poll inside apply() clears
    // it.
    EXPECT_NE(c->pending[0], 0u);
    apply();
    EXPECT_EQ(c->pending[0], 0u);
    EXPECT_EQ(c->status, 0u);
    EXPECT_EQ(base(0, kEnabled), 1);

    // A refused command tells the host nothing.
    EXPECT_EQ(c->set(kGain, 99), ZEQ_STATUS_INVALID);
    EXPECT_EQ(calls.edited, 1);
    // A cleared host hears nothing more.
    c->install(nullptr);
    // Earlier polls already raised the count, so the test compares against a snapshot and not a
    // literal.
    const int changed = calls.changed;
    c->poll();
    EXPECT_EQ(calls.changed, changed);
    EXPECT_EQ(c->host.size, 0u);

}

TEST_F(EqController, AddsIntoTheLowestFreeSlot) {
    // Slots 0 and 2 are taken, so the lowest gap is slot 1, not the one after the last used.
    ASSERT_LE(c->patch(std::vector<ZEQ_Value>{field(0, kEnabled, 1), field(2, kEnabled, 1)}), 1u);
    apply();
    EXPECT_LE(c->add(250, -3.5), 1u);
    EXPECT_EQ(c->selected, 1u);
    apply();
    EXPECT_EQ(base(1, kEnabled), 1);
    EXPECT_EQ(base(1, kFrequency), 250);
    EXPECT_EQ(base(1, kGain), -3.5);
    // add() is given no Q, and the band keeps the default.
    EXPECT_EQ(base(1, kQ), Sound::defaults().band(1, kQ));

    std::vector<ZEQ_Value> all;
    for (uint32_t b = 0; b < kBandCount; ++b) all.push_back(field(b, kEnabled, 1));
    ASSERT_LE(c->patch(all), 1u);
    apply();
    // The patches above were edits too; the snapshot isolates what the refused add() does.
    const int edited = calls.edited;
    EXPECT_EQ(c->add(1000, 0), ZEQ_STATUS_CAPACITY);
    EXPECT_EQ(c->status, ZEQ_STATUS_CAPACITY);
    EXPECT_EQ(calls.edited, edited);  // nothing sent
}

// Changing the type also rewrites fields the new type restricts, and the undo history must show
// that as one step.
TEST_F(EqController, TypeChangesCarryTheirCompanionsInOneUndoStep) {
    ASSERT_LE(c->patch(std::vector<ZEQ_Value>{field(0, kEnabled, 1), field(0, kQ, 5), field(0, kDynamicEnabled, 1)}),
              1u);
    apply();
    // Read once the set-up patch is applied, so the rise by one below belongs to the type change
    // alone.
    const uint32_t steps = c->observation.history_count;
    ASSERT_LE(c->set(kType, 1), 1u);  // Low shelf: Q held at 2, slope back to 12 dB/oct
    apply();
    EXPECT_EQ(base(0, kType), 1);
    EXPECT_EQ(base(0, kQ), 2);
    EXPECT_EQ(base(0, kSlope), 1);
    // A low shelf bears gain, so its dynamics survive the change.
    EXPECT_EQ(base(0, kDynamicEnabled), 1);
    EXPECT_EQ(c->observation.history_count, steps + 1);

    ASSERT_LE(c->patch(std::vector<ZEQ_Value>{field(0, kType, 4), field(0, kSlope, 3), field(0, kDynamicEnabled, 0)}),
              1u);
    apply();
    ASSERT_LE(c->set(kType, 3), 1u);  // Low pass to High pass: no dynamics, slope kept
    apply();
    EXPECT_EQ(base(0, kType), 3);
    EXPECT_EQ(base(0, kDynamicEnabled), 0);
    EXPECT_EQ(base(0, kSlope), 3);
    ASSERT_LE(c->set(kType, 0), 1u);  // Bell: slope back to 1
    apply();
    EXPECT_EQ(base(0, kSlope), 1);
    // The shelf's limit overwrote the stored Q, so returning to Bell leaves 2 and does not bring
    // back the original 5.
    EXPECT_EQ(base(0, kQ), 2);
}

TEST_F(EqController, StepsFieldsByOctaveFractionsAndSteps) {
    // A coarse frequency step is a twelfth of an octave, 1000 to about 1059.46 Hz, and a fine one
    // a tenth of that, 1000 to about 994.24 Hz. Gain moves by 0.1 or 0.01 dB.
    struct Case {
        uint32_t field;
        int direction;
        bool fine;
        double expected;
    } cases[] = {
        {kFrequency, 1, false, 1000 * std::pow(2.0, 1 / 12.0)},
        {kFrequency, -1, true, 1000 * std::pow(2.0, -1 / 120.0)},
        {kGain, 1, false, 0.1},
        {kGain, -1, true, -0.01},
    };
    for (const Case& k : cases) {
        ASSERT_LE(c->adjust(k.field, k.direction, k.fine), 1u);
        apply();
        // The frequency cases go through a power, so they are compared with a small tolerance and
        // not exactly.
        EXPECT_NEAR(base(0, k.field), k.expected, 1e-12) << k.field;
        // Back to the default for the next case.
        ASSERT_LE(c->patch(std::vector<ZEQ_Value>{field(0, k.field, Sound::defaults().band(0, k.field))}), 1u);
        apply();
    }
    // Slope 3 on a pass type lies one below the top, so the first step reaches 4 and the second is
    // accepted but stays there.
    ASSERT_LE(c->patch(std::vector<ZEQ_Value>{field(0, kType, 3), field(0, kSlope, 3)}), 1u);
    apply();
    ASSERT_LE(c->adjust(kSlope, 1, false), 1u);
    apply();
    EXPECT_EQ(base(0, kSlope), 4);
    ASSERT_LE(c->adjust(kSlope, 1, false), 1u);
    apply();
    EXPECT_EQ(base(0, kSlope), 4);  // stops at the top
    EXPECT_EQ(c->adjust(17, 1, false), ZEQ_STATUS_INVALID);
    // A direction of 2 is refused, not taken as two steps.
    EXPECT_EQ(c->adjust(kGain, 2, false), ZEQ_STATUS_INVALID);
}

TEST_F(EqController, HitsTheSelectedOrCyclesThroughOverlappingHandles) {
    // Bands 3 and 7 nearly coincide at 1000 and 1010 Hz, band 5 lies far off, and band 9 is a
    // notch that stores a gain of 6 dB.
    ASSERT_LE(c->patch(std::vector<ZEQ_Value>{field(3, kEnabled, 1), field(7, kEnabled, 1), field(7, kFrequency, 1010),
                                              field(5, kEnabled, 1), field(5, kFrequency, 5000),
                                              field(9, kEnabled, 1), field(9, kType, 5), field(9, kGain, 6),
                                              field(9, kFrequency, 200)}),
              1u);
    apply();
    const Plot plot{48, 130, 878, 262};
    const Point at = plot.point(1000, 0);
    c->selected = 3;
    // Without cycling the selected band wins when it is under the point; with cycling the next
    // overlapping band does, here 3 to 7.
    EXPECT_EQ(c->hit(at, plot, false), 3);
    EXPECT_EQ(c->hit(at, plot, true), 7);
    c->selected = 7;
    EXPECT_EQ(c->hit(at, plot, true), 3);  // wraps
    c->selected = 5;
    // The selected band is out of reach, so band 3 is taken: it lies exactly under the point and
    // has the lower index.
    EXPECT_EQ(c->hit(at, plot, false), 3);
    EXPECT_EQ(c->hit({at.x, at.y + 12}, plot, false), 3);  // 12 points away still counts
    // Together with the line above, this places the reach between 12 and 30 points; a miss is -1.
    EXPECT_EQ(c->hit({at.x, at.y + 30}, plot, false), -1);
    // A notch has no gain: its handle sits on the 0 dB line.
    EXPECT_EQ(c->hit(plot.point(200, 0), plot, false), 9);
    // The stored 6 dB must not move the notch's handle, so nothing is found at that height.
    EXPECT_EQ(c->hit(plot.point(200, 6), plot, false), -1);
}

TEST(EqControllerParse, ReadsUnitsWithoutTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // A later setlocale call may overwrite the returned string, so it is copied before the locale
    // changes. Where the German locale is missing, the call fails, the locale stays as it was and
    // the cases still run.
    std::string saved = previous ? previous : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // a comma locale where installed
    const uint32_t frequency = band_id(0, kFrequency), gain = band_id(0, kGain), q = band_id(0, kQ),
                   detector_q = band_id(0, kDetectorQ), attack = band_id(0, kAttack), slope = band_id(0, kSlope);
    // An empty expectation means the text is refused. Units scale the number before the range
    // check: for attack, "0.01s" becomes 10 ms, while "5 s" becomes 5000 ms and is refused. "1,2k"
    // must fail even under a comma locale, and "1e400" overflows a double.
    struct Case {
        uint32_t id;
        const char* text;
        std::optional<double> expected;
    } cases[] = {
        {frequency, " 1.2 kHz ", 1200}, {frequency, "1.2k", 1200},    {frequency, "1.2K", 1200},
        {frequency, "440hz", 440},      {frequency, "20001", {}},     {frequency, "abc", {}},
        {frequency, "1,2k", {}},        {frequency, "1 k Hz", {}},    {frequency, "", {}},
        {frequency, "   ", {}},         {gain, "+", {}},              {gain, "+3", 3},
        {gain, "-3.5 dB", -3.5},        {gain, "+-3", {}},            {gain, "1e", {}},
        {gain, "1e1", 10},              {gain, "2.5E-1", 0.25},       {gain, ".5", 0.5},
        {gain, "5.", 5},                {gain, ".", {}},              {gain, "1e400", {}},
        {q, "0.7 Q", 0.7},              {q, "0.7q", 0.7},             {detector_q, "0.7 Q", {}},
        {attack, "0.01s", 10},          {attack, "5 s", {}},          {attack, "20 MS", 20},
        {slope, "2", 2},                {slope, "2.5", {}},           {slope, "3 dB/oct", 3},
        {band_id(0, 17), "1", {}},      {kOutputId, "-24 dB", -24},    {kOutputId, "25", {}},
    };
    for (const Case& k : cases) EXPECT_EQ(Controller::parse(k.id, k.text), k.expected) << k.text;
    // The locale belongs to the whole process, so later tests would inherit the change. The loop
    // uses EXPECT, which lets a failed case still reach this line.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_F(EqController, SliderPositionsFollowTheFieldScale) {
    ASSERT_LE(c->patch(std::vector<ZEQ_Value>{field(0, kType, 1), field(0, kQ, 1)}), 1u);
    apply();
    // Frequency runs logarithmically from 10 to 20000 Hz: the default 1000 Hz gives ln 100 / ln
    // 2000, about 0.606, and the middle of the slider is about 447 Hz.
    EXPECT_NEAR(c->normalized(kFrequency), std::log(100.0) / std::log(2000.0), 1e-12);
    EXPECT_NEAR(c->normalized(kGain), 0.5, 1e-12);
    EXPECT_NEAR(c->denormalized(kFrequency, 0.5), 10 * std::sqrt(2000.0), 1e-9);
    // Gain is linear from -24 to 24 dB, and a position beyond 1 is held at the upper end.
    EXPECT_EQ(c->denormalized(kGain, 2), 24);
    EXPECT_EQ(c->denormalized(kQ, 1), 2);  // a shelf's Q stops at 2
    // Slope spans 0 to 4, so 0.6 gives 2.4.
    EXPECT_EQ(c->denormalized(kSlope, 0.6), 2.4);  // not rounded here
    // For an unknown field both directions return 0.
    EXPECT_EQ(c->normalized(17), 0);
    EXPECT_EQ(c->denormalized(17, 0.5), 0);
}

TEST_F(EqController, DragsAreOneGestureAndRetryWhenBusy) {
    ASSERT_LE(c->add(1000, 0), 1u);
    apply();
    const uint32_t steps = c->observation.history_count;
    ASSERT_LE(c->begin_drag(), 1u);
    EXPECT_NE(c->gesture, 0u);
    // While the gesture is open, other edits are turned away as busy, and so is a second drag.
    EXPECT_EQ(c->set(kGain, 1), ZEQ_STATUS_BUSY);
    EXPECT_EQ(c->add(1000, 0), ZEQ_STATUS_BUSY);
    EXPECT_EQ(c->action(7, 0, 0), ZEQ_STATUS_BUSY);
    EXPECT_EQ(c->begin_drag(), ZEQ_STATUS_BUSY);
    // The last move asks for 30000 Hz and 30 dB, which end as 20000 Hz and 24 dB.
    for (double f : {1100.0, 1500.0, 30000.0}) {
        c->drag(f, 30);
        apply(240);
    }
    c->end_drag();
    apply();
    EXPECT_EQ(c->gesture, 0u);
    EXPECT_EQ(base(0, kFrequency), 20000);
    EXPECT_EQ(base(0, kGain), 24);
    // Three moves, one undo step.
    EXPECT_EQ(c->observation.history_count, steps + 1);
    EXPECT_EQ(c->begin_edit(std::vector<uint32_t>{}), ZEQ_STATUS_INVALID);
    EXPECT_EQ(c->begin_edit(std::vector<uint32_t>{17}), ZEQ_STATUS_INVALID);

    // A refused staged value (status 2) aborts the gesture.
    ASSERT_LE(c->begin_edit(std::vector<uint32_t>{kQ}), 1u);
    apply();
    // Staging just holds the value; pump() sends it. The refusal closes the gesture and drops the
    // staged value at once, with no audio run in between.
    c->stage(kQ, 99);
    c->pump();
    EXPECT_EQ(c->gesture, 0u);
    EXPECT_EQ(c->staged_count, 0u);
}

TEST_F(EqController, AnEpochChangeForgetsEverythingInFlight) {
    ASSERT_LE(c->add(1000, 0), 1u);
    apply();
    ASSERT_LE(c->begin_drag(), 1u);
    // No audio runs from begin_drag() to the restart, so the gesture, the staged value and the
    // audition are still open when the epoch changes.
    c->stage(kFrequency, 500);
    ASSERT_LE(c->audition(1), 1u);
    // Makes sure there is a token to lose; otherwise the zero check below would prove nothing.
    ASSERT_NE(c->audition_token, 0u);
    const uint64_t epoch = c->observation.epoch;
    ASSERT_EQ(in.a->deactivate(in.h), 0u);
    ASSERT_EQ(in.a->activate(in.h), 0u);
    c->poll();
    EXPECT_NE(c->observation.epoch, epoch);
    EXPECT_EQ(c->gesture, 0u);
    EXPECT_EQ(c->staged_count, 0u);
    EXPECT_EQ(c->audition_token, 0u);
    for (uint64_t t : c->pending) EXPECT_EQ(t, 0u);
}

TEST_F(EqController, AuditionKeepsOneTokenUntilStopped) {
    ASSERT_LE(c->add(1000, 0), 1u);
    apply();
    EXPECT_EQ(c->audition(3), ZEQ_STATUS_INVALID);
    ASSERT_LE(c->audition(1), 1u);
    const uint64_t token = c->audition_token;
    apply(480);
    // The runtime names the audition's owner by the controller's own token.
    EXPECT_EQ(c->observation.audition_owner, token);
    ASSERT_LE(c->audition(2), 1u);  // a new mode reuses the token
    EXPECT_EQ(c->audition_token, token);
    c->stop_audition();
    // The controller forgets its token at once, whereas the runtime is checked for release after
    // another 4800 frames.
    EXPECT_EQ(c->audition_token, 0u);
    apply(4800);
    EXPECT_EQ(c->observation.audition_owner, 0u);
}

TEST_F(EqController, DuckPeaksLearnsAThresholdFromTheDetector) {
    ASSERT_LE(c->add(1000, 0), 1u);
    apply();
    EXPECT_EQ(c->duck_peaks(), ZEQ_STATUS_QUEUED);
    EXPECT_TRUE(c->learning);
    c->end_drag();
    EXPECT_NE(c->gesture, 0u);  // a drag's end does not end learning
    // The arithmetic, fed straight to a learning step: 4 dB under the peak on
    // a half-decibel grid.
    struct Case {
        // -17.3 less 4 is -21.3, which lands on -21.5; -2 less 4 is -6, already on the grid.
        double peak, threshold;
    } cases[] = {{-17.3, -21.5}, {-2, -6}};
    // Each case resets the learning state and fakes a valid observation 3 s after the start at
    // 48000 frames a second, enough for a single learn() to finish.
    for (const Case& k : cases) {
        c->learning = true;
        c->learn_peak = -300;
        c->loud_frames = c->heard_frames = 0;
        c->learn_clock = 0;
        c->learn_band = 0;
        c->observation.clock = 3 * 48000;
        c->observation.valid_observations = 4;
        c->observation.detector_available = 1;
        // Index 2 skips the values stored ahead of the bands, as current() does, and so addresses
        // band 0.
        c->observation.applied[2 + kDynamicEnabled] = 1;
        c->observation.detector_level[0] = k.peak;
        c->learn();
        EXPECT_FALSE(c->learning);
        EXPECT_TRUE(c->learned);
        EXPECT_EQ(c->learned_threshold, k.threshold) << k.peak;
    }
    for (int i = 0; i < 4; ++i) apply();  // each poll moves the set-up one step on
    EXPECT_EQ(c->gesture, 0u);
    // The last case left -6 as the learned threshold, and the gesture commits that value with the
    // rest of the set-up.
    EXPECT_EQ(base(0, kThreshold), -6);
    EXPECT_EQ(base(0, kDynamicEnabled), 1);
    EXPECT_EQ(base(0, kRange), -3);
    EXPECT_EQ(base(0, kRelease), 60);
}

TEST_F(EqController, DuckPeaksOnARealSignalAndOnSilence) {
    in.a->observe_subscribe(in.h, c->owner, 5);
    ASSERT_LE(c->add(1000, 0), 1u);
    apply();
    ASSERT_LE(c->set(kType, 5), 1u);  // a notch becomes a bell for the set-up
    apply();
    ASSERT_EQ(c->duck_peaks(), ZEQ_STATUS_QUEUED);
    std::vector<std::vector<double>> sine(2, std::vector<double>(2400));
    // At most 100 blocks of 2400 frames, 5 s of audio. Counting samples across blocks keeps the
    // sine's phase continuous.
    for (int block = 0; block < 100 && c->learning; ++block) {
        for (size_t n = 0; n < 2400; ++n)
            sine[0][n] = sine[1][n] = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(block * 2400 + n) / 48000);
        in.process(sine);
        c->poll();
    }
    ASSERT_FALSE(c->learning);
    EXPECT_TRUE(c->learned);
    std::printf("learned threshold for a -6 dBFS sine: %.1f dBFS\n", c->learned_threshold);
    // Half amplitude is about -6 dBFS. The bounds are wide, so they do not pin the exact level the
    // detector reports.
    EXPECT_GT(c->learned_threshold, -20);
    EXPECT_LT(c->learned_threshold, -6);
    for (int i = 0; i < 4; ++i) apply();
    EXPECT_EQ(c->gesture, 0u);
    EXPECT_EQ(base(0, kType), 0);
    EXPECT_EQ(base(0, kThreshold), c->learned_threshold);

    // Silence: the wall clock ends it after 8 s with the default threshold.
    static uint64_t fake = 0;
    // The clock is a plain function pointer, so the lambda cannot capture; a static variable can
    // be used without capturing.
    c->clock = [] () noexcept { return fake; };
    fake = 100;
    in.settle(48000);  // the detector falls silent
    c->poll();
    ASSERT_EQ(c->duck_peaks(), ZEQ_STATUS_QUEUED);
    apply();
    EXPECT_TRUE(c->learning);
    // Exactly 8 s on the replaced clock is enough. The apply() before it advanced audio but not
    // this clock, so learning was still on.
    fake += 8'000'000'000u;
    c->poll();
    EXPECT_FALSE(c->learning);
    EXPECT_FALSE(c->learned);
    EXPECT_EQ(c->learned_threshold, -24);
    for (int i = 0; i < 4; ++i) apply();
    // The set-up is completed after a timeout too, and the default replaces the threshold learned
    // from the sine.
    EXPECT_EQ(base(0, kThreshold), -24);

    EXPECT_LE(c->set(kEnabled, 0), 1u);
    apply();
    // A disabled band cannot be set up this way.
    EXPECT_EQ(c->duck_peaks(), ZEQ_STATUS_INVALID);
}

TEST_F(EqController, ExportsAndLoadsPresets) {
    ASSERT_LE(c->add(321, 4), 1u);
    apply();
    state::Preset meta;
    meta.name = "Mine";
    meta.identity[0] = 7;
    // Starts with junk bytes: export has to replace the contents, because decoding the whole
    // buffer would trip over leftovers in front.
    std::vector<uint8_t> bytes(3, 0xAA);
    ASSERT_EQ(c->export_preset(meta, bytes), 0u);
    state::Preset back;
    ASSERT_EQ(state::decode(bytes, back), 0u);
    EXPECT_EQ(back.name, "Mine");
    EXPECT_EQ(back.sound.sound.band(0, kFrequency), 321);

    // Switching the band off first makes the load visible, as it must turn it on again.
    ASSERT_LE(c->set(kEnabled, 0), 1u);
    apply();
    const int edited = calls.edited;
    ASSERT_LE(c->load_preset(bytes), 1u);
    EXPECT_EQ(calls.edited, edited + 1);
    apply();
    EXPECT_EQ(base(0, kEnabled), 1);
    EXPECT_EQ(base(0, kGain), 4);
    // Bytes that are no preset are refused by status.
    EXPECT_EQ(c->load_preset(std::vector<uint8_t>{1, 2, 3}), ZEQ_STATUS_INVALID);
}

}  // namespace
}  // namespace zendri::eq::editor
