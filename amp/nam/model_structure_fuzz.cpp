// Builds well-formed model descriptions from the input bytes (architecture,
// structural fields at and past their limits, activations, weight counts
// near the right one) so that the search reaches the layers instead of the
// JSON reader. A description that loads must refuse a negative largest
// block, reset, and run a few blocks.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "amp/nam/model.h"

namespace {

using nlohmann::json;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A size field: mostly small, sometimes at or past a limit.
  int field() {
    static constexpr int kEdges[] = {-1, 0, 1, 2, 3, 4, 7, 8, 16, 1024, 65536, 1 << 24, 0x7fffffff};
    const std::uint8_t b = byte();
    return b < 200 ? b % 6 : kEdges[b % (sizeof kEdges / sizeof kEdges[0])];
  }
  json activation() {
    switch (byte() % 6) {
      case 0: return "Tanh";
      case 1: return "ReLU";
      case 2: return {{"type", "LeakyReLU"}, {"negative_slope", 0.1}};
      case 3: {
        std::vector<float> slopes(byte() % 6, 0.2f);
        return {{"type", "PReLU"}, {"negative_slopes", slopes}};
      }
      case 4: return "Hardtanh";
      default: return "Sigmoid";
    }
  }
  std::vector<int> list() {
    std::vector<int> v(byte() % 5);
    for (int& x : v) x = field();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

json describe(Bytes& in) {
  json config;
  std::string architecture;
  switch (in.byte() % 4) {
    case 0: {
      architecture = "WaveNet";
      json layers = json::array();
      const int arrays = 1 + in.byte() % 2;
      for (int i = 0; i < arrays; ++i) {
        json layer = {{"input_size", in.field()},    {"condition_size", in.field()}, {"head_size", in.field()},
                      {"channels", in.field()},      {"dilations", in.list()},      {"activation", in.activation()},
                      {"gated", in.byte() % 2 == 1}, {"head_bias", true}};
        if (in.byte() % 2) layer["kernel_size"] = in.field();
        else layer["kernel_sizes"] = in.list();
        layers.push_back(layer);
      }
      config = {{"layers", layers}, {"head", nullptr}, {"head_scale", 0.5}};
      break;
    }
    case 1:
      architecture = "ConvNet";
      config = {{"channels", in.field()}, {"dilations", in.list()}, {"batchnorm", in.byte() % 2 == 1},
                {"activation", in.activation()}, {"groups", 1 + in.byte() % 2}};
      break;
    case 2:
      architecture = "LSTM";
      config = {{"num_layers", in.field()}, {"input_size", in.field()}, {"hidden_size", in.field()}};
      break;
    default:
      architecture = "Linear";
      config = {{"receptive_field", in.field()}, {"bias", in.byte() % 2 == 1}};
      break;
  }
  const std::size_t weights = static_cast<std::size_t>(in.byte()) * 4 + in.byte() % 4;
  return {{"version", "0.5.4"}, {"architecture", architecture}, {"config", config},
          {"weights", std::vector<float>(weights, 0.05f)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const json description = describe(in);
  std::unique_ptr<nam::DSP> model;
  try {
    nam::DspLoadOptions options;
    options.prewarm_on_reset = in.byte() % 2 == 1;
    model = nam::get_dsp(description, options);
  } catch (const std::exception&) {
    return 0;  // refused at load
  }
  if (!model) return 0;
  try {
    model->Reset(48000.0, -5);
    __builtin_trap();  // a negative largest block must be refused
  } catch (const std::invalid_argument&) {
  }
  try {
    model->Reset(48000.0, 64);
  } catch (const std::exception&) {
    __builtin_trap();  // a model that loaded resets
  }
  std::vector<std::vector<float>> input(model->NumInputChannels(), std::vector<float>(64, 0.5f));
  std::vector<std::vector<float>> output(model->NumOutputChannels(), std::vector<float>(64, 0.0f));
  std::vector<float*> ip, op;
  for (auto& c : input) ip.push_back(c.data());
  for (auto& c : output) op.push_back(c.data());
  for (const int frames : {33, 64, 1}) model->process(ip.data(), op.data(), frames);
  return 0;
}
