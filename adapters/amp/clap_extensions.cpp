// The plug-in's standard extensions beside the editor: ports, parameters,
// state, latency, tail, render mode, preset loading and the engine's
// private control table.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "adapters/amp/clap_plugin.h"
#include "adapters/amp/clap_presets.h"
#include "adapters/amp/presets.h"
#include "adapters/amp/runtime_reply.h"
#include "platform/clap/vendor.h"

namespace zendri::amp::clap {
namespace {

constexpr std::uint32_t kStateChunk = 4096;
constexpr std::uint32_t kUnboundedTail = 16;  // readback flag: the tail never ends
constexpr char kNotAPresetLocation[] = "Not a Zendri Amp preset location";
constexpr char kBusy[] = "Zendri Amp is busy with an earlier change; try again";

Plugin& self(const clap_plugin* plugin) { return *static_cast<Plugin*>(plugin->plugin_data); }

}  // namespace

struct Extensions {
    // Audio ports: one main input (mono or stereo) and one stereo output.
    static std::uint32_t port_count(const clap_plugin*, bool) { return 1; }

    static bool port_info(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info) {
        if (index != 0 || !info) return false;
        const Plugin& p = self(plugin);
        *info = {};
        info->id = is_input ? 0 : 1;
        std::snprintf(info->name, sizeof info->name, "%s", is_input ? "Input" : "Output");
        info->flags = CLAP_AUDIO_PORT_IS_MAIN;
        info->channel_count = is_input ? p.input_channels : 2;
        info->port_type = info->channel_count == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
        info->in_place_pair = p.input_channels == 2 ? (is_input ? 1 : 0) : CLAP_INVALID_ID;
        return true;
    }

    static std::uint32_t config_count(const clap_plugin*) { return 2; }

    static bool config_info(const clap_plugin*, std::uint32_t index, clap_audio_ports_config* config) {
        if (index > 1 || !config) return false;
        *config = {};
        config->id = index + 1;
        std::snprintf(config->name, sizeof config->name, "%s", index == 0 ? "Mono to stereo" : "Stereo");
        config->input_port_count = 1;
        config->output_port_count = 1;
        config->has_main_input = true;
        config->main_input_channel_count = index + 1;
        config->main_input_port_type = index == 0 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
        config->has_main_output = true;
        config->main_output_channel_count = 2;
        config->main_output_port_type = CLAP_PORT_STEREO;
        return true;
    }

    static bool config_select(const clap_plugin* plugin, clap_id id) {
        Plugin& p = self(plugin);
        if (p.active || (id != 1 && id != 2)) return false;
        p.input_channels = id;
        return true;
    }

    // Parameters: plain values, as the runtime has them.
    static std::uint32_t param_count(const clap_plugin*) { return ZENDRI_AMP_PARAMETER_COUNT; }

    static bool param_info(const clap_plugin* plugin, std::uint32_t index, clap_param_info* info) {
        if (index >= ZENDRI_AMP_PARAMETER_COUNT || !info) return false;
        const zendri_amp_parameter& d = self(plugin).descriptors[index];
        std::memset(info, 0, sizeof *info);
        info->id = d.id;
        if (d.flags & ZENDRI_AMP_PARAMETER_SWITCH) info->flags |= CLAP_PARAM_IS_STEPPED;
        if (d.flags & ZENDRI_AMP_PARAMETER_BYPASS) info->flags |= CLAP_PARAM_IS_BYPASS;
        if (d.flags & ZENDRI_AMP_PARAMETER_AUTOMATABLE) info->flags |= CLAP_PARAM_IS_AUTOMATABLE;
        info->flags |= CLAP_PARAM_REQUIRES_PROCESS;
        std::snprintf(info->name, sizeof info->name, "%s", d.name ? d.name : "");
        info->min_value = d.minimum;
        info->max_value = d.maximum;
        info->default_value = d.initial;
        return true;
    }

    static bool param_value(const clap_plugin* plugin, clap_id id, double* value) {
        Plugin& p = self(plugin);
        if (!value || !p.instance) return false;
        zendri_amp_readback readback{};
        readback.size = sizeof readback;
        if (p.api.readback(p.instance, &readback) != ZENDRI_AMP_OK) return false;
        for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i)
            if (p.descriptors[i].id == id && id != 0) {
                *value = readback.values[i];
                return true;
            }
        return false;
    }

    // Numbers are written and read the same whatever locale the host set.
    static bool value_to_text(const clap_plugin* plugin, clap_id id, double value, char* buffer,
                              std::uint32_t capacity) {
        const zendri_amp_parameter* d = self(plugin).descriptor_of(id);
        if (!d || !std::isfinite(value) || capacity == 0 || !buffer) return false;
        const float narrowed = float(value);
        if (narrowed < d->minimum || narrowed > d->maximum) return false;
        char number[64];
        const auto printed = std::to_chars(number, number + sizeof number, value, std::chars_format::general, 6);
        if (printed.ec != std::errc()) return false;
        const char* unit = d->unit ? d->unit : "";
        const int length = std::snprintf(buffer, capacity, "%.*s%s%s", int(printed.ptr - number), number,
                                         unit[0] ? " " : "", unit);
        return length >= 0 && std::uint32_t(length) < capacity;
    }

    static bool text_to_value(const clap_plugin* plugin, clap_id id, const char* text, double* value) {
        const zendri_amp_parameter* d = self(plugin).descriptor_of(id);
        if (!d || !text || !value) return false;
        const char* begin = text;
        while (*begin == ' ' || *begin == '\t') ++begin;
        if (*begin == '+') ++begin;
        const char* end = begin + std::strlen(begin);
        double number = 0.0;
        const auto parsed = std::from_chars(begin, end, number);
        if (parsed.ec != std::errc() || !std::isfinite(number)) return false;
        const float narrowed = float(number);
        if (narrowed < d->minimum || narrowed > d->maximum) return false;
        const char* rest = parsed.ptr;
        while (*rest == ' ') ++rest;
        if (*rest && std::strcmp(rest, d->unit ? d->unit : "") != 0) return false;
        *value = number < d->minimum ? d->minimum : number > d->maximum ? d->maximum : number;
        return true;
    }

    static void param_flush(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out) {
        Plugin& p = self(plugin);
        if (!p.instance) return;
        const std::uint32_t count = p.translate(in, 0);
        // A runtime busy for the moment still gets the host's values, later
        // but before any editor value: they are newer than every one waiting.
        if (p.api.flush(p.instance, nullptr, 0) != ZENDRI_AMP_OK) {
            p.owe_host_values(count, p.mark_host_values_came(count), !p.active);
            return;
        }
        // Inactive (the main thread), the host's values come after the
        // editor's kept before them; those that cannot go first yield.
        const bool inactive = !p.active;
        if (count > 0 && inactive) p.settle_held(p.hold_count);
        const std::uint32_t made = p.mark_host_values_came(count);
        p.deliver(count, made, out, nullptr, inactive);
    }

    // State: the runtime's device-state envelope, unchanged.
    static bool save(const clap_plugin* plugin, const clap_ostream* stream) {
        Plugin& p = self(plugin);
        if (!stream || !stream->write || !p.instance) return false;
        std::uint32_t size = 0;
        if (p.api.get_state(p.instance, nullptr, 0, &size) != ZENDRI_AMP_BUFFER || size == 0) return false;
        // While inactive no block puts in what the editor did before the
        // save: the ring's edits, the commands waiting behind them and the
        // values kept since the deactivation go in first, in the order made
        // (a sound never prepared is by now), and without them there is no
        // state to answer.
        if (!p.active) {
            p.run_requests();
            if (!p.requests.empty() || p.settle_held(p.hold_count) != ZENDRI_AMP_OK || p.keeps_values() ||
                p.ring_applied.load(std::memory_order_acquire) != p.ring_write.load(std::memory_order_acquire) ||
                p.api.get_state(p.instance, nullptr, 0, &size) != ZENDRI_AMP_BUFFER || size == 0)
                return false;
        } else if (!p.running.load(std::memory_order_acquire) &&
                   (p.owing_host_values() ||
                    p.ring_applied.load(std::memory_order_acquire) != p.ring_write.load(std::memory_order_acquire))) {
            // Active but stopped, no block comes to put in the host's values
            // owed since a busy block and the editor's edits in the ring: they
            // go in first (the turn puts the owed values in), or there is no
            // state to answer while a call of the host's holds the runtime.
            if (!p.take_turn()) return false;
            const bool in = p.apply_edits(p.ring_write.load(std::memory_order_acquire), true);
            p.give_turn();
            if (!in || p.api.get_state(p.instance, nullptr, 0, &size) != ZENDRI_AMP_BUFFER || size == 0) return false;
        }
        try {
            std::vector<char> bytes(size);
            std::uint32_t written = 0;
            if (p.api.get_state(p.instance, bytes.data(), size, &written) != ZENDRI_AMP_OK || written > size)
                return false;
            return write_all(stream, bytes.data(), written);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    static bool write_all(const clap_ostream* stream, const char* bytes, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const std::int64_t wrote = stream->write(stream, bytes + done, size - done);
            if (wrote < 1 || std::uint64_t(wrote) > size - done) return false;
            done += std::size_t(wrote);
        }
        return true;
    }

    // The host may destroy the plug-in inside the rescan that ends a load.
    static bool load(const clap_plugin* plugin, const clap_istream* stream) {
        bool loaded = false;
        self(plugin).editor_link->run([&](Plugin& p) { loaded = load_into(p, stream); });
        return loaded;
    }

    static bool load_into(Plugin& p, const clap_istream* stream) {
        if (!stream || !stream->read || !p.instance) return false;
        try {
            Plugin::Request request;
            request.kind = Plugin::Request::Kind::state;
            std::vector<char>& bytes = request.bytes;
            char chunk[kStateChunk];
            for (;;) {
                const std::int64_t got = stream->read(stream, chunk, kStateChunk);
                if (got == 0) break;
                if (got < 0 || got > std::int64_t(kStateChunk) ||
                    bytes.size() + std::size_t(got) > ZENDRI_AMP_MAX_STATE_BYTES)
                    return false;
                bytes.insert(bytes.end(), chunk, chunk + got);
            }
            // The runtime's answer, or "not available" when the edits before
            // the load could not be put behind it without waiting.
            const std::optional<std::uint32_t> answer = p.submit(std::move(request));
            return answer && *answer == ZENDRI_AMP_OK;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    static std::uint32_t latency(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        std::uint32_t frames = 0;
        return p.api.latency_samples && p.api.latency_samples(p.sample_rate, &frames) == ZENDRI_AMP_OK ? frames : 0;
    }

    static std::uint32_t tail(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        zendri_amp_readback readback{};
        readback.size = sizeof readback;
        if (!p.instance || p.api.readback(p.instance, &readback) != ZENDRI_AMP_OK || (readback.flags & kUnboundedTail))
            return INT32_MAX;
        return readback.drain_frames;
    }

    static bool hard_realtime(const clap_plugin*) { return false; }
    static bool render_mode(const clap_plugin*, clap_plugin_render_mode mode) {
        return mode == CLAP_RENDER_REALTIME || mode == CLAP_RENDER_OFFLINE;
    }

    // The host may destroy the plug-in inside the callback it asks for or in
    // on_error.
    static bool from_location(const clap_plugin* plugin, std::uint32_t kind, const char* location,
                              const char* load_key) {
        bool loaded = false;
        self(plugin).editor_link->run([&](Plugin& p) { loaded = load_location(p, kind, location, load_key); });
        return loaded;
    }

    static bool load_location(Plugin& p, std::uint32_t kind, const char* location, const char* load_key);
};

bool Extensions::load_location(Plugin& p, std::uint32_t kind, const char* location, const char* load_key) {
    std::string message = kNotAPresetLocation;
    try {
        std::string text = clap_presets::load_command(kind, location, load_key);
        if (!text.empty() && p.instance) {
            Plugin::Request request;
            request.kind = Plugin::Request::Kind::preset;
            request.text = std::move(text);
            request.location_kind = kind;
            if (location) request.location = location;
            if (load_key) request.load_key = load_key;
            // The runtime's answer; its own failures reached on_error.
            // Refused unsent (the edits before it not in without waiting),
            // the host hears that it may try again.
            const std::optional<std::uint32_t> answer = p.submit(std::move(request));
            if (answer && *answer == ZENDRI_AMP_OK) return true;
            if (!answer || *answer != ZENDRI_AMP_BUSY) return false;
            message = kBusy;
        }
    } catch (const std::exception&) {
    }
    p.preset_error(kind, location, load_key, message.c_str());
    return false;
}

bool Plugin::send_preset(const Request& request) noexcept {
    const char* location = request.location ? request.location->c_str() : nullptr;
    const char* load_key = request.load_key ? request.load_key->c_str() : nullptr;
    std::string message = kNotAPresetLocation;
    try {
        if (api.command(instance, request.text.data(), std::uint32_t(request.text.size())) == ZENDRI_AMP_OK) {
            // The sound is prepared after the call: its failure, if it
            // comes, reaches the host from the main-thread callback.
            pending_load.reset();
            if (const auto reply = last_reply(api, instance)) {
                const auto ticket = reply->find("ticket");
                if (ticket != reply->end() && ticket->is_number_unsigned() && ticket->get<std::uint64_t>() != 0)
                    pending_load = PendingLoad{ticket->get<std::uint64_t>(), request.location_kind, request.location,
                                               request.load_key};
            }
            to_host([this] {
                if (host->request_callback) host->request_callback(host);
            });
            return true;
        }
        message = preset_catalog::error_text(api, instance);
    } catch (const std::exception&) {
    }
    preset_error(request.location_kind, location, load_key, message.c_str());
    return false;
}

namespace {

const clap_plugin_audio_ports kAudioPorts{Extensions::port_count, Extensions::port_info};
const clap_plugin_audio_ports_config kPortsConfig{Extensions::config_count, Extensions::config_info,
                                                  Extensions::config_select};
const clap_plugin_params kParams{Extensions::param_count,   Extensions::param_info,    Extensions::param_value,
                                 Extensions::value_to_text, Extensions::text_to_value, Extensions::param_flush};
const clap_plugin_state kState{Extensions::save, Extensions::load};
const clap_plugin_latency kLatency{Extensions::latency};
const clap_plugin_tail kTail{Extensions::tail};
const clap_plugin_render kRender{Extensions::hard_realtime, Extensions::render_mode};
const clap_plugin_preset_load kPresetLoad{Extensions::from_location};

}  // namespace

const void* Plugin::extension(const clap_plugin* plugin, const char* id) {
    if (!id) return nullptr;
    if (std::strcmp(id, clap_ext::kControl) == 0) return self(plugin).control.table(1, 40);
    if (std::strcmp(id, CLAP_EXT_PRESET_LOAD) == 0 || std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0)
        return &kPresetLoad;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &kAudioPorts;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS_CONFIG) == 0) return &kPortsConfig;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParams;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &kState;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &kLatency;
    if (std::strcmp(id, CLAP_EXT_TAIL) == 0) return &kTail;
    if (std::strcmp(id, CLAP_EXT_RENDER) == 0) return &kRender;
    if (std::strcmp(id, CLAP_EXT_GUI) == 0) return gui_extension();
    // The editor's events and timers run on the host's loop on this platform.
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return timer_extension();
    return nullptr;
}

}  // namespace zendri::amp::clap
