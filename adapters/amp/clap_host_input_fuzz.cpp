// What a CLAP host hands the amp plug-in is outside input: parameter texts,
// state streams in pieces of any size, and parameter events of any time,
// id, value and scope. None of it may crash the plug-in or reach the runtime
// outside the parameters' ranges.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapters/amp/clap_ids.h"
#include "adapters/amp/clap_libraries.h"
#include "adapters/amp/clap_plugin.h"
#include "adapters/amp/clap_test_host.h"
#include "adapters/amp/fake_runtime.h"

namespace zendri::amp::clap {

zendri_amp_get_api_fn runtime_entry() { return &testing::FakeRuntime::get_api; }
zendri_amp_get_view_api_fn editor_entry() { return &testing::FakeView::get_api; }

}  // namespace zendri::amp::clap

namespace {

using namespace zendri::amp;

struct Fixture {
    testing::FakeRuntime fake;
    testing::FakeView view;
    testing::TestHost host;
    const clap_plugin* plugin = nullptr;
    const clap_plugin_params* params = nullptr;
    const clap_plugin_state* state = nullptr;

    Fixture() {
        fake.api.parameter = [](std::uint32_t index, zendri_amp_parameter* out) -> std::uint32_t {
            if (index >= ZENDRI_AMP_PARAMETER_COUNT) return ZENDRI_AMP_INVALID_ARGUMENT;
            out->id = 0x1000 + index;
            out->flags = index % 3 == 0 ? ZENDRI_AMP_PARAMETER_SWITCH : ZENDRI_AMP_PARAMETER_AUTOMATABLE;
            out->minimum = index % 3 == 0 ? 0.0f : -24.0f;
            out->maximum = index % 3 == 0 ? 1.0f : 24.0f;
            out->unit = index % 2 ? "dB" : "";
            out->name = "p";
            return ZENDRI_AMP_OK;
        };
        plugin = clap::Plugin::create(&host.host, clap::kPluginId);
        if (!plugin || !plugin->init(plugin)) std::abort();
        plugin->activate(plugin, 48000.0, 1, 512);
        plugin->start_processing(plugin);
        params = static_cast<const clap_plugin_params*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        state = static_cast<const clap_plugin_state*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* f = new Fixture();
    if (size < 2) return 0;
    const clap_id id = 0x1000 + data[1] % 20;  // one id in twenty is no parameter

    // The bytes as a parameter text; the value it gives back as text again.
    const std::string text(reinterpret_cast<const char*>(data + 2), std::min<size_t>(size - 2, 64));
    double value = 0;
    if (f->params->text_to_value(f->plugin, id, text.c_str(), &value)) {
        char buffer[32];
        if (!std::isfinite(value) || value < -24.0 || value > 24.0) std::abort();
        f->params->value_to_text(f->plugin, id, value, buffer, 1 + data[0] % sizeof buffer);
    }

    // The bytes as parameter events of one block.
    testing::InputEvents in;
    for (size_t at = 2; at + 14 <= size && in.events.size() < 512; at += 14) {
        std::uint32_t time, param;
        double v;
        std::memcpy(&time, data + at, 4);
        std::memcpy(&param, data + at + 4, 2);
        std::memcpy(&v, data + at + 6, 8);
        auto& e = in.add(0x1000 + param % 24, v, time);
        if (param & 0x8000) e.note_id = std::int32_t(param);
        if (param & 0x4000) e.header.size = 40;
    }
    std::vector<float> l(256, 0.1f), r(256, 0.1f), ol(256), orr(256);
    float* ins[2] = {l.data(), r.data()};
    float* outs[2] = {ol.data(), orr.data()};
    clap_audio_buffer input{ins, nullptr, 2, 0, 0}, output{outs, nullptr, 2, 0, 0};
    const std::uint32_t frames = data[0] % 2 ? 256 : 0;
    clap_process process{-1, frames, nullptr, &input, &output, 1, 1, &in.list, nullptr};
    f->fake.processed_events.clear();
    f->plugin->process(f->plugin, &process);
    for (const zendri_amp_event& e : f->fake.processed_events)
        if (!(e.value >= -24.0f && e.value <= 24.0f) || e.frame >= frames) std::abort();

    // The bytes as a state stream in pieces whose size the first byte chooses.
    testing::Streams stream;
    stream.bytes.assign(data, data + size);
    stream.step = 1 + data[0] * 31;
    f->state->load(f->plugin, &stream.in);
    f->fake.flushed.clear();
    f->fake.calls.clear();
    return 0;
}
