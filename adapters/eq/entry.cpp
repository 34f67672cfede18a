// The bundle's module entry and its factory with the processor and the
// controller class.
#include "adapters/eq/controller.h"
#include "adapters/eq/ids.h"
#include "adapters/eq/processor.h"
#include "platform/vst3/module_entry.h"
#include "platform/vst3/module_factory.h"

using namespace Steinberg;

namespace {

zendri::vst3::ModuleFactory factory;

bool init_module() { return true; }
bool deinit_module() {
    factory.release();
    return true;
}

}  // namespace

ZENDRI_VST3_MODULE_ENTRY(init_module, deinit_module)

ZENDRI_VST3_EXPORT IPluginFactory* GetPluginFactory() {
    using namespace zendri::eq::vst3;
    return factory.get([] {
        return zendri::vst3::new_factory(
            makeFactoryInfo("Zendri", "https://zendri.studio", "", PFactoryInfo::kUnicode),
            {{makeClassInfo2(kProcessorId, Vst::kVstAudioEffectClass, "Zendri EQ", "Fx|EQ", "", "0.0.1", 0),
              &Processor::create},
             {makeClassInfo2(kControllerId, Vst::kVstComponentControllerClass, "Zendri EQ Controller", "", "",
                             "0.0.1", 0),
              &Controller::create}});
    });
}
