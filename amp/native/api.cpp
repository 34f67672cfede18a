// The flat interface: the constant function table, the argument checks of
// every entry, and the guards that keep exceptions from crossing it.
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "amp/core/amp_runtime.h"
#include "amp/native/amp_api.h"
#include "amp/native/command.h"
#include "amp/native/guarded.h"
#include "amp/native/instance.h"
#include "amp/native/service.h"

// The handle owns one share of the instance. Deleting it gives up only that share, so an instance
// still held elsewhere outlives its handle.
struct zendri_amp_instance {
  std::shared_ptr<zendri::amp::native::Instance> instance;
};

namespace zendri::amp::native {
namespace {

// Yields null both for a null handle and for a handle without an instance, so one test in an entry
// covers both.
Instance* get(zendri_amp_instance* handle) { return handle ? handle->instance.get() : nullptr; }

// An exact match, not a range: 88200 is turned down although it lies between two accepted rates.
bool supported_rate(std::uint32_t rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

std::uint32_t parameter(std::uint32_t index, zendri_amp_parameter* out) {
  // The size is checked before anything is written, because the whole record is assigned below and
  // a shorter one would be overrun.
  if (out == nullptr || index >= kParameterCount || out->size < sizeof(zendri_amp_parameter))
    return ZENDRI_AMP_INVALID_ARGUMENT;
  const ParameterInfo& row = parameters()[index];
  // The flags add up independently: an automatable toggle gives 1 | 2 = 3, and 7 if it is also the
  // bypass.
  std::uint32_t flags = row.automatable ? ZENDRI_AMP_PARAMETER_AUTOMATABLE : 0u;
  if (row.scale == ParameterScale::toggle) flags |= ZENDRI_AMP_PARAMETER_SWITCH;
  if (row.id == static_cast<std::uint32_t>(Parameter::bypass)) flags |= ZENDRI_AMP_PARAMETER_BYPASS;
  *out = {sizeof(zendri_amp_parameter), row.id, flags, row.minimum, row.maximum, row.initial,
          row.key.data(), row.name.data(), row.unit.data()};
  return ZENDRI_AMP_OK;
}

std::uint32_t to_plain(std::uint32_t id, float normalized, float* out) {
  const int slot = parameter_slot(id);
  // An unknown id gives a negative slot, which must be caught before it is used as an index below.
  // The finite test is what stops a NaN, since both range comparisons are false for it.
  if (slot < 0 || out == nullptr || !std::isfinite(normalized) || normalized < 0.0f || normalized > 1.0f)
    return ZENDRI_AMP_INVALID_ARGUMENT;
  *out = plain_value(parameters()[slot], normalized);
  return ZENDRI_AMP_OK;
}

std::uint32_t to_normalized(std::uint32_t id, float plain, float* out) {
  const int slot = parameter_slot(id);
  // The order matters: the slot is known to be valid before valid_value indexes the table with it.
  if (slot < 0 || out == nullptr || !valid_value(parameters()[slot], plain)) return ZENDRI_AMP_INVALID_ARGUMENT;
  *out = normalized_value(parameters()[slot], plain);
  return ZENDRI_AMP_OK;
}

std::uint32_t latency_samples(std::uint32_t sample_rate, std::uint32_t* out) {
  if (out == nullptr || !supported_rate(sample_rate)) return ZENDRI_AMP_INVALID_ARGUMENT;
  *out = AmpRuntime::latency_for_rate(sample_rate);
  return ZENDRI_AMP_OK;
}

std::uint32_t inspect_state(const void* data, std::uint32_t size, zendri_amp_readback* out) {
  if (data == nullptr || out == nullptr || size > ZENDRI_AMP_MAX_STATE_BYTES || out->size < sizeof(zendri_amp_readback))
    return ZENDRI_AMP_INVALID_ARGUMENT;
  // This catch-all answers first, so running out of memory while decoding is reported as
  // ZENDRI_AMP_INTERNAL and never reaches the handler in Guarded that would call it exhausted.
  try {
    StateDocument document;
    // The span only views the caller's bytes, so they must stay unchanged until this call returns.
    const StateStatus status = decode_state(std::span(static_cast<const std::uint8_t*>(data), size), document);
    // A document with the `future` status is let through along with a plainly good one; every
    // other status ends here.
    if (status != StateStatus::ok && status != StateStatus::future) return ZENDRI_AMP_REFUSED;
    // Zeroed first, so whatever is not filled in below, such as the peaks and the request
    // counters, reads as zero.
    zendri_amp_readback r{};
    r.size = sizeof(zendri_amp_readback);
    r.availability = 2;
    r.flags = has_opaque_payload(document) ? ZENDRI_AMP_READBACK_READ_ONLY : 0u;
    const ParameterValues values = has_opaque_payload(document) ? default_parameters() : document.state.values;
    std::copy(values.begin(), values.end(), r.values);
    // The record is built locally and copied last, so a refused or failed inspection leaves the
    // caller's record as it was.
    std::memcpy(out, &r, sizeof(r));
    return ZENDRI_AMP_OK;
  } catch (...) {
    return ZENDRI_AMP_INTERNAL;
  }
}

std::uint32_t create(zendri_amp_instance** out) {
  if (out == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  try {
    // The unique_ptr keeps the handle until release, so an exception from making or registering
    // the instance frees it and the caller's pointer stays unwritten.
    auto handle = std::make_unique<zendri_amp_instance>();
    handle->instance = std::make_shared<Instance>();
    register_instance(handle->instance);
    *out = handle.release();
    return ZENDRI_AMP_OK;
  } catch (...) {
    return ZENDRI_AMP_EXHAUSTED;
  }
}

std::uint32_t destroy(zendri_amp_instance* handle) {
  if (handle == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  try {
    // The instance may decline to be destroyed. Its status is then returned with the handle intact
    // and still owned by the caller, who can call again.
    if (Instance* instance = get(handle)) {
      if (const std::uint32_t status = instance->destroy(); status != ZENDRI_AMP_OK) return status;
    }
    delete handle;
    return ZENDRI_AMP_OK;
  } catch (...) {
    return ZENDRI_AMP_INTERNAL;
  }
}

std::uint32_t activate(zendri_amp_instance* handle, const zendri_amp_config* config) {
  // The record's own size is tested before its other fields are read, since a shorter record might
  // not contain them.
  if (config == nullptr || config->size < sizeof(zendri_amp_config) || !supported_rate(config->sample_rate) ||
      config->max_frames < 1 || config->max_frames > ZENDRI_AMP_MAX_FRAMES || handle == nullptr ||
      (config->channels != 1 && config->channels != 2) || get(handle) == nullptr)
    return ZENDRI_AMP_INVALID_ARGUMENT;
  Instance& instance = *get(handle);
  return guarded(instance, [&] { return instance.activate(*config); });
}

std::uint32_t deactivate(zendri_amp_instance* handle) {
  Instance* instance = get(handle);
  if (instance == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  return guarded(*instance, [&] { return instance->deactivate(); });
}

std::uint32_t start(zendri_amp_instance* handle) {
  Instance* instance = get(handle);
  // A missing instance is ZENDRI_AMP_REFUSED here and in reset, but an invalid argument in stop
  // and deactivate.
  return instance ? instance->start() : ZENDRI_AMP_REFUSED;
}

std::uint32_t stop(zendri_amp_instance* handle) {
  Instance* instance = get(handle);
  return instance ? instance->stop() : ZENDRI_AMP_INVALID_ARGUMENT;
}

std::uint32_t reset(zendri_amp_instance* handle) {
  Instance* instance = get(handle);
  return instance ? instance->reset() : ZENDRI_AMP_REFUSED;
}

std::uint32_t flush(zendri_amp_instance* handle, const zendri_amp_event* events, std::uint32_t count) {
  Instance* instance = get(handle);
  // A null event pointer is accepted only with a count of zero, which makes an empty flush legal.
  if (instance == nullptr || count > kMaxEventsPerBatch || (events == nullptr && count > 0))
    return ZENDRI_AMP_INVALID_ARGUMENT;
  return instance->flush(events, count);
}

std::uint32_t process(zendri_amp_instance* handle, const zendri_amp_audio* audio) {
  Instance* instance = get(handle);
  // Only the two pointers are checked here; the record's size, frame count, channels and events go
  // on to Instance::process as the caller gave them.
  if (instance == nullptr || audio == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  return instance->process(*audio);
}

std::uint32_t readback(zendri_amp_instance* handle, zendri_amp_readback* out) {
  Instance* instance = get(handle);
  if (instance == nullptr || out == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  return instance->readback(*out);
}

std::uint32_t get_state(zendri_amp_instance* handle, void* buffer, std::uint32_t capacity, std::uint32_t* size) {
  Instance* instance = get(handle);
  // The size pointer is required, while a null buffer is passed on for Instance::get_state to deal
  // with.
  if (instance == nullptr || size == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  return guarded(*instance, [&] { return instance->get_state(buffer, capacity, size); });
}

std::uint32_t set_state(zendri_amp_instance* handle, const void* data, std::uint32_t size) {
  Instance* instance = get(handle);
  if (instance == nullptr || data == nullptr || size > ZENDRI_AMP_MAX_STATE_BYTES) return ZENDRI_AMP_INVALID_ARGUMENT;
  return guarded(*instance, [&] { return instance->set_state(data, size); });
}

std::uint32_t command(zendri_amp_instance* handle, const char* text, std::uint32_t length) {
  Instance* instance = get(handle);
  if (instance == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  // Text and length are handed over unchecked, unlike in async_command_entry, which tests them
  // itself.
  return command_entry(*instance, text, length);
}

std::uint32_t reply(zendri_amp_instance* handle, char* buffer, std::uint32_t capacity, std::uint32_t* length) {
  Instance* instance = get(handle);
  if (instance == nullptr || length == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  return guarded(*instance, [&] {
    // Held across measuring and copying, so that the reply cannot change length between the two
    // for anyone who also takes this mutex.
    std::lock_guard lock(instance->control_mutex);
    *length = static_cast<std::uint32_t>(instance->reply.size() + 1);
    // The length counts the terminating zero: a reply of "ok" needs 3, so a capacity of 2 gives
    // ZENDRI_AMP_BUFFER with 3 in *length. An empty reply still needs 1.
    if (buffer == nullptr || capacity < *length) return std::uint32_t{ZENDRI_AMP_BUFFER};
    std::memcpy(buffer, instance->reply.c_str(), *length);
    return std::uint32_t{ZENDRI_AMP_OK};
  });
}

std::uint32_t duplicate(zendri_amp_instance* source, zendri_amp_instance* target) {
  // Source and target must be two different handles, each with an instance.
  if (source == nullptr || target == nullptr || source == target || get(source) == nullptr || get(target) == nullptr)
    return ZENDRI_AMP_INVALID_ARGUMENT;
  try {
    // Exceptions are caught right here and become ZENDRI_AMP_INTERNAL, so they do not reach the
    // wrapper in Guarded, which would answer through the source, its first argument.
    return Instance::duplicate(*get(source), *get(target));
  } catch (...) {
    return ZENDRI_AMP_INTERNAL;
  }
}

std::uint32_t pump(zendri_amp_instance* handle) {
  Instance* instance = get(handle);
  if (instance == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  return guarded(*instance, [&] {
    // The worker runs under the same mutex that reply takes, so the two exclude each other on one
    // instance.
    std::lock_guard lock(instance->control_mutex);
    instance->worker();
    return std::uint32_t{ZENDRI_AMP_OK};
  });
}

std::uint32_t async_command_entry(zendri_amp_instance* handle, const char* text, std::uint32_t length) {
  Instance* instance = get(handle);
  // An empty command is refused here, and 65536 bytes is the longest that passes.
  if (instance == nullptr || text == nullptr || length == 0 || length > ZENDRI_AMP_MAX_COMMAND_BYTES)
    return ZENDRI_AMP_INVALID_ARGUMENT;
  return async_command(*instance, text, length);
}

std::uint32_t async_reply_entry(zendri_amp_instance* handle, char* buffer, std::uint32_t capacity,
                                std::uint32_t* length) {
  Instance* instance = get(handle);
  if (instance == nullptr || length == nullptr) return ZENDRI_AMP_INVALID_ARGUMENT;
  return async_reply(*instance, buffer, capacity, length);
}

std::uint32_t enqueue(zendri_amp_instance* handle, const zendri_amp_event* events, std::uint32_t count) {
  Instance* instance = get(handle);
  if (instance == nullptr || events == nullptr || count == 0 || count > kMaxEventsPerBatch)
    return ZENDRI_AMP_INVALID_ARGUMENT;
  return instance->enqueue(events, count);
}

// The table holds each entry only through this: whatever an entry lets
// escape (exhausted memory above all) is a status, not an exception crossing
// into a host that cannot catch it. An entry of an instance answers through
// `guarded`, so a refusal's text becomes that instance's reply; not the
// destruction, after which there may be no instance to reply on.
template <auto Entry>
constexpr bool kDestroys = false;
// Has to stand before the table, because naming Guarded<destroy> there already reads this value.
template <>
constexpr bool kDestroys<destroy> = true;

// Left undefined on purpose of the specialization below: an entry that takes no argument or
// returns another type fails to compile instead of entering the table unguarded.
template <auto Entry>
struct Guarded;

template <class First, class... Rest, std::uint32_t (*Entry)(First, Rest...)>
struct Guarded<Entry> {
  // Being noexcept, it would end the process if anything escaped; the two handlers see to it that
  // a status is returned instead. The pointer still converts to the plain function type in the
  // table.
  static std::uint32_t call(First first, Rest... rest) noexcept {
    try {
      // Decided at compile time from the first parameter's type. Entries such as to_plain or
      // inspect_state have no instance to look up, and create takes a pointer to a handle, so all
      // of these go straight to the call below.
      if constexpr (std::is_same_v<First, zendri_amp_instance*> && !kDestroys<Entry>) {
        // With no instance behind the handle this falls through, and the entry itself picks the
        // status for a null handle.
        if (Instance* instance = get(first)) return guarded(*instance, [&] { return Entry(first, rest...); });
      }
      return Entry(first, rest...);
    } catch (const std::bad_alloc&) {
      return ZENDRI_AMP_EXHAUSTED;
    } catch (...) {
      return ZENDRI_AMP_INTERNAL;
    }
  }
};

// Filled by position, so the order must follow zendri_amp_api exactly. Start, stop and reset share
// one signature, and swapping them would compile without complaint.
constexpr zendri_amp_api kApi = {
    ZENDRI_AMP_API_SIZE, ZENDRI_AMP_API_VERSION, 1, ZENDRI_AMP_PARAMETER_COUNT,
    Guarded<parameter>::call, Guarded<to_plain>::call, Guarded<to_normalized>::call,
    Guarded<latency_samples>::call, Guarded<inspect_state>::call,
    Guarded<create>::call, Guarded<destroy>::call, Guarded<activate>::call, Guarded<deactivate>::call,
    Guarded<start>::call, Guarded<stop>::call, Guarded<reset>::call,
    Guarded<flush>::call, Guarded<process>::call, Guarded<readback>::call, Guarded<get_state>::call,
    Guarded<set_state>::call, Guarded<command>::call, Guarded<reply>::call,
    Guarded<duplicate>::call, Guarded<pump>::call, Guarded<async_command_entry>::call,
    Guarded<async_reply_entry>::call, Guarded<enqueue>::call,
};

}  // namespace
}  // namespace zendri::amp::native

// The explicit visibility keeps this symbol exported even when the library is built with hidden
// symbols by default.
extern "C" __attribute__((visibility("default"))) uint32_t zendri_amp_get_api(uint32_t version, uint32_t size,
                                                                              void* table) {
  // A size of 183 is refused and 184 accepted; there is no upper limit, since the copy below is
  // capped.
  if (version != ZENDRI_AMP_API_VERSION || size < ZENDRI_AMP_API_MINIMUM_SIZE || table == nullptr)
    return ZENDRI_AMP_VERSION_MISMATCH;
  // A caller asking for 184 bytes gets everything through pump, and one asking for 300 gets 208.
  // Bytes past the copied part are not touched, so a caller that wants to test later entries for
  // null must clear its table first.
  std::memcpy(table, &zendri::amp::native::kApi, std::min<std::uint32_t>(size, ZENDRI_AMP_API_SIZE));
  return ZENDRI_AMP_OK;
}
