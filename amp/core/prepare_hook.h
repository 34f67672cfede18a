// A test hook on the preparation of a sound: called on the preparing thread
// just before each sound's resources are built, so that tests can hold a
// preparation where they need it (no timing involved).
#pragma once

namespace zendri::amp {

using PrepareHook = void (*)();
// Installs `hook` (null removes it); process-wide.
void set_prepare_hook(PrepareHook hook) noexcept;

}  // namespace zendri::amp
