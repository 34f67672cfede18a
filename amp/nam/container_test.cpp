/*
 * Checks chained and size-selectable models, mainly by building them from JSON through get_dsp and
 * then looking inside at their parts. Small helpers compose the JSON of a probe, a linear filter,
 * a chain or a container, and two accessors reach the probe at a given position. Probes scale
 * their input by a gain and record calls, frames and resets, so the output tells which parts ran
 * and the counters tell how often. Error texts are compared in full, so rewording one in the
 * models breaks these tests too.
 */
#include "amp/nam/container.h"

#include <climits>

#include <gtest/gtest.h>

#include "amp/nam/linear.h"
#include "amp/nam/model_test_support.h"

namespace nam {
namespace {

using nlohmann::json;
using test::ProbeModel;

using test::error_of;

json probe(json config = json::object(), std::optional<double> rate = std::nullopt) {
  // A call written probe({}, rate) passes a null json, not an empty object, so null is turned into
  // the object that a config has to be.
  if (config.is_null()) config = json::object();
  json m{{"version", "0.6.0"}, {"architecture", "TestProbe"}, {"config", config}, {"weights", json::array()}};
  if (rate) m["sample_rate"] = *rate;
  return m;
}

// The taps are the whole weight list, since bias is off. With in equal to out the receptive field
// is h.size(); otherwise the list is shared among the channels, so 100 values for 1 input and 2
// outputs give 50 taps each.
json linear_child(const std::vector<float>& h, int in = 1, int out = 1) {
  return {{"version", "0.7.0"},
          {"architecture", "Linear"},
          {"config", {{"receptive_field", static_cast<int>(h.size()) / std::max(1, in == out ? 1 : std::max(in, out))},
                      {"bias", false}, {"in_channels", in}, {"out_channels", out}}},
          {"weights", h},
          {"sample_rate", 48000}};
}

// The weights argument exists to provoke the refusal of top-level weights; a valid chain leaves it
// empty, because the children carry their own.
json sequential(json models, std::vector<float> weights = {}) {
  return {{"version", "0.7.0"}, {"architecture", "Sequential"}, {"config", {{"models", models}}}, {"weights", weights}};
}

json container(json submodels, std::optional<double> rate = std::nullopt) {
  json m{{"version", "0.7.0"},
         {"architecture", "SlimmableContainer"},
         {"config", {{"submodels", submodels}}},
         {"weights", json::array()}};
  // Without a rate the key is left out altogether, which is how a model file says that its rate is
  // unknown.
  if (rate) m["sample_rate"] = *rate;
  return m;
}

// Both casts are to references and at() checks the index, so a wrong type or position throws and
// fails the test instead of reading a bad pointer.
ProbeModel& child(DSP& chain, std::size_t i) {
  return dynamic_cast<ProbeModel&>(*dynamic_cast<sequential::SequentialModel&>(chain).models.at(i));
}

ProbeModel& sub(DSP& c, std::size_t i) {
  return dynamic_cast<ProbeModel&>(*dynamic_cast<container::ContainerModel&>(c).GetSubmodels().at(i).model);
}

// ---------------------------------------------------------------------------
// Sequential

TEST(SequentialTest, ChainOfResponsesMatchesNumpyOfTheirCombination) {
  // An amplifier-like response followed by a cabinet-like one is one FIR of
  // their convolution; the second is long enough for the FFT path.
  const auto h1 = test::random_floats(50, 1);
  const auto h2 = test::random_floats(1500, 2);
  // Full convolution of 50 and 1500 taps has 50 + 1500 - 1 = 1549 taps. The sums are kept in
  // double so that the reference adds little rounding of its own.
  std::vector<double> combined(h1.size() + h2.size() - 1, 0.0);
  for (std::size_t i = 0; i < h1.size(); ++i)
    for (std::size_t j = 0; j < h2.size(); ++j) combined[i + j] += static_cast<double>(h1[i]) * h2[j];
  auto chain = get_dsp(sequential({linear_child(h1), linear_child(h2)}));
  EXPECT_EQ(chain->GetExpectedSampleRate(), 48000.0);
  chain->Reset(48000.0, 100);
  const auto x = test::random_floats(4000, 3);
  const auto y = test::run_blocks(*chain, {x}, 100, 4);

  // The reference runs one filter with the combined taps over the same input. The chain rounds to
  // float between its two filters, so the results agree within a tolerance, not bit for bit.
  test::ReferenceJob job;
  job.add({{"op", "linear"}, {"in", 1}, {"out", 1}, {"taps", combined.size()}, {"bias", false}},
          std::vector<float>(combined.begin(), combined.end()), {x}, y);
  job.check(2e-4);
}

TEST(SequentialTest, ChannelsRatesAndRefusals) {
  // 1 -> 2 -> 1 is a mono model.
  auto chain = get_dsp(sequential({probe({{"in", 1}, {"out", 2}}), probe({{"in", 2}, {"out", 1}})}));
  EXPECT_EQ(chain->NumInputChannels(), 1);
  EXPECT_EQ(chain->NumOutputChannels(), 1);
  EXPECT_EQ(error_of([] { get_dsp(sequential({probe({{"in", 1}, {"out", 2}}), probe()})); }),
            "SequentialModel: channel mismatch between submodels 0 and 1 (2 output channels versus 1 input channels)");

  // One child with a known rate gives the chain its rate, wherever it stands; children without one
  // agree with any rate. If no child has a rate, the chain reports -1.0.
  EXPECT_EQ(get_dsp(sequential({probe({}), probe({}, 48000.0), probe({})}))->GetExpectedSampleRate(), 48000.0);
  EXPECT_EQ(get_dsp(sequential({probe({}), probe({})}))->GetExpectedSampleRate(), -1.0);
  EXPECT_EQ(error_of([] { get_dsp(sequential({probe({}, 48000.0), probe({}, 44100.0)})); }),
            "SequentialModel: submodel sample rate mismatch (expected 48000, got 44100)");
  // A rate at the top level is the expected one, so the child is reported as the mismatch even
  // though it is the first and sole child.
  json top_rate = sequential({probe({}, 44100.0)});
  top_rate["sample_rate"] = 48000;
  EXPECT_EQ(error_of([&] { get_dsp(top_rate); }),
            "SequentialModel: submodel sample rate mismatch (expected 48000, got 44100)");

  // Top-level weights are refused before any child is looked at.
  EXPECT_EQ(error_of([] { get_dsp(sequential({{{"architecture", "Nope"}}}, {1.0f})); }),
            "Sequential: top-level weights must be empty; weights belong to the child models");
  // The same incomplete child as above, now without top-level weights, gets as far as the check of
  // the children.
  EXPECT_EQ(error_of([] { get_dsp(sequential({{{"architecture", "Nope"}}})); }),
            "Sequential: each child must be a complete NAM model with version, architecture, config, and weights");
  EXPECT_EQ(error_of([] { get_dsp(sequential(json::array())); }), "Sequential: 'models' must be a non-empty array");
  EXPECT_EQ(error_of([] { get_dsp(sequential(json::object())); }), "Sequential: 'models' must be a non-empty array");
  // Replacing the whole config removes the 'models' key, which has a message of its own, apart
  // from the one for a key that holds an empty array or an object.
  json no_models = sequential(json::array());
  no_models["config"] = json::object();
  EXPECT_EQ(error_of([&] { get_dsp(no_models); }), "Sequential: config must contain a 'models' array");
  // Each child's prewarm is within the bound; the chain runs them all.
  const json lstm{{"version", "0.7.0"},
                  {"architecture", "LSTM"},
                  {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}}},
                  {"weights", std::vector<float>(39, 0.1f)},
                  {"sample_rate", 1000000}};
  // Two of these children are accepted and ten are not, although each is the same model, so what
  // is refused here is their total.
  EXPECT_NE(get_dsp(sequential(json(std::vector<json>(2, lstm)))), nullptr);
  EXPECT_EQ(error_of([&] { get_dsp(sequential(json(std::vector<json>(10, lstm)))); }), "Model prewarm is too long");
  // Calls the constructor directly, since a JSON description has no way to yield a null child. The
  // vector is filled with push_back because an initializer list cannot move a unique_ptr.
  std::vector<std::unique_ptr<DSP>> with_null;
  with_null.push_back(nullptr);
  EXPECT_EQ(error_of([&] { sequential::SequentialModel(std::move(with_null), -1.0); }),
            "SequentialModel: null model provided");
}

TEST(SequentialTest, BlocksAreBoundedByTheResetSize) {
  auto chain = get_dsp(sequential({probe(), probe({{"gain", 2.0}}), probe({{"gain", 3.0}})}));
  std::vector<float> in(600, 1.0f), out(600, 0.0f);
  float* ip = in.data();
  float* op = out.data();
  // Before any Reset the limit is zero frames, so even a single frame is refused.
  EXPECT_EQ(error_of([&] { chain->process(&ip, &op, 1); }),
            "SequentialModel: num_frames exceeds the maximum buffer size provided to Reset");
  chain->Reset(48000.0, 512);
  EXPECT_EQ(error_of([&] { chain->process(&ip, &op, 513); }),
            "SequentialModel: num_frames exceeds the maximum buffer size provided to Reset");
  EXPECT_EQ(error_of([&] { chain->process(&ip, &op, -1); }), "SequentialModel: num_frames cannot be negative");
  // An empty block is valid and still passes through each child. A count of exactly 1 also shows
  // that the three refused calls above were stopped before reaching any child.
  chain->process(&ip, &op, 0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(child(*chain, i).calls, 1) << i;
  // The gains multiply to 1 * 2 * 3 = 6 on a full block of 512. The buffers hold 600 frames, so
  // out[512] still being 0 shows that nothing is written past the block.
  chain->process(&ip, &op, 512);
  EXPECT_EQ(out[0], 6.0f);
  EXPECT_EQ(out[511], 6.0f);
  EXPECT_EQ(out[512], 0.0f);
}

TEST(SequentialTest, TheChainPrewarmsOnceAsAWhole) {
  auto chain = get_dsp(
      sequential({probe({{"prewarm", 100}}), probe({{"prewarm", 200}}), probe({{"prewarm", 300}})}));
  EXPECT_EQ(chain->GetPrewarmSamples(), 600);
  // Gives the middle child a setting unlike its neighbours', so that restoring one common value to
  // all children would be noticed.
  child(*chain, 1).SetPrewarmOnReset(false);
  // The qualified call bypasses the chain's override, which would pass the setting on to the
  // children and undo the line above.
  chain->DSP::SetPrewarmOnReset(true);
  chain->Reset(48000.0, 128);
  for (std::size_t i = 0; i < 3; ++i) {
    // Each child was reset with its own prewarm off, then the chain ran
    // ceil(600 / 128) blocks through all of them; settings are back.
    EXPECT_FALSE(child(*chain, i).prewarm_setting_at_reset) << i;
    // 600 / 128 is 4.69, rounded up to 5 blocks, so each child sees 640 frames. Had the children
    // prewarmed themselves during the reset, their counts would be higher.
    EXPECT_EQ(child(*chain, i).frames, 5 * 128) << i;
    EXPECT_EQ(child(*chain, i).last_reset_max, 128);
    EXPECT_EQ(child(*chain, i).GetPrewarmOnReset(), i != 1) << i;
  }
  chain->SetPrewarmOnReset(false);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(child(*chain, i).GetPrewarmOnReset());

  // Each child's prewarm is bounded, and so is the chain's sum of them.
  for (const int second : {5, (1 << 21) + 1})
    EXPECT_EQ(error_of([&] {
                // INT_MAX + 5 does not fit an int, so the sum must be formed in a wider type or
                // checked before adding. The other pair gives 2097152 + 2097153 = 4194305, one
                // more than the sum accepted below.
                get_dsp(sequential({probe({{"prewarm", second == 5 ? INT_MAX : 1 << 21}}), probe({{"prewarm", second}})}));
              }),
              "Model prewarm is too long");
  EXPECT_EQ(get_dsp(sequential({probe({{"prewarm", 1 << 21}}), probe({{"prewarm", 1 << 21}})}))->GetPrewarmSamples(),
            1 << 22);

  // A failing child still gets every setting put back.
  auto failing = get_dsp(sequential({probe(), probe({{"fail_reset", true}})}));
  // Starts with the setting on everywhere, because the reset turns it off for its duration;
  // finding it on after the exception proves the restore.
  failing->SetPrewarmOnReset(true);
  EXPECT_EQ(error_of([&] { failing->Reset(48000.0, 16); }), "probe reset failed");
  EXPECT_TRUE(child(*failing, 0).GetPrewarmOnReset());
  EXPECT_TRUE(child(*failing, 1).GetPrewarmOnReset());
}

// ---------------------------------------------------------------------------
// Container

json three_sizes(std::optional<double> rate = std::nullopt) {
  // Gains 1, 2 and 3 mark the submodels, so an input of 1.0 comes out as the number of the one
  // that ran.
  return container({{{"max_value", 0.25}, {"model", probe({{"gain", 1.0}})}},
                    {{"max_value", 0.5}, {"model", probe({{"gain", 2.0}})}},
                    {{"max_value", 1.0}, {"model", probe({{"gain", 3.0}})}}},
                   rate);
}

TEST(ContainerTest, SizeSelectsTheSubmodel) {
  auto m = get_dsp(three_sizes());
  auto& c = dynamic_cast<container::ContainerModel&>(*m);
  // Until a size is chosen, the last and largest submodel is active.
  EXPECT_EQ(c.GetActiveIndex(), 2u);
  // The first submodel whose max_value is above the size is taken, so 0.25 itself already belongs
  // to index 1. From 1.0 upwards none is above it and the last one is used; negative sizes fall to
  // the first.
  const std::pair<double, std::size_t> table[] = {{0.1, 0}, {0.25, 1}, {0.5, 2}, {0.99, 2}, {1.0, 2}, {5.0, 2},
                                                  {-1.0, 0}};
  for (const auto& [size, index] : table) EXPECT_EQ(c._get_index_for_slimmable_size(size), index) << size;
  // The last max_value is no breakpoint, as no larger submodel follows it.
  EXPECT_EQ(c.GetSlimmableSizeBreakpoints(), (std::vector<double>{0.25, 0.5}));
  EXPECT_TRUE(dynamic_cast<SlimmableModel*>(m.get()) != nullptr);

  // Reset reaches only the active submodel; a switch resets the new one
  // with the container's rate and block size, and the next block runs it.
  m->Reset(44100.0, 256);
  EXPECT_EQ(sub(*m, 2).resets, 1);
  EXPECT_EQ(sub(*m, 0).resets + sub(*m, 1).resets, 0);
  std::vector<float> in(4, 1.0f), out(4, 0.0f);
  float* ip = in.data();
  float* op = out.data();
  m->process(&ip, &op, 4);
  EXPECT_EQ(out[3], 3.0f);
  c.SetSlimmableSize(0.1);
  EXPECT_EQ(sub(*m, 0).resets, 1);
  EXPECT_EQ(sub(*m, 0).last_reset_rate, 44100.0);
  EXPECT_EQ(sub(*m, 0).last_reset_max, 256);
  m->process(&ip, &op, 4);
  EXPECT_EQ(out[3], 1.0f);
  c.SetSlimmableSize(0.2);  // the same submodel: nothing, not even a reset
  EXPECT_EQ(sub(*m, 0).resets, 1);
  EXPECT_EQ(c.GetActiveIndex(), 0u);

  // Never reset: a switch resets with the expected rate.
  auto fresh = get_dsp(three_sizes(48000.0));
  // 0.3 lies between 0.25 and 0.5 and picks index 1. With no Reset yet, the block size handed on
  // is 0.
  dynamic_cast<container::ContainerModel&>(*fresh).SetSlimmableSize(0.3);
  EXPECT_EQ(sub(*fresh, 1).last_reset_rate, 48000.0);
  EXPECT_EQ(sub(*fresh, 1).last_reset_max, 0);

  // A failing reset leaves the active submodel as it was.
  auto failing = get_dsp(container({{{"max_value", 0.5}, {"model", probe({{"fail_reset", true}})}},
                                    {{"max_value", 1.0}, {"model", probe()}}}));
  auto& fc = dynamic_cast<container::ContainerModel&>(*failing);
  // The reset comes before the new index is published, so the exception leaves index 1 in place.
  EXPECT_EQ(error_of([&] { fc.SetSlimmableSize(0.0); }), "probe reset failed");
  EXPECT_EQ(fc.GetActiveIndex(), 1u);

  // A submodel that throws out of a block is not left marked as running:
  // switching back to it afterwards does not wait for it.
  auto chained = get_dsp(container({{{"max_value", 0.5}, {"model", sequential({probe()})}},
                                    {{"max_value", 1.0}, {"model", probe()}}}));
  auto& cc = dynamic_cast<container::ContainerModel&>(*chained);
  chained->Reset(48000.0, 16);
  // The switch resets the chain with the container's block size of 16; the 17 frames below
  // therefore exceed its limit and make it throw in the middle of a block.
  cc.SetSlimmableSize(0.1);
  std::vector<float> big(17, 0.0f);
  float* bp = big.data();
  EXPECT_EQ(error_of([&] { chained->process(&bp, &bp, 17); }),
            "SequentialModel: num_frames exceeds the maximum buffer size provided to Reset");
  // The second switch returns to the submodel that threw. If it were still marked as running, that
  // call would wait forever and the test would hang.
  cc.SetSlimmableSize(0.9);
  cc.SetSlimmableSize(0.1);
  EXPECT_EQ(cc.GetActiveIndex(), 0u);

  // Prewarm settings reach every submodel; the prewarm length is the active one's.
  auto pw = get_dsp(container({{{"max_value", 0.5}, {"model", probe({{"prewarm", 10}})}},
                               {{"max_value", 1.0}, {"model", probe({{"prewarm", 20}})}}}));
  pw->SetPrewarmOnReset(false);
  EXPECT_FALSE(sub(*pw, 0).GetPrewarmOnReset());
  EXPECT_EQ(pw->GetPrewarmSamples(), 20);
}

TEST(ContainerTest, RefusedContainers) {
  auto entry = [](double max, json model) { return json{{"max_value", max}, {"model", model}}; };
  // Equal max_values are refused like descending ones, so the order is strict. The first case also
  // ends below 1.0, which shows that the order is checked before the last value.
  const std::pair<json, std::string> bad[] = {
      {container({entry(0.5, probe()), entry(0.5, probe())}),
       "ContainerModel: submodels must be sorted by ascending max_value"},
      {container({entry(0.2, probe()), entry(0.9, probe())}), "ContainerModel: last submodel max_value must be >= 1.0"},
      {container({entry(1.0, probe({{"out", 2}}))}),
       "ContainerModel: submodels must have one input and one output channel"},
      {container({entry(1.0, probe({{"in", 2}}))}),
       "ContainerModel: submodels must have one input and one output channel"},
      {container(json::array()), "SlimmableContainer: 'submodels' must be a non-empty array"},
      {container(json::object()), "SlimmableContainer: 'submodels' must be a non-empty array"},
      {container({entry(1.0, probe({}, 44100.0))}, 48000.0),
       "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)"},
  };
  // The init capture is needed because a C++17 lambda cannot capture a structured binding by name.
  for (const auto& [model, message] : bad) EXPECT_EQ(error_of([&, &model = model] { get_dsp(model); }), message) << model.dump();
  // A missing max_value surfaces as the JSON library's own exception, so its type is checked and
  // not a message.
  EXPECT_THROW(get_dsp(container({{{"model", probe()}}})), json::out_of_range);

  // An unknown container rate accepts any submodel rates and stays unknown.
  EXPECT_EQ(get_dsp(container({entry(0.5, probe({}, 44100.0)), entry(1.0, probe({}, 96000.0))}))
                ->GetExpectedSampleRate(),
            -1.0);
  // With a known container rate, a submodel without a rate is still accepted.
  EXPECT_EQ(get_dsp(container({entry(0.5, probe({}, 48000.0)), entry(1.0, probe())}, 48000.0))
                ->GetExpectedSampleRate(),
            48000.0);
}

}  // namespace
}  // namespace nam
