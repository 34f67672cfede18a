#include "engine/graph/object_mutex.h"

#include <unordered_map>

#include "engine/graph/fork_kept_mutexes.h"

namespace zendri {

namespace {

std::mutex& lookup_mutex() {
    // Never destroyed: a shared mutex may end during the process's exit.
    static auto* mutex = new std::mutex();
    return *mutex;
}

// The shared mutexes alive, for a lookup that has only the mutex's address.
std::unordered_map<const ControlMutex*, std::weak_ptr<ObjectMutex>>& shared_mutexes() {
    static auto* all = new std::unordered_map<const ControlMutex*, std::weak_ptr<ObjectMutex>>();
    return *all;
}

const bool g_lookup_kept = (keep_across_fork(ForkKeptMutex::OwnerLookup, lookup_mutex()), true);

}  // namespace

std::unique_lock<std::mutex> lock_owner_lookup() { return std::unique_lock<std::mutex>(lookup_mutex()); }

std::shared_ptr<ObjectMutex> make_shared_object_mutex() {
    std::shared_ptr<ObjectMutex> made(new ObjectMutex(), [](ObjectMutex* m) {
        {
            auto lookup = lock_owner_lookup();
            shared_mutexes().erase(&m->mutex);
        }
        delete m;
    });
    auto lookup = lock_owner_lookup();
    shared_mutexes()[&made->mutex] = made;
    return made;
}

std::shared_ptr<ObjectMutex> keep_object_mutex(const ControlMutex* mutex) {
    const auto at = shared_mutexes().find(mutex);
    return at == shared_mutexes().end() ? nullptr : at->second.lock();
}

}  // namespace zendri
