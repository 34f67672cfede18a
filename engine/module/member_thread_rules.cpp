// The thread rule of every member of the engine and of what it hands out, and
// the one table of the lock-free ones.
#include "engine/module/member_thread_rules.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/graph/audio_graph.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"

namespace py = pybind11;

namespace zendri {

ControlMutex* thread_rule_owner(const AudioEngine& engine) {
    return &const_cast<AudioEngine&>(engine).control_mutex();
}
ControlMutex* thread_rule_owner(const AudioGraph& graph) { return graph.host_mutex; }
ControlMutex* thread_rule_owner(const EventScheduler& scheduler) {
    return scheduler.engine ? &scheduler.engine->control_mutex() : nullptr;
}
ControlMutex* thread_rule_owner(const PluginNode& node) { return node.render_guard_mutex; }
ControlMutex* thread_rule_owner(const TempoMap& map) { return map.engine ? &map.engine->control_mutex() : nullptr; }
ControlMutex* thread_rule_owner(const Transport& transport) {
    return transport.engine ? &transport.engine->control_mutex() : nullptr;
}

}  // namespace zendri

namespace zendri::module {

const std::vector<std::string>& thread_ruled_classes() {
    static const std::vector<std::string> classes{
        "AudioEngine", "AudioEngine.DeviceEditScope", "AudioGraph", "EventScheduler", "PluginNode", "TempoMap",
        "Transport",
    };
    return classes;
}

// Every lock-free member. A new object's constructor is one: no other thread
// can reach the object before it exists.
const std::vector<LockFreeEntry>& lock_free_members() {
    static const std::vector<LockFreeEntry> table{
        {"AudioEngine.__init__", "none: a new engine"},
        {"AudioEngine.is_running", "DeviceStream::running_ load acquire"},
        {"AudioEngine.callback_epoch", "AudioEngine::callback_epoch load acquire"},
        {"AudioEngine.inject_device_event_for_test",
         "DeviceStream::stream_died_, device_gone_, default_output_changed_, sample_rate_changed_, new_sample_rate_ "
         "store release"},
        {"AudioEngine.max_tracks", "none: a constant"},
        {"AudioEngine.midi_out_host_time_ns", "none: the host clock"},
        {"AudioEngine.graph_lock_acquire_count", "GraphLockState::acquire_count load seq_cst"},
        {"AudioEngine.graph_lock_generation", "GraphLockState::generation load acquire"},
        {"AudioEngine.graph_lock_ack_generation", "GraphLockState::ack_generation load acquire"},
        {"AudioEngine.graph_lock_window_count", "GraphLockState::window_count load seq_cst"},
        {"AudioEngine.deadline_miss_count", "CallbackStats::deadline_miss_count load seq_cst"},
        {"AudioEngine.command_queue_depth_watermark", "CallbackStats::command_queue_depth_watermark load seq_cst"},
        {"AudioEngine.silence_callback_count", "AudioEngine::silence_callback_count load acquire"},
        {"AudioEngine.silence_frame_count", "AudioEngine::silence_frame_count load acquire"},
        {"AudioEngine.last_callback_frame_count", "TelemetryRing::last_frame_count load acquire"},
        {"AudioEngine.graph_plan_generation", "AudioGraph::plan_generation load acquire"},
        {"AudioEngine.graph_process_refusal_count", "AudioGraph::process_refusals load seq_cst"},
        {"AudioEngine.graph_capacity_refusal_count", "AudioGraph::capacity_refusals load seq_cst"},
        // The scope's own hold: holding the engine first would wait on it.
        {"AudioEngine.DeviceEditScope.__enter__", "none: the hold was taken when the scope opened"},
        {"AudioEngine.DeviceEditScope.__exit__",
         "none of its own: releases the scope's hold of the engine's control mutex (ControlMutex unlock, or adopt "
         "on another thread)"},
        {"AudioGraph.__init__", "none: a new graph"},
        {"AudioGraph.plan_generation", "AudioGraph::plan_generation load acquire"},
        {"AudioGraph.process_refusal_count", "AudioGraph::process_refusals load seq_cst"},
        {"AudioGraph.capacity_refusal_count", "AudioGraph::capacity_refusals load seq_cst"},
        {"EventScheduler.__init__", "none: a new scheduler"},
        {"PluginNode.__init__", "none: a new node"},
        {"PluginNode.is_offline_placeholder", "PluginNode::is_offline_placeholder load acquire"},
        {"PluginNode.sounding_note_count", "PluginNode::sounding_note_count load acquire"},
        {"PluginNode.events_carried", "PluginNode::events_carried load acquire"},
        {"PluginNode.is_bypassed", "PluginNode::is_bypassed load acquire"},
        {"PluginNode.is_auto_bypassed", "PluginNode::is_auto_bypassed load acquire"},
        {"PluginNode.has_sidechain_input", "PluginNode::has_sidechain_input load acquire"},
        {"TempoMap.__init__", "none: a new map"},
        {"Transport.__init__", "none: a new transport"},
        {"Transport.loop_iteration", "Transport::loop_iteration load acquire"},
        {"Transport.discontinuity", "Transport::discontinuity load acquire"},
    };
    return table;
}

std::vector<std::string> thread_rule_faults(const std::vector<std::string>& exposed,
                                            const std::map<std::string, ThreadRule>& declared,
                                            const std::vector<LockFreeEntry>& table) {
    std::set<std::string> listed;
    for (const LockFreeEntry& entry : table) listed.insert(entry.member);
    std::vector<std::string> faults;
    std::set<std::string> lock_free;
    for (const std::string& member : exposed) {
        const auto rule = declared.find(member);
        if (rule == declared.end()) {
            faults.push_back(member + " declares no thread rule (locked or lock-free)");
        } else if (rule->second == ThreadRule::LockFree) {
            lock_free.insert(member);
            if (!listed.count(member))
                faults.push_back(member + " is declared lock-free but the lock-free table does not list it");
        }
    }
    for (const std::string& member : listed)
        if (!lock_free.count(member))
            faults.push_back("the lock-free table lists " + member + ", which is no lock-free member");
    return faults;
}

std::vector<std::string> exposed_members(py::module_& m, const std::vector<std::string>& classes) {
    std::vector<std::string> out;
    for (const std::string& name : classes) {
        py::object cls = m;
        for (std::size_t at = 0; at <= name.size();) {
            const std::size_t dot = std::min(name.find('.', at), name.size());
            cls = cls.attr(name.substr(at, dot - at).c_str());
            at = dot + 1;
        }
        const py::dict members = cls.attr("__dict__");
        for (auto [key, value] : members) {
            const std::string member = py::str(key);
            // Python's own entries, nested classes and slots pybind11 fills
            // with the interpreter's defaults are not members the module
            // registered.
            if (member == "__doc__" || member == "__module__" || member == "__dict__" || member == "__weakref__")
                continue;
            if (py::isinstance<py::type>(value)) continue;
            const std::string kind = py::str(py::type::handle_of(value).attr("__name__"));
            if (kind == "wrapper_descriptor" || kind == "member_descriptor" || kind == "getset_descriptor") continue;
            out.push_back(name + "." + member);
        }
    }
    return out;
}

void check_member_thread_rules(py::module_& m) {
    check_member_thread_rules(m, thread_ruled_classes(), lock_free_members());
}

void check_member_thread_rules(py::module_& m, const std::vector<std::string>& classes,
                               const std::vector<LockFreeEntry>& table) {
    const auto faults = thread_rule_faults(exposed_members(m, classes), declared_thread_rules(), table);
    if (faults.empty()) return;
    std::string text = "zendri_engine members without a true thread rule: ";
    for (std::size_t i = 0; i < faults.size(); ++i) text += (i ? "; " : "") + faults[i];
    throw std::logic_error(text);
}

void register_member_thread_rules(py::module_& m) {
    const py::handle module = m;
    def_checked(m, "_member_thread_rules", [module]() {
        auto registered = py::reinterpret_borrow<py::module_>(module);
        py::dict out;
        const auto& declared = declared_thread_rules();
        for (const std::string& member : exposed_members(registered, thread_ruled_classes())) {
            const auto rule = declared.find(member);
            if (rule != declared.end())
                out[py::str(member)] = rule->second == ThreadRule::Locked ? "locked" : "lock-free";
        }
        return out;
    });
}

}  // namespace zendri::module
