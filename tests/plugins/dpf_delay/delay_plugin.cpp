// A delay whose one echo (half level) comes 0.75 s after its input, on top
// of the dry signal: its sound outlasts the input by more than a render's
// usual tail, so a renderer must ask for the plug-in's own tail to keep it.
#include "DistrhoPlugin.hpp"

#include <vector>

START_NAMESPACE_DISTRHO

class DelayPlugin : public Plugin {
public:
    DelayPlugin() : Plugin(0, 0, 0) { size_lines(getSampleRate()); }

protected:
    const char* getLabel() const override { return "ZendriDpfDelay"; }
    const char* getDescription() const override { return "Long-tail delay test plug-in"; }
    const char* getMaker() const override { return "Zendri Test"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('Z', 'd', 'D', 'l'); }

    void sampleRateChanged(double rate) override { size_lines(rate); }

    void activate() override {
        for (auto& line : lines_) line.assign(length_, 0.0f);
        at_ = 0;
    }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        if (length_ == 0) return;
        for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < 2; ++c) {
                const float in = inputs[c][i];  // inputs and outputs may share memory
                outputs[c][i] = in + 0.5f * lines_[c][at_];
                lines_[c][at_] = in;
            }
            at_ = at_ + 1 == length_ ? 0 : at_ + 1;
        }
    }

private:
    void size_lines(double rate) {
        length_ = static_cast<uint32_t>(rate * 0.75);
        for (auto& line : lines_) line.assign(length_, 0.0f);
        at_ = 0;
    }

    std::vector<float> lines_[2];
    uint32_t length_ = 0;
    uint32_t at_ = 0;
    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DelayPlugin)
};

Plugin* createPlugin() { return new DelayPlugin(); }

END_NAMESPACE_DISTRHO
