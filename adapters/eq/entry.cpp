// The bundle's module entry and its factory with the processor and the
// controller class.
#include "adapters/eq/controller.h"
#include "adapters/eq/ids.h"
#include "adapters/eq/processor.h"
#include "platform/vst3/module_factory.h"

using namespace Steinberg;

ZENDRI_VST3_MODULE_WITH_FACTORY([] {
    using namespace zendri::eq::vst3;
    return zendri::vst3::new_factory(
        makeFactoryInfo("Zendri", "https://zendri.studio", "", PFactoryInfo::kUnicode),
        {{makeClassInfo2(kProcessorId, Vst::kVstAudioEffectClass, "Zendri EQ", "Fx|EQ", "", "0.0.1", 0),
          &Processor::create},
         {makeClassInfo2(kControllerId, Vst::kVstComponentControllerClass, "Zendri EQ Controller", "", "", "0.0.1",
                         0),
          &Controller::create}});
})
