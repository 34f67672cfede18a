// The UI controller's flat interface: the editor's model between its views
// and the plug-in host glue. Main thread only.
#pragma once

#include <stdint.h>

#include "synth/editor/editor_api.h"
#include "synth/state/presets_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets the binary contract of an editor model. Requests arrive as ZS_UICommand, leave for the host
// as ZS_UIHostCommand through the ZS_UIHost callbacks, and the result is copied out as ZS_UIState.
// Create takes the callback table, polling or refreshing brings the model up to date, and read
// takes a snapshot. Status results use zero for success, and the size fields and assertions hold
// both sides to one layout.
typedef struct ZS_UIController ZS_UIController;

// Host flag bits, and the controller's own bits of ZS_UIState.flags.
enum {
  ZS_UI_UNDO_AVAILABLE = 1,
  ZS_UI_REDO_AVAILABLE = 2,
  ZS_UI_BYPASSED = 4,
  // The host's answer is masked to its low three bits, so the bits from 8 up are set by the
  // controller alone.
  ZS_UI_PREVIEWING = 8,
  ZS_UI_CHANGE_PENDING = 16,
  ZS_UI_SOUNDING = 32,
};

// Both pointers borrow controller memory, sometimes a local variable, so a host that needs the
// bytes after the callback returns must copy them.
typedef struct ZS_UIHostCommand {
  uint32_t kind;
  uint32_t index;
  double value;
  const uint8_t* data;
  const uint8_t* previous;
  uint64_t data_size;
  uint64_t previous_size;
  uint64_t tag;
} ZS_UIHostCommand;

// Copied at creation, so the table itself may be temporary, but context must stay valid until the
// controller is destroyed. flags and message may be null; patch and command may not.
typedef struct ZS_UIHost {
  uint32_t size;     // 48
  uint32_t version;  // 2
  void* context;
  uint32_t (*patch)(void* context, uint8_t* buffer, uint64_t capacity, uint64_t* size, uint64_t* serial);
  uint32_t (*command)(void* context, const ZS_UIHostCommand* command, uint64_t* result);
  uint32_t (*flags)(void* context);
  void (*message)(void* context, char* buffer, uint64_t capacity);
} ZS_UIHost;

typedef struct ZS_UICommand {
  uint32_t kind;
  uint32_t index;
  double value;
  ZS_EditorRoute route;
  ZS_RuntimeStep step;
  const char* text;
  const char* category;
  const uint8_t* data;
  uint64_t data_size;
} ZS_UICommand;

// The caller sets size before zs_ui_read, which refuses any other value.
typedef struct ZS_UIState {
  uint32_t size;  // 2576
  uint32_t flags;
  uint64_t generation;
  uint64_t pattern_generation;
  uint64_t patch_serial;
  uint64_t pattern_serial;
  uint64_t pattern_base_generation;
  ZS_EditorPatch patch;
  ZS_PresetInfo info;
  // Level 0 to 3, or 0xFFFFFFFF when the active connections match no level.
  uint32_t variation;
  int32_t catalog_index;
  float peak_left;
  float peak_right;
  char message[256];
  // Fills 2548 to 2552, which puts ducking on an eight-byte boundary.
  uint32_t padding;
  ZS_DuckingReadback ducking;
} ZS_UIState;

typedef struct ZS_UISound {
  ZS_PresetInfo info;
  // Longer paths are cut to 4095 bytes plus the terminator.
  char path[4096];
} ZS_UISound;

ZS_EXPORT uint32_t zs_ui_create(ZS_Editor* bridge, const ZS_UIHost* host, const char* folder,
                                ZS_UIController** out);
ZS_EXPORT void zs_ui_destroy(ZS_UIController* controller);
ZS_EXPORT uint32_t zs_ui_command(ZS_UIController* controller, const ZS_UICommand* command);
ZS_EXPORT uint32_t zs_ui_read(ZS_UIController* controller, ZS_UIState* out);
ZS_EXPORT uint32_t zs_ui_refresh(ZS_UIController* controller);
ZS_EXPORT uint32_t zs_ui_poll(ZS_UIController* controller);
ZS_EXPORT uint32_t zs_ui_sound_count(ZS_UIController* controller);
ZS_EXPORT uint32_t zs_ui_sound(ZS_UIController* controller, uint32_t index, ZS_UISound* out);
ZS_EXPORT uint32_t zs_ui_variation(ZS_EditorPatch* patch, uint32_t mode, uint32_t* level);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(ZS_UIHostCommand) == 56 && offsetof(ZS_UIHostCommand, value) == 8 &&
              offsetof(ZS_UIHostCommand, data) == 16 && offsetof(ZS_UIHostCommand, previous) == 24 &&
              offsetof(ZS_UIHostCommand, data_size) == 32 && offsetof(ZS_UIHostCommand, previous_size) == 40 &&
              offsetof(ZS_UIHostCommand, tag) == 48);
static_assert(sizeof(ZS_UIHost) == 48 && offsetof(ZS_UIHost, context) == 8 && offsetof(ZS_UIHost, patch) == 16 &&
              offsetof(ZS_UIHost, command) == 24 && offsetof(ZS_UIHost, flags) == 32 &&
              offsetof(ZS_UIHost, message) == 40);
static_assert(sizeof(ZS_UICommand) == 96 && offsetof(ZS_UICommand, route) == 16 &&
              offsetof(ZS_UICommand, step) == 40 && offsetof(ZS_UICommand, text) == 64 &&
              offsetof(ZS_UICommand, category) == 72 && offsetof(ZS_UICommand, data) == 80 &&
              offsetof(ZS_UICommand, data_size) == 88);
static_assert(sizeof(ZS_UIState) == 2576 && offsetof(ZS_UIState, generation) == 8 &&
              offsetof(ZS_UIState, pattern_generation) == 16 && offsetof(ZS_UIState, patch_serial) == 24 &&
              offsetof(ZS_UIState, pattern_serial) == 32 && offsetof(ZS_UIState, pattern_base_generation) == 40 &&
              offsetof(ZS_UIState, patch) == 48 && offsetof(ZS_UIState, info) == 1680 &&
              offsetof(ZS_UIState, variation) == 2276 && offsetof(ZS_UIState, catalog_index) == 2280 &&
              offsetof(ZS_UIState, peak_left) == 2284 && offsetof(ZS_UIState, peak_right) == 2288 &&
              offsetof(ZS_UIState, message) == 2292 && offsetof(ZS_UIState, ducking) == 2552);
// 596 bytes of info plus 4096 of path.
static_assert(sizeof(ZS_UISound) == 4692);
#endif
