#include "amp/nam/wav_ir.h"

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace nam {

namespace util {
std::string lowercase(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace util

namespace detail {

namespace {

uint16_t u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

struct Format {
  bool seen = false;
  uint32_t sample_rate = 0;
  int channels = 0;
  int bits = 0;
  bool is_float = false;
};

// Checks a format chunk's first (up to) 40 bytes and returns the reason for
// refusing it, or nullptr when it is accepted.
const char* parse_format(const unsigned char* f, uint32_t chunk_size, Format& out) {
  const uint16_t tag = u16(f + 0);
  const uint16_t channels = u16(f + 2);
  const uint32_t rate = u32(f + 4);
  const uint32_t byte_rate = u32(f + 8);
  const uint16_t block_align = u16(f + 12);
  const uint16_t bits = u16(f + 14);
  if (channels != 1 && channels != 2) return "only mono or stereo impulse responses are supported";
  uint32_t code = tag;
  if (tag == 0xFFFE) {
    const uint16_t ext_size = u16(f + 16);
    const uint16_t valid_bits = u16(f + 18);
    if (chunk_size < 40 || ext_size < 22 || static_cast<uint32_t>(ext_size) + 18 > chunk_size)
      return "invalid extensible format";
    if (valid_bits == 0 || valid_bits > bits) return "invalid valid-bits field";
    static const unsigned char kSuffix[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                              0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (std::memcmp(f + 28, kSuffix, sizeof kSuffix) != 0) return "unsupported extensible subtype";
    code = u32(f + 24);
    if (code == 3 && valid_bits != bits) return "invalid floating-point valid-bits field";
  }
  const bool pcm = code == 1 && (bits == 16 || bits == 24 || bits == 32);
  const bool ieee = code == 3 && bits == 32;
  if (!pcm && !ieee) return "supported formats are PCM 16/24/32-bit and IEEE float 32-bit";
  if (rate == 0 || block_align != (bits / 8) * channels ||
      static_cast<uint64_t>(byte_rate) != static_cast<uint64_t>(block_align) * rate)
    return "invalid sample rate or block alignment";
  out.seen = true;
  out.sample_rate = rate;
  out.channels = channels;
  out.bits = bits;
  out.is_float = ieee;
  return nullptr;
}

}  // namespace

std::vector<float> load_wav_ir(const std::filesystem::path& path, double& sample_rate, int& channels) {
  auto fail = [&](const char* reason) -> std::runtime_error {
    return std::runtime_error("Could not load WAV impulse response [" + path.native() + "]: " + reason);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fail("cannot open file");
  in.seekg(0, std::ios::end);
  const std::streamoff end_pos = in.tellg();
  if (end_pos < 0) throw fail("cannot open file");
  const uint64_t file_size = static_cast<uint64_t>(end_pos);
  if (file_size < 12) throw fail("missing RIFF/WAVE header");
  in.seekg(0);

  auto read = [&](void* dst, std::size_t n) {
    if (!in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n))) throw fail("truncated file");
  };

  unsigned char header[12];
  read(header, sizeof header);
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) throw fail("expected RIFF/WAVE");
  const uint64_t riff_size = u32(header + 4);
  if (riff_size < 4 || riff_size + 8 > file_size) throw fail("invalid RIFF size");
  if (riff_size == 4) throw fail("missing, empty, or incomplete sample data");

  const uint64_t riff_end = riff_size + 8;
  Format fmt;
  bool have_data = false;
  uint64_t data_offset = 0, data_size = 0;
  uint64_t pos = 12;
  while (pos < riff_end) {
    if (riff_end - pos < 8) throw fail("incomplete chunk header");
    unsigned char ch[8];
    in.seekg(static_cast<std::streamoff>(pos));
    read(ch, sizeof ch);
    const uint64_t size = u32(ch + 4);
    const uint64_t padded = size + (size & 1);
    const uint64_t payload = pos + 8;
    if (padded > riff_end - payload) throw fail("chunk exceeds RIFF bounds");
    if (std::memcmp(ch, "data", 4) == 0) {
      if (!fmt.seen || have_data) throw fail("missing format or duplicate data chunk");
      have_data = true;
      data_offset = payload;
      data_size = size;
    } else if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (fmt.seen || size < 16) throw fail("invalid or duplicate format chunk");
      std::array<unsigned char, 40> f{};
      read(f.data(), static_cast<std::size_t>(size < 40 ? size : 40));
      if (const char* reason = parse_format(f.data(), static_cast<uint32_t>(size), fmt)) throw fail(reason);
    }
    pos = payload + padded;
  }

  const uint64_t block_align = static_cast<uint64_t>(fmt.bits / 8) * static_cast<uint64_t>(fmt.channels);
  if (!have_data || data_size == 0 || data_size % block_align != 0)
    throw fail("missing, empty, or incomplete sample data");
  const uint64_t frames = data_size / block_align;
  if (frames >= (uint64_t{1} << 31) || frames > kMaxImpulseResponseFrames) throw fail("impulse response is too long");

  // Read the payload in one go and convert it; the values are those of a
  // sample-by-sample read in file order.
  std::vector<unsigned char> raw(static_cast<std::size_t>(data_size));
  in.seekg(static_cast<std::streamoff>(data_offset));
  read(raw.data(), raw.size());

  const int nch = fmt.channels;
  const int bytes = fmt.bits / 8;
  const uint64_t count = frames * static_cast<uint64_t>(nch);
  std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
  const float scale = 1.0f / static_cast<float>(uint64_t{1} << (fmt.bits - 1));
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* p = raw.data() + i * static_cast<uint64_t>(bytes);
    float v;
    if (fmt.is_float) {
      const uint32_t bits = u32(p);
      if ((bits & 0x7F800000u) == 0x7F800000u) throw fail("non-finite sample");
      std::memcpy(&v, &bits, sizeof v);
    } else {
      uint32_t u = 0;
      for (int b = 0; b < bytes; ++b) u |= static_cast<uint32_t>(p[b]) << (8 * b);
      // Sign-extend from the sample's bit depth.
      const int shift = 32 - fmt.bits;
      const int32_t s = static_cast<int32_t>(u << shift) >> shift;
      // Dividing by a power of two is exact, as is multiplying by its inverse.
      v = static_cast<float>(s) * scale;
    }
    const uint64_t channel = i % static_cast<uint64_t>(nch), frame = i / static_cast<uint64_t>(nch);
    out[static_cast<std::size_t>(channel * frames + frame)] = v;
  }
  sample_rate = static_cast<double>(fmt.sample_rate);
  channels = nch;
  return out;
}

}  // namespace detail
}  // namespace nam
