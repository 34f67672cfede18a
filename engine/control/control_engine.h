// What the control objects (plug-in control tables, preset loads, native
// editor access, controller links) need of the engine, and nothing more. The
// engine implements it and hands itself over as this, so nothing here
// reaches into the engine's own state or header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/graph_lock_reason.h"

namespace zendri {

class PluginNode;
class Transport;
struct HostTransportBlock;

class ControlEngine {
public:
    // One guarded operation's hold on the engine, released when destroyed.
    class Operation {
    public:
        virtual ~Operation() = default;
    };

    // Control thread: opens a guarded operation named `name`. Throws the
    // user's sentence while another thread's offline render owns the engine.
    virtual std::unique_ptr<Operation> open_operation(const char* name) = 0;
    // An operation (and the graph lock, when `graph_locked`) that a scope
    // closed on a thread other than `owner`: released on the calling thread
    // when the owner's hold can move to it (true), else left for the owner to
    // release at its next operation (false).
    virtual bool hand_over_operation(std::thread::id owner, std::unique_ptr<Operation> operation,
                                     bool graph_locked) = 0;

    virtual PluginNode* plugin_node(std::uint32_t node_id) const = 0;
    // Under the engine's guard: every plug-in node now in the engine.
    virtual std::vector<PluginNode*> plugin_node_ptrs() const = 0;
    virtual bool is_running() const = 0;
    virtual void lock_audio_graph(GraphLockReason reason, const std::string& site) = 0;
    virtual void unlock_audio_graph() = 0;
    // A control-side read during which the node list cannot change.
    virtual void begin_state_read() = 0;
    virtual void end_state_read() = 0;
    // Host's main thread: visits every plug-in node when the engine's guard is
    // free now; false (nothing visited) while another thread holds it.
    virtual bool try_visit_plugin_nodes(const std::function<void(PluginNode&)>& visit) = 0;

    // Audio thread: the transport and the host's view of it for this block.
    virtual const Transport& block_transport() const = 0;
    virtual const HostTransportBlock& block_host_transport() const = 0;
    virtual double block_sample_rate() const = 0;

protected:
    ~ControlEngine() = default;
};

// A guarded operation for the length of a scope.
class ControlOperation {
public:
    ControlOperation(ControlEngine& engine, const char* name) : operation_(engine.open_operation(name)) {}
    ControlOperation(const ControlOperation&) = delete;
    ControlOperation& operator=(const ControlOperation&) = delete;

private:
    std::unique_ptr<ControlEngine::Operation> operation_;
};

// A control-side state read for the length of a scope: the node list cannot
// change meanwhile.
class StateReadScope {
public:
    explicit StateReadScope(ControlEngine& e) : engine(e) { engine.begin_state_read(); }
    ~StateReadScope() { engine.end_state_read(); }
    StateReadScope(const StateReadScope&) = delete;
    StateReadScope& operator=(const StateReadScope&) = delete;

private:
    ControlEngine& engine;
};

// The graph lock for the length of a scope, whether the stream runs or not
// (the holder may drive nodes' blocks itself), or only when `take` says so.
// The one way engine code holds the graph lock: released on every path,
// a throw included; `release` ends the hold early.
class GraphLockHold {
public:
    GraphLockHold(ControlEngine& e, GraphLockReason reason, const std::string& site, bool take = true)
        : engine(e) {
        if (take) {
            engine.lock_audio_graph(reason, site);
            held_ = true;
        }
    }
    ~GraphLockHold() { release(); }
    GraphLockHold(const GraphLockHold&) = delete;
    GraphLockHold& operator=(const GraphLockHold&) = delete;

    void release() {
        if (!held_) return;
        held_ = false;
        engine.unlock_audio_graph();
    }
    bool held() const { return held_; }
    // Gives the hold up without unlocking, for a scope ending on another thread that passes the
    // lock to the engine's hand-over; returns whether there was a hold to pass.
    bool detach() {
        const bool was = held_;
        held_ = false;
        return was;
    }

private:
    ControlEngine& engine;
    bool held_ = false;
};

}  // namespace zendri
