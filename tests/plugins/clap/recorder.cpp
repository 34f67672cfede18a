// A CLAP plug-in of our own that shows the host what it received: every
// input event of its last block is kept in a log the test reads through
// `fixture_log`, and its audio is its input, scaled per port form. Its
// factory offers several forms of it, chosen by plug-in id:
//   test.recorder  stereo effect, parameters 3 ([-10, 10], stepped), 7 (empty
//                  range) and 9 (stores whole numbers), infinite tail (or
//                  the one `fixture_report_tail` set), state
//   test.mono      one mono input port and one mono output port
//   test.portless  no audio-ports extension; output = input x 2
//   test.midi      instrument taking MIDI notes only, no audio input
//   (a descriptor without a name, which discovery leaves out)
//   test.keyswitch like test.recorder's ports, its key port switched on and
//                  off while it processes (ports activation)
//   test.keyrestart the same, switched only while inactive; refuses to switch
//                  while `fixture_refuse_key` is set; 256 frames of latency
//                  while its key port is on
//   test.timer     registers a 1 ms timer at init, with no editor; each tick
//                  reads the plug-in and counts itself (`fixture_timer_ticks`),
//                  and a tick after the plug-in was destroyed counts in
//                  `fixture_timer_late`
//   test.rearm     registers a 1 ms timer at init; each tick works 20 ms,
//                  then unregisters its timer and registers a new one
//                  (`fixture_rearm_ticks` counts the ticks begun)
//   test.counts    a stereo effect reporting the audio input port count, the
//                  channel count of its output port, its note input port count
//                  and its parameter count last set by `fixture_report_counts`;
//                  each port answers those channels to its first ask and
//                  the count set by `fixture_report_later_channels` (0: the
//                  same) to every later one
// `fixture_state_size` makes every saved state that many bytes (0: the
// values); `fixture_blocks` counts the blocks processed; `fixture_request_process`
// makes the last plug-in created call its host's request_process.
// `fixture_linger_us` makes each process call last that long; `fixture_overlaps`
// counts the process and parameter-flush calls entered while another thread was
// inside one of them (a plug-in's processing is single-threaded).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <new>
#include <string>

#include "platform/clap/extensions.h"

namespace {

struct LoggedEvent {
    std::uint32_t time;
    std::uint16_t type;
    std::uint8_t midi[3];
    double value;  // velocity, expression or parameter value
};

struct Log {
    LoggedEvent events[4096];
    std::uint32_t count = 0;
    std::uint32_t resets = 0;
    std::uint32_t flushes = 0;
    double transport_tempo = 0;
    std::uint32_t transport_flags = 0;
    std::int64_t song_pos_beats = 0;
    std::uint32_t input_ports = 0;
    std::uint64_t constant_mask1 = 0;
    float key_peak = 0;  // of the key input in the last block
};
Log g_log;
// The host's sidechain service table as the last plug-in made was offered it.
const void* g_sidechain_table = nullptr;

const char* const kEffect[] = {"audio-effect", "stereo", nullptr};
const char* const kInstrument[] = {"instrument", "synthesizer", nullptr};
const clap_plugin_descriptor kDescriptors[] = {
    {{1, 2, 7}, "test.recorder", "Recorder", "Zendri Test", "", "", "", "1.0", "", kEffect},
    {{1, 2, 7}, "test.mono", "Mono", "Zendri Test", "", "", "", "1.0", "", kEffect},
    {{1, 2, 7}, "test.portless", "Portless", "Zendri Test", "", "", "", "1.0", "", kEffect},
    {{1, 2, 7}, "test.midi", "Midi Synth", nullptr, "", "", "", "1.0", "", kInstrument},
    {{1, 2, 7}, "test.nameless", nullptr, "Zendri Test", "", "", "", "1.0", "", kEffect},
    {{1, 2, 7}, "test.keyswitch", "Key Switch", "Zendri Test", "", "", "", "1.0", "", kEffect},
    {{1, 2, 7}, "test.keyrestart", "Key Restart", "Zendri Test", "", "", "", "1.0", "", kEffect},
    {{1, 2, 7}, "test.timer", "Timer", "Zendri Test", "", "", "", "1.0", "", kEffect},
    {{1, 2, 7}, "test.counts", "Counts", "Zendri Test", "", "", "", "1.0", "", kEffect},
    {{1, 2, 7}, "test.rearm", "Rearm", "Zendri Test", "", "", "", "1.0", "", kEffect},
};
constexpr int kKeySwitch = 5, kKeyRestart = 6, kTimer = 7, kCounts = 8, kRearm = 9;
// What test.counts reports.
struct Counts {
    std::uint32_t audio_inputs = 1, output_channels = 2, note_inputs = 1, parameters = 1;
};
Counts g_counts;
// Channels test.counts' ports answer from their second ask on (0: as the first), and the asks so far.
std::uint32_t g_later_channels = 0;
std::uint32_t g_port_asks[2][64] = {};
bool g_refuse_key = false;
// A state of this many bytes instead of the parameter values (0: the values).
std::uint64_t g_state_size = 0;
// Blocks processed, and the host of the last plug-in made (for its requests).
std::uint64_t g_blocks = 0;
const clap_host* g_last_host = nullptr;
constexpr std::uint32_t kCount = sizeof kDescriptors / sizeof kDescriptors[0];

struct Plugin {
    clap_plugin plugin{};
    const clap_host* host = nullptr;
    int form = 0;  // index into kDescriptors
    double values[10] = {};
    clap_id timer = 0;  // test.rearm's current timer
};
Plugin* self(const clap_plugin* p) { return static_cast<Plugin*>(p->plugin_data); }

// test.timer: ticks run, ticks that began after a timer plug-in was destroyed, and timer
// plug-ins alive (the ticks come from the host's GUI thread, the destroy from another).
std::atomic<std::uint64_t> g_timer_ticks{0}, g_timer_late{0};
std::atomic<int> g_timer_alive{0};
void on_timer(const clap_plugin* plugin, clap_id) {
    if (g_timer_alive.load() == 0) g_timer_late.fetch_add(1);
    Plugin* p = self(plugin);
    // Slow enough that a destroy which does not wait for a running tick overtakes it.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    p->values[0] += 1;  // a tick past the destroy reads freed memory
    g_timer_ticks.fetch_add(1);
}
const clap_plugin_timer_support kTimerSupport{on_timer};

// test.rearm: a tick that outlasts a destroy begun meanwhile and then calls
// the host's timer functions from inside the tick.
std::atomic<std::uint64_t> g_rearm_ticks{0};
void on_rearm_timer(const clap_plugin* plugin, clap_id) {
    g_rearm_ticks.fetch_add(1);
    Plugin* p = self(plugin);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto* timers =
        static_cast<const clap_host_timer_support*>(p->host->get_extension(p->host, CLAP_EXT_TIMER_SUPPORT));
    timers->unregister_timer(p->host, p->timer);
    timers->register_timer(p->host, 1, &p->timer);
}
const clap_plugin_timer_support kRearmSupport{on_rearm_timer};

void apply(Plugin* p, const clap_event_header* h) {
    if (h->type != CLAP_EVENT_PARAM_VALUE) return;
    const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
    if (e->param_id < 10) p->values[e->param_id] = e->param_id == 9 ? std::round(e->value) : e->value;
}

void log_events(const clap_input_events* in) {
    g_log.count = 0;
    for (std::uint32_t i = 0; in && i < in->size(in) && g_log.count < 4096; ++i) {
        const clap_event_header* h = in->get(in, i);
        LoggedEvent& e = g_log.events[g_log.count++];
        e = LoggedEvent{h->time, h->type, {0, 0, 0}, 0.0};
        if (h->type == CLAP_EVENT_MIDI) std::memcpy(e.midi, reinterpret_cast<const clap_event_midi*>(h)->data, 3);
        if (h->type == CLAP_EVENT_NOTE_ON || h->type == CLAP_EVENT_NOTE_OFF)
            e.value = reinterpret_cast<const clap_event_note*>(h)->velocity;
        if (h->type == CLAP_EVENT_NOTE_EXPRESSION) e.value = reinterpret_cast<const clap_event_note_expression*>(h)->value;
        if (h->type == CLAP_EVENT_PARAM_VALUE) e.value = reinterpret_cast<const clap_event_param_value*>(h)->value;
    }
}

std::atomic<int> g_inside{0};
std::atomic<std::uint64_t> g_overlaps{0}, g_linger_us{0};
struct Inside {
    explicit Inside(bool linger) {
        if (g_inside.fetch_add(1) > 0) g_overlaps.fetch_add(1);
        if (const std::uint64_t us = linger ? g_linger_us.load() : 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    ~Inside() { g_inside.fetch_sub(1); }
};

clap_process_status process(const clap_plugin* plugin, const clap_process* pr) {
    Inside inside(true);
    Plugin* p = self(plugin);
    ++g_blocks;
    log_events(pr->in_events);
    for (std::uint32_t i = 0; i < g_log.count; ++i) apply(p, pr->in_events->get(pr->in_events, i));
    if (pr->transport) {
        g_log.transport_tempo = pr->transport->tempo;
        g_log.transport_flags = pr->transport->flags;
        g_log.song_pos_beats = pr->transport->song_pos_beats;
    }
    g_log.input_ports = pr->audio_inputs_count;
    g_log.constant_mask1 = pr->audio_inputs_count > 1 ? pr->audio_inputs[1].constant_mask : 0;
    g_log.key_peak = 0;
    for (std::uint32_t c = 0; pr->audio_inputs_count > 1 && c < pr->audio_inputs[1].channel_count; ++c)
        for (std::uint32_t k = 0; k < pr->frames_count; ++k)
            g_log.key_peak = std::fmax(g_log.key_peak, std::fabs(pr->audio_inputs[1].data32[c][k]));
    const float scale = p->form == 2 ? 2.0f : 1.0f;
    if (pr->audio_outputs_count < 1) return CLAP_PROCESS_CONTINUE;
    const clap_audio_buffer& out = pr->audio_outputs[0];
    for (std::uint32_t c = 0; c < out.channel_count; ++c) {
        // An output wider than the input repeats its first channel.
        const clap_audio_buffer* in = pr->audio_inputs_count ? &pr->audio_inputs[0] : nullptr;
        const float* src = in && in->channel_count ? in->data32[c < in->channel_count ? c : 0] : nullptr;
        for (std::uint32_t k = 0; k < pr->frames_count; ++k) out.data32[c][k] = src ? src[k] * scale : 0.0f;
    }
    return CLAP_PROCESS_CONTINUE;
}

// Audio ports: the recorder has a main stereo pair and a stereo key input.
std::uint32_t ports_count(const clap_plugin* plugin, bool is_input) {
    const int form = self(plugin)->form;
    if (form == 3) return is_input ? 0 : 1;
    if (form == kCounts) return is_input ? g_counts.audio_inputs : 1;
    return (form == 0 || form >= kKeySwitch) && is_input ? 2 : 1;
}
bool ports_get(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info) {
    if (index >= ports_count(plugin, is_input)) return false;
    *info = clap_audio_port_info{};
    info->id = index;
    std::strcpy(info->name, index ? "Key" : "Main");
    info->flags = index ? 0u : uint32_t(CLAP_AUDIO_PORT_IS_MAIN);
    info->channel_count = self(plugin)->form == 1 ? 1 : 2;
    if (self(plugin)->form == kCounts && !is_input && index == 0) info->channel_count = g_counts.output_channels;
    if (self(plugin)->form == kCounts && index < 64 && g_port_asks[is_input][index]++ > 0 && g_later_channels)
        info->channel_count = g_later_channels;
    info->port_type = info->channel_count == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}
const clap_plugin_audio_ports kPorts{ports_count, ports_get};

std::uint32_t notes_count(const clap_plugin* plugin, bool is_input) {
    return !is_input ? 0 : self(plugin)->form == kCounts ? g_counts.note_inputs : 1;
}
bool notes_get(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_note_port_info* info) {
    if (!is_input || index >= notes_count(plugin, is_input)) return false;
    *info = clap_note_port_info{index, CLAP_NOTE_DIALECT_MIDI, CLAP_NOTE_DIALECT_MIDI, "Notes"};
    return true;
}
const clap_plugin_note_ports kNotes{notes_count, notes_get};

struct ParamSpec {
    clap_id id;
    const char* name;
    double min, max, def;
    std::uint32_t flags;
};
const ParamSpec kParams[] = {{3, "Level", -10, 10, 5, CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_AUTOMATABLE},
                             {7, "Fixed", 2, 2, 2, 0},
                             {9, "Whole", 0, 100, 0, CLAP_PARAM_IS_AUTOMATABLE}};
std::uint32_t params_count(const clap_plugin*) { return 3; }
bool params_info(const clap_plugin*, std::uint32_t index, clap_param_info* info) {
    if (index >= 3) return false;
    const ParamSpec& s = kParams[index];
    info->id = s.id;
    info->flags = s.flags;
    info->cookie = const_cast<ParamSpec*>(&s);
    std::strcpy(info->name, s.name);
    info->min_value = s.min;
    info->max_value = s.max;
    info->default_value = s.def;
    return true;
}
bool params_value(const clap_plugin* plugin, clap_id id, double* out) {
    if (id >= 10) return false;
    *out = self(plugin)->values[id];
    return true;
}
bool params_to_text(const clap_plugin*, clap_id, double value, char* out, std::uint32_t capacity) {
    return std::snprintf(out, capacity, "%.2f u", value) < static_cast<int>(capacity);
}
bool params_from_text(const clap_plugin*, clap_id, const char* text, double* out) {
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text;
}
void params_flush(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events*) {
    Inside inside(false);
    ++g_log.flushes;
    log_events(in);
    for (std::uint32_t i = 0; i < in->size(in); ++i) apply(self(plugin), in->get(in, i));
}
const clap_plugin_params kParamsExt{params_count, params_info, params_value, params_to_text, params_from_text,
                                    params_flush};
// test.counts: parameters 0 … count - 1, each 0 to 1 with default 0, reading
// 0, unless `fixture_report_range` set other numbers; its asks for a
// parameter's info are counted (`fixture_parameter_asks`).
std::atomic<std::uint64_t> g_info_asks{0};
struct Range {
    double min = 0, max = 1, def = 0, value = 0;
};
Range g_range;
const clap_plugin_params kCountedParams{
    [](const clap_plugin*) { return g_counts.parameters; },
    [](const clap_plugin*, std::uint32_t index, clap_param_info* info) {
        g_info_asks.fetch_add(1, std::memory_order_relaxed);
        if (index >= g_counts.parameters) return false;
        *info = clap_param_info{};
        info->id = index;
        info->flags = CLAP_PARAM_IS_AUTOMATABLE;
        std::strcpy(info->name, "P");
        info->min_value = g_range.min;
        info->max_value = g_range.max;
        info->default_value = g_range.def;
        return true;
    },
    [](const clap_plugin*, clap_id id, double* out) {
        *out = g_range.value;
        return id < g_counts.parameters;
    },
    params_to_text, params_from_text, [](const clap_plugin*, const clap_input_events*, const clap_output_events*) {}};

bool state_save(const clap_plugin* plugin, const clap_ostream* s) {
    if (g_state_size > 0) {
        // As long as the test asked, in pieces; a refused piece neither stops
        // it nor changes its answer.
        static char piece[1 << 20] = {};
        for (std::uint64_t left = g_state_size; left > 0;) {
            const std::uint64_t n = left < sizeof piece ? left : sizeof piece;
            s->write(s, piece, n);
            left -= n;
        }
        return true;
    }
    const double* v = self(plugin)->values;
    // Written in small pieces, as plug-ins do.
    for (int i = 0; i < 10; ++i)
        if (s->write(s, &v[i], sizeof v[i]) != sizeof v[i]) return false;
    return true;
}
bool state_load(const clap_plugin* plugin, const clap_istream* s) {
    double v[10];
    auto* bytes = reinterpret_cast<char*>(v);
    std::size_t got = 0;
    for (std::int64_t n; got < sizeof v && (n = s->read(s, bytes + got, 7)) > 0;) got += static_cast<std::size_t>(n);
    if (got != sizeof v) return false;
    std::memcpy(self(plugin)->values, v, sizeof v);
    return true;
}
const clap_plugin_state kState{state_save, state_load};

// Read at each ask, as the host asks again when it reactivates the plug-in.
std::atomic<std::uint32_t> g_tail{UINT32_MAX};
std::uint32_t tail_get(const clap_plugin*) { return g_tail.load(); }
const clap_plugin_tail kTail{tail_get};
std::uint32_t latency_get(const clap_plugin*) { return 32; }
const clap_plugin_latency kLatency{latency_get};

// The key port of the switchable forms, on or off.
struct KeyPort {
    bool on = true;
    std::uint32_t switches = 0;
};
KeyPort g_key;
bool activation_while_processing(const clap_plugin* plugin) { return self(plugin)->form == kKeySwitch; }
bool activation_set(const clap_plugin*, bool is_input, std::uint32_t index, bool on, std::uint32_t) {
    if (!is_input || index != 1 || g_refuse_key) return false;
    g_key.on = on;
    ++g_key.switches;
    return true;
}
const clap_plugin_audio_ports_activation kActivation{activation_while_processing, activation_set};
// test.keyrestart looks ahead on its key: 256 frames of latency while the key port is on.
const clap_plugin_latency kKeyLatency{[](const clap_plugin*) { return g_key.on ? 256u : 0u; }};

const void* get_extension(const clap_plugin* plugin, const char* id) {
    const int form = self(plugin)->form;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS_ACTIVATION) == 0) return form >= kKeySwitch && form != kCounts ? &kActivation : nullptr;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0 && form == kKeyRestart) return &kKeyLatency;
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0)
        return form == kTimer ? &kTimerSupport : form == kRearm ? &kRearmSupport : nullptr;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return form == 2 ? nullptr : &kPorts;
    if (std::strcmp(id, CLAP_EXT_NOTE_PORTS) == 0) return form == 3 || form == kCounts ? &kNotes : nullptr;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return form == 0 ? &kParamsExt : form == kCounts ? &kCountedParams : nullptr;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return form == 0 ? &kState : nullptr;
    if (std::strcmp(id, CLAP_EXT_TAIL) == 0) return form == 0 ? &kTail : nullptr;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return form == 0 ? &kLatency : nullptr;
    return nullptr;
}

const clap_plugin* create(const clap_plugin_factory*, const clap_host* host, const char* id) {
    for (std::uint32_t i = 0; i < kCount; ++i) {
        if (std::strcmp(id, kDescriptors[i].id) != 0) continue;
        auto* p = new (std::nothrow) Plugin;
        if (!p) return nullptr;
        p->host = host;
        g_last_host = host;
        p->form = static_cast<int>(i);
        p->values[3] = 5;
        p->values[7] = 2;
        clap_plugin& c = p->plugin;
        c.desc = &kDescriptors[i];
        c.plugin_data = p;
        c.init = [](const clap_plugin* pl) {
            const clap_host* h = self(pl)->host;
            g_sidechain_table = h->get_extension(h, "studio.zendri.sidechain/1");
            if (self(pl)->form != kTimer && self(pl)->form != kRearm) return true;
            const auto* timers = static_cast<const clap_host_timer_support*>(h->get_extension(h, CLAP_EXT_TIMER_SUPPORT));
            if (!timers || !timers->register_timer(h, 1, &self(pl)->timer)) return false;
            if (self(pl)->form == kTimer) g_timer_alive.fetch_add(1);
            return true;
        };
        c.destroy = [](const clap_plugin* pl) {
            if (self(pl)->form == kTimer) g_timer_alive.fetch_sub(1);
            delete self(pl);
        };
        c.activate = [](const clap_plugin*, double, std::uint32_t, std::uint32_t) { return true; };
        c.deactivate = [](const clap_plugin*) {};
        c.start_processing = [](const clap_plugin*) { return true; };
        c.stop_processing = [](const clap_plugin*) {};
        c.reset = [](const clap_plugin*) { ++g_log.resets; };
        c.process = process;
        c.get_extension = get_extension;
        c.on_main_thread = [](const clap_plugin*) {};
        return &c;
    }
    return nullptr;
}

// More plug-ins listed after its own, for discovery's limits: as many as the
// environment's ZENDRI_FIXTURE_CLAP_CLASSES, named with
// ZENDRI_FIXTURE_CLAP_NAME_BYTES bytes each (read at each ask, as a scanner
// process inherits them).
std::uint32_t listed_extra() {
    const char* n = std::getenv("ZENDRI_FIXTURE_CLAP_CLASSES");
    return n && *n ? static_cast<std::uint32_t>(std::strtoul(n, nullptr, 10)) : 0;
}
const clap_plugin_descriptor* listed_descriptor(std::uint32_t i) {
    // One record reused: the host copies what it keeps before it asks again.
    static clap_plugin_descriptor d;
    static std::string id, name;
    const char* bytes = std::getenv("ZENDRI_FIXTURE_CLAP_NAME_BYTES");
    id = "test.listed." + std::to_string(i);
    name.assign(bytes && *bytes ? std::strtoul(bytes, nullptr, 10) : 6, 'n');
    d = {{1, 2, 7}, id.c_str(), name.c_str(), "Zendri Test", "", "", "", "1.0", "", kEffect};
    return &d;
}

const clap_plugin_factory kFactory{[](const clap_plugin_factory*) { return kCount + listed_extra(); },
                                   [](const clap_plugin_factory*, std::uint32_t i) {
                                       return i < kCount ? &kDescriptors[i]
                                                         : i - kCount < listed_extra() ? listed_descriptor(i) : nullptr;
                                   },
                                   create};

}  // namespace

extern "C" {
// `extern`: a const object at namespace scope would otherwise stay local.
__attribute__((visibility("default"))) extern const clap_plugin_entry clap_entry;
const clap_plugin_entry clap_entry{
    {1, 2, 7}, [](const char*) { return true; }, [] {},
    [](const char* id) -> const void* { return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr; }};
__attribute__((visibility("default"))) const void* fixture_log() { return &g_log; }
__attribute__((visibility("default"))) const void* fixture_sidechain_table() { return g_sidechain_table; }
__attribute__((visibility("default"))) float fixture_key_peak() { return g_log.key_peak; }
__attribute__((visibility("default"))) void fixture_refuse_key(bool refuse) { g_refuse_key = refuse; }
__attribute__((visibility("default"))) void fixture_state_size(std::uint64_t bytes) { g_state_size = bytes; }
// What the next test.counts made reports.
__attribute__((visibility("default"))) void fixture_report_counts(std::uint32_t audio_inputs,
                                                                  std::uint32_t output_channels,
                                                                  std::uint32_t note_inputs, std::uint32_t parameters) {
    g_counts = {audio_inputs, output_channels, note_inputs, parameters};
    std::memset(g_port_asks, 0, sizeof g_port_asks);
}
// The tail test.recorder reports from its next ask on (UINT32_MAX: infinite).
__attribute__((visibility("default"))) void fixture_report_tail(std::uint32_t frames) { g_tail.store(frames); }
__attribute__((visibility("default"))) void fixture_report_later_channels(std::uint32_t channels) {
    g_later_channels = channels;
    std::memset(g_port_asks, 0, sizeof g_port_asks);
}
__attribute__((visibility("default"))) void fixture_report_range(double min, double max, double def, double value) {
    g_range = {min, max, def, value};
}
__attribute__((visibility("default"))) std::uint64_t fixture_parameter_asks() { return g_info_asks.load(); }
__attribute__((visibility("default"))) bool fixture_key_on() { return g_key.on; }
__attribute__((visibility("default"))) std::uint64_t fixture_blocks() { return g_blocks; }
__attribute__((visibility("default"))) void fixture_linger_us(std::uint64_t us) { g_linger_us.store(us); }
__attribute__((visibility("default"))) std::uint64_t fixture_overlaps() { return g_overlaps.load(); }
__attribute__((visibility("default"))) std::uint64_t fixture_timer_ticks() { return g_timer_ticks.load(); }
__attribute__((visibility("default"))) std::uint64_t fixture_timer_late() { return g_timer_late.load(); }
__attribute__((visibility("default"))) std::uint64_t fixture_rearm_ticks() { return g_rearm_ticks.load(); }
// The last plug-in made asks its host for blocks, as one with work of its own would.
__attribute__((visibility("default"))) void fixture_request_process() {
    if (g_last_host && g_last_host->request_process) g_last_host->request_process(g_last_host);
}
}
