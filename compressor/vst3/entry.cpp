// The bundle's module entry and its factory with the two classes.
#include "compressor/vst3/common.h"
#include "compressor/vst3/controller.h"
#include "compressor/vst3/processor.h"
#include "platform/vst3/module_factory.h"

using namespace Steinberg;

ZENDRI_VST3_MODULE_WITH_FACTORY([] {
  using namespace zendri::compressor::vst3;
  // Distributable: everything the two halves exchange has a fixed byte
  // order (the ZCMP state explicitly, the editor records as little-endian).
  return zendri::vst3::new_factory(
      makeFactoryInfo("Zendri", "https://zendri.studio", "", PFactoryInfo::kUnicode),
      {{makeClassInfo2(kProcessorId, Vst::kVstAudioEffectClass, "Zendri Compressor", "Fx|Dynamics", "Zendri",
                       "0.1.0", Vst::kDistributable),
        &Processor::create},
       {makeClassInfo2(kControllerId, Vst::kVstComponentControllerClass, "Zendri Compressor Controller", "",
                       "Zendri", "0.1.0", 0),
        &Controller::create}});
})
