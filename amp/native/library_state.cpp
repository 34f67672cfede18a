// The process-wide capture library and its lock, made when the runtime
// library is loaded and released when it is unloaded.
#include "amp/native/service.h"

namespace zendri::amp::native {
namespace {

std::mutex g_library_mutex;
Library g_library;
std::string g_library_settings_error;

}  // namespace

std::mutex& library_mutex() { return g_library_mutex; }
Library& library() { return g_library; }
std::string& library_settings_error() { return g_library_settings_error; }

// Reading the library's settings file and folding the installed factory
// catalogue into the library belongs to the library commands; until they
// exist an active instance leaves the library unconfigured (it stays empty
// and never scans).
void start_library(Instance&) {}

}  // namespace zendri::amp::native
