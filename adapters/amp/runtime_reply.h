// Reading the amp runtime's last reply, shared by every adapter piece that
// talks to a runtime instance through its command protocol.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "amp/native/amp_api.h"

namespace zendri::amp {

// The instance's last reply when the runtime holds one and it parses as a
// JSON object; nothing otherwise. Never throws on malformed text.
std::optional<nlohmann::json> last_reply(const zendri_amp_api& api, zendri_amp_instance* instance);

// Why the request a "device.inspect" reply names as "failed_ticket" failed:
// the session's error, then the model's and the cabinet's reasons (a part
// that only says its asset was prepared is none). Empty when none failed.
std::string failure_text(const nlohmann::json& inspect);

}  // namespace zendri::amp
