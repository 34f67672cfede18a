/*
 * Tests the space through its public state as well as its output: line sizes, coefficients,
 * indices and exact zeros are read directly. The cases cover passthrough and switching on, the
 * decay to true silence, recovery from samples past float range, and a comparison with a second
 * implementation in Python. Reverb settings come from one helper, and cases that need the chorus
 * switch it on themselves.
 */
#include "engine/sampler/score_space.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sfz/test_support.h"

namespace zendri {
namespace {

using namespace zendri::sfz::test;

// The chorus keeps its default of off, so a test sees the reverb alone unless it adds more.
SpaceParams reverb_on(float send = 1.0f, float level = 0.5f) {
    SpaceParams p;
    p.enabled = true;
    p.reverb_send = send;
    p.reverb_level = level;
    return p;
}

TEST(ScoreSpace, LineLengthsFollowTheRate) {
    ScoreSpace s;
    s.prepare(48000.0);
    // 48000 * 1116 / 44100 = 1214.69, which rounds up to 1215.
    EXPECT_EQ(s.combs_left[0].line.size(), 1215u);
    EXPECT_EQ(s.combs_right[7].line.size(), 1785u);  // round(48000 * 1640 / 44100) = 1785.03
    // 1764 scales to exactly 1920, which is 40 ms at 48000 Hz.
    EXPECT_EQ(s.chorus_left.size(), 1920u);
    s.prepare(8000.0);
    // 8000 * 225 / 44100 = 40.8 rounds to 41; the base delay is 0.015 * 8000 = 120 frames.
    EXPECT_EQ(s.allpasses_left[3].line.size(), 41u);
    EXPECT_FLOAT_EQ(s.base_delay, 120.0f);
}

TEST(ScoreSpace, PassthroughParametersAndSwitchingOn) {
    ScoreSpace s;
    std::vector<float> l{0.25f, -0.5f, 0.125f}, r{1.0f, 0.0f, -1.0f};
    const auto l0 = l, r0 = r;
    // The lines are still empty at this point, so process has to return before it indexes any of
    // them.
    s.process(l.data(), r.data(), 3);  // unprepared
    EXPECT_TRUE(s.is_passthrough());
    EXPECT_TRUE(s.is_quiescent());
    s.prepare(44100.0);
    s.set_params(reverb_on(0.0f, 0.5f));  // no send: reverb inactive, chorus off
    EXPECT_TRUE(s.is_passthrough());
    s.process(l.data(), r.data(), 3);
    EXPECT_EQ(l, l0);
    EXPECT_EQ(r, r0);

    // A tail survives identical parameters but not switching the space on again.
    s.set_params(reverb_on());
    EXPECT_FALSE(s.is_passthrough());
    std::vector<float> impulse(64, 0.0f), other(64, 0.0f);
    impulse[0] = 1.0f;
    // 64 frames are far fewer than the shortest comb of 1116, so the impulse is still travelling
    // in the lines when the block ends.
    s.process(impulse.data(), other.data(), 64);
    EXPECT_FALSE(s.is_quiescent());
    // Equal parameters return early from set_params and leave the lines alone.
    s.set_params(reverb_on());
    EXPECT_FALSE(s.is_quiescent());
    SpaceParams off = reverb_on();
    off.enabled = false;
    s.set_params(off);
    EXPECT_TRUE(s.is_quiescent());  // disabled counts as quiescent
    // Disabling left the old tail in the lines; it is this change from off to on that clears them.
    s.set_params(reverb_on());
    EXPECT_TRUE(s.is_quiescent());  // switched on: starts from silence

    SpaceParams chorus;
    chorus.enabled = true;
    chorus.chorus_enabled = true;
    chorus.chorus_level = 0.8f;
    // Zero voices are raised to one, giving 0.8 / 1. The 12 below are cut to eight, giving 0.8 / 8
    // = 0.1.
    chorus.chorus_voices = 0;
    s.set_params(chorus);
    EXPECT_FLOAT_EQ(s.voice_gain, 0.8f);
    chorus.chorus_voices = 12;
    s.set_params(chorus);
    EXPECT_FLOAT_EQ(s.voice_gain, 0.1f);

    // Depths the 40 ms line cannot hold, or that are not numbers, stay inside it.
    for (float depth : {200.0f, -90.0f, std::nanf(""), INFINITY}) {
        // 200 ms at 44100 Hz swings 4410 frames to each side, more than twice the line of 1764, so
        // adding the line length once is not enough to bring the position back.
        chorus.chorus_depth_ms = depth;
        s.set_params(chorus);
        std::vector<float> a(4096, 0.5f), b(4096, -0.5f);
        s.process(a.data(), b.data(), a.size());
        if (std::isfinite(depth)) {
            EXPECT_TRUE(std::isfinite(a[4095])) << depth;
        }
    }
}

TEST(ScoreSpace, ImpulseTailDecaysToExactSilence) {
    ScoreSpace s;
    s.prepare(48000.0);
    s.set_params(reverb_on());
    std::vector<float> l(480, 0.0f), r(480, 0.0f);
    l[0] = 1.0f;
    s.process(l.data(), r.data(), 480);
    int blocks = 0;
    // The limit is 12000 blocks of 10 ms, or 120 seconds of audio, so a tail that never reaches
    // zero fails the test instead of hanging it.
    while (!s.is_quiescent() && blocks < 48000 * 120 / 480) {
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        s.process(l.data(), r.data(), 480);
        ++blocks;
    }
    ASSERT_TRUE(s.is_quiescent());
    // More than 100 ms of tail shows that the reverb did ring and the loop did not end at once.
    EXPECT_GT(blocks, 10);
    // A negative zero is silence; any other value is not.
    s.combs_left[3].line[5] = -0.0f;
    EXPECT_TRUE(s.is_quiescent());
    // Smaller than what process would flush to zero, but written past it: the scan compares with
    // exact zero and has no threshold.
    s.allpasses_right[2].line[1] = 1e-20f;
    EXPECT_FALSE(s.is_quiescent());
    // Clears the value planted above, which would otherwise fail the last check, and puts the
    // indices back to 0.
    s.reset();
    // Advancing while asleep moves the indices without writing.
    const size_t before = s.combs_left[0].index;
    s.advance_idle(2000);
    // From index 0 the expected place is 2000 % 1215 = 785.
    EXPECT_EQ(s.combs_left[0].index, (before + 2000) % 1215);
    EXPECT_TRUE(s.is_quiescent());
}

// A sample past float range (from a source upstream) must not leave the
// reverb's lines non-finite for good: the space starts again from silence.
TEST(ScoreSpace, AStateGoneNonFiniteResets) {
    // 3.0e38 is itself a finite float, but left plus right is 6.0e38, which overflows to infinity
    // in the reverb's input.
    for (const float bad : {INFINITY, NAN, 3.0e38f}) {
        ScoreSpace s;
        s.prepare(48000.0);
        SpaceParams p = reverb_on(1.0f, 1.0f);
        p.chorus_enabled = true;
        p.chorus_level = 0.5f;
        s.set_params(p);
        std::vector<float> l(4800, 0.0f), r(4800, 0.0f);
        l[0] = bad;
        r[0] = bad;
        s.process(l.data(), r.data(), l.size());
        // Four silent blocks of 4800 frames pass the longest comb many times, so a bad value still
        // in the loop would come back out in the checked block.
        for (int block = 0; block < 4; ++block) {
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            s.process(l.data(), r.data(), l.size());
        }
        std::fill(l.begin(), l.end(), 0.25f);
        std::fill(r.begin(), r.end(), 0.25f);
        s.process(l.data(), r.data(), l.size());
        for (std::size_t i = 0; i < l.size(); ++i) {
            ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i])) << bad << " at " << i;
        }
        EXPECT_NE(l.back(), 0.0f) << bad;
    }
}

// The reverb and chorus recomputed by numpy in double precision from the
// same description: a burst of noise through both parts at 48 kHz.
TEST(ScoreSpace, MatchesAnIndependentReference) {
    // The longest comb at 48 kHz has 1785 samples, so 4000 frames are enough for sound to go round
    // the feedback path.
    const int frames = 4000;
    std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
    uint32_t seed = 12345;
    for (int i = 0; i < 300; ++i) {
        // A fixed seed gives the same noise on each run. The values lie between -0.5 and 0.5, and
        // the right side is a scaled, inverted copy, so that swapped channels would show.
        seed = seed * 1664525u + 1013904223u;
        l[size_t(i)] = float(int(seed >> 8) % 2001 - 1000) / 2000.0f;
        r[size_t(i)] = -0.5f * l[size_t(i)];
    }
    const zendri::test::TempDir folder;
    const std::filesystem::path& dir = folder.path();
    // Written before process runs, since process overwrites l and r with its output.
    write_floats(dir / "l.f32", l);
    write_floats(dir / "r.f32", r);

    // The script below repeats these settings as plain numbers, so a change here needs the same
    // change there. A width of 0.7 makes wet2 0.6 * 0.15 = 0.09, so the cross feed is tested too.
    SpaceParams p = reverb_on(0.7f, 0.6f);
    p.reverb_room = 0.8f;
    p.reverb_damp = 0.4f;
    p.reverb_width = 0.7f;
    p.chorus_enabled = true;
    p.chorus_level = 0.5f;
    p.chorus_depth_ms = 4.0f;
    p.chorus_rate_hz = 3.0f;
    p.chorus_voices = 3;
    ScoreSpace s;
    s.prepare(48000.0);
    s.set_params(p);
    s.process(l.data(), r.data(), frames);

    const std::string out = python("D = '" + dir.string() + R"('
xl = np.fromfile(D + '/l.f32', dtype='<f4').astype(float); xr = np.fromfile(D + '/r.f32', dtype='<f4').astype(float)
rate = 48000.0
L = lambda t: max(1, int(np.floor(rate * t / 44100.0 + 0.5)))
cl = [[0.0] * L(t) for t in [1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617]]
cr = [[0.0] * L(t) for t in [1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640]]
al = [[0.0] * L(t) for t in [556, 441, 341, 225]]
ar = [[0.0] * L(t) for t in [579, 464, 364, 248]]
ci = [0] * 16; cs = [0.0] * 16; ai = [0] * 8
fb = 0.8 * 0.28 + 0.7; d1 = 0.4 * 0.4; d2 = 1 - d1
w1 = 0.6 * (0.7 * 0.5 + 0.5); w2 = 0.6 * ((1 - 0.7) * 0.5); g = 0.7 * 0.015
n = L(1764); chl = np.zeros(n); chr_ = np.zeros(n); wi = 0; ph = 0.0; inc = 3.0 / rate
base = 0.015 * rate; dh = 4.0 * 0.5 * 0.001 * rate; V = 3; vg = 0.5 / V
ol = []; orr = []
for i in range(len(xl)):
    x_l, x_r = xl[i], xr[i]; inp = (x_l + x_r) * g; acc = [0.0, 0.0]
    for k in range(8):
        for side, bank in ((0, cl), (1, cr)):
            j = k + 8 * side; line = bank[k]; o = line[ci[j]]
            cs[j] = o * d2 + cs[j] * d1
            line[ci[j]] = cs[j] * fb + inp
            ci[j] = (ci[j] + 1) % len(line); acc[side] += o
    for k in range(4):
        for side, bank in ((0, al), (1, ar)):
            j = k + 4 * side; line = bank[k]; b = line[ai[j]]
            line[ai[j]] = acc[side] + b * 0.5; acc[side] = b - acc[side]; ai[j] = (ai[j] + 1) % len(line)
    yl = x_l + acc[0] * w1 + acc[1] * w2; yr = x_r + acc[1] * w1 + acc[0] * w2
    chl[wi] = x_l; chr_[wi] = x_r; c = [0.0, 0.0]
    for v in range(V):
        for side, line in ((0, chl), (1, chr_)):
            d = base + dh * np.sin(2 * np.pi * (v / V + ph + 0.25 * side))
            pos = wi - d
            while pos < 0: pos += n
            i0 = int(np.floor(pos)); f = pos - i0; i1 = (i0 + 1) % n
            c[side] += line[i0] + (line[i1] - line[i0]) * f
    wi = (wi + 1) % n; ph += inc
    if ph >= 1: ph -= 1
    ol.append(yl + c[0] * vg); orr.append(yr + c[1] * vg)
print(' '.join('%.9g' % v for v in ol + orr))
)");
    const auto ref = numbers(out);
    // The script prints the left channel and then the right, hence two times the frame count and
    // the offset of frames below. If the count is wrong, the message shows what was printed.
    ASSERT_EQ(ref.size(), size_t(2 * frames)) << out.substr(0, 400);
    double worst = 0;
    for (int i = 0; i < frames; ++i) {
        worst = std::max(worst, std::fabs(l[size_t(i)] - ref[size_t(i)]));
        worst = std::max(worst, std::fabs(r[size_t(i)] - ref[size_t(frames + i)]));
    }
    // Leaves room for single precision here against double precision in the reference.
    EXPECT_LT(worst, 2e-5);
}

}  // namespace
}  // namespace zendri
