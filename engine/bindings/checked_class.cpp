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

void refuse_class_change(pybind11::handle cls) {
    namespace py = pybind11;
    // The interpreter's own `__class__`, whose setter checks layouts and slots.
    static PyObject* const interpreter_class = [] {
        PyObject* found = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__class__");
        Py_XINCREF(found);
        return found;
    }();
    if (!interpreter_class) throw std::logic_error("object has no __class__");
    const auto kind = [](PyTypeObject* type) -> const py::detail::type_info* {
        try {
            return py::detail::get_type_info(type);
        } catch (const std::exception&) {
            return nullptr;  // over two module classes at once: no one kind
        }
    };
    py::cpp_function get([](py::handle self) {
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    });
    py::cpp_function set([kind](py::handle self, py::handle to) {
        if (!PyType_Check(to.ptr()))
            throw py::type_error(std::string("__class__ must be set to a class, not '") + Py_TYPE(to.ptr())->tp_name +
                                 "' object");
        auto* from = Py_TYPE(self.ptr());
        auto* into = reinterpret_cast<PyTypeObject*>(to.ptr());
        const py::detail::type_info* had = kind(from);
        if (!had || had != kind(into))
            throw py::type_error(std::string("__class__ assignment: a '") + from->tp_name + "' object cannot become a '" +
                                 into->tp_name + "' object (its storage is of another kind)");
        if (Py_TYPE(interpreter_class)->tp_descr_set(interpreter_class, self.ptr(), to.ptr()) != 0)
            throw py::error_already_set();
    });
    const py::object property = py::module_::import("builtins").attr("property")(get, set);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (PyDict_SetItemString(type->tp_dict, "__class__", property.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
    // It reads and sets only the object's type, as a value's members touch only the value.
    declare_thread_rule(std::string(py::str(cls.attr("__qualname__"))) + ".__class__", ThreadRule::Value);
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
