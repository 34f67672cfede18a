#include "compressor/vst3/common.h"

namespace zendri::compressor::vst3 {

using namespace Steinberg;

bool read_stream(IBStream* stream, std::vector<std::uint8_t>& bytes) {
  if (stream == nullptr) return false;
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[kStreamChunk];
  for (;;) {
    int32 got = 0;
    const tresult r = stream->read(chunk, kStreamChunk, &got);
    if (r != kResultOk && r != kResultFalse) return false;
    if (got < 0 || got > kStreamChunk) return false;
    if (got == 0) break;
    if (out.size() + static_cast<std::size_t>(got) > kStreamLimit) return false;
    out.insert(out.end(), chunk, chunk + got);
  }
  if (out.empty()) return false;
  bytes = std::move(out);
  return true;
}

}  // namespace zendri::compressor::vst3
