// The one seam into the processor for tests: the control side inside the
// runtime, as a host state cutting a sound change short is, so that a block
// meanwhile is refused, or a host state given meanwhile is held, at a moment
// the test decides; and a processor whose hold, asked by the test's thread
// whether the held state has landed, gets the answer and then runs
// `meanwhile` once, as an audio thread may between that answer and the
// caller's next step.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "adapters/synth/processor.h"

namespace zendri_synth::formats {

struct ProcessorTestSeam {
  static void hold_runtime(Processor& p) { p.runtime_gate_.store(Processor::kGateControl); }
  static void free_runtime(Processor& p) { p.runtime_gate_.store(Processor::kGateFree); }

  class AfterLandedAsked : public Processor {
   public:
    std::function<void()> meanwhile;

   private:
    using Progress = zendri::plugin_io::HostStateTarget::Progress;
    Progress progress() override {
      const Progress answer = Processor::progress();
      if (meanwhile && std::this_thread::get_id() == owner_) std::exchange(meanwhile, nullptr)();
      return answer;
    }
    const std::thread::id owner_ = std::this_thread::get_id();
  };
};

}  // namespace zendri_synth::formats
