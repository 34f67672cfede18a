/*
 * Lists the EQ's presets and turns a chosen one into a command for the runtime. read builds the
 * catalogue from the factory table and then from a bounded walk of the personal folder; an entry's
 * load string is what factory (identity digits) or file (a path) later takes. Both loads decode
 * the preset first, dispatch under an epoch read just before, and end in record_load, which either
 * fills in a refusal or registers the pending transaction. Nothing is cached, so every call
 * decodes again.
 */
#include "adapters/eq/presets.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace zendri::eq::adapter::presets {
namespace {

namespace fs = std::filesystem;

// The factory presets the runtime reports, each decoded; fn(i, preset)
// returns true to stop.
template <typename F>
void each_factory(const ZEQ_Api* table, F&& fn) {
    // With no table, or a refused info call, fn is never called: read then lists no factory
    // entries and factory reports the key as not found.
    if (!table) return;
    ZEQ_Info info{};
    info.size = sizeof info;
    info.version = 1;
    if (table->info(&info) != ZEQ_STATUS_APPLIED) return;
    auto buffer = std::make_unique<uint8_t[]>(state::kMaxContainer);
    const uint32_t count = std::min(info.factory_preset_count, kMaxFactory);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        // A preset that cannot be fetched or decoded is skipped without renumbering: if 1 fails,
        // fn sees 0 and then 2. i must stay the runtime's own index, because factory sends it back
        // as the command's argument.
        if (table->factory(i, buffer.get(), state::kMaxContainer, &size) != ZEQ_STATUS_APPLIED ||
            size > state::kMaxContainer)
            continue;
        state::Preset preset;
        if (state::decode(std::span<const uint8_t>(buffer.get(), size), preset) != 0) continue;
        if (fn(i, preset)) return;
    }
}

bool byte_less(const std::string& a, const std::string& b) {
    // Bytes compare as unsigned whatever the sign of plain char: "B" (0x42) sorts before "b"
    // (0x62), and bytes from 0x80 up sort after ASCII.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

std::vector<std::string> collect(const fs::path& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    uint32_t visited = 0;
    // Folders and unrelated files count towards kMaxVisited too, so a huge tree ends the walk even
    // if it holds few presets. An error, such as a missing folder, also ends it and keeps the
    // paths found so far.
    for (; !error && it != fs::recursive_directory_iterator() && visited < kMaxVisited; it.increment(error)) {
        ++visited;
        // Kept apart from error, which the loop condition tests, so one unreadable entry is
        // skipped rather than ending the walk.
        std::error_code status_error;
        const fs::file_status status = it->status(status_error);  // follows a link to its file
        if (status_error || !fs::is_regular_file(status)) continue;
        std::string extension = it->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        if (extension == ".zeqp") paths.push_back(it->path().string());
    }
    return paths;
}

// load.preset must be filled in before this call, since the pending record takes its own copy of
// that sound. A refusal leaves the runtime's pending record as it was.
void record_load(Runtime& runtime, Load& load, ZEQ_Status status, const ZEQ_Receipt& receipt, uint64_t epoch) {
    if (status > ZEQ_STATUS_QUEUED) {
        load.status = int32_t(status);
        load.message = refused(load.status);
        return;
    }
    // A load that went into a held host state has no transaction of its
    // own: that state's send is the restore to follow.
    if (receipt.transaction != 0)
        runtime.set_pending({receipt.transaction, epoch, std::make_shared<const Sound>(load.preset.sound.sound)});
    load.status = int32_t(status);
}

}  // namespace

std::string key(const std::array<uint8_t, 16>& identity) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : identity) {
        // High half first: 0xAB gives "ab", so 16 bytes make 32 lower-case digits. factory
        // compares this text exactly, so a key in capitals does not match.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string refused(int32_t status) {
    // Meant for failures only: 0 would also fall to the default text, so callers test for success
    // first.
    switch (status) {
        case 2: return "This file is not a Zendri EQ preset, or it is damaged.";
        case 4: return "Zendri EQ has too many changes waiting. The preset was not loaded; try again.";
        case 5:
            return "Zendri EQ is busy with another edit or load (in its window or from the host). The preset was "
                   "not loaded; try again.";
        case 6: return "Zendri EQ's state changed during the load. The preset was not loaded; try again.";
        case 8: return "This preset was saved by a newer Zendri EQ.";
        case 10: return "Zendri EQ could not read the preset file (missing or not readable).";
        default: return "Zendri EQ could not load the preset (status " + std::to_string(status) + ").";
    }
}

// Needs no runtime, so read can use it just to list a file. decode runs only after a successful
// read, and the bytes stay beside the decoded preset because file dispatches them without reading
// the path again.
File inspect(const std::string& path) {
    File f;
    if (const uint32_t status = state::read_file(path, f.bytes)) {
        f.status = int32_t(status);
    } else if (const uint32_t decoded = state::decode(f.bytes, f.preset)) {
        f.status = int32_t(decoded);
    }
    if (f.status != 0) f.message = refused(f.status);
    return f;
}

Catalog read(const ZEQ_Api* table, bool include_files) {
    Catalog catalog;
    each_factory(table, [&](uint32_t i, const state::Preset& preset) {
        catalog.entries.push_back(Entry{preset.name, key(preset.identity), i, true});
        return false;
    });
    catalog.folder = state::personal_preset_directory().string();
    if (catalog.folder.empty()) return catalog;
    std::error_code error;
    catalog.exists = fs::is_directory(catalog.folder, error);
    if (!include_files || !catalog.exists) return catalog;
    std::vector<std::string> paths = collect(catalog.folder);
    // Directory order is unspecified; sorting before the limits below makes them cut the same
    // files each time, provided the walk itself was not cut short.
    std::sort(paths.begin(), paths.end(), byte_less);
    uint32_t inspected = 0, accepted = 0;
    for (const std::string& path : paths) {
        // Damaged files use up only the first limit, good ones both: the loop stops after 256 good
        // files, or after 1024 tried. Factory entries count towards neither.
        if (inspected == kMaxInspected || accepted == kMaxAccepted) break;
        ++inspected;
        File f = inspect(path);
        if (f.status != 0) continue;
        catalog.entries.push_back(Entry{f.preset.name, path, 0, false});
        ++accepted;
    }
    return catalog;
}

Load factory(Runtime& runtime, const std::string& wanted) {
    Load load;
    bool found = false;
    each_factory(runtime.api, [&](uint32_t i, const state::Preset& preset) {
        if (key(preset.identity) != wanted) return false;
        found = true;
        load.preset = preset;
        // Read once, so the command and the pending record name the same epoch.
        const uint64_t epoch = runtime.current_epoch();
        ZEQ_Command command{};
        command.size = sizeof command;
        command.version = 1;
        command.kind = 16;
        command.origin = ZEQ_ORIGIN_HOST_CONTROL;
        command.epoch = epoch;
        command.generation = ZEQ_ANY_GENERATION;
        command.argument = i;
        ZEQ_Receipt receipt{};
        receipt.size = sizeof receipt;
        record_load(runtime, load, runtime.dispatch(&command, &receipt), receipt, epoch);
        return true;
    });
    if (!found) {
        // Set directly because refused words this status as a preset from a newer version. found
        // is tracked separately, so a matching preset whose dispatch was refused keeps that
        // refusal.
        load.status = ZEQ_STATUS_UNAVAILABLE;
        load.message = "Zendri EQ has no factory preset with this load key.";
    }
    return load;
}

Load file(Runtime& runtime, const char* path) {
    Load load;
    if (!path || !*path) {
        // The status keeps Load's default, ZEQ_STATUS_INVALID.
        load.message = "A Zendri EQ preset file needs its path.";
        return load;
    }
    File f = inspect(path);
    if (f.status != 0) {
        load.status = f.status;
        load.message = f.message;
        return load;
    }
    load.preset = f.preset;
    const uint64_t epoch = runtime.current_epoch();
    ZEQ_Receipt receipt{};
    receipt.size = sizeof receipt;
    const ZEQ_Status status = runtime.preset_dispatch(f.bytes.data(), uint32_t(f.bytes.size()), epoch, &receipt);
    record_load(runtime, load, status, receipt, epoch);
    return load;
}

}  // namespace zendri::eq::adapter::presets
