// Symbol visibility of the synth state code. The state library is compiled with
// hidden visibility and linked into several shared libraries; only the flat
// zs_ entry points and the patch codec (which the editor re-exports) are made
// visible, and each library's version script decides which of them it exports.
#pragma once

#define ZS_EXPORT __attribute__((visibility("default")))
