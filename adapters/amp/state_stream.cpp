/*
 * Forwards the amp's state streams to the shared plug-in stream helpers; only the read passes a
 * size limit, ZENDRI_AMP_MAX_STATE_BYTES.
 */
#include "adapters/amp/state_stream.h"

#include "amp/native/amp_api.h"
#include "platform/plugin_io/host_stream.h"

namespace zendri::amp::vst3 {

using namespace Steinberg;

bool write_stream(IBStream* stream, const char* bytes, std::size_t size) {
    return plugin_io::write_host_stream(stream, bytes, size);
}

bool read_stream(IBStream* stream, std::vector<char>& bytes) {
    return plugin_io::read_host_stream(stream, bytes, ZENDRI_AMP_MAX_STATE_BYTES);
}

}  // namespace zendri::amp::vst3
