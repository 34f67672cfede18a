// A pass-through effect built on our VST3 base classes: stereo in, stereo out,
// one parameter. Hosts that no one here wrote load it to check the plug-in side.
#include <cstring>

#include "platform/vst3/module_entry.h"
#include "platform/vst3/plugin_base.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

const FUID kProcessorId(0x5A454E44, 0x52495054, 0x50524F43, 0x00000001);
// The processor names this id as its controller class and the factory registers the controller
// under it, so a change here reaches both places.
const FUID kControllerId(0x5A454E44, 0x52495054, 0x4354524C, 0x00000001);
constexpr ParamID kLevelId = 0;

class PassThroughProcessor : public AudioEffect {
public:
    PassThroughProcessor() { setControllerClass(kControllerId); }

    tresult initialize(FUnknown* context) override {
        // The base class goes first; if it fails, its result is passed on and no bus is added.
        const tresult r = AudioEffect::initialize(context);
        if (r != kResultOk) return r;
        addAudioInput(u"Stereo In", SpeakerArr::kStereo);
        addAudioOutput(u"Stereo Out", SpeakerArr::kStereo);
        return kResultOk;
    }

    tresult setProcessing(TBool) override { return kResultOk; }

    tresult process(ProcessData& data) override {
        // A call without a bus on either side, or without samples, succeeds before inputs[0] or
        // outputs[0] is touched.
        if (data.numInputs < 1 || data.numOutputs < 1 || data.numSamples <= 0) return kResultOk;
        const AudioBusBuffers& in = data.inputs[0];
        AudioBusBuffers& out = data.outputs[0];
        // The smaller count keeps c valid for both buses: 2 channels in and 1 out copies channel 0
        // only.
        const int32 channels = in.numChannels < out.numChannels ? in.numChannels : out.numChannels;
        // A host may process in place, with one buffer as both input and output; the copy is then
        // skipped, since memcpy must not get overlapping ranges. Otherwise 512 samples copy 2048
        // bytes per channel.
        for (int32 c = 0; c < channels; ++c)
            if (in.channelBuffers32[c] != out.channelBuffers32[c])
                std::memcpy(out.channelBuffers32[c], in.channelBuffers32[c],
                            sizeof(float) * static_cast<std::size_t>(data.numSamples));
        out.silenceFlags = in.silenceFlags;
        return kResultOk;
    }

    static FUnknown* create(void*) { return static_cast<IAudioProcessor*>(new PassThroughProcessor()); }
};

class PassThroughController : public EditController {
public:
    tresult initialize(FUnknown* context) override {
        const tresult r = EditController::initialize(context);
        if (r != kResultOk) return r;
        // Step count 0 makes the parameter continuous, with 1.0 as its normalized default.
        // process() never reads it, so moving Level leaves the audio unchanged.
        parameters.addParameter(u"Level", u"", 0, 1.0, ParameterInfo::kCanAutomate, kLevelId);
        return kResultOk;
    }
    static FUnknown* create(void*) { return static_cast<IEditController*>(new PassThroughController()); }
};

bool init_module() { return true; }
bool deinit_module() { return true; }

}  // namespace

ZENDRI_VST3_MODULE_ENTRY(init_module, deinit_module)

ZENDRI_VST3_EXPORT IPluginFactory* GetPluginFactory() {
    static CPluginFactory* factory = nullptr;
    // Later calls skip registration and hand out the same factory with one more reference for the
    // new caller.
    if (factory) {
        factory->addRef();
        return factory;
    }
    factory = new CPluginFactory(makeFactoryInfo("Zendri Test", "", "", PFactoryInfo::kUnicode));
    factory->registerClass(makeClassInfo2(kProcessorId, kVstAudioEffectClass, "Zendri Pass Through", "Fx",
                                          "Zendri Test", "1.0.0"),
                           &PassThroughProcessor::create);
    factory->registerClass(makeClassInfo2(kControllerId, kVstComponentControllerClass, "Zendri Pass Through",
                                          "", "Zendri Test", "1.0.0"),
                           &PassThroughController::create);
    return factory;
}
