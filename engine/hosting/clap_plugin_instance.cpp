// Loading, ports, activation, render mode, latency and tail of a hosted CLAP
// plug-in, and its host record.
#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/clap_preset_load.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/hosting/clap_discovery.h"
#include "engine/hosting/float_mode_guard.h"
#include "engine/hosting/plugin_limits.h"
#include "platform/clap/vendor.h"

namespace zendri {

namespace {

// Loads a CLAP library, creates one plug-in from it and carries it through activation, render mode
// changes and unloading, while answering the plug-in's calls back into the host. Each host
// callback finds its instance through host_data, and a null host gives null. Restart, process,
// callback, latency and tail notices only raise atomic flags; timers and descriptors are
// registered with the editor run loop. load queries the extensions and fixes the port lists,
// activate sizes the buffers and queues from them, and unload takes everything down in reverse.
CLAPPluginInstance* instance_of(const clap_host* host) {
    return host ? static_cast<CLAPPluginInstance*>(host->host_data) : nullptr;
}

// The feature list is an array of strings ended by a null pointer, and a match must be exact,
// including case. A missing descriptor or list counts as not having the feature.
bool has_feature(const clap_plugin_descriptor* d, const char* feature) {
    if (!d || !d->features) return false;
    for (const char* const* f = d->features; *f; ++f)
        if (std::strcmp(*f, feature) == 0) return true;
    return false;
}

// The cast is unchecked: the type and the id must belong together at every call. A plug-in without
// get_extension is treated as having no extensions.
template <typename Extension>
const Extension* plugin_extension(const clap_plugin* plugin, const char* id) {
    return plugin->get_extension ? static_cast<const Extension*>(plugin->get_extension(plugin, id)) : nullptr;
}

// Gives "2,1" for the counts 2 and 1, and an empty string for no ports.
std::string join_counts(const std::vector<std::int32_t>& counts) {
    std::string out;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(counts[i]);
    }
    return out;
}

}  // namespace

// Only raises a flag, so the callback neither blocks nor calls back into the plug-in; the new
// value has to be read through get_latency_samples.
const clap_host_latency CLAPPluginInstance::host_latency_{[](const clap_host* h) {
    if (auto* self = instance_of(h)) self->latency_changed.store(1, std::memory_order_release);
}};
const clap_host_tail CLAPPluginInstance::host_tail_{[](const clap_host* h) {
    if (auto* self = instance_of(h)) self->tail_changed.store(1, std::memory_order_release);
}};

// The entries are matched by position, so they must follow the order of clap_host_gui: hints
// changed, resize, show, hide, closed. Each one only forwards to the editor, and a request on a
// null host is answered with false.
const clap_host_gui CLAPPluginInstance::host_gui_{
    [](const clap_host* h) {
        if (auto* self = instance_of(h)) self->editor.resize_hints_changed();
    },
    [](const clap_host* h, std::uint32_t w, std::uint32_t height) {
        auto* self = instance_of(h);
        return self && self->editor.request_resize(w, height);
    },
    [](const clap_host* h) {
        auto* self = instance_of(h);
        return self && self->editor.request_visibility(true);
    },
    [](const clap_host* h) {
        auto* self = instance_of(h);
        return self && self->editor.request_visibility(false);
    },
    [](const clap_host* h, bool was_destroyed) {
        if (auto* self = instance_of(h)) self->editor.closed(was_destroyed);
    }};

const clap_host_timer_support CLAPPluginInstance::host_timer_{
    [](const clap_host* h, std::uint32_t period_ms, clap_id* timer_id) {
        auto* self = instance_of(h);
        if (!self || !timer_id || !self->plugin) return false;
        // The extension is looked up on each registration, not taken from load, because a plug-in
        // may register a timer inside its own init, before load has collected any extensions.
        // During create_plugin the instance has no plug-in pointer yet, and registration fails.
        const auto* ext = plugin_extension<clap_plugin_timer_support>(self->plugin, CLAP_EXT_TIMER_SUPPORT);
        if (!ext || !ext->on_timer) return false;
        std::lock_guard<std::mutex> lock(self->run_loop_mutex_);
        const clap_id id = self->next_timer_++;
        const clap_plugin* plugin = self->plugin;
        // The handler captures the plug-in and its extension directly, so it must be gone from the
        // loop before the plug-in is destroyed; unload sees to that. The plug-in is given our
        // counter's id, and the map ties it to the loop's own entry id.
        self->timers_[id] = EditorRunLoop::main().add_timer(period_ms, [ext, plugin, id] { ext->on_timer(plugin, id); });
        *timer_id = id;
        return true;
    },
    [](const clap_host* h, clap_id timer_id) {
        auto* self = instance_of(h);
        if (!self) return false;
        EditorRunLoop::Id entry = 0;
        {
            std::lock_guard<std::mutex> lock(self->run_loop_mutex_);
            auto it = self->timers_.find(timer_id);
            // An id that was not registered, or is already removed, gives false. Erasing the entry
            // under the mutex means only one caller can go on to remove it from the loop.
            if (it == self->timers_.end()) return false;
            entry = it->second;
            self->timers_.erase(it);
        }
        // Outside the mutex: the removal waits for a running tick, which may
        // be registering or unregistering a timer of its own.
        EditorRunLoop::main().remove(entry);
        return true;
    }};


const clap_host_posix_fd_support CLAPPluginInstance::host_fd_{
    [](const clap_host* h, int fd, clap_posix_fd_flags) {
        auto* self = instance_of(h);
        if (!self || !self->plugin || fd < 0) return false;
        std::lock_guard<std::mutex> lock(self->run_loop_mutex_);
        // A descriptor can be registered once; a second attempt gives false and leaves the first
        // handler in place.
        if (self->fds_.count(fd)) return false;
        const auto* ext = plugin_extension<clap_plugin_posix_fd_support>(self->plugin, CLAP_EXT_POSIX_FD_SUPPORT);
        if (!ext || !ext->on_fd) return false;
        const clap_plugin* plugin = self->plugin;
        const EditorRunLoop::Id id =
            EditorRunLoop::main().add_fd(fd, [ext, plugin, fd] { ext->on_fd(plugin, fd, CLAP_POSIX_FD_READ); });
        // The loop reports failure with id 0, and nothing is recorded then, so a later unregister
        // of this descriptor also answers false.
        if (id == 0) return false;
        self->fds_[fd] = id;
        return true;
    },
    // The loop watches for reading (and errors) whatever the flags say.
    [](const clap_host* h, int fd, clap_posix_fd_flags) {
        auto* self = instance_of(h);
        if (!self) return false;
        std::lock_guard<std::mutex> lock(self->run_loop_mutex_);
        // Changes nothing and only tells whether the descriptor is registered.
        return self->fds_.count(fd) != 0;
    },
    [](const clap_host* h, int fd) {
        auto* self = instance_of(h);
        if (!self) return false;
        EditorRunLoop::Id entry = 0;
        {
            std::lock_guard<std::mutex> lock(self->run_loop_mutex_);
            auto it = self->fds_.find(fd);
            if (it == self->fds_.end()) return false;
            entry = it->second;
            self->fds_.erase(it);
        }
        EditorRunLoop::main().remove(entry);  // outside the mutex, as for a timer
        return true;
    }};

void CLAPPluginInstance::drop_run_loop_entries() {
    // Taken out under the mutex and removed after it: each removal waits for
    // a running handler, whose plug-in may call the timer or descriptor
    // functions (which take the mutex) before it returns. A handler that
    // registers anew meanwhile is taken out in the next round.
    for (;;) {
        std::map<clap_id, EditorRunLoop::Id> timers;
        std::map<int, EditorRunLoop::Id> fds;
        {
            std::lock_guard<std::mutex> lock(run_loop_mutex_);
            // The swap leaves the members empty in one step, so an unregister call that arrives
            // meanwhile finds no entry and does not remove the same one again.
            timers.swap(timers_);
            fds.swap(fds_);
        }
        // The only way out: a round that finds both maps empty, which means no handler registered
        // anything during the round before.
        if (timers.empty() && fds.empty()) return;
        for (const auto& [id, entry] : timers) EditorRunLoop::main().remove(entry);
        for (const auto& [fd, entry] : fds) EditorRunLoop::main().remove(entry);
    }
}

CLAPPluginInstance::CLAPPluginInstance() { setup_host(); }

CLAPPluginInstance::~CLAPPluginInstance() { unload(); }

// Callbacks come back through host_data, so the instance must keep its address for as long as a
// plug-in holds this record.
void CLAPPluginInstance::setup_host() {
    host.clap_version = clap_version{1, 2, 7};
    host.host_data = this;
    host.name = "Zendri Studio";
    host.vendor = "Zendri";
    host.url = "";
    host.version = "1.0.0";
    host.get_extension = &host_get_extension;
    host.request_restart = &host_request_restart;
    host.request_process = &host_request_process;
    host.request_callback = &host_request_callback;
}

// The plug-in takes null as "not supported", which is the answer for every id not listed. All
// records are shared between instances except the sidechain link, which belongs to this one.
const void* CLAPPluginInstance::host_get_extension(const clap_host* h, const char* id) {
    CLAPPluginInstance* self = instance_of(h);
    if (!self || !id) return nullptr;
    if (std::strcmp(id, clap_ext::kSidechain) == 0) return self->sidechain_link.offer();
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &host_latency_;
    if (std::strcmp(id, CLAP_EXT_TAIL) == 0) return &host_tail_;
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &host_gui_;
    // Linux editors run their timers and descriptors on the host's loop.
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &host_timer_;
    if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0) return &host_fd_;
    if (std::strcmp(id, CLAP_EXT_PRESET_LOAD) == 0 || std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0)
        return clap_host_preset_load_extension();
    return nullptr;
}

// CLAP lets a plug-in call this from any thread, while a restart needs deactivation on the main
// thread, so the request is only noted.
void CLAPPluginInstance::host_request_restart(const clap_host* h) {
    if (auto* self = instance_of(h)) self->restart_requested.store(1, std::memory_order_release);
}
// flush_parameters takes this flag and then flushes even with no change queued.
void CLAPPluginInstance::host_request_process(const clap_host* h) {
    if (auto* self = instance_of(h)) self->process_requested.store(1, std::memory_order_release);
}
void CLAPPluginInstance::host_request_callback(const clap_host* h) {
    if (auto* self = instance_of(h)) self->callback_requested.store(1, std::memory_order_release);
}

// For the failure paths of load. The entry pointer lies inside the library, so it must be dropped
// together with the handle.
void CLAPPluginInstance::close_library() {
    if (library) dlclose(library);
    library = nullptr;
    entry = nullptr;
}

// Replaces any plug-in already loaded. Each failure undoes exactly the steps that succeeded before
// it and returns false; success leaves the plug-in initialised but not active.
bool CLAPPluginInstance::load(const std::string& bundle_path, const std::string& id) {
    if (plugin) unload();
    const std::string binary = resolve_clap_binary(bundle_path);
    if (binary.empty()) {
        std::fprintf(stderr, "CLAP: could not resolve binary inside '%s'\n", bundle_path.c_str());
        return false;
    }
    // Declared before dlopen and alive until load returns, so it spans the library's initialisers
    // as well as the entry's and the plug-in's init.
    const FloatModeGuard keep_float_mode;
    // Local binding keeps the plug-in's symbols from being used to resolve those of libraries
    // loaded later.
    library = dlopen(binary.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "CLAP: dlopen failed for '%s': %s\n", binary.c_str(), dlerror());
        return false;
    }
    entry = static_cast<const clap_plugin_entry*>(dlsym(library, "clap_entry"));
    if (!entry) {
        const char* err = dlerror();
        std::fprintf(stderr, "CLAP: clap_entry symbol not found in '%s': %s\n", bundle_path.c_str(),
                     err ? err : "");
        close_library();
        return false;
    }
    // The entry is given the bundle's path, not that of the binary inside it. After a failed init
    // there is nothing to deinit, so the library is only closed.
    if (!entry->init || !entry->init(bundle_path.c_str())) {
        std::fprintf(stderr, "CLAP: entry->init() failed for '%s'\n", bundle_path.c_str());
        close_library();
        return false;
    }
    // For failures after a successful entry init: deinit is code in the library and has to run
    // before the library is closed.
    auto leave = [&] {
        if (entry->deinit) entry->deinit();
        close_library();
    };
    const auto* factory = entry->get_factory
                              ? static_cast<const clap_plugin_factory*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID))
                              : nullptr;
    if (!factory) {
        std::fprintf(stderr, "CLAP: get_factory() returned null for '%s'\n", bundle_path.c_str());
        leave();
        return false;
    }
    setup_host();
    // The plug-in keeps the address of the host record, which is why it is a member and not a
    // local.
    plugin = factory->create_plugin ? factory->create_plugin(factory, &host, id.c_str()) : nullptr;
    if (!plugin) {
        std::fprintf(stderr, "CLAP: create_plugin() failed for '%s' id='%s'\n", bundle_path.c_str(), id.c_str());
        leave();
        return false;
    }
    if (!plugin->init || !plugin->init(plugin)) {
        std::fprintf(stderr, "CLAP: plugin->init() failed for '%s' id='%s'\n", bundle_path.c_str(), id.c_str());
        // A plug-in whose init failed must still be destroyed, and this has to happen before the
        // entry is shut down.
        plugin->destroy(plugin);
        plugin = nullptr;
        leave();
        return false;
    }

    auto ext = [&](const char* name) { return plugin->get_extension ? plugin->get_extension(plugin, name) : nullptr; };
    params = static_cast<const clap_plugin_params*>(ext(CLAP_EXT_PARAMS));
    state_ext = static_cast<const clap_plugin_state*>(ext(CLAP_EXT_STATE));
    gui = static_cast<const clap_plugin_gui*>(ext(CLAP_EXT_GUI));
    editor.bind(plugin, gui);
    latency = static_cast<const clap_plugin_latency*>(ext(CLAP_EXT_LATENCY));
    tail = static_cast<const clap_plugin_tail*>(ext(CLAP_EXT_TAIL));
    audio_ports = static_cast<const clap_plugin_audio_ports*>(ext(CLAP_EXT_AUDIO_PORTS));
    render = static_cast<const clap_plugin_render*>(ext(CLAP_EXT_RENDER));
    auto* activation = static_cast<const clap_plugin_audio_ports_activation*>(ext(CLAP_EXT_AUDIO_PORTS_ACTIVATION));
    if (!activation)
        activation = static_cast<const clap_plugin_audio_ports_activation*>(ext(CLAP_EXT_AUDIO_PORTS_ACTIVATION_COMPAT));
    // Kept only if set_active exists, so a non-null pointer elsewhere means the port can be
    // switched.
    ports_activation = activation && activation->set_active ? activation : nullptr;
    // Decides whether process may switch the sidechain between blocks; otherwise a request waits
    // for the next activate.
    aux_switch_while_processing = ports_activation && ports_activation->can_activate_while_processing &&
                                  ports_activation->can_activate_while_processing(plugin);

    const bool instrument = has_feature(plugin->desc, "instrument");
    // Counts size the port lists: nothing past the limits is taken.
    refusal.clear();
    // Unloads everything but leaves the refusal text in place for the caller, as unload does not
    // clear it. The log names the id because the display name has not been read yet.
    auto refuse = [&](plugin_limits::Kind kind, std::uint32_t reported) {
        refusal = plugin_limits::refusal_text(kind, static_cast<std::int64_t>(reported));
        std::fprintf(stderr, "CLAP: '%s' refused: %s\n", id.c_str(), refusal.c_str());
        unload();
        return false;
    };
    // Without the extension the port lists stay empty, and process hands the plug-in a plain
    // stereo pair instead.
    if (audio_ports && audio_ports->count && audio_ports->get) {
        const std::uint32_t inputs = audio_ports->count(plugin, true);
        const std::uint32_t outputs = audio_ports->count(plugin, false);
        for (const std::uint32_t n : {inputs, outputs})
            if (!plugin_limits::within(plugin_limits::Kind::AudioBuses, n))
                return refuse(plugin_limits::Kind::AudioBuses, n);
        // Each port is asked once: its answer is checked and kept, so a
        // plug-in answering differently later never sizes a buffer.
        for (const bool input : {true, false})
            for (std::uint32_t i = 0, n = input ? inputs : outputs; i < n; ++i) {
                clap_audio_port_info info{};
                const bool read = audio_ports->get(plugin, i, input, &info);
                if (read && !plugin_limits::within(plugin_limits::Kind::BusChannels, info.channel_count))
                    return refuse(plugin_limits::Kind::BusChannels, info.channel_count);
                // A port that cannot be read, or reports no channels, is taken as stereo, so every
                // recorded count is at least 1.
                const std::int32_t channels = read && info.channel_count ? static_cast<std::int32_t>(info.channel_count) : 2;
                if (!input) {
                    output_channels.push_back(channels);
                    continue;
                }
                input_channels.push_back(channels);
                const bool not_main = read && !(info.flags & CLAP_AUDIO_PORT_IS_MAIN);
                // The first input not marked as main becomes the sidechain. Port 0 qualifies only
                // on an instrument, since an effect's first input is its main one even when
                // unmarked.
                if (aux_input < 0 && not_main && (i > 0 || instrument)) {
                    aux_input = static_cast<std::int32_t>(i);
                    aux_channels = channels;
                }
            }
        // An effect with a main port and a key port gets main 0 and sidechain 1. An instrument
        // whose only input is not marked as main gets sidechain 0 and no main input, shown by -1.
        main_input = input_channels.empty() || aux_input == 0 ? -1 : 0;
    }
    // Two inputs of 2 and 1 channels and one stereo output read "ports in:[2,1] out:[2]".
    negotiated_arrangement =
        "ports in:[" + join_counts(input_channels) + "] out:[" + join_counts(output_channels) + "]";

    if (const auto* notes = static_cast<const clap_plugin_note_ports*>(ext(CLAP_EXT_NOTE_PORTS));
        notes && notes->count && notes->get) {
        const std::uint32_t count = notes->count(plugin, true);
        if (!plugin_limits::within(plugin_limits::Kind::NotePorts, count))
            return refuse(plugin_limits::Kind::NotePorts, count);
        for (std::uint32_t i = 0; i < count; ++i) {
            clap_note_port_info info{};
            if (!notes->get(plugin, i, true, &info)) continue;
            // Only the first port decides how notes are sent, because every queued event goes to
            // port 0. clap_dialect, in contrast, is set by any port.
            if (i == 0) note_dialects = {info.supported_dialects, info.preferred_dialect};
            if (info.supported_dialects & CLAP_NOTE_DIALECT_CLAP) clap_dialect = true;
        }
        // MIDI is used only as a fallback: a port that takes both dialects gets CLAP notes, which
        // also carry the note id. Without note ports, CLAP notes are sent as well.
        use_midi_dialect = (note_dialects[0] & (CLAP_NOTE_DIALECT_MIDI | CLAP_NOTE_DIALECT_MIDI_MPE)) &&
                           !(note_dialects[0] & CLAP_NOTE_DIALECT_CLAP);
    }
    // The parameter count is checked before cache_param_metadata runs.
    if (params && params->count) {
        const std::uint32_t count = params->count(plugin);
        if (!plugin_limits::within(plugin_limits::Kind::Parameters, count))
            return refuse(plugin_limits::Kind::Parameters, count);
    }
    cache_param_metadata();
    name = plugin->desc && plugin->desc->name ? plugin->desc->name : "";
    vendor = plugin->desc && plugin->desc->vendor ? plugin->desc->vendor : "";
    is_instrument = instrument;
    return true;
}

// Works for a half-loaded plug-in as well as for none at all. The order matters: stop processing,
// deactivate, close the editor, remove the loop handlers, and only then destroy the plug-in they
// all refer to.
void CLAPPluginInstance::unload() {
    sidechain_link.close();
    if (plugin) {
        if (processing) plugin->stop_processing(plugin);
        if (activated) plugin->deactivate(plugin);
        if (editor.exists()) {
            // unload also runs from the destructor, where an exception leaving the function would
            // end the program, so a failed close is logged and the teardown goes on.
            try {
                editor.close();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "CLAP: '%s' editor left open at unload: %s\n", name.c_str(), e.what());
                // The plug-in takes its GUI down with it.
                editor.created.store(false, std::memory_order_release);
            }
        }
        editor.bind(nullptr, nullptr);
        // The handlers hold raw pointers to the plug-in, so none may be left when destroy is
        // called.
        drop_run_loop_entries();
        plugin->destroy(plugin);
    }
    plugin = nullptr;
    processing = activated = false;
    params = nullptr;
    state_ext = nullptr;
    latency = nullptr;
    tail = nullptr;
    audio_ports = nullptr;
    render = nullptr;
    gui = nullptr;
    main_input = aux_input = -1;
    aux_channels = 0;
    // load appends to the port lists, so leftovers from this plug-in would be counted as ports of
    // the next one.
    input_channels.clear();
    output_channels.clear();
    input_buffers.clear();
    output_buffers.clear();
    input_pointers.clear();
    output_pointers.clear();
    aux_outputs.clear();
    negotiated_arrangement.clear();
    render_mode = 0;
    ports_activation = nullptr;
    aux_switch_while_processing = false;
    aux_requested.store(false, std::memory_order_release);
    // CLAP ports are active until switched off, so a new plug-in starts with true here and false
    // for the request. The first activate sees the difference and switches the sidechain off, if
    // the plug-in supports that.
    aux_active.store(true, std::memory_order_release);
    aux_refused = 255;
    clap_dialect = false;
    note_dialects = {};
    use_midi_dialect = false;
    param_cookies.clear();
    param_ranges.clear();
    // The library stays mapped: a plug-in may have left threads or exit
    // handlers behind that still point into it.
    if (entry && entry->deinit) entry->deinit();
    entry = nullptr;
    library = nullptr;
    name.clear();
    vendor.clear();
}

// Fails if there is no plug-in or it is already active; changing the rate or block size needs a
// deactivate first. The sidechain switch comes before the plug-in's own activation, and all
// buffers are sized after it.
bool CLAPPluginInstance::activate(double rate, std::uint32_t min_count, std::uint32_t max_count) {
    if (!plugin || activated) return false;
    aux_refused = 255;
    const bool request = aux_requested.load(std::memory_order_acquire);
    if (ports_activation && aux_input >= 0 && request != aux_active.load(std::memory_order_acquire)) {
        if (input_channels.empty()) {
            aux_active.store(request, std::memory_order_release);
        } else {
            bool accepted = true;
            for (std::size_t i = 0; i < input_channels.size(); ++i) {
                if (static_cast<std::int32_t>(i) == main_input) continue;
                // Every input except the main one follows the sidechain's state, but only the
                // sidechain's answer decides success. The 32 names the sample size, matching the
                // float buffers used here.
                const bool ok = ports_activation->set_active(plugin, true, static_cast<std::uint32_t>(i), request, 32);
                if (static_cast<std::int32_t>(i) == aux_input) accepted = ok;
            }
            if (accepted) {
                aux_active.store(request, std::memory_order_release);
            } else {
                // Noting the refused state keeps process from asking for the same switch again at
                // its first block.
                aux_refused = request ? 1 : 0;
                std::fprintf(stderr, "CLAP: '%s' refused to switch its sidechain port %s; it stays %s\n", name.c_str(),
                             request ? "on" : "off", aux_active.load() ? "on" : "off");
            }
        }
    }
    if (!plugin->activate(plugin, rate, min_count, max_count)) return false;
    // The ports and buffers below may move: the first block rebuilds the record.
    record_stale_ = true;
    sample_rate = rate;
    min_frames = min_count;
    max_frames = max_count;

    // At least one sample, so the buffers have valid addresses even for a maximum of 0; process
    // accepts frames up to the same bound.
    const std::size_t len = std::max<std::uint32_t>(max_frames, 1);
    if (!input_channels.empty() || !output_channels.empty()) {
        input_buffers.assign(input_channels.size(), clap_audio_buffer{});
        output_buffers.assign(output_channels.size(), clap_audio_buffer{});
        input_pointers.clear();
        output_pointers.clear();
        // The channel pointers are null for now and are filled in by build_process_record at the
        // first block.
        for (std::int32_t c : input_channels) input_pointers.emplace_back(std::max(c, 1), nullptr);
        for (std::int32_t c : output_channels) output_pointers.emplace_back(std::max(c, 1), nullptr);
        silence.assign(len, 0.0f);
        discard.assign(len, 0.0f);
        // Each mono buffer is allocated only if its port has a single channel. An empty one fails
        // the size checks in process, which then passes the caller's channels directly.
        main_input_mono.assign(main_input == 0 && input_channels[0] == 1 ? len : 0, 0.0f);
        sidechain_mono.assign(aux_input >= 0 && aux_channels == 1 ? len : 0, 0.0f);
        main_output_mono.assign(!output_channels.empty() && output_channels[0] == 1 ? len : 0, 0.0f);
        aux_outputs.clear();
        // Entry i - 1 belongs to output port i: outputs of 2, 2 and 1 channels give two entries,
        // with 2 and 1 channels. Without multi-out the extra ports write into the discard buffer.
        if (multi_out_enabled && output_channels.size() >= 2)
            for (std::size_t i = 1; i < output_channels.size(); ++i)
                aux_outputs.emplace_back(std::max(output_channels[i], 1), std::vector<float>(len, 0.0f));
    }
    // All queue storage is set up here, outside the block, so that queueing on the audio thread
    // finds its room ready.
    note_queue.reserve(kQueueCapacity);
    midi_queue.reserve(kQueueCapacity);
    expression_queue.reserve(kQueueCapacity);
    reserve_param_events();
    // Doubled because the upper half is scratch for the merge sort. The storage only grows, so
    // activating again with fewer parameters keeps it.
    if (event_pointers.size() < 2 * (kPointerCapacity + param_rows.size()))
        event_pointers.resize(2 * (kPointerCapacity + param_rows.size()));
    // One order entry for each event the three note queues can hold together.
    if (event_order.size() < 3 * kQueueCapacity) event_order.resize(3 * kQueueCapacity);
    activated = true;
    return true;
}

void CLAPPluginInstance::reserve_param_events() {
    // No block runs: the table and the queue are the control side's. Values
    // a block queued and never took are placed again in the new table.
    std::vector<clap_event_param_value> held;
    // Copied out first, because reserving and clearing below would lose the events still waiting.
    for (std::size_t i = 0; i < param_queue.size(); ++i) held.push_back(param_queue[i]);
    std::vector<std::uint32_t> ids;
    ids.reserve(param_rows.size());
    for (const auto& row : param_rows) ids.push_back(row.first);
    listed_ids_.reserve(ids.size(), ids.data(), ids.size());
    block_event_of_.assign(listed_ids_.slot_count(), -1);
    // One event for each listed id, and room for as many more in a block.
    const std::size_t room = ids.size() + kQueueCapacity;
    param_queue.reserve(room);
    // Sized by the queue's real capacity, which may exceed the room asked for, so that every
    // possible event position has an entry.
    event_slot_.assign(std::max(room, param_queue.capacity()), -1);
    param_queue.clear();
    extra_events_ = 0;
    block_last_time_ = 0;
    // Goes through the usual placement, so the slot tables are rebuilt along the way and a value
    // whose id is no longer listed is counted as refused.
    for (const clap_event_param_value& e : held) place_param(e);
}

// Processing must stop before deactivation. Rate and block sizes are kept, which is what lets
// activate_like_before return to them.
void CLAPPluginInstance::deactivate() {
    if (!activated) return;
    stop_processing();
    plugin->deactivate(plugin);
    activated = false;
}

// A maximum of 0 means there is no earlier activation to repeat.
bool CLAPPluginInstance::activate_like_before() {
    return max_frames != 0 && activate(sample_rate, min_frames, max_frames);
}

// Optional before the first block, as process starts the plug-in by itself; false here can also
// mean it was already running.
bool CLAPPluginInstance::start_processing() {
    if (!activated || processing) return false;
    if (!plugin->start_processing(plugin)) return false;
    processing = true;
    return true;
}

void CLAPPluginInstance::stop_processing() {
    if (!processing) return;
    plugin->stop_processing(plugin);
    processing = false;
}

// The order list holds indices into the three queues, so it has to be emptied with them; otherwise
// old entries would point at new events. Parameter changes are not touched.
void CLAPPluginInstance::clear_note_queues() {
    note_queue.clear();
    midi_queue.clear();
    expression_queue.clear();
    event_order_count = 0;
}

// Drops waiting notes and silences the plug-in through its reset, or by a full deactivate and
// activate if it has none. Waiting parameter values survive both ways, since activate places them
// again.
bool CLAPPluginInstance::reset_sound() {
    if (!activated) return false;
    clear_note_queues();
    if (plugin->reset) {
        plugin->reset(plugin);
        return true;
    }
    stop_processing();
    deactivate();
    return max_frames != 0 && activate(sample_rate, min_frames, max_frames);
}

// The mode is remembered even if the plug-in has no render extension. A plug-in bound to real time
// refuses offline before anything is stopped.
bool CLAPPluginInstance::set_render_mode(bool offline) {
    if (!plugin) return false;
    const std::uint32_t mode = offline ? CLAP_RENDER_OFFLINE : CLAP_RENDER_REALTIME;
    if (mode != render_mode) {
        if (render && render->set) {
            if (offline && render->has_hard_realtime_requirement && render->has_hard_realtime_requirement(plugin))
                return false;
            stop_processing();
            if (!render->set(plugin, static_cast<clap_plugin_render_mode>(mode))) {
                // After a refused switch the former mode is set again, so that the plug-in and
                // render_mode agree.
                render->set(plugin, static_cast<clap_plugin_render_mode>(render_mode));
                return false;
            }
        }
        render_mode = mode;
    }
    // Runs on every offline call, even when the mode was offline already, so each bounce starts
    // without sound left over from the one before.
    if (render_mode == CLAP_RENDER_OFFLINE && activated && plugin->reset) {
        clear_note_queues();
        plugin->reset(plugin);
    }
    return true;
}

// Called by process between blocks, and only for a plug-in that allows switching while it runs, so
// ports_activation is not null. If the sidechain port refuses, aux_active keeps its old value.
bool CLAPPluginInstance::switch_aux_inputs(bool on) {
    for (std::size_t i = 0; i < input_channels.size(); ++i) {
        if (static_cast<std::int32_t>(i) == main_input) continue;
        const bool ok = ports_activation->set_active(plugin, true, static_cast<std::uint32_t>(i), on, 32);
        if (static_cast<std::int32_t>(i) == aux_input && !ok) return false;
    }
    aux_active.store(on, std::memory_order_release);
    return true;
}

// Lists the ports as the plug-in describes them now, but with the channel counts recorded by load,
// since those sized the buffers. A count over the limits gives an empty list and the reason.
PluginBusLayout CLAPPluginInstance::bus_layout() const {
    PluginBusLayout layout;
    if (!plugin || !audio_ports || !audio_ports->count || !audio_ports->get) return layout;
    // The counts may have changed since activation checked them: both are
    // checked again before the first port is listed.
    const std::uint32_t counts[2] = {audio_ports->count(plugin, true), audio_ports->count(plugin, false)};
    for (const std::uint32_t n : counts)
        if (!plugin_limits::within(plugin_limits::Kind::AudioBuses, n)) {
            layout.refusal = plugin_limits::refusal_text(plugin_limits::Kind::AudioBuses, n);
            return layout;
        }
    std::vector<PluginBusInfo>& out = layout.buses;
    for (bool input : {true, false}) {
        const std::uint32_t count = counts[input ? 0 : 1];
        const auto& recorded = input ? input_channels : output_channels;
        for (std::uint32_t i = 0; i < count; ++i) {
            PluginBusInfo b;
            b.is_input = input;
            b.index = static_cast<std::int32_t>(i);
            clap_audio_port_info info{};
            if (audio_ports->get(plugin, i, input, &info)) {
                if (!plugin_limits::within(plugin_limits::Kind::BusChannels, info.channel_count)) {
                    // Replaces the whole layout, so ports already listed are dropped and the
                    // caller does not see a partial list next to a refusal.
                    layout = {{}, plugin_limits::refusal_text(plugin_limits::Kind::BusChannels, info.channel_count)};
                    return layout;
                }
                // The name is a fixed array that may be filled to its last byte without a
                // terminator, so the length is bounded by its size.
                b.name = std::string(info.name, strnlen(info.name, sizeof info.name));
                b.is_main = info.flags & CLAP_AUDIO_PORT_IS_MAIN;
                b.channels = static_cast<std::int32_t>(info.channel_count);
            } else {
                b.is_main = i == 0;
                b.channels = 2;
            }
            if (i < recorded.size()) b.channels = recorded[i];
            const auto index = static_cast<std::int32_t>(i);
            if (input) {
                if (i == 0)
                    b.active = true;
                else if (index == aux_input)
                    b.active = !ports_activation ||
                               (activated ? aux_active.load(std::memory_order_acquire)
                                          : aux_requested.load(std::memory_order_acquire));
                else
                    b.active = false;
            } else {
                // Outputs past the first count as active only with a buffer of their own: port 2
                // needs a second entry in aux_outputs, which activate creates.
                b.active = i == 0 || (multi_out_enabled && i - 1 < aux_outputs.size());
            }
            out.push_back(std::move(b));
        }
    }
    return layout;
}

// An inactive plug-in reports 0, because CLAP lets its latency be read only once it is activated.
std::uint32_t CLAPPluginInstance::get_latency_samples() const {
    return latency && latency->get && activated ? latency->get(plugin) : 0;
}

std::int64_t CLAPPluginInstance::get_tail_samples() const {
    if (!tail || !tail->get || !activated) return 0;
    const std::uint32_t t = tail->get(plugin);
    // CLAP reads any tail of 2147483647 samples or more as infinite, which is returned as -1;
    // 48000 is returned unchanged.
    return t >= 2147483647u ? -1 : static_cast<std::int64_t>(t);
}

}  // namespace zendri
