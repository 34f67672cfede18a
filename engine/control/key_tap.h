#pragma once
#include "engine/graph/audio_node.h"

namespace zendri {

class ChannelStrip;

// The proxy node of one device sidechain route, between the key source and
// the keyed device's processing owner. A post-fader key takes the source
// track's fader and pan on the way.
class KeyTap : public AudioNode {
public:
    KeyTap() = default;
    ~KeyTap() override;
    void process(AudioBuffer& buffer, size_t frames) override;

    ChannelStrip* strip = nullptr;  // the source track's strip for a post-fader key
};

}  // namespace zendri
