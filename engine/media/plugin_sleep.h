#pragma once

namespace zendri {

// Process-wide switch that lets hosted plug-ins skip their processing while
// the transport is stopped and their signals stay silent.
void set_plugin_sleep_armed(bool on);
bool plugin_sleep_armed();
// Armed unless ZENDRI_PLUGIN_SLEEP is exactly "0".
bool plugin_sleep_default_armed();

}  // namespace zendri
