// The EQ runtime's function table, as every client (format adapter, editor)
// sees it. Declared once here with its layout pinned.
#pragma once

#include "eq/runtime/records.h"

extern "C" {

struct ZEQ_Api {
    uint32_t size;  // 264
    uint32_t version;  // 1
    ZEQ_Status (*info)(ZEQ_Info* info);
    ZEQ_Status (*parameter)(uint32_t index, ZEQ_Parameter* parameter);
    ZEQ_Status (*convert)(uint32_t id, double value, uint32_t direction, double* result);
    ZEQ_Status (*create)(ZEQ_Instance** instance);
    ZEQ_Status (*destroy)(ZEQ_Instance* instance);
    ZEQ_Status (*prepare)(ZEQ_Instance* instance, const ZEQ_Config* config);
    ZEQ_Status (*activate)(ZEQ_Instance* instance);
    ZEQ_Status (*deactivate)(ZEQ_Instance* instance);
    ZEQ_Status (*process)(ZEQ_Instance* instance, const ZEQ_Audio* audio, const ZEQ_Event* events, uint32_t count,
                          uint64_t epoch);
    ZEQ_Status (*flush)(ZEQ_Instance* instance, uint64_t epoch);
    ZEQ_Status (*observe)(ZEQ_Instance* instance, ZEQ_Observation* observation);
    ZEQ_Status (*subscribe)(ZEQ_Instance* instance, uint32_t mask);
    ZEQ_Status (*command)(ZEQ_Instance* instance, const ZEQ_Command* command, ZEQ_Receipt* receipt);
    ZEQ_Status (*receipt)(ZEQ_Instance* instance, uint64_t epoch, uint64_t transaction, ZEQ_Receipt* receipt);
    ZEQ_Status (*restore)(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                          uint64_t transaction, ZEQ_Receipt* receipt);
    ZEQ_Status (*get_state)(ZEQ_Instance* instance, void* destination, uint32_t capacity, uint32_t* size);
    ZEQ_Status (*load_file)(ZEQ_Instance* instance, const char* path, uint64_t epoch, uint64_t transaction,
                            ZEQ_Receipt* receipt);
    ZEQ_Status (*save_file)(ZEQ_Instance* instance, const char* path);
    ZEQ_Status (*factory)(uint32_t index, void* destination, uint32_t capacity, uint32_t* size);
    ZEQ_Status (*load_preset)(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                              uint64_t transaction, ZEQ_Receipt* receipt);
    ZEQ_Status (*export_preset)(ZEQ_Instance* instance, const void* metadata, uint32_t metadata_size,
                                void* destination, uint32_t capacity, uint32_t* size);
    ZEQ_Status (*analysis_subscribe)(ZEQ_Instance* instance, uint64_t owner, uint32_t selector, uint32_t on);
    ZEQ_Status (*spectrum)(ZEQ_Instance* instance, uint64_t owner, ZEQ_Spectrum* spectrum);
    ZEQ_Status (*dispatch)(ZEQ_Instance* instance, const ZEQ_Command* command, ZEQ_Receipt* receipt);
    ZEQ_Status (*preset_dispatch)(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                                  ZEQ_Receipt* receipt);
    ZEQ_Status (*observe_subscribe)(ZEQ_Instance* instance, uint64_t owner, uint32_t mask);
    ZEQ_Status (*owner_token)(ZEQ_Instance* instance, uint64_t* token);
    ZEQ_Status (*audio_snapshot)(ZEQ_Instance* instance, ZEQ_AudioSnapshot* snapshot);
    ZEQ_Status (*current_state)(ZEQ_Instance* instance, void* destination, uint32_t capacity, uint32_t* size);
    ZEQ_Status (*restore_dispatch)(ZEQ_Instance* instance, const void* bytes, uint32_t size, uint64_t epoch,
                                   ZEQ_Receipt* receipt);
    ZEQ_Status (*prepare_flexible)(ZEQ_Instance* instance, const ZEQ_Config* config);
    ZEQ_Status (*reset_audio)(ZEQ_Instance* instance);
};

// The format adapter's gate in front of an instance: every dispatch and
// preset_dispatch of the instance, whoever makes it (the adapter's own
// paths, or the editor, which reaches the runtime directly), goes through
// it once; the gate's own calls of the same slots go to the runtime. The
// adapter orders them there after a host state it still holds.
struct ZEQ_Front {
    void* context;
    ZEQ_Status (*dispatch)(void* context, const ZEQ_Command* command, ZEQ_Receipt* receipt);
    ZEQ_Status (*preset_dispatch)(void* context, const void* bytes, uint32_t size, uint64_t epoch,
                                  ZEQ_Receipt* receipt);
};

// Installs (or, with null, removes) the front of an instance. Exported beside
// zeq_runtime_get_api, outside the table whose layout clients pin.
typedef ZEQ_Status (*ZEQ_SetFrontFunction)(ZEQ_Instance* instance, const ZEQ_Front* front);

// The identity (epoch, transaction) of the last restore the audio side
// applied, from its latest publication: lock-free, any thread, the audio
// thread included, so that the adapter's audio side can tell the block after
// a held host state landed. 5 when nothing was published yet. Exported
// beside zeq_runtime_get_api, as the front is.
typedef ZEQ_Status (*ZEQ_LastRestoreFunction)(ZEQ_Instance* instance, uint64_t* epoch, uint64_t* transaction);

}  // extern "C"

static_assert(sizeof(ZEQ_Api) == 264);
static_assert(offsetof(ZEQ_Api, info) == 8 && offsetof(ZEQ_Api, reset_audio) == 8 + 8 * 31);
