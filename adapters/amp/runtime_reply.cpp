/*
 * Fetches an instance's reply as JSON in two calls, one for the size and one for the text, and
 * joins a failed request's error strings into one line.
 */
#include "adapters/amp/runtime_reply.h"

#include <string>

namespace zendri::amp {

std::optional<nlohmann::json> last_reply(const zendri_amp_api& api, zendri_amp_instance* instance) {
    std::uint32_t length = 0;
    // Asked without a buffer, a held reply answers ZENDRI_AMP_BUFFER and its length; zero must
    // stop here, or length - 1 below would wrap.
    if (api.reply(instance, nullptr, 0, &length) != ZENDRI_AMP_BUFFER || length == 0) return std::nullopt;
    std::string buffer(length, '\0');
    std::uint32_t copied = 0;
    if (api.reply(instance, buffer.data(), length, &copied) != ZENDRI_AMP_OK || copied == 0) return std::nullopt;
    // The reported length counts the terminating zero.
    auto parsed = nlohmann::json::parse(buffer.begin(), buffer.begin() + (length - 1), nullptr, false);
    // With exceptions off, malformed text parses to a discarded value, which fails this test too.
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

namespace {

std::string text_of(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string failure_text(const nlohmann::json& inspect) {
    const auto ticket = inspect.find("failed_ticket");
    if (!inspect.is_object() || ticket == inspect.end() || !ticket->is_number_unsigned() || ticket->get<std::uint64_t>() == 0)
        return {};
    std::string error = text_of(inspect, "error");
    for (const char* key : {"load_error", "ir_error"}) {
        const std::string part = text_of(inspect, key);
        // Error "A", load_error "model prepared" and ir_error "B" give "A: B".
        if (part.empty() || part.ends_with("prepared")) continue;
        if (!error.empty()) error += ": ";
        error += part;
    }
    return error;
}

}  // namespace zendri::amp
