#include "engine/bindings/render_bindings.h"
#include "engine/bindings/interpreter_lock.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "engine/bindings/timeline_bindings.h"

namespace py = pybind11;

namespace zendri::bindings {

std::unique_ptr<OfflineRenderer> offline_renderer_create(
    AudioEngine* engine, const std::optional<std::vector<ScheduledEvent>>& selection_events,
    const std::vector<std::uint32_t>& excluded_audio_nodes) {
    // None arrives as null: refused as the reference it stands for.
    if (!engine) throw std::runtime_error("OfflineRenderer needs an AudioEngine, not None");
    return make_engine_offline_renderer(*engine, selection_events ? &*selection_events : nullptr,
                                        excluded_audio_nodes);
}

RenderResult offline_renderer_render(OfflineRenderer& renderer, const RenderConfig& config,
                                     const py::object& progress_callback) {
    // The renderer cannot unwind through its own passes (it holds the graph
    // lock and the engine's offline claim), so a failing callback asks it to
    // stop instead and the failure travels back out here.
    std::exception_ptr failure;
    OfflineRenderer::ProgressFn progress;
    if (!progress_callback.is_none()) {
        progress = [&](const RenderProgress& report) {
            if (failure) return;
            passing_forced_unwind([&] { call_back(progress_callback, RenderProgress(report)); },
                                  [&] {
                                      failure = std::current_exception();
                                      renderer.cancel();
                                  });
        };
    }
    // The render works from its own copy: the callback may edit the
    // caller's record (a stem list grown, a path or rate changed) meanwhile.
    const RenderConfig settings = config;
    RenderResult result;
    {
        ReleasedLock unlocked;
        result = renderer.render(settings, progress);
    }
    if (failure) std::rethrow_exception(failure);
    return result;
}

std::string render_result_repr(const RenderResult& r) {
    return "<RenderResult success=" + std::to_string(r.success ? 1 : 0) + " frames=" + std::to_string(r.total_frames) +
           " duration=" + fixed6(r.duration_seconds) + "s render_time=" + fixed6(r.render_time_seconds) +
           "s peak_db=" + fixed6(r.peak_db) + ">";
}

}  // namespace zendri::bindings
