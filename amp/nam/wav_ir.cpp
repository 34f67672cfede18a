/*
 * Loads a WAV impulse response into one float vector, channel after channel, and refuses a file at
 * the first rule it breaks. The loader checks the RIFF header, walks the chunks to find one format
 * and one data chunk, and only then reads and converts the samples. Each refusal is a
 * std::runtime_error that carries the path and a reason. The caller's sample rate and channel
 * count are written last, so a refused file leaves them unchanged.
 */
#include "amp/nam/wav_ir.h"

#include "amp/nam/wav_format.h"

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace nam {

namespace util {
std::string lowercase(const std::string& s) {
  std::string out = s;
  // The cast keeps bytes above 0x7F from reaching tolower as negative values, which is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace util

namespace detail {

namespace {

// Checks a format chunk's first (up to) 40 bytes and returns the reason for
// refusing it, or nullptr when it is accepted.
const char* check_format(const wav::Format& f, uint32_t chunk_size) {
  if (f.channels != 1 && f.channels != 2) return "only mono or stereo impulse responses are supported";
  if (f.extensible()) {
    // The extension size counts the bytes after the first 18, so 22 fills a 40-byte chunk exactly,
    // and 24 would need a chunk of 42.
    if (chunk_size < 40 || f.extension_size < 22 || static_cast<uint32_t>(f.extension_size) + 18 > chunk_size)
      return "invalid extensible format";
    if (f.valid_bits == 0 || f.valid_bits > f.bits) return "invalid valid-bits field";
    if (!f.standard_subtype) return "unsupported extensible subtype";
    if (f.code == 3 && f.valid_bits != f.bits) return "invalid floating-point valid-bits field";
  }
  if (!f.supported_encoding()) return "supported formats are PCM 16/24/32-bit and IEEE float 32-bit";
  // For example, 24-bit stereo at 48000 Hz needs a block alignment of 6 and a byte rate of 288000.
  if (f.rate == 0 || !f.consistent_block()) return "invalid sample rate or block alignment";
  return nullptr;
}

}  // namespace

std::vector<float> load_wav_ir(const std::filesystem::path& path, double& sample_rate, int& channels) {
  auto fail = [&](const char* reason) -> std::runtime_error {
    return std::runtime_error("Could not load WAV impulse response [" + path.native() + "]: " + reason);
  };
  // A folder, FIFO or device is no file to read (a FIFO would block for good).
  std::error_code error;
  // The error_code overload turns a failed lookup into false, so the caller gets the usual
  // runtime_error and not a filesystem_error.
  if (!std::filesystem::is_regular_file(path, error)) throw fail("cannot open file");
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
  const uint64_t riff_size = wav::le32(header + 4);
  // The RIFF size leaves out the first 8 bytes but counts the 4 of "WAVE", so it is at least 4 and
  // at most file_size - 8.
  if (riff_size < 4 || riff_size + 8 > file_size) throw fail("invalid RIFF size");
  if (riff_size == 4) throw fail("missing, empty, or incomplete sample data");

  const uint64_t riff_end = riff_size + 8;
  wav::Format fmt;
  bool have_fmt = false;
  bool have_data = false;
  uint64_t data_offset = 0, data_size = 0;
  uint64_t pos = 12;
  while (pos < riff_end) {
    if (riff_end - pos < 8) throw fail("incomplete chunk header");
    unsigned char ch[8];
    in.seekg(static_cast<std::streamoff>(pos));
    read(ch, sizeof ch);
    const uint64_t size = wav::le32(ch + 4);
    // Chunks are padded to even length: a size of 5 takes 6 bytes, and the pad byte must also lie
    // within the RIFF bounds.
    const uint64_t padded = size + (size & 1);
    const uint64_t payload = pos + 8;
    if (padded > riff_end - payload) throw fail("chunk exceeds RIFF bounds");
    if (std::memcmp(ch, "data", 4) == 0) {
      // The data chunk must come after the format chunk, so have_data implies an accepted format.
      if (!have_fmt || have_data) throw fail("missing format or duplicate data chunk");
      have_data = true;
      data_offset = payload;
      data_size = size;
    } else if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (have_fmt || size < 16) throw fail("invalid or duplicate format chunk");
      std::array<std::uint8_t, 40> f{};
      read(f.data(), static_cast<std::size_t>(size < 40 ? size : 40));
      fmt = wav::read_format(f.data());
      if (const char* reason = check_format(fmt, static_cast<uint32_t>(size))) throw fail(reason);
      have_fmt = true;
    }
    pos = payload + padded;
  }

  const uint64_t block_align = fmt.frame_bytes();
  // The order matters: without a data chunk the format may be unset and block_align zero, and the
  // earlier tests then stop the division.
  if (!have_data || data_size == 0 || data_size % block_align != 0)
    throw fail("missing, empty, or incomplete sample data");
  const uint64_t frames = data_size / block_align;
  // Checked before the buffers are allocated, which caps the payload at 2^22 frames of 8 bytes, or
  // 32 MiB.
  if (frames >= (uint64_t{1} << 31) || frames > kMaxImpulseResponseFrames) throw fail("impulse response is too long");

  // Read the payload in one go and convert it; the values are those of a
  // sample-by-sample read in file order.
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(data_size));
  in.seekg(static_cast<std::streamoff>(data_offset));
  read(raw.data(), raw.size());

  const int nch = fmt.channels;
  std::vector<float> out(static_cast<std::size_t>(frames * static_cast<uint64_t>(nch)), 0.0f);
  // For stereo the second run starts right after the first channel's frames; for mono the second
  // pointer is not used.
  float* const runs[2] = {out.data(), out.data() + (nch == 2 ? frames : 0)};
  if (!wav::read_channels(raw.data(), frames, fmt, runs)) throw fail("non-finite sample");
  sample_rate = static_cast<double>(fmt.rate);
  channels = nch;
  return out;
}

}  // namespace detail
}  // namespace nam
