#pragma once
// Bodies of the offline render classes: building a renderer over an engine,
// running a render with the interpreter lock released while progress reports
// call back into Python, and the result's representation.
#include <pybind11/pybind11.h>

#include "engine/bindings/node_exposure.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/media/offline_renderer.h"
#include "engine/timeline/scheduled_event.h"

namespace zendri {
class AudioEngine;
}

namespace zendri::bindings {

// A renderer over the engine's current state, registered with it. With
// `selection_events` (an empty list included) the renders play those events
// in place of the engine's own timeline.
std::unique_ptr<OfflineRenderer> offline_renderer_create(
    AudioEngine* engine, const std::optional<std::vector<ScheduledEvent>>& selection_events,
    const std::vector<std::uint32_t>& excluded_audio_nodes);

// Blocks until the render ends. Each progress report takes the interpreter
// lock and hands the callback a copy of the report; an exception the callback
// raises stops the render at that report (cleaned up as a cancelled render)
// and is raised again here once the engine is given back.
RenderResult offline_renderer_render(OfflineRenderer& renderer, const RenderConfig& config,
                                     const pybind11::object& progress_callback);

std::string render_result_repr(const RenderResult& result);

}  // namespace zendri::bindings
