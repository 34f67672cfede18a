// The steering record of the control test plug-in, shared by the plug-in
// and its tests (which reach it with dlsym "fixture_control").
#pragma once

#include <cstdint>

extern "C" {

struct ControlFixture {
    // Extra-control table.
    std::uint32_t table_size = 40, table_version = 1;
    struct Answer {
        std::uint32_t status, needed;
    } answers[4]{};
    std::uint32_t answer_count = 0;  // then the text is written
    char text[32768]{};
    std::uint32_t text_length = 0;  // bytes written, may hold zeros
    std::uint32_t describe_calls = 0;
    std::uint32_t capacities[8]{};
    std::uint32_t apply_status = 0, error_status = 0;
    char error[64]{};
    std::uint32_t error_calls = 0;
    char last_json[256]{};
    std::uint32_t main_thread_calls = 0;
    // EQ table.
    std::uint32_t eq_size = 128, eq_version = 1;
    bool eq_null_spectrum = false;
    std::int64_t command_status = -1;  // -1: the runtime's
    std::int64_t receipt_status = -1;  // -1: the runtime's; a receipt left waiting
    std::uint32_t command_calls = 0, receipt_calls = 0, resets = 0, flushes = 0;
    std::uint32_t last_count = 0, last_origin = 9, last_kind = 0;
    std::int64_t state_length = -1;  // -1: the runtime's state
    // Preset loading (test.control).
    bool load_result = true;
    std::uint32_t load_kind = 9;
    char load_location[512]{};
    bool load_key_null = false;
    // Preset discovery: provider "files" declares `extension` (null when
    // empty), `folder` and `file` when set, and the plug-in location; files
    // whose name starts with "bad" report an error. Provider "broken" fails
    // to start when `second_fails`.
    char extension[16]{};
    char folder[512]{};
    char file[512]{};
    bool second_fails = false;
    std::uint32_t destroyed = 0;
    // Locations "files" declares again from inside each metadata call.
    std::uint32_t late_locations = 0;
    // More from "files": plug-in locations declared in init, creators
    // ("c") added to every preset after its own, and the plug-in preset's
    // description made this many bytes long (0: its own).
    std::uint32_t init_locations = 0;
    std::uint64_t extra_creators = 0;
    std::uint32_t description_bytes = 0;
    // Times "files" declares `folder` again in init.
    std::uint32_t folder_repeats = 0;
    // Providers the factory lists after "broken", each another "files".
    std::uint32_t extra_providers = 0;
    // The length of the error text "files" gives for a "bad" file (0: "broken").
    std::uint32_t error_bytes = 0;
    // The name of "broken" made this many bytes long (0: "Broken"), and the
    // name of the providers after it (empty: "Files").
    std::uint32_t broken_name_bytes = 0;
    char extra_name[16]{};
};
}
