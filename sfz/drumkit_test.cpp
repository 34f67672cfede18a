// Plays a real multi-layer drum kit (Debian's hydrogen-drumkits) converted by
// tools/make_drumkit_sfz.py, and checks the output against the kit's samples
// decoded by the flac command-line decoder.
#include <gtest/gtest.h>

#include <cmath>

#include "sfz/sfz.h"
#include "sfz/synth.h"
#include "sfz/test_support.h"
#include "tests/support/source_dir.h"

namespace zendri::sfz {
namespace {

using namespace zendri::sfz::test;

const std::filesystem::path kKit = "/usr/share/hydrogen/data/drumkits/Millo_MultiLayered3";

TEST(SfzDrumKit, VelocityLayersAndRoundRobinsPlayTheKitsSamples) {
    if (!std::filesystem::exists(kKit / "drumkit.xml"))
        GTEST_SKIP() << "Debian package hydrogen-drumkits is not installed (apt-get install hydrogen-drumkits); "
                        "the drum-kit test needs its samples";
    const zendri::test::TempDir folder;
    const std::filesystem::path& dir = folder.path();
    const auto sfz = dir / "kit.sfz";
    const std::filesystem::path tool = zendri::test::source_path("tools/make_drumkit_sfz.py");
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + tool.string() + "' '" + kKit.string() + "' '" + sfz.string() + "'")
                              .c_str()),
              0);
    sfizz_synth_t* s = sfizz_create_synth();
    sfizz_set_sample_rate(s, 44100.0f);  // the kit's rate: samples play at their own frames
    sfizz_set_samples_per_block(s, 256);
    ASSERT_TRUE(sfizz_load_file(s, sfz.c_str()));
    EXPECT_EQ(synth_of(s)->region_count(), 92u);

    // Kick (key 36): velocity 127 is bd_04 alone; velocity 40 lies where the
    // kit's ranges of bd_01 and bd_02 overlap, so they alternate.
    std::vector<std::pair<int, std::string>> hits = {{127, "bd_04"}, {40, "bd_01"}, {40, "bd_02"}, {40, "bd_01"}};
    std::string script = "import subprocess, io\nres = []\n";
    for (size_t i = 0; i < hits.size(); ++i) {
        sfizz_send_note_on(s, 0, 36, hits[i].first);
        auto out = render(s, 8192);
        EXPECT_EQ(sfizz_get_num_active_voices(s), 0);  // one-shot, shorter than 8192 frames
        write_floats(dir / ("hit" + std::to_string(i) + ".f32"), out.l);
        EXPECT_EQ(out.l, out.r);  // centred mono sample
        script += "w = wave.open(io.BytesIO(subprocess.run(['flac', '-d', '-s', '-c', '" + (kKit / hits[i].second).string() +
                  ".flac'], capture_output=True, check=True).stdout))\n"
                  "ref = np.frombuffer(w.readframes(w.getnframes()), '<i2') / 32768.0\n"
                  "x = np.fromfile('" + (dir / ("hit" + std::to_string(i) + ".f32")).string() + "', '<f4')\n"
                  "g = np.dot(x[:len(ref)], ref) / np.dot(ref, ref)\n"
                  "print(g, np.max(np.abs(x[:len(ref)] - g * ref)), np.max(np.abs(x[len(ref):])))\n";
    }
    const auto r = numbers(python(script));
    ASSERT_EQ(r.size(), 3 * hits.size());
    const double expected_gain[] = {1.95, 3.0 * std::pow(40 / 127.0, 2), 2.7 * std::pow(40 / 127.0, 2),
                                    3.0 * std::pow(40 / 127.0, 2)};
    for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_NEAR(r[3 * i], expected_gain[i], 1e-3 * expected_gain[i]) << hits[i].second;
        EXPECT_LT(r[3 * i + 1], 1e-4) << hits[i].second;  // the sample itself, scaled
        EXPECT_EQ(r[3 * i + 2], 0.0) << hits[i].second;
    }

    // Every instrument of the kit (one key each from 36) sounds at a few
    // velocities.
    int instruments = 0;
    for (size_t i = 0; i < synth_of(s)->region_count(); ++i)
        instruments = std::max(instruments, synth_of(s)->region(i).lokey - 35);
    EXPECT_EQ(instruments, 13);
    for (int key = 36; key < 36 + instruments; ++key)
        for (int vel : {10, 70, 127}) {
            sfizz_send_note_on(s, 0, key, vel);
            auto out = render(s, 2048);
            EXPECT_GT(rms(out.l, 0, 2048) + rms(out.r, 0, 2048), 1e-4) << "key " << key << " vel " << vel;
            sfizz_all_sound_off(s);
        }
    sfizz_free(s);
}

}  // namespace
}  // namespace zendri::sfz
