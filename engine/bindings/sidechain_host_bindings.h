#pragma once
// The bridge between the engine's sidechain service and the host
// application's Python answer: the callable object the service calls, the
// members that install it, choose the plug-ins it is offered to and report
// its counters.
#include <pybind11/pybind11.h>

#include "engine/bindings/python_under_hold.h"

#include <cstdint>
#include <string>
#include <vector>

#include "engine/hosting/sidechain_host_extension.h"

namespace zendri {
class AudioEngine;
}

namespace zendri::sidechain_host_binding {

// Holds one strong reference to the Python answer. Copies and the release
// take the interpreter lock; once the interpreter is finalizing, the
// reference is dropped without touching Python.
class PythonAnswer {
public:
    explicit PythonAnswer(pybind11::object callable);
    PythonAnswer(const PythonAnswer& other);
    PythonAnswer& operator=(const PythonAnswer&) = delete;
    ~PythonAnswer();
    // Never throws: failures give the unavailable answer with their text.
    SidechainAnswer operator()(std::uint32_t node_id, SidechainAsk question, const std::string& text,
                               std::uint32_t value) const;

private:
    PyObject* callable_;
};

}  // namespace zendri::sidechain_host_binding

namespace zendri::bindings {

bool python_usable();
void report_unraisable_answer_error(pybind11::error_already_set& error);
// The Python reply read as an answer; throws on a malformed reply.
SidechainAnswer convert_answer(const pybind11::handle& reply);
// The unavailable answer carrying the failure's text.
SidechainAnswer failed_answer(const std::string& text);

pybind11::dict audio_engine_sidechain_extension_stats(const AudioEngine& engine);
void audio_engine_set_sidechain_answer(AudioEngine& engine, const KeptObject& answer);
void audio_engine_set_sidechain_extension_ids(AudioEngine& engine, std::vector<std::string> vst3,
                                              std::vector<std::string> clap);
std::uint32_t audio_engine_notify_sidechain_changed(AudioEngine& engine);
void set_default_sidechain_extension_ids(std::vector<std::string> vst3, std::vector<std::string> clap);

}  // namespace zendri::bindings
