#pragma once
// Which engine an object is installed on. A live rig, a soundcheck return
// and a show capture each have one consumer on one device callback (a tap
// node in one graph, one reader of the return, one producer of the capture):
// a second engine installing it would share what has room for one.
#include <atomic>

namespace zendri {

class EngineClaim {
public:
    // Whether `engine` holds the claim now (taken here, or held already).
    bool take(const void* engine) noexcept {
        const void* holder = nullptr;
        return holder_.compare_exchange_strong(holder, engine, std::memory_order_acq_rel) || holder == engine;
    }
    // Gives the claim back if `engine` holds it.
    void give_back(const void* engine) noexcept {
        const void* holder = engine;
        holder_.compare_exchange_strong(holder, nullptr, std::memory_order_acq_rel);
    }

private:
    std::atomic<const void*> holder_{nullptr};
};

}  // namespace zendri
