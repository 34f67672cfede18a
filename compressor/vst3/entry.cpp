// The bundle's module entry and its factory with the two classes.
#include "compressor/vst3/common.h"
#include "compressor/vst3/controller.h"
#include "compressor/vst3/processor.h"
#include "platform/vst3/module_entry.h"

using namespace Steinberg;

namespace {

// The module holds one reference of its own until the module exit: the
// bundle is never unloaded once its editor has run, so a later load finds
// this pointer again and must not find a factory its hosts already freed.
CPluginFactory* factory = nullptr;

bool init_module() { return true; }
bool deinit_module() {
  if (factory != nullptr) factory->release();
  factory = nullptr;
  return true;
}

}  // namespace

ZENDRI_VST3_MODULE_ENTRY(init_module, deinit_module)

ZENDRI_VST3_EXPORT IPluginFactory* GetPluginFactory() {
  using namespace zendri::compressor::vst3;
  if (factory != nullptr) {
    factory->addRef();
    return factory;
  }
  try {
    factory = new CPluginFactory(makeFactoryInfo("Zendri", "https://zendri.studio", "", PFactoryInfo::kUnicode));
    // Distributable: everything the two halves exchange has a fixed byte
    // order (the ZCMP state explicitly, the editor records as little-endian).
    factory->registerClass(makeClassInfo2(kProcessorId, Vst::kVstAudioEffectClass, "Zendri Compressor", "Fx|Dynamics",
                                          "Zendri", "0.1.0", Vst::kDistributable),
                           &Processor::create);
    factory->registerClass(makeClassInfo2(kControllerId, Vst::kVstComponentControllerClass,
                                          "Zendri Compressor Controller", "", "Zendri", "0.1.0", 0),
                           &Controller::create);
  } catch (...) {
    return nullptr;
  }
  factory->addRef();  // the caller's
  return factory;
}
