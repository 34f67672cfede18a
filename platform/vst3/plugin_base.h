// Base classes our VST3 plug-in bundles derive from: the component with its
// bus lists, the audio effect, the edit controller with its parameter
// container, parameters, the plug-in view and the class factory. They carry the
// default answers a host expects, so that a bundle overrides only what it does.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/vst3/interfaces.h"

namespace Steinberg {
namespace Vst {

// ---- Buses

class Bus {
public:
    Bus(const TChar* name, BusType type, int32 flags);
    virtual ~Bus() = default;
    bool isActive() const { return active; }
    void setActive(bool state) { active = state; }
    const std::u16string& getName() const { return name; }
    // A null name becomes an empty string, because assigning a null pointer to a std::u16string is
    // undefined behaviour.
    void setName(const TChar* n) { name = n ? n : u""; }
    BusType getBusType() const { return busType; }
    int32 getFlags() const { return flags; }
    // Virtual because the channel count depends on the kind of bus: an audio bus has a speaker
    // arrangement and an event bus a stored number, while this base has neither.
    virtual bool getInfo(BusInfo& info);

protected:
    std::u16string name;
    BusType busType;
    int32 flags;
    // Kept apart from flags: kDefaultActive there only tells the host which state is suggested,
    // while this holds the state last given to setActive.
    bool active = false;
};

// Stores no channel count of its own, only the arrangement, so a call to setArrangement also
// changes the bus width. An arrangement is a bit set with one bit per speaker: stereo has two bits
// set and so means two channels.
class AudioBus : public Bus {
public:
    AudioBus(const TChar* name, BusType type, int32 flags, SpeakerArrangement arr)
        : Bus(name, type, flags), speakerArr(arr) {}
    SpeakerArrangement getArrangement() const { return speakerArr; }
    void setArrangement(SpeakerArrangement arr) { speakerArr = arr; }
    bool getInfo(BusInfo& info) override;

protected:
    SpeakerArrangement speakerArr;
};

class EventBus : public Bus {
public:
    EventBus(const TChar* name, BusType type, int32 flags, int32 channels)
        : Bus(name, type, flags), channelCount(channels) {}
    bool getInfo(BusInfo& info) override;

protected:
    int32 channelCount;
};

// Owns its buses through unique_ptr. Growth of the vector moves the owning pointers but not the
// buses, so a raw Bus pointer stays valid until its element is erased or the list is cleared.
class BusList : public std::vector<std::unique_ptr<Bus>> {
public:
    BusList(MediaType type, BusDirection dir) : type(type), direction(dir) {}
    MediaType getType() const { return type; }
    BusDirection getDirection() const { return direction; }

private:
    MediaType type;
    BusDirection direction;
};

// ---- Component

// Plug-in base and connection point shared by processor and controller: keeps
// the host context and the peer, and makes messages through the host.
class ComponentBase : public IPluginBase, public IConnectionPoint {
public:
    ComponentBase() = default;
    virtual ~ComponentBase();
    // A copy would duplicate the interface pointers and the reference count, which belong to one
    // object. Deleting it here makes the derived components and controllers non-copyable as well.
    ComponentBase(const ComponentBase&) = delete;
    ComponentBase& operator=(const ComponentBase&) = delete;

    // FUnknown is reachable through both IPluginBase and IConnectionPoint, so a direct cast to it
    // is ambiguous. A request for FUnknown has to take the same path each time, since callers
    // compare that pointer to test object identity.
    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override;
    uint32 release() override;

    tresult initialize(FUnknown* context) override;
    tresult terminate() override;

    tresult connect(IConnectionPoint* other) override;
    tresult disconnect(IConnectionPoint* other) override;
    tresult notify(IMessage* message) override;

    FUnknown* getHostContext() const { return hostContext; }
    // Adds no reference, so the caller must not release the result. It is null while no peer is
    // connected.
    IConnectionPoint* getPeer() const { return peerConnection; }
    // A new message from the host (one reference for the caller), or null.
    IMessage* allocateMessage() const;
    tresult sendMessage(IMessage* message) const;
    // Takes nothing but an id. A message with attributes has to be made with allocateMessage,
    // filled in and passed to sendMessage.
    tresult sendMessageID(FIDString messageID) const;

protected:
    FUnknown* hostContext = nullptr;
    IConnectionPoint* peerConnection = nullptr;

private:
    // Private, so derived classes reach the count only through addRef and release.
    RefCount refCount;
};

class Component : public ComponentBase, public IComponent {
public:
    Component();

    tresult queryInterface(const TUID iid, void** obj) override;
    // IComponent brings in a further set of FUnknown methods that ComponentBase does not override.
    // Forwarding them keeps one count for the object, whichever interface pointer the host holds.
    uint32 addRef() override { return ComponentBase::addRef(); }
    uint32 release() override { return ComponentBase::release(); }

    // IComponent has its own IPluginBase part, separate from the one in ComponentBase, so both
    // need this override to reach the same code.
    tresult initialize(FUnknown* context) override { return ComponentBase::initialize(context); }
    tresult terminate() override;

    tresult getControllerClassId(TUID classId) override;
    tresult setIoMode(IoMode mode) override;
    int32 getBusCount(MediaType type, BusDirection dir) override;
    tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override;
    tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) override;
    tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) override;
    tresult setActive(TBool state) override;
    tresult setState(IBStream* state) override;
    tresult getState(IBStream* state) override;

    // Sets the id and its flag together. The flag, not the content of the id, tells whether a
    // controller class was given.
    void setControllerClass(const FUID& cid) { controllerClass = cid; hasControllerClass = true; }

    // The returned pointer is for further setup only: the bus list keeps ownership, so the caller
    // must not delete it. The same goes for the three methods below.
    AudioBus* addAudioInput(const TChar* name, SpeakerArrangement arr, BusType type = kMain,
                            int32 flags = BusInfo::kDefaultActive);
    AudioBus* addAudioOutput(const TChar* name, SpeakerArrangement arr, BusType type = kMain,
                             int32 flags = BusInfo::kDefaultActive);
    EventBus* addEventInput(const TChar* name, int32 channels = 16, BusType type = kMain,
                            int32 flags = BusInfo::kDefaultActive);
    EventBus* addEventOutput(const TChar* name, int32 channels = 16, BusType type = kMain,
                             int32 flags = BusInfo::kDefaultActive);
    // Destroys the buses, so pointers obtained earlier from the add methods must not be used
    // afterwards.
    void removeAllBusses();

protected:
    // Media type and direction together select one of the four lists below: kEvent with kOutput,
    // for example, means eventOutputs.
    BusList* getBusList(MediaType type, BusDirection dir);

    FUID controllerClass;
    bool hasControllerClass = false;
    BusList audioInputs{kAudio, kInput};
    BusList audioOutputs{kAudio, kOutput};
    BusList eventInputs{kEvent, kInput};
    BusList eventOutputs{kEvent, kOutput};
};

class AudioEffect : public Component, public IAudioProcessor, public IProcessContextRequirements {
public:
    AudioEffect();

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return ComponentBase::addRef(); }
    uint32 release() override { return ComponentBase::release(); }

    tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                               int32 numOuts) override;
    tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override;
    tresult canProcessSampleSize(int32 symbolicSampleSize) override;
    // An effect that delays its signal must override this so the host can compensate: a look-ahead
    // of 64 samples returns 64.
    uint32 getLatencySamples() override { return 0; }
    // Hosts call this while the component is inactive, before setActive turns it on, so buffers
    // that depend on block size or sample rate can be allocated by then.
    tresult setupProcessing(ProcessSetup& setup) override;
    tresult setProcessing(TBool state) override;
    // Runs on the host's audio thread, so an override should not allocate memory, take locks or
    // wait.
    tresult process(ProcessData& data) override;
    // With no tail the host may stop processing once the input is silent. A reverb that rings for
    // 2 seconds at 48000 Hz would return 2 * 48000 = 96000 instead.
    uint32 getTailSamples() override { return kNoTail; }

    uint32 getProcessContextRequirements() override { return processContextRequirements; }

protected:
    // The list stores plain Bus pointers, so a typed result relies on audioInputs holding nothing
    // but AudioBus objects, as addAudioInput's type implies.
    AudioBus* getAudioInput(int32 index);
    AudioBus* getAudioOutput(int32 index);

    // Values in force until the host supplies its own: real-time mode, 32-bit samples, blocks of
    // at most 1024 samples and 44100 Hz.
    ProcessSetup processSetup{kRealtime, kSample32, 1024, 44100.0};
    // Zero requests none of the optional process context data. A derived class that needs tempo or
    // transport position must set the matching bits before the host asks.
    uint32 processContextRequirements = 0;
};

// ---- Parameters

class Parameter {
public:
    Parameter();
    explicit Parameter(const ParameterInfo& info);
    // A step count of 0 means a continuous parameter, and n means n + 1 states: 3 steps give the
    // normalized values 0, 1/3, 2/3 and 1.
    Parameter(const TChar* title, ParamID tag, const TChar* units = nullptr, ParamValue defaultValueNormalized = 0.,
              int32 stepCount = 0, int32 flags = ParameterInfo::kCanAutomate, UnitID unitID = kRootUnitId,
              const TChar* shortTitle = nullptr);
    virtual ~Parameter() = default;

    const ParameterInfo& getInfo() const { return info; }
    // Changing the id here after the parameter was added does not update the id map in
    // ParameterContainer, which would still list it under the old id.
    ParameterInfo& getInfo() { return info; }
    void setUnitID(UnitID id) { info.unitId = id; }
    UnitID getUnitID() const { return info.unitId; }

    ParamValue getNormalized() const { return valueNormalized; }
    // Clamps to [0, 1]; returns whether the value changed.
    virtual bool setNormalized(ParamValue v);

    // The argument hides the member of the same name: the text is for the value passed in, so a
    // host can ask about a value the parameter does not currently have.
    virtual void toString(ParamValue valueNormalized, String128 string) const;
    // Const, and the argument again hides the member: the parsed value goes to the caller and the
    // parameter keeps its own.
    virtual bool fromString(const TChar* string, ParamValue& valueNormalized) const;
    // Here plain and normalized values are the same. A class with a real range must override both
    // directions as inverses: for -60 to 0 dB, 0.5 becomes -60 + 0.5 * 60 = -30, and -30 must give
    // 0.5 again.
    virtual ParamValue toPlain(ParamValue valueNormalized) const { return valueNormalized; }
    virtual ParamValue toNormalized(ParamValue plainValue) const { return plainValue; }

    int32 getPrecision() const { return precision; }
    void setPrecision(int32 p) { precision = p; }

protected:
    ParameterInfo info{};
    ParamValue valueNormalized = 0.;
    int32 precision = 4;
};

// A parameter whose plain value is an index into a list of texts.
class StringListParameter : public Parameter {
public:
    StringListParameter(const TChar* title, ParamID tag, const TChar* units = nullptr,
                        int32 flags = ParameterInfo::kCanAutomate | ParameterInfo::kIsList,
                        UnitID unitID = kRootUnitId, const TChar* shortTitle = nullptr);

    // Each added text changes the step count a host should see, and with it what a normalized
    // value means: index 1 is 1/2 among three texts but 1/3 among four. Add all texts before
    // values are set or saved.
    void appendString(const TChar* string);
    // Keeps the number of texts, so normalized values still select the same indices.
    bool replaceString(int32 index, const TChar* string);
    int32 getStringCount() const { return static_cast<int32>(strings.size()); }

    void toString(ParamValue valueNormalized, String128 string) const override;
    bool fromString(const TChar* string, ParamValue& valueNormalized) const override;
    ParamValue toPlain(ParamValue valueNormalized) const override;
    ParamValue toNormalized(ParamValue plainValue) const override;

protected:
    std::vector<std::u16string> strings;
};

// Keeps parameters in a vector for access by position and a map from id to position for access by
// id. Both must change together, and taking out a single element would shift the positions after
// it.
class ParameterContainer {
public:
    // Takes ownership of `p`; returns it, or null when its id is already used.
    Parameter* addParameter(Parameter* p);
    Parameter* addParameter(const ParameterInfo& info);
    // The order differs from Parameter's constructor: the id comes late, and the step count stands
    // before the default value. Numbers convert silently, so a swapped default of 0.5 would become
    // a step count of 0.
    Parameter* addParameter(const TChar* title, const TChar* units, int32 stepCount, ParamValue defaultValueNormalized,
                            int32 flags, ParamID tag, UnitID unitID = kRootUnitId, const TChar* shortTitle = nullptr);
    // Looks up by id, not by position: a parameter with id 100 may well be the first in the list.
    Parameter* getParameter(ParamID tag) const;
    Parameter* getParameterByIndex(int32 index) const;
    int32 getParameterCount() const { return static_cast<int32>(params.size()); }
    // Destroys the parameters, so pointers from addParameter or getParameter become invalid.
    void removeAll();

private:
    std::vector<std::unique_ptr<Parameter>> params;
    std::unordered_map<ParamID, std::size_t> index;
};

// ---- Edit controller

class EditController : public ComponentBase, public IEditController, public IEditController2 {
public:
    EditController() = default;
    ~EditController() override;

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override { return ComponentBase::addRef(); }
    uint32 release() override { return ComponentBase::release(); }

    tresult initialize(FUnknown* context) override { return ComponentBase::initialize(context); }
    tresult terminate() override;

    // Receives the state written by the processor's getState, so the controller can bring its
    // parameters in line. Both sides must agree on the stream's layout.
    tresult setComponentState(IBStream* state) override;
    // Holds the controller's own data, such as view settings, separate from the processor state
    // above.
    tresult setState(IBStream* state) override;
    tresult getState(IBStream* state) override;
    int32 getParameterCount() override { return parameters.getParameterCount(); }
    // Takes a position from 0 to getParameterCount() - 1, whereas the methods below take a
    // parameter id.
    tresult getParameterInfo(int32 paramIndex, ParameterInfo& info) override;
    tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) override;
    tresult getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) override;
    ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) override;
    ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) override;
    ParamValue getParamNormalized(ParamID id) override;
    // The host uses this to update the controller. A user's change travels the other way, through
    // beginEdit, performEdit and endEdit.
    tresult setParamNormalized(ParamID id, ParamValue value) override;
    tresult setComponentHandler(IComponentHandler* handler) override;
    IPlugView* createView(FIDString name) override;

    tresult setKnobMode(KnobMode mode) override;
    // A nonzero onlyCheck asks whether help exists, without opening it; openAboutBox follows the
    // same rule.
    tresult openHelp(TBool onlyCheck) override;
    tresult openAboutBox(TBool onlyCheck) override;

    // Calls to the host's component handler; false when there is none.
    tresult beginEdit(ParamID id);
    // Belongs between beginEdit and endEdit for the same id. A drag is one beginEdit, a
    // performEdit for each move and one endEdit, which lets the host record it as one gesture.
    // Plain values must be normalized first.
    tresult performEdit(ParamID id, ParamValue valueNormalized);
    tresult endEdit(ParamID id);
    // Parameters edited before the matching finishGroupEdit are treated by the host as changed at
    // the same time.
    tresult startGroupEdit();
    tresult finishGroupEdit();
    tresult setDirty(TBool state);
    tresult requestOpenEditor(FIDString name = "editor");
    // The flags are bits naming what changed, such as latency or parameter values, and can be
    // combined in one call. It belongs on the UI thread.
    tresult restartComponent(int32 flags);

    IComponentHandler* getComponentHandler() const { return componentHandler; }
    Parameter* getParameterObject(ParamID id) const { return parameters.getParameter(id); }

protected:
    ParameterContainer parameters;
    IComponentHandler* componentHandler = nullptr;
    // An optional extension of the same host handler, null when the host lacks it. Group edits,
    // the dirty state and requests to open an editor need this interface.
    IComponentHandler2* componentHandler2 = nullptr;
    KnobMode hostKnobMode = 0;
};

}  // namespace Vst

// ---- Plug-in view

class CPluginView : public IPlugView {
public:
    explicit CPluginView(const ViewRect* rect = nullptr);
    virtual ~CPluginView() = default;
    CPluginView(const CPluginView&) = delete;
    CPluginView& operator=(const CPluginView&) = delete;

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override;
    uint32 release() override;

    tresult isPlatformTypeSupported(FIDString type) override;
    // What parent points to depends on type: a window handle on Windows, an NSView on macOS.
    tresult attached(void* parent, FIDString type) override;
    tresult removed() override;
    // kResultFalse reports the event as not handled, so the host may use it itself. The key
    // methods below answer in the same way.
    tresult onWheel(float) override { return kResultFalse; }
    tresult onKeyDown(char16, int16, int16) override { return kResultFalse; }
    tresult onKeyUp(char16, int16, int16) override { return kResultFalse; }
    tresult getSize(ViewRect* size) override;
    tresult onSize(ViewRect* newSize) override;
    tresult onFocus(TBool) override { return kResultFalse; }
    tresult setFrame(IPlugFrame* frame) override;
    // Tells the host that the user cannot resize the view. A resizable view overrides this
    // together with checkSizeConstraint, which lets it adjust a proposed size.
    tresult canResize() override { return kResultFalse; }
    tresult checkSizeConstraint(ViewRect*) override { return kResultFalse; }

    const ViewRect& getRect() const { return rect; }
    // Only stores the rectangle; neither the host nor a native window is told.
    void setRect(const ViewRect& r) { rect = r; }
    bool isAttached() const { return systemWindow != nullptr; }
    // Empty hooks for a derived view to build its interface and take it down again; whatever the
    // first creates, removedFromParent should undo.
    virtual void attachedToParent() {}
    virtual void removedFromParent() {}

protected:
    ViewRect rect;
    // Also serves as the attached state: isAttached tests it for null. The window belongs to the
    // host.
    void* systemWindow = nullptr;
    // The way to ask the host for a new size, through resizeView; null until a frame is set.
    IPlugFrame* plugFrame = nullptr;

private:
    RefCount refCount;
};

// ---- Factory

class CPluginFactory : public IPluginFactory3 {
public:
    // Makes a new object with one reference; `context` is the registration's.
    using CreateFunction = FUnknown* (*)(void* context);

    explicit CPluginFactory(const PFactoryInfo& info);
    virtual ~CPluginFactory();

    // The class information is copied; false when the id is already taken.
    bool registerClass(const PClassInfo2& info, CreateFunction create, void* context = nullptr);

    tresult queryInterface(const TUID iid, void** obj) override;
    uint32 addRef() override;
    uint32 release() override;

    tresult getFactoryInfo(PFactoryInfo* info) override;
    int32 countClasses() override { return static_cast<int32>(classes.size()); }
    tresult getClassInfo(int32 index, PClassInfo* info) override;
    // Both ids are 16 raw bytes despite their string type and may contain zeros, so string
    // functions cannot compare them. The create function returns one reference and a successful
    // queryInterface adds a second, so the first must be released to leave the caller with one.
    tresult createInstance(FIDString cid, FIDString iid, void** obj) override;
    tresult getClassInfo2(int32 index, PClassInfo2* info) override;
    // Entries hold 8-bit text, so this form needs a conversion to UTF-16.
    tresult getClassInfoUnicode(int32 index, PClassInfoW* info) override;
    tresult setHostContext(FUnknown* context) override;

private:
    struct Entry {
        PClassInfo2 info;
        CreateFunction create;
        // A plain pointer without ownership: whatever it refers to must stay valid for as long as
        // the factory can create this class.
        void* context;
    };
    PFactoryInfo factoryInfo;
    std::vector<Entry> classes;
    FUnknown* hostContext = nullptr;
    RefCount refCount;
};

// Fills a class record: category, name and the text fields, cut to their sizes.
PClassInfo2 makeClassInfo2(const FUID& cid, const char* category, const char* name, const char* subCategories,
                           const char* vendor, const char* version, uint32 classFlags = 0);
PFactoryInfo makeFactoryInfo(const char* vendor, const char* url, const char* email, int32 flags);

}  // namespace Steinberg
