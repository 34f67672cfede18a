#pragma once
// The one place an offline render learns that one of its sources failed.
// While a render runs, every source it plays (the graph itself and each node
// on the rendered path) holds a pointer to the render's record and reports
// there whatever kept it from rendering a block as asked; the render reads
// only the record. A source that is not played (a track outside the stems, a
// clip left out) holds no pointer, so its faults cannot fail the render.
//
// Reports come from the thread that processes the graph and never allocate:
// the first one is kept as a kind, a code, the source node and a frame, and
// the renderer words it on its own side.
#include <atomic>
#include <cstdint>

namespace zendri {

class AudioNode;

enum class RenderSourceKind : std::uint8_t {
    Graph = 0,  // the graph refused the block
    PlugIn,     // a plug-in node did not process a block as asked
    Clip,       // a streamed clip could not read a frame it plays
    Sampler,    // a sampler could not read a sample it plays whole
};
inline constexpr int kRenderSourceKinds = 4;

// What a plug-in node could not do (RenderFailure::code for PlugIn).
enum class PlugInFault : std::uint8_t {
    Threw = 1,        // its process call threw
    ProcessFailed,    // its process call returned failure
    SwitchedOff,      // it was switched off after a fault
    Stopped,          // it went offline (a sandbox worker that died)
    SkippedBlock,     // it refused a block larger than it was prepared for
    Offline,          // it was offline or not running before the render began
    NotRestarted,     // it did not come back from its restart between passes
    StereoOnly,       // it takes two channels and the render has another count
    EventRefused,     // it did not take an event the render handed it
    StartRefused,     // it did not take back a value the pass starts from
    NotFinite,        // its output held samples that are not finite numbers
};

// What a sampler could not do (RenderFailure::code for Sampler).
enum class SamplerFault : std::uint8_t {
    CutShort = 0,  // a voice found its sample cut short
    NotReloaded,   // its instrument could not be loaded for the render
    EventRefused,  // its queue could not take an event the render handed it
};

struct RenderFailure {
    RenderSourceKind kind = RenderSourceKind::Graph;
    std::uint8_t code = 0;
    const AudioNode* node = nullptr;
    std::int64_t frame = -1;  // the first source frame missing (Clip), else -1
};

class RenderFailureRecord {
public:
    void report(RenderSourceKind kind, std::uint8_t code, const AudioNode* node, std::int64_t frame) noexcept {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return;
        first_ = {kind, code, node, frame};
        ready_.store(true, std::memory_order_release);
    }
    bool failed() const noexcept { return ready_.load(std::memory_order_acquire); }
    // Valid once failed() is true.
    const RenderFailure& first() const noexcept { return first_; }

private:
    std::atomic<bool> claimed_{false};
    std::atomic<bool> ready_{false};
    RenderFailure first_{};
};

}  // namespace zendri
