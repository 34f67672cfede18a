// The EQ editor library's flat interface, as the format adapter sees it.
// Declared once here with its layout pinned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eq/runtime/records.h"

extern "C" {

typedef struct ZEQ_Editor ZEQ_Editor;

// The host's callbacks; any of them may be null. `context` comes back as the
// first argument of each.
typedef struct ZEQ_EditorHost {
    uint32_t size;  // exactly 40
    uint32_t version;  // exactly 1
    void* context;
    void (*flush)(void* context);
    void (*changed)(void* context, const ZEQ_Observation* observation);
    void (*edited)(void* context);
} ZEQ_EditorHost;

// `parent` of create and the answer of view are views of the UI layer
// (zendri::ui::View*). Sizes are in points.
typedef struct ZEQ_EditorApi {
    uint32_t size;  // 72
    uint32_t version;  // 1
    ZEQ_Status (*create)(ZEQ_Instance* instance, void* parent, double width, double height, ZEQ_Editor** out);
    ZEQ_Status (*destroy)(ZEQ_Editor* editor);
    void* (*view)(ZEQ_Editor* editor);
    ZEQ_Status (*resize)(ZEQ_Editor* editor, double width, double height);
    ZEQ_Status (*visible)(ZEQ_Editor* editor, uint32_t visible);
    ZEQ_Status (*refresh)(ZEQ_Editor* editor);
    ZEQ_Status (*minimum)(double* width, double* height);
    ZEQ_Status (*host)(ZEQ_Editor* editor, const ZEQ_EditorHost* host);
} ZEQ_EditorApi;

// The table for version 1 when 8 <= size <= 72, else null.
typedef const ZEQ_EditorApi* (*ZEQ_GetEditorApiFunction)(uint32_t version, uint32_t size);
const ZEQ_EditorApi* zeq_editor_get_api(uint32_t version, uint32_t size);

}  // extern "C"

static_assert(sizeof(ZEQ_EditorHost) == 40);
static_assert(offsetof(ZEQ_EditorHost, context) == 8 && offsetof(ZEQ_EditorHost, flush) == 16 &&
              offsetof(ZEQ_EditorHost, changed) == 24 && offsetof(ZEQ_EditorHost, edited) == 32);
static_assert(sizeof(ZEQ_EditorApi) == 72);
static_assert(offsetof(ZEQ_EditorApi, create) == 8 && offsetof(ZEQ_EditorApi, host) == 64);
