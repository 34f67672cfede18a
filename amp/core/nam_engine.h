// The amp-model stage of one slot's signal chain. Preparation (worker thread,
// under the preparation mutex) turns the bytes of a model file into a
// verified model: digest compared, admitted, built, run on silence to prove
// its output finite and its prepared state restorable, and wrapped with fixed
// buffers, the host-rate path and the silence sleep. `process` (audio thread)
// runs it without allocating or locking; a model that produces a non-finite
// sample is never heard: the engine latches a fault and fades to the dry
// input.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "amp/core/digest.h"
#include "amp/core/model_admission.h"
#include "amp/core/state.h"

namespace zendri::amp {

struct NamSpec {
  std::uint32_t host_rate = 48000;
  std::uint32_t max_frames = 512;
  std::uint32_t channels = 2;
  std::uint32_t channel = 0;  // 0 left, 1 right, 2 mix of both
  std::uint32_t quality = 0;  // a Quality
  std::uint32_t chain_work = 0;
  bool sleep = true;
};

class NamEngine {
 public:
  enum ProcessStatus : std::uint32_t { ok = 0, no_model = 1, bad_buffers = 3, too_many_frames = 4, faulted_status = 5 };

  NamEngine();
  ~NamEngine();
  NamEngine(const NamEngine&) = delete;
  NamEngine& operator=(const NamEngine&) = delete;

  void release();
  NamLoadResult prepare(std::span<const std::uint8_t> bytes, const Digest& sha256, NamSpec spec);
  NamLoadResult prepare_replacement(std::span<const std::uint8_t> bytes, const Digest& sha256, NamSpec spec,
                                    const NamEngine& current);
  // The caller holds the preparation mutex; `current` is null except for a replacement.
  NamLoadResult prepare_locked(std::span<const std::uint8_t> bytes, const Digest& sha256, NamSpec spec,
                               const NamEngine* current);
  NamLoadResult prepare_asset(const AssetReference& reference, const AssetRoots& roots, NamSpec spec);
  NamLoadResult prepare_reset(const NamEngine& source);
  NamLoadResult reset();

  // Audio thread.
  void reset_realtime();
  std::uint32_t process(std::span<const float> in, std::span<float> out, std::uint32_t frames);

  const NamInfo* info() const;
  bool faulted() const;
  std::uint64_t silent_frames() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zendri::amp
