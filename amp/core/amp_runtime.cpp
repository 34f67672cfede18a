/*
 * Turns control-thread requests for a slot's sound into prepared resources that the exchange hands
 * over, and answers reads about what is applied, live or failed. request, reset and remove build a
 * Request and enqueue it within a process-wide budget; worker_poll then has the exchange call
 * make_resource, which builds the engine and parks the Request as in flight. Once the exchange
 * reports that generation as applied, the Request moves to retained, returns its budget share and
 * supplies the document for read_state and reset. Generations tie these steps together, and 0
 * stands for refused or nothing. Locks nest in one order: preparation mutex, request mutex, budget
 * mutex.
 */
#include "amp/core/amp_runtime.h"

#include <atomic>
#include <stdexcept>

#include "amp/core/amp_runtime_impl.h"
#include "amp/core/prepare_hook.h"

namespace zendri::amp {

using runtime_detail::Request;
using runtime_detail::Resource;

namespace {

// Limits for the whole process, not per runtime. Two requests costing 2000000 bytes each cannot be
// queued together, since 4000000 exceeds 3145728.
constexpr std::uint64_t kBudgetBytes = 3145728;
constexpr std::uint32_t kBudgetRequests = 16;
constexpr std::uint64_t kMaxFutureBytes = 2097152;
constexpr std::size_t kMaxRootBytes = 4096;
constexpr std::uint64_t kRequestOverhead = 824;

// Shared by every runtime of the process. Preparations of all runtimes are
// serialised by the preparation mutex alone: a runtime whose prepared sound
// waits for its own audio thread holds nothing back from the others, since
// that thread may not run for as long as its host pleases (a started plug-in
// the host does not render, a gesture that defers the swap).
struct ProcessState {
  bool multi_slot = false;  // guarded by the preparation mutex
  std::uint32_t single_slots = 0;
  // Guards the two totals below. It is separate from the preparation mutex so that queueing a
  // request need not wait for a preparation to finish.
  std::mutex budget_mutex;
  std::uint32_t queued = 0;
  std::uint64_t queued_bytes = 0;
};

// Kept for the process's life: a thread still running while statics are
// destroyed at exit (a host's, or the amp library's service thread) may use it.
ProcessState& process_state() {
  static ProcessState* const state = new ProcessState;
  return *state;
}

// The queued flag makes this work once per request: after retire_in_flight has returned the share,
// the destructor's call does nothing.
void release_share(Request& request) {
  if (!request.queued) return;
  ProcessState& p = process_state();
  std::lock_guard lock(p.budget_mutex);
  request.queued = false;
  p.queued -= 1;
  p.queued_bytes -= request.cost;
}

// An encoded size of 1000 with roots of 20 and 30 characters costs 1000 + 20 + 30 + 824 = 1874.
std::uint64_t request_cost(std::size_t encoded, const AssetRoots& roots) {
  return encoded + roots.factory_root.native().size() + roots.project_root.native().size() + kRequestOverhead;
}

}  // namespace

// Wherever a request is dropped, including the early returns of make_resource, its share goes back
// to the budget here.
runtime_detail::Request::~Request() { release_share(*this); }

AmpRuntime::Impl::Impl(std::uint32_t rate, std::uint32_t latency, RuntimeMode runtime_mode)
    : sample_rate(rate), latency_frames(latency), mode(runtime_mode), exchange(rate, latency, true) {
  for (Slot& slot : slots) {
    slot.meters.reset(rate, 0);
    slot.live.publish({0, 0, default_parameters(), 0, 0});
  }
}

// The values do not grow with the rate, so none can be interpolated. Any other rate gives 0, which
// the constructor passes on to Impl.
std::uint32_t AmpRuntime::latency_for_rate(std::uint32_t rate) {
  switch (rate) {
    case 44100: return 264;
    case 48000: return 79;
    case 96000: return 394;
    default: return 0;
  }
}

// The lock is held throughout, so the capacity check and the count form one step. The counts
// change only after Impl is built, so a throwing constructor leaves them as they were.
AmpRuntime::AmpRuntime(std::uint32_t host_rate, RuntimeMode mode) {
  std::lock_guard lock(loading_detail::preparation_mutex());
  if (static_cast<std::uint32_t>(mode) > 1) throw std::invalid_argument("invalid runtime mode");
  ProcessState& p = process_state();
  // The process holds either one multi-slot runtime or up to kSlotCount single-slot ones, never a
  // mix.
  if (p.multi_slot || (mode == RuntimeMode::multi_slot && p.single_slots > 0) || p.single_slots >= kSlotCount)
    throw std::logic_error("runtime instance capacity or coordination conflict");
  impl_ = std::make_unique<Impl>(host_rate, latency_for_rate(host_rate), mode);
  if (mode == RuntimeMode::multi_slot)
    p.multi_slot = true;
  else
    ++p.single_slots;
}

// Holding the preparation mutex waits out a running worker_poll, of this or another runtime,
// before Impl is destroyed. The place is freed only afterwards, so a successor cannot start while
// the old Impl still exists.
AmpRuntime::~AmpRuntime() {
  std::lock_guard lock(loading_detail::preparation_mutex());
  ProcessState& p = process_state();
  // Copied now because the reset below destroys the Impl that holds it.
  const RuntimeMode mode = impl_->mode;
  impl_.reset();
  if (mode == RuntimeMode::multi_slot)
    p.multi_slot = false;
  else
    --p.single_slots;
}

namespace {

// Queue a request for its slot, replacing one the worker has not taken yet.
// Called with the runtime's request mutex held.
std::uint64_t enqueue(AmpRuntime::Impl& d, std::unique_ptr<Request> request) {
  const std::uint32_t slot = request->slot;
  Request* old = d.pending[slot] && d.pending[slot]->queued ? d.pending[slot].get() : nullptr;
  ProcessState& p = process_state();
  {
    std::lock_guard lock(p.budget_mutex);
    const std::uint64_t old_cost = old ? old->cost : 0;
    const std::uint32_t old_count = old ? 1 : 0;
    // Judged as if the replaced request were already gone. With 16 queued, a replacement counts 16
    // - 1 = 15 and passes, while a request for a slot with nothing pending counts 16 and is
    // refused.
    if (p.queued_bytes - old_cost + request->cost > kBudgetBytes || p.queued - old_count > kBudgetRequests - 1)
      return 0;
    // Asked for only once the budget allows it. Either refusal returns before anything is changed
    // here, so the earlier pending request stays in place.
    const std::uint64_t generation = d.exchange.request(slot);
    if (generation == 0) return 0;
    if (old) {
      // The old request is destroyed by the move into pending below. Clearing its flag keeps its
      // destructor from subtracting the same share a second time.
      old->queued = false;
      p.queued -= 1;
      p.queued_bytes -= old_cost;
    }
    request->generation = generation;
    request->queued = true;
    p.queued += 1;
    p.queued_bytes += request->cost;
  }
  // Read before the move, which leaves request null.
  const std::uint64_t generation = request->generation;
  d.pending[slot] = std::move(request);
  return generation;
}

bool roots_fit(const AssetRoots& roots) {
  return roots.factory_root.native().size() <= kMaxRootBytes && roots.project_root.native().size() <= kMaxRootBytes;
}

// The request whose resource is the slot's applied one, and the generation it
// has; with the request mutex held.
const Request* applied_request(const AmpRuntime::Impl& d, std::uint32_t slot, std::uint64_t& generation) {
  AppliedState applied;
  // Availability 0 is an emptied slot, which has no document to offer.
  if (!d.exchange.read_applied(slot, applied) || applied.applied == 0 || applied.availability == 0) return nullptr;
  generation = applied.applied;
  // An applied request stays in flight until the worker next retires it, so both places have to be
  // searched.
  if (d.in_flight && d.in_flight->slot == slot && d.in_flight->generation == generation) return d.in_flight.get();
  if (d.retained[slot] && d.retained[slot]->generation == generation) return d.retained[slot].get();
  return nullptr;
}

// The slot's current document with its live values; with the request mutex held.
bool current_document(const AmpRuntime::Impl& d, std::uint32_t slot, StateDocument& out, std::uint64_t& generation) {
  const Request* request = applied_request(d, slot, generation);
  if (!request) return false;
  StateDocument document = request->document;
  if (document.future.empty()) {
    // The block that hands a sound over publishes it as applied before it
    // publishes its live values, and an audio thread preempted in that block
    // holds them back for as long as it waits. Until then the sound plays the
    // values it was handed over with: the committed ones, published before it
    // was applied. Only a publication in progress makes this read fail.
    const AmpRuntime::Impl::Slot& s = d.slots[slot];
    AppliedParameters values;
    if (!s.live.read(values)) return false;
    if (values.generation != generation && (!s.committed.read(values) || values.generation != generation)) return false;
    document.state.values = values.values;
  }
  // A hand-over may have happened while the values were read. Checking the generation again keeps
  // one sound's document from being returned with another's values; on failure out is left
  // untouched.
  AppliedState again;
  if (!d.exchange.read_applied(slot, again) || again.applied != generation) return false;
  out = std::move(document);
  return true;
}

}  // namespace

// Checks, encodes and hashes before taking the request mutex, so slow work does not hold up other
// callers. Returns the new generation, or 0 for a refusal or an exception.
std::uint64_t AmpRuntime::request(std::uint32_t slot, const StateDocument& document, const AssetRoots& roots,
                                  RestorePolicy policy, bool inherit) {
  Impl& d = *impl_;
  try {
    if (!d.slot_allowed(slot) || static_cast<std::uint32_t>(policy) > 2) return 0;
    // A document with future data is given no engine in make_resource, so a strict request for one
    // is turned down at once.
    if (!document.future.empty() && policy == RestorePolicy::strict) return 0;
    if (document.future.size() > kMaxFutureBytes || !roots_fit(roots)) return 0;
    std::vector<std::uint8_t> encoded;
    // Statuses 0 and 1 are accepted here, whereas reset insists on ok.
    if (static_cast<std::uint32_t>(encode_state(document, encoded)) >= 2) return 0;
    auto r = std::make_unique<Request>();
    r->document = document;
    r->roots = roots;
    r->digest = sha256(encoded);
    r->slot = slot;
    // Kind 0 prepares a replacement from the document, 1 resets the playing engine, 2 empties the
    // slot.
    r->kind = 0;
    r->policy = policy;
    r->inherit = inherit;
    r->cost = request_cost(encoded.size(), roots);
    // Marks how far the slot's changes had come when this was requested; read_later uses the mark
    // to pick out the newer ones.
    r->changes_seen = d.slots[slot].changes_seen();
    std::lock_guard lock(d.request_mutex);
    return enqueue(d, std::move(r));
  } catch (...) {
    return 0;
  }
}

// Queues a fresh start of the playing sound with its current values. It needs availability 1,
// meaning a sound with an engine.
std::uint64_t AmpRuntime::reset(std::uint32_t slot) {
  Impl& d = *impl_;
  try {
    AppliedState applied;
    if (!d.slot_allowed(slot) || !d.exchange.read_applied(slot, applied) || applied.availability != 1) return 0;
    // Held to the end, because source points into in_flight or retained, which the worker replaces
    // under this same mutex.
    std::lock_guard lock(d.request_mutex);
    auto r = std::make_unique<Request>();
    std::uint64_t base = 0;
    if (!current_document(d, slot, r->document, base)) return 0;
    const Request* source = applied_request(d, slot, base);
    if (!source) return 0;
    std::vector<std::uint8_t> encoded;
    if (encode_state(r->document, encoded) != StateStatus::ok) return 0;
    r->roots = source->roots;
    r->digest = sha256(encoded);
    // make_resource resets only if this generation is still the active one; otherwise the reset
    // fails.
    r->base_generation = base;
    r->slot = slot;
    r->kind = 1;
    r->policy = RestorePolicy::strict;
    r->inherit = true;
    r->cost = request_cost(encoded.size(), r->roots);
    r->changes_seen = d.slots[slot].changes_seen();
    return enqueue(d, std::move(r));
  } catch (...) {
    return 0;
  }
}

std::uint64_t AmpRuntime::remove(std::uint32_t slot) {
  Impl& d = *impl_;
  try {
    if (!d.slot_allowed(slot)) return 0;
    auto r = std::make_unique<Request>();
    // Including the slot gives each slot's empty state its own digest: slot 3 hashes the five
    // letters followed by a byte of value 3.
    const std::uint8_t tag[6] = {'e', 'm', 'p', 't', 'y', static_cast<std::uint8_t>(slot)};
    r->digest = sha256(tag);
    r->slot = slot;
    r->kind = 2;
    r->inherit = true;
    // Takes none of the byte budget, but still counts as one of the queued requests.
    r->cost = 0;
    r->changes_seen = d.slots[slot].changes_seen();
    std::lock_guard lock(d.request_mutex);
    return enqueue(d, std::move(r));
  } catch (...) {
    return 0;
  }
}

// Only the exchange is told. The Request object stays where it is, along with its budget share.
std::uint32_t AmpRuntime::cancel(std::uint32_t slot, std::uint64_t generation) {
  return impl_->exchange.cancel(slot, generation);
}

// Call with the request mutex held. Until its generation is applied, the request stays in flight
// and keeps its share; afterwards it replaces the slot's retained one, so the applied sound's
// document remains readable.
void AmpRuntime::Impl::retire_in_flight() {
  if (!in_flight) return;
  AppliedState applied;
  if (!exchange.read_applied(in_flight->slot, applied) || applied.applied != in_flight->generation) return;
  release_share(*in_flight);
  // Saved first, since moving in_flight leaves it null.
  const std::uint32_t slot = in_flight->slot;
  retained[slot] = std::move(in_flight);
}

// Runs on the worker from within the exchange's poll. The request mutex is held only to take the
// request and later to park it, so control threads can queue and read while the engine is being
// prepared.
std::unique_ptr<PreparedResource> AmpRuntime::Impl::make_resource(std::uint32_t slot, std::uint64_t generation) {
  std::unique_ptr<Request> r;
  {
    std::lock_guard lock(request_mutex);
    // A newer request may have replaced the one the exchange is asking for; that one is left for
    // its own generation.
    if (!pending[slot] || pending[slot]->generation != generation) return nullptr;
    r = std::move(pending[slot]);
  }
  const Resource* active = runtime_detail::as_resource(exchange.worker_active(slot));
  auto resource = std::make_unique<Resource>();
  resource->availability = 0;
  if (r->kind != 2 && !r->document.future.empty()) {
    resource->availability = 2;
  } else if (r->kind != 2) {
    auto engine = std::make_unique<AmpEngine>();
    // Starts out as a failure, so a reset whose base sound is no longer active falls through to
    // the failure branch without touching the engine.
    CodePair result = code_pair(1, 0);
    if (r->kind == 1) {
      if (active && active->engine && active->generation == r->base_generation)
        result = engine->prepare_reset(*active->engine, r->document.state.values);
    } else {
      result = engine->prepare_replacement(r->document.state, r->roots, sample_rate,
                                           active ? active->engine.get() : nullptr, 2, true);
    }
    if (result == 0) {
      resource->availability = 1;
      resource->engine = std::move(engine);
    } else {
      // Recorded before the policy is consulted, so last_failure can also explain a tolerated
      // failure.
      write_failure(slot, generation, low_code(result), high_code(result));
      // tolerate_missing forgives only an unreadable model, while tolerate_failure forgives every
      // code. A forgiven failure yields a resource with availability 2 and no engine.
      const bool tolerated = r->policy == RestorePolicy::tolerate_failure ||
                             (r->policy == RestorePolicy::tolerate_missing &&
                              low_code(result) == static_cast<std::uint32_t>(NamLoadResult::unreadable));
      if (!tolerated) return nullptr;
      resource->availability = 2;
    }
  }
  resource->digest = r->digest;
  resource->latency = latency_frames;
  resource->rate = sample_rate;
  resource->future = !r->document.future.empty();
  resource->generation = generation;
  resource->is_reset = r->kind == 1;
  resource->inherit = r->inherit;
  resource->accepts_events = r->document.future.empty();
  resource->changes_seen = r->changes_seen;
  resource->processor = EventProcessor(r->document.state.values);
  std::lock_guard lock(request_mutex);
  // The previous in-flight request may have been applied during the preparation. Without this step
  // the assignment below would destroy it, and read_state would have no document for the playing
  // sound.
  retire_in_flight();
  in_flight = std::move(r);
  return resource;
}

namespace {
std::atomic<PrepareHook> g_prepare_hook{nullptr};
}  // namespace

// The release store pairs with the acquire load in worker_poll, which runs a non-null hook before
// each preparation.
void set_prepare_hook(PrepareHook hook) noexcept { g_prepare_hook.store(hook, std::memory_order_release); }

namespace runtime_detail {
std::atomic<HandoverHook> handover_hook{nullptr};
}  // namespace runtime_detail

void set_handover_hook(HandoverHook hook) noexcept {
  runtime_detail::handover_hook.store(hook, std::memory_order_release);
}

// Runs at most one preparation at a time across the process, so it may first wait for another
// runtime's. Returns 1 if this runtime is already being polled, otherwise the exchange's own
// result.
std::uint32_t AmpRuntime::worker_poll() {
  std::lock_guard lock(loading_detail::preparation_mutex());
  Impl& d = *impl_;
  if (d.worker_busy.exchange(true, std::memory_order_acquire)) return 1;
  // Clears the busy flag on every way out, including an exception.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{d.worker_busy};
  {
    // Retiring on each poll returns an applied request's share even when nothing new is waiting.
    // The lock ends with this scope because make_resource takes the same mutex.
    std::lock_guard requests(d.request_mutex);
    d.retire_in_flight();
  }
  return d.exchange.worker_poll(
      [](void* context, std::uint32_t slot, std::uint64_t generation) {
        if (const PrepareHook hook = g_prepare_hook.load(std::memory_order_acquire)) hook();
        return static_cast<Impl*>(context)->make_resource(slot, generation);
      },
      &d);
}

bool AmpRuntime::read_applied(std::uint32_t slot, AppliedState& out) const {
  return slot < kSlotCount && impl_->exchange.read_applied(slot, out);
}

bool AmpRuntime::read_parameters(std::uint32_t slot, AppliedParameters& out) const {
  return slot < kSlotCount && impl_->slots[slot].live.read(out);
}

bool AmpRuntime::read_committed_parameters(std::uint32_t slot, AppliedParameters& out) const {
  return slot < kSlotCount && impl_->slots[slot].committed.read(out);
}

bool AmpRuntime::read_meters(std::uint32_t slot, MeterSnapshot& out) const {
  return slot < kSlotCount && impl_->slots[slot].meters.readback().read(out);
}

// A sound with an engine, or one still fading, has no known end. Otherwise only the latency
// remains to drain: 79 frames at 48000.
bool AmpRuntime::read_tail(std::uint32_t slot, RuntimeTail& out) const {
  AppliedState applied;
  if (!read_applied(slot, applied)) return false;
  out.generation = applied.applied;
  out.unbounded = applied.availability == 1 || applied.fading;
  out.drain_frames = out.unbounded ? 0 : impl_->latency_frames;
  return true;
}

bool AmpRuntime::read_state(std::uint32_t slot, StateDocument& out) const {
  if (slot >= kSlotCount) return false;
  // Copying the document can run out of memory, which is reported as a failed read.
  try {
    std::lock_guard lock(impl_->request_mutex);
    std::uint64_t generation = 0;
    return current_document(*impl_, slot, out, generation);
  } catch (...) {
    return false;
  }
}

AmpRuntime::LaterRead AmpRuntime::read_later(std::uint32_t slot, std::uint64_t generation, ParameterValues& values,
                                              std::uint32_t& later) const {
  if (slot >= kSlotCount || generation == 0) return LaterRead::gone;
  const Impl& d = *impl_;
  std::uint64_t seen = 0;
  std::uint32_t lacks = 0;
  {
    std::lock_guard lock(d.request_mutex);
    const Request* request = nullptr;
    // A request is in one of three places: waiting, prepared but not yet retired, or applied.
    for (const Request* r : {d.pending[slot].get(), d.in_flight.get(), d.retained[slot].get()})
      if (r && r->slot == slot && r->generation == generation) request = r;
    if (!request) return LaterRead::gone;
    // Copied out because the request may be destroyed once the mutex is released.
    seen = request->changes_seen;
    lacks = Impl::lacking(*request);
  }
  AppliedParameters live;
  if (!d.slots[slot].live.read(live)) return LaterRead::busy;
  later = d.slots[slot].kept_after(seen, lacks);
  values = live.values;
  return LaterRead::read;
}

const char* failure_message(const RuntimeFailure& failure) {
  // Tested first, because an unknown failure carries code 0, which must not be looked up as a load
  // result.
  if (failure.generation != 0 && !failure.known) return "preparing the sound failed: out of memory or an internal fault";
  if (failure.code == kHandoverRefused) return "the new sound cannot take the parameter values of the block that brought it in";
  if (failure.code == kStateUnhonoured)
    return "the state's settings cannot be honoured by its sound (calibration or a cabinet it has no origin for, or "
           "values out of range)";
  return nam_load_message(static_cast<NamLoadResult>(failure.code));
}

// Reports a failure only while it matters: either its tolerated result is the applied sound, or no
// newer request has followed it.
RuntimeFailure AmpRuntime::last_failure(std::uint32_t slot) const {
  if (slot >= kSlotCount) return {};
  const Impl& d = *impl_;
  const std::uint64_t failed = d.exchange.last_failed(slot);
  std::array<std::uint64_t, 1> generation{};
  std::array<std::uint32_t, 1> packed{};
  const bool record = d.failures[slot].read(generation, packed);
  // The code sits in the low 16 bits and the detail in the high 16: 0x00030002 gives code 2,
  // detail 3.
  const std::uint32_t code = packed[0] & 0xffffu, detail = packed[0] >> 16;
  AppliedState applied;
  // A tolerated failure was handed over without an engine, so it is reported for as long as that
  // generation stays applied.
  if (record && generation[0] != 0 && d.exchange.read_applied(slot, applied) && applied.applied == generation[0] &&
      applied.availability == 2)
    return {generation[0], code, detail, true};
  // With generation 7 failed and 8 already requested, the old failure is dropped.
  if (failed == 0 || failed < d.exchange.desired(slot)) return {};
  if (record && generation[0] == failed) return {failed, code, detail, true};
  // The exchange saw this generation fail but no matching record was read, so only the generation
  // is given.
  return {failed, 0, 0, false};
}

std::uint64_t AmpRuntime::change_count(std::uint32_t slot) const {
  return slot < kSlotCount ? impl_->slots[slot].change_clock.load(std::memory_order_acquire) : 0;
}

void AmpRuntime::asked_at(std::uint32_t slot, std::optional<std::uint64_t> count) {
  // An empty count stores kNotAsked, which ends the override.
  if (slot < kSlotCount) impl_->slots[slot].asked_at.store(count.value_or(Impl::kNotAsked), std::memory_order_release);
}

std::uint64_t AmpRuntime::desired(std::uint32_t slot) const {
  return slot < kSlotCount ? impl_->exchange.desired(slot) : 0;
}

std::uint32_t AmpRuntime::sample_rate() const { return impl_->sample_rate; }
std::uint32_t AmpRuntime::latency_frames() const { return impl_->latency_frames; }

}  // namespace zendri::amp
