// A plug-in's thread-local state in its smallest form: a library, loaded with
// dlopen, whose thread_local lives in a block the C library allocates from
// the heap on a thread's first touch, and holds heap memory of its own.
#include <string>

namespace {
thread_local std::string* t_held = nullptr;
}  // namespace

// Touches the thread's block (allocating it on the first call) and answers
// where it is.
extern "C" __attribute__((visibility("default"))) void* zendri_tls_probe_hold() {
  if (!t_held) t_held = new std::string(100, 'x');
  return &t_held;
}
