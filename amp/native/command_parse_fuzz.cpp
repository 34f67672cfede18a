// Command texts come from editors and hosts: the bounded parser must refuse
// every malformed, deep or repetitive text with a standard error, and what it
// accepts is always an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "amp/native/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 70000) return 0;
  try {
    const nlohmann::json request =
        zendri::amp::native::parse_command(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size));
    if (!request.is_object()) std::abort();
    (void)zendri::amp::native::is_query(request.value("op", std::string()));
  } catch (const nlohmann::json::type_error&) {
    // a non-string "op" read with a default
  } catch (const std::exception&) {
  }
  return 0;
}
