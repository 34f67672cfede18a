#include "engine/bindings/pickling.h"

#include <exception>
#include <new>

namespace py = pybind11;

namespace zendri::module {

namespace {

// The binding library's own construction, which the guard hands every
// registered class on to.
newfunc g_library_new = nullptr;

PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (py::detail::all_type_info(type).empty()) {
        // The base called with one module object is copyreg taking that
        // object's state (pickle at protocols 0 and 1, object.__reduce__):
        // refuse as pickle refuses the object at the higher ones.
        auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
        if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 && (!kwargs || PyDict_GET_SIZE(kwargs) == 0) &&
            PyObject_TypeCheck(PyTuple_GET_ITEM(args, 0), base)) {
            PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(PyTuple_GET_ITEM(args, 0))->tp_name);
            return nullptr;
        }
        PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
        return nullptr;
    }
    // Nothing may leave a C slot as a C++ exception.
    try {
        return g_library_new(type, args, kwargs);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// The base's __new__ refuses a class whose construction is not the base's
// own, so each class made from it before the guard takes the guard too.
void share_guard(PyTypeObject* type) {
    if (type->tp_new == g_library_new) {
        type->tp_new = guarded_new;
        PyType_Modified(type);
    }
    const py::list subclasses = py::handle(reinterpret_cast<PyObject*>(type)).attr("__subclasses__")();
    for (const py::handle sub : subclasses) share_guard(reinterpret_cast<PyTypeObject*>(sub.ptr()));
}

}  // namespace

void guard_base_construction() {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    if (base->tp_new == guarded_new) return;
    g_library_new = base->tp_new;
    share_guard(base);
}

void pickle_enum_by_value(py::handle cls) {
    auto reduce_ex = [](const py::object& self, int protocol) -> py::object {
        if (protocol >= 2)
            return py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__reduce_ex__")(self, protocol);
        // The number goes through __int__, which refuses storage no constructor ran on.
        return py::make_tuple(py::type::handle_of(self), py::make_tuple(py::int_(self)));
    };
    py::setattr(cls, "__reduce_ex__",
                py::cpp_function(reduce_ex, py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol")));
}

}  // namespace zendri::module
