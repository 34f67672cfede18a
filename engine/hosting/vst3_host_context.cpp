/*
 * Implements the object through which plug-ins see the host: it gives the host's name, creates
 * messages and attribute lists, and tells which plug-in interfaces are supported. One instance is
 * shared and never destroyed, so queryInterface hands out its pointers without counting. What
 * createInstance makes is counted, and the caller must release it.
 */
#include <new>

#include "engine/hosting/vst3_plugin_instance.h"
#include "platform/vst3/strings.h"

namespace zendri {

using namespace Steinberg;
using namespace Steinberg::Vst;

VST3PluginInstance::BasicHostContext* VST3PluginInstance::shared_host_context() {
    // Leaked on purpose: plug-ins may hold the pointer until the process ends.
    static BasicHostContext* const context = new BasicHostContext();
    return context;
}

tresult VST3PluginInstance::BasicHostContext::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    // Both interface bases derive from FUnknown, so FUnknown is answered through this one each
    // time, which keeps the object's identity pointer stable. The casts matter because the two
    // bases have different addresses.
    if (uid_equal(iid, IHostApplication::iid) || uid_equal(iid, FUnknown::iid)) {
        *obj = static_cast<IHostApplication*>(this);
        return kResultOk;
    }
    if (uid_equal(iid, IPlugInterfaceSupport::iid)) {
        *obj = static_cast<IPlugInterfaceSupport*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

tresult VST3PluginInstance::BasicHostContext::getName(String128 name) {
    if (!name) return kInvalidArgument;
    vst3::copy_utf16(name, 128, std::u16string_view(u"Zendri Studio"));
    return kResultOk;
}

tresult VST3PluginInstance::BasicHostContext::createInstance(TUID cid, TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    *obj = nullptr;
    FUnknown* made = nullptr;
    const bool message = uid_equal(cid, IMessage::iid);
    if (!message && !uid_equal(cid, IAttributeList::iid)) return kNoInterface;
    // Only the class's own interface or FUnknown may be asked for.
    if (!uid_equal(iid, cid) && !uid_equal(iid, FUnknown::iid)) return kNoInterface;
    try {
        if (message)
            made = static_cast<IMessage*>(Message::create());
        else
            made = static_cast<IAttributeList*>(AttributeList::create());
    } catch (const std::bad_alloc&) {
        // An exception must not cross into the plug-in, so it becomes a result code; *obj is
        // already null at this point.
        return kOutOfMemory;
    }
    *obj = made;  // the creation reference goes to the caller
    return kResultOk;
}

tresult VST3PluginInstance::BasicHostContext::isPlugInterfaceSupported(const TUID iid) {
    static const char* const supported[] = {
        IConnectionPoint::iid,       IProcessContextRequirements::iid, IMidiMapping::iid,
        INoteExpressionController::iid, IPlugView::iid,               IPlugViewContentScaleSupport::iid,
    };
    for (const char* s : supported)
        if (uid_equal(iid, s)) return kResultOk;
    return kResultFalse;
}

}  // namespace zendri
