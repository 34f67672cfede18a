// A CLAP plug-in of our own that offers the engine's private control tables,
// steered by the test through `fixture_control`:
//   test.control  the extra-control table: scripted describe answers, apply
//                 and error_text results
//                 and presets through the draft preset-load extension
//   test.eq       the EQ control table over the real EQ runtime
//                 (ZENDRI_EQ_LIBRARY), with table faults and status overrides
// Both count their main-thread callbacks. The bundle also offers a preset
// discovery factory (under the draft id) with two providers.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <new>

#include "engine/control/control_tables.h"
#include "eq/runtime/api.h"
#include "platform/clap/extensions.h"
#include "platform/clap/preset_discovery.h"

#include "engine/control/testing/test_control_fixture.h"

extern "C" {
// One record serves all plug-in instances and providers of the loaded library, so its counters add
// up across them until the test clears them. The fields are plain, not atomic.
__attribute__((visibility("default"))) ControlFixture fixture_control;
}

namespace {

ControlFixture& fx = fixture_control;

// The static runs its loader once and keeps the outcome, a null from a failed load included. The
// library handle is not closed, so the table stays valid after this returns.
const ZEQ_Api* eq_api() {
    static const ZEQ_Api* api = [] {
        void* h = ::dlopen(ZENDRI_EQ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        auto get = h ? reinterpret_cast<ZEQ_GetApiFunction>(::dlsym(h, "zeq_runtime_get_api")) : nullptr;
        return get ? get(1, sizeof(ZEQ_Api)) : nullptr;
    }();
    return api;
}

// Each instance owns its two control tables, so a pointer handed out by get_extension stays valid
// until destroy. `instance` is set only for test.eq and stays null for test.control.
struct Plugin {
    clap_plugin clap{};
    const clap_host* host = nullptr;
    bool eq = false;
    ZEQ_Instance* instance = nullptr;
    zendri_control_table control{};
    ZEQ_Control eq_table{};
};

Plugin* self(const clap_plugin* p) { return static_cast<Plugin*>(p->plugin_data); }
ZEQ_Instance* inst(void* ctx) { return static_cast<Plugin*>(ctx)->instance; }

// `s` starts zeroed and the call's status is not looked at, so a call that leaves the snapshot
// alone yields epoch 0.
std::uint64_t epoch_of(ZEQ_Instance* h) {
    ZEQ_AudioSnapshot s{};
    s.size = sizeof s;
    s.version = 1;
    eq_api()->audio_snapshot(h, &s);
    return s.epoch;
}

// The terminator counts towards the needed size. A text of 5 bytes needs 6: with a capacity of 5
// this sets `needed` to 6, copies nothing and returns 1. On success `needed` is left alone. The
// copy goes by length, because the text may hold zeros that a string copy would stop at.
std::uint32_t write_text(const char* text, std::uint32_t length, char* buffer, std::uint32_t capacity,
                         std::uint32_t* needed) {
    if (capacity < length + 1) {
        *needed = length + 1;
        return 1;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return 0;
}

// The call number picks the answer. With `answer_count` 2, calls 0 and 1 return their scripted
// status and size without touching the buffer, and call 2 goes on to write the text. `answers` has
// four entries, so `answer_count` must not pass 4.
std::uint32_t describe(void*, char* buffer, std::uint32_t capacity, std::uint32_t* needed) {
    const std::uint32_t call = fx.describe_calls++;
    // Only the first eight capacities are kept; later calls are still counted in `describe_calls`.
    if (call < 8) fx.capacities[call] = capacity;
    if (call < fx.answer_count) {
        *needed = fx.answers[call].needed;
        return fx.answers[call].status;
    }
    return write_text(fx.text, fx.text_length, buffer, capacity, needed);
}

std::uint32_t apply(void*, const char* json) {
    // At most 255 bytes are kept, and the last byte stays zero. strncpy also pads with zeros, so a
    // short text leaves nothing of a longer one before it.
    std::strncpy(fx.last_json, json, sizeof fx.last_json - 1);
    return fx.apply_status;
}

// A non-zero `error_status` returns before the buffer or `needed` is touched. Otherwise the text
// is measured with strlen, so `error` must hold a terminator within its 64 bytes.
std::uint32_t error_text(void*, char* buffer, std::uint32_t capacity, std::uint32_t* needed) {
    ++fx.error_calls;
    if (fx.error_status != 0) return fx.error_status;
    return write_text(fx.error, static_cast<std::uint32_t>(std::strlen(fx.error)), buffer, capacity, needed);
}

// EQ entries: the runtime's, with the fixture's overrides.
ZEQ_Status eq_observe(void* c, ZEQ_Observation* o) { return eq_api()->observe(inst(c), o); }
// The command reaches the runtime even when `command_status` is set. The override replaces just
// the returned status, so the receipt is still what the runtime wrote.
ZEQ_Status eq_command(void* c, const ZEQ_Command* command, ZEQ_Receipt* r) {
    ++fx.command_calls;
    fx.last_count = command->count;
    fx.last_origin = command->origin;
    fx.last_kind = command->kind;
    const ZEQ_Status s = eq_api()->dispatch(inst(c), command, r);
    return fx.command_status >= 0 ? static_cast<ZEQ_Status>(fx.command_status) : s;
}
// Unlike the command override, this one skips the runtime. It writes two receipt fields and leaves
// the others as the caller passed them.
ZEQ_Status eq_receipt(void* c, std::uint64_t epoch, std::uint64_t transaction, ZEQ_Receipt* r) {
    ++fx.receipt_calls;
    if (fx.receipt_status >= 0) {
        r->status = 1;
        r->applied_generation = 0;
        return static_cast<ZEQ_Status>(fx.receipt_status);
    }
    return eq_api()->receipt(inst(c), epoch, transaction, r);
}
ZEQ_Status eq_restore(void* c, const void* b, std::uint32_t n, std::uint64_t e, ZEQ_Receipt* r) {
    return eq_api()->restore_dispatch(inst(c), b, n, e, r);
}
ZEQ_Status eq_load_preset(void* c, const void* b, std::uint32_t n, std::uint64_t e, ZEQ_Receipt* r) {
    return eq_api()->preset_dispatch(inst(c), b, n, e, r);
}
// With `state_length` set, the reported length is independent of the buffer: a capacity of 16 and
// a `state_length` of 100 fill 16 bytes, report 100 and return 0. The fill stops at `cap`, so a
// false length does not write past the caller's buffer.
ZEQ_Status eq_current_state(void* c, void* b, std::uint32_t cap, std::uint32_t* n) {
    if (fx.state_length >= 0) {
        std::memset(b, 0x5A, cap);
        *n = static_cast<std::uint32_t>(fx.state_length);
        return 0;
    }
    return eq_api()->current_state(inst(c), b, cap, n);
}
ZEQ_Status eq_export(void* c, const void* m, std::uint32_t mn, void* b, std::uint32_t cap, std::uint32_t* n) {
    return eq_api()->export_preset(inst(c), m, mn, b, cap, n);
}
ZEQ_Status eq_factory(std::uint32_t i, void* b, std::uint32_t cap, std::uint32_t* n) {
    return eq_api()->factory(i, b, cap, n);
}
// One table entry drives two runtime calls. Arguments out of range give 2 before either is made.
// Switching off passes mask 0 to the first call and `on` 0 to the second, which runs only if the
// first returned 0.
ZEQ_Status eq_subscribe(void* c, std::uint64_t owner, std::uint32_t mask, std::uint32_t selector, std::uint32_t on) {
    if (owner == 0 || mask > 7 || selector > 7 || on > 1) return 2;
    const ZEQ_Status s = eq_api()->observe_subscribe(inst(c), owner, on ? mask : 0);
    return s != 0 ? s : eq_api()->analysis_subscribe(inst(c), owner, selector, on);
}
ZEQ_Status eq_spectrum(void* c, std::uint64_t owner, ZEQ_Spectrum* s) { return eq_api()->spectrum(inst(c), owner, s); }
ZEQ_Status eq_owner(void* c, std::uint64_t* token) { return eq_api()->owner_token(inst(c), token); }
// The runtime's flush takes an epoch, so the current one is read just before the call.
ZEQ_Status eq_reset(void* c) {
    ++fx.resets;
    return eq_api()->flush(inst(c), epoch_of(inst(c)));
}

bool init(const clap_plugin*) { return true; }
// The runtime instance goes first, since its handle lives in the object being deleted. For
// test.control it is null and the runtime is not loaded on its account.
void destroy(const clap_plugin* p) {
    Plugin* s = self(p);
    if (s->instance) eq_api()->destroy(s->instance);
    delete s;
}
// test.control has nothing to prepare. For the EQ the order matters: the runtime is activated only
// after prepare has accepted the rate and block size, and a non-zero status from either makes this
// return false.
bool activate(const clap_plugin* p, double rate, std::uint32_t, std::uint32_t max_frames) {
    Plugin* s = self(p);
    if (!s->eq) return true;
    ZEQ_Config c{};
    c.size = sizeof c;
    c.version = 1;
    c.sample_rate = rate;
    c.max_frames = max_frames;
    c.input_channels = c.output_channels = 2;
    c.sample_bits = 32;
    return eq_api()->prepare(s->instance, &c) == 0 && eq_api()->activate(s->instance) == 0;
}
void deactivate(const clap_plugin* p) {
    if (self(p)->eq) eq_api()->deactivate(self(p)->instance);
}
bool start_processing(const clap_plugin*) { return true; }
void stop_processing(const clap_plugin*) {}
void reset(const clap_plugin*) {}
// No audio is touched, for the EQ either: the output buffers stay as the host passed them.
clap_process_status process(const clap_plugin*, const clap_process*) { return CLAP_PROCESS_CONTINUE; }
void on_main_thread(const clap_plugin*) { ++fx.main_thread_calls; }

std::uint32_t param_count(const clap_plugin*) { return 0; }
bool param_info(const clap_plugin*, std::uint32_t, clap_param_info*) { return false; }
bool param_value(const clap_plugin*, clap_id, double*) { return false; }
bool param_text(const clap_plugin*, clap_id, double, char*, std::uint32_t) { return false; }
bool param_parse(const clap_plugin*, clap_id, const char*, double*) { return false; }
// There are no parameters, so the events are ignored. The EQ gets the same runtime flush as in
// eq_reset, but this path counts in `flushes` and not in `resets`, which lets a test tell them
// apart.
void param_flush(const clap_plugin* p, const clap_input_events*, const clap_output_events*) {
    ++fx.flushes;
    if (Plugin* s = self(p); s->eq) eq_api()->flush(s->instance, epoch_of(s->instance));
}
const clap_plugin_params kParams{param_count, param_info, param_value, param_text, param_parse, param_flush};

// The callback and the return value are steered separately. Key "bad" reports on_error even while
// `load_result` is true; any other key, null included, reports loaded if `load_result` is true,
// and neither callback is made if it is false.
bool load_preset(const clap_plugin* p, std::uint32_t kind, const char* location, const char* key) {
    fx.load_kind = kind;
    std::strncpy(fx.load_location, location ? location : "(null)", sizeof fx.load_location - 1);
    fx.load_key_null = key == nullptr;
    const clap_host* host = self(p)->host;
    // If the host lacks the extension, both callbacks are skipped and only the return value tells
    // the outcome.
    const auto* ext = static_cast<const clap_host_preset_load*>(host->get_extension(host, CLAP_EXT_PRESET_LOAD));
    if (ext && key && std::strcmp(key, "bad") == 0)
        ext->on_error(host, kind, location, key, 0, "");
    else if (ext && fx.load_result)
        ext->loaded(host, kind, location, key);
    return fx.load_result;
}
const clap_plugin_preset_load kPresetLoad{load_preset};

// An editor with no window behind it, offered to a host started with
// ZENDRI_TEST_CONTROL_GUI set: enough for the host's editor lifecycle and
// its callbacks (create, size, resize), which a test drives without a display.
// Off by default, so the host sees test.control as a plug-in without one.
struct Gui {
    std::uint32_t width = 320, height = 200;
};
// The size is shared by all instances, so two open editors would overwrite each other's.
Gui gui_state;
bool gui_api(const clap_plugin*, const char* api, bool floating) {
    return !floating && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}
bool gui_preferred(const clap_plugin*, const char** api, bool* floating) {
    *api = CLAP_WINDOW_API_X11;
    *floating = false;
    return true;
}
// The size goes back to 320 by 200 on each create, before the api is checked, so one set through
// an earlier editor does not carry over. Only an embedded X11 window is accepted.
bool gui_create(const clap_plugin*, const char* api, bool floating) {
    gui_state = {};
    return gui_api(nullptr, api, floating);
}
void gui_destroy(const clap_plugin*) {}
bool gui_scale(const clap_plugin*, double) { return false; }
bool gui_size(const clap_plugin*, std::uint32_t* w, std::uint32_t* h) {
    *w = gui_state.width;
    *h = gui_state.height;
    return true;
}
bool gui_can_resize(const clap_plugin*) { return true; }
bool gui_hints(const clap_plugin*, clap_gui_resize_hints*) { return false; }
// Returning true without changing the size accepts whatever the host proposes, and gui_set_size
// then stores it as given.
bool gui_adjust(const clap_plugin*, std::uint32_t*, std::uint32_t*) { return true; }
bool gui_set_size(const clap_plugin*, std::uint32_t w, std::uint32_t h) {
    gui_state.width = w;
    gui_state.height = h;
    return true;
}
bool gui_parent(const clap_plugin*, const clap_window*) { return true; }
bool gui_transient(const clap_plugin*, const clap_window*) { return false; }
void gui_title(const clap_plugin*, const char*) {}
bool gui_show(const clap_plugin*) { return true; }
bool gui_hide(const clap_plugin*) { return true; }
const clap_plugin_gui kGui{gui_api,  gui_preferred, gui_create, gui_destroy, gui_scale,     gui_size,  gui_can_resize,
                           gui_hints, gui_adjust,   gui_set_size, gui_parent, gui_transient, gui_title, gui_show,
                           gui_hide};

// The `eq` flag splits the ids between the two plug-ins: asking one for the other's control table
// gives null, as an unknown id does.
const void* get_extension(const clap_plugin* p, const char* id) {
    Plugin* s = self(p);
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kParams;
    if (!s->eq && std::strcmp(id, CLAP_EXT_GUI) == 0 && std::getenv("ZENDRI_TEST_CONTROL_GUI")) return &kGui;
    if (!s->eq && std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0) return &kPresetLoad;
    if (!s->eq && std::strcmp(id, zendri::kZendriControlExtension) == 0) {
        // The table is filled again from the fixture on each query. A test that changes
        // `table_size` or `table_version` must therefore query again, and a pointer from an
        // earlier query then shows the new values too.
        s->control = {fx.table_size, fx.table_version, s, describe, apply, error_text};
        return &s->control;
    }
    if (s->eq && std::strcmp(id, zendri::kEqControlExtension) == 0) {
        const ZEQ_Api* a = eq_api();
        // The context passed to these entries is the Plugin, which inst() turns into the runtime's
        // handle. `a` needs no null check, because create refuses test.eq when the runtime did not
        // load.
        s->eq_table = {fx.eq_size, fx.eq_version, s, a->info, a->parameter, eq_observe, eq_command,
                       eq_receipt, eq_restore, eq_load_preset, eq_current_state, eq_export, eq_factory,
                       eq_subscribe, fx.eq_null_spectrum ? nullptr : eq_spectrum, eq_owner, eq_reset};
        return &s->eq_table;
    }
    return nullptr;
}

const char* const kFeatures[] = {"audio-effect", "stereo", nullptr};
const clap_plugin_descriptor kDescriptors[] = {
    {{1, 2, 7}, "test.control", "Control", "Zendri Test", "", "", "", "1.0", "", kFeatures},
    {{1, 2, 7}, "test.eq", "EQ", "Zendri Test", "", "", "", "1.0", "", kFeatures},
};

std::uint32_t count(const clap_plugin_factory*) { return 2; }
const clap_plugin_descriptor* descriptor(const clap_plugin_factory*, std::uint32_t i) {
    return i < 2 ? &kDescriptors[i] : nullptr;
}
// The index must follow the order of kDescriptors, since it picks the descriptor and also sets
// `eq`. The EQ's runtime instance is made here, so a runtime that is absent or fails gives the
// host null and not a half-built plug-in.
const clap_plugin* create(const clap_plugin_factory*, const clap_host* host, const char* id) {
    const int index = std::strcmp(id, "test.control") == 0 ? 0 : std::strcmp(id, "test.eq") == 0 ? 1 : -1;
    if (index < 0) return nullptr;
    auto* s = new (std::nothrow) Plugin;
    if (!s) return nullptr;
    s->host = host;
    s->eq = index == 1;
    if (s->eq && (!eq_api() || eq_api()->create(&s->instance) != 0)) {
        delete s;
        return nullptr;
    }
    // The second value becomes plugin_data, which self() casts back to the Plugin.
    s->clap = {&kDescriptors[index], s, init, destroy, activate, deactivate, start_processing, stop_processing,
               reset, process, get_extension, on_main_thread};
    return &s->clap;
}
const clap_plugin_factory kFactory{count, descriptor, create};

// Preset discovery.
const clap_preset_discovery_provider_descriptor kProviders[] = {
    {{1, 2, 7}, "files", "Files", "Zendri Test"},
    {{1, 2, 7}, "broken", "Broken", "Zendri Test"},
};

bool provider_init(const clap_preset_discovery_provider* p) {
    const auto* indexer = static_cast<const clap_preset_discovery_indexer*>(p->provider_data);
    // Comparing addresses works because provider_create stores a pointer into kProviders, not the
    // altered copies that provider_descriptor may return. "broken" declares nothing even when it
    // starts.
    if (p->desc == &kProviders[1]) return !fx.second_fails;
    const clap_preset_discovery_filetype type{"Preset", "", fx.extension[0] ? fx.extension : nullptr};
    if (fx.extension[0]) indexer->declare_filetype(indexer, &type);
    const clap_preset_discovery_soundpack pack{0, "sp1", "Sound Pack One", "", "", "", "", 0};
    indexer->declare_soundpack(indexer, &pack);
    const clap_preset_discovery_location folder{CLAP_PRESET_DISCOVERY_IS_USER_CONTENT, "User", 0, fx.folder};
    if (fx.folder[0])
        for (std::uint32_t i = 0; i <= fx.folder_repeats; ++i) indexer->declare_location(indexer, &folder);
    const clap_preset_discovery_location file{CLAP_PRESET_DISCOVERY_IS_USER_CONTENT, "Single", 0, fx.file};
    if (fx.file[0]) indexer->declare_location(indexer, &file);
    // Kind 1 with a null location stands for the plug-in itself. It is declared once and then
    // `init_locations` more times, so 3 gives four equal declarations.
    const clap_preset_discovery_location self{CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT, "Factory", 1, nullptr};
    indexer->declare_location(indexer, &self);
    for (std::uint32_t i = 0; i < fx.init_locations; ++i) indexer->declare_location(indexer, &self);
    return true;
}
void provider_destroy(const clap_preset_discovery_provider* p) {
    ++fx.destroyed;
    delete p;
}
// The late declarations come first, so they happen for "bad" files too. `location` may be null for
// kind 1, which is why that branch returns before the path is searched.
bool provider_metadata(const clap_preset_discovery_provider* p, std::uint32_t kind, const char* location,
                       const clap_preset_discovery_metadata_receiver* r) {
    const auto* indexer = static_cast<const clap_preset_discovery_indexer*>(p->provider_data);
    const clap_preset_discovery_location late{0, "Late", 1, nullptr};
    for (std::uint32_t i = 0; i < fx.late_locations; ++i) indexer->declare_location(indexer, &late);
    if (kind == 1) {
        // A receiver that declines the preset ends the call early, but this is not a failure, so
        // the result is still true.
        if (!r->begin_preset(r, "Init", "init")) return true;
        const clap_universal_plugin_id clap_id{"clap", "x"}, vst3_id{"vst3", "x"};
        r->add_plugin_id(r, &clap_id);
        r->add_plugin_id(r, &vst3_id);
        r->set_soundpack_id(r, "sp1");
        r->add_creator(r, "Ann");
        r->add_feature(r, "pad");
        r->set_description(r, "The first sound");
        for (std::uint64_t i = 0; i < fx.extra_creators; ++i) r->add_creator(r, "c");
        // This replaces the description set above. The string is a temporary that dies at the end
        // of the statement, so the receiver must copy what it wants to keep.
        if (fx.description_bytes) r->set_description(r, std::string(fx.description_bytes, 'd').c_str());
        return true;
    }
    // Only the part after the last slash is tested: "/a/bad1" is an error, "/bad/a" is not. A
    // location without a slash is tested whole.
    const char* name = std::strrchr(location, '/');
    if (std::strncmp(name ? name + 1 : location, "bad", 3) == 0) {
        r->on_error(r, 5, fx.error_bytes ? std::string(fx.error_bytes, 'e').c_str() : "broken");
        return false;
    }
    if (r->begin_preset(r, "", nullptr)) {
        // Init declares just "sp1", so this id refers to a sound pack the indexer was not told
        // about.
        r->set_soundpack_id(r, "unknown");
        for (std::uint64_t i = 0; i < fx.extra_creators; ++i) r->add_creator(r, "c");
    }
    return true;
}
const void* provider_extension(const clap_preset_discovery_provider*, const char*) { return nullptr; }

std::uint32_t provider_count(const clap_preset_discovery_factory*) { return 2 + fx.extra_providers; }
const clap_preset_discovery_provider_descriptor* provider_descriptor(const clap_preset_discovery_factory*,
                                                                     std::uint32_t i) {
    // The returned pointers must outlive the call, hence the statics. There is one copy of each
    // kind, so a later call rewrites what an earlier pointer shows.
    static std::string broken_name;
    static clap_preset_discovery_provider_descriptor broken, extra;
    if (i == 1 && fx.broken_name_bytes) {
        broken_name.assign(fx.broken_name_bytes, 'n');
        broken = kProviders[1];
        broken.name = broken_name.c_str();
        return &broken;
    }
    if (i >= 2 && i < 2 + fx.extra_providers && fx.extra_name[0]) {
        extra = kProviders[0];
        extra.name = fx.extra_name;
        return &extra;
    }
    // With `extra_providers` 2 the count is 4: indices 2 and 3 give "files" again, and 4 gives
    // null.
    return i < 2 ? &kProviders[i] : i < 2 + fx.extra_providers ? &kProviders[0] : nullptr;
}
// Lookup is by id, so a provider listed as an extra is created as plain "files". The caller owns
// the result and frees it through provider_destroy; the indexer is only borrowed.
const clap_preset_discovery_provider* provider_create(const clap_preset_discovery_factory*,
                                                      const clap_preset_discovery_indexer* indexer, const char* id) {
    const int i = std::strcmp(id, "files") == 0 ? 0 : std::strcmp(id, "broken") == 0 ? 1 : -1;
    if (i < 0) return nullptr;
    return new clap_preset_discovery_provider{&kProviders[i], const_cast<clap_preset_discovery_indexer*>(indexer),
                                              provider_init, provider_destroy, provider_metadata, provider_extension};
}
const clap_preset_discovery_factory kPresetFactory{provider_count, provider_descriptor, provider_create};

bool entry_init(const char*) { return true; }
void entry_deinit() {}
const void* get_factory(const char* id) {
    if (std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT) == 0) return &kPresetFactory;
    return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

}  // namespace

// CLAP hosts look up this symbol by name. Without braces, extern "C" also gives the const object
// external linkage; inside a braced block it would stay internal and not be exported.
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry{
    {1, 2, 7}, entry_init, entry_deinit, get_factory};
