#pragma once
// Argument and result types whose signature text says more than the binding
// library's defaults: a callback shows the types it is called with
// ("Callable[[bytes, int], None]") rather than "function", and a two-element
// integer array shows its size as an annotation
// ("Annotated[List[int], FixedSize(2)]") rather than "List[int[2]]".
// Included by every registration file (through checked_class.h), so every
// use sees the same converters.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/bindings/interpreter_lock.h"

#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace zendri::bindings {

// A Python callable taken as a callback with the signature `Sig`.
template <class Sig>
struct Callback;
template <class R, class... A>
struct Callback<R(A...)> {
    pybind11::function function;

    // Through the module's one callback path; false when the interpreter
    // is shutting down and nothing was called.
    template <class... Args>
    bool operator()(Args&&... args) const {
        return call_back(function, std::forward<Args>(args)...);
    }
};

}  // namespace zendri::bindings

namespace pybind11::detail {

template <class R, class... A>
struct type_caster<zendri::bindings::Callback<R(A...)>> {
    using Value = zendri::bindings::Callback<R(A...)>;
    using Result = make_caster<std::conditional_t<std::is_void_v<R>, void_type, R>>;
    PYBIND11_TYPE_CASTER(Value, const_name("Callable[[") + concat(make_caster<A>::name...) + const_name("], ") +
                                    Result::name + const_name("]"));

    bool load(handle src, bool) {
        if (!src || !PyCallable_Check(src.ptr())) return false;
        value.function = reinterpret_borrow<function>(src);
        return true;
    }
    static handle cast(const Value& v, return_value_policy, handle) { return v.function.inc_ref(); }
};

template <>
struct type_caster<std::array<std::uint32_t, 2>> : array_caster<std::array<std::uint32_t, 2>, std::uint32_t, false, 2> {
    static constexpr auto name = const_name("Annotated[List[int], FixedSize(2)]");
};

}  // namespace pybind11::detail
