// A bundle's factory as its module keeps it: made on the first call of
// GetPluginFactory and held by the module until its exit. Once an editor has
// run, a bundle is never unloaded (Qt cannot start twice in one process), so a
// later load finds the same pointer again and must not find a factory its
// hosts already freed; and a host that keeps a reference of its own past its
// last release still finds the factory reachable. Compiled into each bundle,
// whose entry unit owns its one instance.
#pragma once

#include <initializer_list>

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
