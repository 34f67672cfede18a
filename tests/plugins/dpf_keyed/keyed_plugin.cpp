// An effect with a key input: its output is its main input plus its key
// input times the "Key" level, so a test hears what reaches the key. Made
// with a real third-party framework, as a peer for the host.
#include "DistrhoPlugin.hpp"

START_NAMESPACE_DISTRHO

class KeyedPlugin : public Plugin {
public:
    KeyedPlugin() : Plugin(1, 0, 0) {}

protected:
    const char* getLabel() const override { return "ZendriDpfKeyed"; }
    const char* getDescription() const override { return "Key input test plug-in"; }
    const char* getMaker() const override { return "Zendri Test"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('Z', 'd', 'K', 'y'); }

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override {
        if (input && index >= 2) {
            // No port group: the framework lists grouped ports' buses before
            // ungrouped ones, which would put the key bus ahead of the main
            // bus in VST3 while the ports stay in this order.
            port.hints = kAudioPortIsSidechain;
            port.name = index == 2 ? "Key Left" : "Key Right";
            port.symbol = index == 2 ? "key_left" : "key_right";
            return;
        }
        Plugin::initAudioPort(input, index, port);
    }

    void initParameter(uint32_t index, Parameter& parameter) override {
        if (index != 0) return;
        parameter.hints = kParameterIsAutomatable;
        parameter.name = "Key";
        parameter.symbol = "key";
        parameter.ranges.def = 1.0f;
        parameter.ranges.min = 0.0f;
        parameter.ranges.max = 1.0f;
    }

    float getParameterValue(uint32_t index) const override { return index == 0 ? key_ : 0.0f; }
    void setParameterValue(uint32_t index, float value) override {
        if (index == 0) key_ = value;
    }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < frames; ++i) outputs[c][i] = inputs[c][i] + key_ * inputs[2 + c][i];
    }

private:
    float key_ = 1.0f;
    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(KeyedPlugin)
};

Plugin* createPlugin() { return new KeyedPlugin(); }

END_NAMESPACE_DISTRHO
