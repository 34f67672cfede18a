// Hostile model descriptions, each loaded in a child process under an
// address-space and a time limit: every one ends in a refusal at load or in
// a model that resets and plays. A crash, an abort, running out of memory or
// of time fails the case.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "amp/nam/config_read.h"
#include "amp/nam/model.h"
#include "tests/support/limited_child.h"

namespace nam {
namespace {

using nlohmann::json;

enum Code : int {
  kRefused = 10,
  kPlays = 11,
  kOutOfMemory = 20,
  kNegativeBlockTaken = 21,
  kResetFailed = 22,
  kRefusedForAnotherReason = 23,
};

constexpr rlim_t kAddressSpace = rlim_t{512} << 20;
// Processor seconds a case may use: the slowest (a 10 MB description) uses
// about 9 on its own, a sanitizer build several times that.
constexpr unsigned kCpuSeconds = 120;

// A description with `weights` weights: the text of its members but the weights.
std::string describe(const std::string& architecture, const json& config, std::size_t weights,
                     const std::string& weight = "0.01") {
  std::string text = R"({"version":"0.5.4","architecture":")" + architecture + R"(","config":)" + config.dump() +
                     R"(,"weights":[)";
  for (std::size_t i = 0; i < weights; ++i) {
    if (i) text += ',';
    text += weight;
  }
  return text + "]}";
}

int play(DSP& model) {
  // A negative largest block is refused by every model.
  try {
    model.Reset(48000.0, -5);
    return kNegativeBlockTaken;
  } catch (const std::invalid_argument&) {
  }
  try {
    model.Reset(48000.0, 512);
    const int in = model.NumInputChannels(), out = model.NumOutputChannels();
    std::vector<std::vector<float>> input(in, std::vector<float>(512)), output(out, std::vector<float>(512));
    std::vector<float*> in_ptrs, out_ptrs;
    for (auto& c : input) in_ptrs.push_back(c.data());
    for (auto& c : output) out_ptrs.push_back(c.data());
    for (int block = 0; block < 4; ++block) {
      for (auto& c : input)
        for (std::size_t t = 0; t < c.size(); ++t) c[t] = 0.25f * static_cast<float>((t * 37 + block) % 17) / 17.0f;
      model.process(in_ptrs.data(), out_ptrs.data(), block == 3 ? 97 : 512);
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reset or block failed: %s\n", e.what());
    return kResetFailed;
  }
  return kPlays;
}

// One attempt: the description as it stands, or (search) the first weight
// count from 0 that the loader takes.
// `reason`, when given, is a part of the refusal's text. `file`: the text is
// read from a model file, as a library's loader reads it.
int attempt(const std::string& text, const std::string& reason = {}, bool file = false) {
  std::unique_ptr<DSP> model;
  try {
    if (file) {
      char path[] = "/tmp/zendri_hostile_XXXXXX";
      const int fd = mkstemp(path);
      if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return kResetFailed;
      close(fd);
      struct Unlink {
        const char* path;
        ~Unlink() { unlink(path); }
      } unlink_at_end{path};
      model = get_dsp(std::filesystem::path(path));
    } else {
      model = get_dsp(json::parse(text));
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::exception& e) {
    if (!reason.empty() && std::string(e.what()).find(reason) == std::string::npos) {
      std::fprintf(stderr, "refused: %s\n", e.what());
      return kRefusedForAnotherReason;
    }
    return kRefused;
  }
  return play(*model);
}

// A description made only when its case runs: some are tens of megabytes,
// and each case is a ctest entry of its own.
using Text = std::function<std::string()>;

Text literal(std::string text) {
  return [text = std::move(text)] { return text; };
}

struct Hostile {
  std::string name;
  std::string architecture;
  json config;
  int weights;  // -1: the first count that loads, if any
  int expected; // kRefused or kPlays
  Text text = {};  // a literal description in place of the above
  std::string reason = {};  // a part of the refusal's text
  bool file = false;  // the literal description is read from a file
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

int run_case(const Hostile& h, const std::string& text) {
  if (h.text) return attempt(text, h.reason, h.file);
  if (h.weights >= 0) return attempt(describe(h.architecture, h.config, static_cast<std::size_t>(h.weights)));
  for (std::size_t n = 0; n <= 400; ++n) {
    const int code = attempt(describe(h.architecture, h.config, n));
    if (code != kRefused) return code;
  }
  return kRefused;
}

// The outcome of a case in a child process: its code, or 128 + the signal
// that ended it (SIGXCPU or SIGKILL for the processor-time limit). 512 MiB beyond what the test
// process already maps (its threads' arenas and stacks and earlier tests'
// heap vary from run to run), the case's description among it: it is made
// before the child starts.
int in_child(const Hostile& h) {
  const std::string text = h.text ? h.text() : std::string();
  return zendri::test::in_limited_child([&] { return run_case(h, text); }, kAddressSpace, kCpuSeconds);
}

json wavenet(json layer_changes, json extra = json::object()) {
  json layer = {{"input_size", 1}, {"condition_size", 1}, {"head_size", 1}, {"channels", 4},
                {"kernel_size", 3}, {"dilations", {1, 2}},  {"activation", "Tanh"}, {"gated", false},
                {"head_bias", true}};
  for (const auto& [k, v] : layer_changes.items()) {
    if (v.is_null())
      layer.erase(k);
    else
      layer[k] = v;
  }
  json config = {{"layers", json::array({layer})}, {"head", nullptr}, {"head_scale", 0.5}};
  for (const auto& [k, v] : extra.items()) config[k] = v;
  return config;
}

json prelu(std::vector<float> slopes) { return {{"type", "PReLU"}, {"negative_slopes", slopes}}; }

std::string repeated(const std::string& item, std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += item;
  }
  return text + "]";
}

std::string zeros(std::size_t n) { return repeated("0", n); }

// Small files of huge cost: one WaveNet layer array of `layers` layers.
std::string wavenet_text(int channels, std::size_t layers, const std::string& weight_list) {
  return R"({"version":"0.5.4","architecture":"WaveNet","config":{"layers":[{"input_size":1,"condition_size":1,)"
         R"("head_size":1,"channels":)" + std::to_string(channels) +
         R"(,"kernel_size":1,"activation":"Tanh","gated":false,"head_bias":true,"dilations":)" +
         repeated("1", layers) + R"(}],"head":null,"head_scale":0.5},"weights":)" + weight_list + "}";
}

// Containers of many one-tap children.
const char* const kChild =
    R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},"weights":[0.5]})";

std::string sequential(std::size_t n) {
  return R"({"version":"0.5.4","architecture":"Sequential","config":{"models":)" + repeated(kChild, n) +
         R"(},"weights":[]})";
}

std::string slimmable(std::size_t n) {
  std::string list = "[";
  for (std::size_t i = 0; i < n; ++i)
    list += (i ? "," : "") + std::string(R"({"max_value":)") + std::to_string(i + 1) + R"(,"model":)" + kChild + "}";
  return R"({"version":"0.5.4","architecture":"SlimmableContainer","config":{"submodels":)" + list +
         R"(]},"weights":[]})";
}

std::vector<Hostile> hostile_cases() {
  const json convnet = {{"channels", 2}, {"dilations", {1, 2}}, {"batchnorm", false}, {"activation", "Tanh"}};
  const json lstm = {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 3}};
  const json linear = {{"receptive_field", 4}, {"bias", true}};
  std::vector<Hostile> cases = {
      // Plain models of every architecture: each resets, refuses a negative
      // largest block and plays.
      {"wavenet", "WaveNet", wavenet({}), -1, kPlays},
      {"wavenet without look-back", "WaveNet", wavenet({{"kernel_size", 1}, {"dilations", {1}}}), -1, kPlays},
      {"convnet", "ConvNet", convnet, -1, kPlays},
      {"lstm", "LSTM", lstm, -1, kPlays},
      {"linear", "Linear", linear, 5, kPlays},
      // Convolutions without taps.
      {"wavenet kernel size 0", "WaveNet", wavenet({{"kernel_size", 0}}), -1, kRefused},
      {"wavenet kernel sizes 3 and 0", "WaveNet", wavenet({{"kernel_size", nullptr}, {"kernel_sizes", {3, 0}}}), -1,
       kRefused},
      {"wavenet no channels", "WaveNet", wavenet({{"channels", 0}}), -1, kRefused},
      {"wavenet no condition", "WaveNet", wavenet({{"condition_size", 0}}), -1, kRefused},
      // PReLU slopes: one, or one per channel of the layer.
      {"wavenet prelu 1 slope", "WaveNet", wavenet({{"activation", prelu({0.1f})}}), -1, kPlays},
      {"wavenet prelu 4 slopes", "WaveNet", wavenet({{"activation", prelu({0.1f, 0.2f, 0.3f, 0.4f})}}), -1, kPlays},
      {"wavenet prelu 2 slopes", "WaveNet", wavenet({{"activation", prelu({0.1f, 0.2f})}}), -1, kRefused},
      {"wavenet prelu 3 slopes", "WaveNet", wavenet({{"activation", prelu({0.1f, 0.2f, 0.3f})}}), -1, kRefused},
      {"wavenet prelu 5 slopes", "WaveNet", wavenet({{"activation", prelu({0.1f, 0.2f, 0.3f, 0.4f, 0.5f})}}), -1,
       kRefused},
      {"convnet prelu 3 slopes", "ConvNet",
       json{{"channels", 2}, {"dilations", {1}}, {"batchnorm", false}, {"activation", prelu({0.1f, 0.2f, 0.3f})}}, -1,
       kRefused},
      // Numbers at the float limit: the largest float's own text loads.
      {"largest float", "", {}, 0, kPlays,
       literal(R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},"weights":[3.4028235e+38]})")},
      {"negative largest float", "", {}, 0, kPlays,
       literal(R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},"weights":[-3.4028235e+38]})")},
      {"past the largest float", "", {}, 0, kRefused,
       literal(R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},"weights":[3.4028236e+38]})")},
  };
  // Many tiny layers: each costs memory and work that its few weights do
  // not show. Refused from the description's array sizes, before any layer
  // or its parsed form is built.
  cases.push_back({"wavenet of 5,000,000 layers and 10 weights", "", {}, 0, kRefused, [] {
                     return R"({"version":"0.5.4","architecture":"WaveNet","config":{"layers":[{"input_size":1,"condition_size":1,)"
                            R"("head_size":1,"channels":1,"kernel_size":1,"activation":"Tanh","gated":false,"head_bias":false,)"
                            R"("dilations":)" + repeated("1", 5000000) + R"(}],"head":null,"head_scale":0.5},"weights":)" +
                            zeros(10) + "}";
                   }});
  // Each block: two taps and a bias; the head: one weight and a bias.
  cases.push_back({"convnet of 1,000,000 one-channel blocks", "", {}, 0, kRefused, [] {
                     return R"({"version":"0.5.4","architecture":"ConvNet","config":{"channels":1,"batchnorm":false,)"
                            R"("activation":"Tanh","dilations":)" + repeated("1", 1000000) + R"(},"weights":)" +
                            zeros(3 * 1000000 + 2) + "}";
                   }});
  // Each layer of one hidden value: 4 x 2 weights, 4 biases, 2 initial states.
  cases.push_back({"lstm of 100,000 layers", "", {}, 0, kRefused, [] {
                     return R"({"version":"0.5.4","architecture":"LSTM","config":{"num_layers":100000,"input_size":1,)"
                            R"("hidden_size":1},"weights":)" + zeros(14 * 100000 + 2) + "}";
                   }});
  // Small files of huge cost: refused from the description, before any
  // layer, history or block buffer is built, whatever the weights.
  cases.push_back({"wavenet of 2,048 channels in 4,000 layers and 10 weights", "", {}, 0, kRefused,
                   [] { return wavenet_text(2048, 4000, zeros(10)); }, "Weight mismatch"});
  // One-channel layers, each with exactly its five weights (the convolution
  // and its bias, the input mixin, the 1x1 and its bias; the array adds its
  // rechannel, its head convolution and bias, and the head scale): few
  // weights, but block buffers at the largest block beyond what a model may hold.
  cases.push_back({"wavenet of 4,095 one-channel layers", "", {}, 0, kRefused,
                   [] { return wavenet_text(1, 4095, zeros(5 * 4095 + 4)); }, "more memory"});
  // 8,192 channels in one block: 32,769 weights, and a history of 32
  // largest blocks for each channel.
  cases.push_back({"convnet of 8,192 channels", "", {}, 0, kRefused, [] {
                     return R"({"version":"0.5.4","architecture":"ConvNet","config":{"channels":8192,"batchnorm":false,)"
                            R"("activation":"Tanh","dilations":[1]},"weights":)" + zeros(3 * 8192 + 8192 + 1) + "}";
                   }, "more memory"});
  cases.push_back({"lstm of 2^20 hidden values and 10 weights", "", {}, 0, kRefused, [] {
                     return R"({"version":"0.5.4","architecture":"LSTM","config":{"num_layers":1,"input_size":1,)"
                            R"("hidden_size":1048576},"weights":)" + zeros(10) + "}";
                   }, "number of weights"});
  // 300 hidden values trained at 1 MHz: half a second of prewarm at about
  // 360,000 multiply-adds a frame.
  cases.push_back({"lstm whose prewarm is a long computation", "", {}, 0, kRefused, [] {
                     return R"({"version":"0.5.4","architecture":"LSTM","sample_rate":1000000,"config":{"num_layers":1,)"
                            R"("input_size":1,"hidden_size":300},"weights":)" + zeros(4 * 300 * 301 + 6 * 300 + 301) + "}";
                   }, "prewarm"});
  // Containers of many one-tap children: counted from the description
  // before the first child is built.
  const std::size_t children = static_cast<std::size_t>(kMaxContainerChildren);
  for (const auto& [n, expected] : {std::pair{children, kPlays}, {children + 1, kRefused}, {100000, kRefused}}) {
    const std::string reason = expected == kRefused ? "more models" : "";
    const std::string count = std::to_string(n);
    cases.push_back({"sequential of " + count + " children", "", {}, 0, expected, [n] { return sequential(n); }, reason});
    cases.push_back({"slimmable of " + count + " children", "", {}, 0, expected, [n] { return slimmable(n); }, reason});
  }
  // Read from a file, the children are counted while the file is read: a
  // list past the limit is refused as its first extra child begins, so the
  // rest of the file is never read (here text that is no JSON at all), and
  // a long list costs no more than the limit.
  for (const auto& [n, expected] : {std::pair{children, kPlays}, {children + 1, kRefused}, {500000, kRefused}}) {
    const std::string reason = expected == kRefused ? "more models" : "";
    const std::string count = std::to_string(n);
    cases.push_back({"a file of a sequential of " + count + " children", "", {}, 0, expected,
                     [n] { return sequential(n); }, reason, true});
    cases.push_back({"a file of a slimmable of " + count + " children", "", {}, 0, expected,
                     [n] { return slimmable(n); }, reason, true});
  }
  const auto unreadable_after = [](std::string text) { return text.insert(text.size() - 16, ",<not json>"); };
  cases.push_back({"a file of a container past the limit, unreadable after it", "", {}, 0, kRefused,
                   [=] { return unreadable_after(sequential(children + 1)); }, "more models", true});
  cases.push_back({"a file of nested containers past the limit, unreadable after it", "", {}, 0, kRefused, [=] {
                     return unreadable_after(R"({"version":"0.5.4","architecture":"Sequential","config":{"models":)" +
                                             repeated(sequential(children / 2), 2) + R"(},"weights":[]})");
                   }, "more models", true});
  // A container's children count at every nesting level: 2 sequences of
  // half the limit each, in a sequence, are one model past it.
  cases.push_back({"a sequential of two sequentials of half the limit", "", {}, 0, kRefused, [=] {
                     return R"({"version":"0.5.4","architecture":"Sequential","config":{"models":)" +
                            repeated(sequential(children / 2), 2) + R"(},"weights":[]})";
                   }, "more models"});
  // Metadata levels are kept as floats: past float range they are refused.
  const auto with_levels = [](const std::string& input, const std::string& output) {
    return literal(
        R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":1,"bias":false},"weights":[0.5],)"
        R"("metadata":{"input_level_dbu":)" + input + R"(,"output_level_dbu":)" + output + "}}");
  };
  cases.push_back({"input level 1e300", "", {}, 0, kRefused, with_levels("1e300", "0"), "float range"});
  cases.push_back({"output level -1e300", "", {}, 0, kRefused, with_levels("0", "-1e300"), "float range"});
  cases.push_back({"levels at the float limit", "", {}, 0, kPlays, with_levels("3.4028235e+38", "-3.4028235e+38")});
  cases.push_back({"input level past the float limit", "", {}, 0, kRefused, with_levels("3.4028236e+38", "0"),
                   "float range"});
  return cases;
}

// Each description is a ctest entry of its own (its name made of the
// case's), so that the large ones run beside each other.
class EveryDescription : public ::testing::TestWithParam<Hostile> {};

TEST_P(EveryDescription, IsRefusedOrResetsAndPlays) {
  const Hostile& h = GetParam();
  EXPECT_EQ(in_child(h), h.expected) << h.name;
}

INSTANTIATE_TEST_SUITE_P(HostileModelTest, EveryDescription, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           std::string name;
                           for (const char c : info.param.name) {
                             const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0;
                             if (word)
                               name += c;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           if (!name.empty() && name.back() == '_') name.pop_back();
                           return name;
                         });

TEST(HostileModelTest, LargestFloatTextIsWithinTheBound) {
  EXPECT_TRUE(detail::rounds_to_finite_float(3.4028235e+38));
  EXPECT_TRUE(detail::rounds_to_finite_float(-3.4028235677973362e38));
  EXPECT_FALSE(detail::rounds_to_finite_float(3.4028235677973366e38));  // halfway: rounds to infinity
  EXPECT_FALSE(detail::rounds_to_finite_float(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(detail::rounds_to_finite_float(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(detail::float_value(json::parse("3.4028235e+38")), std::numeric_limits<float>::max());
}

}  // namespace
}  // namespace nam
