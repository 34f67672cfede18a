#pragma once
// Every member of the engine and of what it hands out or adopts declares
// where it is registered whether it is locked (holds the owner engine's
// control mutex for its whole body) or lock-free (by design, touching only
// what the one table below lists). The import refuses a member that declares
// neither, and a lock-free member the table does not list.
#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <vector>

#include "engine/bindings/checked_class.h"

namespace zendri {

class AudioEngine;
class AudioNode;
class AudioGraph;
class EventScheduler;
class LiveLauncher;
class LivePlayer;
class LiveRig;
class PluginNode;
class TempoMap;
class Transport;

// The control mutex a locked member of the object holds: the engine's, or
// the engine's the object belongs to; for an object no engine owns, the
// host graph's that holds it or the object's own. Never null.
ControlMutex* thread_rule_owner(const AudioEngine& engine);
ControlMutex* thread_rule_owner(const AudioGraph& graph);
ControlMutex* thread_rule_owner(const AudioNode& node);
ControlMutex* thread_rule_owner(const EventScheduler& scheduler);
// A launcher belongs to no engine: its own.
ControlMutex* thread_rule_owner(const LiveLauncher& launcher);
ControlMutex* thread_rule_owner(const LivePlayer& player);
ControlMutex* thread_rule_owner(const LiveRig& rig);
ControlMutex* thread_rule_owner(const PluginNode& node);
ControlMutex* thread_rule_owner(const TempoMap& map);
ControlMutex* thread_rule_owner(const Transport& transport);

}  // namespace zendri

namespace zendri::module {

// A lock-free member ("Class.member") and the atomics it reads or writes,
// with their memory orders.
struct LockFreeEntry {
    const char* member;
    const char* atomics;
};
const std::vector<LockFreeEntry>& lock_free_members();

// The classes (qualified names) whose members must declare a rule.
const std::vector<std::string>& thread_ruled_classes();

// What is wrong with the declarations of `exposed` members ("Class.member"),
// one text each; empty when every member declares a rule and the table lists
// exactly the lock-free ones.
std::vector<std::string> thread_rule_faults(const std::vector<std::string>& exposed,
                                            const std::map<std::string, ThreadRule>& declared,
                                            const std::vector<LockFreeEntry>& table);

// The members the classes in `classes` expose, found on the registered
// classes of `m` ("Class.member").
std::vector<std::string> exposed_members(pybind11::module_& m, const std::vector<std::string>& classes);

// Throws std::logic_error naming each fault of the classes of `m`; the first
// form checks the module's own classes against its table, once it is registered.
void check_member_thread_rules(pybind11::module_& m);
void check_member_thread_rules(pybind11::module_& m, const std::vector<std::string>& classes,
                               const std::vector<LockFreeEntry>& table);

// The test seam `_member_thread_rules()`: {"AudioEngine.start": "locked", ...}.
void register_member_thread_rules(pybind11::module_& m);

}  // namespace zendri::module
