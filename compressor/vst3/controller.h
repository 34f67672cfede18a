// The compressor's VST3 edit controller: the host's parameters and preset
// list, and the editor's endpoint, which forwards each editor command to the
// processor and keeps the frames it answers with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compressor/endpoint.h"
#include "compressor/format_core.h"
#include "platform/vst3/plugin_base.h"

namespace zendri::compressor::vst3 {

// One catalogue parameter as the host sees it.
class CatalogueParameter final : public Steinberg::Vst::Parameter {
 public:
  explicit CatalogueParameter(const Descriptor& d);
  compressor::Parameter id() const { return id_; }

  void toString(Steinberg::Vst::ParamValue normalized, Steinberg::Vst::String128 string) const override;
  bool fromString(const Steinberg::Vst::TChar* string, Steinberg::Vst::ParamValue& normalized) const override;
  Steinberg::Vst::ParamValue toPlain(Steinberg::Vst::ParamValue normalized) const override;
  Steinberg::Vst::ParamValue toNormalized(Steinberg::Vst::ParamValue plain) const override;

 private:
  compressor::Parameter id_;
};

// How long an edit waits for the processor's confirmation before the
// controller stops waiting and takes the processor's latest frame as it is.
inline constexpr std::uint64_t kReceiptLimitNs = 3'000'000'000;

class Controller final : public Steinberg::Vst::EditController, public editor::Endpoint {
 public:
  struct Completion {
    Controller* controller;
  };

  Controller();
  ~Controller() override;

  static Steinberg::FUnknown* create(void* context);

  Steinberg::tresult initialize(Steinberg::FUnknown* context) override;
  Steinberg::tresult setComponentState(Steinberg::IBStream* state) override;
  Steinberg::tresult setParamNormalized(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value) override;
  Steinberg::tresult notify(Steinberg::Vst::IMessage* message) override;
  Steinberg::IPlugView* createView(Steinberg::FIDString name) override;

  int send(const editor::Command& command) override;
  bool read(editor::Frame& frame) override;
  void await_receipt();

  const std::vector<format::HostPreset>& presets() const { return presets_; }
  bool awaiting_receipt() const { return awaiting_receipt_; }
  const editor::Frame& frame() const { return frame_; }
  void set_receipt_limit(std::uint64_t ns) { receipt_limit_ns_ = ns; }

 private:
  Steinberg::tresult program_change(Steinberg::Vst::ParamValue value);
  Steinberg::tresult frame_message(Steinberg::Vst::IMessage* message);
  int file_command(const editor::Command& command);
  int send_message(const editor::Command& command, const std::vector<std::uint8_t>* sound);
  void resynchronise();
  void mirror(const Values& values);

  std::shared_ptr<Completion> completion_;
  bool poll_scheduled_ = false;
  editor::Frame frame_;
  std::vector<std::uint8_t> sound_bytes_;  // the ZCMP bytes of the latest frame's sound
  bool frame_received_ = false;
  bool awaiting_receipt_ = false;
  std::uint64_t awaiting_since_ = 0;
  std::uint64_t receipt_limit_ns_ = kReceiptLimitNs;
  bool restart_requested_ = false;
  Values sound_before_edit_ = defaults();
  std::vector<format::HostPreset> presets_;
};

}  // namespace zendri::compressor::vst3
