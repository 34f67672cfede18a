// Banks of finite impulse responses: cabinet and other linear captures,
// convolved directly or by a zero-latency, non-uniformly partitioned FFT
// convolution whose work is spread evenly over the samples.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <unsupported/Eigen/FFT>

#include "amp/nam/dsp.h"
#include "amp/nam/model.h"

namespace nam {

enum class LinearImplementation : int { auto_ = 0, direct = 1, fft = 2 };

// The partitioned convolution's state. Everything is sized when it is built,
// and every transform size has run once, so processing never allocates.
struct LinearFFTState {
  using Complex = std::complex<float>;

  struct TierChannelState {
    std::vector<float> input_frame;      // 2u; only the first u are written
    // The frame whose transform is under way while input_frame fills again;
    // the two trade places when a block completes.
    std::vector<float> transform_frame;  // 2u
    std::vector<Complex> delay_line;     // partitions x bins spectra of past frames
    std::vector<Complex> accumulator;    // bins
    std::vector<float> time_result;      // 2u
    std::vector<Complex> work;           // u: the transform between its two passes
    int fill = 0;
    int write_index = 0;
    int job_index = 0;
    int64_t progress = 0;  // the running job's multiply-adds (first tier) or work units done
    int calls_left = 0;
    int64_t origin = 0;
    bool job_active = false;
    int phase = 0;         // step of the running job (LinearFFTState::JobPhase)
    int64_t phase_item = 0;
    int64_t due = 0;           // work units the running job should have done
    int64_t due_fraction = 0;  // the fraction of a unit beyond, in 1/u
  };

  // The steps of a later tier's job, in order. Its transforms are split so
  // that no single step is large: a transform of u complex points (two real
  // samples each) runs as q transforms of p points and p transforms of q
  // points (u = p x q), with a twiddle between the passes and a pass that
  // turns it into the real signal's half spectrum.
  enum JobPhase : int {
    kForwardColumns,
    kForwardRows,
    kForwardPack,
    kMultiply,
    kInverseUnpack,
    kInverseColumns,
    kInverseRows,
    kOverlapAdd,
    kPhaseCount
  };

  struct Tier {
    int w = 0;           // first tap covered
    int u = 0;           // partition size
    int fft_size = 0;    // 2u
    int bins = 0;        // u + 1
    int partitions = 0;
    bool first = false;
    // Per impulse response: partitions x bins spectra of the zero-padded taps.
    std::vector<std::vector<Complex>> spectra;
    std::vector<TierChannelState> channels;
    // Later tiers only: the split of their transforms and the job's steps.
    int p = 0, q = 0;
    std::vector<Complex> twiddles;       // u: exp(-2 pi i j / u)
    std::vector<Complex> pack_twiddles;  // u / 2 + 1: exp(-i pi (k / u + 1/2))
    int64_t phase_items[kPhaseCount] = {};
    int64_t item_cost[kPhaseCount] = {};
    int64_t job_cost = 0;
    int64_t due_step = 0, due_step_fraction = 0;  // job_cost / u as quotient and remainder
  };

  struct OutputChannelState {
    std::vector<float> ring;
  };

  int head_length = 0;
  int ring_length = 0;
  int64_t sample_counter = 0;
  std::vector<Tier> tiers;
  std::vector<OutputChannelState> outputs;
  // One transform object serves every tier: its plans are keyed by size.
  Eigen::FFT<float> fft;
  // Scratch of one split-transform step (the largest p or q points).
  std::vector<Complex> scratch_in, scratch_out;
  // Work done (transform butterflies, complex multiply-adds, spectrum folds
  // and output adds, each weighted by its rough cost) on the current sample, on
  // the busiest sample and the busiest aligned window of kWorkWindow samples
  // since configuration, and in all; and the largest single transform run.
  // They show that the work per sample and per block stays bounded.
  static constexpr int kWorkWindow = 64;
  int64_t sample_work = 0;
  int64_t worst_sample_work = 0;
  int64_t window_work = 0;
  int64_t worst_window_work = 0;
  int64_t total_work = 0;
  int largest_transform = 0;
};

class Linear : public Buffer {
 public:
  Linear(int in_channels, int out_channels, int receptive_field, bool bias, const std::vector<float>& weights,
         double expected_sample_rate, LinearImplementation implementation = LinearImplementation::auto_);
  ~Linear() override;

  void process(float** input, float** output, int num_frames) override;
  bool SupportsArbitrarySampleRate() override;
  void Reset(double sample_rate, int max_buffer_size) override;
  void SetMaxBufferSize(int max_buffer_size) override;

  LinearImplementation GetRequestedImplementation() const { return _requested_implementation; }
  LinearImplementation GetImplementation() const { return _implementation; }
  int GetReceptiveField() const { return _receptive_field; }
  const std::vector<std::vector<float>>& GetImpulseResponses() const { return _active_responses; }
  const LinearFFTState* GetFFTState() const { return _fft.get(); }

  // Rebuilds the time-reversed responses from the active ones.
  void _configure_weights();
  // Sets the effective implementation and builds or drops the FFT state.
  void _configure_implementation();
  void _configure_fft_state();

 private:
  std::vector<std::vector<float>> _reversed;       // direct: every response reversed
  std::vector<std::vector<float>> _reversed_heads;  // fft: the first head-length taps reversed
  std::vector<float> _bias;                         // one per output channel
  std::vector<std::vector<float>> _loaded_responses;
  std::vector<std::vector<float>> _active_responses;
  LinearImplementation _requested_implementation;
  LinearImplementation _implementation = LinearImplementation::direct;
  std::unique_ptr<LinearFFTState> _fft;

  int _conv_channels() const { return std::max(_in_channels, _out_channels); }
  int _input_of(int j) const { return _in_channels == 1 ? 0 : j; }
  int _output_of(int j) const { return _out_channels == 1 ? 0 : j; }
  int _response_of(int j) const { return _loaded_responses.size() == 1 ? 0 : j; }

  void _process_direct(float** input, float** output, int num_frames);
  void _process_fft(float** input, float** output, int num_frames);
  void _start_fft_block(int tier, int channel, int64_t origin);
  void _advance_fft_job(int tier, int channel);
  void _advance_fft_jobs(int channel);
  void _finish_fft_block(int tier, int channel);
  void _run_job_steps(LinearFFTState::Tier& tier, LinearFFTState::TierChannelState& cs, int channel, int64_t target);
  void _transform_pass(LinearFFTState::Tier& tier, LinearFFTState::TierChannelState& cs, bool columns, bool inverse,
                       int index);
};

namespace linear {

struct DispatchRow {
  int max_taps;
  LinearImplementation implementation;
  int head_length;
  int tail;
};
extern const DispatchRow _LINEAR_FFT_DISPATCH[7];

LinearImplementation select_implementation(int taps);
// (head length, tail) of the dispatch row for taps.
std::pair<int, int> select_fft_plan(int taps);

LinearImplementation parse_implementation(const std::string& name);
std::string implementation_to_string(LinearImplementation implementation);

class LinearConfig : public ModelConfig {
 public:
  int receptive_field = 0;
  bool bias = false;
  int in_channels = 1;
  int out_channels = 1;
  LinearImplementation implementation = LinearImplementation::auto_;

  std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;
};

LinearConfig parse_config_json(const nlohmann::json& config);
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sample_rate);

}  // namespace linear
}  // namespace nam
