/* The sidechain service a host offers hosted plug-ins: a versioned table of
 * plain C entries and the records they fill. A CLAP plug-in reaches it as the
 * host extension "studio.zendri.sidechain/1"; a VST3 plug-in through the host
 * interface IZendriSidechainHost (its table_for method). Plug-ins of any
 * maker may include this header. */
#ifndef ZENDRI_SIDECHAIN_HOST_TABLE_H
#define ZENDRI_SIDECHAIN_HOST_TABLE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every entry. */
enum {
    ZENDRI_SIDECHAIN_OK = 0,          /* answered; sources or route copied out */
    ZENDRI_SIDECHAIN_OK_OTHER = 1,    /* the host's second success status */
    ZENDRI_SIDECHAIN_WRONG_THREAD = 2, /* asked off the host's main thread */
    ZENDRI_SIDECHAIN_UNAVAILABLE = 3,
    ZENDRI_SIDECHAIN_INVALID = 4
};

typedef struct zendri_sidechain_source {
    uint32_t struct_size; /* set by the caller, at least sizeof */
    uint32_t kind;
    uint32_t flags;
    int32_t number;
    uint32_t color;
    char id[64]; /* UTF-8, NUL-terminated */
    char name[128];
    char label[128];
    char reason[256];
} zendri_sidechain_source;

typedef struct zendri_sidechain_route {
    uint32_t struct_size; /* set by the caller, at least sizeof */
    uint32_t state;
    uint32_t kind;
    uint32_t tap;
    char source_id[64];
    char source_name[128];
    char summary[256];
} zendri_sidechain_route;

typedef struct zendri_sidechain_host zendri_sidechain_host;
typedef void (*zendri_sidechain_listener)(void* context);

struct zendri_sidechain_host {
    uint32_t struct_size; /* 56 */
    uint32_t version;     /* 1 */
    void* context;
    uint32_t (*list_sources)(const zendri_sidechain_host* host, zendri_sidechain_source* items, uint32_t capacity,
                             uint32_t* out_count);
    uint32_t (*get_route)(const zendri_sidechain_host* host, zendri_sidechain_route* route);
    /* tap: 0..2; route and error may be null. */
    uint32_t (*set_route)(const zendri_sidechain_host* host, const char* source_id, uint32_t tap,
                          zendri_sidechain_route* route, char* error, uint32_t error_capacity);
    uint32_t (*clear_route)(const zendri_sidechain_host* host, zendri_sidechain_route* route, char* error,
                            uint32_t error_capacity);
    /* A null listener removes the one registered. */
    uint32_t (*set_listener)(const zendri_sidechain_host* host, zendri_sidechain_listener listener, void* context);
};

#ifdef __cplusplus
}

static_assert(sizeof(zendri_sidechain_source) == 596, "sidechain source record");
static_assert(offsetof(zendri_sidechain_source, id) == 20 && offsetof(zendri_sidechain_source, name) == 84 &&
                  offsetof(zendri_sidechain_source, label) == 212 && offsetof(zendri_sidechain_source, reason) == 340,
              "sidechain source fields");
static_assert(sizeof(zendri_sidechain_route) == 464, "sidechain route record");
static_assert(offsetof(zendri_sidechain_route, source_id) == 16 &&
                  offsetof(zendri_sidechain_route, source_name) == 80 && offsetof(zendri_sidechain_route, summary) == 208,
              "sidechain route fields");
static_assert(sizeof(zendri_sidechain_host) == 56, "sidechain host table");
static_assert(offsetof(zendri_sidechain_host, context) == 8 && offsetof(zendri_sidechain_host, list_sources) == 16 &&
                  offsetof(zendri_sidechain_host, set_listener) == 48,
              "sidechain host table slots");
#endif

#endif
