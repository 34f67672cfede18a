#pragma once
// The mutex of an object no engine owns (a graph, node, map, transport or
// scheduler made by the host): the host's calls on it hold this one when
// there is no engine's to hold. A copy or a swap of the object's state gets
// or keeps its own: a hold never moves with the state.
#include "engine/graph/control_mutex.h"

namespace zendri {

struct ObjectMutex {
    ObjectMutex() = default;
    ObjectMutex(const ObjectMutex&) {}
    ObjectMutex& operator=(const ObjectMutex&) { return *this; }

    mutable ControlMutex mutex;
};

}  // namespace zendri
