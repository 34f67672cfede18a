#pragma once
// The mutex of an object no engine owns (a graph, node, map, transport or
// scheduler made by the host): the host's calls on it hold this one when
// there is no engine's to hold. A copy or a swap of the object's state gets
// or keeps its own: a hold never moves with the state.
#include <memory>
#include <mutex>

#include "engine/graph/control_mutex.h"

namespace zendri {

struct ObjectMutex {
    ObjectMutex() = default;
    ObjectMutex(const ObjectMutex&) {}
    ObjectMutex& operator=(const ObjectMutex&) { return *this; }

    mutable ControlMutex mutex{ControlMutex::AnyProcess{}};
};

// A host graph's mutex, which the nodes that join the graph share and which
// outlives the graph while one of them (or a call waiting for it) keeps it.
std::shared_ptr<ObjectMutex> make_shared_object_mutex();

// Who owns a host-made object changes on one thread (a node joins a host
// graph, a graph ends) while calls on other threads look the owner up: the
// change and the lookup both run under this lock, so a mutex looked up under
// it is alive until it is given back. A leaf: nothing waits under it, and no
// shared mutex may be let go under it (its end takes the lock).
std::unique_lock<std::mutex> lock_owner_lookup();

// Under that lock: a reference that keeps `mutex` alive when it is a shared
// one (null for any other, which lives as long as its object).
std::shared_ptr<ObjectMutex> keep_object_mutex(const ControlMutex* mutex);

}  // namespace zendri
