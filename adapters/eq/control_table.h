// The EQ plug-in's private control surface for the host application's
// engine: the VST3 interface zendri::eq::IHostControl and the 128-byte table
// ZEQ_Control it hands out. The engine reads this layout; it is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eq/runtime/records.h"
#include "platform/vst3/funknown.h"

extern "C" {

typedef struct ZEQ_Control {
    uint32_t size;     // 128
    uint32_t version;  // 1
    void* context;     // first argument of every entry but info, parameter and factory
    ZEQ_Status (*info)(ZEQ_Info* info);
    ZEQ_Status (*parameter)(uint32_t index, ZEQ_Parameter* parameter);
    ZEQ_Status (*observe)(void* context, ZEQ_Observation* observation);
    ZEQ_Status (*command)(void* context, const ZEQ_Command* command, ZEQ_Receipt* receipt);
    ZEQ_Status (*receipt)(void* context, uint64_t epoch, uint64_t serial, ZEQ_Receipt* receipt);
    ZEQ_Status (*restore)(void* context, const void* bytes, uint32_t size, uint64_t epoch, ZEQ_Receipt* receipt);
    ZEQ_Status (*load_preset)(void* context, const void* bytes, uint32_t size, uint64_t epoch,
                              ZEQ_Receipt* receipt);
    ZEQ_Status (*current_state)(void* context, void* buffer, uint32_t capacity, uint32_t* size);
    ZEQ_Status (*export_preset)(void* context, const void* metadata, uint32_t metadata_size, void* buffer,
                                uint32_t capacity, uint32_t* size);
    ZEQ_Status (*factory)(uint32_t index, void* buffer, uint32_t capacity, uint32_t* size);
    ZEQ_Status (*subscribe)(void* context, uint64_t owner, uint32_t mask, uint32_t selector, uint32_t on);
    ZEQ_Status (*spectrum)(void* context, uint64_t owner, ZEQ_Spectrum* spectrum);
    ZEQ_Status (*owner_token)(void* context, uint64_t* owner);
    ZEQ_Status (*reset)(void* context);
} ZEQ_Control;

}  // extern "C"

static_assert(sizeof(ZEQ_Control) == 128);
static_assert(offsetof(ZEQ_Control, context) == 8 && offsetof(ZEQ_Control, info) == 16 &&
              offsetof(ZEQ_Control, observe) == 32 && offsetof(ZEQ_Control, factory) == 88 &&
              offsetof(ZEQ_Control, subscribe) == 96 && offsetof(ZEQ_Control, reset) == 120);

namespace zendri::eq {

class IHostControl : public Steinberg::FUnknown {
public:
    // The instance's table when version is 1 and size (the size the caller
    // knows) is at most 128; else null. Valid while the instance lives.
    virtual const ZEQ_Control* hostControl(uint32_t version, uint32_t size) = 0;
    static constexpr Steinberg::TUID iid = ZENDRI_VST3_UID(0xB677810D, 0xEC5C438D, 0x9F9B2407, 0x38CA1E66);
};

}  // namespace zendri::eq
