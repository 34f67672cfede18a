// Effects that misbehave in one way each, built on our VST3 base classes: the
// failure paths of the host are exercised against them. Class ids end in the
// number of the misbehaviour (see kinds below); all share one controller.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "platform/vst3/module_entry.h"
#include "platform/vst3/plugin_base.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

enum Kind : uint32 {
    kNoProcessor = 1,    // the component has no audio processor
    kRefusesOffer = 2,   // rejects every arrangement; keeps a six-channel main output
    kFailsActivate = 3,  // setActive(true) fails
    kStateErrors = 4,    // saves twice (the host's copy for the controller, one more) then fails;
                         // refuses the first two restores
    kNaNOutput = 5,      // writes NaN and infinity into its output
    kStalls = 6,         // takes 3 ms per block
    kLatencyChange = 7,  // latency follows parameter 1 (x 1000 frames), announced by its controller; its state
                         // holds that latency after the four bytes the others save
    kThrows = 8,         // throws from process
    kKeyed = 9,          // well behaved: adds its mono key input to both outputs
    kMono = 10,          // mono in, mono out only; its output is twice its input
    kKeyFirst = 11,      // lists its stereo key bus before its main bus; adds the key to its output
    kAnyLatency = 12,    // latency and tail follow parameter 1 over the whole unsigned 32-bit range
                         // (0 → 0, 1 → 2^32 - 1), announced by its controller
    kManyParameters = 13,  // a controller of 10,000 parameters (ids 0 … 9,999)
    kHugeBusCount = 14,    // reports 2^31 - 1 audio input buses (it has one)
    kHugeChannels = 15,    // reports 2^31 - 1 channels on its output bus
    kStateSize = 16,       // its state is as long as the 8-byte count it last restored (4 bytes before),
                           // written in pieces; it keeps writing after a refused piece and answers success
    kTakesTurns = 17,      // well behaved; its controller counts the entries made while another thread was
                           // inside it (read as parameter 2) and lingers in each so that one would overlap
    // Counts at and just past the host's limits: audio input buses (up to 64 real ones), channels of the
    // output bus, parameters.
    k64Buses = 18,
    k65Buses = 19,
    k64Channels = 20,
    k65Channels = 21,
    k65536Parameters = 22,
    k65537Parameters = 23,
    kInfiniteTail = 24,  // well behaved, but its tail never ends (the format's all-ones tail); latency 100
    kCountAfterLoad = 25,  // well behaved; its controller reports the parameter count in the environment's
                           // ZENDRI_FIXTURE_PARAMETER_COUNT when set (its own 2 otherwise), and its component
                           // the audio input bus count in ZENDRI_FIXTURE_BUS_COUNT (its own 1), read at each ask
    kChannelsAfterFirst = 26,  // well behaved, but its input bus answers its own 2 channels to the first ask only,
                               // later asks the environment's ZENDRI_FIXTURE_LATER_CHANNELS; it reports no
                               // arrangement, so the host keeps what it was told
    kProcessTurns = 27,  // well behaved; its processor counts the process calls entered while another thread was
                         // inside one, and lingers 2 ms in each so that one would overlap; its state holds the
                         // count after the four bytes the others save
};
constexpr int32 kManyParameterCount = 10000;

FUID class_id(uint32 kind) { return FUID(0x5A454E44, 0x4D495342, 0x45484156, kind); }
const FUID kControllerId(0x5A454E44, 0x4D495342, 0x4354524C, 0);
const FUID kManyControllerId(0x5A454E44, 0x4D495342, 0x4354524C, 1);
const FUID kTurnControllerId(0x5A454E44, 0x4D495342, 0x4354524C, 2);
// Controllers of 65,536 and 65,537 parameters.
const FUID kLimitControllerId(0x5A454E44, 0x4D495342, 0x4354524C, 3);
const FUID kPastLimitControllerId(0x5A454E44, 0x4D495342, 0x4354524C, 4);
const FUID kCountControllerId(0x5A454E44, 0x4D495342, 0x4354524C, 5);
constexpr ParamID kLevelId = 0, kLatencyId = 1, kOverlapsId = 2;
constexpr int32 kLimitParameterCount = 65536;
constexpr uint32 kInfiniteTail32 = 0xFFFFFFFFu;

FUID controller_for(uint32 kind) {
    switch (kind) {
        case kManyParameters: return kManyControllerId;
        case kTakesTurns: return kTurnControllerId;
        case k65536Parameters: return kLimitControllerId;
        case k65537Parameters: return kPastLimitControllerId;
        case kCountAfterLoad: return kCountControllerId;
        default: return kControllerId;
    }
}

class Misbehaving : public AudioEffect {
public:
    explicit Misbehaving(uint32 kind) : kind_(kind) { setControllerClass(controller_for(kind)); }

    tresult initialize(FUnknown* context) override {
        const tresult r = AudioEffect::initialize(context);
        if (r != kResultOk) return r;
        if (kind_ == kKeyFirst) addAudioInput(u"Key", SpeakerArr::kStereo, kAux, 0);
        addAudioInput(u"In", kind_ == kMono ? SpeakerArr::kMono : SpeakerArr::kStereo);
        addAudioOutput(u"Out", kind_ == kRefusesOffer ? SpeakerArrangement{0x3F}
                               : kind_ == kMono       ? SpeakerArr::kMono
                                                      : SpeakerArr::kStereo);
        if (kind_ == kKeyed) addAudioInput(u"Key", SpeakerArr::kMono, kAux, 0);
        if (kind_ == k64Buses)
            for (int32 i = 1; i < 64; ++i) addAudioInput(u"Aux", SpeakerArr::kStereo, kAux, 0);
        return kResultOk;
    }

    tresult setBusArrangements(SpeakerArrangement* in, int32 n_in, SpeakerArrangement* out, int32 n_out) override {
        if (kind_ == kRefusesOffer) return kResultFalse;
        if (kind_ == kMono) {
            for (int32 i = 0; i < n_in; ++i)
                if (in[i] != SpeakerArr::kMono) return kResultFalse;
            for (int32 i = 0; i < n_out; ++i)
                if (out[i] != SpeakerArr::kMono) return kResultFalse;
        }
        return AudioEffect::setBusArrangements(in, n_in, out, n_out);
    }
    tresult setActive(TBool state) override { return kind_ == kFailsActivate && state ? kResultFalse : kResultOk; }
    tresult setProcessing(TBool) override { return kResultOk; }
    uint32 getLatencySamples() override { return latency_.load(); }
    int32 getBusCount(MediaType type, BusDirection dir) override {
        if (kind_ == kHugeBusCount && type == kAudio && dir == kInput) return 0x7FFFFFFF;
        if (kind_ == k65Buses && type == kAudio && dir == kInput) return 65;
        if (kind_ == kCountAfterLoad && type == kAudio && dir == kInput)
            if (const char* n = std::getenv("ZENDRI_FIXTURE_BUS_COUNT"); n && *n)
                return static_cast<int32>(std::strtoul(n, nullptr, 10));
        return AudioEffect::getBusCount(type, dir);
    }
    tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& info) override {
        const tresult r = AudioEffect::getBusInfo(type, dir, index, info);
        if (r == kResultOk && type == kAudio && dir == kOutput) {
            if (kind_ == kHugeChannels) info.channelCount = 0x7FFFFFFF;
            if (kind_ == k64Channels || kind_ == k65Channels) info.channelCount = kind_ == k64Channels ? 64 : 65;
        }
        if (r == kResultOk && type == kAudio && dir == kInput && kind_ == kChannelsAfterFirst && input_asks_++ > 0)
            if (const char* n = std::getenv("ZENDRI_FIXTURE_LATER_CHANNELS"); n && *n)
                info.channelCount = static_cast<int32>(std::strtoul(n, nullptr, 10));
        return r;
    }
    tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
        if (kind_ == kChannelsAfterFirst) return kResultFalse;
        return AudioEffect::getBusArrangement(dir, index, arr);
    }
    uint32 getTailSamples() override {
        return kind_ == kAnyLatency ? latency_.load() : kind_ == kInfiniteTail ? kInfiniteTail32 : 0;
    }

    tresult getState(IBStream* stream) override {
        if (kind_ == kStateErrors && saves_++ >= 2) return kResultFalse;
        if (kind_ == kStateSize && state_size_ > 0) {
            static char piece[1 << 20] = {};
            for (uint64 left = state_size_; left > 0;) {
                const int32 n = static_cast<int32>(left < sizeof piece ? left : sizeof piece);
                stream->write(piece, n, nullptr);
                left -= static_cast<uint64>(n);
            }
            return kResultOk;
        }
        char bytes[4] = {'Z', 'M', 'B', static_cast<char>(kind_)};
        if (kind_ == kProcessTurns) {
            const uint32 overlaps = process_overlaps_.load();
            return stream->write(bytes, 4, nullptr) == kResultOk
                       ? stream->write(const_cast<uint32*>(&overlaps), sizeof overlaps, nullptr)
                       : kResultFalse;
        }
        if (kind_ == kLatencyChange) {
            // Its state holds the latency its processor took, after the four bytes.
            const uint32 latency = latency_.load();
            return stream->write(bytes, 4, nullptr) == kResultOk
                       ? stream->write(const_cast<uint32*>(&latency), sizeof latency, nullptr)
                       : kResultFalse;
        }
        return stream->write(bytes, 4, nullptr);
    }
    tresult setState(IBStream* stream) override {
        if (kind_ == kStateErrors && restores_++ < 2) return kResultFalse;
        if (kind_ == kStateSize) {
            int32 got = 0;
            return stream->read(&state_size_, sizeof state_size_, &got) == kResultOk && got == sizeof state_size_
                       ? kResultOk
                       : kResultFalse;
        }
        char bytes[4] = {};
        int32 got = 0;
        if (stream->read(bytes, 4, &got) != kResultOk || got != 4) return kResultFalse;
        uint32 latency = 0;
        if (kind_ == kLatencyChange && stream->read(&latency, sizeof latency, &got) == kResultOk &&
            got == sizeof latency)
            latency_.store(latency);
        return kResultOk;
    }

    tresult process(ProcessData& data) override {
        if (kind_ == kProcessTurns) {
            // A processor is single-threaded: a second thread inside it may corrupt it.
            struct Inside {
                explicit Inside(Misbehaving& m) : m_(m) {
                    if (m_.inside_.fetch_add(1) > 0) m_.process_overlaps_.fetch_add(1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                ~Inside() { m_.inside_.fetch_sub(1); }
                Misbehaving& m_;
            } inside(*this);
            return process_block(data);
        }
        return process_block(data);
    }

    tresult process_block(ProcessData& data) {
        if (kind_ == kThrows) throw std::runtime_error("misbehaving plug-in");
        if (kind_ == kStalls) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (IParameterChanges* changes = data.inputParameterChanges) {
            for (int32 i = 0; i < changes->getParameterCount(); ++i) {
                IParamValueQueue* q = changes->getParameterData(i);
                int32 offset = 0;
                ParamValue v = 0;
                if (q && q->getParameterId() == kLatencyId && q->getPoint(q->getPointCount() - 1, offset, v) == kResultOk)
                    latency_.store(kind_ == kAnyLatency ? static_cast<uint32>(std::llround(v * 4294967295.0))
                                                        : static_cast<uint32>(v * 1000.0));
            }
        }
        const int32 main = kind_ == kKeyFirst ? 1 : 0;
        if (data.numInputs <= main || data.numOutputs < 1 || data.numSamples <= 0) return kResultOk;
        const AudioBusBuffers& in = data.inputs[main];
        AudioBusBuffers& out = data.outputs[0];
        for (int32 c = 0; c < out.numChannels; ++c) {
            float* dst = out.channelBuffers32[c];
            const float* src = in.channelBuffers32[c < in.numChannels ? c : 0];
            for (int32 i = 0; i < data.numSamples; ++i) dst[i] = src[i];
        }
        if (kind_ == kMono)
            for (int32 i = 0; i < data.numSamples; ++i) out.channelBuffers32[0][i] *= 2.0f;
        if (kind_ == kKeyed && data.numInputs > 1) {
            const AudioBusBuffers& key = data.inputs[1];
            for (int32 c = 0; c < out.numChannels && key.numChannels == 1; ++c)
                for (int32 i = 0; i < data.numSamples; ++i) out.channelBuffers32[c][i] += key.channelBuffers32[0][i];
        }
        if (kind_ == kKeyFirst) {
            const AudioBusBuffers& key = data.inputs[0];
            for (int32 c = 0; c < out.numChannels && c < key.numChannels; ++c)
                for (int32 i = 0; i < data.numSamples; ++i) out.channelBuffers32[c][i] += key.channelBuffers32[c][i];
        }
        if (kind_ == kNaNOutput) {
            out.channelBuffers32[0][0] = std::numeric_limits<float>::quiet_NaN();
            out.channelBuffers32[1][data.numSamples - 1] = std::numeric_limits<float>::infinity();
        }
        return kResultOk;
    }

    template <uint32 K>
    static FUnknown* create(void*) {
        return static_cast<IAudioProcessor*>(new Misbehaving(K));
    }

private:
    uint32 kind_;
    std::atomic<uint32> latency_{100};
    int saves_ = 0;
    int restores_ = 0;
    uint64 state_size_ = 0;
    int input_asks_ = 0;
    std::atomic<int> inside_{0};
    std::atomic<uint32> process_overlaps_{0};
};

// A component without an audio processor.
class NoProcessor : public Component {
public:
    NoProcessor() { setControllerClass(kControllerId); }
    static FUnknown* create(void*) { return static_cast<IComponent*>(new NoProcessor()); }
};

class Controller : public EditController {
public:
    tresult initialize(FUnknown* context) override {
        const tresult r = EditController::initialize(context);
        if (r != kResultOk) return r;
        parameters.addParameter(u"Level", u"", 0, 1.0, ParameterInfo::kCanAutomate, kLevelId);
        parameters.addParameter(u"Latency", u"", 0, 0.1, ParameterInfo::kCanAutomate, kLatencyId);
        return kResultOk;
    }
    tresult setParamNormalized(ParamID id, ParamValue value) override {
        const tresult r = EditController::setParamNormalized(id, value);
        if (id == kLatencyId) restartComponent(kLatencyChanged);
        return r;
    }
    static FUnknown* create(void*) { return static_cast<IEditController*>(new Controller()); }
};

template <int32 Count>
class ManyParameters : public EditController {
public:
    tresult initialize(FUnknown* context) override {
        const tresult r = EditController::initialize(context);
        if (r != kResultOk) return r;
        for (int32 i = 0; i < Count; ++i)
            parameters.addParameter(u"P", u"", 0, 0.0, ParameterInfo::kCanAutomate, static_cast<ParamID>(i));
        return kResultOk;
    }
    static FUnknown* create(void*) { return static_cast<IEditController*>(new ManyParameters()); }
};

// A controller that tells when two threads were inside it at once: a real
// one is single-threaded and may corrupt itself then. It stays inside each
// call a little, as one that allocates or notifies its views would; parameter
// 2 reads how many entries overlapped another.
class TurnController : public Controller {
public:
    tresult setParamNormalized(ParamID id, ParamValue value) override {
        Inside inside(*this);
        return Controller::setParamNormalized(id, value);
    }
    ParamValue getParamNormalized(ParamID id) override {
        Inside inside(*this);
        return id == kOverlapsId ? static_cast<ParamValue>(overlaps_.load()) : Controller::getParamNormalized(id);
    }
    static FUnknown* create(void*) { return static_cast<IEditController*>(new TurnController()); }

private:
    struct Inside {
        explicit Inside(TurnController& c) : c_(c) {
            if (c_.inside_.fetch_add(1) > 0) c_.overlaps_.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        ~Inside() { c_.inside_.fetch_sub(1); }
        TurnController& c_;
    };
    std::atomic<int> inside_{0};
    std::atomic<uint64> overlaps_{0};
};

// A controller whose count changes after it was loaded and activated.
class CountController : public Controller {
public:
    int32 getParameterCount() override {
        // Read at each ask: the test changes it after the load.
        const char* n = std::getenv("ZENDRI_FIXTURE_PARAMETER_COUNT");
        return n && *n ? static_cast<int32>(std::strtoul(n, nullptr, 10)) : Controller::getParameterCount();
    }
    static FUnknown* create(void*) { return static_cast<IEditController*>(new CountController()); }
};

bool init_module() { return true; }
bool deinit_module() { return true; }

}  // namespace

ZENDRI_VST3_MODULE_ENTRY(init_module, deinit_module)

ZENDRI_VST3_EXPORT IPluginFactory* GetPluginFactory() {
    static CPluginFactory* factory = nullptr;
    if (factory) {
        factory->addRef();
        return factory;
    }
    factory = new CPluginFactory(makeFactoryInfo("Zendri Test", "", "", PFactoryInfo::kUnicode));
    auto add = [](uint32 kind, const char* name, FUnknown* (*create)(void*)) {
        factory->registerClass(makeClassInfo2(class_id(kind), kVstAudioEffectClass, name, "Fx", "Zendri Test", "1.0.0"),
                               create);
    };
    add(kNoProcessor, "No Processor", &NoProcessor::create);
    add(kRefusesOffer, "Refuses Offer", &Misbehaving::create<kRefusesOffer>);
    add(kFailsActivate, "Fails Activate", &Misbehaving::create<kFailsActivate>);
    add(kStateErrors, "State Errors", &Misbehaving::create<kStateErrors>);
    add(kNaNOutput, "NaN Output", &Misbehaving::create<kNaNOutput>);
    add(kStalls, "Stalls", &Misbehaving::create<kStalls>);
    add(kLatencyChange, "Latency Change", &Misbehaving::create<kLatencyChange>);
    add(kThrows, "Throws", &Misbehaving::create<kThrows>);
    add(kKeyed, "Keyed", &Misbehaving::create<kKeyed>);
    add(kMono, "Mono", &Misbehaving::create<kMono>);
    add(kKeyFirst, "Key First", &Misbehaving::create<kKeyFirst>);
    add(kAnyLatency, "Any Latency", &Misbehaving::create<kAnyLatency>);
    add(kManyParameters, "Many Parameters", &Misbehaving::create<kManyParameters>);
    add(kHugeBusCount, "Huge Bus Count", &Misbehaving::create<kHugeBusCount>);
    add(kHugeChannels, "Huge Channels", &Misbehaving::create<kHugeChannels>);
    add(kStateSize, "State Size", &Misbehaving::create<kStateSize>);
    add(kTakesTurns, "Takes Turns", &Misbehaving::create<kTakesTurns>);
    add(k64Buses, "64 Buses", &Misbehaving::create<k64Buses>);
    add(k65Buses, "65 Buses", &Misbehaving::create<k65Buses>);
    add(k64Channels, "64 Channels", &Misbehaving::create<k64Channels>);
    add(k65Channels, "65 Channels", &Misbehaving::create<k65Channels>);
    add(k65536Parameters, "65536 Parameters", &Misbehaving::create<k65536Parameters>);
    add(k65537Parameters, "65537 Parameters", &Misbehaving::create<k65537Parameters>);
    add(kInfiniteTail, "Infinite Tail", &Misbehaving::create<kInfiniteTail>);
    add(kCountAfterLoad, "Count After Load", &Misbehaving::create<kCountAfterLoad>);
    add(kChannelsAfterFirst, "Channels After First", &Misbehaving::create<kChannelsAfterFirst>);
    add(kProcessTurns, "Process Turns", &Misbehaving::create<kProcessTurns>);
    auto controller = [](const FUID& id, const char* name, FUnknown* (*create)(void*)) {
        factory->registerClass(makeClassInfo2(id, kVstComponentControllerClass, name, "", "Zendri Test", "1.0.0"), create);
    };
    controller(kManyControllerId, "Many Parameters Controller", &ManyParameters<kManyParameterCount>::create);
    controller(kTurnControllerId, "Turn Controller", &TurnController::create);
    controller(kLimitControllerId, "Limit Controller", &ManyParameters<kLimitParameterCount>::create);
    controller(kPastLimitControllerId, "Past Limit Controller", &ManyParameters<kLimitParameterCount + 1>::create);
    controller(kCountControllerId, "Count Controller", &CountController::create);
    controller(kControllerId, "Misbehaving Controller", &Controller::create);
    return factory;
}
