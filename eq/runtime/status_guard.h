#pragma once
// Operations behind the EQ's flat interface that may allocate answer with a
// status instead of an exception.
#include <new>

#include "eq/runtime/records.h"

namespace zendri::eq {

// Runs `f` (which returns a status): memory exhaustion is a capacity refusal
// and anything else thrown an invalid request; nothing thrown leaves.
template <typename F>
ZEQ_Status guarded_status(F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return ZEQ_STATUS_CAPACITY;
    } catch (...) {
        return ZEQ_STATUS_INVALID;
    }
}

}  // namespace zendri::eq
