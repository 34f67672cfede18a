// The amp plug-in's private control table for the host application's
// engine: the amp model, cabinet, quality and input channel, which are not
// automatable parameters. Each call becomes one or more JSON commands to the
// adapter's runtime instance. The table layout and the VST3 interface that
// hands it out are declared once, in the engine's control_tables.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "amp/native/amp_api.h"
#include "engine/control/control_tables.h"

namespace zendri::amp::host_control {

// Answers of the three table functions.
enum Status : std::uint32_t {
    kDone = 0,
    kBufferTooSmall = 1,
    kChangeFailed = 2,
    kChangePending = 3,
    kWrongThread = 4,
    kDescribeFailed = 5,
};

class Control {
public:
    // `instance` is the adapter's slot, read anew at every command so that
    // the control follows the adapter's current runtime instance. The
    // calling thread becomes the owner: the only thread the table serves.
    // `dropped`, when given, is the adapter's count of host changes its
    // blocks had to leave out; the description's status reports it.
    Control(const zendri_amp_api& api, zendri_amp_instance*& instance, std::function<void()> changed,
            const std::atomic<std::uint64_t>* dropped = nullptr);
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The way a change goes to the runtime (a command text; the runtime's
    // answer), for an adapter whose editor edits wait in the adapter: it
    // sends the change only once the edits made before it are in, and
    // answers busy, sending nothing, while it cannot. Unset, the change goes
    // straight to the runtime.
    using Route = std::function<std::uint32_t(const std::string& command)>;
    void route_changes(Route route) { route_ = std::move(route); }

    // The table for version 1 and a needed size of at most 40, else null.
    const zendri_control_table* table(std::uint32_t version, std::uint32_t size) const noexcept;

    static std::uint32_t describe(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* size_out);
    static std::uint32_t apply(void* context, const char* change);
    static std::uint32_t error_text(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* size_out);

private:
    bool on_owner_thread() const noexcept { return std::this_thread::get_id() == owner_; }

    const zendri_amp_api& api_;
    zendri_amp_instance*& instance_;
    std::function<void()> changed_;
    const std::atomic<std::uint64_t>* dropped_;
    Route route_;
    std::thread::id owner_;
    std::string error_;
    zendri_control_table table_{};
};

}  // namespace zendri::amp::host_control
