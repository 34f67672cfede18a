// The editor view's flat interface: a plug-in adapter creates the editor's
// root view for a UI controller, inside a parent view it supplies or in a
// panel of its own, and shows, hides, resizes, restyles and navigates it.
// Main thread only: from any other thread the entries refuse or do nothing.
#pragma once

#include <stdint.h>

#include "synth/editor/ui_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZS_UIView ZS_UIView;

typedef struct ZS_ViewState {
  uint32_t size;  // 32
  uint32_t light;
  uint32_t section;
  uint32_t topic;
  uint32_t visible;
  uint32_t padding;
  double scale;
} ZS_ViewState;

// parent: a zendri::ui::View* of the adapter's window (the platform's view
// type), or null for a panel of the editor's own.
ZS_EXPORT uint32_t zs_view_create(ZS_UIController* controller, void* parent, uint32_t light, ZS_UIView** out,
                                  double scale);
ZS_EXPORT uint32_t zs_view_read(ZS_UIView* view, ZS_ViewState* out);
ZS_EXPORT void zs_view_destroy(ZS_UIView* view);
ZS_EXPORT void zs_view_show(ZS_UIView* view, uint32_t flag);
ZS_EXPORT void zs_view_wake(ZS_UIView* view);
ZS_EXPORT void zs_view_resize(ZS_UIView* view, double width, double height);
ZS_EXPORT void zs_view_appearance(ZS_UIView* view, uint32_t light, double scale);
ZS_EXPORT uint32_t zs_view_section(ZS_UIView* view, uint32_t section, uint32_t topic);
ZS_EXPORT uint64_t zs_view_paint_count(ZS_UIView* view);
// The root view, a zendri::ui::View*.
ZS_EXPORT void* zs_view_native(ZS_UIView* view);
ZS_EXPORT uint64_t zs_view_live_roots(void);
ZS_EXPORT uint64_t zs_view_live_handles(void);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(ZS_ViewState) == 32 && offsetof(ZS_ViewState, light) == 4 &&
              offsetof(ZS_ViewState, section) == 8 && offsetof(ZS_ViewState, topic) == 12 &&
              offsetof(ZS_ViewState, visible) == 16 && offsetof(ZS_ViewState, scale) == 24);
#endif
