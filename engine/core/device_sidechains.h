#pragma once
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

namespace zendri {

class AudioEngine;
class AutomationLags;
class GraphLockClaim;
class KeyTap;
class Mixer;
class PluginNodeRegistry;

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

    // The engine's parts the routes are placed in and wired against: the
    // mix's chains and effect inputs, the plug-in nodes, the graph lock and
    // the automation lags that follow the keyed devices. Only referred to:
    // the engine owns each and outlives this object.
    DeviceSidechains(const Mixer& mixer, const PluginNodeRegistry& plugins, const GraphLockClaim& graph_lock,
                     AutomationLags& lags);
    ~DeviceSidechains();
    DeviceSidechains(const DeviceSidechains&) = delete;
    DeviceSidechains& operator=(const DeviceSidechains&) = delete;

    // Where a device is processed now.
    DevicePlacement place(std::uint32_t node_id) const;
    // The track whose effect input has this node id, or kNoChannel.
    std::uint32_t key_channel(std::uint32_t node_id) const;
    // Rewires every installed route; part of every delay-compensation solve
    // (control side, graph locked or stream stopped).
    void refresh(AudioEngine& engine);
    // The installed key taps, in the order of the routes (control side).
    const std::vector<std::unique_ptr<KeyTap>>& taps() const { return taps_; }

    // The engine's routes, as the host edits and reads them.
    static void validate(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes);
    static bool replace_live(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes);
    static void replace(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes);
    static void apply(AudioEngine& engine, const std::vector<DeviceSidechainRoute>& routes,
                      const std::vector<SidechainParameterEdit>& edits);
    static std::vector<DeviceSidechainRoute> read(AudioEngine& engine);

private:
    std::uint32_t proxy_base() const;

    const Mixer& mixer_;
    const PluginNodeRegistry& plugins_;
    const GraphLockClaim& graph_lock_;
    AutomationLags& lags_;
    // The installed routes and, in the same order, their key taps.
    std::vector<DeviceSidechainRoute> routes_;
    std::vector<std::unique_ptr<KeyTap>> taps_;
};

}  // namespace zendri
