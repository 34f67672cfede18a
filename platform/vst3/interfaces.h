// The VST3 interfaces and records used by our host and by our plug-ins, in the
// slot order and layout of the published interface on Linux x86_64 (natural
// alignment, no packing). Sizes that peers rely on are checked below.
#pragma once

#include <cstddef>

#include "platform/vst3/funknown.h"

namespace Steinberg {

// Calls cross the binary boundary by position in the virtual table, so a method added, removed or
// moved here would send a peer's call to the wrong function. The same holds for the other
// interfaces below. The optional out pointers default to null, so an implementation has to test
// numBytesRead, numBytesWritten and result before storing through them.
class IBStream : public FUnknown {
public:
    enum IStreamSeekMode { kIBSeekSet = 0, kIBSeekCur, kIBSeekEnd };
    virtual tresult read(void* buffer, int32 numBytes, int32* numBytesRead = nullptr) = 0;
    virtual tresult write(void* buffer, int32 numBytes, int32* numBytesWritten = nullptr) = 0;
    virtual tresult seek(int64 pos, int32 mode, int64* result = nullptr) = 0;
    virtual tresult tell(int64* pos) = 0;
    ZENDRI_VST3_IID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
};

class IPluginBase : public FUnknown {
public:
    virtual tresult initialize(FUnknown* context) = 0;
    virtual tresult terminate() = 0;
    ZENDRI_VST3_IID(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
};

// Plain bytes that cross the boundary by copy: the texts are fixed arrays, so no pointer has to
// outlive the call and no side has to free anything.
struct PFactoryInfo {
    enum FactoryFlags { kNoFlags = 0, kClassesDiscardable = 1 << 0, kLicenseCheck = 1 << 1,
                        kComponentNonDiscardable = 1 << 3, kUnicode = 1 << 4 };
    enum { kURLSize = 256, kEmailSize = 128, kNameSize = 64 };
    char8 vendor[kNameSize];
    char8 url[kURLSize];
    char8 email[kEmailSize];
    int32 flags;
};
// The three texts take 64 + 256 + 128 = 448 bytes and flags the last 4. With int32 as the widest
// member there is no padding at the end.
static_assert(sizeof(PFactoryInfo) == 452);

struct PClassInfo {
    // makeClassInfo2 puts this value in the cardinality of the records it builds.
    enum ClassCardinality { kManyInstances = 0x7FFFFFFF };
    enum { kCategorySize = 32, kNameSize = 64 };
    TUID cid;
    int32 cardinality;
    char8 category[kCategorySize];
    char8 name[kNameSize];
};
// 16 bytes of class id, 4 of cardinality, 32 of category and 64 of name make 116.
static_assert(sizeof(PClassInfo) == 116);

class IPluginFactory : public FUnknown {
public:
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32 countClasses() = 0;
    virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
    // Although typed as strings, cid and iid point to 16 raw id bytes:
    // CPluginFactory::createInstance compares cid with memcmp over 16 bytes. Such an id may hold
    // zero bytes, so string functions must not be used on it.
    virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
    ZENDRI_VST3_IID(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
};

// Starts with the same four fields as PClassInfo, in the same order and sizes, which lets
// CPluginFactory::getClassInfo serve the older record from this one by copying field by field.
struct PClassInfo2 {
    enum { kVendorSize = 64, kVersionSize = 64, kSubCategoriesSize = 128 };
    TUID cid;
    int32 cardinality;
    char8 category[PClassInfo::kCategorySize];
    char8 name[PClassInfo::kNameSize];
    uint32 classFlags;
    char8 subCategories[kSubCategoriesSize];
    char8 vendor[kVendorSize];
    char8 version[kVersionSize];
    char8 sdkVersion[kVersionSize];
};
// The PClassInfo part ends at 116, classFlags at 120, subCategories at 248, and the three 64-byte
// texts bring the total to 440.
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, subCategories) == 120);

// Extends the first factory interface instead of standing beside it, so its new method comes after
// the inherited slots and one pointer can serve callers of either. CPluginFactory::queryInterface
// relies on this.
class IPluginFactory2 : public IPluginFactory {
public:
    virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;
    ZENDRI_VST3_IID(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
};

// The display texts become UTF-16 while category and subCategories stay 8-bit, so those two can be
// copied byte for byte from PClassInfo2 and the others need converting.
struct PClassInfoW {
    TUID cid;
    int32 cardinality;
    char8 category[PClassInfo::kCategorySize];
    char16 name[PClassInfo::kNameSize];
    uint32 classFlags;
    char8 subCategories[PClassInfo2::kSubCategoriesSize];
    char16 vendor[PClassInfo2::kVendorSize];
    char16 version[PClassInfo2::kVersionSize];
    char16 sdkVersion[PClassInfo2::kVersionSize];
};
// The array sizes count units, not bytes: name takes 64 * 2 = 128 bytes. The fields end at 52
// (category), 180 (name), 184 (classFlags) and 312 (subCategories), and three more texts of 128
// bytes give 696.
static_assert(sizeof(PClassInfoW) == 696);

class IPluginFactory3 : public IPluginFactory2 {
public:
    virtual tresult getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
    // CPluginFactory holds a reference to the context until another replaces it or the factory is
    // destroyed.
    virtual tresult setHostContext(FUnknown* context) = 0;
    ZENDRI_VST3_IID(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
};

// Linux editors: the host's run loop, through which a plug-in view asks for
// timers and file-descriptor callbacks.
namespace Linux {
using FileDescriptor = int;
using TimerInterval = uint64;
// The plug-in implements this and the host calls it. With no result to return, a handler has to
// deal with its own failures.
class IEventHandler : public FUnknown {
public:
    virtual void onFDIsSet(FileDescriptor fd) = 0;
    ZENDRI_VST3_IID(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
};
class ITimerHandler : public FUnknown {
public:
    virtual void onTimer() = 0;
    ZENDRI_VST3_IID(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
};
// Handlers are registered and unregistered by pointer. Unregistering takes no descriptor, so a
// handler that serves several descriptors cannot name one of them to give up.
class IRunLoop : public FUnknown {
public:
    virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
    virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
    virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
    virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
    ZENDRI_VST3_IID(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
};
}  // namespace Linux

// Stores edges, not a size: ViewRect(10, 20, 410, 320) is 400 wide and 300 high. Nothing orders
// the edges, so a right edge below the left one gives a negative width.
struct ViewRect {
    int32 left = 0, top = 0, right = 0, bottom = 0;
    ViewRect() = default;
    ViewRect(int32 l, int32 t, int32 r, int32 b) : left(l), top(t), right(r), bottom(b) {}
    int32 getWidth() const { return right - left; }
    int32 getHeight() const { return bottom - top; }
};
// Constructors and non-virtual methods add nothing to the object, so the record stays four int32.
// A virtual method would add a table pointer and break the layout.
static_assert(sizeof(ViewRect) == 16);

// Platform type of a Linux editor's parent: an X11 window id.
constexpr FIDString kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";

// Declared ahead because the view and the frame name each other: setFrame takes a frame, and
// resizeView takes a view.
class IPlugFrame;

class IPlugView : public FUnknown {
public:
    virtual tresult isPlatformTypeSupported(FIDString type) = 0;
    // What parent means depends on type, so an implementation should accept the type before it
    // uses the pointer. CPluginView keeps parent as it is and ignores the type.
    virtual tresult attached(void* parent, FIDString type) = 0;
    virtual tresult removed() = 0;
    virtual tresult onWheel(float distance) = 0;
    virtual tresult onKeyDown(char16 key, int16 keyCode, int16 modifiers) = 0;
    virtual tresult onKeyUp(char16 key, int16 keyCode, int16 modifiers) = 0;
    virtual tresult getSize(ViewRect* size) = 0;
    // The host tells the view its new size here; a request from the view for another size goes the
    // opposite way, through IPlugFrame::resizeView.
    virtual tresult onSize(ViewRect* newSize) = 0;
    virtual tresult onFocus(TBool state) = 0;
    // CPluginView keeps this pointer without a reference, so the host has to keep the frame alive
    // while it is set. Null clears it.
    virtual tresult setFrame(IPlugFrame* frame) = 0;
    virtual tresult canResize() = 0;
    virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
    ZENDRI_VST3_IID(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
};

class IPlugFrame : public FUnknown {
public:
    virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;
    ZENDRI_VST3_IID(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
};

// Separate from IPlugView, so a host has to ask the view for it with queryInterface and cope with
// a refusal.
class IPlugViewContentScaleSupport : public FUnknown {
public:
    using ScaleFactor = float;
    virtual tresult setContentScaleFactor(ScaleFactor factor) = 0;
    ZENDRI_VST3_IID(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
};

namespace Vst {

using TChar = char16;
using String128 = TChar[128];
using CString = const char8*;
using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using UnitID = int32;
using ParamValue = double;
using ParamID = uint32;
using ProgramListID = int32;
using CtrlNumber = int16;
using TQuarterNotes = double;
using TSamples = int64;
using ColorSpec = uint32;
using SpeakerArrangement = uint64;
using Speaker = uint64;
using NoteExpressionTypeID = uint32;
using NoteExpressionValue = double;
using KnobMode = int32;
using AttrID = const char8*;

constexpr int32 kNoProgramListId = -1;
constexpr UnitID kRootUnitId = 0;
// All 32 bits set, 4294967295 in decimal. A default-constructed Parameter carries this id until it
// is given a real one.
constexpr ParamID kNoParamId = 0xFFFFFFFF;
constexpr uint32 kNoTail = 0;

// These enums give names to values that the interfaces pass as int32 aliases such as MediaType,
// which fixes the width of the arguments. Values arriving from a peer can lie outside the enum, so
// receivers such as Component::getBusList need a branch for the unknown ones.
enum MediaTypes { kAudio = 0, kEvent, kNumMediaTypes };
enum BusDirections { kInput = 0, kOutput };
enum BusTypes { kMain = 0, kAux };
enum IoModes { kSimple = 0, kAdvanced, kOfflineProcessing };
// Tells which pointer of the union in AudioBusBuffers is meant. AudioEffect accepts kSample32
// unless a subclass overrides canProcessSampleSize.
enum SymbolicSampleSizes { kSample32 = 0, kSample64 };
enum ProcessModes { kRealtime = 0, kPrefetch, kOffline };

namespace SpeakerArr {
// An arrangement is a set of speakers with one bit for each, so the channel count follows from the
// mask and is not stored beside it. The constants are built from 1ull because the mask is 64 bits
// wide.
constexpr SpeakerArrangement kEmpty = 0;
constexpr SpeakerArrangement kMono = 1ull << 19;  // the centre-only "M" speaker
constexpr SpeakerArrangement kStereo = (1ull << 0) | (1ull << 1);
inline int32 getChannelCount(SpeakerArrangement arr) {
    int32 n = 0;
    // arr & (arr - 1) clears the lowest set bit, so the loop runs once for each speaker. Stereo
    // goes from binary 11 to 10 to 0 and gives 2, kMono gives 1 although its bit is number 19, and
    // kEmpty gives 0.
    for (; arr; arr &= arr - 1) ++n;
    return n;
}
}  // namespace SpeakerArr

// Plug-in category texts of the class information.
constexpr const char* kVstAudioEffectClass = "Audio Module Class";
constexpr const char* kVstComponentControllerClass = "Component Controller Class";
// Class flags of an audio processor class.
enum ComponentFlags : uint32 { kDistributable = 1 << 0, kSimpleModeSupported = 1 << 1 };
constexpr const char* kVstVersionString = "VST 3.8.1";

struct BusInfo {
    // kDefaultActive is also read on our side: the Bus constructor takes its starting active state
    // from it.
    enum BusFlags { kDefaultActive = 1 << 0, kIsControlVoltage = 1 << 1 };
    MediaType mediaType;
    BusDirection direction;
    int32 channelCount;
    String128 name;
    BusType busType;
    uint32 flags;
};
// Three int32 make 12 bytes, the name 128 * 2 = 256, and busType and flags 8 more: 276.
static_assert(sizeof(BusInfo) == 276);

struct RoutingInfo {
    MediaType mediaType;
    int32 busIndex;
    int32 channel;
};
static_assert(sizeof(RoutingInfo) == 12);

// Derives from IPluginBase, so initialize and terminate come before the slots listed here.
class IComponent : public IPluginBase {
public:
    // An array parameter is a pointer in C++, so classId is the caller's 16-byte buffer and the
    // callee writes into it.
    virtual tresult getControllerClassId(TUID classId) = 0;
    virtual tresult setIoMode(IoMode mode) = 0;
    virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;
    virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
    virtual tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
    virtual tresult setActive(TBool state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    ZENDRI_VST3_IID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
};

struct ProcessSetup {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 maxSamplesPerBlock;
    double sampleRate;
};
// The three int32 end at 12. sampleRate needs an 8-byte boundary and starts at 16, which leaves 4
// bytes of padding and a total of 24.
static_assert(sizeof(ProcessSetup) == 24);

struct AudioBusBuffers {
    int32 numChannels = 0;
    uint64 silenceFlags = 0;
    // Both pointers share the same 8 bytes, and nothing in this record tells which one is set. The
    // reader goes by symbolicSampleSize in ProcessData or ProcessSetup.
    union {
        float** channelBuffers32 = nullptr;
        double** channelBuffers64;
    };
};
static_assert(sizeof(AudioBusBuffers) == 24);

struct Chord {
    uint8 keyNote;
    uint8 rootNote;
    int16 chordMask;
};

struct FrameRate {
    uint32 framesPerSecond;
    uint32 flags;
};

struct ProcessContext {
    // The Valid bits tell which fields hold something, so a reader tests the bit before it uses
    // the field. kCycleValid covers both cycle positions. sampleRate and projectTimeSamples have
    // no bit of their own.
    enum StatesAndFlags : uint32 {
        kPlaying = 1 << 1, kCycleActive = 1 << 2, kRecording = 1 << 3,
        kSystemTimeValid = 1 << 8, kContTimeValid = 1 << 17, kProjectTimeMusicValid = 1 << 9,
        kBarPositionValid = 1 << 11, kCycleValid = 1 << 12, kTempoValid = 1 << 10,
        kTimeSigValid = 1 << 13, kChordValid = 1 << 18, kSmpteValid = 1 << 14,
        kClockValid = 1 << 15,
    };
    uint32 state;
    double sampleRate;
    TSamples projectTimeSamples;
    int64 systemTime;
    TSamples continousTimeSamples;
    TQuarterNotes projectTimeMusic;
    TQuarterNotes barPositionMusic;
    TQuarterNotes cycleStartMusic;
    TQuarterNotes cycleEndMusic;
    double tempo;
    int32 timeSigNumerator;
    int32 timeSigDenominator;
    Chord chord;
    int32 smpteOffsetSubframes;
    FrameRate frameRate;
    int32 samplesToNextClock;
};
// state is followed by 4 bytes of padding so that the 8-byte fields start at 8. samplesToNextClock
// ends at 108, and the record is rounded up to 112 to keep arrays of it aligned.
static_assert(sizeof(ProcessContext) == 112);

// One parameter's changes within one block: each point pairs a sample offset with a value.
// getPoint and addPoint answer through their reference arguments, so their tresult has to be
// checked before those are used.
class IParamValueQueue : public FUnknown {
public:
    virtual ParamID getParameterId() = 0;
    virtual int32 getPointCount() = 0;
    virtual tresult getPoint(int32 index, int32& sampleOffset, ParamValue& value) = 0;
    virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32& index) = 0;
    ZENDRI_VST3_IID(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
};

class IParameterChanges : public FUnknown {
public:
    virtual int32 getParameterCount() = 0;
    virtual IParamValueQueue* getParameterData(int32 index) = 0;
    // A reference travels as an address in a call, so id has to stay a const reference. Passing
    // the id by value would look the same in source but break calls between separately built
    // modules.
    virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;
    ZENDRI_VST3_IID(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
};

struct NoteOnEvent {
    int16 channel;
    int16 pitch;
    float tuning;
    float velocity;
    int32 length;
    int32 noteId;
};
// Not a shortened NoteOnEvent: velocity is at offset 4 here and 8 there, and noteId at 8 against
// 16. Only channel and pitch sit at the same place, so code must pick the right union member
// before it reads further.
struct NoteOffEvent {
    int16 channel;
    int16 pitch;
    float velocity;
    int32 noteId;
    float tuning;
};
// Carries a pointer to the bytes, not the bytes, so copying an Event copies the address alone, and
// their owner has to keep them alive for as long as the copy is read. The text pointers of the
// chord, scale and note expression text events behave alike.
struct DataEvent {
    enum DataTypes { kMidiSysEx = 0 };
    uint32 size;
    uint32 type;
    const uint8* bytes;
};
struct PolyPressureEvent {
    int16 channel;
    int16 pitch;
    float pressure;
    int32 noteId;
};
struct ChordEvent {
    int16 root;
    int16 bassNote;
    int16 mask;
    uint16 textLen;
    const TChar* text;
};
struct ScaleEvent {
    int16 root;
    int16 mask;
    uint16 textLen;
    const TChar* text;
};
struct NoteExpressionValueEvent {
    NoteExpressionTypeID typeId;
    int32 noteId;
    NoteExpressionValue value;
};
// The largest member of the Event union at 24 bytes: three 4-byte fields, 4 of padding and the
// pointer at 16.
struct NoteExpressionTextEvent {
    NoteExpressionTypeID typeId;
    int32 noteId;
    uint32 textLen;
    const TChar* text;
};
struct LegacyMIDICCOutEvent {
    uint8 controlNumber;
    int8 channel;
    int8 value;
    int8 value2;
};

struct Event {
    enum EventFlags { kIsLive = 1 << 0, kUserReserved1 = 1 << 14, kUserReserved2 = 1 << 15 };
    enum EventTypes {
        kNoteOnEvent = 0, kNoteOffEvent = 1, kDataEvent = 2, kPolyPressureEvent = 3,
        kNoteExpressionValueEvent = 4, kNoteExpressionTextEvent = 5, kChordEvent = 6,
        kScaleEvent = 7, kLegacyMIDICCOutEvent = 65535,
    };
    int32 busIndex;
    int32 sampleOffset;
    TQuarterNotes ppqPosition;
    uint16 flags;
    // Selects the union member that may be read. It is 16 bits wide, and kLegacyMIDICCOutEvent at
    // 65535 is the largest value it can hold.
    uint16 type;
    union {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        DataEvent data;
        PolyPressureEvent polyPressure;
        NoteExpressionValueEvent noteExpressionValue;
        NoteExpressionTextEvent noteExpressionText;
        ChordEvent chord;
        ScaleEvent scale;
        LegacyMIDICCOutEvent midiCCOut;
    };
};
// The header fields end at 20. The union holds pointers and doubles, so it starts at 24, and its
// largest member of 24 bytes brings the record to 48.
static_assert(sizeof(Event) == 48);
static_assert(offsetof(Event, noteOn) == 24);

class IEventList : public FUnknown {
public:
    virtual int32 getEventCount() = 0;
    virtual tresult getEvent(int32 index, Event& e) = 0;
    virtual tresult addEvent(Event& e) = 0;
    ZENDRI_VST3_IID(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
};

// What one process call works on. The defaults describe an empty call with no buses and no
// samples, and a pointer left null means that the caller supplies nothing there, so a processor
// has to test the optional ones.
struct ProcessData {
    int32 processMode = 0;
    int32 symbolicSampleSize = kSample32;
    int32 numSamples = 0;
    int32 numInputs = 0;
    int32 numOutputs = 0;
    AudioBusBuffers* inputs = nullptr;
    AudioBusBuffers* outputs = nullptr;
    IParameterChanges* inputParameterChanges = nullptr;
    IParameterChanges* outputParameterChanges = nullptr;
    IEventList* inputEvents = nullptr;
    IEventList* outputEvents = nullptr;
    ProcessContext* processContext = nullptr;
};
// Five int32 make 20 bytes, padding brings that to 24, and seven pointers of 8 bytes give 80.
static_assert(sizeof(ProcessData) == 80);

class IAudioProcessor : public FUnknown {
public:
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 numIns,
                                       SpeakerArrangement* outputs, int32 numOuts) = 0;
    virtual tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) = 0;
    virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;
    virtual uint32 getLatencySamples() = 0;
    virtual tresult setupProcessing(ProcessSetup& setup) = 0;
    virtual tresult setProcessing(TBool state) = 0;
    virtual tresult process(ProcessData& data) = 0;
    virtual uint32 getTailSamples() = 0;
    ZENDRI_VST3_IID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
};

class IProcessContextRequirements : public FUnknown {
public:
    // These bits are numbered apart from the state bits of ProcessContext: tempo is bit 6 here and
    // bit 10 there. The two masks must not be compared or combined.
    enum Flags : uint32 {
        kNeedSystemTime = 1 << 0, kNeedContinousTimeSamples = 1 << 1, kNeedProjectTimeMusic = 1 << 2,
        kNeedBarPositionMusic = 1 << 3, kNeedCycleMusic = 1 << 4, kNeedSamplesToNextClock = 1 << 5,
        kNeedTempo = 1 << 6, kNeedTimeSignature = 1 << 7, kNeedChord = 1 << 8,
        kNeedFrameRate = 1 << 9, kNeedTransportState = 1 << 10,
    };
    virtual uint32 getProcessContextRequirements() = 0;
    ZENDRI_VST3_IID(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
};

class IAttributeList : public FUnknown {
public:
    virtual tresult setInt(AttrID id, int64 value) = 0;
    virtual tresult getInt(AttrID id, int64& value) = 0;
    virtual tresult setFloat(AttrID id, double value) = 0;
    virtual tresult getFloat(AttrID id, double& value) = 0;
    virtual tresult setString(AttrID id, const TChar* string) = 0;
    // The size is in bytes, not in units: for a String128 it is 256.
    virtual tresult getString(AttrID id, TChar* string, uint32 sizeInBytes) = 0;
    virtual tresult setBinary(AttrID id, const void* data, uint32 sizeInBytes) = 0;
    virtual tresult getBinary(AttrID id, const void*& data, uint32& sizeInBytes) = 0;
    ZENDRI_VST3_IID(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
};

class IMessage : public FUnknown {
public:
    virtual FIDString getMessageID() = 0;
    virtual void setMessageID(FIDString id) = 0;
    virtual IAttributeList* getAttributes() = 0;
    ZENDRI_VST3_IID(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
};

// Each side implements this interface and is handed the other through connect, after which
// messages can flow both ways by notify.
class IConnectionPoint : public FUnknown {
public:
    virtual tresult connect(IConnectionPoint* other) = 0;
    virtual tresult disconnect(IConnectionPoint* other) = 0;
    virtual tresult notify(IMessage* message) = 0;
    ZENDRI_VST3_IID(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
};

class IHostApplication : public FUnknown {
public:
    virtual tresult getName(String128 name) = 0;
    // The ids are not const, so a caller that has constant ids passes copies, as
    // ComponentBase::allocateMessage does.
    virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;
    ZENDRI_VST3_IID(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
};

class IPlugInterfaceSupport : public FUnknown {
public:
    virtual tresult isPlugInterfaceSupported(const TUID iid) = 0;
    ZENDRI_VST3_IID(0x4FB58B9E, 0x9EAA4E0F, 0xAB361C1D, 0x37E68F67);
};

struct ParameterInfo {
    enum ParameterFlags {
        kNoFlags = 0, kCanAutomate = 1 << 0, kIsReadOnly = 1 << 1, kIsWrapAround = 1 << 2,
        kIsList = 1 << 3, kIsHidden = 1 << 4, kIsProgramChange = 1 << 15, kIsBypass = 1 << 16,
    };
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    // Counts the steps between values, so a parameter has one value more than steps: 1 is a
    // switch, and a list of three texts has 2. Parameter::toString and StringListParameter depend
    // on this reading.
    int32 stepCount;
    ParamValue defaultNormalizedValue;
    UnitID unitId;
    int32 flags;
};
static_assert(sizeof(ParameterInfo) == 792);
// The id and three texts of 256 bytes end at 772 and stepCount at 776, which is a multiple of 8,
// so the double follows with no padding.
static_assert(offsetof(ParameterInfo, defaultNormalizedValue) == 776);

// Bits, so one restartComponent call can report several changes at once.
enum RestartFlags {
    kReloadComponent = 1 << 0, kIoChanged = 1 << 1, kParamValuesChanged = 1 << 2,
    kLatencyChanged = 1 << 3, kParamTitlesChanged = 1 << 4, kMidiCCAssignmentChanged = 1 << 5,
    kNoteExpressionChanged = 1 << 6, kIoTitlesChanged = 1 << 7,
    kPrefetchableSupportChanged = 1 << 8, kRoutingInfoChanged = 1 << 9,
};

// An edit made in the plug-in's editor is reported as beginEdit, one or more performEdit calls and
// endEdit with the same id, so the host can treat the gesture as one change.
class IComponentHandler : public FUnknown {
public:
    virtual tresult beginEdit(ParamID id) = 0;
    virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
    virtual tresult endEdit(ParamID id) = 0;
    virtual tresult restartComponent(int32 flags) = 0;
    ZENDRI_VST3_IID(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
};

// Not derived from IComponentHandler, so it has to be queried for.
// EditController::setComponentHandler does this and copes with a host that lacks it.
class IComponentHandler2 : public FUnknown {
public:
    virtual tresult setDirty(TBool state) = 0;
    virtual tresult requestOpenEditor(FIDString name = "editor") = 0;
    virtual tresult startGroupEdit() = 0;
    virtual tresult finishGroupEdit() = 0;
    ZENDRI_VST3_IID(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);
};

class IEditController : public IPluginBase {
public:
    // Takes the state of the processing component, so the controller can bring its parameters in
    // line with it. setState and getState below deal with the controller's own state.
    virtual tresult setComponentState(IBStream* state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual int32 getParameterCount() = 0;
    virtual tresult getParameterInfo(int32 paramIndex, ParameterInfo& info) = 0;
    virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
    virtual tresult getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    virtual IPlugView* createView(FIDString name) = 0;
    ZENDRI_VST3_IID(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
};

class IEditController2 : public FUnknown {
public:
    virtual tresult setKnobMode(KnobMode mode) = 0;
    virtual tresult openHelp(TBool onlyCheck) = 0;
    virtual tresult openAboutBox(TBool onlyCheck) = 0;
    ZENDRI_VST3_IID(0x7F4EFE59, 0xF3204967, 0xAC27A3AE, 0xAFB63038);
};

class IMidiMapping : public FUnknown {
public:
    // midiControllerNumber also takes the values of ControllerNumbers below, so a table indexed by
    // it needs kCountCtrlNumber, 130, entries and not 128.
    virtual tresult getMidiControllerAssignment(int32 busIndex, int16 channel, CtrlNumber midiControllerNumber,
                                                ParamID& id) = 0;
    ZENDRI_VST3_IID(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
};

// MIDI controller numbers beyond the 128 controllers.
enum ControllerNumbers { kAfterTouch = 128, kPitchBend = 129, kCountCtrlNumber };

struct NoteExpressionValueDescription {
    NoteExpressionValue defaultValue;
    NoteExpressionValue minimum;
    NoteExpressionValue maximum;
    int32 stepCount;
};
struct NoteExpressionTypeInfo {
    NoteExpressionTypeID typeId;
    String128 title;
    String128 shortTitle;
    String128 units;
    int32 unitId;
    NoteExpressionValueDescription valueDesc;
    ParamID associatedParameterId;
    int32 flags;
};
// The id and texts end at 772 and unitId at 776. valueDesc takes 32 bytes, its int32 being padded
// to the alignment of its doubles, and two more fields end the record at 816.
static_assert(sizeof(NoteExpressionTypeInfo) == 816);

class INoteExpressionController : public FUnknown {
public:
    virtual int32 getNoteExpressionCount(int32 busIndex, int16 channel) = 0;
    virtual tresult getNoteExpressionInfo(int32 busIndex, int16 channel, int32 noteExpressionIndex,
                                          NoteExpressionTypeInfo& info) = 0;
    virtual tresult getNoteExpressionStringByValue(int32 busIndex, int16 channel, NoteExpressionTypeID id,
                                                   NoteExpressionValue valueNormalized, String128 string) = 0;
    virtual tresult getNoteExpressionValueByString(int32 busIndex, int16 channel, NoteExpressionTypeID id,
                                                   const TChar* string, NoteExpressionValue& valueNormalized) = 0;
    ZENDRI_VST3_IID(0xB7F8F859, 0x41234872, 0x91169581, 0x4F3721A3);
};

}  // namespace Vst
}  // namespace Steinberg
