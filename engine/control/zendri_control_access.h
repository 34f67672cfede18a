// The engine's access to a hosted plug-in's extra controls (a JSON
// description and JSON changes, through the private control table), and the
// servicing of CLAP plug-ins' main-thread callback requests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zendri {

class ControlEngine;

class ZendriControlAccess {
public:
    struct ApplyOutcome {
        std::uint32_t status = 0;
        std::string message;  // the plug-in's refusal, empty on success
    };
    // Control thread, under the engine's guard.
    static bool available(ControlEngine& engine, std::uint32_t node_id);
    static std::string describe(ControlEngine& engine, std::uint32_t node_id);
    static ApplyOutcome apply(ControlEngine& engine, std::uint32_t node_id, const std::string& json_text);

    // Reads a text that may not fit in the first buffer: at most three calls,
    // each with the size the plug-in asked for. Throws on a text that keeps
    // growing or an unusable answer.
    using TextReader = std::function<std::uint32_t(char* buffer, std::uint32_t capacity, std::uint32_t* needed)>;
    static std::string read_text(const TextReader& read);
};

class PluginMainThread {
public:
    // Host's main thread: runs the requests pending now; returns how many
    // plug-ins had asked.
    static std::uint32_t service(ControlEngine& engine);
};

}  // namespace zendri
