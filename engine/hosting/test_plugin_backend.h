// A plug-in backend that tests drive by hand: its latency, change requests,
// process result and output are set by the test, and it records what the
// node hands it. For the node's own logic and the engine's plug-in paths.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/hosting/plugin_backend.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/plugin_sleep.h"

namespace zendri::test {

class TestPluginBackend final : public PluginBackend {
public:
    struct Queued {
        char kind = '?';  // n note-on, f note-off, c controller, b bend, a aftertouch, p poly, e expression
        int channel = 0, data1 = 0, data2 = 0, offset = 0, note_id = -1;
    };

    // The owner keeps this pointer to steer the backend after the node took it.
    explicit TestPluginBackend(std::string name = "Test Backend") : name_(std::move(name)) { queued.reserve(4096); }

    PluginFormat format() const override { return PluginFormat::VST3; }
    const std::string& name() const override { return name_; }
    const std::string& vendor() const override { return vendor_; }
    bool is_instrument() const override { return instrument; }

    bool activate(double, std::int32_t) override {
        ++activations;
        maybe_throw("activate");
        active = activation_succeeds;
        return active;
    }
    void deactivate() override { active = false; }
    bool is_active() const override { return active; }
    bool set_offline_processing(bool offline) override {
        offline_processing = offline;
        return true;
    }

    std::int64_t latency() override {
        maybe_throw("latency");
        return latency_now;
    }
    std::int64_t tail() override { return tail_now; }
    // A latency the plug-in announces, as a plug-in's restart request would.
    void report_latency(std::int64_t latency) {
        latency_now = latency;
        latency_flag.store(true);
    }
    bool latency_changed(bool clear) override { return clear ? latency_flag.exchange(false) : latency_flag.load(); }
    bool io_changed(bool clear) override { return clear ? io_flag.exchange(false) : io_flag.load(); }
    bool param_values_changed(bool) override { return false; }
    bool param_titles_changed(bool) override { return false; }
    bool params_flush_pending() const override { return flush_pending; }
    bool edits_unprocessed() const override { return edits_waiting; }
    bool control_edits_full() const override { return edits_full; }
    void set_transport(const HostTransportBlock* block) override { transport = block; }

    void begin_events(std::int32_t frames) override {
        max_offset = bounded_events ? frames - 1 : -1;
        last_offset = -1;
    }
    std::int32_t event_room(std::int32_t offset) const override {
        if (max_offset < 0) return -1;
        const std::int32_t at = offset > last_offset + 1 ? offset : last_offset + 1;
        return max_offset - at + 1 > 0 ? max_offset - at + 1 : 0;
    }
    bool events_placed() const override { return last_offset >= 0; }
    void queue_note_on(std::int16_t ch, std::int16_t key, float vel, std::int32_t off, std::int32_t id) override {
        add({'n', ch, key, static_cast<int>(vel * 127.0f + 0.5f), off, id});
    }
    void queue_note_off(std::int16_t ch, std::int16_t key, float vel, std::int32_t off, std::int32_t id) override {
        add({'f', ch, key, static_cast<int>(vel * 127.0f + 0.5f), off, id});
    }
    void queue_cc(std::int16_t ch, std::uint8_t cc, std::uint8_t v, std::int32_t off) override {
        add({'c', ch, cc, v, off, -1});
    }
    void queue_pitch_bend(std::int16_t ch, std::uint8_t lsb, std::uint8_t msb, std::int32_t off) override {
        add({'b', ch, lsb, msb, off, -1});
    }
    void queue_channel_aftertouch(std::int16_t ch, std::uint8_t v, std::int32_t off) override {
        add({'a', ch, v, 0, off, -1});
    }
    void queue_poly_pressure(std::int16_t ch, std::int16_t key, std::uint8_t p, std::int32_t off) override {
        add({'p', ch, key, p, off, -1});
    }
    void queue_note_expression(std::int32_t id, std::uint32_t type, double, std::uint8_t, std::int32_t off) override {
        add({'e', 0, static_cast<int>(type), 0, off, id});
    }

    bool process(float** in, float** out, std::int32_t frames, float**, std::int32_t) override {
        ++blocks;
        if (throws) throw std::runtime_error("test backend failure");
        if (on_process) return on_process(in, out, frames);
        for (int c = 0; c < 2; ++c)
            for (std::int32_t i = 0; i < frames; ++i) out[c][i] = in[c][i] * gain;
        return succeeds;
    }

    // A plug-in primes by running its own blocks, as the audio thread does.
    void prime(std::int32_t n) override {
        blocks += n;
        primed += n;
    }

    std::int64_t parameter_count() override { return static_cast<std::int64_t>(listed.size()); }
    bool parameter_info(std::int32_t row, ParameterInfoResult& info) override {
        if (row < 0 || static_cast<std::size_t>(row) >= listed.size()) return false;
        info.id = listed[static_cast<std::size_t>(row)];
        return true;
    }
    // Ids below kValues keep their value (no allocation, from any thread).
    double parameter(std::uint32_t id) override { return id < kValues ? values[id] : 0.0; }
    bool set_parameter(std::uint32_t id, double value, bool in_block, std::int32_t) override {
        if (value == refused_value) return false;
        if (id < kValues) values[id] = value;
        if (on_set_parameter) on_set_parameter(id, value, in_block);
        return true;
    }
    double normalized_to_plain(std::uint32_t, double v) override { return v; }
    double plain_to_normalized(std::uint32_t, double v) override { return v; }
    std::string display_for_normalized(std::uint32_t, double) override { return {}; }
    bool normalized_for_display(std::uint32_t, const std::string&, double&) override { return false; }
    bool supports_note_expression() override { return false; }
    bool flush_parameters(bool) override {
        maybe_throw("flush_parameters");
        ++flushes;
        return true;
    }
    bool save_component_state(std::vector<std::uint8_t>& out) override {
        out = state;
        return saves_succeed;
    }
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override {
        if (refusals_left > 0) {
            --refusals_left;
            return false;
        }
        state = bytes;
        return true;
    }
    bool editor_exists() const override { return editor; }
    std::string negotiated_arrangement() const override { return "in:[2] out:[2] accepted"; }
    PluginBusLayout bus_layout() const override { return {}; }
    bool has_aux_input() const override { return aux_input; }
    const char* note_form() const override { return "vst3"; }
    std::int32_t aux_output_buses() const override { return aux_buses; }

    // Steering.
    bool activation_succeeds = true;
    static constexpr std::uint32_t kValues = 8;
    double values[kValues] = {};
    bool active = false;
    bool offline_processing = false;
    bool instrument = false;
    bool bounded_events = true;
    bool succeeds = true;
    bool throws = false;
    bool saves_succeed = true;
    double refused_value = -1.0;  // a parameter value it does not take, from either side
    // The parameter ids it lists (set before the node takes the backend); none by default.
    std::vector<std::uint32_t> listed;
    // Called with each value it took, once stored: a test steps in between two calls here.
    std::function<void(std::uint32_t, double, bool)> on_set_parameter;
    bool editor = false;  // an editor of the backend's own is open
    int refusals_left = 0;
    float gain = 1.0f;
    std::int64_t latency_now = 0, tail_now = 0;
    std::int32_t aux_buses = 0;
    bool aux_input = false;  // it offers a key input (set before the node takes the backend)
    // Edits wait for a process or flush call (as a VST3 plug-in's do).
    bool edits_waiting = false;
    // The ring that carries control-side edits to it is full.
    bool edits_full = false;
    // The host's transport block the node hands it, read by `on_process`.
    const HostTransportBlock* transport = nullptr;
    // The call that throws ("activate", "latency", "flush_parameters"): a
    // plug-in failing inside the engine's maintenance; empty for none.
    std::string throws_in;
    std::atomic<bool> latency_flag{false}, io_flag{false}, flush_pending{false};
    std::function<bool(float**, float**, std::int32_t)> on_process;
    std::vector<std::uint8_t> state;
    // What happened.
    int activations = 0, blocks = 0, flushes = 0, primed = 0;
    std::vector<Queued> queued;

private:
    void maybe_throw(const char* site) const {
        if (throws_in == site) throw std::runtime_error(std::string("test backend failure in ") + site);
    }
    void add(Queued q) {
        if (max_offset >= 0) {
            q.offset = q.offset > last_offset ? q.offset : last_offset + 1;
            q.offset = q.offset < max_offset ? q.offset : max_offset;
        }
        last_offset = q.offset;
        if (queued.size() < queued.capacity()) queued.push_back(q);
    }

    std::string name_, vendor_ = "Zendri Test";
    std::int32_t max_offset = -1, last_offset = -1;
};

// Gives `node` a test backend, with plug-in sleep off, and activates it for
// `max_frames` frames at 48 kHz. Returns the backend, which the node owns, for
// the test to steer; null when the activation failed.
inline TestPluginBackend* attach_active_backend(PluginNode& node, int max_frames) {
    auto owned = std::make_unique<TestPluginBackend>();
    TestPluginBackend* plugin = owned.get();
    node.attach_backend(std::move(owned));
    set_plugin_sleep_armed(false);
    return node.activate(max_frames, 48000.0) ? plugin : nullptr;
}

}  // namespace zendri::test
