// The bundle's module entry and its factory with the processor and the
// controller class. Both find the amp's libraries in the collection folder
// that holds the bundle's real file.
#include "adapters/amp/controller.h"
#include "adapters/amp/ids.h"
#include "adapters/amp/libraries.h"
#include "adapters/amp/processor.h"
#include "platform/vst3/module_factory.h"

using namespace Steinberg;

namespace {

zendri::amp::NativeLibraries& libraries() {
    // The binary lies in "Zendri Amp.vst3/Contents/x86_64-linux/".
    static zendri::amp::NativeLibraries instance(zendri::amp::folder_beside_binary(
        reinterpret_cast<const void*>(&libraries), "../../../Zendri Amp.native/Contents/x86_64-linux"));
    return instance;
}

const zendri::amp::Entries entries{
    [] { return libraries().runtime(); },
    [] { return libraries().editor(); },
};

}  // namespace

ZENDRI_VST3_MODULE_WITH_FACTORY([] {
    using namespace zendri::amp::vst3;
    auto* context = const_cast<zendri::amp::Entries*>(&entries);
    return zendri::vst3::new_factory(
        makeFactoryInfo("Zendri", "https://zendri.studio", "", PFactoryInfo::kUnicode),
        {{makeClassInfo2(kProcessorId, Vst::kVstAudioEffectClass, "Zendri Amp", "Fx|Distortion", "", "0.1.0",
                         Vst::kDistributable),
          &Processor::create, context},
         {makeClassInfo2(kControllerId, Vst::kVstComponentControllerClass, "Zendri Amp Controller", "", "", "0.1.0",
                         0),
          &Controller::create, context}});
})
