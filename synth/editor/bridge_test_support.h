// A live runtime from the linked runtime library with a bridge attached, and
// builders of the editor's events, shared by the editor's tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "synth/editor/editor_api.h"

namespace zendri_synth::editor::test {

// The frame, note flag and remaining address fields stay 0. A later frame, another source key or a
// set flag makes zs_editor_send refuse the batch.
inline ZS_Event note_event(uint32_t kind, uint32_t note, double velocity = 0.8) {
  ZS_Event e{};
  e.size = sizeof(ZS_Event);
  e.kind = kind;
  e.note.address = {ZS_EDITOR_SOURCE_KEY, 0, 0, 0, note, 0};
  e.note.velocity = velocity;
  return e;
}

// Origin and frame stay 0, as the editor's own edits must have them.
inline ZS_Event parameter_event(uint32_t id, double value) {
  ZS_Event e{};
  e.size = sizeof(ZS_Event);
  e.kind = ZS_EVENT_PARAMETER;
  e.parameter.parameter_id = id;
  e.parameter.value = value;
  return e;
}

inline ZS_RuntimeBlock make_block(uint32_t frames, float* left, float* right) {
  ZS_RuntimeBlock b{};
  b.size = sizeof(ZS_RuntimeBlock);
  b.frames = frames;
  b.left = left;
  b.right = right;
  return b;
}

// Members are public so that tests can call the runtime and the bridge directly.
class LiveRuntime {
 public:
  explicit LiveRuntime(uint32_t frames = 256, uint32_t voices = 8) : left(8192), right(8192) {
    table = zs_runtime_get_api(1);
    ZS_RuntimeBank* bank = nullptr;
    EXPECT_EQ(table->create_bank(&bank), 0u);
    EXPECT_EQ(table->create(bank, "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b", &runtime), 0u);
    // The bank is needed only to create the runtime and is released before activation.
    table->destroy_bank(bank);
    const ZS_RuntimeConfig config = {sizeof(ZS_RuntimeConfig), frames, voices, 0, 48000.0, {}};
    EXPECT_EQ(table->activate(runtime, &config), 0u);
    EXPECT_EQ(zs_editor_attach(table, runtime, &bridge), 0u);
  }
  // The bridge goes first because it was attached to this runtime.
  ~LiveRuntime() {
    zs_editor_destroy(bridge);
    table->destroy(runtime);
  }

  // The block borrows the member buffers and the caller's events. Frames must not exceed 8192, the
  // buffers' length.
  ZS_RuntimeBlock block(uint32_t frames, const ZS_Event* events = nullptr, uint32_t count = 0) {
    ZS_RuntimeBlock b = make_block(frames, left.data(), right.data());
    b.events = events;
    b.event_count = count;
    return b;
  }
  // Defaults to 256 whatever frame count the constructor was given.
  uint32_t run(uint32_t frames = 256) {
    const ZS_RuntimeBlock b = block(frames);
    return zs_editor_process(bridge, &b, &readback);
  }

  const ZS_RuntimeApi* table = nullptr;
  ZS_Runtime* runtime = nullptr;
  ZS_Editor* bridge = nullptr;
  ZS_RuntimeReadback readback{};
  std::vector<float> left, right;
};

}  // namespace zendri_synth::editor::test
