#pragma once
// Small helpers shared by the engine's test files.
#include <exception>
#include <string>

namespace zendri::test {

// The text of what `fn` throws, or "<no error>".
template <typename Fn>
std::string error_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace zendri::test
