// Per-channel history of a dilated convolution: a window of
// 2 * max_lookback + max_buffer_size frames, so that a rewind copies only the
// look-back and happens at most once every max_buffer_size frames.
#pragma once

#include <cstdint>

#include <Eigen/Dense>

namespace nam {

class RingBuffer {
 public:
  using ReadBlock = Eigen::Block<const Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true>;

  // The owner sets the look-back before Reset.
  void SetMaxLookback(int64_t max_lookback) { _max_lookback = max_lookback; }
  int64_t GetMaxLookback() const { return _max_lookback; }
  int GetMaxBufferSize() const { return _max_buffer_size; }
  int64_t GetWritePos() const { return _write_pos; }
  long GetChannels() const { return _storage.rows(); }
  long GetCapacity() const { return _storage.cols(); }

  void Reset(int channels, int max_buffer_size);
  // Copies the first num_frames columns of input at the write position
  // (rewinding first when they would not fit); Advance moves past them.
  void Write(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames);
  // The columns the next num_frames frames go into, for a writer that fills
  // them itself (rewinding first when they would not fit).
  Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true> WriteTarget(int num_frames);
  bool NeedsRewind(int num_frames) const { return _write_pos + num_frames > _storage.cols(); }
  void Rewind();
  // The num_frames columns that start lookback frames before the write position.
  ReadBlock Read(int num_frames, long lookback) const;
  void Advance(int num_frames) { _write_pos += num_frames; }
  void CacheLastWrittenSample(Eigen::VectorXf& destination) const;
  void FillWithSample(const Eigen::VectorXf& sample);

 private:
  Eigen::MatrixXf _storage;
  int64_t _write_pos = 0;
  int64_t _max_lookback = 0;
  int _max_buffer_size = 0;
};

}  // namespace nam
