#include "amp/native/service.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string_view>
#include <cstring>
#include <system_error>
#include <thread>

#include "amp/core/digest.h"
#include "amp/native/command_values.h"
#include "amp/native/command.h"
#include "amp/native/instance.h"

namespace zendri::amp::native {
namespace {

class Service {
 public:
  // The hash library registers its own clean-up at exit when first used;
  // using it before this object exists makes that clean-up run after our
  // destructor has stopped the thread, never under a scan step it hashes in.
  Service() { (void)sha256({}); }

  ~Service() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      wake_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(const std::shared_ptr<Instance>& instance) {
    std::lock_guard lock(mutex_);
    std::weak_ptr<Instance>* free = nullptr;
    for (auto& slot : slots_)
      if (slot.expired()) {
        free = &slot;
        break;
      }
    if (free == nullptr) throw std::runtime_error("16 instance process limit");
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        throw std::runtime_error("thread constructor failed");
      }
    }
    *free = instance;
    wake_ = true;
    ready_.notify_one();
  }

  void remove(const Instance& instance) {
    const std::weak_ptr<const Instance> target = instance.weak_from_this();
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_)
      if (!slot.owner_before(target) && !target.owner_before(slot)) slot.reset();
    wake_ = true;
    ready_.notify_one();
  }

  void wake() {
    std::lock_guard lock(mutex_);
    wake_ = true;
    ready_.notify_one();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "zendri-amp");
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return wake_ || stop_; });
      if (stop_) return;
      wake_ = false;
      std::array<std::shared_ptr<Instance>, kMaxInstances> taken;
      for (std::size_t i = 0; i < slots_.size(); ++i) taken[i] = slots_[i].lock();
      lock.unlock();

      bool any_active = false, any_processing = false, left = false;
      for (const auto& instance : taken)
        if (instance) {
          any_active = any_active || instance->active.load(std::memory_order_acquire);
          any_processing = any_processing || instance->processing.load(std::memory_order_acquire);
        }
      for (const auto& instance : taken) {
        if (!instance || !instance->attention.load(std::memory_order_acquire)) continue;
        std::unique_lock control(instance->control_mutex, std::try_to_lock);
        if (!control.owns_lock()) {
          left = true;
          continue;
        }
        try {
          left = instance->worker() || left;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "zendri-amp: service step failed: %s\n", e.what());
        }
      }
      bool scanning = false;
      try {
        scanning = poll_library();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zendri-amp: library scan step failed: %s\n", e.what());
      }
      // An instance destroyed meanwhile is freed here, on this thread.
      for (auto& instance : taken) instance.reset();

      lock.lock();
      if ((scanning || left || any_active) && !stop_) {
        const bool hurry = scanning || (left && (any_processing || !any_active));
        ready_.wait_for(lock, hurry ? std::chrono::milliseconds(1) : std::chrono::milliseconds(40));
        wake_ = true;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::array<std::weak_ptr<Instance>, kMaxInstances> slots_;
  std::thread thread_;
  bool stop_ = false;
  bool wake_ = false;
};

Service& service() {
  static Service instance;
  return instance;
}

std::uint32_t copy_text(const std::string& text, char* buffer, std::uint32_t capacity, std::uint32_t* length) {
  *length = static_cast<std::uint32_t>(text.size() + 1);
  if (buffer == nullptr || capacity < *length) return ZENDRI_AMP_BUFFER;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return ZENDRI_AMP_OK;
}

}  // namespace

void register_instance(const std::shared_ptr<Instance>& instance) { service().add(instance); }
void unregister_instance(const Instance& instance) { service().remove(instance); }
void wake_worker() { service().wake(); }

bool poll_library() {
  Library& lib = library();
  if (!lib.progress().scanning) return false;
  lib.worker_poll();
  return lib.progress().scanning;
}

void run_deferred(Instance& instance) {
  std::string text;
  std::uint64_t serial = 0;
  std::optional<std::uint64_t> asked;
  std::uint32_t mark = 0;
  {
    std::lock_guard queued(instance.async_mutex);
    if (instance.async_state.load(std::memory_order_acquire) != 1 || instance.destroyed()) return;
    instance.async_state.store(2, std::memory_order_release);
    text = std::move(instance.request);
    instance.request.clear();
    serial = instance.request_serial;
    asked = instance.request_asked;
    mark = instance.request_mark;
  }
  std::string answer;
  std::uint32_t status = ZENDRI_AMP_INTERNAL;
  {
    std::lock_guard control(instance.control_mutex);
    if (instance.destroyed()) return;
    const std::shared_ptr<Instance> self = instance.weak_from_this().lock();
    if (!self) return;
    // A restore requested before this command goes first.
    instance.open_deferred_restore();
    std::string synchronous = std::move(instance.reply);
    instance.reply = "{}";
    // The sound it asks for was asked for when it was queued: an edit the
    // user made since is the later change and stays on it.
    AmpRuntime* runtime = instance.control_runtime();
    if (runtime) runtime->asked_at(0, asked);
    bool held = false;
    status = command_entry(*self, text.data(), static_cast<std::uint32_t>(text.size()), mark, &held);
    if (runtime && runtime == instance.control_runtime()) runtime->asked_at(0, std::nullopt);
    answer = std::move(instance.reply);
    instance.reply = std::move(synchronous);
    // A sound change behind a request still pending (a host restore, an
    // earlier change no block has taken yet) stays queued until that
    // ticket ends, applied or failed, and then lands after it: run, it
    // met the pending request and was refused, and nothing asked again
    // (the host was long told it was queued).
    if (held) {
      std::lock_guard queued(instance.async_mutex);
      if (instance.request_serial == serial && !instance.destroyed()) {
        instance.request = std::move(text);
        instance.request_waits = true;
        instance.async_state.store(1, std::memory_order_release);
        instance.attention.store(true, std::memory_order_release);
      }
      return;
    }
  }
  std::lock_guard queued(instance.async_mutex);
  if (instance.request_serial != serial || instance.destroyed()) return;  // superseded by a newer command
  instance.async_reply = status != ZENDRI_AMP_OK && answer == "{}" ? R"({"error":"Command failed"})" : std::move(answer);
  instance.async_state.store(3, std::memory_order_release);
}

std::uint32_t async_command(Instance& instance, const char* text, std::uint32_t length) {
  std::string op;
  try {
    json request = parse_command(text, length);
    const Dismantling ending(request);
    if (const auto found = request.find("op"); found != request.end()) {
      if (!found->is_string()) return ZENDRI_AMP_INVALID_ARGUMENT;
      op = found->get<std::string>();
    }
  } catch (const std::bad_alloc&) {
    return ZENDRI_AMP_EXHAUSTED;
  } catch (...) {
    return ZENDRI_AMP_INVALID_ARGUMENT;
  }
  std::unique_lock queued(instance.async_mutex, std::try_to_lock);
  if (!queued.owns_lock()) return ZENDRI_AMP_BUSY;
  const std::uint32_t state = instance.async_state.load(std::memory_order_acquire);
  const bool query = is_query(op);
  if ((state == 1 || state == 2) && !(instance.request_is_query && !query)) return ZENDRI_AMP_BUSY;
  try {
    instance.request.assign(text, length);
  } catch (const std::bad_alloc&) {
    return ZENDRI_AMP_EXHAUSTED;
  }
  ++instance.request_serial;
  instance.request_is_query = query;
  instance.request_waits = false;
  {
    // The queue first: an edit applied between the two looks is then dated
    // no later than the count taken, and one still queued is marked older.
    instance.request_mark = instance.queue_mark();
    const RuntimeRef runtime(instance);
    instance.request_asked = runtime.get() ? std::optional(runtime.get()->change_count(0)) : std::nullopt;
  }
  instance.async_state.store(1, std::memory_order_release);
  instance.attention.store(true, std::memory_order_release);
  // Never more than this: the caller may be a host's audio-adjacent thread or
  // an editor's UI thread, and a program change prepared here blocked it for
  // as long as a model takes to build (and for as long as another thread held
  // the control lock). The service thread prepares; `pump` does it at once.
  wake_worker();
  return ZENDRI_AMP_OK;
}

std::uint32_t async_reply(Instance& instance, char* buffer, std::uint32_t capacity, std::uint32_t* length) {
  std::unique_lock queued(instance.async_mutex, std::try_to_lock);
  if (!queued.owns_lock() || instance.async_state.load(std::memory_order_acquire) != 3) return ZENDRI_AMP_BUSY;
  return copy_text(instance.async_reply, buffer, capacity, length);
}

}  // namespace zendri::amp::native
