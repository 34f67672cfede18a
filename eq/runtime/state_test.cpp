/*
 * Checks the stored forms from both sides: containers encoded here are dumped by a separate Python
 * tool, bytes written by that tool are decoded here, and damaged or hand-built containers must be
 * refused with a given status. In these cases 2 goes with malformed input, 4 with an exceeded
 * limit, 8 with something unknown and 10 with a file system failure. Helpers edit or build raw
 * bytes and then renew the check value, so that a test reaches the rule behind it. The file cases
 * cover size limits, atomic replacement and a killed writer; the last one changes environment
 * variables and restores them.
 */
#include "eq/runtime/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "eq/runtime/test_support.h"
#include "tests/support/source_dir.h"

namespace zendri::eq::state {
namespace {

namespace fs = std::filesystem;
using test::command_output;
using test::scratch_dir;

std::string tool(const char* name) { return "/usr/bin/python3 " + zendri::test::shell_source_path(std::string("tools/") + name); }

// The stream is a temporary, so it is flushed and closed when the statement ends, before a Python
// process or read_file opens the path.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened yields an empty vector, so the failure shows in the caller's
// comparison or decode.
Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The tag names the scratch file, so a repeated tag overwrites the earlier dump. Parsing throws on
// output that is not JSON, which fails the calling test.
nlohmann::json dump(const Bytes& bytes, const std::string& tag) {
    const auto path = scratch_dir() / (tag + ".bin");
    write_bytes(path, bytes);
    return nlohmann::json::parse(command_output(tool("eq_container.py") + " dump '" + path.string() + "'"));
}

// These fractions are exact in binary (123.25, 4.75, -3.5), so they can be compared for equality
// even after a trip through decimal text.
SoundState sample_sound() {
    SoundState s;
    s.sound.output_db() = -3.5;
    s.sound.band(0, kEnabled) = 1;
    s.sound.band(0, kFrequency) = 123.25;
    s.sound.band(5, kGain) = 4.75;
    return s;
}

TEST(EqState, SoundStateReadsBackInPythonWithItsCrcAndRecordOrder) {
    Bytes bytes;
    ASSERT_EQ(encode(sample_sound(), bytes), 0u);
    // Each record is a 4-byte id, a 4-byte length and an 8-byte double, 16 bytes in all. The 410
    // records are 2 global ones plus 24 bands of 17 parameters, giving 6592 bytes with the header.
    EXPECT_EQ(bytes.size(), 32u + 410u * 16u);
    const auto j = dump(bytes, "sound");
    EXPECT_EQ(j["magic"], "ZDEQST");
    EXPECT_EQ(j["pad"], "0000");
    EXPECT_EQ(j["versions"], nlohmann::json::array({1, 1}));
    EXPECT_EQ(j["count"], 410);
    EXPECT_TRUE(j["crc_ok"]);
    EXPECT_TRUE(j["payload_ok"]);
    EXPECT_TRUE(j["consumed_all"]);
    const auto ids = j["ids"];
    ASSERT_EQ(ids.size(), 410u);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    // Band ids are 0x10000 + 0x100 * band + parameter. Index 18 is the last parameter of band 0,
    // index 19 the first of band 1, and the final 0x11710 is band 23 (0x17), parameter 16 (0x10).
    EXPECT_EQ(ids[2], 0x10000);
    EXPECT_EQ(ids[18], 0x10010);
    EXPECT_EQ(ids[19], 0x10100);
    EXPECT_EQ(ids[409], 0x11710);
    EXPECT_EQ(j["values"]["1"], -3.5);
    EXPECT_EQ(j["values"][std::to_string(band_id(0, kFrequency))], 123.25);
    EXPECT_EQ(j["values"][std::to_string(band_id(5, kGain))], 4.75);
}

TEST(EqState, AContainerWrittenByPythonDecodes) {
    Bytes bytes;
    ASSERT_EQ(encode(SoundState{}, bytes), 0u);
    const auto in = scratch_dir() / "python_in.bin", out = scratch_dir() / "python_out.bin";
    write_bytes(in, bytes);
    // The tool changes one value in a container encoded here, so acceptance below also shows that
    // its check value agrees with ours.
    command_output(tool("eq_container.py") + " set '" + in.string() + "' '" + out.string() + "' " +
        std::to_string(band_id(3, kGain)) + " -7.25");
    SoundState decoded;
    ASSERT_EQ(decode(file_bytes(out), decoded), 0u);
    EXPECT_EQ(decoded.sound.band(3, kGain), -7.25);
}

TEST(EqState, EveryChangedByteIsRefused) {
    Bytes bytes;
    SoundState s = sample_sound();
    // The extension takes 8 + 3 bytes at the end, so the last offset tested falls in extension
    // data rather than in a parameter.
    s.extensions.push_back({0x80000001u, {1, 2, 3}});
    ASSERT_EQ(encode(s, bytes), 0u);
    SoundState target;
    target.sound.output_db() = 9;
    // Every header byte, and a spread of record bytes.
    std::vector<size_t> offsets;
    for (size_t i = 0; i < 32; ++i) offsets.push_back(i);
    // Since 97 is 6 * 16 + 1, each sample lands one byte further into a 16-byte record, so ids,
    // lengths and values are all hit.
    for (size_t i = 32; i < bytes.size(); i += 97) offsets.push_back(i);
    offsets.push_back(bytes.size() - 1);
    for (size_t at : offsets) {
        Bytes damaged = bytes;
        damaged[at] ^= 0x40;
        // Even a changed version byte answers 2 here, because the check value no longer matches;
        // with the value renewed, the next test gets 8.
        EXPECT_EQ(decode(damaged, target), 2u) << at;
    }
    EXPECT_EQ(target.sound.output_db(), 9);  // untouched by every refusal
}

// Writes a fresh check value, as any writer of these bytes would.
void reseal(Bytes& bytes) {
    // container_crc counts the four check bytes as zero, so the old value need not be cleared
    // first.
    const uint32_t crc = container_crc(bytes);
    for (int i = 0; i < 4; ++i) bytes[24 + i] = uint8_t(crc >> (8 * i));
}

// Rewrites the header field at `offset`, as a newer writer would.
Bytes with_field(Bytes bytes, size_t offset, uint16_t value) {
    bytes[offset] = uint8_t(value);
    bytes[offset + 1] = uint8_t(value >> 8);
    // Without this the edit would be refused as damage with status 2 and the version check would
    // not be seen.
    reseal(bytes);
    return bytes;
}

TEST(EqState, NewerFormatsAreRefusedAsUnknown) {
    Bytes bytes;
    ASSERT_EQ(encode(SoundState{}, bytes), 0u);
    SoundState s;
    EXPECT_EQ(decode(with_field(bytes, 10, 2), s), 8u);
    EXPECT_EQ(decode(with_field(bytes, 8, 2), s), 8u);
    // A record id without the top bit that no reader knows.
    SoundState withextra;
    withextra.extensions.push_back({0x80000000u, {}});
    ASSERT_EQ(encode(withextra, bytes), 0u);
    // An empty extension is only its 8-byte head, so it starts 8 bytes from the end. Its id is
    // little-endian: the byte at last + 3 is the highest, and the edit yields 0x7FFFFFFF, which
    // clears the top bit yet still sorts after the parameter ids.
    const size_t last = bytes.size() - 8;
    bytes[last + 3] = 0x7F;
    bytes[last] = bytes[last + 1] = bytes[last + 2] = 0xFF;
    reseal(bytes);
    EXPECT_EQ(decode(bytes, s), 8u);
}

TEST(EqState, ExtensionsTravelAndAreChecked) {
    SoundState s;
    s.extensions.push_back({0x80000001u, {7, 8, 9}});
    Bytes bytes;
    ASSERT_EQ(encode(s, bytes), 0u);
    SoundState back;
    ASSERT_EQ(decode(bytes, back), 0u);
    EXPECT_EQ(back, s);
    EXPECT_EQ(dump(bytes, "ext")["extensions"]["2147483649"], "070809");

    // Extension ids must ascend and must have the top bit set; the encoder refuses both violations
    // instead of sorting or repairing them.
    s.extensions = {{0x80000002u, {}}, {0x80000001u, {}}};
    EXPECT_EQ(encode(s, bytes), 2u);
    s.extensions = {{0x7FFFFFFFu, {}}};
    EXPECT_EQ(encode(s, bytes), 2u);
    s.extensions.clear();
    // The record limit counts parameters too: 410 + 103 = 513 is one over kMaxRecords, while 410 +
    // 102 = 512 just fits.
    for (uint32_t i = 0; i < 103; ++i) s.extensions.push_back({0x80000000u + i, {}});
    EXPECT_EQ(encode(s, bytes), 4u);
    s.extensions.resize(102);
    EXPECT_EQ(encode(s, bytes), 0u);
    s.extensions = {{0x80000000u, Bytes(65536 - 6592, 0)}};
    EXPECT_EQ(encode(s, bytes), 4u);  // one byte over the container limit
}

TEST(EqState, DeviceStates) {
    Device d;
    d.slots[1] = sample_sound();
    d.active = 1;
    d.extensions.push_back({0x90000000u, {42}});
    Bytes bytes;
    ASSERT_EQ(encode(d, bytes), 0u);
    const auto j = dump(bytes, "device");
    EXPECT_EQ(j["magic"], "ZDEQDV");
    EXPECT_TRUE(j["crc_ok"]);
    // Records 1 and 2 hold slots 0 and 1 as complete nested containers, each with its own check
    // value, and record 3 holds the active index.
    EXPECT_EQ(j["ids"], nlohmann::json::array({1, 2, 3, 0x90000000u}));
    EXPECT_EQ(j["nested"]["active"], 1);
    EXPECT_TRUE(j["nested"]["2"]["crc_ok"]);
    EXPECT_EQ(j["nested"]["2"]["values"]["1"], -3.5);
    Device back;
    ASSERT_EQ(decode(bytes, back), 0u);
    EXPECT_EQ(back, d);

    // With two slots only 0 and 1 are valid indices.
    d.active = 2;
    EXPECT_EQ(encode(d, bytes), 2u);
}

// Packs records the way a foreign writer might, for containers our encoder refuses to make.
Bytes pack(const char* magic, const std::vector<std::pair<uint32_t, Bytes>>& records) {
    // Header layout, little-endian: magic at 0, versions at 8 and 10, header size at 12, payload
    // length at 16, record count at 20, check value at 24. Records keep the order given and are
    // not validated, so callers can omit or malform them.
    Bytes out(32, 0);
    std::memcpy(out.data(), magic, 6);
    out[8] = out[10] = 1;
    out[12] = 32;
    for (const auto& [id, data] : records) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(id >> (8 * i)));
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(data.size() >> (8 * i)));
        out.insert(out.end(), data.begin(), data.end());
    }
    // The payload length leaves out the 32 header bytes.
    const uint32_t payload = uint32_t(out.size() - 32);
    for (int i = 0; i < 4; ++i) out[16 + i] = uint8_t(payload >> (8 * i));
    out[20] = uint8_t(records.size());
    out[21] = uint8_t(records.size() >> 8);
    reseal(out);
    return out;
}

TEST(EqState, DevicesWithBadOrMissingRecordsAreRefused) {
    Bytes sound;
    ASSERT_EQ(encode(SoundState{}, sound), 0u);
    Device d;
    // Three containers each differ in one way from the accepted one below: an active index of 2,
    // no record 2, and an active value of three bytes instead of four.
    EXPECT_EQ(decode(pack("ZDEQDV", {{1, sound}, {2, sound}, {3, {2, 0, 0, 0}}}), d), 2u);
    EXPECT_EQ(decode(pack("ZDEQDV", {{1, sound}, {3, {1, 0, 0, 0}}}), d), 2u);
    EXPECT_EQ(decode(pack("ZDEQDV", {{1, sound}, {2, sound}, {3, {1, 0, 0}}}), d), 2u);
    EXPECT_EQ(decode(pack("ZDEQDV", {{1, sound}, {2, sound}, {3, {1, 0, 0, 0}}}), d), 0u);
    EXPECT_EQ(d.active, 1u);
    EXPECT_EQ(decode(pack("ZDEQST", {}), d), 2u);  // another kind's magic
    SoundState s;
    EXPECT_EQ(decode(pack("ZDEQST", {}), s), 2u);  // no parameters at all
}

TEST(EqState, PresetNamesAndIdentities) {
    Preset p;
    p.name = "Warm vocal";
    p.identity.fill(0x11);
    Bytes bytes;
    ASSERT_EQ(encode(p, bytes), 0u);
    const auto j = dump(bytes, "preset");
    EXPECT_EQ(j["magic"], "ZDEQPR");
    EXPECT_EQ(j["nested"]["name"], "Warm vocal");
    EXPECT_EQ(j["nested"]["identity"], std::string(32, '1'));
    Preset back;
    ASSERT_EQ(decode(bytes, back), 0u);
    EXPECT_EQ(back.name, "Warm vocal");

    // Length is tested on both sides of 128. The refused byte sequences are an overlong form (C0
    // 80), a surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80) and a cut-off
    // sequence (E2 82); tab and DEL are refused as control characters.
    const struct {
        std::string name;
        uint32_t status;
    } names[] = {
        {std::string(128, 'a'), 0}, {std::string(129, 'a'), 2}, {"", 2},          {"a\tb", 2},
        {"\xC0\x80", 2},            {"caf\xC3\xA9", 0},         {"\xED\xA0\x80", 2}, {"\xF4\x90\x80\x80", 2},
        {"\xE2\x82", 2},            {"del\x7F", 2},             {"\xF0\x9F\x8E\x9B", 0},
    };
    for (const auto& c : names) {
        p.name = c.name;
        EXPECT_EQ(encode(p, bytes), c.status) << c.name;
    }
    // The name is made valid again so that only the identity can cause the refusal.
    p.name = "x";
    p.identity.fill(0);
    EXPECT_EQ(encode(p, bytes), 2u);
    Bytes sound;
    ASSERT_EQ(encode(SoundState{}, sound), 0u);
    // Decoding applies the identity rules too: record 3 must be 16 bytes long and not all zero.
    EXPECT_EQ(decode(pack("ZDEQPR", {{1, sound}, {2, {'x'}}, {3, Bytes(16, 0)}}), back), 2u);
    EXPECT_EQ(decode(pack("ZDEQPR", {{1, sound}, {2, {'x'}}, {3, Bytes(15, 1)}}), back), 2u);
    EXPECT_EQ(decode(pack("ZDEQPR", {}), back), 2u);
}

TEST(EqState, FactoryPresets) {
    EXPECT_EQ(factory_preset_count(), 5u);
    const char* names[] = {"Flat", "Gentle low cut", "Broad presence", "Low-mid space", "Air shelf"};
    std::vector<std::array<uint8_t, 16>> identities;
    for (uint32_t i = 0; i < 5; ++i) {
        Preset p;
        ASSERT_EQ(factory_preset(i, p), 0u);
        EXPECT_EQ(p.name, names[i]);
        EXPECT_EQ(p.identity[6] >> 4, 5) << "name-based UUID version";
        EXPECT_EQ(p.identity[8] & 0xC0, 0x80) << "RFC 4122 variant";
        // Comparing with every earlier identity makes the check pairwise over all five presets.
        for (const auto& other : identities) EXPECT_NE(other, p.identity);
        identities.push_back(p.identity);
        Bytes bytes;
        EXPECT_EQ(encode(p, bytes), 0u);
    }
    Preset p;
    ASSERT_EQ(factory_preset(2, p), 0u);
    EXPECT_EQ(p.sound.sound.band(0, kType), double(FilterType::Bell));
    EXPECT_EQ(p.sound.sound.band(0, kFrequency), 2500);
    EXPECT_EQ(p.sound.sound.band(0, kGain), 2);
    ASSERT_EQ(factory_preset(1, p), 0u);
    EXPECT_EQ(p.sound.sound.band(0, kType), double(FilterType::HighPass));
    EXPECT_EQ(p.sound.sound.band(0, kFrequency), 80);
    Preset untouched;
    untouched.name = "keep";
    // Index 5 is one past the last preset; the refusal must leave the caller's object as it was.
    EXPECT_EQ(factory_preset(5, untouched), 8u);
    EXPECT_EQ(untouched.name, "keep");
}

TEST(EqState, ReadFile) {
    Bytes bytes;
    const auto dir = scratch_dir();
    // Lengths of 31 and 65537 lie just outside the accepted range of 32 to 65536.
    write_bytes(dir / "short.zeqp", Bytes(31, 1));
    EXPECT_EQ(read_file(dir / "short.zeqp", bytes), 2u);
    write_bytes(dir / "long.zeqp", Bytes(65537, 1));
    EXPECT_EQ(read_file(dir / "long.zeqp", bytes), 2u);
    EXPECT_EQ(read_file(dir / "missing.zeqp", bytes), 10u);
    EXPECT_EQ(read_file(dir, bytes), 10u);
    write_bytes(dir / "ok.zeqp", Bytes(32, 7));
    // These bytes are no valid container, yet they are read: read_file checks the size and leaves
    // the content to decode.
    EXPECT_EQ(read_file(dir / "ok.zeqp", bytes), 0u);
    EXPECT_EQ(bytes, Bytes(32, 7));
}

TEST(EqState, AtomicWritesReplaceWholeFilesAndLeaveNoTemporaries) {
    const auto dir = scratch_dir() / "atomic";
    fs::create_directories(dir);
    Bytes first, second;
    ASSERT_EQ(encode(SoundState{}, first), 0u);
    ASSERT_EQ(encode(sample_sound(), second), 0u);
    EXPECT_EQ(write_file_atomic(first, dir / "a.zeqp"), 0u);
    EXPECT_EQ(write_file_atomic(second, dir / "a.zeqp"), 0u);
    EXPECT_EQ(file_bytes(dir / "a.zeqp"), second);
    EXPECT_EQ((fs::status(dir / "a.zeqp").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    size_t entries = 0;
    // A stray entry adds 100, so the total is 1 only if a.zeqp is there alone.
    for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename() == "a.zeqp" ? 1 : 100;
    EXPECT_EQ(entries, 1u);

    EXPECT_EQ(write_file_atomic(Bytes(31, 0), dir / "b.zeqp"), 2u);
    EXPECT_EQ(write_file_atomic(first, dir / ""), 2u);
    EXPECT_EQ(write_file_atomic(first, dir / "no-such-folder" / "c.zeqp"), 10u);
    // A target that cannot be replaced (a folder) keeps what it was and leaves no temporary.
    fs::create_directories(dir / "d.zeqp" / "inner");
    EXPECT_EQ(write_file_atomic(first, dir / "d.zeqp"), 10u);
    EXPECT_TRUE(fs::is_directory(dir / "d.zeqp" / "inner"));
    entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename().string().find(".tmp.") != std::string::npos;
    EXPECT_EQ(entries, 0u);

    // A bare file name works in the current folder.
    const auto cwd = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before anything else
    // runs; the EXPECT between does not return early.
    fs::current_path(dir);
    EXPECT_EQ(write_file_atomic(first, "bare.zeqp"), 0u);
    fs::current_path(cwd);
    EXPECT_EQ(file_bytes(dir / "bare.zeqp"), first);
}

// A writer killed at any moment leaves either the old or the new file, whole.
TEST(EqState, AWriterKilledMidWriteLeavesACompleteFile) {
    const auto dir = scratch_dir() / "crash";
    fs::create_directories(dir);
    const auto target = dir / "p.zeqp";
    Bytes a, b;
    SoundState s = sample_sound();
    // This makes b 46600 bytes against 6592 for a, so a partial or mixed file would match neither.
    s.extensions.push_back({0x80000000u, Bytes(40000, 0xAB)});
    ASSERT_EQ(encode(SoundState{}, a), 0u);
    ASSERT_EQ(encode(s, b), 0u);
    ASSERT_EQ(write_file_atomic(a, target), 0u);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child stays in this loop until it is killed and so never returns into the test
            // runner.
            for (;;) {
                write_file_atomic(b, target);
                write_file_atomic(a, target);
            }
        }
        // Delays grow from 300 to 8850 microseconds over the 20 rounds, so that the kill falls at
        // different points of a write.
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 450 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been reaped by now, so nothing can change the file while it is read.
        const Bytes now = file_bytes(target);
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        SoundState decoded;
        EXPECT_EQ(decode(now, decoded), 0u);
    }
}

TEST(EqState, PersonalPresetFolder) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"ZENDRI_EQ_USER_DATA_DIR", {}}, {"XDG_DATA_HOME", {}}, {"HOME", {}}};
    // Values are copied into strings because a later setenv or unsetenv may invalidate the pointer
    // from getenv.
    for (auto& s : saved)
        if (const char* v = std::getenv(s.name)) s.value = v;
    ::setenv("ZENDRI_EQ_USER_DATA_DIR", "/tmp/x/../y", 1);
    // The override comes first and its path is normalised, with x/.. removed.
    EXPECT_EQ(personal_preset_directory(), fs::path("/tmp/y/Presets"));
    ::setenv("ZENDRI_EQ_USER_DATA_DIR", "", 1);
    ::setenv("XDG_DATA_HOME", "/data/me/", 1);
    // An empty override counts as unset, so XDG_DATA_HOME is used next, and HOME after that.
    EXPECT_EQ(personal_preset_directory(), fs::path("/data/me/Zendri EQ/Presets"));
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(personal_preset_directory(), fs::path("/home/someone/.local/share/Zendri EQ/Presets"));
    ::unsetenv("HOME");
    // With none of the three usable, the result is an empty path, which callers must handle.
    EXPECT_EQ(personal_preset_directory(), fs::path());
    for (const auto& s : saved) {
        if (s.value)
            ::setenv(s.name, s.value->c_str(), 1);
        else
            ::unsetenv(s.name);
    }
}

}  // namespace
}  // namespace zendri::eq::state
