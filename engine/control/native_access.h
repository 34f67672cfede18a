// The engine operations the host calls for a native instrument's editor and
// sound (attach an editor and lease it, audition, panic, submit patterns and
// whole sounds, read the patch and the runtime's status) and for a native
// effect's lease. Control thread; each throws the user-facing sentence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "synth/runtime/records.h"

namespace zendri {

class ControlEngine;
class NativeRuntime;
class NativeEffectRuntime;

// The host's hold on a native instrument's editor channel: the runtime stays
// alive while the lease lives, even after its node is gone.
struct NativeEditorLease {
    std::shared_ptr<NativeRuntime> runtime;
    std::uint64_t handle = 0;  // the editor bridge
    std::string library;
    // (accepted generation, parameter changes, activity), acquire loads.
    void status(std::uint64_t& generation, std::uint64_t& parameter_changes, std::uint32_t& activity) const;
};

struct NativeEffectLease {
    std::shared_ptr<NativeEffectRuntime> runtime;
    std::uint64_t handle = 0;  // the effect instance
    std::string library;
    // (events queued and not yet applied, failures), acquire loads.
    void status(bool& pending, std::uint64_t& failures) const;
};

struct NativeRuntimeStatus {
    std::uint64_t generation = 0;
    std::uint64_t pattern_revision = 0;
    bool parameters_pending = false;
    std::uint32_t activity = 0;
    std::uint64_t failures = 0;
};

class NativeEditorAccess {
public:
    static NativeEditorLease attach(ControlEngine& engine, std::uint32_t node_id, const std::string& library_path);
    static std::uint64_t note(ControlEngine& engine, std::uint32_t node_id, std::uint32_t key, bool on,
                              std::uint64_t serial);
    static void panic(ControlEngine& engine, std::uint32_t node_id);
    static std::uint64_t pattern(ControlEngine& engine, std::uint32_t node_id, const ZS_RuntimePattern& pattern,
                                 std::uint64_t sound_generation);
    static NativeRuntimeStatus status(ControlEngine& engine, std::uint32_t node_id);
    static std::vector<std::uint8_t> patch(ControlEngine& engine, std::uint32_t node_id);
    static std::uint64_t submit(ControlEngine& engine, std::uint32_t node_id, const std::vector<std::uint8_t>& bytes);
    static std::shared_ptr<NativeRuntime> runtime(ControlEngine& engine, std::uint32_t node_id);
};

class NativeEffectAccess {
public:
    static NativeEffectLease attach(ControlEngine& engine, std::uint32_t node_id);
};

}  // namespace zendri
