/*
 * Runs LSTM models on seeded random signals and checks their output, their refusals, their prewarm
 * length and their allocations. Most tests build a JSON description and load it through get_dsp,
 * so that configuration parsing is covered too; a few construct the model directly to reach
 * arguments or rates a description would not pass. The expected weight count comes from one helper
 * that follows the constructor's layout. The choice of tanh is a static flag shared by all cells,
 * so tests that switch it do so through a scope object that outlives the run.
 */
#include "amp/nam/lstm.h"

#include <climits>

#include <gtest/gtest.h>

#include "amp/nam/activations.h"
#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using nlohmann::json;

using test::error_of;

// Head weights and biases, then the cells, where each layer after the first takes the hidden size
// as its input. One layer with input 1 and hidden 16: the cell has 4*16*17 + 64 + 32 = 1184, the
// head 16 + 1, together 1201.
int64_t lstm_weights(int layers, int input, int hidden, int out) {
  int64_t n = static_cast<int64_t>(out) * hidden + out;
  for (int l = 0; l < layers; ++l) n += lstm::LSTMCell::num_weights(l == 0 ? input : hidden, hidden);
  return n;
}

// With rate set to nullopt the sample_rate key is left out altogether, which is how a description
// states an unknown rate.
json lstm_model(json config, std::vector<float> weights, std::optional<double> rate = 48000.0) {
  json m{{"version", "0.5.4"}, {"architecture", "LSTM"}, {"config", config}, {"weights", weights}};
  if (rate) m["sample_rate"] = *rate;
  return m;
}

// The cells read the flag on every process_ call, so the scope has to cover the processing and not
// just the loading. The destructor switches the fast tanh off even when on was false, so an early
// return from a failed ASSERT leaves it off for later tests, but scopes must not be nested.
struct FastTanhScope {
  explicit FastTanhScope(bool on) {
    if (on) activations::Activation::enable_fast_tanh();
  }
  ~FastTanhScope() { activations::Activation::disable_fast_tanh(); }
};

struct LstmCase {
  int layers, input, hidden, in, out;
  bool fast;
};

// One and several layers, hidden sizes 8 to 32, an input wider than the
// channels (its extra entries stay 0), several outputs, no layers at all,
// and the fast tanh.
const LstmCase kCases[] = {
    {1, 1, 16, 1, 1, false}, {2, 1, 8, 1, 1, true}, {1, 3, 12, 2, 2, false},
    {3, 1, 32, 1, 1, false}, {1, 1, 24, 1, 1, true}, {0, 2, 4, 2, 3, false},
};

TEST(LstmTest, MatchesNumpyCellAcrossBlocks) {
  test::ReferenceJob job;
  const int frames = 1500;
  for (std::size_t n = 0; n < std::size(kCases); ++n) {
    const auto& c = kCases[n];
    FastTanhScope fast(c.fast);
    // The list also holds each cell's initial hidden and cell state, so the recurrence starts from
    // nonzero values.
    const auto w = test::random_floats(static_cast<std::size_t>(lstm_weights(c.layers, c.input, c.hidden, c.out)),
                                       static_cast<uint32_t>(30 + n), -0.6f, 0.6f);
    auto model = get_dsp(lstm_model({{"num_layers", c.layers}, {"input_size", c.input}, {"hidden_size", c.hidden},
                                     {"in_channels", c.in}, {"out_channels", c.out}},
                                    w));
    ASSERT_EQ(model->NumInputChannels(), c.in);
    ASSERT_EQ(model->NumOutputChannels(), c.out);
    // A prewarm would run the cells on and move them away from the initial state in the weight
    // list before the first compared frame.
    model->SetPrewarmOnReset(false);
    model->Reset(48000.0, 97);
    std::vector<std::vector<float>> x;
    for (int ch = 0; ch < c.in; ++ch) x.push_back(test::random_floats(frames, static_cast<uint32_t>(70 + 5 * n + ch)));
    job.add({{"op", "lstm"}, {"num_layers", c.layers}, {"input_size", c.input}, {"hidden_size", c.hidden},
             {"in", c.in}, {"out", c.out}, {"fast", c.fast}},
            w, x, test::run_blocks(*model, x, 97, static_cast<uint32_t>(n)));
  }
  job.check(2e-5);
}

TEST(LstmTest, WeightListsMustMatchTheLayoutExactly) {
  const json config{{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 16}};
  EXPECT_EQ(lstm_weights(1, 1, 16, 1), 1201);
  auto m = get_dsp(lstm_model(config, std::vector<float>(1201, 0.0f)));
  EXPECT_EQ(m->NumInputChannels(), 1);
  EXPECT_EQ(m->NumOutputChannels(), 1);
  // Short and long lists are refused with an exception, not read past or
  // stopped at with an abort.
  for (std::size_t count : {1200u, 1202u, 0u})
    EXPECT_EQ(error_of([&] { get_dsp(lstm_model(config, std::vector<float>(count, 0.0f))); }),
              "LSTM: the number of weights does not match the configuration")
        << count;
  std::vector<float> few(3, 0.0f);
  // Each cell would need about 2^43 weights and the 1000 layers about 2^53, still below the
  // counting limit, so the mismatch with 3 is found before anything of that size is allocated.
  EXPECT_EQ(error_of([&] { lstm::LSTM(1, 1, 1000, 1 << 20, 1 << 20, few, -1.0); }),
            "LSTM: the number of weights does not match the configuration");
  // A hidden size of 2^30 is over the 2^25 dimension limit and is refused before a count is worked
  // out.
  EXPECT_EQ(error_of([&] { lstm::LSTM(1, 1, 1, 1, 1 << 30, few, -1.0); }), "LSTM is too large");
}

TEST(LstmTest, ConfigurationsThatCannotRunAreRefused) {
  const std::pair<json, std::string> bad[] = {
      {{{"input_size", 1}, {"hidden_size", 4}}, "LSTM config is missing \"num_layers\""},
      {{{"num_layers", 1}, {"hidden_size", 4}}, "LSTM config is missing \"input_size\""},
      {{{"num_layers", 1}, {"input_size", 1}}, "LSTM config is missing \"hidden_size\""},
      {{{"num_layers", -1}, {"input_size", 1}, {"hidden_size", 4}}, "LSTM: num_layers must not be negative"},
      {{{"num_layers", 1}, {"input_size", 0}, {"hidden_size", 4}}, "LSTM: input_size and hidden_size must be positive"},
      {{{"num_layers", 1}, {"input_size", 1}, {"hidden_size", -4}}, "LSTM: input_size and hidden_size must be positive"},
      {{{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 4}, {"in_channels", 2}},
       "LSTM: in_channels must not exceed input_size"},
      {{{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 4}, {"out_channels", 0}},
       "Channel counts must be positive"},
      {{{"num_layers", 1.5}, {"input_size", 1}, {"hidden_size", 4}}, "LSTM config: \"num_layers\" must be an integer"},
  };
  // Each row fails before the weight count is compared, so 121 need not fit: one layer with input
  // 1 and hidden 4 would take 109. The init-capture is there because C++17 lambdas cannot capture
  // a structured binding by name.
  for (const auto& [config, message] : bad)
    EXPECT_EQ(error_of([&, &config = config] { get_dsp(lstm_model(config, std::vector<float>(121, 0.0f))); }), message) << config;
  EXPECT_THROW(get_dsp(lstm_model({{"num_layers", "1"}, {"input_size", 1}, {"hidden_size", 4}}, {})),
               json::type_error);
}

TEST(LstmTest, ZeroGatesGiveTheHeadBias) {
  // Gates and states all zero: h = 0.5 * tanh(0) = 0, so every frame is the bias.
  std::vector<float> w(static_cast<std::size_t>(lstm_weights(2, 1, 4, 2)), 0.0f);
  // The head biases are read last, one per output, so the final two entries belong to outputs 0
  // and 1.
  w[w.size() - 2] = 0.25f;
  w[w.size() - 1] = -3.0f;
  lstm::LSTM m(1, 2, 2, 1, 4, w, 48000.0);
  m.SetMaxBufferSize(8);
  const auto out = test::run_blocks(m, {test::random_floats(40, 1)}, 8, 1);
  for (float v : out[0]) EXPECT_EQ(v, 0.25f);
  for (float v : out[1]) EXPECT_EQ(v, -3.0f);
}

TEST(LstmTest, PrewarmIsHalfASecondOfTheTrainingRateWithoutOverflow) {
  std::vector<float> w(static_cast<std::size_t>(lstm_weights(1, 1, 2, 1)), 0.0f);
  // Half of 3.9 is below 2 and gives the minimum of 1, while 4.0 just reaches 2. NaN fails every
  // comparison and also falls to 1.
  const std::pair<double, int> rates[] = {{48000.0, 24000}, {44100.0, 22050}, {-1.0, 1},      {3.9, 1},
                                          {4.0, 2},         {-96000.0, 1},    {NAN, 1}};
  for (const auto& [rate, samples] : rates) EXPECT_EQ(lstm::LSTM(1, 1, 1, 1, 2, w, rate).GetPrewarmSamples(), samples) << rate;
  // Half a second of 1e300 Hz is held at INT_MAX frames, which no model may prewarm.
  EXPECT_EQ(error_of([&] { lstm::LSTM(1, 1, 1, 1, 2, w, 1e300); }), "Model prewarm is too long");

  // From a file, a rate outside 1 kHz to 1 MHz is refused; no rate is unknown.
  const json config{{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}};
  // 999 and 1000001 lie just outside the range; the loads below show that both ends are included.
  for (double rate : {999.0, 1000001.0, 0.0, -48000.0, 1e300})
    EXPECT_EQ(error_of([&] { get_dsp(lstm_model(config, w, rate)); }),
              "Model sample rate must be between 1 kHz and 1 MHz, or unknown.")
        << rate;
  EXPECT_EQ(get_dsp(lstm_model(config, w, 1000.0))->GetPrewarmSamples(), 500);
  EXPECT_EQ(get_dsp(lstm_model(config, w, 1e6))->GetPrewarmSamples(), 500000);
  EXPECT_EQ(get_dsp(lstm_model(config, w, std::nullopt))->GetPrewarmSamples(), 1);
}

TEST(LstmTest, ProcessingAllocatesNothing) {
  for (bool fast : {false, true}) {
    FastTanhScope scope(fast);
    const auto w = test::random_floats(static_cast<std::size_t>(lstm_weights(2, 1, 16, 1)), 5, -0.5f, 0.5f);
    auto m = get_dsp(lstm_model({{"num_layers", 2}, {"input_size", 1}, {"hidden_size", 16}}, w));
    m->SetPrewarmOnReset(false);
    m->Reset(48000.0, 64);
    // Starts at 1 so that the check fails if run_blocks never writes the count.
    uint64_t allocations = 1;
    test::run_blocks(*m, {test::random_floats(2000, 2)}, 64, 3, &allocations);
    EXPECT_EQ(allocations, 0u);
  }
}

}  // namespace
}  // namespace nam
