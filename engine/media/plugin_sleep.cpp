#include "engine/media/plugin_sleep.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zendri {

namespace {
std::atomic<bool>& armed_switch() {
    static std::atomic<bool> armed{plugin_sleep_default_armed()};
    return armed;
}
}  // namespace

bool plugin_sleep_default_armed() {
    const char* s = std::getenv("ZENDRI_PLUGIN_SLEEP");
    return !(s && std::strcmp(s, "0") == 0);
}

void set_plugin_sleep_armed(bool on) { armed_switch().store(on, std::memory_order_release); }
bool plugin_sleep_armed() { return armed_switch().load(std::memory_order_acquire); }

}  // namespace zendri
