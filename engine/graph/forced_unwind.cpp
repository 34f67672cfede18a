/*
 * Runs a body and sorts its exceptions; the forced unwind clause must come first, since `catch
 * (...)` would also match it.
 */
#include "engine/graph/forced_unwind.h"

#include <cxxabi.h>

namespace zendri::forced_unwind_detail {

__attribute__((no_sanitize("null"))) void run(const Calls& calls) {
    try {
        calls.body(calls.context);
    } catch (abi::__forced_unwind&) {
        calls.ending(calls.context);
        throw;
    } catch (...) {
        calls.failed(calls.context);
    }
}

}  // namespace zendri::forced_unwind_detail
