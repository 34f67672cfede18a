// Parameters and state streams of a hosted CLAP plug-in. CLAP values are
// plain values in the plug-in's range; the engine's normalised value maps
// linearly onto the range cached at load.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/plugin_limits.h"

namespace zendri {

namespace {

bool keep_event(const clap_output_events*, const clap_event_header*) { return true; }
const clap_output_events kDropOutput{nullptr, &keep_event};

std::uint32_t single_size(const clap_input_events*) { return 1; }
const clap_event_header* single_get(const clap_input_events* list, std::uint32_t index) {
    return index == 0 ? static_cast<const clap_event_header*>(list->ctx) : nullptr;
}

}  // namespace

ClapOutputStream::ClapOutputStream(std::vector<std::uint8_t>& out, std::uint64_t max_bytes)
    : bytes(&out), limit(max_bytes) {
    stream.ctx = this;
    stream.write = [](const clap_ostream* s, const void* buffer, std::uint64_t size) -> std::int64_t {
        auto* self = static_cast<ClapOutputStream*>(s->ctx);
        std::vector<std::uint8_t>& v = *self->bytes;
        const std::uint64_t held = v.size();
        if (size > self->limit - std::min(held, self->limit)) {
            const std::uint64_t asked = size > UINT64_MAX - held ? UINT64_MAX : held + size;
            self->refused_size = std::max(self->refused_size, asked);
            return -1;
        }
        if (size == 0) return 0;
        if (!buffer) return -1;
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        try {
            // Grown in steps, but never past the limit: a state just under
            // it does not hold twice its size.
            if (held + size > v.capacity())
                v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(held + size, 2 * v.capacity()), self->limit)));
            v.insert(v.end(), p, p + size);
        } catch (const std::bad_alloc&) {
            return -1;
        } catch (const std::length_error&) {
            return -1;
        }
        return static_cast<std::int64_t>(size);
    };
}

ClapInputStream::ClapInputStream(const std::uint8_t* bytes, std::size_t count) : data(bytes), size(count) {
    stream.ctx = this;
    stream.read = [](const clap_istream* s, void* buffer, std::uint64_t want) -> std::int64_t {
        auto* self = static_cast<ClapInputStream*>(s->ctx);
        const std::size_t n = std::min<std::uint64_t>(self->size - self->position, want);
        if (n) std::memcpy(buffer, self->data + self->position, n);
        self->position += n;
        return static_cast<std::int64_t>(n);
    };
}

namespace {
// A plug-in's plain value in [0, 1] of its range. A range the engine cannot
// map (non-finite bounds, a span past double range, empty) and a value that is
// not a number read as 0: callers only ever see a number in [0, 1].
double normalized_in(double min, double max, double plain) {
    const double span = max - min;
    if (!(span > 0) || !std::isfinite(span) || std::isnan(plain)) return 0.0;
    const double n = (plain - min) / span;
    return std::isnan(n) ? 0.0 : std::clamp(n, 0.0, 1.0);
}
}  // namespace

void CLAPPluginInstance::cache_param_metadata() {
    param_cookies.clear();
    param_ranges.clear();
    param_rows.clear();
    if (!params || !params->count || !params->get_info) return;
    // A count grown past the limit since the load caches nothing (the node's
    // activation takes it offline).
    const std::uint32_t count = params->count(plugin);
    if (!plugin_limits::within(plugin_limits::Kind::Parameters, count)) return;
    for (std::uint32_t i = 0; i < count; ++i) {
        clap_param_info info{};
        if (!params->get_info(plugin, i, &info)) continue;
        param_cookies[info.id] = info.cookie;
        param_ranges[info.id] = {info.min_value, info.max_value};
        param_rows.emplace(info.id, static_cast<std::int32_t>(i));
    }
}

std::int64_t CLAPPluginInstance::get_parameter_count() const {
    // Widened whole: a count past 2^31 - 1 stays past the limit, never
    // negative, and is said as the plug-in reported it.
    return plugin && params && params->count ? std::int64_t{params->count(plugin)} : 0;
}

bool CLAPPluginInstance::get_parameter_info(std::int32_t index, ParameterInfoResult& out) const {
    if (!plugin || !params || !params->get_info || index < 0) return false;
    clap_param_info info{};
    if (!params->get_info(plugin, static_cast<std::uint32_t>(index), &info)) return false;
    out = ParameterInfoResult{};
    out.id = info.id;
    out.title = std::string(info.name, strnlen(info.name, sizeof info.name));
    out.step_count = info.flags & CLAP_PARAM_IS_STEPPED ? 1 : 0;
    out.default_normalized_value = normalized_in(info.min_value, info.max_value, info.default_value);
    out.flags = static_cast<std::int32_t>(info.flags);
    out.min = info.min_value;
    out.max = info.max_value;
    out.plain_value = get_param_value(info.id);
    out.display_string = value_to_text_(info.id, out.plain_value);
    return true;
}

double CLAPPluginInstance::get_param_value(std::uint32_t id) const {
    double v = 0.0;
    if (!plugin || !params || !params->get_value || !params->get_value(plugin, id, &v)) return 0.0;
    return v;
}

std::string CLAPPluginInstance::value_to_text_(std::uint32_t id, double plain) const {
    if (!plugin || !params || !params->value_to_text) return {};
    char text[256] = {};
    if (!params->value_to_text(plugin, id, plain, text, sizeof text)) return {};
    return std::string(text, strnlen(text, sizeof text));
}

double CLAPPluginInstance::normalized_to_plain(std::uint32_t id, double n) const {
    n = std::isnan(n) ? 0.0 : std::clamp(n, 0.0, 1.0);
    const auto it = param_ranges.find(id);
    return it == param_ranges.end() ? n : it->second.first + n * (it->second.second - it->second.first);
}

double CLAPPluginInstance::plain_to_normalized(std::uint32_t id, double plain) const {
    const auto it = param_ranges.find(id);
    if (it == param_ranges.end()) return plain;
    return normalized_in(it->second.first, it->second.second, plain);
}

double CLAPPluginInstance::get_param_normalized(std::uint32_t id) const {
    return plain_to_normalized(id, get_param_value(id));
}

std::string CLAPPluginInstance::display_for_normalized(std::uint32_t id, double n) const {
    return value_to_text_(id, normalized_to_plain(id, n));
}

bool CLAPPluginInstance::normalized_for_display(std::uint32_t id, const std::string& text, double& out) const {
    if (!plugin || !params || !params->text_to_value) return false;
    double plain = 0.0;
    if (!params->text_to_value(plugin, id, text.c_str(), &plain)) return false;
    out = plain_to_normalized(id, plain);
    return true;
}

bool CLAPPluginInstance::set_param_normalized(std::uint32_t id, double n, bool from_audio_thread,
                                              std::int32_t sample_offset, bool automation) {
    const double plain = param_ranges.count(id) ? normalized_to_plain(id, n) : n;
    return set_param_value(id, plain, from_audio_thread, sample_offset, automation);
}

bool CLAPPluginInstance::deliver_param_now(const clap_event_param_value& event) {
    if (!params->flush) return false;
    const clap_input_events one{const_cast<clap_event_header*>(&event.header), &single_size, &single_get};
    params->flush(plugin, &one, &kDropOutput);
    const double read = get_param_value(event.param_id);
    return std::fabs(read - event.value) <= (std::fabs(event.value) + 1.0) * 0.0001;
}

bool CLAPPluginInstance::set_param_value(std::uint32_t id, double plain, bool from_audio_thread,
                                         std::int32_t sample_offset, bool automation) {
    if (!plugin || !params) return false;
    clap_event_param_value e{};
    e.header = clap_event_header{sizeof(clap_event_param_value),
                                 static_cast<std::uint32_t>(std::max(sample_offset, 0)), CLAP_CORE_EVENT_SPACE_ID,
                                 CLAP_EVENT_PARAM_VALUE, automation ? 0u : CLAP_EVENT_IS_LIVE};
    e.param_id = id;
    const auto cookie = param_cookies.find(id);
    e.cookie = cookie == param_cookies.end() ? nullptr : cookie->second;
    e.note_id = -1;
    e.port_index = e.channel = e.key = -1;
    e.value = plain;
    if (from_audio_thread) {
        // Control-side values waiting in the ring are older than this one:
        // they join the block first, so at the same time this one comes
        // after them and is the value the plug-in keeps.
        take_control_params();
        if (!place_param(e)) return false;
        pending_param_events.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }
    if (processing || activated) {
        // An id the plug-in does not list would take a block's room a listed
        // parameter's value needs: refused before it is queued, counted.
        if (!listed_ids_.holds(id)) {
            refused_changes_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        // Blocks may run meanwhile (a bypassed node flushes parameters in
        // its block without processing), and the plug-in must not be called
        // from two threads at once: control-thread values go through the
        // ring that the next block or parameter flush takes from.
        std::lock_guard<std::mutex> lock(control_mutex_);
        const std::uint64_t w = control_params_.write.load(std::memory_order_relaxed);
        // A full ring refuses the value: the caller is told, and the host
        // reads the refusal with the others.
        if (w - control_params_.read.load(std::memory_order_acquire) >= ControlRing::kSize) {
            refused_changes_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        control_params_.slots[w % ControlRing::kSize] = e;
        control_params_.write.store(w + 1, std::memory_order_release);
        return true;
    }
    return deliver_param_now(e);
}

bool CLAPPluginInstance::save_state(std::vector<std::uint8_t>& out) const {
    out.clear();
    if (!plugin || !state_ext || !state_ext->save) return false;
    state_refused_bytes = 0;
    std::vector<std::uint8_t> bytes;
    ClapOutputStream stream(bytes, plugin_limits::kMaxStateBytes);
    const bool saved = state_ext->save(plugin, &stream.stream);
    // A plug-in that went past the limit failed the save even if it ignored
    // the refused write and answered true: the bytes kept are not its state.
    if (stream.refused_size > 0) {
        state_refused_bytes = stream.refused_size;
        return false;
    }
    if (!saved) return false;
    out = std::move(bytes);
    return true;
}

std::vector<std::uint8_t> CLAPPluginInstance::get_state() const {
    std::vector<std::uint8_t> out;
    save_state(out);
    return out;
}

bool CLAPPluginInstance::set_state(const std::vector<std::uint8_t>& bytes) {
    if (!plugin || !state_ext || !state_ext->load || bytes.empty()) return false;
    ClapInputStream stream(bytes.data(), bytes.size());
    if (!state_ext->load(plugin, &stream.stream)) return false;
    // Values the control thread sent before the state wait for the next
    // block; the state is newer, so they must not override it after it.
    std::lock_guard<std::mutex> lock(control_mutex_);
    control_params_.skip_to.store(control_params_.write.load(std::memory_order_relaxed), std::memory_order_release);
    // So are values placed in the block's queue by a control-side pass of
    // queued commands; the queue is the audio side's, which drops them.
    restores_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

}  // namespace zendri
