// The most the engine takes from a hosted plug-in, in process or in a
// sandbox worker. Every number a plug-in reports is checked here before it
// sizes or indexes anything; a value past its limit takes that node offline
// (never the engine). One check per kind of value, used by every place that
// takes one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "engine/graph/delay_line.h"
#include "engine/graph/hand_over_probe.h"
#include "engine/timeline/rate_limit.h"

namespace zendri::plugin_limits {

// Latency: what the engine's delay compensation follows.
inline constexpr std::uint64_t kMaxLatencyFrames = 16384;
// Tail: one minute at the highest rate the engine runs at (46,080,000
// frames; over 17 minutes at 44.1 kHz). A render plays every plug-in's
// finite tail to its end, so a longer one would size it to hours; no real
// effect rings that long, and one that never ends reports an infinite tail
// (the formats' own marker), not a number. Well below what a 32-bit report
// can say, so a report can exceed it.
inline constexpr std::uint64_t kMaxTailSeconds = 60;
inline constexpr std::uint64_t kMaxTailSamples = kMaxTailSeconds * static_cast<std::uint64_t>(kMaxSampleRate);
// Parameters a plug-in may list; the engine sizes its per-parameter hand-over from it.
inline constexpr std::uint64_t kMaxParameters = 65536;
// Audio buses of one direction, and channels of one bus.
inline constexpr std::uint64_t kMaxAudioBuses = 64;
inline constexpr std::uint64_t kMaxBusChannels = 64;
// Note (event) ports of one direction.
inline constexpr std::uint64_t kMaxNotePorts = 64;
// Saved state of one plug-in (component and controller state alike). The
// sandbox's payload area, far smaller, stays within it.
inline constexpr std::uint64_t kMaxStateBytes = std::uint64_t(64) << 20;
// Plug-in classes one bundle (a VST3 factory, a CLAP factory) may list: the
// plug-in list keeps an entry for each. Past it the bundle is listed refused.
inline constexpr std::uint64_t kMaxBundleClasses = 16384;
// The scanner process's report on one bundle (its classes, or its presets),
// held by the host before it parses a line of it: every class a bundle may
// list, or the default count of presets each at its text limit, fits. What
// one discovery's presets cost to hold (their texts, each listed item at
// kListedItemBytes besides) is held to it as well.
inline constexpr std::uint64_t kMaxScannerReportBytes = std::uint64_t(128) << 20;
// What a preset provider adds to one preset: creators, features and plug-in
// ids together, and the bytes of all its texts. Past either, the rest of that
// preset's additions are dropped with one error line.
inline constexpr std::uint64_t kMaxPresetItems = 256;
inline constexpr std::uint64_t kMaxPresetTextBytes = 4096;
// What the preset providers of one bundle may declare together: locations,
// file types and sound packs (each is kept while its provider runs; a
// location is walked and watched). Counted for the bundle, as the walk
// entries are: many providers end where one would. A declaration's texts are
// held to kMaxPresetTextBytes too.
inline constexpr std::uint64_t kMaxPresetDeclarations = 4096;
// Slots one search passes for a parameter id in the tables that hand values
// on from the audio thread, kMaxHandOverProbe: ids a plug-in crowds onto one
// home slot are refused past it and counted. The graph's own table bounds its
// search by the same number, so it is defined below both
// (engine/graph/hand_over_probe.h).
// The texts of one plug-in class a bundle lists (id, name, vendor and
// features together): past it the bundle is listed refused, before the
// class's texts are copied.
inline constexpr std::uint64_t kMaxClassTextBytes = std::uint64_t(64) << 10;
// What one listed text (a class's feature, a preset's creator, feature or
// plug-in id) costs to hold beyond its bytes: a string in the scanner and
// again in the host. Each is charged this and its length against the byte
// limits, so that a list of empty texts costs the host in proportion to them.
inline constexpr std::uint64_t kListedItemBytes = 32;
// Entries the folders of one bundle's preset providers may hold, counted
// together as they are visited (every file and folder, matching or not; a
// folder one provider declares twice is walked once): past it every walk of
// the bundle stops with one error line, and the presets found before stay.
inline constexpr std::uint64_t kMaxPresetWalkEntries = std::uint64_t(1) << 20;
// Presets a caller may ask one discovery to keep: the most the folders of one
// provider hold, and each preset at its text limit fits the report.
inline constexpr std::uint64_t kMaxPresets = 100000;

static_assert(kMaxTailSamples < 2147483647u,
              "the tail limit lies below the finite tails a plug-in can report, so that it refuses some");
static_assert(kMaxLatencyFrames <= DelayLine::kCapacityFrames,
              "a plug-in's latency must fit the compensation delay lines");

enum class Kind : std::uint8_t {
    Latency,
    Tail,
    Parameters,
    AudioBuses,
    BusChannels,
    NotePorts,
    StateBytes,
    BundleClasses,
    ReportBytes,
    PresetItems,
    PresetTextBytes,
    PresetDeclarations,
    HandOverProbe,
    ClassTextBytes,
    PresetWalkEntries,
    Presets,
    PresetReportBytes,
};
// The last kind, for walks over all of them.
inline constexpr Kind kLastKind = Kind::PresetReportBytes;

// One row per kind, in the enumeration's order: its limit and the words for
// a value past it, "<before><value><after><limit>".
struct KindRow {
    Kind kind;
    std::uint64_t limit;
    const char* before;
    const char* after;
};
inline constexpr KindRow kKindRows[] = {
    {Kind::Latency, kMaxLatencyFrames, "reported latency ", " samples; the engine compensates at most "},
    {Kind::Tail, kMaxTailSamples, "reported tail ", " samples; the engine follows at most "},
    {Kind::Parameters, kMaxParameters, "reported ", " parameters; the engine hosts at most "},
    {Kind::AudioBuses, kMaxAudioBuses, "reported ", " audio buses; the engine hosts at most "},
    {Kind::BusChannels, kMaxBusChannels, "reported ", " channels on a bus; the engine hosts at most "},
    {Kind::NotePorts, kMaxNotePorts, "reported ", " note ports; the engine hosts at most "},
    {Kind::StateBytes, kMaxStateBytes, "reported a state of ", " bytes; the engine keeps at most "},
    {Kind::BundleClasses, kMaxBundleClasses, "reported ", " plug-in classes; the engine lists at most "},
    {Kind::ReportBytes, kMaxScannerReportBytes, "reported a plug-in list of at least ",
     " bytes; the engine reads at most "},
    {Kind::PresetItems, kMaxPresetItems, "reported ",
     " creators, features and ids for one preset; the engine keeps at most "},
    {Kind::PresetTextBytes, kMaxPresetTextBytes, "reported ",
     " bytes of text for one preset; the engine keeps at most "},
    {Kind::PresetDeclarations, kMaxPresetDeclarations, "declared ",
     " preset locations, file types and sound packs; the engine takes at most "},
    {Kind::HandOverProbe, kMaxHandOverProbe, "searched ", " slots for one parameter id; the engine searches at most "},
    {Kind::ClassTextBytes, kMaxClassTextBytes, "reported a plug-in class of at least ",
     " bytes of text; the engine lists at most "},
    {Kind::PresetWalkEntries, kMaxPresetWalkEntries, "preset folders of at least ",
     " entries; the engine walks at most "},
    {Kind::Presets, kMaxPresets, "asked for ", " presets; the engine indexes at most "},
    // The scanner's report on a bundle's presets: the same bound as its plug-in list, in the presets' words.
    {Kind::PresetReportBytes, kMaxScannerReportBytes, "reported a preset list of at least ",
     " bytes; the engine reads at most "},
};

inline constexpr bool rows_follow_the_kinds() {
    if (std::size(kKindRows) != static_cast<std::size_t>(kLastKind) + 1) return false;
    for (std::size_t i = 0; i < std::size(kKindRows); ++i)
        if (static_cast<std::size_t>(kKindRows[i].kind) != i) return false;
    return true;
}
static_assert(rows_follow_the_kinds(), "every kind has its row, in the enumeration's order");

// A value that is no kind (a number cast to one) has no row: its limit is 0
// and it has no words.
inline constexpr const KindRow* row_of(Kind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < std::size(kKindRows) ? &kKindRows[index] : nullptr;
}

inline constexpr std::uint64_t limit_of(Kind kind) { return row_of(kind) ? row_of(kind)->limit : 0; }

// Reports arrive as unsigned 32-bit values (VST3, CLAP), signed counts or
// 64-bit worker replies: each is compared as the unsigned or signed value it
// is, before any narrowing, so 2^31 never turns negative on the way.
inline constexpr bool within(Kind kind, std::uint64_t reported) { return reported <= limit_of(kind); }
inline constexpr bool within(Kind kind, std::int64_t reported) {
    return reported >= 0 && static_cast<std::uint64_t>(reported) <= limit_of(kind);
}
inline constexpr bool within(Kind kind, std::uint32_t reported) { return within(kind, std::uint64_t{reported}); }
inline constexpr bool within(Kind kind, std::int32_t reported) { return within(kind, std::int64_t{reported}); }

// The words for a refused value: "reported latency 2147483648 samples; the
// engine compensates at most 16384".
// A path that carries less than the engine's limit (the sandbox's payload
// area) names its own.
inline std::string refusal_text(Kind kind, std::int64_t reported, std::uint64_t applied_limit) {
    const KindRow* row = row_of(kind);
    if (!row) return {};
    return row->before + std::to_string(reported) + row->after + std::to_string(applied_limit);
}
inline std::string refusal_text(Kind kind, std::int64_t reported) {
    return refusal_text(kind, reported, limit_of(kind));
}

}  // namespace zendri::plugin_limits
