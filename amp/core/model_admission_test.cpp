/*
 * Drives nam_detail::validate with whole model files and checks what it admits and which result
 * each refusal carries. A typical case parses a stored model into a json document, changes one
 * thing, dumps it to bytes and hands them to validate, with result() turning a raised LoadError
 * back into its code. Rules about the text itself work on strings, since a json document cannot
 * hold a repeated name, a comment or a trailing comma. Two sweeps repeat whole admissions while
 * allocations fail at successive points, and the last test covers the container that pairs two
 * models and picks one by quality.
 */
#include "amp/core/model_admission.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>

#include "amp/core/asset_test_support.h"
#include "amp/core/zabank_fixture.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/fixture_cache.h"

namespace zendri::amp {
namespace {

namespace ts = testing_support;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using R = NamLoadResult;

// One model of each admitted family, written by our Python tools (Python's
// json is the writer), shared by the tests of this file.
class Admission : public ::testing::Test {
 protected:
  // The directory is assigned before the assertion because a failing ASSERT_TRUE returns from this
  // function at once; the teardown then still has a valid pointer to delete.
  static void SetUpTestSuite() {
    dir_ = new ts::TempDir;
    // Made once per build: every case runs in a process of its own.
    ASSERT_TRUE(ts::write_zabank_models(dir_->path(), {{"a1_standard", "a1_standard"},
                                                       {"a2_full", "a2_full"},
                                                       {"a2_lite", "a2_lite"},
                                                       {"lstm_1x16", "lstm_1x16"}}));
  }
  static void TearDownTestSuite() { delete dir_; }

  // Parses the file afresh on each call, so a test may change the document it gets without
  // affecting another case.
  static json model(const char* family) {
    const Bytes bytes = ts::read_bytes(*dir_ / family);
    return json::parse(bytes.begin(), bytes.end());
  }
  static Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
  // dump() without arguments writes compact JSON, with no spaces between tokens. The byte
  // arithmetic of the size test depends on that.
  static Bytes bytes_of(const json& j) { return bytes_of(j.dump()); }

  // Maps a refusal to its code and a normal return to prepared. Exceptions other than LoadError,
  // such as std::bad_alloc or the JSON library's own, are not caught and fail the calling test, so
  // they cannot pass for a refusal.
  static R result(const Bytes& bytes, Quality quality = Quality::full) {
    try {
      nam_detail::validate(bytes, quality);
      return R::prepared;
    } catch (const nam_detail::LoadError& e) {
      return e.result;
    }
  }

  // Owned by the suite through a raw pointer: null until the setup creates it, freed by the
  // teardown.
  static ts::TempDir* dir_;
};

ts::TempDir* Admission::dir_ = nullptr;

// Counts a value and everything nested in it; member names do not count. For {"a": [1, 2]} the
// result is 4: the object, the array and two numbers. The 300,000-value test relies on this
// agreeing with admission's own count.
std::uint64_t count_values(const json& j) {
  std::uint64_t n = 1;
  if (j.is_structured()) {
    for (const json& child : j) n += count_values(child);
  }
  return n;
}

TEST_F(Admission, EachFamilyIsAdmittedAsItsCleanRecord) {
  const struct {
    const char* file;
    NamFamily family;
    const char* architecture;
  } families[] = {{"a1_standard", NamFamily::a1_standard, "WaveNet"},
                  {"a2_full", NamFamily::a2_full, "WaveNet"},
                  {"a2_lite", NamFamily::a2_lite, "WaveNet"},
                  {"lstm_1x16", NamFamily::lstm_1x16, "LSTM"}};
  for (const auto& f : families) {
    json file = model(f.file);
    // One member that must survive and two that must not: the numeric loudness stays in the
    // record, while the unknown author and the null level are accepted and dropped.
    file["metadata"] = {{"loudness", -12.5}, {"author", "someone"}, {"output_level_dbu", nullptr}};
    const nam_detail::ValidatedModel admitted = nam_detail::validate(bytes_of(file), Quality::full);
    EXPECT_EQ(admitted.info.family, f.family) << f.file;
    EXPECT_EQ(admitted.record.architecture, f.architecture);
    EXPECT_EQ(admitted.info.weight_count, nam_detail::weight_count(f.family));
    ASSERT_EQ(admitted.record.weights.size(), file["weights"].size());
    // The file's number is read as a double and narrowed to float here, so the comparison expects
    // exactly the float nearest to the text, not an approximate match.
    EXPECT_EQ(admitted.record.weights[7], file["weights"][7].get<float>());
    json expected = nam_detail::schema(f.family);
    // The schema leaves head_scale out because its value may vary between WaveNet files, so the
    // value the stored models carry is added before comparing. The LSTM has no such member.
    if (f.family != NamFamily::lstm_1x16) expected["head_scale"] = 0.02;
    EXPECT_EQ(admitted.record.config, expected);
    EXPECT_EQ(admitted.record.metadata, json({{"loudness", -12.5}}));
    EXPECT_EQ(admitted.record.expected_sample_rate, 48000.0);
    EXPECT_EQ(admitted.info.model_rate, 48000u);
    EXPECT_GT(admitted.info.parse_peak_bytes, 0u);
    EXPECT_LT(admitted.info.parse_peak_bytes, nam_detail::kParseBudgetBytes);
  }
  EXPECT_EQ(nam_detail::weight_count(NamFamily::a2_full), 12146u);
  EXPECT_EQ(nam_detail::weight_count(NamFamily::a2_lite), 1871u);
  // 4 is one past the last family, and 11 below is one past the last result. Both enums have a
  // fixed underlying type, so the casts are well defined and reach the fallback texts.
  EXPECT_STREQ(nam_family_name(static_cast<NamFamily>(4)), "unknown");
  EXPECT_STREQ(nam_load_message(static_cast<R>(11)), "unknown native model error");
  EXPECT_STREQ(nam_load_message(R::digest_mismatch), "model bytes do not match the requested SHA-256 identity");
}

// Memory runs out at each allocation of an admission in turn, the record's
// copy and end among them: the failure is an exception the caller catches,
// never the end of the process (the JSON library's documents allocate as
// they are destroyed, inside noexcept code).
TEST_F(Admission, ExhaustedMemoryIsAnExceptionAtEveryAllocation) {
  for (const char* family : {"lstm_1x16", "a2_lite"}) {
    json file = model(family);
    file["metadata"] = {{"loudness", -12.5}, {"input_level_dbu", 4.0}};
    const Bytes bytes = bytes_of(file);
    std::size_t admitted = 0, failed = 0;
    bool met = true;
    // Each round moves the failing allocation one further on. The loop ends with the first round
    // that finishes without meeting the failure, which means every allocation has had its turn.
    for (std::size_t skip = 0; met; ++skip) {
      // Declared outside the try block so that it is still in force while the model and its copy
      // are destroyed, and so that fired() can be read afterwards.
      zendri::test::AllocFailure failure(skip);
      try {
        const nam_detail::ValidatedModel model = nam_detail::validate(bytes, Quality::full);
        const nam::dspData copy = model.record;
        ++admitted;
      } catch (const std::bad_alloc&) {
        ++failed;
      }
      met = failure.fired();
    }
    EXPECT_GT(failed, 10u) << family;
    // At least one, not exactly one: the last round must succeed, and a round that gets over a
    // single failed allocation is allowed to succeed too.
    EXPECT_GE(admitted, 1u) << family;
  }
}

// Memory that runs out stays out: from each allocation of an admission on,
// every later one fails too, so what it does on its way out (ending its
// documents and templates, copying the record) must take nothing. The sweep
// runs in a child, whose last words name the case if it ends.
char g_sweeping[128] = "";

TEST_F(Admission, LastingExhaustionIsAnExceptionFromEveryAllocation) {
  struct Case {
    std::string name;
    Bytes bytes;
    Quality quality;
  };
  // The inputs are built in full before the sweep starts, so no failure can hit the making of a
  // test file instead of its admission.
  std::vector<Case> cases;
  for (const char* family : {"lstm_1x16", "a1_standard", "a2_lite", "a2_full"}) {
    json file = model(family);
    file["metadata"] = {{"loudness", -12.5}, {"input_level_dbu", 4.0}};
    cases.push_back({family, bytes_of(file), Quality::full});
  }
  // The container is asked for at lite quality below, so the sweep also passes through the
  // handling of a document that holds two complete models.
  const json container = {{"version", "0.7.0"},
                          {"architecture", "SlimmableContainer"},
                          {"sample_rate", 48000},
                          {"weights", json::array()},
                          {"config",
                           {{"submodels",
                             {{{"max_value", 0.5}, {"model", model("a2_lite")}},
                              {{"max_value", 1.0}, {"model", model("a2_full")}}}}}}};
  cases.push_back({"container", bytes_of(container), Quality::lite});

  // Runs in the child process, where a failed gtest assertion would not reach the parent. The
  // outcome is therefore told by exit code: 0 for success, 2 for an exception other than
  // std::bad_alloc, 3 for wrong counts.
  const auto sweep = [&cases] {
    // The handler may run while every allocation fails, so it writes fixed strings and a static
    // buffer and builds no std::string.
    std::set_terminate([] {
      std::fputs("ended sweeping ", stderr);
      std::fputs(g_sweeping, stderr);
      std::fputs("\n", stderr);
      std::abort();
    });
    for (const Case& c : cases) {
      std::size_t admitted = 0;
      std::size_t failed = 0;
      bool met = true;
      for (std::size_t skip = 0; met; ++skip) {
        // The case is named before the failure is armed on the next line, so the buffer is already
        // complete if the process ends during this round.
        std::snprintf(g_sweeping, sizeof g_sweeping, "%s from allocation %zu", c.name.c_str(), skip);
        zendri::test::AllocFailure failure(skip, zendri::test::AllocFailure::Lasting::FromThenOn);
        try {
          const nam_detail::ValidatedModel made = nam_detail::validate(c.bytes, c.quality);
          const nam::dspData copy = made.record;
          ++admitted;
        } catch (const std::bad_alloc&) {
          ++failed;
        } catch (...) {
          std::fprintf(stderr, "%s: not an exhaustion\n", g_sweeping);
          std::exit(2);
        }
        met = failure.fired();
      }
      // Stricter than the sweep of single failures: with memory gone for good, no round that met
      // the failure may still admit a model, so the one success is the final round that never met
      // it.
      if (admitted != 1 || failed < 10) {
        std::fprintf(stderr, "%s: admitted %zu, failed %zu\n", c.name.c_str(), admitted, failed);
        std::exit(3);
      }
    }
    std::exit(0);
  };
  // In this style gtest starts the test binary again and runs this test in the new process up to
  // the death test, so the cases above are built there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child of its own, whatever threads run here
  EXPECT_EXIT(sweep(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Admission, RulesOfAPlainModel) {
  // Each row makes one change and names the result it must give. Numbers compare by value, so
  // 48000.0 and 3.0 pass where 48000 and 3 do. The same 1e39, too large for a float, is
  // unsupported as a head scale but invalid_weights as a weight. An array named weights is checked
  // even inside metadata that is otherwise dropped.
  const struct {
    const char* name;
    const char* file;
    std::function<void(json&)> change;
    R expected;
  } cases[] = {
      {"version 0.6.0", "a2_lite", [](json& m) { m["version"] = "0.6.0"; }, R::unsupported},
      {"version 0.7.0", "a2_lite", [](json& m) { m["version"] = "0.7.0"; }, R::prepared},
      {"no version", "a2_lite", [](json& m) { m.erase("version"); }, R::unsupported},
      {"sample rate 44100", "a2_lite", [](json& m) { m["sample_rate"] = 44100; }, R::unsupported_rate},
      {"sample rate 48000.0", "a2_lite", [](json& m) { m["sample_rate"] = 48000.0; }, R::prepared},
      {"sample rate as text", "a2_lite", [](json& m) { m["sample_rate"] = "48000"; }, R::unsupported_rate},
      {"no sample rate", "a2_lite", [](json& m) { m.erase("sample_rate"); }, R::unsupported_rate},
      {"unknown member", "a2_lite", [](json& m) { m["extra"] = 1; }, R::unsupported},
      {"no config", "a2_lite", [](json& m) { m.erase("config"); }, R::unsupported},
      {"config an array", "a2_lite", [](json& m) { m["config"] = json::array(); }, R::unsupported},
      {"head scale 0.5", "a1_standard", [](json& m) { m["config"]["head_scale"] = 0.5; }, R::prepared},
      {"no head scale", "a1_standard", [](json& m) { m["config"].erase("head_scale"); }, R::unsupported},
      {"head scale beyond float", "a1_standard", [](json& m) { m["config"]["head_scale"] = 1e39; }, R::unsupported},
      {"LSTM with head scale", "lstm_1x16", [](json& m) { m["config"]["head_scale"] = 0.5; }, R::unsupported},
      {"hidden size 17", "lstm_1x16", [](json& m) { m["config"]["hidden_size"] = 17; }, R::unsupported},
      {"LSTM named WaveNet", "lstm_1x16", [](json& m) { m["architecture"] = "WaveNet"; }, R::unsupported},
      {"slimmable null", "a2_full", [](json& m) { m["config"]["layers"][0]["slimmable"] = nullptr; }, R::prepared},
      {"slimmable 1", "a2_full", [](json& m) { m["config"]["layers"][0]["slimmable"] = 1; }, R::unsupported},
      {"in_channels 1", "a2_full", [](json& m) { m["config"]["in_channels"] = 1; }, R::prepared},
      {"in_channels 2", "a2_full", [](json& m) { m["config"]["in_channels"] = 2; }, R::unsupported},
      {"channels 3.0", "a2_lite", [](json& m) { m["config"]["layers"][0]["channels"] = 3.0; }, R::prepared},
      {"a kernel size changed", "a2_full", [](json& m) { m["config"]["layers"][0]["kernel_sizes"][3] = 5; },
       R::unsupported},
      {"one weight short", "a2_full", [](json& m) { m["weights"].erase(m["weights"].size() - 1); },
       R::invalid_weights},
      {"one weight more", "a2_full", [](json& m) { m["weights"].push_back(0.1); }, R::invalid_weights},
      {"weight 1e39", "a2_lite", [](json& m) { m["weights"][5] = 1e39; }, R::invalid_weights},
      {"weight as text", "a2_lite", [](json& m) { m["weights"][5] = "0.1"; }, R::invalid_weights},
      {"weights an object", "a2_lite", [](json& m) { m["weights"] = json::object(); }, R::invalid_weights},
      {"loudness as text", "a2_lite", [](json& m) { m["metadata"] = {{"loudness", "-12"}}; }, R::unsupported},
      {"metadata an array", "a2_lite", [](json& m) { m["metadata"] = json::array(); }, R::unsupported},
      {"metadata null", "a2_lite", [](json& m) { m["metadata"] = nullptr; }, R::prepared},
      {"root an array", "a2_lite", [](json& m) { m = json::array({m}); }, R::unsupported},
      {"root a number", "a2_lite", [](json& m) { m = 3; }, R::unsupported},
      {"512-byte name", "a2_lite", [](json& m) { m["metadata"] = {{std::string(512, 'n'), 1}}; }, R::prepared},
      {"513-byte name", "a2_lite", [](json& m) { m["metadata"] = {{std::string(513, 'n'), 1}}; },
       R::malformed_json},
      {"weights at depth", "a2_lite",
       [](json& m) { m["metadata"] = {{"x", {{"weights", json::array({1e39})}}}}; }, R::invalid_weights},
      // The largest float's own text is above it as a double and still a
      // float: the loader's one bound.
      {"weight at the largest float's text", "a2_lite",
       [](json& m) { m["metadata"] = {{"x", {{"weights", json::array({3.4028235e38, -3.4028235e38})}}}}; },
       R::prepared},
  };
  for (const auto& c : cases) {
    json m = model(c.file);
    c.change(m);
    EXPECT_EQ(result(bytes_of(m)), c.expected) << c.name;
  }
  // A plain a2_full file cannot serve a lite request. The reverse is allowed: the a2_lite rows
  // above are admitted at full quality.
  EXPECT_EQ(result(bytes_of(model("a2_full")), Quality::lite), R::unsupported);
}

TEST_F(Admission, TextLevelRules) {
  json plain = model("lstm_1x16");
  // The helpers below put a metadata member of their own in front of the body. One already there
  // would make a repeated name, and the file would be refused for that instead of the rule under
  // test.
  plain.erase("metadata");
  const std::string lstm = plain.dump();
  const std::string body = lstm.substr(1);  // without the opening brace
  // The root and metadata objects are open around the arrays, so depth 30 gives 32 open
  // containers, the limit, and 31 gives 33.
  auto nested = [&](int depth) {
    return "{\"metadata\": {\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}, " + body;
  };
  // Five bytes beyond the filler count towards the run: 65531 of them make the 65536 that is still
  // accepted, and one more is refused.
  auto run = [&](std::size_t n) { return "{\"metadata\": {\"a\": \"" + std::string(n, 'x') + "\"}, " + body; };
  const struct {
    const char* name;
    std::string text;
    R expected;
  } cases[] = {
      {"duplicate version", "{\"version\": \"0.5.4\", " + body.substr(0, body.size() - 1) + ", \"version\": \"0.5.4\"}",
       R::malformed_json},
      {"trailing comma", lstm.substr(0, lstm.size() - 1) + ",}", R::malformed_json},
      {"comment", "/* c */" + lstm, R::malformed_json},
      {"NUL inside", lstm.substr(0, 10) + std::string(1, '\0') + lstm.substr(10), R::malformed_json},
      {"float beyond double", "{\"metadata\": {\"a\": 1e400}, " + body, R::malformed_json},
      {"32 open containers", nested(30), R::prepared},  // root, metadata and 30 arrays
      {"33 open containers", nested(31), R::over_limits},
      {"run of 65536 bytes", run(65531), R::prepared},
      {"run of 65537 bytes", run(65532), R::over_limits},
      {"empty", "", R::over_limits},
  };
  for (const auto& c : cases) EXPECT_EQ(result(bytes_of(c.text)), c.expected) << c.name;
}

TEST_F(Admission, SizeValueAndWeightCounts) {
  json m = model("lstm_1x16");
  // Exactly 8 MiB of accepted-and-dropped metadata strings passes; a byte more does not.
  const std::size_t target = nam_detail::kMaxModelFileBytes;
  json padded = m;
  padded["metadata"] = json::object();
  std::size_t size = padded.dump().size();
  // Each string is 65000 bytes long to stay under the run limit of 65536. The loop stops with no
  // more than 65020 bytes still to fill, so the last string fits under that limit too.
  for (int i = 0; size + 65020 < target; ++i) {
    padded["metadata"]["s" + std::to_string(1000 + i)] = std::string(65000, 'p');
    size += 65000 + 10;  // ,"s1000":"" around each string
  }
  std::string text = padded.dump();
  // Measured from the dumped text, not from the running estimate, so the last string can land
  // exactly on the target. At least 7 bytes must be missing, because the subtraction on the next
  // line is unsigned.
  const std::size_t missing = target - text.size();
  padded["metadata"]["z"] = std::string(missing - 7, 'q');  // ,"z":"" adds 7
  text = padded.dump();
  ASSERT_EQ(text.size(), target);
  EXPECT_EQ(result(bytes_of(text)), R::prepared);
  // A trailing space is valid JSON, so the size is the one thing that can refuse this text.
  EXPECT_EQ(result(bytes_of(text + " ")), R::over_limits);

  // 300,000 values in all pass; one more does not.
  json counted = m;
  counted["metadata"] = {{"list", json::array()}};
  // The base already includes the empty list itself, so the zeros put into it make up the rest.
  // With a base of 3,000, for example, 297,000 zeros would bring the total to 300,000.
  const std::uint64_t base = count_values(counted);
  counted["metadata"]["list"] = json(std::vector<int>(nam_detail::kMaxValues - base, 0));
  ASSERT_EQ(count_values(counted), nam_detail::kMaxValues);
  EXPECT_EQ(result(bytes_of(counted)), R::prepared);
  counted["metadata"]["list"].push_back(0);
  EXPECT_EQ(result(bytes_of(counted)), R::over_limits);

  // Weight numbers are counted across the file: the 262,145th refuses it.
  json weights = m;
  const std::size_t own = m["weights"].size();
  // Fills the weight numbers up to exactly 262,144 together with the model's own. The few other
  // values leave the total well below 300,000, so the next number trips the weight limit and not
  // the value limit.
  weights["metadata"] = {{"x", {{"weights", json(std::vector<int>(nam_detail::kMaxWeightNumbers - own, 1))}}}};
  EXPECT_EQ(result(bytes_of(weights)), R::prepared);
  weights["metadata"]["x"]["weights"].push_back(1);
  EXPECT_EQ(result(bytes_of(weights)), R::invalid_weights);
}

TEST_F(Admission, SlimmableContainer) {
  const json lite = model("a2_lite");
  const json full = model("a2_full");
  // Builds the same envelope around any two models, the first always at 0.5 and the second at 1.0,
  // so swapping the arguments breaks the pairing and nothing else.
  auto container = [&](const json& first, const json& second) {
    return json{{"version", "0.7.0"},
                {"architecture", "SlimmableContainer"},
                {"sample_rate", 48000},
                {"weights", json::array()},
                {"config", {{"submodels", {{{"max_value", 0.5}, {"model", first}}, {{"max_value", 1.0}, {"model", second}}}}}}};
  };
  const json good = container(lite, full);
  // The same bytes give a different model by the requested quality: lite picks the first submodel,
  // full the second.
  EXPECT_EQ(nam_detail::validate(bytes_of(good), Quality::lite).info.family, NamFamily::a2_lite);
  const nam_detail::ValidatedModel chosen = nam_detail::validate(bytes_of(good), Quality::full);
  EXPECT_EQ(chosen.info.family, NamFamily::a2_full);
  EXPECT_EQ(chosen.info.quality, Quality::full);

  const struct {
    const char* name;
    std::function<void(json&)> change;
  } refused[] = {
      {"max values swapped", [](json& c) { std::swap(c["config"]["submodels"][0]["max_value"], c["config"]["submodels"][1]["max_value"]); }},
      {"models swapped", [&](json& c) { c = container(full, lite); }},
      {"own weights", [](json& c) { c["weights"].push_back(1); }},
      {"three submodels", [](json& c) { c["config"]["submodels"].push_back(c["config"]["submodels"][0]); }},
      {"extra submodel member", [](json& c) { c["config"]["submodels"][0]["gain"] = 1; }},
      {"extra config member", [](json& c) { c["config"]["gain"] = 1; }},
      {"sample rate 44100", [](json& c) { c["sample_rate"] = 44100; }},
      {"version 0.5.0", [](json& c) { c["version"] = "0.5.0"; }},
      {"LSTM inside", [&](json& c) { c["config"]["submodels"][0]["model"] = model("lstm_1x16"); }},
  };
  for (const auto& r : refused) {
    json c = good;
    r.change(c);
    // Every breach of the container's rules gives unsupported, even where a plain model has a more
    // exact code: a rate of 44100 is unsupported_rate there, and a wrong weight count
    // invalid_weights.
    EXPECT_EQ(result(bytes_of(c), Quality::lite), R::unsupported) << r.name;
  }
  json no_config = good;
  no_config.erase("config");
  // An absent config in a container surfaces as the JSON library's own exception instead of a
  // LoadError, so validate is called directly here; callers have to catch both kinds.
  EXPECT_THROW(nam_detail::validate(bytes_of(no_config), Quality::full), json::exception);
}

}  // namespace
}  // namespace zendri::amp
