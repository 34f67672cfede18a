#include "amp/native/instance.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "amp/core/bounded_json.h"
#include "amp/core/state_files.h"
#include "amp/native/library_commands.h"
#include "amp/native/service.h"

namespace zendri::amp::native {
namespace {

constexpr auto kRestoreWait = std::chrono::seconds(10);
// The ticket of a restore waiting to be opened: no generation reaches it, so
// a start and a save treat it as pending until it is opened and settles.
constexpr std::uint64_t kDeferredTicket = ~std::uint64_t{0};
constexpr int kIdlePasses = 8;
constexpr int kSnapshotAttempts = 500;  // 50 ms of blocks

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }

// A block writing the applied state makes a read fail for a moment; a
// start that must answer at once tries a few times.
bool read_applied_now(const AmpRuntime& runtime, AppliedState& applied) {
  for (int attempt = 0; attempt < 16; ++attempt)
    if (runtime.read_applied(0, applied)) return true;
  return false;
}

bool settled(const SessionStatus& status) { return status.pending == 0 && status.applied == status.settled; }

// Cancels the session's pending request: 0 when nothing is pending any more,
// else the runtime's answer (1 when the audio side has already taken it).
std::uint32_t withdraw_pending(PresetSession& session, AmpRuntime& runtime) {
  std::uint32_t code = 0;
  try {
    code = session.cancel();
  } catch (const std::runtime_error&) {
    return 0;  // it completed between the look and the cancel
  }
  if (code == 0) runtime.worker_poll();
  return code;
}

}  // namespace

int parameter_slot(std::uint32_t id) {
  static constexpr std::uint32_t kCounts[7] = {0, 3, 4, 3, 1, 4, 4};
  static constexpr std::uint32_t kOffsets[7] = {0, 0, 3, 7, 10, 11, 15};
  const std::uint32_t group = id >> 12, position = id & 0xfffu;
  if (group > 6 || position == 0 || position - 1 >= kCounts[group]) return -1;
  const std::uint32_t index = kOffsets[group] + position - 1;
  return index <= 18 ? static_cast<int>(index) : -1;
}

InstanceId random_identity() {
  InstanceId id{};
  for (;;) {
    std::size_t filled = 0;
    while (filled < id.size()) {
      const ssize_t n = getrandom(id.data() + filled, id.size() - filled, 0);
      if (n > 0) filled += static_cast<std::size_t>(n);
      else if (errno != EINTR) throw std::runtime_error("Random source unavailable");
    }
    for (const std::uint8_t byte : id)
      if (byte != 0) return id;
  }
}

std::string reply_error_text(const std::exception& error) {
  // The JSON library's syntax messages quote the text they stopped at, which
  // may be a file's contents: only where it stopped is passed on.
  if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&error))
    return "JSON syntax error at byte " + std::to_string(syntax->byte);
  return error.what();
}

void set_error_reply(Instance& instance, const std::string& text) {
  // Built member by member and dismantled: a braced pair, or the object
  // itself, ended by the JSON library where memory has run out would end
  // the host's process (see json_detail::dismantle).
  nlohmann::json error = json_detail::members<nlohmann::json>("error", text);
  const json_detail::Dismantling<nlohmann::json> error_ends(error);
  // A path in another encoding still gives a valid reply.
  std::string reply = error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(instance.control_mutex);
  instance.reply = std::move(reply);
}

RuntimeRef::RuntimeRef(const Instance& instance) : readers_(instance.runtime_readers_) {
  // Announce before looking (both sequentially consistent): a writer that
  // cleared the pointer and then saw no readers cannot be racing with us.
  readers_.fetch_add(1, std::memory_order_seq_cst);
  runtime_ = instance.runtime_.load(std::memory_order_seq_cst);
}

RuntimeRef::~RuntimeRef() { readers_.fetch_sub(1, std::memory_order_release); }

Instance::Instance() {
  StateDocument document;
  instance_id(document) = random_identity();
  document.state.preset_id = "user.empty";
  document.state.name = "No amp loaded";
  set_document(std::move(document));
  content_root = native::content_root();
  roots.factory_root = content_root;
}

Instance::~Instance() { replace_runtime(nullptr); }

void Instance::set_document(StateDocument document) {
  document_ = std::move(document);
  std::array<std::uint32_t, kParameterCount + 1> words{};
  for (std::size_t i = 0; i < kParameterCount; ++i) std::memcpy(&words[i], &document_.state.values[i], 4);
  words[kParameterCount] = has_opaque_payload(document_) ? 1u : 0u;
  stored_.publish({0}, words);
}

void Instance::replace_runtime(std::unique_ptr<AmpRuntime> next) {
  runtime_.store(nullptr, std::memory_order_seq_cst);
  // Readers never block, so the wait is as short as one block of audio.
  while (runtime_readers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  commands_.reset();
  failures_ = {};  // another runtime counts its tickets anew
  failures_forgotten_ = 0;
  runtime_owner_ = std::move(next);
  runtime_.store(runtime_owner_.get(), std::memory_order_seq_cst);
}

void Instance::prepare(std::uint32_t rate) {
  if (runtime_owner_) {
    if (sample_rate_ == rate) return;
    StateDocument current = snapshot();
    roots = commands_->session(0).roots();
    set_document(std::move(current));
    replace_runtime(nullptr);
    deferred_restore_.reset();  // the snapshot is the waiting document
  }
  const bool was_pristine = pristine_;
  std::optional<StateDocument> as_new;
  if (was_pristine) as_new = document_;
  sample_rate_ = rate;
  auto runtime = std::make_unique<AmpRuntime>(rate, RuntimeMode::single_slot);
  auto commands = std::make_unique<PresetCommands>(*runtime);
  try {
    commands->factory = factory_bank(roots.factory_root);
  } catch (const std::bad_alloc&) {
    throw;  // no memory is not "no factory sounds": the caller answers it as such
  } catch (const std::exception& e) {
    commands->factory_error = e.what();
  }
  replace_runtime(std::move(runtime));
  commands_ = std::move(commands);
  pristine_ = false;  // an instance whose runtime could not be made is still as new
  if (was_pristine && commands_->factory && !commands_->factory->presets.empty()) {
    StateDocument sound = commands_->factory->select("factory.clean");
    instance_id(sound) = instance_id(document_);
    set_document(std::move(sound));
  }
  mark_restore();
  restore_for_blocks.store(false, std::memory_order_release);
  std::uint64_t ticket = 0;
  try {
    ticket = commands_->session(0).open(document_, roots, RestorePolicy::tolerate_failure);
  } catch (...) {
    // A runtime whose first sound could not even be asked for is not kept:
    // kept, it had the next activation find it ready and answer success with
    // nothing applied. Each later call prepares anew and meets the reason.
    replace_runtime(nullptr);
    pristine_ = was_pristine;
    if (as_new) set_document(std::move(*as_new));
    throw;
  }
  pending_restore.store(ticket, std::memory_order_release);
  attention.store(true, std::memory_order_release);
  idle_apply();
}

bool Instance::end_restore(const AmpRuntime& runtime) {
  std::uint64_t ticket = pending_restore.load(std::memory_order_acquire);
  if (ticket == 0) return true;
  if (ticket == kDeferredTicket) return false;
  AppliedState applied;
  if (!runtime.read_applied(0, applied)) return false;
  // A failed request never settles: waiting for it held start and activate
  // back for ever.
  if (applied.settled < ticket && runtime.last_failure(0).generation < ticket) return false;
  return pending_restore.compare_exchange_strong(ticket, 0, std::memory_order_acq_rel) || ticket == 0;
}

void Instance::mark_restore(std::optional<std::uint32_t> at) {
  // A command asked for before a restore that ran first must not pull the
  // restore's mark back: the edits between stay older than that restore.
  const std::uint32_t mark = at.value_or(queue_mark());
  if (static_cast<std::int32_t>(mark - restore_mark_.load(std::memory_order_acquire)) > 0)
    restore_mark_.store(mark, std::memory_order_release);
}

StateDocument Instance::snapshot() {
  AmpRuntime* runtime = runtime_owner_.get();
  const std::uint64_t ticket = pending_restore.load(std::memory_order_acquire);
  if (runtime && ticket != 0) {
    // A restore the audio side has not taken yet: the host saves what it
    // restored, not the sound still playing until the hand-over, with the
    // values changed since, which the hand-over keeps (a gesture's cancel
    // the restore waited for).
    // A read a block's publication tore knows neither whether the restore
    // settled nor what changed since: it is tried again, and a save that
    // never gets a whole one is refused rather than answered without the
    // values the hand-over keeps.
    for (int attempt = 0;; ++attempt) {
      AppliedState applied;
      if (runtime->read_applied(0, applied)) {
        if (applied.settled >= ticket) break;
        StateDocument restored = document_;
        ParameterValues live{};
        std::uint32_t later = 0;
        const AmpRuntime::LaterRead read = runtime->read_later(0, ticket, live, later);
        if (read == AmpRuntime::LaterRead::gone) return restored;
        if (read == AmpRuntime::LaterRead::read) {
          for (std::size_t i = 0; i < kParameterCount; ++i)
            if (later & (1u << i)) restored.state.values[i] = live[i];
          return restored;
        }
      }
      if (attempt + 1 == kSnapshotAttempts) refuse("Applied state snapshot busy; retry");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  if (runtime && (ticket == 0 || processing.load(std::memory_order_acquire))) {
    // A hand-over by the playing audio thread makes a read fail for about
    // one block; a host that saves then must not lose its save.
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
      StateDocument document;
      if (runtime->read_state(0, document)) return document;
      AppliedState applied;
      if (runtime->read_applied(0, applied) && applied.applied == 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    AppliedState applied;
    if (!runtime->read_applied(0, applied) || applied.applied != 0) refuse("Applied state snapshot busy; retry");
  }
  return document_;
}

void Instance::idle_apply() {
  AmpRuntime* runtime = runtime_owner_.get();
  if (!runtime || processing.load(std::memory_order_acquire)) return;
  PresetSession& session = commands_->session(0);
  open_deferred_restore();
  SessionStatus status = session.status();
  if (settled(status) && pending_restore.load(std::memory_order_acquire) == 0) return;
  for (int pass = 0; pass < kIdlePasses; ++pass) {
    open_deferred_restore();
    // Preparation (reading and building a model) runs without the busy
    // flag, so the host's start is refused only for the short silent block.
    runtime->worker_poll();
    // Edits already applied reach the session before a new sound may
    // replace the one they were made on; queued ones are applied first, and
    // their receipts go the same way on the next pass.
    drain();
    {
      BusyClaim busy(*this);
      if (!busy.held() || processing.load(std::memory_order_acquire)) return;
      apply_queue(*runtime);
      std::fill(block_input_.begin(), block_input_.end(), 0.0f);
      const RuntimeBlock block{0, block_input_, block_output_, {}, nullptr, {}, 0};
      runtime->process(std::span(&block, 1), kChunkFrames, may_hand_over(0, 0));
    }
    status = session.status();
    if (settled(status)) {
      if (deferred_restore_) {
        open_deferred_restore();
        if (!deferred_restore_) continue;
      }
      runtime->worker_poll();
      BusyClaim busy(*this);
      if (busy.held() && !processing.load(std::memory_order_acquire)) runtime->reset_realtime(0);
      end_restore(*runtime);
      return;
    }
  }
}

void Instance::keep_failure() {
  const AmpRuntime* runtime = runtime_owner_.get();
  if (!runtime) return;
  const RuntimeFailure failure = runtime->last_failure(0);
  if (failure.generation == 0) return;
  for (RuntimeFailure& kept : failures_)
    if (kept.generation == failure.generation) {
      kept = failure;
      return;
    }
  RuntimeFailure& replaced = failures_[failures_kept_++ % failures_.size()];
  failures_forgotten_ = std::max(failures_forgotten_, replaced.generation);
  replaced = failure;
}

Instance::TicketOutcome Instance::outcome_of(std::uint64_t ticket) {
  using Kind = TicketOutcome::Kind;
  keep_failure();
  const AmpRuntime* runtime = runtime_owner_.get();
  if (ticket == 0 || !runtime) return {};
  for (const RuntimeFailure& kept : failures_)
    if (kept.generation == ticket) return {Kind::failed, kept};
  if (ticket > runtime->desired(0) || ticket <= failures_forgotten_) return {};
  AppliedState applied;
  if (!runtime->read_applied(0, applied)) refuse("Readback busy; retry");
  if (applied.settled >= ticket) return {Kind::clean, {}};
  // Overtaken before it applied by a request that then failed: it never
  // comes, though it did not fail itself.
  for (const RuntimeFailure& kept : failures_)
    if (kept.generation > ticket) return {Kind::clean, {}};
  return {Kind::pending, {}};
}

void Instance::open_deferred_restore() {
  if (!deferred_restore_ || !runtime_owner_) return;
  keep_failure();
  PresetSession& session = commands_->session(0);
  if (session.status().pending != 0) return;
  StateDocument document = std::move(*deferred_restore_);
  deferred_restore_.reset();
  roots = session.roots();
  std::uint64_t ticket = 0;
  try {
    ticket = session.open(document, roots, RestorePolicy::tolerate_failure);
  } catch (const std::exception& e) {
    set_error_reply(*this, e.what());
  }
  // A newer restore's ticket is left alone (there is none while this one
  // waited: set_state replaces the waiting document instead).
  std::uint64_t expected = kDeferredTicket;
  pending_restore.compare_exchange_strong(expected, ticket, std::memory_order_acq_rel);
  attention.store(true, std::memory_order_release);
}

std::uint32_t Instance::wait_for_restore() {
  const auto deadline = std::chrono::steady_clock::now() + kRestoreWait;
  while (pending_restore.load(std::memory_order_acquire) != 0 && !processing.load(std::memory_order_acquire)) {
    idle_apply();
    if (pending_restore.load(std::memory_order_acquire) == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pending_restore.load(std::memory_order_acquire) == 0 ? ZENDRI_AMP_OK : ZENDRI_AMP_BUSY;
}

void Instance::settle_queued_command() {
  // A command queued behind a restore lands after it: not playing, the
  // restore settles here first.
  if (async_state.load(std::memory_order_acquire) == 1 && request_pending()) wait_for_requests();
  run_deferred(*this);
  // One both prepared and faded in here may take more than one round of
  // idle blocks.
  for (int round = 0; round < 4; ++round) idle_apply();
}

std::uint32_t Instance::activate(const zendri_amp_config& config) {
  std::lock_guard lock(control_mutex);
  if (active.load(std::memory_order_acquire) || processing.load(std::memory_order_acquire))
    refuse("Instance already active");
  max_frames_ = config.max_frames;
  channels_.store(config.channels, std::memory_order_release);
  prepare(config.sample_rate);
  idle_apply();
  // A program change the host made while inactive (or before the first
  // activation) is in place before the runtime starts: taken by the service
  // thread after the activation, it landed at a block of its own timing. It
  // runs on the runtime the activation leaves, so that its reply's ticket is
  // one that runtime knows, and its sound is built once, at this rate.
  settle_queued_command();
  wait_for_restore();
  attention.store(true, std::memory_order_release);
  wake_worker();
  if (pending_restore.load(std::memory_order_acquire) != 0) return ZENDRI_AMP_BUSY;
  active.store(true, std::memory_order_release);
  try {
    start_library(*this);
  } catch (const std::exception&) {
  }
  return ZENDRI_AMP_OK;
}

std::uint32_t Instance::deactivate() {
  std::lock_guard lock(control_mutex);
  if (processing.load(std::memory_order_acquire)) refuse("Stop processing before deactivate");
  // A program change queued before this call (it no longer prepares in its
  // own call) runs first, as set_state runs one, and a sound requested while
  // the host played settles here too.
  settle_queued_command();
  // Events still queued for the audio thread are applied now (or dropped
  // when they no longer fit), so that an inactive instance leaves nothing
  // for the service thread to poll for.
  discard_queue_into_runtime();
  drain();
  StateDocument current = snapshot();
  set_document(std::move(current));
  if (runtime_owner_) roots = commands_->session(0).roots();
  active.store(false, std::memory_order_release);
  return ZENDRI_AMP_OK;
}

std::uint32_t Instance::start() {
  if (!active.load(std::memory_order_acquire)) return ZENDRI_AMP_REFUSED;
  RuntimeRef ref(*this);
  AmpRuntime* runtime = ref.get();
  if (!runtime) return ZENDRI_AMP_REFUSED;
  if (processing.load(std::memory_order_acquire)) return ZENDRI_AMP_REFUSED;
  // A block of our own may hold the runtime (the service thread's idle block
  // that lets a stopped instance settle, or a control call's): the start
  // takes over from it without waiting. That block ends as it is, no other
  // starts once processing is set, and the host's first block that still
  // finds it there is silence (answered busy); what the start would do on
  // the runtime's audio side is left to the host's first block that holds it.
  // Answering busy here instead had the host told its start failed, or an
  // adapter report a start that had not happened.
  BusyClaim busy(*this);
  // A restore the audio side took before a stop may still be fading in: its
  // fade completes here, at the start, where the host's audio begins anew,
  // rather than holding the start back until the service thread's idle
  // blocks come round (the stop itself does not cut a fade the host may play
  // on through).
  const std::uint64_t ticket = pending_restore.load(std::memory_order_acquire);
  AppliedState applied;
  bool fade_left = false;
  if (ticket != 0 && ticket != kDeferredTicket && read_applied_now(*runtime, applied) && applied.applied >= ticket &&
      applied.settled < ticket) {
    if (busy.held()) runtime->reset_realtime(0);
    else fade_left = true;
  }
  // One the host's blocks take (asked for while playing) is not waited for:
  // a host that stops and starts again at once (a switch to offline
  // rendering) had its start refused for as long as the sound took to build.
  if (!end_restore(*runtime) && !fade_left && !restore_for_blocks.load(std::memory_order_acquire))
    return ZENDRI_AMP_BUSY;
  // Before processing is set: the first block that may run sees it.
  if (fade_left) reset_owed_.store(true, std::memory_order_release);
  bool expected = false;
  if (!processing.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return ZENDRI_AMP_REFUSED;
  return ZENDRI_AMP_OK;
}

std::uint32_t Instance::stop() {
  // Only the flags: a cross-fade under way is not cut short here (a click
  // when the host plays on); the idle blocks or the next start run it to its
  // end.
  processing.store(false, std::memory_order_release);
  attention.store(true, std::memory_order_release);
  return ZENDRI_AMP_OK;
}

std::uint32_t Instance::reset() {
  if (!active.load(std::memory_order_acquire)) return ZENDRI_AMP_REFUSED;
  RuntimeRef ref(*this);
  if (!ref.get()) return ZENDRI_AMP_REFUSED;
  BusyClaim busy(*this);
  // Held by a block of our own (as at a start): the host's next block resets
  // before it renders, so the host hears nothing the reset should have
  // cleared, and its reset is not lost to a block it never asked for.
  if (!busy.held()) {
    reset_owed_.store(true, std::memory_order_release);
    return ZENDRI_AMP_OK;
  }
  reset_owed_.store(false, std::memory_order_release);
  return ref.get()->reset_realtime(0) ? ZENDRI_AMP_OK : ZENDRI_AMP_BUSY;
}

void Instance::take_owed_reset(AmpRuntime& runtime) {
  if (!reset_owed_.load(std::memory_order_acquire) || !reset_owed_.exchange(false, std::memory_order_acq_rel)) return;
  runtime.reset_realtime(0);
  // A taken restore's fade ends with the reset, and its ticket with it.
  end_restore(runtime);
  attention.store(true, std::memory_order_release);
}

std::uint32_t Instance::get_state(void* buffer, std::uint32_t capacity, std::uint32_t* size) {
  std::lock_guard lock(control_mutex);
  if (pristine_) prepare(sample_rate_);
  // Not playing, a requested sound settles before the save (as deactivate).
  idle_apply();
  // Edits queued while no block comes were answered as taken: the save
  // holds them, or is refused while a block still holds the runtime (an
  // older sound is never written in its place).
  if (!processing.load(std::memory_order_acquire) &&
      queue_head_.load(std::memory_order_acquire) != queue_tail_.load(std::memory_order_acquire)) {
    if (AmpRuntime* runtime = runtime_owner_.get()) {
      BusyClaim busy(*this);
      if (!busy.held()) return ZENDRI_AMP_BUSY;
      apply_queue(*runtime);
    }
  }
  drain();
  const StateDocument current = snapshot();
  std::vector<std::uint8_t> bytes;
  if (static_cast<std::uint32_t>(encode_state(current, bytes)) >= 2) refuse("Invalid applied state");
  *size = static_cast<std::uint32_t>(bytes.size());
  if (buffer == nullptr || capacity < bytes.size()) return ZENDRI_AMP_BUFFER;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return ZENDRI_AMP_OK;
}

std::uint32_t Instance::set_state(const void* data, std::uint32_t size) {
  std::lock_guard lock(control_mutex);
  StateDocument decoded;
  const auto status = decode_state(std::span(static_cast<const std::uint8_t*>(data), size), decoded);
  if (static_cast<std::uint32_t>(status) >= 2) refuse("Invalid state envelope");
  // A command queued before the restore request runs before it, in its
  // order, so that it cannot land after the restored state and beat it.
  // One still waiting behind an earlier restore (the host plays) would be
  // overwritten by this one whole, as in order it would have been.
  settle_queued_command_before_restore();
  drain();
  AmpRuntime* runtime = runtime_owner_.get();
  if (!runtime) {
    set_document(std::move(decoded));
    pristine_ = false;
    return ZENDRI_AMP_OK;
  }
  PresetSession& session = commands_->session(0);
  // A host restoring its project must not lose the restore to a pending
  // edit: the edit is withdrawn, or, when the audio side has already taken
  // it, completes first: within a few host blocks while playing (the
  // restore then waits, opened by the service thread once the edit is in,
  // and this call returns), or the idle blocks run here while stopped.
  deferred_restore_.reset();
  if (session.status().pending != 0 && withdraw_pending(session, *runtime) != 0) {
    const auto deadline = std::chrono::steady_clock::now() + kRestoreWait;
    while (session.status().pending != 0) {
      if (processing.load(std::memory_order_acquire)) {
        mark_restore();
        deferred_restore_ = decoded;
        restore_for_blocks.store(true, std::memory_order_release);
        pending_restore.store(kDeferredTicket, std::memory_order_release);
        set_document(std::move(decoded));
        attention.store(true, std::memory_order_release);
        wake_worker();
        return ZENDRI_AMP_OK;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        set_error_reply(*this, "Wait for the pending command to apply or cancel it");
        return ZENDRI_AMP_BUSY;
      }
      idle_apply();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool playing = processing.load(std::memory_order_acquire);
  std::optional<BusyClaim> busy;
  if (!playing) {
    busy.emplace(*this);
    if (!busy->held()) return ZENDRI_AMP_BUSY;
    if (processing.load(std::memory_order_acquire)) {
      busy.reset();
      playing = true;
    }
  }
  roots = session.roots();
  mark_restore();
  const std::uint64_t ticket = session.open(decoded, roots, RestorePolicy::tolerate_failure);
  restore_for_blocks.store(playing, std::memory_order_release);
  pending_restore.store(ticket, std::memory_order_release);
  set_document(std::move(decoded));
  if (playing) {
    // The service thread prepares it and a host block takes it: preparing
    // here blocked the host's call for as long as a model takes to build,
    // and hurrying one still fading in cut its cross-fade short (a click).
    attention.store(true, std::memory_order_release);
    wake_worker();
    return ZENDRI_AMP_OK;
  }
  attention.store(true, std::memory_order_release);
  wake_worker();
  busy.reset();
  if (wait_for_restore() != ZENDRI_AMP_OK && !processing.load(std::memory_order_acquire)) {
    set_error_reply(*this, "Restore is still pending; start refused until preparation completes");
    return ZENDRI_AMP_BUSY;
  }
  // A restore that failed is not reported as done: the host hears why, and
  // the instance keeps, and stores, the sound it plays.
  AppliedState applied;
  const RuntimeFailure failure = runtime->last_failure(0);
  if (failure.generation >= ticket && runtime->read_applied(0, applied) && applied.settled < ticket) {
    set_document(snapshot());
    set_error_reply(*this, std::string("The state could not be restored: ") + failure_message(failure));
    return ZENDRI_AMP_REFUSED;
  }
  return ZENDRI_AMP_OK;
}

std::uint32_t Instance::duplicate(Instance& source, Instance& target) {
  std::scoped_lock locks(source.control_mutex, target.control_mutex);
  if (target.active.load(std::memory_order_acquire) || target.runtime_owner_ || !target.pristine_)
    return ZENDRI_AMP_REFUSED;
  if (source.pristine_) source.prepare(source.sample_rate_);
  source.drain();
  const StateDocument current = source.snapshot();
  if (has_opaque_payload(current)) return ZENDRI_AMP_REFUSED;
  target.set_document(duplicate_state(current, random_identity()));
  target.pristine_ = false;
  target.roots = source.runtime_owner_ ? source.commands_->session(0).roots() : source.roots;
  return ZENDRI_AMP_OK;
}

std::uint32_t Instance::destroy() {
  if (processing.load(std::memory_order_acquire)) return ZENDRI_AMP_REFUSED;
  std::lock_guard lock(control_mutex);
  // Nothing queued runs, and no file is written, once the host let go.
  destroyed_.store(true, std::memory_order_release);
  {
    std::lock_guard queued(async_mutex);
    request.clear();
    request.shrink_to_fit();
    async_state.store(0, std::memory_order_release);
  }
  active.store(false, std::memory_order_release);
  attention.store(false, std::memory_order_release);
  unregister_instance(*this);
  replace_runtime(nullptr);
  deferred_restore_.reset();
  return ZENDRI_AMP_OK;
}

bool Instance::restore_pending() {
  // One the blocks have settled (or that failed) ends here, not at the
  // service thread's next round: a command behind it goes now.
  if (!deferred_restore_ && runtime_owner_) end_restore(*runtime_owner_);
  return deferred_restore_.has_value() || pending_restore.load(std::memory_order_acquire) != 0;
}

bool Instance::request_pending() {
  if (restore_pending()) return true;
  return runtime_owner_ && commands_ && commands_->session(0).status().pending != 0;
}

std::uint32_t Instance::wait_for_requests() {
  const auto deadline = std::chrono::steady_clock::now() + kRestoreWait;
  while (request_pending() && !processing.load(std::memory_order_acquire)) {
    open_deferred_restore();
    idle_apply();
    if (!request_pending() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return request_pending() ? ZENDRI_AMP_BUSY : ZENDRI_AMP_OK;
}

void Instance::settle_queued_command_before_restore() {
  if (async_state.load(std::memory_order_acquire) == 1 && request_pending() &&
      !processing.load(std::memory_order_acquire))
    wait_for_requests();
  run_deferred(*this);
  if (async_state.load(std::memory_order_acquire) == 1) supersede_queued_command();
}

void Instance::supersede_queued_command() {
  std::lock_guard queued(async_mutex);
  if (async_state.load(std::memory_order_acquire) != 1 || !request_waits) return;
  request.clear();
  async_reply = R"({"error":"A later restored state replaced this command before it could apply"})";
  async_state.store(3, std::memory_order_release);
}

bool Instance::worker() {
  attention.store(false, std::memory_order_release);
  run_deferred(*this);
  if (destroyed()) return false;
  AmpRuntime* runtime = runtime_owner_.get();
  if (!runtime) return attention.load(std::memory_order_acquire);
  drain();
  open_deferred_restore();
  const std::uint32_t prepared = runtime->worker_poll();
  if (!processing.load(std::memory_order_acquire)) idle_apply();
  if (!active.load(std::memory_order_acquire)) discard_queue_into_runtime();
  const SessionStatus status = commands_->session(0).status();
  end_restore(*runtime);
  const bool left = !settled(status) || deferred_restore_ || prepared == 1 || prepared == 2 ||
                    receipt_head_.load(std::memory_order_acquire) != receipt_tail_.load(std::memory_order_acquire) ||
                    queue_head_.load(std::memory_order_acquire) != queue_tail_.load(std::memory_order_acquire);
  if (left) attention.store(true, std::memory_order_release);
  return attention.load(std::memory_order_acquire);
}

}  // namespace zendri::amp::native
