// The private control tables a plug-in may offer the engine beside its
// standard interfaces: the extra-control table (JSON description and
// changes) and the EQ's control table. A plug-in offers them as a CLAP
// extension or through a VST3 interface of its processor object. Declared
// once here, with their layouts pinned, for the engine and any plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eq/runtime/records.h"
#include "platform/vst3/funknown.h"

extern "C" {

// describe/error_text: 0 written, 1 buffer too small (`needed` holds the size
// with the terminating zero); apply: 0 applied, anything else refused.
struct zendri_control_table {
    std::uint32_t size;     // at least 40
    std::uint32_t version;  // 1
    void* context;
    std::uint32_t (*describe)(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* needed);
    std::uint32_t (*apply)(void* context, const char* json_text);
    std::uint32_t (*error_text)(void* context, char* buffer, std::uint32_t capacity, std::uint32_t* needed);
};

struct ZEQ_Control {
    std::uint32_t size;     // at least 128
    std::uint32_t version;  // 1
    void* context;
    ZEQ_Status (*info)(ZEQ_Info* out);
    ZEQ_Status (*parameter)(std::uint32_t index, ZEQ_Parameter* out);
    ZEQ_Status (*observe)(void* context, ZEQ_Observation* out);
    ZEQ_Status (*command)(void* context, const ZEQ_Command* command, ZEQ_Receipt* out);
    ZEQ_Status (*receipt)(void* context, std::uint64_t epoch, std::uint64_t transaction, ZEQ_Receipt* out);
    ZEQ_Status (*restore)(void* context, const void* bytes, std::uint32_t length, std::uint64_t epoch,
                          ZEQ_Receipt* out);
    ZEQ_Status (*load_preset)(void* context, const void* bytes, std::uint32_t length, std::uint64_t epoch,
                              ZEQ_Receipt* out);
    ZEQ_Status (*current_state)(void* context, void* buffer, std::uint32_t capacity, std::uint32_t* length);
    ZEQ_Status (*export_preset)(void* context, const void* metadata, std::uint32_t metadata_length, void* buffer,
                                std::uint32_t capacity, std::uint32_t* length);
    ZEQ_Status (*factory)(std::uint32_t index, void* buffer, std::uint32_t capacity, std::uint32_t* length);
    ZEQ_Status (*subscribe)(void* context, std::uint64_t owner, std::uint32_t observation_mask,
                            std::uint32_t spectrum_selector, std::uint32_t on);
    ZEQ_Status (*spectrum)(void* context, std::uint64_t owner, ZEQ_Spectrum* out);
    ZEQ_Status (*owner_token)(void* context, std::uint64_t* token);
    ZEQ_Status (*reset)(void* context);
};

}  // extern "C"

static_assert(sizeof(zendri_control_table) == 40);
static_assert(offsetof(zendri_control_table, context) == 8 && offsetof(zendri_control_table, error_text) == 32);
static_assert(sizeof(ZEQ_Control) == 128);
static_assert(offsetof(ZEQ_Control, context) == 8 && offsetof(ZEQ_Control, info) == 16 &&
              offsetof(ZEQ_Control, observe) == 32 && offsetof(ZEQ_Control, factory) == 88 &&
              offsetof(ZEQ_Control, subscribe) == 96 && offsetof(ZEQ_Control, reset) == 120);
static_assert(sizeof(ZEQ_Observation) == 17056 && sizeof(ZEQ_Spectrum) == 24688 && sizeof(ZEQ_Command) == 72);

namespace zendri {

inline constexpr char kZendriControlExtension[] = "studio.zendri.control/1";
inline constexpr char kEqControlExtension[] = "studio.zendri.eq.control/1";

}  // namespace zendri

namespace zendri_control {

class IZendriControl : public Steinberg::FUnknown {
public:
    using TUID = Steinberg::TUID;
    // The table for version 1 and a size of at most 40, else null.
    virtual const zendri_control_table* control(std::uint32_t version, std::uint32_t size) = 0;
    ZENDRI_VST3_IID(0x7A1C3E52, 0x9B6D4F08, 0xA3E5C917, 0x2D48B6F1);
};

// Offered beside IPlugFrame by the frame a host gives a plug-in view: the
// view asks it to close the editor when its user does (the editor's Close
// button, Escape, Command-W). The host may remove and release the view
// inside the call.
class IZendriEditorFrame : public Steinberg::FUnknown {
public:
    using TUID = Steinberg::TUID;
    virtual Steinberg::tresult closeEditor(Steinberg::FUnknown* view) = 0;
    ZENDRI_VST3_IID(0xF659FB9E, 0x533F494F, 0x8D69D472, 0x0F9628DF);
};

}  // namespace zendri_control

namespace zendri::eq {

class IHostControl : public Steinberg::FUnknown {
public:
    using TUID = Steinberg::TUID;
    // The instance's table for version 1 and a size (the size the caller
    // knows) of at most 128, else null. Valid while the instance lives.
    virtual const ZEQ_Control* hostControl(std::uint32_t version, std::uint32_t size) = 0;
    ZENDRI_VST3_IID(0xB677810D, 0xEC5C438D, 0x9F9B2407, 0x38CA1E66);
};

}  // namespace zendri::eq
