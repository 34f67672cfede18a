/*
 * Answers the two device operations for one slot. Inspecting joins the session's status and
 * document with the values the runtime reports as applied; configuring changes a copy of the
 * session's document and hands it back as a single edit. The edit's ticket comes back at once,
 * before the audio side need have applied it, so a caller follows its progress through later
 * inspections. A refusal on the way throws before the session is touched.
 */
#include "amp/native/device_commands.h"

#include <cstring>
#include <stdexcept>

#include "amp/core/impulse_response.h"
#include "amp/core/model_admission.h"
#include "amp/core/parameters.h"
#include "amp/native/command_values.h"
#include "amp/native/engine_names.h"

namespace zendri::amp {

namespace {

using native::json;
using native::require;

constexpr std::uint32_t kSlots = 16;
// Must follow the parameter's row in the table from parameters(): configure_values compares it
// with the row index found there.
constexpr std::size_t kCabinetEnabled = 10;  // dense index of "cabinet_enabled"

// On a miss, index is left at kParameterCount, one past the table, so the pointer must be tested
// before index is used.
const ParameterInfo* parameter_by_key(std::string_view key, std::size_t& index) {
  const ParameterInfo* table = parameters();
  for (index = 0; index < kParameterCount; ++index)
    if (table[index].key == key) return &table[index];
  return nullptr;
}

json inspect(AmpRuntime& runtime, PresetSession& session, std::uint32_t slot) {
  const StateDocument document = session.snapshot();
  const SessionStatus status = session.status();
  AppliedState applied;
  AppliedParameters values;
  // The two reads are separate, and a sound may be applied between them. Matching generations
  // prove they belong together: state 7 with values of 8 is refused, for the caller to retry.
  if (!runtime.read_applied(slot, applied) || !runtime.read_parameters(slot, values) ||
      applied.applied != values.generation)
    throw std::runtime_error("Readback busy; retry");
  const RuntimeFailure failure = runtime.last_failure(slot);
  json reply = native::members(
      "pending", status.pending, "applied", status.applied, "settled", status.settled, "availability",
      status.availability, "future", status.future, "error", status.error, "dirty", status.dirty, "modified",
      status.modified, "undo", status.undo, "redo", status.redo, "latency", runtime.latency_frames(), "fault",
      applied.faulted, "failed_ticket", failure.generation, "load_error", failure_message(failure), "ir_error",
      ir_load_message(failure.detail));
  const native::Dismantling reply_ends(reply);
  if (!has_opaque_payload(document)) {
    const DeviceState& state = document.state;
    json_detail::put_members(reply, "quality", state.quality == 0 ? "full" : "lite", "channel", state.channel,
                             "cabinet_origin", state.cabinet_origin, "calibration_origin", state.calibration_origin);
    // Filled in place inside reply, so reply_ends also covers a half-built table when an
    // allocation throws.
    json& shown = reply["values"];
    shown = json::object();
    const ParameterInfo* table = parameters();
    for (std::size_t i = 0; i < kParameterCount; ++i)
      shown[std::string(table[i].key)] = static_cast<double>(values.values[i]);
  }
  // Moved out before reply_ends runs. With "return reply", the compiler may build reply directly
  // in the caller's result, and the guard would then dismantle the answer itself.
  json built = std::move(reply);
  return built;
}

void configure_values(const json& values, DeviceState& state) {
  require(values.is_object(), "Expected parameter values object");
  for (const auto& [key, value] : values.items()) {
    std::size_t index = 0;
    const ParameterInfo* info = parameter_by_key(key, index);
    require(info != nullptr, "Unknown parameter key");
    const float number = native::parameter_number(value);
    require(valid_value(*info, number), "Invalid parameter value");
    state.values[index] = number;
    // Naming the key is enough to set this, even when the value stays the same.
    if (index == kCabinetEnabled) state.cabinet_explicit = true;
  }
}

json configure(PresetSession& session, const json& request) {
  StateDocument document = session.snapshot();
  require(!has_opaque_payload(document), "Newer state is read-only");
  DeviceState& state = document.state;
  for (const auto& [key, value] : request.items()) {
    if (key == "op" || key == "slot") continue;
    if (key == "cabinet_origin") {
      // Checked at 64 bits before narrowing: 4294967296 cast first would become 0 and pass.
      const auto n = native::unsigned_value(value, key);
      require(n <= 2, "Invalid cabinet origin");
      state.cabinet_origin = static_cast<std::uint32_t>(n);
    } else if (key == "calibration_origin") {
      const auto n = native::unsigned_value(value, key);
      require(n <= 2, "Invalid calibration origin");
      state.calibration_origin = static_cast<std::uint32_t>(n);
    } else if (key == "channel") {
      const auto n = native::unsigned_value(value, key);
      require(n <= 2, "Channel must be 0=left, 1=right or 2=mix");
      state.channel = static_cast<std::uint32_t>(n);
    } else if (key == "quality") {
      const auto word = value.get<std::string>();
      require(word == "full" || word == "lite", "Quality must be full or lite");
      state.quality = word == "full" ? 0 : 1;
    } else if (key == "values") {
      configure_values(value, state);
    } else {
      throw std::invalid_argument("Unknown device setting");
    }
  }
  // All settings of the request go in as one edit, so a bad key or value anywhere means none of
  // them is submitted.
  const std::uint64_t ticket = session.edit(document, session.roots(), "Configure amp");
  return native::members("ticket", ticket, "pending", true);
}

}  // namespace

nlohmann::json device_command(AmpRuntime& runtime, PresetSession& session, const nlohmann::json& request) {
  const auto op = request.at("op").get<std::string>();
  // Kept at 64 bits until the range check, so a huge slot cannot wrap into a valid one. An absent
  // slot means 0.
  const auto slot = native::unsigned_member(request, "slot", 0);
  require(slot < kSlots, "Invalid slot");
  if (op == "device.inspect") return inspect(runtime, session, static_cast<std::uint32_t>(slot));
  if (op == "device.configure") return configure(session, request);
  throw std::invalid_argument("Unknown device operation");
}

}  // namespace zendri::amp
