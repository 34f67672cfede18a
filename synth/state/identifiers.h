// The vendor domain that prefixes the synth's sound and bank identifiers.
#pragma once

#define ZS_VENDOR_DOMAIN "studio.zendri"
