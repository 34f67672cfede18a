// What a call throws, as text, for tests that check a refusal's message.
#pragma once

#include <exception>
#include <string>

namespace zendri::test {

// The what() of the std::exception `call` throws, or "(no error)".
template <typename Call>
std::string error_of(Call&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace zendri::test
