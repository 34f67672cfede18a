#pragma once
// Plug-in states cross between Python bytes and byte vectors.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace zendri::module {

inline pybind11::bytes bytes_of(const std::vector<std::uint8_t>& v) {
    return pybind11::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

inline std::vector<std::uint8_t> byte_vector(const pybind11::bytes& b) {
    const std::string_view s = b;
    return {s.begin(), s.end()};
}

}  // namespace zendri::module
