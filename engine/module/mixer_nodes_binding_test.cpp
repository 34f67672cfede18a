// The mixer and sampler node classes checked on native nodes handed to an
// embedded interpreter by reference, the way the engine hands out its own
// strips, buses, effect inputs, metronome and samplers: what Python writes
// must land in the native node, and what the audio side publishes must read
// back through Python.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/bindings/node_bindings.h"
#include "engine/timeline/plugin_slot.h"
#include "engine/module/embedded_module.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"

namespace py = pybind11;

namespace zendri {
namespace {

// Classes are looked up by their native type: another test of this
// executable may have registered the body into its own module object.
void ensure_registered() { module::ensure_embedded_module(typeid(BusNode)); }

template <class N>
py::object by_reference(N& node) {
    return py::cast(&node, py::return_value_policy::reference);
}

// Runs a Python statement with `o` bound to the node; true when it raised `kind`.
bool raises(py::object o, const char* statement, const char* kind) {
    py::dict scope;
    scope["o"] = o;
    try {
        py::exec(statement, py::globals(), scope);
    } catch (py::error_already_set& e) {
        return e.matches(py::module_::import("builtins").attr(kind));
    }
    return false;
}

TEST(MixerNodeBinding, ChannelFxNodeOnlyComesFromTheEngine) {
    ensure_registered();
    ChannelFxNode fx;
    fx.id = 7;
    fx.insert_latency = 128;
    fx.compensation_delay = 300;
    py::object o = by_reference(fx);
    EXPECT_TRUE(py::isinstance(o, py::type::of<AudioNode>()));
    EXPECT_EQ(o.attr("id").cast<std::uint32_t>(), 7u);
    EXPECT_EQ(o.attr("insert_latency").cast<long long>(), 128);
    EXPECT_EQ(o.attr("compensation_delay").cast<long long>(), 300);
    EXPECT_TRUE(raises(o, "o.insert_latency = 1", "AttributeError"));
    EXPECT_TRUE(raises(o, "type(o)()", "TypeError"));
}

TEST(MixerNodeBinding, ChannelStripWritesReachTheNativeStrip) {
    ensure_registered();
    ChannelStrip strip;
    py::object o = by_reference(strip);
    o.attr("gain") = 0.5;
    o.attr("pan") = -0.25;
    o.attr("muted") = true;
    o.attr("solo") = true;
    o.attr("effectively_muted") = true;
    o.attr("midi_channel") = 9;
    EXPECT_EQ(strip.gain.load(), 0.5f);
    EXPECT_EQ(strip.pan.load(), -0.25f);
    EXPECT_EQ(strip.muted.load(), 1);
    EXPECT_EQ(strip.solo.load(), 1);
    EXPECT_EQ(strip.effectively_muted.load(), 1);
    EXPECT_EQ(strip.midi_channel.load(), 9u);

    // A channel is signed 32 bits in Python: -1 round-trips, wider values are refused.
    o.attr("midi_channel") = -1;
    EXPECT_EQ(strip.midi_channel.load(), 0xFFFFFFFFu);
    EXPECT_EQ(o.attr("midi_channel").cast<int>(), -1);
    EXPECT_TRUE(raises(o, "o.midi_channel = 2**31", "TypeError"));
    EXPECT_TRUE(raises(o, "o.midi_channel = 'x'", "TypeError"));
    EXPECT_EQ(strip.midi_channel.load(), 0xFFFFFFFFu);

    strip.meter.peak_left.store(0.75f);
    strip.meter.peak_right.store(0.5f);
    strip.meter.rms_left.store(0.25f);
    strip.meter.rms_right.store(0.125f);
    strip.insert_latency = 64;
    strip.compensation_delay = 32;
    strip.muted.store(0);
    EXPECT_EQ(o.attr("peak_left").cast<float>(), 0.75f);
    EXPECT_EQ(o.attr("peak_right").cast<float>(), 0.5f);
    EXPECT_EQ(o.attr("rms_left").cast<float>(), 0.25f);
    EXPECT_EQ(o.attr("rms_right").cast<float>(), 0.125f);
    EXPECT_EQ(o.attr("insert_latency").cast<int>(), 64);
    EXPECT_EQ(o.attr("compensation_delay").cast<int>(), 32);
    EXPECT_FALSE(o.attr("muted").cast<bool>());
    EXPECT_TRUE(raises(o, "o.peak_left = 1.0", "AttributeError"));
}

TEST(MixerNodeBinding, MasterStripLoudnessSwitchAndWidthStage) {
    ensure_registered();
    MasterStrip strip;
    py::object o = by_reference(strip);

    // Off, the meter shows nothing, whatever a block published last.
    strip.momentary_lufs.store(-14.0f);
    strip.short_term_lufs.store(-15.0f);
    strip.integrated_lufs.store(-16.0f);
    strip.true_peak.store(0.9f);
    EXPECT_EQ(o.attr("momentary_lufs").cast<float>(), -120.0f);
    EXPECT_EQ(o.attr("true_peak").cast<float>(), 0.0f);

    o.attr("loudness_enabled") = true;
    EXPECT_EQ(strip.loudness_enabled.load(), 1);
    EXPECT_EQ(strip.loudness_reset_requested.load(), 1) << "switching on from off restarts the measurement";
    EXPECT_EQ(o.attr("integrated_lufs").cast<float>(), -120.0f) << "no reading before the fresh measurement starts";
    strip.loudness_reset_requested.store(0);
    o.attr("loudness_enabled") = true;
    EXPECT_EQ(strip.loudness_reset_requested.load(), 0) << "on while on changes nothing";
    EXPECT_EQ(o.attr("momentary_lufs").cast<float>(), -14.0f);
    EXPECT_EQ(o.attr("short_term_lufs").cast<float>(), -15.0f);
    EXPECT_EQ(o.attr("integrated_lufs").cast<float>(), -16.0f);
    EXPECT_EQ(o.attr("true_peak").cast<float>(), 0.9f);

    // Switching off writes no reading (the processing side is their one
    // writer); the meter shows none from then on.
    o.attr("loudness_enabled") = false;
    EXPECT_EQ(strip.loudness_enabled.load(), 0);
    EXPECT_EQ(strip.momentary_lufs.load(), -14.0f);
    for (const char* reading : {"momentary_lufs", "short_term_lufs", "integrated_lufs"})
        EXPECT_EQ(o.attr(reading).cast<float>(), -120.0f) << reading;
    EXPECT_EQ(o.attr("true_peak").cast<float>(), 0.0f);
    o.attr("request_loudness_reset")();
    EXPECT_EQ(strip.loudness_reset_requested.load(), 1);

    // Each width setter goes to the strip's own width stage, which clamps.
    o.attr("set_width_value")(3.0);
    o.attr("set_mid_gain_db")(20.0);
    o.attr("set_side_gain_db")(-20.0);
    o.attr("set_mono_maker_hz")(1000.0);
    EXPECT_EQ(strip.width_stage.width.load(), 2.0f);
    EXPECT_EQ(strip.width_stage.mid_gain_db.load(), 12.0f);
    EXPECT_EQ(strip.width_stage.side_gain_db.load(), -12.0f);
    EXPECT_EQ(strip.width_stage.mono_maker_hz.load(), 300.0f);
    o.attr("set_sample_rate")(400.0);
    // A rate sizes the stage's filter and smoothing: held to the engine's bound, the strip keeps its own.
    for (const char* bad : {"o.set_sample_rate(0.0)", "o.set_sample_rate(-1.0)", "o.set_sample_rate(0.5)",
                            "o.set_sample_rate(768001.0)", "o.set_sample_rate(1e300)"}) {
        EXPECT_TRUE(raises(o, bad, "ValueError")) << bad;
        EXPECT_EQ(strip.sample_rate, 400.0) << bad;
    }
    o.attr("set_width_state")(true, 0.5, 1.0, -1.0, 250.0);
    EXPECT_EQ(strip.width_stage.enabled.load(), 1);
    EXPECT_EQ(strip.width_stage.width.load(), 0.5f);
    EXPECT_EQ(strip.width_stage.mid_gain_db.load(), 1.0f);
    EXPECT_EQ(strip.width_stage.side_gain_db.load(), -1.0f);
    EXPECT_EQ(strip.width_stage.mono_maker_hz.load(), 180.0f) << "at most 0.45 of the strip's rate";

    // The anchor slot is 32 bits; -1 is the native "after every insert".
    EXPECT_EQ(o.attr("width_anchor_slot").cast<int>(), -1);
    o.attr("set_width_anchor_slot")(2);
    EXPECT_EQ(strip.width_anchor_slot.load(), 2u);
    o.attr("set_width_anchor_slot")(-1);
    EXPECT_EQ(strip.width_anchor_slot.load(), MasterStrip::kWidthAfterInserts);
    EXPECT_TRUE(raises(o, "o.set_width_anchor_slot(2**31)", "TypeError"));

    o.attr("gain") = 0.25;
    EXPECT_EQ(strip.gain.load(), 0.25f);
    EXPECT_EQ(o.attr("cur_gain").cast<float>(), 1.0f);
    o.attr("snap_gain")();
    EXPECT_EQ(strip.current_gain, 0.25f);
}

TEST(MixerNodeBinding, BusNodeFieldsAndSidechainSource) {
    ensure_registered();
    BusNode bus;
    py::object o = by_reference(bus);
    EXPECT_TRUE(o.attr("sidechain_source_type").equal(py::type::of<bindings::SidechainSourceType>().attr("NoSidechain")));
    bus.sidechain_source_type = 2;
    bus.sidechain_source_id = 0xFFFFFFFFu;
    EXPECT_TRUE(o.attr("sidechain_source_type").equal(py::type::of<bindings::SidechainSourceType>().attr("Bus")));
    EXPECT_EQ(o.attr("sidechain_source_id").cast<std::uint64_t>(), 0xFFFFFFFFull);
    EXPECT_TRUE(raises(o, "o.sidechain_source_id = 1", "AttributeError"));

    o.attr("gain") = 0.5;
    o.attr("pan") = 0.75;
    o.attr("solo") = true;
    o.attr("label") = "Drums \u00e9";
    EXPECT_EQ(bus.gain.load(), 0.5f);
    EXPECT_EQ(bus.pan.load(), 0.75f);
    EXPECT_EQ(bus.solo.load(), 1);
    EXPECT_EQ(bus.label, "Drums \xc3\xa9");
    bus.label = "Verb";
    EXPECT_EQ(o.attr("label").cast<std::string>(), "Verb");

    bus.meter.rms_right.store(0.5f);
    bus.insert_latency = 10;
    bus.compensation_delay = 20;
    EXPECT_EQ(o.attr("rms_right").cast<float>(), 0.5f);
    EXPECT_EQ(o.attr("insert_latency").cast<int>(), 10);
    EXPECT_EQ(o.attr("compensation_delay").cast<int>(), 20);
}

TEST(MixerNodeBinding, MetronomeAndSamplerFields) {
    ensure_registered();
    Metronome click;
    click.beats_per_bar = 7;
    click.beat_unit = 8;
    py::object mo = by_reference(click);
    EXPECT_EQ(mo.attr("time_sig_numerator").cast<int>(), 7);
    EXPECT_EQ(mo.attr("time_sig_denominator").cast<int>(), 8);
    mo.attr("enabled") = false;
    mo.attr("volume") = 0.5;
    EXPECT_EQ(click.enabled, 0);
    EXPECT_EQ(click.volume, 0.5f);
    EXPECT_TRUE(raises(mo, "o.time_sig_numerator = 3", "AttributeError"));

    SfizzNode sampler;
    py::object so = by_reference(sampler);
    sampler.loaded = true;
    sampler.sfz_path = "/banks/piano.sfz";
    EXPECT_TRUE(so.attr("is_loaded").cast<bool>());
    EXPECT_EQ(so.attr("sfz_path").cast<std::string>(), "/banks/piano.sfz");
    so.attr("gain") = 0.5;
    EXPECT_EQ(sampler.gain, 0.5f);
    so.attr("set_offline_whole_bank_for_test")(true);
    EXPECT_EQ(sampler.offline_whole_bank, 1);
    so.attr("all_sound_off")();
    EXPECT_EQ(sampler.all_sound_off_requested.load(), 1);
    so.attr("prepare")(256, 48000.0);
    EXPECT_EQ(sampler.dry_left.size(), 256u);
    EXPECT_EQ(sampler.space.sample_rate, 48000.0);

    // Events queue into the node's own queue with the offset given.
    py::object event = py::type::of<ScheduledEvent>()();
    event.attr("data1") = 60;
    so.attr("handle_event")(event, 17);
    EXPECT_EQ(sampler.events_received.load(), 1u);
    int seen = 0;
    sampler.events.drain([&](const auto& entry) {
        ++seen;
        EXPECT_EQ(entry.offset, 17u);
        EXPECT_EQ(entry.event.data1, 60);
        EXPECT_FALSE(entry.flag);
    });
    EXPECT_EQ(seen, 1);
    // None where an event is required fails before the node is touched.
    EXPECT_TRUE(raises(so, "o.handle_event(None, 0)", "RuntimeError"));
    EXPECT_TRUE(raises(so, "o.handle_event(None, -1)", "TypeError"));
    EXPECT_EQ(sampler.events_received.load(), 1u);
}

// An insert that notes whether the interpreter lock was held while it ran and
// the last frame it was given.
struct ProbeInsert : AudioNode {
    void process(AudioBuffer& buffer, size_t frames) override {
        ++runs;
        lock_held = bindings::holds_interpreter_lock();
        last_left = buffer.data[2 * (frames - 1)];
        last_right = buffer.data[2 * (frames - 1) + 1];
    }
    int runs = 0;
    bool lock_held = true;
    float last_left = 0.0f, last_right = 0.0f;
};

TEST(MixerNodeBinding, MasterStripProcessRunsTheChainAroundTheWidthStageUnlocked) {
    ensure_registered();
    MasterStrip strip;
    ProbeInsert before, after;
    const std::vector<PluginSlot> chain{{101, false}, {102, false}};
    strip.master_inserts = &chain;
    strip.insert_lookup = [&](std::uint32_t id) -> AudioNode* { return id == 101 ? &before : &after; };
    py::object o = by_reference(strip);
    o.attr("set_sample_rate")(48000.0);
    o.attr("set_width_state")(true, 0.0, 0.0, 0.0, 0.0);  // width 0 folds to mono
    o.attr("set_width_anchor_slot")(1);

    // Left only in; the first insert sees it as it came, the second after the fold.
    py::dict scope;
    py::exec(R"(
import struct
storage = bytearray(struct.pack('<2f', 1.0, 0.0) * 48000)
buffer = memoryview(storage).cast('B').cast('f', (48000, 2))
)",
             py::globals(), scope);
    py::object buffer = scope["buffer"];
    o.attr("process")(buffer);
    EXPECT_EQ(before.runs, 1);
    EXPECT_EQ(after.runs, 1);
    EXPECT_FALSE(before.lock_held) << "processing runs with the interpreter lock released";
    EXPECT_FALSE(after.lock_held);
    EXPECT_EQ(before.last_left, 1.0f);
    EXPECT_EQ(before.last_right, 0.0f);
    EXPECT_NEAR(after.last_left, 0.5f, 1e-4);
    EXPECT_NEAR(after.last_right, 0.5f, 1e-4);
    EXPECT_TRUE(bindings::holds_interpreter_lock());
    EXPECT_NEAR(py::eval("buffer[47999, 1]", py::globals(), scope).cast<float>(), 0.5f, 1e-4) << "in place";
    strip.master_inserts = nullptr;
}

}  // namespace
}  // namespace zendri
