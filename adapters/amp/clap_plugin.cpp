#include "adapters/amp/clap_plugin.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "adapters/amp/block.h"
#include "adapters/amp/clap_ids.h"
#include "adapters/amp/clap_libraries.h"
#include "adapters/amp/runtime_reply.h"

namespace zendri::amp::clap {
namespace {

constexpr const char* kFeatures[] = {"audio-effect", "distortion", "stereo", nullptr};

Plugin& self(const clap_plugin* plugin) { return *static_cast<Plugin*>(plugin->plugin_data); }

template <typename T>
const T* host_extension(const clap_host* host, const char* id) {
    return host->get_extension ? static_cast<const T*>(host->get_extension(host, id)) : nullptr;
}

void zero(clap_audio_buffer& buffer, std::uint32_t frames) noexcept {
    if (!buffer.data32) return;
    for (std::uint32_t c = 0; c < buffer.channel_count; ++c)
        if (buffer.data32[c]) std::memset(buffer.data32[c], 0, sizeof(float) * frames);
    buffer.constant_mask = ~std::uint64_t(0);
}

bool channels_present(const clap_audio_buffer& buffer, std::uint32_t channels) noexcept {
    if (buffer.channel_count != channels || !buffer.data32) return false;
    for (std::uint32_t c = 0; c < channels; ++c)
        if (!buffer.data32[c]) return false;
    return true;
}

bool push_edit(const clap_output_events* out, std::uint32_t phase, clap_id id, float value) noexcept {
    if (!out || !out->try_push) return false;
    if (phase == 0) {
        clap_event_param_value event{};
        event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, CLAP_EVENT_IS_LIVE};
        event.param_id = id;
        event.note_id = -1;
        event.port_index = event.channel = event.key = -1;
        event.value = value;
        return out->try_push(out, &event.header);
    }
    clap_event_param_gesture event{};
    const std::uint16_t type = phase == 1 ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
    event.header = {sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, type, CLAP_EVENT_IS_LIVE};
    event.param_id = id;
    return out->try_push(out, &event.header);
}

}  // namespace

const clap_plugin_descriptor Plugin::descriptor{
    {1, 2, 10}, kPluginId, "Zendri Amp", "Zendri", "https://zendri.studio", "", "", "0.1.0",
    "Neural amp and cabinet", kFeatures};

// The host's calls into the plug-in record.
struct Callbacks {
    static bool init(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        const zendri_amp_get_api_fn get_api = runtime_entry();
        if (!get_api || get_api(ZENDRI_AMP_API_VERSION, ZENDRI_AMP_API_SIZE, &p.api) != ZENDRI_AMP_OK ||
            p.api.minor == 0) {
            p.api = {};
            return false;
        }
        const zendri_amp_get_view_api_fn get_view = editor_entry();
        if (!get_view || get_view(ZENDRI_AMP_VIEW_API_VERSION, ZENDRI_AMP_VIEW_API_SIZE, &p.view_api) != 0) {
            p.view_api = {};
            return false;
        }
        zendri_amp_instance* instance = nullptr;
        if (p.api.create(&instance) != ZENDRI_AMP_OK || !instance) return false;
        p.instance = instance;
        for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
            p.descriptors[i].size = sizeof(zendri_amp_parameter);
            p.api.parameter(i, &p.descriptors[i]);
        }
        p.host_params = host_extension<clap_host_params>(p.host, CLAP_EXT_PARAMS);
        p.host_state = host_extension<clap_host_state>(p.host, CLAP_EXT_STATE);
        p.host_timer = host_extension<clap_host_timer_support>(p.host, CLAP_EXT_TIMER_SUPPORT);
        p.refresh_counters();
        return true;
    }

    static void destroy(const clap_plugin* plugin) {
        Plugin* p = &self(plugin);
        // The editor is cut off first and closed while the host still
        // listens; it may live on until the event it runs in returned. So
        // may the plug-in, when the host destroyed it inside a call of its
        // own that goes on; that call makes no host call any more.
        const bool now = p->editor_link->detach();
        p->close_editor();
        p->destroyed = true;
        if (now) delete p;
    }

    static bool activate(const clap_plugin* plugin, double rate, std::uint32_t min_frames, std::uint32_t max_frames) {
        Plugin& p = self(plugin);
        if (!std::isfinite(rate) || min_frames == 0 || min_frames > max_frames || rate < 1.0 || rate > 96000.0 ||
            rate != std::floor(rate) || !p.instance)
            return false;
        if (std::uint32_t(rate) != p.sample_rate) p.judge_load_before_replacement();
        const zendri_amp_config config{sizeof(zendri_amp_config), std::uint32_t(rate), max_frames, p.input_channels};
        const std::uint32_t activated = p.api.activate(p.instance, &config);
        // A runtime still preparing at the new rate answers busy, replaced all
        // the same: the host's retry at that rate replaces nothing, and the
        // load followed into it is not judged again.
        if (activated == ZENDRI_AMP_OK || activated == ZENDRI_AMP_BUSY) {
            p.follow_load_into_replacement();
            p.sample_rate = std::uint32_t(rate);
        }
        p.active = activated == ZENDRI_AMP_OK;
        if (!p.active) return false;
        p.release_held();
        // Commands that waited for the values kept before them go on now.
        if (!p.requests.empty())
            p.to_host([&p] {
                if (p.host->request_callback) p.host->request_callback(p.host);
            });
        p.running.store(false, std::memory_order_relaxed);
        p.refresh_counters();
        return true;
    }

    static void deactivate(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        if (p.instance) p.api.deactivate(p.instance);
        p.active = false;
        // The runtime has settled what was asked of it while active.
        p.judge_load_before_activation();
    }

    // The runtime answers at once: a block of its own that holds it is taken
    // over (the first block that still meets it plays silence), and a busy
    // answer means a restored state that has not come in yet.
    static bool start_processing(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        if (!p.instance || p.api.start(p.instance) != ZENDRI_AMP_OK) return false;
        p.running.store(true, std::memory_order_release);
        return true;
    }

    static void stop_processing(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        const bool started = p.running.exchange(false, std::memory_order_acq_rel);
        if (started && p.instance) p.api.stop(p.instance);
    }

    static void reset(const clap_plugin* plugin) {
        Plugin& p = self(plugin);
        if (p.instance) p.api.reset(p.instance);
    }

    static clap_process_status process(const clap_plugin* plugin, const clap_process* process);

    static void on_main_thread(const clap_plugin* plugin) {
        self(plugin).editor_link->run([](Plugin& p) { p.on_main_thread(); });
    }
};

clap_process_status Callbacks::process(const clap_plugin* plugin, const clap_process* process) {
    if (!process) return CLAP_PROCESS_ERROR;
    Plugin& p = self(plugin);
    const std::uint32_t frames = process->frames_count;
    if (process->audio_inputs_count != 1 || process->audio_outputs_count != 1 || !process->audio_inputs ||
        !process->audio_outputs) {
        for (std::uint32_t b = 0; process->audio_outputs && b < process->audio_outputs_count; ++b)
            zero(process->audio_outputs[b], frames);
        return CLAP_PROCESS_ERROR;
    }
    const clap_audio_buffer& input = process->audio_inputs[0];
    clap_audio_buffer& output = process->audio_outputs[0];
    if (!output.data32) return CLAP_PROCESS_ERROR;
    if (!channels_present(input, p.input_channels) || !channels_present(output, 2) || !p.instance) {
        zero(output, frames);
        return CLAP_PROCESS_ERROR;
    }

    const std::uint32_t count = p.translate(process->in_events, frames);
    const std::uint32_t made = p.mark_host_values_came(count);
    if (frames == 0) {
        p.deliver(count, made, process->out_events, nullptr);
        return CLAP_PROCESS_CONTINUE;
    }
    zendri_amp_audio audio{};
    audio.size = sizeof audio;
    audio.frames = frames;
    audio.event_count = count;
    audio.channels = p.input_channels;
    audio.input[0] = input.data32[0];
    audio.input[1] = p.input_channels == 2 ? input.data32[1] : nullptr;
    audio.output[0] = output.data32[0];
    audio.output[1] = output.data32[1];
    audio.events = p.events;
    output.constant_mask = 0;
    const std::uint32_t status = p.deliver(count, made, process->out_events, &audio);
    if (status == ZENDRI_AMP_BUSY) {
        // A block of the runtime's own still held it as the host started:
        // this block is silence, reported as such (its values are owed).
        zero(output, frames);
        return CLAP_PROCESS_CONTINUE;
    }
    if (status != ZENDRI_AMP_OK) {
        zero(output, frames);
        return CLAP_PROCESS_ERROR;
    }
    return CLAP_PROCESS_CONTINUE;
}

Plugin::Plugin(const clap_host* creator)
    : host(creator), control(api, instance, [this] {
          to_host([this] {
              if (host->request_callback) host->request_callback(host);
          });
      }, &dropped_events) {
    editor_link = std::make_shared<EditorLink>(*this);
    // The engine's changes follow the editor's edits made before them, as
    // the editor's own requests do.
    control.route_changes([this](const std::string& text) -> std::uint32_t {
        Request request;
        request.kind = Request::Kind::control;
        request.text = text;
        return submit(std::move(request)).value_or(ZENDRI_AMP_BUSY);
    });
    std::memset(events, 0, sizeof events);
    std::memset(edit_ring, 0, sizeof edit_ring);
    plugin.desc = &descriptor;
    plugin.plugin_data = this;
    plugin.init = Callbacks::init;
    plugin.destroy = Callbacks::destroy;
    plugin.activate = Callbacks::activate;
    plugin.deactivate = Callbacks::deactivate;
    plugin.start_processing = Callbacks::start_processing;
    plugin.stop_processing = Callbacks::stop_processing;
    plugin.reset = Callbacks::reset;
    plugin.process = Callbacks::process;
    plugin.get_extension = extension;
    plugin.on_main_thread = Callbacks::on_main_thread;
}

const clap_plugin* Plugin::create(const clap_host* host, const char* id) {
    if (!host || !id || host->clap_version.major == 0 || std::strcmp(id, descriptor.id) != 0) return nullptr;
    try {
        Plugin* p = new Plugin(host);
        return &p->plugin;
    } catch (...) {
        return nullptr;
    }
}

const zendri_amp_parameter* Plugin::descriptor_of(clap_id id) const noexcept {
    for (const zendri_amp_parameter& d : descriptors)
        if (d.id == id && d.size != 0 && id != 0) return &d;
    return nullptr;
}

std::uint32_t Plugin::translate(const clap_input_events* in, std::uint32_t frames) noexcept {
    if (!in || !in->size || !in->get) return 0;
    std::uint32_t size = in->size(in);
    if (size > kMaxEvents) size = kMaxEvents;
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < size; ++i) {
        const clap_event_header* header = in->get(in, i);
        if (!header || header->space_id != CLAP_CORE_EVENT_SPACE_ID || header->type != CLAP_EVENT_PARAM_VALUE ||
            header->size < sizeof(clap_event_param_value))
            continue;
        const auto* event = reinterpret_cast<const clap_event_param_value*>(header);
        const zendri_amp_parameter* d = descriptor_of(event->param_id);
        if (!d || event->note_id != -1 || event->port_index != -1 || event->channel != -1 || event->key != -1 ||
            !std::isfinite(event->value))
            continue;
        double value = event->value < d->minimum ? d->minimum : event->value > d->maximum ? d->maximum : event->value;
        if (d->flags & ZENDRI_AMP_PARAMETER_SWITCH) value = std::trunc(value);
        const std::uint32_t frame = frames == 0 ? 0 : header->time < frames ? header->time : frames - 1;
        const std::uint32_t source = (d->flags & ZENDRI_AMP_PARAMETER_AUTOMATABLE) ? 0 : 3;
        events[count++] = {d->id, frame, source, 0, float(value), 0, 0};
    }
    return count;
}

std::uint32_t Plugin::deliver(std::uint32_t count, std::uint32_t made, const clap_output_events* out,
                              zendri_amp_audio* audio, bool inactive) noexcept {
    // The main thread may hold the turn for a request: the edits then wait
    // for the next block, and this one reports what is already in. With
    // nothing to apply (no edit, no host value owed) the turn stays free, so
    // a host's load made then is never refused for it.
    bool turn = false;
    if ((ring_applied.load(std::memory_order_acquire) != ring_write.load(std::memory_order_acquire) ||
         owing_host_values()) &&
        !ring_turn.exchange(true, std::memory_order_seq_cst)) {
        turn = true;
        const std::uint32_t written = ring_write.load(std::memory_order_acquire);
        // Read after the edits: one made after a waiting request shows the fence.
        const bool fenced = ring_fenced.load(std::memory_order_acquire);
        if (put_owed_host_values()) apply_edits(fenced ? ring_fence.load(std::memory_order_relaxed) : written, fenced);
    }
    // Editor values made before the host's that still wait (behind a
    // request, or refused for now) are older: they yield to the host's,
    // which reach the runtime first. Kept with the turn, they are marked
    // once the host's went in; while the main thread applies edits, before,
    // and it puts the host's values in again when it lets go of the turn.
    const bool waiting = count > 0 && std::int32_t(made - ring_applied.load(std::memory_order_acquire)) > 0;
    if (turn && !waiting) {
        ring_turn.store(false, std::memory_order_seq_cst);
        turn = false;
    }
    if (!turn && count > 0 && ring_turn.load(std::memory_order_seq_cst)) mark_host_values(count, made);
    report_edits(out);
    std::uint32_t status = ZENDRI_AMP_OK;
    std::uint32_t delivered = count;
    // Added, not stored: an owed host value put in by the main thread meanwhile counts too.
    std::uint64_t dropped = 0;
    if (audio) {
        status = process_block(api, instance, *audio, events, &dropped);
        delivered = audio->event_count;
    } else {
        status = flush_events(api, instance, events, count, &dropped);
    }
    // Busy is no refusal of the sound's: what the runtime did not take is owed, below.
    if (dropped != 0 && status != ZENDRI_AMP_BUSY) dropped_events.fetch_add(dropped, std::memory_order_relaxed);
    // Every editor value made before these host values (before `made`) and
    // not in yet is older than them, whatever the runtime answered: one the
    // sound refused is lost (and counted), and the editor's older value must
    // not stand in for it once a sound that takes it lands.
    for (std::uint32_t e = 0; e < count; ++e)
        if (const std::uint32_t i = index_of(events[e].id); i < ZENDRI_AMP_PARAMETER_COUNT)
            host_made[i].store(made, std::memory_order_seq_cst);
    if (turn) {
        if (status == ZENDRI_AMP_OK) mark_host_values(delivered, made);
        ring_turn.store(false, std::memory_order_seq_cst);
    }
    // The host's newer values are in: what was owed of theirs is not.
    if (status == ZENDRI_AMP_OK)
        for (std::uint32_t e = 0; e < delivered; ++e)
            if (const std::uint32_t i = index_of(events[e].id); i < ZENDRI_AMP_PARAMETER_COUNT)
                host_owed[i].store(false, std::memory_order_seq_cst);
    // Values kept while inactive are older than the host's too.
    if (inactive)
        for (std::uint32_t e = 0; e < count; ++e)
            if (const std::uint32_t i = index_of(events[e].id); i < ZENDRI_AMP_PARAMETER_COUNT) held[i].has_value = false;
    // Whichever call carried them (a block, one of no frames, a flush whose
    // probe found the runtime free before another thread took it), the
    // host's values the runtime could not take for the moment go in before
    // the next turn's or block's, ahead of any editor value made after them.
    if (status == ZENDRI_AMP_BUSY) owe_host_values(count, made, inactive);
    return status;
}

std::uint32_t Plugin::index_of(std::uint32_t id) const noexcept {
    std::uint32_t i = 0;
    while (i < ZENDRI_AMP_PARAMETER_COUNT && descriptors[i].id != id) ++i;
    return i;
}

void Plugin::mark_host_values(std::uint32_t count, std::uint32_t made) noexcept {
    for (std::uint32_t e = 0; e < count; ++e) {
        const std::uint32_t i = index_of(events[e].id);
        if (i == ZENDRI_AMP_PARAMETER_COUNT) continue;
        host_uncounted[i].store(false, std::memory_order_seq_cst);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &events[e].value, sizeof bits);
        host_values[i].store(std::uint64_t(made) << 32 | bits, std::memory_order_seq_cst);
    }
}

bool Plugin::take_turn() noexcept {
    if (ring_turn.exchange(true, std::memory_order_seq_cst)) return false;
    for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i)
        turn_marks[i] = host_values[i].load(std::memory_order_seq_cst);
    if (put_owed_host_values()) return true;
    give_turn();
    return false;
}

bool Plugin::owing_host_values() const noexcept {
    for (const std::atomic<bool>& owed : host_owed)
        if (owed.load(std::memory_order_seq_cst)) return true;
    return false;
}

void Plugin::owe_host_values(std::uint32_t count, std::uint32_t made, bool inactive) noexcept {
    // A later value of the same parameter in the batch is the one owed.
    mark_host_values(count, made);
    for (std::uint32_t e = 0; e < count; ++e)
        if (const std::uint32_t i = index_of(events[e].id); i < ZENDRI_AMP_PARAMETER_COUNT) {
            host_made[i].store(made, std::memory_order_seq_cst);
            host_uncounted[i].store(true, std::memory_order_seq_cst);
            host_owed[i].store(true, std::memory_order_seq_cst);
            if (inactive) held[i].has_value = false;
        }
}

bool Plugin::put_owed_host_values() noexcept {
    // Made after the editor values already in and before those still
    // waiting (older ones are overtaken): they go in first, or nothing does.
    for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
        if (!host_owed[i].load(std::memory_order_seq_cst)) continue;
        if (put_host_value(i, host_values[i].load(std::memory_order_seq_cst)) == ZENDRI_AMP_BUSY) return false;
        host_owed[i].store(false, std::memory_order_seq_cst);
    }
    return true;
}

std::uint32_t Plugin::put_host_value(std::uint32_t i, std::uint64_t mark) noexcept {
    const std::uint32_t bits = std::uint32_t(mark);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    const std::uint32_t source = (descriptors[i].flags & ZENDRI_AMP_PARAMETER_AUTOMATABLE) ? 0 : 3;
    zendri_amp_event event{descriptors[i].id, 0, source, 0, value, 0, 0};
    std::uint64_t dropped = 0;
    const std::uint32_t status = flush_events(api, instance, &event, 1, &dropped);
    // Left out for good, it is counted once: here when only a busy flush
    // met it, else by the block that carried it.
    if (status != ZENDRI_AMP_BUSY && host_uncounted[i].exchange(false, std::memory_order_seq_cst) && dropped != 0)
        dropped_events.fetch_add(dropped, std::memory_order_relaxed);
    return status;
}

void Plugin::give_turn() noexcept {
    // Host values the audio side marked meanwhile may have reached the
    // runtime before the editor values put in here: they go in again, the
    // newest last, so the host's, made later, stay.
    for (int round = 0; round < 4; ++round) {
        bool again = false;
        for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
            const std::uint64_t mark = host_values[i].load(std::memory_order_seq_cst);
            if (mark == turn_marks[i]) continue;
            turn_marks[i] = mark;
            again = true;
            // Refused for now, it stays owed: the next turn or block puts it
            // in, before any editor value made after it.
            host_owed[i].store(put_host_value(i, mark) == ZENDRI_AMP_BUSY, std::memory_order_seq_cst);
        }
        if (!again) break;
    }
    ring_turn.store(false, std::memory_order_seq_cst);
}

std::uint32_t Plugin::mark_host_values_came(std::uint32_t count) noexcept {
    // Counted before the mark is taken: a value kept with the count before
    // them was kept before the mark, one kept with the count after, after it.
    for (std::uint32_t e = 0; e < count; ++e)
        if (const std::uint32_t i = index_of(events[e].id); i < ZENDRI_AMP_PARAMETER_COUNT)
            host_count[i].fetch_add(1, std::memory_order_seq_cst);
    return ring_write.load(std::memory_order_seq_cst);
}

bool Plugin::host_came_after(const zendri_amp_event& edit, std::uint32_t position) const noexcept {
    // Gesture marks pass, as for any overtaken value.
    if (edit.phase != 0) return false;
    const std::uint32_t i = index_of(edit.id);
    if (i == ZENDRI_AMP_PARAMETER_COUNT) return false;
    // A kept value has no place in the ring before it enters: it dates by
    // the host values counted when it was kept. A live edit dates by its
    // place, made after every block whose mark is at or before it.
    if (edit_kept[position % kRingSize])
        return host_count[i].load(std::memory_order_seq_cst) != edit_host_count[position % kRingSize];
    return std::int32_t(host_made[i].load(std::memory_order_seq_cst) - position) > 0;
}

bool Plugin::overtaken(const zendri_amp_event& edit, std::uint32_t position) const noexcept {
    // Gesture begins and ends still pass, so that runtime and host see every
    // gesture whole.
    if (edit.phase != 0) return false;
    if (std::int32_t(ring_overtaken.load(std::memory_order_acquire) - position) > 0) return true;
    const std::uint32_t i = index_of(edit.id);
    return i < ZENDRI_AMP_PARAMETER_COUNT &&
           std::int32_t(std::uint32_t(host_values[i].load(std::memory_order_seq_cst) >> 32) - position) > 0;
}

bool Plugin::apply_edits(std::uint32_t until, bool drop) noexcept {
    std::uint32_t position = ring_applied.load(std::memory_order_relaxed);
    while (std::int32_t(until - position) > 0) {
        const zendri_amp_event& edit = edit_ring[position % kRingSize];
        bool dropped = overtaken(edit, position) || host_came_after(edit, position);
        if (!dropped) {
            // One at a time: a refused edit takes no other with it. Without a
            // request after it, it blocks the ones behind it, made after it,
            // until a sound takes it (one asked for before it may be on its
            // way); one made before a request yields to that request's
            // sound, as the edits beside it do, once no earlier sound that
            // might take it is still coming.
            const std::uint32_t status = api.flush(instance, &edit, 1);
            if (status == ZENDRI_AMP_BUSY) return false;
            if (status != ZENDRI_AMP_OK) {
                if (!drop || sound_coming()) return false;
                dropped = true;
            }
        }
        edit_dropped[position % kRingSize] = dropped;
        ring_applied.store(++position, std::memory_order_release);
    }
    return position == until;
}

bool Plugin::sound_coming() const noexcept {
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    if (api.readback(instance, &readback) != ZENDRI_AMP_OK) return true;  // a hand-over under way
    return readback.requested != readback.settled && !(readback.flags & ZENDRI_AMP_READBACK_REQUEST_FAILED);
}

void Plugin::report_edits(const clap_output_events* out) noexcept {
    const std::uint32_t applied = ring_applied.load(std::memory_order_acquire);
    std::uint32_t position = ring_read.load(std::memory_order_relaxed);
    while (position != applied) {
        const zendri_amp_event& edit = edit_ring[position % kRingSize];
        // The host hears only of what the runtime took, and of no value a
        // state load overtook.
        const bool unheard = edit_dropped[position % kRingSize] || overtaken(edit, position);
        if (!unheard && !push_edit(out, edit.phase, edit.id, edit.value)) return;
        ring_read.store(++position, std::memory_order_release);
    }
}

std::optional<std::uint32_t> Plugin::submit(Request request) {
    run_requests();
    request.made = ring_write.load(std::memory_order_relaxed);
    request.held_before = hold_count;
    // A host's state load cannot wait for the carried load's ticket to be
    // read: that load could be told from it no more, and is unconfirmed.
    // A preset load goes, as it takes the followed load's place.
    if (carried_ticket_unread()) follow_load_into_replacement(request.kind == Request::Kind::state);
    // A state overtakes the edits made before it. Anything else follows
    // them, the values kept while inactive too: a command waits for them,
    // and a preset the inactive runtime cannot take them before for the
    // moment is not available, as a state load is then. Dropping them for
    // it at the send lost them when the preset failed later.
    const bool asks_sound = request.kind == Request::Kind::command || request.kind == Request::Kind::control;
    if (requests.empty() && (!asks_sound || !carried_ticket_unread()) &&
        (request.kind == Request::Kind::state || settle_held(request.held_before) == ZENDRI_AMP_OK) &&
        take_turn()) {
        if (request.kind == Request::Kind::state || apply_edits(request.made, true)) {
            const std::uint32_t answer = send(request, false);
            give_turn();
            return answer;
        }
        give_turn();
    }
    // The host's state and preset loads are answered by the runtime or not
    // at all: a load that waited here would be reported taken before anyone
    // knew. Only the editor's command waits, as the editor reads its answer
    // later.
    if (request.kind != Request::Kind::command || requests.size() >= kMaxWaitingRequests) return ZENDRI_AMP_BUSY;
    const bool first = requests.empty();
    const std::uint32_t made = request.made;
    requests.push_back(std::move(request));
    if (first) {
        ring_fence.store(made, std::memory_order_relaxed);
        ring_fenced.store(true, std::memory_order_release);
    }
    to_host([this] {
        if (host->request_callback) host->request_callback(host);
    });
    return std::nullopt;
}

void Plugin::run_requests() noexcept {
    if (active) release_held();
    bool behind_kept = false;
    while (!requests.empty() && !carried_ticket_unread()) {
        Request& request = requests.front();
        // The values kept before it that the inactive runtime does not take
        // (but for a moment) reach it at the activation, which sends the
        // command on.
        if (const std::uint32_t kept = settle_held(request.held_before); kept != ZENDRI_AMP_OK) {
            behind_kept = kept != ZENDRI_AMP_BUSY;
            break;
        }
        if (!take_turn()) break;
        // A command the runtime cannot take yet (another still running)
        // keeps its place.
        const bool sent = apply_edits(request.made, true) && send(request, true) != ZENDRI_AMP_BUSY;
        if (sent) {
            requests.pop_front();
            if (requests.empty()) ring_fenced.store(false, std::memory_order_release);
            else ring_fence.store(requests.front().made, std::memory_order_relaxed);
        }
        give_turn();
        if (!sent) break;
    }
    if (!requests.empty() && !behind_kept)
        to_host([this] {
            if (host->request_callback) host->request_callback(host);
        });
}

std::uint32_t Plugin::send(Request& request, bool waited) noexcept {
    switch (request.kind) {
        case Request::Kind::state:
            return load_state(request);
        case Request::Kind::preset:
            return send_preset(request) ? ZENDRI_AMP_OK : ZENDRI_AMP_REFUSED;
        case Request::Kind::control:
            return api.command(instance, request.text.data(), std::uint32_t(request.text.size()));
        case Request::Kind::command:
            break;
    }
    const std::uint32_t status = api.async_command(instance, request.text.data(), std::uint32_t(request.text.size()));
    // The editor was told its command was taken: it reads the failure as the command's answer.
    if (waited && status != ZENDRI_AMP_OK && status != ZENDRI_AMP_BUSY) {
        try {
            command_error = R"({"error":"Command failed"})";
        } catch (const std::bad_alloc&) {
        }
    }
    return status;
}

std::uint32_t Plugin::load_state(const Request& request) noexcept {
    // Sent with the turn held: no edit made before the load reaches the
    // runtime after it.
    const std::uint32_t status =
        api.set_state(instance, request.bytes.data(), std::uint32_t(request.bytes.size()));
    if (status != ZENDRI_AMP_OK) return status;
    // As the VST3 processor drops what it kept while inactive: edits made
    // before the load are not the loaded sound's.
    ring_overtaken.store(request.made, std::memory_order_release);
    overtake_held(request.held_before);
    refresh_counters();
    to_host([this] {
        if (host_params && host_params->rescan) host_params->rescan(host, CLAP_PARAM_RESCAN_VALUES);
    });
    return ZENDRI_AMP_OK;
}

void Plugin::overtake_held(std::uint64_t before) noexcept {
    for (Held& h : held)
        if (h.made <= before) h.has_value = false;
}

std::uint32_t Plugin::settle_held(std::uint64_t before) noexcept {
    if (active) {
        if (!holding) return ZENDRI_AMP_OK;
        for (const Held& h : held)
            if ((h.has_value && h.made <= before) || (h.begin && h.begin_made <= before) ||
                (h.end && h.end_made <= before))
                return ZENDRI_AMP_BUSY;
        return ZENDRI_AMP_OK;
    }
    // The host's values owed since a busy flush were made before every
    // value kept since (a kept one made earlier yielded to them): they go
    // in first on every path that settles kept values, or nothing does.
    if (owing_host_values()) {
        if (!take_turn()) return ZENDRI_AMP_BUSY;
        give_turn();
    }
    // Those made after a command still waiting go to the runtime after it.
    if (!requests.empty() && requests.front().held_before < before) before = requests.front().held_before;
    // The ring's edits not yet in were made before the deactivation, so
    // before every kept value and whatever is asked next: they go first (up
    // to a command still waiting, which they precede anyway), kept values or
    // not, or nothing goes.
    const std::uint32_t ring_until = requests.empty() ? ring_write.load(std::memory_order_relaxed) : requests.front().made;
    if (ring_applied.load(std::memory_order_acquire) != ring_until) {
        if (!take_turn()) return ZENDRI_AMP_BUSY;
        const bool ring_in = apply_edits(ring_until, true);
        give_turn();
        if (!ring_in) return ZENDRI_AMP_BUSY;
    }
    std::uint32_t order[ZENDRI_AMP_PARAMETER_COUNT];
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
        Held& h = held[i];
        // One a host value came after is older than it: left out.
        if (h.has_value && h.host_count != host_count[i].load(std::memory_order_seq_cst)) h.has_value = false;
        if (h.has_value && h.made <= before) order[count++] = i;
    }
    if (count == 0) return ZENDRI_AMP_OK;
    std::sort(order, order + count, [this](std::uint32_t a, std::uint32_t b) { return held[a].made < held[b].made; });
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    const std::uint32_t open = api.readback(instance, &readback) == ZENDRI_AMP_OK ? readback.gesture_mask : 0;
    std::uint32_t status = ZENDRI_AMP_OK;
    std::size_t settled = 0;
    for (; settled < count; ++settled) {
        const std::uint32_t i = order[settled];
        Held& h = held[i];
        // A gesture the runtime holds open (begun while active) takes the
        // value as its own, whose end, kept, follows at the activation (a
        // kept cancel would undo the value: it has none); any other value is
        // one plain edit, its gesture marks reaching the runtime at the
        // activation.
        const bool open_here = (open >> i) & 1u;
        std::uint64_t gesture = 0;
        if (open_here) gesture = h.end && h.end_phase == 2 ? h.end_gesture : h.value_gesture;
        zendri_amp_event event{descriptors[i].id, 0, 1, 0, h.value, 0, gesture};
        // An enable the sound lacks is left out, as a host's flush leaves it.
        status = flush_events(api, instance, &event, 1);
        // Refused while the runtime holds a gesture of its control open whose
        // cancel is kept: not a value the sound refuses, so never left out.
        // It waits, with what follows, for the activation, where the cancel
        // goes in before it; only that lets it in, so this is no busy answer.
        // With nothing kept to end the open gesture (its end or cancel never
        // came, or the kept end is of a gesture begun while inactive) the
        // activation cannot let it in either: it is refused for good, as the
        // ring's value outside an open gesture is while the amp plays.
        const bool open_end_kept = h.end && !(h.begin && h.gesture == h.end_gesture);
        if (status == ZENDRI_AMP_INVALID_ARGUMENT && open_here && open_end_kept) {
            status = ZENDRI_AMP_REFUSED;
            break;
        }
        if (status == ZENDRI_AMP_REFUSED) {
            // No sound prepared yet (never active, or a state loaded since):
            // the stored state takes a value as the host's, there being no
            // history yet to date an editor edit in.
            event = {descriptors[i].id, 0, 3, 0, h.value, 0, 0};
            status = flush_events(api, instance, &event, 1);
        }
        if (status == ZENDRI_AMP_BUSY) break;
        // One refused while a sound asked for is still coming may be that
        // sound's: as in the ring, it and what follows wait for it.
        if (status != ZENDRI_AMP_OK && sound_coming()) {
            status = ZENDRI_AMP_BUSY;
            break;
        }
        // One refused for good is left out, as the ring leaves it out: the
        // host hears it never, and what follows goes on.
        status = ZENDRI_AMP_OK;
        h.has_value = false;
    }
    // No block reports them to the host: it reads them anew, at the next
    // main-thread callback, since the call that settled them goes on and a
    // host may remove the plug-in inside its rescan.
    if (settled > 0) rescan_later();
    return status;
}

bool Plugin::keeps_values() const noexcept {
    if (active) return false;
    for (const Held& h : held)
        if (h.has_value) return true;
    return false;
}

void Plugin::hold(const zendri_amp_event& event) noexcept {
    std::uint32_t index = 0;
    while (index < ZENDRI_AMP_PARAMETER_COUNT && descriptors[index].id != event.id) ++index;
    if (index == ZENDRI_AMP_PARAMETER_COUNT) return;  // the runtime would refuse it; nothing to keep
    Held& h = held[index];
    switch (event.phase) {
        case 0:
            h.value = event.value;
            h.has_value = true;
            h.value_gesture = event.gesture;
            h.made = ++hold_count;
            h.host_count = host_count[index].load(std::memory_order_seq_cst);
            break;
        case 1:
            // A new gesture: the end of one the runtime saw begin stays
            // kept under its own id, and goes first.
            h.begin = true;
            h.gesture = event.gesture;
            h.begin_made = ++hold_count;
            break;
        default:
            // A gesture that began while held needs only its value, which
            // then goes as a plain edit: the runtime never opened it.
            if (h.begin && h.gesture == event.gesture) {
                h.begin = false;
                if (h.value_gesture == event.gesture) h.value_gesture = 0;
            } else {
                h.end = true;
                h.end_phase = event.phase;
                h.end_gesture = event.gesture;
                h.end_made = ++hold_count;
            }
            break;
    }
    holding = true;
}

// Activation, before any audio thread runs: the held edits join the ring in
// the order they were made, to be applied and reported like any other. A
// command that waited meanwhile moves behind those made before it, so they
// reach the runtime first. What does not fit waits, with every editor edit
// and request made after it, for a main-thread turn that finds room.
void Plugin::release_held() noexcept {
    if (!holding) return;
    struct Kept {
        std::uint64_t made;
        std::uint32_t index, phase;
    };
    Kept kept[ZENDRI_AMP_PARAMETER_COUNT * 3];
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < ZENDRI_AMP_PARAMETER_COUNT; ++i) {
        const Held& h = held[i];
        if (h.begin) kept[count++] = {h.begin_made, i, 1};
        if (h.has_value) kept[count++] = {h.made, i, 0};
        if (h.end) kept[count++] = {h.end_made, i, 2};
    }
    std::sort(kept, kept + count, [](const Kept& a, const Kept& b) { return a.made < b.made; });
    std::uint32_t written = ring_write.load(std::memory_order_relaxed);
    const std::uint32_t read = ring_read.load(std::memory_order_acquire);
    auto request = requests.begin();
    holding = false;
    for (std::size_t k = 0; k < count; ++k) {
        // The requests asked before this edit go before it.
        while (request != requests.end() && request->held_before < kept[k].made) ++request;
        if (written - read >= kRingSize) {
            holding = true;
            break;
        }
        Held& h = held[kept[k].index];
        const std::uint32_t phase = kept[k].phase;
        bool& flag = phase == 1 ? h.begin : phase == 0 ? h.has_value : h.end;
        flag = false;
        edit_kept[written % kRingSize] = true;
        edit_host_count[written % kRingSize] = h.host_count;
        const std::uint64_t gesture = phase == 0 ? h.value_gesture : phase == 1 ? h.gesture : h.end_gesture;
        edit_ring[written++ % kRingSize] = {descriptors[kept[k].index].id, 0, 1, phase == 2 ? h.end_phase : phase,
                                            phase == 0 ? h.value : 0.0f, 0, gesture};
        // Those asked after it follow it.
        for (auto later = request; later != requests.end(); ++later) later->made = written;
    }
    // The fence moves only later: an audio side that reads it before the
    // edits stops short of them, never past the ring's end.
    ring_write.store(written, std::memory_order_release);
    if (!requests.empty()) ring_fence.store(requests.front().made, std::memory_order_relaxed);
}

std::int32_t Plugin::edit(Plugin& p, std::uint32_t id, float value, std::uint32_t phase, std::uint64_t gesture) {
    const zendri_amp_event event{id, 0, 1, phase, value, 0, gesture};
    if (p.active) p.release_held();
    const std::uint32_t written = p.ring_write.load(std::memory_order_relaxed);
    const std::uint32_t read = p.ring_read.load(std::memory_order_acquire);
    // A gesture end or cancel that finds no slot (kept values took the last
    // ones) is kept like an edit behind them: refused, the gesture would
    // stay open for the host.
    const bool no_slot = written - read >= kRingSize;
    if (!p.active || p.holding || (no_slot && phase >= 2)) {
        p.hold(event);
        // Kept behind edits that found no room, or finding none itself: it
        // goes in at the next turn that finds it.
        if (p.active)
            p.to_host([&p] {
                if (p.host->request_callback) p.host->request_callback(p.host);
            });
        return ZENDRI_AMP_OK;
    }
    // Kept values that entered at an activation stand beyond the live
    // edits' room: counted in it, they would take the room of gesture ends.
    std::uint32_t live = written - read;
    for (std::uint32_t position = read; position != written; ++position)
        live -= p.edit_kept[position % kRingSize];
    const std::uint32_t room = phase <= 1 ? kValueRoom : kEditRoom;
    if (no_slot || live >= room) return ZENDRI_AMP_BUSY;
    p.edit_ring[written % kRingSize] = event;
    p.edit_kept[written % kRingSize] = false;
    p.ring_write.store(written + 1, std::memory_order_release);
    p.to_host([&p] {
        if (p.host_params && p.host_params->request_flush) p.host_params->request_flush(p.host);
        else if (p.host->request_process) p.host->request_process(p.host);
    });
    return ZENDRI_AMP_OK;
}

std::int32_t Plugin::read_view(Plugin& p, zendri_amp_readback* readback) {
    if (!p.instance) return ZENDRI_AMP_INVALID_ARGUMENT;
    const std::uint32_t status = p.api.readback(p.instance, readback);
    if (status != ZENDRI_AMP_OK) return std::int32_t(status);
    p.notify_host(*readback);
    return ZENDRI_AMP_OK;
}

std::int32_t Plugin::command(Plugin& p, const char* text, std::uint32_t length) {
    if (!p.instance || !text || length > ZENDRI_AMP_MAX_COMMAND_BYTES)
        return std::int32_t(p.api.async_command(p.instance, text, length));
    try {
        Request request;
        request.text.assign(text, length);
        p.command_error.reset();
        const std::optional<std::uint32_t> answer = p.submit(std::move(request));
        return answer ? std::int32_t(*answer) : ZENDRI_AMP_OK;
    } catch (const std::bad_alloc&) {
        return ZENDRI_AMP_EXHAUSTED;
    }
}

std::int32_t Plugin::reply(Plugin& p, char* buffer, std::uint32_t capacity, std::uint32_t* length) {
    // A command still waiting here has no answer yet.
    for (const Request& request : p.requests)
        if (request.kind == Request::Kind::command) return ZENDRI_AMP_BUSY;
    if (p.command_error && length) {
        *length = std::uint32_t(p.command_error->size() + 1);
        if (!buffer || capacity < *length) return ZENDRI_AMP_BUFFER;
        std::memcpy(buffer, p.command_error->c_str(), *length);
        p.command_error.reset();
        return ZENDRI_AMP_OK;
    }
    return std::int32_t(p.api.async_reply(p.instance, buffer, capacity, length));
}

void Plugin::refresh_counters() noexcept {
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    if (!instance || api.readback(instance, &readback) != ZENDRI_AMP_OK) return;
    last_requested = readback.requested < 1 ? 1 : readback.requested;
    last_applied = readback.applied;
}

void Plugin::notify_host(const zendri_amp_readback& readback) noexcept {
    if (readback.applied != last_applied) {
        last_applied = readback.applied;
        to_host([this] {
            if (host_params && host_params->rescan) host_params->rescan(host, CLAP_PARAM_RESCAN_VALUES);
        });
    }
    if (readback.requested < last_requested) {
        last_requested = readback.requested < 1 ? 1 : readback.requested;
    } else if (readback.requested > last_requested) {
        last_requested = readback.requested;
        to_host([this] {
            if (host_state && host_state->mark_dirty) host_state->mark_dirty(host);
        });
    }
    if (pending_load) follow_load(readback);
    // A failed request never settles: asking for callbacks until it did asked
    // for ever.
    if (readback.requested != readback.settled && !(readback.flags & ZENDRI_AMP_READBACK_REQUEST_FAILED))
        to_host([this] {
            if (host->request_callback) host->request_callback(host);
        });
}

void Plugin::follow_load(const zendri_amp_readback& readback) noexcept {
    // Its ticket in the runtime that replaced the one it was asked of.
    if (pending_load->replaced && !pending_load->failure) {
        adopt_replacement_ticket(readback);
        if (!pending_load) return;
    }
    if (!pending_load->failure) {
        bool failed = false;
        std::string message;
        if (!judge_load(readback, failed, message)) return;
        if (!failed) {
            pending_load.reset();
            return;
        }
        pending_load->failure = std::move(message);
    }
    report_load_failure();
}

void Plugin::judge_load_before_activation() noexcept {
    if (!pending_load || pending_load->failure || !instance) return;
    // Not yet read in the runtime it was carried into: its ticket there is
    // unknown, and it is carried on into the next (the runtime restores the
    // sound it had).
    follow_load_into_replacement();
    if (!pending_load || pending_load->failure || pending_load->replaced) return;
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    bool failed = false;
    std::string message;
    if (api.readback(instance, &readback) != ZENDRI_AMP_OK || !judge_load(readback, failed, message)) return;
    if (!failed) {
        pending_load.reset();
        return;
    }
    pending_load->failure = std::move(message);
    to_host([this] {
        if (host->request_callback) host->request_callback(host);
    });
}

void Plugin::judge_load_before_replacement() noexcept {
    judge_load_before_activation();
    if (!pending_load || pending_load->failure || pending_load->replaced) return;
    // The new runtime starts from the sound the old one had taken: one taken
    // (still fading in) is prepared anew there, and its ticket there tells;
    // one not taken yet is gone, and the host hears so.
    // A busy readback (a hand-over under way on the service thread) tells
    // nothing about the load: it is read again for a moment, and one never
    // read is reported unconfirmed rather than as a load that did not play.
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    std::uint32_t status = api.readback(instance, &readback);
    for (int i = 0; status == ZENDRI_AMP_BUSY && i < kReplacementReads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        status = api.readback(instance, &readback);
    }
    if (status == ZENDRI_AMP_OK && readback.applied >= pending_load->ticket) {
        pending_load->replaced = true;
        return;
    }
    try {
        pending_load->failure =
            status == ZENDRI_AMP_OK
                ? "Zendri Amp did not load that preset: the sample rate changed before it was ready"
                : "Zendri Amp could not confirm that preset loaded: the sample rate changed before it could be read";
    } catch (const std::bad_alloc&) {
        pending_load.reset();
        return;
    }
    to_host([this] {
        if (host->request_callback) host->request_callback(host);
    });
}

bool Plugin::carried_ticket_unread() const noexcept {
    return pending_load && pending_load->replaced && !pending_load->failure;
}

void Plugin::follow_load_into_replacement(bool last) noexcept {
    if (!carried_ticket_unread() || !instance) return;
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    if (api.readback(instance, &readback) == ZENDRI_AMP_OK) {
        adopt_replacement_ticket(readback);
        return;
    }
    // A runtime still preparing answers busy: that tells nothing of the
    // load, which is read again at the next turn, and reported unconfirmed
    // only once it never could be.
    if (last || ++pending_load->inspections >= kLoadInspections) {
        try {
            pending_load->failure =
                "Zendri Amp could not confirm that preset loaded: the sample rate changed before it could be read";
        } catch (const std::bad_alloc&) {
            pending_load.reset();
            return;
        }
    }
    to_host([this] {
        if (host->request_callback) host->request_callback(host);
    });
}

void Plugin::adopt_replacement_ticket(const zendri_amp_readback& readback) noexcept {
    pending_load->replaced = false;
    if (readback.requested == 0) {
        pending_load.reset();
        return;
    }
    pending_load->ticket = readback.requested;
    pending_load->inspections = 0;
    to_host([this] {
        if (host->request_callback) host->request_callback(host);
    });
}

void Plugin::report_load_failure() noexcept {
    if (!pending_load || !pending_load->failure) return;
    const PendingLoad ended = std::move(*pending_load);
    pending_load.reset();
    preset_error(ended.kind, ended.location ? ended.location->c_str() : nullptr,
                 ended.load_key ? ended.load_key->c_str() : nullptr, ended.failure->c_str());
}

bool Plugin::judge_load(const zendri_amp_readback& readback, bool& failed, std::string& message) noexcept {
    PendingLoad& load = *pending_load;
    const bool flagged = (readback.flags & ZENDRI_AMP_READBACK_REQUEST_FAILED) && readback.requested >= load.ticket;
    if (readback.settled < load.ticket && !flagged) return false;
    // Settled past it is no proof that it played: the runtime forgets a
    // failure once a later request lands, so the load's own ticket tells.
    // An inspection the runtime refuses tells nothing either: it is asked
    // again, and only a runtime that no longer knows the ticket ends it,
    // as a load it cannot vouch for.
    std::string refusal;
    try {
        message = "Zendri Amp could not load that preset";
        const std::string inspect = nlohmann::json{{"op", "device.inspect"}, {"ticket", load.ticket}}.dump();
        const std::uint32_t status = api.command(instance, inspect.data(), std::uint32_t(inspect.size()));
        const auto reply = last_reply(api, instance);
        if (status == ZENDRI_AMP_OK && reply) {
            failed = readback.settled < load.ticket;
            const auto ticket = reply->find("failed_ticket");
            if (ticket != reply->end() && ticket->is_number_unsigned() && ticket->get<std::uint64_t>() == load.ticket) {
                failed = true;
                if (std::string reason = failure_text(*reply); !reason.empty()) message = std::move(reason);
            }
            return true;
        }
        if (reply)
            if (const auto error = reply->find("error"); error != reply->end() && error->is_string())
                refusal = error->get<std::string>();
        if (status == ZENDRI_AMP_REFUSED && !refusal.ends_with("retry")) {
            failed = true;
            message = "Zendri Amp could not confirm that preset loaded: " + refusal;
            return true;
        }
    } catch (const std::exception&) {
    }
    if (++load.inspections >= kLoadInspections) {
        failed = true;
        message = "Zendri Amp could not confirm that preset loaded";
        if (!refusal.empty()) message += ": " + refusal;
        return true;
    }
    to_host([this] {
        if (host->request_callback) host->request_callback(host);
    });
    return false;
}

void Plugin::preset_error(std::uint32_t kind, const char* location, const char* load_key, const char* message) noexcept {
    to_host([&] {
        if (!host->get_extension) return;
        const auto* host_load =
            static_cast<const clap_host_preset_load*>(host->get_extension(host, CLAP_EXT_PRESET_LOAD));
        if (!host_load)
            host_load = static_cast<const clap_host_preset_load*>(host->get_extension(host, CLAP_EXT_PRESET_LOAD_COMPAT));
        if (host_load && host_load->on_error) host_load->on_error(host, kind, location, load_key, 0, message);
    });
}

void Plugin::rescan_later() noexcept {
    rescan_due = true;
    to_host([this] {
        if (host->request_callback) host->request_callback(host);
    });
}

void Plugin::on_main_thread() noexcept {
    // Read before the requests waiting for it go out.
    follow_load_into_replacement();
    run_requests();
    if (std::exchange(rescan_due, false))
        to_host([this] {
            if (host_params && host_params->rescan) host_params->rescan(host, CLAP_PARAM_RESCAN_VALUES);
        });
    zendri_amp_readback readback{};
    readback.size = sizeof readback;
    if (instance && api.readback(instance, &readback) == ZENDRI_AMP_OK) notify_host(readback);
    // Known failed, it is reported whatever the runtime answers now.
    else report_load_failure();
}

Plugin::~Plugin() {
    close_editor();
    if (instance) {
        if (running.load(std::memory_order_acquire)) api.stop(instance);
        if (active) api.deactivate(instance);
        api.destroy(instance);
    }
}

}  // namespace zendri::amp::clap
