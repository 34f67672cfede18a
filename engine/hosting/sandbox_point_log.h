// Tests' reading of the sandbox test worker's ":log-points" state: every
// block parameter point it applied, in order, 16 bytes each as in the region.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/hosting/plugin_sandbox_host.h"

namespace zendri::test {

struct SandboxPoint {
    std::uint32_t id = 0, offset = 0;
    double value = 0.0;
    bool operator==(const SandboxPoint&) const = default;
};

inline std::vector<SandboxPoint> sandbox_point_log(const std::vector<std::uint8_t>& state) {
    namespace L = sandbox_layout;
    std::vector<SandboxPoint> points;
    for (std::size_t at = 0; at + L::kPointBytes <= state.size(); at += L::kPointBytes)
        points.push_back({L::get<std::uint32_t>(state.data() + at + L::kPointId),
                          L::get<std::uint32_t>(state.data() + at + L::kPointOffset),
                          L::get<double>(state.data() + at + L::kPointValue)});
    return points;
}

}  // namespace zendri::test
