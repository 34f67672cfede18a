// One amp instance behind a handle of the flat interface: its amp runtime
// (slot 0 only), the preset commands bound to it, the stored device state,
// the event queue from other threads to the audio thread, the receipts back
// from the audio thread, and the flags that order control, audio and
// service-thread work on it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "amp/core/amp_runtime.h"
#include "amp/core/seqlock.h"
#include "amp/core/state.h"
#include "amp/native/amp_api.h"
#include "amp/native/engine_names.h"
#include "amp/native/preset_commands.h"

namespace zendri::amp::native {

inline constexpr std::uint32_t kReceiptSlots = 8;
inline constexpr std::uint32_t kQueueSlots = 256;
inline constexpr std::uint32_t kQueueReserve = 19;  // kept free for gesture ends and cancels
inline constexpr std::uint32_t kChunkFrames = 512;
inline constexpr std::uint32_t kMaxInstances = 16;

struct Receipt {
  AppliedParameters parameters;
  EventEffects effects;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  Instance();
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Control entries (each takes the control lock itself unless noted).
  std::uint32_t activate(const zendri_amp_config& config);
  std::uint32_t deactivate();
  std::uint32_t start();
  std::uint32_t stop();
  std::uint32_t reset();
  std::uint32_t get_state(void* buffer, std::uint32_t capacity, std::uint32_t* size);
  std::uint32_t set_state(const void* data, std::uint32_t size);
  static std::uint32_t duplicate(Instance& source, Instance& target);
  // Refuses further work: clears queued requests and marks the instance gone.
  std::uint32_t destroy();

  // Audio entries.
  std::uint32_t process(const zendri_amp_audio& audio);
  std::uint32_t flush(const zendri_amp_event* events, std::uint32_t count);
  std::uint32_t enqueue(const zendri_amp_event* events, std::uint32_t count);
  std::uint32_t readback(zendri_amp_readback& out) const;

  // Internal operations, called with the control lock held.
  void prepare(std::uint32_t rate);
  // Called just before a document is opened in place of the current sound:
  // edits queued until now, or until `at` (a queue_mark taken when the
  // request was asked for), yield to it, even when the audio thread applies
  // them after the request.
  void mark_restore(std::optional<std::uint32_t> at = std::nullopt);
  std::uint32_t queue_mark() const { return queue_head_.load(std::memory_order_acquire); }
  StateDocument snapshot();
  void idle_apply();
  // Runs a command queued before a control call that replaces or stores the
  // state, and lets the sound it asks for settle in that call, not at
  // whatever moment the service thread would: the state then follows the
  // calls' order, the same for every instance given the same calls.
  void settle_queued_command();
  // A restore that set_state could not open while the host played, because
  // the audio side had already taken an edit, opens once that edit is in
  // (called by the service thread and by every control call that settles).
  void open_deferred_restore();
  // A host restore is asked for and its ticket has not ended (control lock):
  // a queued command that changes the sound waits behind it.
  bool restore_pending();
  // A request of the session (a host restore, a program change, an edit)
  // whose ticket has not ended (control lock): the session refuses another
  // meanwhile, so a queued command that changes the sound waits behind it.
  bool request_pending();
  // Not playing, the pending requests settle here (bounded): BUSY when one
  // is still pending.
  std::uint32_t wait_for_requests();
  // A sound change still waiting behind a request when a later restore
  // replaces the whole state: it ends, answered as replaced (control lock).
  // Nothing else waits, so nothing else is replaced.
  void supersede_queued_command();
  void settle_queued_command_before_restore();
  void drain();
  bool worker();
  // What became of the request with that ticket (control lock). The runtime
  // names a failure only until a later request is made; whoever made the
  // failed one still reads it here. A ticket this runtime never gave, or
  // whose failure, had there been one, is no longer kept, is unknown: never
  // reported as a request that went well.
  struct TicketOutcome {
    enum class Kind { unknown, pending, failed, clean };
    Kind kind = Kind::unknown;
    RuntimeFailure failure;  // when failed
  };
  TicketOutcome outcome_of(std::uint64_t ticket);

  // The runtime as the control side sees it (control lock held); null before prepare.
  AmpRuntime* control_runtime() const { return runtime_owner_.get(); }
  PresetCommands* commands() const { return commands_.get(); }
  const StateDocument& document() const { return document_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  bool destroyed() const { return destroyed_.load(std::memory_order_acquire); }
  // Receipts the session refused and dropped, and the last refusal's text (control lock held).
  std::uint64_t dropped_receipts() const { return dropped_receipts_; }
  const std::string& receipt_error() const { return receipt_error_; }

  std::recursive_mutex control_mutex;

  // Queued commands (the service thread's side); guarded by async_mutex.
  std::mutex async_mutex;
  std::string request;
  std::string async_reply = "{}";
  std::uint64_t request_serial = 0;
  bool request_is_query = false;
  // The queued command is a sound change held behind a pending request.
  bool request_waits = false;
  // The runtime's change count when the command was queued: what the user
  // changed after that is newer than the sound it asks for.
  std::optional<std::uint64_t> request_asked;
  // The edit queue's head at that moment: edits queued before it are older.
  std::uint32_t request_mark = 0;
  std::atomic<std::uint32_t> async_state{0};

  // The answer of the last synchronous command; guarded by control_mutex.
  std::string reply = "{}";

  std::atomic<bool> active{false};
  std::atomic<bool> processing{false};
  std::atomic<bool> attention{false};
  std::atomic<std::uint64_t> pending_restore{0};
  // The pending restore was asked for while the host played: the host's
  // blocks take it, and a stop and a start in between do not change that, so
  // the start does not wait for it. One a stopped call waited for (and
  // answered busy on) still holds the start back until it has settled.
  std::atomic<bool> restore_for_blocks{false};
  std::atomic<bool> refused{false};

  std::filesystem::path content_root;
  AssetRoots roots;

 private:
  friend class RuntimeRef;
  friend class BusyClaim;

  void set_document(StateDocument document);
  // Clears the pending restore's ticket once it has ended: settled, or failed
  // (itself or a request that superseded it); true when none is pending.
  bool end_restore(const AmpRuntime& runtime);
  void replace_runtime(std::unique_ptr<AmpRuntime> next);
  // The reset a start or reset left to the host's first block because a
  // block of our own held the runtime (busy flag held, processing).
  void take_owed_reset(AmpRuntime& runtime);
  std::uint32_t wait_for_restore();
  std::uint32_t flush_locked(const zendri_amp_event* events, std::uint32_t count, AmpRuntime* runtime);
  // `earlier` receives how many of the gathered events were queued before
  // the latest restore request (mark_restore).
  std::uint32_t gather_commands(AmpRuntime& runtime, std::uint32_t frames, std::uint32_t& head,
                                std::uint32_t& earlier);
  void receipt(AmpRuntime& runtime, const EventEffects& effects);
  void discard_queue_into_runtime();
  // Whether a block may swap in a newly prepared sound as far as receipts
  // and queued events go (busy flag held): `queued` and `editor_events`
  // count the block's events. Every hand-over needs it; the host's blocks
  // also wait for open gestures to end.
  bool may_hand_over(std::uint32_t queued, std::uint32_t editor_events) const;
  // Applies events queued for the audio thread now, or drops them when the
  // runtime refuses them (busy flag held, not processing).
  void apply_queue(AmpRuntime& runtime);
  void note_dropped_receipt(const char* reason);
  // Keeps the runtime's current failure before a request may make it forget
  // it (control lock).
  void keep_failure();

  // The runtime is owned under the control lock; lock-free readers (process,
  // readback, an active flush or enqueue) reach it through `runtime_` and
  // announce themselves in `runtime_readers_`, and a replaced runtime is
  // destroyed only once none of them can still hold it.
  std::unique_ptr<AmpRuntime> runtime_owner_;
  std::unique_ptr<PresetCommands> commands_;
  std::atomic<AmpRuntime*> runtime_{nullptr};
  mutable std::atomic<std::uint32_t> runtime_readers_{0};

  StateDocument document_;
  // The restore waiting for open_deferred_restore (control lock).
  std::optional<StateDocument> deferred_restore_;
  // The stored document's values and read-only mark, for readers without the lock.
  SeqlockWords<1, kParameterCount + 1> stored_;

  std::mutex queue_mutex_;
  std::atomic<bool> busy_{false};
  // A start or reset found the busy flag held by a block of our own: the
  // host's next block resets the runtime's real-time state first.
  std::atomic<bool> reset_owed_{false};
  std::atomic<bool> destroyed_{false};
  bool pristine_ = true;
  std::uint32_t max_frames_ = 512;
  std::atomic<std::uint32_t> channels_{2};
  std::uint32_t sample_rate_ = 48000;

  std::array<Receipt, kReceiptSlots> receipts_{};
  std::atomic<std::uint32_t> receipt_head_{0};
  std::atomic<std::uint32_t> receipt_tail_{0};
  std::atomic<std::uint32_t> receipt_overflow_{0};
  EventEffects pending_effects_{};
  std::atomic<bool> receipt_pending_{false};
  std::uint64_t dropped_receipts_ = 0;
  std::string receipt_error_;
  // The latest failed requests of the runtime, the oldest replaced first.
  std::array<RuntimeFailure, 8> failures_{};
  std::uint32_t failures_kept_ = 0;
  // The newest failure replaced in failures_: tickets up to it may have
  // failed unseen.
  std::uint64_t failures_forgotten_ = 0;

  std::array<zendri_amp_event, kQueueSlots> queue_{};
  std::atomic<std::uint32_t> queue_head_{0};
  std::atomic<std::uint32_t> queue_tail_{0};
  std::atomic<std::uint32_t> restore_mark_{0};  // queue_head_ at the latest restore request

  std::array<float, 2 * kChunkFrames> block_input_{};
  std::array<float, 2 * kChunkFrames> block_output_{};
  std::array<ParameterEvent, kMaxEventsPerBatch> chunk_events_{};
  std::array<ParameterEvent, ZENDRI_AMP_MAX_BLOCK_EVENTS + kMaxEventsPerBatch> block_events_{};
  // Effects scratch of the audio side (whoever holds the busy flag).
  EventEffects chunk_effects_{};
  EventEffects block_effects_{};
};

// A lock-free reader's hold on the instance's runtime.
class RuntimeRef {
 public:
  explicit RuntimeRef(const Instance& instance);
  ~RuntimeRef();
  RuntimeRef(const RuntimeRef&) = delete;
  RuntimeRef& operator=(const RuntimeRef&) = delete;
  AmpRuntime* get() const { return runtime_; }

 private:
  std::atomic<std::uint32_t>& readers_;
  AmpRuntime* runtime_;
};

// The try-only busy flag of whoever drives the runtime's audio side.
class BusyClaim {
 public:
  explicit BusyClaim(Instance& instance)
      : flag_(instance.busy_), held_(!flag_.exchange(true, std::memory_order_acquire)) {}
  ~BusyClaim() { release(); }
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) flag_.store(false, std::memory_order_release);
    held_ = false;
  }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// Valid parameter id → table index 0..18, else -1 (the one test every entry uses).
int parameter_slot(std::uint32_t id);
// A fresh random 16-byte identity from the system's cryptographic source.
InstanceId random_identity();
// The text an error reply gives for a refusal: never the bytes of the text
// or file that was refused.
std::string reply_error_text(const std::exception& error);
// Sets the instance's reply to {"error":text} (compact JSON).
void set_error_reply(Instance& instance, const std::string& text);

}  // namespace zendri::amp::native
