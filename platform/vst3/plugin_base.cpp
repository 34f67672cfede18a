/*
 * Gives plug-ins ready implementations of the VST3 interfaces, from which a bundle derives its
 * processor, controller and view, overriding the parts that answer kNotImplemented. A host enters
 * through the class factory, which matches a 16-byte class id, runs the registered create function
 * and hands out the interface asked for. The processor side keeps bus lists that the host queries
 * and switches; the controller side keeps parameters, converts between normalised values, plain
 * values and text, and passes edits on to the host's handler. The objects share one pattern of
 * ownership: a host pointer that is kept is referenced, and terminate or the destructor gives it
 * up, the view's frame being the exception.
 */
#include "platform/vst3/plugin_base.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/vst3/strings.h"

namespace Steinberg {

namespace {

// Hands out `face` with one more reference when `iid` names interface I.
template <class I, class Obj>
bool answer(const TUID iid, void** obj, Obj* self) {
    // On a mismatch *obj stays untouched, so callers can chain several calls with || and set the
    // null themselves at the end.
    if (!uid_equal(iid, I::iid)) return false;
    // The cast to I* must happen before the pointer becomes void*: with several interface bases,
    // each has its own address inside the object, and the raw address of self could lead to
    // another interface's table.
    self->addRef();
    *obj = static_cast<I*>(self);
    return true;
}

}  // namespace

namespace Vst {

// ---- Buses

Bus::Bus(const TChar* n, BusType type, int32 f) : name(n ? n : u""), busType(type), flags(f) {
    // The flag gives just the starting state. A later activateBus changes active and leaves flags
    // as declared.
    active = (f & BusInfo::kDefaultActive) != 0;
}

// Fills what the kinds of bus have in common. The subclasses add channelCount before they call
// this, and Component::getBusInfo sets mediaType and direction, so the record is complete only by
// way of that method.
bool Bus::getInfo(BusInfo& info) {
    zendri::vst3::copy_utf16(info.name, 128, std::u16string_view(name));
    info.busType = busType;
    info.flags = static_cast<uint32>(flags);
    return true;
}

bool AudioBus::getInfo(BusInfo& info) {
    // Counted from the current arrangement at each query, so a successful setBusArrangements shows
    // here at once: kStereo reports 2, kMono 1.
    info.channelCount = SpeakerArr::getChannelCount(speakerArr);
    return Bus::getInfo(info);
}

bool EventBus::getInfo(BusInfo& info) {
    info.channelCount = channelCount;
    return Bus::getInfo(info);
}

// ---- ComponentBase

ComponentBase::~ComponentBase() {
    // Covers an object destroyed without terminate. After terminate both pointers are null and
    // nothing is released twice.
    if (peerConnection) peerConnection->release();
    if (hostContext) hostContext->release();
}

// The last stop for Component, AudioEffect and EditController, which try their own interfaces
// first. An id that nobody knows gets a null *obj along with kNoInterface.
tresult ComponentBase::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (answer<IPluginBase>(iid, obj, this) || answer<IConnectionPoint>(iid, obj, this)) return kResultOk;
    // FUnknown is a base of both interfaces here, so a direct cast would be ambiguous. Going
    // through IPluginBase each time also gives the same FUnknown address for the object, which is
    // how COM-style callers tell whether two interfaces belong to one object.
    if (uid_equal(iid, FUnknown::iid)) {
        addRef();
        *obj = static_cast<FUnknown*>(static_cast<IPluginBase*>(this));
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 ComponentBase::addRef() { return refCount.add(); }
uint32 ComponentBase::release() { return refCount.release(this); }

tresult ComponentBase::initialize(FUnknown* context) {
    if (hostContext) return kResultFalse;  // initialised twice
    // Besides giving access to the host, a stored context marks the object as initialised.
    // terminate clears it, after which initialize can be called again.
    hostContext = context;
    if (hostContext) hostContext->addRef();
    return kResultOk;
}

// Gives up the peer before the host context. Both are set to null, so a second call finds nothing
// to release.
tresult ComponentBase::terminate() {
    if (peerConnection) {
        peerConnection->release();
        peerConnection = nullptr;
    }
    if (hostContext) {
        hostContext->release();
        hostContext = nullptr;
    }
    return kResultOk;
}

// Holds one peer at a time, and a second is refused until disconnect or terminate. Two objects
// connected directly to each other hold references both ways, so one of those calls is needed
// before either can go away.
tresult ComponentBase::connect(IConnectionPoint* other) {
    if (!other) return kInvalidArgument;
    if (peerConnection) return kResultFalse;
    peerConnection = other;
    peerConnection->addRef();
    return kResultOk;
}

tresult ComponentBase::disconnect(IConnectionPoint* other) {
    // Only the current peer can be disconnected; another pointer, or a call with no connection,
    // changes nothing.
    if (!peerConnection || other != peerConnection) return kResultFalse;
    peerConnection->release();
    peerConnection = nullptr;
    return kResultOk;
}

// Reports a message as not handled. A subclass that understands messages overrides this and can
// pass the unknown ones back here.
tresult ComponentBase::notify(IMessage* message) { return message ? kResultFalse : kInvalidArgument; }

// Messages are created by the host, so this gives null without a host context, when the host lacks
// IHostApplication, or when creation fails. Otherwise the caller owns the reference that comes
// with the new object.
IMessage* ComponentBase::allocateMessage() const {
    auto app = query<IHostApplication>(hostContext);
    if (!app) return nullptr;
    // The host's createInstance takes non-const arrays, so the constant id is copied. The
    // interface id of IMessage serves as its class id too.
    TUID cid, iid;
    std::memcpy(cid, IMessage::iid, 16);
    std::memcpy(iid, IMessage::iid, 16);
    void* obj = nullptr;
    if (app->createInstance(cid, iid, &obj) != kResultOk) return nullptr;
    return static_cast<IMessage*>(obj);
}

// The message stays the caller's: nothing is released here on success or failure. The result is
// whatever the peer's notify returns.
tresult ComponentBase::sendMessage(IMessage* message) const {
    if (!message) return kInvalidArgument;
    if (!peerConnection) return kResultFalse;
    return peerConnection->notify(message);
}

tresult ComponentBase::sendMessageID(FIDString messageID) const {
    // msg lives until the function returns, so the message exists for the whole of the peer's
    // notify call.
    IPtr<IMessage> msg(allocateMessage(), false);
    if (!msg) return kResultFalse;
    msg->setMessageID(messageID);
    return sendMessage(msg.get());
}

// ---- Component

Component::Component() = default;

tresult Component::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (answer<IComponent>(iid, obj, this)) return kResultOk;
    return ComponentBase::queryInterface(iid, obj);
}

tresult Component::terminate() {
    // Destroys the buses, so pointers obtained from the add methods are invalid from here on. A
    // later initialize can then add its buses without doubling them.
    removeAllBusses();
    return ComponentBase::terminate();
}

tresult Component::getControllerClassId(TUID classId) {
    // Without a controller class, classId is left unwritten and the caller learns this from
    // kResultFalse.
    if (!hasControllerClass) return kResultFalse;
    controllerClass.toTUID(classId);
    return kResultTrue;
}

tresult Component::setIoMode(IoMode) { return kNotImplemented; }

// The one place where type and direction are mapped to a list. A value outside the enums gives
// null, which getBusCount reports as 0 buses and the indexed methods as kInvalidArgument.
BusList* Component::getBusList(MediaType type, BusDirection dir) {
    if (type == kAudio) return dir == kInput ? &audioInputs : dir == kOutput ? &audioOutputs : nullptr;
    if (type == kEvent) return dir == kInput ? &eventInputs : dir == kOutput ? &eventOutputs : nullptr;
    return nullptr;
}

int32 Component::getBusCount(MediaType type, BusDirection dir) {
    BusList* list = getBusList(type, dir);
    return list ? static_cast<int32>(list->size()) : 0;
}

tresult Component::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) {
    BusList* list = getBusList(type, dir);
    // The index is tested as a signed number before the cast below; cast first, -1 would become a
    // huge position.
    if (!list || index < 0 || index >= static_cast<int32>(list->size())) return kInvalidArgument;
    bus.mediaType = type;
    bus.direction = dir;
    return (*list)[static_cast<std::size_t>(index)]->getInfo(bus) ? kResultTrue : kResultFalse;
}

tresult Component::getRoutingInfo(RoutingInfo&, RoutingInfo&) { return kNotImplemented; }

// Records the state in the bus and nothing more. Processing code that cares has to read it from
// there.
tresult Component::activateBus(MediaType type, BusDirection dir, int32 index, TBool state) {
    BusList* list = getBusList(type, dir);
    if (!list || index < 0 || index >= static_cast<int32>(list->size())) return kInvalidArgument;
    (*list)[static_cast<std::size_t>(index)]->setActive(state != 0);
    return kResultTrue;
}

tresult Component::setActive(TBool) { return kResultOk; }
tresult Component::setState(IBStream*) { return kNotImplemented; }
tresult Component::getState(IBStream*) { return kNotImplemented; }

// The list owns the bus, and the returned pointer is for setup. It stays valid as more buses are
// added, because the vector moves its unique_ptrs and not the buses, and it ends with
// removeAllBusses. The order of the calls sets the index that a host uses.
AudioBus* Component::addAudioInput(const TChar* name, SpeakerArrangement arr, BusType type, int32 flags) {
    audioInputs.push_back(std::make_unique<AudioBus>(name, type, flags, arr));
    return static_cast<AudioBus*>(audioInputs.back().get());
}

AudioBus* Component::addAudioOutput(const TChar* name, SpeakerArrangement arr, BusType type, int32 flags) {
    audioOutputs.push_back(std::make_unique<AudioBus>(name, type, flags, arr));
    return static_cast<AudioBus*>(audioOutputs.back().get());
}

EventBus* Component::addEventInput(const TChar* name, int32 channels, BusType type, int32 flags) {
    eventInputs.push_back(std::make_unique<EventBus>(name, type, flags, channels));
    return static_cast<EventBus*>(eventInputs.back().get());
}

EventBus* Component::addEventOutput(const TChar* name, int32 channels, BusType type, int32 flags) {
    eventOutputs.push_back(std::make_unique<EventBus>(name, type, flags, channels));
    return static_cast<EventBus*>(eventOutputs.back().get());
}

void Component::removeAllBusses() {
    audioInputs.clear();
    audioOutputs.clear();
    eventInputs.clear();
    eventOutputs.clear();
}

// ---- AudioEffect

AudioEffect::AudioEffect() = default;

tresult AudioEffect::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (answer<IAudioProcessor>(iid, obj, this) || answer<IProcessContextRequirements>(iid, obj, this))
        return kResultOk;
    return Component::queryInterface(iid, obj);
}

AudioBus* AudioEffect::getAudioInput(int32 index) {
    if (index < 0 || index >= static_cast<int32>(audioInputs.size())) return nullptr;
    // The downcast holds because addAudioInput is what fills this list, and it makes AudioBus
    // objects. Pushing another kind of bus into it would break this.
    return static_cast<AudioBus*>(audioInputs[static_cast<std::size_t>(index)].get());
}

AudioBus* AudioEffect::getAudioOutput(int32 index) {
    if (index < 0 || index >= static_cast<int32>(audioOutputs.size())) return nullptr;
    return static_cast<AudioBus*>(audioOutputs[static_cast<std::size_t>(index)].get());
}

// The checks come before the first change, so a refused call leaves the arrangements as they were.
// Fewer entries than buses are allowed and leave the remaining buses alone: one input entry for
// two inputs changes the first. A plug-in that supports just some arrangements has to override
// this.
tresult AudioEffect::setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                        int32 numOuts) {
    if (numIns < 0 || numOuts < 0 || (numIns > 0 && !inputs) || (numOuts > 0 && !outputs)) return kInvalidArgument;
    if (numIns > static_cast<int32>(audioInputs.size()) || numOuts > static_cast<int32>(audioOutputs.size()))
        return kResultFalse;
    // getAudioInput cannot give null here, since numIns has been held to the size of the list.
    for (int32 i = 0; i < numIns; ++i) getAudioInput(i)->setArrangement(inputs[i]);
    for (int32 i = 0; i < numOuts; ++i) getAudioOutput(i)->setArrangement(outputs[i]);
    return kResultTrue;
}

tresult AudioEffect::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) {
    AudioBus* bus = dir == kInput ? getAudioInput(index) : dir == kOutput ? getAudioOutput(index) : nullptr;
    if (!bus) return kInvalidArgument;
    arr = bus->getArrangement();
    return kResultTrue;
}

// Virtual, and also asked by setupProcessing, so a subclass that adds 64-bit processing overrides
// this one method to have both agree.
tresult AudioEffect::canProcessSampleSize(int32 symbolicSampleSize) {
    return symbolicSampleSize == kSample32 ? kResultTrue : kResultFalse;
}

tresult AudioEffect::setupProcessing(ProcessSetup& setup) {
    if (canProcessSampleSize(setup.symbolicSampleSize) != kResultTrue) return kResultFalse;
    // Reached only for an accepted sample size; after a refusal the previous setup still stands.
    processSetup = setup;
    return kResultOk;
}

tresult AudioEffect::setProcessing(TBool) { return kNotImplemented; }
tresult AudioEffect::process(ProcessData&) { return kNotImplemented; }

// ---- Parameter

Parameter::Parameter() { info.id = kNoParamId; }

Parameter::Parameter(const ParameterInfo& i) : info(i), valueNormalized(i.defaultNormalizedValue) {}

Parameter::Parameter(const TChar* title, ParamID tag, const TChar* units, ParamValue defaultValueNormalized,
                     int32 stepCount, int32 flags, UnitID unitID, const TChar* shortTitle) {
    // A null text is stored as an empty one. The default is limited to [0, 1], so 1.5 becomes 1,
    // and the current value starts from the limited default.
    info.id = tag;
    zendri::vst3::copy_utf16(info.title, 128, std::u16string_view(title ? title : u""));
    zendri::vst3::copy_utf16(info.shortTitle, 128, std::u16string_view(shortTitle ? shortTitle : u""));
    zendri::vst3::copy_utf16(info.units, 128, std::u16string_view(units ? units : u""));
    info.stepCount = stepCount;
    info.defaultNormalizedValue = std::clamp(defaultValueNormalized, 0.0, 1.0);
    info.unitId = unitID;
    info.flags = flags;
    valueNormalized = info.defaultNormalizedValue;
}

bool Parameter::setNormalized(ParamValue v) {
    // NaN is caught first because clamp would let it through: its comparisons with both ends are
    // false. It would then also differ from itself below and be reported as a change on each call.
    v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
    // The result tells whether the stored value changed, after limiting: setting 1.2 when the
    // value is 1.0 returns false.
    if (v == valueNormalized) return false;
    valueNormalized = v;
    return true;
}

void Parameter::toString(ParamValue normalized, String128 string) const {
    // Virtual, so a subclass with its own range gets its plain value shown without rewriting the
    // text code.
    const ParamValue plain = toPlain(normalized);
    if (info.stepCount == 1) {
        zendri::vst3::copy_utf16(string, 128, std::u16string_view(plain > 0.5 ? u"On" : u"Off"));
        return;
    }
    char text[64];
    // to_chars ignores the locale and writes a dot, which is what from_chars in fromString
    // expects. With precision 2, a plain 0.5 becomes "0.50".
    auto r = std::to_chars(text, text + sizeof(text), plain, std::chars_format::fixed,
                           std::clamp(precision, 0, 16));
    // A plain value too long for the 64 characters makes to_chars fail, and the text is then
    // empty. r.ptr marks the end, as no terminating zero is written.
    const std::size_t n = r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - text) : 0;
    zendri::vst3::copy_utf16(string, 128, std::string_view(text, n));
}

// normalized is written only on success, so a caller keeps its former value when the text is
// refused.
bool Parameter::fromString(const TChar* string, ParamValue& normalized) const {
    if (!string) return false;
    // The length is capped at 128 units because a full field need not end with a zero.
    const std::u16string_view typed(string, zendri::vst3::utf16_length(string, 128));
    // A switch reads back the two texts it shows.
    if (info.stepCount == 1 && (typed == u"On" || typed == u"Off")) {
        normalized = toNormalized(typed == u"On" ? 1.0 : 0.0);
        return true;
    }
    const std::string text = zendri::vst3::utf16_to_utf8(typed);
    const char* b = text.data();
    const char* e = b + text.size();
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    // from_chars does not take a leading plus, so it is skipped by hand and "+0.25" reads as 0.25.
    if (b < e && *b == '+') ++b;
    double plain = 0;
    // Reads the number at the front and ignores what follows, so "0.5 dB" gives 0.5. A text with
    // no number at the front fails.
    auto r = std::from_chars(b, e, plain);
    // The host stores what comes back as a normalised value: "nan", "inf" or
    // a number past the range would reach the processor as one.
    if (r.ec != std::errc() || !std::isfinite(plain)) return false;
    const ParamValue value = toNormalized(plain);
    // Written as a negation so that a NaN from an overridden toNormalized fails too. A number out
    // of range is refused, not limited.
    if (!(value >= 0.0 && value <= 1.0)) return false;
    normalized = value;
    return true;
}

// ---- StringListParameter

StringListParameter::StringListParameter(const TChar* title, ParamID tag, const TChar* units, int32 flags,
                                         UnitID unitID, const TChar* shortTitle)
    : Parameter(title, tag, units, 0., -1, flags, unitID, shortTitle) {}

void StringListParameter::appendString(const TChar* string) {
    strings.emplace_back(string ? string : u"");
    // Three strings give 2 steps; an empty list stays at the -1 set by the constructor. Each
    // addition also moves the normalised positions: the second of two strings is at 1.0, and at
    // 0.5 once a third is added, so the list should be complete before values are stored.
    info.stepCount = static_cast<int32>(strings.size()) - 1;
}

bool StringListParameter::replaceString(int32 i, const TChar* string) {
    if (i < 0 || i >= static_cast<int32>(strings.size())) return false;
    strings[static_cast<std::size_t>(i)] = string ? string : u"";
    return true;
}

void StringListParameter::toString(ParamValue normalized, String128 string) const {
    const auto i = static_cast<std::size_t>(toPlain(normalized));
    // An empty list gives index 0, which is not below size 0, and so an empty text.
    zendri::vst3::copy_utf16(string, 128, i < strings.size() ? std::u16string_view(strings[i]) : std::u16string_view());
}

bool StringListParameter::fromString(const TChar* string, ParamValue& normalized) const {
    if (!string) return false;
    const std::u16string_view text(string, zendri::vst3::utf16_length(string, 128));
    // The text must match exactly, letter case and spaces included. Where two entries are the
    // same, the first one is found.
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (strings[i] == text) {
            normalized = toNormalized(static_cast<ParamValue>(i));
            return true;
        }
    }
    return false;
}

ParamValue StringListParameter::toPlain(ParamValue normalized) const {
    // Covers the empty list (-1) and the single entry (0), where there is nothing to choose.
    if (info.stepCount <= 0) return 0;
    // Splits [0, 1] into equal parts, one for each string. With three strings the factor is 3: 0.5
    // gives 1.5 and so index 1, while 1.0 gives 3, which the next line holds to the last index, 2.
    const double v = std::clamp(normalized, 0.0, 1.0) * (info.stepCount + 1);
    return std::min<double>(info.stepCount, std::floor(v));
}

ParamValue StringListParameter::toNormalized(ParamValue plain) const {
    if (info.stepCount <= 0) return 0;
    // Divides by the steps, not by the number of strings, so the last index lands on exactly 1.0:
    // with three strings the positions are 0, 0.5 and 1. toPlain maps each back to its index. The
    // test above keeps a single entry from dividing by zero.
    return std::clamp(plain / info.stepCount, 0.0, 1.0);
}

// ---- ParameterContainer

Parameter* ParameterContainer::addParameter(Parameter* p) {
    // Takes ownership before the checks, so a parameter refused for a duplicate id is deleted
    // here. The caller must then go by the null result and not use its own pointer again.
    std::unique_ptr<Parameter> owned(p);
    if (!p || index.count(p->getInfo().id)) return nullptr;
    // The size before the push is the position the parameter is about to take.
    index.emplace(p->getInfo().id, params.size());
    params.push_back(std::move(owned));
    return p;
}

Parameter* ParameterContainer::addParameter(const ParameterInfo& info) { return addParameter(new Parameter(info)); }

Parameter* ParameterContainer::addParameter(const TChar* title, const TChar* units, int32 stepCount,
                                            ParamValue defaultValueNormalized, int32 flags, ParamID tag, UnitID unitID,
                                            const TChar* shortTitle) {
    return addParameter(new Parameter(title, tag, units, defaultValueNormalized, stepCount, flags, unitID, shortTitle));
}

// Finds by id, whereas getParameterByIndex below goes by the order of addition, which is how a
// host lists the parameters.
Parameter* ParameterContainer::getParameter(ParamID tag) const {
    auto it = index.find(tag);
    return it == index.end() ? nullptr : params[it->second].get();
}

Parameter* ParameterContainer::getParameterByIndex(int32 i) const {
    if (i < 0 || i >= static_cast<int32>(params.size())) return nullptr;
    return params[static_cast<std::size_t>(i)].get();
}

void ParameterContainer::removeAll() {
    // The two are cleared together because index holds positions in params.
    params.clear();
    index.clear();
}

// ---- EditController

EditController::~EditController() {
    if (componentHandler2) componentHandler2->release();
    if (componentHandler) componentHandler->release();
}

tresult EditController::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (answer<IEditController>(iid, obj, this) || answer<IEditController2>(iid, obj, this)) return kResultOk;
    return ComponentBase::queryInterface(iid, obj);
}

tresult EditController::terminate() {
    // Pointers to parameters that a subclass has kept are invalid after this. The null handler on
    // the next line gives up both handler references before the base class lets go of the peer and
    // the host.
    parameters.removeAll();
    setComponentHandler(nullptr);
    return ComponentBase::terminate();
}

tresult EditController::setComponentState(IBStream*) { return kNotImplemented; }
tresult EditController::setState(IBStream*) { return kNotImplemented; }
tresult EditController::getState(IBStream*) { return kNotImplemented; }

tresult EditController::getParameterInfo(int32 paramIndex, ParameterInfo& info) {
    Parameter* p = parameters.getParameterByIndex(paramIndex);
    if (!p) return kResultFalse;
    info = p->getInfo();
    return kResultTrue;
}

tresult EditController::getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) {
    Parameter* p = parameters.getParameter(id);
    // The string is tested here because Parameter::toString writes to it without a check.
    // fromString makes its own test for null, so getParamValueByString does not repeat it.
    if (!p || !string) return kResultFalse;
    p->toString(valueNormalized, string);
    return kResultTrue;
}

tresult EditController::getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) {
    Parameter* p = parameters.getParameter(id);
    if (!p) return kResultFalse;
    return p->fromString(string, valueNormalized) ? kResultTrue : kResultFalse;
}

ParamValue EditController::normalizedParamToPlain(ParamID id, ParamValue v) {
    Parameter* p = parameters.getParameter(id);
    // An unknown id has no range to convert by, so the value passes through unchanged.
    return p ? p->toPlain(v) : v;
}

ParamValue EditController::plainParamToNormalized(ParamID id, ParamValue v) {
    Parameter* p = parameters.getParameter(id);
    return p ? p->toNormalized(v) : v;
}

ParamValue EditController::getParamNormalized(ParamID id) {
    Parameter* p = parameters.getParameter(id);
    return p ? p->getNormalized() : 0.0;
}

tresult EditController::setParamNormalized(ParamID id, ParamValue value) {
    // A host's value that is no number names no position: taken as one end
    // of the range it would load a program, or pick a setting, nobody chose.
    if (!std::isfinite(value)) return kInvalidArgument;
    Parameter* p = parameters.getParameter(id);
    if (!p) return kResultFalse;
    // The result is ignored: a value equal to the present one is still a success for the host. The
    // handler is not told, since this change comes from the host; edits made in the plug-in go out
    // through performEdit.
    p->setNormalized(value);
    return kResultTrue;
}

tresult EditController::setComponentHandler(IComponentHandler* handler) {
    // Without this test, setting the same handler again could release its last reference just
    // before taking a new one.
    if (handler == componentHandler) return kResultTrue;
    if (componentHandler2) componentHandler2->release();
    componentHandler2 = nullptr;
    if (componentHandler) componentHandler->release();
    componentHandler = handler;
    if (componentHandler) {
        componentHandler->addRef();
        // The second interface is optional, so this may be null. The reference from the query is
        // taken over and is released along with the handler's own.
        componentHandler2 = query<IComponentHandler2>(componentHandler).take();
    }
    return kResultTrue;
}

// Null tells the host that there is no editor; a plug-in with one overrides this.
IPlugView* EditController::createView(FIDString) { return nullptr; }

tresult EditController::setKnobMode(KnobMode mode) {
    hostKnobMode = mode;
    return kResultTrue;
}
tresult EditController::openHelp(TBool) { return kResultFalse; }
tresult EditController::openAboutBox(TBool) { return kResultFalse; }

// This and the calls below forward to the host's handler, so an editor can use them before a
// handler is set or after terminate: they then report failure instead of reaching through a null
// pointer. The four from IComponentHandler answer kResultFalse, those from IComponentHandler2
// kNotImplemented.
tresult EditController::beginEdit(ParamID id) { return componentHandler ? componentHandler->beginEdit(id) : kResultFalse; }
tresult EditController::performEdit(ParamID id, ParamValue v) {
    return componentHandler ? componentHandler->performEdit(id, v) : kResultFalse;
}
tresult EditController::endEdit(ParamID id) { return componentHandler ? componentHandler->endEdit(id) : kResultFalse; }
tresult EditController::restartComponent(int32 flags) {
    return componentHandler ? componentHandler->restartComponent(flags) : kResultFalse;
}
tresult EditController::startGroupEdit() { return componentHandler2 ? componentHandler2->startGroupEdit() : kNotImplemented; }
tresult EditController::finishGroupEdit() {
    return componentHandler2 ? componentHandler2->finishGroupEdit() : kNotImplemented;
}
tresult EditController::setDirty(TBool state) { return componentHandler2 ? componentHandler2->setDirty(state) : kNotImplemented; }
tresult EditController::requestOpenEditor(FIDString name) {
    return componentHandler2 ? componentHandler2->requestOpenEditor(name) : kNotImplemented;
}

}  // namespace Vst

// ---- CPluginView

CPluginView::CPluginView(const ViewRect* r) {
    if (r) rect = *r;
}

tresult CPluginView::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (answer<IPlugView>(iid, obj, this)) return kResultOk;
    if (uid_equal(iid, FUnknown::iid)) {
        addRef();
        *obj = static_cast<FUnknown*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 CPluginView::addRef() { return refCount.add(); }
uint32 CPluginView::release() { return refCount.release(this); }

tresult CPluginView::isPlatformTypeSupported(FIDString) { return kNotImplemented; }

tresult CPluginView::attached(void* parent, FIDString) {
    // Set before the hook runs, so that attachedToParent can already use the parent window.
    systemWindow = parent;
    attachedToParent();
    return kResultOk;
}

tresult CPluginView::removed() {
    // Cleared before the hook runs, so removedFromParent finds no parent window and must tear down
    // from what the subclass has kept itself.
    systemWindow = nullptr;
    removedFromParent();
    return kResultOk;
}

tresult CPluginView::getSize(ViewRect* size) {
    if (!size) return kInvalidArgument;
    *size = rect;
    return kResultTrue;
}

tresult CPluginView::onSize(ViewRect* newSize) {
    // Takes over the host's size for getSize to report. A subclass that has to lay out its window
    // again overrides this.
    if (newSize) rect = *newSize;
    return kResultTrue;
}

tresult CPluginView::setFrame(IPlugFrame* frame) {
    plugFrame = frame;  // the frame outlives the attachment; not referenced
    return kResultTrue;
}

// ---- CPluginFactory

CPluginFactory::CPluginFactory(const PFactoryInfo& info) : factoryInfo(info) {}

CPluginFactory::~CPluginFactory() {
    if (hostContext) hostContext->release();
}

// Refuses a class id that is already present, since createInstance would stop at the first match.
// The record is copied, but context is kept as a bare pointer and must stay valid for as long as
// instances can be created.
bool CPluginFactory::registerClass(const PClassInfo2& info, CreateFunction create, void* context) {
    for (const Entry& e : classes)
        if (std::memcmp(e.info.cid, info.cid, 16) == 0) return false;
    classes.push_back(Entry{info, create, context});
    return true;
}

tresult CPluginFactory::queryInterface(const TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    // The three factory interfaces and FUnknown form a single line of inheritance, so the pointer
    // to the newest one serves callers of each.
    if (uid_equal(iid, IPluginFactory::iid) || uid_equal(iid, IPluginFactory2::iid) ||
        uid_equal(iid, IPluginFactory3::iid) || uid_equal(iid, FUnknown::iid)) {
        addRef();
        *obj = static_cast<IPluginFactory3*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

uint32 CPluginFactory::addRef() { return refCount.add(); }
uint32 CPluginFactory::release() { return refCount.release(this); }

tresult CPluginFactory::getFactoryInfo(PFactoryInfo* info) {
    if (!info) return kInvalidArgument;
    *info = factoryInfo;
    return kResultOk;
}

tresult CPluginFactory::getClassInfo(int32 index, PClassInfo* info) {
    if (!info) return kInvalidArgument;
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    const PClassInfo2& c = classes[static_cast<std::size_t>(index)].info;
    // The id is binary and may contain zeros, so it is copied by length. The two texts use the
    // same array sizes in both records and are copied whole, terminator and fill included.
    std::memcpy(info->cid, c.cid, 16);
    info->cardinality = c.cardinality;
    std::memcpy(info->category, c.category, sizeof(info->category));
    std::memcpy(info->name, c.name, sizeof(info->name));
    return kResultOk;
}

tresult CPluginFactory::getClassInfo2(int32 index, PClassInfo2* info) {
    if (!info) return kInvalidArgument;
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    *info = classes[static_cast<std::size_t>(index)].info;
    return kResultOk;
}

tresult CPluginFactory::getClassInfoUnicode(int32 index, PClassInfoW* info) {
    if (!info) return kInvalidArgument;
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    using zendri::vst3::copy_utf16;
    using zendri::vst3::field_text;
    const PClassInfo2& c = classes[static_cast<std::size_t>(index)].info;
    std::memcpy(info->cid, c.cid, 16);
    info->cardinality = c.cardinality;
    std::memcpy(info->category, c.category, sizeof(info->category));
    // The stored text is read within the bounds of its array and converted; the 64 given to
    // copy_utf16 is the capacity in units, not bytes.
    copy_utf16(info->name, 64, std::string_view(field_text(c.name, sizeof(c.name))));
    info->classFlags = c.classFlags;
    std::memcpy(info->subCategories, c.subCategories, sizeof(info->subCategories));
    copy_utf16(info->vendor, 64, std::string_view(field_text(c.vendor, sizeof(c.vendor))));
    copy_utf16(info->version, 64, std::string_view(field_text(c.version, sizeof(c.version))));
    copy_utf16(info->sdkVersion, 64, std::string_view(field_text(c.sdkVersion, sizeof(c.sdkVersion))));
    return kResultOk;
}

tresult CPluginFactory::createInstance(FIDString cid, FIDString iid, void** obj) {
    if (!cid || !iid || !obj) return kInvalidArgument;
    *obj = nullptr;
    // Looks for the class, has it made and asks the new object for the interface. *obj is null
    // from the start, so the failing paths leave the caller no stale pointer.
    for (const Entry& e : classes) {
        if (std::memcmp(e.info.cid, cid, 16) != 0) continue;
        FUnknown* instance = nullptr;
        // An exception must not pass through the interface into a host that may be built
        // differently, so it becomes a result code here.
        try {
            instance = e.create(e.context);
        } catch (...) {
            return kOutOfMemory;
        }
        if (!instance) return kOutOfMemory;
        const tresult r = instance->queryInterface(iid, obj);
        // The new object comes with one reference and a successful query adds the caller's.
        // Dropping the first leaves the caller as sole owner, and after a failed query it lets the
        // unused object go.
        instance->release();
        if (r != kResultOk) *obj = nullptr;
        return r;
    }
    return kNoInterface;
}

tresult CPluginFactory::setHostContext(FUnknown* context) {
    // Takes the new reference before dropping the old one, so passing the same context again
    // cannot destroy it in between.
    if (context) context->addRef();
    if (hostContext) hostContext->release();
    hostContext = context;
    return kResultOk;
}

PClassInfo2 makeClassInfo2(const FUID& cid, const char* category, const char* name, const char* subCategories,
                           const char* vendor, const char* version, uint32 classFlags) {
    using zendri::vst3::copy_utf8;
    // Starts zeroed, so the bytes behind each text are defined when getClassInfo and its siblings
    // copy whole arrays out to a host.
    PClassInfo2 info{};
    cid.toTUID(info.cid);
    info.cardinality = PClassInfo::kManyInstances;
    // A null text becomes an empty one, and the array size is passed so that a text is held to its
    // field. sdkVersion is not a parameter: it comes from the constant in the interfaces header.
    copy_utf8(info.category, sizeof(info.category), category ? category : "");
    copy_utf8(info.name, sizeof(info.name), name ? name : "");
    info.classFlags = classFlags;
    copy_utf8(info.subCategories, sizeof(info.subCategories), subCategories ? subCategories : "");
    copy_utf8(info.vendor, sizeof(info.vendor), vendor ? vendor : "");
    copy_utf8(info.version, sizeof(info.version), version ? version : "");
    copy_utf8(info.sdkVersion, sizeof(info.sdkVersion), Vst::kVstVersionString);
    return info;
}

PFactoryInfo makeFactoryInfo(const char* vendor, const char* url, const char* email, int32 flags) {
    using zendri::vst3::copy_utf8;
    // Zeroed for the same reason as the class record, since getFactoryInfo hands out the whole
    // struct.
    PFactoryInfo info{};
    copy_utf8(info.vendor, sizeof(info.vendor), vendor ? vendor : "");
    copy_utf8(info.url, sizeof(info.url), url ? url : "");
    copy_utf8(info.email, sizeof(info.email), email ? email : "");
    info.flags = flags;
    return info;
}

}  // namespace Steinberg
