/*
 * Turns the bytes of a WAVE file into a cabinet impulse response of float samples at the
 * processing rate, along with its latency, a work estimate and a digest of the result. The bytes
 * pass through parse, the length bounds, the sample reader and, only when the rates differ,
 * convert for each channel; the derived figures and the digest come last because they describe the
 * finished samples. prepare and inspect share this path, but inspect keeps the file's own rate and
 * so never converts. A failed check throws an Error whose code ir_load_message puts into words.
 */
#include "amp/core/impulse_response.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include "amp/core/rate_converter.h"
#include "amp/nam/wav_format.h"

namespace zendri::amp {

const char* ir_load_message(IrLoadResult code) {
  switch (code) {
    case 0: return "cabinet prepared";
    case 1: return "invalid cabinet rate or asset metadata";
    case 2: return "malformed or inconsistent RIFF/WAVE cabinet";
    case 3: return "cabinet requires mono/stereo PCM16/24/32 or float32 at 44100/48000/96000 Hz";
    case 4: return "complete cabinet exceeds file, tail or preparation bounds; no truncation performed";
    case 5: return "cabinet bytes differ from requested SHA-256 identity";
    case 6: return "cabinet asset could not be resolved or read";
    case 7: return "cabinet contains or produces non-finite coefficients";
    case 8: return "IR conversion produces pre-origin ringing; use an IR prepared at the processing rate";
    default: return "unknown cabinet error";
  }
}

namespace ir_detail {
namespace {

[[noreturn]] void fail(IrLoadResult code) { throw Error{code}; }

constexpr auto u32 = nam::wav::le32;

// Shape of the Kaiser window: a larger value suppresses more outside the pass band but widens the
// transition for the same length.
constexpr double kConversionBeta = 10.50206;

// data points into the caller's bytes and owns nothing, so a Layout is usable only while those
// bytes live.
struct Layout {
  nam::wav::Format format;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint64_t frames = 0;
  const std::uint8_t* data = nullptr;
};

// Container, chunk walk and format checks. All offsets and sizes are held
// in 64 bits so that no chunk size can wrap a position.
Layout parse(std::span<const std::uint8_t> file) {
  const std::uint64_t length = file.size();
  if (length < 12 || length > kMaxFileBytes) fail(4);
  const std::uint8_t* b = file.data();
  if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) fail(2);
  const std::uint64_t riff_size = u32(b + 4);

  const std::uint8_t* fmt = nullptr;
  std::uint64_t fmt_size = 0;
  const std::uint8_t* data = nullptr;
  std::uint64_t data_size = 0;
  bool have_fact = false;
  std::uint32_t fact = 0;
  bool pad_missing = false;
  std::uint64_t pos = 12;
  std::uint32_t chunks = 0;
  while (pos < length) {
    // Caps the walk, since a file made of empty chunks would otherwise take one round for every 8
    // bytes.
    if (++chunks > 1024) fail(2);
    if (length - pos < 8) fail(2);
    const std::uint8_t* id = b + pos;
    const std::uint64_t size = u32(b + pos + 4);
    const std::uint64_t body = pos + 8;
    // RIFF chunks are padded to an even length: a size of 5 occupies 6 bytes, and the next header
    // starts after the pad.
    const std::uint64_t padded = size + (size & 1);
    if (body + padded > length) {
      // Only the pad byte of an odd-sized last chunk may be missing.
      if ((size & 1) && body + size == length) {
        // Example: a body at 44 with size 5 in a 49-byte file ends exactly at the end, so only the
        // pad is absent. pos then becomes 50, which ends the loop.
        pad_missing = true;
      } else {
        fail(2);
      }
    }
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (fmt != nullptr || (size != 16 && size != 18 && size != 40)) fail(2);
      fmt = b + body;
      fmt_size = size;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (data != nullptr) fail(2);
      data = b + body;
      data_size = size;
    } else if (std::memcmp(id, "fact", 4) == 0) {
      if (have_fact || size != 4) fail(2);
      have_fact = true;
      fact = u32(b + body);
    }
    pos = body + padded;
  }
  // The RIFF size leaves out the first 8 bytes. When the last pad is absent the header may or may
  // not have counted it, so a 49-byte file may state 41 or 42.
  if (riff_size != length - 8 && !(pad_missing && riff_size == length - 7)) fail(2);
  if (fmt == nullptr || data == nullptr || data_size == 0) fail(2);

  // Fields past a 16- or 18-byte chunk read as zero; only the extensible
  // checks look at them, and those need the 40-byte chunk.
  std::uint8_t fields[40] = {};
  // fmt_size is 16, 18 or 40 by now, so the copy fits.
  std::memcpy(fields, fmt, static_cast<std::size_t>(fmt_size));
  const nam::wav::Format f = nam::wav::read_format(fields);
  if (f.channels != 1 && f.channels != 2) fail(3);
  if (!RateConverter::supported(f.rate)) fail(3);
  if (f.extensible()) {
    if (fmt_size != 40 || f.extension_size != 22 || f.valid_bits != f.bits) fail(2);
    const std::uint32_t mask = f.channel_mask;
    // Accepts an unspecified layout, front left and right for stereo, or front centre for mono.
    // Other speaker layouts are well formed but unsupported, hence code 3 and not 2.
    if (!(mask == 0 || (mask == 3 && f.channels == 2) || (mask == 4 && f.channels == 1))) fail(3);
    if (!f.standard_subtype) fail(3);
  } else if (!(fmt_size == 16 || (fmt_size == 18 && f.extension_size == 0))) {
    fail(2);
  }
  if (!f.supported_encoding()) fail(3);
  if (!f.consistent_block()) fail(2);
  if (data_size % f.block_align != 0) fail(2);
  Layout out;
  out.format = f;
  out.channels = f.channels;
  out.rate = f.rate;
  out.frames = data_size / f.block_align;
  if (have_fact && fact != out.frames) fail(2);
  out.data = data;
  return out;
}

// Converts one channel from rate w to rate v with a Kaiser-windowed sinc
// whose half width spans the lead, so the result starts `lead` frames before
// the IR's origin.
std::vector<float> convert(const std::vector<float>& source, std::uint32_t w, std::uint32_t v, std::uint32_t lead,
                           std::uint64_t out_frames) {
  // The lead expressed in source frames. From 44100 to 48000 with a lead of 79 it is about 72.58,
  // so q is 73 and a row has 147 taps; the gcd of 300 gives 160 phases and a step of 147.
  const double half = static_cast<double>(w) * lead / v;
  const std::int64_t q = static_cast<std::int64_t>(std::ceil(half));
  const std::int64_t taps = 2 * q + 1;
  const std::uint32_t g = std::gcd(w, v);
  const std::int64_t phases = v / g;
  const std::int64_t step = w / g;
  // The cutoff lies halfway between 20 kHz and the lower of the two Nyquist frequencies, as a
  // fraction of the source rate: 21025 / 44100, about 0.477, in the example above.
  const double fc = (std::min(w, v) / 2.0 + 20000.0) / 2.0 / w;
  std::vector<double> coefficients(static_cast<std::size_t>(phases * taps));
  for (std::int64_t p = 0; p < phases; ++p) {
    double* c = coefficients.data() + p * taps;
    double sum = 0.0;
    for (std::int64_t k = 0; k < taps; ++k) {
      const double d = static_cast<double>(p) / phases + static_cast<double>(q - k);
      const double r = d / half;
      const double window =
          std::abs(r) <= 1.0 ? dsp_detail::bessel_i0(kConversionBeta * std::sqrt(std::max(1.0 - r * r, 0.0))) : 0.0;
      // At d = 0 the sinc would be 0 / 0, so its limit 2 * fc is used.
      c[k] = d == 0.0 ? window * 2.0 * fc : window * std::sin(2.0 * std::numbers::pi * fc * d) / (std::numbers::pi * d);
      sum += c[k];
    }
    // Every phase is scaled to the same sum, so the gain at DC does not vary from one output frame
    // to the next. The factor w / v makes up for the changed number of frames: at 48000 there are
    // more than at 44100, so each is scaled by 0.91875 and the IR keeps its overall level.
    const double scale = (static_cast<double>(w) / v) / sum;
    for (std::int64_t k = 0; k < taps; ++k) c[k] *= scale;
  }
  const std::int64_t frames = static_cast<std::int64_t>(source.size());
  std::vector<float> out(out_frames);
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(out_frames); ++i) {
    const std::int64_t x = (i - static_cast<std::int64_t>(lead)) * step;
    // x is negative before the origin and % keeps the sign in C++, so the remainder is lifted into
    // 0 to phases - 1. For i = 0 in the example x is -11613 and p is 67, which makes the division
    // below exact and j0 -146.
    const std::int64_t p = ((x % phases) + phases) % phases;
    const std::int64_t j0 = (x - p) / phases - q;
    const double* c = coefficients.data() + p * taps;
    double acc = 0.0;
    // Taps that fall before or after the source are skipped, which treats the IR as silent there.
    const std::int64_t k_begin = std::max<std::int64_t>(0, -j0);
    const std::int64_t k_end = std::min<std::int64_t>(taps, frames - j0);
    for (std::int64_t k = k_begin; k < k_end; ++k) acc += c[k] * source[static_cast<std::size_t>(j0 + k)];
    const float y = static_cast<float>(acc);
    if (!std::isfinite(y)) fail(7);
    out[static_cast<std::size_t>(i)] = y;
  }
  return out;
}

// Writes the low byte first whatever the host's byte order, so the digest does not depend on the
// machine.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

PreparedIr decode(std::span<const std::uint8_t> bytes, std::uint32_t processing_rate, bool at_source_rate) {
  // The rate is not checked for inspect, because parse admits only supported rates and that rate
  // is taken over below.
  if (!at_source_rate && !RateConverter::supported(processing_rate)) fail(1);
  const Layout layout = parse(bytes);
  if (at_source_rate) processing_rate = layout.rate;
  // Allows at most two seconds at the file's own rate, for example 88200 frames at 44100.
  if (layout.frames > 2 * std::uint64_t{layout.rate}) fail(4);
  const std::uint64_t scaled = layout.frames * processing_rate;
  // Rounds the converted length up and refuses it before any samples are allocated. The check is
  // repeated below once the lead is added.
  if ((scaled + layout.rate - 1) / layout.rate > kMaxPreparedFrames) fail(4);

  PreparedIr ir;
  ir.source_rate = layout.rate;
  ir.processing_rate = processing_rate;
  ir.source_frames = static_cast<std::uint32_t>(layout.frames);
  ir.channels = layout.channels;
  for (std::uint32_t c = 0; c < layout.channels; ++c) ir.samples[c].resize(layout.frames);
  float* const runs[2] = {ir.samples[0].data(), ir.samples[1].data()};
  if (!nam::wav::read_channels(layout.data, layout.frames, layout.format, runs)) fail(7);
  if (processing_rate != layout.rate) {
    const std::uint32_t lead = conversion_lead(processing_rate);
    // The filter spreads by the lead on both sides. One second at 44100 converted to 48000 gives
    // 48000 + 2 * 79 = 48158 frames.
    const std::uint64_t out_frames = (scaled + layout.rate - 1) / layout.rate + 2 * std::uint64_t{lead};
    if (out_frames > kMaxPreparedFrames) fail(4);
    for (std::uint32_t c = 0; c < layout.channels; ++c)
      ir.samples[c] = convert(ir.samples[c], layout.rate, processing_rate, lead, out_frames);
    ir.latency = lead;
    ir.converted = true;
  }
  ir.prepared_frames = static_cast<std::uint32_t>(ir.samples[0].size());
  // Counted from the IR's origin and not from the start of the buffer: 48158 - 1 - 79 = 48078 in
  // that example.
  ir.last_frame = ir.prepared_frames - 1 - ir.latency;
  // A stereo IR longer than 8192 frames counts 2 + 2 = 4 units, doubled to 8 at 96000.
  ir.work_units = ir.channels + (ir.prepared_frames <= 64 ? 0 : ir.prepared_frames <= 8192 ? 1 : 2);
  if (processing_rate == 96000) ir.work_units *= 2;

  std::vector<std::uint8_t> identity;
  identity.reserve(12 + std::size_t{4} * ir.channels * ir.prepared_frames);
  put_u32(identity, ir.processing_rate);
  put_u32(identity, ir.channels);
  put_u32(identity, ir.prepared_frames);
  for (std::uint32_t c = 0; c < ir.channels; ++c) {
    for (float s : ir.samples[c]) {
      std::uint32_t bits;
      // Hashes the exact bit patterns, so even 0.0 and -0.0 give different digests. The order of
      // fields and channels is part of the identity, and changing it changes every digest.
      std::memcpy(&bits, &s, 4);
      put_u32(identity, bits);
    }
  }
  ir.prepared_sha256 = sha256(identity);
  return ir;
}

}  // namespace

// The number of output frames the filter needs ahead of the origin, about 1.6 ms at each rate. The
// 0 for other rates must not reach convert, which divides by a width derived from it; decode
// refuses such rates first.
std::uint32_t conversion_lead(std::uint32_t processing_rate) {
  switch (processing_rate) {
    case 44100: return 72;
    case 48000: return 79;
    case 96000: return 158;
    default: return 0;
  }
}

PreparedIr prepare(std::span<const std::uint8_t> bytes, std::uint32_t processing_rate) {
  return decode(bytes, processing_rate, false);
}

PreparedIr inspect(std::span<const std::uint8_t> bytes) { return decode(bytes, 0, true); }

}  // namespace ir_detail
}  // namespace zendri::amp
