#include "engine/timeline/track_mix.h"

namespace zendri {

void TrackMixTimeline::bind(AudioEngine&, bool) {}

}  // namespace zendri
