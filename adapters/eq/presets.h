// The EQ plug-in's preset catalogue: the runtime's factory presets, then the
// user's personal preset files, each with its name and a way to load it into
// the running EQ through the runtime's command path.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/eq/runtime.h"
#include "eq/runtime/state.h"

namespace zendri::eq::adapter::presets {

struct Entry {
    std::string name;
    std::string load;  // factory: the load key; personal: the file's full path
    uint32_t index = 0;
    bool factory = false;
};

struct Catalog {
    std::vector<Entry> entries;
    std::string folder;
    bool exists = false;
};

struct File {
    int32_t status = 0;
    state::Bytes bytes;
    state::Preset preset;
    std::string message;
};

struct Load {
    int32_t status = ZEQ_STATUS_INVALID;
    state::Preset preset;
    std::string message;
};

inline constexpr uint32_t kMaxFactory = 64;
inline constexpr uint32_t kMaxVisited = 4096;
inline constexpr uint32_t kMaxInspected = 1024;
inline constexpr uint32_t kMaxAccepted = 256;

std::string key(const std::array<uint8_t, 16>& identity);
std::string refused(int32_t status);
File inspect(const std::string& path);
Catalog read(const ZEQ_Api* table, bool include_files);
Load factory(Runtime& runtime, const std::string& key);
Load file(Runtime& runtime, const char* path);

}  // namespace zendri::eq::adapter::presets
