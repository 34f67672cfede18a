#include "adapters/amp/runtime_reply.h"

#include <string>

namespace zendri::amp {

std::optional<nlohmann::json> last_reply(const zendri_amp_api& api, zendri_amp_instance* instance) {
    std::uint32_t length = 0;
    if (api.reply(instance, nullptr, 0, &length) != ZENDRI_AMP_BUFFER || length == 0) return std::nullopt;
    std::string buffer(length, '\0');
    std::uint32_t copied = 0;
    if (api.reply(instance, buffer.data(), length, &copied) != ZENDRI_AMP_OK || copied == 0) return std::nullopt;
    // The reported length counts the terminating zero.
    auto parsed = nlohmann::json::parse(buffer.begin(), buffer.begin() + (length - 1), nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace zendri::amp
