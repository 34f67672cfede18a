// The deliverable as its clients see it: loaded by path, entries bound by
// name, attached to a runtime of the runtime library it links.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "synth/editor/bridge_test_support.h"

namespace {

// Owns the loaded library for one test. RTLD_NOW makes unresolved functions fail at loading, and
// RTLD_LOCAL keeps the library's names out of the global scope. The handle is null after a failed
// load, so a test checks it before binding.
struct Library {
  Library() { handle = dlopen(ZENDRI_SYNTH_EDITOR_LIBRARY, RTLD_NOW | RTLD_LOCAL); }
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  template <typename F>
  F bind(const char* name) {
    // Gives null for an unknown name. A search through a handle also covers the libraries it
    // depends on, which is how the runtime's entry is found.
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  void* handle = nullptr;
};

// Lists the defined dynamic symbols by running nm and demangling its output. The set is empty if
// the pipe cannot be opened or nothing is printed.
std::set<std::string> exported_names() {
  std::set<std::string> names;
  const std::string command = std::string("nm -D --defined-only ") + ZENDRI_SYNTH_EDITOR_LIBRARY + " | c++filt";
  FILE* pipe = popen(command.c_str(), "r");
  char line[512];
  while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) {
    std::string text = line;
    // A line holds address, type and name, so the name starts after the second space. Later spaces
    // stay, as in "typeinfo for".
    text = text.substr(text.find(' ', text.find(' ') + 1) + 1);
    text.erase(text.find_last_not_of("\n") + 1);
    // Cutting at the parenthesis drops C++ parameter lists, so overloads count as one name.
    names.insert(text.substr(0, text.find('(')));
  }
  if (pipe != nullptr) pclose(pipe);
  return names;
}

TEST(SynthEditorLibrary, ExportsOnlyItsEntries) {
  const std::set<std::string> names = exported_names();
  // An empty set would let the loop below pass without checking anything.
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    // rfind with position 0 matches only at the start, so these are prefix tests.
    const bool ours = name.rfind("zs_editor_", 0) == 0 || name.rfind("zs_ui_", 0) == 0 ||
                      name.rfind("zs_view_", 0) == 0 || name.rfind("zs_v1_", 0) == 0 ||
                      name.rfind("zendri_synth::state::", 0) == 0 || name.rfind("zendri_synth::ui::", 0) == 0 ||
                      name.rfind("typeinfo for zendri_synth::ui::", 0) == 0 ||
                      name.rfind("typeinfo name for zendri_synth::ui::", 0) == 0;
    EXPECT_TRUE(ours) << name;
  }
  // The loop above rejects unexpected names; this list catches expected ones that have
  // disappeared.
  for (const char* name :
       {"zs_v1_parameters", "zs_v1_parameter", "zs_v1_validate_parameter", "zs_v1_to_normalized",
        "zs_v1_from_normalized", "zs_v1_format_parameter", "zs_v1_validate_events", "zs_v1_validate_transport",
        "zs_v1_controller_value", "zs_v1_canonicalize_event", "zs_v1_beat_at", "zs_ui_create", "zs_ui_variation",
        "zs_editor_standalone", "zs_editor_decode", "zs_view_create", "zs_view_destroy",
        "zs_view_section", "zs_view_live_handles", "zendri_synth::state::init_patch",
        "zendri_synth::state::set_parameter", "zendri_synth::state::parameter_value",
        "zendri_synth::state::validate_patch", "zendri_synth::state::validate_link",
        "zendri_synth::state::validate_device", "zendri_synth::state::encode_patch",
        "zendri_synth::state::decode_patch", "zendri_synth::state::encode_device",
        "zendri_synth::state::decode_device", "zendri_synth::ui::factory_sounds",
        "typeinfo for zendri_synth::ui::Failure"})
    EXPECT_EQ(names.count(name), 1u) << name;
}

// Plays one note through entries bound by name, then silences it with a panic, checking what the
// poll and the readback report on the way.
TEST(SynthEditorLibrary, EngineBindsTheBridgeByName) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto abi = lib.bind<const ZS_EditorAbi* (*)()>("zs_editor_abi");
  // Taking the type from the header's declaration keeps the bound pointer and the entry's
  // signature in agreement.
  auto attach = lib.bind<decltype(&zs_editor_attach)>("zs_editor_attach");
  auto destroy = lib.bind<decltype(&zs_editor_destroy)>("zs_editor_destroy");
  auto process = lib.bind<decltype(&zs_editor_process)>("zs_editor_process");
  auto send = lib.bind<decltype(&zs_editor_send)>("zs_editor_send");
  auto panic = lib.bind<decltype(&zs_editor_panic)>("zs_editor_panic");
  auto poll = lib.bind<decltype(&zs_editor_poll)>("zs_editor_poll");
  // The runtime comes from the runtime library the editor library links.
  auto runtime_api = lib.bind<decltype(&zs_runtime_get_api)>("zs_runtime_get_api");
  ASSERT_TRUE(abi && attach && destroy && process && send && panic && poll && runtime_api);
  EXPECT_EQ(abi()->poll_size, sizeof(ZS_EditorPoll));
  const ZS_RuntimeApi* table = runtime_api(1);
  ZS_RuntimeBank* bank = nullptr;
  ZS_Runtime* runtime = nullptr;
  ASSERT_EQ(table->create_bank(&bank), 0u);
  ASSERT_EQ(table->create(bank, "11111111-2222-4333-8444-555555555555", &runtime), 0u);
  // The runtime is used long after this, so it must outlive the caller's hold on its bank.
  table->destroy_bank(bank);
  const ZS_RuntimeConfig config = {sizeof config, 128, 4, 0, 44100.0, {}};
  ASSERT_EQ(table->activate(runtime, &config), 0u);
  ZS_Editor* bridge = nullptr;
  ASSERT_EQ(attach(table, runtime, &bridge), 0u);
  const ZS_Event on = zendri_synth::editor::test::note_event(ZS_EVENT_NOTE_ON, 64, 1.0);
  uint64_t serial = 0;
  ASSERT_EQ(send(bridge, &on, 1, &serial), 0u);
  std::vector<float> left(128), right(128);
  const ZS_RuntimeBlock block = zendri_synth::editor::test::make_block(128, left.data(), right.data());
  ZS_RuntimeReadback readback{};
  // The sent event takes effect in process, so blocks must run before the poll can show its serial
  // as consumed.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(process(bridge, &block, &readback), 0u);
  ZS_EditorPoll copy;
  ASSERT_EQ(poll(bridge, &copy), 0u);
  EXPECT_EQ(copy.consumed_serial, serial);
  EXPECT_EQ(readback.held_notes, 1u);
  panic(bridge);
  // The panic is likewise given two blocks to take effect before the held notes are counted.
  ASSERT_EQ(process(bridge, &block, &readback), 0u);
  ASSERT_EQ(process(bridge, &block, &readback), 0u);
  EXPECT_EQ(readback.held_notes, 0u);
  // The bridge goes before the runtime it is attached to, and the library is closed last, when lib
  // leaves scope.
  destroy(bridge);
  table->destroy(runtime);
}

}  // namespace
