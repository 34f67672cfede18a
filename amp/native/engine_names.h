// The amp engine's names as this library's code uses them. The engine grew
// its own spelling of a few types and members; this one header maps them, so
// the rest of the library reads like the interface it serves.
#pragma once

#include "amp/core/amp_runtime.h"
#include "amp/core/preset_session.h"
#include "amp/core/state.h"

namespace zendri::amp {

using SessionStatus = PresetSession::Status;

// A document's newer-format bytes, kept whole and read-only.
inline bool has_opaque_payload(const StateDocument& document) { return !document.future.empty(); }
inline InstanceId& instance_id(StateDocument& document) { return document.state.instance; }
inline const InstanceId& instance_id(const StateDocument& document) { return document.state.instance; }

}  // namespace zendri::amp
