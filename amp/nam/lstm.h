// The recurrent amp-model architecture: a stack of LSTM cells run once per
// frame, and a linear head on the last cell's hidden state.
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "amp/nam/dsp.h"
#include "amp/nam/model.h"

namespace nam {
namespace lstm {

class LSTMCell {
 public:
  // Reads the gate weights row by row, the gate biases, the initial hidden
  // state and the initial cell state. The caller has checked the count.
  LSTMCell(int input_size, int hidden_size, std::vector<float>::iterator& weights);

  static int64_t num_weights(int64_t input_size, int64_t hidden_size);

  void process_(const Eigen::Ref<const Eigen::VectorXf>& x);
  Eigen::VectorBlock<const Eigen::VectorXf> get_hidden_state() const { return xh.tail(_hidden_size); }

 private:
  Eigen::MatrixXf w;
  Eigen::VectorXf b;
  Eigen::VectorXf xh;
  Eigen::VectorXf ifgo;
  Eigen::VectorXf act;  // the gates' activations
  Eigen::VectorXf c;
  int _input_size;
  int _hidden_size;
  bool _vector_gates;  // the processor runs the vector tanh
};

class LSTM : public DSP {
 public:
  LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
       std::vector<float>& weights, double expected_sample_rate);
  ~LSTM() override = default;

  void process(float** input, float** output, int num_frames) override;
  int GetPrewarmSamples() override;
  // The amp's model engine snapshots a one-layer model's cell after prewarm
  // and assigns it back to return to that state without prewarming again.
  std::vector<LSTMCell>& get_layers() { return layers; }

 protected:
  void _process_sample();

 private:
  Eigen::MatrixXf head_weight;
  Eigen::VectorXf head_bias;
  std::vector<LSTMCell> layers;
  Eigen::VectorXf input;
  Eigen::VectorXf output;
};

class LSTMConfig : public ModelConfig {
 public:
  int num_layers = 0;
  int input_size = 0;
  int hidden_size = 0;
  int in_channels = 1;
  int out_channels = 1;

  std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

LSTMConfig parse_config_json(const nlohmann::json& config);
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sample_rate);

}  // namespace lstm
}  // namespace nam
