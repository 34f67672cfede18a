/*
 * Turns a status number into fixed text for the editor; every result, including the fallback for
 * unlisted numbers, is a string literal, so it is never null and callers must not free it.
 */
#include "eq/runtime/records.h"

namespace zendri::eq {

const char* status_text(uint32_t status) noexcept {
    switch (status) {
        case ZEQ_STATUS_APPLIED: return "Applied";
        case ZEQ_STATUS_QUEUED: return "Waiting for audio";
        case ZEQ_STATUS_INVALID: return "Invalid value. Previous value retained.";
        case ZEQ_STATUS_CAPACITY: return "Capacity reached";
        case ZEQ_STATUS_BUSY: return "Another edit is settling. Try again.";
        case ZEQ_STATUS_STALE: return "State changed. Try again.";
        case ZEQ_STATUS_UNAVAILABLE: return "Unavailable";
        default: return "Command unavailable";  // 3, 7 and everything above 8
    }
}

}  // namespace zendri::eq
