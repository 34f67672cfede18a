// Feeds arbitrary bytes to everything the compressor's VST3 halves read from
// outside: the host's state stream (processor and controller), a personal
// preset's bytes in a program message, an editor command and an editor frame.
// Whatever the processor accepts must come back from getState as a valid
// sound. The processor never opens a path it reads here.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compressor/editor/main_queue.h"
#include "platform/ui/run_loop.h"
#include "compressor/vst3/common.h"
#include "compressor/vst3/controller.h"
#include "compressor/vst3/processor.h"
#include "tests/support/vst3_test_host.h"

namespace {

using namespace zendri::compressor;
using namespace zendri::compressor::vst3;
using namespace zendri::test::vst3_host;

IPtr<IMessage> message(const char* id) {
  IPtr<IMessage> m(static_cast<IMessage*>(zendri::vst3::Message::create()), false);
  m->setMessageID(id);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host host;
  static const bool manual = (zendri::ui::RunLoop::main().useManualClock(), true);
  (void)manual;
  Processor* processor = new Processor();
  Controller* controller = new Controller();
  Connection to_controller(controller), to_processor(processor);
  processor->initialize(&host);
  controller->initialize(&host);
  processor->connect(&to_controller);
  controller->connect(&to_processor);

  std::vector<std::uint8_t> bytes(data, data + size);
  zendri::vst3::MemoryStream state(bytes);
  if (processor->setState(&state) == kResultOk) {
    zendri::vst3::MemoryStream out;
    if (processor->getState(&out) != kResultOk) std::abort();
    SoundState s;
    if (decode_state(out.bytes(), s) != 0) std::abort();
  }
  zendri::vst3::MemoryStream again(bytes);
  controller->setComponentState(&again);

  IPtr<IMessage> program = message(kProgramMessage);
  program->getAttributes()->setInt("factory", -1);
  program->getAttributes()->setBinary("preset", bytes.data(), static_cast<uint32>(bytes.size()));
  processor->notify(program.get());

  if (size >= sizeof(editor::Command)) {
    IPtr<IMessage> command = message(kCommandMessage);
    command->getAttributes()->setBinary("command", data, sizeof(editor::Command));
    command->getAttributes()->setBinary("sound", data + sizeof(editor::Command),
                                        static_cast<uint32>(size - sizeof(editor::Command)));
    processor->notify(command.get());
  }
  if (size >= sizeof(editor::Frame)) {
    IPtr<IMessage> frame = message(kFrameMessage);
    frame->getAttributes()->setBinary("frame", data, sizeof(editor::Frame));
    controller->notify(frame.get());
  }

  processor->terminate();
  controller->terminate();
  processor->release();
  controller->release();
  zendri::ui::RunLoop::main().advance(1);  // the delayed receipt polls
  return 0;
}
