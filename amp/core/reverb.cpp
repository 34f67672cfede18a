#include "amp/core/reverb.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zendri::amp::reverb_detail {

namespace {
constexpr int kLines = 34;  // per side: 9 diffuser lines, stage-major, then 25 mesh lines, layer-major
constexpr int kMeshLine = 9;
constexpr std::uint32_t kDelays[2][kLines] = {
    {103, 709, 151, 263, 1433, 593, 1361, 31, 691,
     619, 181, 101, 677, 401, 151, 409, 31, 641, 661, 11, 691, 719, 17, 61, 743, 89, 659, 5, 547, 769, 421, 47, 521, 163},
    {151, 593, 691, 709, 1433, 31, 103, 263, 1361,
     401, 661, 61, 547, 163, 677, 641, 17, 5, 521, 101, 31, 719, 659, 47, 181, 409, 691, 89, 421, 619, 151, 11, 743, 769},
};

struct Geometry {
  std::uint32_t offset[2][kLines];
  std::uint32_t mask[2][kLines];
  std::uint32_t total;
};
constexpr Geometry geometry() {
  Geometry g{};
  std::uint32_t at = 0;
  for (int s = 0; s < 2; ++s)
    for (int l = 0; l < kLines; ++l) {
      std::uint32_t size = 1;
      while (size <= kDelays[s][l]) size *= 2;
      g.offset[s][l] = at;
      g.mask[s][l] = size - 1;
      at += size;
    }
  g.total = at;
  return g;
}
constexpr Geometry kGeometry = geometry();
constexpr double kBandFrequencies[4] = {20.0, (14.0 + 2.0 * 20.0) / 3.0, (2.0 * 14.0 + 20.0) / 3.0, 14.0};
constexpr double kBandQ[4] = {0.0018769, 0.0020834, 0.0022899, 0.0024964};
constexpr double kMinGain = 1.0 / 128.0;

double clamp_gain(double g) { return std::clamp(g, kMinGain, 1.0); }
// Soft gain rider: grows or shrinks with the fourth power of the level.
double ride(double level) { return level * level * level * level * std::sin(std::min(std::abs(4.0 * level), 4.0)); }

std::uint32_t xorshift(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

}  // namespace

inline double Plate::delayed(int side, int line) const {
  return memory_[kGeometry.offset[side][line] + ((clock_ - kDelays[side][line]) & kGeometry.mask[side][line])];
}

inline double Plate::step(int side, int line, double x) {
  memory_[kGeometry.offset[side][line] + (clock_ & kGeometry.mask[side][line])] = x;
  return delayed(side, line);
}

inline double Plate::allpass(int side, int line, double x) {
  const double d = delayed(side, line);
  const double v = x - 0.5 * d;
  step(side, line, v);
  return 0.5 * v + d;
}

Plate::Plate(std::uint32_t rate) : rate_(rate) {
  memory_.assign(kGeometry.total, 0.0);
  for (auto& line : predelay_) line.assign(kPredelaySamples, 0.0);
  for (int l = 0; l < 4; ++l) {
    const double k = std::tan(std::numbers::pi * kBandFrequencies[l] / rate_);
    const double q = k / kBandQ[l];
    const double n = 1.0 / (k * k + q + 1.0);
    biquads_[l] = {q * n, 0.0, -q * n, 2.0 * (k * k - 1.0) * n, (k * k - q + 1.0) * n};
  }
  reset(1);
}

void Plate::reset(std::uint32_t seed) {
  input_gain_ = 1.0;
  predelay_index_ = 0;
  clock_ = 0;
  std::fill(memory_.begin(), memory_.end(), 0.0);
  for (auto& line : predelay_) std::fill(line.begin(), line.end(), 0.0);
  for (Side& side : sides_) {
    side.previous_input = side.lp1 = side.lp2 = side.previous_diffuse = 0.0;
    side.previous_twice = side.previous_u = 0.0;
    side.output_gain = 1.0;
    std::fill(std::begin(side.previous_x2), std::end(side.previous_x2), 0.0);
    std::fill(std::begin(side.feedback), std::end(side.feedback), 0.0);
    for (auto& state : side.biquad_state) state[0] = state[1] = 0.0;
  }
  reseed(seed);
}

void Plate::reseed(std::uint32_t seed) {
  const std::uint32_t base = seed & ~(1u << 14);
  sides_[0].generator = base ^ 0x85ebca6bu;
  sides_[1].generator = base ^ 0xc2b2ee35u;
}

void Plate::next(float& left, float& right, double decay, double tone, double predelay_frames) {
  float* io[2] = {&left, &right};
  const double c = (tone * 0.3 + 0.04) * 1000.0 / rate_;
  const double g = clamp_gain(input_gain_);
  double h_side[2];
  double diffused[2];
  for (int s = 0; s < 2; ++s) {
    Side& side = sides_[s];
    double sample = *io[s];
    if (std::abs(sample) < 1.18e-23) sample = static_cast<double>(side.generator) * 1.18e-17;
    double x = (sample + side.previous_input) / 2.0;
    side.previous_input = sample;
    x = std::clamp(x, -1.57079633, 1.57079633);
    const double sn = std::sin(x);
    side.lp1 = (1.0 - c) * side.lp1 + c * sn;
    const double h = (sn - side.lp1) * 0.5 * g;
    side.lp2 = c * h + (1.0 - c) * side.lp2;
    const double band = h - side.lp2;
    diffused[s] = (band + side.previous_diffuse) / 2.0;
    side.previous_diffuse = band;
    h_side[s] = h;
  }
  input_gain_ = clamp_gain(input_gain_ + ride(h_side[0]) + ride(h_side[1]));

  // Diffuser, then predelay.
  const std::uint32_t whole = static_cast<std::uint32_t>(
      std::clamp(std::floor(predelay_frames), 0.0, static_cast<double>(kPredelaySamples - 2)));
  const double fraction = std::clamp(predelay_frames - whole, 0.0, 1.0);
  double predelayed[2];
  for (int s = 0; s < 2; ++s) {
    double stage[3];
    for (int k = 0; k < 3; ++k) stage[k] = allpass(s, k, diffused[s]);
    for (int st = 1; st < 3; ++st) {
      const double sum = stage[0] + stage[1] + stage[2];
      double next_stage[3];
      for (int k = 0; k < 3; ++k) next_stage[k] = allpass(s, 3 * st + k, sum - 2.0 * stage[k]);
      std::copy(std::begin(next_stage), std::end(next_stage), std::begin(stage));
    }
    std::vector<double>& line = predelay_[s];
    line[predelay_index_] = 0.25 * (stage[0] + stage[1] + stage[2]);
    const std::uint32_t a = (predelay_index_ + kPredelaySamples - whole) % kPredelaySamples;
    const std::uint32_t b = (a + kPredelaySamples - 1) % kPredelaySamples;
    predelayed[s] = line[a] + fraction * (line[b] - line[a]);
  }
  predelay_index_ = (predelay_index_ + 1) % kPredelaySamples;

  // Mesh: five layers of five lines per side, joined by junctions; the last
  // layer of each side feeds the first layer of the other.
  const double m = (decay * 0.425 + 0.16) * 0.0001 + 0.00024;
  double new_feedback[2][5];
  double output_sum[2];
  for (int s = 0; s < 2; ++s) {
    Side& side = sides_[s];
    double in[5];
    for (int k = 0; k < 5; ++k) in[k] = predelayed[s] + m * side.feedback[k];
    for (int layer = 0; layer < 5; ++layer) {
      double x[5];
      for (int k = 0; k < 5; ++k) x[k] = step(s, kMeshLine + 5 * layer + k, in[k]);
      if (layer < 4) {
        const Biquad& q = biquads_[layer];
        double* z = side.biquad_state[layer];
        const double y = q.b0 * x[0] + z[0];
        z[0] = z[1] + q.b1 * x[0] - q.a1 * y;
        z[1] = q.b2 * x[0] - q.a2 * y;
        x[0] = y;
      }
      if (layer > 0) {
        const double raw = x[1];
        x[1] = (raw + side.previous_x2[layer]) / 2.0;
        side.previous_x2[layer] = raw;
      }
      const double sum = x[0] + x[1] + x[2] + x[3] + x[4];
      double* out = layer < 4 ? in : new_feedback[1 - s];
      for (int k = 0; k < 5; ++k) out[k] = 3.0 * x[k] - 2.0 * (sum - x[k]);
      if (layer == 4) output_sum[s] = sum;
    }
  }
  for (int s = 0; s < 2; ++s) std::copy(std::begin(new_feedback[s]), std::end(new_feedback[s]), sides_[s].feedback);

  double shaped[2];
  for (int s = 0; s < 2; ++s) {
    Side& side = sides_[s];
    const double gain = clamp_gain(side.output_gain);
    const double y = 0.0016 * 0.5 * gain * output_sum[s];
    side.output_gain = clamp_gain(gain + ride(y));
    const double u = (2.0 * y + side.previous_twice) / 2.0;
    side.previous_twice = 2.0 * y;
    const double v = std::clamp((u + side.previous_u) / 2.0, -1.0, 1.0);
    side.previous_u = u;
    shaped[s] = std::asin(v);
  }
  ++clock_;
  for (Side& side : sides_) side.generator = xorshift(side.generator);
  for (int s = 0; s < 2; ++s) {
    int e = 0;
    std::frexp(static_cast<float>(shaped[s]), &e);
    const double dither =
        std::ldexp(1.0, e + 62) * (static_cast<double>(sides_[s].generator) - 2147483647.0) * 5.5e-36;
    *io[s] = static_cast<float>(shaped[s] + dither);
  }
}

std::uint64_t Plate::bytes() const {
  return sizeof(Plate) + (memory_.capacity() + predelay_[0].capacity() + predelay_[1].capacity()) * sizeof(double);
}

Reverb::Reverb(std::uint32_t host_rate, const ParameterValues& values)
    : plate_(host_rate == 96000 ? 48000 : host_rate),
      plate_rate_(host_rate == 96000 ? 48000 : host_rate),
      ramp_length_(host_rate / 50),
      converted_(host_rate == 96000) {
  if (converted_) {
    if (!converters_[0].prepare(96000, 48000, 0.0) || !converters_[1].prepare(96000, 48000, 0.0) ||
        !converters_[2].prepare(48000, 96000, 0.0) || !converters_[3].prepare(48000, 96000, 0.0))
      throw std::invalid_argument("reverb rate preparation");
    latency_ = static_cast<std::uint32_t>(converters_[0].delay() + 2.0 * converters_[2].delay());
  }
  adopt(values);
}

void Reverb::change(std::uint32_t id, float value) {
  if (id < 0x6001 || id > 0x6004) return;
  const std::uint32_t i = id - 0x6001;
  if (stored_[i] == value) return;
  stored_[i] = value;
  ramps_[i].target(value, ramp_length_);
}

void Reverb::adopt(const ParameterValues& values) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    stored_[i] = values[15 + i];
    ramps_[i].target(stored_[i], 0);
  }
}

void Reverb::clear() {
  plate_.reset(1);
  for (RateConverter& c : converters_) c.reset();
  pending_ = 0;
  read_ = 0;
  active_ = false;
}

bool Reverb::process(float& left, float& right) {
  const float amount = ramps_[0].next();
  const float decay = ramps_[1].next();
  const float tone = ramps_[2].next();
  const float predelay_ms = ramps_[3].next();
  const bool finite = std::isfinite(left) && std::isfinite(right);
  if (amount == 0.0f) {
    if (active_) clear();
    return finite;
  }
  if (!finite) return false;
  if (!active_ && left == 0.0f && right == 0.0f) return true;
  active_ = true;
  const double predelay = static_cast<double>(predelay_ms) * plate_rate_ / 1000.0;
  float wet_left = left;
  float wet_right = right;
  if (converted_) {
    float down_left[3], down_right[3];
    const std::uint32_t nl = converters_[0].push(left, down_left);
    const std::uint32_t nr = converters_[1].push(right, down_right);
    if (nl != nr || nl > 1) return false;
    if (nl == 1) {
      float l = down_left[0], r = down_right[0];
      if (!std::isfinite(l) || !std::isfinite(r)) return false;
      plate_.next(l, r, decay, tone, predelay);
      if (!std::isfinite(l) || !std::isfinite(r)) return false;
      float up_left[3], up_right[3];
      if (converters_[2].push(l, up_left) != 2 || converters_[3].push(r, up_right) != 2 || pending_ != 0)
        return false;
      queue_[0] = {up_left[0], up_right[0]};
      queue_[1] = {up_left[1], up_right[1]};
      pending_ = 2;
      read_ = 0;
    }
    if (pending_ == 0) return false;
    wet_left = queue_[read_][0];
    wet_right = queue_[read_][1];
    ++read_;
    --pending_;
  } else {
    plate_.next(wet_left, wet_right, decay, tone, predelay);
  }
  if (!std::isfinite(wet_left) || !std::isfinite(wet_right)) return false;
  const double a = amount;
  left = static_cast<float>(a * wet_left + (1.0 - a) * left);
  right = static_cast<float>(a * wet_right + (1.0 - a) * right);
  return std::isfinite(left) && std::isfinite(right);
}

std::uint64_t Reverb::bytes() const {
  std::uint64_t total = sizeof(Reverb) + plate_.bytes() - sizeof(Plate);
  for (const RateConverter& c : converters_)
    for (std::uint32_t p = 0; p < c.phases(); ++p) total += c.coefficients(p).size() * sizeof(float);
  return total;
}

}  // namespace zendri::amp::reverb_detail
