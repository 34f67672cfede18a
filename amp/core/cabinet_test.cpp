/*
 * Checks the convolver first and then the cabinet built on it. The convolver tests feed random
 * input and impulse responses from fixed seeds through run_blocks, and compare the interleaved
 * result with numpy, with the scalar kernels or with a delayed copy of the input. Arrays for numpy
 * travel through files in a temporary directory, so they must be written before the reference job
 * runs and read after it. The cabinet tests prepare an IR from WAV bytes or an asset reference and
 * check result codes, what a failure leaves in place, and how faults and resets change the output.
 */
#include "amp/core/cabinet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>

#include "amp/core/dsp_test_support.h"
#include "amp/core/wav_builder_test_support.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;
using ir_detail::Convolver;

using ts::random_ir;

// Runs the convolver over `input` in blocks whose sizes cycle through
// `blocks`; returns the interleaved stereo output.
std::vector<float> run_blocks(Convolver& c, const std::vector<float>& input, const std::vector<std::uint32_t>& blocks) {
  // The convolver is not reset here, so its history carries over from an earlier run unless the
  // caller resets it first.
  std::vector<float> out(2 * input.size());
  std::size_t done = 0;
  for (std::size_t b = 0; done < input.size(); ++b) {
    // The last block is cut to what remains: 2501 samples in blocks of 512 give four full blocks
    // and one of 453. Sizes in `blocks` must lie in 1 to 512, since a zero would never advance
    // `done` and process refuses more than 512.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(blocks[b % blocks.size()], input.size() - done));
    EXPECT_TRUE(c.process(input.data() + done, out.data() + 2 * done, n));
    done += n;
  }
  return out;
}

// The convolution of stereo IRs of every tier layout, run with block sizes
// from 1 to 512, against numpy (scipy's FFT convolution for long ones).
void check_against_numpy(const std::vector<std::uint32_t>& lengths,
                         const std::vector<std::vector<std::uint32_t>>& plans) {
  // All lengths are gathered into one job string, so the reference program is started once per
  // call instead of once per length.
  ts::TempDir dir;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::string jobs;
  std::vector<std::vector<float>> irs, inputs;
  for (std::uint32_t length : lengths) {
    const std::string tag = std::to_string(length);
    // Planar layout, the whole left channel and then the right. The two seeds differ, so swapped
    // or duplicated channels would show up as errors.
    std::vector<float> planar = random_ir(length, length);
    const std::vector<float> right = random_ir(length, length + 1);
    planar.insert(planar.end(), right.begin(), right.end());
    // The input outlasts the IR by 2500 samples, so from sample length - 1 on the output depends
    // on every tap.
    std::vector<float> input(length + 2500);
    for (float& x : input) x = u(rng);
    ts::write_array(dir / ("ir" + tag), planar);
    ts::write_array(dir / ("in" + tag), input);
    jobs += " " + (dir / ("ir" + tag)).string() + " " + (dir / ("in" + tag)).string() + " " +
            (dir / ("out" + tag)).string();
    irs.push_back(std::move(planar));
    inputs.push_back(std::move(input));
  }
  ts::reference("convolve 2" + jobs);
  for (std::size_t j = 0; j < lengths.size(); ++j) {
    const std::uint32_t length = lengths[j];
    SCOPED_TRACE("IR length " + std::to_string(length));
    const std::vector<float>& input = inputs[j];
    // The reference is planar in double precision, so channel ch of sample i sits at ch *
    // input.size() + i, while the convolver puts it at 2 * i + ch.
    const std::vector<double> expected = ts::read_array<double>(dir / ("out" + std::to_string(length)));
    ASSERT_EQ(expected.size(), 2 * input.size());
    Convolver c(std::span<const float>(irs[j].data(), length), std::span<const float>(irs[j].data() + length, length));
    for (const auto& plan : plans) {
      // One convolver serves all plans, so each must start from silence; history left by the
      // previous plan would add its tail to the first samples.
      c.reset();
      const std::vector<float> got = run_blocks(c, input, plan);
      double worst = 0.0;
      for (std::size_t i = 0; i < input.size(); ++i)
        for (int ch = 0; ch < 2; ++ch)
          worst = std::max(worst, std::abs(got[2 * i + ch] - expected[ch * input.size() + i]));
      EXPECT_LT(worst, 3e-5) << "first block " << plan[0];
    }
  }
}

// The generator is seeded afresh on each call, so every caller gets the same 64 sizes, both ends
// of the range 1 to 512 included.
std::vector<std::uint32_t> random_blocks() {
  std::mt19937 rng(1);
  std::vector<std::uint32_t> blocks(64);
  for (auto& b : blocks) b = std::uniform_int_distribution<std::uint32_t>(1, 512)(rng);
  return blocks;
}

TEST(Cabinet, ConvolutionMatchesNumpyForEveryTierLayoutAndBlockSize) {
  // The lengths sit on both sides of the tier edges: 64 taps need only the direct filter and 65
  // open the first tier, while 257, 1025, 4097 and 16385 each open the next.
  check_against_numpy({1, 64, 65, 97, 256, 257, 1024, 1025, 4096, 4097, 16384, 16385},
                      {{1}, {7}, {512}, {64, 1, 300}, random_blocks()});
}

TEST(Cabinet, LongestIrMatchesNumpy) { check_against_numpy({196608}, {{512}, random_blocks()}); }

TEST(Cabinet, TierSpectraMatchNumpyFft) {
  ts::TempDir dir;
  const std::uint32_t length = 6000;
  const std::vector<float> left = random_ir(length, 5);
  const std::vector<float> right = random_ir(length, 6);
  std::vector<float> planar = left;
  planar.insert(planar.end(), right.begin(), right.end());
  ts::write_array(dir / "ir.f32", planar);
  Convolver c(left, right);
  // With 6000 taps the tiers have N = 32, 128, 512 and 2048. The last starts at tap 4096 and is
  // cut short by the end of the IR, so a partly filled partition is checked too.
  ASSERT_EQ(c.tiers().size(), 4u);
  for (const auto& tier : c.tiers()) {
    const std::uint32_t n = tier.block_size();
    // A tier covers taps 2N to 8N - 1, which is six partitions of N: for N = 32, taps 64 to 255.
    const std::uint32_t end = n * 8;  // end tap of tiers 1 to 4
    SCOPED_TRACE("N " + std::to_string(n));
    ts::reference("spectra " + std::to_string(n) + " " + std::to_string(end) + " 2 " + (dir / "ir.f32").string() + " " + (dir / "s.c128").string());
    const auto expected = ts::read_array<std::complex<double>>(dir / "s.c128");
    // Ordered by partition, then channel, then bin. N = 32 has 6 partitions, so 6 * 2 * 33 = 396
    // values are expected.
    ASSERT_EQ(expected.size(), std::size_t{tier.partitions()} * 2 * (n + 1));
    double worst = 0.0;
    for (std::uint32_t p = 0; p < tier.partitions(); ++p)
      for (std::uint32_t ch = 0; ch < 2; ++ch) {
        const auto got = tier.spectrum(p, ch);
        for (std::uint32_t b = 0; b <= n; ++b) {
          const std::complex<double> g(got[b].real(), got[b].imag());
          worst = std::max(worst, std::abs(g - expected[(std::size_t{p} * 2 + ch) * (n + 1) + b]));
        }
      }
    EXPECT_LT(worst, 2e-6);
  }
}

// Every kernel width runs the same lane operations in the same order, so
// the output is the scalar path's, bit for bit, whatever the block sizes cut:
// a fixed mix of sizes, and every size from 1 to 200 in turn; the longest IR
// reaches the fifth tier. The lengths give tiers of 1, 3 and 6 partitions, so
// the products run in groups of every size, and the output has the bits
// recorded before the products were grouped.
TEST(Cabinet, VectorKernelsGiveTheScalarBits) {
  // The kernel width is a process-wide setting, so the destructor puts back the widest one for the
  // tests that run after this one.
  struct Restore {
    ~Restore() { ir_detail::set_kernel_width(8); }
  } restore;
  struct Case {
    std::uint32_t length;
    bool stereo;
    std::uint64_t bits;
  };
  // Each digest covers the scalar output of both runs below, so changing the seeds, the input
  // length or the block sizes changes the expected values. The 33000-tap IR has 16616 taps beyond
  // 16384, which need three partitions of 8192.
  const Case cases[] = {
      {5, false, 0x1ec989dec5ecfb7du}, {5, true, 0xd2a1fda242e652a5u},
      {65, false, 0xa850e76748b6038du}, {65, true, 0x0e64eedc71bbeda9u},
      {301, false, 0xbf03baf52fd83675u}, {301, true, 0x050f07086772a025u},
      {5000, false, 0xa63490066ae31f45u}, {5000, true, 0x4aa92603dbabc6f1u},
      {20011, false, 0xc35eb161c2321945u}, {20011, true, 0x94d9e342bc0f4ea5u},
      {33000, false, 0xf76ae9cf8db6948du}, {33000, true, 0x42a19b037e2f2c45u},
  };
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> input(40000);
  for (float& x : input) x = u(rng);
  std::vector<std::uint32_t> rising(200);
  // The sizes 1 to 200 add up to 20100, so 40000 samples take one full pass and a second that ends
  // after the block of 199.
  std::iota(rising.begin(), rising.end(), 1u);
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.length) + (t.stereo ? " stereo" : " mono"));
    const std::vector<float> left = random_ir(t.length, t.length), right = random_ir(t.length, t.length + 7);
    std::vector<std::vector<float>> outs;
    // The width is set before the convolver is built and stays fixed for both runs. Entry w of
    // `outs` belongs to width 1 << w, and entry 0 is the scalar one.
    for (const std::uint32_t width : {1u, 2u, 4u, 8u}) {
      ir_detail::set_kernel_width(width);
      Convolver c(left, t.stereo ? std::span<const float>(right) : std::span<const float>());
      std::vector<float> out = run_blocks(c, input, {1, 7, 64, 301, 3, 512});
      c.reset();
      const std::vector<float> swept = run_blocks(c, input, rising);
      out.insert(out.end(), swept.begin(), swept.end());
      outs.push_back(std::move(out));
    }
    // Comparing bytes is stricter than comparing floats, as it also tells -0.0 from 0.0.
    for (std::size_t w = 1; w < outs.size(); ++w)
      EXPECT_EQ(std::memcmp(outs[0].data(), outs[w].data(), outs[0].size() * sizeof(float)), 0) << "width " << (1u << w);
    EXPECT_EQ(ts::bits_digest(outs[0]), t.bits) << std::hex << "0x" << ts::bits_digest(outs[0]);
  }
}

TEST(Cabinet, TierLayout) {
  struct Case {
    std::uint32_t length;
    std::vector<std::uint32_t> partitions;
  };
  // Partitions are counted from tap 64 in steps of 32 for the first tier: 96 taps fill one, 97
  // need a second, 256 fill all six. Tap 257 opens the next tier. The last tier has no cap of six:
  // (196608 - 16384) / 8192 = 22.
  for (const Case& k : {Case{64, {}}, Case{65, {1}}, Case{96, {1}}, Case{97, {2}}, Case{256, {6}}, Case{257, {6, 1}},
                        Case{16385, {6, 6, 6, 6, 1}}, Case{196608, {6, 6, 6, 6, 22}}}) {
    Convolver c(std::vector<float>(k.length, 0.01f), {});
    std::vector<std::uint32_t> got;
    for (const auto& t : c.tiers()) got.push_back(t.partitions());
    EXPECT_EQ(got, k.partitions) << k.length;
  }
}

TEST(Cabinet, ImpulsesPassWithoutLatencyAndMonoFeedsBothSides) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> input(30000);
  for (float& x : input) x = u(rng);
  // Tap 0 lies in the direct filter, tap 20000 in the fifth tier, which starts at 16384.
  for (std::uint32_t tap : {0u, 20000u}) {
    std::vector<float> ir(tap + 1, 0.0f);
    ir[tap] = 1.0f;
    Convolver c(ir, {});
    const std::vector<float> out = run_blocks(c, input, {128});
    double worst = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      // A single unit tap delays the input by its index, with silence until the first sample
      // arrives.
      const float expected = i >= tap ? input[i - tap] : 0.0f;
      worst = std::max(worst, double{std::abs(out[2 * i] - expected)});
      ASSERT_EQ(out[2 * i], out[2 * i + 1]);
    }
    // The direct filter must reproduce the input exactly in effect, while the FFT path may differ
    // by float rounding.
    EXPECT_LT(worst, tap == 0 ? 0.0 + 1e-30 : 2e-6) << tap;
  }
}

TEST(Cabinet, LongestStereoIrFitsTheBudget) {
  Convolver c(std::vector<float>(196608, 0.001f), std::vector<float>(196608, 0.002f));
  const std::uint64_t bytes = c.bytes() + ir_detail::kCabinetOverheadBytes;
  EXPECT_LT(bytes, ir_detail::kMaxCabinetBytes);
  // Those spectra take 22 * 2 * 8193 * 8 = 2883936 bytes, so the lower bound also requires the
  // other buffers to be counted.
  EXPECT_GT(bytes, 5u << 20);  // tier 5 alone holds 22 x 2 spectra of 8193 bins
  EXPECT_THROW(Convolver(std::vector<float>(196609, 0.0f), {}), ir_detail::Error);
}

using ts::float_wav;

TEST(Cabinet, PreparationChecksIdentityAndBounds) {
  const auto file = float_wav(random_ir(300, 9), 1, 48000);
  const Digest digest = sha256(file);
  Cabinet c;
  EXPECT_EQ(c.info(), nullptr);
  EXPECT_EQ(c.prepare(file, Digest{}, 48000), 5u);
  Digest wrong = digest;
  // One flipped bit is enough for the identity check to refuse the file.
  wrong[0] ^= 1;
  EXPECT_EQ(c.prepare(file, wrong, 48000), 5u);
  // Empty input is reported as 4, although its digest would not match either.
  EXPECT_EQ(c.prepare({}, digest, 48000), 4u);
  EXPECT_EQ(c.prepare(file, digest, 22050), 1u);
  std::vector<std::uint8_t> broken = file;
  // Byte 8 begins the WAVE tag of the RIFF header. The digest is taken from the altered bytes, so
  // the identity check passes and the decoder gives the 2.
  broken[8] = 'X';
  EXPECT_EQ(c.prepare(broken, sha256(broken), 48000), 2u);
  EXPECT_EQ(c.info(), nullptr);

  ASSERT_EQ(c.prepare(file, digest, 44100), 0u);
  const CabinetInfo* info = c.info();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->file_sha256, digest);
  EXPECT_EQ(info->source_rate, 48000u);
  EXPECT_EQ(info->processing_rate, 44100u);
  // Conversion rounds the length up and adds 144 frames: 300 * 44100 / 48000 = 275.625 becomes
  // 276, so 420 in all. The latency below is half of the added frames.
  EXPECT_EQ(info->prepared_frames, (300u * 44100 + 47999) / 48000 + 144);
  EXPECT_EQ(info->latency, 72u);
  EXPECT_TRUE(info->converted);
  EXPECT_EQ(info->work_units, 2u);
  // A failed preparation keeps what was prepared.
  EXPECT_EQ(c.prepare(broken, sha256(broken), 48000), 2u);
  EXPECT_EQ(c.info()->processing_rate, 44100u);

  // Two seconds of stereo at 96 kHz: the longest file, within 6 MiB.
  const auto longest = float_wav(std::vector<float>(2 * 192000, 0.001f), 2, 96000);
  Cabinet big;
  ASSERT_EQ(big.prepare(longest, sha256(longest), 96000), 0u);
  EXPECT_LT(big.info()->bytes, ir_detail::kMaxCabinetBytes);
  EXPECT_EQ(big.info()->work_units, 8u);
}

TEST(Cabinet, ProcessFaultsOnNonFiniteInputUntilReset) {
  const auto file = float_wav({1.0f, 0.5f}, 1, 48000);
  Cabinet c;
  std::vector<float> in(64, 0.25f), out(128, -1.0f);
  EXPECT_EQ(c.process(in, out, 64), 1u);
  ASSERT_EQ(c.prepare(file, sha256(file), 48000), 0u);
  // The buffers are also too small for 513 frames, so the result 4 shows that the block length is
  // checked before them.
  EXPECT_EQ(c.process(in, out, 513), 4u);
  EXPECT_EQ(c.process(in, out, 0), 0u);
  // 64 frames need 128 output floats, and one short is already refused.
  EXPECT_EQ(c.process(in, std::span<float>(out.data(), 127), 64), 3u);
  EXPECT_EQ(c.process(std::span<const float>(out.data() + 1, 64), out, 64), 3u);  // partly overlapping
  std::vector<float> same(128, 0.25f);
  EXPECT_EQ(c.process(same, same, 64), 0u);  // the same buffer is fine
  EXPECT_EQ(same[0], 0.25f);
  // Frame 1 is 0.25 * 1 + 0.25 * 0.5 = 0.375, and index 2 is its left sample.
  EXPECT_EQ(same[2], 0.375f);

  // Without this reset the last sample of the previous block would add 0.125 to the first output.
  c.reset();
  in[10] = std::nanf("");
  EXPECT_EQ(c.process(in, out, 64), 5u);
  EXPECT_EQ(out[0], 0.25f);
  // The NaN is at frame 10, so frames 0 to 9 (indices 0 to 19) keep their values and everything
  // from index 20 on is silence.
  EXPECT_EQ(out[19], 0.375f);
  for (std::size_t i = 20; i < 128; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_TRUE(c.faulted());
  in[10] = 0.25f;
  // The fault outlasts the bad sample: finite input still gives 5 and silence until reset clears
  // both the fault and the history.
  EXPECT_EQ(c.process(in, out, 64), 5u);
  EXPECT_EQ(out[0], 0.0f);
  c.reset();
  EXPECT_EQ(c.process(in, out, 64), 0u);
  EXPECT_EQ(out[0], 0.25f);
}

TEST(Cabinet, PrepareResetCopiesWithFreshStateAndProcessDoesNotAllocate) {
  const auto file = float_wav(random_ir(5000, 4), 1, 48000);
  Cabinet a;
  ASSERT_EQ(a.prepare(file, sha256(file), 48000), 0u);
  std::vector<float> in(512), out_a(1024), out_b(1024);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.01 * i));
  {
    // The trap lives in its own scope, so the allocations for the second cabinet are not counted.
    // Twenty blocks of 512 are 10240 samples, about twice the IR's length.
    const zendri::test::AllocTrap heap;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(a.process(in, out_a, 512), 0u);
    EXPECT_EQ(heap.count(), 0u);
    EXPECT_EQ(heap.releases(), 0u);
  }
  Cabinet b;
  EXPECT_EQ(b.prepare_reset(Cabinet{}), 1u);
  ASSERT_EQ(b.prepare_reset(a), 0u);
  // The source has already played, so it must return to silence before its output can equal that
  // of the copy, which starts empty.
  a.reset();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(a.process(in, out_a, 512), 0u);
    ASSERT_EQ(b.process(in, out_b, 512), 0u);
    ASSERT_EQ(out_a, out_b);
  }
  EXPECT_EQ(b.info()->prepared_sha256, a.info()->prepared_sha256);
}

// An IR written by sox, resolved from a project folder, must match its
// reference in rate, channels, length and digest before it is used.
TEST(Cabinet, PrepareAssetChecksTheReferenceAgainstTheFile) {
  ts::TempDir dir;
  std::filesystem::create_directories(dir / "project" / "irs");
  const AssetRoots roots{{}, dir / "project"};
  std::vector<std::uint8_t> raw;
  // 600 values of two bytes make 300 stereo frames. All stay below 20000 and so fit a signed
  // 16-bit sample.
  for (std::uint32_t i = 0; i < 2 * 300; ++i) ts::append_le(raw, static_cast<std::uint32_t>((i * 7919u) % 20000u), 2);
  ts::write_bytes(dir / "in.raw", raw);
  const auto write = [&](const std::string& name, const std::string& format) {
    ts::command_output("sox -V1 -t raw -r 48000 -e signed -b 16 -c 2 " + (dir / "in.raw").string() + " " + format + " " +
            (dir / "project" / "irs" / name).string());
    const auto bytes = ts::read_bytes(dir / "project" / "irs" / name);
    // Digest and size come from the file sox actually wrote. Rate, channels and frames are filled
    // in separately by `described`, which works on its own copy.
    AssetReference r;
    r.location = 2;
    r.sha256 = sha256(bytes);
    r.bytes = bytes.size();
    r.path = "irs/" + name;
    r.format = "WAV IR";
    return std::pair{r, bytes};
  };
  const auto [stereo, stereo_bytes] = write("stereo.wav", "-r 48000 -b 24 -c 2");
  const auto [mono, mono_bytes] = write("mono.wav", "-r 44100 -e floating-point -b 32 -c 1");
  const auto described = [](AssetReference r, std::uint32_t rate, std::uint32_t channels, std::uint32_t frames) {
    r.sample_rate = rate, r.channels = channels, r.frames = frames;
    return r;
  };
  // Resampling 300 frames to 44100 Hz gives no whole number, so the length is read from the file
  // instead of calculated.
  const std::uint32_t mono_frames = ir_detail::inspect(mono_bytes).source_frames;

  Cabinet c;
  ASSERT_EQ(c.prepare_asset(described(stereo, 48000, 2, 300), roots, 48000), 0u);
  Cabinet direct;
  ASSERT_EQ(direct.prepare(stereo_bytes, stereo.sha256, 48000), 0u);
  EXPECT_EQ(c.info()->prepared_sha256, direct.info()->prepared_sha256);
  EXPECT_EQ(c.info()->file_sha256, stereo.sha256);
  EXPECT_EQ(c.info()->channels, 2u);
  // The reference describes the file, not the converted IR.
  ASSERT_EQ(c.prepare_asset(described(mono, 44100, 1, mono_frames), roots, 48000), 0u);
  EXPECT_TRUE(c.info()->converted);
  EXPECT_EQ(c.info()->file_sha256, mono.sha256);

  AssetReference other_digest = described(stereo, 48000, 2, 300);
  other_digest.sha256 = mono.sha256;
  AssetReference other_size = described(stereo, 48000, 2, 300);
  other_size.bytes += 1;
  AssetReference missing = described(stereo, 48000, 2, 300);
  missing.path = "irs/none.wav";
  // Each case starts from a reference that would load and spoils one thing, apart from the empty
  // reference. A size one byte off counts as changed bytes (5), while one of 5 MiB gives the read
  // failure 6.
  const struct {
    const char* name;
    AssetReference reference;
    std::uint32_t rate;
    IrLoadResult expected;
  } cases[] = {
      {"rate", described(stereo, 44100, 2, 300), 48000, 1},
      {"channels", described(stereo, 48000, 1, 300), 48000, 1},
      {"frames", described(stereo, 48000, 2, 299), 48000, 1},
      {"processing rate", described(stereo, 48000, 2, 300), 22050, 1},
      {"digest", other_digest, 48000, 5},
      {"size", other_size, 48000, 5},
      {"missing file", missing, 48000, 6},
      {"no reference", AssetReference{}, 48000, 6},
      {"model-sized reference", [&, &stereo = stereo] { auto r = described(stereo, 48000, 2, 300); r.bytes = 5u << 20; return r; }(), 48000, 6},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.prepare_asset(k.reference, roots, k.rate), k.expected);
    // A failed preparation keeps the IR prepared before.
    EXPECT_EQ(c.info()->file_sha256, mono.sha256);
  }
  EXPECT_STREQ(ir_load_message(5), "cabinet bytes differ from requested SHA-256 identity");
  EXPECT_STREQ(ir_load_message(6), "cabinet asset could not be resolved or read");

  // Bytes that match their reference but are no WAV file are the decoder's to refuse.
  const std::vector<std::uint8_t> junk(100, 7);
  ts::write_bytes(dir / "project" / "irs" / "junk.wav", junk);
  AssetReference broken = described(stereo, 48000, 2, 300);
  broken.path = "irs/junk.wav", broken.sha256 = sha256(junk), broken.bytes = junk.size();
  // The result is 2 and not 1, so a decoding failure is reported before rate, channels and frames
  // are compared.
  EXPECT_EQ(c.prepare_asset(broken, roots, 48000), 2u);
}

}  // namespace
}  // namespace zendri::amp
