/*
 * Exercises asset reading, state resolution and collection on a real temporary folder tree with
 * links, a named pipe and files of nearly matching size or content. The fixture builds the tree
 * for a test and hands out references that describe its model bytes. Tables then vary references,
 * states or roots and compare the returned status. Outputs start with known values, so a test also
 * sees whether a refused call left them alone. Growth during a read is covered through
 * plugin_io::read_exact directly, because a real race would not repeat reliably.
 */
#include "amp/core/asset_resolution.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "amp/core/file_access.h"
#include "amp/core/sound_bank.h"
#include "amp/core/asset_test_support.h"
#include "platform/plugin_io/regular_file.h"

namespace zendri::amp {
namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;
using S = AssetStatus;

// The multiplier by itself repeats after 256 bytes, so the shifted index moves the sequence on
// after 512: with seed 1, bytes 0 and 256 are both 1, but byte 512 is 2.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 9));
  return b;
}

using ts::reference_to;

float& value(DeviceState& s, Parameter p) { return s.values[parameter_index(static_cast<std::uint32_t>(p))]; }

std::size_t files_in(const fs::path& dir, const std::string& suffix) {
  std::size_t n = 0;
  // extension() includes the dot, so the suffix has to be given as ".nam"; a match adds 1 through
  // the bool. Subfolders are not searched.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == suffix;
  return n;
}

// A project and a factory folder holding one model and one IR, plus the
// links, pipes and look-alikes that resolution must refuse.
class Assets : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project / "models");
    fs::create_directories(project / "irs");
    fs::create_directories(project / "models" / "sub");
    fs::create_directories(factory / "models");
    fs::create_directories(outside);
    ts::write_bytes(project / "models" / "amp.nam", model_bytes);
    ts::write_bytes(project / "irs" / "cab.wav", ir_bytes);
    ts::write_bytes(factory / "models" / "amp.nam", model_bytes);
    ts::write_bytes(outside / "amp.nam", model_bytes);
    // One byte past the model and otherwise identical, so it is the recorded size that gives it
    // away.
    Bytes longer = model_bytes;
    longer.push_back(0);
    ts::write_bytes(project / "models" / "longer.nam", longer);
    ts::write_bytes(project / "plain.nam", model_bytes);
    fs::create_directory_symlink(project / "models", project / "linked");
    // The target is relative to the folder that holds the link, so this leads to models/amp.nam
    // with the right bytes. A refusal therefore comes from the link and not from the content.
    fs::create_symlink("amp.nam", project / "models" / "link.nam");
    fs::create_symlink(project / "models" / "amp.nam", outside / "link.nam");
    // Opening a pipe for plain blocking reads waits until a writer appears, so a resolver that did
    // so would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((project / "models" / "pipe").c_str(), 0600), 0);
    roots = {factory, project};
  }

  // The size and digest are those of model_bytes whatever file the path names, which is how a path
  // to other content becomes a mismatch.
  AssetReference model_at(std::uint32_t location, const std::string& path) const {
    return reference_to(model_bytes, location, path, true);
  }

  // Declared first because the paths below are initialised from it, and members are initialised in
  // declaration order.
  ts::TempDir dir;
  fs::path project = dir / "project";
  fs::path factory = dir / "factory";
  fs::path outside = dir / "outside";
  // The path has the form the sound bank claims as its own, yet no such library is written to the
  // temporary folder, so reads below it fail.
  fs::path bank_root = dir / "libzendri_amp_native.so" / ".zendri-amp-factory";
  Bytes model_bytes = pattern(3000, 1);
  Bytes ir_bytes = pattern(1244, 2);
  AssetRoots roots;
};

TEST_F(Assets, ReadAssetAcceptsOnlyTheExactRegularFile) {
  struct Case {
    std::string name;
    AssetReference reference;
    AssetRoots roots;
    bool model;
    S expected;
  };
  AssetReference zero_digest = model_at(2, "models/amp.nam");
  zero_digest.sha256 = {};
  // The record claims 3001 bytes for the 3000-byte file, so measured against it the file is one
  // byte short.
  AssetReference short_by_one = model_at(2, "models/amp.nam");
  short_by_one.bytes += 1;
  // Flipping one digest bit leaves the size right, so this case gets through the whole read and
  // fails at the final comparison.
  AssetReference other_digest = model_at(2, "models/amp.nam");
  other_digest.sha256[0] ^= 1;
  // One past the limit is refused by validation, so the answer is invalid and not the changed that
  // a size mismatch would give.
  AssetReference large_ir = reference_to(ir_bytes, 2, "irs/cab.wav", false);
  large_ir.bytes = kMaxIrBytes + 1;
  // Validation lets this through; open_file refuses it for lacking a root directory, hence unsafe
  // and not invalid.
  AssetReference absolute_text = model_at(3, "project/models/amp.nam");
  const std::vector<Case> cases = {
      {"project", model_at(2, "models/amp.nam"), roots, true, S::ok},
      {"ordinary factory root", model_at(1, "models/amp.nam"), roots, true, S::ok},
      {"absolute", model_at(3, (outside / "amp.nam").string()), roots, true, S::ok},
      // Only the last component of an absolute path is held to no-follow.
      {"absolute through a linked folder", model_at(3, (project / "linked" / "amp.nam").string()), roots, true, S::ok},
      {"IR", reference_to(ir_bytes, 2, "irs/cab.wav", false), roots, false, S::ok},
      {"no reference", AssetReference{}, roots, true, S::absent},
      {"zero digest", zero_digest, roots, true, S::invalid},
      {"dot-dot", model_at(2, "models/../models/amp.nam"), roots, true, S::invalid},
      {"IR over its limit", large_ir, roots, false, S::invalid},
      {"linked folder inside the project", model_at(2, "linked/amp.nam"), roots, true, S::unsafe},
      {"final link", model_at(2, "models/link.nam"), roots, true, S::unsafe},
      {"absolute final link", model_at(3, (outside / "link.nam").string()), roots, true, S::unsafe},
      {"absolute reference with relative text", absolute_text, roots, true, S::unsafe},
      {"file as a folder", model_at(2, "plain.nam/amp.nam"), roots, true, S::unsafe},
      {"folder as the file", model_at(2, "models/sub"), roots, true, S::unsafe},
      {"FIFO", model_at(2, "models/pipe"), roots, true, S::unsafe},
      {"missing file", model_at(2, "models/none.nam"), roots, true, S::unavailable},
      {"missing folder", model_at(2, "none/amp.nam"), roots, true, S::unavailable},
      {"empty project root", model_at(2, "models/amp.nam"), {factory, {}}, true, S::unavailable},
      {"missing project root", model_at(2, "models/amp.nam"), {factory, dir / "gone"}, true, S::unavailable},
      {"empty factory root", model_at(1, "models/amp.nam"), {{}, project}, true, S::unavailable},
      {"built-in entry without a bank", model_at(1, "models/amp.nam"), {bank_root, project}, true, S::unavailable},
      {"one byte longer", model_at(2, "models/longer.nam"), roots, true, S::changed},
      {"one byte shorter", short_by_one, roots, true, S::changed},
      {"same size, other digest", other_digest, roots, true, S::changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The initial byte shows whether out was touched: a refusal must leave it as 42, while success
    // replaces it with the full content.
    Bytes out{42};
    EXPECT_EQ(read_asset(c.reference, c.model, c.roots, out), c.expected);
    if (c.expected == S::ok) {
      EXPECT_EQ(out, c.model ? model_bytes : ir_bytes);
    } else {
      EXPECT_EQ(out, Bytes{42});
    }
  }
}

// The size test passes on a file that then grows (or shrinks) before the
// read ends: the exact read must notice. A file longer than the count it is
// read for is exactly what such a reader meets.
TEST_F(Assets, AFileThatChangesDuringTheReadIsRefused) {
  const auto read_end = [&](std::size_t file_size, std::size_t count) {
    ts::write_bytes(dir / "grow", pattern(file_size, 3));
    const file_detail::Descriptor fd(::open((dir / "grow").c_str(), O_RDONLY | O_CLOEXEC));
    Bytes into(count);
    return plugin_io::read_exact(fd.get(), into);
  };
  EXPECT_EQ(read_end(3000, 3000), 0);
  // read_verified turns this ESTALE into changed, while the EIO of the short file falls to its
  // default case and becomes io_error.
  EXPECT_EQ(read_end(3001, 3000), ESTALE);
  EXPECT_EQ(read_end(2999, 3000), EIO);
}

TEST_F(Assets, BuiltInPathsOfAnImageThatIsNotLoadedAreUnreadable) {
  // contains judges the path alone: the root and what lies below it match although nothing exists
  // on disk, and a folder whose name merely starts alike does not.
  EXPECT_TRUE(embedded::contains(bank_root / "irs" / "a.wav"));
  EXPECT_TRUE(embedded::contains(bank_root));
  EXPECT_FALSE(embedded::contains(dir / ".zendri-amp-factory-old" / "a.wav"));
  EXPECT_FALSE(embedded::contains(fs::path()));
  try {
    embedded::read(bank_root / "factory.json", 1 << 20);
    ADD_FAILURE() << "read succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Built-in sound bank is invalid; reinstall the plugin");
  }
}

TEST_F(Assets, ResolveAssetsChecksTheStateBeforeReading) {
  DeviceState base = new_instance(InstanceId{1}, 1);
  base.model = model_at(2, "models/amp.nam");
  base.ir = reference_to(ir_bytes, 2, "irs/cab.wav", false);
  base.cabinet_origin = 2;
  // Several cases depend on a new instance having its cabinet on. Were the default off, the state
  // without a cabinet origin would resolve instead of being unsupported.
  ASSERT_NE(value(base, Parameter::cabinet_enabled), 0.0f);
  struct Case {
    std::string name;
    std::function<void(DeviceState&, AssetRoots&)> change;
    S expected;
    bool with_ir;  // on ok
  };
  const std::vector<Case> cases = {
      {"complete", [](DeviceState&, AssetRoots&) {}, S::ok, true},
      {"cabinet explicitly chosen", [](DeviceState& s, AssetRoots&) { s.cabinet_origin = 1, s.cabinet_explicit = true; }, S::ok, true},
      {"cabinet without origin", [](DeviceState& s, AssetRoots&) { s.cabinet_origin = 0; }, S::unsupported, false},
      {"disabled cabinet without origin still reads its IR",
       [](DeviceState& s, AssetRoots&) { s.cabinet_origin = 0, value(s, Parameter::cabinet_enabled) = 0.0f; }, S::ok, true},
      {"disabled cabinet with a missing IR",
       [](DeviceState& s, AssetRoots&) { s.ir.path = "irs/none.wav", value(s, Parameter::cabinet_enabled) = 0.0f; },
       S::unavailable, false},
      {"enabled cabinet without IR", [](DeviceState& s, AssetRoots&) { s.ir = {}; }, S::absent, false},
      {"disabled cabinet without IR",
       [](DeviceState& s, AssetRoots&) { s.ir = {}, value(s, Parameter::cabinet_enabled) = 0.0f; }, S::ok, false},
      {"no model", [](DeviceState& s, AssetRoots&) { s.model = {}; }, S::absent, false},
      // Refused on the reference alone: no root to read from is needed.
      {"stereo model", [](DeviceState& s, AssetRoots& r) { s.model.channels = 2, r = {}; }, S::unsupported, false},
      {"44.1 kHz model", [](DeviceState& s, AssetRoots& r) { s.model.sample_rate = 44100, r = {}; }, S::unsupported, false},
      {"calibration without origin",
       [](DeviceState& s, AssetRoots& r) { value(s, Parameter::calibration_enabled) = 1.0f, r = {}; }, S::unsupported, false},
      {"calibration with origin",
       [](DeviceState& s, AssetRoots&) { value(s, Parameter::calibration_enabled) = 1.0f, s.calibration_origin = 1; }, S::ok,
       true},
      {"missing model", [](DeviceState& s, AssetRoots&) { s.model.path = "models/none.nam"; }, S::unavailable, false},
      {"changed IR", [](DeviceState& s, AssetRoots&) { s.ir.sha256[5] ^= 1; }, S::changed, false},
      {"unsafe IR", [](DeviceState& s, AssetRoots&) { s.ir.path = "linked/amp.nam"; }, S::unsafe, false},
      {"zero instance", [](DeviceState& s, AssetRoots&) { s.instance = {}; }, S::invalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceState state = base;
    AssetRoots r = roots;
    c.change(state, r);
    // Different values in the two members reveal a partial result: with a missing or changed IR
    // the model has already been read, and out must still hold 7 and 8.
    PreparedAssets out{{7}, {8}};
    EXPECT_EQ(resolve_assets(state, r, out), c.expected);
    if (c.expected == S::ok) {
      EXPECT_EQ(out.model, model_bytes);
      EXPECT_EQ(out.ir, c.with_ir ? ir_bytes : Bytes{});
    } else {
      EXPECT_EQ(out.model, Bytes{7});
      EXPECT_EQ(out.ir, Bytes{8});
    }
  }
}

TEST_F(Assets, CollectCopiesOnlyWhatMayBeCopied) {
  // The two tables below need this reference to carry rights 2: it may be copied, but not when
  // sharing.
  AssetReference absolute = model_at(3, (outside / "amp.nam").string());
  AssetReference shareable = absolute;
  shareable.copy_rights = 3;
  AssetReference reference_only = absolute;
  reference_only.copy_rights = 1;
  AssetReference unrecorded = absolute;
  unrecorded.copy_rights = 0;
  // Rights 3 would permit the copy, so the refusal has to come from the content being built in.
  AssetReference built_in = model_at(1, "models/amp.nam");
  built_in.copy_rights = 3;
  const AssetRoots bank_roots{bank_root, project};
  struct Case {
    std::string name;
    const AssetReference& reference;
    const AssetRoots& roots;
    bool sharing;
    S expected;
  };
  const Case refusals[] = {
      {"built-in", built_in, bank_roots, false, S::not_permitted},
      {"reference only", reference_only, roots, false, S::not_permitted},
      {"nothing recorded", unrecorded, roots, false, S::not_permitted},
      {"copyable, shared", absolute, roots, true, S::not_permitted},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    AssetReference out;
    EXPECT_EQ(collect_asset(c.reference, true, c.roots, c.sharing, out), c.expected);
    EXPECT_EQ(out, AssetReference{});
  }
  // Rights are checked before the destination is prepared, so refused collections leave no folder
  // behind.
  EXPECT_FALSE(fs::exists(project / "assets"));

  const std::string name = hex_digest(sha256(model_bytes)) + ".nam";
  // The order matters: the first row creates the copy, and the later two find the name taken by
  // identical bytes and still get ok.
  for (const Case& c : {Case{"copyable", absolute, roots, false, S::ok}, Case{"again", absolute, roots, false, S::ok},
                        Case{"shareable, shared", shareable, roots, true, S::ok}}) {
    SCOPED_TRACE(c.name);
    AssetReference out;
    ASSERT_EQ(collect_asset(c.reference, true, c.roots, c.sharing, out), c.expected);
    AssetReference expected = c.reference;
    expected.location = 2;
    expected.path = "assets/" + name;
    expected.source_path = c.reference.path;
    EXPECT_EQ(out, expected);
    Bytes bytes;
    EXPECT_EQ(read_asset(out, true, roots, bytes), S::ok);
  }
  // Three collections of the same content end in one file, since the name comes from the digest.
  EXPECT_EQ(files_in(project / "assets", ".nam"), 1u);
  struct stat st{};
  ASSERT_EQ(::stat((project / "assets").c_str(), &st), 0);
  // The set-up makes no assets folder in the project, so these permissions are the ones
  // collect_asset gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A project reference keeps the source it was collected from before.
  AssetReference ir = reference_to(ir_bytes, 2, "irs/cab.wav", false);
  ir.source_path = "/earlier/cab.wav";
  AssetReference out;
  ASSERT_EQ(collect_asset(ir, false, roots, false, out), S::ok);
  EXPECT_EQ(out.path, "assets/" + hex_digest(ir.sha256) + ".wav");
  EXPECT_EQ(out.source_path, "/earlier/cab.wav");
}

TEST_F(Assets, CollectNeverReplacesAndRefusesUnsafeFolders) {
  // Same length as the model but different content (first byte 9 against 1), so the size test
  // cannot tell them apart and the byte comparison has to.
  const Bytes other = pattern(model_bytes.size(), 9);
  const fs::path copy = project / "assets" / (hex_digest(sha256(model_bytes)) + ".nam");
  fs::create_directories(project / "assets");
  ts::write_bytes(copy, other);
  struct stat before{};
  ASSERT_EQ(::stat(copy.c_str(), &before), 0);
  const AssetReference absolute = model_at(3, (outside / "amp.nam").string());
  AssetReference out;
  EXPECT_EQ(collect_asset(absolute, true, roots, false, out), S::changed);
  EXPECT_EQ(ts::read_bytes(copy), other);
  struct stat after{};
  ASSERT_EQ(::stat(copy.c_str(), &after), 0);
  // An unchanged inode shows that the file was not swapped for a new one, which equal content
  // alone would not prove.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A different size, or something that is not a file, is in the way too.
  fs::remove(copy);
  ts::write_bytes(copy, Bytes(10, 1));
  EXPECT_EQ(collect_asset(absolute, true, roots, false, out), S::changed);
  fs::remove(copy);
  // The link leads to exactly the right bytes and is still in the way, because the existing copy
  // is opened without following links.
  fs::create_symlink(outside / "amp.nam", copy);
  EXPECT_EQ(collect_asset(absolute, true, roots, false, out), S::changed);
  EXPECT_TRUE(fs::is_symlink(copy));
  EXPECT_EQ(out, AssetReference{});

  const struct {
    std::string name;
    AssetRoots roots;
    AssetReference reference;
    S expected;
  } cases[] = {
      {"missing source", roots, model_at(3, (outside / "none.nam").string()), S::unavailable},
      {"invalid reference", roots, model_at(2, "/models/amp.nam"), S::invalid},
      {"empty project root", {factory, {}}, absolute, S::io_error},
      {"project root inside the factory", {dir.path(), project}, absolute, S::io_error},
      {"linked assets folder", {factory, outside}, absolute, S::unsafe},
  };
  // mkdirat reports EEXIST for this link and the no-follow openat then fails, which gives unsafe.
  // The target is created right after the link, so a copy that did follow it would land in
  // "elsewhere" and be noticed at the end.
  fs::create_directory_symlink(dir / "elsewhere", outside / "assets");
  fs::create_directories(dir / "elsewhere");
  // Taking the temporary folder as factory root puts the project inside it; validate_destination
  // refuses that by throwing, and collect_asset reports io_error. The source is absolute, so the
  // changed root has no effect on the read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_asset(c.reference, true, c.roots, false, out), c.expected);
    EXPECT_EQ(out, AssetReference{});
  }
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace zendri::amp
