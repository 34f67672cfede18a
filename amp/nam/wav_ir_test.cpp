#include "amp/nam/wav_ir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

// Every file of tools/make_ir_fixtures.py: those written by sox and Python's
// wave load with exactly the samples that were written; each malformed one is
// refused with its reason.
TEST(WavIrTest, FilesFromIndependentWritersAndMalformedOnes) {
  test::ScratchDir dir;
  ASSERT_EQ(test::run("/usr/bin/python3 tools/make_ir_fixtures.py '" + dir.path().string() + "'"), 0);
  const auto manifest = test::read_json(dir / "manifest.json");
  ASSERT_GE(manifest.size(), 30u);
  for (const auto& c : manifest) {
    const auto path = dir / c.at("file").get<std::string>();
    double rate = -7.0;
    int channels = -7;
    if (c.contains("error")) {
      try {
        detail::load_wav_ir(path, rate, channels);
        ADD_FAILURE() << path << " loaded";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not load WAV impulse response [" + path.string() + "]: " + c.at("error").get<std::string>());
      }
      EXPECT_EQ(rate, -7.0);  // untouched on failure
      EXPECT_EQ(channels, -7);
      continue;
    }
    std::vector<float> samples;
    ASSERT_NO_THROW(samples = detail::load_wav_ir(path, rate, channels)) << path;
    EXPECT_EQ(rate, c.at("rate").get<double>()) << path;
    EXPECT_EQ(channels, c.at("channels").get<int>()) << path;
    const auto expected = c.at("samples").get<std::vector<double>>();
    ASSERT_EQ(samples.size(), expected.size()) << path;
    for (std::size_t i = 0; i < expected.size(); ++i)
      ASSERT_EQ(samples[i], static_cast<float>(expected[i])) << path << " sample " << i;
  }
}

// A folder, a FIFO without a writer and a device are no files: refused at
// once as unopenable (a FIFO would otherwise block the loader for good).
TEST(WavIrTest, WhatIsNotARegularFileCannotBeOpened) {
  test::ScratchDir dir;
  const auto folder = dir / "folder.wav";
  std::filesystem::create_directory(folder);
  const auto fifo = dir / "fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {folder, fifo, std::filesystem::path("/dev/zero")}) {
    double rate = -7.0;
    int channels = -7;
    try {
      detail::load_wav_ir(path, rate, channels);
      ADD_FAILURE() << path << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Could not load WAV impulse response [" + path.string() + "]: cannot open file");
    }
    EXPECT_EQ(rate, -7.0);
  }
}

TEST(WavIrTest, LowercaseChangesOnlyAsciiCapitals) {
  EXPECT_EQ(util::lowercase("IR.WaV"), "ir.wav");
  EXPECT_EQ(util::lowercase("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

}  // namespace
}  // namespace nam
