// Media classes: the warp map of a warped clip.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "engine/media/warp_map.h"
#include "engine/module/module_body.h"
#include "engine/timeline/tempo_map.h"

namespace py = pybind11;

namespace zendri::module {

// Lets Python build a warp map from beat and second pairs, then convert either way between clip
// beats and source time. Both the constructor and set_anchors go through the same C++ set_anchors;
// they differ only in how a rejected list is reported, by exception or by a False result. Only
// stretch_ratio_at also needs a tempo map.
void register_warp_map(py::module_& m) {
    using Anchors = std::vector<std::pair<double, double>>;
    Class<WarpMap>(m, "WarpMap", value_class)
        .def(py::init([](const Anchors& anchors) {
                 WarpMap w;
                 // pybind11 turns invalid_argument into ValueError. A row that is not a pair of
                 // numbers never gets this far: its conversion fails first, with TypeError.
                 if (!w.set_anchors(anchors)) throw std::invalid_argument("a WarpMap needs at least two valid anchors");
                 // Returned by value, so pybind11 moves it into the new Python object and no
                 // half-built map is ever exposed.
                 return w;
             }),
             py::arg("anchors"),
             "Build from [(clip_beat, source_sec), ...] with the exact core/warp.py normalization; raises ValueError "
             "when fewer than two valid anchors survive (the Python-mirror semantics).")
        .def("set_anchors", &WarpMap::set_anchors, py::arg("anchors"),
             "Engine install semantics: normalize + install, returning False and invalidating the map (=> no warp, "
             "natural-rate fallback) instead of raising. Allocates \u2014 off the audio thread only.")
        .def_property_readonly("is_valid", &WarpMap::is_valid)
        .def_property_readonly("anchor_count", &WarpMap::anchor_count)
        .def_property_readonly("anchors", &WarpMap::anchors)
        .def_property_readonly("start_beat", &WarpMap::start_beat)
        .def_property_readonly("end_beat", &WarpMap::end_beat)
        .def_property_readonly("duration_beats", &WarpMap::duration_beats)
        .def_property_readonly("source_start_sec", &WarpMap::source_start_sec)
        .def_property_readonly("source_end_sec", &WarpMap::source_end_sec)
        .def("source_at_beat", &WarpMap::source_at_beat, py::arg("beat"))
        .def("beat_at_source", &WarpMap::beat_at_source, py::arg("source_sec"))
        .def("rate_at_beat", &WarpMap::rate_at_beat, py::arg("beat"))
        .def("source_frame_at_beat", &WarpMap::source_frame_at_beat, py::arg("beat"), py::arg("file_sample_rate"),
             "Truncated source frame \u2014 int(source_at_beat(beat) * file_sr), the engine read convention; the "
             "bit-exact parity identity.")
        // The map may be an engine's, which its stream and commands replace.
        .def("stretch_ratio_at", holds_argument_owner,
             [](const WarpMap& w, double clip_beat, const TempoMap& map, double clip_start_beat, bool clamp) {
                 // By the docstring's formula, at 120 bpm a beat lasts 0.5 s, so a source
                 // advancing 0.75 s per beat gives 0.75 / 0.5 = 1.5. At 10 s per beat the result
                 // is 20, which the default clamp brings down to 16.
                 return w.stretch_ratio_at(clip_beat, map, clip_start_beat, clamp);
             },
             py::arg("clip_beat"), py::arg("tempo_map"),
             py::arg("clip_start_beat") = 0.0, py::arg("clamp") = true,
             "Wall-clock stretch ratio ds/db / (60/bpm) at the clip's timeline position \u2014 the stretcher's in/out "
             "contract; clamped to [1/16, 16] unless clamp=False.");
}

}  // namespace zendri::module
