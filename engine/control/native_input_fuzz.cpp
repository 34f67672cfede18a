// Live MIDI from outside (any bytes a device may send, as MIDI 1.0 messages
// and 64-bit packets from up to four sources) through the native
// instrument's queue, stream binding and a real runtime block: nothing may
// crash, and every queued message must be taken by the block.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/control/native_runtime.h"

using zendri::MidiInEvent;
using zendri::NativeRuntime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Released at exit: the runtime keeps its voices in mapped pages the leak
    // checker does not scan, so what they point to only counts as freed once
    // the runtime is gone.
    static const std::unique_ptr<NativeRuntime> runtime = [] {
        auto r = std::make_unique<NativeRuntime>();
        if (!r->load(ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11") ||
            !r->activate(48000.0, 64))
            std::abort();
        r->monitor_active(true);
        return r;
    }();
    static std::vector<float> out(128);
    for (std::size_t i = 0; i + 6 <= size; i += 6) {
        MidiInEvent e;
        e.source_id = 1 + (data[i] & 3);
        e.group = data[i + 1] & 0x0F;
        e.status = data[i + 2];
        e.data1 = data[i + 3] & 0x7F;
        e.data2 = data[i + 4] & 0x7F;
        if (data[i] & 0x80) {
            e.word_count = 2;
            e.words[0] = static_cast<std::uint32_t>(data[i + 2]) << 24 | static_cast<std::uint32_t>(data[i + 3]) << 16 |
                         static_cast<std::uint32_t>(data[i + 4]) << 8 | data[i + 5];
            e.words[1] = static_cast<std::uint32_t>(data[i + 5]) * 0x01010101u;
        }
        runtime->enqueue_midi(e, data[i + 5] & 0x3F);
    }
    runtime->process(out.data(), 64, nullptr, false);
    if (runtime->changes_pending()) std::abort();
    return 0;
}
