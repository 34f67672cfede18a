#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/timeline/plugin_slot.h"
#include "engine/graph/audio_node.h"
#include "engine/timeline/send_pan.h"

namespace zendri {

class ChannelStrip;

inline constexpr int kChannelFxStripKind = 2;
// The post-insert key of a channel effect input is its auxiliary output 0,
// which an edge reads with source output 1.
inline constexpr int kChannelFxKeyAuxOutput = 0;
inline constexpr std::uint8_t kChannelFxKeySourceOutput = kChannelFxKeyAuxOutput + 1;

// Input of a track's insert chain: runs the inserts in place, carries the
// track's compensation delay, silences and fades the track on mute or solo,
// offers the post-insert signal as a sidechain key and hands its sends the
// strip's pan.
class ChannelFxNode : public AudioNode {
public:
    using InsertLookup = std::function<AudioNode*(std::uint32_t)>;

    ChannelFxNode();
    ~ChannelFxNode() override;

    void process(AudioBuffer& buffer, size_t frames) override;
    const float* aux_output(int index) override;
    SendPan* send_pan() override { return sends_follow_pan ? &send_pan_state : nullptr; }
    int strip_kind() const override { return kChannelFxStripKind; }
    void set_key_duty(bool on, AudioNode*) override { key_duty = on; }
    void reserve_key_buffer(size_t floats) override;
    const float* key_buffer() const override { return key_feed_valid ? key_feed.data() : nullptr; }
    bool audible() const override;
    void refresh_gain_target() override;

    // The silence decision and the compensation delay; true when the block
    // carries sound (and for 0 frames).
    bool process_chain_input(AudioBuffer& buffer, size_t frames) noexcept;
    void follow_strip_pan() noexcept;
    // Applies the last block's mute fade to another stereo buffer.
    void replay_audibility(float* samples, size_t frames) const noexcept;

    // Control side, while the node is not processed: sizes and clears the
    // delay ring (the delay is limited to the ring).
    void prepare_delay_ring(std::uint64_t ring_frames);

    ChannelStrip* strip = nullptr;
    float followed_pan = 0.0f;
    std::uint8_t sends_follow_pan = 0;
    SendPan send_pan_state;
    std::vector<float> key_feed;
    // Atomic: chain_silenced() reads them on the control side too.
    std::atomic<std::uint8_t> key_source{0};  // the post-insert signal feeds a sidechain
    std::uint8_t key_written = 0;
    std::atomic<std::uint8_t> key_duty{0};
    std::uint8_t audibility_deferred = 0;  // this block's mute is left to the strip
    std::uint8_t key_feed_valid = 0;
    std::uint8_t audible_after_block = 1;
    std::uint8_t replay_fade = 0;
    float replay_gain = 1.0f;
    std::uint8_t fade_armed = 0;
    float fade_gain = 1.0f;
    std::atomic<std::uint8_t> muted{0};
    std::atomic<std::uint8_t> solo_muted{0};
    std::atomic<std::uint8_t> forced_audible{0};
    std::uint32_t insert_latency = 0;
    std::vector<float> delay_ring;  // stereo frames
    std::uint64_t delay_ring_frames = 0;
    std::uint64_t compensation_delay = 0;
    std::uint64_t delay_write_index = 0;
    const std::vector<PluginSlot>* inserts = nullptr;
    InsertLookup insert_lookup;

    // Whether the chain plays nothing at all (muted, or solo-muted and no
    // key for a compressor elsewhere): then nothing feeding only it is heard,
    // and the block runs none of its inserts. Any thread.
    bool chain_silenced() const noexcept;
    bool plays_nothing() const noexcept override { return chain_silenced(); }

private:
    bool now_audible() const noexcept;
    bool needs_key() const noexcept {
        return key_source.load(std::memory_order_relaxed) || key_duty.load(std::memory_order_relaxed);
    }
};

// Runs an insert chain in place: every slot that is not bypassed and whose
// node the lookup finds.
void run_insert_chain(const std::vector<PluginSlot>* slots, const ChannelFxNode::InsertLookup& lookup,
                      AudioBuffer& buffer, size_t frames, size_t first = 0, size_t last = SIZE_MAX);
// A chain the block does not run: each insert takes what was placed for it.
void pass_insert_chain_by(const std::vector<PluginSlot>* slots, const ChannelFxNode::InsertLookup& lookup);

}  // namespace zendri
