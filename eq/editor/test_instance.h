// A runtime instance for the editor's tests, reached through the runtime's
// table exactly as the format adapter reaches it: created, prepared,
// activated and fed audio blocks by the test.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "eq/runtime/api.h"
#include "eq/runtime/parameters.h"
#include "eq/runtime/test_support.h"

namespace zendri::eq::editor::test {

struct Instance {
    const ZEQ_Api* a = zeq_runtime_get_api(1, sizeof(ZEQ_Api));
    ZEQ_Instance* h = nullptr;
    uint32_t channels = 2;
    double rate = 48000;

    Instance() { EXPECT_EQ(a->create(&h), 0u); }
    ~Instance() {
        a->deactivate(h);
        EXPECT_EQ(a->destroy(h), 0u);
    }
    Instance(const Instance&) = delete;

    void start(uint32_t main_channels = 2, double sample_rate = 48000, uint32_t sidechain = 0) {
        channels = main_channels;
        rate = sample_rate;
        const ZEQ_Config c{sizeof(ZEQ_Config), 1, sample_rate, 4096, main_channels, main_channels, sidechain, 64, 0};
        ASSERT_EQ(a->prepare(h, &c), 0u);
        ASSERT_EQ(a->activate(h), 0u);
    }
    uint64_t epoch() const {
        ZEQ_AudioSnapshot s{};
        s.size = sizeof s;
        s.version = 1;
        a->audio_snapshot(h, &s);
        return s.epoch;
    }
    // Runs the given inputs (one vector per main channel) through the
    // instance in blocks, returning the outputs.
    std::vector<std::vector<double>> process(const std::vector<std::vector<double>>& in, uint32_t block = 512) {
        const size_t frames = in.empty() ? 0 : in[0].size();
        std::vector<std::vector<double>> out(in.size(), std::vector<double>(frames));
        for (size_t at = 0; at < frames; at += block) {
            const uint32_t n = uint32_t(std::min<size_t>(block, frames - at));
            ZEQ_Audio b{};
            b.size = sizeof b;
            b.version = 1;
            b.frames = n;
            b.channels = uint32_t(in.size());
            b.sample_bits = 64;
            for (size_t c = 0; c < in.size(); ++c) {
                b.inputs[c] = in[c].data() + at;
                b.outputs[c] = out[c].data() + at;
            }
            EXPECT_EQ(a->process(h, &b, nullptr, 0, epoch()), 0u);
        }
        return out;
    }
    // Silence long enough for every queued change to apply and settle.
    void settle(uint32_t frames = 4800) {
        process(std::vector<std::vector<double>>(channels, std::vector<double>(frames, 0.0)));
    }
    std::unique_ptr<ZEQ_Observation> observe() const { return zendri::eq::test::observe(a, h); }
    // One patch, sent as the editor would and left to apply.
    ZEQ_Status patch(const std::vector<ZEQ_Value>& values) {
        ZEQ_Command c{};
        c.size = sizeof c;
        c.version = 1;
        c.kind = 0;
        c.origin = ZEQ_ORIGIN_EDITOR;
        c.epoch = observe()->epoch;
        c.generation = ZEQ_ANY_GENERATION;
        c.count = uint32_t(values.size());
        c.values = values.data();
        ZEQ_Receipt r{};
        r.size = sizeof r;
        return a->dispatch(h, &c, &r);
    }
};

inline ZEQ_Value field(uint32_t band, uint32_t f, double value) { return {band_id(band, f), 0, value}; }

}  // namespace zendri::eq::editor::test
