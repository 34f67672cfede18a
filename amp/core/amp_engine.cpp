/*
 * Runs a guitar-amp style chain over blocks: the input controls and gate feed the model, then an
 * optional cabinet, tone, reverb and output gain, and the result is mixed with a delayed dry
 * signal for bypass. Loading goes through prepare_ready or prepare_reset, which fill an Impl and
 * start it with initialise. Processing checks a block first and then renders it in two passes. A
 * bad sample latches a fault that fades the output to dry, and it lasts until a reset or a new
 * preparation.
 */
#include "amp/core/amp_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>

#include "amp/core/asset_resolution.h"
#include "amp/core/nam_engine.h"
#include "amp/core/prepared_exchange.h"
#include "amp/core/rate_converter.h"
#include "amp/core/reverb.h"
#include "amp/core/signal_controls.h"
#include "amp/nam/dsp.h"

namespace zendri::amp {

namespace {

constexpr std::uint32_t kMaxFrames = 512;
constexpr std::uint32_t kMaxEvents = 256;
// Must hold the latency of the whole chain. Cabinet or reserve take up to 158 frames of it, which
// leaves 418 for the model.
constexpr std::uint32_t kDryCapacity = 576;
// Equals the largest reserve latency_reserve_ceiling grants, the one at 96000.
constexpr std::uint32_t kAlignCapacity = 158;
// Positions in ParameterValues, not Parameter ids; the ids travel in the change events.
constexpr std::size_t kBypass = 2;
constexpr std::size_t kCabinetEnabled = 10;
constexpr std::size_t kCalibrationEnabled = 11;

// A fixed delay of `length` frames by exchanging with a ring: no delay at 0.
template <std::uint32_t Capacity, std::uint32_t Channels>
struct AlignLine {
  // Frames are stored interleaved, and just the first length slots are in use, so length must not
  // exceed Capacity.
  std::array<float, Capacity * Channels> ring{};
  std::uint32_t length = 0;
  std::uint32_t index = 0;

  void clear() {
    ring.fill(0.0f);
    index = 0;
  }
  // Puts the new frame where the oldest one was and hands that one back. With length 3, the inputs
  // a, b, c, d come out as 0, 0, 0, a.
  void step(float* frame) {
    // Without this, index + 1 would never equal a length of 0 and the index would run past the
    // ring.
    if (length == 0) return;
    float* slot = ring.data() + std::size_t{index} * Channels;
    for (std::uint32_t c = 0; c < Channels; ++c) std::swap(slot[c], frame[c]);
    index = index + 1 == length ? 0 : index + 1;
  }
};

// Splits the changes between the two passes of process_ready: those accepted here act in the first
// pass, ahead of the model, the rest in the second. Both passes ask this function, so that a
// change acts in one of them and not in both.
bool pre_model(std::uint32_t id) {
  return id == static_cast<std::uint32_t>(Parameter::input_db) || (id >= 0x2001 && id <= 0x2004) ||
         id == static_cast<std::uint32_t>(Parameter::calibration_enabled) ||
         id == static_cast<std::uint32_t>(Parameter::calibration_db);
}

bool finite(float x) { return std::isfinite(x); }
// The loudest wet sample the chain plays: the bound a model's own samples
// are held to (+40 dBFS). Each stage after the model (the cabinet above all,
// whose response may hold any finite taps) can grow a sound signal towards
// float range, finite and loud; past the bound the chain faults as for a
// non-finite sample and fades to the dry input. NaN fails the compare.
bool within_wet_bound(float x) { return std::fabs(x) <= nam::kMaxModelOutput; }

// Input and output must be the same buffer or not overlap at all.
bool overlap(const float* a, std::size_t a_count, const float* b, std::size_t b_count) {
  // Processing in place is allowed because process_ready copies the input before it writes output.
  if (a == b) return false;
  // Compared as integers, since ordering pointers into unrelated arrays is unspecified. Buffers
  // that merely touch do not overlap.
  const auto a0 = reinterpret_cast<std::uintptr_t>(a), b0 = reinterpret_cast<std::uintptr_t>(b);
  return a0 < b0 + b_count * sizeof(float) && b0 < a0 + a_count * sizeof(float);
}

// Calibration cannot be switched on while the origin is 0.
bool values_allowed(const ParameterValues& values, std::uint32_t calibration_origin) {
  return valid_parameters(values) && !(calibration_origin == 0 && values[kCalibrationEnabled] != 0.0f);
}

}  // namespace

// The reserve in frames, about 1.6 ms at each listed rate. Another rate gets 0, so a reserve other
// than 0 is refused there.
std::uint32_t latency_reserve_ceiling(std::uint32_t rate) {
  switch (rate) {
    case 44100: return 72;
    case 48000: return 79;
    case 96000: return 158;
    default: return 0;
  }
}

struct AmpEngine::Impl {
  NamEngine model;
  // Null when no impulse response was given; the model's output then goes on to both sides
  // directly.
  std::unique_ptr<Cabinet> cabinet;
  AmpSpec spec;
  AmpInfo info;
  bool prepared = false;

  // The processing code works with this plain flag; the atomic below carries it to callers of
  // faulted, possibly on another thread.
  bool fault = false;
  std::atomic<bool> published_fault{false};

  EventProcessor processor{default_parameters()};
  dsp_detail::SignalControls controls;
  std::unique_ptr<reverb_detail::Reverb> reverb;

  LinearRamp bypass_ramp;
  LinearRamp cabinet_ramp;
  // The targets last asked for, so that repeating a value does not restart its ramp.
  float bypass_target = 0.0f;
  float cabinet_target = 0.0f;

  ParameterReadback parameters;
  MeterAccumulator meters;
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;

  std::array<float, 2 * kMaxFrames> input_copy{};
  std::array<float, kMaxFrames> gate{};
  std::array<float, 2 * kMaxFrames> model_in{};
  std::array<float, 2 * kMaxFrames> model_out{};
  std::array<float, kMaxFrames> cabinet_in{};
  std::array<float, 2 * kMaxFrames> cabinet_out{};
  std::array<float, 2 * kMaxFrames> dry{};
  std::array<ParameterChange, kMaxEvents> sorted{};
  // last is the latest output frame, kept across blocks; held is the copy of it taken when a fault
  // latches, from which the fade starts.
  float last[2] = {0.0f, 0.0f};
  float held[2] = {0.0f, 0.0f};

  AlignLine<kDryCapacity, 2> dry_line;
  AlignLine<kAlignCapacity, 1> uncabineted_line;
  AlignLine<kAlignCapacity, 2> wet_line;
  // Frames of the fault fade already played; it stops counting at fade_length.
  std::uint32_t fade = 0;

  std::uint32_t model_latency() const { return info.model.rate_latency; }
  std::uint32_t cabinet_latency() const { return info.has_cabinet ? info.cabinet.latency : 0; }
  // A hundredth of a second: 480 frames at 48000.
  std::uint32_t fade_length() const { return spec.host_rate / 100; }

  // Acts on bypass and cabinet switches; changes with other ids pass through without effect.
  void retarget(const ParameterChange& change) {
    const auto ramp = [&](LinearRamp& r, float& last_target) {
      if (change.value == last_target) return;
      last_target = change.value;
      r.target(change.value, fade_length());
    };
    if (change.id == static_cast<std::uint32_t>(Parameter::bypass)) ramp(bypass_ramp, bypass_target);
    if (change.id == static_cast<std::uint32_t>(Parameter::cabinet_enabled)) ramp(cabinet_ramp, cabinet_target);
  }

  // A ramp length of 0 makes the values take hold at once, for starts and resets where there is
  // nothing to fade from.
  void set_ramps(const ParameterValues& values) {
    bypass_target = values[kBypass];
    cabinet_target = values[kCabinetEnabled];
    bypass_ramp.target(bypass_target, 0);
    cabinet_ramp.target(cabinet_target, 0);
  }

  // Everything a preparation or reset starts from; allocates nothing.
  void initialise(const ParameterValues& values, std::uint64_t new_generation) {
    prepared = true;
    processor = EventProcessor(values);
    generation = new_generation;
    fault = false;
    published_fault.store(false, std::memory_order_release);
    dry_line.clear();
    uncabineted_line.clear();
    wet_line.clear();
    // Every path has to arrive with the same total delay. With a model latency of 100, a cabinet
    // of 30 and a reserve of 79, the total is 179: dry waits 179, the signal around the cabinet 79
    // after the model, and the cabinet's output 79 - 30 = 49.
    const std::uint32_t after_model = info.latency - model_latency();
    dry_line.length = info.latency;
    uncabineted_line.length = after_model;
    wet_line.length = after_model - cabinet_latency();
    fade = 0;
    // Zeroes here make a fault in the very first frame fade in from silence.
    last[0] = last[1] = held[0] = held[1] = 0.0f;
    sequence = 0;
    controls.prepare(spec.host_rate, values);
    set_ramps(values);
    meters.reset(spec.host_rate, generation);
    // Readers see the starting values under sequence 0 before a block has run; the first published
    // block carries 1.
    parameters.publish({generation, 0, values, 0, 0});
  }

  // Needs the model, cabinet and reverb in place, and has to run before initialise, which takes
  // the delay lengths from info.
  void fill_info(const AmpSpec& s) {
    info.model = *model.info();
    info.has_cabinet = cabinet != nullptr;
    info.cabinet = cabinet ? *cabinet->info() : CabinetInfo{};
    info.cabinet_enabled = s.values[kCabinetEnabled] != 0.0f;
    info.calibration_origin = s.calibration_origin;
    info.chain_bytes = 7608;
    info.reverb_bytes = reverb->bytes();
    info.reverb_latency = reverb->latency();
    // The reserve sets a floor: a cabinet of 30 under a reserve of 79 counts as 79.
    info.latency = info.model.rate_latency + std::max(cabinet_latency(), s.latency_reserve);
  }

  // Hands a change to both the stages before and after the model, for use when no block is being
  // rendered and frame positions do not matter.
  void apply_change(const ParameterChange& change) {
    controls.change(change.id, change.value);
    reverb->change(change.id, change.value);
    retarget(change);
  }
};

AmpEngine::AmpEngine() = default;
AmpEngine::~AmpEngine() = default;

// In the returned pair the first number reports the chain or the model and the second the impulse
// response; both are 0 on success.
CodePair AmpEngine::prepare(std::span<const std::uint8_t> model, const Digest& model_sha256,
                            std::span<const std::uint8_t> ir, const Digest& ir_sha256, AmpSpec spec) {
  // prepare_ready locks this mutex again on the same thread, so it has to be one that allows that.
  std::lock_guard lock(loading_detail::preparation_mutex());
  try {
    if (spec.values[kCabinetEnabled] != 0.0f && ir.empty()) return code_pair(0, 1);
    // chain_work must come in as 0 because prepare_ready works it out from the cabinet and the
    // rate.
    if (spec.chain_work != 0 || !values_allowed(spec.values, spec.calibration_origin) ||
        spec.latency_reserve > latency_reserve_ceiling(spec.host_rate) || spec.calibration_origin > 2)
      return code_pair(1, 0);
    std::unique_ptr<Cabinet> cabinet;
    if (!ir.empty()) {
      cabinet = std::make_unique<Cabinet>();
      if (const IrLoadResult c = cabinet->prepare(ir, ir_sha256, spec.host_rate); c != 0) return code_pair(0, c);
    } else if (ir_sha256 != Digest{}) {
      return code_pair(0, 5);
    }
    return prepare_ready(model, model_sha256, std::move(cabinet), spec, nullptr);
  } catch (const std::bad_alloc&) {
    return code_pair(static_cast<std::uint32_t>(NamLoadResult::over_limits), 0);
  }
}

CodePair AmpEngine::prepare_assets(const DeviceState& state, const AssetRoots& roots, std::uint32_t host_rate,
                                   std::uint32_t channels, bool reserve) {
  return prepare_replacement(state, roots, host_rate, nullptr, channels, reserve);
}

// Loads what the state refers to and, when previous is given, lets the model prepare against that
// engine's model. Status goes back as a pair, and exceptions are turned into codes here, so
// callers need not catch them.
CodePair AmpEngine::prepare_replacement(const DeviceState& state, const AssetRoots& roots, std::uint32_t host_rate,
                                        const AmpEngine* previous, std::uint32_t channels, bool reserve) {
  constexpr CodePair kUnreadable = code_pair(static_cast<std::uint32_t>(NamLoadResult::unreadable), 6);
  std::lock_guard lock(loading_detail::preparation_mutex());
  try {
    PreparedAssets assets;
    switch (resolve_assets(state, roots, assets)) {
      case AssetStatus::ok: break;
      // Refused before any file was touched: the reason is the state's, and
      // a missing-file text sent the user looking for files that are there.
      case AssetStatus::unsupported:
        return unhonoured_switches(state) != 0 ? code_pair(kStateUnhonoured, 0)
                                               : code_pair(static_cast<std::uint32_t>(NamLoadResult::unsupported_rate), 0);
      case AssetStatus::invalid: return code_pair(kStateUnhonoured, 0);
      default: return kUnreadable;  // a file absent, changed, unsafe or unreadable: not the one referenced
    }
    AmpSpec spec;
    spec.host_rate = host_rate;
    spec.max_frames = kMaxFrames;
    spec.channels = channels;
    spec.channel = state.channel;
    spec.quality = state.quality;
    spec.chain_work = 0;
    spec.sleep = true;
    spec.values = state.values;
    spec.calibration_origin = state.calibration_origin;
    // With the reserve, adding or removing a cabinet that fits in it leaves the reported latency
    // unchanged.
    spec.latency_reserve = reserve ? latency_reserve_ceiling(host_rate) : 0;
    if (!values_allowed(spec.values, spec.calibration_origin) || spec.calibration_origin > 2)
      return code_pair(kStateUnhonoured, 0);
    std::unique_ptr<Cabinet> cabinet;
    if (!assets.ir.empty()) {
      cabinet = std::make_unique<Cabinet>();
      if (const IrLoadResult c = cabinet->prepare(assets.ir, state.ir.sha256, host_rate); c != 0)
        return code_pair(0, c);
      // The reference must describe the file it names, or a later collect would mislabel it.
      const CabinetInfo& ir = *cabinet->info();
      if (ir.source_rate != state.ir.sample_rate || ir.channels != state.ir.channels ||
          ir.source_frames != state.ir.frames)
        return code_pair(0, 1);
    }
    return prepare_ready(assets.model, state.model.sha256, std::move(cabinet), spec, previous);
  } catch (const std::bad_alloc&) {
    return code_pair(static_cast<std::uint32_t>(NamLoadResult::over_limits), 0);
  } catch (...) {
    return kUnreadable;
  }
}

// The shared last step of loading. It repeats the value checks because prepare_replacement does
// not test that an enabled cabinet exists. Cabinet, reverb and spec are exchanged only after the
// model was prepared.
CodePair AmpEngine::prepare_ready(std::span<const std::uint8_t> model, const Digest& model_sha256,
                                  std::unique_ptr<Cabinet> cabinet, AmpSpec spec, const AmpEngine* previous) {
  std::lock_guard lock(loading_detail::preparation_mutex());
  try {
    if (!values_allowed(spec.values, spec.calibration_origin) || spec.calibration_origin > 2 ||
        spec.latency_reserve > latency_reserve_ceiling(spec.host_rate) ||
        (spec.values[kCabinetEnabled] != 0.0f && !cabinet))
      return code_pair(1, 0);
    if (!RateConverter::supported(spec.host_rate))
      return code_pair(static_cast<std::uint32_t>(NamLoadResult::unsupported_rate), 0);
    // Alignment lines are sized for the largest reserve; a cabinet needing more cannot line up.
    if (cabinet && cabinet->info()->latency > kAlignCapacity) return code_pair(1, 0);
    // If a first preparation fails below, the Impl stays with prepared false, which is why the
    // other methods test that flag as well as the pointer.
    if (!impl_) impl_ = std::make_unique<Impl>();
    auto reverb = std::make_unique<reverb_detail::Reverb>(spec.host_rate, spec.values);
    NamSpec nam{spec.host_rate, spec.max_frames, spec.channels, spec.channel, spec.quality, 0, spec.sleep};
    // The work of the chain around the model, doubled base at 96000: a cabinet of 3 units gives 3
    // + 2 = 5 there and 4 at 48000.
    nam.chain_work = (cabinet ? cabinet->info()->work_units : 0) + (spec.host_rate == 96000 ? 2 : 1);
    const NamLoadResult m = previous && previous->impl_
                                ? impl_->model.prepare_replacement(model, model_sha256, nam, previous->impl_->model)
                                : impl_->model.prepare(model, model_sha256, nam);
    if (m != NamLoadResult::prepared) return code_pair(static_cast<std::uint32_t>(m), 0);
    Impl& d = *impl_;
    d.cabinet = std::move(cabinet);
    d.spec = spec;
    d.reverb = std::move(reverb);
    d.fill_info(spec);
    // Each preparation gets a new generation number, by which readers can tell its values and
    // meters from earlier ones.
    d.initialise(spec.values, ++preparations_);
    return code_pair(0, 0);
  } catch (const std::bad_alloc&) {
    return code_pair(static_cast<std::uint32_t>(NamLoadResult::over_limits), 0);
  }
}

// Makes an empty engine a freshly started copy of source with other parameter values, taking the
// model and cabinet from source instead of from file data. An engine that already has an Impl is
// refused.
CodePair AmpEngine::prepare_reset(const AmpEngine& source, const ParameterValues& values) {
  std::lock_guard lock(loading_detail::preparation_mutex());
  try {
    if (impl_ || !source.impl_ || !source.impl_->prepared || !source.supports(values)) return code_pair(1, 0);
    const Impl& s = *source.impl_;
    auto d = std::make_unique<Impl>();
    d->spec = s.spec;
    d->spec.values = values;
    d->info = s.info;
    d->reverb = std::make_unique<reverb_detail::Reverb>(s.spec.host_rate, values);
    if (s.cabinet) {
      d->cabinet = std::make_unique<Cabinet>();
      if (const IrLoadResult c = d->cabinet->prepare_reset(*s.cabinet); c != 0) return code_pair(0, c);
    }
    if (const NamLoadResult m = d->model.prepare_reset(s.model); m != NamLoadResult::prepared)
      return code_pair(static_cast<std::uint32_t>(m), 0);
    // Installed once all parts succeeded, so a failure leaves this engine as empty as before.
    impl_ = std::move(d);
    impl_->initialise(values, ++preparations_);
    return code_pair(0, 0);
  } catch (const std::bad_alloc&) {
    return code_pair(static_cast<std::uint32_t>(NamLoadResult::over_limits), 0);
  }
}

// The tests of a preparation, applied to what is loaded now: a cabinet can be enabled only if
// there is one, and calibration only with an origin other than 0.
bool AmpEngine::supports(const ParameterValues& values) const {
  if (!impl_ || !impl_->prepared || !valid_parameters(values)) return false;
  if (values[kCabinetEnabled] != 0.0f && !impl_->cabinet) return false;
  return !(values[kCalibrationEnabled] != 0.0f && impl_->info.calibration_origin == 0);
}

CodePair AmpEngine::process(std::span<const float> input, std::span<float> output, std::uint32_t frames) {
  return process_impl(input, output, frames, {}, nullptr, false);
}

CodePair AmpEngine::process(std::span<const float> input, std::span<float> output, std::uint32_t frames,
                            std::span<const ParameterEvent> events, EventEffects* effects) {
  return process_impl(input, output, frames, events, effects, true);
}

// Checks run before the chain's state changes, and a refusal leaves output unwritten. The first
// number is 1 for unprepared, 3 for unusable buffers, 4 for too many frames and 5 for a fault; the
// second concerns events.
CodePair AmpEngine::process_impl(std::span<const float> input, std::span<float> output, std::uint32_t frames,
                                 std::span<const ParameterEvent> events, EventEffects* effects, bool with_events) {
  if (!impl_ || !impl_->prepared) return code_pair(1, 0);
  Impl& d = *impl_;
  if (frames > d.spec.max_frames) return code_pair(4, 0);
  // Events need a frame to land on, so a block without frames refuses them.
  if (frames == 0) return code_pair(0, with_events && !events.empty() ? 2 : 0);
  // Input follows the prepared channel count, but output is stereo in each case: 64 mono frames
  // need 64 samples in and 128 out.
  const std::size_t in_count = std::size_t{d.spec.channels} * frames, out_count = std::size_t{2} * frames;
  if (input.data() == nullptr || output.data() == nullptr || input.size() < in_count || output.size() < out_count ||
      overlap(input.data(), in_count, output.data(), out_count) || (!events.empty() && effects == nullptr))
    return code_pair(3, 0);
  if (events.size() > kMaxEvents) return code_pair(0, 1);
  // Looked at before the event processor runs, so that a refused switch leaves its values as they
  // were.
  for (const ParameterEvent& e : events) {
    if (e.phase != 0 || e.value == 0.0f) continue;
    if ((e.id == static_cast<std::uint32_t>(Parameter::cabinet_enabled) && !d.cabinet) ||
        (e.id == static_cast<std::uint32_t>(Parameter::calibration_enabled) && d.info.calibration_origin == 0))
      return code_pair(0, 5);
  }
  std::span<const ParameterChange> changes;
  if (!events.empty()) {
    if (const EventStatus c = d.processor.apply(events, frames, *effects); c != EventStatus::ok)
      return code_pair(0, static_cast<std::uint32_t>(c));
    // A view into the caller's effects, not a copy.
    changes = {effects->changes.data(), static_cast<std::size_t>(effects->change_count)};
  } else if (effects) {
    // Clears the count a previous block may have left in the caller's structure.
    effects->change_count = 0;
  }
  return code_pair(process_ready(input.data(), output.data(), frames, changes, d.processor.values(), true), 0);
}

// Renders in two passes. The first delays the dry signal and builds the model's input, model and
// cabinet then take the block whole, and the second mixes, applies tone, reverb and gain, and
// watches for faults.
std::uint32_t AmpEngine::process_ready(const float* input, float* output, std::uint32_t frames,
                                       std::span<const ParameterChange> changes, const ParameterValues& values,
                                       bool publish) {
  Impl& d = *impl_;
  const std::uint32_t channels = d.spec.channels;
  const std::size_t change_count = std::min<std::size_t>(changes.size(), kMaxEvents);
  // A change applies at the start of its frame; keep equal frames in their given order.
  std::copy_n(changes.begin(), change_count, d.sorted.begin());
  // Insertion sort: stable, in place (std::stable_sort may allocate), and the
  // changes arrive nearly always already in order.
  for (std::size_t i = 1; i < change_count; ++i) {
    const ParameterChange c = d.sorted[i];
    std::size_t k = i;
    // The strict comparison keeps equal frames in order: frames 5, 2, 5 become 2, 5, 5 with the
    // first 5 still ahead of the second.
    for (; k > 0 && d.sorted[k - 1].frame > c.frame; --k) d.sorted[k] = d.sorted[k - 1];
    d.sorted[k] = c;
  }
  const std::span<const ParameterChange> ordered(d.sorted.data(), change_count);

  // Output may be the same buffer as input, and the meters read the input after the output was
  // written over it.
  std::copy_n(input, std::size_t{channels} * frames, d.input_copy.begin());
  const float* in = d.input_copy.data();
  const auto second = [&](std::uint32_t j) { return channels == 2 ? in[2 * j + 1] : in[j]; };

  // The dry signal is what a fault falls back on, so non-finite samples become 0 before they enter
  // the delay line. The unchanged copy still serves to detect them below.
  for (std::uint32_t j = 0; j < frames; ++j) {
    float pair[2] = {in[j * channels], second(j)};
    for (float& x : pair)
      if (!finite(x)) x = 0.0f;
    d.dry_line.step(pair);
    d.dry[2 * j] = pair[0];
    d.dry[2 * j + 1] = pair[1];
  }

  bool bad = false;
  std::size_t next = 0;
  for (std::uint32_t j = 0; j < frames; ++j) {
    for (; next < ordered.size() && ordered[next].frame <= j; ++next)
      if (pre_model(ordered[next].id)) d.controls.change(ordered[next].id, ordered[next].value);
    const float a = in[j * channels], b = second(j);
    float x = 0.0f;
    // One non-finite sample condemns the block: the model is not run on it, and the fault latches
    // at its first frame. Meanwhile x stays 0, so the controls' own state is not spoiled.
    if (!finite(a) || !finite(b)) {
      bad = true;
    } else {
      // Chooses the input side, with 2 as the mean: 0.2 and 0.6 give 0.4. For mono input a and b
      // are equal, so the choice makes no difference.
      switch (d.spec.channel) {
        case 1: x = b; break;
        case 2: x = static_cast<float>(0.5 * static_cast<double>(a) + 0.5 * static_cast<double>(b)); break;
        default: x = a; break;
      }
    }
    const float y = d.controls.pre(x);
    d.gate[j] = d.controls.effective_gate_gain();
    if (!finite(y)) bad = true;
    for (std::uint32_t c = 0; c < channels; ++c) d.model_in[j * channels + c] = y;
  }

  const std::size_t model_count = std::size_t{channels} * frames;
  // A faulted chain leaves model and cabinet alone; a reset starts them afresh.
  if (!d.fault && !bad) {
    if (d.model.process({d.model_in.data(), model_count}, {d.model_out.data(), model_count}, frames) != 0) bad = true;
    if (d.cabinet) {
      // The cabinet takes the model's first channel and returns a stereo pair.
      for (std::uint32_t j = 0; j < frames; ++j) d.cabinet_in[j] = d.model_out[j * channels];
      if (d.cabinet->process({d.cabinet_in.data(), frames}, {d.cabinet_out.data(), std::size_t{2} * frames}, frames) !=
          0)
        bad = true;
    } else {
      for (std::uint32_t j = 0; j < frames; ++j) {
        d.cabinet_out[2 * j] = d.model_out[j * channels];
        // For mono the offset channels - 1 is 0, so both sides get the same sample; for stereo it
        // picks the second channel.
        d.cabinet_out[2 * j + 1] = d.model_out[j * channels + channels - 1];
      }
    }
  }

  const double fade_length = static_cast<double>(d.fade_length());
  // The second pass runs in stretches between the frames where changes
  // apply: within one, the reverb takes the stretch's wet pairs as one block
  // (it runs several frames at once where it can), between the
  // steps before it and the steps after it. Once a frame latches the fault,
  // the later frames' output no longer depends on their wet pairs, nor on the
  // state the first steps leave for them (every way out of the fault resets
  // it), so those steps may run on them as if unfaulted.
  float* const wet_pairs = d.cabinet_out.data();  // the cabinet's pairs become the wet pairs in place
  // The first pass ran through the same list, so it is walked again for the changes that act after
  // the model.
  next = 0;
  for (std::uint32_t from = 0; from < frames;) {
    // Changes at frames 100 and 300 of a 512-frame block give the stretches 0 to 99, 100 to 299
    // and 300 to 511. A change that acted before the model ends a stretch too, without further
    // effect here.
    for (; next < ordered.size() && ordered[next].frame <= from; ++next) {
      const ParameterChange& change = ordered[next];
      if (pre_model(change.id)) continue;
      d.controls.change(change.id, change.value);
      d.reverb->change(change.id, change.value);
      d.retarget(change);
    }
    // Changes up to from were consumed above, so the next one lies beyond it and each stretch has
    // at least one frame.
    const std::uint32_t to = next < ordered.size() ? std::min(frames, ordered[next].frame) : frames;
    const bool silent = d.fault || bad;
    for (std::uint32_t j = from; j < to; ++j) {
      float wet[2] = {0.0f, 0.0f};
      if (!silent) {
        wet[0] = wet_pairs[2 * j];
        wet[1] = wet_pairs[2 * j + 1];
      }
      // Lines and ramps advance on silent frames too, so they keep time with the block.
      d.wet_line.step(wet);
      const double m = d.cabinet_ramp.next();
      if (!silent && d.cabinet) {
        float e = d.model_out[j * channels];
        // The signal around the cabinet is delayed to meet the cabinet's output; mixing them out
        // of step would colour the sound during the crossfade. At m = 0.25 the mix is 0.75 e +
        // 0.25 w.
        d.uncabineted_line.step(&e);
        for (float& w : wet) w = static_cast<float>((1.0 - m) * e + m * w);
      }
      wet_pairs[2 * j] = wet[0];
      wet_pairs[2 * j + 1] = wet[1];
    }
    float* const stretch = wet_pairs + 2 * std::size_t{from};
    d.controls.post_tone(stretch, to - from);
    // Frames [from, reverb_good) passed the reverb; the next one failed in it.
    const std::uint32_t reverb_good = silent ? to : from + d.reverb->process(stretch, to - from);
    d.controls.post_gain(stretch, to - from);
    for (std::uint32_t j = from; j < to; ++j) {
      const float wet[2] = {wet_pairs[2 * j], wet_pairs[2 * j + 1]};
      if (j == reverb_good) bad = true;
      if (!within_wet_bound(wet[0]) || !within_wet_bound(wet[1]) || bad) {
        // Latches once, so later bad frames do not restart the fade. Starting from the last output
        // played avoids a jump.
        if (!d.fault) {
          d.fault = true;
          d.fade = 0;
          d.held[0] = d.last[0];
          d.held[1] = d.last[1];
        }
      }
      // The latched fault carries the condition from here on.
      bad = false;
      const double n = d.bypass_ramp.next();
      const double dry_l = d.dry[2 * j], dry_r = d.dry[2 * j + 1];
      float out[2];
      if (d.fault) {
        // Counted before use: at 48000 the first faulted frame is 1/480 of the way to dry, and the
        // 480th is fully dry.
        if (d.fade < d.fade_length()) ++d.fade;
        const double f = d.fade / fade_length;
        out[0] = static_cast<float>((1.0 - f) * d.held[0] + f * dry_l);
        out[1] = static_cast<float>((1.0 - f) * d.held[1] + f * dry_r);
      } else {
        // A ramp value of 0 plays the chain and 1 the dry signal.
        out[0] = static_cast<float>((1.0 - n) * wet[0] + n * dry_l);
        out[1] = static_cast<float>((1.0 - n) * wet[1] + n * dry_r);
      }
      output[2 * j] = out[0];
      output[2 * j + 1] = out[1];
      d.last[0] = out[0];
      d.last[1] = out[1];
      if (publish) d.meters.process({in[j * channels], second(j)}, {out[0], out[1]}, d.gate[j], d.fault);
    }
    from = to;
  }

  // Stored with release once per block, to pair with the acquire in faulted.
  d.published_fault.store(d.fault, std::memory_order_release);
  if (publish) d.parameters.publish({d.generation, ++d.sequence, values, 0, 0});
  // 5 still means that output was written, namely the fade or the dry signal, and it returns for
  // each block until the chain is started anew.
  return d.fault ? 5 : 0;
}

// Applies changes in the order given without rendering; the event processor's values and the
// published readback are not updated.
void AmpEngine::flush_changes(std::span<const ParameterChange> changes) {
  if (!impl_ || !impl_->prepared) return;
  for (const ParameterChange& change : changes) impl_->apply_change(change);
}

// Takes a whole set of values without fading the bypass and cabinet switches, and leaves the event
// processor's values alone.
void AmpEngine::adopt_values(const ParameterValues& values) {
  if (!impl_ || !impl_->prepared) return;
  impl_->controls.adopt(values);
  impl_->reverb->adopt(values);
  impl_->set_ramps(values);
}

NamLoadResult AmpEngine::reset() {
  std::lock_guard lock(loading_detail::preparation_mutex());
  if (!impl_ || !impl_->prepared) return NamLoadResult::invalid_configuration;
  Impl& d = *impl_;
  try {
    const ParameterValues values = d.processor.values();
    // Allocated before the model is reset, so running out of memory here leaves the running chain
    // as it was.
    auto reverb = std::make_unique<reverb_detail::Reverb>(d.spec.host_rate, values);
    if (const NamLoadResult m = d.model.reset(); m != NamLoadResult::prepared) return m;
    d.reverb = std::move(reverb);
    if (d.cabinet) d.cabinet->reset();
    d.initialise(values, ++preparations_);
    return NamLoadResult::prepared;
  } catch (const std::bad_alloc&) {
    return NamLoadResult::over_limits;
  }
}

// Restarts the chain in place for the audio thread: it takes no preparation lock and clears the
// existing reverb instead of building one. The generation stays the same, while the sequence
// starts again at 0.
void AmpEngine::reset_realtime(const ParameterValues& values) {
  // The audio thread cannot report a refusal: values the chain cannot take leave it untouched.
  if (!supports(values)) return;
  Impl& d = *impl_;
  d.model.reset_realtime();
  if (d.cabinet) d.cabinet->reset();
  d.reverb->clear();
  d.reverb->adopt(values);
  d.initialise(values, d.generation);
}

// Afterwards the engine behaves as unprepared. preparations_ is kept, so later generation numbers
// go on rising.
void AmpEngine::release() { impl_.reset(); }

bool AmpEngine::read_parameters(AppliedParameters& out) const {
  return impl_ && impl_->prepared && impl_->parameters.read(out);
}

bool AmpEngine::read_meters(MeterSnapshot& out) const {
  return impl_ && impl_->prepared && impl_->meters.readback().read(out);
}

bool AmpEngine::faulted() const { return impl_ && impl_->published_fault.load(std::memory_order_acquire); }

// Spans the whole 512-sample buffer; just the first frames of it belong to the latest block. The
// view ends with the Impl.
std::span<const float> AmpEngine::gate_samples() const {
  if (!impl_) return {};
  return {impl_->gate.data(), impl_->gate.size()};
}

// Points into the engine, so it is valid until release, and a later preparation rewrites what it
// shows.
const AmpInfo* AmpEngine::info() const { return impl_ && impl_->prepared ? &impl_->info : nullptr; }

}  // namespace zendri::amp
