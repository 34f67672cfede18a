// The synth editor library bound to one native instrument: opened by path,
// checked to speak our editor revision and to be bound to the very runtime
// image the node loaded, with a bridge attached to the node's runtime
// instance. While it exists, that runtime's blocks run through the bridge.
#pragma once

#include <cstdint>
#include <string>

#include "synth/runtime/runtime_api.h"

extern "C" {
// What the editor library reports of its interface revision.
typedef struct ZS_EditorAbi {
    uint32_t version;
    uint32_t event_size;
    uint32_t poll_size;
    uint32_t patch_size;
    uint32_t block_size;
} ZS_EditorAbi;
}
static_assert(sizeof(ZS_EditorAbi) == 20);

namespace zendri {

class NativeRuntime;

class NativeEditorChannel {
public:
    // The source key of the editor's own notes: "ZSEDITOR", big-endian.
    static constexpr std::uint64_t kEditorSource = 0x5A53454449544F52ull;

    // Throws std::runtime_error with the user-facing sentence.
    NativeEditorChannel(NativeRuntime& runtime, const std::string& library_path);
    ~NativeEditorChannel();
    NativeEditorChannel(const NativeEditorChannel&) = delete;
    NativeEditorChannel& operator=(const NativeEditorChannel&) = delete;

    // An audition note; the generation the bridge gives it.
    std::uint64_t note(std::uint32_t key, bool on, std::uint64_t serial);
    void panic();
    // Audio thread: one runtime block through the bridge.
    std::uint32_t process(const ZS_RuntimeBlock& block, ZS_RuntimeReadback& readback);

    const std::string& library_path() const { return path_; }
    void* bridge() const { return bridge_; }

private:
    using Send = std::uint32_t (*)(void*, const ZS_Event*, std::uint32_t, std::uint64_t*);
    using Panic = void (*)(void*);
    using Destroy = void (*)(void*);
    using Process = std::uint32_t (*)(void*, const ZS_RuntimeBlock*, ZS_RuntimeReadback*);

    std::string path_;
    void* library_ = nullptr;
    void* bridge_ = nullptr;
    Send send_ = nullptr;
    Panic panic_ = nullptr;
    Destroy destroy_ = nullptr;
    Process process_ = nullptr;
};

}  // namespace zendri
