#pragma once
// Every class and module function of the module registers through these.
// A floating-point argument that is not finite (NaN, +inf, -inf) is refused
// with ValueError before the body runs: a gain, level, rate, frequency, time
// or position that is not a number would otherwise reach the device output
// as NaN samples. A text argument holding a NUL is refused the same way: a
// path would otherwise open its prefix. Members added later get the check without a line of their
// own; a body never sees a non-finite float, also not in a property setter
// or a field.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zendri::module {

// Upper bounds of the sizes the members take, refused with ValueError above them.
inline constexpr std::uint64_t kMaxNodeBlockFrames = 1 << 16;  // one block a node is prepared for
inline constexpr double kMaxNodeSampleRate = 768000.0;

namespace checked_detail {

template <class T>
struct optional_real : std::false_type {};
template <class T>
struct optional_real<std::optional<T>> : std::bool_constant<std::is_floating_point_v<T>> {};

template <class T>
constexpr bool is_text = std::is_same_v<std::decay_t<T>, std::string>;

template <class T>
constexpr bool is_checked =
    std::is_floating_point_v<std::decay_t<T>> || optional_real<std::decay_t<T>>::value || is_text<T>;

[[noreturn]] inline void refuse(const std::string& name, int index) {
    throw std::invalid_argument(name + ": argument " + std::to_string(index) + " must be a finite number");
}

template <class T>
void check_one(const std::string& name, int index, const T& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_floating_point_v<D>) {
        if (!std::isfinite(v)) refuse(name, index);
    } else if constexpr (optional_real<D>::value) {
        if (v && !std::isfinite(*v)) refuse(name, index);
    } else if constexpr (is_text<D>) {
        // Paths and names go on as C strings: a NUL would cut them short.
        if (v.find('\0') != std::string::npos)
            throw std::invalid_argument(name + ": argument " + std::to_string(index) + " contains a NUL character");
    }
}

// Positions count the Python arguments from 1 (self excluded).
template <class... A>
void check_all(const std::string& name, int first, const A&... a) {
    int index = first;
    (check_one(name, index++, a), ...);
}

template <class Sig>
struct call_sig {
    static constexpr bool known = false;
};
template <class R, class L, class... A>
struct call_sig<R (L::*)(A...) const> {
    static constexpr bool known = true;
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class L, class... A>
struct call_sig<R (L::*)(A...)> : call_sig<R (L::*)(A...) const> {};
template <class R, class L, class... A>
struct call_sig<R (L::*)(A...) const noexcept> : call_sig<R (L::*)(A...) const> {};
template <class R, class L, class... A>
struct call_sig<R (L::*)(A...) noexcept> : call_sig<R (L::*)(A...) const> {};

template <class F, class = void>
struct functor_sig {
    static constexpr bool known = false;
};
template <class F>
struct functor_sig<F, std::void_t<decltype(&F::operator())>> : call_sig<decltype(&F::operator())> {};

template <class... A>
constexpr bool any_checked(std::tuple<A...>*) {
    return (is_checked<A> || ...);
}

// A free function or a functor (lambda): same parameters, checked first.
template <class F, class R, class... A>
auto wrap_call(std::string name, F f, int first, std::tuple<A...>*) {
    return [name = std::move(name), f = std::move(f), first](A... a) -> R {
        check_all(name, first, a...);
        return f(std::forward<A>(a)...);
    };
}

// A member function: called on the bound class (or the declaring one).
template <class T, class C, class M, class R, bool Const, class... A>
auto wrap_member(std::string name, M f) {
    using Self = std::conditional_t<std::is_base_of_v<C, T>, T, C>;
    if constexpr (Const) {
        return [name = std::move(name), f](const Self& self, A... a) -> R {
            check_all(name, 1, a...);
            return (self.*f)(std::forward<A>(a)...);
        };
    } else {
        return [name = std::move(name), f](Self& self, A... a) -> R {
            check_all(name, 1, a...);
            return (self.*f)(std::forward<A>(a)...);
        };
    }
}

template <class T, class F>
struct wrapper {
    static auto make(std::string name, F f, bool method) {
        if constexpr (!functor_sig<F>::known) {
            return f;
        } else {
            using S = functor_sig<F>;
            if constexpr (!any_checked(static_cast<typename S::args*>(nullptr))) {
                return f;
            } else {
                // A method's first parameter is self: not a Python argument position.
                return wrap_call<F, typename S::ret>(std::move(name), std::move(f), method ? 0 : 1,
                                                     static_cast<typename S::args*>(nullptr));
            }
        }
    }
};
template <class T, class R, class... A>
struct wrapper<T, R (*)(A...)> {
    static auto make(std::string name, R (*f)(A...), bool method) {
        if constexpr (!(is_checked<A> || ...)) {
            return f;
        } else {
            return wrap_call<R (*)(A...), R>(std::move(name), f, method ? 0 : 1,
                                              static_cast<std::tuple<A...>*>(nullptr));
        }
    }
};
template <class T, class R, class... A>
struct wrapper<T, R (*)(A...) noexcept> : wrapper<T, R (*)(A...)> {};

#define ZENDRI_CHECKED_MEMBER(QUAL, CONST)                                                          \
    template <class T, class R, class C, class... A>                                                \
    struct wrapper<T, R (C::*)(A...) QUAL> {                                                        \
        static auto make(std::string name, R (C::*f)(A...) QUAL, bool) {                            \
            if constexpr (!(is_checked<A> || ...)) {                                                \
                return f;                                                                           \
            } else {                                                                                \
                return wrap_member<T, C, R (C::*)(A...) QUAL, R, CONST, A...>(std::move(name), f);  \
            }                                                                                       \
        }                                                                                           \
    };
ZENDRI_CHECKED_MEMBER(, false)
ZENDRI_CHECKED_MEMBER(const, true)
ZENDRI_CHECKED_MEMBER(noexcept, false)
ZENDRI_CHECKED_MEMBER(const noexcept, true)
#undef ZENDRI_CHECKED_MEMBER

}  // namespace checked_detail

// `f` as registered under `name` on class T (void: a module function).
template <class T, class F>
auto checked(std::string name, F&& f, bool method = true) {
    return checked_detail::wrapper<T, std::decay_t<F>>::make(std::move(name), std::forward<F>(f), method);
}

// py::class_ with the check on every registration path that takes a callable
// or a field. Every override returns this type, so chains stay checked.
template <class T, class... Options>
class Class : public pybind11::class_<T, Options...> {
    using Base = pybind11::class_<T, Options...>;

    std::string qualified(const char* name) const {
        return std::string(pybind11::str(this->attr("__name__"))) + "." + name;
    }

public:
    using Base::Base;

    template <class Func, class... Extra>
    Class& def(const char* name, Func&& f, const Extra&... extra) {
        Base::def(name, checked<T>(qualified(name), std::forward<Func>(f)), extra...);
        return *this;
    }
    // For the few members whose own refusal of a non-finite value is their
    // documented result (a False return, their own message): unchecked.
    template <class Func, class... Extra>
    Class& def_unchecked(const char* name, Func&& f, const Extra&... extra) {
        Base::def(name, std::forward<Func>(f), extra...);
        return *this;
    }
    // Constructors, factories and operators: pybind11 turns each into a
    // named def on the class it is given, here this one, so they are checked too.
    template <class Init, class... Extra,
              std::enable_if_t<!std::is_convertible_v<Init, const char*>, int> = 0>
    Class& def(Init&& init, const Extra&... extra) {
        std::forward<Init>(init).execute(*this, extra...);
        return *this;
    }
    template <class Func, class... Extra>
    Class& def_static(const char* name, Func&& f, const Extra&... extra) {
        Base::def_static(name, checked<void>(qualified(name), std::forward<Func>(f), false), extra...);
        return *this;
    }
    template <class Getter, class Setter, class... Extra>
    Class& def_property(const char* name, const Getter& fget, const Setter& fset, const Extra&... extra) {
        if constexpr (std::is_same_v<Setter, std::nullptr_t> ||
                      std::is_base_of_v<pybind11::cpp_function, Setter>) {
            Base::def_property(name, fget, fset, extra...);
        } else {
            Base::def_property(name, fget, checked<T>(qualified(name), fset), extra...);
        }
        return *this;
    }
    template <class C, class D, class... Extra>
    Class& def_readwrite(const char* name, D C::*pm, const Extra&... extra) {
        if constexpr (checked_detail::is_checked<D>) {
            Base::def_property(
                name, [pm](const T& c) -> const D& { return c.*pm; },
                [pm, label = qualified(name)](T& c, const D& value) {
                    checked_detail::check_all(label, 1, value);
                    c.*pm = value;
                },
                extra...);
        } else {
            Base::def_readwrite(name, pm, extra...);
        }
        return *this;
    }
    template <class... Args>
    Class& def_readonly(Args&&... args) {
        Base::def_readonly(std::forward<Args>(args)...);
        return *this;
    }
    template <class... Args>
    Class& def_property_readonly(Args&&... args) {
        Base::def_property_readonly(std::forward<Args>(args)...);
        return *this;
    }
    template <class... Args>
    Class& def_property_readonly_static(Args&&... args) {
        Base::def_property_readonly_static(std::forward<Args>(args)...);
        return *this;
    }
};

// A module function with the same check.
template <class Func, class... Extra>
pybind11::module_& def_checked(pybind11::module_& m, const char* name, Func&& f, const Extra&... extra) {
    return m.def(name, checked<void>(name, std::forward<Func>(f), false), extra...);
}

}  // namespace zendri::module
