/*
 * Passes stream reading to the shared plug-in reader, with the compressor's own byte limit as
 * bound.
 */
#include "compressor/vst3/common.h"

#include "platform/plugin_io/host_stream.h"

namespace zendri::compressor::vst3 {

using namespace Steinberg;

bool read_stream(IBStream* stream, std::vector<std::uint8_t>& bytes) {
  return plugin_io::read_host_stream(stream, bytes, kStreamLimit);
}

}  // namespace zendri::compressor::vst3
