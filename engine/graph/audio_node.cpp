/*
 * Neutral defaults for AudioNode's optional operations: setters and notifications do nothing, and
 * queries answer null, zero or false, except `audible`, which answers true. A node type overrides
 * just the operations it takes part in; a plain one has only `process` to write.
 */
#include "engine/graph/audio_node.h"

namespace zendri {

AudioNode::~AudioNode() = default;
void AudioNode::set_sidechain_input(const float*, size_t, int) {}
const float* AudioNode::aux_output(int) { return nullptr; }
SendLaw* AudioNode::send_pan() { return nullptr; }
int AudioNode::strip_kind() const { return 0; }
void AudioNode::set_key_duty(bool, AudioNode*) {}
void AudioNode::reserve_key_buffer(size_t) {}
void AudioNode::set_solo_muted(bool) {}
void AudioNode::refresh_key_feed() {}
bool AudioNode::key_feed_active() const { return false; }
const float* AudioNode::key_buffer() const { return nullptr; }
bool AudioNode::audible() const { return true; }
bool AudioNode::is_live_input() const { return false; }
void AudioNode::refresh_gain_target() {}
bool AudioNode::can_go_idle() const { return false; }
void AudioNode::going_idle() {}
void AudioNode::back_in_plan() {}
SleepCell* AudioNode::sleep_cell() { return nullptr; }

}  // namespace zendri
