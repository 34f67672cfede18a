// The compressor's VST3 audio processor: a thin translation of host calls to
// the format core, and the far end of the private message channel with the
// controller.
#pragma once

#include <array>
#include <memory>
#include <span>

#include "compressor/format_core.h"
#include "platform/vst3/plugin_base.h"

namespace zendri::compressor::vst3 {

// The host's calls, the controller's messages and the audio blocks all end at the one core held
// here. The layout is kept beside it because the host chooses the buses before the core is
// prepared, and each block's channel counts are checked against it.
class Processor final : public Steinberg::Vst::AudioEffect {
 public:
  Processor();

  static Steinberg::FUnknown* create(void* context);

  Steinberg::tresult initialize(Steinberg::FUnknown* context) override;
  Steinberg::tresult setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                        Steinberg::Vst::SpeakerArrangement* outputs,
                                        Steinberg::int32 numOuts) override;
  Steinberg::tresult canProcessSampleSize(Steinberg::int32 size) override;
  Steinberg::tresult setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
  Steinberg::tresult setActive(Steinberg::TBool state) override;
  Steinberg::tresult setProcessing(Steinberg::TBool state) override;
  Steinberg::uint32 getLatencySamples() override;
  // The tail is as long as the latency, so both change together.
  Steinberg::uint32 getTailSamples() override { return getLatencySamples(); }
  Steinberg::tresult process(Steinberg::Vst::ProcessData& data) override;
  Steinberg::tresult setState(Steinberg::IBStream* state) override;
  Steinberg::tresult getState(Steinberg::IBStream* state) override;
  Steinberg::tresult notify(Steinberg::Vst::IMessage* message) override;

  format::Core& core() { return *core_; }
  const format::Layout& layout() const { return layout_; }
  // The parameter events of the last block, as handed to the core.
  std::span<const Event> last_events() const { return {events_.data(), event_count_}; }

 private:
  void silence(Steinberg::Vst::ProcessData& data) noexcept;
  // Being noexcept, it reports failure through its result; an exception that left it would end the
  // process.
  Steinberg::tresult process_block(Steinberg::Vst::ProcessData& data) noexcept;
  Steinberg::tresult program(Steinberg::Vst::IMessage* message);
  Steinberg::tresult command(Steinberg::Vst::IMessage* message);
  int execute(const editor::Command& c, Steinberg::Vst::IAttributeList* attributes);
  void latency_notice(double lookahead_ms, const RuntimeSnapshot& before);

  std::unique_ptr<format::Core> core_;
  // Written by setBusArrangements() and given to the core in setupProcessing().
  format::Layout layout_;
  // Fixed storage, so that collecting events allocates nothing during a block. Only the first
  // event_count_ entries belong to the last block; those after them may be left from earlier ones.
  std::array<Event, kMaxEvents> events_{};
  std::size_t event_count_ = 0;
};

}  // namespace zendri::compressor::vst3
