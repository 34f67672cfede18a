// The host side for the amp CLAP plug-in's tests: a host record whose
// extensions count what the plug-in asks of them, event lists, streams, and
// a scripted editor library that keeps the client the plug-in gave it.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "amp/editor/view_api.h"
#include "platform/clap/extensions.h"

namespace zendri::amp::testing {

// TestHost, the event lists and Streams each hand the plug-in a C table whose context pointer
// leads back to the C++ object, so plain function pointers can reach its counters, vectors and
// switches. A test builds the object, passes the table's address to the plug-in, then reads what
// was recorded. The tables hold the object's own address, so it must stay where it was built while
// the plug-in can call it. FakeView is found through one static pointer instead, so it must exist
// before the plug-in asks for the editor's table.
struct TestHost {
    clap_host host{};
    // Read at each get_extension call: clearing one makes the host answer null, like a host
    // without that extension.
    bool with_params = true, with_state = true, with_preset_load = true;
    int rescans = 0, dirty = 0, callbacks = 0, flush_requests = 0, process_requests = 0;
    std::vector<std::string> errors;  // preset-load on_error messages
    clap_host_params params{};
    clap_host_state state{};
    clap_host_preset_load preset_load{};

    TestHost() {
        host.clap_version = {1, 2, 10};
        host.host_data = this;
        host.name = "amp test host";
        host.get_extension = [](const clap_host* h, const char* id) -> const void* {
            TestHost& t = of(h);
            if (t.with_params && std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &t.params;
            if (t.with_state && std::strcmp(id, CLAP_EXT_STATE) == 0) return &t.state;
            if (t.with_preset_load && std::strcmp(id, CLAP_EXT_PRESET_LOAD) == 0) return &t.preset_load;
            return nullptr;
        };
        host.request_process = [](const clap_host* h) { ++of(h).process_requests; };
        host.request_callback = [](const clap_host* h) { ++of(h).callbacks; };
        params.rescan = [](const clap_host* h, std::uint32_t flags) {
            // Compared for equality, so a rescan that combines VALUES with other flags is not
            // counted.
            if (flags == CLAP_PARAM_RESCAN_VALUES) ++of(h).rescans;
        };
        params.request_flush = [](const clap_host* h) { ++of(h).flush_requests; };
        state.mark_dirty = [](const clap_host* h) { ++of(h).dirty; };
        preset_load.on_error = [](const clap_host* h, std::uint32_t, const char*, const char*, std::int32_t,
                                  const char* message) { of(h).errors.emplace_back(message); };
    }
    static TestHost& of(const clap_host* h) { return *static_cast<TestHost*>(h->host_data); }
};

struct InputEvents {
    clap_input_events list{};
    std::vector<clap_event_param_value> events;
    InputEvents() {
        list.ctx = this;
        list.size = [](const clap_input_events* l) {
            return std::uint32_t(static_cast<InputEvents*>(l->ctx)->events.size());
        };
        list.get = [](const clap_input_events* l, std::uint32_t i) -> const clap_event_header* {
            return &static_cast<InputEvents*>(l->ctx)->events[i].header;
        };
        // add() returns a reference into this vector and get() a pointer, so both hold only while
        // push_back does not reallocate, that is up to 20000 events.
        events.reserve(20000);
    }
    // Events are listed in the order added, without sorting, so callers add them by ascending
    // time, as CLAP expects.
    clap_event_param_value& add(clap_id id, double value, std::uint32_t time = 0) {
        clap_event_param_value e{};
        e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        e.param_id = id;
        e.note_id = -1;
        // With note_id, these -1 wildcards address the parameter as a whole rather than one voice.
        e.port_index = e.channel = e.key = -1;
        e.value = value;
        events.push_back(e);
        return events.back();
    }
};

struct OutputEvents {
    struct Seen {
        std::uint16_t type;
        std::uint32_t flags;
        clap_id id;
        double value;
    };
    clap_output_events list{};
    std::vector<Seen> seen;
    // Lowering it imitates a full host queue: with room 2, the third push is refused and not
    // recorded.
    std::size_t room = 1u << 20;
    OutputEvents() {
        list.ctx = this;
        list.try_push = [](const clap_output_events* l, const clap_event_header* h) {
            auto& self = *static_cast<OutputEvents*>(l->ctx);
            if (self.seen.size() >= self.room) return false;
            if (h->type == CLAP_EVENT_PARAM_VALUE) {
                auto* e = reinterpret_cast<const clap_event_param_value*>(h);
                // 56 is the size of this event on a 64-bit build; a wrong size or an event aimed
                // at a note or key is refused rather than recorded.
                if (h->size != 56 || e->note_id != -1 || e->key != -1) return false;
                self.seen.push_back({h->type, h->flags, e->param_id, e->value});
            } else {
                // Whatever is not a parameter value is taken for a gesture, 16 bytes of header and
                // a 4-byte id; it carries no value, so 0.0 is stored.
                auto* e = reinterpret_cast<const clap_event_param_gesture*>(h);
                if (h->size != 20) return false;
                self.seen.push_back({h->type, h->flags, e->param_id, 0.0});
            }
            return true;
        };
        seen.reserve(1024);
    }
};

// A stream that moves at most `step` bytes per call.
struct Streams {
    std::vector<char> bytes;
    // Moved by reads alone, while writes append to bytes, so a state saved through out can be
    // loaded from its start through in on the same object.
    std::size_t position = 0;
    std::int64_t step = 4096;
    bool force = false;  // every call answers `forced`
    std::int64_t forced = 0;
    clap_ostream out{this, [](const clap_ostream* s, const void* data, std::uint64_t size) -> std::int64_t {
                         auto& self = *static_cast<Streams*>(s->ctx);
                         if (self.force) return self.forced;
                         // With the default step, a 10000-byte write is taken as 4096, 4096 and
                         // 1808, so the writer has to loop on the returned count.
                         const std::int64_t n = std::min<std::int64_t>(self.step, std::int64_t(size));
                         self.bytes.insert(self.bytes.end(), static_cast<const char*>(data),
                                           static_cast<const char*>(data) + n);
                         return n;
                     }};
    clap_istream in{this, [](const clap_istream* s, void* data, std::uint64_t size) -> std::int64_t {
                        auto& self = *static_cast<Streams*>(s->ctx);
                        // Here position counts calls: four forced answers, then 0 for end of
                        // stream, so a reader looping on a positive count stops. The buffer is
                        // left unwritten.
                        if (self.force) return self.position++ < 4 ? self.forced : 0;
                        const std::int64_t n = std::min<std::int64_t>(
                            {self.step, std::int64_t(size), std::int64_t(self.bytes.size() - self.position)});
                        std::memcpy(data, self.bytes.data() + self.position, std::size_t(n));
                        self.position += std::size_t(n);
                        return n;
                    }};
};

// The editor library as the plug-in sees it: records the client and the
// calls; `refuse` makes the named entry fail.
struct FakeView {
    // One pointer for the whole program, so only one FakeView may be alive at a time.
    static FakeView*& current() {
        static FakeView* view = nullptr;
        return view;
    }
    FakeView() { current() = this; }
    ~FakeView() { current() = nullptr; }

    zendri_amp_view_client client{};
    std::vector<std::string> calls;
    std::string refuse;
    bool refuse_table = false;
    int handle = 0;

    std::int32_t call(const char* name) {
        calls.emplace_back(name);
        // The call is recorded before the answer is chosen, so a refused one still shows in calls.
        return refuse == name ? 1 : 0;
    }
    static std::int32_t get_api(std::uint32_t version, std::uint32_t size, zendri_amp_view_api* out) {
        FakeView* self = current();
        if (!self || self->refuse_table || version != 1 || size < 48) return 2;
        *out = {48, 1,
                [](const zendri_amp_view_client* c, void** handle) -> std::int32_t {
                    // Copied before create answers, so a test holds the client even when create is
                    // refused.
                    current()->client = *c;
                    *handle = &current()->handle;
                    return current()->call("create");
                },
                [](void*, void*) { return current()->call("attach"); },
                [](void*, std::uint32_t, std::uint32_t) { return current()->call("resize"); },
                [](void*, std::uint32_t visible) { return current()->call(visible ? "show" : "hide"); },
                [](void*) { return current()->call("destroy"); }};
        return 0;
    }
};

// One block of audio for `clap_plugin::process`: input, output and the
// process record pointing at them.
struct Audio {
    std::vector<float> l, r, ol, orr;
    float* in[2];
    float* out[2];
    clap_audio_buffer input{}, output{};
    clap_process process{};
    // Inputs get one extra sample so they are never empty. Outputs start at 9, so a sample the
    // plug-in leaves unwritten cannot pass for silence.
    explicit Audio(std::uint32_t frames, std::uint32_t channels = 2)
        : l(frames + 1, 0.25f), r(frames + 1, 0.5f), ol(frames, 9.0f), orr(frames, 9.0f) {
        // Channels of a block without frames still have somewhere to point.
        ol.reserve(1);
        orr.reserve(1);
        in[0] = l.data();
        in[1] = r.data();
        out[0] = ol.data();
        out[1] = orr.data();
        // Only the announced channel count changes; in has two pointers, so channels must not
        // exceed 2.
        input = {in, nullptr, channels, 0, 0};
        output = {out, nullptr, 2, 0, 0};
        // In CLAP, -1 means that no steady time is available.
        process.steady_time = -1;
        process.frames_count = frames;
        process.audio_inputs = &input;
        process.audio_outputs = &output;
        process.audio_inputs_count = 1;
        process.audio_outputs_count = 1;
    }
    bool silent() const {
        for (std::size_t i = 0; i < ol.size(); ++i)
            if (ol[i] != 0.0f || orr[i] != 0.0f) return false;
        // Zero samples alone are not enough: the plug-in must also have set all 64 constant bits.
        // For a block without frames the mask alone decides.
        return output.constant_mask == ~std::uint64_t(0);
    }
};

}  // namespace zendri::amp::testing
