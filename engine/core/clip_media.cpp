#include "engine/core/clip_media.h"

#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/audio_stream.h"
#include "engine/media/media_pins.h"
#include "engine/media/warp_spare.h"

namespace zendri {

ClipMedia::ClipMedia() = default;

ClipMedia::~ClipMedia() = default;

}  // namespace zendri
