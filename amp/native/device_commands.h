// "device.inspect" and "device.configure": the applied device as the audio
// side reports it, and undoable edits of the slot's device document.
#pragma once

#include <nlohmann/json.hpp>

#include "amp/core/amp_runtime.h"
#include "amp/core/preset_session.h"

namespace zendri::amp {

nlohmann::json device_command(AmpRuntime& runtime, PresetSession& session, const nlohmann::json& request);

}  // namespace zendri::amp
