#pragma once
// What pickle and copy meet in the module's classes. Protocols 0 and 1
// (copyreg) take an object's state by constructing the binding library's
// base class from the object; that base has no registered type, so its
// construction threw a C++ exception through the interpreter's C slot and
// ended the process.
#include <pybind11/pybind11.h>

namespace zendri::module {

// Makes the binding library's base class refuse with TypeError to construct
// an object of no registered class (itself, or a Python class made from it
// alone), and turns a C++ failure of any construction into a Python
// exception. Every class made from the base shares the guarded construction,
// also the ones registered later. Call before the module registers its first
// class; a second call changes nothing.
void guard_base_construction();

// An enumeration pickles by value at every protocol: at 0 and 1 as a call of
// the enumeration with the number, from 2 on as it always did (through
// __getstate__ and __setstate__).
void pickle_enum_by_value(pybind11::handle cls);

}  // namespace zendri::module
