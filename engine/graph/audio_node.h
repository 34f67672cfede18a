#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/graph/audio_buffer.h"
#include "engine/graph/object_mutex.h"
#include "engine/graph/profile.h"
#include "engine/graph/render_failures.h"
#include "engine/graph/sleep.h"

namespace zendri {

class ControlMutex;

// A source's own law for the sends the graph sums from it (a channel's send
// pan follows the strip's pan). The graph knows only this call; the mixer
// owns the law.
class SendLaw {
public:
    // Adds `frames` interleaved stereo frames of `source` into `destination`
    // with the edge gain ramp and the law's gains.
    virtual void add(float* destination, const float* source, size_t frames, float& gain_current,
                     float gain_target, unsigned& ramp_left) const = 0;

protected:
    ~SendLaw() = default;
};

// Base of every sound source, effect and mixer stage of the graph. The graph
// hands each planned node, once per block, its own output slice with the sum of
// its inputs already in it; `process` works on that slice in place. A node is
// owned by its creator; a graph only points to it.
//
// The virtual operations keep this declaration order: it is the order of the
// table of virtual functions that the engine's other modules are built against.
class AudioNode {
public:
    AudioNode() = default;
    AudioNode(const AudioNode&) = delete;
    AudioNode& operator=(const AudioNode&) = delete;
    virtual ~AudioNode();

    virtual void process(AudioBuffer& buffer, size_t frames) = 0;
    // Key signal for the next block; the base ignores it.
    virtual void set_sidechain_input(const float* data, size_t frames, int channels);
    virtual const float* aux_output(int index);
    virtual SendLaw* send_pan();
    // 0 plain node, 1 channel strip, 2 channel effect input, 3 bus.
    virtual int strip_kind() const;
    virtual void set_key_duty(bool on, AudioNode* partner);
    virtual void reserve_key_buffer(size_t floats);
    virtual void set_solo_muted(bool muted);
    virtual void refresh_key_feed();
    virtual bool key_feed_active() const;
    virtual const float* key_buffer() const;
    virtual bool audible() const;
    // Whether the node gives out silence whatever feeds it, and feeds no key
    // either (a muted strip or bus): then nothing feeding only it is heard.
    virtual bool plays_nothing() const noexcept { return false; }
    // Live inputs are never delayed for latency compensation.
    virtual bool is_live_input() const;
    virtual void refresh_gain_target();
    // Only nodes that answer true may be left out of the plan by the idle gate.
    virtual bool can_go_idle() const;
    virtual void going_idle();
    virtual void back_in_plan();
    // Audio thread: this block runs without the node (its chain is not
    // heard, its slot is bypassed, or the idle gate left it out). Values
    // placed for its next call are taken now, so what a save reads holds
    // them without waiting on a block that does not come. The base has none.
    virtual void passed_by() noexcept {}
    virtual SleepCell* sleep_cell();

    uint32_t id = 0;
    int32_t num_inputs = 2;
    int32_t num_outputs = 2;
    // Written where chains and plans are built; a host thread asking whether
    // a block will reach the node reads them meanwhile, without the engine's
    // lock, as a hint only (relaxed loads are enough there).
    std::atomic<uint8_t> inline_insert{0};  // bit 0: runs inside its owner's insert chain, never planned
    std::atomic<uint8_t> plan_idle{0};      // 1 while the idle gate keeps the node out of the plan
    bool pans_sends = false;    // main inputs mixed through their sources' send pan laws
    int32_t effective_latency = 0;
    int32_t local_latency = 0;
    int32_t accumulated_latency = 0;
    int32_t latency_floor = 0;
    int32_t latency_ceiling = 2147483647;
    ProfileCell profile;
    ProfileControl* profile_control = nullptr;
    // The record of the offline render that plays this node, for as long as
    // it does (null otherwise): what keeps the node from rendering a block
    // as asked is reported there.
    RenderFailureRecord* render_failures = nullptr;
    SleepControl* sleep_control = nullptr;
    // Set when the node has been handed to the host's scripting layer, which
    // may still hold it after its owner removed it: an owner then keeps such a
    // node (out of the graph) until the owner itself goes away instead of
    // freeing it under the host.
    std::atomic<bool> host_held{false};
    // The control mutex of the engine whose graph holds the node (null for a
    // node no engine owns): a host call on the node holds it. Written on the
    // control side before the node is published, never by the audio thread.
    ControlMutex* host_mutex = nullptr;
    // Held by the host's calls while no engine or host graph holds the node.
    ObjectMutex own_mutex;
    // The mutex of the host graph the node last joined, kept past that
    // graph: a call on the node may still be waiting for it.
    std::shared_ptr<ObjectMutex> host_mutex_keeper;
};

}  // namespace zendri
