#pragma once
// Painting routines for the host's editor views (libzendri_ui_paint). Plain C
// entry points; the painter arguments are QPainter pointers.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
class QPainter;
extern "C" {
#else
typedef struct QPainter QPainter;
#endif

#define ZENDRI_UI_PAINT_EXPORT __attribute__((visibility("default")))

// 0 painted; 1 rejected (bounds); 2 a picture this routine does not reproduce;
// 3 a band image, worker or allocation failed. Nothing is written unless 0.
ZENDRI_UI_PAINT_EXPORT int zendri_velocity_render(uint32_t* destination, const uint32_t* source, size_t byte_count,
                                                  int width, int height, int dots_per_metre_x, int dots_per_metre_y,
                                                  const char* const* pictures, double device_pixel_ratio,
                                                  double reach, const uint32_t* picture_sizes, uint32_t picture_count,
                                                  const double* anchors, const int32_t* picture_indices,
                                                  int placement_count, int workers, uint32_t top_overscan,
                                                  uint32_t left_overscan);
ZENDRI_UI_PAINT_EXPORT int zendri_velocity_abi(void);
ZENDRI_UI_PAINT_EXPORT const char* zendri_velocity_build_qt(void);
ZENDRI_UI_PAINT_EXPORT const char* zendri_velocity_runtime_qt(void);
ZENDRI_UI_PAINT_EXPORT const char* zendri_velocity_source_sha(void);

// Items are nine doubles each: x, y, width, height, opacity, red, green, blue, alpha.
ZENDRI_UI_PAINT_EXPORT int zendri_note_rects(QPainter* painter, const double* items, int count);
ZENDRI_UI_PAINT_EXPORT int zendri_grid_scanline(QPainter* painter, const double* positions, uint32_t count,
                                                int first, int end, uint64_t colour, double line_width);
ZENDRI_UI_PAINT_EXPORT const char* zendri_note_source_sha(void);
ZENDRI_UI_PAINT_EXPORT const char* zendri_grid_source_sha(void);

#ifdef __cplusplus
}
#endif
