// The timer a plug-in view registers with the host's run loop so that the UI
// layer's events and timers run: a host that is not a Qt application never
// runs Qt's loop itself. Shared by every plug-in view built on the UI layer.
#pragma once

#include "platform/ui/run_loop.h"
#include "platform/vst3/interfaces.h"

// Qt last: its `slots` keyword would otherwise clash with our names.
#include <QCoreApplication>

namespace zendri::vst3 {

class UiPump final : public Steinberg::Linux::ITimerHandler {
 public:
  Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override {
    if (obj == nullptr) return Steinberg::kInvalidArgument;
    if (Steinberg::uid_equal(iid, Steinberg::Linux::ITimerHandler::iid) ||
        Steinberg::uid_equal(iid, Steinberg::FUnknown::iid)) {
      addRef();
      *obj = static_cast<Steinberg::Linux::ITimerHandler*>(this);
      return Steinberg::kResultOk;
    }
    *obj = nullptr;
    return Steinberg::kNoInterface;
  }
  Steinberg::uint32 addRef() override { return refs_.add(); }
  Steinberg::uint32 release() override { return refs_.release(this); }
  void onTimer() override {
    QCoreApplication::processEvents();
    ui::RunLoop::main().runDue();
  }

 private:
  Steinberg::RefCount refs_;
};

// A pump registered with the run loop of a view's frame for as long as it
// runs; none when the frame offers no run loop or the loop refuses the timer.
class UiPumpTimer {
 public:
  UiPumpTimer() = default;
  UiPumpTimer(const UiPumpTimer&) = delete;
  UiPumpTimer& operator=(const UiPumpTimer&) = delete;
  ~UiPumpTimer() { stop(); }

  void start(Steinberg::FUnknown* frame) {
    stop();
    run_loop_ = Steinberg::query<Steinberg::Linux::IRunLoop>(frame);
    if (!run_loop_) return;
    pump_ = Steinberg::IPtr<UiPump>(new UiPump(), false);
    if (run_loop_->registerTimer(pump_.get(), 10) != Steinberg::kResultOk) pump_.reset();
  }
  void stop() {
    if (run_loop_ && pump_) run_loop_->unregisterTimer(pump_.get());
    pump_.reset();
    run_loop_.reset();
  }

 private:
  Steinberg::IPtr<Steinberg::Linux::IRunLoop> run_loop_;
  Steinberg::IPtr<UiPump> pump_;
};

}  // namespace zendri::vst3
