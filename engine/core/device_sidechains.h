#pragma once
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

namespace zendri {

class AudioEngine;
class KeyTap;

// One feed from any graph node into the auxiliary input of one plug-in.
struct DeviceSidechainRoute {
    std::uint32_t source = 0;   // node id of the key source
    std::uint32_t target = 0;   // node id of the plug-in that receives the key
    bool post_fader = false;    // the key follows the source track's fader and pan
    std::uint32_t proxy = 0;    // the route's key tap (assigned by the engine)
    std::uint32_t owner = 0;    // the target's processing owner (assigned; 0 none)
};

// Where a device is processed: the node that runs it and the devices ahead of
// it in that node's chain that are not bypassed, in chain order.
struct DevicePlacement {
    std::uint32_t owner = 0;
    std::vector<std::uint32_t> upstream;
};

// (plug-in node id, parameter id, value)
using SidechainParameterEdit = std::tuple<std::uint32_t, std::uint32_t, double>;

// Device sidechain routes. A chain device may run inline inside its chain's
// owner, so a route ends at that owner, tagged with the keyed device, through
// a key tap of its own.
class DeviceSidechains {
public:
    static constexpr std::size_t kMaxRoutes = 64;
    static constexpr std::size_t kMaxEdits = 256;
    static constexpr std::uint32_t kProxyBankA = 0x70000000u, kProxyBankB = 0x70000040u;
    static constexpr std::uint32_t kNoChannel = 0xFFFFFFFFu;

    DeviceSidechains();
    ~DeviceSidechains();

    static DevicePlacement place(AudioEngine& engine, std::uint32_t node_id);
    static std::uint32_t key_channel(AudioEngine& engine, std::uint32_t node_id);
    static std::uint32_t proxy_base(AudioEngine& engine);
    static void validate(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes);
    // Rewires every installed route; part of every delay-compensation solve.
    static void refresh(AudioEngine& engine);
    static bool replace_live(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes);
    static void replace(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes);
    static void apply(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes,
                      const std::vector<SidechainParameterEdit>& edits);
    static std::vector<DeviceSidechainRoute> read(AudioEngine& engine);

    // The installed routes and, in the same order, their key taps.
    std::vector<DeviceSidechainRoute> routes;
    std::vector<std::unique_ptr<KeyTap>> taps;
};

}  // namespace zendri
