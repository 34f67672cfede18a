#pragma once
// A thread being ended (pthread_exit, cancellation, CPython ending a thread
// that comes back in after shutdown began) unwinds with a forced unwind. It
// must travel on: a `catch (...)` that keeps or swallows it aborts the
// process ("exception not rethrown").
//
// Every catch of it in the engine is the one out-of-line function behind
// `passing_forced_unwind`. The unwind carries no exception object, so the
// handler's reference is bound to nothing, the runtime's own idiom; sanitizer
// builds check reference bindings for null and would stop there. The check
// is off for that function alone (the attribute does not reach a template's
// instantiations): the bodies and handlers it calls keep theirs.
#include <optional>
#include <type_traits>

namespace zendri {

struct NothingOnUnwind {
    void operator()() const {}
};

namespace forced_unwind_detail {
struct Calls {
    void (*body)(void*);
    void (*failed)(void*);
    void (*ending)(void*);
    void* context;
};
void run(const Calls& calls);
}  // namespace forced_unwind_detail

// Runs `body()` and gives its result. A forced unwind runs `ending()` (give
// back what the thread holds) and goes on. Any other exception goes to
// `failed()`, called inside the handler (so `std::current_exception()` and
// `throw;` see it), whose result stands for the body's.
template <class Body, class Failed, class Ending = NothingOnUnwind>
auto passing_forced_unwind(Body&& body, Failed&& failed, Ending&& ending = {}) -> decltype(body()) {
    using R = decltype(body());
    struct Context {
        std::remove_reference_t<Body>& body;
        std::remove_reference_t<Failed>& failed;
        std::remove_reference_t<Ending>& ending;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    } context{body, failed, ending};
    forced_unwind_detail::run({[](void* c) {
                                   auto& x = *static_cast<Context*>(c);
                                   if constexpr (std::is_void_v<R>) x.body();
                                   else x.result.emplace(x.body());
                               },
                               [](void* c) {
                                   auto& x = *static_cast<Context*>(c);
                                   if constexpr (std::is_void_v<R>) x.failed();
                                   else x.result.emplace(x.failed());
                               },
                               [](void* c) { static_cast<Context*>(c)->ending(); }, &context});
    if constexpr (!std::is_void_v<R>) return std::move(*context.result);
}

}  // namespace zendri
