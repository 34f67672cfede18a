/*
 * Drives the sampler through its flat C interface and checks the sound it makes. A test writes a
 * short instrument text next to generated sample files, loads it, queues events with frame delays,
 * renders, and then measures the output frames, the voice count or the captured stderr. Expected
 * values are worked out in the test itself or come from Python, where numpy and scipy act as
 * independent references. The sample files are shared by the whole suite, while the sampler is
 * created anew by load(). The exact frame numbers below rely on the 48 kHz rate that load() sets.
 */
#include "sfz/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sfz/sfz.h"
#include "sfz/test_support.h"
#include "tests/support/alloc_trap.h"

namespace zendri::sfz {
namespace {

using namespace zendri::sfz::test;

// Sample files written by Python's wave module (an independent writer), with
// a smpl chunk (root key 57, loop 1000..2000 inclusive) where a test needs one.
const char* kFixtures = R"(
d = sys.argv[1] if len(sys.argv) > 1 else '.'
def pcm16(x): return (np.clip(np.round(np.asarray(x) * 32767), -32768, 32767)).astype('<i2')
def write(name, rate, chans, smpl=None):
    data = np.stack(chans, axis=1) if len(chans) > 1 else pcm16(chans[0])[:, None]
    if len(chans) > 1: data = np.stack([pcm16(c) for c in chans], axis=1)
    pcm = data.astype('<i2').tobytes()
    fmt = struct.pack('<HHIIHH', 1, len(chans), rate, rate * 2 * len(chans), 2 * len(chans), 16)
    body = b'fmt ' + struct.pack('<I', len(fmt)) + fmt
    if smpl:
        root, ls, le = smpl
        c = struct.pack('<9I', 0, 0, int(1e9 / rate), root, 0, 0, 0, 1 if ls >= 0 else 0, 0)
        if ls >= 0: c += struct.pack('<6I', 0, 0, ls, le, 0, 0)
        body += b'smpl' + struct.pack('<I', len(c)) + c
    body += b'data' + struct.pack('<I', len(pcm)) + pcm
    open(DIR + '/' + name, 'wb').write(b'RIFF' + struct.pack('<I', 4 + len(body)) + b'WAVE' + body)
t48 = np.arange(48000) / 48000.0
write('sine440.wav', 48000, [0.5 * np.sin(2 * np.pi * 440 * t48)])
write('sine440_root69.wav', 48000, [0.5 * np.sin(2 * np.pi * 440 * t48)], smpl=(69, -1, -1))
t44 = np.arange(44100) / 44100.0
write('sine1k_44k.wav', 44100, [0.5 * np.sin(2 * np.pi * 1000 * t44)])
write('ramp.wav', 48000, [np.arange(48000) / 48000.0 * 0.9])
write('dc_loop.wav', 48000, [np.full(4800, 0.5)], smpl=(57, 1000, 2000))
write('stereo.wav', 48000, [np.full(9600, 0.25), np.full(9600, -0.5)])
rng = np.random.default_rng(7)
write('noise.wav', 48000, [rng.uniform(-0.8, 0.8, 3 * 48000)])
write('short.wav', 48000, [np.full(480, 0.5)])
write('sine6k.wav', 48000, [0.5 * np.sin(2 * np.pi * 6000 * np.arange(4800) / 48000.0)])
print('ok')
)";

// Holds what the tests share: one static folder with the generated samples and one sampler per
// test. The instrument text is written into the same folder, which is why regions can name their
// samples without a path.
class SfzSynth : public ::testing::Test {
protected:
    // Runs once before the first test, since starting Python and writing the samples is slow
    // compared with a test.
    static void SetUpTestSuite() {
        // The script prints "ok" as its last statement, so finding it means the writes before it
        // have finished. On failure the script's output becomes the message.
        const std::string out = python_fixture(dir_, kFixtures);
        ASSERT_NE(out.find("ok"), std::string::npos) << out;
    }

    // A test that never called load() leaves the pointer null, and then there is nothing to free.
    void TearDown() override {
        if (synth_) sfizz_free(synth_);
    }

    // Loads an instrument text into a fresh sampler at 48 kHz.
    sfizz_synth_t* load(const std::string& text, bool expect_ok = true) {
        // A test may call load() many times. The previous sampler is freed here, so a handle from
        // an earlier call is dead afterwards and callers must take the returned one.
        if (synth_) sfizz_free(synth_);
        synth_ = sfizz_create_synth();
        sfizz_set_sample_rate(synth_, 48000.0f);
        sfizz_set_samples_per_block(synth_, 256);
        const auto path = dir_ / "test.sfz";
        // The same file name is used for every load, so the text of the previous instrument is
        // overwritten.
        write_text(path, text);
        // An EXPECT rather than an ASSERT, so the sampler is still returned after a failed load.
        // The failure tests go on to render with it.
        EXPECT_EQ(sfizz_load_file(synth_, path.c_str()), expect_ok) << text;
        return synth_;
    }

    // Frequencies of the strongest partial of each signal, measured by numpy.
    static std::vector<double> frequencies(const std::vector<std::vector<float>>& signals) {
        // Builds the inside of a Python list of quoted paths, so that a single Python process
        // measures all signals instead of one process per signal.
        std::string list;
        for (size_t i = 0; i < signals.size(); ++i) {
            const auto path = dir_ / ("freq" + std::to_string(i) + ".f32");
            write_floats(path, signals[i]);
            list += "'" + path.string() + "',";
        }
        // A Hann window keeps leakage low and zero padding to 16 times the length narrows the
        // bins: 21600 frames give n = 345600 and bins about 0.14 Hz apart. A parabola through the
        // logarithms of the peak bin and its two neighbours then places the peak between bins,
        // which the half-cent tolerance of the pitch test needs.
        return numbers(python("for p in [" + list + R"(]:
    x = np.fromfile(p, dtype='<f4').astype(float)
    w = x * np.hanning(len(x)); n = 16 * len(x)
    m = np.abs(np.fft.rfft(w, n)); k = int(np.argmax(m))
    a, b, c = np.log(m[k - 1]), np.log(m[k]), np.log(m[k + 1])
    print((k + 0.5 * (a - c) / (a - 2 * b + c)) * 48000.0 / n)
)"));
    }

    // Signed distance in cents: positive when f is the higher one, 1200 for an octave.
    static double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

    // Must stay above dir_, which is initialised from it. Being static, the folder lives as long
    // as the suite's samples are needed.
    static inline const zendri::test::TempDir folder_;
    static inline const std::filesystem::path dir_ = folder_.path();
    sfizz_synth_t* synth_ = nullptr;
};

// Renders the cases one after another but measures them together at the end, because the
// measurement starts a Python process.
TEST_F(SfzSynth, PitchFollowsKeycenterTuneTransposeAndBend) {
    struct Case {
        const char* region;
        int note;
        int bend;
        double expected_hz;
    };
    // Expected pitches are counted in semitones from the keycenter. Note 60 with keycenter 69 and
    // tune=-35 gives -9 - 0.35. Note 73 with half key tracking gives 4 * 0.5 = 2, and transpose=2
    // makes it 4. For *sine with keycenter 57 the base is 220 Hz, and 12 keys plus 10 cents give
    // 12.1 semitones above it.
    const Case cases[] = {
        {"sample=sine440.wav pitch_keycenter=69", 69, 0, 440.0},
        {"sample=sine440.wav pitch_keycenter=69", 76, 0, 440.0 * std::exp2(7 / 12.0)},
        {"sample=sine440.wav pitch_keycenter=69 tune=-35", 60, 0, 440.0 * std::exp2((-9 - 0.35) / 12.0)},
        {"sample=sine440.wav pitch_keycenter=69 transpose=2 pitch_keytrack=50", 73, 0, 440.0 * std::exp2(4.0 / 12)},
        {"sample=sine440.wav pitch_keycenter=sample", 57, 0, 440.0 * std::exp2(-3 / 12.0)},  // no smpl chunk: 60
        {"sample=sine440_root69.wav pitch_keycenter=sample", 64, 0, 440.0 * std::exp2(-5 / 12.0)},
        {"sample=sine1k_44k.wav pitch_keycenter=60", 60, 0, 1000.0},  // 44.1 kHz file at 48 kHz
        {"sample=sine440.wav pitch_keycenter=69 bend_up=1200", 69, 8191, 880.0},
        {"sample=sine440.wav pitch_keycenter=69", 69, -8192, 440.0 * std::exp2(-2 / 12.0)},
        {"sample=*sine", 69, 0, 440.0},  // sounds at the keycenter's own pitch
        {"sample=*sine pitch_keycenter=57 tune=10", 69, 0, 440.0 * std::exp2(12.1 / 12.0) / 2.0},
    };
    std::vector<std::vector<float>> signals;
    for (const auto& c : cases) {
        auto* s = load(std::string("<region> ") + c.region);
        // The wheel goes in ahead of the note with the same delay of 0, so the bend is already in
        // force when the voice starts.
        if (c.bend) sfizz_send_pitch_wheel(s, 0, c.bend);
        sfizz_send_note_on(s, 0, c.note, 127);
        auto out = render(s, 24000);
        // Drops the first 2400 frames (50 ms), so the start of the note does not colour the
        // measured spectrum.
        signals.emplace_back(out.l.begin() + 2400, out.l.end());
    }
    const auto measured = frequencies(signals);
    // Stops here when a line is missing, because the loop below indexes the results by case
    // number.
    ASSERT_EQ(measured.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NEAR(cents(measured[i], cases[i].expected_hz), 0.0, 0.5) << cases[i].region << " note " << cases[i].note;
}

TEST_F(SfzSynth, CubicInterpolationFollowsTheTrueSignal) {
    // Eight frames per cycle read at half speed: between the frames the
    // output must follow the sine itself (a cubic stays within 0.004 of it
    // here; a straight line between frames would be 0.035 off).
    auto* s = load("<region> sample=sine6k.wav transpose=-12");
    // The default keycenter is 60, so transpose=-12 alone sets the speed to one half and output
    // frame k reads file position k / 2.
    sfizz_send_note_on(s, 0, 60, 127);
    // 8000 output frames at half speed use 4000 of the 4800 file frames, so the end of the data
    // stays out of the comparison.
    auto out = render(s, 8000);
    // The comparison starts at frame 4, since a cubic wants neighbours on both sides and there is
    // no frame before the first one.
    double worst = 0;
    for (size_t k = 4; k < 8000; ++k)
        worst = std::max(worst, std::fabs(out.l[k] - 0.5 * std::sin(2 * M_PI * 6000.0 * (double(k) / 2) / 48000.0)));
    EXPECT_LT(worst, 0.005);
}

TEST_F(SfzSynth, SampleRootKeyAndLoopComeFromTheFile) {
    // dc_loop.wav: root key 57, loop 1000..2000, 4800 frames of 0.5.
    auto* s = load("<region> sample=dc_loop.wav pitch_keycenter=sample");
    // Key 57 is the root stored in the file, so the loop runs at the original speed.
    sfizz_send_note_on(s, 0, 57, 127);
    auto out = render(s, 48000);
    // Looping continuously: still sounding long after the 4800 frames.
    EXPECT_NEAR(rms(out.l, 20000, 48000), 0.5, 1e-3);
    // A looping voice has no end of its own and stays counted until a note-off or a stop.
    EXPECT_EQ(sfizz_get_num_active_voices(s), 1);

    // The opcode must win over the loop stored in the file. Note 60 is the default keycenter, so
    // the 4800 frames last exactly 4800 output frames.
    s = load("<region> sample=dc_loop.wav loop_mode=no_loop");
    sfizz_send_note_on(s, 0, 60, 127);
    out = render(s, 9600);
    // The two windows leave out the frames around 4800, where interpolation may still touch the
    // last data.
    EXPECT_NEAR(rms(out.l, 100, 4700), 0.5, 1e-3);
    EXPECT_EQ(rms(out.l, 4802, 9600), 0.0);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 0);
}

// Every case is rendered past the end of the data before the note-off, so a voice that is still
// alive at that point must be looping.
TEST_F(SfzSynth, LoopModesAndNoteOff) {
    struct Case {
        const char* opcodes;
        bool sounding_after_release;  // 0.5 s after note-off
    };
    // Times for dc_loop.wav, whose loop is 1000..2000 of 4800 frames. After the note-off
    // loop_sustain leaves the loop and has at most 3800 frames left, about 80 ms, so it is gone
    // after 0.5 s in spite of its 5 s release. The same release with loop_continuous keeps
    // sounding because the loop never ends.
    const Case cases[] = {
        {"loop_mode=loop_continuous ampeg_release=0.05", false},
        {"loop_mode=loop_sustain ampeg_release=5", false},  // plays out to the end of the sample
        {"loop_mode=one_shot loop_start=0 loop_end=4000", false},
        {"loop_mode=loop_continuous ampeg_release=5", true},
    };
    for (const auto& c : cases) {
        auto* s = load(std::string("<region> sample=dc_loop.wav ") + c.opcodes);
        sfizz_send_note_on(s, 0, 60, 127);
        render(s, 9600);  // past the end of the data
        // The one-shot case ignores its loop points and has run out by frame 4800, halfway through
        // the first render.
        const bool one_shot = std::string(c.opcodes).find("one_shot") != std::string::npos;
        EXPECT_EQ(sfizz_get_num_active_voices(s), one_shot ? 0 : 1) << c.opcodes;
        sfizz_send_note_off(s, 0, 60, 0);
        auto out = render(s, 24000);
        // Checked both by voice count and by the last 1000 frames, so a silent voice that lingers
        // and a sound without a voice would both show.
        EXPECT_EQ(sfizz_get_num_active_voices(s) == 1, c.sounding_after_release) << c.opcodes;
        EXPECT_EQ(rms(out.l, 23000, 24000) > 0.01, c.sounding_after_release) << c.opcodes;
    }
    // One-shot ignores the note-off.
    auto* s = load("<region> sample=ramp.wav loop_mode=one_shot");
    // The note-off at frame 10 must change nothing: frame 20000 still holds the ramp's own value,
    // 0.375.
    sfizz_send_note_on(s, 0, 60, 127);
    sfizz_send_note_off(s, 10, 60, 0);
    auto out = render(s, 24000);
    EXPECT_NEAR(out.l[20000], 20000 / 48000.0 * 0.9, 1e-3);
}

TEST_F(SfzSynth, OffsetEndAndReverse) {
    const double step = 0.9 / 48000.0;  // ramp.wav: frame i holds i * step
    // The end is inclusive: 1000..2999 makes 2000 frames, so output 1999 is the last one that
    // sounds and output 2000 is exactly zero.
    auto* s = load("<region> sample=ramp.wav offset=1000 end=2999");
    sfizz_send_note_on(s, 0, 60, 127);
    auto out = render(s, 4096);
    EXPECT_NEAR(out.l[0], 1000 * step, 2e-5);
    EXPECT_NEAR(out.l[1000], 2000 * step, 2e-5);
    EXPECT_NEAR(out.l[1999], 2999 * step, 2e-5);
    EXPECT_EQ(out.l[2000], 0.0f);

    // In reverse the end is where playing starts. Output i reads frame 9999 - i, so output 5000
    // reads 4999, and the data is used up after 10000 frames.
    s = load("<region> sample=ramp.wav direction=reverse end=9999");
    sfizz_send_note_on(s, 0, 60, 127);
    out = render(s, 12000);
    EXPECT_NEAR(out.l[0], 9999 * step, 2e-5);
    EXPECT_NEAR(out.l[5000], 4999 * step, 2e-5);
    EXPECT_EQ(out.l[10001], 0.0f);

    // Explicit loop points: frames 100..199 repeat, exactly at integer rates.
    s = load("<region> sample=ramp.wav loop_mode=loop_continuous loop_start=100 loop_end=199");
    sfizz_send_note_on(s, 0, 60, 127);
    // Outputs 0..199 run straight through, then the position wraps: output 200 is back at frame
    // 100, output 250 reads 150 and output 299 reads 199.
    out = render(s, 1024);
    for (int i : {150, 200, 250, 299, 300, 1000}) EXPECT_NEAR(out.l[size_t(i)], (100 + (i - 100) % 100) * step, 2e-5) << i;

    // offset_random: starts spread over [offset, offset + offset_random].
    s = load("<region> sample=ramp.wav offset=1000 offset_random=2000");
    // Dividing the first output by the ramp's step turns it back into the file frame where the
    // voice started.
    std::vector<double> starts;
    for (int i = 0; i < 8; ++i) {
        sfizz_send_note_on(s, 0, 60, 127);
        auto o = render(s, 256);
        // Cuts the voice before the next note, otherwise its sound would be added to the next
        // first frame.
        sfizz_all_sound_off(s);
        starts.push_back(o.l[0] / step);
        // The bounds are one frame wider than the range 1000..3000, because rounding to 16 bits
        // can move a ramp value by about 0.8 of a step.
        EXPECT_GE(starts.back(), 999.0);
        EXPECT_LE(starts.back(), 3001.0);
    }
    // The starts must also differ; eight equal ones would pass the range checks above.
    EXPECT_GT(*std::max_element(starts.begin(), starts.end()) - *std::min_element(starts.begin(), starts.end()), 100.0);

    // Reverse of a whole long file whose head (in play order) is its tail.
    s = load("<region> sample=ramp.wav direction=reverse");
    // The smaller head is set after loading, so the sampler has to rebuild it from the end of the
    // file. With only 1024 of 48000 frames preloaded, a head taken from the beginning would give
    // the wrong first value.
    sfizz_set_preload_size(s, 1024);
    sfizz_send_note_on(s, 0, 60, 127);
    out = render(s, 512);
    EXPECT_NEAR(out.l[0], 47999 * step, 2e-5);
}

// stereo.wav holds 0.25 on the left and -0.5 on the right, so swapped, mixed or inverted channels
// would show as well as a wrong gain.
TEST_F(SfzSynth, GainPanVelocityAndCrossfades) {
    struct Case {
        const char* opcodes;
        int note, velocity;
        double left, right;
    };
    const double v64 = 64.0 / 127.0;
    // Pan follows a constant-power law scaled to 1 in the centre: pan=50 is three quarters of the
    // way, an angle of 0.375 pi. Velocity gain is the square of velocity / 127. In the key
    // crossfade note 55 lies at 5 / 20 = 0.25, which the gain curve uses as it is and the default
    // power curve turns into its root, 0.5. Velocity 75 fading out over 0..100 leaves 0.25.
    const Case cases[] = {
        {"", 60, 127, 0.25, -0.5},
        {"volume=-6", 60, 127, 0.25 * std::pow(10, -0.3), -0.5 * std::pow(10, -0.3)},
        {"amplitude=50", 60, 127, 0.125, -0.25},
        {"pan=-100", 60, 127, 0.25 * std::sqrt(2.0), 0.0},
        {"pan=50", 60, 127, 0.25 * std::sqrt(2.0) * std::cos(0.375 * M_PI), -0.5 * std::sqrt(2.0) * std::sin(0.375 * M_PI)},
        {"", 60, 64, 0.25 * v64 * v64, -0.5 * v64 * v64},
        {"amp_veltrack=0", 60, 64, 0.25, -0.5},
        {"amp_veltrack=50", 60, 64, 0.25 * (0.5 + 0.5 * v64 * v64), -0.5 * (0.5 + 0.5 * v64 * v64)},
        {"amp_velcurve_127=0.5", 60, 127, 0.125, -0.25},
        {"xfin_lokey=50 xfin_hikey=70 xf_keycurve=gain", 55, 127, 0.25 * 0.25, -0.5 * 0.25},
        {"xfin_lokey=50 xfin_hikey=70", 55, 127, 0.25 * 0.5, -0.5 * 0.5},
        {"xfout_lovel=0 xfout_hivel=100 xf_velcurve=gain amp_veltrack=0", 60, 75, 0.25 * 0.25, -0.5 * 0.25},
    };
    for (const auto& c : cases) {
        auto* s = load(std::string("<region> sample=stereo.wav ") + c.opcodes);
        sfizz_send_note_on(s, 0, c.note, c.velocity);
        // Frame 1000 is read below: well after the note's start and well before the sample's 9600
        // frames are over.
        auto out = render(s, 2048);
        EXPECT_NEAR(out.l[1000], c.left, 1e-4) << c.opcodes << " vel " << c.velocity;
        EXPECT_NEAR(out.r[1000], c.right, 1e-4) << c.opcodes << " vel " << c.velocity;
    }
}

TEST_F(SfzSynth, EnvelopeStagesMeasuredOnTheOutput) {
    // DC sample looped, so the output is the envelope times 0.5.
    auto* s = load("<region> sample=dc_loop.wav loop_mode=loop_continuous ampeg_delay=0.01 ampeg_start=20 "
                   "ampeg_attack=0.1 ampeg_hold=0.05 ampeg_decay=0.2 ampeg_sustain=40 ampeg_release=0.3 "
                   "ampeg_vel2attack=-0.05");
    // Timeline from the note-on: silence to 0.01 s, a rise from 0.2 to 1 until 0.06 s, hold until
    // 0.11 s, then decay to 0.4.
    sfizz_send_note_on(s, 0, 60, 127);
    auto on = render(s, 48000);
    sfizz_send_note_off(s, 0, 60, 0);
    auto off = render(s, 24000);
    // Seconds count from the first frame of the recording passed in, so times in off.l start at
    // the note-off.
    auto env = [&](const std::vector<float>& x, double t) { return x[size_t(t * 48000)] / 0.5; };
    // Velocity 127 shortens the attack to 0.05 s.
    EXPECT_EQ(env(on.l, 0.005), 0.0);
    EXPECT_NEAR(env(on.l, 0.01), 0.2, 1e-3);
    // Halfway through the 0.05 s attack a straight rise from 0.2 to 1 has reached 0.6.
    EXPECT_NEAR(env(on.l, 0.035), 0.6, 2e-3);
    EXPECT_NEAR(env(on.l, 0.07), 1.0, 1e-3);  // hold
    // Exponential decay to the sustain level, 90 dB of the distance gone in 0.2 s.
    const double k = std::log(std::pow(10.0, 4.5));
    // Half the decay time removes 45 dB of the distance: 0.6 * 10^-2.25 is about 0.003, so the
    // level is already near 0.403.
    EXPECT_NEAR(env(on.l, 0.11 + 0.1), 0.4 + 0.6 * std::exp(-k * 0.5), 2e-3);
    EXPECT_NEAR(env(on.l, 0.5), 0.4, 1e-3);
    EXPECT_NEAR(env(off.l, 0.15), 0.4 * std::exp(-k * 0.5), 2e-3);
    // The release lasts 0.3 s or 14400 frames, so the voice is finished well inside the 24000
    // rendered.
    EXPECT_EQ(sfizz_get_num_active_voices(s), 0);
    EXPECT_EQ(off.l.back(), 0.0f);
}

TEST_F(SfzSynth, FilterMatchesButterworthReference) {
    // resonance 0 gives a Butterworth two-pole; scipy's design is the reference.
    const std::string ref = python(R"(
import scipy.signal as sig
for kind, fc in (('low', 1000.0), ('high', 2000.0)):
    b, a = sig.butter(2, fc, btype=kind, fs=48000)
    for f in (250.0, 1000.0, 4000.0):
        print(abs(sig.freqz(b, a, worN=[f], fs=48000)[1][0]))
)");
    // Six gains in print order: the low-pass at 250, 1000 and 4000 Hz, then the high-pass at the
    // same frequencies.
    const auto gains = numbers(ref);
    ASSERT_EQ(gains.size(), 6u) << ref;
    // Cutoffs reached directly, through key tracking (+24 keys) and through
    // velocity tracking (+1200 cents at velocity 127).
    const std::pair<const char*, int> configs[] = {{"fil_type=lpf_2p cutoff=1000", 0},
                                                   {"fil_type=hpf_2p cutoff=500 fil_keytrack=100 fil_keycenter=45", 3},
                                                   {"cutoff=500 fil_veltrack=1200", 0}};
    // The number beside the opcodes is the index of the first reference gain: 0 for the low-pass,
    // 3 for the high-pass. The high-pass reaches 2000 Hz because note 69 is 24 keys above 45, two
    // octaves over 500 Hz. The last entry names no type and relies on the default being the
    // two-pole low-pass.
    for (auto [f, first] : configs) {
        const double freqs[3] = {250.0, 1000.0, 4000.0};
        int i = first;
        for (double hz : freqs) {
            // *sine sounds at the keycenter's frequency; tune moves it to hz.
            const double tune = 1200.0 * std::log2(hz / 440.0);
            // The note stays at 69 while tune moves the pitch, so key tracking of the cutoff is
            // the same at all three frequencies. For 4000 Hz the tune is about 3821 cents.
            auto* s = load("<region> sample=*sine pitch_keycenter=69 tune=" + std::to_string(tune) + " " + f);
            sfizz_send_note_on(s, 0, 69, 127);
            auto out = render(s, 9600);
            // The first half is left out so the filter can settle. The RMS of a sine times the
            // root of 2 is its peak, which equals the filter's gain for a source of peak 1.
            const double measured = rms(out.l, 4800, 9600) * std::sqrt(2.0);
            EXPECT_NEAR(measured, gains[size_t(i)], 0.01 * gains[size_t(i)] + 1e-4) << f << " at " << hz;
            ++i;
        }
    }
}

TEST_F(SfzSynth, TriggersAndReleaseSamples) {
    // Release sample: starts at note-off, quieter by rt_decay per second held.
    auto* s = load("<region> key=60 sample=*silence ampeg_release=1\n"
                   "<region> key=60 sample=stereo.wav trigger=release rt_decay=6");
    // The *silence region keeps an attack voice alive while the key is held, which the release
    // region needs in order to sound.
    sfizz_send_note_on(s, 0, 60, 127);
    auto a = render(s, 48000);
    EXPECT_EQ(rms(a.l, 0, 48000), 0.0);
    sfizz_send_note_off(s, 0, 60, 0);
    auto b = render(s, 1024);
    // Held for 48000 frames, one second, so the release sample is 6 dB down: 0.25 becomes about
    // 0.125.
    EXPECT_NEAR(b.l[500], 0.25 * std::pow(10, -6.0 / 20), 1e-3);

    // rt_dead=off: no release sample once the attack voice has died.
    s = load("<region> key=60 sample=short.wav\n<region> key=60 sample=stereo.wav trigger=release");
    sfizz_send_note_on(s, 0, 60, 127);
    // short.wav has 480 frames, so its voice is long gone when the note-off comes.
    render(s, 4800);
    sfizz_send_note_off(s, 0, 60, 0);
    EXPECT_EQ(rms(render(s, 1024).l, 0, 1024), 0.0);
    s = load("<region> key=60 sample=short.wav\n<region> key=60 sample=stereo.wav trigger=release rt_dead=on");
    sfizz_send_note_on(s, 0, 60, 127);
    render(s, 4800);
    sfizz_send_note_off(s, 0, 60, 0);
    EXPECT_GT(rms(render(s, 1024).l, 0, 1024), 0.1);

    // first / legato.
    s = load("<region> lokey=60 hikey=72 sample=*sine trigger=first pan=-100\n"
             "<region> lokey=60 hikey=72 sample=*sine trigger=legato pan=100");
    // The regions are panned hard to opposite sides, so the channel tells which trigger fired. No
    // other key is down for the first note, and key 60 is still held for the second.
    sfizz_send_note_on(s, 0, 60, 127);
    auto first = render(s, 512);
    sfizz_send_note_on(s, 0, 64, 127);
    auto legato = render(s, 512);
    EXPECT_GT(rms(first.l, 0, 512), 0.3);
    EXPECT_EQ(rms(first.r, 0, 512), 0.0);
    EXPECT_GT(rms(legato.r, 0, 512), 0.3);
    // Two voices, not three: the second note started the legato region alone.
    EXPECT_EQ(sfizz_get_num_active_voices(s), 2);
}

TEST_F(SfzSynth, ChokeGroupsRoundRobinsAndKeyswitches) {
    // Hi-hat: closed (group 2) chokes open (group 1, off_by 2).
    auto* s = load("<region> key=46 sample=*sine group=1 off_by=2\n<region> key=42 sample=*silence group=2");
    // The open hat must be sounding before the closed one arrives, so a block is rendered between
    // them.
    sfizz_send_note_on(s, 0, 46, 127);
    render(s, 256);
    sfizz_send_note_on(s, 0, 42, 127);
    auto out = render(s, 4800);
    // The first half of the recording leaves room for the choked voice's short fade.
    EXPECT_LT(rms(out.l, 2400, 4800), 1e-4);
    // The voice left over is the closed hat, which plays *silence.
    EXPECT_EQ(sfizz_get_num_active_voices(s), 1);

    // Round robin over three samples told apart by their pan.
    s = load("<group> key=60 seq_length=3 ampeg_release=0\n"
             "<region> sample=*sine seq_position=1 pan=-100\n"
             "<region> sample=*sine seq_position=2 pan=100\n"
             "<region> sample=*sine seq_position=3");
    // ampeg_release=0 and the extra block after the note-off let a step die away before the next
    // is heard, so its pan cannot leak into the next reading.
    std::vector<int> pattern;
    for (int i = 0; i < 6; ++i) {
        sfizz_send_note_on(s, 0, 60, 127);
        auto o = render(s, 512);
        sfizz_send_note_off(s, 0, 60, 0);
        render(s, 256);
        const bool l = rms(o.l, 0, 512) > 0.1, r = rms(o.r, 0, 512) > 0.1;
        pattern.push_back(l && r ? 3 : l ? 1 : 2);
    }
    EXPECT_EQ(pattern, (std::vector<int>{1, 2, 3, 1, 2, 3}));

    // Keyswitches: c1 (24) and d1 (26) select articulations; default d1.
    s = load("<group> sw_lokey=24 sw_hikey=26 sw_default=26 lokey=60 hikey=72\n"
             "<region> sw_last=24 sample=*sine pan=-100\n<region> sw_last=26 sample=*sine pan=100");
    // No keyswitch has been pressed yet, so the default decides.
    sfizz_send_note_on(s, 0, 60, 127);
    auto d = render(s, 512);
    EXPECT_LT(rms(d.l, 0, 512), 1e-6);
    EXPECT_GT(rms(d.r, 0, 512), 0.3);
    // The keyswitch and the note share a delay of 0, and the new articulation must already apply
    // to the note that follows it in the queue.
    sfizz_send_note_on(s, 0, 24, 127);
    sfizz_send_note_on(s, 0, 62, 127);
    auto e = render(s, 512);
    // Just the left side is checked, since note 60 is still sounding on the right.
    EXPECT_GT(rms(e.l, 0, 512), 0.3);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 2);  // the keyswitch itself plays nothing
}

TEST_F(SfzSynth, ProgramsControllersAndControllerTriggers) {
    auto* s = load("<region> loprog=0 hiprog=9 sample=*sine pan=-100\n"
                   "<region> loprog=10 hiprog=19 locc1=64 sample=*sine pan=100\n"
                   "<region> on_locc4=100 on_hicc4=127 sample=*silence");
    // No program change has been sent, so the program is 0 and the first region matches.
    sfizz_send_note_on(s, 0, 60, 127);
    EXPECT_GT(rms(render(s, 256).l, 0, 256), 0.3);
    sfizz_send_program_change(s, 0, 12);
    sfizz_send_note_on(s, 0, 61, 127);  // CC 1 is 0: below locc1
    render(s, 256);
    // Still the voice of note 60: program 12 rules out the first region for note 61 and the
    // controller rules out the second.
    EXPECT_EQ(sfizz_get_num_active_voices(s), 1);
    sfizz_send_cc(s, 0, 1, 90);
    sfizz_send_note_on(s, 0, 62, 127);
    render(s, 256);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 2);
    // Entering the CC 4 range triggers once; moving inside it does not.
    sfizz_send_cc(s, 0, 4, 110);
    // Both values are queued before a render and applied in order, so the second finds the
    // controller already inside the range.
    sfizz_send_cc(s, 0, 4, 120);
    render(s, 256);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 3);
    // 123 releases every note, 120 silences at once.
    sfizz_send_cc(s, 0, 123, 0);
    // Long enough for the default release to finish. The voice started by the controller has to
    // end as well.
    render(s, 4800);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 0);
    sfizz_send_note_on(s, 0, 60, 127);
    sfizz_send_cc(s, 10, 120, 0);
    auto o = render(s, 256);
    // Sound before frame 10 and exact zeros from there on show that 120 cuts at its own frame,
    // without a fade.
    EXPECT_GT(std::fabs(o.l[5]), 0.0f);
    EXPECT_EQ(rms(o.l, 10, 256), 0.0);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 0);
}

TEST_F(SfzSynth, SustainAndSostenutoPedals) {
    auto* s = load("<region> sample=*sine ampeg_release=0.001\n<region> sample=*silence trigger=release");
    // Sustain holds released notes until the pedal goes up; the release
    // sample waits for the pedal as well.
    sfizz_send_cc(s, 0, 64, 127);
    sfizz_send_note_on(s, 0, 60, 100);
    sfizz_send_note_off(s, 0, 60, 0);
    render(s, 1024);
    // One voice: the sine is held by the pedal. A release sample started too early would make it
    // two.
    EXPECT_EQ(sfizz_get_num_active_voices(s), 1);
    sfizz_send_cc(s, 0, 64, 0);
    // The sine's release is 1 ms, 48 frames, so it is over within this render.
    render(s, 1024);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 1);  // the release sample (a *silence voice)

    // Sostenuto holds only the keys down when it was pressed.
    s = load("<region> sample=*sine ampeg_release=0.001");
    sfizz_send_note_on(s, 0, 60, 100);
    sfizz_send_cc(s, 0, 66, 127);
    sfizz_send_note_on(s, 0, 64, 100);
    sfizz_send_note_off(s, 0, 60, 0);
    sfizz_send_note_off(s, 0, 64, 0);
    render(s, 1024);
    // Key 60 was down when the pedal went down and is held. Key 64 came later, so its note-off
    // worked at once.
    EXPECT_EQ(sfizz_get_num_active_voices(s), 1);
    sfizz_send_cc(s, 0, 66, 0);
    render(s, 1024);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 0);
    // Reset all controllers lets pedal-held notes go.
    sfizz_send_cc(s, 0, 64, 127);
    sfizz_send_note_on(s, 0, 60, 100);
    sfizz_send_note_off(s, 0, 60, 0);
    // The sustain pedal was never lifted; the reset alone must drop it and carry out the waiting
    // note-off.
    sfizz_send_cc(s, 0, 121, 0);
    render(s, 1024);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 0);
}

TEST_F(SfzSynth, PolyphonyLimitsAndStealing) {
    auto* s = load("<region> sample=*sine ampeg_release=1 polyphony=2\n");
    // Four different keys, so the limit is seen to count the voices of the region and not of one
    // key.
    for (int k = 60; k < 64; ++k) sfizz_send_note_on(s, 0, k, 100);
    render(s, 2400);  // the fast fade of the limited voices is over
    EXPECT_EQ(sfizz_get_num_active_voices(s), 2);

    s = load("<region> sample=*sine note_polyphony=1");
    // The limit counts per key: three strikes of key 60 leave one voice, and key 61 adds its own.
    for (int i = 0; i < 3; ++i) sfizz_send_note_on(s, 0, 60, 100);
    sfizz_send_note_on(s, 0, 61, 100);
    render(s, 2400);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 2);

    // Engine polyphony 64: a new note takes the oldest releasing voice if
    // there is one, else the oldest voice. Key 0 (the oldest) is the only
    // one heard on the left.
    for (bool release_one : {true, false}) {
        s = load("<region> key=0 sample=*sine pan=-100 ampeg_release=10\n"
                 "<region> lokey=1 sample=*silence ampeg_release=10");
        // Fills all 64 voices in key order, which makes key 0 the oldest.
        for (int k = 0; k < 64; ++k) sfizz_send_note_on(s, 0, k, 100);
        // With its 10 s release key 30 still occupies a voice, so the sampler stays full and has a
        // releasing voice to give up.
        if (release_one) sfizz_send_note_off(s, 0, 30, 0);
        render(s, 256);
        sfizz_send_note_on(s, 0, 100, 100);
        auto out = render(s, 4800);
        EXPECT_EQ(sfizz_get_num_active_voices(s), 64);
        // With key 30 releasing, its voice is taken and key 0 stays audible. Otherwise key 0
        // itself is taken, and the window starts late enough to miss its fade.
        EXPECT_EQ(rms(out.l, 2400, 4800) > 0.1, release_one);
    }
}

TEST_F(SfzSynth, EventsAreSampleAccurateAndRenderIsChunked) {
    auto* s = load("<region> sample=stereo.wav");
    // The render call below is far longer than this: 1000 frames are 15 blocks of 64 and 40 more.
    sfizz_set_samples_per_block(s, 64);
    sfizz_send_note_on(s, 100, 60, 127);
    sfizz_send_note_off(s, 5000, 60, 0);  // beyond the call: applied after it
    // Prefilled with 7 so that a channel the call did not write would show. Channels past the
    // stereo pair must come back as zeros.
    std::vector<std::vector<float>> chans(32, std::vector<float>(1000, 7.0f));
    std::vector<float*> ptrs;
    for (auto& c : chans) ptrs.push_back(c.data());
    sfizz_render_block(s, ptrs.data(), 32, 1000);
    // A delay of 100 means that frame 100 is the first one with sound, although it lies inside the
    // second block of 64.
    EXPECT_EQ(chans[0][99], 0.0f);
    EXPECT_FLOAT_EQ(chans[0][100], 0.25f);
    EXPECT_FLOAT_EQ(chans[1][999], -0.5f);
    for (int c = 2; c < 32; ++c) EXPECT_EQ(rms(chans[size_t(c)], 0, 1000), 0.0) << c;
    float mono[16];
    float* one[1] = {mono};
    // This call sees the note-off that lay beyond the previous one, so the voice is already in its
    // release.
    sfizz_render_block(s, one, 1, 16);
    EXPECT_EQ(sfizz_get_num_active_voices(s), 1);  // released, still fading
    EXPECT_LT(std::fabs(mono[15]), 0.125f);
}

TEST_F(SfzSynth, LoadFailuresAndUnsupportedInput) {
    testing::internal::CaptureStderr();
    // Two complaints from one load: the missing sample, which makes it fail, and the header that
    // is not supported.
    load("<region> sample=missing.wav\n<effect> type=reverb", false);
    load("<region> sample=*sine lfo01_freq=3 lfo01_freq=4\n<region> sample=*sine lfo01_freq=2");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sfizz] Loading failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[sfizz] cannot load sample missing.wav"), std::string::npos) << err;
    EXPECT_NE(err.find("<effect>"), std::string::npos) << err;
    // Unsupported opcodes: one line for the file.
    const auto first = err.find("lfo01_freq");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("lfo01_freq", first + 1), std::string::npos) << err;
    // Steps from line start to line start and checks the prefix of each. The final newline takes p
    // to err.size(), which ends the loop.
    for (size_t p = 0; p < err.size(); p = err.find('\n', p) + 1) EXPECT_EQ(err.compare(p, 8, "[sfizz] "), 0) << err;
    // Loading the same file again repeats no complaint.
    testing::internal::CaptureStderr();
    // load() creates a new sampler, so the record of what has been reported must outlive a single
    // instance.
    load("<region> sample=*sine lfo01_freq=3 lfo01_freq=4\n<region> sample=*sine lfo01_freq=2");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // A failed load leaves a silent sampler that still renders.
    testing::internal::CaptureStderr();
    auto* s = load("", false);
    // The text is dropped here; the call is still needed to end the capture.
    testing::internal::GetCapturedStderr();
    sfizz_send_note_on(s, 0, 60, 127);
    EXPECT_EQ(rms(render(s, 256).l, 0, 256), 0.0);
}

TEST_F(SfzSynth, StreamingPlaysTheWholeFileExactly) {
    auto* s = load("<region> sample=noise.wav pitch_keycenter=60");
    // A head of 512 frames is a tiny part of the file, so nearly all of the output has to come
    // from the stream.
    sfizz_set_preload_size(s, 512);
    sfizz_send_note_on(s, 0, 60, 127);
    // 568 * 256 = 145408 frames, which leaves about 1400 to check for silence after the end.
    std::vector<float> out(568 * 256);  // whole blocks, past the 144000 frames
    for (size_t pos = 0; pos < out.size(); pos += 256) {
        // The right channel is null: the sample is mono, and one side is enough for the
        // comparison.
        float* ch[2] = {out.data() + pos, nullptr};
        sfizz_render_block(s, ch, 2, 256);
        // Let the stream catch up, as it would in real time.
        synth_of(s)->pool().wait_for_background_loading();
    }
    write_floats(dir_ / "noise.f32", out);
    // At the original pitch the output must equal the file's 16-bit values divided by 32768. Two
    // frames after the end are left out of the silence check, where interpolation may still reach
    // the last data.
    const auto r = numbers(python("w = wave.open('" + (dir_ / "noise.wav").string() + R"(')
ref = np.frombuffer(w.readframes(w.getnframes()), '<i2') / 32768.0
x = np.fromfile(')" + (dir_ / "noise.f32").string() + R"(', '<f4')
print(np.max(np.abs(x[:len(ref)] - ref)), np.max(np.abs(x[len(ref) + 2:])))
)"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_LT(r[0], 1e-6);
    EXPECT_EQ(r[1], 0.0);
    EXPECT_EQ(synth_of(s)->underruns.load(), 0u);
}

TEST_F(SfzSynth, StreamFailurePlaysSilenceAndNeverBlocks) {
    // The sample vanishes after loading: the preloaded head plays, the rest
    // is silent, and the render goes on.
    std::filesystem::copy_file(dir_ / "noise.wav", dir_ / "gone.wav", std::filesystem::copy_options::overwrite_existing);
    auto* s = load("<region> sample=gone.wav");
    // Has to come before the file is removed, because changing the head size needs the file again.
    sfizz_set_preload_size(s, 4096);
    std::filesystem::remove(dir_ / "gone.wav");
    // The capture starts before the note, since the error may be printed as soon as the stream is
    // requested.
    testing::internal::CaptureStderr();
    sfizz_send_note_on(s, 0, 60, 127);
    auto out = render(s, 9600);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sfizz] reading the file errored for gone.wav with code generic:2: No such file or directory\n"),
              std::string::npos)
        << err;
    EXPECT_GT(rms(out.l, 0, 4096), 0.1);
    // Starts four frames past the preloaded 4096, leaving room for interpolation at the edge of
    // the head.
    EXPECT_EQ(rms(out.l, 4100, 9600), 0.0);
    // The render path reports nothing itself; the missing frames show up in this counter.
    EXPECT_GT(synth_of(s)->underruns.load(), 0u);
}

TEST_F(SfzSynth, RenderPathDoesNotAllocate) {
    auto* s = load("<region> lokey=0 hikey=63 sample=noise.wav cutoff=3000\n<region> lokey=64 sample=*sine "
                   "ampeg_release=0.01\n<region> key=70 sample=short.wav trigger=release");
    sfizz_set_preload_size(s, 1024);
    // Streams are loaded by other threads (which may allocate): only the
    // render thread's allocations count.
    sfizz_send_note_on(s, 0, 20, 100);
    // Plays and releases a streamed note before the trap is set, so anything prepared on first use
    // falls outside the count.
    render(s, 256);
    sfizz_send_note_off(s, 0, 20, 0);
    render(s, 4800);
    std::vector<float> l(256), r(256);
    float* ch[2] = {l.data(), r.data()};
    // Calls the interface directly with buffers made beforehand, because the render() helper
    // returns new vectors and would be counted itself.
    auto blocks = [&](int n) {
        for (int i = 0; i < n; ++i) sfizz_render_block(s, ch, 2, 256);
    };
    zendri::test::AllocTrap trap(zendri::test::AllocTrap::Scope::ThisThread);
    // Each round starts 27 notes on keys 20 to 98, across both the streamed and the *sine key
    // ranges, with spread delays. Four rounds exceed the 64 voices, so reuse of voices is likely
    // to be exercised too.
    for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < 80; k += 3) sfizz_send_note_on(s, k % 7, k + 20, 100);
        sfizz_send_cc(s, 3, 64, 127);
        sfizz_send_pitch_wheel(s, 0, 4000);
        blocks(8);
        // The note-offs arrive while the pedal is still down and wait until the controller event
        // behind them lifts it, so the waiting list is used under the trap as well.
        for (int k = 0; k < 80; k += 3) sfizz_send_note_off(s, 0, k + 20, 0);
        sfizz_send_cc(s, 0, 64, 0);
        blocks(4);
    }
    EXPECT_EQ(trap.count(), 0u);
}

}  // namespace
}  // namespace zendri::sfz
