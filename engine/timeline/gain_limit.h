// The magnitude of a linear gain the engine takes (+120 dB): far past any
// musical use, while a product of a few of them times a full-scale sample
// stays far inside float range. Callers setting a gain are refused past it;
// a gain arriving on the timeline (a scheduled master gain) is held to it.
#pragma once

namespace zendri {

inline constexpr double kMaxGain = 1e6;

}  // namespace zendri
