// Every operation takes the engine's guard.
#include "engine/control/zendri_control_access.h"

#include <stdexcept>
#include <vector>

#include "engine/control/control_tables.h"
#include "engine/control/plugin_table.h"
#include "engine/control/control_engine.h"

namespace zendri {

namespace {

// Reaches a plug-in's control table through a scope that lasts as long as the operation, and reads
// its texts into a buffer that grows on demand. Describing and applying throw when there is no
// usable table, while the availability check only reports it. A refused change comes back as a
// status with a message, not as an exception. Servicing callback requests is separate and visits
// the nodes only if the engine is free at once.
constexpr std::uint32_t kFirstBuffer = 8192;
constexpr std::uint32_t kLargestText = 16u * 1024 * 1024;

// The operation guard, the interface reference and the accepted table for
// the length of one operation.
struct ControlScope {
    // Declared first so that the guard is held before the node is looked up and released only
    // after the lookup result is gone.
    ControlOperation operation;
    PluginTable<zendri_control::IZendriControl, zendri_control_table> found;
    const zendri_control_table* table = nullptr;

    ControlScope(ControlEngine& engine, std::uint32_t node_id)
        : operation(engine, "Zendri control"),
          found(engine.plugin_node(node_id), kZendriControlExtension,
                [](zendri_control::IZendriControl* i) { return i->control(1, sizeof(zendri_control_table)); }) {
        // A table of another version, too short or lacking one of the three functions counts as
        // absent, so callers can use those functions unchecked.
        const zendri_control_table* t = found.table;
        if (t && t->version == 1 && t->size >= sizeof(zendri_control_table) && t->describe && t->apply &&
            t->error_text)
            table = t;
    }
    const zendri_control_table& require() const {
        if (!table)
            throw std::runtime_error(std::string("This plug-in does not offer its controls to the host (") +
                                     kZendriControlExtension + ")");
        return *table;
    }
};

}  // namespace

// Status 1 asks for a larger buffer and must name a size above the current one. A text needing
// 20000 bytes is refused at 8192, then read with a capacity of 20000.
std::string ZendriControlAccess::read_text(const TextReader& read) {
    std::uint32_t capacity = kFirstBuffer;
    for (int call = 0; call < 3; ++call) {
        std::vector<char> buffer(capacity, '\0');
        std::uint32_t needed = 0;
        const std::uint32_t status = read(buffer.data(), capacity, &needed);
        if (status == 0) {
            // The scan ends at the capacity if the plug-in wrote no terminator.
            std::size_t length = 0;
            while (length < capacity && buffer[length] != '\0') ++length;
            return std::string(buffer.data(), length);
        }
        if (status != 1 || needed <= capacity || needed > kLargestText)
            throw std::runtime_error("The plug-in's control text is unreadable (status " + std::to_string(status) +
                                     ")");
        if (call == 2) break;
        capacity = needed;
    }
    throw std::runtime_error("The plug-in's control text kept growing");
}

bool ZendriControlAccess::available(ControlEngine& engine, std::uint32_t node_id) {
    return ControlScope(engine, node_id).table != nullptr;
}

std::string ZendriControlAccess::describe(ControlEngine& engine, std::uint32_t node_id) {
    ControlScope scope(engine, node_id);
    const zendri_control_table& t = scope.require();
    return read_text([&](char* b, std::uint32_t c, std::uint32_t* n) { return t.describe(t.context, b, c, n); });
}

ZendriControlAccess::ApplyOutcome ZendriControlAccess::apply(ControlEngine& engine, std::uint32_t node_id,
                                                             const std::string& json_text) {
    ControlScope scope(engine, node_id);
    const zendri_control_table& t = scope.require();
    ApplyOutcome out;
    out.status = t.apply(t.context, json_text.c_str());
    if (out.status == 0) return out;
    // The reason is read in the same scope as the change, with the guard still held. A failed read
    // must not hide the refusal, so the message is then built from the status.
    try {
        out.message =
            read_text([&](char* b, std::uint32_t c, std::uint32_t* n) { return t.error_text(t.context, b, c, n); });
    } catch (const std::exception&) {
        out.message.clear();
    }
    if (out.message.empty())
        out.message = "the plug-in refused the change (status " + std::to_string(out.status) + ")";
    return out;
}

std::uint32_t PluginMainThread::service(ControlEngine& engine) {
    // The host's main thread never waits for the engine: while another
    // thread holds it, the requests stay set and the next call takes them.
    std::uint32_t served = 0;
    engine.try_visit_plugin_nodes([&served](PluginNode& node) {
        if (node.is_sandboxed) return;
        CLAPPluginInstance* clap = node.clap_instance();
        if (!clap || !clap->plugin) return;
        // Cleared before the callback runs, so a request made during it stays set for the next
        // call.
        if (clap->callback_requested.exchange(0, std::memory_order_seq_cst) == 0) return;
        if (clap->plugin->on_main_thread) clap->plugin->on_main_thread(clap->plugin);
        ++served;
    });
    return served;
}

}  // namespace zendri
