// The bundle's module entry and its factory with the processor and the
// controller class.
#include "adapters/eq/controller.h"
#include "adapters/eq/ids.h"
#include "adapters/eq/processor.h"
#include "platform/vst3/module_entry.h"

using namespace Steinberg;

namespace {

// The module keeps one reference of its own until its exit: once the editor
// has run the bundle is never unloaded, so a later load finds this pointer
// again and must not find a factory its hosts already freed.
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
    using namespace zendri::eq::vst3;
    if (factory) {
        factory->addRef();
        return factory;
    }
    try {
        factory = new CPluginFactory(makeFactoryInfo("Zendri", "https://zendri.studio", "", PFactoryInfo::kUnicode));
        factory->registerClass(makeClassInfo2(kProcessorId, Vst::kVstAudioEffectClass, "Zendri EQ", "Fx|EQ", "",
                                              "0.0.1", 0),
                               &Processor::create);
        factory->registerClass(makeClassInfo2(kControllerId, Vst::kVstComponentControllerClass,
                                              "Zendri EQ Controller", "", "", "0.0.1", 0),
                               &Controller::create);
    } catch (...) {
        if (factory) factory->release();
        factory = nullptr;
        return nullptr;
    }
    factory->addRef();  // the caller's
    return factory;
}
