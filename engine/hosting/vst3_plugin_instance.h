// The hosted VST3 plug-in instance. So far only the host-side objects that
// every instance hands to its plug-in are here: the process-wide host context
// with its message and attribute-list classes, and the memory stream used for
// state transfers. Lifecycle, buses and processing join this class later.
#pragma once

#include "platform/vst3/host_objects.h"
#include "platform/vst3/interfaces.h"

namespace zendri {

using MemoryStream = vst3::MemoryStream;

class VST3PluginInstance {
public:
    class BasicHostContext;

    // The one host context of the process, created on first use, never destroyed.
    static BasicHostContext* shared_host_context();
};

// Names the host and creates messages and attribute lists for plug-ins. It
// holds no state and is not reference counted.
class VST3PluginInstance::BasicHostContext final : public Steinberg::Vst::IHostApplication,
                                                     public Steinberg::Vst::IPlugInterfaceSupport {
public:
    using AttributeList = vst3::AttributeList;
    using Message = vst3::Message;

    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override { return 1; }
    Steinberg::uint32 release() override { return 1; }

    Steinberg::tresult getName(Steinberg::Vst::String128 name) override;
    Steinberg::tresult createInstance(Steinberg::TUID cid, Steinberg::TUID iid, void** obj) override;

    Steinberg::tresult isPlugInterfaceSupported(const Steinberg::TUID iid) override;

    // The host context as the FUnknown handed to factories and components.
    Steinberg::FUnknown* unknown() { return static_cast<Steinberg::Vst::IHostApplication*>(this); }
};

}  // namespace zendri
