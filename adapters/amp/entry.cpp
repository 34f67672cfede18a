// The bundle's module entry and its factory with the processor and the
// controller class. Both find the amp's libraries in the collection folder
// that holds the bundle's real file.
#include "adapters/amp/controller.h"
#include "adapters/amp/ids.h"
#include "adapters/amp/libraries.h"
#include "adapters/amp/processor.h"
#include "platform/vst3/module_entry.h"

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

// The module keeps one reference of its own until its exit: the bundle stays
// loaded once the editor has run, so a later load finds this pointer again
// and must not find a factory its hosts already freed.
CPluginFactory* factory = nullptr;

bool init_module() { return true; }
bool deinit_module() {
    if (factory) factory->release();
    factory = nullptr;
    return true;
}

}  // namespace

ZENDRI_VST3_MODULE_ENTRY(init_module, deinit_module)

ZENDRI_VST3_EXPORT IPluginFactory* GetPluginFactory() {
    using namespace zendri::amp::vst3;
    if (factory) {
        factory->addRef();
        return factory;
    }
    try {
        factory = new CPluginFactory(makeFactoryInfo("Zendri", "https://zendri.studio", "", PFactoryInfo::kUnicode));
        factory->registerClass(makeClassInfo2(kProcessorId, Vst::kVstAudioEffectClass, "Zendri Amp", "Fx|Distortion",
                                              "", "0.1.0", Vst::kDistributable),
                               &Processor::create, const_cast<zendri::amp::Entries*>(&entries));
        factory->registerClass(makeClassInfo2(kControllerId, Vst::kVstComponentControllerClass,
                                              "Zendri Amp Controller", "", "", "0.1.0", 0),
                               &Controller::create, const_cast<zendri::amp::Entries*>(&entries));
    } catch (...) {
        if (factory) factory->release();
        factory = nullptr;
        return nullptr;
    }
    factory->addRef();  // the caller's
    return factory;
}
