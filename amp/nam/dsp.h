// Model base class, the input-history buffer model, the 1x1 convolution and
// the per-thread prewarm-on-reset default shared by every amp model.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace nam {

// Upper bounds on sizes that come from model files. Model files are
// untrusted, so every size derived from them is computed in 64 bits and held
// against these before anything is allocated.
inline constexpr int64_t kMaxHistoryFrames = int64_t{1} << 31;  // per input channel
inline constexpr int64_t kMaxLayerWeights = int64_t{1} << 25;   // values in one layer's matrices
inline constexpr int64_t kMaxLookbackValues = int64_t{1} << 25; // channels x look-back of a convolution
// Bounds on one model as a whole, whatever its layers: every layer may be
// within the bounds above while their sum is not.
inline constexpr int64_t kMaxModelHistoryValues = int64_t{1} << 26;  // all histories together (256 MiB)
inline constexpr int64_t kMaxPrewarmFrames = int64_t{1} << 22;       // frames run before a model plays
// Layers in one model: WaveNet layers of all its arrays, ConvNet blocks,
// LSTM layers. Every layer costs memory (its block buffers at the largest
// block) and work per block besides what its weights cost, so a description
// of very many tiny layers bounds neither by its size. Counted from the
// description's arrays before any layer is parsed or built.
inline constexpr int64_t kMaxModelLayers = 4096;
// Models one container description holds, at all its nesting levels
// together (a sequence's models, a slimmable container's submodels). Each
// child is a whole model built before the container's costs are summed, so
// children are counted from the description before the first is built.
inline constexpr int64_t kMaxContainerChildren = 256;
// The largest block a model accepts (Reset and SetMaxBufferSize refuse more),
// so that what a model holds after any Reset is known from its description.
inline constexpr int kMaxModelBlockFrames = 4096;
// What one model as a whole may cost, worked out from its description
// (ModelCost) before any layer, history or buffer is built, on every path
// that builds a model. A model file's weights are bounded by its size and a
// model needs exactly the weights it describes, so with these a file's load
// and reset cost grows at most linearly with its size.
inline constexpr int64_t kMaxModelHeldValues = int64_t{1} << 26;  // floats held after Reset at the largest block (256 MiB)
inline constexpr int64_t kMaxModelFrameWork = int64_t{1} << 25;   // multiply-adds per frame
inline constexpr int64_t kMaxModelPrewarmWork = int64_t{1} << 33; // multiply-adds of one prewarm
// The most a model may amplify: its output peak over its input peak on a
// moderate tone (+40 dB). Weights each within float range may together give
// any gain; an amp capture stays far below this, and a model past it would
// drive the output towards float range, finite and loud.
inline constexpr double kMaxModelGain = 100.0;
// The loudest sample a model may play (+40 dBFS). Its gain is measured when
// it is prepared, but a model may answer loud input otherwise than a test
// tone: a sample past this faults it as a non-finite one does, and the chain
// fades to the dry input.
inline constexpr double kMaxModelOutput = 100.0;

// A model's cost from its description. Sums and products saturate, so that
// no description overflows them.
struct ModelCost {
  int64_t weights = 0;  // values its weight list must hold, exactly
  int64_t held = 0;     // floats held after Reset at kMaxModelBlockFrames: histories, rings, block buffers
  int64_t work = 0;     // multiply-adds (and element operations) per frame
  int64_t prewarm_frames = 0;

  ModelCost& operator+=(const ModelCost& other);
  // Floats held, kept per frame of the largest block: `rows` x that block.
  void add_block(int64_t rows);
  // The multiply-adds of one prewarm: every frame of it (rounded up to
  // whole blocks of the largest size) runs the whole model.
  int64_t prewarm_work() const;
};

class DSP {
 public:
  DSP(int in_channels, int out_channels, double expected_sample_rate);
  virtual ~DSP() = default;

  // Feeds silence until the model's state has settled (GetPrewarmSamples).
  virtual void prewarm();
  // Returns the model to the state it had right after its last prewarm.
  virtual bool RestorePreparedState();
  // One block of at most GetMaxBufferSize() frames, one pointer per channel.
  virtual void process(float** input, float** output, int num_frames);
  virtual bool SupportsArbitrarySampleRate();
  virtual int GetPrewarmSamples();
  virtual void Reset(double sample_rate, int max_buffer_size);
  virtual void SetPrewarmOnReset(bool prewarm_on_reset);
  virtual void SetMaxBufferSize(int max_buffer_size);

  bool GetPrewarmOnReset() const { return _prewarm_on_reset.load(std::memory_order_acquire); }
  // Prewarms whatever the prewarm-on-reset setting is, and leaves it as it was.
  void ResetAndPrewarm(double sample_rate, int max_buffer_size);

  double GetLoudness() const;
  bool HasLoudness() const { return _has_loudness; }
  void SetLoudness(double loudness);
  bool HasInputLevel() const { return _has_input_level; }
  double GetInputLevel() const { return _input_level; }
  void SetInputLevel(double level);
  bool HasOutputLevel() const { return _has_output_level; }
  double GetOutputLevel() const { return _output_level; }
  void SetOutputLevel(double level);

  int NumInputChannels() const { return _in_channels; }
  int NumOutputChannels() const { return _out_channels; }
  double GetExpectedSampleRate() const { return _expected_sample_rate; }
  bool HasExternalSampleRate() const { return _have_external_sample_rate; }
  double GetExternalSampleRate() const { return _external_sample_rate; }
  int GetMaxBufferSize() const { return _max_buffer_size; }
  // What the model costs as its description says (zeros where a model does
  // not count it).
  const ModelCost& GetCost() const { return _cost; }

 protected:
  bool _has_loudness = false;
  double _loudness = 0.0;
  double _expected_sample_rate;
  bool _have_external_sample_rate = false;
  double _external_sample_rate = -1.0;
  int _max_buffer_size = 0;
  ModelCost _cost;
  // Checks `cost` against the model limits and keeps it.
  void _set_cost(const ModelCost& cost);
  std::atomic<bool> _prewarm_on_reset;
  int _in_channels;
  int _out_channels;
  bool _has_input_level = false;
  float _input_level = 0.0f;
  bool _has_output_level = false;
  float _output_level = 0.0f;
};

// Sets the calling thread's prewarm-on-reset default for its lifetime; every
// model constructed on the thread meanwhile starts with that setting.
class ScopedPrewarmOnResetDefault {
 public:
  explicit ScopedPrewarmOnResetDefault(bool value);
  ~ScopedPrewarmOnResetDefault();
  ScopedPrewarmOnResetDefault(const ScopedPrewarmOnResetDefault&) = delete;
  ScopedPrewarmOnResetDefault& operator=(const ScopedPrewarmOnResetDefault&) = delete;

 private:
  bool _previous;
};

// The calling thread's current prewarm-on-reset default.
bool GetPrewarmOnResetDefault();

// A model with a growing per-channel input history of at least
// _receptive_field samples before the current block.
class Buffer : public DSP {
 public:
  Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate);

 protected:
  int _receptive_field = 0;
  int64_t _input_buffer_offset = 0;
  std::vector<std::vector<float>> _input_buffers;
  std::vector<std::vector<float>> _output_buffers;

  void _set_receptive_field(int receptive_field);
  void _set_receptive_field(int receptive_field, int64_t input_buffer_size);
  void _reset_input_buffer();
  // Sizes (and clears) the history for blocks of up to max_buffer_size
  // frames and gives each output array that capacity, so that processing
  // such blocks never grows either.
  void _prepare_for_blocks(int max_buffer_size);
  virtual void _update_buffers_(float** input, int num_frames);
  virtual void _rewind_buffers_();
  void _advance_input_buffer_(int num_frames);
};

// A matrix product over channels, optionally grouped (block-diagonal) or
// depthwise (one weight per channel), with optional bias.
class Conv1x1 {
 public:
  Conv1x1(int in_channels, int out_channels, bool bias, int groups = 1);
  // What one such convolution costs (ModelCost); its shape is checked as the
  // constructor checks it.
  static ModelCost cost(int in_channels, int out_channels, bool bias, int groups = 1);

  // Consumes get_num_weights() values. The caller checks beforehand that
  // that many remain.
  void set_weights_(std::vector<float>::iterator& weights);
  void SetMaxBufferSize(int max_buffer_size);
  int get_in_channels() const;
  int get_out_channels() const;
  int64_t get_num_weights() const;
  // For kernels that keep the weights in their own layout: the out x in
  // matrix of the dense and grouped forms, and the bias (empty without).
  bool is_dense() const { return !_is_depthwise && _num_groups == 1; }
  const Eigen::MatrixXf& weight() const { return _weight; }
  const Eigen::VectorXf& bias() const { return _bias; }
  bool has_bias() const { return _do_bias; }

  // Allocating form: returns a new out_channels x num_frames matrix.
  Eigen::MatrixXf process(const Eigen::MatrixXf& input, int num_frames) const;
  // Real-time form: writes the first num_frames columns of _output.
  void process_(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);
  // The same into the first num_frames columns of out.
  void process_into_(const Eigen::Ref<const Eigen::MatrixXf>& input, Eigen::Ref<Eigen::MatrixXf> out, int num_frames);
  // out = addend + this convolution of input, over the first num_frames
  // columns, in one pass where the weights are dense; the same bits as
  // process_ followed by the sum. out may be addend.
  void process_add_(const Eigen::Ref<const Eigen::MatrixXf>& input, const Eigen::Ref<const Eigen::MatrixXf>& addend,
                    Eigen::Ref<Eigen::MatrixXf> out, int num_frames);
  const Eigen::MatrixXf& GetOutput() const { return _output; }
  Eigen::MatrixXf& GetOutput() { return _output; }

 private:
  Eigen::MatrixXf _weight;
  Eigen::VectorXf _depthwise_weight;
  bool _is_depthwise = false;
  int _channels = 0;
  Eigen::VectorXf _bias;
  int _num_groups = 1;
  Eigen::MatrixXf _output;
  bool _do_bias = false;
  int _in_channels = 0;
  int _out_channels = 0;

  template <typename In, typename Out>
  void _compute(const In& input, Out&& out) const;
};

namespace detail {
// Throws "in_channels (i) must be divisible by numGroups (g)" or the
// out_channels form; group counts below 1 are refused with the first.
void check_groups(int in_channels, int out_channels, int groups);
// Refuses (std::runtime_error with `message`) a weight list whose remaining
// length differs from `expected`, so that no reader runs past its end.
void require_weight_count(std::vector<float>::const_iterator it, std::vector<float>::const_iterator end,
                          int64_t expected, const char* message);

// The history one description's models hold together while it is loaded on
// this thread. The outermost budget of a thread counts; nested loads (the
// children of a container) charge to it.
class ModelBudget {
 public:
  ModelBudget();
  ~ModelBudget();
  ModelBudget(const ModelBudget&) = delete;
  ModelBudget& operator=(const ModelBudget&) = delete;

 private:
  bool _outermost;
  int64_t _values = 0;
};
// Charges `values` floats of history to the load in progress on this thread
// (nothing outside a load), before they are allocated; beyond
// kMaxModelHistoryValues throws std::length_error "Model needs more memory
// than one model may hold".
void charge_history(int64_t values);
// Throws std::length_error "Model prewarm is too long" for more than kMaxPrewarmFrames.
void check_prewarm(int64_t frames);
// Throws std::length_error "Model has more layers than one model may hold"
// for more than kMaxModelLayers (or a negative count).
void check_layer_count(int64_t layers);
// Throws std::length_error "Model container holds more models than one model
// may hold" for more than kMaxContainerChildren (or a negative count).
void check_child_count(int64_t children);
// Throws std::length_error for a cost beyond the model limits: "Model needs
// more memory than one model may hold", "Model needs more work per sample
// than one model may do" or "Model prewarm is too long".
void check_model_cost(const ModelCost& cost);
// Throws std::invalid_argument "Maximum buffer size must not be negative",
// or std::length_error "Maximum buffer size is larger than a model accepts"
// beyond kMaxModelBlockFrames.
void check_block_frames(int max_buffer_size);
// a + b and a * b for non-negative counts, held at a bound no limit reaches.
int64_t cost_add(int64_t a, int64_t b);
int64_t cost_mul(int64_t a, int64_t b);
}  // namespace detail

}  // namespace nam
