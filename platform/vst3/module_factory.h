// A bundle's factory as its module keeps it: made on the first call of
// GetPluginFactory and held by the module until its exit. Once an editor has
// run, a bundle is never unloaded (Qt cannot start twice in one process), so a
// later load finds the same pointer again and must not find a factory its
// hosts already freed; and a host that keeps a reference of its own past its
// last release still finds the factory reachable. Compiled into each bundle,
// whose entry unit owns its one instance.
#pragma once

#include <initializer_list>

#include "platform/vst3/module_entry.h"
#include "platform/vst3/plugin_base.h"

namespace zendri::vst3 {

class ModuleFactory {
public:
    // The factory with one reference for the caller; on the first call `make`
    // builds it (a new object holding one reference, which the module keeps,
    // or null). Null when building fails or throws; a later call tries again.
    template <class Make>
    Steinberg::IPluginFactory* get(Make&& make) noexcept {
        if (factory_ == nullptr) {
            try {
                factory_ = make();
            } catch (...) {
                factory_ = nullptr;
            }
            if (factory_ == nullptr) return nullptr;
        }
        factory_->addRef();
        return factory_;
    }

    // At the module's exit: gives up the module's reference.
    void release() noexcept {
        if (factory_ != nullptr) factory_->release();
        factory_ = nullptr;
    }

private:
    Steinberg::IPluginFactory* factory_ = nullptr;
};

// One class of a factory: its record, how to make it, and the make function's context.
struct FactoryClass {
    Steinberg::PClassInfo2 info;
    Steinberg::CPluginFactory::CreateFunction create;
    void* context = nullptr;
};

// A new factory (one reference) with the classes registered in their order;
// throws what building throws, having released the half-built factory.
inline Steinberg::CPluginFactory* new_factory(const Steinberg::PFactoryInfo& info,
                                              std::initializer_list<FactoryClass> classes) {
    auto* factory = new Steinberg::CPluginFactory(info);
    try {
        for (const FactoryClass& c : classes) factory->registerClass(c.info, c.create, c.context);
    } catch (...) {
        factory->release();
        throw;
    }
    return factory;
}

}  // namespace zendri::vst3

// Defines the bundle's entry points (see ZENDRI_VST3_MODULE_ENTRY) around one
// ModuleFactory, released at the last module exit, and GetPluginFactory,
// which builds it with the function given (the macro's arguments, so that the
// commas of its class list need no parentheses).
#define ZENDRI_VST3_MODULE_WITH_FACTORY(...)                                    \
    namespace {                                                                 \
    ::zendri::vst3::ModuleFactory zendri_module_factory;                        \
    bool zendri_module_init() { return true; }                                  \
    bool zendri_module_deinit() {                                               \
        zendri_module_factory.release();                                        \
        return true;                                                            \
    }                                                                           \
    }                                                                           \
    ZENDRI_VST3_MODULE_ENTRY(zendri_module_init, zendri_module_deinit)          \
    ZENDRI_VST3_EXPORT ::Steinberg::IPluginFactory* GetPluginFactory() {        \
        return zendri_module_factory.get(__VA_ARGS__);                          \
    }
