/*
 * Opens a synth editor library, looks up its entry points and attaches a bridge to a live synth
 * instance; notes, panic and audio blocks then pass through that bridge. Construction is all or
 * nothing: an object exists only with its entry points found and a bridge attached, so the later
 * calls use the function pointers unchecked. Teardown runs in reverse, because the code that
 * destroys the bridge lives in the library.
 */
#include "engine/control/native_editor_channel.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

#include "engine/control/native_runtime.h"

namespace zendri {

namespace {

// Equal versions alone would not show that both sides lay out records alike, so sizes are compared
// too: events and blocks against the structs compiled here, the other two against fixed byte
// counts.
bool accepted(const ZS_EditorAbi* abi) {
    return abi && abi->version == 2 && abi->event_size == sizeof(ZS_Event) && abi->poll_size == 2648 &&
           abi->patch_size == 1632 && abi->block_size == sizeof(ZS_RuntimeBlock);
}

}  // namespace

NativeEditorChannel::NativeEditorChannel(NativeRuntime& runtime, const std::string& library_path)
    : path_(library_path) {
    // RTLD_NOW makes an unresolved symbol fail here, not at a first call on the audio thread.
    library_ = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) throw std::runtime_error("Native editor library is unavailable");
    // No destructor runs for a constructor that throws, so the library is closed here first.
    const auto fail = [&](const char* text) {
        dlclose(library_);
        library_ = nullptr;
        throw std::runtime_error(text);
    };
    using AbiFn = const ZS_EditorAbi* (*)();
    using AttachFn = std::uint32_t (*)(const ZS_RuntimeApi*, ZS_Runtime*, void**);
    using GetApi = const ZS_RuntimeApi* (*)(std::uint32_t);
    auto abi = reinterpret_cast<AbiFn>(dlsym(library_, "zs_editor_abi"));
    auto attach = reinterpret_cast<AttachFn>(dlsym(library_, "zs_editor_attach"));
    destroy_ = reinterpret_cast<Destroy>(dlsym(library_, "zs_editor_destroy"));
    process_ = reinterpret_cast<Process>(dlsym(library_, "zs_editor_process"));
    send_ = reinterpret_cast<Send>(dlsym(library_, "zs_editor_send"));
    panic_ = reinterpret_cast<Panic>(dlsym(library_, "zs_editor_panic"));
    if (!abi || !accepted(abi()) || !attach || !destroy_ || !process_ || !send_ || !panic_)
        fail("Native editor ABI mismatch");
    // The editor must drive the very runtime image the node loaded, not a copy.
    auto get_api = reinterpret_cast<GetApi>(dlsym(library_, "zs_runtime_get_api"));
    // Addresses are compared, not contents: a second loaded copy of the runtime would offer an
    // equal table at another address.
    if (!get_api || get_api(1) != runtime.api() || !runtime.api())
        fail("Editor and runtime must come from the same bundle");
    void* bridge = nullptr;
    if (attach(runtime.api(), runtime.instance(), &bridge) != ZS_STATUS_OK || !bridge)
        fail("Native editor attachment failed");
    bridge_ = bridge;
}

NativeEditorChannel::~NativeEditorChannel() {
    if (bridge_) destroy_(bridge_);
    if (library_) dlclose(library_);
}

std::uint64_t NativeEditorChannel::note(std::uint32_t key, bool on, std::uint64_t serial) {
    ZS_Event e;
    // Bytes that no line below sets reach the library as zero.
    std::memset(&e, 0, sizeof e);
    e.size = sizeof(ZS_Event);
    e.kind = on ? ZS_EVENT_NOTE_ON : ZS_EVENT_NOTE_OFF;
    e.note.address.source_key = kEditorSource;
    e.note.address.note_serial = serial;
    e.note.address.note = key;
    e.note.velocity = on ? 0.75 : 0.0;
    std::uint64_t generation = 0;
    if (send_(bridge_, &e, 1, &generation) != ZS_STATUS_OK)
        throw std::runtime_error("Editor audition queue rejected input");
    return generation;
}

void NativeEditorChannel::panic() { panic_(bridge_); }

std::uint32_t NativeEditorChannel::process(const ZS_RuntimeBlock& block, ZS_RuntimeReadback& readback) {
    return process_(bridge_, &block, &readback);
}

}  // namespace zendri
