/*
 * Checks the activations against results computed by a separate reference run, against exact
 * values at edges, and by pointer identity for the shared objects. The reference tests write their
 * inputs and a job.json to a scratch directory, call run_reference, and read back one .out file
 * per job id. The registry is global to the process, so the switch test changes what later lookups
 * in the same process return.
 */
#include "amp/nam/activations.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "amp/nam/model_test_support.h"

namespace nam::activations {
namespace {

using nlohmann::json;

// Inputs that reach every branch: both sides of each knee, exact knees,
// large magnitudes, signed zeros.
std::vector<float> probe_inputs() {
  std::vector<float> x = test::random_floats(400, 3, -8.0f, 8.0f);
  for (float v : {-40.0f, -6.0f, -3.0f, -2.5f, -1.0f, -0.5f, -0.0f, 0.0f, 1e-6f, 0.5f, 1.0f, 2.5f, 3.0f, 6.0f, 40.0f})
    x.push_back(v);
  // Up to five values fall off the end. Without this the three-slope PReLU case would throw on a
  // length that is not a multiple of 3.
  x.resize(x.size() - x.size() % 6);  // divisible by the PReLU slope counts below
  return x;
}

// The name serves as job id, as stem of the output file and as the function name passed to the
// reference.
struct RefCase {
  const char* name;
  json config;  // what a model file gives
  // Absolute for reference values up to 1 in magnitude, relative above.
  double tolerance;
};

TEST(ActivationsTest, EveryKindMatchesNumpyInDoublePrecision) {
  // Hardtanh and ReLU only select the input or a constant, so nothing is rounded and their
  // tolerance is 0. LeakyHardTanh is configured in its alternative spelling to cover that alias.
  const RefCase cases[] = {
      {"Tanh", "Tanh", 2e-6},
      {"Hardtanh", "Hardtanh", 0},
      {"ReLU", "ReLU", 0},
      {"LeakyReLU", {{"type", "LeakyReLU"}, {"negative_slope", 0.2}}, 1e-6},
      {"PReLU", {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3}}}, 1e-6},
      {"Sigmoid", "Sigmoid", 2e-7},
      {"SiLU", "SiLU", 2e-6},
      {"Hardswish", "Hardswish", 4e-6},
      {"LeakyHardtanh",
       {{"type", "LeakyHardTanh"}, {"min_val", -0.5}, {"max_val", 2.0}, {"min_slope", 0.05}, {"max_slope", 0.1}},
       1e-6},
      {"Softsign", "Softsign", 2e-7},
  };
  const std::vector<float> x = probe_inputs();
  test::ScratchDir dir;
  test::write_floats(dir / "x", x);
  json job = json::array();
  std::vector<std::vector<float>> outputs;
  for (const auto& c : cases) {
    // Goes through from_json as a model file would, so parsing and parameter passing are covered
    // along with the arithmetic.
    auto act = Activation::get_activation(ActivationConfig::from_json(c.config));
    ASSERT_TRUE(act) << c.name;
    std::vector<float> y = x;
    act->apply(y.data(), static_cast<long>(y.size()));
    outputs.push_back(y);
    // A config that is a bare name has no parameters to hand over.
    json params = c.config.is_object() ? c.config : json::object();
    // The job uses the one spelling that equals the case name, not the alias given to from_json.
    if (std::string(c.name) == "LeakyHardtanh") params["type"] = "LeakyHardtanh";
    job.push_back({{"op", "activation"}, {"id", c.name}, {"name", c.name}, {"input", "x"}, {"params", params}});
  }
  test::write_text(dir / "job.json", job.dump());
  test::run_reference(dir.path());
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto ref = test::read_doubles(dir / (std::string(cases[n].name) + ".out"));
    ASSERT_EQ(ref.size(), x.size());
    // Scaling by the larger of 1 and the reference keeps small outputs from demanding impossible
    // precision: SiLU near 40 may differ by 2e-6 * 40 = 8e-5, near 0 by 2e-6.
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_NEAR(outputs[n][i], ref[i], cases[n].tolerance * std::max(1.0, std::fabs(ref[i])))
          << cases[n].name << " at x = " << x[i];
  }
}

TEST(ActivationsTest, FastTanhAndTablesMatchSinglePrecisionBitForBit) {
  std::vector<float> x = probe_inputs();
  // Aimed at the Tanh table over [-4, 4]: both ends, a point just inside, one outside, huge
  // magnitudes and NaN. No PReLU runs here, so the length need not be a multiple of 6.
  for (float v : {-1e30f, 1e30f, std::numeric_limits<float>::quiet_NaN(), -4.0f, 4.0f, 3.999f, -4.5f})
    x.push_back(v);
  test::ScratchDir dir;
  test::write_floats(dir / "x", x);

  std::vector<float> fast = x;
  Activation::get_activation("Fasttanh")->apply(fast.data(), static_cast<long>(fast.size()));
  // Pins the overshoot beyond 1, which a clamp added to fast_tanh would remove.
  EXPECT_NEAR(fast_tanh(10.0f), 1.00033f, 1e-5f);

  struct Table {
    const char* name;
    float lo, hi;
    std::size_t size;
  } tables[] = {{"Tanh", -4.0f, 4.0f, 1025}, {"Sigmoid", -8.0f, 8.0f, 257}, {"SiLU", -6.0f, 6.0f, 100}};
  json job = json::array({{{"op", "fast_tanh_f32"}, {"id", "fast"}, {"input", "x"}}});
  std::vector<std::vector<float>> looked_up;
  for (const auto& t : tables) {
    // The captureless lambda converts to a plain function pointer, which gives the conditional one
    // common type with sigmoid and swish.
    FastLUTActivation lut(t.lo, t.hi, t.size,
                          std::string(t.name) == "Tanh" ? [](float v) { return std::tanh(v); }
                                                        : (std::string(t.name) == "Sigmoid" ? sigmoid : swish));
    std::vector<float> y = x;
    lut.apply(y.data(), static_cast<long>(y.size()));
    looked_up.push_back(y);
    // The lookup job is given the very table built here, so the bitwise comparison covers only
    // clamping and interpolation. The table contents are checked separately by the grid job.
    test::write_floats(dir / (std::string(t.name) + ".table"), lut.table);
    job.push_back({{"op", "lut_f32"}, {"id", std::string(t.name) + "_lut"}, {"input", "x"},
                   {"table", std::string(t.name) + ".table"}, {"min", t.lo}, {"max", t.hi}});
    job.push_back({{"op", "lut_table"}, {"id", std::string(t.name) + "_grid"}, {"name", t.name}, {"size", t.size},
                   {"min", t.lo}, {"max", t.hi}});
  }
  test::write_text(dir / "job.json", job.dump());
  test::run_reference(dir.path());

  // Comparing bytes tells -0.0 from 0.0, which == would not. NaNs may differ in their payload
  // bits, so any two of them count as equal.
  auto same_bits = [](float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
  };
  const auto fast_ref = test::read_floats(dir / "fast.out");
  ASSERT_EQ(fast_ref.size(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(same_bits(fast[i], fast_ref[i])) << "x = " << x[i];

  for (std::size_t n = 0; n < std::size(tables); ++n) {
    const auto ref = test::read_floats(dir / (std::string(tables[n].name) + "_lut.out"));
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_TRUE(same_bits(looked_up[n][i], ref[i])) << tables[n].name << " x = " << x[i];
    // The table itself holds the function at its grid points.
    const auto grid = test::read_doubles(dir / (std::string(tables[n].name) + "_grid.out"));
    const auto table = test::read_floats(dir / (std::string(tables[n].name) + ".table"));
    // The grid comes back in double precision, hence a tolerance here instead of equal bits.
    for (std::size_t i = 0; i < grid.size(); ++i) ASSERT_NEAR(table[i], grid[i], 2e-6) << tables[n].name;
  }
}

TEST(ActivationsTest, TableEndsAndNaN) {
  FastLUTActivation lut(-2.0f, 2.0f, 65, [](float v) { return std::tanh(v); });
  float v[] = {-2.0f, -3.0f, -1e9f, 2.0f, 7.0f, std::numeric_limits<float>::quiet_NaN()};
  lut.apply(v, 6);
  // Inputs at or below the lower end clamp to position 0, where the interpolation term is zero, so
  // equality with the first entry is exact.
  EXPECT_EQ(v[0], lut.table[0]);
  EXPECT_EQ(v[1], lut.table[0]);
  EXPECT_EQ(v[2], lut.table[0]);
  // Both inputs clamp to the same value and must therefore give identical results.
  EXPECT_EQ(v[4], v[3]);
  EXPECT_TRUE(std::isnan(v[5]));
}

TEST(ActivationsTest, ConfigurationFromJson) {
  struct Case {
    json j;
    ActivationType type;
    // True only where from_json writes a default slope itself: LeakyReLU given as an object gets
    // one, PReLU without slopes does not.
    bool has_slope;
  } cases[] = {
      {"Tanh", ActivationType::Tanh, false},
      {"LeakyHardTanh", ActivationType::LeakyHardtanh, false},
      {"LeakyHardtanh", ActivationType::LeakyHardtanh, false},
      {{{"type", "LeakyReLU"}}, ActivationType::LeakyReLU, true},
      {{{"type", "PReLU"}}, ActivationType::PReLU, false},
      {{{"type", "Softsign"}, {"ignored", 1}}, ActivationType::Softsign, false},
  };
  for (const auto& c : cases) {
    const auto cfg = ActivationConfig::from_json(c.j);
    EXPECT_EQ(cfg.type, c.type) << c.j;
    EXPECT_EQ(cfg.negative_slope.has_value(), c.has_slope) << c.j;
  }
  EXPECT_EQ(*ActivationConfig::from_json(json{{"type", "LeakyReLU"}}).negative_slope, 0.01f);
  // The integer 3 must be accepted as a float, and the keys left out must still get their
  // defaults.
  const auto lht = ActivationConfig::from_json(json{{"type", "LeakyHardtanh"}, {"max_val", 3}});
  EXPECT_EQ(*lht.min_val, -1.0f);
  EXPECT_EQ(*lht.max_val, 3.0f);
  EXPECT_EQ(*lht.max_slope, 0.01f);
  const ActivationConfig defaults{};
  EXPECT_EQ(defaults.type, ActivationType::Tanh);

  // Names are case-sensitive, and "Swish" is refused because the configuration name of that
  // function is SiLU.
  struct Bad {
    json j;
    const char* message;
  } bad[] = {{"tanh", "Unknown activation type: tanh"},
             {{{"type", "Swish"}}, "Unknown activation type: Swish"},
             {nullptr, "Invalid activation config: expected string or object"},
             {1.5, "Invalid activation config: expected string or object"},
             {json::array({"Tanh"}), "Invalid activation config: expected string or object"}};
  for (const auto& b : bad) {
    try {
      ActivationConfig::from_json(b.j);
      // Reached only if from_json accepted the bad input.
      ADD_FAILURE() << b.j;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  EXPECT_THROW(ActivationConfig::from_json(json{{"kind", "Tanh"}}), std::runtime_error);
  // A value of the wrong JSON type surfaces as the JSON library's type_error, which is not derived
  // from std::runtime_error.
  EXPECT_THROW(ActivationConfig::from_json(json{{"type", 3}}), json::type_error);
  EXPECT_THROW(ActivationConfig::from_json(json{{"type", "LeakyReLU"}, {"negative_slope", "x"}}), json::type_error);
}

TEST(ActivationsTest, SharedObjectsAndParameterisedOnes) {
  // This spelling is an alias for configurations only; the registry has no such key.
  EXPECT_EQ(Activation::get_activation("LeakyHardTanh"), nullptr);
  EXPECT_EQ(Activation::get_activation("Nope"), nullptr);
  const auto leaky = Activation::get_activation("LeakyReLU");
  // With no slope set, the config resolves to the registered object. The object form two lines
  // down carries an explicit 0.01, so it yields a separate object even though the slope is the
  // same.
  EXPECT_EQ(Activation::get_activation(ActivationConfig::simple(ActivationType::LeakyReLU)), leaky);
  EXPECT_EQ(Activation::get_activation(ActivationConfig::from_json("LeakyReLU")), leaky);
  EXPECT_NE(Activation::get_activation(ActivationConfig::from_json(json{{"type", "LeakyReLU"}})), leaky);
  ActivationConfig unknown;
  // The enum has a fixed underlying type, so 42 is a valid value that matches no case and falls
  // through to the null return.
  unknown.type = static_cast<ActivationType>(42);
  EXPECT_EQ(Activation::get_activation(unknown), nullptr);

  // One slope wins over a list; the default is one slope of 0.01.
  auto both = std::dynamic_pointer_cast<ActivationPReLU>(Activation::get_activation(
      ActivationConfig::from_json(json{{"type", "PReLU"}, {"negative_slope", 0.5}, {"negative_slopes", {1, 2}}})));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->negative_slopes, std::vector<float>{0.5f});
  auto plain = std::dynamic_pointer_cast<ActivationPReLU>(
      Activation::get_activation(ActivationConfig::simple(ActivationType::PReLU)));
  EXPECT_EQ(plain->negative_slopes, std::vector<float>{0.01f});
}

TEST(ActivationsTest, PReLUChannelsOnMatricesBlocksAndRawData) {
  ActivationPReLU p(std::vector<float>{0.5f, 0.25f});
  // With every input at -1, each result is simply minus the slope that was applied, which shows
  // the slope chosen for each row.
  Eigen::MatrixXf m = Eigen::MatrixXf::Constant(2, 3, -1.0f);
  p.apply(m);
  EXPECT_EQ(m(0, 2), -0.5f);
  EXPECT_EQ(m(1, 2), -0.25f);

  // Six values would pass the divisibility test for two slopes, so only the row check can refuse
  // this matrix.
  Eigen::MatrixXf three = Eigen::MatrixXf::Constant(3, 2, -1.0f);
  try {
    p.apply(three);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "PReLU: Received 3 channels, but activation has 2 channels");
  }
  // The check precedes any write, so a refused matrix keeps its values.
  EXPECT_EQ(three(0, 0), -1.0f);

  float raw[6] = {-1, -1, -1, -1, -1, 2};
  p.apply(raw, 6);
  // Index 2 starts the second frame and takes slope 2 mod 2 = 0, index 3 takes slope 1, and the
  // positive last value passes unchanged.
  EXPECT_EQ(raw[2], -0.5f);
  EXPECT_EQ(raw[3], -0.25f);
  EXPECT_EQ(raw[5], 2.0f);
  float odd[3] = {-1, -1, -1};
  try {
    p.apply(odd, 3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "PReLU.apply(*data, size) was given an array of size 3 but the activation has 2 channels, which "
                 "doesn't divide evenly.");
  }
  EXPECT_EQ(odd[0], -1.0f);

  // Whole columns of a larger matrix: contiguous, rows keep their slopes.
  Eigen::MatrixXf wide = Eigen::MatrixXf::Constant(2, 8, -1.0f);
  test::AllocationCounter allocations;
  // Eigen's own check covers its allocations while the counter is compared with zero afterwards;
  // allocation is permitted again before the expectations run.
  Eigen::internal::set_is_malloc_allowed(false);
  // PReLU overrides only the matrix and pointer forms, so a block takes the base-class path: 8
  // contiguous values, two per column.
  p.apply(wide.leftCols(4));
  Activation::get_activation("Tanh")->apply(wide.middleCols(6, 2));
  Eigen::internal::set_is_malloc_allowed(true);
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(wide(1, 3), -0.25f);
  // Column 4 lies just past the block and must stay untouched.
  EXPECT_EQ(wide(1, 4), -1.0f);
  EXPECT_FLOAT_EQ(wide(0, 7), std::tanh(-1.0f));
}

// Leaves a table registered under "Sigmoid" (the switches' own semantics);
// every test runs in its own process under ctest.
TEST(ActivationsTest, SwitchesReplaceAndRestoreSharedObjects) {
  // Taken before any switch, so that the restored entry can be compared by identity.
  const auto tanh = Activation::get_activation("Tanh");
  const auto fast = Activation::get_activation("Fasttanh");
  Activation::enable_fast_tanh();
  // The repeated call must not replace the saved exact object with the fast one.
  Activation::enable_fast_tanh();
  EXPECT_TRUE(Activation::using_fast_tanh);
  EXPECT_EQ(Activation::get_activation(ActivationConfig::simple(ActivationType::Tanh)), fast);
  Activation::disable_fast_tanh();
  EXPECT_FALSE(Activation::using_fast_tanh);
  EXPECT_EQ(Activation::get_activation("Tanh"), tanh);

  const auto sigmoid = Activation::get_activation("Sigmoid");
  Activation::enable_lut("Sigmoid", -8.0f, 8.0f, 256);
  const auto first = Activation::get_activation("Sigmoid");
  EXPECT_NE(std::dynamic_pointer_cast<FastLUTActivation>(first), nullptr);
  Activation::enable_lut("Sigmoid", -4.0f, 4.0f, 64);
  Activation::disable_lut("Sigmoid");
  EXPECT_EQ(Activation::get_activation("Sigmoid"), first);  // the second call backed up the first table
  // The slot still holds the first table, so this puts it back again. The next enable saves that
  // same table, and the disable after it returns it once more.
  Activation::disable_lut("Sigmoid");
  Activation::enable_lut("Sigmoid", -8.0f, 8.0f, 2);
  Activation::disable_lut("Sigmoid");
  EXPECT_EQ(Activation::get_activation("Sigmoid"), first);

  try {
    Activation::enable_lut("ReLU", -1.0f, 1.0f, 16);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");
  }
  try {
    // Lower case names no slot, so disabling is refused as well.
    Activation::disable_lut("tanh");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
  }
  // One point leaves no interval, and the next line gives an empty range; the table constructor
  // refuses both.
  EXPECT_THROW(Activation::enable_lut("SiLU", -1.0f, 1.0f, 1), std::invalid_argument);
  EXPECT_THROW(Activation::enable_lut("SiLU", 1.0f, 1.0f, 16), std::invalid_argument);
  EXPECT_NE(Activation::get_activation("Sigmoid"), sigmoid);  // the plain object's backup was overwritten
}

}  // namespace
}  // namespace nam::activations
