// The host glue the UI controller's and the views' tests share.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "synth/editor/editor_api.h"
#include "synth/editor/catalog.h"
#include "synth/editor/ui_controller.h"

namespace zendri_synth::ui::test {

// The host glue, headless: it keeps the sound and its serial, records every
// command, and can hold back adopting a sound or fail a command kind. With a
// bridge it forwards sounds and patterns to the live runtime.
struct FakeHost {
  zendri_synth::ui::Blob sound;
  uint64_t serial = 1;
  uint64_t next_serial = 1;
  bool adopt_later = false;
  zendri_synth::ui::Blob waiting;
  uint64_t waiting_serial = 0;
  uint32_t fail_kind = 0xFFFFFFFF;
  uint32_t fail_status = 10;
  const char* failure_text = nullptr;
  uint32_t flag_bits = 0;
  std::vector<ZS_UIHostCommand> commands;
  std::vector<std::pair<zendri_synth::ui::Blob, zendri_synth::ui::Blob>> undo_steps;
  std::vector<zendri_synth::ui::Blob> loads;
  ZS_Editor* bridge = nullptr;
  // Host code run inside each command after it is recorded.
  std::function<void(const ZS_UIHostCommand&)> on_command;

  FakeHost() : sound(zendri_synth::ui::factory_blob(0)) {}

  ZS_UIHost record() {
    ZS_UIHost h{};
    h.size = sizeof(ZS_UIHost);
    h.version = 2;
    h.context = this;
    h.patch = [](void* c, uint8_t* buffer, uint64_t capacity, uint64_t* size, uint64_t* serial) -> uint32_t {
      auto& self = *static_cast<FakeHost*>(c);
      *size = self.sound.size();
      *serial = self.serial;
      if (self.sound.size() > capacity) return 4;
      std::memcpy(buffer, self.sound.data(), self.sound.size());
      return 0;
    };
    h.command = [](void* c, const ZS_UIHostCommand* command, uint64_t* result) -> uint32_t {
      return static_cast<FakeHost*>(c)->apply(*command, *result);
    };
    h.flags = [](void* c) -> uint32_t { return static_cast<FakeHost*>(c)->flag_bits; };
    h.message = [](void* c, char* buffer, uint64_t capacity) {
      auto& self = *static_cast<FakeHost*>(c);
      if (self.failure_text != nullptr) std::snprintf(buffer, capacity, "%s", self.failure_text);
    };
    return h;
  }

  uint32_t apply(const ZS_UIHostCommand& c, uint64_t& result) {
    commands.push_back(c);
    if (on_command) on_command(c);
    if (c.kind == fail_kind) return fail_status;
    switch (c.kind) {
      case 3: {
        const zendri_synth::ui::Blob blob(c.data, c.data + c.data_size);
        loads.push_back(blob);
        uint64_t generation = ++next_serial;
        if (bridge != nullptr && zs_editor_patch(bridge, blob.data(), blob.size(), &generation) != 0) return 10;
        result = generation;
        if (adopt_later) {
          waiting = blob;
          waiting_serial = generation;
        } else {
          sound = blob;
          serial = generation;
        }
        return 0;
      }
      case 4: {
        if (bridge == nullptr) {
          // Without a runtime the pattern is adopted at once, into the sound.
          ZS_EditorPatch form = zendri_synth::ui::decode(sound);
          std::memcpy(form.steps, c.data, sizeof form.steps);
          sound = zendri_synth::ui::encode(sound, form);
          result = 1000 + commands.size();
          return 0;
        }
        ZS_RuntimePattern pattern;
        std::memcpy(&pattern, c.data, sizeof pattern);
        return zs_editor_pattern(bridge, &pattern, c.tag, &result);
      }
      case 1: {
        // A value edit changes the host's sound in place.
        ZS_EditorPatch form = zendri_synth::ui::decode(sound);
        form.values[zendri_synth::parameter_row(c.index)] = c.value;
        sound = zendri_synth::ui::encode(sound, form);
        return 0;
      }
      case 5:
        undo_steps.emplace_back(zendri_synth::ui::Blob(c.data, c.data + c.data_size), zendri_synth::ui::Blob(c.previous, c.previous + c.previous_size));
        return 0;
      case 6:
        if (undo_steps.empty()) return 1;
        sound = undo_steps.back().second;
        serial = ++next_serial;
        return 0;
      default:
        return 0;
    }
  }
  void adopt() {
    sound = waiting;
    serial = waiting_serial;
  }
  std::vector<uint32_t> kinds() const {
    std::vector<uint32_t> out;
    for (const auto& c : commands) out.push_back(c.kind);
    return out;
  }
};

}  // namespace zendri_synth::ui::test
