// Test hooks that let a test hold a thread where it needs it (no timing
// involved). The preparation hook is called on the preparing thread just
// before each sound's resources are built.
#pragma once

namespace zendri::amp {

using PrepareHook = void (*)();
// Installs `hook` (null removes it); process-wide.
void set_prepare_hook(PrepareHook hook) noexcept;

// Called on the audio thread in the block that hands a new sound over, after
// the hand-over is published and before the block's sound is made: the
// window a preempted audio thread leaves open to readers.
using HandoverHook = void (*)();
// Installs `hook` (null removes it); process-wide.
void set_handover_hook(HandoverHook hook) noexcept;

}  // namespace zendri::amp
