// The reader keeps no state between calls: many threads may read at once,
// each getting what a lone call gets.
#include <gtest/gtest.h>

#include <thread>

#include "engine/media/audio_file_reader.h"
#include "engine/media/media_test_fixtures.h"

namespace zendri {
namespace {

TEST(AudioFileReaderThreads, ConcurrentReadsMatchLoneReads) {
    const char* names[] = {"mp3_m1_vbr.mp3", "flac_unknown.flac", "wav_ext24.wav", "aifc_sowt.aifc"};
    std::vector<std::vector<float>> alone(4);
    for (int i = 0; i < 4; ++i) {
        AudioFileInfo info;
        ASSERT_TRUE(AudioFileReader::read(test::fixture(names[i]), alone[size_t(i)], info));
    }
    std::vector<std::vector<float>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            AudioFileInfo info;
            AudioFileReader::read(test::fixture(names[t % 4]), got[size_t(t)], info);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(got[size_t(t)] == alone[size_t(t % 4)]) << names[t % 4];
}

}  // namespace
}  // namespace zendri
