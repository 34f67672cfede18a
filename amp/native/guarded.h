// The error-reply convention of the control entries: no exception crosses
// the flat interface; a refusal's text becomes the instance's reply.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "amp/native/instance.h"

namespace zendri::amp::native {

// Exhausted memory → 4; a standard exception → {"error":text} as the reply
// and 6, or 4 when memory runs out making that reply (the reply then still
// holds an earlier answer, not to be read as this refusal's); anything
// else → 8.
template <class Body>
std::uint32_t guarded(Instance& instance, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ZENDRI_AMP_EXHAUSTED;
  } catch (const std::exception& e) {
    try {
      set_error_reply(instance, reply_error_text(e));
    } catch (const std::bad_alloc&) {
      return ZENDRI_AMP_EXHAUSTED;
    } catch (...) {
    }
    return ZENDRI_AMP_REFUSED;
  } catch (...) {
    return ZENDRI_AMP_INTERNAL;
  }
}

}  // namespace zendri::amp::native
