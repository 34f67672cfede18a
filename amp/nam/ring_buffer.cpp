/*
 * Keeps recent frames as matrix columns in one linear store, so a read is one contiguous block
 * with no wrap. Each block is stored by Write or through WriteTarget, looked up with Read, then
 * passed with Advance; the storing step rewinds when the end is near.
 */
#include "amp/nam/ring_buffer.h"

#include <cstdint>

namespace nam {

void RingBuffer::Reset(int channels, int max_buffer_size) {
  _max_buffer_size = max_buffer_size;
  _storage.setZero(channels, 2 * _max_lookback + max_buffer_size);
  // The zeroed columns before this position let a full look-back be read before the first block.
  _write_pos = _max_lookback;
}

void RingBuffer::Write(const Eigen::Ref<const Eigen::MatrixXf>& input, int num_frames) {
  eigen_assert(num_frames <= _max_buffer_size && "Write: num_frames must not exceed max_buffer_size");
  if (NeedsRewind(num_frames)) Rewind();
  _storage.middleCols(_write_pos, num_frames) = input.leftCols(num_frames);
}

Eigen::Block<Eigen::MatrixXf, Eigen::Dynamic, Eigen::Dynamic, true> RingBuffer::WriteTarget(int num_frames) {
  eigen_assert(num_frames <= _max_buffer_size && "WriteTarget: num_frames must not exceed max_buffer_size");
  if (NeedsRewind(num_frames)) Rewind();
  return _storage.middleCols(_write_pos, num_frames);
}

void RingBuffer::Rewind() {
  if (_max_lookback == 0) {
    _write_pos = 0;
    return;
  }
  // Source and destination columns then cannot overlap. It holds for a needed rewind: position + n
  // > 2 * look-back + max, with n at most max.
  eigen_assert(_write_pos >= 2 * _max_lookback &&
               "Write pointer must be at least 2 * max_lookback to avoid aliasing during rewind");
  const int64_t start = _write_pos - _max_lookback;
  eigen_assert(start >= 0 && start < _storage.cols() && "Copy start position must be within storage bounds");
  _storage.leftCols(_max_lookback) = _storage.middleCols(start, _max_lookback);
  _write_pos = _max_lookback;
}

RingBuffer::ReadBlock RingBuffer::Read(int num_frames, long lookback) const {
  eigen_assert(lookback <= _max_lookback && "Read: lookback must not exceed max_lookback");
  eigen_assert(num_frames <= _max_buffer_size && "Read: num_frames must not exceed max_buffer_size");
  // Meant for use before Advance: at position 10, look-back 3 and 4 frames give columns 7 to 10,
  // the last one new.
  return _storage.middleCols(_write_pos - lookback, num_frames);
}

void RingBuffer::CacheLastWrittenSample(Eigen::VectorXf& destination) const {
  // A ring that was never written (no look-back, no block yet) holds silence.
  if (_write_pos <= 0) {
    destination.setZero(_storage.rows());
    return;
  }
  destination = _storage.col(_write_pos - 1);
}

void RingBuffer::FillWithSample(const Eigen::VectorXf& sample) {
  eigen_assert(sample.size() == _storage.rows());
  _storage.colwise() = sample;
  _write_pos = _max_lookback;
}

}  // namespace nam
