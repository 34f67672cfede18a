/*
 * Makes repeatable test bytes and asset references whose digest and size come from those bytes,
 * while rate, channels and frames are fixed by the model flag, not read from the content.
 */
#include "amp/core/asset_test_support.h"

#include "amp/core/digest.h"
#include "tests/support/source_dir.h"

namespace zendri::amp::testing_support {

std::filesystem::path source_root() { return zendri::test::source_path(""); }

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> b(size);
  // The shift term stops 2048-byte blocks from repeating: byte 2048 is seed + 1, since 2048 * 7
  // wraps to 0.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 11));
  return b;
}

AssetReference reference_to(const std::vector<std::uint8_t>& bytes, std::uint32_t location, const std::string& path,
                            bool model) {
  AssetReference r;
  r.location = location;
  r.sha256 = sha256(bytes);
  r.bytes = bytes.size();
  r.sample_rate = 48000;
  r.channels = model ? 1 : 2;
  r.frames = model ? 0 : 300;
  r.name = model ? "Amp" : "Cab";
  r.path = path;
  r.format = model ? "NAM" : "WAV IR";
  r.copy_rights = 2;
  return r;
}

}  // namespace zendri::amp::testing_support
