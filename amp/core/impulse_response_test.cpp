/*
 * Tests the strict WAV decoder and its rate conversion by comparing results with sources that
 * share no code with it: raw samples wrapped by sox, containers assembled chunk by chunk, a numpy
 * resampling and a Python digest. Files meant to be refused go through one helper that turns the
 * thrown code into a plain value, so a table can pair each file with its expected code. Accepted
 * files are decoded either at their own rate or at a requested one, and then checked for samples,
 * frame counts, lead and cost. Random inputs use fixed seeds, and temporary files live in a
 * directory made for the test.
 */
#include "amp/core/impulse_response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "amp/core/dsp_test_support.h"
#include "amp/core/wav_builder_test_support.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

// Maps a completed call to 0 and a thrown Error to its code. An exception of another type, such as
// std::bad_alloc, passes through and fails the calling test instead of looking like a refusal.
IrLoadResult code_of(const Bytes& file, std::uint32_t rate = 48000) {
  try {
    ir_detail::prepare(file, rate);
    return 0;
  } catch (const ir_detail::Error& e) {
    return e.code;
  }
}

// sox writes every accepted layout from raw samples whose values the test
// knows; the decoder must give those values back exactly.
TEST(ImpulseResponse, DecodesSoxFilesExactly) {
  ts::TempDir dir;
  std::mt19937 rng(3);
  struct Case {
    const char* encoding;
    std::uint32_t bits, rate, channels;
  };
  const Case cases[] = {{"signed", 16, 48000, 1}, {"signed", 24, 44100, 2}, {"signed", 32, 96000, 1},
                        {"float", 32, 48000, 2},  {"signed", 24, 96000, 1}, {"float", 32, 44100, 1}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.encoding) + std::to_string(c.bits) + "_" + std::to_string(c.rate) +
                             "_" + std::to_string(c.channels);
    SCOPED_TRACE(name);
    // An odd count matters for the 24-bit mono case: 301 frames of 3 bytes give 903 data bytes, so
    // RIFF calls for a pad byte after the data chunk. The other cases have an even data size.
    const std::uint32_t frames = 301;
    std::vector<double> expected(std::size_t{frames} * c.channels);
    Bytes raw;
    for (double& v : expected) {
      // The first letter of the encoding picks the generator: float samples are stored as their
      // bit pattern, signed ones as integers scaled below.
      if (c.encoding[0] == 'f') {
        const float f = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        v = f;
        ts::append_le(raw, std::bit_cast<std::uint32_t>(f), 4);
      } else {
        // Full scale is 2^(bits-1), for instance 32768 at 16 bits, so -32768 maps to -1.0 and
        // 32767 to just under 1.0. The 64-bit type is needed because 2^31 does not fit in a signed
        // 32-bit integer.
        const std::int64_t range = std::int64_t{1} << (c.bits - 1);
        const std::int64_t s = std::uniform_int_distribution<std::int64_t>(-range, range - 1)(rng);
        v = static_cast<double>(s) / static_cast<double>(range);
        ts::append_le(raw, static_cast<std::uint64_t>(s), c.bits / 8);
      }
    }
    ts::write_bytes(dir / "in.raw", raw);
    const auto wav = dir / (name + ".wav");
    ts::command_output("sox -V1 -t raw -r " + std::to_string(c.rate) + " -e " + c.encoding + " -b " + std::to_string(c.bits) +
            " -c " + std::to_string(c.channels) + " " + (dir / "in.raw").string() + " " + wav.string());
    const ir_detail::PreparedIr ir = ir_detail::inspect(ts::read_bytes(wav));
    EXPECT_EQ(ir.source_rate, c.rate);
    EXPECT_EQ(ir.processing_rate, c.rate);
    EXPECT_EQ(ir.channels, c.channels);
    EXPECT_EQ(ir.source_frames, frames);
    EXPECT_EQ(ir.prepared_frames, frames);
    EXPECT_FALSE(ir.converted);
    EXPECT_EQ(ir.latency, 0u);
    // last_frame is an index, not a count: 300 for these 301 frames. Without conversion no tail
    // follows it.
    EXPECT_EQ(ir.last_frame, frames - 1);
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
      ASSERT_EQ(ir.samples[ch].size(), frames);
      // Exact equality is possible because s / 2^(bits-1) is exact in double, even at 32 bits, and
      // the cast to float then rounds just once. A decoder that rounded twice could differ in the
      // last bit.
      for (std::uint32_t i = 0; i < frames; ++i)
        ASSERT_EQ(ir.samples[ch][i], static_cast<float>(expected[std::size_t{i} * c.channels + ch])) << ch << " " << i;
    }
    EXPECT_TRUE(ir.samples[1].empty() || c.channels == 2);
  }
}

TEST(ImpulseResponse, RefusesSoxFilesOfUnsupportedLayouts) {
  ts::TempDir dir;
  // 2400 bytes divide evenly by all four frame sizes used below (1, 6, 2 and 8 bytes), so sox gets
  // whole frames and the refusal comes from the layout, not from leftover data.
  ts::write_bytes(dir / "in.raw", Bytes(2400, 0x11));
  const struct {
    const char* args;
    IrLoadResult code;
  } cases[] = {{"-r 48000 -e unsigned -b 8 -c 1", 3},
               {"-r 48000 -e signed -b 16 -c 3", 3},
               {"-r 22050 -e signed -b 16 -c 1", 3},
               {"-r 48000 -e float -b 64 -c 1", 3}};
  for (const auto& c : cases) {
    const auto wav = dir / "out.wav";
    ts::command_output(std::string("sox -V1 -t raw ") + c.args + " " + (dir / "in.raw").string() + " " + wav.string());
    EXPECT_EQ(code_of(ts::read_bytes(wav)), c.code) << c.args;
  }
}

// Hand-built containers for every refusal the chunk walk and format checks
// make, and the two odd forms that must still load.
TEST(ImpulseResponse, ContainerAndFormatChecks) {
  using ts::WavSpec;
  // Four mono frames in 8 bytes; the fact chunk cases below rely on that count, 4 matching and 5
  // not.
  const Bytes pcm = ts::pcm16_samples({100, -100, 200, -200});
  struct Case {
    std::string name;
    Bytes file;
    IrLoadResult code;
  };
  // With the pad byte removed 63 bytes remain. The RIFF size still counts the absent pad, so it is
  // 56, which is the length minus 7 rather than the usual minus 8. This form must load.
  Bytes odd_last = ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm), ts::chunk("junk", Bytes(3, 1))});
  odd_last.pop_back();  // the missing pad byte
  ts::set_riff_size(odd_last, static_cast<std::uint32_t>(odd_last.size() - 7));
  // Same bytes with a RIFF size of 57, one more than even a counted pad explains, so it must be
  // refused.
  Bytes odd_wrong = odd_last;
  ts::set_riff_size(odd_wrong, static_cast<std::uint32_t>(odd_wrong.size() - 6));
  // The size field holds the whole file length, 52, instead of the 44 bytes that follow the 8-byte
  // RIFF header.
  Bytes riff_wrong = ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm)});
  ts::set_riff_size(riff_wrong, static_cast<std::uint32_t>(riff_wrong.size()));
  Bytes huge_chunk = ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm)});
  // A chunk header announcing 0xFFFFFFF0 bytes. Its payload would start at offset 20, and 20 +
  // 0xFFFFFFF0 is 4 in 32-bit arithmetic, which looks like a position inside the file. The bounds
  // check therefore has to hold in wider arithmetic or by subtraction.
  const Bytes huge_header = {'j', 'u', 'n', 'k', 0xF0, 0xFF, 0xFF, 0xFF};
  huge_chunk.insert(huge_chunk.begin() + 12, huge_header.begin(), huge_header.end());
  // The RIFF size is brought back in line after the insertion, so the chunk size is the one thing
  // left to refuse.
  ts::set_riff_size(huge_chunk, static_cast<std::uint32_t>(huge_chunk.size() - 8));
  std::vector<Bytes> many;
  // 1023 empty chunks plus fmt and data make 1025. The file stays near 8 KB, so the refusal cannot
  // come from the size bound.
  for (int i = 0; i < 1023; ++i) many.push_back(ts::chunk("junk", {}));
  many.push_back(ts::fmt_chunk(WavSpec{}));
  many.push_back(ts::chunk("data", pcm));
  // Tag 0xFFFE is the extensible WAV format: the real format sits in the sub-format (1 for PCM, 3
  // for float) and the mask names speakers. Mask 3 sets two bits, which suits stereo but not mono,
  // while mask 4 sets one bit and suits mono.
  WavSpec float_stereo{.tag = 0xFFFE, .channels = 2, .bits = 32, .sub_format = 3, .mask = 3};
  WavSpec float_mono_mask3{.tag = 0xFFFE, .channels = 1, .bits = 32, .sub_format = 3, .mask = 3};
  WavSpec float24{.tag = 3, .bits = 24};
  // 20 valid bits in a 24-bit container count as malformed (2), not as an unsupported format (3).
  WavSpec valid_bits{.tag = 0xFFFE, .bits = 24, .sub_format = 1, .valid_bits = 20};
  WavSpec bad_guid{.tag = 0xFFFE, .bits = 16, .sub_format = 1, .guid_tail_byte = 0x72};
  WavSpec ext16{.tag = 0xFFFE, .bits = 16, .sub_format = 1, .mask = 4};
  // The extensible fields need a 40-byte fmt chunk, so 18 bytes are too few. The plain tags get
  // the reverse test: 40 is refused and 18 loads.
  WavSpec short_ext{.tag = 0xFFFE, .bits = 16, .sub_format = 1, .fmt_size = 18};
  WavSpec plain40{.tag = 1, .bits = 16, .fmt_size = 40};
  WavSpec plain18{.tag = 3, .bits = 32, .fmt_size = 18};
  // A 16-bit mono frame takes 2 bytes, so a block align of 4 contradicts the other fields.
  WavSpec bad_block{.block_align = 4};
  WavSpec bad_byte_rate{.byte_rate = 1};
  const Bytes f32 = Bytes(16, 0);
  // The first sample is 0x7FC00000 in little-endian order, a quiet NaN, and the second is 0.0. The
  // container itself is valid, so the walk must reach the sample check and give 7.
  const Bytes nan32 = {0, 0, 0xC0, 0x7F, 0, 0, 0, 0};
  std::vector<Case> cases = {
      {"plain", ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm)}), 0},
      {"odd last chunk, pad missing, RIFF size length - 7", odd_last, 0},
      {"odd last chunk, pad missing, RIFF size length - 6", odd_wrong, 2},
      {"RIFF size wrong", riff_wrong, 2},
      {"empty data (44-byte header)", ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", {})}), 2},
      {"no data", ts::wav({ts::fmt_chunk(WavSpec{})}), 2},
      {"no fmt", ts::wav({ts::chunk("data", pcm)}), 2},
      {"two fmt", ts::wav({ts::fmt_chunk(WavSpec{}), ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm)}), 2},
      {"two data", ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm), ts::chunk("data", pcm)}), 2},
      {"chunk size past the end (wraps in 32 bits)", huge_chunk, 2},
      {"truncated chunk header", [&] { Bytes b = ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm)});
         // Three stray bytes cannot hold an 8-byte chunk header. The RIFF size includes them, so
         // that check passes and the chunk walk has to find them.
         b.insert(b.end(), {'j', 'u', 'n'}); ts::set_riff_size(b, static_cast<std::uint32_t>(b.size() - 8)); return b; }(), 2},
      {"1025 chunks", ts::wav(many), 2},
      {"fact matches", ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("fact", ts::le32(4)), ts::chunk("data", pcm)}), 0},
      {"fact differs", ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("fact", ts::le32(5)), ts::chunk("data", pcm)}), 2},
      {"fact of size 8", ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("fact", Bytes(8, 0)), ts::chunk("data", pcm)}), 2},
      {"extensible float stereo mask 3", ts::wav({ts::fmt_chunk(float_stereo), ts::chunk("data", f32)}), 0},
      {"extensible float mono mask 3", ts::wav({ts::fmt_chunk(float_mono_mask3), ts::chunk("data", f32)}), 3},
      {"extensible 16 mono mask 4", ts::wav({ts::fmt_chunk(ext16), ts::chunk("data", pcm)}), 0},
      {"extensible with short fmt", ts::wav({ts::fmt_chunk(short_ext), ts::chunk("data", pcm)}), 2},
      {"valid bits differ", ts::wav({ts::fmt_chunk(valid_bits), ts::chunk("data", Bytes(6, 0))}), 2},
      {"unknown sub-format GUID", ts::wav({ts::fmt_chunk(bad_guid), ts::chunk("data", pcm)}), 3},
      {"plain tag with fmt 40", ts::wav({ts::fmt_chunk(plain40), ts::chunk("data", pcm)}), 2},
      {"float fmt 18", ts::wav({ts::fmt_chunk(plain18), ts::chunk("data", f32)}), 0},
      {"24-bit float", ts::wav({ts::fmt_chunk(float24), ts::chunk("data", Bytes(6, 0))}), 3},
      {"block align", ts::wav({ts::fmt_chunk(bad_block), ts::chunk("data", pcm)}), 2},
      {"byte rate", ts::wav({ts::fmt_chunk(bad_byte_rate), ts::chunk("data", pcm)}), 2},
      {"data not whole frames", ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", Bytes(7, 0))}), 2},
      {"NaN float sample", ts::wav({ts::fmt_chunk(WavSpec{.tag = 3, .bits = 32}), ts::chunk("data", nan32)}), 7},
      {"not RIFF", [&] { Bytes b = ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm)}); b[0] = 'X'; return b; }(), 2},
      {"not WAVE", [&] { Bytes b = ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm)}); b[8] = 'X'; return b; }(), 2},
      {"11 bytes", Bytes{'R', 'I', 'F', 'F', 3, 0, 0, 0, 'W', 'A', 'V'}, 4},
      {"over 4 MiB", ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", Bytes(4194304, 0))}), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(c.file), c.code) << c.name;
  // The same file loads at 48000, so code 1 here comes from the requested processing rate alone.
  EXPECT_EQ(code_of(ts::wav({ts::fmt_chunk(WavSpec{}), ts::chunk("data", pcm)}), 22050), 1u);
}

TEST(ImpulseResponse, LengthBoundsAreTwoSecondsAndThePreparedLimit) {
  // Builds silent 16-bit mono files, 2 bytes per frame, so length is what varies besides the rate.
  auto file = [](std::uint32_t rate, std::uint32_t frames) {
    return ts::wav({ts::fmt_chunk(ts::WavSpec{.rate = rate}), ts::chunk("data", Bytes(std::size_t{frames} * 2, 0))});
  };
  EXPECT_EQ(code_of(file(96000, 192000), 96000), 0u);
  EXPECT_EQ(code_of(file(96000, 192001), 96000), 4u);
  // Two seconds at 44.1 kHz converted to 96 kHz, with its lead, is the
  // longest prepared IR a file can give: still inside the convolver.
  EXPECT_EQ(ir_detail::prepare(file(44100, 88200), 96000).prepared_frames, 192000u + 2 * 158u);
  // One frame over two seconds at the source rate is refused although the converted length, 96002
  // frames plus the leads, would be far below kMaxPreparedFrames.
  EXPECT_EQ(code_of(file(44100, 88201), 48000), 4u);
  EXPECT_EQ(code_of(file(44100, 88200), 44100), 0u);
}

// A 48 kHz IR prepared at 44.1 kHz: length, lead and every sample against
// numpy's evaluation of the same Kaiser-windowed conversion.
TEST(ImpulseResponse, ConversionMatchesNumpy) {
  ts::TempDir dir;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(-20000, 20000);
  // Covers a stereo reduction, a rise and an exact 2:1 reduction.
  for (auto [from, to, channels] : {std::tuple{48000u, 44100u, 2u}, {44100u, 96000u, 1u}, {96000u, 48000u, 1u}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const std::uint32_t frames = 1000;
    std::vector<std::int16_t> interleaved(std::size_t{frames} * channels);
    for (auto& v : interleaved) v = static_cast<std::int16_t>(value(rng));
    Bytes data;
    for (auto v : interleaved) ts::append_le(data, static_cast<std::uint16_t>(v), 2);
    const Bytes file =
        ts::wav({ts::fmt_chunk(ts::WavSpec{.channels = channels, .rate = from}), ts::chunk("data", data)});
    const ir_detail::PreparedIr ir = ir_detail::prepare(file, to);
    const std::uint32_t lead = ir_detail::conversion_lead(to);
    EXPECT_TRUE(ir.converted);
    EXPECT_EQ(ir.latency, lead);
    // The converted length is rounded up, then a lead is added at each end. For 1000 frames from
    // 48000 to 44100 the quotient is 918.75, giving 919 + 2 * lead.
    EXPECT_EQ(ir.prepared_frames, (std::uint64_t{frames} * to + from - 1) / from + 2 * lead);
    // The closing lead lies after last_frame, so in the same example it is lead + 918.
    EXPECT_EQ(ir.last_frame, ir.prepared_frames - 1 - lead);
    // The reference takes and returns whole channels one after another, not interleaved frames,
    // which is why the comparison below offsets by c * prepared_frames.
    std::vector<float> planar;
    for (std::uint32_t c = 0; c < channels; ++c)
      for (std::uint32_t i = 0; i < frames; ++i) planar.push_back(interleaved[std::size_t{i} * channels + c] / 32768.0f);
    ts::write_array(dir / "ir.f32", planar);
    ts::reference("resample " + std::to_string(from) + " " + std::to_string(to) + " " + std::to_string(lead) + " " +
                  std::to_string(channels) + " " + (dir / "ir.f32").string() + " " + (dir / "out.f32").string());
    const std::vector<float> expected = ts::read_array<float>(dir / "out.f32");
    ASSERT_EQ(expected.size(), std::size_t{channels} * ir.prepared_frames);
    for (std::uint32_t c = 0; c < channels; ++c)
      for (std::uint32_t i = 0; i < ir.prepared_frames; ++i)
        ASSERT_NEAR(ir.samples[c][i], expected[std::size_t{c} * ir.prepared_frames + i], 2e-6) << c << " " << i;
  }
  // The lead is measured with an impulse: its converted peak lands on it.
  for (auto [from, to] : {std::pair{48000u, 44100u}, {44100u, 48000u}, {48000u, 96000u}, {96000u, 44100u}}) {
    // A half-scale sample at frame 0, followed by silence, gives one clear maximum. Ringing before
    // it falls in the lead, so the peak index measures the delay directly.
    const Bytes impulse =
        ts::wav({ts::fmt_chunk(ts::WavSpec{.rate = from}), ts::chunk("data", ts::pcm16_samples({16384, 0, 0, 0}))});
    const ir_detail::PreparedIr ir = ir_detail::prepare(impulse, to);
    const auto& v = ir.samples[0];
    const auto peak = std::max_element(v.begin(), v.end()) - v.begin();
    EXPECT_EQ(peak, ir_detail::conversion_lead(to)) << from << " -> " << to;
    EXPECT_EQ(ir.latency, ir_detail::conversion_lead(to));
  }
  // Prepared at its own rate nothing changes.
  const Bytes same = ts::wav({ts::fmt_chunk(ts::WavSpec{}), ts::chunk("data", ts::pcm16_samples({1, 2, 3}))});
  const ir_detail::PreparedIr ir = ir_detail::prepare(same, 48000);
  EXPECT_FALSE(ir.converted);
  EXPECT_EQ(ir.prepared_frames, 3u);
  EXPECT_EQ(ir.latency, 0u);
}

TEST(ImpulseResponse, PreparedDigestAndWorkUnits) {
  ts::TempDir dir;
  // Interleaved stereo: channel 0 holds 16384, 32767, 0 and channel 1 holds -32768, 1, -1. Both
  // extremes of the 16-bit range are present, and each value over 32768 is exact in float.
  const std::vector<std::int16_t> values = {16384, -32768, 32767, 1, 0, -1};
  Bytes data;
  for (auto v : values) ts::append_le(data, static_cast<std::uint16_t>(v), 2);
  const Bytes file = ts::wav({ts::fmt_chunk(ts::WavSpec{.channels = 2}), ts::chunk("data", data)});
  const ir_detail::PreparedIr ir = ir_detail::inspect(file);
  // Python's struct and hashlib, independently of the decoder.
  const std::string expected = ts::command_output(
      "/usr/bin/python3 -c \"import struct,hashlib; v=[16384,-32768,32767,1,0,-1]; "
      "s=[x/32768 for x in v[0::2]]+[x/32768 for x in v[1::2]]; "
      "print(hashlib.sha256(struct.pack('<III',48000,2,3)+struct.pack('<6f',*s)).hexdigest(),end='')\"");
  // The digest covers three little-endian 32-bit integers (rate, channels, frames) and then the
  // float samples channel by channel. A change in that order or layout changes the identity of
  // every prepared IR.
  EXPECT_EQ(hex_digest(ir.prepared_sha256), expected);
  // inspect leaves the file digest unset.
  EXPECT_TRUE(empty_digest(ir.file_sha256));

  // Cost depends on length, channels and rate: 65 stereo frames cost 3 while 8192 mono frames cost
  // 2, and 8193 stereo frames go from 4 to 8 when the rate rises from 48000 to 96000.
  auto units = [](std::uint32_t frames, std::uint32_t channels, std::uint32_t rate) {
    const Bytes f = ts::wav({ts::fmt_chunk(ts::WavSpec{.channels = channels, .rate = rate}),
                             ts::chunk("data", Bytes(std::size_t{frames} * channels * 2, 0))});
    return ir_detail::inspect(f).work_units;
  };
  EXPECT_EQ(units(64, 1, 48000), 1u);
  EXPECT_EQ(units(65, 2, 48000), 3u);
  EXPECT_EQ(units(8192, 1, 44100), 2u);
  EXPECT_EQ(units(8193, 2, 48000), 4u);
  EXPECT_EQ(units(8193, 2, 96000), 8u);
  EXPECT_EQ(units(10, 1, 96000), 2u);
}

// Code 9 is one past the last defined code and must still give a readable text.
TEST(ImpulseResponse, Messages) {
  EXPECT_STREQ(ir_load_message(0), "cabinet prepared");
  EXPECT_STREQ(ir_load_message(3),
               "cabinet requires mono/stereo PCM16/24/32 or float32 at 44100/48000/96000 Hz");
  EXPECT_STREQ(ir_load_message(8),
               "IR conversion produces pre-origin ringing; use an IR prepared at the processing rate");
  EXPECT_STREQ(ir_load_message(9), "unknown cabinet error");
}

}  // namespace
}  // namespace zendri::amp
