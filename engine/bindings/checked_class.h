#pragma once
// Every class and module function of the module registers through these.
// A floating-point argument that is not finite (NaN, +inf, -inf) is refused
// with ValueError before the body runs: a gain, level, rate, frequency, time
// or position that is not a number would otherwise reach the device output
// as NaN samples. A text argument holding a NUL is refused the same way: a
// path would otherwise open its prefix. Members added later get the check without a line of their
// own; a body never sees a non-finite float, also not in a property setter
// or a field.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "engine/bindings/interpreter_lock.h"

#include <cmath>
#include <typeinfo>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/bindings/float_frames.h"
#include "engine/bindings/interpreter_lock.h"
#include "engine/bindings/pickling.h"
#include "engine/bindings/python_under_hold.h"
#include "engine/bindings/signature_types.h"
#include "engine/graph/control_mutex.h"
#include "engine/graph/object_mutex.h"
#include "engine/timeline/gain_limit.h"
#include "engine/timeline/rate_limit.h"

namespace zendri {
class AudioEngine;
}

namespace zendri::module {

// Upper bounds of the sizes the members take, refused with ValueError above them.
inline constexpr std::uint64_t kMaxNodeBlockFrames = 1 << 16;  // one block a node is prepared for
// The rate of a node, a stretch or a strip (engine/timeline/rate_limit.h).
using zendri::kMaxSampleRate;
// Blocks one prime of a plug-in runs (it needs a handful; each holds the node's control side).
inline constexpr int kMaxPrimeBlocks = 1024;
// Channels of a buffer handed to the stretcher: as many as a clip holds (each
// channel sizes the stretcher's spectra, about 200 KB).
inline constexpr int kMaxStretchChannels = 64;
// The magnitude of a linear gain a caller sets (engine/timeline/gain_limit.h).
using zendri::kMaxGain;

// The one check of each bound, used by every member taking such a value.
inline bool stretch_channels_within(int channels) { return channels <= kMaxStretchChannels; }
inline void check_gain(double gain, const char* member) {
    if (!(gain >= -kMaxGain && gain <= kMaxGain))
        throw std::invalid_argument(std::string(member) + ": gain must be within -1e6..1e6");
}
inline void check_sample_rate(double rate, const char* member) {
    if (!sample_rate_within(rate)) throw std::invalid_argument(std::string(member) + ": sample_rate must be 1..768000");
}

// What a locked member does with its object. A change of an object the
// audio thread or an offline render reads is refused while one holds it; a
// queued change reaches the audio thread through the engine's own queue or
// ring, so only a render refuses it; a routed change goes through the
// engine's own command or guard, which queues or refuses it itself (with its
// own documented result); a read never is.
enum class MemberAccess : unsigned char { Change, Queued, Routed, Read };

// Throws RuntimeError when the engine whose control mutex `owner` is holds
// the object for a render or (for a change) its running stream; `member` is
// "Class.member". Call with `owner` held.
void refuse_held_change(ControlMutex* owner, const char* member, MemberAccess access);

// Throws TypeError when `object` (an argument of type `type` at Python
// position `index`) is storage of a module class no constructor ran on.
void refuse_unconstructed_argument(const void* object, const std::type_info& type, const char* name, int index);
// The same refusal for an argument already known to be such storage (a
// holder parameter, which has no storage to look up).
[[noreturn]] void refuse_never_constructed_argument(const std::type_info& type, const char* name, int index);

namespace checked_detail {

// The checks every member shares, compiled once (checked_class.cpp): a
// member's own code is only the calls for its signature, so the registration
// units do not generate the refusal and its message again for each member.
void check_number(double value, const char* name, int index);
void check_text(const std::string& value, const char* name, int index);
[[noreturn]] void refuse_argument(const char* name, int index, const std::string& path, const char* why);
// "Class.member" kept for the life of the process: members capture the
// pointer, not a string of their own to copy and destroy.
const char* member_label(std::string label);

template <class T>
struct checked_detail_is_optional : std::false_type {};
template <class T>
struct checked_detail_is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct checked_detail_is_pair : std::false_type {};
template <class A, class B>
struct checked_detail_is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct checked_detail_is_tuple : std::false_type {};
template <class... A>
struct checked_detail_is_tuple<std::tuple<A...>> : std::true_type {};
template <class T>
struct checked_detail_is_map : std::false_type {};
template <class K, class V, class... R>
struct checked_detail_is_map<std::map<K, V, R...>> : std::true_type {};
template <class K, class V, class... R>
struct checked_detail_is_map<std::unordered_map<K, V, R...>> : std::true_type {};

// Which argument types are checked: floating-point numbers and text, also
// inside optionals, lists, tuples, pairs and dicts at any depth. A list of
// float32 is a sample buffer (audio): its values are the caller's signal and
// pass as they are.
template <class T>
struct checkable : std::bool_constant<std::is_floating_point_v<T> || std::is_same_v<T, std::string>> {};
template <class T>
struct checkable<std::optional<T>> : checkable<T> {};
template <class T, class A>
struct checkable<std::vector<T, A>> : checkable<T> {};
template <class A>
struct checkable<std::vector<float, A>> : std::false_type {};
template <class T, std::size_t N>
struct checkable<std::array<T, N>> : checkable<T> {};
template <class A, class B>
struct checkable<std::pair<A, B>> : std::bool_constant<checkable<A>::value || checkable<B>::value> {};
template <class... A>
struct checkable<std::tuple<A...>> : std::bool_constant<(checkable<A>::value || ...)> {};
template <class K, class V, class... R>
struct checkable<std::map<K, V, R...>> : std::bool_constant<checkable<K>::value || checkable<V>::value> {};
template <class K, class V, class... R>
struct checkable<std::unordered_map<K, V, R...>> : std::bool_constant<checkable<K>::value || checkable<V>::value> {};

template <class T>
constexpr bool is_text = std::is_same_v<std::decay_t<T>, std::string>;

// An object of a module class handed over by reference or pointer: it may be
// storage that `cls.__new__(cls)` made without a constructor. A copy taken
// by value was made before any check could run and is left alone.
template <class P>
constexpr bool is_object_ref() {
    if constexpr (!std::is_pointer_v<P> && !std::is_lvalue_reference_v<P>) {
        return false;
    } else {
        using B = std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<P>>>;
        // A constructor's own first parameter is pybind11's, never the host's.
        return std::is_class_v<B> && !std::is_same_v<B, std::string> && !std::is_base_of_v<pybind11::handle, B> &&
               !std::is_same_v<B, pybind11::detail::value_and_holder> && !checkable<B>::value;
    }
}

template <class T>
constexpr bool is_checked = checkable<std::decay_t<T>>::value || is_object_ref<T>();

// The reason a value is refused, or null; `path` gets the element positions
// leading to it ("[2][1]"), outermost first.
template <class D>
const char* refusal(const D& v, std::string& path);

template <class Seq>
const char* refusal_in_sequence(const Seq& seq, std::string& path) {
    std::size_t i = 0;
    for (const auto& item : seq) {
        if (const char* why = refusal(item, path)) {
            path.insert(0, "[" + std::to_string(i) + "]");
            return why;
        }
        ++i;
    }
    return nullptr;
}

template <class Tup, std::size_t... I>
const char* refusal_in_tuple(const Tup& t, std::string& path, std::index_sequence<I...>) {
    const char* found = nullptr;
    ((found || ((found = refusal(std::get<I>(t), path)) && (path.insert(0, "[" + std::to_string(I) + "]"), true))),
     ...);
    return found;
}

template <class D>
const char* refusal(const D& v, std::string& path) {
    if constexpr (!checkable<D>::value) {
        return nullptr;
    } else if constexpr (std::is_floating_point_v<D>) {
        return std::isfinite(v) ? nullptr : "must be a finite number";
    } else if constexpr (std::is_same_v<D, std::string>) {
        // Paths and names go on as C strings: a NUL would cut them short.
        return v.find('\0') == std::string::npos ? nullptr : "contains a NUL character";
    } else if constexpr (checked_detail_is_optional<D>::value) {
        return v ? refusal(*v, path) : nullptr;
    } else if constexpr (checked_detail_is_pair<D>::value) {
        if (const char* why = refusal(v.first, path)) {
            path.insert(0, "[0]");
            return why;
        }
        if (const char* why = refusal(v.second, path)) {
            path.insert(0, "[1]");
            return why;
        }
        return nullptr;
    } else if constexpr (checked_detail_is_tuple<D>::value) {
        return refusal_in_tuple(v, path, std::make_index_sequence<std::tuple_size_v<D>>());
    } else if constexpr (checked_detail_is_map<D>::value) {
        std::size_t i = 0;
        for (const auto& [key, value] : v) {
            if (const char* why = refusal(key, path)) {
                path.insert(0, "[key " + std::to_string(i) + "]");
                return why;
            }
            if (const char* why = refusal(value, path)) {
                path.insert(0, "[value " + std::to_string(i) + "]");
                return why;
            }
            ++i;
        }
        return nullptr;
    } else {
        return refusal_in_sequence(v, path);
    }
}

// A container argument: one copy per argument type, not per member.
template <class D>
[[gnu::noinline]] void check_nested(const D& v, const char* name, int index) {
    std::string path;
    if (const char* why = refusal(v, path)) refuse_argument(name, index, path, why);
}

template <class T>
void check_one(const char* name, int index, const T& v) {
    using D = std::decay_t<T>;
    if constexpr (is_object_ref<T>()) {
        if constexpr (std::is_pointer_v<D>) {
            if (v) refuse_unconstructed_argument(v, typeid(std::remove_cv_t<std::remove_pointer_t<D>>), name, index);
        } else {
            refuse_unconstructed_argument(&v, typeid(D), name, index);
        }
    } else if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
        check_number(v, name, index);  // a float widens with its NaN or infinity
    } else if constexpr (std::is_same_v<D, std::string>) {
        check_text(v, name, index);
    } else if constexpr (checkable<D>::value) {
        check_nested(v, name, index);
    }
}

// Positions count the Python arguments from 1 (self excluded). Called with
// the declared parameter types (a reference stays one) where they are known.
template <class... A>
void check_all([[maybe_unused]] const char* name, [[maybe_unused]] int first, const A&... a) {
    int index = first;
    (check_one<A>(name, index++, a), ...);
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
auto wrap_call(const char* name, F f, int first, std::tuple<A...>*) {
    return [name, f = std::move(f), first](A... a) -> R {
        check_all<A...>(name, first, a...);
        return f(std::forward<A>(a)...);
    };
}

// A member function: called on the bound class (or the declaring one).
template <class T, class C, class M, class R, bool Const, class... A>
auto wrap_member(const char* name, M f) {
    using Self = std::conditional_t<std::is_base_of_v<C, T>, T, C>;
    if constexpr (Const) {
        return [name, f](const Self& self, A... a) -> R {
            check_all<A...>(name, 1, a...);
            return (self.*f)(std::forward<A>(a)...);
        };
    } else {
        return [name, f](Self& self, A... a) -> R {
            check_all<A...>(name, 1, a...);
            return (self.*f)(std::forward<A>(a)...);
        };
    }
}

template <class T, class F>
struct wrapper {
    static auto make(const char* name, F f, bool method) {
        if constexpr (!functor_sig<F>::known) {
            return f;
        } else {
            using S = functor_sig<F>;
            if constexpr (!any_checked(static_cast<typename S::args*>(nullptr))) {
                return f;
            } else {
                // A method's first parameter is self: not a Python argument position.
                return wrap_call<F, typename S::ret>(name, std::move(f), method ? 0 : 1,
                                                     static_cast<typename S::args*>(nullptr));
            }
        }
    }
};
template <class T, class R, class... A>
struct wrapper<T, R (*)(A...)> {
    static auto make(const char* name, R (*f)(A...), bool method) {
        if constexpr (!(is_checked<A> || ...)) {
            return f;
        } else {
            return wrap_call<R (*)(A...), R>(name, f, method ? 0 : 1,
                                              static_cast<std::tuple<A...>*>(nullptr));
        }
    }
};
template <class T, class R, class... A>
struct wrapper<T, R (*)(A...) noexcept> : wrapper<T, R (*)(A...)> {};

#define ZENDRI_CHECKED_MEMBER(QUAL, CONST)                                                          \
    template <class T, class R, class C, class... A>                                                \
    struct wrapper<T, R (C::*)(A...) QUAL> {                                                        \
        static auto make(const char* name, R (C::*f)(A...) QUAL, bool) {                            \
            if constexpr (!(is_checked<A> || ...)) {                                                \
                return f;                                                                           \
            } else {                                                                                \
                return wrap_member<T, C, R (C::*)(A...) QUAL, R, CONST, A...>(name, f);  \
            }                                                                                       \
        }                                                                                           \
    };
ZENDRI_CHECKED_MEMBER(, false)
ZENDRI_CHECKED_MEMBER(const, true)
ZENDRI_CHECKED_MEMBER(noexcept, false)
ZENDRI_CHECKED_MEMBER(const noexcept, true)
#undef ZENDRI_CHECKED_MEMBER


// An instance made by `cls.__new__(cls)` never ran a constructor: pybind11
// hands the body raw storage it allocates on the spot as `self`. Every member
// of a class takes the object as a `Constructed<T>`, whose conversion refuses
// such an instance with TypeError before anything else runs.
[[noreturn]] inline void refuse_unconstructed(const std::string& name) {
    throw pybind11::type_error(name + ": the object was never constructed (made by __new__ without __init__)");
}

template <class T>
struct Constructed {
    T* ptr = nullptr;
};

// pybind11 gives an instance no constructor ran on fresh storage the first
// time it is read as its class (as self, an argument by reference or by
// value, a list element or a copy) and hands that on: refused there, in the
// one place every position passes. Classes and enums alike.
template <class T>
[[noreturn]] void* refuse_unconstructed_storage(std::size_t) {
    throw pybind11::type_error(std::string(pybind11::detail::get_type_info(typeid(T))->type->tp_name) +
                               ": the object was never constructed (made by __new__ without __init__)");
}
template <class T>
void refuse_unconstructed_storage_reads() {
    pybind11::detail::get_type_info(typeid(T))->operator_new = &refuse_unconstructed_storage<T>;
}

// Every instance of the module shares one layout, so the interpreter would
// let one be relabelled as any other class of the module (`obj.__class__ =
// Other`), whose members then read its storage as theirs. `cls` takes a
// `__class__` that refuses a class over another kind of storage; a Python
// class over the same one is left to the interpreter's own rule.
void refuse_class_change(pybind11::handle cls);

// Whether `object` is a module instance that no constructor ran on. Objects
// the module hands out by reference have no holder of their own but are
// registered like every constructed one; raw storage from __new__ is not.
bool never_constructed(pybind11::handle object);
// Throws TypeError when `object` is such storage (checked_class.cpp).
void check_constructed(pybind11::handle object);

template <class P>
constexpr bool is_python_self =
    std::is_same_v<std::decay_t<P>, pybind11::object> || std::is_same_v<std::decay_t<P>, pybind11::handle>;

// A member that takes the object as a Python object: checked the same way.
template <bool CheckArgs, class F, class R, class P0, class... A>
auto wrap_python_self(const char* name, F f, std::tuple<P0, A...>*) {
    return [name, f = std::move(f)](P0 self, A... a) -> R {
        check_constructed(self);
        if constexpr (CheckArgs) check_all<A...>(name, 1, a...);
        return f(std::forward<P0>(self), std::forward<A>(a)...);
    };
}

template <class T, class R, class... P>
constexpr bool first_is_python_self(std::tuple<P...>*) {
    if constexpr (sizeof...(P) == 0) {
        return false;
    } else {
        return is_python_self<std::tuple_element_t<0, std::tuple<P...>>>;
    }
}

template <class T, class P>
constexpr bool is_self_param() {
    if constexpr (!std::is_reference_v<P> && !std::is_pointer_v<P>) {
        return false;
    } else {
        using B = std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<P>>>;
        return std::is_class_v<B> && std::is_base_of_v<B, T>;
    }
}

template <class T, class P>
using self_ptr = Constructed<
    std::conditional_t<std::is_const_v<std::remove_pointer_t<std::remove_reference_t<P>>>, const T, T>>;

// A callable whose first parameter is the object: the same callable with the
// object as a checked pointer (and the other arguments checked when asked).
template <bool CheckArgs, class T, class F, class R, class P0, class... A>
auto wrap_self(const char* name, F f, std::tuple<P0, A...>*) {
    return [name, f = std::move(f)](self_ptr<T, P0> self, A... a) -> R {
        if constexpr (CheckArgs) check_all<A...>(name, 1, a...);
        if constexpr (std::is_pointer_v<P0>) {
            return f(self.ptr, std::forward<A>(a)...);
        } else {
            return f(*self.ptr, std::forward<A>(a)...);
        }
    };
}

template <class M>
struct member_sig {
    static constexpr bool known = false;
};
#define ZENDRI_MEMBER_SIG(QUAL, CONST)                    \
    template <class R, class C, class... A>               \
    struct member_sig<R (C::*)(A...) QUAL> {              \
        static constexpr bool known = true;               \
        static constexpr bool is_const = CONST;           \
        using ret = R;                                    \
        using args = std::tuple<A...>;                    \
    };
ZENDRI_MEMBER_SIG(, false)
ZENDRI_MEMBER_SIG(const, true)
ZENDRI_MEMBER_SIG(noexcept, false)
ZENDRI_MEMBER_SIG(const noexcept, true)
#undef ZENDRI_MEMBER_SIG

template <bool CheckArgs, class T, class M, class R, bool Const, class... A>
auto wrap_member_self(const char* name, M f, std::tuple<A...>*) {
    using Self = Constructed<std::conditional_t<Const, const T, T>>;
    return [name, f](Self self, A... a) -> R {
        if constexpr (CheckArgs) check_all<A...>(name, 1, a...);
        return (self.ptr->*f)(std::forward<A>(a)...);
    };
}

template <class F>
struct free_sig {
    static constexpr bool known = false;
};
template <class R, class... A>
struct free_sig<R (*)(A...)> {
    static constexpr bool known = true;
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class... A>
struct free_sig<R (*)(A...) noexcept> : free_sig<R (*)(A...)> {};

template <class T, class R, class... P>
constexpr bool first_is_self(std::tuple<P...>*) {
    if constexpr (sizeof...(P) == 0) {
        return false;
    } else {
        return is_self_param<T, std::tuple_element_t<0, std::tuple<P...>>>();
    }
}

// A member of class T (a method, a property's getter or setter): the object
// checked first, then (when asked) the arguments. Callables whose first
// parameter is not the object (constructors, generic lambdas) keep only the
// argument check.
template <bool CheckArgs, class T, class F>
auto checked_method(const char* name, F f) {
    if constexpr (member_sig<F>::known) {
        using S = member_sig<F>;
        return wrap_member_self<CheckArgs, T, F, typename S::ret, S::is_const>(
            name, f, static_cast<typename S::args*>(nullptr));
    } else if constexpr (free_sig<F>::known || functor_sig<F>::known) {
        using S = std::conditional_t<free_sig<F>::known, free_sig<F>, functor_sig<F>>;
        if constexpr (first_is_self<T, void>(static_cast<typename S::args*>(nullptr))) {
            return wrap_self<CheckArgs, T, F, typename S::ret>(name, std::move(f),
                                                               static_cast<typename S::args*>(nullptr));
        } else if constexpr (first_is_python_self<T, void>(static_cast<typename S::args*>(nullptr))) {
            return wrap_python_self<CheckArgs, F, typename S::ret>(name, std::move(f),
                                                                   static_cast<typename S::args*>(nullptr));
        } else if constexpr (CheckArgs) {
            return wrapper<T, F>::make(name, std::move(f), true);
        } else {
            return f;
        }
    } else {
        return f;
    }
}

// A member declared locked runs its whole body with its owner's control
// mutex held: the engine's own, or the engine's a handed-out object belongs
// to, or for an object no engine owns the host graph's that holds it or the
// object's own (never none). The owner is found by an overload
// `thread_rule_owner(const T&)` beside the class (argument-dependent
// lookup). A change of a node then passes the holder check: `member` names
// it, null for a read or an object no stream or render plays.
// An object and how to look its owner up: the hold looks again once it has
// waited, since the owner may have changed meanwhile.
struct OwnerOf {
    const void* object;
    ControlMutex* (*look_up)(const void* object);
};

template <class T>
ControlMutex* look_up_owner(const void* object) {
    return thread_rule_owner(*static_cast<const T*>(object));
}

class OwnerHold {
public:
    // Out of line (checked_class.cpp): one copy for every locked member.
    OwnerHold(OwnerOf owner, const char* member, MemberAccess access);
    ~OwnerHold();
    // The quiet scope ends after the mutex is given back (members go after
    // the body), so what it held back runs holding nothing.
    OwnerHold(const OwnerHold&) = delete;
    OwnerHold& operator=(const OwnerHold&) = delete;

private:
    ControlMutex* mutex_ = nullptr;
    // A host graph's mutex may go with its graph while this waits for it.
    std::shared_ptr<ObjectMutex> keep_;
    int callers_before_ = 0;
    std::optional<zendri::bindings::PythonQuietHold> quiet_;
};

// A locked body takes engine values: an argument pybind11 hands over as a
// Python object would be read inside the hold, running the caller's Python
// (a `get`, an `__index__`, an `__array__`) there. Convert it beforehand (a
// caster, a C++ parameter type). Bytes, text, a numpy array (converted by
// its caster) and frames taken as they are (`FloatFramesArg`, whose buffer
// is only asked for) are only read, a kept object (`KeptObject`) only stored.
template <class A>
constexpr bool python_free_argument() {
    using D = std::remove_cv_t<std::remove_reference_t<A>>;
    if constexpr (!std::is_base_of_v<pybind11::handle, D>) {
        return true;
    } else {
        return std::is_same_v<D, pybind11::bytes> || std::is_same_v<D, pybind11::str> ||
               std::is_base_of_v<pybind11::array, D> || std::is_same_v<D, zendri::bindings::FloatFramesArg>;
    }
}

// The name and access a locked member passes to its hold.
struct HoldRule {
    const char* member = nullptr;  // a member_label; null: no holder check
    MemberAccess access = MemberAccess::Read;
    const char* checked_member() const { return member; }
};

template <class P>
struct is_constructed : std::false_type {};
template <class T>
struct is_constructed<Constructed<T>> : std::true_type {};

// An argument whose conversion may run the caller's Python before the body
// (a number's __float__ or __index__, a sequence's __len__ and __getitem__,
// an array's __array__, a row's get()) converts through `Parked`: a thread
// CPython ends there at exit parks for good instead of unwinding through
// pybind11's dispatcher, which holds the call's Python objects and would drop
// them without the lock. Every registration path adds it by the parameter
// types (`parking_conversions`), so a member never converts such an argument
// outside it. Plain Python objects, text and the module's own classes
// convert without running Python and pass as they are.
template <class A>
struct Parked {
    pybind11::detail::make_caster<A>* caster;
};

template <class A>
constexpr bool converts_without_python() {
    using D = std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<A>>>;
    using C = pybind11::detail::make_caster<A>;
    // *args and **kwargs are found by their own types; any other Python
    // type's check may run Python (an iterable's __iter__, an array's forced
    // conversion).
    return std::is_same_v<D, pybind11::handle> || std::is_same_v<D, pybind11::object> ||
           std::is_same_v<D, pybind11::args> || std::is_same_v<D, pybind11::kwargs> ||
           std::is_same_v<D, std::string> || std::is_same_v<D, char> ||
           std::is_same_v<D, pybind11::detail::value_and_holder> || is_constructed<D>::value ||
           std::is_base_of_v<pybind11::detail::type_caster_generic, C>;
}

// A holder parameter (`std::shared_ptr<T>` of a module class): pybind11's
// own holder caster throws its internal cast_error (a RuntimeError) for an
// instance no constructor ran on, while the arguments load, before any
// check could look. It loads through `Held`, which lets such an instance
// through marked, so the outermost layer refuses it (`check_one`) with the
// rule's TypeError before the member's own layers run.
template <class A>
struct Held {
    pybind11::detail::make_caster<A>* caster;
    bool unconstructed;
};

template <class A>
struct holder_param : std::false_type {};
template <class T>
struct holder_param<std::shared_ptr<T>> : std::bool_constant<std::is_class_v<T>> {};
template <class A>
constexpr bool is_holder_param = holder_param<std::remove_cv_t<std::remove_reference_t<A>>>::value;

template <class A>
using parked_t =
    std::conditional_t<is_holder_param<A>, Held<A>, std::conditional_t<converts_without_python<A>(), A, Parked<A>>>;

template <class A, class P>
decltype(auto) unparked(P& p) {
    if constexpr (std::is_same_v<P, Parked<A>> || std::is_same_v<P, Held<A>>) {
        return pybind11::detail::cast_op<A>(std::move(*p.caster));
    } else {
        return std::forward<A>(p);
    }
}

template <class A>
void check_one(const char* name, int index, const Held<A>& v) {
    using T = typename std::remove_cv_t<std::remove_reference_t<A>>::element_type;
    if (v.unconstructed) refuse_never_constructed_argument(typeid(T), name, index);
}

// The holder parameters among a parked call's: the rest are checked by the
// member's own layers (check_all), which see them converted.
template <class A, class P>
void check_if_held(const char* name, int index, const P& p) {
    if constexpr (std::is_same_v<P, Held<A>>) check_one(name, index, p);
}

template <class R, class F, class... A>
auto parked_call(F f, const char* name, int first, std::tuple<A...>*) {
    if constexpr (((converts_without_python<A>() && !is_holder_param<A>) && ...)) {
        return f;
    } else {
        return [f = std::move(f), name, first](parked_t<A>... a) -> R {
            int index = first;
            (check_if_held<A>(name, index++, a), ...);
            return f(unparked<A>(a)...);
        };
    }
}

// `f` with every argument that may run Python converted through `Parked`,
// and every holder parameter loaded through `Held`. `name` and `first` as
// for check_all: the Python position of `f`'s first parameter.
template <class F>
auto parking_conversions(F f, const char* name, int first) {
    static_assert(!member_sig<F>::known, "a member function reaches here as a callable taking its object");
    if constexpr (free_sig<F>::known) {
        return parked_call<typename free_sig<F>::ret>(f, name, first,
                                                      static_cast<typename free_sig<F>::args*>(nullptr));
    } else if constexpr (functor_sig<F>::known) {
        return parked_call<typename functor_sig<F>::ret>(std::move(f), name, first,
                                                         static_cast<typename functor_sig<F>::args*>(nullptr));
    } else {
        return f;  // a made cpp_function: converted as its own registration said
    }
}

// The callable a method, a property's accessor or a constructor registers
// (its first parameter is the object, or a constructor's own: position 0).
template <bool CheckArgs, class T, class F>
auto method_of(const char* name, F f) {
    return parking_conversions(checked_method<CheckArgs, T>(name, std::move(f)), name, 0);
}

template <class T, class P>
OwnerOf owner_of(P&& self) {
    if constexpr (is_constructed<std::decay_t<P>>::value) {
        return {static_cast<const T*>(self.ptr), &look_up_owner<T>};
    } else if constexpr (std::is_pointer_v<std::decay_t<P>>) {
        return {static_cast<const T*>(self), &look_up_owner<T>};
    } else if constexpr (is_python_self<P>) {
        // The body may run without the interpreter lock: take it to look.
        zendri::bindings::HeldLock held;
        if (!held) throw std::runtime_error("the interpreter is shutting down");
        return {self.template cast<const T*>(), &look_up_owner<T>};
    } else {
        return {std::addressof(static_cast<const T&>(self)), &look_up_owner<T>};
    }
}

template <class T, class F, class R, class P0, class... A>
auto hold_owner_call(F f, HoldRule rule, std::tuple<P0, A...>*) {
    static_assert((python_free_argument<A>() && ...), "a locked member takes engine values, not Python objects");
    return [f = std::move(f), rule = std::move(rule)](P0 self, A... a) -> R {
        OwnerHold hold(owner_of<T>(self), rule.checked_member(), rule.access);
        return f(std::forward<P0>(self), std::forward<A>(a)...);
    };
}

template <class T, class M, class R, bool Const, class... A>
auto hold_owner_member(M f, HoldRule rule, std::tuple<A...>*) {
    static_assert((python_free_argument<A>() && ...), "a locked member takes engine values, not Python objects");
    using Self = std::conditional_t<Const, const T, T>;
    return [f, rule = std::move(rule)](Self& self, A... a) -> R {
        OwnerHold hold(owner_of<T>(self), rule.checked_member(), rule.access);
        return (self.*f)(std::forward<A>(a)...);
    };
}

template <class>
constexpr bool unsupported_locked_callable = false;

template <class... P>
constexpr bool first_is_constructed(std::tuple<P...>*) {
    if constexpr (sizeof...(P) == 0) {
        return false;
    } else {
        return is_constructed<std::decay_t<std::tuple_element_t<0, std::tuple<P...>>>>::value;
    }
}

// `f` with the same parameters, run under its object's owner mutex.
template <class T, class F>
auto hold_owner(F f, HoldRule rule = {}) {
    if constexpr (member_sig<F>::known) {
        using S = member_sig<F>;
        return hold_owner_member<T, F, typename S::ret, S::is_const>(f, std::move(rule),
                                                                     static_cast<typename S::args*>(nullptr));
    } else if constexpr (free_sig<F>::known || functor_sig<F>::known) {
        using S = std::conditional_t<free_sig<F>::known, free_sig<F>, functor_sig<F>>;
        static_assert(first_is_self<T, void>(static_cast<typename S::args*>(nullptr)) ||
                          first_is_python_self<T, void>(static_cast<typename S::args*>(nullptr)) ||
                          first_is_constructed(static_cast<typename S::args*>(nullptr)),
                      "a locked member takes its object first");
        return hold_owner_call<T, F, typename S::ret>(std::move(f), std::move(rule),
                                                      static_cast<typename S::args*>(nullptr));
    } else {
        static_assert(unsupported_locked_callable<F>, "a locked member needs a callable with a known signature");
        return f;
    }
}

// Whether the module knows who owns an A: a `thread_rule_owner` overload.
template <class A, class = void>
struct has_thread_rule_owner : std::false_type {};
template <class A>
struct has_thread_rule_owner<
    A, std::void_t<decltype(thread_rule_owner(std::declval<const std::remove_cv_t<std::remove_reference_t<A>>&>()))>>
    : std::true_type {};

template <class A>
void hold_if_owned(std::optional<OwnerHold>& hold, const A& a) {
    using D = std::remove_cv_t<std::remove_reference_t<A>>;
    if constexpr (has_thread_rule_owner<D>::value) hold.emplace(OwnerOf{std::addressof(a), &look_up_owner<D>}, nullptr, MemberAccess::Read);
}

template <class R, class F, class... A>
auto hold_argument_owner_call(F f, std::tuple<A...>*) {
    static_assert((python_free_argument<A>() && ...), "a locked member takes engine values, not Python objects");
    static_assert((int{has_thread_rule_owner<std::remove_cv_t<std::remove_reference_t<A>>>::value} + ... + 0) == 1,
                  "a member holds the owner of exactly one object it is handed");
    return [f = std::move(f)](A... a) -> R {
        std::optional<OwnerHold> hold;
        (hold_if_owned(hold, a), ...);
        return f(std::forward<A>(a)...);
    };
}

// `f` (a callable taking the value object first) run under the owner of the
// one module object it is handed.
template <class F>
auto hold_argument_owner(F f) {
    static_assert(functor_sig<F>::known || free_sig<F>::known, "a member holding its argument's owner needs a known signature");
    using S = std::conditional_t<free_sig<F>::known, free_sig<F>, functor_sig<F>>;
    return hold_argument_owner_call<typename S::ret>(std::move(f), static_cast<typename S::args*>(nullptr));
}

}  // namespace checked_detail

// How a member of the engine, and of what it hands out, stands against other
// threads. Every such member declares one where it is registered (the first
// argument after its name); the import refuses a member that did not
// (engine/module/member_thread_rules.cpp).
//   locked:    holds the owner's control mutex for its whole body; a method
//              or setter of a node is a change and passes the holder check;
//   locked_queued: the same for a change the body hands to the audio thread
//              through the engine's queue or ring (a render still refuses it);
//   locked_routed: the same for a change the body makes through the engine's
//              own command or guard, which refuses or queues it itself;
//   locked_read: the same for a method that only reads (getters are reads);
//   lock_free: by design: it touches only what the lock-free table lists.
//   holds_argument_owner: a member of a value class handed a module object
//              another thread may own (an engine's tempo map): it runs under
//              that object's owner, as the object's own reads do. The import
//              refuses a value class member handed such an object without it.
// A class whose every member runs whole under the interpreter lock and
// touches only its own object and its arguments, which no engine, stream,
// render or thread outside the interpreter reads (a record, a report, a
// Python-made value, an enum), declares that once for the class instead:
// `Class<T>(scope, "Name", value_class)`; every Enum is one.
enum class ThreadRule { Locked, LockFree, Value };
struct LockedTag {
    MemberAccess access;
};
struct LockFreeTag {};
inline constexpr LockedTag locked{MemberAccess::Change};
inline constexpr LockedTag locked_queued{MemberAccess::Queued};
inline constexpr LockedTag locked_routed{MemberAccess::Routed};
inline constexpr LockedTag locked_read{MemberAccess::Read};
inline constexpr LockFreeTag lock_free{};
struct ArgumentOwnerTag {};
inline constexpr ArgumentOwnerTag holds_argument_owner{};
struct ValueClassTag {};
inline constexpr ValueClassTag value_class{};

// "Class.member" (the class's qualified name) -> its declared rule.
inline std::map<std::string, ThreadRule>& declared_thread_rules() {
    static std::map<std::string, ThreadRule> rules;
    return rules;
}

inline void declare_thread_rule(const std::string& member, ThreadRule rule) {
    auto [at, added] = declared_thread_rules().emplace(member, rule);
    if (!added && at->second != rule)
        throw std::logic_error(member + " is declared under two thread rules");
}

// A class's own declaration for all its members, kept as "Class.*".
inline void declare_value_class(pybind11::handle cls) {
    declare_thread_rule(std::string(pybind11::str(cls.attr("__qualname__"))) + ".*", ThreadRule::Value);
}

// `f` as registered under `name` on class T (void: a module function).
template <class T, class F>
auto checked(std::string name, F&& f, bool method = true) {
    const char* label = checked_detail::member_label(std::move(name));
    return checked_detail::parking_conversions(
        checked_detail::wrapper<T, std::decay_t<F>>::make(label, std::forward<F>(f), method), label, method ? 0 : 1);
}

// py::class_ with the check on every registration path that takes a callable
// or a field. Every override returns this type, so chains stay checked.
template <class T, class... Options>
class Class : public pybind11::class_<T, Options...> {
    using Base = pybind11::class_<T, Options...>;

    const char* qualified(const char* name) const {
        return checked_detail::member_label(std::string(pybind11::str(this->attr("__name__"))) + "." + name);
    }
    void declare(const char* name, ThreadRule rule) {
        declare_thread_rule(std::string(pybind11::str(this->attr("__qualname__"))) + "." + name, rule);
    }
    // Whatever an engine hands out (its nodes, graph, tempo map, transport,
    // scheduler) is what its stream plays and its renders read: every change
    // of one passes the holder check, which lets through objects no engine
    // owns. An engine member keeps its own guard.
    checked_detail::HoldRule hold_rule(const char* name, MemberAccess access) const {
        if (access == MemberAccess::Read || access == MemberAccess::Routed || std::is_same_v<T, AudioEngine>)
            return {};
        return {checked_detail::member_label(std::string(pybind11::str(this->attr("__qualname__"))) + "." + name),
                access};
    }

public:
    using Base::Base;
    template <class... Extra>
    Class(pybind11::handle scope, const char* name, ValueClassTag, const Extra&... extra)
        : Base(scope, name, extra...) {
        refuse_unconstructed_storage_reads();
        checked_detail::refuse_class_change(*this);
        declare_value_class(*this);
    }
    template <class... Extra>
    Class(pybind11::handle scope, const char* name, const Extra&... extra) : Base(scope, name, extra...) {
        refuse_unconstructed_storage_reads();
        checked_detail::refuse_class_change(*this);
    }

    // The same registrations with the member's thread rule declared.
    template <class Func, class... Extra>
    Class& def(const char* name, LockedTag tag, Func&& f, const Extra&... extra) {
        declare(name, ThreadRule::Locked);
        return def(name, checked_detail::hold_owner<T>(std::decay_t<Func>(std::forward<Func>(f)), hold_rule(name, tag.access)),
                   extra...);
    }
    template <class Func, class... Extra>
    Class& def(const char* name, ArgumentOwnerTag, Func&& f, const Extra&... extra) {
        declare(name, ThreadRule::Locked);
        return def(name, checked_detail::hold_argument_owner(std::decay_t<Func>(std::forward<Func>(f))), extra...);
    }
    template <class Func, class... Extra>
    Class& def(const char* name, LockFreeTag, Func&& f, const Extra&... extra) {
        declare(name, ThreadRule::LockFree);
        return def(name, std::forward<Func>(f), extra...);
    }
    template <class Func, class... Extra>
    Class& def_unchecked(const char* name, LockedTag tag, Func&& f, const Extra&... extra) {
        declare(name, ThreadRule::Locked);
        return def_unchecked(name,
                             checked_detail::hold_owner<T>(std::decay_t<Func>(std::forward<Func>(f)),
                                                           hold_rule(name, tag.access)),
                             extra...);
    }
    template <class Func, class... Extra>
    Class& def_static(const char* name, LockFreeTag, Func&& f, const Extra&... extra) {
        declare(name, ThreadRule::LockFree);
        return def_static(name, std::forward<Func>(f), extra...);
    }
    template <class Getter, class Setter, class... Extra>
    Class& def_property(const char* name, LockedTag tag, const Getter& fget, const Setter& fset,
                        const Extra&... extra) {
        declare(name, ThreadRule::Locked);
        static_assert(!std::is_base_of_v<pybind11::cpp_function, Getter> &&
                          !std::is_base_of_v<pybind11::cpp_function, Setter>,
                      "a locked property takes plain callables");
        // A setter is a change by construction.
        const MemberAccess set_access = tag.access == MemberAccess::Read ? MemberAccess::Change : tag.access;
        if constexpr (std::is_same_v<Setter, std::nullptr_t>) {
            return def_property(name, checked_detail::hold_owner<T>(fget, {}), fset, extra...);
        } else {
            return def_property(name, checked_detail::hold_owner<T>(fget, {}),
                                checked_detail::hold_owner<T>(fset, hold_rule(name, set_access)), extra...);
        }
    }
    template <class Getter, class Setter, class... Extra>
    Class& def_property(const char* name, LockFreeTag, const Getter& fget, const Setter& fset,
                        const Extra&... extra) {
        declare(name, ThreadRule::LockFree);
        return def_property(name, fget, fset, extra...);
    }
    // A getter already made a cpp_function holds the owner itself
    // (checked_detail::hold_owner around its callable).
    template <class Getter, class... Extra>
    Class& def_property_readonly(const char* name, LockedTag, const Getter& fget, const Extra&... extra) {
        declare(name, ThreadRule::Locked);
        if constexpr (std::is_base_of_v<pybind11::cpp_function, Getter>) {
            return def_property_readonly(name, fget, extra...);
        } else {
            return def_property_readonly(name, checked_detail::hold_owner<T>(fget, {}), extra...);
        }
    }
    template <class Getter, class... Extra>
    Class& def_property_readonly(const char* name, LockFreeTag, const Getter& fget, const Extra&... extra) {
        declare(name, ThreadRule::LockFree);
        return def_property_readonly(name, fget, extra...);
    }
    template <class Getter, class... Extra>
    Class& def_property_readonly_static(const char* name, LockFreeTag, const Getter& fget,
                                        const Extra&... extra) {
        declare(name, ThreadRule::LockFree);
        Base::def_property_readonly_static(name, fget, extra...);
        return *this;
    }

    template <class Func, class... Extra>
    Class& def(const char* name, Func&& f, const Extra&... extra) {
        Base::def(name, checked_detail::method_of<true, T, std::decay_t<Func>>(qualified(name), std::forward<Func>(f)),
                  extra...);
        return *this;
    }
    // For the few members whose own refusal of a non-finite value is their
    // documented result (a False return, their own message): arguments
    // unchecked, the object still checked.
    template <class Func, class... Extra>
    Class& def_unchecked(const char* name, Func&& f, const Extra&... extra) {
        Base::def(name, checked_detail::method_of<false, T, std::decay_t<Func>>(qualified(name), std::forward<Func>(f)),
                  extra...);
        return *this;
    }
    // Constructors, factories and operators: pybind11 turns each into a
    // named def on the class it is given, here this one, so they are checked too.
    template <class Init, class... Extra,
              std::enable_if_t<!std::is_convertible_v<Init, const char*>, int> = 0>
    Class& def(Init&& init, const Extra&... extra) {
        // A new object: no other thread can reach it before it exists. A
        // value class's declaration covers its constructor already.
        const std::string cls(pybind11::str(this->attr("__qualname__")));
        if (!declared_thread_rules().count(cls + ".*")) declare("__init__", ThreadRule::LockFree);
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
            Base::def_property(name, getter(name, fget), fset, extra...);
        } else {
            Base::def_property(name, getter(name, fget),
                               checked_detail::method_of<true, T, Setter>(qualified(name), fset), extra...);
        }
        return *this;
    }
    template <class C, class D, class... Extra>
    Class& def_readwrite(const char* name, D C::*pm, const Extra&... extra) {
        pybind11::cpp_function fget(
            [pm](checked_detail::Constructed<const T> c) -> const D& { return c.ptr->*pm; },
            pybind11::is_method(*this));
        pybind11::cpp_function fset(
            checked_detail::parking_conversions(
                [pm, label = qualified(name)](checked_detail::Constructed<T> c, const D& value) {
                    if constexpr (checked_detail::is_checked<D>) checked_detail::check_all(label, 1, value);
                    c.ptr->*pm = value;
                },
                qualified(name), 0),
            pybind11::is_method(*this));
        Base::def_property(name, fget, fset, pybind11::return_value_policy::reference_internal, extra...);
        return *this;
    }
    template <class C, class D, class... Extra>
    Class& def_readonly(const char* name, const D C::*pm, const Extra&... extra) {
        pybind11::cpp_function fget(
            [pm](checked_detail::Constructed<const T> c) -> const D& { return c.ptr->*pm; },
            pybind11::is_method(*this));
        Base::def_property_readonly(name, fget, pybind11::return_value_policy::reference_internal, extra...);
        return *this;
    }
    template <class Getter, class... Extra>
    Class& def_property_readonly(const char* name, const Getter& fget, const Extra&... extra) {
        Base::def_property_readonly(name, getter(name, fget), extra...);
        return *this;
    }
    template <class... Args,
              std::enable_if_t<!(std::is_same_v<std::decay_t<Args>, LockFreeTag> || ...), int> = 0>
    Class& def_property_readonly_static(Args&&... args) {
        Base::def_property_readonly_static(std::forward<Args>(args)...);
        return *this;
    }

private:
    static void refuse_unconstructed_storage_reads() { checked_detail::refuse_unconstructed_storage_reads<T>(); }
    template <class Getter>
    auto getter(const char* name, const Getter& fget) {
        if constexpr (std::is_base_of_v<pybind11::cpp_function, Getter> || std::is_same_v<Getter, std::nullptr_t>) {
            return fget;
        } else {
            return checked_detail::method_of<false, T, Getter>(qualified(name), fget);
        }
    }
};

// A module function with the same check.
template <class Func, class... Extra>
pybind11::module_& def_checked(pybind11::module_& m, const char* name, Func&& f, const Extra&... extra) {
    return m.def(name, checked<void>(name, std::forward<Func>(f), false), extra...);
}

// py::enum_ whose readers refuse an instance no constructor ran on. Its
// name, repr, str, hash, comparisons and pickled state all read the number
// through __int__, so checking __int__, __index__ and `value` covers them.
template <class T>
class Enum : public pybind11::enum_<T> {
    using Base = pybind11::enum_<T>;
    using Scalar = typename Base::Scalar;

public:
    template <class... Extra>
    Enum(const pybind11::handle& scope, const char* name, const Extra&... extra)
        : Base(scope, name, extra...), scope_(scope) {
        checked_detail::refuse_unconstructed_storage_reads<T>();
        checked_detail::refuse_class_change(*this);
        declare_value_class(*this);
        pickle_enum_by_value(*this);
        auto number = [](pybind11::handle self) {
            checked_detail::check_constructed(self);
            return static_cast<Scalar>(pybind11::cast<T>(self));
        };
        for (const char* dunder : {"__int__", "__index__"})
            pybind11::setattr(*this, dunder,
                              pybind11::cpp_function(number, pybind11::name(dunder), pybind11::is_method(*this)));
        this->def_property_readonly("value", number);
    }
    Enum& value(const char* name, T v, const char* doc = nullptr) {
        Base::value(name, v, doc);
        return *this;
    }
    // Each value also named in the scope, but never over a class already
    // registered there under the same name (EventType.TempoChange and the
    // class TempoChange): the value stays reachable through its enum.
    Enum& export_values() {
        const pybind11::dict entries = this->attr("__entries");
        for (auto [name, entry] : entries) {
            if (pybind11::hasattr(scope_, name) && PyType_Check(scope_.attr(name).ptr())) continue;
            scope_.attr(name) = entry[pybind11::int_(0)];
        }
        return *this;
    }

private:
    pybind11::handle scope_;
};

}  // namespace zendri::module

namespace pybind11::detail {

// The object of a member, refused when pybind11 would hand over storage no
// constructor ever ran on (its holder was never made).
template <class T>
struct type_caster<zendri::module::checked_detail::Constructed<T>> {
    using Value = zendri::module::checked_detail::Constructed<T>;
    using Inner = make_caster<std::remove_const_t<T>>;
    PYBIND11_TYPE_CASTER(Value, Inner::name);

    bool load(handle src, bool convert) {
        Inner inner;
        if (!inner.load(src, convert)) return false;
        zendri::module::checked_detail::check_constructed(src);
        value.ptr = static_cast<T*>(cast_op<std::remove_const_t<T>*>(inner));
        return true;
    }
    static handle cast(const Value&, return_value_policy, handle) { return none().release(); }
};

// An argument that may run the caller's Python, loaded by its own caster
// inside the parking rule (checked_detail::Parked).
template <class A>
struct type_caster<zendri::module::checked_detail::Parked<A>> {
    using Value = zendri::module::checked_detail::Parked<A>;
    make_caster<A> inner;
    static constexpr auto name = make_caster<A>::name;

    bool load(handle src, bool convert) {
        return zendri::bindings::parking_if_ended([&] { return inner.load(src, convert); });
    }
    template <class>
    using cast_op_type = Value;
    operator Value() { return {&inner}; }
};

// A holder parameter: an instance of its class no constructor ran on is
// let through marked (checked_detail::Held), not thrown at as pybind11's
// holder caster would; anything else loads as the holder caster loads it.
template <class A>
struct type_caster<zendri::module::checked_detail::Held<A>> {
    using Value = zendri::module::checked_detail::Held<A>;
    using Element = typename std::remove_cv_t<std::remove_reference_t<A>>::element_type;
    make_caster<A> inner;
    bool unconstructed = false;
    static constexpr auto name = make_caster<A>::name;

    bool load(handle src, bool convert) {
        const type_info* info = get_type_info(typeid(Element));
        // A subtype test runs no Python (no __instancecheck__).
        if (info && src && PyType_IsSubtype(Py_TYPE(src.ptr()), info->type) &&
            zendri::module::checked_detail::never_constructed(src)) {
            unconstructed = true;
            return true;
        }
        return inner.load(src, convert);
    }
    template <class>
    using cast_op_type = Value;
    operator Value() { return {&inner, unconstructed}; }
};

}  // namespace pybind11::detail
