// Offline render: its enumerations, settings and result records, and the
// renderer class.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bindings/render_bindings.h"
#include "engine/core/audio_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// List fields are copied both ways: the list read from a record is the
// caller's own, and an assignment replaces the whole field.
template <class Record, class T>
void list_field(Class<Record>& c, const char* name, std::vector<T> Record::*field) {
    // The getter's deduced return type drops the reference, so Python gets a converted copy.
    // Appending to `config.stems` in place therefore changes only that temporary list; to add a
    // stem, read the list, extend it and assign it back.
    c.def_property(
        name, [field](const Record& r) { return r.*field; },
        [field](Record& r, const std::vector<T>& value) { r.*field = value; });
}

// A renderer's setting the render reads when it starts: refused during a
// render of its engine (its callback included), held otherwise.
template <void (OfflineRenderer::*Set)()>
auto render_setting(const char* name) {
    // The setter is a template argument, so the closure holds only the joined name, for example
    // "OfflineRenderer.disable_auto_pdc". It is kept as a std::string because `c_str()` is taken
    // at each call, long after the `name` parameter has gone.
    return [member = std::string("OfflineRenderer.") + name](OfflineRenderer& r) {
        // The check stands before the setter call, so the setting changes only once the check has
        // returned.
        refuse_held_change(thread_rule_owner(r), member.c_str(), MemberAccess::Queued);
        (r.*Set)();
    };
}

}  // namespace

// Both macros begin with a dot and carry no semicolon, so they extend whatever chain precedes
// them. The Python attribute takes its name from the C++ field, so renaming a field also renames
// it for scripts.
#define RW(cls, f) .def_readwrite(#f, &cls::f)
#define RO(cls, f) .def_readonly(#f, &cls::f)

void register_render(py::module_& m) {
    Enum<RenderFormat>(m, "RenderFormat").value("WAV", RenderFormat::WAV).value("FLAC", RenderFormat::FLAC);
    Enum<RenderBitDepth>(m, "RenderBitDepth")
        .value("PCM16", RenderBitDepth::PCM16)
        .value("PCM24", RenderBitDepth::PCM24)
        .value("Float32", RenderBitDepth::Float32);
    Enum<DitherType>(m, "DitherType").value("NONE", DitherType::NONE).value("TPDF", DitherType::TPDF);
    Enum<RenderSource>(m, "RenderSource")
        .value("MasterMix", RenderSource::MasterMix)
        .value("Stems", RenderSource::Stems)
        .value("SelectedNodes", RenderSource::SelectedNodes);
    Enum<ResampleQuality>(m, "ResampleQuality")
        .value("Linear", ResampleQuality::Linear)
        .value("Sinc", ResampleQuality::Sinc);
    Enum<NormalizeMode>(m, "NormalizeMode").value("NONE", NormalizeMode::NONE).value("Peak", NormalizeMode::Peak);

    // Held in a variable because `list_field` is a free function that needs the class object and
    // cannot be a link in the chain.
    Class<StemDescriptor> stem(m, "StemDescriptor", value_class);
    stem.def(py::init<>()) RW(StemDescriptor, name);
    list_field(stem, "node_ids", &StemDescriptor::node_ids);
    list_field(stem, "midi_channels", &StemDescriptor::midi_channels);
    list_field(stem, "track_indices", &StemDescriptor::track_indices);

    using C = RenderConfig;
    Class<C> config(m, "RenderConfig", value_class);
    config.def(py::init<>())
        RW(C, output_path) RW(C, format) RW(C, bit_depth) RW(C, sample_rate) RW(C, channels) RW(C, dither)
        RW(C, start_beat) RW(C, end_beat) RW(C, tail_seconds) RW(C, include_metronome) RW(C, source);
    list_field(config, "selected_node_ids", &C::selected_node_ids);
    list_field(config, "stems", &C::stems);
    // Expands to `config.def_readwrite(...)`, resuming the chain that the two list fields
    // interrupted.
    config RW(C, resample_quality) RW(C, bypass_fx) RW(C, normalize) RW(C, normalize_target_db) RW(C, mono)
        RW(C, freeze);

    using P = RenderProgress;
    // Python can construct one but not fill it in: the fields have no setters, so only C++ code
    // gives them values.
    Class<P>(m, "RenderProgress", value_class)
        .def(py::init<>())
        RO(P, frames_rendered) RO(P, total_frames) RO(P, percentage) RO(P, elapsed_seconds)
        RO(P, estimated_total_seconds);

    using R = RenderResult;
    // `output_paths` goes through a lambda that returns by value, so editing the list read from a
    // result leaves the result as it was.
    Class<R>(m, "RenderResult", value_class)
        .def(py::init<>())
        RO(R, success) RO(R, cancelled) RO(R, error) RO(R, output_path) RO(R, total_frames) RO(R, duration_seconds)
        RO(R, render_time_seconds)
        .def_property_readonly("output_paths", [](const R& r) { return r.output_paths; })
        RO(R, peak_db)
        .def("__repr__", &bindings::render_result_repr);

    // `keep_alive<1, 2>` ties the engine (argument 2) to the new renderer (1), so the engine's
    // Python object cannot be collected while a renderer still refers to it; the other two
    // arguments are not covered. As `render` blocks its caller, `cancel` and `is_rendering` are
    // useful only from its callback or another thread, so they carry the `lock_free` tag and not
    // the `locked` one of the setters.
    Class<OfflineRenderer>(m, "OfflineRenderer")
        .def(py::init(&bindings::offline_renderer_create), py::arg("engine"), py::arg("selection_events") = py::none(),
             py::arg("excluded_audio_nodes") = std::vector<std::uint32_t>{}, py::keep_alive<1, 2>(),
             "Create an OfflineRenderer from an AudioEngine")
        .def("disable_auto_pdc", locked, render_setting<&OfflineRenderer::disable_auto_pdc>("disable_auto_pdc"),
             "Skip the render-start PDC solve (pdc.md P3b): for a caller that has applied per-edge compensation by "
             "hand, so the solver does not override it.")
        .def("disable_leading_trim", locked,
             render_setting<&OfflineRenderer::disable_leading_trim>("disable_leading_trim"),
             "Skip the render leading-latency trim (pdc.md P3c): render the RAW, untrimmed pipeline \u2014 for a "
             "caller that wants to observe the full pipeline latency in the bounce instead of having it trimmed off.")
        .def("render", lock_free, &bindings::offline_renderer_render, py::arg("config"), py::arg("progress_callback") = py::none(),
             "Render the mix to a file. Blocks until done or cancelled.")
        .def("cancel", lock_free, &OfflineRenderer::cancel)
        .def_property_readonly("is_rendering", lock_free, &OfflineRenderer::is_rendering);
}

}  // namespace zendri::module
