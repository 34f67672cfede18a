#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zendri {

class AudioNode;
class BusNode;

// The audible set of tracks as one value: carried whole by a command.
struct TrackAudibilityState {
    std::uint64_t request_id = 0;
    std::uint64_t expected_layout = 0;
    std::uint32_t track_count = 0;  // at most 1024
    std::uint64_t muted_bits[16] = {};
    std::uint64_t solo_bits[16] = {};
};

// Command codes; 5 is never produced.
enum CommandCode : std::uint8_t {
    kCmdPlay = 0, kCmdStop = 1, kCmdPause = 2, kCmdSeek = 3, kCmdSeekLive = 4,
    kCmdSetLoop = 6, kCmdTimeSignature = 7, kCmdAddNode = 8, kCmdRemoveNode = 9, kCmdConnect = 10,
    kCmdDisconnect = 11, kCmdMetronomeOn = 12, kCmdMetronomeVolume = 13, kCmdChannelGain = 14,
    kCmdChannelPan = 15, kCmdChannelMute = 16, kCmdChannelSolo = 17, kCmdTrackAudibility = 18,
    kCmdMasterGain = 19, kCmdMasterWidthState = 20, kCmdMasterWidthAnchor = 21, kCmdCreateBus = 22,
    kCmdRemoveBus = 23, kCmdBusGain = 24, kCmdBusPan = 25, kCmdBusMute = 26, kCmdBusSolo = 27,
    kCmdSendLevel = 28, kCmdSetRouting = 29, kCmdRemoveRouting = 30, kCmdBusSidechain = 31,
    kCmdSidechainRoute = 32, kCmdPluginOutputRoute = 33, kCmdPluginBypass = 34, kCmdInsertPlugin = 35,
    kCmdRemovePlugin = 36, kCmdPluginParameter = 37, kCmdPunch = 38, kCmdTrackArmed = 39,
    kCmdTrackMonitor = 40, kCmdOutputPair = 41, kCmdBusFollowPan = 42, kCmdMixGesture = 43,
};

// Operand sets, in the order the producers write them after the code.
struct BeatOperands { double beat; };
struct LoopOperands { double start_beat, end_beat; std::uint8_t enabled; };
struct TimeSignatureOperands { std::int32_t numerator, denominator; };
struct NodeOperands { std::uint32_t node_id, zero; AudioNode* node; };
struct EdgeOperands { std::uint32_t source, dest; };
struct FlagOperands { std::uint8_t flag; };
struct FloatOperands { float value; };
struct IndexFloatOperands { std::uint32_t index; float value; };
struct IndexFlagOperands { std::uint32_t index; std::uint8_t flag; };
struct WidthStateOperands {
    std::uint8_t enabled;
    float width, mid_gain_db, side_gain_db, mono_maker_hz;
    std::uint32_t anchor_slot;
};
struct AnchorOperands { std::uint32_t anchor_slot; };
struct CreateBusOperands { std::uint32_t bus_id, zero; BusNode* node; };
struct SendLevelOperands { std::uint32_t strip_index, bus_id; float level; std::uint8_t pre_fader; };
struct RoutingOperands { std::uint32_t source_id, dest_id; std::uint8_t is_bus_source; };
struct BusSidechainOperands { std::uint32_t bus_id; std::uint8_t source_type; std::uint32_t source_id; };
struct EdgeRouteOperands {
    std::uint32_t source_id, dest_id;
    std::uint8_t port;  // destination input (32) or source output (33)
    float gain;
    std::uint8_t connect;
};
struct InsertPluginOperands { std::uint8_t target_type; std::uint32_t target_id, slot, node_id; };
struct RemovePluginOperands { std::uint8_t target_type; std::uint32_t target_id, slot; };
struct PluginParameterOperands { std::uint32_t node_id, param_id; float value; };
struct PunchOperands { double in_beat, out_beat; std::uint8_t enabled; };
struct OutputPairOperands { std::uint32_t target, bus_id; std::int32_t pair, channel; };
struct MixGestureOperands {
    std::uint32_t track_index, generation;
    std::uint8_t kind, gesture;
    float value;
};

// One fixed-size record for every code, always copied whole. Byte 1 carries
// the producer's decision that a send-level change only rides the gain of an
// existing edge (decided on the control side, where the send and edge lists
// may be read). Bytes 8 to 15 carry, for a command that sets mixer fields a
// direct move may also set (and for a plug-in parameter, which a control-side
// move or a state restore sets too), the engine's move counter as it stood
// when the command was queued: the command lands on no field moved since.
// Every other unused byte is zero.
struct Command {
    static constexpr std::size_t kOperandBytes = sizeof(TrackAudibilityState);

    std::uint8_t code = 0;
    std::uint8_t ride = 0;
    std::uint8_t reserved[6] = {};
    std::uint64_t stamp = 0;
    alignas(8) unsigned char operands[kOperandBytes] = {};

    template <typename T>
    static Command make(std::uint8_t code, const T& ops) {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kOperandBytes);
        Command c;
        c.code = code;
        std::memcpy(c.operands, &ops, sizeof(T));
        return c;
    }
    static Command make(std::uint8_t code) {
        Command c;
        c.code = code;
        return c;
    }
    template <typename T>
    T as() const {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kOperandBytes);
        T out;
        std::memcpy(&out, operands, sizeof(T));
        return out;
    }
};
static_assert(offsetof(Command, stamp) == 8);
static_assert(offsetof(Command, operands) == 16);

// Whether a command sets mixer fields that direct moves set too (and so is
// stamped, and held while a render keeps the engine).
bool command_sets_ordered_fields(std::uint8_t code);
static_assert(sizeof(Command) == 16 + sizeof(TrackAudibilityState));

// Whether a command changes the graph's topology (and so waits for a
// control-side safe point instead of running inside the device callback).
bool command_mutates_topology(const Command& command);

}  // namespace zendri
