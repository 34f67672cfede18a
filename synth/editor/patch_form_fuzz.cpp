// Any bytes as a sound blob: decoding never fails unsafely, and a form that
// decodes encodes back over its own blob to a blob with the same form.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "synth/editor/editor_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZS_EditorPatch form;
  if (zs_editor_decode(data, size, &form) != 0) return 0;
  std::vector<uint8_t> out(65536);
  uint64_t length = 0;
  if (zs_editor_encode(data, size, &form, out.data(), out.size(), &length) != 0) std::abort();
  ZS_EditorPatch again;
  if (zs_editor_decode(out.data(), length, &again) != 0) std::abort();
  if (std::memcmp(&form, &again, sizeof form) != 0) std::abort();
  return 0;
}
