/*
 * Builds a playable amp model from verified bytes and runs it block by block for one engine. The
 * preparation methods take the preparation mutex, construct a complete Impl off to the side
 * through build, and install it once every check has passed. After that, process copies the input
 * into the dry and model buffers, runs the model directly or through the rate path, and writes
 * either the model's output or a fade towards the dry input. It takes no lock and reads impl_ as a
 * plain pointer, so the caller must keep methods that replace or release the model from
 * overlapping it on the same engine. A fault stays latched until reset_realtime or a new Impl
 * clears it.
 */
#include "amp/core/nam_engine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "amp/core/asset_resolution.h"
#include "amp/core/prepared_exchange.h"
#include "amp/core/rate_converter.h"
#include "amp/core/rate_path.h"
#include "amp/nam/lstm.h"

namespace zendri::amp {

namespace {
// The fixed buffers hold this many frames and the model is Reset for this block size, so a spec
// may ask for less but not more.
constexpr std::uint32_t kMaxFrames = 512;
// About 1.4 seconds at 48000. It is compared before the Reset in build, so a model asking for more
// is refused without that Reset.
constexpr int kPrewarmLimit = 65536;
constexpr std::uint32_t kSilenceFrames = 4096;
// The tones the model's gain is measured on, a moderate level and full
// scale (a model may answer the two differently), each long enough for
// every admitted family's response to settle.
constexpr float kGainToneLevels[] = {0.1f, 1.0f};
// The loop in build runs whole blocks of kMaxFrames, so 4096 gives 8 blocks per level; keep it a
// multiple of 512.
constexpr std::uint32_t kGainToneFrames = 4096;
}  // namespace

struct NamEngine::Impl {
  nam_detail::ValidatedModel record;
  std::unique_ptr<nam::DSP> model;
  // Copy of the cell as it was just after Reset. It is set for the LSTM family alone, and its
  // presence selects restore_cell over RestorePreparedState.
  std::unique_ptr<nam::lstm::LSTMCell> snapshot;
  nam::lstm::LSTM* lstm = nullptr;  // the model, when it is the one-cell LSTM
  // Null when the host runs at 48000, and the model is then fed host blocks directly.
  std::unique_ptr<nam_detail::RatePath> rate;
  nam_detail::ModelSleep sleep;
  NamSpec spec;
  std::array<float, kMaxFrames> model_in{};
  std::array<float, kMaxFrames> model_out{};
  // Interleaved by spec.channels, with non-finite samples already replaced by zero. The output
  // fades towards it after a fault.
  std::array<float, 2 * kMaxFrames> dry{};
  std::array<float, 2> last_output{};
  // The last output before the fault, held still while fade_position advances, so the blend is a
  // straight line from one fixed value.
  std::array<float, 2> fade_start{};
  std::atomic<bool> faulted{false};
  std::uint32_t fade_position = 0;

  // Plays model_in into model_out, bypassing the rate path and the sleep, for use during
  // preparation. At most kMaxFrames fit the buffers.
  void run(std::uint32_t frames) {
    float* in = model_in.data();
    float* out = model_out.data();
    model->process(&in, &out, static_cast<int>(frames));
  }
  // Needs both lstm and snapshot, so callers test snapshot first.
  void restore_cell() { lstm->get_layers()[0] = *snapshot; }
};

namespace {

using nam_detail::reject;

// Channel 1 needs a stereo input. Channel 2 is allowed on mono because process then uses the left
// sample for both sides, and 0.5x + 0.5x gives x back.
bool valid_spec(const NamSpec& spec) {
  return spec.max_frames >= 1 && spec.max_frames <= kMaxFrames && spec.channels >= 1 && spec.channels <= 2 &&
         spec.channel <= 2 && spec.quality <= 1 && !(spec.channel == 1 && spec.channels == 1) && spec.chain_work <= 16;
}

// Runs silence in blocks of the given sizes (cycled) and reports whether
// every output sample is bit-identical to `reference` (taken from the first
// sample when `take_reference` is set).
bool constant_silence(NamEngine::Impl& s, std::span<const std::uint32_t> sizes, float& reference,
                      bool take_reference) {
  std::fill(s.model_in.begin(), s.model_in.end(), 0.0f);
  std::uint32_t done = 0;
  for (std::size_t i = 0; done < kSilenceFrames; ++i) {
    // The last block is cut so the total is exactly 4096. The mixed sizes add up to 979, so after
    // four cycles and blocks of 1, 7 and 37, 3961 frames are done and the 255 block shrinks to
    // 135.
    const std::uint32_t n = std::min(sizes[i % sizes.size()], kSilenceFrames - done);
    s.run(n);
    if (take_reference && done == 0) reference = s.model_out[0];
    for (std::uint32_t j = 0; j < n; ++j) {
      // Compares bits rather than values, so 0.0f and -0.0f count as different.
      if (std::memcmp(&s.model_out[j], &reference, sizeof(float)) != 0) return false;
    }
    done += n;
  }
  return true;
}

// The model's output for digital silence, and whether it is a bit-exact
// constant however the silence is cut into blocks (only then may the model
// sleep through silence).
float silence_analysis(NamEngine::Impl& s, bool& sleep_capable) {
  sleep_capable = false;
  const NamFamily family = s.record.info.family;
  if (family == NamFamily::a2_full || family == NamFamily::a2_lite) {
    static constexpr std::uint32_t kEven[] = {256};
    static constexpr std::uint32_t kMixed[] = {1, 7, 37, 255, 64, 3, 512, 100};
    float reference = 0.0f;
    std::fill(s.model_in.begin(), s.model_in.end(), 0.0f);
    if (s.model->RestorePreparedState()) {
      // Both passes start from the prepared state and share one reference, so a difference can
      // only come from how the silence was cut.
      if (constant_silence(s, kEven, reference, true) && s.model->RestorePreparedState() &&
          constant_silence(s, kMixed, reference, false)) {
        // The measuring runs moved the state, so it is put back once more before the engine is
        // handed out.
        if (s.model->RestorePreparedState()) {
          sleep_capable = true;
          return reference;
        }
      } else {
        s.model->RestorePreparedState();
      }
    }
  }
  // For families that may not sleep, or a model that failed the test above, the offset is the last
  // sample after 16 blocks of 256 silent frames.
  std::fill(s.model_in.begin(), s.model_in.end(), 0.0f);
  for (std::uint32_t b = 0; b < kSilenceFrames / 256; ++b) s.run(256);
  const float last = s.model_out[255];
  const float offset = std::isfinite(last) ? last : 0.0f;
  // Undoes the silent run, so that playing starts from the prepared state.
  if (s.snapshot) {
    s.restore_cell();
  } else if (!s.model->RestorePreparedState()) {
    reject(NamLoadResult::unsupported);
  }
  return offset;
}

// Throws on refusal and returns a finished Impl otherwise; its callers turn the exceptions into a
// NamLoadResult. It runs the model many times, so it belongs to preparation and not to the audio
// path.
std::unique_ptr<NamEngine::Impl> build(const nam_detail::ValidatedModel& record, const NamSpec& spec) {
  auto s = std::make_unique<NamEngine::Impl>();
  s->record = record;
  s->spec = spec;
  // A working copy, because the record is const and stays in Impl for later rebuilds.
  nam::dspData copy = record.record;
  s->model = nam::get_dsp(copy, nam::DspLoadOptions{false});
  nam::DSP* model = s->model.get();
  // run passes a single input pointer and a single output pointer, so any other channel count
  // would index past them.
  if (model == nullptr || model->NumInputChannels() != 1 || model->NumOutputChannels() != 1 ||
      model->GetExpectedSampleRate() != 48000.0 || model->SupportsArbitrarySampleRate()) {
    reject(NamLoadResult::unsupported);
  }
  const int prewarm = model->GetPrewarmSamples();
  if (prewarm > kPrewarmLimit) reject(NamLoadResult::over_limits);
  model->SetPrewarmOnReset(true);
  model->Reset(48000.0, kMaxFrames);
  s->run(kMaxFrames);
  for (const float v : s->model_out) {
    if (!std::isfinite(v)) reject(NamLoadResult::non_finite_output);
  }
  // The chain's only check on what the model plays is a finite output; a
  // finite gain past the bound is refused here, before the model plays.
  for (const float level : kGainToneLevels) {
    float peak = 0.0f;
    for (std::uint32_t done = 0; done < kGainToneFrames; done += kMaxFrames) {
      // The phase carries on across blocks through done + t, so the model hears one unbroken sine
      // of about 993 Hz.
      for (std::uint32_t t = 0; t < kMaxFrames; ++t)
        s->model_in[t] = level * static_cast<float>(std::sin(0.13 * static_cast<double>(done + t)));
      s->run(kMaxFrames);
      for (const float v : s->model_out) {
        if (!std::isfinite(v)) reject(NamLoadResult::non_finite_output);
        peak = std::max(peak, std::fabs(v));
      }
    }
    // The bound scales with the level: the 0.1 tone may peak at a tenth of what the full-scale
    // tone may.
    if (!(static_cast<double>(peak) <= nam::kMaxModelGain * level)) reject(NamLoadResult::over_limits);
    // Clears what the tone left in the model, both before the next level and before the state is
    // captured below.
    model->Reset(48000.0, kMaxFrames);
  }
  s->model_in.fill(0.0f);

  const NamFamily family = record.info.family;
  if (family == NamFamily::lstm_1x16) {
    s->lstm = dynamic_cast<nam::lstm::LSTM*>(model);
    // The snapshot covers one cell, so a model with more layers could not be restored from it.
    if (s->lstm == nullptr || s->lstm->get_layers().size() != 1) reject(NamLoadResult::unsupported);
    s->snapshot = std::make_unique<nam::lstm::LSTMCell>(s->lstm->get_layers()[0]);
  } else if (!model->RestorePreparedState()) {
    // reset_realtime ignores the result of RestorePreparedState, so a model that cannot restore
    // itself has to be refused here.
    reject(NamLoadResult::unsupported);
  }
  if (spec.host_rate != 48000) s->rate = std::make_unique<nam_detail::RatePath>(spec.host_rate);

  bool sleep_capable = false;
  // Must follow the snapshot above, which it uses to undo its own silent run.
  const float offset = silence_analysis(*s, sleep_capable);
  NamInfo& info = s->record.info;
  info.silence_offset = offset;
  // A negative prewarm count becomes 0 before the cast, which would otherwise wrap to a huge
  // value.
  info.prewarm_samples = static_cast<std::uint32_t>(std::max(prewarm, 0));
  s->sleep.configure(sleep_capable && spec.sleep, info.prewarm_samples, offset);
  s->model_in.fill(0.0f);
  s->model_out.fill(0.0f);
  info.host_rate = spec.host_rate;
  info.model_rate = 48000;
  info.rate_latency = s->rate ? s->rate->latency() : 0;
  const bool heavy = family == NamFamily::a1_standard || family == NamFamily::a2_full;
  // A light model costs 1, or 2 with rate conversion, and a heavy one 4 or 6. With chain_work 3,
  // a2_lite at 96000 comes to 2 + 3 = 5.
  info.work = (heavy ? (s->rate ? 6 : 4) : (s->rate ? 2 : 1)) + spec.chain_work;
  return s;
}

}  // namespace

NamEngine::NamEngine() = default;

NamEngine::~NamEngine() { release(); }

// The model is destroyed under the mutex, so this cannot overlap a preparation on another thread.
// The mutex is recursive, so a thread already holding it may call this.
void NamEngine::release() {
  if (!impl_) return;
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  impl_.reset();
}

// May be called on an engine that already has a model: success replaces it, failure leaves it in
// place.
NamLoadResult NamEngine::prepare(std::span<const std::uint8_t> bytes, const Digest& sha256, NamSpec spec) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  return prepare_locked(bytes, sha256, spec, nullptr);
}

NamLoadResult NamEngine::prepare_replacement(std::span<const std::uint8_t> bytes, const Digest& sha256, NamSpec spec,
                                             const NamEngine& current) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  return prepare_locked(bytes, sha256, spec, &current);
}

NamLoadResult NamEngine::prepare_locked(std::span<const std::uint8_t> bytes, const Digest& sha256, NamSpec spec,
                                        const NamEngine* current) {
  if (!valid_spec(spec)) return NamLoadResult::invalid_configuration;
  // A replacement is built into an empty engine while a different engine still holds the current
  // model.
  if (current != nullptr && (current == this || impl_ || !current->impl_)) return NamLoadResult::invalid_configuration;
  if (!RateConverter::supported(spec.host_rate)) return NamLoadResult::unsupported_rate;
  if (bytes.empty() || bytes.size() > nam_detail::kMaxModelFileBytes) return NamLoadResult::over_limits;
  try {
    if (empty_digest(sha256) || amp::sha256(bytes) != sha256) return NamLoadResult::digest_mismatch;
    nam_detail::ValidatedModel admitted = nam_detail::validate(bytes, static_cast<Quality>(spec.quality));
    admitted.info.sha256 = sha256;
    // Built into a local first, so an exception leaves impl_ as it was.
    std::unique_ptr<Impl> built = build(admitted, spec);
    impl_ = std::move(built);
    return NamLoadResult::prepared;
  } catch (const nam_detail::LoadError& e) {
    return e.result;
  } catch (const std::bad_alloc&) {
    return NamLoadResult::over_limits;
  } catch (...) {  // a model the builder refuses, a JSON library error on a container member
    return NamLoadResult::malformed_json;
  }
}

NamLoadResult NamEngine::prepare_asset(const AssetReference& reference, const AssetRoots& roots, NamSpec spec) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  // Checked on the reference alone, before any file is read.
  if (reference.sample_rate != 48000 || reference.channels != 1) return NamLoadResult::unsupported_rate;
  try {
    std::vector<std::uint8_t> bytes;
    const AssetStatus status = read_asset(reference, true, roots, bytes);
    if (status == AssetStatus::changed) return NamLoadResult::digest_mismatch;
    if (status != AssetStatus::ok) return NamLoadResult::unreadable;
    // The digest is compared again here, over the very bytes the model is built from.
    return prepare_locked(bytes, reference.sha256, spec, nullptr);
  } catch (const std::bad_alloc&) {
    return NamLoadResult::over_limits;
  } catch (...) {
    return NamLoadResult::unreadable;
  }
}

namespace {
// Builds again from the admitted record, without parsing or hashing a file. On failure, into is
// left untouched.
NamLoadResult rebuild(const NamEngine::Impl& from, std::unique_ptr<NamEngine::Impl>& into) {
  try {
    into = build(from.record, from.spec);
    return NamLoadResult::prepared;
  } catch (const nam_detail::LoadError& e) {
    return e.result;
  } catch (const std::bad_alloc&) {
    return NamLoadResult::over_limits;
  } catch (...) {
    return NamLoadResult::invalid_configuration;
  }
}
}  // namespace

NamLoadResult NamEngine::prepare_reset(const NamEngine& source) {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  if (&source == this || impl_ || !source.impl_) return NamLoadResult::invalid_configuration;
  return rebuild(*source.impl_, impl_);
}

NamLoadResult NamEngine::reset() {
  std::lock_guard<std::recursive_mutex> hold(loading_detail::preparation_mutex());
  if (!impl_) return NamLoadResult::invalid_configuration;
  std::unique_ptr<Impl> fresh;
  // Old and new models exist together until the swap, so a failed rebuild keeps the old one
  // playing.
  const NamLoadResult result = rebuild(*impl_, fresh);
  if (result == NamLoadResult::prepared) impl_ = std::move(fresh);
  return result;
}

// Returns the existing model to its prepared state without locking or rebuilding. Call it from the
// thread that runs process, since both write the same buffers and fade state.
void NamEngine::reset_realtime() {
  Impl* s = impl_.get();
  if (s == nullptr) return;
  if (s->snapshot) {
    s->restore_cell();
  } else {
    s->model->RestorePreparedState();
  }
  if (s->rate) s->rate->reset();
  s->sleep.wake();
  s->model_in.fill(0.0f);
  s->model_out.fill(0.0f);
  s->dry.fill(0.0f);
  s->fade_position = 0;
  s->last_output = {};
  s->fade_start = {};
  s->faulted.store(false, std::memory_order_release);
}

std::uint32_t NamEngine::process(std::span<const float> in, std::span<float> out, std::uint32_t frames) {
  Impl* s = impl_.get();
  if (s == nullptr) return no_model;
  const NamSpec& spec = s->spec;
  if (frames > spec.max_frames) return too_many_frames;
  // Answered before the buffers are looked at, so a zero-frame call may pass null pointers.
  if (frames == 0) return ok;
  const std::size_t samples = std::size_t{frames} * spec.channels;
  if (in.data() == nullptr || out.data() == nullptr || in.size() < samples || out.size() < samples) return bad_buffers;
  const auto a = reinterpret_cast<std::uintptr_t>(in.data());
  const auto b = reinterpret_cast<std::uintptr_t>(out.data());
  // Exact in-place use is allowed because the input is copied to dry before any output is written;
  // a partial overlap is refused. For 128 stereo frames, a distance of 255 floats is 1020 bytes,
  // below the 1024 needed.
  if (a != b && (a > b ? a - b : b - a) < samples * sizeof(float)) return bad_buffers;

  const std::uint32_t channels = spec.channels;
  std::uint32_t n = frames;
  for (std::uint32_t i = 0; i < frames; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      float x = in[i * channels + c];
      if (!std::isfinite(x)) {
        x = 0.0f;
        // n becomes the first bad frame, where the model's share of the block ends. The loop goes
        // on, since the fade needs the dry samples of the remaining frames.
        n = std::min(n, i);
      }
      s->dry[i * channels + c] = x;
    }
    const float left = s->dry[i * channels];
    const float right = channels == 2 ? s->dry[i * channels + 1] : left;
    s->model_in[i] = spec.channel == 0   ? left
                     : spec.channel == 1 ? right
                                         : static_cast<float>(0.5 * double{left} + 0.5 * double{right});
    if (s->rate) {
      // Runs for faulted blocks too, so the dry signal has no gap when a fade needs it.
      const auto [delayed_left, delayed_right] = s->rate->aligned_dry(left, right);
      s->dry[i * channels] = delayed_left;
      if (channels == 2) s->dry[i * channels + 1] = delayed_right;
    }
  }

  // Once faulted, the model is not run again until a reset.
  if (!s->faulted.load(std::memory_order_relaxed) && n > 0) {
    if (s->rate) {
      n = s->rate->process(*s->model, s->sleep, s->model_in.data(), s->model_out.data(), n);
    } else {
      s->sleep.process(*s->model, s->model_in.data(), s->model_out.data(), n);
    }
  }

  bool faulted = s->faulted.load(std::memory_order_relaxed);
  // Ten milliseconds: 480 frames at 48000, 441 at 44100.
  const std::uint32_t fade_length = spec.host_rate / 100;
  for (std::uint32_t j = 0; j < frames; ++j) {
    // Past the output bound as a non-finite sample is (NaN fails the compare).
    if (!faulted && j < n && std::fabs(s->model_out[j]) <= nam::kMaxModelOutput) {
      const float y = s->model_out[j];
      for (std::uint32_t c = 0; c < channels; ++c) out[j * channels + c] = y;
      s->last_output = {y, y};
      continue;
    }
    if (!faulted) {
      // First bad frame: latch the fault and start the fade from the last sample that was played,
      // so the output does not jump.
      faulted = true;
      s->fade_position = 0;
      s->fade_start = s->last_output;
      s->faulted.store(true, std::memory_order_release);
    }
    // Advanced before use, so the first faulted frame already has t = 1/480 at 48000 and the 480th
    // has t = 1, after which the output is the dry input. Halfway between a start of 0.5 and a dry
    // 0.1, it gives 0.3.
    if (s->fade_position < fade_length) ++s->fade_position;
    const double t = static_cast<double>(s->fade_position) / fade_length;
    for (std::uint32_t c = 0; c < channels; ++c) {
      float y = static_cast<float>((1.0 - t) * double{s->fade_start[c]} + t * double{s->dry[j * channels + c]});
      if (!std::isfinite(y)) y = 0.0f;
      out[j * channels + c] = y;
      s->last_output[c] = y;
    }
  }
  return faulted ? faulted_status : ok;
}

// The pointer goes into the current Impl, so a later reset, release or successful prepare leaves
// it dangling.
const NamInfo* NamEngine::info() const { return impl_ ? &impl_->record.info : nullptr; }

bool NamEngine::faulted() const { return impl_ && impl_->faulted.load(std::memory_order_acquire); }

std::uint64_t NamEngine::silent_frames() const { return impl_ ? impl_->sleep.silent_frames : 0; }

}  // namespace zendri::amp
