/*
 * Entry point of the scanner executable: passes its arguments on and returns the error code, while
 * a finished scan ends the process inside the call.
 */
#include "engine/hosting/plugin_scanner.h"

int main(int argc, char** argv) { return zendri::plugin_scanner_main(argc, argv); }
