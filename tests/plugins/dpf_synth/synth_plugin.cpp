// The smallest instrument: while a note is held both outputs carry its
// velocity / 127 as a constant level, from the note-on's frame to the
// note-off's frame, so a host can check where its notes land.
#include "DistrhoPlugin.hpp"

START_NAMESPACE_DISTRHO

class SynthPlugin : public Plugin {
public:
    SynthPlugin() : Plugin(0, 0, 0) {}

protected:
    const char* getLabel() const override { return "ZendriDpfSynth"; }
    const char* getDescription() const override { return "Instrument test plug-in"; }
    const char* getMaker() const override { return "Zendri Test"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('Z', 'd', 'S', 'y'); }

    void run(const float**, float** outputs, uint32_t frames, const MidiEvent* events, uint32_t count) override {
        uint32_t next = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            for (; next < count && events[next].frame <= i; ++next) {
                const MidiEvent& e = events[next];
                if (e.size < 3) continue;
                const uint8_t status = e.data[0] & 0xF0;
                if (status == 0x90 && e.data[2] > 0) {
                    key_ = e.data[1];
                    level_ = static_cast<float>(e.data[2]) / 127.0f;
                } else if ((status == 0x80 || (status == 0x90 && e.data[2] == 0)) && e.data[1] == key_) {
                    level_ = 0.0f;
                } else if (status == 0xB0 && (e.data[1] == 120 || e.data[1] == 123)) {
                    level_ = 0.0f;
                }
            }
            outputs[0][i] = outputs[1][i] = level_;
        }
    }

    // A restart silences the note, as a real instrument's does.
    void activate() override { level_ = 0.0f; }

private:
    float level_ = 0.0f;
    uint8_t key_ = 0;
};

Plugin* createPlugin() { return new SynthPlugin(); }

END_NAMESPACE_DISTRHO
