/* The amp editor's flat interface: the view table that
 * zendri_amp_get_view_api hands out and the client record through which a
 * format adapter lets the editor reach one amp instance. */
#ifndef ZENDRI_AMP_EDITOR_VIEW_API_H
#define ZENDRI_AMP_EDITOR_VIEW_API_H

#include <stddef.h>
#include <stdint.h>

#include "amp/native/amp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZENDRI_AMP_VIEW_API_VERSION 1u
/* Two 32-bit fields and five 8-byte pointers: 8 + 40 = 48. */
#define ZENDRI_AMP_VIEW_API_SIZE 48u
#define ZENDRI_AMP_VIEW_CLIENT_SIZE 48u

/* The adapter sets size to the size of its record, and create refuses a smaller one. The context
   goes back as the first argument of each callback. */
typedef struct zendri_amp_view_client {
  uint32_t size;
  uint32_t reserved;
  void* context;
  int32_t (*edit)(void* context, uint32_t id, float value, uint32_t kind, uint64_t gesture);
  int32_t (*read)(void* context, zendri_amp_readback* out);
  int32_t (*command)(void* context, const char* json, uint32_t length);
  int32_t (*reply)(void* context, char* buffer, uint32_t capacity, uint32_t* length);
} zendri_amp_view_client;

/* The functions return 0 on success, 1 for a refused argument or thread and 8 when an exception
   was caught; create also returns 2 when the runtime's table does not suit. */
typedef struct zendri_amp_view_api {
  uint32_t size;
  uint32_t version;
  /* view_out receives a handle for the other functions of this table, not a pointer to a view of
     the UI layer. */
  int32_t (*create)(const zendri_amp_view_client* client, void** view_out);
  int32_t (*attach)(void* view, void* parent);
  int32_t (*resize)(void* view, uint32_t width, uint32_t height);
  int32_t (*show)(void* view, uint32_t visible);
  /* Frees the handle, which must not be used again. */
  int32_t (*destroy)(void* view);
} zendri_amp_view_api;

typedef int32_t (*zendri_amp_get_view_api_fn)(uint32_t version, uint32_t size, zendri_amp_view_api* out);

int32_t zendri_amp_get_view_api(uint32_t version, uint32_t size, zendri_amp_view_api* out);

#ifdef __cplusplus
}  /* extern "C" */
/* Adapter and library are built separately, so these checks pin the 64-bit layout that both rely
   on. */
static_assert(sizeof(zendri_amp_view_client) == 48);
static_assert(offsetof(zendri_amp_view_client, context) == 8);
static_assert(offsetof(zendri_amp_view_client, edit) == 16);
static_assert(offsetof(zendri_amp_view_client, read) == 24);
static_assert(offsetof(zendri_amp_view_client, command) == 32);
static_assert(offsetof(zendri_amp_view_client, reply) == 40);
static_assert(sizeof(zendri_amp_view_api) == 48);
static_assert(offsetof(zendri_amp_view_api, create) == 8);
static_assert(offsetof(zendri_amp_view_api, destroy) == 40);
#endif

#endif
