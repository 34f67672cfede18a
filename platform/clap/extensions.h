// CLAP extensions this system offers or uses: identifiers and records,
// binary compatible with the published interface. The system's own
// extensions (sidechain service, control table) carry the vendor domain.
#pragma once

#include "platform/clap/clap.h"

extern "C" {

// Identifiers of extensions and factories.
inline constexpr char CLAP_EXT_AUDIO_PORTS[] = "clap.audio-ports";
inline constexpr char CLAP_EXT_AUDIO_PORTS_CONFIG[] = "clap.audio-ports-config";
inline constexpr char CLAP_EXT_AUDIO_PORTS_ACTIVATION[] = "clap.audio-ports-activation/2";
// Draft spelling of the identifier above. Identifiers are compared as whole strings, so a peer
// that knows only this one does not match "/2".
inline constexpr char CLAP_EXT_AUDIO_PORTS_ACTIVATION_COMPAT[] = "clap.audio-ports-activation/draft-2";
inline constexpr char CLAP_EXT_NOTE_PORTS[] = "clap.note-ports";
inline constexpr char CLAP_EXT_PARAMS[] = "clap.params";
inline constexpr char CLAP_EXT_STATE[] = "clap.state";
inline constexpr char CLAP_EXT_LATENCY[] = "clap.latency";
inline constexpr char CLAP_EXT_TAIL[] = "clap.tail";
inline constexpr char CLAP_EXT_RENDER[] = "clap.render";
inline constexpr char CLAP_EXT_GUI[] = "clap.gui";
inline constexpr char CLAP_EXT_TIMER_SUPPORT[] = "clap.timer-support";
inline constexpr char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";
inline constexpr char CLAP_EXT_THREAD_CHECK[] = "clap.thread-check";
inline constexpr char CLAP_EXT_PRESET_LOAD[] = "clap.preset-load/2";
// Here "draft" stands before the slash, while the other two compat strings end in "draft-2". The
// difference is part of the identifier, and making the three look alike would stop peers from
// finding the extension.
inline constexpr char CLAP_EXT_PRESET_LOAD_COMPAT[] = "clap.preset-load.draft/2";
inline constexpr char CLAP_PRESET_DISCOVERY_FACTORY_ID[] = "clap.preset-discovery-factory/2";
inline constexpr char CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT[] = "clap.preset-discovery-factory/draft-2";

// Audio ports.
enum : std::uint32_t {
    // The bits combine in clap_audio_port_info::flags: a main port that takes 64-bit samples and
    // prefers them has 1 + 2 + 4 = 7.
    CLAP_AUDIO_PORT_IS_MAIN = 1u << 0,
    CLAP_AUDIO_PORT_SUPPORTS_64BITS = 1u << 1,
    CLAP_AUDIO_PORT_PREFERS_64BITS = 1u << 2,
    CLAP_AUDIO_PORT_REQUIRES_COMMON_SAMPLE_SIZE = 1u << 3,
};
inline constexpr char CLAP_PORT_MONO[] = "mono";
inline constexpr char CLAP_PORT_STEREO[] = "stereo";

// The name is copied into the caller's record, whereas port_type carries only a pointer, so the
// string behind it has to outlive the call; constants such as CLAP_PORT_STEREO do.
struct clap_audio_port_info {
    clap_id id;
    char name[CLAP_NAME_SIZE];
    std::uint32_t flags;
    std::uint32_t channel_count;
    const char* port_type;
    // Id of the port in the other direction that may share its buffer with this one, or
    // CLAP_INVALID_ID for none. Zero does not mean none, since it can be a real port id.
    clap_id in_place_pair;
};

// Inputs and outputs are counted separately, each from index 0: with one input and two outputs the
// valid pairs of index and is_input are (0, true), (0, false) and (1, false).
struct clap_plugin_audio_ports {
    std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
    bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_audio_port_info* info);
};

// One whole port layout. The channel count and port type after has_main_input or has_main_output
// mean something only while that flag is true.
struct clap_audio_ports_config {
    clap_id id;
    char name[CLAP_NAME_SIZE];
    std::uint32_t input_port_count;
    std::uint32_t output_port_count;
    bool has_main_input;
    std::uint32_t main_input_channel_count;
    const char* main_input_port_type;
    bool has_main_output;
    std::uint32_t main_output_channel_count;
    const char* main_output_port_type;
};

struct clap_plugin_audio_ports_config {
    std::uint32_t (*count)(const clap_plugin* plugin);
    bool (*get)(const clap_plugin* plugin, std::uint32_t index, clap_audio_ports_config* config);
    // Takes the configuration's id, not its index in get. Success replaces the port layout, so
    // what was read earlier through clap_plugin_audio_ports is stale.
    bool (*select)(const clap_plugin* plugin, clap_id config_id);
};

struct clap_plugin_audio_ports_activation {
    bool (*can_activate_while_processing)(const clap_plugin* plugin);
    // sample_size is 32 or 64, or 0 when unspecified. If can_activate_while_processing answers
    // false, this may be called only while the plug-in is deactivated.
    bool (*set_active)(const clap_plugin* plugin, bool is_input, std::uint32_t port_index, bool is_active,
                       std::uint32_t sample_size);
};

// Note ports and their dialects.
enum : std::uint32_t {
    CLAP_NOTE_DIALECT_CLAP = 1u << 0,
    CLAP_NOTE_DIALECT_MIDI = 1u << 1,
    CLAP_NOTE_DIALECT_MIDI_MPE = 1u << 2,
    CLAP_NOTE_DIALECT_MIDI2 = 1u << 3,
};

// supported_dialects is a mask and preferred_dialect a single bit of it: a port that takes CLAP
// and MIDI events and prefers the former reports 3 and 1.
struct clap_note_port_info {
    clap_id id;
    std::uint32_t supported_dialects;
    std::uint32_t preferred_dialect;
    char name[CLAP_NAME_SIZE];
};

struct clap_plugin_note_ports {
    std::uint32_t (*count)(const clap_plugin* plugin, bool is_input);
    bool (*get)(const clap_plugin* plugin, std::uint32_t index, bool is_input, clap_note_port_info* info);
};

// Parameters.
enum : std::uint32_t {
    CLAP_PARAM_IS_STEPPED = 1u << 0,
    CLAP_PARAM_IS_PERIODIC = 1u << 1,
    CLAP_PARAM_IS_HIDDEN = 1u << 2,
    CLAP_PARAM_IS_READONLY = 1u << 3,
    CLAP_PARAM_IS_BYPASS = 1u << 4,
    CLAP_PARAM_IS_AUTOMATABLE = 1u << 5,
    CLAP_PARAM_IS_AUTOMATABLE_PER_NOTE_ID = 1u << 6,
    CLAP_PARAM_IS_AUTOMATABLE_PER_KEY = 1u << 7,
    CLAP_PARAM_IS_AUTOMATABLE_PER_CHANNEL = 1u << 8,
    CLAP_PARAM_IS_AUTOMATABLE_PER_PORT = 1u << 9,
    // The modulation bits run in the same order as the automation bits, so each is its counterpart
    // shifted left by 5: per key is 1u << 7 above and 1u << 12 here.
    CLAP_PARAM_IS_MODULATABLE = 1u << 10,
    CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID = 1u << 11,
    CLAP_PARAM_IS_MODULATABLE_PER_KEY = 1u << 12,
    CLAP_PARAM_IS_MODULATABLE_PER_CHANNEL = 1u << 13,
    CLAP_PARAM_IS_MODULATABLE_PER_PORT = 1u << 14,
    CLAP_PARAM_REQUIRES_PROCESS = 1u << 15,
    CLAP_PARAM_IS_ENUM = 1u << 16,
};

struct clap_param_info {
    clap_id id;
    std::uint32_t flags;
    // Opaque to the host, which hands it back in parameter events to spare the plug-in a lookup.
    // It may be null there, and the plug-in then goes by the id.
    void* cookie;
    char name[CLAP_NAME_SIZE];
    char module[CLAP_PATH_SIZE];
    double min_value;
    double max_value;
    double default_value;
};

struct clap_plugin_params {
    std::uint32_t (*count)(const clap_plugin* plugin);
    // Goes by position, while the calls below that name a parameter take the id from the record
    // filled here. The two can differ: index 0 may hold id 100.
    bool (*get_info)(const clap_plugin* plugin, std::uint32_t param_index, clap_param_info* param_info);
    bool (*get_value)(const clap_plugin* plugin, clap_id param_id, double* out_value);
    // The capacity includes the terminating zero: the five characters of "-6 dB" need a buffer of
    // 6.
    bool (*value_to_text)(const clap_plugin* plugin, clap_id param_id, double value, char* out_buffer,
                          std::uint32_t out_buffer_capacity);
    bool (*text_to_value)(const clap_plugin* plugin, clap_id param_id, const char* param_value_text,
                          double* out_value);
    // Exchanges parameter events without processing audio, for times when no process call would
    // carry them. It must not overlap with a process call.
    void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

enum : std::uint32_t {
    CLAP_PARAM_RESCAN_VALUES = 1u << 0,
    CLAP_PARAM_RESCAN_TEXT = 1u << 1,
    CLAP_PARAM_RESCAN_INFO = 1u << 2,
    // A bit of its own, 8, not the union of the three above, which is 7. Code that tests only for
    // those three does not see it.
    CLAP_PARAM_RESCAN_ALL = 1u << 3,
};
enum : std::uint32_t {
    // ALL is the lowest bit here but the highest in the rescan set. Both sets travel as plain
    // 32-bit numbers, so the compiler does not notice when they are mixed up.
    CLAP_PARAM_CLEAR_ALL = 1u << 0,
    CLAP_PARAM_CLEAR_AUTOMATIONS = 1u << 1,
    CLAP_PARAM_CLEAR_MODULATIONS = 1u << 2,
};

struct clap_host_params {
    void (*rescan)(const clap_host* host, std::uint32_t flags);
    void (*clear)(const clap_host* host, clap_id param_id, std::uint32_t flags);
    void (*request_flush)(const clap_host* host);
};

// State.
struct clap_plugin_state {
    // A stream may take fewer bytes than it is offered, so the writer repeats until all are gone:
    // 1000 bytes may go as 600 and then 400. Reading in load needs the same loop.
    bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
    bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};
struct clap_host_state {
    void (*mark_dirty)(const clap_host* host);
};

// Latency and tail.
struct clap_plugin_latency {
    // Counted in samples, so the time depends on the sample rate: 480 samples are 10 ms at 48000
    // Hz.
    std::uint32_t (*get)(const clap_plugin* plugin);
};
struct clap_host_latency {
    void (*changed)(const clap_host* host);
};
struct clap_plugin_tail {
    std::uint32_t (*get)(const clap_plugin* plugin);  // INT32_MAX or more: infinite
};
struct clap_host_tail {
    void (*changed)(const clap_host* host);
};

// Render mode.
enum : std::int32_t { CLAP_RENDER_REALTIME = 0, CLAP_RENDER_OFFLINE = 1 };
typedef std::int32_t clap_plugin_render_mode;
struct clap_plugin_render {
    bool (*has_hard_realtime_requirement)(const clap_plugin* plugin);
    bool (*set)(const clap_plugin* plugin, clap_plugin_render_mode mode);
};

// Editor.
inline constexpr char CLAP_WINDOW_API_X11[] = "x11";
inline constexpr char CLAP_WINDOW_API_WAYLAND[] = "wayland";
inline constexpr char CLAP_WINDOW_API_COCOA[] = "cocoa";
inline constexpr char CLAP_WINDOW_API_WIN32[] = "win32";

// The api string tells which union member is valid, and is compared by its characters, since host
// and plug-in hold separate copies of the constants. X11 windows are numbers, the others pointers.
struct clap_window {
    const char* api;
    union {
        void* cocoa;
        unsigned long x11;
        void* win32;
        void* ptr;
    };
};

// The ratio counts only while preserve_aspect_ratio is true: 16 and 9 keep an editor 1600 wide at
// a height of 900.
struct clap_gui_resize_hints {
    bool can_resize_horizontally;
    bool can_resize_vertically;
    bool preserve_aspect_ratio;
    std::uint32_t aspect_ratio_width;
    std::uint32_t aspect_ratio_height;
};

// Calls follow a fixed course: choose a window system, create, set the scale and size, attach with
// set_parent or, for a floating window, set_transient, then show. Nothing but the API queries is
// valid before create or after destroy.
struct clap_plugin_gui {
    bool (*is_api_supported)(const clap_plugin* plugin, const char* api, bool is_floating);
    bool (*get_preferred_api)(const clap_plugin* plugin, const char** api, bool* is_floating);
    bool (*create)(const clap_plugin* plugin, const char* api, bool is_floating);
    void (*destroy)(const clap_plugin* plugin);
    bool (*set_scale)(const clap_plugin* plugin, double scale);
    bool (*get_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
    bool (*can_resize)(const clap_plugin* plugin);
    bool (*get_resize_hints)(const clap_plugin* plugin, clap_gui_resize_hints* hints);
    // Width and height go in as the wish and come back as a size the plug-in accepts, which the
    // host then passes to set_size.
    bool (*adjust_size)(const clap_plugin* plugin, std::uint32_t* width, std::uint32_t* height);
    bool (*set_size)(const clap_plugin* plugin, std::uint32_t width, std::uint32_t height);
    bool (*set_parent)(const clap_plugin* plugin, const clap_window* window);
    bool (*set_transient)(const clap_plugin* plugin, const clap_window* window);
    void (*suggest_title)(const clap_plugin* plugin, const char* title);
    bool (*show)(const clap_plugin* plugin);
    bool (*hide)(const clap_plugin* plugin);
};

struct clap_host_gui {
    void (*resize_hints_changed)(const clap_host* host);
    bool (*request_resize)(const clap_host* host, std::uint32_t width, std::uint32_t height);
    bool (*request_show)(const clap_host* host);
    bool (*request_hide)(const clap_host* host);
    // With was_destroyed true the host still has to call clap_plugin_gui::destroy, to acknowledge
    // the loss.
    void (*closed)(const clap_host* host, bool was_destroyed);
};

// Timers and file descriptors served by the host's run loop.
struct clap_plugin_timer_support {
    void (*on_timer)(const clap_plugin* plugin, clap_id timer_id);
};
struct clap_host_timer_support {
    // The host chooses the id and writes it to timer_id. The plug-in keeps it to tell its timers
    // apart in on_timer and to unregister.
    bool (*register_timer)(const clap_host* host, std::uint32_t period_ms, clap_id* timer_id);
    bool (*unregister_timer)(const clap_host* host, clap_id timer_id);
};

enum : std::uint32_t { CLAP_POSIX_FD_READ = 1u << 0, CLAP_POSIX_FD_WRITE = 1u << 1, CLAP_POSIX_FD_ERROR = 1u << 2 };
typedef std::uint32_t clap_posix_fd_flags;
struct clap_plugin_posix_fd_support {
    void (*on_fd)(const clap_plugin* plugin, int fd, clap_posix_fd_flags flags);
};
struct clap_host_posix_fd_support {
    bool (*register_fd)(const clap_host* host, int fd, clap_posix_fd_flags flags);
    bool (*modify_fd)(const clap_host* host, int fd, clap_posix_fd_flags flags);
    bool (*unregister_fd)(const clap_host* host, int fd);
};

struct clap_host_thread_check {
    bool (*is_main_thread)(const clap_host* host);
    bool (*is_audio_thread)(const clap_host* host);
};

// Preset loading.
enum : std::uint32_t { CLAP_PRESET_DISCOVERY_LOCATION_FILE = 0, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN = 1 };
// load_key picks one preset out of a location that holds several, and is null where the location
// alone is enough.
struct clap_plugin_preset_load {
    bool (*from_location)(const clap_plugin* plugin, std::uint32_t location_kind, const char* location,
                          const char* load_key);
};
struct clap_host_preset_load {
    void (*on_error)(const clap_host* host, std::uint32_t location_kind, const char* location, const char* load_key,
                     std::int32_t os_error, const char* msg);
    void (*loaded)(const clap_host* host, std::uint32_t location_kind, const char* location, const char* load_key);
};

}  // extern "C"

// With 8-byte pointers: 4 bytes of id and 256 of name put flags at 260, channel_count ends at 268,
// and 4 bytes of padding bring port_type to 272. The tail is padded from 284 to 288.
static_assert(sizeof(clap_audio_port_info) == 288 && offsetof(clap_audio_port_info, flags) == 260 &&
              offsetof(clap_audio_port_info, port_type) == 272 && offsetof(clap_audio_port_info, in_place_pair) == 280);
static_assert(sizeof(clap_plugin_audio_ports) == 16);
static_assert(offsetof(clap_audio_ports_config, has_main_input) == 268 &&
              offsetof(clap_audio_ports_config, main_input_port_type) == 280 && sizeof(clap_audio_ports_config) == 304);
static_assert(sizeof(clap_plugin_audio_ports_config) == 24 && sizeof(clap_plugin_audio_ports_activation) == 16);
static_assert(sizeof(clap_note_port_info) == 268 && sizeof(clap_plugin_note_ports) == 16);
// id and flags fill 8 bytes, the cookie ends at 16, the name at 272 and the module path at 1296,
// where three doubles follow up to 1320.
static_assert(sizeof(clap_param_info) == 1320 && offsetof(clap_param_info, cookie) == 8 &&
              offsetof(clap_param_info, min_value) == 1296);
static_assert(sizeof(clap_plugin_params) == 48 && sizeof(clap_host_params) == 24);
static_assert(sizeof(clap_plugin_state) == 16 && sizeof(clap_host_state) == 8);
static_assert(sizeof(clap_plugin_latency) == 8 && sizeof(clap_plugin_tail) == 8 && sizeof(clap_plugin_render) == 16);
static_assert(sizeof(clap_window) == 16 && sizeof(clap_gui_resize_hints) == 12);
// Fifteen and five function pointers of 8 bytes. The size alone does not catch two entries of
// equal size that swap places, so their order has to be kept by hand.
static_assert(sizeof(clap_plugin_gui) == 120 && sizeof(clap_host_gui) == 40);
static_assert(sizeof(clap_host_timer_support) == 16 && sizeof(clap_host_posix_fd_support) == 24);
static_assert(sizeof(clap_host_thread_check) == 16);
static_assert(sizeof(clap_plugin_preset_load) == 8 && sizeof(clap_host_preset_load) == 16);
