// Every kind of reported value against its limit: a row per kind, found by
// walking the enumeration, so a kind added without its words fails here.
#include "engine/hosting/plugin_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace zendri {
namespace {

using plugin_limits::Kind;

// Checks the limit table from the caller's side, one kind at a time. The map pins the exact
// sentence for a value one past each limit, and the loop asks limit_of, within and refusal_text
// about the same kind, so a changed limit, a changed wording or a wrong comparison shows up
// separately. The numbers are written out rather than built from the constants, so changing a
// limit in the header means changing its sentence here too.
TEST(PluginLimits, EveryKindRefusesPastItsLimitInItsOwnWords) {
    // The words for a value one past the limit.
    const std::map<Kind, std::string> words = {
        {Kind::Latency, "reported latency 16385 samples; the engine compensates at most 16384"},
        {Kind::Tail, "reported tail 46080001 samples; the engine follows at most 46080000"},
        {Kind::Parameters, "reported 65537 parameters; the engine hosts at most 65536"},
        {Kind::AudioBuses, "reported 65 audio buses; the engine hosts at most 64"},
        {Kind::BusChannels, "reported 65 channels on a bus; the engine hosts at most 64"},
        {Kind::NotePorts, "reported 65 note ports; the engine hosts at most 64"},
        {Kind::StateBytes, "reported a state of 67108865 bytes; the engine keeps at most 67108864"},
        {Kind::BundleClasses, "reported 16385 plug-in classes; the engine lists at most 16384"},
        {Kind::ReportBytes, "reported a plug-in list of at least 134217729 bytes; the engine reads at most 134217728"},
        {Kind::PresetItems, "reported 257 creators, features and ids for one preset; the engine keeps at most 256"},
        {Kind::PresetTextBytes, "reported 4097 bytes of text for one preset; the engine keeps at most 4096"},
        {Kind::PresetDeclarations,
         "declared 4097 preset locations, file types and sound packs; the engine takes at most 4096"},
        {Kind::HandOverProbe, "searched 65 slots for one parameter id; the engine searches at most 64"},
        {Kind::ClassTextBytes,
         "reported a plug-in class of at least 65537 bytes of text; the engine lists at most 65536"},
        {Kind::PresetWalkEntries, "preset folders of at least 1048577 entries; the engine walks at most 1048576"},
        {Kind::Presets, "asked for 100001 presets; the engine indexes at most 100000"},
        {Kind::PresetReportBytes,
         "reported a preset list of at least 134217729 bytes; the engine reads at most 134217728"},
    };
    // Kinds are numbered from 0 without gaps, so counting up to kLastKind reaches each row once.
    for (int k = 0; k <= static_cast<int>(plugin_limits::kLastKind); ++k) {
        const Kind kind = static_cast<Kind>(k);
        SCOPED_TRACE(k);
        const auto row = words.find(kind);
        // This has to stop the test, not just record a failure: row->second is read further down
        // and would dereference the end iterator.
        ASSERT_NE(row, words.end()) << "a kind without its row";
        const std::uint64_t limit = plugin_limits::limit_of(kind);
        // limit_of answers 0 for a number that has no row, so a limit above 0 also shows that the
        // lookup found one.
        ASSERT_GT(limit, 0u);
        EXPECT_TRUE(plugin_limits::within(kind, limit));
        // The limit itself passes and the next value does not: for latency 16384 is accepted and
        // 16385 refused. The largest limit is 134217728, so adding 1 cannot wrap.
        EXPECT_FALSE(plugin_limits::within(kind, limit + 1));
        EXPECT_EQ(plugin_limits::refusal_text(kind, static_cast<std::int64_t>(limit + 1)), row->second);
        // Reports of every width keep their value on the way: 2^31 - 1 and
        // 2^32 - 1 as they arrive, and -1 (2^32 - 1 read signed) never passes.
        EXPECT_EQ(plugin_limits::within(kind, std::int32_t{2147483647}), limit >= 2147483647u);
        // The expected result is worked out from the limit instead of being fixed to false, so the
        // line would still hold for a kind whose limit reached the 32-bit range.
        EXPECT_EQ(plugin_limits::within(kind, std::uint32_t{4294967295u}), limit >= 4294967295u);
        EXPECT_FALSE(plugin_limits::within(kind, std::int32_t{-1}));
        EXPECT_FALSE(plugin_limits::within(kind, std::int64_t{-1}));
    }
}

}  // namespace
}  // namespace zendri
