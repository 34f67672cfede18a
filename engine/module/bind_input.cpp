// The device input node and the record writer. Neither has a constructor: the
// engine hands out its input node, and keeps its writers to itself.
#include <pybind11/pybind11.h>

#include "engine/bindings/input_bindings.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

void register_input_and_recording(py::module_& m) {
    using namespace bindings;
    Class<InputNode, AudioNode>(m, "InputNode")
        .def_property("monitoring", locked_queued, &input_node_monitoring, &input_node_set_monitoring)
        .def_property("gain", locked_queued, &input_node_gain,
                      [](InputNode& n, float gain) {
                          check_gain(gain, "InputNode.gain");
                          input_node_set_gain(n, gain);
                      })
        .def_property_readonly("peak_left", lock_free, &InputNode::peak_left)
        .def_property_readonly("peak_right", lock_free, &InputNode::peak_right)
        .def("reset_peaks", lock_free, &InputNode::reset_peaks)
        .def_property_readonly("input_channels", locked, &input_node_input_channels);

    Class<RecordWriter>(m, "RecordWriter")
        .def_property_readonly("is_recording", lock_free, &record_writer_is_recording)
        .def_property_readonly("frames_written", lock_free, &record_writer_frames_written)
        .def_property_readonly("error", lock_free, &record_writer_error)
        .def_property_readonly("file_path", lock_free, &record_writer_file_path);
}

}  // namespace zendri::module
