// The synth as one VST3 object: audio processor and edit controller together,
// with MIDI-controller mapping, note expressions and the process-context
// requirements, over the runtime host that owns the synth runtime.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "adapters/synth/processor.h"
#include "adapters/synth/vst3/notes.h"
#include "adapters/synth/vst3/programs.h"
#include "platform/vst3/interfaces.h"

namespace zendri_synth::formats {
// Declared here because this header needs no more than a pointer to the one and a return type of
// the other; code that calls callbacks must include the full definition.
class Editor;
struct EditorCallbacks;
}  // namespace zendri_synth::formats

namespace zendri_synth::formats::vst3 {

using namespace Steinberg;

// "ZNDRSYNTH3VST001" used directly as the 16 bytes of the class id.
inline constexpr char kClassId[17] = "ZNDRSYNTH3VST001";
// A proxy's id is this base plus channel * 9 plus the controller's slot, with channels from zero.
// Channel 3 and slot 2 give 0x7000001d.
inline constexpr uint32_t kProxyBase = 0x70000000u;
inline constexpr unsigned kProxyCount = 144;  // nine controllers on each of 16 channels
// Eighty parameters up to the ducking gain, then the 144 proxies, then the preset selector: 80 +
// 144 + 1 = 225.
inline constexpr int32 kParameterCount = 225;
// The order is part of the parameter ids, and the constructor's starting values rely on slots 1
// and 8. Reordering would make saved host automation reach other controllers. The last two entries
// are VST3's own numbers for aftertouch and pitch bend, beyond the 0 to 127 of MIDI controllers.
inline constexpr int16 kProxyControllers[9] = {1, 11, 64, 74, 120, 121, 123, Vst::kAfterTouch, Vst::kPitchBend};

class Plugin;
// A new editor view of the plug-in, not yet attached.
IPlugView* create_view(Plugin& plugin);

// Recognises a MIDI-controller proxy id.
bool midi_id(uint32_t id, int32_t& channel, int32_t& controller);
// Normalized to plain for the parameters the audio path takes.
double plain(uint32_t id, double normalized);

// A reference-counted object whose private constructor and destructor leave create and release as
// the ways to make and destroy it from outside. Block calls run on the audio thread while the
// controller methods serve the host's interface, so the tail length and the sidechain switch,
// which cross between them, are atomics.
class Plugin final : public Vst::IComponent,
                     public Vst::IAudioProcessor,
                     public Vst::IEditController,
                     public Vst::IMidiMapping,
                     public Vst::INoteExpressionController,
                     public Vst::IProcessContextRequirements {
 public:
  // Made with one reference; null when the runtime host has no runtime or bridge.
  static Plugin* create();

  // FUnknown.
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32 addRef() override;
  uint32 release() override;

  // IPluginBase.
  tresult initialize(FUnknown* context) override;
  tresult terminate() override;

  // IComponent.
  tresult getControllerClassId(TUID classId) override;
  tresult setIoMode(Vst::IoMode mode) override;
  int32 getBusCount(Vst::MediaType type, Vst::BusDirection dir) override;
  tresult getBusInfo(Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override;
  tresult getRoutingInfo(Vst::RoutingInfo& inInfo, Vst::RoutingInfo& outInfo) override;
  tresult activateBus(Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state) override;
  tresult setActive(TBool state) override;
  tresult setState(IBStream* state) override;
  tresult getState(IBStream* state) override;

  // IAudioProcessor.
  tresult setBusArrangements(Vst::SpeakerArrangement* inputs, int32 numIns, Vst::SpeakerArrangement* outputs,
                             int32 numOuts) override;
  tresult getBusArrangement(Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arr) override;
  tresult canProcessSampleSize(int32 symbolicSampleSize) override;
  uint32 getLatencySamples() override { return 0; }
  tresult setupProcessing(Vst::ProcessSetup& setup) override;
  tresult setProcessing(TBool state) override;
  tresult process(Vst::ProcessData& data) override;
  // Pairs with the release store that process makes after a rendered block; fail sets the value to
  // zero.
  uint32 getTailSamples() override { return tail_samples.load(std::memory_order_acquire); }

  // IProcessContextRequirements.
  uint32 getProcessContextRequirements() override;

  // IEditController.
  tresult setComponentState(IBStream* state) override;
  int32 getParameterCount() override { return kParameterCount; }
  tresult getParameterInfo(int32 paramIndex, Vst::ParameterInfo& info) override;
  tresult getParamStringByValue(Vst::ParamID id, Vst::ParamValue valueNormalized, Vst::String128 string) override;
  tresult getParamValueByString(Vst::ParamID id, Vst::TChar* string, Vst::ParamValue& valueNormalized) override;
  Vst::ParamValue normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue valueNormalized) override;
  Vst::ParamValue plainParamToNormalized(Vst::ParamID id, Vst::ParamValue plainValue) override;
  Vst::ParamValue getParamNormalized(Vst::ParamID id) override;
  // Refuses read-only ids and values outside 0 to 1. Setting the preset id loads that sound and
  // notifies the host.
  tresult setParamNormalized(Vst::ParamID id, Vst::ParamValue value) override;
  tresult setComponentHandler(Vst::IComponentHandler* handler) override;
  IPlugView* createView(FIDString name) override;

  // IMidiMapping.
  tresult getMidiControllerAssignment(int32 busIndex, int16 channel, Vst::CtrlNumber midiControllerNumber,
                                      Vst::ParamID& id) override;

  // INoteExpressionController.
  int32 getNoteExpressionCount(int32 busIndex, int16 channel) override;
  tresult getNoteExpressionInfo(int32 busIndex, int16 channel, int32 noteExpressionIndex,
                                Vst::NoteExpressionTypeInfo& info) override;
  tresult getNoteExpressionStringByValue(int32 busIndex, int16 channel, Vst::NoteExpressionTypeID id,
                                         Vst::NoteExpressionValue valueNormalized, Vst::String128 string) override;
  tresult getNoteExpressionValueByString(int32 busIndex, int16 channel, Vst::NoteExpressionTypeID id,
                                         const Vst::TChar* string, Vst::NoteExpressionValue& valueNormalized) override;

  // Block parts (audio thread).
  bool parameters(Vst::IParameterChanges* changes, int32 frames, bool flush);
  // A false result makes process mark the block invalid; the value is normalized and the frame
  // counts from the start of the block.
  bool controller(uint32_t frame, uint32_t id, double normalized);
  bool events(Vst::IEventList* list, int32 frames);
  bool transport(const Vst::ProcessContext* context, int32 frames);

  // The editor glue's callbacks for this object.
  EditorCallbacks callbacks();
  // Refreshes the attached editor when called on the main thread.
  void refresh_editor();

  // A controller value held until the next block with frames, where process applies it at frame 0.
  struct PendingProxy {
    uint32_t id;
    double value;
  };

  Processor host;
  // Borrowed and null while no editor is attached; the destructor does not release it.
  Editor* editor = nullptr;
  // Starts at one for the reference that create returns.
  std::atomic<uint32_t> refs{1};
  // Holds a reference taken in setComponentHandler and dropped in terminate, in the destructor or
  // when another handler is set.
  Vst::IComponentHandler* handler = nullptr;
  // The same handler's optional second interface, null when the host lacks it, with a reference of
  // its own.
  Vst::IComponentHandler2* handler2 = nullptr;
  Notes notes;
  int32 process_mode = Vst::kRealtime;
  int32 sample_size = Vst::kSample32;
  // These defaults stand until setupProcessing replaces them; activation is refused before that
  // has happened.
  int32 max_block = 512;
  double sample_rate = 48000.0;
  bool initialized = false;
  bool set_up = false;
  // Separate from being active: blocks with frames need both, while a block without frames needs
  // activation alone.
  bool processing = false;
  // The output and event buses start on and the sidechain off, matching the default-active flags
  // getBusInfo reports.
  bool output_active = true;
  bool event_active = true;
  std::atomic<bool> sidechain_active{false};
  // False until a block with a transport context has been seen; until then expected_position means
  // nothing and no jump is reported.
  bool position_known = false;
  bool was_playing = false;
  // Where the next block should begin if the host neither jumps nor changes its play state.
  int64_t expected_position = 0;
  std::atomic<uint32_t> tail_samples{0};
  Programs programs;
  // The last normalized value of each proxy, so a host can read back what it set.
  std::array<double, kProxyCount> proxy_values{};
  std::array<PendingProxy, kProxyCount> pending_proxies{};
  // Entries below this count are waiting; process and fail bring it back to zero.
  uint32_t pending_count = 0;
  // Sized for the largest block setupProcessing accepts and kept in the object, so the audio
  // thread need not allocate. The first two take the rendering while the output bus is off;
  // scratch_silence stands in for silent sidechain channels and must stay zero.
  std::array<float, ZS_MAX_BLOCK_FRAMES> scratch_left{}, scratch_right{}, scratch_silence{};

 private:
  Plugin();
  ~Plugin();
  // Returns the given answer, so process can leave with a single return statement.
  tresult fail(Vst::ProcessData& data, tresult answer);
  void forget_transport();
  void handlers_changed();
};

}  // namespace zendri_synth::formats::vst3
