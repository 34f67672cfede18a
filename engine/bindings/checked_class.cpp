// The parts of the registration wrapper every member shares. They live here,
// compiled once, so that a member's own generated code is only what its
// signature makes different: which arguments it checks and which hold it takes.
#include "engine/bindings/checked_class.h"
#include "engine/bindings/eq_control_bindings.h"

#include <mutex>
#include <stdexcept>
#include <unordered_set>

namespace zendri::module::checked_detail {

void check_number(double value, const char* name, int index) {
    std::string path;
    if (const char* why = refusal(value, path)) refuse_argument(name, index, path, why);
}

void check_text(const std::string& value, const char* name, int index) {
    std::string path;
    if (const char* why = refusal(value, path)) refuse_argument(name, index, path, why);
}

void refuse_argument(const char* name, int index, const std::string& path, const char* why) {
    throw std::invalid_argument(std::string(name) + ": argument " + std::to_string(index) +
                                (path.empty() ? std::string() : " element " + path) + " " + why);
}

const char* member_label(std::string label) {
    // Nodes of the set never move, so the pointers handed out stay valid.
    static std::mutex mutex;
    static std::unordered_set<std::string> labels;
    std::lock_guard<std::mutex> lock(mutex);
    return labels.insert(std::move(label)).first->c_str();
}

bool never_constructed(pybind11::handle object) {
    if (!pybind11::detail::get_type_info(Py_TYPE(object.ptr()))) return false;
    auto* inst = reinterpret_cast<pybind11::detail::instance*>(object.ptr());
    return !inst->get_value_and_holder().instance_registered();
}

void check_constructed(pybind11::handle object) {
    if (never_constructed(object))
        throw pybind11::type_error(std::string(Py_TYPE(object.ptr())->tp_name) +
                                   ": the object was never constructed (made by __new__ without __init__)");
}

OwnerHold::OwnerHold(OwnerOf owner, const char* member, MemberAccess access) {
    // The owner looked up may change while this waits for it (a node joins a
    // host graph, its graph ends). Every change holds the owner it leaves, so
    // the owner found again once this holds one stays until it is given back:
    // a changed one is given back and the new one taken instead.
    for (;;) {
        std::shared_ptr<ObjectMutex> keep;
        ControlMutex* looked_up = nullptr;
        {
            const auto lookup = lock_owner_lookup();
            looked_up = owner.look_up(owner.object);
            keep = keep_object_mutex(looked_up);
        }
        if (!looked_up) throw std::logic_error("a locked member's object has no owner mutex");
        // Before any wait: a parent thread may hold the copy for good.
        if (!looked_up->serves_here()) throw std::runtime_error(looked_up->refusal_in_child());
        const int callers_before = looked_up->lock_member();
        bool still = false;
        {
            const auto lookup = lock_owner_lookup();
            still = owner.look_up(owner.object) == looked_up;
        }
        if (still) {
            mutex_ = looked_up;
            keep_ = std::move(keep);
            callers_before_ = callers_before;
            break;
        }
        looked_up->unlock_member(callers_before);
    }
    quiet_.emplace();
    // Any locked call of the thread that opened scopes closed elsewhere, a
    // read included, gives back what those closes left with it.
    bindings::release_handed_back_holds(mutex_);
    if (!member) return;
    try {
        refuse_held_change(mutex_, member, access);
    } catch (...) {
        mutex_->unlock_member(callers_before_);
        throw;
    }
}

OwnerHold::~OwnerHold() { mutex_->unlock_member(callers_before_); }

}  // namespace zendri::module::checked_detail
