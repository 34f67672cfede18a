/*
 * Tests that turn model files, JSON descriptions and WAV impulse responses into DSP objects and
 * check what is refused, with the exact error texts. Two small architectures are registered before
 * the tests run: one checks its weight count and applies gains, the other loads a child
 * description through get_dsp, so nested loads take the same route as outer ones. File tests write
 * their inputs into a scratch directory, mostly through a Python script, then follow validation,
 * parser lookup and building in that order. The parser registry, the version checkers and the
 * thread's prewarm default are shared between tests, so a change to one can reach another test.
 * The last test compares measured heap use with the cost each model reports.
 */
#include "amp/nam/model.h"

#include <malloc.h>

#include <fstream>

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"
#include "tests/support/source_dir.h"

namespace nam {
namespace {

using nlohmann::json;

// A small architecture for exercising the factory: one gain per output
// channel, applied to input channel 0. It remembers the prewarm-on-reset
// setting it was constructed with.
class GainModel : public DSP {
 public:
  // The base is built first, so GetPrewarmOnReset() reads the setting that DSP took at
  // construction. The copy stays as it was when SetPrewarmOnReset is called later, which lets
  // tests tell the two moments apart.
  GainModel(int in, int out, std::vector<float> gains, double rate)
      : DSP(in, out, rate), gains(std::move(gains)), constructed_prewarm(GetPrewarmOnReset()) {}
  void process(float** input, float** output, int n) override {
    // Indexes gains by output channel, so there must be one gain for each; GainConfig::create
    // checks this before building. With gains {0.5, 0.5}, an input sample of 1.0 gives 0.5 on both
    // outputs.
    for (int c = 0; c < _out_channels; ++c)
      for (int t = 0; t < n; ++t) output[c][t] = gains[c] * input[0][t];
  }
  std::vector<float> gains;
  bool constructed_prewarm;
};

class GainConfig : public ModelConfig {
 public:
  // Both keys are required: at() throws when one is absent, and get<int>() throws when the value
  // is not a number.
  explicit GainConfig(const json& config)
      : in(config.at("in_channels").get<int>()), out(config.at("out_channels").get<int>()) {}
  std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override {
    // The count has to be checked before the move below, which hands the vector to the model. For
    // out = 2 exactly two weights pass.
    detail::require_weight_count(weights.begin(), weights.end(), out, "Gain weights do not match its outputs");
    return std::make_unique<GainModel>(in, out, std::move(weights), sample_rate);
  }
  int in, out;
};

// Holds one child model description, loaded through the factory like the
// container architectures do; passes its prewarm setting on.
class NestModel : public DSP {
 public:
  // The child may be null. It is fully built before this constructor runs, and constructed_prewarm
  // records this model's own setting, not the child's.
  explicit NestModel(std::unique_ptr<DSP> child)
      : DSP(1, 1, -1.0), child(std::move(child)), constructed_prewarm(GetPrewarmOnReset()) {}
  // The factory calls this on the outer model only, to put the default back after a load. Without
  // the forwarding, the child would keep the setting it was built with.
  void SetPrewarmOnReset(bool value) override {
    DSP::SetPrewarmOnReset(value);
    if (child) child->SetPrewarmOnReset(value);
  }
  std::unique_ptr<DSP> child;
  bool constructed_prewarm;
};

class NestConfig : public ModelConfig {
 public:
  // An absent "child" key becomes a JSON null, the same as an explicit null, and create() then
  // builds a model with no child.
  explicit NestConfig(const json& config) : child(config.contains("child") ? config.at("child") : json()) {}
  // Ignores its own weights and rate. get_dsp(child) re-enters the factory, so each level of
  // nesting is one more load in progress, which is what the nesting limit counts.
  std::unique_ptr<DSP> create(std::vector<float>, double) override {
    return std::make_unique<NestModel>(child.is_null() ? nullptr : get_dsp(child));
  }
  // Held by value, so it does not depend on the JSON it was parsed from staying alive until
  // create().
  json child;
};

// Constructed at namespace scope, so the name is registered before main starts the tests. The rate
// is ignored here because create() receives it.
const ConfigParserHelper register_gain("TestGain", [](const json& c, double) {
  return std::make_unique<GainConfig>(c);
});
const ConfigParserHelper register_nest("TestNest", [](const json& c, double) {
  return std::make_unique<NestConfig>(c);
});

// Loads as it stands, since the number of weights follows out. Tests then spoil one part at a
// time, so a failure has a single cause.
json gain_json(const std::string& version = "0.6.0", int out = 2) {
  return json{{"version", version},
              {"architecture", "TestGain"},
              {"config", {{"in_channels", 1}, {"out_channels", out}}},
              {"weights", std::vector<float>(out, 0.5f)}};
}

using test::error_of;

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch
// directory and file names can repeat between tests.
class ModelFileTest : public ::testing::Test {
 protected:
  // Writes a model file with tools/make_nam_model.py.
  std::filesystem::path make(const std::string& name, const std::string& args) {
    const auto p = dir / name;
    // The command goes through a shell: the output path is quoted here, while args must bring its
    // own single quotes around JSON. The script path is relative to the directory the command runs
    // in.
    const std::string cmd = "/usr/bin/python3 tools/make_nam_model.py -o '" + p.string() + "' " + args;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a function that returns a path. After a failure the path is still returned, and the file
    // may not exist.
    EXPECT_EQ(test::run(cmd), 0) << cmd;
    return p;
  }
  // The weight count follows out, so the file is valid unless extra changes that. With out = 2 the
  // config has "out_channels": 2 and the script gets --weight-count 2.
  std::filesystem::path gain(const std::string& name, const std::string& extra = "", int out = 2) {
    return make(name, "--architecture TestGain --config '{\"in_channels\": 1, \"out_channels\": " +
                          std::to_string(out) + "}' --weight-count " + std::to_string(out) + " " + extra);
  }
  test::ScratchDir dir;
};

TEST(VersionTest, SupportRule) {
  // Full support covers 0.5.0 to 0.7.0, later 0.7 patches are partial, and the rest is
  // unsupported. Leading zeros are accepted, but the whole text must match: a prefix, a sign, a
  // fourth part or a trailing newline makes it unsupported.
  struct Case {
    const char* version;
    VersionSupport level;
  } cases[] = {{"0.5.0", VersionSupport::Full},        {"0.6.9", VersionSupport::Full},
               {"0.7.0", VersionSupport::Full},        {"00.05.00", VersionSupport::Full},
               {"0.7.1", VersionSupport::Partial},     {"0.7.12", VersionSupport::Partial},
               {"0.8.0", VersionSupport::Unsupported}, {"0.4.9", VersionSupport::Unsupported},
               {"1.0.0", VersionSupport::Unsupported}, {"0.6", VersionSupport::Unsupported},
               {"v0.6.0", VersionSupport::Unsupported}, {"0.6.0\n", VersionSupport::Unsupported},
               {"0.6.0.1", VersionSupport::Unsupported}, {"-0.6.0", VersionSupport::Unsupported},
               {"", VersionSupport::Unsupported}};
  for (const auto& c : cases) EXPECT_EQ(is_version_supported(c.version), c.level) << c.version;

  EXPECT_EQ(error_of([] { verify_config_version("0.8.0"); }), "Model config is an unsupported version 0.8.0.");
  EXPECT_EQ(error_of([] { verify_config_version("0.6"); }), "Model config is an unsupported version 0.6.");
  // A long run of digits is neither a crash nor accepted.
  EXPECT_EQ(is_version_supported("0.6." + std::string(200000, '1') + "x"), VersionSupport::Unsupported);

  // Two calls, one expected line: the partial version warns and continues, the fully supported one
  // prints nothing.
  testing::internal::CaptureStderr();
  verify_config_version("0.7.1");
  verify_config_version("0.6.0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n");
}

TEST(VersionTest, ParsingAndItsErrors) {
  // Parsing is looser than the support check: text after the patch digits is ignored here, while
  // is_version_supported refuses any trailing text.
  const Version v = ParseVersion("1.2.7abc");
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 2);
  EXPECT_EQ(v.patch, 7);
  // Leading spaces and a plus sign are accepted: the parts are " 3", "+4" and "5\nrest".
  EXPECT_EQ(ParseVersion(" 3.+4.5\nrest").minor, 4);
  // The dots are found in the whole text; only the patch stops at the line's end.
  const Version split = ParseVersion("0\n.5.0\n.9");
  // The text splits into "0\n", "5" and "0\n.9". The patch is cut at its newline, leaving 0, so
  // the 9 is never read.
  EXPECT_EQ(split.major, 0);
  EXPECT_EQ(split.minor, 5);
  EXPECT_EQ(split.patch, 0);
  EXPECT_THROW(ParseVersion("1.2"), std::invalid_argument);
  EXPECT_EQ(error_of([] { ParseVersion("a.1.2"); }), "Invalid version string: a.1.2");
  EXPECT_EQ(error_of([] { ParseVersion("1.-2.3"); }), "Negative version component: 1.-2.3");
  // 12345678901 is above 2147483647, the largest 32-bit int, so this is a range error and not a
  // malformed version.
  EXPECT_THROW(ParseVersion("0.12345678901.0"), std::out_of_range);
  EXPECT_EQ(error_of([] { verify_config_version("0.12345678901.0"); }),
            "Version string out of range: 0.12345678901.0");
}

TEST(VersionTest, RegisteredCheckersWidenTheRange) {
  EXPECT_EQ(error_of([] { register_version_support_checker(nullptr); }), "version support checker cannot be null");
  struct Accept090 : IVersionSupportChecker {
    VersionSupport support(const std::string& v) const override {
      return v == "0.9.0" ? VersionSupport::Full : VersionSupport::Unsupported;
    }
  };
  // Has to run before the registration below; it shows that the checker is what makes 0.9.0 load.
  EXPECT_THROW(get_dsp(gain_json("0.9.0")), std::runtime_error);
  // Nothing here unregisters the checker, so other tests should use a different version as their
  // unsupported example.
  register_version_support_checker(std::make_shared<const Accept090>());
  EXPECT_NE(get_dsp(gain_json("0.9.0")), nullptr);
  // Accept090 answers Unsupported for 0.6.0, yet the result stays Full: the built-in answer is not
  // overruled by a lower one.
  EXPECT_EQ(is_version_supported("0.6.0"), VersionSupport::Full);  // never narrows
}

TEST_F(ModelFileTest, FileChecksInOrder) {
  const auto missing = dir / "nope.nam";
  EXPECT_EQ(error_of([&] { validate_nam_file(missing); }),
            "Could not validate .nam file [" + missing.string() + "]: file does not exist.");
  // A directory passes the existence check and fails at the next step, reading.
  EXPECT_EQ(error_of([&] { validate_nam_file(dir.path()); }),
            "Could not validate .nam file [" + dir.path().string() + "]: file could not be read.");

  const auto array = gain("array.nam", "--root-array");
  EXPECT_EQ(error_of([&] { validate_nam_file(array); }),
            "Invalid .nam file [" + array.string() + "]: root JSON value must be an object.");
  // Two keys are left out but only "config" is named, which fixes the order of the key checks.
  const auto no_config = gain("noconfig.nam", "--omit config --omit weights");
  EXPECT_EQ(error_of([&] { validate_nam_file(no_config); }),
            "Invalid .nam file [" + no_config.string() + "]: missing required key \"config\".");

  const auto broken = dir / "broken.nam";
  test::write_text(broken, "{\"version\": ");
  const std::string parse_error = error_of([&] { validate_nam_file(broken); });
  // rfind with position 0 tests for a prefix. The JSON library's own message follows it and is
  // deliberately not compared.
  EXPECT_EQ(parse_error.rfind("Could not parse .nam file [" + broken.string() + "]: ", 0), 0u) << parse_error;
  EXPECT_THROW(validate_nam_file(broken), NamFileValidationError);

  // Text after the root value is not examined.
  const auto trailing = dir / "trailing.nam";
  test::write_text(trailing, test::read_json(gain("plain_for_trailing.nam")).dump() + "\n{not json at all]]");
  EXPECT_EQ(get_dsp(trailing)->NumOutputChannels(), 2);
  // An empty file holds no JSON value, so it is refused with the same exception type as broken
  // JSON.
  test::write_text(broken, "");
  EXPECT_THROW(validate_nam_file(broken), NamFileValidationError);

  // Architecture names are case-sensitive. The file itself is valid, so the refusal comes from the
  // parser lookup, after all file checks.
  const auto wrong_case = make("lower.nam", "--architecture wavenet --config '{}' --weight-count 3");
  EXPECT_EQ(error_of([&] { get_dsp(wrong_case); }), "No config parser registered for architecture: wavenet");
}

TEST_F(ModelFileTest, HostileFilesAreRefusedBeforeTheyCostMuch) {
  // Nesting: a metadata value 1000 arrays deep.
  const auto deep = dir / "deep.nam";
  // The file also lacks "architecture" and "config", so getting the nesting message shows that
  // depth is checked before the required keys.
  std::string meta = std::string(1000, '[') + std::string(1000, ']');
  test::write_text(deep, "{\"metadata\": " + meta + ", \"version\": \"0.6.0\"}");
  EXPECT_EQ(error_of([&] { validate_nam_file(deep); }),
            "Invalid .nam file [" + deep.string() + "]: JSON nesting is deeper than 128 levels.");

  // Size: checked before reading (a sparse file costs no disk).
  const auto big = dir / "big.nam";
  test::write_text(big, "{}");
  // One byte over the limit, the smallest size that must be refused.
  std::filesystem::resize_file(big, kMaxModelFileBytes + 1);
  EXPECT_EQ(error_of([&] { validate_nam_file(big); }),
            "Invalid .nam file [" + big.string() + "]: file is larger than 134217728 bytes.");

  // Models nested in models: a chain deeper than the limit stops there.
  json chain = gain_json();
  // Each pass wraps the chain in another TestNest. With a limit of 16 that is 18 wrappers around
  // one TestGain, and loading goes from the outside in, so the limit is hit before the innermost
  // gain is reached.
  for (int i = 0; i < kMaxNestedModelLoads + 2; ++i)
    chain = json{{"version", "0.6.0"}, {"architecture", "TestNest"}, {"config", {{"child", chain}}},
                 {"weights", json::array()}};
  EXPECT_EQ(error_of([&] { get_dsp(chain); }), "Model descriptions are nested more than 16 levels deep.");
}

TEST_F(ModelFileTest, RecordFieldsMetadataAndWeights) {
  dspData record;
  const auto plain = gain("plain.nam", "--version 0.5.0");
  auto model = get_dsp(plain, record);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(record.version, "0.5.0");
  EXPECT_EQ(record.architecture, "TestGain");
  EXPECT_EQ(record.weights.size(), 2u);  // form 2 leaves the full record
  EXPECT_TRUE(record.metadata.is_null());
  // -1.0 stands for an unknown rate; the file gives none.
  EXPECT_EQ(record.expected_sample_rate, -1.0);
  EXPECT_EQ(model->GetExpectedSampleRate(), -1.0);
  EXPECT_EQ(model->NumOutputChannels(), 2);
  EXPECT_FALSE(model->HasLoudness());

  auto rated = get_dsp(gain("rated.nam", "--sample-rate 48000 --metadata '{\"loudness\": -18.5, "
                                          "\"input_level_dbu\": 12, \"output_level_dbu\": null}'"));
  EXPECT_EQ(rated->GetExpectedSampleRate(), 48000.0);
  EXPECT_EQ(rated->GetLoudness(), -18.5);
  EXPECT_EQ(rated->GetInputLevel(), 12.0);
  // A null level counts as not given, unlike a value of the wrong type, which throws below.
  EXPECT_FALSE(rated->HasOutputLevel());

  EXPECT_FALSE(get_dsp(gain("arraymeta.nam", "--metadata '[1, 2]'"))->HasLoudness());
  EXPECT_FALSE(get_dsp(gain("nullloud.nam", "--metadata '{\"loudness\": null}'"))->HasLoudness());
  EXPECT_THROW(get_dsp(gain("strlevel.nam", "--metadata '{\"input_level_dbu\": \"-3\"}'")), json::type_error);
  // The sample rate is stricter than the metadata: here even null is a type error.
  EXPECT_THROW(get_sample_rate_from_nam_file(json{{"sample_rate", true}}), json::type_error);
  EXPECT_THROW(get_sample_rate_from_nam_file(json{{"sample_rate", nullptr}}), json::type_error);

  // The factory moves the weights out; form 4 keeps them in the caller's record.
  dspData moved = record;
  // Works on a copy, because this form empties the weights of the record it is given; the other
  // fields stay.
  EXPECT_NE(get_dsp(moved), nullptr);
  EXPECT_TRUE(moved.weights.empty());
  EXPECT_EQ(moved.architecture, "TestGain");
  dspData from_json;
  get_dsp(gain_json(), from_json);
  EXPECT_EQ(from_json.weights.size(), 2u);

  json no_weights = gain_json();
  no_weights.erase("weights");
  EXPECT_EQ(error_of([&] { get_dsp(no_weights); }), "Corrupted model file is missing weights.");
  json no_arch = gain_json();
  no_arch.erase("architecture");
  EXPECT_THROW(get_dsp(no_arch), std::runtime_error);
}

TEST_F(ModelFileTest, WeightCountMustMatchTheConfiguration) {
  // One weight too many and one too few are both refused, so the count must match exactly.
  for (const char* extra : {"--extra-weights 1", "--extra-weights -1"})
    EXPECT_EQ(error_of([&] { get_dsp(gain("mismatch.nam", extra)); }), "Gain weights do not match its outputs")
        << extra;
}

TEST_F(ModelFileTest, PartialVersionWarnsOncePerCheck) {
  // Written before the capture starts, so nothing the script prints to stderr can end up in the
  // compared text.
  const auto p = gain("partial.nam", "--version 0.7.1");
  testing::internal::CaptureStderr();
  EXPECT_NE(get_dsp(p), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n";
  EXPECT_EQ(err, line + line);  // the file reader and the factory each check
}

// The requested setting holds while the models are built; the returned model
// then gets the thread's default back (its children through it), since the
// caller drives the setting itself.
TEST(FactoryTest, PrewarmOptionAppliesWhileBuildingAndTheResultGetsTheDefaultBack) {
  const json nested = {{"version", "0.6.0"}, {"architecture", "TestNest"}, {"config", {{"child", gain_json()}}},
                       {"weights", json::array()}};
  // The checks below need a default of true; otherwise a restored setting would look the same as
  // the requested false.
  ASSERT_TRUE(GetPrewarmOnResetDefault());
  auto model = get_dsp(nested, DspLoadOptions{false});
  auto* nest = dynamic_cast<NestModel*>(model.get());
  ASSERT_NE(nest, nullptr);
  EXPECT_FALSE(nest->constructed_prewarm);
  // The child is loaded by a get_dsp call without options, so it can only have got false from the
  // thread's default while the outer load was running.
  EXPECT_FALSE(dynamic_cast<GainModel*>(nest->child.get())->constructed_prewarm);
  EXPECT_TRUE(model->GetPrewarmOnReset());
  // Reached through NestModel::SetPrewarmOnReset, as the factory holds only the outer model.
  EXPECT_TRUE(nest->child->GetPrewarmOnReset());
  EXPECT_TRUE(GetPrewarmOnResetDefault());

  {
    ScopedPrewarmOnResetDefault off(false);
    EXPECT_FALSE(get_dsp(gain_json())->GetPrewarmOnReset());
    // The reverse case: the option wins during building, then the result goes back to the scope's
    // false, not to true.
    auto on = get_dsp(gain_json(), DspLoadOptions{true});
    EXPECT_TRUE(dynamic_cast<GainModel*>(on.get())->constructed_prewarm);
    EXPECT_FALSE(on->GetPrewarmOnReset());
    EXPECT_FALSE(GetPrewarmOnResetDefault());
  }

  // A failed load puts the thread's default back as well.
  json bad = gain_json();
  // One weight where two outputs need two, so GainConfig::create throws while the requested
  // setting is in force.
  bad["weights"] = json::array({1.0});
  EXPECT_THROW(get_dsp(bad, DspLoadOptions{false}), std::runtime_error);
  EXPECT_TRUE(GetPrewarmOnResetDefault());
}

TEST(FactoryTest, RegistryRefusesDuplicatesAndUnknownNames) {
  // The name is already taken by register_gain, and that is reported even though the parser passed
  // is null.
  EXPECT_EQ(error_of([] { ConfigParserRegistry::instance().registerParser("TestGain", nullptr); }),
            "Config parser already registered for: TestGain");
  EXPECT_EQ(error_of([] { parse_model_config_json("NoSuch", json::object(), -1.0); }),
            "No config parser registered for architecture: NoSuch");
}

TEST_F(ModelFileTest, WavPathsBecomeLinearDescriptions) {
  const auto wav = dir / "cab.WAV";
  // In sox, 300s means 300 samples, not seconds. The upper-case extension also shows that case
  // does not matter.
  ASSERT_EQ(test::run("sox -V1 -r 44100 -n -c 2 -b 24 '" + wav.string() + "' synth 300s sine 1000"), 0);
  dspData record;
  auto ir = get_dsp(wav, record);
  ASSERT_NE(ir, nullptr);
  EXPECT_EQ(ir->NumInputChannels(), 1);
  EXPECT_EQ(ir->NumOutputChannels(), 2);
  EXPECT_EQ(ir->GetExpectedSampleRate(), 44100.0);
  EXPECT_EQ(record.version, "0.7.0");
  EXPECT_EQ(record.architecture, "Linear");
  EXPECT_EQ(record.config,
            (json{{"receptive_field", 300u}, {"bias", false}, {"in_channels", 1}, {"out_channels", 2}}));
  // The comparison above treats signed and unsigned numbers of equal value as equal, so the stored
  // type needs its own check.
  EXPECT_TRUE(record.config.at("receptive_field").is_number_unsigned());
  EXPECT_TRUE(record.metadata.is_null());
  EXPECT_EQ(record.expected_sample_rate, 44100.0);
  // 300 frames for each of 2 channels, stored one whole channel after the other: 0 to 299, then
  // 300 to 599.
  ASSERT_EQ(record.weights.size(), 600u);
  EXPECT_EQ(record.weights[0], 0.0f);
  EXPECT_EQ(record.weights[300], 0.0f);  // second channel starts at its frame 0
  // Frame 5 of each channel; both carry the same sine, so the values match.
  EXPECT_EQ(record.weights[5], record.weights[305]);

  // Only the extension counts: these are model files.
  const auto hidden = dir / ".wav";
  std::filesystem::copy_file(gain("m.nam"), hidden);
  EXPECT_NE(get_dsp(hidden), nullptr);
  const auto double_ext = gain("ir.wav.nam");
  EXPECT_NE(get_dsp(double_ext), nullptr);
  const auto bad_ir = dir / "bad.Wav";
  test::write_text(bad_ir, "not a wav file");
  EXPECT_EQ(error_of([&] { get_dsp(bad_ir); }),
            "Could not load WAV impulse response [" + bad_ir.string() + "]: expected RIFF/WAVE");
}

// Heap bytes in use, small blocks and mapped ones.
std::size_t heap_in_use() {
  // Large allocations are mapped separately and counted in hblkhd, not uordblks, so big weight or
  // history buffers would be missed without the sum.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What a model's description says it costs bounds what it takes: the heap
// it holds once built and reset at the largest block, weights included, for
// every architecture and both WaveNet paths, and every one of them within
// the model limits with room.
TEST(ModelCostTest, AModelHoldsNoMoreThanItsDescriptionSays) {
  const char* files[] = {
      "tools/amp_factory/model00.nam",  // WaveNet, the standard layout (fused path)
      "tools/amp_factory/model05.nam",  // the capture layout
      "tools/amp_factory/model55.nam",  // LSTM
      "tests/fuzz/corpus/amp_nam_model_file_fuzz/wavenet_film_gated.nam",
      "tests/fuzz/corpus/amp_nam_model_file_fuzz/wavenet_two_arrays.nam",
      "tests/fuzz/corpus/amp_nam_model_file_fuzz/convnet.nam",
      "tests/fuzz/corpus/amp_nam_model_file_fuzz/linear.nam",
      "tests/fuzz/corpus/amp_nam_model_file_fuzz/sequential.nam",
      "tests/fuzz/corpus/amp_nam_model_file_fuzz/container.nam",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    // Taken before the load, so whatever loading and resetting leave allocated counts against the
    // model.
    const std::size_t before = heap_in_use();
    std::unique_ptr<DSP> model = get_dsp(std::filesystem::path(zendri::test::source_path(file)));
    model->Reset(48000.0, kMaxModelBlockFrames);
    // The min keeps the unsigned subtraction from wrapping: if the heap has shrunk below before,
    // the result is 0.
    const std::size_t held = heap_in_use() - std::min(heap_in_use(), before);
    const ModelCost& cost = model->GetCost();
    // The bound below allows 4 bytes per value plus 64 KiB of slack. With 1000 held values and 500
    // weights that is 4 * (1000 + 2 * 500) + 65536 = 73536 bytes.
    EXPECT_GT(cost.weights, 0);
    EXPECT_GT(cost.work, 0);
    // The weights are held once or twice (a fast path keeps its own layout).
    EXPECT_LE(held, 4 * static_cast<std::size_t>(cost.held + 2 * cost.weights) + (std::size_t{64} << 10))
        << "held " << held << " bytes, described " << cost.held << " values and " << cost.weights << " weights";
    // The factor 4 is the room asked for: each of these models may use at most a quarter of each
    // limit.
    EXPECT_LE(cost.held * 4, kMaxModelHeldValues);
    EXPECT_LE(cost.work * 4, kMaxModelFrameWork);
    EXPECT_LE(cost.prewarm_work() * 4, kMaxModelPrewarmWork);
    // The largest block was accepted above, so one frame more pins the limit exactly.
    EXPECT_EQ(error_of([&] { model->Reset(48000.0, kMaxModelBlockFrames + 1); }),
              "Maximum buffer size is larger than a model accepts");
  }
}

}  // namespace
}  // namespace nam
