#pragma once
// Every member of every class the module registers declares where it is
// registered whether it is locked (holds the owner's control mutex for its
// whole body), lock-free (by design, touching only what the one table below
// lists) or, declared once for its class, a member of a value no other thread
// reads. The import walks the module's classes and refuses a member that
// declares none, and a lock-free member the table does not list.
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
class OfflineRenderer;
class PluginNode;
class StageSync;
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
// A renderer's settings belong to the engine it renders; one made for no
// engine has its own.
ControlMutex* thread_rule_owner(const OfflineRenderer& renderer);
// A sync's configuration is held by the sync's own mutex, as the engine holds
// it while it seals the sync it installs.
ControlMutex* thread_rule_owner(const StageSync& sync);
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

// Every class `m` registers (qualified names, nested classes too): each of
// their members must declare a rule.
std::vector<std::string> registered_classes(pybind11::module_& m);

// What is wrong with the declarations of `exposed` members ("Class.member"),
// one text each; empty when every member declares a rule and the table lists
// exactly the lock-free ones.
std::vector<std::string> thread_rule_faults(const std::vector<std::string>& exposed,
                                            const std::map<std::string, ThreadRule>& declared,
                                            const std::vector<LockFreeEntry>& table);

// Each member of a value class (declared by its class alone) handed an object
// of a module class that is not a value class: it would read that object
// without holding its owner.
std::vector<std::string> value_argument_faults(pybind11::module_& m, const std::vector<std::string>& exposed,
                                               const std::map<std::string, ThreadRule>& declared);

// The members the classes in `classes` expose, found on the registered
// classes of `m` ("Class.member").
std::vector<std::string> exposed_members(pybind11::module_& m, const std::vector<std::string>& classes);

// Throws std::logic_error naming each fault of the classes of `m`; the first
// form checks every class the module registered against its table, once it
// is registered, the second every class of `m` against `table`.
void check_member_thread_rules(pybind11::module_& m);
void check_member_thread_rules(pybind11::module_& m, const std::vector<LockFreeEntry>& table);
void check_member_thread_rules(pybind11::module_& m, const std::vector<std::string>& classes,
                               const std::vector<LockFreeEntry>& table);

// The test seam `_member_thread_rules()`: {"AudioEngine.start": "locked", ...},
// "lock-free" or "value" (a member of a class declared a value).
void register_member_thread_rules(pybind11::module_& m);

}  // namespace zendri::module
