// Model files come from users: admission (pre-scan, event parser with its
// depth, value and weight limits, and the charged parse budget) must refuse
// any byte sequence with a result, never crash or run away.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "amp/core/model_admission.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zendri::amp;
  for (const Quality quality : {Quality::full, Quality::lite}) {
    try {
      const nam_detail::ValidatedModel model = nam_detail::validate(std::span<const std::uint8_t>(data, size), quality);
      if (model.record.weights.size() != nam_detail::weight_count(model.info.family)) __builtin_trap();
      if (model.info.parse_peak_bytes > nam_detail::kParseBudgetBytes) __builtin_trap();
    } catch (const nam_detail::LoadError&) {
    } catch (const std::bad_alloc&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  return 0;
}
