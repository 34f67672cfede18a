#include "amp/native/command.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "amp/core/bounded_json.h"
#include "amp/core/impulse_response.h"
#include "amp/core/parameters.h"
#include "amp/native/command_values.h"
#include "amp/native/device_commands.h"
#include "amp/native/guarded.h"
#include "amp/native/instance.h"
#include "amp/native/library_commands.h"
#include "amp/native/preset_commands.h"
#include "amp/native/service.h"

namespace zendri::amp::native {
namespace {

constexpr int kMaxEnclosure = 32;

}  // namespace

json parse_command(const char* text, std::uint32_t length) {
  if (text == nullptr || length == 0 || length > ZENDRI_AMP_MAX_COMMAND_BYTES)
    throw std::invalid_argument("Command limit is 64 KiB");
  // 64 KiB of text cannot hold more events than it has bytes.
  const json_detail::Limits limits{kMaxEnclosure, ZENDRI_AMP_MAX_COMMAND_BYTES, "Command nesting limit",
                                   "Duplicate command key"};
  json request = json_detail::parse_bounded({reinterpret_cast<const std::uint8_t*>(text), length}, limits);
  if (!request.is_object()) throw std::invalid_argument("Expected a command object");
  return request;
}

bool is_query(std::string_view op) { return op == "device.overview" || op == "library.list" || op == "preset.list"; }

// They alone wait behind a pending request (the session refuses them
// meanwhile), and a later host restore replaces one still waiting. Every
// other op (a cancel, a query, a library or preset file op) runs in its
// order: held, a cancel waited for the very restore it was to end.
bool opens_request(std::string_view op) {
  static constexpr std::string_view kOps[] = {
      "factory.select", "preset.open",      "preset.load",  "preset.revert",  "preset.undo",
      "preset.redo",    "preset.preview",   "preset.keep",  "preset.rename",  "preset.relink",
      "preset.collect", "device.configure", "library.load", "library.select", "library.gain_select",
      "library.undo",   "reset"};
  return std::find(std::begin(kOps), std::end(kOps), op) != std::end(kOps);
}

namespace {

bool has_prefix(const std::string& op, std::string_view prefix) { return op.starts_with(prefix); }

void store_reply(Instance& instance, const json& reply) {
  std::string text = reply.dump();
  require(text.size() <= kMaxReplyBytes, "Reply limit");
  instance.reply = std::move(text);
}

json parameter_change(Instance& instance, const json& request, bool gesture_op) {
  const auto id = static_cast<std::uint32_t>(unsigned_value(request.at("id"), "id", UINT32_MAX));
  const float value = parameter_number(request.at("value"));
  const int index = parameter_slot(id);
  require(index >= 0 && valid_value(parameters()[index], value), "Invalid parameter value");
  const auto kind = unsigned_member(request, "kind", 0, UINT32_MAX);
  const auto gesture = unsigned_member(request, "gesture", 0);
  require(kind <= 3 && !(gesture_op && gesture == 0), "Invalid gesture");
  zendri_amp_event event{};
  event.id = id;
  event.frame = 0;
  event.source = gesture_op ? 1u : 2u;
  event.phase = static_cast<std::uint32_t>(kind);
  event.value = value;
  event.reserved = 0;
  event.gesture = gesture;
  const double shown = value;  // the 32-bit value as the engine holds it
  if (instance.active.load(std::memory_order_acquire)) {
    require(instance.enqueue(&event, 1) == ZENDRI_AMP_OK, "Control queue full or invalid");
    return members("queued", true, "id", id, "value", shown);
  }
  require(instance.flush(&event, 1) == ZENDRI_AMP_OK, "Parameter command was refused");
  instance.drain();
  return members("applied", true, "id", id, "value", shown);
}

// Every part is asked with one request object and lands in a slot made
// before it is asked for: a tree between the two, ended by the JSON library
// where memory has run out, would end the host's process (see
// json_detail::dismantle).
json overview(AmpRuntime& runtime, PresetCommands& commands) {
  PresetSession& session = commands.session(0);
  json asked = json::object();
  const Dismantling asked_ends(asked);
  const auto ask = [&](const char* op) -> const json& {
    asked["op"] = op;
    return asked;
  };
  json reply = json::object();
  const Dismantling reply_ends(reply);
  json& device = reply["device"];
  device = device_command(runtime, session, ask("device.inspect"));
  json& preset = reply["preset"];
  preset = commands.dispatch(ask("preset.inspect"));
  std::lock_guard lock(library_mutex());
  json& status = reply["library"];
  status = library_commands().dispatch(runtime, session, ask("library.status"));
  status["settings_error"] = library_settings_error();
  json& gain = reply["gain"];
  gain = library_commands().dispatch(runtime, session, ask("library.gains"));
  json& factory = reply["factory"];
  factory = commands.factory_command(ask("factory.list"), nullptr);
  json built = std::move(reply);
  return built;
}

// The slot's inspection, its failure fields for one request: the runtime
// names only the latest failure, and forgets it once a later request lands.
// A request whose outcome is not known yet, or no longer, is refused: its
// maker must not read it as prepared.
json inspect_ticket(Instance& instance, AmpRuntime& runtime, PresetSession& session, const json& request) {
  const std::uint64_t ticket = unsigned_value(request.at("ticket"), "ticket");
  const Instance::TicketOutcome outcome = instance.outcome_of(ticket);
  require(outcome.kind != Instance::TicketOutcome::Kind::unknown, "Unknown ticket");
  require(outcome.kind != Instance::TicketOutcome::Kind::pending, "Ticket still pending; retry");
  json reply = device_command(runtime, session, request);
  const Dismantling reply_ends(reply);
  const RuntimeFailure& failure = outcome.failure;
  json_detail::put_members(reply, "failed_ticket", failure.generation, "load_error", failure_message(failure),
                           "ir_error", ir_load_message(failure.detail));
  json built = std::move(reply);
  return built;
}

json route(Instance& instance, const std::string& op, const json& request) {
  AmpRuntime& runtime = *instance.control_runtime();
  PresetCommands& commands = *instance.commands();
  if (has_prefix(op, "factory.")) {
    if (op != "factory.open") return commands.factory_command(request, nullptr);
    std::lock_guard lock(library_mutex());
    json reply = commands.factory_command(request, &library());
    const Dismantling reply_ends(reply);
    factory_folded() = true;
    json built = std::move(reply);
    return built;
  }
  if (op == "device.overview") return overview(runtime, commands);
  if (has_prefix(op, "preset.")) {
    require(op != "preset.duplicate", "Use another instance with a new host ID for duplicate");
    json reply = commands.dispatch(request);
    const Dismantling reply_ends(reply);
    if (op == "preset.cancel") {
      const auto cancel = reply.find("cancel");
      if (cancel != reply.end() && cancel->is_number() && *cancel == 0)
        instance.pending_restore.store(0, std::memory_order_release);
    }
    json built = std::move(reply);
    return built;
  }
  if (op == "device.inspect" && request.contains("ticket"))
    return inspect_ticket(instance, runtime, commands.session(0), request);
  if (has_prefix(op, "device.")) return device_command(runtime, commands.session(0), request);
  if (op == "library.worker") {
    const LibraryProgress progress = library().progress();
    const bool busy = progress.scanning;
    return members("scheduled", busy, "work", busy ? 1 : 0);
  }
  if (has_prefix(op, "library.")) {
    std::lock_guard lock(library_mutex());
    json reply = library_commands().dispatch(runtime, commands.session(0), request);
    const Dismantling reply_ends(reply);
    if (op == "library.open" || op == "library.add_root" || op == "library.favorite") persist_library(reply);
    json built = std::move(reply);
    return built;
  }
  if (op == "parameter.set" || op == "parameter.gesture") return parameter_change(instance, request, op == "parameter.gesture");
  if (op == "reset") return members("ticket", commands.session(0).reset(), "pending", true);
  throw std::invalid_argument("Unknown runtime command");
}

// The listings a short-lived instance is asked for, answered without an engine.
json fast_listing(const Instance& instance, const std::string& op) {
  if (op == "preset.list") return amp_user_presets();
  std::optional<FactoryBank> bank;
  std::string error;
  try {
    bank = factory_bank(instance.content_root);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return factory_listing(bank ? &*bank : nullptr, error);
}

}  // namespace

bool run_command(Instance& instance, const char* text, std::uint32_t length, std::optional<std::uint32_t> asked) {
  json request = parse_command(text, length);
  const Dismantling request_ends(request);
  const auto background = request.find("background");
  const bool in_background = background != request.end() && background->is_boolean() && background->get<bool>();
  request.erase("background");
  const std::string op = request.at("op").get<std::string>();

  if (instance.control_runtime() == nullptr && (op == "preset.list" || op == "factory.list")) {
    json listing = fast_listing(instance, op);
    const Dismantling listing_ends(listing);
    store_reply(instance, listing);
    return true;
  }
  instance.prepare(instance.sample_rate());
  instance.drain();
  // The one gate for the queued and the synchronous entry: a sound change
  // meets a request of the session still pending (a host restore, an
  // earlier change no block has taken yet) and lands after it. Not playing,
  // that request settles here first.
  if (opens_request(op) && instance.request_pending() &&
      (instance.processing.load(std::memory_order_acquire) || instance.wait_for_requests() != ZENDRI_AMP_OK))
    return false;
  if (const auto slot = request.find("slot"); slot != request.end())
    require(slot->is_number() && *slot == 0, "Native instance owns one slot");
  start_library(instance);

  // Opening a file, loading a preset or choosing a factory sound replaces
  // the sound as a host's restore does: edits made before asking yield to
  // it, though the audio thread applies them after the request.
  if (op == "preset.open" || op == "preset.load" || op == "factory.select") instance.mark_restore(asked);
  json reply = route(instance, op, request);
  const Dismantling reply_ends(reply);
  store_reply(instance, reply);

  instance.attention.store(true, std::memory_order_release);
  if (!in_background) instance.idle_apply();
  wake_worker();
  return true;
}

std::uint32_t command_entry(Instance& instance, const char* text, std::uint32_t length,
                            std::optional<std::uint32_t> asked, bool* held) {
  std::lock_guard lock(instance.control_mutex);
  return guarded(instance, [&] {
    if (run_command(instance, text, length, asked)) return std::uint32_t{ZENDRI_AMP_OK};
    if (held != nullptr) *held = true;
    else set_error_reply(instance, "A restored state or an earlier sound change is still pending; ask again once it has applied");
    return std::uint32_t{ZENDRI_AMP_BUSY};
  });
}

}  // namespace zendri::amp::native
