// The flat preset interface of libzendri_synth_presets: the built-in sounds,
// summaries of sound blobs, lifting to the current bank level, personal copies
// and sound files. Every function takes and returns ZSYNSTAT patch blobs and
// returns a synth family status; no exception leaves it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "synth/state/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZS_PresetsAbi {
  uint32_t version;      // 1
  uint32_t info_size;    // sizeof(ZS_PresetInfo), 596
  uint32_t max_blob;     // 65536
  uint32_t reserved;     // 1
} ZS_PresetsAbi;

// Summary of a sound blob (596 bytes, offsets fixed). Every byte not covered by
// a text is zero.
typedef struct ZS_PresetInfo {
  uint32_t origin;    // 0 initial sound, 1 factory, 2 user
  uint32_t revision;
  char id[65];
  char name[97];
  char category[33];
  char macro_labels[4][33];
  char description[193];
  char bank[65];
  char padding[3];
} ZS_PresetInfo;

ZS_EXPORT const ZS_PresetsAbi* zs_presets_abi(void);
ZS_EXPORT uint32_t zs_presets_count(void);
ZS_EXPORT int zs_presets_factory(uint32_t index, void* dst, size_t dst_len, size_t* out_len);
ZS_EXPORT int zs_presets_inspect(const void* blob, size_t len, ZS_PresetInfo* info);
ZS_EXPORT int zs_presets_current_level(const void* blob, size_t len, void* dst, size_t dst_len,
                                       size_t* out_len);
ZS_EXPORT int zs_presets_user(const void* blob, size_t len, const char* id, const char* name,
                              const char* category, uint32_t revision, void* dst, size_t dst_len,
                              size_t* out_len);
ZS_EXPORT int zs_presets_read(const char* path, void* dst, size_t dst_len, size_t* out_len);
ZS_EXPORT int zs_presets_write(const char* path, const void* blob, size_t len, uint32_t overwrite);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(ZS_PresetsAbi) == 16);
static_assert(sizeof(ZS_PresetInfo) == 596);
static_assert(offsetof(ZS_PresetInfo, revision) == 4);
static_assert(offsetof(ZS_PresetInfo, id) == 8);
static_assert(offsetof(ZS_PresetInfo, name) == 73);
static_assert(offsetof(ZS_PresetInfo, category) == 170);
static_assert(offsetof(ZS_PresetInfo, macro_labels) == 203);
static_assert(offsetof(ZS_PresetInfo, description) == 335);
static_assert(offsetof(ZS_PresetInfo, bank) == 528);
#endif
