#pragma once
// The most slots a search for a key may pass in a table that hands values on
// from the audio thread (the latest values of keys, a plug-in's parameter
// changes in a block). Keys come from outside, a plug-in's parameter ids
// among them, and may crowd onto one home slot: past the bound a key is
// refused and counted instead of searched for across the whole table. The
// graph's tables and the hosting layer's both read it from here, below both;
// engine/hosting/plugin_limits.h lists it with the other limits on what a
// plug-in hands the engine.
#include <cstddef>

namespace zendri {

inline constexpr std::size_t kMaxHandOverProbe = 64;

}  // namespace zendri
