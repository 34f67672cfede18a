// Module-level functions: devices, plug-in bundle lists, process probes, the
// scanner's crash guard, the sample caches' counters and whole-buffer
// stretching.
#include <pybind11/pybind11.h>
#include "engine/bindings/interpreter_lock.h"
#include <pybind11/stl.h>

#include "engine/bindings/float_frames.h"
#include "engine/bindings/module_function_bindings.h"
#include "engine/module/module_body.h"
#include "sfz/sfz.h"

#include "engine/hosting/clap_discovery.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_editor.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// The scan results convert to Python when a function is called, not when it is bound, so
// PluginInfo must be registered with pybind11 by the time of the first scan; an unregistered
// result type raises TypeError.
void register_plugin_lists(py::module_& m) {
    // Each call here is wrapped in a lambda instead of binding the function's address, so Python
    // sees exactly the parameters the lambda names, whatever defaults or overloads the C++
    // function has.
    def_checked(m, "scan_vst3_plugins", [] { return scan_vst3_plugins(); },
                "Scan all VST3 search paths and return PluginInfo for each found plugin.");
    def_checked(m, "scan_clap_plugins", [] { return scan_clap_plugins(); },
                "Scan all CLAP search paths and return PluginInfo for each found plugin.");
    def_checked(m, "scan_all_plugins", [] { return scan_all_plugins(); },
                "Scan VST3 and CLAP search paths, return combined sorted PluginInfo list.");
    // The two path lists yield what scan_bundle takes, so a caller can list first and then scan
    // bundle by bundle, for example in a child process that a bad plug-in may bring down.
    def_checked(m, "list_vst3_paths", [] { return scan_vst3_plugin_paths(); },
                "List discovered .vst3 bundle paths without loading them.");
    def_checked(m, "list_clap_paths", [] { return scan_clap_plugin_paths(); },
                "List discovered .clap bundle paths without loading them.");
    def_checked(m, "scan_bundle", [](const std::string& path) { return scan_bundle(path); }, py::arg("path"),
                "Scan exactly one plugin bundle (.vst3/.clap), returning its PluginInfo list. Dispatches by "
                "extension; metadata-only.");
}

// The sample caches' counters as a dict: "mode" first, then the counters in order.
py::dict counters_dict(const char* mode, std::initializer_list<const char*> keys, const std::uint64_t* values) {
    // Python dicts keep insertion order, so "mode" stays first and the keys follow as listed.
    py::dict d;
    d["mode"] = mode;
    // The pointer steps once per key with no length check: values must hold at least as many
    // numbers as there are keys, and in the same order. With keys "hits" and "misses", values[0]
    // goes to "hits" and values[1] to "misses".
    for (const char* key : keys) d[key] = *values++;
    return d;
}

}  // namespace

const char* shared_preload_mode_word(int mode) {
    // The cache falls back to sharing for anything it does not know, so a
    // mode outside its three reads as sharing too.
    return mode == 0 ? "off" : mode == 1 ? "observe" : "on";
}

// Functions whose C++ signature already suits Python are bound by address; those that fill
// out-parameters or work on raw sample bytes go through a lambda that reshapes them.
void register_module_functions(py::module_& m) {
    def_checked(m, "enumerate_devices", &bindings::enumerate_devices, "List all available audio devices");
    def_checked(m, "default_output_device", &bindings::default_output_device, "Get default output device index");
    def_checked(m, "default_input_device", &bindings::default_input_device, "Get default input device index");
    // The answer holds only for the moment of the call: a view that passes can still be destroyed
    // before its handle is used.
    def_checked(m, "native_view_handle_valid", &native_view_handle_valid, py::arg("view_handle"),
          "Best-effort check that a window handle is a real NSView (macOS). attached() with anything else SIGSEGVs "
          "plugin code in-process.");
    def_checked(m, "set_native_view_clips_to_bounds", &set_native_view_clips_to_bounds, py::arg("view_handle"),
          "Make a native view clip its subviews (macOS 14+ no longer clips by default) so an embedded plugin editor "
          "can't paint over host chrome. Returns False when the handle isn't a valid NSView.");
    register_plugin_lists(m);
    // The handler is process-wide, and _exit() skips atexit handlers and Python's own shutdown, so
    // a host that installed it in itself would lose its cleanup on a fatal signal.
    def_checked(m, "install_scan_crash_guard", &bindings::install_crash_exit_handler,
          "Install a fatal-signal handler that _exit()s the current process (scan child only) so a crashing plugin "
          "writes no macOS crash report.");
    // The control word belongs to a thread, so this tells nothing about the audio thread unless
    // called on it. To test flush-to-zero, mask with 0x1000000 on aarch64 or 0x8000 on x86.
    def_checked(m, "read_current_fp_mode", &bindings::read_current_fp_mode,
          "Return the calling thread's raw FP control word (aarch64 FPCR / x86 MXCSR); bit 24 (aarch64) / bit 15 "
          "(x86) set == flush-to-zero on.");
    // Check for 0 before subtracting two readings, or an unavailable one shows up as a huge
    // change.
    def_checked(m, "process_rss_bytes", &bindings::process_rss_bytes,
          "Current resident set size of THIS process in bytes; 0 if unavailable.");
    def_checked(m, 
        "sfizz_shared_preload_stats",
        [] {
            int mode = 0;
            // Slot i pairs with key i in the list below, from v[0] as "hits" to v[8] as
            // "duplicate_bytes". A new counter needs the array size, the argument and the key
            // changed together.
            std::uint64_t v[9] = {};
            sfizz_get_shared_preload_stats(&mode, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]);
            return counters_dict(shared_preload_mode_word(mode),
                                 {"hits", "misses", "unkeyed", "overflows", "entries", "live_entries", "live_bytes",
                                  "shared_bytes", "duplicate_bytes"},
                                 v);
        },
        "Shared decoded-prefix cache counters (memory_efficiency.md S5). 'mode' is off/observe/on; 'shared_bytes' "
        "is what sharing is saving right now, 'duplicate_bytes' what repeat requests asked for.");
    def_checked(m, 
        "sfizz_stream_buffer_cache_stats",
        [] {
            // Same pairing as above with eleven slots, v[0] "hits" to v[10] "capacity_bytes".
            int mode = 0;
            std::uint64_t v[11] = {};
            sfizz_get_stream_buffer_cache_stats(&mode, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8],
                                                &v[9], &v[10]);
            // Only mode 1 reads as "on" and any other value as "off", so shared_preload_mode_word
            // does not fit here: it would turn 1 into "observe".
            return counters_dict(mode == 1 ? "on" : "off",
                                 {"hits", "misses", "releases", "evictions", "duplicate_drops", "unkeyed", "oversize",
                                  "entries", "bytes", "high_water_bytes", "capacity_bytes"},
                                 v);
        },
        "Bounded completed-stream buffer reuse counters (MP10e). The cache retains at most capacity_bytes and is "
        "never read on the audio thread.");
    def_checked(m, 
        "stretch_buffer",
        [](py::bytes sample_bytes, int channels, double sample_rate, double ratio, double semitones,
           const std::string& mode) {
            // A count the stretcher does not take gives empty bytes, as any
            // other it refuses.
            if (!stretch_channels_within(channels) || !sample_rate_within(sample_rate))
                return py::bytes();
            // The string_view borrows the bytes object's storage; sample_bytes keeps that object
            // alive until the lambda returns, the unlocked stretch included.
            const auto samples = bindings::floats_from_bytes(std::string_view(sample_bytes));
            std::vector<float> out;
            {
                // The stretch can be long and touches no Python object, so other Python threads
                // may run meanwhile. The inner scope ends before the result is built, because
                // creating a bytes object needs the interpreter lock again; out is declared
                // outside it to survive.
                bindings::ReleasedLock unlocked;
                out = bindings::stretch_buffer(samples, channels, sample_rate, ratio, semitones, mode);
            }
            // The size is in bytes: 100 stereo frames are 200 floats, so 800 bytes. The
            // constructor copies them, so out may go away afterwards.
            return py::bytes(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(float));
        },
        py::arg("sample_bytes"), py::arg("channels"), py::arg("sample_rate"), py::arg("ratio"),
        py::arg("semitones") = 0.0, py::arg("mode") = "stretch",
        "Whole-buffer offline stretch (WP1 test surface). Interleaved float32 bytes in/out; output = "
        "round(input_frames * ratio) frames. mode: 'stretch' (phase vocoder, pitch preserved, + semitones "
        "transpose), 'cheaper' (lower-CPU preset), 'varispeed' (windowed-sinc tape-style read: pitch shifts by "
        "exactly 1/ratio; semitones ignored).");
    // Unlike stretch_buffer, which answers a refused channel count or rate with empty bytes, this
    // one raises, since a pair of numbers has no natural empty value.
    def_checked(m, "stretch_latencies", [](int channels, double sample_rate) {
              if (!stretch_channels_within(channels))
                  throw std::invalid_argument("stretch_latencies: channels must be at most " +
                                              std::to_string(kMaxStretchChannels));
              // Each channel sizes from the rate: held to the bound every caller's rate meets.
              check_sample_rate(sample_rate, "stretch_latencies");
              const auto [in, out] = bindings::stretch_latencies(channels, sample_rate);
              return py::make_tuple(in, out);
          },
          py::arg("channels") = 2, py::arg("sample_rate") = 44100.0,
          "(input_latency, output_latency) in samples for the default stretch preset at the given rate \u2014 the "
          "exact accessors WP2's node-internal compensation relies on.");
}

}  // namespace zendri::module
