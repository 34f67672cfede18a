/*
 * Checks the bank reader on banks of three origins: written by a Python tool, laid out here byte
 * by byte, and linked into this program. For the hand-made ones, entry_of compresses the content
 * and layout builds the table around it, so a test can alter one field in between and leave the
 * rest consistent. Refusals are compared by message text through failure. The last tests go from
 * an address in an image to a virtual root, then read paths under it.
 */
#include "amp/core/sound_bank.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "amp/core/asset_resolution.h"
#include "amp/core/asset_test_support.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

const std::string kInvalid(embedded::kInvalidBank);
const std::string kMissing(embedded::kMissingSound);

// Gives the thrown message, or "(no error)" when the call finishes. Its own address also serves
// below as a place inside this program's image.
std::string failure(const std::function<void()>& call) { return ts::error_of(call); }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A bank laid out by hand, so that each table rule can be broken on purpose.
struct RawEntry {
  std::string name;
  Bytes stored;
  // Written to the table as it stands, whatever the stream really inflates to, so a test can
  // declare 5000 bytes over a 4999-byte stream.
  std::uint32_t size;
  Digest digest;
};

// Size and digest describe the content before compression. compressBound gives the worst-case
// buffer, compress2 lowers length to the bytes written, and the resize drops the tail, which would
// otherwise sit as stray bytes after the stream.
RawEntry entry_of(std::string name, const Bytes& content) {
  uLongf length = compressBound(content.size());
  Bytes stored(length);
  compress2(stored.data(), &length, content.data(), content.size(), 6);
  stored.resize(length);
  return {std::move(name), stored, static_cast<std::uint32_t>(content.size()), sha256(content)};
}

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// `shift` moves every data offset after the first entry (a gap or overlap).
Bytes layout(const std::vector<RawEntry>& entries, std::int64_t shift = 0, std::int64_t total_delta = 0) {
  // Stored data starts after a 16-byte header and, for each entry, four 32-bit fields, a 32-byte
  // digest and the name. For the sample entries, with names of 6, 9 and 12 bytes, that is 16 + 54
  // + 57 + 60 = 187.
  std::uint32_t offset = 16;
  for (const RawEntry& e : entries) offset += 48 + static_cast<std::uint32_t>(e.name.size());
  Bytes table;
  Bytes data;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    put32(table, static_cast<std::uint32_t>(e.name.size()));
    // data.size() is where this entry's stream will begin, since it is appended only afterwards. A
    // shift of -1 works in the unsigned sum because it wraps, leaving an offset one lower.
    put32(table, static_cast<std::uint32_t>(offset + data.size() + (i > 0 ? shift : 0)));
    put32(table, static_cast<std::uint32_t>(e.stored.size()));
    put32(table, e.size);
    table.insert(table.end(), e.digest.begin(), e.digest.end());
    table.insert(table.end(), e.name.begin(), e.name.end());
    data.insert(data.end(), e.stored.begin(), e.stored.end());
  }
  Bytes bank = text("ZABANK01");
  put32(bank, static_cast<std::uint32_t>(16 + table.size() + data.size() + total_delta));
  put32(bank, static_cast<std::uint32_t>(entries.size()));
  bank.insert(bank.end(), table.begin(), table.end());
  bank.insert(bank.end(), data.begin(), data.end());
  return bank;
}

std::vector<RawEntry> sample_entries() {
  return {entry_of("a.json", text("{\"a\": 1}")), entry_of("irs/b.wav", Bytes(3000, 7)),
          entry_of("models/c.nam", text(std::string(5000, 'x')))};
}

// Python's zlib at every level, the table laid out by our own Python tool:
// every entry reads back and its digest is hashlib's.
TEST(SoundBank, ReadsBanksWrittenByPythonAtEveryCompressionLevel) {
  ts::TempDir dir;
  ts::write_bytes(dir / "one.json", text("{\"version\": 1}"));
  Bytes noise(70000);
  // Repeatable noise from bits 13 to 20 of the product: i = 1 gives 324027, whose low byte is 187.
  // At 70000 bytes it is longer than deflate's 65535-byte stored block, so level 0 has to split
  // it.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  ts::write_bytes(dir / "noise.wav", noise);
  // One interpreter writes all ten banks and lists each with its own reader.
  const std::string script =
      "import sys; sys.path.insert(0, sys.argv[1]); import zabank\n"
      "d = sys.argv[2]; entries = {'irs/noise.wav': open(d + '/noise.wav', 'rb').read(),\n"
      "                            'catalog.json': open(d + '/one.json', 'rb').read()}\n"
      "for level in range(10):\n"
      "    bank = zabank.write_bank(entries, level); open('%s/bank%d' % (d, level), 'wb').write(bank)\n"
      "    for name, _, stored, size, digest in zabank.read_bank(bank): print(level, name, size, digest.hex())\n";
  ts::write_bytes(dir / "write.py", text(script));
  std::istringstream listing(ts::command_output("/usr/bin/python3 " + (dir / "write.py").string() + " " +
                                     (ts::source_root() / "tools").string() + " " + dir.path().string()));
  int level;
  std::string name, digest;
  std::uint64_t size;
  int listed = 0;
  // The names hold no spaces, so plain extraction splits each line. Empty output would skip the
  // loop and pass, which is why the entries are counted: ten levels with two each.
  while (listing >> level >> name >> size >> digest) {
    const Bytes bank = ts::read_bytes(dir / ("bank" + std::to_string(level)));
    const embedded::BankEntry e = embedded::bank_entry(bank, name);
    EXPECT_EQ(e.size, size);
    EXPECT_EQ(hex_digest(e.sha256), digest);
    EXPECT_EQ(embedded::read_bank(bank, name, size), name == "catalog.json" ? text("{\"version\": 1}") : noise)
        << level;
    ++listed;
  }
  EXPECT_EQ(listed, 20);
}

TEST(SoundBank, EveryTableRuleIsEnforced) {
  const std::vector<RawEntry> good = sample_entries();
  // The untouched layout must be accepted first, or the refusals below would prove nothing about
  // the single rule each one breaks.
  ASSERT_EQ(embedded::read_bank(layout(good), "irs/b.wav", 3000), Bytes(3000, 7));
  std::vector<RawEntry> unsorted = good;
  std::swap(unsorted[0], unsorted[1]);
  std::vector<RawEntry> twice = good;
  twice[1].name = twice[0].name;
  // The replacement takes the second slot. Names starting with "b" still sort between "a.json" and
  // "models/c.nam", and layout recomputes the offsets, so the name itself is the one fault.
  auto with_name = [&](std::string name) {
    std::vector<RawEntry> e = good;
    e[1].name = std::move(name);
    return layout(e);
  };
  Bytes bad_magic = layout(good);
  bad_magic[7] = '2';
  Bytes no_entries = layout(good);
  // Bytes 12 to 15 hold the entry count; clearing the low byte turns 3 into 0 while the table and
  // data stay.
  no_entries[12] = 0;
  const struct {
    const char* what;
    Bytes bank;
  } cases[] = {
      {"names out of order", layout(unsorted)},
      {"a name twice", layout(twice)},
      {"one-byte gap", layout(good, 1)},
      {"one-byte overlap", layout(good, -1)},
      {"total one over", layout(good, 0, 1)},
      {"total one under", layout(good, 0, -1)},
      {"bad magic", bad_magic},
      {"no entries", no_entries},
      {"name of 513 bytes", with_name("b" + std::string(512, 'x'))},
      {"dot-dot component", with_name("b/../c")},
      {"dot component", with_name("b/./c")},
      {"empty component", with_name("b//c")},
      {"trailing slash", with_name("b/")},
      {"control byte", with_name("b\x1f")},
      {"delete byte", with_name("b\x7f")},
      {"backslash", with_name("b\\c")},
      {"empty bank", Bytes{}},
  };
  for (const auto& c : cases) {
    // Valid entries elsewhere do not rescue a bank with a fault anywhere.
    EXPECT_EQ(failure([&] { embedded::read_bank(c.bank, "a.json", 100); }), kInvalid) << c.what;
  }
  // A name of exactly 512 bytes is fine.
  EXPECT_EQ(failure([&] { embedded::read_bank(with_name("b" + std::string(511, 'x')), "a.json", 100); }),
            "(no error)");
}

TEST(SoundBank, RequestsLimitsAndStreams) {
  const Bytes bank = layout(sample_entries());
  for (const char* name : {"", "../a.json", "./a.json", "a//b", "irs/", "/a.json", "a\\b", "a\x01"}) {
    EXPECT_EQ(failure([&] { embedded::bank_entry(bank, name); }), kInvalid) << name;
  }
  EXPECT_EQ(failure([&] { embedded::bank_entry(bank, "b"); }), kMissing);  // sorts between two names
  EXPECT_EQ(failure([&] { embedded::read_bank(bank, "irs/b.wav", 2999); }), kInvalid);
  EXPECT_EQ(embedded::read_bank(bank, "irs/b.wav", 3000).size(), 3000u);
  EXPECT_EQ(embedded::bank_entry(bank, "irs/b.wav").sha256, sha256(Bytes(3000, 7)));

  std::vector<RawEntry> trailing = sample_entries();
  // layout recounts the stored size and total, so the table stays consistent and the extra byte
  // lies inside the entry, after the end of its zlib stream.
  trailing[2].stored.push_back(0);
  std::vector<RawEntry> short_stream = sample_entries();
  // The digest matches the 4999 bytes that come out, which leaves the declared 5000 as the one
  // fault.
  short_stream[2] = entry_of("models/c.nam", text(std::string(4999, 'x')));
  short_stream[2].size = 5000;
  std::vector<RawEntry> wrong_digest = sample_entries();
  wrong_digest[2].digest[0] ^= 1;
  std::vector<RawEntry> not_zlib = sample_entries();
  // The low four bits of a zlib stream's first byte must be 8 for deflate; zero makes the header
  // unreadable.
  not_zlib[2].stored[0] = 0x00;
  for (const auto& entries : {trailing, short_stream, wrong_digest, not_zlib}) {
    const Bytes broken = layout(entries);
    EXPECT_EQ(failure([&] { embedded::read_bank(broken, "models/c.nam", 1 << 20); }), kInvalid);
    EXPECT_EQ(embedded::read_bank(broken, "a.json", 100), text("{\"a\": 1}"));  // the table itself is fine
  }
}

// The bank this program links: found by walking the loaded images, read
// through virtual paths, identical to what the Python reader extracts from
// the bank file that was embedded.
TEST(SoundBank, TheLinkedFactoryBankReadsThroughVirtualPaths) {
  const fs::path root = embedded::root_for_image(reinterpret_cast<const void*>(&failure));
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.filename(), ".zendri-amp-factory");
  EXPECT_TRUE(embedded::contains(root));

  const nlohmann::json catalog = nlohmann::json::parse(embedded::read(root / "catalog.json", 1 << 20));
  const nlohmann::json factory = nlohmann::json::parse(embedded::read(root / "factory.json", 1 << 20));
  EXPECT_EQ(catalog["version"], 1);
  EXPECT_EQ(factory["presets"].size(), 58u);
  // Exact counts keep a shortened catalog from passing the loop with fewer checks, and ASSERT
  // stops here because back() below needs a nonempty array.
  ASSERT_EQ(catalog["assets"].size(), 63u);
  for (const nlohmann::json& asset : catalog["assets"]) {
    const std::string path = asset["path"];
    const embedded::BankEntry e = embedded::entry(root / path);
    EXPECT_EQ(hex_digest(e.sha256), asset["sha256"]);
    EXPECT_EQ(e.size, asset["bytes"]);
    EXPECT_NE(path.find(hex_digest(e.sha256)), std::string::npos);
  }

  // A built-in reference now resolves to verified bytes.
  const nlohmann::json& ir = catalog["assets"].back();
  ASSERT_EQ(ir["kind"], "ir");
  AssetReference reference;
  reference.location = 1;
  reference.path = ir["path"];
  reference.bytes = ir["bytes"];
  reference.copy_rights = 1;
  reference.format = "WAV IR";
  reference.name = "cabinet";
  const std::string hex = ir["sha256"];
  for (std::size_t i = 0; i < 32; ++i) reference.sha256[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  Bytes bytes;
  ASSERT_EQ(read_asset(reference, false, {root, {}}, bytes), AssetStatus::ok);
  ts::TempDir dir;
  ts::command_output("/usr/bin/python3 " + (ts::source_root() / "tools" / "zabank.py").string() + " extract " + AMP_FACTORY_BANK_FILE +
          " " + reference.path + " -o " + (dir / "ir.wav").string());
  EXPECT_EQ(bytes, ts::read_bytes(dir / "ir.wav"));
}

TEST(SoundBank, VirtualPathsAndImagesWithoutABank) {
  const fs::path root = embedded::root_for_image(reinterpret_cast<const void*>(&failure));
  const fs::path image = root.parent_path();
  // In turn: the root component twice, a "." in front of it, no image before it, no root
  // component, a name ending in "..", and no name at all. These are bad requests rather than
  // absent sounds, hence kInvalid.
  for (const fs::path& bad : {root / "catalog.json" / ".zendri-amp-factory" / "x", image / "." / ".zendri-amp-factory" / "catalog.json",
                              fs::path(".zendri-amp-factory/catalog.json"), image / "catalog.json",
                              root / "models" / "..", root}) {
    EXPECT_EQ(failure([&] { embedded::read(bad, 1 << 20); }), kInvalid) << bad;
  }
  EXPECT_EQ(failure([&] { embedded::entry(root / "models" / "absent.nam"); }), kMissing);

  // libc is loaded but carries no bank.
  const fs::path none = embedded::root_for_image(reinterpret_cast<const void*>(&::strlen));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(embedded::contains(none));
  // A stack address belongs to no loaded image, which must give an empty path and not an error.
  int on_stack = 0;
  EXPECT_TRUE(embedded::root_for_image(&on_stack).empty());
}

// Control threads share the process-wide image cache.
TEST(SoundBank, ConcurrentReadersShareTheImageCache) {
  const fs::path root = embedded::root_for_image(reinterpret_cast<const void*>(&failure));
  ASSERT_FALSE(root.empty());
  const Bytes expected = embedded::read(root / "factory.json", 1 << 20);
  std::vector<std::thread> readers;
  std::atomic<int> matches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) matches += embedded::read(root / "factory.json", 1 << 20) == expected;
    });
  }
  // The lambdas hold references to root, expected and matches, so every thread must finish before
  // these go out of scope and before the count of 4 x 5 = 20 is read.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(matches.load(), 20);
}

}  // namespace
}  // namespace zendri::amp
