#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "amp/core/cabinet.h"
#include "amp/core/digest.h"
#include "amp/core/model_admission.h"
#include "amp/core/parameters.h"
#include "amp/core/readback.h"
#include "amp/core/state.h"

namespace zendri::amp {

// The first seven fields share a NamSpec's layout: the model receives them as
// they stand, with chain_work filled in by the engine.
struct AmpSpec {
  std::uint32_t host_rate = 48000;
  std::uint32_t max_frames = 512;
  std::uint32_t channels = 2;
  std::uint32_t channel = 0;  // 0 left, 1 right, 2 mix
  std::uint32_t quality = 0;
  std::uint32_t chain_work = 0;  // must be 0
  bool sleep = true;
  ParameterValues values = default_parameters();
  std::uint32_t calibration_origin = 0;
  std::uint32_t latency_reserve = 0;
};

struct AmpInfo {
  NamInfo model{};
  CabinetInfo cabinet{};
  bool has_cabinet = false;
  bool cabinet_enabled = false;
  std::uint32_t calibration_origin = 0;
  std::uint64_t chain_bytes = 7608;
  std::uint64_t reverb_bytes = 0;
  std::uint32_t reverb_latency = 0;  // reported only: the chain does not compensate it
  std::uint32_t latency = 0;
};

// Preparations return the model's NamLoadResult in the low word and the
// cabinet's IrLoadResult in the high word; process returns its status low and
// the event status high.
using CodePair = std::uint64_t;
constexpr CodePair code_pair(std::uint32_t low, std::uint32_t high) {
  return std::uint64_t{low} | (std::uint64_t{high} << 32);
}
constexpr std::uint32_t low_code(CodePair p) { return static_cast<std::uint32_t>(p); }
constexpr std::uint32_t high_code(CodePair p) { return static_cast<std::uint32_t>(p >> 32); }

// The code of a preparation refused for the state's own settings, not for a
// model or a file: a switch its sound cannot honour, or values out of range
// (a model's own codes are NamLoadResult values, all far below it).
inline constexpr std::uint32_t kStateUnhonoured = 0xfe;

// Largest latency kept for the cabinet at a rate (0 at unsupported rates).
std::uint32_t latency_reserve_ceiling(std::uint32_t rate);

// One amp slot's whole signal chain. Prepared on the worker, processed on the
// audio thread; process and its relatives never allocate, lock or throw.
class AmpEngine {
 public:
  AmpEngine();
  ~AmpEngine();
  AmpEngine(const AmpEngine&) = delete;
  AmpEngine& operator=(const AmpEngine&) = delete;

  CodePair prepare(std::span<const std::uint8_t> model, const Digest& model_sha256, std::span<const std::uint8_t> ir,
                   const Digest& ir_sha256, AmpSpec spec);
  CodePair prepare_assets(const DeviceState& state, const AssetRoots& roots, std::uint32_t host_rate,
                          std::uint32_t channels, bool reserve);
  CodePair prepare_replacement(const DeviceState& state, const AssetRoots& roots, std::uint32_t host_rate,
                               const AmpEngine* previous, std::uint32_t channels, bool reserve);
  CodePair prepare_ready(std::span<const std::uint8_t> model, const Digest& model_sha256,
                         std::unique_ptr<Cabinet> cabinet, AmpSpec spec, const AmpEngine* previous);
  CodePair prepare_reset(const AmpEngine& source, const ParameterValues& values);
  bool supports(const ParameterValues& values) const;

  CodePair process(std::span<const float> input, std::span<float> output, std::uint32_t frames);
  CodePair process(std::span<const float> input, std::span<float> output, std::uint32_t frames,
                   std::span<const ParameterEvent> events, EventEffects* effects);
  // The block itself; the caller has checked the buffers and applied the events.
  std::uint32_t process_ready(const float* input, float* output, std::uint32_t frames,
                              std::span<const ParameterChange> changes, const ParameterValues& values, bool publish);
  void flush_changes(std::span<const ParameterChange> changes);
  void adopt_values(const ParameterValues& values);

  NamLoadResult reset();
  void reset_realtime(const ParameterValues& values);
  void release();

  [[nodiscard]] bool read_parameters(AppliedParameters& out) const;
  [[nodiscard]] bool read_meters(MeterSnapshot& out) const;
  bool faulted() const;
  std::span<const float> gate_samples() const;
  const AmpInfo* info() const;

  struct Impl;

 private:
  CodePair process_impl(std::span<const float> input, std::span<float> output, std::uint32_t frames,
                        std::span<const ParameterEvent> events, EventEffects* effects, bool with_events);

  std::unique_ptr<Impl> impl_;
  std::uint64_t preparations_ = 0;
};

}  // namespace zendri::amp
