// The engine's graph lock as a plug-in node sees it.
#pragma once
#include <cstdint>

namespace zendri {

// While held, no block of the graph runs, so the control side may restart or
// restore a plug-in in place. The engine installs it when it publishes a
// node; a node outside the graph has none and needs none.
class GraphHoldLink {
public:
    virtual void hold(const char* site) = 0;
    virtual void release() = 0;
    // Whether a device block of the graph may run now (a stop under way
    // included): an edit the block reads without the graph lock cannot be
    // made meanwhile.
    virtual bool blocks_may_run() const = 0;
    // Whether the blocks skip track `track`'s insert chain now (its strip
    // muted, or silenced by another track's solo): they run none of its
    // inserts then. Control side; only a hint, as the next block may differ.
    virtual bool track_chain_silenced(std::int32_t track) = 0;

protected:
    ~GraphHoldLink() = default;
};

}  // namespace zendri
