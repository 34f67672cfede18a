/*
 * Runs CLAP preset discovery and loading and the control calls of a hosted plug-in, and hands the
 * results to Python. Each entry point works in two steps: the call fills a plain C++ result inside
 * a ReleasedLock scope, then Python objects are built after that scope ends. The order matters,
 * because creating Python objects needs the interpreter lock. The control description leaves as
 * bytes, undecoded.
 */
#include "engine/bindings/plugin_control_bindings.h"
#include "engine/bindings/interpreter_lock.h"

#include <stdexcept>

#include "engine/control/clap_preset_access.h"
#include "engine/control/zendri_control_access.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/hosting/plugin_scanner.h"

namespace py = pybind11;

namespace zendri::bindings {

namespace {

// Plug-in texts: UTF-8, else read as cp1252 with replacement characters.
py::str plugin_text(const std::string& s) {
    // Strict, so that invalid UTF-8 fails here and gets the second reading: a lone byte E9 becomes
    // é through cp1252, while 81, which cp1252 leaves undefined, becomes U+FFFD.
    PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!text) {
        // The failed decode left a Python exception set, which must go before the next decode
        // runs.
        PyErr_Clear();
        text = PyUnicode_Decode(s.data(), static_cast<Py_ssize_t>(s.size()), "cp1252", "replace");
    }
    if (!text) throw py::error_already_set();
    // The decoder returned a new reference; stealing it keeps the count right, where borrowing
    // would leak the string.
    return py::reinterpret_steal<py::str>(text);
}

py::list plugin_texts(const std::vector<std::string>& items) {
    py::list out;
    for (const std::string& s : items) out.append(plugin_text(s));
    return out;
}

}  // namespace

py::dict discover_clap_presets(const std::string& bundle_path, std::uint64_t limit) {
    // Checked before the scan, so an excessive limit starts none.
    if (!plugin_limits::within(plugin_limits::Kind::Presets, limit))
        throw std::invalid_argument("discover_clap_presets: limit must be at most " +
                                    std::to_string(plugin_limits::kMaxPresets));
    ClapPresetIndex index;
    {
        bindings::ReleasedLock release;
        index = run_clap_preset_scanner(bundle_path, limit);
    }
    py::list presets;
    for (const ClapPreset& p : index.presets) {
        py::dict d;
        d["name"] = plugin_text(p.name);
        d["load_key"] = plugin_text(p.load_key);
        d["location_kind"] = p.location_kind;
        d["location"] = plugin_text(p.location);
        d["collection"] = plugin_text(p.collection);
        d["flags"] = p.flags;
        d["soundpack"] = plugin_text(p.soundpack);
        d["description"] = plugin_text(p.description);
        d["creators"] = plugin_texts(p.creators);
        d["features"] = plugin_texts(p.features);
        d["plugin_ids"] = plugin_texts(p.plugin_ids);
        presets.append(d);
    }
    py::dict out;
    out["has_factory"] = index.has_factory;
    out["presets"] = presets;
    out["watched"] = plugin_texts(index.watched);
    out["errors"] = plugin_texts(index.errors);
    return out;
}

py::dict audio_engine_load_clap_preset(AudioEngine& engine, std::uint32_t node_id, std::uint32_t location_kind,
                                       const std::string& location, const std::string& load_key) {
    ClapPresetLoadOutcome outcome;
    {
        bindings::ReleasedLock release;
        outcome = ClapPresetAccess::load(engine, node_id, location_kind, location, load_key);
    }
    py::dict d;
    d["accepted"] = outcome.accepted;
    d["loaded"] = outcome.loaded;
    d["error"] = plugin_text(outcome.error);
    return d;
}

py::bytes audio_engine_zendri_control_describe(AudioEngine& engine, std::uint32_t node_id) {
    std::string text;
    {
        bindings::ReleasedLock release;
        text = ZendriControlAccess::describe(engine, node_id);
    }
    return py::bytes(text);
}

py::dict audio_engine_zendri_control_apply(AudioEngine& engine, std::uint32_t node_id, const std::string& json) {
    ZendriControlAccess::ApplyOutcome out;
    {
        bindings::ReleasedLock release;
        out = ZendriControlAccess::apply(engine, node_id, json);
    }
    py::dict d;
    d["status"] = out.status;
    d["accepted"] = out.status == 0;
    // Unlike plugin_text there is no cp1252 reading: a lone byte E9 becomes U+FFFD here.
    PyObject* error = PyUnicode_DecodeUTF8(out.message.data(), static_cast<Py_ssize_t>(out.message.size()), "replace");
    if (!error) throw py::error_already_set();
    d["error"] = py::reinterpret_steal<py::str>(error);
    return d;
}

}  // namespace zendri::bindings
