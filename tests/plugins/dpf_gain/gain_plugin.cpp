// A gain effect with one parameter and a fixed latency of 64 frames (its
// output is its input delayed by 64 frames, times the gain): a small plug-in
// made with a real third-party framework, used as a peer for the host.
#include "DistrhoPlugin.hpp"

#include <cmath>

START_NAMESPACE_DISTRHO

class GainPlugin : public Plugin {
public:
    static constexpr uint32_t kLatency = 64;

    GainPlugin() : Plugin(1, 0, 0) { setLatency(kLatency); }

protected:
    const char* getLabel() const override { return "ZendriDpfGain"; }
    const char* getDescription() const override { return "Gain test plug-in"; }
    const char* getMaker() const override { return "Zendri Test"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('Z', 'd', 'G', 'n'); }

    void initParameter(uint32_t index, Parameter& parameter) override {
        if (index != 0) return;
        parameter.hints = kParameterIsAutomatable;
        parameter.name = "Gain";
        parameter.symbol = "gain";
        parameter.unit = "dB";
        parameter.ranges.def = 0.0f;
        parameter.ranges.min = -60.0f;
        parameter.ranges.max = 12.0f;
    }

    float getParameterValue(uint32_t index) const override { return index == 0 ? gain_db_ : 0.0f; }
    void setParameterValue(uint32_t index, float value) override {
        if (index == 0) gain_db_ = value;
    }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        const float g = std::pow(10.0f, gain_db_ / 20.0f);
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < frames; ++i) {
                const float in = inputs[c][i];  // inputs and outputs may share memory
                outputs[c][i] = delay_[c][(at_ + i) & (kLatency - 1)] * g;
                delay_[c][(at_ + i) & (kLatency - 1)] = in;
            }
        at_ = (at_ + frames) & (kLatency - 1);
    }

    void activate() override {
        for (auto& line : delay_)
            for (float& s : line) s = 0.0f;
        at_ = 0;
    }

private:
    float gain_db_ = 0.0f;
    float delay_[2][kLatency] = {};
    uint32_t at_ = 0;
    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(GainPlugin)
};

Plugin* createPlugin() { return new GainPlugin(); }

END_NAMESPACE_DISTRHO
