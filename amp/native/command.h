// The body of the command entry: JSON command texts parsed within fixed
// bounds and routed to their handlers, the answer stored as the instance's
// reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zendri::amp::native {

class Instance;

inline constexpr std::uint32_t kMaxReplyBytes = 262144;

// Throws std::invalid_argument with the refusal's text ("Command limit is
// 64 KiB", "Command nesting limit", "Duplicate command key", "Expected a
// command object") or json_detail::SyntaxError.
nlohmann::json parse_command(const char* text, std::uint32_t length);
// Listing commands that a real command may supersede in the queue.
bool is_query(std::string_view op);
// The ops that open a request of the session, each a change of the sound.
bool opens_request(std::string_view op);
// Runs one command on the instance (control lock held) and stores its reply;
// refusals throw. `asked` is the edit queue's head when a queued command was
// asked for (Instance::queue_mark); a command run at once is asked for now.
// False, nothing run, when a sound change meets a request of the session
// still pending while the host plays (see command_entry).
bool run_command(Instance& instance, const char* text, std::uint32_t length,
                 std::optional<std::uint32_t> asked = std::nullopt);
// The command entry's whole body with the error-reply convention: 0, 4, 6 or
// 8, and 3 for a sound change behind a pending request while the host plays:
// with `held`, the queued command's caller keeps it waiting (held set);
// without, the host's own call is answered busy, as it waits for no block.
std::uint32_t command_entry(Instance& instance, const char* text, std::uint32_t length,
                            std::optional<std::uint32_t> asked = std::nullopt, bool* held = nullptr);

}  // namespace zendri::amp::native
